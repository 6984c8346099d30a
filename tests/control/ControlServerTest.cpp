/*
 * Drives a running control server over real sockets and checks replies byte for byte, along with
 * the lifetime of the connections that carried them. Each test talks to the server the fixture has
 * started on `port`, and reads pairing codes, open connections and deadlines straight from the
 * server object where HTTP does not expose them. Time comes from `serverClock`, which moves only
 * when a test advances it, so expiry is tested without waiting. Many requests go to paths that
 * have no route: a 404 then proves that the request got through framing and the gate, while 401 or
 * 403 means it was stopped earlier.
 */
#include <gtest/gtest.h>

#include <thread>

#include "control/ControlFixture.hpp"
#include "control/ControlRoutes.hpp"
#include "fixtures/LogCapture.hpp"

namespace tarvel {
namespace {

using controltest::Client;
using controltest::Reply;
using controltest::request;
using controltest::ServerFixture;

// Adds pairing and waiting helpers to the server fixture. The waits poll first because the server
// handles sockets on its own schedule, then compare once more so that a timeout prints the actual
// value. Their ASSERT leaves only the helper, not the calling test.
class ControlServerTest : public ServerFixture {
 protected:
  // Pairs through the API (from loopback) and returns the token.
  std::string pairOverHTTP(const std::string& id = "mac-1") {
    // EXPECT is used throughout this helper because gtest's ASSERT macros need a function
    // returning void, and this one returns the token.
    Client client(port);
    auto asked = client.request(request("POST", "/pair/request", R"({"name":"  Stage Mac  "})"));
    EXPECT_EQ(asked->body, R"({"ok":true,"seconds":120,"showing":true})");
    // The HTTP reply says only that a code is showing, so the code itself is taken from the server
    // object. It is looked up at the hand-moved clock's time, the same clock that lets it expire.
    auto code = server->pairing().currentCode(serverClock->now());
    EXPECT_TRUE(code);
    EXPECT_EQ(code->requestedBy, "Stage Mac");
    // The body is pasted together without JSON escaping, so `id` must not contain quotes or
    // backslashes.
    auto paired = client.request(request("POST", "/pair", R"({"code":")" + code->code + R"(","id":")" + id + "\"}"));
    EXPECT_EQ(paired->status, 200);
    return paired->json()["token"].get<std::string>();
  }

  void waitForDeadlines(const std::vector<double>& expected) {
    controltest::waitUntil([&] { return server->deadlinesForTesting() == expected; });
    ASSERT_EQ(server->deadlinesForTesting(), expected);
  }

