/*
 * Repeats a bounded wait until it succeeds.
 */
#include "runtime/Heartbeat.hpp"

namespace tarvel {

void Heartbeat::wait(const std::function<bool(std::chrono::nanoseconds span)>& waitAtMost) const {
  // A zero `every` would make the last loop spin.
  if (!waiting || every <= std::chrono::nanoseconds::zero()) {
    while (!waitAtMost(std::chrono::hours(24))) {
    }
    return;
  }
  while (!waitAtMost(every)) waiting();
}

}  // namespace tarvel
