// Listeners of "/events" from several computers at once: the places each paired computer may
// take beside this computer's, the bytes every listener holds in flight together, and a forgotten
// computer's streams. Siblings connect from 127.0.0.2 and on with their tokens; 127.0.0.1 is this
// computer to the fixture's server.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "control/ControlFixture.hpp"
#include "control/ControlRoutes.hpp"
#include "control/EventStream.hpp"
#include "fixtures/LogCapture.hpp"
#include "model/DisplayEvent.hpp"
#include "model/ScreenInfo.hpp"

namespace tarvel {
namespace {

using controltest::Client;
using controltest::kUpgradeHeaders;
using controltest::request;
using controltest::ServerFixture;
using controltest::waitUntil;

constexpr const char* kFellBehind = "an events listener fell behind; closing it";

class EventListenersTest : public ServerFixture {
 protected:
  ControlServer::Options serverOptions() override {
    ControlServer::Options options = ServerFixture::serverOptions();
    options.limits = limits;
    return options;
  }

  std::string pair(const std::string& id) {
    auto paired = pairingReplyFromHere(id);
    EXPECT_TRUE(paired && paired->status == 200);
    return paired ? paired->json()["token"].get<std::string>() : std::string();
  }

  struct Listener {
    std::unique_ptr<Client> client;
    int status = 0;
    std::string body;  // a refusal's
  };
  // Opens a listener from `from`, showing `token` when one is given; `receiveBuffer` shrinks what
  // the kernel takes for a listener that won't read.
  Listener listen(const std::string& from, const std::string& token, int receiveBuffer = 0) {
    Listener out;
    out.client = std::make_unique<Client>("127.0.0.1", port, from);
    if (receiveBuffer > 0) setsockopt(out.client->fd(), SOL_SOCKET, SO_RCVBUF, &receiveBuffer, sizeof receiveBuffer);
    const std::string authorization = token.empty() ? "" : "Authorization: Bearer " + token + "\r\n";
    auto head = out.client->request(
        "GET /events HTTP/1.1\r\nHost: 127.0.0.1\r\nX-Tarvel-Display-Control: 1\r\n" + authorization +
            "Upgrade: websocket\r\nConnection: Upgrade\r\nSec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n\r\n",
        true);
    if (!head) return out;
    out.status = head->status;
    const std::size_t length = std::stoul("0" + head->header("content-length"));
    if (out.client->fill(length)) {
      out.body = out.client->buffered().substr(0, length);
      out.client->buffered().erase(0, length);
    }
    return out;
  }

  // The next frame's payload; nothing once the connection ended.
  static std::optional<std::string> nextPayload(Client& client) {
    while (true) {
      if (auto frame = parseWebSocketFrame(client.buffered())) {
        client.buffered().erase(0, frame->length);
        return frame->payload;
      }
      if (!client.fill(client.buffered().size() + 1)) return std::nullopt;
    }
  }
  // Reads until a frame holds `text`; whether one did before the connection ended.
  static bool readUntil(Client& client, const std::string& text) {
    while (auto payload = nextPayload(client))
      if (payload->find(text) != std::string::npos) return true;
    return false;
  }

  void publishFacts(int64_t revision, const std::string& big) {
    engine->events().publishInfo(revision, {{"big", ScreenInfoValue::ofText(big)},
                                            {"n", ScreenInfoValue::ofText("n" + std::to_string(revision))}});
  }

