// The control server's door against the real server on loopback: an address refused for churning
// is still read once, so a paired sibling's token passes it and forgets the refusal, and a
// stranger's whole head is told when to come back; connections that send nothing are no strike;
// each refused address has its log line, a few a minute; a head in pieces judged at the door gets
// a moment to end, and a sibling's address has places there that strangers can't take; and an
// IPv6 host is refused by itself, its /64 only once many of its addresses struck.
// Connections from 127.0.0.x are given show-network addresses through the server's peerAddress.
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>

#include <algorithm>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "control/PeerFixture.hpp"
#include "fixtures/LogCapture.hpp"

namespace tarvel {
namespace {

using controltest::Client;
using controltest::fromElsewhere;
using controltest::PeerFixture;
using controltest::request;
using controltest::waitUntil;

class ControlDoorTest : public PeerFixture {
 protected:
  // Connects from 127.0.0.<last>, sends a byte and goes, `times` times; each is a strike unless
  // the address is refused. `open`: the connections that stay open meanwhile.
  void churn(int last, std::size_t times, std::size_t open = 0) {
    for (std::size_t i = 0; i < times; ++i) {
      auto churner = fromElsewhere(port, last);
      ASSERT_TRUE(churner->send("G"));
      churner->shutdownSending();
      ASSERT_TRUE(churner->closedByServer());
    }
    waitForOpen(open);
  }
  // Whether a stranger on 127.0.0.<last> asking GET "/health" is answered.
  bool strangerAnswered(int last) {
    auto reply = fromElsewhere(port, last)->request(request("GET", "/health"));
    return reply && reply->status == 200;
  }
  // The status of GET "/layout" with `bearer` on a new connection from 127.0.0.<last>; 0: closed.
  int siblingAsks(int last, const std::string& bearer) {
    auto reply = fromElsewhere(port, last)->request(request("GET", "/layout", "", bearer));
    return reply ? reply->status : 0;
  }
  // The status of a sibling's GET "/layout" from 127.0.0.<last> written in two pieces: its request
  // line, then the rest once `count` connections have their deadline at `at` (its own among them)
  // and `meanwhile` has run; 0: closed unanswered.
  int siblingAsksInPieces(int last, const std::string& bearer, double at, std::ptrdiff_t count = 1,
                          const std::function<void()>& meanwhile = {}) {
    const std::string line = "GET /layout HTTP/1.1\r\n";
    auto sibling = fromElsewhere(port, last);
    if (!sibling->send(line) || !hasDeadline(at, count)) return 0;
    if (meanwhile) meanwhile();
    if (!sibling->send(request("GET", "/layout", "", bearer).substr(line.size()))) return 0;
    auto reply = sibling->reply();
    return reply ? reply->status : 0;
  }
  // Whether the server ended the connection in order (it read what it was sent: a socket closed
  // over unread bytes resets the connection instead).
  static bool endedInOrder(Client& client) {
    pollfd p{client.fd(), POLLIN, 0};
    if (::poll(&p, 1, 10'000) <= 0) return false;
    char byte;
    return ::recv(client.fd(), &byte, 1, 0) == 0;
  }
  // Every place of the strangers and the trial taken: `strangers` busy strangers on 127.0.1.x
  // and a newcomer holding the trial place; the next newcomer is judged at the door.
  std::vector<std::unique_ptr<Client>> fillEveryPlace() {
    std::vector<std::unique_ptr<Client>> held;
    for (std::size_t i = 1; i <= limits.strangerConnections; ++i) {
      held.push_back(std::make_unique<Client>("127.0.0.1", port, "127.0.1." + std::to_string(i)));
      auto reply = held.back()->request(request("GET", "/health"));
      EXPECT_TRUE(reply && reply->status == 200);
    }
    held.push_back(fromElsewhere(port, 9));
    EXPECT_TRUE(held.back()->send("G"));
    waitForOpen(held.size());
    return held;
  }
  // Whether `count` connections come to have their deadline at `at`.
  bool hasDeadline(double at, std::ptrdiff_t count = 1) {
    return waitUntil([&] {
      const std::vector<double> deadlines = server->deadlinesForTesting();
      return std::count(deadlines.begin(), deadlines.end(), at) >= count;
    });
  }
};

// An address refused for its churning (a router or a NAT the sibling shares with a churner, a tool
// on the sibling's own computer) still lets the sibling's token in, which forgets the refusal; a
// stranger's whole head from there is answered 503 with the refusal's seconds left, rounded up;
// what else comes is read once and closed, without a reset; none of it is a further strike.
TEST_F(ControlDoorTest, ARefusedAddressIsReadOnceAndASiblingsTokenPasses) {
  limits.doorStrikes = 3;
  limits.deferAcceptSeconds = 10;  // each connection is handed over with its first bytes
  restart();
  const std::string bearer = bearerFromHere();
  waitForOpen(0);
  struct Case {
    std::string name;
    std::string sent;
    int status;  // 0: closed unanswered
  };
  const std::vector<Case> cases = {
      {"a byte", "G", 0},
      {"a stranger's whole head", request("GET", "/health"), 503},
      {"a stranger's whole head with a body", request("POST", "/pair/request", R"({"name":"Tablet"})"), 503},
      {"a request line", "GET /layout HTTP/1.1\r\n", 0},
      {"a sibling's head", request("GET", "/layout", "", bearer), 200},
      {"a sibling's event stream", request("GET", "/events", "", bearer + controltest::kUpgradeHeaders), 101},
  };
  int last = 20;  // each case from an address of its own, refused for the first time
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ++last;
    churn(last, limits.doorStrikes);
    ASSERT_FALSE(strangerAnswered(last));
    fixtures::LogCapture log;
    if (c.status == 0 || c.status == 503) {
      // As many times as would strike it out again, were they strikes, through the refusal's
      // 2 s: its seconds left are told rounded up.
      const std::vector<double> after = {0, 0.5, 0.5};
      const std::vector<std::string> retryAfter = {"2", "2", "1"};
      ASSERT_EQ(limits.doorStrikes, after.size());
      for (std::size_t i = 0; i < limits.doorStrikes; ++i) {
        serverClock->advance(after[i]);
        auto client = fromElsewhere(port, last);
        ASSERT_TRUE(client->send(c.sent));
        if (c.status == 503) {
          auto reply = client->reply();
          ASSERT_TRUE(reply);
          EXPECT_EQ(reply->status, 503);
          EXPECT_EQ(reply->header("retry-after"), retryAfter[i]);
          EXPECT_EQ(reply->header("connection"), "close");
          EXPECT_EQ(reply->json()["error"],
                    "Tarvel Display refuses connections from your address for a while: its connections kept ending "
                    "before they sent a request.");
        }
        EXPECT_TRUE(endedInOrder(*client));
      }
      waitForOpen(0);
      // They cost the address no strike more, and are no strangers refused for places.
      serverClock->advance(limits.doorRefusalSeconds - 1);
      EXPECT_TRUE(strangerAnswered(last));
      for (const auto& line : log.lines()) EXPECT_EQ(line.message.find("connections open"), std::string::npos);
      continue;
    }
    auto client = fromElsewhere(port, last);
    ASSERT_TRUE(client->send(c.sent));
    auto reply = client->reply(c.status == 101);
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->status, c.status);
    // The token forgot the refusal at once.
    EXPECT_TRUE(strangerAnswered(last));
  }
}

// Connections that end having sent nothing cost nothing and are no strike: reachability checks
// that connect and close, a client's race between its addresses, connections waiting for the
// server to speak first until their time runs out.
TEST_F(ControlDoorTest, ConnectionsThatSendNothingAreNoStrike) {
  limits.doorStrikes = 3;
  restart();
  const std::string bearer = bearerFromHere();
  waitForOpen(0);
  for (int round = 0; round < 3; ++round) {
    for (std::size_t i = 0; i < limits.doorStrikes; ++i) {
      auto check = fromElsewhere(port, 2);
      check->shutdownSending();
      ASSERT_TRUE(check->closedByServer());
    }
    waitForOpen(0);
    std::vector<std::unique_ptr<Client>> waiting;
    for (std::size_t i = 0; i < limits.doorStrikes; ++i) waiting.push_back(fromElsewhere(port, 2));
    waitForDeadlines(std::vector<double>(waiting.size(), serverClock->uptime() + limits.requestSeconds));
    serverClock->advance(limits.requestSeconds);
    server->checkTimeouts();
    for (auto& client : waiting) EXPECT_TRUE(client->closedByServer());
    waitForOpen(0);
  }
  EXPECT_TRUE(strangerAnswered(2));
  EXPECT_EQ(siblingAsks(2, bearer), 200);
}

// Every refused address has its line, once a minute and a few lines a minute; past them the
// refusals are counted, and the count comes with the next minute's first line.
TEST_F(ControlDoorTest, EachRefusedAddressIsLoggedAFewAMinute) {
  limits.doorStrikes = 1;
  limits.doorLogLinesPerMinute = 2;
  restart();
  waitForOpen(0);
  fixtures::LogCapture log;
  auto refusal = [](int last) {
    return "the control API refuses connections from 127.0.0." + std::to_string(last) +
           " for 2 s: its connections keep ending before they send a request";
  };
  for (int last = 3; last <= 6; ++last) churn(last, 1);
  serverClock->advance(limits.doorRefusalSeconds);
  churn(3, 1);  // refused again, for longer
  serverClock->advance(60);
  churn(7, 1);
  // A line is logged just after its connection was seen closed.
  const std::string counted = "the control API refused connections 3 further times, not logged one by one";
  for (const std::string& line : {refusal(3), refusal(4), counted, refusal(7)}) {
    ASSERT_TRUE(log.waitFor(line)) << line;
    EXPECT_EQ(log.count(line), 1) << line;
  }
  EXPECT_EQ(log.count(refusal(5)), 0);
  EXPECT_EQ(log.count(refusal(6)), 0);
}

// Every place taken: a newcomer is judged at the door, and a head whose request line came before
// the rest of it gets a moment, in a grace place of its own, for the rest; a churner's byte gets
// none, nor does a second head of one address, nor a refused address's. Two hosts of one LAN's
// IPv6 /64 are two addresses: each has its own.
TEST_F(ControlDoorTest, AHeadInPiecesJudgedAtTheDoorIsGivenAMomentToEnd) {
  limits.strangerConnections = 2;
  limits.trialConnections = 1;
  limits.deferAcceptSeconds = 10;  // each newcomer is handed over with its first bytes
  addresses = {{"127.0.0.4", "fd00:0:0:c::4"}, {"127.0.0.6", "fd00:0:0:c::6"}};
  restart();
  const std::string bearer = bearerFromHere();
  waitForOpen(0);
  auto held = fillEveryPlace();
  const std::string line = "GET /layout HTTP/1.1\r\n";
  // The sibling writes its request line and its headers apart.
  EXPECT_EQ(siblingAsksInPieces(2, bearer, serverClock->uptime() + limits.doorGraceSeconds), 200);
  // A byte is no head begun: closed at once.
  {
    auto churner = fromElsewhere(port, 3);
    ASSERT_TRUE(churner->send("G"));
    EXPECT_TRUE(churner->closedByServer());
  }
  // One grace place an address: its second head in pieces is judged on what came.
  {
    auto first = fromElsewhere(port, 4);
    ASSERT_TRUE(first->send(line));
    ASSERT_TRUE(hasDeadline(serverClock->uptime() + limits.doorGraceSeconds));
    auto second = fromElsewhere(port, 4);
    ASSERT_TRUE(second->send(line));
    EXPECT_TRUE(second->closedByServer());
    // Its neighbour on the LAN has a grace place of its own.
    auto neighbour = fromElsewhere(port, 6);
    ASSERT_TRUE(neighbour->send(line));
    ASSERT_TRUE(hasDeadline(serverClock->uptime() + limits.doorGraceSeconds, 2));
    // The grace runs out on the clock.
    serverClock->advance(limits.doorGraceSeconds);
    server->checkTimeouts();
    EXPECT_TRUE(first->closedByServer());
    EXPECT_TRUE(neighbour->closedByServer());
  }
  for (auto& client : held) EXPECT_TRUE(client->quietFor(0));
  // A refused address's head in pieces gets none.
  {
    churn(5, limits.doorStrikes, held.size());
    auto refused = fromElsewhere(port, 5);
    ASSERT_TRUE(refused->send(line));
    EXPECT_TRUE(refused->closedByServer());
  }
}

// The addresses a paired client's token came from lately have places at the door of their own.
// With every stranger's, trial and grace place held by heads that never end (a flood from fresh
// addresses), a sibling whose head comes in pieces is put on trial in one and gets in, while a
// stranger's head in pieces finds none; a second connection of the sibling's address finds its
// address's share taken. Behind an address refused for a churner that shares the sibling's router,
// the sibling's head in pieces gets its moment to end there too.
TEST_F(ControlDoorTest, ASiblingsAddressKeepsPlacesAtTheDoorThatStrangersCantTake) {
  limits.strangerConnections = 2;
  limits.trialConnections = 1;
  limits.doorGraceConnections = 1;
  limits.doorSiblingConnections = 2;
  limits.doorSiblingPerAddress = 1;
  limits.deferAcceptSeconds = 10;  // each newcomer is handed over with its first bytes
  restart();
  const std::string bearer = bearerFromHere();
  waitForOpen(0);
  ASSERT_EQ(siblingAsks(2, bearer), 200);
  ASSERT_EQ(siblingAsks(5, bearer), 200);
  auto held = fillEveryPlace();
  const std::string line = "GET /layout HTTP/1.1\r\n";
  // The grace place goes to a stranger's head in pieces; the next stranger's finds none.
  held.push_back(fromElsewhere(port, 3));
  ASSERT_TRUE(held.back()->send(line));
  ASSERT_TRUE(hasDeadline(serverClock->uptime() + limits.doorGraceSeconds));
  {
    auto stranger = fromElsewhere(port, 4);
    ASSERT_TRUE(stranger->send(line));
    EXPECT_TRUE(stranger->closedByServer());
  }
  // On trial beside the stranger's newcomer on trial; meanwhile its address has no place more.
  EXPECT_EQ(siblingAsksInPieces(2, bearer, serverClock->uptime() + limits.trialSeconds, 2,
                                [&] {
                                  auto second = fromElsewhere(port, 2);
                                  ASSERT_TRUE(second->send(line));
                                  EXPECT_TRUE(second->closedByServer());
                                }),
            200);
  waitForOpen(held.size());
  // A churner behind the other sibling's address strikes it out.
  churn(5, limits.doorStrikes, held.size());
  ASSERT_FALSE(strangerAnswered(5));
  EXPECT_EQ(siblingAsksInPieces(5, bearer, serverClock->uptime() + limits.doorGraceSeconds, 2), 200);
  for (auto& client : held) EXPECT_TRUE(client->quietFor(0));
}

// Strikes and refusals are each address's own: one host of a LAN's /64 that strikes out (a
// scanner, a broken probe, a client on flaky Wi-Fi) is refused alone, and a new tablet beside it
// is answered. A machine that takes a new address of its /64 for each connection is refused with
// the whole /64 once a share of its addresses have struck; a stranger of another /64 is answered
// all along. A sibling's token passes inside a refused /64, and forgets its own address's record
// only: neither the churner beside it nor its /64.
TEST_F(ControlDoorTest, AChurnerRotatingThroughItsNetworkIsRefused) {
  limits.doorStrikes = 3;
  limits.doorAddressesPerNetwork = 3;
  limits.deferAcceptSeconds = 10;  // each connection is handed over with its first bytes
  restart();
  const std::string bearer = bearerFromHere();
  waitForOpen(0);
  addresses = {{"127.0.0.3", "fd00:0:0:c::3"}, {"127.0.0.4", "fd00:0:0:c::4"}, {"127.0.0.5", "fd00:0:0:c::5"},
               {"127.0.0.6", "fd00:0:0:c::6"}, {"127.0.0.7", "fd00:0:0:a::7"}, {"127.0.0.8", "fd00:0:0:c::8"},
               {"127.0.0.10", "10.9.0.10"},    {"127.0.0.11", "10.9.0.11"},    {"127.0.0.12", "10.9.0.12"},
               {"127.0.0.13", "10.9.0.13"}};
  struct Case {
    std::string name;
    std::vector<std::pair<int, std::size_t>> churners;  // an address and its strikes
    bool siblingAsks;                                   // from fd00:0:0:c::8, then
    std::vector<int> refused, answered;                 // strangers that ask then
  };
  const std::vector<Case> cases = {
      {"IPv4 neighbours are records of their own", {{10, 3}, {11, 1}, {12, 1}}, false, {10}, {11, 12, 13}},
      {"a host of a LAN that strikes out is refused alone", {{3, 3}}, false, {3}, {6, 7}},
      {"a sibling's token beside it forgets only its own address", {}, true, {3}, {6, 8}},
      {"a host rotating through its /64 is refused with all of it", {{4, 1}, {5, 1}}, false, {3, 4, 5, 6}, {7}},
      {"a sibling inside it passes, and forgets no more", {}, true, {3, 6}, {7}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    for (const auto& [last, strikes] : c.churners) churn(last, strikes);
    if (c.siblingAsks) EXPECT_EQ(siblingAsks(8, bearer), 200);
    for (int last : c.refused) EXPECT_FALSE(strangerAnswered(last)) << last;
    for (int last : c.answered) EXPECT_TRUE(strangerAnswered(last)) << last;
  }
}

}  // namespace
}  // namespace tarvel
