/*
 * Counts the changes inside under a lock, so that settled() can wait until none is left.
 */
#include "control/ChangeGate.hpp"

namespace tarvel {

bool ChangeGate::enter() {
  std::lock_guard hold(lock_);
  // Test and count share one hold of the lock: once close() has returned, settled() either finds
  // this change counted or it is refused here.
  if (closed()) return false;
  ++inside_;
  return true;
}

bool ChangeGate::leave() {
  bool closed = false;
  {
    std::lock_guard hold(lock_);
    --inside_;
    closed = this->closed();
  }
  left_.notify_all();
  return closed;
}

void ChangeGate::close() {
  closed_ = true;
}

bool ChangeGate::closed() const {
  if (closed_.load()) return true;
  bool (*test)() = closedWhile_.load();
  return test && test();
}

bool ChangeGate::settled(std::chrono::steady_clock::time_point until) {
  std::unique_lock hold(lock_);
  return left_.wait_until(hold, until, [this] { return inside_ == 0; });
}

}  // namespace tarvel