  void waitForOpen(std::size_t count) {
    controltest::waitUntil([&] { return server->openConnections() == count; });
    ASSERT_EQ(server->openConnections(), count);
  }
};

TEST_F(ControlServerTest, HealthFromThisComputer) {
  Client client(port);
  auto reply = client.request(request("GET", "/health?probe=1"));
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->status, 200);
  // The head is compared in two pieces, before and after Content-Length, because that value varies
  // with the body. Header order and spelling are therefore fixed by this test.
  EXPECT_EQ(reply->head.substr(0, reply->head.find("\r\nContent-Length")),
            "HTTP/1.1 200 OK\r\nContent-Type: application/json");
  EXPECT_EQ(reply->head.substr(reply->head.find("\r\nCache-Control")),
            "\r\nCache-Control: no-store\r\nConnection: keep-alive");
  Json body = reply->json();
  EXPECT_EQ(body["authorized"], true);
  EXPECT_EQ(body["local"], true);
  EXPECT_EQ(body["pairing"], true);
  EXPECT_EQ(body["clock"], 1'700'000'000.0);
  EXPECT_EQ(body["host"], "test-host");
  EXPECT_TRUE(body["media"].is_object());
  EXPECT_TRUE(body["messages"].is_object());
  // Compact, with sorted keys at every level.
  EXPECT_EQ(reply->body, dumpCompact(body).value());
}

// Walks the order of the checks: the control header comes first (403), then a loopback request
// passes only with an acceptable Host and no Origin, and everything else needs a token (401). The
// two 401 texts tell apart a request with no token from one whose token is unknown.
TEST_F(ControlServerTest, TheGateInEveryBranch) {
  const std::string notPaired = R"({"error":"Not paired. Pair with Tarvel Display first.","needsPairing":true})";
  const std::string notAnyMore =
      R"({"error":"Not paired any more. Pair with Tarvel Display again.","needsPairing":true})";
  struct Case {
    std::string name, bytes;
    int status;
    std::string body;  // exact, when given
  };
  // Hosts with ports 51771 and 80 both pass, so the port is not compared, and `LocalHost` shows
  // that case is ignored. A foreign name is refused even from loopback, since a web page's own
  // domain can be made to resolve to 127.0.0.1. `127.0.0.1.evil.example` would slip through if the
  // host were matched by prefix only.
  const std::vector<Case> cases = {
      {"no control header, even on /health from loopback", "GET /health HTTP/1.1\r\n\r\n", 403,
       R"({"error":"missing the x-tarvel-display-control header"})"},
      {"loopback passes every path", request("GET", "/nothing"), 404, R"({"error":"no route for GET /nothing"})"},
      {"loopback, no host header", "GET /x HTTP/1.1\r\nX-Tarvel-Display-Control: 1\r\n\r\n", 404, ""},
      {"loopback, localhost with a port", request("GET", "/x", "", "Host: LocalHost:51771\r\n"), 404, ""},
      {"loopback, [::1]", request("GET", "/x", "", "Host: [::1]:51771\r\n"), 404, ""},
      {"loopback, 127.0.0.2", request("GET", "/x", "", "Host: 127.0.0.2\r\n"), 404, ""},
      {"loopback, own host name", request("GET", "/x", "", "Host: Display-Host:80\r\n"), 404, ""},
      {"loopback, a foreign host name", request("GET", "/x", "", "Host: evil.example\r\n"), 401, notPaired},
      {"loopback, a name that rebinds", request("GET", "/x", "", "Host: 127.0.0.1.evil.example\r\n"), 401, notPaired},
      {"loopback, with an origin", request("GET", "/x", "", "Origin: http://127.0.0.1\r\n"), 401, notPaired},
      {"loopback, foreign host, unknown token",
       request("GET", "/x", "", "Host: evil.example\r\nAuthorization: Bearer nope\r\n"), 401, notAnyMore},
      {"an open path with a query, foreign host", request("POST", "/pair/request?x=1", "", "Host: evil.example\r\n"),
       200, ""},
      {"HEAD of an open path is no route", "HEAD /health HTTP/1.1\r\nX-Tarvel-Display-Control: 1\r\n\r\n", 404, ""},
      {"a trailing slash is no route", request("GET", "/health/"), 404, R"({"error":"no route for GET /health/"})"},
  };
  Client client(port);  // one kept-alive connection carries every case
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const bool head = c.bytes.starts_with("HEAD");
    auto reply = client.request(c.bytes, head);
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->status, c.status);
    if (!c.body.empty()) {
      EXPECT_EQ(reply->body, c.body);
    }
    if (head) {
      EXPECT_EQ(reply->header("content-length"), "0");
    }
    // Refusals keep the connection too, as these requests announce no body; otherwise the next
    // case would have nothing to travel on.
    EXPECT_EQ(reply->header("connection"), "keep-alive");
  }
}

