// The quit's promise to a sibling, kept by the gate its changes pass: a change is either refused or,
// when it was inside as the quit began, waited for and written before it is answered. The routes
// enter and leave around each change; the quit closes the gate and waits for those inside.
#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <memory>
#include <thread>
#include <vector>

#include "control/ChangeGate.hpp"

namespace tarvel {
namespace {

using namespace std::chrono_literals;

enum class Op {
  enter,          // answers whether the change may be made
  leave,          // answers whether its files must be written before it is answered
  close,          // the quit began
  signalWaiting,  // a quit signal came that no thread has acted on yet
  settled,        // answers whether no change is inside, without waiting
};

struct Step {
  Op op;
  bool answer = false;  // for enter, leave and settled
};

TEST(ChangeGateTest, AChangeInsideAsTheQuitBeginsIsWaitedForAndOneAfterIsRefused) {
  const struct {
    const char* name;
    std::vector<Step> steps;
  } cases[] = {
      {"a change while the program runs",
       {{Op::enter, true}, {Op::settled, false}, {Op::leave, false}, {Op::settled, true}}},
      {"a change inside as the quit begins",
       {{Op::enter, true}, {Op::close}, {Op::settled, false}, {Op::leave, true}, {Op::settled, true}}},
      {"a change after the quit began", {{Op::close}, {Op::enter, false}, {Op::settled, true}}},
      {"a change after a quit signal came", {{Op::signalWaiting}, {Op::enter, false}, {Op::settled, true}}},
      {"a change inside as a quit signal comes",
       {{Op::enter, true}, {Op::signalWaiting}, {Op::settled, false}, {Op::leave, true}, {Op::settled, true}}},
      {"a change that ended before the quit",
       {{Op::enter, true}, {Op::leave, false}, {Op::close}, {Op::settled, true}}},
      {"two inside as the quit begins, one leaves",
       {{Op::enter, true},
        {Op::enter, true},
        {Op::close},
        {Op::leave, true},
        {Op::settled, false},
        {Op::enter, false},
        {Op::leave, true},
        {Op::settled, true}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ChangeGate gate;
    for (size_t i = 0; i < c.steps.size(); ++i) {
      SCOPED_TRACE("step " + std::to_string(i + 1));
      const Step& step = c.steps[i];
      switch (step.op) {
        case Op::enter:
          EXPECT_EQ(gate.enter(), step.answer);
          break;
        case Op::leave:
          EXPECT_EQ(gate.leave(), step.answer);
          break;
        case Op::close:
          gate.close();
          EXPECT_TRUE(gate.closed());
          break;
        case Op::signalWaiting:
          gate.closeWhile([] { return true; });
          EXPECT_TRUE(gate.closed());
          break;
        case Op::settled:
          // A deadline already past: the answer of this moment.
          EXPECT_EQ(gate.settled(std::chrono::steady_clock::now() - 1s), step.answer);
          break;
      }
    }
  }
}

// The quit's wait for a change inside ends as the change leaves, not at its deadline.
TEST(ChangeGateTest, TheQuitWaitsForTheChangeInside) {
  // Shared with the waiting thread, which a lost wake-up would leave waiting for its hour: the test
  // fails then instead of hanging.
  struct Waiting {
    ChangeGate gate;
    std::promise<void> started;
    std::promise<bool> settled;
  };
  auto waiting = std::make_shared<Waiting>();
  ASSERT_TRUE(waiting->gate.enter());
  waiting->gate.close();
  std::future<void> started = waiting->started.get_future();
  std::future<bool> settled = waiting->settled.get_future();
  std::thread([waiting] {
    waiting->started.set_value();
    waiting->settled.set_value(waiting->gate.settled(std::chrono::steady_clock::now() + 1h));
  }).detach();
  started.wait();
  // Nothing has left: the wait can't have ended (its deadline is an hour away).
  EXPECT_EQ(settled.wait_for(0s), std::future_status::timeout);
  EXPECT_TRUE(waiting->gate.leave());
  ASSERT_EQ(settled.wait_for(60s), std::future_status::ready) << "the wait didn't end as the change left";
  EXPECT_TRUE(settled.get());
}

}  // namespace
}  // namespace tarvel
