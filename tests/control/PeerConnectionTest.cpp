// The connections of a show network against the real server: neighbours on one IPv6 /64 and on
// link-local addresses are peers of their own, strangers on many addresses never keep a sibling
// out nor push out one whose head has arrived, a reply nobody reads runs out of time, and pipelined
// requests are answered at once.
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
  std::vector<std::unique_ptr<Client>> busy;
  for (int i = 0; i < 8; ++i) {
    busy.push_back(std::make_unique<Client>("127.0.0.1", port, "127.0.1." + std::to_string(1 + i)));
    ASSERT_EQ(busy.back()->request(request("GET", "/health"))->status, 200);
  }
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

TEST_F(PeerConnectionTest, NewcomersThatNeverFinishAHeadNeverHoldATrialPlaceAHeadNeeds) {
  limits.strangerConnections = 8;
  limits.trialConnections = 2;
  restart();
  const std::string bearer = bearerFromHere();
  // Busy strangers on every place.
  std::vector<std::unique_ptr<Client>> busy;
  for (int i = 0; i < 8; ++i) {
    busy.push_back(std::make_unique<Client>("127.0.0.1", port, "127.0.1." + std::to_string(1 + i)));
    ASSERT_EQ(busy.back()->request(request("GET", "/health"))->status, 200);
  }
  // One machine's IPv6 addresses, each opening a connection on a trial place and sending this much
  // of a head and no more.
  addresses = {{"127.0.0.3", "fd00::a:3"}, {"127.0.0.4", "fd00::a:4"}};
  struct Case {
    std::string name, sent;
  };
  const std::vector<Case> cases = {
      {"nothing", ""},
      {"one byte", "G"},
      {"a request line", "GET /health HTTP/1.1\r\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto holderA = fromElsewhere(port, 3);
    if (!c.sent.empty()) {
      ASSERT_TRUE(holderA->send(c.sent));
    }
    auto holderB = fromElsewhere(port, 4);
    if (!c.sent.empty()) {
      ASSERT_TRUE(holderB->send(c.sent));
    }
    waitForOpen(10);
    // The sibling's head takes the place of the one on trial longest; its trial over, that place
    // is free for its next connections.
    EXPECT_EQ(answered(2, bearer), 5);
    EXPECT_TRUE(holderA->closedByServer());
    holderB.reset();
    waitForOpen(8);
  }
  for (auto& client : busy) EXPECT_TRUE(client->quietFor(0));
}

// A sibling's head that is in the kernel's buffer when a burst of newcomers takes every trial place
// is read before its place goes. The sibling's loop is held while the listener's takes the sibling
// and the newcomers, as a loop busy with a flood is: pushed out unread, the sibling was closed.
TEST_F(PeerConnectionTest, ASiblingWhoseHeadArrivedOutlastsABurstOfNewcomers) {
  limits.strangerConnections = 2;
  limits.trialConnections = 1;
  threads = 2;
  restart();
  const std::string bearer = bearerFromHere();
  waitForOpen(0);
  // A connection goes to the loop that had the fewest open (the first of equals) when the one
  // before it was taken: the pairing's went to the listener's loop, so this computer's connection
  // goes to the other, the two strangers to the listener's, and the sibling to the other again.
  auto busy = [&](int last) {
    auto client = std::make_unique<Client>("127.0.0.1", port, "127.0.1." + std::to_string(last));
    EXPECT_EQ(client->request(request("GET", "/health"))->status, 200);
    return client;
  };
  Client local(port);
  waitForOpen(1);
  auto first = busy(1);
  auto second = busy(2);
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
  // Each newcomer takes the trial place of the one before; the sibling's goes first.
  std::vector<std::unique_ptr<Client>> newcomers;
  for (int i = 3; i < 7; ++i) {
    newcomers.push_back(fromElsewhere(port, i));
    ASSERT_TRUE(newcomers.back()->send("G"));
  }
  // The last but one is on the listener's loop: once it is closed, every newcomer was taken.
  ASSERT_TRUE(newcomers[newcomers.size() - 2]->closedByServer());
  release.set_value();
  EXPECT_EQ(local.reply()->status, 404);
  auto answered = sibling->reply();
  ASSERT_TRUE(answered);
  EXPECT_EQ(answered->status, 200);
  for (std::size_t i = 0; i + 2 < newcomers.size(); ++i) EXPECT_TRUE(newcomers[i]->closedByServer()) << i;
  EXPECT_TRUE(newcomers.back()->quietFor(0));
  EXPECT_TRUE(first->quietFor(0));
  EXPECT_TRUE(second->quietFor(0));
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
