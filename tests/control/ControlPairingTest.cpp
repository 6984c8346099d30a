#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <functional>

#include "control/ControlConnection.hpp"
#include "control/ControlFixture.hpp"
#include "control/ControlPairing.hpp"
#include "control/ControlRoutes.hpp"
#include "control/HTTPMessage.hpp"
#include "fixtures/LogCapture.hpp"
#include "model/Json.hpp"
#include "model/StateFile.hpp"
#include "runtime/Clock.hpp"

namespace tarvel {
namespace {

using controltest::FixedRandom;
using controltest::TempFolder;
using Kind = ControlPairing::PairOutcome::Kind;
using Request = ControlPairing::RequestOutcome::Kind;

constexpr double kNow = 1'700'000'000;

// An outcome's name, so that tables of steps read as words.
std::string outcomeName(ControlPairing::PairOutcome::Kind kind) {
  const char* names[] = {"paired", "noCode",   "ranOut",     "wrongCode",       "lockedOut",
                         "paused", "notSaved", "forAnother", "forAddressAsked", "endedByWrong"};
  return names[static_cast<int>(kind)];
}
std::string outcomeName(ControlPairing::RequestOutcome::Kind kind) {
  const char* names[] = {"showing", "lockedOut", "paused", "tooOften", "noRandom", "forAnother"};
  return names[static_cast<int>(kind)];
}

TEST(ControlPairingTest, CodesAreDrawnWithoutBias) {
  // x = 0 lands in the rejected sliver (the low half of 0 × 900,000 is below 2^64 mod 900,000),
  // so a second value is drawn; x = 2^64 - 1 gives the top of the range.
  FixedRandom random{{0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff}};
  EXPECT_EQ(ControlPairing::drawCode(random.source()), "999999");
  EXPECT_EQ(random.at, 16u);
  FixedRandom ones{{1, 0, 0, 0, 0, 0, 0, 0}};
  EXPECT_EQ(ControlPairing::drawCode(ones.source()), "100000");
  EXPECT_FALSE(ControlPairing::drawCode([](uint8_t*, std::size_t) { return false; }));

  auto token = ControlPairing::makeToken(ControlPairing::systemRandom());
  ASSERT_TRUE(token);
  EXPECT_EQ(token->size(), 43u);
  EXPECT_EQ(token->find_first_of("+/="), std::string::npos);
  FixedRandom allOnes{{0xfb}};  // Base64 of 0xfb 0xfb 0xfb is "+/v7": both replaced
  EXPECT_EQ(ControlPairing::makeToken(allOnes.source())->substr(0, 4), "-_v7");
}

TEST(ControlPairingTest, EntriesKeepOnlyTheirNumbers) {
  EXPECT_EQ(ControlPairing::numbersOf("12 34-56"), "123456");
  EXPECT_EQ(ControlPairing::numbersOf("a1b2"), "12");
  EXPECT_EQ(ControlPairing::numbersOf("123456½"), "123456½");  // "½" is a number, so this never pairs
  EXPECT_EQ(ControlPairing::numbersOf("١٢"), "١٢");
}

TEST(ControlPairingTest, CodeLifecycle) {
  ControlPairing pairing(std::nullopt);
  EXPECT_EQ(pairing.pair("123456", "id", "Mac", kNow).kind, Kind::noCode);

  pairing.requestCode("First", kNow);
  auto code = pairing.currentCode(kNow);
  ASSERT_TRUE(code);
  EXPECT_EQ(code->code.size(), 6u);
  EXPECT_EQ(pairing.pair("000000", "id", "Mac", kNow + 1).kind, Kind::wrongCode);
  pairing.requestCode("Second", kNow + 100);
  auto again = pairing.currentCode(kNow + 100);
  ASSERT_TRUE(again);
  EXPECT_EQ(again->code, code->code);
  EXPECT_EQ(again->failures, 1);
  EXPECT_EQ(again->expiresAt, kNow + 220);
  EXPECT_EQ(again->requestedBy, "Second");

  // Expired 120 s after the last request: ran out, then gone.
  EXPECT_EQ(pairing.pair(code->code, "id", "Mac", kNow + 220).kind, Kind::ranOut);
  EXPECT_EQ(pairing.pair(code->code, "id", "Mac", kNow + 221).kind, Kind::noCode);

  // The fifth wrong entry ends the code.
  pairing.requestCode(std::nullopt, kNow + 300);
  for (int i = 0; i < 4; ++i) {
    EXPECT_EQ(pairing.pair("", "id", "Mac", kNow + 301).kind, Kind::wrongCode);
    EXPECT_TRUE(pairing.currentCode(kNow + 301));
  }
  EXPECT_EQ(pairing.pair("", "id", "Mac", kNow + 301).kind, Kind::wrongCode);
  EXPECT_FALSE(pairing.currentCode(kNow + 301));
  EXPECT_EQ(pairing.pair("", "id", "Mac", kNow + 301).kind, Kind::noCode);
}

TEST(ControlPairingTest, AtMostTenWrongEntriesInTenMinutesPerPeer) {
  ControlPairing pairing(std::nullopt);
  const ControlPairing::Peer stranger{"10.0.0.9", false}, sibling{"10.0.0.2", false}, here{"::1", true};
  for (int round = 0; round < 2; ++round) {
    ASSERT_EQ(pairing.requestCode(std::nullopt, kNow + round, stranger).kind, Request::showing);
    for (int i = 0; i < 5; ++i) EXPECT_EQ(pairing.pair("", "id", "Mac", kNow + round, stranger).kind, Kind::wrongCode);
  }
  // Ten wrong entries: that peer is refused with the time left, and no code shows for it.
  auto refused = pairing.requestCode("Third", kNow + 10, stranger);
  EXPECT_EQ(refused.kind, Request::lockedOut);
  EXPECT_EQ(refused.waitSeconds, 590);
  EXPECT_FALSE(pairing.currentCode(kNow + 10));
  auto entry = pairing.pair("123456", "id", "Mac", kNow + 10, stranger);
  EXPECT_EQ(entry.kind, Kind::lockedOut);
  EXPECT_EQ(entry.waitSeconds, 590);
  EXPECT_EQ(pairing.requestCode("Later", kNow + 599, stranger).kind, Request::lockedOut);
  // Another peer pairs meanwhile; this computer's own wrong entries never lock it out.
  ASSERT_EQ(pairing.requestCode("Owner", kNow + 20, sibling).kind, Request::showing);
  EXPECT_EQ(pairing.pair(pairing.currentCode(kNow + 20)->code, "mac-2", "Two", kNow + 20, sibling).kind, Kind::paired);
  for (int i = 0; i < 12; ++i) {
    pairing.requestCode("Owner", kNow + 21, here);
    EXPECT_EQ(pairing.pair("", "id", "Mac", kNow + 21, here).kind, Kind::wrongCode);
  }
  EXPECT_EQ(pairing.requestCode("Owner", kNow + 21, here).kind, Request::showing);
  EXPECT_EQ(pairing.pair(pairing.currentCode(kNow + 21)->code, "id", "Mac", kNow + 21, here).kind, Kind::paired);
  // The window has passed for the first five.
  ASSERT_EQ(pairing.requestCode("Later", kNow + 600, stranger).kind, Request::showing);
  auto code = pairing.currentCode(kNow + 600);
  ASSERT_TRUE(code);
  EXPECT_EQ(pairing.pair(code->code, "id", "Mac", kNow + 601, stranger).kind, Kind::paired);
}

// Wrong entries from all peers together are bounded too: three strangers at their own bound pause
// pairing for every peer but this computer, which the window is told, until the window passes.
TEST(ControlPairingTest, WrongEntriesFromAllPeersTogetherAreBounded) {
  fixtures::LogCapture log;
  ControlLimits limits;
  ControlPairing pairing(std::nullopt, ControlPairing::systemRandom(), limits);
  const ControlPairing::Peer here{"::1", true}, newcomer{"10.0.1.1", false};
  for (int stranger = 0; stranger < 3; ++stranger) {
    // The first stranger's key carries a line break, as a peer's name in a log line never may.
    const ControlPairing::Peer peer{stranger == 0 ? "10.0.0.9\nfake" : "10.0.0." + std::to_string(10 + stranger),
                                    false};
    for (int round = 0; round < limits.pairingWrongPerPeer / ControlPairing::kWrongPerCode; ++round) {
      ASSERT_EQ(pairing.requestCode(std::nullopt, kNow + stranger, peer).kind, Request::showing);
      for (int wrong = 0; wrong < ControlPairing::kWrongPerCode; ++wrong)
        ASSERT_EQ(pairing.pair("000000", "x", "X", kNow + stranger, peer).kind, Kind::wrongCode);
    }
    EXPECT_EQ(pairing.standing(kNow + stranger).paused.has_value(), stranger == 2);
  }
  EXPECT_EQ(
      log.count("10 wrong pairing codes within 10 minutes from 10.0.0.9\\x0Afake; it can't pair until that passes"), 1);
  EXPECT_EQ(log.count("30 wrong pairing codes within 10 minutes from other computers; pairing is paused for them until "
                      "that passes"),
            1);
  EXPECT_EQ(pairing.standing(kNow + 2).paused,
            (ControlPairing::Pause{kNow + 2, kNow + 600, 30, {"10.0.0.9\nfake", "10.0.0.11", "10.0.0.12"}}));

  // A newcomer's requests and entries are not judged, however right; this computer still pairs.
  auto asked = pairing.requestCode("New", kNow + 100, newcomer);
  EXPECT_EQ(asked.kind, Request::paused);
  EXPECT_EQ(asked.waitSeconds, 500);
  ASSERT_EQ(pairing.requestCode("Owner", kNow + 100, here).kind, Request::showing);
  const std::string code = pairing.currentCode(kNow + 100)->code;
  EXPECT_EQ(pairing.pair(code, "x", "X", kNow + 100, newcomer).kind, Kind::paused);
  EXPECT_EQ(pairing.pair(code, "mac-1", "One", kNow + 100, here).kind, Kind::paired);

  // Once the first stranger's entries have left the window, others may try again.
  EXPECT_EQ(pairing.requestCode("New", kNow + 599, newcomer).kind, Request::paused);
  EXPECT_FALSE(pairing.standing(kNow + 600).paused);
  EXPECT_EQ(pairing.requestCode("New", kNow + 600, newcomer).kind, Request::showing);
  EXPECT_EQ(pairing.pair(pairing.currentCode(kNow + 600)->code, "mac-2", "Two", kNow + 600, newcomer).kind,
            Kind::paired);
}

// One code shows at a time and whoever enters it pairs; only the wrong entries of the computers
// that asked for it wear it out, while every wrong entry counts toward its peer's own bound and the
// bound of all peers.
TEST(ControlPairingTest, OneCodeOnShowForEveryAsker) {
  enum What { ask, right, wrong };
  struct Step {
    std::string who;  // a peer's address, or "here" for this computer
    What what;
    std::string expect;
    int times = 1;  // "10.0.1." with times n: the addresses 10.0.1.1 to 10.0.1.n, once each
  };
  struct Case {
    const char* what;
    std::vector<Step> steps;
    bool showingAfter;
  };
  const std::string sibling = "10.0.0.2", sibling6 = "fd00::2", other = "10.0.0.3", stranger = "10.0.0.9";
  const Case cases[] = {
      // A pairing uses the code up: the second is told none shows, asks again and pairs.
      {"two siblings ask and enter the one code",
       {{sibling, ask, "showing"},
        {other, ask, "showing"},
        {sibling, right, "paired"},
        {other, right, "noCode"},
        {other, ask, "showing"},
        {other, right, "paired"}},
       false},
      {"asked over IPv6, entered over IPv4", {{sibling6, ask, "showing"}, {sibling, right, "paired"}}, false},
      {"a stranger asking under the sibling's name",
       {{sibling, ask, "showing"}, {stranger, ask, "showing"}, {sibling, right, "paired"}},
       false},
      {"a stranger's guesses don't end a code it didn't ask for, but lock it out",
       {{sibling, ask, "showing"},
        {stranger, wrong, "wrongCode", 10},
        {stranger, wrong, "lockedOut"},
        {stranger, ask, "lockedOut"},
        {sibling, right, "paired"}},
       false},
      // Paused, the code on show goes; this computer asking gets one for itself alone.
      {"a stranger's guesses count toward the bound of all",
       {{sibling, ask, "showing"},
        {"10.0.2.", wrong, "wrongCode", 30},
        {sibling, right, "paused"},
        {"here", right, "noCode"},
        {"here", ask, "showing"},
        {"here", right, "paired"}},
       false},
      {"this computer's guesses end no code it didn't ask for",
       {{sibling, ask, "showing"}, {"here", wrong, "wrongCode", 6}, {sibling, right, "paired"}},
       false},
      {"an asker's fifth wrong entry ends it",
       {{sibling, ask, "showing"},
        {sibling, wrong, "wrongCode", 5},
        {sibling, right, "noCode"},
        {sibling, ask, "showing"}},
       true},
      {"the askers' wrong entries together",
       {{sibling, ask, "showing"},
        {stranger, ask, "showing"},
        {sibling, wrong, "wrongCode", 3},
        {stranger, wrong, "wrongCode", 2},
        {sibling, right, "noCode"}},
       false},
      {"64 strangers renewing codes",
       {{"10.0.1.", ask, "showing", 64}, {sibling, ask, "showing"}, {sibling, right, "paired"}},
       false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ControlPairing pairing(std::nullopt);
    double now = kNow;
    for (const Step& step : c.steps) {
      for (int i = 1; i <= step.times; ++i) {
        now += 1;
        const std::string key = step.who.ends_with('.') ? step.who + std::to_string(i) : step.who;
        SCOPED_TRACE(key + " #" + std::to_string(i));
        const ControlPairing::Peer peer{key, key == "here"};
        const std::optional<ControlPairing::Code> shown = pairing.currentCode(now);
        if (step.what == ask) {
          EXPECT_EQ(outcomeName(pairing.requestCode("Stage Left laptop", now, peer).kind), step.expect);
          // Asking again while a code shows keeps its digits.
          const std::optional<ControlPairing::Code> after = pairing.currentCode(now);
          EXPECT_TRUE(!shown || (after && after->code == shown->code));
        } else {
          const std::string entry = step.what == wrong ? "000000" : shown ? shown->code : "123456";
          EXPECT_EQ(outcomeName(pairing.pair(entry, "mac-" + key, "Mac", now, peer).kind), step.expect);
        }
      }
    }
    EXPECT_EQ(pairing.currentCode(now).has_value(), c.showingAfter);
  }
}

// The code on show lists every computer that asked for it in the order each first asked (asking
// again moves no line), each once with the name it first gave (a later one is a flag, so a host
// behind the same address can't rename a sibling's row) and whether its name asks from elsewhere
// too; each new asker or new name is logged, escaped.
TEST(ControlPairingTest, TheCodeSaysWhoAskedForIt) {
  fixtures::LogCapture log;
  ControlPairing pairing(std::nullopt);
  using Asker = ControlPairing::Asker;
  ASSERT_EQ(pairing.requestCode("Stage Left laptop", kNow, {"10.0.0.2", false}).kind, Request::showing);
  ASSERT_EQ(pairing.requestCode("Stage Left laptop", kNow + 1, {"10.0.0.9", false}).kind, Request::showing);
  ASSERT_EQ(pairing.requestCode("Booth", kNow + 2, {"", true}).kind, Request::showing);
  ASSERT_EQ(pairing.requestCode("Stage Left\nlaptop", kNow + 3, {"fd00::7", false}).kind, Request::showing);
  auto code = pairing.currentCode(kNow + 3);
  ASSERT_TRUE(code);
  EXPECT_EQ(code->askers, (std::vector<Asker>{{"Stage Left laptop", "10.0.0.2", 1},
                                              {"Stage Left laptop", "10.0.0.9", 1},
                                              {"Booth", ""},
                                              {"Stage Left\nlaptop", "fd00::7"}}));
  EXPECT_EQ(code->moreAskers, 0u);

  // Asking again under another name keeps that computer's line and first name, and adds nobody.
  ASSERT_EQ(pairing.requestCode("Lights desk", kNow + 4, {"10.0.0.2", false}).kind, Request::showing);
  ASSERT_EQ(pairing.requestCode("Lights desk", kNow + 5, {"10.0.0.9", false}).kind, Request::showing);
  code = pairing.currentCode(kNow + 5);
  EXPECT_EQ(code->askers, (std::vector<Asker>{{"Stage Left laptop", "10.0.0.2", 1, false, "Lights desk"},
                                              {"Stage Left laptop", "10.0.0.9", 1, false, "Lights desk"},
                                              {"Booth", ""},
                                              {"Stage Left\nlaptop", "fd00::7"}}));
  EXPECT_EQ(code->moreAskers, 0u);
  EXPECT_EQ(pairing.standing(kNow + 5).askers, code->askers);
  EXPECT_EQ(code->requestedBy, "Lights desk");

  EXPECT_EQ(log.count("pairing code asked for by Stage Left laptop from 10.0.0.2"), 1);
  EXPECT_EQ(log.count("pairing code asked for by Stage Left laptop from 10.0.0.9"), 1);
  EXPECT_EQ(log.count("pairing code asked for by Booth on this computer"), 1);
  EXPECT_EQ(log.count("pairing code asked for by Stage Left\\x0Alaptop from fd00::7"), 1);
  EXPECT_EQ(log.count("pairing code asked for by Lights desk from 10.0.0.2"), 1);
  EXPECT_EQ(log.count("pairing code asked for by Lights desk from 10.0.0.9"), 1);

  // A new code starts a new list.
  ASSERT_EQ(pairing.pair(code->code, "mac-1", "Lights desk", kNow + 6, {"10.0.0.2", false}).kind, Kind::paired);
  ASSERT_EQ(pairing.requestCode("Booth", kNow + 7, {"", true}).kind, Request::showing);
  ASSERT_EQ(pairing.requestCode("Lights desk", kNow + 8, {"10.0.0.7", false}).kind, Request::showing);
  code = pairing.currentCode(kNow + 8);
  // A name that a paired computer has is flagged.
  EXPECT_EQ(code->askers, (std::vector<Asker>{{"Booth", ""}, {"Lights desk", "10.0.0.7", 0, true}}));
  EXPECT_EQ(code->moreAskers, 0u);
}

// The window looks at the askers 4 times a second, thousands of them on a full list: while nothing
// changed it is given the very askers of its last look, made once; an ask, a lapse, or a paired
// computer forgotten (its name flags the rows) makes them again, as standing() then gives them.
TEST(ControlPairingTest, AnUnchangedListIsMadeOnce) {
  using Asker = ControlPairing::Asker;
  ControlPairing pairing(std::nullopt);
  ASSERT_EQ(pairing.requestCode("Lights desk", kNow, {"10.0.0.2", false}).kind, Request::showing);
  ASSERT_EQ(pairing.pair(pairing.currentCode(kNow)->code, "mac-1", "Lights desk", kNow + 1, {"10.0.0.2", false}).kind,
            Kind::paired);
  ASSERT_EQ(pairing.requestCode("Lights desk", kNow + 2, {"10.0.0.7", false}).kind, Request::showing);
  auto last = pairing.askers(kNow + 3);
  ASSERT_TRUE(last);
  EXPECT_EQ(last->listed, (std::vector<Asker>{{"Lights desk", "10.0.0.7", 0, true}}));
  pairing.standing(kNow + 60);
  pairing.currentCode(kNow + 60);
  EXPECT_EQ(pairing.askers(kNow + 60), last) << "nothing changed";

  struct Step {
    const char* what;
    double at;
    std::function<void()> change;
    std::vector<Asker> listed;
    double lastAskedAt;
  };
  const Step steps[] = {
      {"it asks again",
       kNow + 70,
       [&] {
         pairing.requestCode("Lights desk", kNow + 70, {"10.0.0.7", false});
       },
       {{"Lights desk", "10.0.0.7", 0, true}},
       kNow + 70},
      {"the paired computer is forgotten",
       kNow + 71,
       [&] { pairing.forget("mac-1"); },
       {{"Lights desk", "10.0.0.7", 0, false}},
       kNow + 70},
      {"its time ran out", kNow + 190, [] {}, {}, 0},
  };
  for (const Step& step : steps) {
    SCOPED_TRACE(step.what);
    step.change();
    const auto made = pairing.askers(step.at);
    ASSERT_TRUE(made);
    EXPECT_NE(made, last);
    EXPECT_EQ(made->listed, step.listed);
    if (!step.listed.empty()) {
      EXPECT_EQ(made->listed.front().lastAskedAt, step.lastAskedAt);
    }
    EXPECT_EQ(pairing.standing(step.at).askers, made->listed);
    EXPECT_EQ(pairing.askers(step.at), made) << "unchanged since";
    last = made;
  }
}

// A sibling keeps asking while 3, 64 or 1,000 strangers' addresses ask and again within every
// 120 s, for 900 s on a manual clock, with pairing open or paused: the sibling asks first, or only
// once every stranger has. At every look the sibling keeps its line once it asked (first, or after
// every stranger) and no line changes hands (each look's list begins with the one before). The
// operator then lets the sibling in from its line, and it pairs.
TEST(ControlPairingTest, TheSiblingStaysListedAmongStrangers) {
  for (const int strangers : {3, 64, 1'000}) {
    for (const bool paused : {false, true}) {
      for (const bool siblingFirst : {true, false}) {
        SCOPED_TRACE(std::to_string(strangers) + (paused ? " strangers, paused" : " strangers") +
                     (siblingFirst ? ", the sibling first" : ", the sibling after them"));
        ControlLimits limits;
        limits.pairingWrongPerRun = 1;
        ControlPairing pairing(std::nullopt, ControlPairing::systemRandom(), limits);
        ManualClock clock(kNow);
        if (paused) {
          // One wrong code pauses this run; the stranger that made it is gone 120 s later.
          const ControlPairing::Peer guesser{"10.9.9.9", false};
          ASSERT_EQ(pairing.requestCode("Stranger", clock.now(), guesser).kind, Request::showing);
          ASSERT_EQ(pairing.pair("000000", "x", "X", clock.now(), guesser).kind, Kind::wrongCode);
          clock.advance(ControlPairing::kCodeSeconds);
          ASSERT_TRUE(pairing.standing(clock.now()).paused);
          ASSERT_TRUE(pairing.standing(clock.now()).askers.empty());
        }
        const ControlPairing::Peer sibling{"10.0.0.2", false};
        // Strangers first ask within 1 to 99 s: a sibling asking at 100 s comes after them all.
        const int siblingFrom = siblingFirst ? 0 : 100;
        const std::size_t siblingLine = siblingFirst ? 0 : static_cast<std::size_t>(strangers);
        std::vector<std::string> before;
        for (int t = 0; t <= 900; ++t, clock.advance(1)) {
          if (t >= siblingFrom && (t - siblingFrom) % 100 == 0)
            pairing.requestCode("Stage Left laptop", clock.now(), sibling);
          // Stranger i asks first at 1 + i % 99 s, then every 100 s.
          for (int i = 0; i < strangers; ++i)
            if (t >= 1 + i % 99 && (t - 1 - i % 99) % 100 == 0)
              pairing.requestCode(i % 2 ? "Stage Left laptop" : "Laptop " + std::to_string(i), clock.now(),
                                  {"10.1." + std::to_string(i / 256) + "." + std::to_string(i % 256), false});
          const ControlPairing::Standing standing = pairing.standing(clock.now());
          if (t >= siblingFrom) {
            ASSERT_GT(standing.askers.size(), siblingLine) << t;
            ASSERT_EQ(standing.askers[siblingLine].address, sibling.key) << t;
          }
          ASSERT_LE(before.size(), standing.askers.size()) << t;
          for (std::size_t line = 0; line < before.size(); ++line)
            ASSERT_EQ(standing.askers[line].address, before[line]) << t << " line " << line;
          before.clear();
          for (const ControlPairing::Asker& asker : standing.askers) before.push_back(asker.address);
        }
        const ControlPairing::Standing standing = pairing.standing(clock.now());
        const auto asked = static_cast<std::size_t>(strangers) + 1;
        EXPECT_EQ(standing.askers.size(), std::min(asked, limits.pairingAskersKept));
        EXPECT_EQ(standing.moreAskers, asked - standing.askers.size());
        EXPECT_EQ(standing.paused.has_value(), paused);

        ASSERT_TRUE(pairing.letIn(sibling.key, clock.now()));
        const auto code = pairing.currentCode(clock.now());
        ASSERT_TRUE(code && code->forAsker);
        EXPECT_EQ(code->forAsker->name, "Stage Left laptop");
        EXPECT_EQ(pairing.pair(code->code, "mac-1", "Stage Left laptop", clock.now(), sibling).kind, Kind::paired);
      }
    }
  }
}

// While paused, a crowd past the askers' bound asks every 100 s under the sibling's name, before
// or after the sibling, which asks every 60 s. At an eighth of the bounds (512 askers kept), an
// eighth of the crowds of a show: 5,000 and 12,000 IPv4 addresses, 12,000 of one IPv6 /64 (the
// sibling's own, or another), so their rates against the bound are a show's. The sibling is listed
// for at least 30 s after each of its requests (the operator finds it whenever it asked last), and
// once the operator's pointer holds its row it stays through a minute of the crowd without asking;
// then the operator lets it in.
TEST(ControlPairingTest, ACrowdPastTheBoundNeverKeepsTheSiblingOff) {
  fixtures::LogCapture log;  // each asker's first request is logged
  struct Crowd {
    const char* what;
    int addresses;
    bool six;
    const char* sibling;
  };
  const Crowd crowds[] = {
      {"5,000 IPv4 addresses", 5'000 / 8, false, "10.0.0.2"},
      {"12,000 IPv4 addresses", 12'000 / 8, false, "10.0.0.2"},
      {"12,000 addresses of one /64", 12'000 / 8, true, "10.0.0.2"},
      {"12,000 addresses of the sibling's own /64", 12'000 / 8, true, "fd00:1::2"},
  };
  for (const Crowd& crowd : crowds) {
    for (const bool siblingFirst : {true, false}) {
      SCOPED_TRACE(std::string(crowd.what) + (siblingFirst ? ", the sibling first" : ", the sibling after them"));
      ControlLimits limits;
      limits.pairingWrongPerRun = 1;
      limits.pairingPeersKept = limits.pairingAskersKept = ControlLimits{}.pairingAskersKept / 8;
      limits.pairingAskersPerNetwork = ControlLimits{}.pairingAskersPerNetwork / 8;
      ControlPairing pairing(std::nullopt, ControlPairing::systemRandom(), limits);
      ManualClock clock(kNow);
      const ControlPairing::Peer guesser{"10.9.9.9", false};
      ASSERT_EQ(pairing.requestCode("Stranger", clock.now(), guesser).kind, Request::showing);
      ASSERT_EQ(pairing.pair("000000", "x", "X", clock.now(), guesser).kind, Kind::wrongCode);
      ASSERT_TRUE(pairing.standing(clock.now()).paused);
      std::vector<ControlPairing::Peer> strangers;
      for (int i = 0; i < crowd.addresses; ++i) {
        char six[32];
        std::snprintf(six, sizeof six, "fd00:1::1:%x", i);
        strangers.push_back(
            {crowd.six ? six : "10.1." + std::to_string(i / 250) + "." + std::to_string(1 + i % 250), false});
      }
      const ControlPairing::Peer sibling{crowd.sibling, false};
      auto listed = [&] {
        const auto askers = pairing.standing(clock.now()).askers;
        return std::any_of(askers.begin(), askers.end(),
                           [&](const ControlPairing::Asker& a) { return a.address == sibling.key; });
      };
      // The crowd's first requests take 1 to 100 s: a sibling asking at 101 s comes after them all.
      const int siblingFrom = siblingFirst ? 0 : 101;
      const int siblingUntil = siblingFrom + 240;
      for (int t = 0; t <= siblingUntil + 60; ++t, clock.advance(1)) {
        if (t >= siblingFrom && t <= siblingUntil && (t - siblingFrom) % 60 == 0) {
          ASSERT_EQ(pairing.requestCode("Stage Left laptop", clock.now(), sibling).kind, Request::paused);
          if (t == siblingUntil) pairing.holdAsker(sibling.key, true);  // the operator points at its row
        }
        for (int i = t % 100; i < crowd.addresses; i += 100)
          pairing.requestCode("Stage Left laptop", clock.now(), strangers[i]);
        if (t >= siblingFrom && ((t - siblingFrom) % 60 <= 30 || t >= siblingUntil)) {
          ASSERT_TRUE(listed()) << t;
        }
      }
      EXPECT_GT(pairing.standing(clock.now()).moreAskers, 0u);
      ASSERT_TRUE(pairing.letIn(sibling.key, clock.now()));
      const auto code = pairing.currentCode(clock.now());
      ASSERT_TRUE(code && code->forAsker);
      EXPECT_EQ(pairing.pair(code->code, "mac-1", "Stage Left laptop", clock.now(), sibling).kind, Kind::paired);
    }
  }
}

// The operator's way out of a pause: every peer gets the whole bound of all again at once, which
// is logged; the peers that made the wrong entries stay locked out for their own window.
TEST(ControlPairingTest, ResumingEndsAPauseAtOnce) {
  fixtures::LogCapture log;
  ControlLimits limits;
  ControlPairing pairing(std::nullopt, ControlPairing::systemRandom(), limits);
  EXPECT_FALSE(pairing.resumePairing(kNow));
  const ControlPairing::Peer newcomer{"10.0.1.1", false}, attacker{"10.0.0.10", false};
  ASSERT_EQ(pairing.requestCode("Booth", kNow, {"", true}).kind, Request::showing);
  for (int wrong = 0; wrong < limits.pairingWrongFromAll; ++wrong) {
    const ControlPairing::Peer peer{"10.0.0." + std::to_string(10 + wrong % 3), false};
    ASSERT_EQ(pairing.pair("000000", "x", "X", kNow, peer).kind, Kind::wrongCode);
  }
  ASSERT_TRUE(pairing.standing(kNow).paused);
  EXPECT_EQ(pairing.requestCode("New", kNow + 60, newcomer).kind, Request::paused);

  EXPECT_TRUE(pairing.resumePairing(kNow + 60));
  EXPECT_EQ(log.count("pairing resumed by hand after 30 wrong pairing codes from 3 addresses"), 1);
  EXPECT_FALSE(pairing.standing(kNow + 60).paused);
  EXPECT_FALSE(pairing.resumePairing(kNow + 60));
  ASSERT_EQ(pairing.requestCode("New", kNow + 60, newcomer).kind, Request::showing);
  EXPECT_EQ(pairing.requestCode("Evil", kNow + 60, attacker).kind, Request::lockedOut);
  EXPECT_EQ(pairing.pair(pairing.currentCode(kNow + 60)->code, "mac-1", "New", kNow + 61, newcomer).kind, Kind::paired);
}

// Guesses slow enough for the window's bound still end: 100 wrong codes from other computers since
// the start (or the last resume) pause pairing until the operator resumes it, however long the run.
// A stranger asking every 100 s keeps one code alive; the guesses come from computers that never
// asked for it, so they don't end it. Ten hours on a manual clock.
TEST(ControlPairingTest, AWholeRunOfWrongCodesIsBounded) {
  struct Case {
    const char* what;
    int addresses;    // the guesses come from these in turn
    double every;     // seconds between guesses: under each window's bound
    bool here;        // from this computer, which is never refused
    int pausedAfter;  // wrong codes answered before the first refusal; 0: never refused
  };
  const Case cases[] = {
      {"one address every 61 s", 1, 61, false, 100},
      {"four addresses in turn every 21 s", 4, 21, false, 100},
      {"a new address for every guess, every 21 s", 1 << 20, 21, false, 100},
      {"this computer every 21 s", 1, 21, true, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    fixtures::LogCapture log;
    ManualClock clock(kNow);
    ControlPairing pairing(std::nullopt);
    const ControlPairing::Peer asker{"10.0.9.1", false};
    int answered = 0, pausedAfter = 0;
    double nextAsk = clock.now();
    for (int guess = 0; clock.now() < kNow + 10 * 3600; ++guess, clock.advance(c.every)) {
      if (clock.now() >= nextAsk) {
        pairing.requestCode("Stage Left laptop", clock.now(), asker);
        nextAsk += 100;
      }
      const int n = guess % c.addresses;
      const ControlPairing::Peer peer{
          c.here ? "" : "10.1." + std::to_string(n / 256 % 256) + "." + std::to_string(n % 256), c.here};
      const Kind kind = pairing.pair("000000", "x", "X", clock.now(), peer).kind;
      if (kind == Kind::wrongCode) ++answered;
      if (kind != Kind::wrongCode && !pausedAfter) {
        pausedAfter = answered;
        EXPECT_EQ(kind, Kind::paused);
      }
      // While paused no code is on show, and none comes back.
      if (pairing.standing(clock.now()).paused) {
        EXPECT_FALSE(pairing.currentCode(clock.now()));
      }
    }
    EXPECT_EQ(pausedAfter, c.pausedAfter);
    if (!c.pausedAfter) {
      EXPECT_GT(answered, 1'700);
      continue;
    }
    // Still paused ten hours on: the operator resumes it, and another 100 are judged.
    auto pause = pairing.standing(clock.now()).paused;
    ASSERT_TRUE(pause);
    EXPECT_TRUE(pause->untilResumed);
    EXPECT_EQ(pause->wrongCodes, 100u);
    auto refused = pairing.requestCode("Stage Left laptop", clock.now(), asker);
    EXPECT_EQ(refused.kind, Request::paused);
    EXPECT_TRUE(std::isinf(refused.waitSeconds));
    EXPECT_EQ(log.count("100 wrong pairing codes from other computers since the start or the last resume; pairing is "
                        "paused for them until it is resumed in the window"),
              1);
    EXPECT_TRUE(pairing.resumePairing(clock.now()));
    EXPECT_EQ(log.count("pairing resumed by hand after 100 wrong pairing codes from " +
                        std::to_string(std::min(c.addresses, 100)) + (c.addresses == 1 ? " address" : " addresses")),
              1);
    ASSERT_EQ(pairing.requestCode("Stage Left laptop", clock.now(), asker).kind, Request::showing);
    for (int wrong = 0; wrong < 100; ++wrong, clock.advance(61)) {
      if (wrong % 2 == 0) pairing.requestCode("Stage Left laptop", clock.now(), asker);
      ASSERT_EQ(pairing.pair("000000", "x", "X", clock.now(), {"10.2.0." + std::to_string(wrong % 7), false}).kind,
                Kind::wrongCode);
    }
    EXPECT_TRUE(pairing.standing(clock.now()).paused);
  }
}

// The operator's way through a pause: a listed asker let in gets a code for its address alone for
// 120 s, which the pause doesn't refuse; no one else's request or entry replaces or ends it (they
// are told it is for another computer), its own fifth wrong entry does (and it is told so). While
// paused, the only code on show is such a code.
TEST(ControlPairingTest, LetInShowsACodeForOneAskerAlone) {
  enum What { pause, ask, right, wrong, letIn, resume, wait };
  struct Step {
    What what;
    std::string who;  // a peer's address, or "here" for this computer
    std::string expect = {};
    int times = 1;
  };
  struct Case {
    const char* what;
    std::vector<Step> steps;
    bool pausedAfter;
    bool showingAfter;
  };
  const std::string sibling = "10.0.0.2", stranger = "10.0.0.9";
  const Case cases[] = {
      {"paused: the sibling is listed, let in, and pairs",
       {{pause, ""},
        {ask, sibling, "paused"},
        {letIn, sibling, "true"},
        {ask, stranger, "paused"},
        {right, stranger, "paused"},
        {ask, sibling, "showing"},
        {right, sibling, "paired"}},
       true,
       false},
      {"nobody else's entries count against it or end it",
       {{ask, sibling, "showing"},
        {ask, stranger, "showing"},
        {letIn, sibling, "true"},
        {ask, stranger, "forAnother"},
        {wrong, stranger, "forAnother", 10},
        {wrong, "here", "forAnother", 5},
        {right, sibling, "paired"},
        {ask, stranger, "showing"}},
       false,
       true},
      {"its own fifth wrong entry ends it",
       {{pause, ""},
        {ask, sibling, "paused"},
        {letIn, sibling, "true"},
        {wrong, sibling, "wrongCode", 5},
        {right, sibling, "endedByWrong"}},
       true,
       false},
      {"it runs out 120 s after the click",
       {{pause, ""},
        {ask, sibling, "paused"},
        {wait, "", "", 60},
        {letIn, sibling, "true"},
        {wait, "", "", 118},
        {ask, sibling, "showing"},
        {wait, "", "", 1},
        {right, sibling, "paused"}},
       true,
       false},
      {"only a listed asker", {{pause, ""}, {letIn, "10.0.0.5", "false"}, {letIn, stranger, "false"}}, true, false},
      {"an asker is listed for 120 s after it last asked",
       {{pause, ""}, {ask, sibling, "paused"}, {wait, "", "", 120}, {letIn, sibling, "false"}},
       true,
       false},
      {"this computer asking while paused gets a code for itself",
       {{pause, ""}, {ask, "here", "showing"}, {ask, stranger, "paused"}, {right, "here", "paired"}},
       true,
       false},
      {"resuming leaves the let-in code alone",
       {{pause, ""},
        {ask, sibling, "paused"},
        {letIn, sibling, "true"},
        {resume, "", "true"},
        {ask, stranger, "forAnother"},
        {right, sibling, "paired"},
        {ask, stranger, "showing"}},
       false,
       true},
      {"resuming keeps who asked listed for its 120 s",
       {{pause, ""},
        {ask, sibling, "paused"},
        {ask, stranger, "paused"},
        {wait, "", "", 60},
        {resume, "", "true"},
        {wait, "", "", 50},
        {letIn, stranger, "true"},
        {letIn, sibling, "true"},
        {right, sibling, "paired"},
        {wait, "", "", 5},
        {letIn, stranger, "false"}},
       false,
       false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ControlPairing pairing(std::nullopt);
    double now = kNow;
    for (const Step& step : c.steps) {
      const ControlPairing::Peer peer{step.who == "here" ? "" : step.who, step.who == "here"};
      const std::string address = peer.key;
      if (step.what == pause) {
        // 100 slow guesses from strangers who never asked, against a code a stranger keeps alive.
        for (int guess = 0; guess < 100; ++guess, now += 61) {
          if (guess % 2 == 0) pairing.requestCode("Stranger", now, {"10.0.9.1", false});
          ASSERT_EQ(pairing.pair("000000", "x", "X", now, {"10.0.8." + std::to_string(guess % 9), false}).kind,
                    Kind::wrongCode);
        }
        // The stranger that kept it alive has been quiet past its 120 s.
        now += 120;
        ASSERT_TRUE(pairing.standing(now).paused);
        continue;
      }
      for (int i = 0; i < (step.what == wait ? 1 : step.times); ++i) {
        now += step.what == wait ? step.times : 1;
        if (step.what == wait) break;
        SCOPED_TRACE(step.who + " #" + std::to_string(i));
        const std::optional<ControlPairing::Code> shown = pairing.currentCode(now);
        if (step.what == ask) {
          EXPECT_EQ(outcomeName(pairing.requestCode("Stage Left laptop", now, peer).kind), step.expect);
        } else if (step.what == letIn) {
          EXPECT_EQ(pairing.letIn(address, now) ? "true" : "false", step.expect);
          const auto code = pairing.currentCode(now);
          if (step.expect == "true") {
            ASSERT_TRUE(code && code->forAsker);
            EXPECT_EQ(code->forAsker->address, address);
            EXPECT_EQ(code->expiresAt, now + 120);
          }
        } else if (step.what == resume) {
          EXPECT_EQ(pairing.resumePairing(now) ? "true" : "false", step.expect);
        } else {
          const std::string entry = step.what == wrong ? "000000" : shown ? shown->code : "123456";
          EXPECT_EQ(outcomeName(pairing.pair(entry, "mac-" + address, "Mac", now, peer).kind), step.expect);
        }
        // While paused, the only code on show is one for a single asker.
        const auto code = pairing.currentCode(now);
        if (pairing.standing(now).paused) {
          EXPECT_TRUE(!code || code->forAsker);
        }
      }
    }
    EXPECT_EQ(pairing.standing(now).paused.has_value(), c.pausedAfter);
    EXPECT_EQ(pairing.currentCode(now).has_value(), c.showingAfter);
  }
}

// The file is written on the pairing's own thread; a write that fails is told (standing), is tried
// again until it lands, and a forgotten client stays forgotten meanwhile. A pairing that can't be
// saved is undone and tells why without the folder's path.
TEST(ControlPairingTest, AFileThatCantBeWrittenIsToldAndTriedAgain) {
  TempFolder folder;
  const auto state = folder / "state";
  std::filesystem::create_directories(state);
  const auto file = state / "pairing.json";
  ControlPairing pairing(file);
  std::string tokens[2];
  for (int i = 0; i < 2; ++i) {
    pairing.requestCode(std::nullopt, kNow);
    auto paired = pairing.pair(pairing.currentCode(kNow)->code, "mac-" + std::to_string(i), "Mac", kNow);
    ASSERT_EQ(paired.kind, Kind::paired);
    tokens[i] = paired.token;
  }
  EXPECT_FALSE(pairing.standing(kNow).notSaved);

  // The folder becomes a file: nothing can be written in it (a full or read-only disk, even for root).
  std::filesystem::rename(state, folder / "state.away");
  ASSERT_FALSE(writeFileAtomically(state, "in the way"));
  pairing.forget("mac-0");
  EXPECT_FALSE(pairing.authorize(tokens[0], kNow + 1));
  EXPECT_EQ(pairing.clients().size(), 1u);
  pairing.waitForWrites();
  std::optional<std::string> why = pairing.standing(kNow + 1).notSaved;
  ASSERT_TRUE(why);
  EXPECT_NE(why->find("Not a directory"), std::string::npos) << *why;

  // A pairing now is undone, and the peer is told why without the path.
  pairing.requestCode(std::nullopt, kNow + 2);
  auto refused = pairing.pair(pairing.currentCode(kNow + 2)->code, "mac-2", "Mac", kNow + 2);
  EXPECT_EQ(refused.kind, Kind::notSaved);
  EXPECT_EQ(refused.whyNot.find(folder.path().string()), std::string::npos) << refused.whyNot;
  EXPECT_NE(refused.whyNot.find("pairing.json"), std::string::npos) << refused.whyNot;
  EXPECT_EQ(pairing.clients().size(), 1u);

  // Tried again once the disk takes it: the file then no longer knows the forgotten client.
  std::filesystem::remove(state);
  std::filesystem::rename(folder / "state.away", state);
  pairing.keepSaving(kNow + 10);
  pairing.waitForWrites();
  EXPECT_FALSE(pairing.standing(kNow + 10).notSaved);
  Json saved = readStateFile(file).value();
  ASSERT_EQ(saved.size(), 1u);
  EXPECT_EQ(saved[0]["id"], "mac-1");
  EXPECT_TRUE(ControlPairing(file).authorize(tokens[1], kNow + 11));
  EXPECT_FALSE(ControlPairing(file).authorize(tokens[0], kNow + 11));
}

TEST(ControlPairingTest, PairingRepairingAndTheFile) {
  TempFolder folder;
  const auto file = folder / "pairing.json";
  std::string oldToken;
  {
    ControlPairing pairing(file);
    pairing.requestCode(std::nullopt, kNow);
    auto first =
        pairing.pair(pairing.currentCode(kNow)->code.substr(0, 2) + " " + pairing.currentCode(kNow)->code.substr(2, 2) +
                         "-" + pairing.currentCode(kNow)->code.substr(4),
                     "mac-1", "", kNow);
    ASSERT_EQ(first.kind, Kind::paired);
    oldToken = first.token;
    pairing.requestCode(std::nullopt, kNow + 1);
    ASSERT_EQ(pairing.pair(pairing.currentCode(kNow + 1)->code, "mac-2", "Two", kNow + 1).kind, Kind::paired);
    pairing.requestCode(std::nullopt, kNow + 2);
    auto again = pairing.pair(pairing.currentCode(kNow + 2)->code, "mac-1", "One", kNow + 2);
    ASSERT_EQ(again.kind, Kind::paired);
    EXPECT_FALSE(pairing.authorize(oldToken, kNow + 3));
    EXPECT_TRUE(pairing.authorize(again.token, kNow + 3));
    auto clients = pairing.clients();
    ASSERT_EQ(clients.size(), 2u);
    EXPECT_EQ(clients[0].id, "mac-2");
    EXPECT_EQ(clients[1].id, "mac-1");
    EXPECT_EQ(clients[1].name, "One");
    oldToken = again.token;
  }
  struct stat info {};
  ASSERT_EQ(::stat(file.c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0600u);
  Json saved = readStateFile(file).value();
  ASSERT_EQ(saved.size(), 2u);
  EXPECT_EQ(saved[1]["pairedAt"], kNow + 2 - ControlPairing::kFileEpoch);
  EXPECT_EQ(saved[1]["tokenHash"], ControlPairing::tokenHash(oldToken));
  EXPECT_EQ(saved[1]["tokenHash"].get<std::string>().size(), 64u);
  EXPECT_EQ(saved[1].size(), 5u);

  // Reloaded at start; a token seen 200 s ago writes nothing, one seen 301 s ago writes the file.
  ControlPairing reloaded(file);
  ASSERT_EQ(reloaded.clients().size(), 2u);
  EXPECT_EQ(reloaded.clients()[1].lastSeen, kNow + 2);
  EXPECT_TRUE(reloaded.authorize(oldToken, kNow + 202));
  reloaded.waitForWrites();
  EXPECT_EQ(readStateFile(file).value()[1]["lastSeen"], kNow + 2 - ControlPairing::kFileEpoch);
  EXPECT_TRUE(reloaded.authorize(oldToken, kNow + 503));
  reloaded.waitForWrites();
  EXPECT_EQ(readStateFile(file).value()[1]["lastSeen"], kNow + 503 - ControlPairing::kFileEpoch);
  EXPECT_FALSE(reloaded.authorize(std::string(), kNow));
  EXPECT_FALSE(reloaded.authorize(std::nullopt, kNow));

  reloaded.forget("mac-1");
  EXPECT_FALSE(reloaded.authorize(oldToken, kNow + 600));
  reloaded.waitForWrites();
  EXPECT_EQ(readStateFile(file).value().size(), 1u);
}

TEST(ControlPairingTest, AFileThatDoesNotDecodeStartsEmpty) {
  TempFolder folder;
  const auto file = folder / "pairing.json";
  const char* bad[] = {"not json", R"({"id":"x"})", R"([{"id":"a","name":"b","tokenHash":"c","pairedAt":"soon"}])",
                       R"([{"id":"a","name":"b","tokenHash":"c","pairedAt":1,"lastSeen":"x"}])"};
  for (const char* text : bad) {
    SCOPED_TRACE(text);
    ASSERT_FALSE(writeFileAtomically(file, text));
    EXPECT_TRUE(ControlPairing(file).clients().empty());
  }
  ASSERT_FALSE(writeFileAtomically(file, R"([{"id":"a","name":"b","tokenHash":"c","pairedAt":1}])"));
  auto clients = ControlPairing(file).clients();
  ASSERT_EQ(clients.size(), 1u);
  EXPECT_EQ(clients[0].pairedAt, 1 + ControlPairing::kFileEpoch);
  EXPECT_FALSE(clients[0].lastSeen);
}

// The gate checks a token once per request: the address slots and the route go by its answer,
// and a client forgotten meanwhile is refused from the next request on.
class TokenCheckTest : public controltest::ServerFixture {
 protected:
  // A peer on another address as the routes see it; nothing is ever sent on it.
  struct Elsewhere : ControlConnection {
    bool local() const override { return false; }
    const std::string& peer() const override { return key; }
    void receive(std::size_t, Received) override {}
    void receiveInto(char*, std::size_t, Received) override {}
    void send(std::string, std::function<void(bool)>) override {}
    void reply(const HTTPResponse&, const HTTPHead*, std::optional<std::string>) override {}
    void setDeadline(std::optional<double>) override {}
    void holdToRate() override {}
    void post(std::function<void()>) override {}
    void cancel() override {}
    std::string key = "10.0.0.2";
  };
};

TEST_F(TokenCheckTest, ATokenIsCheckedOncePerRequest) {
  controltest::Client here(port);
  here.request(controltest::request("POST", "/pair/request"));
  const std::string code = server->pairing().currentCode(serverClock->now())->code;
  auto paired = here.request(controltest::request("POST", "/pair", Json{{"code", code}, {"id", "mac-1"}}.dump()));
  ASSERT_EQ(paired->status, 200);
  const std::string bearer = "Authorization: Bearer " + paired->json()["token"].get<std::string>() + "\r\n";
  auto head = [&](const std::string& path, const std::string& headers) {
    std::string text = controltest::request("GET", path, "", headers);
    return *HTTPHead::parse(text.substr(0, text.size() - 2));
  };
  const ControlRoutes& routes = server->routes();
  Elsewhere peer;
  struct Case {
    const char* what;
    HTTPHead head;
    bool local;
    bool refused, token, trusted;
  };
  const Case cases[] = {
      {"a token from elsewhere", head("/layout", bearer), false, false, true, false},
      {"health with a token", head("/health", bearer), false, false, true, false},
      {"no token", head("/layout", ""), false, true, false, false},
      {"health without one", head("/health", ""), false, false, false, false},
      {"a wrong token", head("/layout", "Authorization: Bearer nope\r\n"), false, true, false, false},
      {"this computer: not looked up", head("/layout", bearer), true, false, false, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ControlRoutes::Admission admitted = routes.admit(c.head, c.local);
    EXPECT_EQ(admitted.refusal.has_value(), c.refused);
    EXPECT_EQ(admitted.token, c.token);
    EXPECT_EQ(admitted.trusted, c.trusted);
  }
  // The route answers by the admission it is given; it doesn't look the token up again.
  const HTTPHead layout = head("/layout", bearer), health = head("/health", bearer);
  const ControlRoutes::Admission forLayout = routes.admit(layout, false), forHealth = routes.admit(health, false);
  server->pairing().forget("mac-1");
  EXPECT_EQ(routes.route({layout, ""}, peer, forLayout).status, 200);
  EXPECT_EQ(parseJson(routes.route({health, ""}, peer, forHealth).body).value()["authorized"], true);
  // The next request is refused.
  EXPECT_EQ(routes.route({layout, ""}, peer).status, 401);
  EXPECT_TRUE(routes.admit(layout, false).refusal);
}

// A dual-stack sibling may ask over IPv6 and answer over IPv4: over real sockets, ::1 stands for
// the sibling's IPv6 address and 127.0.0.2 for its IPv4 one (only 127.0.0.1 is this computer here).
class DualStackPairingTest : public controltest::ServerFixture {
 protected:
  ControlServer::Options serverOptions() override {
    ControlServer::Options options = ServerFixture::serverOptions();
    options.isThisComputer = [](std::string_view host) { return host == "127.0.0.1" || host == "::ffff:127.0.0.1"; };
    return options;
  }
};

TEST_F(DualStackPairingTest, ASiblingAsksOverIPv6AndAnswersOverIPv4) {
  controltest::Client overSix("::1", port);
  auto asked = overSix.request(controltest::request("POST", "/pair/request", R"({"name":"Stage Left laptop"})"));
  ASSERT_TRUE(asked);
  ASSERT_EQ(asked->status, 200);
  const auto code = server->pairing().currentCode(serverClock->now());
  ASSERT_TRUE(code);
  EXPECT_EQ(code->askers, (std::vector<ControlPairing::Asker>{{"Stage Left laptop", "::1"}}));

  auto overFour = controltest::fromElsewhere(port, 2);
  auto paired = overFour->request(controltest::request(
      "POST", "/pair", Json{{"code", code->code}, {"id", "mac-1"}, {"name", "Stage Left"}}.dump()));
  ASSERT_TRUE(paired);
  EXPECT_EQ(paired->status, 200) << paired->body;
  ASSERT_EQ(server->pairing().clients().size(), 1u);
  EXPECT_EQ(server->pairing().clients()[0].id, "mac-1");
}

// A let-in code tells each who enters it what happened, over real sockets: another computer that the
// code is for another computer (or that pairing is paused, while it is); the sibling entering it
// from its other address family that it is for the address it asked from; the sibling whose code
// its own address's wrong entries ended (a host behind the same NAT, which can't rename its row
// either) that they ended it. ::1 is the sibling over IPv6, 127.0.0.2 over IPv4 (and the NAT host
// beside it), 127.0.0.3 another computer.
class LetInRepliesTest : public DualStackPairingTest {
 protected:
  ControlServer::Options serverOptions() override {
    ControlServer::Options options = DualStackPairingTest::serverOptions();
    options.limits.pairingWrongPerRun = 1;  // one wrong code pauses pairing until it is resumed
    return options;
  }
};

TEST_F(LetInRepliesTest, EachWhoEntersALetInCodeIsToldWhatHappened) {
  enum What { pause, ask, letIn, row, right, wrong };
  enum Who { six, four, other, natHost };
  struct Step {
    What what;
    Who who = six;
    int status = 0;
    std::string text = {};  // the reply's error; for `row`, the later name on the row ("" for none)
    int times = 1;
  };
  struct Case {
    const char* what;
    std::vector<Step> steps;
  };
  const std::string paused =
      "Pairing is paused after too many wrong codes from the network, until it is resumed on Tarvel Display.";
  const std::string forAnother =
      "Tarvel Display is showing a pairing code for another computer. Try again in 2 minutes.";
  const std::string forAddressAsked =
      "That code is for the address it was asked from, not this one. Enter it from that address.";
  const std::string wrongCode = "That isn\u2019t the code showing on Tarvel Display.";
  const std::string ended = "That code ended after five wrong entries from this address. Ask for a new one.";
  const Case cases[] = {
      {"another computer enters it",
       {{ask, six, 200}, {letIn, six}, {right, other, 409, forAnother}, {right, six, 200}}},
      {"another computer enters it while paused",
       {{pause}, {ask, six, 429}, {letIn, six}, {right, other, 429, paused}, {right, six, 200}}},
      {"the sibling enters it from its other address family",
       {{ask, six, 200}, {letIn, six}, {right, four, 409, forAddressAsked}, {right, six, 200}}},
      {"the sibling enters it from its other address family while paused",
       {{pause}, {ask, six, 429}, {letIn, six}, {right, four, 409, forAddressAsked}, {right, six, 200}}},
      {"the sibling after its own wrong entries ended it",
       {{pause}, {ask, four, 429}, {letIn, four}, {wrong, four, 401, wrongCode, 5}, {right, four, 401, ended}}},
      {"a host behind the sibling's address renames the row and ends the code",
       {{pause},
        {ask, four, 429},
        {ask, natHost, 429},
        {row, four, 0, "Front of house"},
        {letIn, four},
        {wrong, natHost, 401, wrongCode, 5},
        {right, four, 401, ended},
        {right, other, 429, paused}}},
  };
  auto address = [](Who who) { return who == six ? "::1" : who == other ? "127.0.0.3" : "127.0.0.2"; };
  auto name = [](Who who) {
    return who == other ? "Lighting desk" : who == natHost ? "Front of house" : "Stage Left laptop";
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    restart();
    ControlPairing& pairing = server->pairing();
    std::string digits;
    for (const Step& step : c.steps) {
      for (int i = 0; i < step.times; ++i) {
        SCOPED_TRACE(std::to_string(&step - c.steps.data()) + " #" + std::to_string(i));
        const double now = serverClock->now();
        if (step.what == pause) {
          ASSERT_EQ(pairing.requestCode("Stranger", now, {"10.9.9.9", false}).kind, Request::showing);
          ASSERT_EQ(pairing.pair("000000", "x", "X", now, {"10.9.9.9", false}).kind, Kind::wrongCode);
          ASSERT_TRUE(pairing.standing(now).paused);
          continue;
        }
        if (step.what == letIn) {
          ASSERT_TRUE(pairing.letIn(address(step.who), now));
          const auto code = pairing.currentCode(now);
          ASSERT_TRUE(code && code->forAsker);
          EXPECT_EQ(code->forAsker->name, "Stage Left laptop");
          digits = code->code;
          continue;
        }
        if (step.what == row) {
          const auto askers = pairing.standing(now).askers;
          auto found = std::find_if(askers.begin(), askers.end(),
                                    [&](const ControlPairing::Asker& a) { return a.address == address(step.who); });
          ASSERT_NE(found, askers.end());
          EXPECT_EQ(found->name, "Stage Left laptop");
          EXPECT_EQ(found->laterName.value_or(""), step.text);
          continue;
        }
        auto client = step.who == six ? std::make_unique<controltest::Client>("::1", port)
                                      : controltest::fromElsewhere(port, step.who == other ? 3 : 2);
        const Json body = step.what == ask ? Json{{"name", name(step.who)}}
                                           : Json{{"code", step.what == right ? digits : "000000"},
                                                  {"id", std::string("mac-") + address(step.who)},
                                                  {"name", name(step.who)}};
        auto reply =
            client->request(controltest::request("POST", step.what == ask ? "/pair/request" : "/pair", body.dump()));
        ASSERT_TRUE(reply);
        EXPECT_EQ(reply->status, step.status) << reply->body;
        if (!step.text.empty()) {
          EXPECT_EQ(reply->json()["error"], step.text);
        }
      }
    }
  }
}

}  // namespace
}  // namespace tarvel
