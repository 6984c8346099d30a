// The address slots on their own: who counts as one peer, the per-peer and overall limits, slots
// given back, and who gives way to a newcomer when every place is taken.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "control/PeerSlots.hpp"

namespace tarvel {
namespace {

using Outcome = PeerSlots::Placement::Outcome;

// Distinct connection ids without connections.
PeerSlots::Id id(int n) {
  return reinterpret_cast<PeerSlots::Id>(static_cast<uintptr_t>(0x1000 + n));
}

TEST(PeerSlotsTest, APeerIsOneAddress) {
  struct Case {
    std::string a, b;
    bool same;
  };
  const std::vector<Case> cases = {
      {"10.0.0.2", "10.0.0.2", true},
      {"10.0.0.2", "10.0.0.3", false},
      {"::ffff:10.0.0.2", "10.0.0.2", true},
      {"fd00::2", "fd00:0::2", true},
      // Neighbours on one LAN share its /64, and every host's link-local address shares fe80::/64.
      {"fd00::2", "fd00::3", false},
      {"2001:db8:1:2::10", "2001:db8:1:2::11", false},
      {"fe80::2%1", "fe80::3%1", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.a + " / " + c.b);
    EXPECT_EQ(PeerSlots::peerKey(c.a) == PeerSlots::peerKey(c.b), c.same);
  }
  EXPECT_EQ(PeerSlots::peerKey("::ffff:10.0.0.2"), "10.0.0.2");
  EXPECT_EQ(PeerSlots::peerKey("fd00::2"), "fd00::2");

  // A stranger on fd00::2 holding its share leaves its neighbour on fd00::3 all of its own.
  PeerSlots slots(16, 256, 5);
  for (int i = 0; i < 16; ++i)
    ASSERT_EQ(slots.place(PeerSlots::peerKey("fd00::2"), id(i), 0).outcome, Outcome::admitted);
  EXPECT_EQ(slots.place(PeerSlots::peerKey("fd00::2"), id(16), 0).outcome, Outcome::peerFull);
  for (int i = 0; i < 16; ++i)
    EXPECT_EQ(slots.place(PeerSlots::peerKey("fd00::3"), id(100 + i), 0).outcome, Outcome::admitted);
}

TEST(PeerSlotsTest, APeerHoldsAtMostItsShareAndGivesSlotsBack) {
  PeerSlots slots(2, 10, 5);
  EXPECT_EQ(slots.place("10.0.0.2", id(1), 0).outcome, Outcome::admitted);
  EXPECT_EQ(slots.place("10.0.0.2", id(2), 0).outcome, Outcome::admitted);
  const auto third = slots.place("10.0.0.2", id(3), 0);
  EXPECT_EQ(third.outcome, Outcome::peerFull);
  EXPECT_EQ(third.held, 2u);
  EXPECT_EQ(slots.place("10.0.0.3", id(4), 0).outcome, Outcome::admitted);

  // A slot given back (a token shown, a close) is free again, once.
  EXPECT_TRUE(slots.release(id(1)));
  EXPECT_FALSE(slots.release(id(1)));
  EXPECT_FALSE(slots.release(id(3)));  // never admitted
  EXPECT_EQ(slots.place("10.0.0.2", id(5), 0).outcome, Outcome::admitted);
  EXPECT_EQ(slots.size(), 3u);
  EXPECT_EQ(slots.held("10.0.0.2"), 2u);
}

TEST(PeerSlotsTest, ManyAddressesHoldingOneEachGiveWayToANewcomer) {
  // 256 strangers, one slow connection each, opened at 0 and sending nothing since.
  PeerSlots slots(16, 256, 5);
  for (int i = 0; i < 256; ++i)
    ASSERT_EQ(slots.place("10.9.0." + std::to_string(i), id(i), i * 0.001).outcome, Outcome::admitted);
  // Right away nobody has waited long enough: a burst can't push out connections that keep up.
  EXPECT_EQ(slots.place("10.9.1.1", id(1000), 1).outcome, Outcome::allFull);
  // Later the one waiting longest gives way, to each newcomer in turn.
  const auto first = slots.place("10.9.1.1", id(1000), 10);
  EXPECT_EQ(first.outcome, Outcome::admitted);
  EXPECT_EQ(first.evicted, id(0));
  EXPECT_EQ(slots.place("10.9.1.2", id(1001), 10).evicted, id(1));
  EXPECT_FALSE(slots.release(id(0)));
  EXPECT_EQ(slots.size(), 256u);
}

TEST(PeerSlotsTest, APeerHoldingMoreThanItsShareGivesWayAtOnce) {
  // One machine on 16 addresses, 16 kept-alive connections on each, every one answered within the
  // last second: none has waited long enough, yet a sibling from a new address gets in.
  PeerSlots slots(16, 256, 5);
  for (int i = 0; i < 256; ++i) {
    ASSERT_EQ(slots.place("fd00::" + std::to_string(100 + i / 16), id(i), 0).outcome, Outcome::admitted);
    slots.waiting(id(i), 99.5);
  }
  const auto sibling = slots.place("fd00::3", id(1000), 100);
  ASSERT_EQ(sibling.outcome, Outcome::admitted);
  ASSERT_TRUE(sibling.evicted);
  EXPECT_EQ(slots.held("fd00::3"), 1u);
  // Peers holding no more than the newcomer's share plus one keep their places until they wait.
  PeerSlots even(4, 4, 5);
  for (int i = 0; i < 4; ++i) {
    even.place("10.0.0." + std::to_string(i), id(i), 0);
    even.waiting(id(i), 99.5);
  }
  EXPECT_EQ(even.place("10.0.0.9", id(9), 100).outcome, Outcome::allFull);
}

TEST(PeerSlotsTest, WhoGivesWay) {
  PeerSlots slots(4, 4, 5);
  slots.place("10.0.0.2", id(1), 0);
  slots.place("10.0.0.2", id(2), 1);
  slots.place("10.0.0.3", id(3), 0);
  slots.place("10.0.0.4", id(4), 0);
  // The peer holding most gives way first, even when another waited longer.
  EXPECT_EQ(slots.place("10.0.0.5", id(5), 10).evicted, id(1));
  // A connection being answered never gives way; one answered waits again from its reply.
  slots.busy(id(3));
  slots.waiting(id(4), 8);
  EXPECT_EQ(slots.place("10.0.0.6", id(6), 10).evicted, id(2));
  EXPECT_EQ(slots.place("10.0.0.7", id(7), 10).outcome, Outcome::allFull);
  EXPECT_EQ(slots.place("10.0.0.7", id(7), 13).evicted, id(4));
  // A peer never pushes out its own: the newcomer's peer holds the only one that waited.
  slots.busy(id(6));
  slots.busy(id(7));
  EXPECT_EQ(slots.place("10.0.0.5", id(8), 100).outcome, Outcome::allFull);
  EXPECT_EQ(slots.place("10.0.0.8", id(8), 100).evicted, id(5));
}

}  // namespace
}  // namespace tarvel
