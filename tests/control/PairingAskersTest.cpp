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

// The window's list: every asker in the order each first asked (asking again moves no line), each
// with the name it first asked under (a later one is a flag, never its row's name), how many other
// addresses ask under that name and whether a paired computer has it. A new asker, or a name other
// than the one it gave last, is news for the log; the same request again is not.
TEST(PairingAskersTest, TheListSaysWhoAskedAndFlagsTheirNames) {
  PairingAskers askers(ControlLimits{}, kListed);
  const double now = 1000;
  struct Step {
    std::string address;
    std::string name;
    bool news;
  };
  const Step steps[] = {
      {"10.0.0.2", "Stage Left laptop", true},
      {"10.0.0.9", "Stage Left laptop", true},
      {"", "Booth", true},
      {"10.0.0.2", "Stage Left laptop", false},
      {"fd00::7", "FOH laptop", true},
      {"10.0.0.2", "Front of house", true},
      {"10.0.0.2", "Front of house", false},
      {"10.0.0.2", "Stage Left laptop", true},
  };
  for (const Step& step : steps)
    EXPECT_EQ(askers.note(ownerOf(step.address), {step.name, step.address}, now), step.news);
  auto paired = [](const std::string& name) { return name == "FOH laptop"; };
  auto [listed, more] = askers.listed(paired);
  EXPECT_EQ(listed, (std::vector<Asker>{{"Stage Left laptop", "10.0.0.2", 1, false, "Front of house"},
                                        {"Stage Left laptop", "10.0.0.9", 1},
                                        {"Booth", ""},
                                        {"FOH laptop", "fd00::7", 0, true}}));
  EXPECT_EQ(more, 0u);
  EXPECT_EQ(*askers.find(ownerOf("10.0.0.2")), (Asker{"Stage Left laptop", "10.0.0.2", 0, false, "Front of house"}));

  askers.forget(ownerOf("10.0.0.9"));
  EXPECT_EQ(askers.listed(paired).first,
            (std::vector<Asker>{{"Stage Left laptop", "10.0.0.2", 0, false, "Front of house"},
                                {"Booth", ""},
                                {"FOH laptop", "fd00::7", 0, true}}));
  askers.clear();
  EXPECT_EQ(askers.listed(paired).first, std::vector<Asker>{});
  EXPECT_FALSE(askers.find(ownerOf("")));
}

// At most `pairingAskersKept` are kept, and a listed asker is never displaced: past the bound a
// newcomer is only counted, each address once however often it asks, and counted addresses are
// bounded too. A counted one is listed at the end when it asks again once there is room; counted
// ones go after their time like the listed.
TEST(PairingAskersTest, PastTheBoundNewcomersAreCountedNotListed) {
  ControlLimits limits;
  limits.pairingAskersKept = 3;
  limits.pairingPeersKept = 5;
  ManualClock clock(1000);
  PairingAskers askers(limits, kListed);
  auto addresses = [&] {
    std::vector<std::string> out;
    for (const Asker& asker : askers.listed({}).first) out.push_back(asker.address);
    return out;
  };
  for (int round = 0; round < 3; ++round) {
    for (int i = 1; i <= 6; ++i) {
      const std::string address = "10.0.0." + std::to_string(i);
      EXPECT_EQ(askers.note(ownerOf(address), {"Laptop", address}, clock.now()), round == 0) << address;
      clock.advance(1);
    }
  }
  EXPECT_EQ(addresses(), (std::vector<std::string>{"10.0.0.1", "10.0.0.2", "10.0.0.3"}));
  EXPECT_EQ(askers.listed({}).second, 3u);
  EXPECT_TRUE(askers.asked(ownerOf("10.0.0.6")));
  EXPECT_FALSE(askers.find(ownerOf("10.0.0.6")));

  // Counted addresses are bounded: past five, the one that asked longest ago goes.
  for (int i = 7; i <= 9; ++i) {
    const std::string address = "10.0.0." + std::to_string(i);
    askers.note(ownerOf(address), {"Laptop", address}, clock.now());
    clock.advance(1);
  }
  EXPECT_EQ(askers.listed({}).second, 5u);
  EXPECT_FALSE(askers.asked(ownerOf("10.0.0.4")));
  EXPECT_TRUE(askers.asked(ownerOf("10.0.0.9")));

  // A listed one pairs: the next counted one to ask again takes the free line, at the end.
  askers.forget(ownerOf("10.0.0.2"));
  askers.note(ownerOf("10.0.0.8"), {"Laptop", "10.0.0.8"}, clock.now());
  EXPECT_EQ(addresses(), (std::vector<std::string>{"10.0.0.1", "10.0.0.3", "10.0.0.8"}));
  EXPECT_EQ(askers.listed({}).second, 4u);

  // Only 10.0.0.1 keeps asking: the others go after their time, counted or listed.
  const double lastRound = clock.now();
  for (double t = lastRound; t <= lastRound + kListed; t += 60) {
    clock.setNow(t);
    askers.note(ownerOf("10.0.0.1"), {"Laptop", "10.0.0.1"}, clock.now());
    askers.dropExpired(clock.now(), false);
  }
  EXPECT_EQ(addresses(), std::vector<std::string>{"10.0.0.1"});
  EXPECT_EQ(askers.listed({}).second, 0u);
  EXPECT_FALSE(askers.asked(ownerOf("10.0.0.9")));
}

}  // namespace
}  // namespace tarvel
