// SIGTERM and SIGINT quit Qt's event loop, so a service manager's stop or a Ctrl-C in the terminal
// ends the application as Quit does: the engine stopped and every queued state file written. The
// signal handler only writes a byte to a socket; a thread of this object's own reads it and asks the
// event loop to quit.
//
// The event loop runs on the window's thread, which may be busy when the signal comes. With a
// deadline, the quit does not depend on that thread: once the grace has passed since the signal (or
// since arm(), for a Quit the event loop took itself) and the process still runs, the watching thread
// writes the queued state files from where they are kept (flush, bounded by `flushing`) and ends the
// process. Destroying the object says the quit finished in time: nothing is forced.
//
// Thread rules: make one, on the main thread, after the QCoreApplication; it keeps the handlers
// for its life (a later signal gets the system's default action). arm() and setFlush() from any
// thread; the hooks run on the watching thread.
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <optional>
#include <thread>

namespace tarvel {

class QuitSignals {
 public:
  using Clock = std::chrono::steady_clock;

  struct Deadline {
    // Grace and flushing together stay under the 2 s an operator or a service manager waits.
    std::chrono::milliseconds grace{1200};
    std::chrono::milliseconds flushing{600};
    // Ends the process with a status: 0 when the state files were written, 1 when not (default _exit).
    std::function<void(int status)> end;
  };

  // Quits the event loop on a signal; no deadline.
  QuitSignals();
  explicit QuitSignals(Deadline deadline);
  ~QuitSignals();
  QuitSignals(const QuitSignals&) = delete;
  QuitSignals& operator=(const QuitSignals&) = delete;

  // What the forced end writes: waits for the state files queued so far, until the time given;
  // true when they were written. Without one there is nothing to write.
  void setFlush(std::function<bool(Clock::time_point until)> flush);
  // The event loop is quitting for another reason than a signal: the deadline runs from now.
  void arm();

 private:
  explicit QuitSignals(std::optional<Deadline> deadline);
  void watch();
  void forceEnd();

  int sockets_[2] = {-1, -1};
  std::optional<Deadline> deadline_;
  std::mutex lock_;
  std::condition_variable wake_;
  bool leaving_ = false;                          // lock_
  std::function<bool(Clock::time_point)> flush_;  // lock_
  std::thread watcher_;
};

}  // namespace tarvel
