/*
 * Reads the system's real-time and monotonic clocks as seconds in a double.
 */
#include "runtime/Clock.hpp"

#include <time.h>

namespace tarvel {

namespace {
double readClock(clockid_t id) {
  timespec ts{};
  clock_gettime(id, &ts);
  // For example, 2 s and 500000000 ns give 2.5.
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9;
}
}  // namespace

double SystemClock::now() const {
  return readClock(CLOCK_REALTIME);
}

double SystemClock::uptime() const {
  return readClock(CLOCK_MONOTONIC);
}

std::shared_ptr<SystemClock> SystemClock::shared() {
  // Built once, even when several threads call first.
  static const auto clock = std::make_shared<SystemClock>();
  return clock;
}

}  // namespace tarvel