  ControlLimits limits;
};

TEST_F(EventListenersTest, EachPairedComputerHoldsAShareOfThePlacesAndThisComputerHasItsOwn) {
  std::map<std::string, std::string> tokens;
  for (const char* id : {"a", "b", "c", "d", "e"}) tokens[id] = pair(id);
  const std::string refusal = R"({"error":"Tarvel Display has as many listeners on /events as it takes."})";
  struct Case {
    std::string what;
    std::string client;  // empty: this computer
    int first, count;    // from 127.0.0.<first> on, one address each (this computer: 127.0.0.1)
    int admitted;        // the first this many get in, the rest 503
  };
  const std::vector<Case> cases = {
      {"one sibling opening 16, each from its own address, gets its share", "a", 2, 16, 4},
      {"another sibling still gets in", "b", 20, 4, 4},
      {"this computer still gets in, all of its own places", "", 0, 16, 16},
      {"this computer past its own places", "", 0, 1, 0},
      {"two more siblings take their shares", "c", 30, 4, 4},
      {"", "d", 40, 4, 4},
      {"every sibling place taken: a sibling with none is refused", "e", 50, 1, 0},
  };
  std::vector<Listener> open;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what.empty() ? c.client : c.what);
    for (int i = 0; i < c.count; ++i) {
      const std::string from = c.client.empty() ? "127.0.0.1" : "127.0.0." + std::to_string(c.first + i);
      Listener listener = listen(from, c.client.empty() ? "" : tokens[c.client]);
      if (i < c.admitted) {
        EXPECT_EQ(listener.status, 101) << i;
        open.push_back(std::move(listener));
      } else {
        EXPECT_EQ(listener.status, 503) << i;
        EXPECT_EQ(listener.body, refusal);
        EXPECT_TRUE(listener.client->closedByServer());
      }
    }
  }
  EXPECT_EQ(server->routes().eventListeners(), 32u);
  // A sibling's place that comes free goes to the next sibling.
  open.front().client.reset();
  waitUntil([&] { return server->routes().eventListeners() == 31; });
  EXPECT_EQ(listen("127.0.0.50", tokens["e"]).status, 101);
}

TEST_F(EventListenersTest, AnEventIsCountedOnceHoweverManyListenersHoldIt) {
  // Eight listeners that read nothing, and facts most of the bound of all: held once, they fit.
  struct Case {
    std::string what;
    bool factsFirst;  // the facts reach each listener among its first events
  };
  const std::vector<Case> cases = {
      {"one publication to every listener", false},
      {"the facts in each new listener's first events", true},
  };
  limits.eventBytesInFlightTotal = 4 << 20;
  int64_t revision = 1000;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    fixtures::LogCapture log;
    restart();
    if (c.factsFirst) publishFacts(++revision, std::string(3 << 20, 'f'));
    std::vector<Listener> listeners;
    for (int i = 0; i < 8; ++i) {
      listeners.push_back(listen("127.0.0.1", "", 4096));
      ASSERT_EQ(listeners.back().status, 101);
    }
    if (!c.factsFirst) publishFacts(++revision, std::string(3 << 20, 'w'));
    publishFacts(++revision, "small");  // everyone holds both
    EXPECT_EQ(log.count(kFellBehind), 0);
    EXPECT_EQ(server->routes().eventListeners(), 8u);
  }
}

TEST_F(EventListenersTest, AListenerTakingALargeEventIsNotBehindForTheNextOne) {
  // The frame being written is being taken: only what waits behind it counts against the listener.
  fixtures::LogCapture log;
  limits.eventBytesInFlight = 1 << 20;
  restart();
  Listener reader = listen("127.0.0.1", "");
  ASSERT_EQ(reader.status, 101);
  ASSERT_TRUE(readUntil(*reader.client, R"("type":"info")"));
  // More than the sockets' buffers take while the listener reads nothing: still being written.
  publishFacts(1000, std::string(24 << 20, 'w'));
  publishFacts(1001, "small");
  EXPECT_TRUE(readUntil(*reader.client, "n1001"));
  EXPECT_EQ(log.count(kFellBehind), 0);
}

