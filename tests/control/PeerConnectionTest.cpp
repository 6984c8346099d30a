// The connections of a show network against the real server: neighbours on one IPv6 /64 and on
// link-local addresses are peers of their own, strangers on many addresses never keep a sibling
// out nor push out one whose head has arrived, an address that churns connections is refused at
// the door for a while, a reply nobody reads runs out of time, and pipelined requests are answered
// at once.
// Connections from 127.0.0.x are given show-network addresses through the server's peerAddress.
#include <gtest/gtest.h>
#include <sys/socket.h>

#include <algorithm>
#include <future>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "control/PeerFixture.hpp"

namespace tarvel {
namespace {

using controltest::Client;
using controltest::fromElsewhere;
using controltest::PeerFixture;
using controltest::request;
using controltest::waitUntil;

class PeerConnectionTest : public PeerFixture {
 protected:
  // How many of `count` requests a sibling with `bearer` has answered, one connection each.
  int answered(int last, const std::string& bearer, int count = 5) {
    int ok = 0;
    for (int i = 0; i < count; ++i) {
      auto client = fromElsewhere(port, last);
      auto reply = client->request(request("GET", "/layout", "", bearer));
      ok += reply && reply->status == 200;
    }
    return ok;
  }
  // `count` strangers on 127.0.1.1 on, each holding one kept-alive connection just answered.
  std::vector<std::unique_ptr<Client>> busyStrangers(int count) {
    std::vector<std::unique_ptr<Client>> busy;
    for (int i = 1; i <= count; ++i) {
      busy.push_back(std::make_unique<Client>("127.0.0.1", port, "127.0.1." + std::to_string(i)));
      auto reply = busy.back()->request(request("GET", "/health"));
      EXPECT_TRUE(reply && reply->status == 200);
    }
    return busy;
  }
};

TEST_F(PeerConnectionTest, NeighboursOnOneNetworkArePeersOfTheirOwn) {
  limits.connectionsPerAddress = 4;
  restart();
  const std::string bearer = bearerFromHere();
  struct Case {
    std::string name, stranger, sibling;
  };
  const std::vector<Case> cases = {
      {"one /64", "fd00::2", "fd00::3"},
      {"link-local", "fe80::2%1", "fe80::3%1"},
      {"IPv4", "10.9.0.2", "10.9.0.3"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    addresses = {{"127.0.0.2", c.stranger}, {"127.0.0.3", c.sibling}};
    // The stranger holds all its places with half-sent requests.
    std::vector<std::unique_ptr<Client>> held;
    for (int i = 0; i < 4; ++i) {
      held.push_back(fromElsewhere(port, 2));
      ASSERT_TRUE(held.back()->send("GET /health HTTP/1.1\r\n"));
    }
    EXPECT_TRUE(fromElsewhere(port, 2)->closedByServer());
    EXPECT_EQ(answered(3, bearer), 5);
  }
}

TEST_F(PeerConnectionTest, StrangersOnManyAddressesNeverKeepASiblingOut) {
  limits.strangerConnections = 32;
  restart();
  const std::string bearer = bearerFromHere();
  // One slow connection from each of 32 addresses fills the strangers' places.
  std::vector<std::unique_ptr<Client>> slow;
  for (int i = 0; i < 32; ++i) {
    slow.push_back(std::make_unique<Client>("127.0.0.1", port, "127.0.1." + std::to_string(1 + i)));
    ASSERT_TRUE(slow.back()->send("GET /health HTTP/1.1\r\n"));
  }
  waitUntil([&] { return server->openConnections() == 32; });
  serverClock->advance(limits.strangerGiveWaySeconds);
  // A sibling from an address of its own gets in: the slow connection waiting longest gave way,
  // and the sibling's token gave the place back for the next.
  EXPECT_EQ(answered(2, bearer), 5);
  EXPECT_TRUE(slow.front()->closedByServer());
  EXPECT_TRUE(waitUntil([&] { return server->openConnections() == 31; }));
}

TEST_F(PeerConnectionTest, BusyStrangersOnEveryPlaceStillLetASiblingIn) {
  limits.strangerConnections = 8;
  limits.trialConnections = 2;
  restart();
  const std::string bearer = bearerFromHere();
  // Eight addresses, one kept-alive connection each, every one just answered: none gives way.
  auto busy = busyStrangers(8);
  // A sibling's first head is read all the same, and its token lets it in.
  EXPECT_EQ(answered(2, bearer), 5);
  // A newcomer without a token is closed unanswered, and one that sends nothing runs out of the
  // trial's time; neither keeps the trial's places.
  EXPECT_FALSE(fromElsewhere(port, 3)->request(request("GET", "/health")));
  auto silent = fromElsewhere(port, 4);
  const double trialEnds = serverClock->uptime() + limits.trialSeconds;
  ASSERT_TRUE(waitUntil([&] {
    const std::vector<double> deadlines = server->deadlinesForTesting();
    return std::find(deadlines.begin(), deadlines.end(), trialEnds) != deadlines.end();
  }));
  serverClock->advance(limits.trialSeconds);
  server->checkTimeouts();
  EXPECT_TRUE(silent->closedByServer());
  EXPECT_EQ(answered(2, bearer, 2), 2);
  for (auto& client : busy) EXPECT_TRUE(client->quietFor(0));
}

TEST_F(PeerConnectionTest, NewcomersThatNeverFinishAHeadNeverKeepASiblingOut) {
  limits.strangerConnections = 8;
  limits.trialConnections = 2;
  limits.deferAcceptSeconds = 10;
  restart();
  const std::string bearer = bearerFromHere();
  // Busy strangers on every place.
  auto busy = busyStrangers(8);
  waitForOpen(8);
  // One machine's IPv6 addresses. Connections that send nothing are not even handed over: they
  // take no place, however many.
  addresses = {{"127.0.0.3", "fd00::a:3"}, {"127.0.0.4", "fd00::a:4"}, {"127.0.0.5", "fd00::a:5"}};
  std::vector<std::unique_ptr<Client>> silent;
  for (int i = 0; i < 4; ++i) silent.push_back(fromElsewhere(port, 5));
  EXPECT_EQ(answered(2, bearer), 5);
  // Each address opening a connection and sending this much of a head and no more: they hold
  // both trial places.
  struct Case {
    std::string name, sent;
  };
  const std::vector<Case> cases = {
      {"one byte", "G"},
      {"a request line", "GET /health HTTP/1.1\r\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::unique_ptr<Client>> holders;
    for (int last : {3, 4}) {
      holders.push_back(fromElsewhere(port, last));
      ASSERT_TRUE(holders.back()->send(c.sent));
    }
    waitForOpen(10);
    // Each holder's trial runs from when its loop first reads it: on a busy machine that may come
    // after the sibling's heads, and its time is then counted from there.
    const double trialEnds = serverClock->uptime() + limits.trialSeconds;
    ASSERT_TRUE(waitUntil([&] {
      const std::vector<double> deadlines = server->deadlinesForTesting();
      return std::count(deadlines.begin(), deadlines.end(), trialEnds) == 2;
    }));
    // The sibling's heads are judged at the door, and the holders keep their trial's time.
    EXPECT_EQ(answered(2, bearer), 5);
    for (auto& holder : holders) EXPECT_TRUE(holder->quietFor(0));
    serverClock->advance(limits.trialSeconds);
    server->checkTimeouts();
    for (auto& holder : holders) EXPECT_TRUE(holder->closedByServer());
    waitForOpen(8);
  }
  for (auto& client : silent) EXPECT_TRUE(client->quietFor(0));
  for (auto& client : busy) EXPECT_TRUE(client->quietFor(0));
}

// A sibling on trial keeps its place whatever comes after it, even while its loop has not read a
// byte of it yet: a burst of newcomers finding every place taken is judged at the door and closed.
TEST_F(PeerConnectionTest, ASiblingOnTrialKeepsItsPlaceThroughABurstOfNewcomers) {
  limits.strangerConnections = 2;
  limits.trialConnections = 1;
  threads = 2;
  restart();
  const std::string bearer = bearerFromHere();
  waitForOpen(0);
  // A connection goes to the loop that had the fewest open (the first of equals) when the one
  // before it was taken: the pairing's went to the listener's loop, so this computer's connection
  // goes to the other, the two strangers to the listener's, the sibling to the other again, and of
  // the newcomers the first and the third to the listener's.
  Client local(port);
  waitForOpen(1);
  auto busy = busyStrangers(2);
  // The other loop waits in a video command on the render queue, so it reads nothing meanwhile.
  std::promise<void> release, holding;
  std::shared_future<void> released = release.get_future().share();
  engine->renderQueue().async([released, &holding] {
    holding.set_value();
    released.wait();
  });
  holding.get_future().wait();
  ASSERT_TRUE(local.send(request("POST", "/video", R"({"play": "none", "action": "play"})")));
  ASSERT_TRUE(waitUntil([&] { return engine->renderQueue().counts().pending == 1; }));
  auto sibling = fromElsewhere(port, 2);
  ASSERT_TRUE(sibling->send(request("GET", "/layout", "", bearer)));
  waitForOpen(4);
  std::vector<std::unique_ptr<Client>> newcomers;
  for (int i = 3; i < 7; ++i) {
    newcomers.push_back(fromElsewhere(port, i));
    ASSERT_TRUE(newcomers.back()->send("G"));
  }
  // Those on the listener's loop are closed while the sibling's loop is still held.
  ASSERT_TRUE(newcomers[0]->closedByServer());
  ASSERT_TRUE(newcomers[2]->closedByServer());
  release.set_value();
  EXPECT_EQ(local.reply()->status, 404);
  auto answered = sibling->reply();
  ASSERT_TRUE(answered);
  EXPECT_EQ(answered->status, 200);
  for (std::size_t i = 0; i < newcomers.size(); ++i) EXPECT_TRUE(newcomers[i]->closedByServer()) << i;
  for (auto& client : busy) EXPECT_TRUE(client->quietFor(0));
}

// A flood: every place busy, the trial place held, newcomers connecting and
// sending a byte again and again, and a sibling that connected before them and sends its head only
// after them (a loaded laptop, Wi-Fi, a client that connects ahead). The kernel hands the sibling
// over with its head in, and its head is judged whoever came last.
TEST_F(PeerConnectionTest, ASiblingWhoseHeadComesAfterABurstOfChurningNewcomersIsAnswered) {
  limits.strangerConnections = 2;
  limits.trialConnections = 1;
  limits.deferAcceptSeconds = 10;
  restart();
  const std::string bearer = bearerFromHere();
  auto busy = busyStrangers(2);
  waitForOpen(2);
  auto sibling = fromElsewhere(port, 2);
  // Newcomers on four addresses, three rounds each: every one but the trial place's holder is closed.
  std::vector<std::unique_ptr<Client>> holding;
  for (int round = 0; round < 3; ++round) {
    for (int last = 3; last < 7; ++last) {
      auto newcomer = fromElsewhere(port, last);
      ASSERT_TRUE(newcomer->send("G"));
      if (round == 0 && last == 3) {
        holding.push_back(std::move(newcomer));
        waitForOpen(3);
      } else {
        EXPECT_TRUE(newcomer->closedByServer()) << round << " " << last;
      }
    }
  }
  waitForOpen(3);
  ASSERT_TRUE(sibling->send(request("GET", "/layout", "", bearer)));
  auto reply = sibling->reply();
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->status, 200);
  EXPECT_TRUE(holding.front()->quietFor(0));
  for (auto& client : busy) EXPECT_TRUE(client->quietFor(0));
}

// An address whose connections keep ending before a whole head is refused at the door, each time
// for twice as long, while a stranger on another address that asks properly is answered all along.
TEST_F(PeerConnectionTest, AChurningAddressIsRefusedAtTheDoorForAGrowingTime) {
  limits.doorStrikes = 3;
  limits.doorRefusalSeconds = 2;
  restart();
  addresses = {{"127.0.0.3", "fd00:0:0:c::3"}, {"127.0.0.4", "fd00:0:0:a::4"}};
  const std::string health = request("GET", "/health");
  auto asks = [&](int last) {
    auto reply = fromElsewhere(port, last)->request(health);
    return reply && reply->status == 200;
  };
  // Connects, sends a byte and goes; the server closes its side once it reads the end.
  auto churn = [&] {
    for (std::size_t i = 0; i < limits.doorStrikes; ++i) {
      auto churner = fromElsewhere(port, 3);
      ASSERT_TRUE(churner->send("G"));
      churner->shutdownSending();
      ASSERT_TRUE(churner->closedByServer());
    }
    waitForOpen(0);
  };
  waitForOpen(0);
  struct Step {
    std::string name;
    double refusal;  // seconds the churner's address is refused after its strikes
  };
  const std::vector<Step> steps = {{"first", 2}, {"second", 4}, {"third", 8}};
  for (const Step& step : steps) {
    SCOPED_TRACE(step.name);
    ASSERT_TRUE(asks(3));
    churn();
    EXPECT_FALSE(asks(3));
    EXPECT_TRUE(asks(4));
    serverClock->advance(step.refusal - 0.5);
    EXPECT_FALSE(asks(3));
    EXPECT_TRUE(asks(4));
    serverClock->advance(0.5);
  }
  // A paired sibling's token from that address forgets its strikes.
  ASSERT_TRUE(asks(3));
  const std::string bearer = bearerFromHere();
  for (std::size_t i = 0; i + 1 < limits.doorStrikes; ++i) {
    auto churner = fromElsewhere(port, 3);
    ASSERT_TRUE(churner->send("G"));
    churner->shutdownSending();
    ASSERT_TRUE(churner->closedByServer());
  }
  waitForOpen(0);
  ASSERT_EQ(fromElsewhere(port, 3)->request(request("GET", "/layout", "", bearer))->status, 200);
  for (std::size_t i = 0; i + 1 < limits.doorStrikes; ++i) {
    auto churner = fromElsewhere(port, 3);
    ASSERT_TRUE(churner->send("G"));
    churner->shutdownSending();
    ASSERT_TRUE(churner->closedByServer());
  }
  waitForOpen(0);
  EXPECT_TRUE(asks(3));
}

TEST_F(PeerConnectionTest, AReplyNobodyReadsRunsOutOfTime) {
  // Uptime starts at 1000. A peer that asks again and again and never reads.
  auto reader = fromElsewhere(port, 2);
  int small = 2048;
  setsockopt(reader->fd(), SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
  const std::string asked = request("GET", "/health");
  std::string many;
  for (int i = 0; i < 64; ++i) many += asked;
  // Until the server stops reading: it waits for its reply to be taken.
  bool stalled = false;
  for (int i = 0; i < 100'000 && !stalled; ++i) {
    ssize_t sent = ::send(reader->fd(), many.data(), many.size(), MSG_DONTWAIT | MSG_NOSIGNAL);
    if (sent < 0) {
      pollfd p{reader->fd(), POLLOUT, 0};
      stalled = ::poll(&p, 1, 2000) == 0;
    }
  }
  ASSERT_TRUE(stalled);
  serverClock->advance(limits.requestSeconds + 1);
  server->checkTimeouts();
  EXPECT_TRUE(waitUntil([&] { return server->openConnections() == 0; }));
}

TEST_F(PeerConnectionTest, AReplyIsCutWhenItStallsNotWhileItIsTaken) {
  limits.replyStallSeconds = 10;
  limits.replyBytesPerSecond = 1;  // any bytes taken buy the whole stall time
  limits.peerSendBufferBytes = 4096;
  restart();
  // Facts that make a reply far larger than the kernel holds for a reader that reads little.
  {
    Client local(port);
    for (const char* sender : {"content", "lights", "stage", "house"}) {
      const std::string facts =
          Json{{"source", sender}, {"values", {{std::string("lyrics-") + sender, std::string(1'000'000, 'l')}}}}.dump();
      ASSERT_EQ(local.request(request("PUT", "/info", facts))->status, 200);
    }
  }
  const std::string bearer = bearerFromHere();
  waitForOpen(0);
  auto reader = fromElsewhere(port, 2);
  // Far less than the reply, so what the reader doesn't read stays with the server.
  int small = 65'536;
  setsockopt(reader->fd(), SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
  ASSERT_TRUE(reader->send(request("GET", "/info", "", bearer)));
  // Twelve times a little read, then 8 s: the reply goes on well past the minute a request has.
  for (int step = 0; step < 12; ++step) {
    SCOPED_TRACE(step);
    ASSERT_TRUE(reader->fill(reader->buffered().size() + 200'000));
    waitForDeadlines({serverClock->uptime() + limits.replyStallSeconds});
    serverClock->advance(8);
    server->checkTimeouts();
  }
  waitForOpen(1);
  // The reader stops: the reply stalls and its connection is closed. The kernel may still take a
  // few of the bytes the reader made room for after the clock moved, and each buys the stall time
  // again, so the clock moves a whole stall at a time until the connection goes.
  EXPECT_TRUE(waitUntil([&] {
    serverClock->advance(limits.replyStallSeconds);
    server->checkTimeouts();
    return server->openConnections() == 0;
  }));
}

TEST_F(PeerConnectionTest, PipelinedRequestsAreAllAnswered) {
  for (int count : {2, 100}) {
    SCOPED_TRACE(count);
    Client client(port);
    std::string pipelined;
    for (int i = 0; i < count; ++i) pipelined += request("GET", "/health");
    ASSERT_TRUE(client.send(pipelined));
    int answered = 0;
    for (int i = 0; i < count; ++i) {
      auto reply = client.reply();
      if (!reply) break;
      answered += reply->status == 200;
    }
    EXPECT_EQ(answered, count);
  }
}

}  // namespace
}  // namespace tarvel
