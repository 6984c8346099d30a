// Signs of life from a thread whose progress someone watches: the quit's backstop ends the process
// once the window's thread has said nothing for its grace. The thread beats after each step of its
// own that ended; a wait on another thread that may be long (a frame being finished, the state
// files being written) waits in spans of `every` and says between them that it still waits, so a
// thread that waits on work that moves isn't taken for a silent one. The listener decides how long
// one wait counts as life: a queue stuck for good (a driver that hangs) leaves its waiter silent
// after all.
//
// Thread rules: a value. Its beats run on the thread that steps or waits, the waits' beats with the
// waiter's lock held: both must be quick and take no lock.
#pragma once

#include <chrono>
#include <functional>

namespace tarvel {

struct Heartbeat {
  std::function<void()> stepped;  // a step ended; none: no one listens
  std::function<void()> waiting;  // still waiting, `every` after the wait began and after each span since
  std::chrono::nanoseconds every{};

  void operator()() const {
    if (stepped) stepped();
  }
  // Waits until `waitAtMost(span)` answers true; it waits up to `span` for what it waits for and says
  // whether that came. Without a listener, one span is as long as the wait.
  void wait(const std::function<bool(std::chrono::nanoseconds span)>& waitAtMost) const;
  // Takes a timed lock (try_lock_until) that another thread may hold for long, waiting as wait() does.
  // Each span ends by the system clock: libstdc++ waits for a steady-clock time point in
  // pthread_mutex_clocklock, which ThreadSanitizer doesn't intercept, so a hold taken that way is
  // unseen and its unlock reported as one of an unlocked mutex; a system-clock wait goes through
  // pthread_mutex_timedlock, which it sees. A step of that clock only lengthens or shortens one span.
  template <class TimedLock>
  void lock(TimedLock& lock) const {
    wait([&lock](std::chrono::nanoseconds span) {
      return lock.try_lock_until(std::chrono::system_clock::now() +
                                 std::chrono::duration_cast<std::chrono::system_clock::duration>(span));
    });
  }
};

}  // namespace tarvel