TEST_F(EventListenersTest, AtTheBoundTheListenersFurthestBehindCloseNeverOnesThatKeepUp) {
  // Three siblings' listeners that stopped reading hold an older event than anyone else; this
  // computer's listener and another sibling's read everything. The bound is reached after a few
  // events: the three close, the readers get every event.
  fixtures::LogCapture log;
  limits.eventBytesInFlightTotal = 8 << 20;
  restart();
  const std::string slowToken = pair("slow");
  const std::string readerToken = pair("reader");
  std::vector<Listener> slow;
  for (int i = 0; i < 3; ++i) {
    slow.push_back(listen("127.0.0." + std::to_string(2 + i), slowToken, 4096));
    ASSERT_EQ(slow.back().status, 101);
  }
  publishFacts(1000, std::string(1 << 20, 'o'));
  std::vector<Listener> readers;
  readers.push_back(listen("127.0.0.1", ""));
  readers.push_back(listen("127.0.0.10", readerToken));
  for (Listener& reader : readers) {
    ASSERT_EQ(reader.status, 101);
    ASSERT_TRUE(readUntil(*reader.client, R"("type":"info")"));
  }
  for (int64_t revision = 1001; revision <= 1008; ++revision) {
    publishFacts(revision, std::string(2 << 20, 'w'));
    for (Listener& reader : readers) ASSERT_TRUE(readUntil(*reader.client, "n" + std::to_string(revision))) << revision;
  }
  EXPECT_EQ(log.count(kFellBehind), 3);
  waitUntil([&] { return server->routes().eventListeners() == 2; });
  EXPECT_EQ(server->routes().eventListeners(), 2u);
}

TEST_F(EventListenersTest, EveryStreamOpensWithItsHandshakeWhileEventsArePublished) {
  // Publishers on other threads send events without a pause while streams open one after another,
  // from this computer and from a sibling: each stream's first bytes are the 101, never the frame
  // of an event published while its upgrade was being answered.
  limits.eventListenersHere = 1'000;
  limits.eventListeners = 1'000;
  limits.eventListenersPerComputer = 1'000;
  restart();
  const std::string authorization = "Authorization: Bearer " + pair("sibling") + "\r\n";
  struct Publishers {
    std::atomic<bool> on{true};
    std::vector<std::thread> threads;
    ~Publishers() {
      on = false;
      for (std::thread& thread : threads) thread.join();
    }
  } publishers;
  for (int i = 0; i < 3; ++i)
    publishers.threads.emplace_back([&] {
      for (int64_t revision = 1; publishers.on; ++revision) engine->events().send(DisplayEvent::layout(revision));
    });
  const std::string handshake = "HTTP/1.1 101 Switching Protocols\r\n";
  int outOfOrder = 0;
  std::string firstBad;
  for (int i = 0; i < 1'000; ++i) {
    const bool sibling = i % 2 == 1;
    Client client("127.0.0.1", port, sibling ? "127.0.0.2" : "127.0.0.1");
    ASSERT_TRUE(client.send(request("GET", "/events", "", (sibling ? authorization : "") + kUpgradeHeaders)));
    ASSERT_TRUE(client.fill(handshake.size())) << i;
    if (client.buffered().compare(0, handshake.size(), handshake) != 0 && outOfOrder++ == 0)
      firstBad = client.buffered().substr(0, 64);
  }
  EXPECT_EQ(outOfOrder, 0) << "the first began " << testing::PrintToString(firstBad);
}

TEST_F(EventListenersTest, AForgottenComputersStreamsAndConnectionsCloseAtOnce) {
  const std::string forgotten = pair("forgotten");
  const std::string kept = pair("kept");
  Listener stream = listen("127.0.0.2", forgotten);
  Listener other = listen("127.0.0.3", kept);
  ASSERT_EQ(stream.status, 101);
  ASSERT_EQ(other.status, 101);
  ASSERT_TRUE(readUntil(*stream.client, R"("type":"info")"));
  ASSERT_TRUE(readUntil(*other.client, R"("type":"info")"));
  Client idle("127.0.0.1", port, "127.0.0.4");
  ASSERT_EQ(idle.request(request("GET", "/layout", "", "Authorization: Bearer " + forgotten + "\r\n"))->status, 200);

  server->pairing().forget("forgotten");
  publishFacts(2000, "after");
  EXPECT_FALSE(readUntil(*stream.client, "after"));  // ended, and nothing of it came
  EXPECT_TRUE(idle.closedByServer());
  EXPECT_TRUE(readUntil(*other.client, "after"));
  waitUntil([&] { return server->routes().eventListeners() == 1; });
  EXPECT_EQ(server->routes().eventListeners(), 1u);
}

}  // namespace
}  // namespace tarvel
