// The askers of pairing codes on their own, on a manual clock: how long each stays, the order the
// window lists them in, the flags on their names and networks, and who gives way on a full list.
#include <gtest/gtest.h>

#include <functional>
#include <optional>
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

// A full list keeps a newcomer all the same, and one kept asker gives way: the one heard from least
// recently, but first one that made a wrong entry, and first one of the newcomer's own /64 when that
// network holds its share (else one of a network past its share); never the row held under the
// operator's pointer. Limits: 4 kept, 2 rows a network.
TEST(PairingAskersTest, AFullListKeepsTheNewcomerAndTheStalestGivesWay) {
  struct Ask {
    std::string address;
    double at;
  };
  struct Case {
    const char* what;
    std::vector<Ask> asks;  // then the newcomer, at 10
    std::string newcomer;
    std::vector<std::string> wrong;  // addresses that made a wrong entry
    std::optional<std::string> held;
    std::vector<std::string> listed;
    std::size_t kept = 4;
  };
  const std::vector<Case> cases = {
      {"the one heard from least recently",
       {{"10.0.0.1", 0}, {"10.0.0.2", 1}, {"10.0.0.3", 2}, {"10.0.0.4", 3}, {"10.0.0.1", 4}},
       "10.0.0.5",
       {},
       {},
       {"10.0.0.1", "10.0.0.3", "10.0.0.4", "10.0.0.5"}},
      {"one that made wrong entries, though heard from lately",
       {{"10.0.0.1", 0}, {"10.0.0.2", 1}, {"10.0.0.3", 2}, {"10.0.0.4", 3}},
       "10.0.0.5",
       {"10.0.0.3"},
       {},
       {"10.0.0.1", "10.0.0.2", "10.0.0.4", "10.0.0.5"}},
      {"never the row under the pointer",
       {{"10.0.0.1", 0}, {"10.0.0.2", 1}, {"10.0.0.3", 2}, {"10.0.0.4", 3}},
       "10.0.0.5",
       {"10.0.0.1"},
       "10.0.0.1",
       {"10.0.0.1", "10.0.0.3", "10.0.0.4", "10.0.0.5"}},
      {"a /64 holding its share gives way from itself",
       {{"10.0.0.1", 0}, {"fd00::1", 1}, {"fd00::2", 2}, {"10.0.0.2", 3}},
       "fd00::3",
       {"10.0.0.2"},
       {},
       {"10.0.0.1", "fd00::2", "10.0.0.2", "fd00::3"}},
      {"a /64 past its share gives way to another's newcomer",
       {{"10.0.0.1", 0}, {"fd00::1", 1}, {"fd00::2", 2}, {"fd00::3", 3}},
       "fd01::1",
       {},
       {},
       {"10.0.0.1", "fd00::2", "fd00::3", "fd01::1"}},
      {"a link's own zone is a network of its own",
       {{"10.0.0.1", 0}, {"fe80::1%1", 1}, {"fe80::2%1", 2}, {"10.0.0.2", 3}},
       "fe80::3%2",
       {},
       {},
       {"fe80::1%1", "fe80::2%1", "10.0.0.2", "fe80::3%2"}},
      {"alone and held, it stays and the newcomer is counted",
       {{"10.0.0.1", 0}},
       "10.0.0.2",
       {},
       "10.0.0.1",
       {"10.0.0.1"},
       1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ControlLimits limits;
    limits.pairingAskersKept = c.kept;
    limits.pairingAskersPerNetwork = 2;
    PairingAskers askers(limits, kListed);
    for (const Ask& ask : c.asks) askers.note(ownerOf(ask.address), {"Laptop", ask.address}, 1000 + ask.at);
    for (const std::string& address : c.wrong) askers.noteWrongEntry(ownerOf(address));
    if (c.held) askers.hold(ownerOf(*c.held), true);
    EXPECT_TRUE(askers.note(ownerOf(c.newcomer), {"Laptop", c.newcomer}, 1010));
    auto [listed, more] = askers.listed({});
    std::vector<std::string> addresses;
    for (const Asker& asker : listed) addresses.push_back(asker.address);
    EXPECT_EQ(addresses, c.listed);
    EXPECT_EQ(more, 1u);
  }
}

// The rows say how many other addresses of their /64 ask; one that gave way is counted, asks again
// at the end of the list without being news (unless under another name), and the counted are bounded
// and go after their time like the listed. A row let go from under the pointer gives way again.
TEST(PairingAskersTest, ThoseThatGaveWayAreCountedUntilTheyAskAgain) {
  ControlLimits limits;
  limits.pairingAskersKept = 3;
  limits.pairingPeersKept = 2;
  ManualClock clock(1000);
  PairingAskers askers(limits, kListed);
  auto addresses = [&] {
    std::vector<std::string> out;
    for (const Asker& asker : askers.listed({}).first) out.push_back(asker.address);
    return out;
  };
  auto ask = [&](const std::string& address, const std::string& name = "Laptop") {
    clock.advance(1);
    return askers.note(ownerOf(address), {name, address}, clock.now());
  };
  for (const char* address : {"fd00::1", "fd00::2", "10.0.0.3", "fd01::1"}) EXPECT_TRUE(ask(address));
  EXPECT_EQ(addresses(), (std::vector<std::string>{"fd00::2", "10.0.0.3", "fd01::1"}));
  EXPECT_EQ(askers.listed({}).second, 1u);
  EXPECT_TRUE(askers.asked(ownerOf("fd00::1")));
  EXPECT_FALSE(askers.find(ownerOf("fd00::1")));

  EXPECT_FALSE(ask("fd00::1"));  // told when it first asked
  EXPECT_EQ(addresses(), (std::vector<std::string>{"10.0.0.3", "fd01::1", "fd00::1"}));
  EXPECT_EQ(askers.listed({}).first[2].sameNetwork, 0u);
  EXPECT_TRUE(ask("fd00::2", "Another name"));
  EXPECT_EQ(addresses(), (std::vector<std::string>{"fd01::1", "fd00::1", "fd00::2"}));
  EXPECT_EQ(askers.listed({}).first[1].sameNetwork, 1u);
  EXPECT_EQ(askers.listed({}).first[0].sameNetwork, 0u);

  // Counted addresses are bounded: past two, the one that asked longest ago goes.
  askers.hold(ownerOf("fd01::1"), true);
  for (const char* address : {"10.0.0.4", "10.0.0.5"}) ask(address);
  EXPECT_EQ(addresses(), (std::vector<std::string>{"fd01::1", "10.0.0.4", "10.0.0.5"}));
  EXPECT_EQ(askers.listed({}).second, 2u);
  EXPECT_FALSE(askers.asked(ownerOf("10.0.0.3")));
  askers.hold(ownerOf("10.0.0.9"), false);  // another row's leave keeps the hold
  ask("10.0.0.6");
  EXPECT_EQ(addresses(), (std::vector<std::string>{"fd01::1", "10.0.0.5", "10.0.0.6"}));
  askers.hold(ownerOf("fd01::1"), false);
  ask("10.0.0.7");
  EXPECT_EQ(addresses(), (std::vector<std::string>{"10.0.0.5", "10.0.0.6", "10.0.0.7"}));

  // Only 10.0.0.7 keeps asking: the others go after their time, counted or listed.
  const double lastRound = clock.now();
  for (double t = lastRound; t <= lastRound + kListed; t += 60) {
    clock.setNow(t);
    askers.note(ownerOf("10.0.0.7"), {"Laptop", "10.0.0.7"}, clock.now());
    askers.dropExpired(clock.now(), false);
  }
  EXPECT_EQ(addresses(), std::vector<std::string>{"10.0.0.7"});
  EXPECT_EQ(askers.listed({}).second, 0u);
  EXPECT_FALSE(askers.asked(ownerOf("fd01::1")));
}

// A row goes when its computer stops asking (its time ran out, it paired, a pairing started a new
// list) or when it gives way to a newcomer on a full list while its computer still asks: only the
// last is told as having given way, for as long as it is counted. Asking again lists it again (and
// the next row gives way); once its time runs out it no longer asks.
TEST(PairingAskersTest, ARowThatGaveWayIsToldApartFromOneThatStoppedAsking) {
  ControlLimits limits;
  limits.pairingAskersKept = 2;
  struct Case {
    const char* what;
    std::function<void(PairingAskers&, double first)> then;  // after 10.0.0.1 then this computer asked
    std::vector<std::string> gaveWay;
    std::size_t more;
  };
  auto ask = [](const std::string& address, double at) {
    return [address, at](PairingAskers& askers, double first) {
      askers.note(ownerOf(address), {"Laptop", address}, first + at);
    };
  };
  const Case cases[] = {
      {"a newcomer took its place", ask("10.0.0.3", 2), {"10.0.0.1"}, 1},
      {"this computer's row gave way",
       [&](PairingAskers& askers, double first) {
         ask("10.0.0.3", 2)(askers, first);
         ask("10.0.0.4", 3)(askers, first);
       },
       {"", "10.0.0.1"},
       2},
      {"its time ran out",
       [](PairingAskers& askers, double first) { askers.dropExpired(first + kListed, false); },
       {},
       0},
      {"it paired", [](PairingAskers& askers, double) { askers.forget(ownerOf("10.0.0.1")); }, {}, 0},
      {"a new list", [](PairingAskers& askers, double) { askers.clear(); }, {}, 0},
      {"it gave way, then its time ran out",
       [&](PairingAskers& askers, double first) {
         ask("10.0.0.3", 2)(askers, first);
         askers.dropExpired(first + kListed, false);
       },
       {},
       0},
      {"it gave way and asked again: listed again, the next gave way",
       [&](PairingAskers& askers, double first) {
         ask("10.0.0.3", 2)(askers, first);
         ask("10.0.0.1", 3)(askers, first);
       },
       {""},
       1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const double first = 1000;
    PairingAskers askers(limits, kListed);
    askers.note(ownerOf("10.0.0.1"), {"Laptop", "10.0.0.1"}, first);
    askers.note(ownerOf(""), {"Booth", ""}, first + 1);
    c.then(askers, first);
    EXPECT_EQ(askers.gaveWay(), c.gaveWay);
    EXPECT_EQ(askers.listed({}).second, c.more);
  }

  // A newcomer only counted (the one row kept is under the pointer) had no row to give way from.
  limits.pairingAskersKept = 1;
  PairingAskers one(limits, kListed);
  one.note(ownerOf("10.0.0.1"), {"Laptop", "10.0.0.1"}, 1000);
  one.hold(ownerOf("10.0.0.1"), true);
  one.note(ownerOf("10.0.0.3"), {"Laptop", "10.0.0.3"}, 1001);
  EXPECT_EQ(one.listed({}).second, 1u);
  EXPECT_EQ(one.gaveWay(), std::vector<std::string>{});
}

}  // namespace
}  // namespace tarvel
