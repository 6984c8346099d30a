// A strict repeating timer on a serial queue: fires at start + k * interval, never early; a
// firing that falls due while the previous one still runs (or after a stall) is skipped, not
// queued up, and counted in `skipped()`.
// Thread rules: start/cancel from any thread; the handler runs on the given queue. After cancel()
// returns, no firing starts (one already running on the queue may finish).
#pragma once

#include <cstdint>
#include <functional>
#include <memory>

namespace tarvel {

class SerialQueue;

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

 private:
  struct State;
  std::shared_ptr<State> state_;
};

}  // namespace tarvel
