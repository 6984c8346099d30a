/*
 * Checks the two readings a clock gives, wall time and uptime, on the shared system clock and on
 * one driven by hand.
 */
#include <gtest/gtest.h>

#include <ctime>

#include "runtime/Clock.hpp"

namespace tarvel {
namespace {

TEST(Clock, SystemClockReadsWallTimeAndAMonotonicUptime) {
  auto clock = SystemClock::shared();
  // std::time counts whole seconds, so it can trail a finer clock by almost one second; 2.0 leaves
  // room for that.
  EXPECT_NEAR(clock->now(), static_cast<double>(std::time(nullptr)), 2.0);
  double a = clock->uptime();
  double b = clock->uptime();
  EXPECT_GT(a, 0.0);
  EXPECT_GE(b, a);
}

TEST(Clock, ManualClockMovesOnlyWhenTold) {
  ManualClock clock(100.0, 5.0);
  clock.advance(0.25);
  EXPECT_DOUBLE_EQ(clock.now(), 100.25);
  EXPECT_DOUBLE_EQ(clock.uptime(), 5.25);
  clock.setNow(50.0);  // the wall clock may step back; uptime does not follow
  EXPECT_DOUBLE_EQ(clock.now(), 50.0);
  EXPECT_DOUBLE_EQ(clock.uptime(), 5.25);
}

}  // namespace
}  // namespace tarvel
