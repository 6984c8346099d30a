// Which addresses keep places at the door for paired computers: each heard with a token is kept
// for its time from the last time it was heard, and only the most recently heard past the bound.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "control/SiblingAddresses.hpp"

namespace tarvel {
namespace {

TEST(SiblingAddressesTest, AnAddressIsKeptForItsTimeAfterItWasLastHeardAndOnlyTheLatestPastTheBound) {
  SiblingAddresses siblings(2, 10);  // two, for 10 s
  struct Step {
    std::string name;
    double at;
    std::vector<std::string> heard;  // at `at`, in this order
    std::vector<std::string> known, strangers;
  };
  const std::vector<Step> steps = {
      {"nobody at first", 0, {}, {}, {"10.9.0.2"}},
      {"heard with a token", 0, {"10.9.0.2"}, {"10.9.0.2"}, {"10.9.0.3", "fd00::2"}},
      {"an address, not its /64", 1, {"fd00::2"}, {"10.9.0.2", "fd00::2"}, {"fd00::3"}},
      {"heard again: its time starts again", 9, {"10.9.0.2"}, {"10.9.0.2", "fd00::2"}, {}},
      {"its time runs out", 11, {}, {"10.9.0.2"}, {"fd00::2"}},
      {"past the bound the least recently heard goes",
       12,
       {"10.9.0.4", "10.9.0.5"},
       {"10.9.0.4", "10.9.0.5"},
       {"10.9.0.2"}},
      {"one heard again is the latest", 13, {"10.9.0.4", "10.9.0.6"}, {"10.9.0.4", "10.9.0.6"}, {"10.9.0.5"}},
  };
  for (const Step& step : steps) {
    SCOPED_TRACE(step.name);
    for (const std::string& peer : step.heard) siblings.heard(peer, step.at);
    for (const std::string& peer : step.known) EXPECT_TRUE(siblings.known(peer, step.at)) << peer;
    for (const std::string& peer : step.strangers) EXPECT_FALSE(siblings.known(peer, step.at)) << peer;
    EXPECT_LE(siblings.size(), 2u);
  }
}

TEST(SiblingAddressesTest, NoneKeptKeepsNobody) {
  SiblingAddresses siblings(0, 10);
  siblings.heard("10.9.0.2", 0);
  EXPECT_FALSE(siblings.known("10.9.0.2", 0));
  EXPECT_EQ(siblings.size(), 0u);
}

}  // namespace
}  // namespace tarvel
