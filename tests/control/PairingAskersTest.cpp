// The askers of pairing codes on their own, on a manual clock: how long each stays, the order the
// window lists them in, the flags on their names, and the bound of how many are kept.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "control/PairingAskers.hpp"
#include "runtime/Clock.hpp"

namespace tarvel {
namespace {

using Asker = PairingAskers::Asker;

constexpr double kListed = 120;

std::string ownerOf(const std::string& address) {
  return address.empty() ? std::string() : "peer:" + address;
}

// Each asker stays 120 s after it last asked; while the general code shows, everyone who asked for
// it stays (its digits still pair them all).
TEST(PairingAskersTest, AnAskerStaysForItsTimeOrWhileTheCodeShows) {
  struct Case {
    const char* what;
    bool codeShows;
    double lookAt;  // seconds after the first asked at 0 and asked again at 30
    bool listed;
  };
  const Case cases[] = {
      {"within its time", false, 149, true},
      {"its time from its last request", false, 150, false},
      {"the general code keeps it", true, 1000, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ManualClock clock(1000);
    PairingAskers askers(ControlLimits{}, kListed);
    askers.note(ownerOf("10.0.0.2"), {"Stage Left laptop", "10.0.0.2"}, clock.now());
    clock.advance(30);
    askers.note(ownerOf("10.0.0.2"), {"Stage Left laptop", "10.0.0.2"}, clock.now());
    clock.setNow(1000 + c.lookAt);
    askers.dropExpired(clock.now(), c.codeShows);
    EXPECT_EQ(askers.find(ownerOf("10.0.0.2")) != nullptr, c.listed);
    EXPECT_EQ(askers.listed({}).first.size(), c.listed ? 1u : 0u);
  }
}

// The window's list: the newest first by when each first asked (asking again moves no line), each
// with how many other addresses ask under its name and whether a paired computer has it. A new
// asker, or a new name, is news for the log; the same request again is not.
TEST(PairingAskersTest, TheListSaysWhoAskedAndFlagsTheirNames) {
  PairingAskers askers(ControlLimits{}, kListed);
  const double now = 1000;
  EXPECT_TRUE(askers.note(ownerOf("10.0.0.2"), {"Stage Left laptop", "10.0.0.2"}, now));
  EXPECT_TRUE(askers.note(ownerOf("10.0.0.9"), {"Stage Left laptop", "10.0.0.9"}, now + 1));
  EXPECT_TRUE(askers.note(ownerOf(""), {"Booth", ""}, now + 2));
  EXPECT_FALSE(askers.note(ownerOf("10.0.0.2"), {"Stage Left laptop", "10.0.0.2"}, now + 3));
  EXPECT_TRUE(askers.note(ownerOf("fd00::7"), {"FOH laptop", "fd00::7"}, now + 4));
  auto paired = [](const std::string& name) { return name == "FOH laptop"; };
  auto [listed, more] = askers.listed(paired);
  EXPECT_EQ(listed, (std::vector<Asker>{
                        {"FOH laptop", "fd00::7", 0, true}, {"Booth", ""}, {"Stage Left laptop", "10.0.0.9", 1}}));
  EXPECT_EQ(more, 1u);

  askers.forget(ownerOf("fd00::7"));
  EXPECT_EQ(
      askers.listed(paired).first,
      (std::vector<Asker>{{"Booth", ""}, {"Stage Left laptop", "10.0.0.9", 1}, {"Stage Left laptop", "10.0.0.2", 1}}));
  askers.clear();
  EXPECT_EQ(askers.listed(paired).first, std::vector<Asker>{});
  EXPECT_FALSE(askers.find(ownerOf("")));
}

// At most `pairingAskersKept` are kept: past it the one that asked longest ago goes, never the one
// the operator let in, and those that went are counted until the list empties.
TEST(PairingAskersTest, PastTheBoundTheOldestGoes) {
  ControlLimits limits;
  limits.pairingAskersKept = 3;
  PairingAskers askers(limits, kListed);
  const std::string spare = ownerOf("10.0.0.1");
  for (int i = 1; i <= 5; ++i) {
    const std::string address = "10.0.0." + std::to_string(i);
    askers.note(ownerOf(address), {"Laptop " + std::to_string(i), address}, 1000 + i, &spare);
  }
  EXPECT_TRUE(askers.find(spare));
  EXPECT_FALSE(askers.find(ownerOf("10.0.0.2")));
  EXPECT_FALSE(askers.find(ownerOf("10.0.0.3")));
  EXPECT_EQ(askers.listed({}).second, 2u);
  askers.dropExpired(1000 + 5 + kListed, false);
  EXPECT_EQ(askers.listed({}), (std::pair<std::vector<Asker>, std::size_t>{{}, 0}));
}

}  // namespace
}  // namespace tarvel
