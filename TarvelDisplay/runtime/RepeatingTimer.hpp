// A strict repeating timer on a serial queue: fires at start + k * interval, never early; a
// firing that falls due while the previous one still runs (or after a stall) is skipped, not
// queued up, and counted in `skipped()`. A firing that the handler's queue refuses (past the
// queue's bound) is skipped and counted the same way. The timer thread holds at most one wait per
// timer, so it needs no bound of its own.
// Thread rules: start/cancel from any thread; the handler runs on the given queue. After cancel()
// returns, no firing starts (one already running on the queue may finish).
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>

namespace tarvel {

class SerialQueue;

// Where a strict repeating timer stands when it wakes at `nowSeconds`. Firings fall due at
// start + k * interval (k = 0, 1, ...); `lastFired` is the last k that fired or was skipped (-1
// before the first). Kept apart from the thread that waits so the timing rules can be checked
// with plain numbers.
struct TimerStep {
  int64_t due = -1;            // the firing to run now; -1 when none is due yet
  uint64_t missed = 0;         // firings after lastFired and before `due`, skipped
  double nextWakeSeconds = 0;  // when the first firing after `due` (or after lastFired) falls due
};
TimerStep timerStep(double startSeconds, double intervalSeconds, int64_t lastFired, double nowSeconds);

class RepeatingTimer {
 public:
  RepeatingTimer(std::shared_ptr<SerialQueue> queue, double intervalSeconds, std::function<void()> handler);
  ~RepeatingTimer();
  RepeatingTimer(const RepeatingTimer&) = delete;
  RepeatingTimer& operator=(const RepeatingTimer&) = delete;

  // First firing after `delaySeconds` (default: one interval).
  void start(double delaySeconds = -1);
  void cancel();
  uint64_t skipped() const;
  uint64_t fired() const;

  // How many waits the process's timer thread holds, over all timers.
  static size_t waitingForTesting();

  struct State;

 private:
  std::shared_ptr<State> state_;
};

}  // namespace tarvel
