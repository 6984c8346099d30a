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

// The seconds of the refusal a strike started, if any.
std::optional<double> refusedFor(std::optional<DoorPenalties::Refusal> refusal) {
  return refusal ? std::optional<double>(refusal->seconds) : std::nullopt;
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
    for (int i = 0; i < step.strikes; ++i) refusal = refusedFor(door.struck("10.9.1.1", step.at));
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
  EXPECT_EQ(refusedFor(door.struck("10.9.1.1", 0)), std::nullopt);
  EXPECT_EQ(refusedFor(door.struck("10.9.1.1", 0)), std::nullopt);
  EXPECT_EQ(refusedFor(door.struck("10.9.1.1", 0)), 2);
  // Three records kept: a fourth address puts out the stalest, whose strikes start again.
  door.struck("10.9.1.2", 1);
  door.struck("10.9.1.2", 1);
  door.struck("10.9.1.3", 3);
  EXPECT_EQ(door.size(), 3u);
  door.struck("10.9.1.4", 4);
  EXPECT_EQ(door.size(), 3u);
  EXPECT_TRUE(door.refused("10.9.1.1", 1.9));  // stale only from the end of its refusal
  EXPECT_EQ(refusedFor(door.struck("10.9.1.2", 4)), std::nullopt);
  EXPECT_EQ(refusedFor(door.struck("10.9.1.2", 4)), std::nullopt);
  EXPECT_FALSE(door.refused("10.9.1.1", 1.9));  // now the stalest, it went
  // Stale records go by themselves.
  door.struck("10.9.1.5", 200);
  EXPECT_EQ(door.size(), 1u);
}

TEST(DoorPenaltiesTest, AnIPv6AddressHasItsNetwork) {
  struct Case {
    std::string peer, network;
  };
  const std::vector<Case> cases = {
      {"10.9.1.1", "10.9.1.1"},
      {"fd00::c:3", "fd00::/64"},
      {"fd00:0:0:c:1:2:3:4", "fd00:0:0:c::/64"},
      {"fe80::1%2", "fe80::/64%2"},
      {"::ffff:10.9.1.1", "::ffff:10.9.1.1"},
      {"not an address", "not an address"},
  };
  for (const Case& c : cases) EXPECT_EQ(DoorPenalties::networkOf(c.peer), c.network) << c.peer;
}

// Each address is refused by its own strikes, so one host of a LAN never shuts out its /64; a /64
// is refused as a whole once a share of its addresses (here 3) have struck since its last refusal,
// each address counted once while its record is kept, and never a link-local one. A token forgets
// its own address's record only.
TEST(DoorPenaltiesTest, AnAddressIsRefusedByItselfAndItsNetworkOnlyOnceManyOfItsAddressesStruck) {
  ControlLimits limits = doorLimits();
  limits.doorAddressesKept = 100;
  limits.doorAddressesPerNetwork = 3;
  DoorPenalties door(limits);
  using Refusal = DoorPenalties::Refusal;
  struct Step {
    std::string name;
    double at;
    std::vector<std::pair<std::string, int>> strikes;  // each address's, at `at`
    std::optional<Refusal> refusal;                    // what the last of them started
    std::vector<std::string> cleared;                  // tokens from those, after them
    std::vector<std::string> refused, welcome;         // at `at`
  };
  const std::vector<Step> steps = {
      {"a host of a LAN strikes out alone",
       0,
       {{"fd00::1", 3}},
       Refusal{"fd00::1", 2},
       {},
       {"fd00::1"},
       {"fd00::2", "fd00::9"}},
      {"a neighbour's token forgets nothing of it", 0, {}, {}, {"fd00::2"}, {"fd00::1"}, {"fd00::9"}},
      {"its further strikes count once for its /64",
       0.5,
       {{"fd00::1", 1}, {"fd00::2", 1}},
       {},
       {},
       {"fd00::1"},
       {"fd00::9"}},
      {"a third address refuses the /64",
       1,
       {{"fd00::3", 1}},
       Refusal{"fd00::/64", 2},
       {},
       {"fd00::9", "fd00::2"},
       {"fd00:0:0:1::9", "10.9.1.1"}},
      {"a token inside it forgets its own address, not the /64",
       1.5,
       {},
       {},
       {"fd00::9", "fd00::1"},
       {"fd00::9", "fd00::1"},
       {}},
      {"the /64's refusal runs out", 3, {}, {}, {}, {}, {"fd00::1", "fd00::2", "fd00::9"}},
      {"addresses kept count no more; new ones do, and refuse it for longer",
       3,
       {{"fd00::2", 1}, {"fd00::3", 1}, {"fd00::4", 1}, {"fd00::5", 1}, {"fd00::6", 1}},
       Refusal{"fd00::/64", 4},
       {},
       {"fd00::9"},
       {}},
      {"a link-local /64 is never refused as one",
       3,
       {{"fe80::1%1", 1}, {"fe80::2%1", 1}, {"fe80::3%1", 1}, {"fe80::4%1", 1}},
       {},
       {},
       {},
       {"fe80::9%1"}},
  };
  for (const Step& step : steps) {
    SCOPED_TRACE(step.name);
    std::optional<Refusal> refusal;
    for (const auto& [peer, strikes] : step.strikes)
      for (int i = 0; i < strikes; ++i) refusal = door.struck(peer, step.at);
    EXPECT_EQ(refusal, step.refusal);
    for (const std::string& peer : step.cleared) door.cleared(peer);
    for (const std::string& peer : step.refused) EXPECT_TRUE(door.refused(peer, step.at)) << peer;
    for (const std::string& peer : step.welcome) EXPECT_FALSE(door.refused(peer, step.at)) << peer;
  }
  // What is left of a refusal is the later of the address's and its /64's.
  EXPECT_EQ(door.refusedFor("fd00::9", 4), 3);
  EXPECT_EQ(door.refusedFor("fd00:0:0:1::9", 4), std::nullopt);
}

}  // namespace
}  // namespace tarvel
