// Which addresses are refused at the door and for how long: strikes up to the bound, each refusal
// twice the last up to the most, records forgotten once stale or when a sibling's token comes,
// and at most so many kept.
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "control/DoorPenalties.hpp"

namespace tarvel {
namespace {

ControlLimits doorLimits() {
  ControlLimits limits;
  limits.doorStrikes = 3;
  limits.doorRefusalSeconds = 2;
  limits.doorRefusalMaxSeconds = 10;
  limits.doorForgetSeconds = 60;
  limits.doorAddressesKept = 3;
  return limits;
}

TEST(DoorPenaltiesTest, AnAddressIsRefusedLongerEachTimeItsConnectionsKeepEndingWithoutAHead) {
  DoorPenalties door(doorLimits());
  struct Step {
    std::string name;
    double at;
    int strikes;                     // ends without a head at `at`
    std::optional<double> refusal;   // what the last of them started
    std::vector<double> refusedAt;   // times it is refused at
    std::vector<double> welcomeAt;   // times it is let in at
  };
  const std::vector<Step> steps = {
      {"two strikes are not enough", 0, 2, std::nullopt, {}, {0, 100}},
      {"the third is", 0, 1, 2, {0, 1.9}, {2}},
      {"then twice as long", 2, 3, 4, {2, 5.9}, {6}},
      {"and twice again", 6, 3, 8, {13.9}, {14}},
      {"up to the most", 14, 3, 10, {23.9}, {24}},
      {"and the most again", 24, 3, 10, {33.9}, {34}},
      {"forgotten a while after its refusal: the first refusal again", 94, 3, 2, {95.9}, {96}},
  };
  for (const Step& step : steps) {
    SCOPED_TRACE(step.name);
    std::optional<double> refusal;
    for (int i = 0; i < step.strikes; ++i) refusal = door.struck("10.9.1.1", step.at);
    EXPECT_EQ(refusal, step.refusal);
    for (double at : step.refusedAt) EXPECT_TRUE(door.refused("10.9.1.1", at)) << at;
    for (double at : step.welcomeAt) EXPECT_FALSE(door.refused("10.9.1.1", at)) << at;
    EXPECT_FALSE(door.refused("10.9.1.2", step.at));
  }
}

TEST(DoorPenaltiesTest, RecordsGoWithASiblingsTokenOrWhenTheyAreTheStalestPastTheBound) {
  DoorPenalties door(doorLimits());
  // A sibling's token forgets the strikes before it.
  door.struck("10.9.1.1", 0);
  door.struck("10.9.1.1", 0);
  door.cleared("10.9.1.1");
  EXPECT_EQ(door.struck("10.9.1.1", 0), std::nullopt);
  EXPECT_EQ(door.struck("10.9.1.1", 0), std::nullopt);
  EXPECT_EQ(door.struck("10.9.1.1", 0), 2);
  // Three records kept: a fourth address puts out the stalest, whose strikes start again.
  door.struck("10.9.1.2", 1);
  door.struck("10.9.1.2", 1);
  door.struck("10.9.1.3", 3);
  EXPECT_EQ(door.size(), 3u);
  door.struck("10.9.1.4", 4);
  EXPECT_EQ(door.size(), 3u);
  EXPECT_TRUE(door.refused("10.9.1.1", 1.9));  // stale only from the end of its refusal
  EXPECT_EQ(door.struck("10.9.1.2", 4), std::nullopt);
  EXPECT_EQ(door.struck("10.9.1.2", 4), std::nullopt);
  EXPECT_FALSE(door.refused("10.9.1.1", 1.9));  // now the stalest, it went
  // Stale records go by themselves.
  door.struck("10.9.1.5", 200);
  EXPECT_EQ(door.size(), 1u);
}

TEST(DoorPenaltiesTest, AnIPv6AddressCountsWithItsNetwork) {
  struct Case {
    std::string peer, record;
  };
  const std::vector<Case> cases = {
      {"10.9.1.1", "10.9.1.1"},
      {"fd00::c:3", "fd00::/64"},
      {"fd00:0:0:c:1:2:3:4", "fd00:0:0:c::/64"},
      {"fe80::1%2", "fe80::/64%2"},
      {"::ffff:10.9.1.1", "::ffff:10.9.1.1"},
      {"not an address", "not an address"},
  };
  for (const Case& c : cases) EXPECT_EQ(DoorPenalties::recordOf(c.peer), c.record) << c.peer;
  // Strikes of three addresses of one /64 refuse the fourth; a token from a fifth forgets them.
  DoorPenalties door(doorLimits());
  for (const char* peer : {"fd00::1", "fd00::2", "fd00::3"}) door.struck(peer, 0);
  EXPECT_TRUE(door.refused("fd00::4", 0));
  EXPECT_FALSE(door.refused("fd00:0:0:1::4", 0));
  EXPECT_FALSE(door.refused("fe80::4%1", 0));
  door.cleared("fd00::5");
  EXPECT_FALSE(door.refused("fd00::4", 0));
}

}  // namespace
}  // namespace tarvel
