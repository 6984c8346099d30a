/*
 * Exercises a queue with two ways out: posted work waits until drain() runs it on the calling
 * thread, or goes to the function given to install(). The queue is reached through static calls,
 * so its state outlives each test, and a test has to leave it empty and without a poster that
 * captures its locals.
 */
#include <gtest/gtest.h>

#include <functional>
#include <vector>

#include "runtime/MainQueue.hpp"

namespace tarvel {
namespace {

TEST(MainQueue, DrainRunsWorkInOrderIncludingWorkPostedWhileDraining) {
  std::vector<int> order;
  MainQueue::post([&] {
    order.push_back(1);
    // Posted while 1 is running, when 2 is already waiting, so it lands behind 2 and the same
    // drain still runs it.
    MainQueue::post([&] { order.push_back(3); });
  });
  MainQueue::post([&] { order.push_back(2); });
  EXPECT_EQ(MainQueue::drain(), 3);
  EXPECT_EQ(order, (std::vector<int>{1, 2, 3}));
  EXPECT_EQ(MainQueue::drain(), 0);
}

TEST(MainQueue, InstalledPosterReceivesWaitingWorkThenNewWork) {
  std::vector<int> order;
  MainQueue::post([&] { order.push_back(1); });
  std::vector<std::function<void()>> loop;
  MainQueue::install([&](std::function<void()> work) { loop.push_back(std::move(work)); });
  MainQueue::post([&] { order.push_back(2); });
  // install() has already handed item 1 to the poster and item 2 went there directly, so the pump
  // holds nothing.
  EXPECT_EQ(MainQueue::drain(), 0);
  ASSERT_EQ(loop.size(), 2u);
  for (auto& work : loop) work();
  EXPECT_EQ(order, (std::vector<int>{1, 2}));

  // Removing the poster sends work back to the pump.
  MainQueue::install({});
  MainQueue::post([&] { order.push_back(3); });
  EXPECT_EQ(MainQueue::drain(), 1);
  EXPECT_EQ(order, (std::vector<int>{1, 2, 3}));
}


TEST(MainQueue, PumpKeepsWorkPastItsBoundAndCountsIt) {
  MainQueue::install({});
  // The over-bound count carries on from earlier use of the queue, so only its growth is compared.
  const QueueCounts before = MainQueue::counts();
  int ran = 0;
  for (size_t i = 0; i < MainQueue::kPumpBound + 2; ++i) MainQueue::post([&] { ++ran; });
  EXPECT_EQ(MainQueue::counts().pending, MainQueue::kPumpBound + 2);
  EXPECT_EQ(MainQueue::counts().overBound - before.overBound, 2u);
  EXPECT_EQ(MainQueue::drain(), static_cast<int>(MainQueue::kPumpBound + 2));
  EXPECT_EQ(ran, static_cast<int>(MainQueue::kPumpBound + 2));
}

}  // namespace
}  // namespace tarvel
