#include <gtest/gtest.h>

#include <future>
#include <stdexcept>
#include <string>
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

}  // namespace
}  // namespace tarvel
