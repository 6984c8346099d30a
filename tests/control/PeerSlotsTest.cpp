// The address slots on their own: who counts as one peer, the per-peer and overall limits, slots
// given back, and who gives way to a newcomer when every place is taken.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "control/PeerSlots.hpp"

namespace tarvel {
namespace {

// Distinct connection ids without connections.
PeerSlots::Id id(int n) {
  return reinterpret_cast<PeerSlots::Id>(static_cast<uintptr_t>(0x1000 + n));
}

TEST(PeerSlotsTest, WhoIsOnePeer) {
  struct Case {
    std::string a, b;
    bool same;
  };
  const std::vector<Case> cases = {
      {"10.0.0.2", "10.0.0.2", true}, {"10.0.0.2", "10.0.0.3", false},        {"::ffff:10.0.0.2", "10.0.0.2", true},
      {"fd00::2", "fd00::2", true},   {"2001:db8::1", "2001:db8::1%3", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.a + " / " + c.b);
    EXPECT_EQ(PeerSlots::peerKey(c.a) == PeerSlots::peerKey(c.b), c.same);
  }
  EXPECT_EQ(PeerSlots::peerKey("::ffff:10.0.0.2"), "10.0.0.2");
}

TEST(PeerSlotsTest, APeerHoldsAtMostItsShare) {
  PeerSlots slots(2, 10);
  EXPECT_EQ(slots.admit("10.0.0.2", id(1)).outcome, PeerSlots::Admission::Outcome::admitted);
  EXPECT_EQ(slots.admit("10.0.0.2", id(2)).outcome, PeerSlots::Admission::Outcome::admitted);
  const auto third = slots.admit("10.0.0.2", id(3));
  EXPECT_EQ(third.outcome, PeerSlots::Admission::Outcome::peerFull);
  EXPECT_EQ(third.held, 2u);
  EXPECT_EQ(slots.admit("10.0.0.3", id(4)).outcome, PeerSlots::Admission::Outcome::admitted);

  // A slot given back (a token shown, a close) is free again, once.
  EXPECT_TRUE(slots.release(id(1)));
  EXPECT_FALSE(slots.release(id(1)));
  EXPECT_FALSE(slots.release(id(3)));  // never admitted
  EXPECT_EQ(slots.admit("10.0.0.2", id(5)).outcome, PeerSlots::Admission::Outcome::admitted);
  EXPECT_EQ(slots.size(), 3u);
  EXPECT_EQ(slots.held("10.0.0.2"), 2u);
}

TEST(PeerSlotsTest, WhenFullThePeerHoldingMostGivesWay) {
  PeerSlots slots(4, 4);
  for (int i = 1; i <= 3; ++i) slots.admit("10.0.0.2", id(i));
  slots.admit("10.0.0.3", id(4));
  const auto newcomer = slots.admit("10.0.0.4", id(5));
  EXPECT_EQ(newcomer.outcome, PeerSlots::Admission::Outcome::admitted);
  ASSERT_TRUE(newcomer.evicted);
  EXPECT_EQ(*newcomer.evicted, id(1));  // the oldest of the peer holding most
  EXPECT_FALSE(slots.release(id(1)));   // its slot went with its place
  EXPECT_EQ(slots.size(), 4u);
}

}  // namespace
}  // namespace tarvel