TEST_F(ControlServerTest, FromAnotherComputerATokenIsNeeded) {
  auto address = controltest::ownAddress();
  if (!address) GTEST_SKIP() << "this computer has no address but loopback";
  // Pairing runs over loopback, where no token is needed yet; the token is then used from the
  // computer's other address.
  const std::string token = pairOverHTTP();

  Client remote(*address, port);
  ASSERT_TRUE(remote.connected());
  // `/health` answers strangers as well, but leaves out `media` and `messages` until a valid token
  // comes with the request.
  auto health = remote.request(request("GET", "/health"))->json();
  EXPECT_EQ(health["authorized"], false);
  EXPECT_EQ(health["local"], false);
  EXPECT_FALSE(health.contains("media"));
  EXPECT_FALSE(health.contains("messages"));

  auto refused = remote.request(request("GET", "/layout"));
  EXPECT_EQ(refused->status, 401);
  EXPECT_EQ(refused->json()["error"], "Not paired. Pair with Tarvel Display first.");
  EXPECT_EQ(remote.request(request("GET", "/layout", "", "Authorization: Bearer wrong\r\n"))->json()["error"],
            "Not paired any more. Pair with Tarvel Display again.");
  const std::string bearer = "Authorization: Bearer " + token + "\r\n";
  // 404 instead of 401 shows that the token opened the gate.
  EXPECT_EQ(remote.request(request("GET", "/nothing", "", bearer))->status, 404);
  auto authorized = remote.request(request("GET", "/health", "", bearer))->json();
  EXPECT_EQ(authorized["authorized"], true);
  EXPECT_TRUE(authorized.contains("media"));

  // A refused request that announced a body closes; the body is never read as a request.
  auto withBody = remote.request(request("PUT", "/layout", "{}"));
  EXPECT_EQ(withBody->status, 401);
  EXPECT_EQ(withBody->header("connection"), "close");
  EXPECT_TRUE(remote.closedByServer());

  // Re-pairing the id refuses the old token.
  pairOverHTTP();
  Client again(*address, port);
  EXPECT_EQ(again.request(request("GET", "/layout", "", bearer))->json()["error"],
            "Not paired any more. Pair with Tarvel Display again.");
}

TEST_F(ControlServerTest, PairingOverHTTP) {
  Client client(port);
  struct Case {
    std::string body;
    int status;
    std::string reply;
  };
  // Must run before any code is requested: a well-formed attempt then gets the "no code showing"
  // answer, not the "wrong code" one.
  EXPECT_EQ(client.request(request("POST", "/pair", R"({"code":"123456","id":"a"})"))->body,
            R"({"error":"No pairing code is showing on Tarvel Display. Ask for one again."})");
  ASSERT_EQ(client.request(request("POST", "/pair/request"))->status, 200);
  // The request carried no name, so the fallback is used. The later `/pair` body has none either,
  // and the paired client ends up listed under this same fallback.
  EXPECT_EQ(server->pairing().currentCode(serverClock->now())->requestedBy, "Another Mac");
  // Kept before the bad attempts below, which must not use the code up: after three malformed
  // bodies and one wrong code it still pairs.
  const std::string code = server->pairing().currentCode(serverClock->now())->code;
  const std::vector<Case> cases = {
      {R"({"code":123456,"id":"a"})", 400, R"({"error":"expected {\"code\", \"id\", \"name\"}"})"},
      {R"({"code":"123"})", 400, R"({"error":"expected {\"code\", \"id\", \"name\"}"})"},
      {"[", 400, ""},
      {R"({"code":"x","id":"a"})", 401, R"({"error":"That isn’t the code showing on Tarvel Display."})"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.body);
    auto reply = client.request(request("POST", "/pair", c.body));
    EXPECT_EQ(reply->status, c.status);
    if (!c.reply.empty()) {
      EXPECT_EQ(reply->body, c.reply);
    }
  }
  auto paired = client.request(request("POST", "/pair", R"({"code":")" + code + R"(","id":"a"})"));
  EXPECT_EQ(paired->status, 200);
  EXPECT_EQ(paired->json()["ok"], true);
  EXPECT_EQ(server->pairing().clients().at(0).name, "Another Mac");

  // A long name is cut to 60 characters.
  client.request(request("POST", "/pair/request", R"({"name":")" + std::string(100, 'n') + "\"}"));
  EXPECT_EQ(server->pairing().currentCode(serverClock->now())->requestedBy, std::string(60, 'n'));

  // Ran out 120 s later.
  serverClock->advance(120);
  Client later(port);  // the first one may have idled out on the advanced clock
  EXPECT_EQ(later.request(request("POST", "/pair", R"({"code":"1","id":"a"})"))->body,
            R"({"error":"That code ran out. Ask for a new one."})");
}

