#include <gtest/gtest.h>

#include <future>
#include <stdexcept>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "runtime/Log.hpp"
#include "runtime/SerialQueue.hpp"

namespace tarvel {
namespace {

TEST(SerialQueue, RunsWorkInOrderOnItsOwnThread) {
  SerialQueue queue("test.order");
  std::vector<int> order;
  bool currentInside = false;
  for (int i = 0; i < 100; ++i) queue.async([&order, i] { order.push_back(i); });
  queue.sync([&] { currentInside = queue.isCurrent(); });
  EXPECT_TRUE(currentInside);
  EXPECT_FALSE(queue.isCurrent());
  ASSERT_EQ(order.size(), 100u);
  for (int i = 0; i < 100; ++i) EXPECT_EQ(order[i], i);
}

TEST(SerialQueue, SyncOntoItselfIsACaughtFault) {
  std::vector<std::string> faults;
  setLogSinkForTesting([&](std::string_view category, LogLevel level, std::string_view message) {
    if (level == LogLevel::fault && category == "Engine") faults.emplace_back(message);
  });
  SerialQueue queue("test.self");
  bool threw = false;
  bool innerRan = false;
  queue.sync([&] {
    try {
      queue.sync([&] { innerRan = true; });
    } catch (const std::logic_error&) {
      threw = true;
    }
  });
  setLogSinkForTesting({});
  EXPECT_TRUE(threw);
  EXPECT_FALSE(innerRan);
  ASSERT_EQ(faults.size(), 1u);
  EXPECT_NE(faults[0].find("test.self"), std::string::npos);
}

TEST(SerialQueue, ExceptionsReachSyncCallerAndNeverEndTheThread) {
  setLogSinkForTesting([](std::string_view, LogLevel, std::string_view) {});
  SerialQueue queue("test.throw");
  EXPECT_THROW(queue.sync([] { throw std::runtime_error("bad"); }), std::runtime_error);
  queue.async([] { throw std::runtime_error("lost in async"); });
  int after = 0;
  queue.sync([&] { after = 1; });
  setLogSinkForTesting({});
  EXPECT_EQ(after, 1);
}

TEST(SerialQueue, PendingWorkRunsBeforeDestructionFinishes) {
  std::vector<int> ran;
  {
    SerialQueue queue("test.pending");
    std::promise<void> gate;
    auto open = gate.get_future().share();
    queue.async([open] { open.wait(); });
    for (int i = 0; i < 10; ++i) queue.async([&ran, i] { ran.push_back(i); });
    gate.set_value();
  }
  EXPECT_EQ(ran.size(), 10u);
}

TEST(SerialQueue, LastOwnerReleasedOnItsOwnThread) {
  auto queue = std::make_shared<SerialQueue>("test.self-release");
  // Held by the work items, so the queue's thread never touches a promise the test destroyed.
  auto released = std::make_shared<std::promise<void>>();
  auto laterRan = std::make_shared<std::promise<void>>();
  auto releasedDone = released->get_future();
  auto laterDone = laterRan->get_future();
  std::promise<void> gate;
  auto open = gate.get_future().share();
  queue->async([owner = queue, open, released]() mutable {
    open.wait();
    owner.reset();  // the last owner: the queue is destroyed here, on its own thread
    released->set_value();
  });
  queue->async([laterRan] { laterRan->set_value(); });
  queue.reset();
  gate.set_value();
  releasedDone.get();
  laterDone.get();  // work posted before the release still runs
}


// Posts `count` items numbered from `first` while the queue's thread is held at a gate, then opens
// it and waits for everything queued; answers which numbers ran and which posts were refused.
struct OverflowRun {
  std::vector<int> ran;
  std::vector<int> refused;
  QueueCounts counts;
};

OverflowRun overflow(QueueLimit limit, int count) {
  OverflowRun run;
  std::vector<std::string> errors;
  setLogSinkForTesting([&](std::string_view, LogLevel level, std::string_view message) {
    if (level == LogLevel::error) errors.emplace_back(message);
  });
  SerialQueue queue("test.bounded", limit);
  std::promise<void> gate;
  std::promise<void> holding;
  auto open = gate.get_future().share();
  queue.async([&holding, open] {
    holding.set_value();
    open.wait();
  });
  holding.get_future().wait();  // the gate item runs, so it is not among the waiting ones
  for (int i = 0; i < count; ++i)
    if (!queue.async([&run, i] { run.ran.push_back(i); })) run.refused.push_back(i);
  run.counts = queue.counts();
  gate.set_value();
  queue.sync([] {});
  setLogSinkForTesting({});
  // One line per overflow episode, not one per item.
  EXPECT_EQ(errors.size(), count > static_cast<int>(limit.maxPending) ? 1u : 0u);
  return run;
}

TEST(SerialQueue, BoundAndOverflowRuleDecideWhatIsDroppedAndCountIt) {
  {
    OverflowRun run = overflow({.maxPending = 3, .overflow = QueueOverflow::refuseNewest}, 5);
    EXPECT_EQ(run.ran, (std::vector<int>{0, 1, 2}));
    EXPECT_EQ(run.refused, (std::vector<int>{3, 4}));
    EXPECT_EQ(run.counts.dropped, 2u);
    EXPECT_EQ(run.counts.pending, 3u);
    EXPECT_EQ(run.counts.mostPending, 3u);
  }
  {
    OverflowRun run = overflow({.maxPending = 3, .overflow = QueueOverflow::dropOldest}, 5);
    EXPECT_EQ(run.ran, (std::vector<int>{2, 3, 4}));
    EXPECT_TRUE(run.refused.empty());
    EXPECT_EQ(run.counts.dropped, 2u);
  }
  {
    // Work that must not be lost: the bound is the posters' rule, passing it is counted, not dropped.
    OverflowRun run = overflow({.maxPending = 3, .overflow = QueueOverflow::keepAll}, 5);
    EXPECT_EQ(run.ran, (std::vector<int>{0, 1, 2, 3, 4}));
    EXPECT_EQ(run.counts.dropped, 0u);
    EXPECT_EQ(run.counts.overBound, 2u);
    EXPECT_EQ(run.counts.pending, 5u);
  }
}

TEST(SerialQueue, SyncIsNeverDroppedAndDroppedWorkIsReleasedByThePoster) {
  SerialQueue queue("test.bounded-sync", {.maxPending = 1, .overflow = QueueOverflow::refuseNewest});
  setLogSinkForTesting([](std::string_view, LogLevel, std::string_view) {});
  std::promise<void> gate;
  std::promise<void> holding;
  auto open = gate.get_future().share();
  queue.async([&holding, open] {
    holding.set_value();
    open.wait();
  });
  holding.get_future().wait();
  EXPECT_TRUE(queue.async([] {}));
  // Refused: its captures are released before async returns, on this thread.
  auto captured = std::make_shared<int>(7);
  std::weak_ptr<int> watch = captured;
  EXPECT_FALSE(queue.async([captured = std::move(captured)] {}));
  EXPECT_TRUE(watch.expired());
  // A sync caller waits past the bound instead of being refused.
  bool ran = false;
  std::thread caller([&] { queue.sync([&] { ran = true; }); });
  while (queue.counts().pending < 2) std::this_thread::yield();
  gate.set_value();
  caller.join();
  setLogSinkForTesting({});
  EXPECT_TRUE(ran);
  EXPECT_EQ(queue.counts().dropped, 1u);
}

}  // namespace
}  // namespace tarvel
