/*
 * Tests the timer in two layers. The first is the pure schedule arithmetic of timerStep, checked
 * from a table of times. The second is the running timer, whose handler is called on a SerialQueue
 * while the test watches from its own thread through atomics and counters. An empty sync on the
 * queue serves as a barrier: once it returns, work queued earlier has finished, so counts can be
 * compared and the handler's captured locals may go.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <limits>
#include <mutex>
#include <string>
#include <thread>

#include "runtime/Log.hpp"
#include "runtime/RepeatingTimer.hpp"
#include "runtime/SerialQueue.hpp"

namespace tarvel {
namespace {

// One timerStep call and its expected result. Firing n is scheduled at start + n * interval; -1 in
// lastFired means none has fired yet, and -1 in due means nothing is to fire now.
struct StepCase {
  const char* name;
  double start, interval;
  int64_t lastFired;
  double now;
  int64_t due;
  uint64_t missed;
  double nextWake;
};

TEST(TimerStep, FiresOnScheduleNeverEarlyAndSkipsMissedFirings) {
  const StepCase cases[] = {
      {"before the first firing", 10, 1, -1, 9.5, -1, 0, 10},
      {"first firing exactly on time", 10, 1, -1, 10, 0, 0, 11},
      {"a little late still fires", 10, 1, 0, 11.3, 1, 0, 12},
      {"woken early fires nothing", 10, 1, 2, 12.9, -1, 0, 13},
      {"after a stall only the latest fires", 10, 1, 0, 13.2, 3, 2, 14},
      {"a long stall", 0, 0.5, -1, 1000.25, 2000, 2000, 1000.5},
      // 17 * 0.1 rounds to just above 1.7: firing 17 is still ahead.
      {"rounding never fires early", 0, 0.1, 10, 1.7, 16, 5, 17 * 0.1},
  };
  // In the stall case, now 13.2 is 3.2 intervals after start 10, so firing 3 is due; firing 0 was
  // the last, so 1 and 2 are missed, and the next wake is 14.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TimerStep step = timerStep(c.start, c.interval, c.lastFired, c.now);
    EXPECT_EQ(step.due, c.due);
    EXPECT_EQ(step.missed, c.missed);
    EXPECT_DOUBLE_EQ(step.nextWakeSeconds, c.nextWake);
    if (step.due >= 0) {
      EXPECT_LE(c.start + static_cast<double>(step.due) * c.interval, c.now);
    }
    // Strictly later, even when now falls exactly on a firing: at 10 the next wake is 11.
    EXPECT_GT(step.nextWakeSeconds, c.now);
  }
}

// Waits (without sleeping) until the condition holds; fails the test after a generous bound.
template <class F>
bool eventually(F&& condition) {
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (!condition()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::yield();
  }
  return true;
}

TEST(RepeatingTimer, FiresOnItsQueueAndStopsOnCancel) {
  auto queue = std::make_shared<SerialQueue>("test.timer");
  std::atomic<int> onQueue{0};
  std::atomic<int> calls{0};
  RepeatingTimer timer(queue, 0.001, [&] {
    if (queue->isCurrent()) ++onQueue;
    ++calls;
  });
  timer.start(0);
  ASSERT_TRUE(eventually([&] { return timer.fired() >= 3; }));
  timer.cancel();
  queue->sync([] {});  // any firing posted before the cancel has had its turn
  int seen = calls.load();
  EXPECT_EQ(static_cast<uint64_t>(seen), timer.fired());
  EXPECT_EQ(onQueue.load(), seen);
  queue->sync([] {});
  EXPECT_EQ(calls.load(), seen);

  // A cancelled timer starts again.
  timer.start(0);
  ASSERT_TRUE(eventually([&] { return calls.load() > seen; }));
  // A firing may still run after cancel(), and the handler uses this test's locals.
  timer.cancel();
  queue->sync([] {});
}

TEST(RepeatingTimer, FiringsDueWhileTheHandlerRunsAreSkippedNotQueued) {
  auto queue = std::make_shared<SerialQueue>("test.timer.skip");
  std::mutex mutex;
  std::condition_variable released;
  bool release = false;
  std::atomic<int> calls{0};
  RepeatingTimer* timerPointer = nullptr;
  RepeatingTimer timer(queue, 0.001, [&] {
    // Only the first call blocks, and it holds the queue's thread, so firings that come due
    // meanwhile cannot run.
    if (++calls > 1) return;
    std::unique_lock lock(mutex);
    released.wait(lock, [&] { return release; });
  });
  timerPointer = &timer;
  timer.start(0);
  ASSERT_TRUE(eventually([&] { return calls.load() == 1; }));
  // Read once the handler is inside its wait, so the five further skips all happen while it is
  // held.
  uint64_t skippedBefore = timer.skipped();
  ASSERT_TRUE(eventually([&] { return timerPointer->skipped() >= skippedBefore + 5; }));
  EXPECT_EQ(calls.load(), 1);
  EXPECT_EQ(timer.fired(), 1u);
  {
    // Setting the flag under the mutex keeps the notification from falling between the handler's
    // check and its wait.
    std::lock_guard lock(mutex);
    release = true;
  }
  released.notify_all();
  // After the stall the timer goes on with the firings still ahead.
  ASSERT_TRUE(eventually([&] { return calls.load() >= 3; }));
  timer.cancel();
  queue->sync([] {});
}

TEST(RepeatingTimer, CancelFromItsOwnHandlerEndsFirings) {
  auto queue = std::make_shared<SerialQueue>("test.timer.self-cancel");
  std::atomic<int> calls{0};
  RepeatingTimer* self = nullptr;
  RepeatingTimer timer(queue, 0.001, [&] {
    if (++calls == 2) self->cancel();
  });
  // Must precede start(), because the handler uses the pointer on the queue's thread.
  self = &timer;
  timer.start(0);
  ASSERT_TRUE(eventually([&] { return calls.load() >= 2; }));
  // Lets a firing already queued behind the second have its turn; it must not reach the handler.
  queue->sync([] {});
  EXPECT_EQ(calls.load(), 2);
  EXPECT_EQ(timer.fired(), 2u);
}

TEST(RepeatingTimer, RestartsAndCancelsLeaveNoWaitsBehind) {
  auto queue = std::make_shared<SerialQueue>("test.timer.restart");
  size_t before = RepeatingTimer::waitingForTesting();
  {
    // With an hour between firings, the counts reflect restarts and cancels rather than firings.
    RepeatingTimer timer(queue, 3600, [] {});
    for (int i = 0; i < 50; ++i) timer.start();
    // Fifty starts may leave one wait at most. The count is shared between timers, hence the
    // comparison with the value taken before.
    EXPECT_LE(RepeatingTimer::waitingForTesting(), before + 1);
    timer.cancel();
    EXPECT_LE(RepeatingTimer::waitingForTesting(), before);
    // Left running so that the end of the scope tests the destructor, which has to remove the wait
    // too.
    timer.start();
  }
  EXPECT_LE(RepeatingTimer::waitingForTesting(), before);
}

TEST(RepeatingTimer, UnusableIntervalsNeverStart) {
  auto queue = std::make_shared<SerialQueue>("test.timer.bad");
  // NaN compares false with everything, so a plain "interval <= 0" check would let it through.
  for (double interval : {0.0, -1.0, std::nan(""), std::numeric_limits<double>::infinity()}) {
    SCOPED_TRACE(interval);
    int faults = 0;
    // Installed before the timer is built, so a fault from the constructor or from start() is
    // counted, and removed before faults goes out of scope.
    setLogSinkForTesting([&](std::string_view, LogLevel level, std::string_view) {
      if (level == LogLevel::fault) ++faults;
    });
    RepeatingTimer timer(queue, interval, [] {});
    timer.start(0);
    setLogSinkForTesting({});
    EXPECT_EQ(faults, 1);
  }
}

}  // namespace
}  // namespace tarvel