TEST_F(ControlServerTest, FramingKeepAliveAndClose) {
  {
    // A head in small pieces, then a body in pieces with the next request behind it.
    Client client(port);
    const std::string whole = request("POST", "/nothing", "0123456789") + request("GET", "/after");
    // The first 40 bytes go out one per send, so the server has to assemble the head across many
    // reads.
    for (char c : whole.substr(0, 40)) ASSERT_TRUE(client.send(std::string(1, c)));
    // Sends the rest of the first request together with the whole second one, but returns only the
    // first reply; the second is picked up by `reply()` below.
    auto first = client.request(whole.substr(40));
    EXPECT_EQ(first->body, R"({"error":"no route for POST /nothing"})");
    // The request that came behind it is answered with no further byte from the peer.
    EXPECT_EQ(client.reply()->body, R"({"error":"no route for GET /after"})");
    client.shutdownSending();
    EXPECT_TRUE(client.closedByServer());
  }
  // Requests after which the server must not read on: either the peer asked for a close or, as
  // HTTP/1.0, did not ask to stay, or the framing cannot be relied on. Each needs its own client,
  // and only the closing is checked, not the status.
  const std::pair<std::string, std::string> closing[] = {
      {"HTTP/1.0 without keep-alive", "GET /x HTTP/1.0\r\nX-Tarvel-Display-Control: 1\r\n\r\n"},
      {"two-word request line", "GET /x\r\nX-Tarvel-Display-Control: 1\r\n\r\n"},
      {"HTTP/1.1 with close", request("GET", "/x", "", "Connection: Close\r\n")},
      {"not HTTP", "GET\r\n\r\n"},
      {"not UTF-8", "GET /\xff HTTP/1.1\r\n\r\n"},
      {"negative length", request("POST", "/x", "", "Content-Length: -1\r\n")},
  };
  for (const auto& [name, bytes] : closing) {
    SCOPED_TRACE(name);
    Client client(port);
    auto reply = client.request(bytes);
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->header("connection"), "close");
    EXPECT_TRUE(client.closedByServer());
  }
  Client client(port);
  EXPECT_EQ(client.request("GET\r\n\r\n")->body, R"({"error":"not HTTP"})");
  Client http10(port);
  EXPECT_EQ(http10.request("GET /x HTTP/1.0\r\nConnection: keep-alive\r\nX-Tarvel-Display-Control: 1\r\n\r\n")
                ->header("connection"),
            "keep-alive");
  EXPECT_EQ(http10.request(request("GET", "/y"))->status, 404);  // still open
}

