// The bounds of wrong pairing codes and of code requests on their own, on a manual clock: one
// peer's window, every peer's window, the whole run, resuming, and the bounded records of peers.
#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include "control/PairingBounds.hpp"
#include "runtime/Clock.hpp"

namespace tarvel {
namespace {

using Pause = PairingBounds::Pause;

// Small bounds, so that every case reads whole: 3 wrong codes per peer, 5 from all, 8 in a run,
// within a window of 100 s; 2 requests per peer within 10 s.
ControlLimits smallLimits() {
  ControlLimits limits;
  limits.pairingWrongPerPeer = 3;
  limits.pairingWrongFromAll = 5;
  limits.pairingWrongPerRun = 8;
  limits.pairingWrongWindowSeconds = 100;
  limits.pairingRequestsPerPeer = 2;
  limits.pairingRequestWindowSeconds = 10;
  return limits;
}

// A peer past its own bound waits until its oldest counted entry leaves the window; the others are
// not held back by it, and pairing isn't paused by one peer alone.
TEST(PairingBoundsTest, APeerPastItsOwnBoundWaitsForItsWindow) {
  ManualClock clock(1000);
  PairingBounds bounds(smallLimits());
  const std::string stranger = "10.0.0.9", sibling = "10.0.0.2";
  struct Step {
    double at;
    bool wrong;        // a wrong entry of the stranger at `at`, else only a look
    double lockedFor;  // the stranger's wait after it
    bool peerLockedOut = false;
  };
  const Step steps[] = {
      {0, true, 0},         {10, true, 0},   {20, true, 80, true},  // the third: until 100 s after the first
      {99, false, 1},       {100, false, 0},                        // the first left the window
      {105, true, 5, true},                                         // the second (at 10) holds it now
      {110, false, 0},
  };
  for (const Step& step : steps) {
    SCOPED_TRACE(step.at);
    clock.setNow(1000 + step.at);
    if (step.wrong) {
      EXPECT_EQ(bounds.countWrong(stranger, clock.now()).peerLockedOut, step.peerLockedOut);
    }
    EXPECT_EQ(bounds.lockedFor(stranger, clock.now()), step.lockedFor);
    EXPECT_EQ(bounds.lockedFor(sibling, clock.now()), 0);
    EXPECT_EQ(bounds.pausedFor(clock.now()), 0);
  }
}

// Every peer's entries together: the fifth within the window pauses pairing for all until it has
// left; the pause says since when, until when and who, each address once in the order they came.
TEST(PairingBoundsTest, EveryPeerTogetherPausesPairingForTheWindow) {
  ManualClock clock(1000);
  PairingBounds bounds(smallLimits());
  const char* keys[] = {"10.0.0.9", "10.0.0.10", "10.0.0.9", "10.0.0.11", "10.0.0.10"};
  for (int i = 0; i < 5; ++i) {
    const PairingBounds::Counted counted = bounds.countWrong(keys[i], clock.now());
    EXPECT_EQ(counted.pausedForWindow, i == 4) << i;
    EXPECT_FALSE(counted.pausedForRun);
    clock.advance(10);
  }
  // 1040: the fifth came at 1040, the first leaves the window at 1100.
  clock.setNow(1050);
  EXPECT_EQ(bounds.pausedFor(clock.now()), 50);
  EXPECT_EQ(bounds.pause(clock.now()), (Pause{1040, 1100, 5, {"10.0.0.9", "10.0.0.10", "10.0.0.11"}}));
  clock.setNow(1100);
  EXPECT_FALSE(bounds.pause(clock.now()));
  EXPECT_EQ(bounds.pausedFor(clock.now()), 0);
}

// Entries slow enough for every window still end: the eighth of the run pauses pairing until the
// operator resumes it, however long after. Resuming ends the pause it reports and starts a new run;
// the peers' own bounds stay.
TEST(PairingBoundsTest, AWholeRunIsBoundedUntilResumed) {
  ManualClock clock(1000);
  PairingBounds bounds(smallLimits());
  EXPECT_FALSE(bounds.resume(clock.now()));
  for (int i = 0; i < 8; ++i) {
    const PairingBounds::Counted counted = bounds.countWrong(i < 2 ? "10.0.0.9" : "10.0.0.10", clock.now());
    EXPECT_EQ(counted.pausedForRun, i == 7) << i;
    EXPECT_FALSE(counted.pausedForWindow) << i;
    if (i < 7) {
      EXPECT_EQ(bounds.pausedFor(clock.now()), 0) << i;
    }
    clock.advance(60);  // two at most within any window of 100 s
  }
  // The eighth came at 1420; hours later it still holds, and more entries don't move its start.
  clock.advance(36'000);
  EXPECT_TRUE(std::isinf(bounds.pausedFor(clock.now())));
  bounds.countWrong("10.0.0.11", clock.now());
  const std::optional<Pause> pause = bounds.pause(clock.now());
  ASSERT_TRUE(pause);
  EXPECT_EQ(pause->since, 1420);
  EXPECT_TRUE(pause->untilResumed);
  EXPECT_EQ(pause->wrongCodes, 9u);
  EXPECT_EQ(pause->addresses, (std::vector<std::string>{"10.0.0.9", "10.0.0.10"}));

  EXPECT_EQ(bounds.resume(clock.now()), pause);
  EXPECT_FALSE(bounds.pause(clock.now()));
  EXPECT_FALSE(bounds.resume(clock.now()));
  // A new run: seven more are judged before the eighth pauses it again.
  for (int i = 0; i < 8; ++i, clock.advance(60))
    EXPECT_EQ(bounds.countWrong("10.0.1." + std::to_string(i), clock.now()).pausedForRun, i == 7) << i;
}

// Resuming a pause of the window gives every peer the whole bound of all again at once, but a peer
// past its own bound stays refused for its own window.
TEST(PairingBoundsTest, ResumingKeepsThePeersOwnBounds) {
  ManualClock clock(1000);
  PairingBounds bounds(smallLimits());
  for (int i = 0; i < 5; ++i) bounds.countWrong(i < 3 ? "10.0.0.9" : "10.0.0.10", clock.now());
  ASSERT_GT(bounds.pausedFor(clock.now()), 0);
  ASSERT_GT(bounds.lockedFor("10.0.0.9", clock.now()), 0);
  clock.advance(1);
  const std::optional<Pause> ended = bounds.resume(clock.now());
  ASSERT_TRUE(ended);
  EXPECT_EQ(ended->wrongCodes, 5u);
  EXPECT_EQ(bounds.pausedFor(clock.now()), 0);
  EXPECT_EQ(bounds.lockedFor("10.0.0.9", clock.now()), 99);
  EXPECT_EQ(bounds.lockedFor("10.0.0.10", clock.now()), 0);
}

// Code requests per peer within their own window: past the bound the peer is told how long to
// wait, and a refused request takes no place in the window.
TEST(PairingBoundsTest, CodeRequestsPerPeer) {
  ManualClock clock(1000);
  PairingBounds bounds(smallLimits());
  struct Step {
    double at;
    const char* key;
    std::optional<double> refusedFor;
  };
  const Step steps[] = {
      {0, "10.0.0.9", std::nullopt}, {4, "10.0.0.9", std::nullopt}, {6, "10.0.0.9", 4.0},
      {6, "10.0.0.2", std::nullopt}, {9, "10.0.0.9", 1.0},          {10, "10.0.0.9", std::nullopt},
      {11, "10.0.0.9", 3.0},
  };
  for (const Step& step : steps) {
    SCOPED_TRACE(std::to_string(step.at) + " " + step.key);
    clock.setNow(1000 + step.at);
    EXPECT_EQ(bounds.noteRequest(step.key, clock.now()), step.refusedFor);
  }
}

// The records are bounded: past `pairingPeersKept` the ones whose windows have passed go first,
// then the stalest, so a flood of new addresses never grows them, and a peer that keeps guessing
// keeps its record while the flood goes on.
TEST(PairingBoundsTest, ThePeersRecordsAreBounded) {
  ControlLimits limits = smallLimits();
  limits.pairingPeersKept = 4;
  limits.pairingWrongFromAll = 1'000'000;
  limits.pairingWrongPerRun = 1'000'000;
  ManualClock clock(1000);
  PairingBounds bounds(limits);
  for (int i = 0; i < 3; ++i) bounds.countWrong("10.0.0.9", clock.now());
  ASSERT_EQ(bounds.lockedFor("10.0.0.9", clock.now()), 100);
  // New addresses, one a second: each takes the place of a stale one, never the locked-out peer's
  // while its entries are fresher than theirs.
  for (int i = 0; i < 50; ++i) {
    clock.advance(1);
    bounds.noteRequest("10.0.1." + std::to_string(i), clock.now());
    bounds.countWrong("10.0.0.9", clock.now());
    EXPECT_GT(bounds.lockedFor("10.0.0.9", clock.now()), 0) << i;
  }
  // Once the newcomers' windows have passed, a new one takes their places first, not the locked-out
  // peer's; past that, the stalest goes, whoever it is.
  clock.advance(20);
  ASSERT_FALSE(bounds.noteRequest("10.0.2.1", clock.now()));
  ASSERT_FALSE(bounds.noteRequest("10.0.2.1", clock.now()));
  EXPECT_TRUE(bounds.noteRequest("10.0.2.1", clock.now()));
  EXPECT_GT(bounds.lockedFor("10.0.0.9", clock.now()), 0);
  for (int i = 0; i < 3; ++i) bounds.noteRequest("10.0.3." + std::to_string(i), clock.now());
  EXPECT_EQ(bounds.lockedFor("10.0.0.9", clock.now()), 0);  // its last entry is 20 s older than theirs
  EXPECT_TRUE(bounds.noteRequest("10.0.2.1", clock.now()));
}

}  // namespace
}  // namespace tarvel