TEST_F(ControlServerTest, HeadAndBodyLimitsAtTheirBoundaries) {
  const std::string start = "GET /x HTTP/1.1\r\nX-Tarvel-Display-Control: 1\r\nX-Pad: ";
  {
    Client client(port);
    // Pads the unfinished head to exactly 65,536 bytes. The limit applies to what is waiting
    // without an empty line, so the four bytes that end the head may still take the total to
    // 65,540.
    ASSERT_TRUE(client.send(start + std::string(65'536 - start.size(), 'p')));
    ASSERT_TRUE(client.send("\r\n\r\n"));  // 65,536 bytes waited; the empty line completes them
    EXPECT_EQ(client.reply()->status, 404);
  }
  {
    Client client(port);
    // One byte more is refused at once, although the empty line was never sent.
    auto reply = client.request(start + std::string(65'537 - start.size(), 'p'));
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->status, 431);
    EXPECT_EQ(reply->body, R"({"error":"headers too long"})");
    EXPECT_EQ(reply->header("connection"), "close");
    EXPECT_TRUE(client.closedByServer());
  }
  {
    Client client(port);
    // One byte over 16 × 1024 × 1024. The refusal rests on the declared length alone, as no body
    // byte is sent.
    auto reply = client.request(request("POST", "/big", "", "Content-Length: 16777217\r\n"));
    EXPECT_EQ(reply->status, 413);
    EXPECT_EQ(reply->body, R"({"error":"bodies are at most 16 MB; media goes to PUT /media/<sha256>"})");
    EXPECT_TRUE(client.closedByServer());
  }
  {
    Client client(port);
    ASSERT_TRUE(client.send(request("POST", "/big", "", "Content-Length: 16777216\r\n")));
    ASSERT_TRUE(client.send(std::string(16'777'216, 'b')));
    auto reply = client.reply();
    EXPECT_EQ(reply->body, R"({"error":"no route for POST /big"})");
    // Staying open shows that the full 16 MB body was consumed and will not be taken for a next
    // request.
    EXPECT_EQ(reply->header("connection"), "keep-alive");
  }
}

TEST_F(ControlServerTest, IdleAndIncompleteHeadsAreClosedOnTheClock) {
  // Uptime starts at 1000.
  Client idle(port);
  ASSERT_EQ(idle.request(request("GET", "/x"))->status, 404);
  Client partial(port);
  ASSERT_EQ(partial.request(request("GET", "/x"))->status, 404);
  ASSERT_TRUE(partial.send("GET /y HTTP/1.1\r\n"));
  Client silent(port);
  // An answered connection has 20 s (1000 + 20), while a head begun or a connection that never
  // sent anything has 60 s (1000 + 60). The wait is essential before moving the clock: bytes the
  // server noticed only afterwards would get a later deadline.
  waitForDeadlines({1020, 1060, 1060});

  // Now 1019.5, half a second short of the first deadline. The answer below restarts the 20 s,
  // giving 1039.5.
  serverClock->advance(19.5);
  server->checkTimeouts();
  EXPECT_EQ(idle.request(request("GET", "/x"))->status, 404);  // still open; idling starts again
  waitForDeadlines({1039.5, 1060, 1060});
  // Now exactly 1039.5: a deadline that is reached, not just passed, closes the connection.
  serverClock->advance(20);
  server->checkTimeouts();
  EXPECT_TRUE(idle.closedByServer());

  // A head begun 39.5 s ago is not idling: finished, it is answered.
  ASSERT_TRUE(partial.send("X-Tarvel-Display-Control: 1\r\n\r\n"));
  EXPECT_EQ(partial.reply()->status, 404);
  // A new head begun at 1039.5 gets its own 60 s, hence 1099.5; `idle` has left the list and
  // `silent` still has 1060.
  ASSERT_TRUE(partial.send("GET /z HTTP/1.1\r\n"));
  waitForDeadlines({1060, 1099.5});
  serverClock->advance(20.5);
  server->checkTimeouts();
  EXPECT_TRUE(silent.closedByServer());  // nothing at all for 60 s after opening
  serverClock->advance(39.5);
  server->checkTimeouts();
  EXPECT_TRUE(partial.closedByServer()) << ::testing::PrintToString(server->deadlinesForTesting());
}

TEST_F(ControlServerTest, AtMost256ConnectionsOfStrangers) {
  fixtures::LogCapture log;
  // One connection from each of 256 addresses: nobody holds more than a newcomer would.
  std::vector<std::unique_ptr<Client>> clients;
  for (int i = 0; i < 256; ++i)
    clients.push_back(std::make_unique<Client>(
        "127.0.0.1", port, "127.0." + std::to_string(1 + i / 200) + "." + std::to_string(1 + i % 200)));
  waitForOpen(256);
  // Past them a newcomer is heard out only for a paired client's token: without one it is closed
  // unanswered.
  Client extra("127.0.0.1", port, "127.0.3.1");
  EXPECT_FALSE(extra.request(request("GET", "/health")));
  Client another("127.0.0.1", port, "127.0.3.2");
  EXPECT_FALSE(another.request(request("GET", "/health")));
  // Two newcomers were closed but only one line is logged, so a flood of connections does not
  // flood the log.
  EXPECT_EQ(log.count("the control API has 256 connections open; closed a further one"), 1);
  ASSERT_EQ(clients.back()->request(request("GET", "/health"))->status, 200);
  // This computer is never among them.
  Client local(port);
  EXPECT_EQ(local.request(request("GET", "/x"))->status, 404);
  clients.front().reset();
  // The count is 256 again because `local` is still open: 255 strangers plus this one. Waiting
  // here matters, since `next` would be turned away if it arrived before the server noticed the
  // freed place.
  waitForOpen(256);
  Client next("127.0.0.1", port, "127.0.3.3");
  EXPECT_EQ(next.request(request("GET", "/health"))->status, 200);
}

// The fixture's own server already holds `port`, so the second one fails to bind. `start()` still
// returns normally, and the failure shows in `isReady()`, a listening port of 0, `lastError()` and
// one log line with the same text.
TEST_F(ControlServerTest, APortAlreadyTakenIsReportedNotFatal) {
  fixtures::LogCapture log;
  ControlServer::Options options = serverOptions();
  options.port = port;
  ControlServer second(engine, options);
  second.start();
  EXPECT_FALSE(second.isReady());
  EXPECT_EQ(second.listeningPort(), 0);
  ASSERT_TRUE(second.lastError());
  EXPECT_NE(second.lastError()->find("Address already in use"), std::string::npos);
  EXPECT_EQ(log.count("control API could not start: " + *second.lastError()), 1);
}

TEST_F(ControlServerTest, AnnouncingWithoutAnAvahiDaemonIsOneLine) {
  fixtures::LogCapture log;
  ControlServer::Options options = serverOptions();
  options.advertise = true;
  ControlServer announced(engine, options);
  announced.start();
  EXPECT_TRUE(announced.isReady());
  Client client(announced.listeningPort());
  EXPECT_EQ(client.request(request("GET", "/x"))->status, 404);
  int avahiLines = 0;
  for (const auto& line : log.lines()) avahiLines += line.message.find("announced") != std::string::npos;
  // An upper bound, so no line at all passes too; what matters is that announcing neither stops
  // the server from answering nor fills the log.
  EXPECT_LE(avahiLines, 1);
}

TEST_F(ControlServerTest, SecretsAreNeverLogged) {
  // Capturing starts before pairing, so lines written while the token is issued are searched as
  // well.
  fixtures::LogCapture log;
  const std::string token = pairOverHTTP();
  Client client(port);
  // The first code was spent by pairing, so another is requested to have a live one to search for.
  // The valid token and the failed attempt below then exercise both the accepting and the refusing
  // path.
  client.request(request("POST", "/pair/request"));
  const std::string code = server->pairing().currentCode(serverClock->now())->code;
  client.request(request("GET", "/health", "", "Authorization: Bearer " + token + "\r\n"));
  client.request(request("POST", "/pair", R"({"code":"000000","id":"x"})"));
  for (const auto& line : log.lines()) {
    EXPECT_EQ(line.message.find(token), std::string::npos) << line.message;
    EXPECT_EQ(line.message.find(code), std::string::npos) << line.message;
    EXPECT_EQ(line.message.find("Bearer"), std::string::npos) << line.message;
  }
  EXPECT_EQ(log.count("paired with "), 0);  // pairOverHTTP's name is given: no empty-name line
}

}  // namespace
}  // namespace tarvel
