// The control API against the usual attacks, each against the real server on loopback: token
// reuse after forgetting, path traversal in the routes that take a name, header injection,
// WebSocket frames with impossible lengths, and what the log keeps of a sender's text. (The gate's
// branches, DNS rebinding, the size limits and stalled heads are in ControlServerTest; slow and
// greedy peers in ShowSafetyTest.)
#include <gtest/gtest.h>

#include <algorithm>

#include "control/ControlFixture.hpp"
#include "control/ControlRoutes.hpp"
#include "control/EventStream.hpp"
#include "fixtures/LogCapture.hpp"

namespace tarvel {
namespace {

using controltest::Client;
using controltest::request;
using controltest::ServerFixture;

class ControlAttackTest : public ServerFixture {
 protected:
  std::string pairAs(const std::string& id, const std::string& name = "Stage Mac") {
    Client client(port);
    client.request(request("POST", "/pair/request"));
    auto code = server->pairing().currentCode(serverClock->now());
    EXPECT_TRUE(code);
    auto paired =
        client.request(request("POST", "/pair", Json{{"code", code->code}, {"id", id}, {"name", name}}.dump()));
    EXPECT_EQ(paired->status, 200);
    return paired->json()["token"].get<std::string>();
  }

  // Every file under the test folder, so a request can be shown to have written nothing.
  std::vector<std::filesystem::path> files() const {
    std::vector<std::filesystem::path> out;
    for (const auto& entry : std::filesystem::recursive_directory_iterator(folder.path()))
      if (entry.is_regular_file()) out.push_back(entry.path());
    std::sort(out.begin(), out.end());
    return out;
  }
};

TEST_F(ControlAttackTest, AForgottenTokenIsRefused) {
  const std::string token = pairAs("mac-1");
  // A foreign Host makes loopback count as another computer, so the token is what lets it in.
  const std::string asRemote = "Host: display.example\r\nAuthorization: Bearer " + token + "\r\n";
  Client client(port);
  EXPECT_EQ(client.request(request("GET", "/layout", "", asRemote))->status, 200);
  server->pairing().forget("mac-1");
  // Its open connection goes at once; a new one is refused.
  EXPECT_TRUE(client.closedByServer());
  Client next(port);
  auto refused = next.request(request("GET", "/layout", "", asRemote));
  ASSERT_TRUE(refused);
  EXPECT_EQ(refused->status, 401);
  EXPECT_EQ(refused->json()["error"], "Not paired any more. Pair with Tarvel Display again.");
  // Pairing the same id again gives a new token; the forgotten one stays refused.
  const std::string again = pairAs("mac-1");
  EXPECT_NE(again, token);
  EXPECT_EQ(next.request(request("GET", "/layout", "", asRemote))->status, 401);
}

TEST_F(ControlAttackTest, NamesNeverReachOutsideTheirFolder) {
  ASSERT_EQ(Client(port).request(request("GET", "/layout"))->status, 200);
  pairAs("mac-1");  // pairing.json exists and must survive every request below
  const auto before = files();
  ASSERT_TRUE(std::filesystem::exists(folder.path() / "state" / "pairing.json"));
  struct Case {
    std::string method, path;
    int status;
  };
  const std::vector<Case> cases = {
      {"PUT", "/media/../state/pairing.json", 400},
      {"PUT", "/media/..%2Fstate%2Fpairing.json", 400},
      {"PUT", "/media/%2e%2e%2f%2e%2e%2fescape", 400},
      {"PUT", "/media/" + std::string(64, 'a') + "/../../escape", 400},
      {"PUT", "/media/" + std::string(64, 'A'), 400},
      {"DELETE", "/media/../state/pairing.json", 400},
      {"DELETE", "/media/..%2Fstate%2Fpairing.json", 400},
      {"DELETE", "/media/" + std::string(63, 'a') + "/", 400},
      {"HEAD", "/media/../state/pairing.json", 400},
      {"GET", "/preview/..%2F..%2Fstate%2Fpairing.json", 404},
      {"GET", "/preview/../../state/pairing.json", 404},
      {"GET", "/preview/%00", 404},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.method + " " + c.path);
    Client client(port);
    const bool head = c.method == "HEAD";
    auto reply = client.request(request(c.method, c.path, c.method == "PUT" ? "bytes" : ""), head);
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->status, c.status);
  }
  EXPECT_EQ(files(), before);
}

TEST_F(ControlAttackTest, RequestTextNeverBecomesAHeader) {
  const std::vector<std::string> attempts = {
      request("GET", "/preview/%0D%0ASet-Cookie:%20x=1"),
      request("GET", "/nothing%0d%0aSet-Cookie:x"),
      "GET /nothing\r\nSet-Cookie: x HTTP/1.1\r\nX-Tarvel-Display-Control: 1\r\n\r\n",
      request("GET", "/nothing", "", "X-A: b\rSet-Cookie: x\r\n"),
  };
  for (const std::string& bytes : attempts) {
    SCOPED_TRACE(bytes);
    Client client(port);
    auto reply = client.request(bytes);
    ASSERT_TRUE(reply);
    // Exactly the status line and the four fixed headers.
    EXPECT_EQ(std::count(reply->head.begin(), reply->head.end(), '\n'), 4);
    EXPECT_EQ(reply->header("set-cookie"), "");
    EXPECT_TRUE(reply->json().is_object());
  }
}

TEST_F(ControlAttackTest, WebSocketFramesWithImpossibleLengthsEndTheListener) {
  const std::string upgrade =
      "GET /events HTTP/1.1\r\nX-Tarvel-Display-Control: 1\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
      "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n\r\n";
  // Closed at the header: waiting for such a frame would only fill the buffer.
  struct Case {
    std::string name;
    std::string header;
  };
  const std::vector<Case> cases = {
      {"a 64-bit length with its top bit set", std::string("\x81\xFF\x80\0\0\0\0\0\0\0", 10) + "mask"},
      {"a length of a terabyte", std::string("\x81\xFF\0\0\x01\0\0\0\0\0", 10) + "mask"},
      {"a length of 2^63-1", std::string("\x81\xFF\x7F\xFF\xFF\xFF\xFF\xFF\xFF\xFF", 10) + "mask"},
      {"a payload of 1 MiB, more than a client may keep unparsed with its header",
       std::string("\x81\xFF\0\0\0\0\0\x10\0\0", 10) + "mask"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Client client(port);
    ASSERT_TRUE(client.send(upgrade));
    ASSERT_EQ(client.reply(true)->status, 101);
    ASSERT_TRUE(client.send(c.header));
    controltest::waitUntil([&] { return server->routes().eventListeners() == 0; });
    EXPECT_EQ(server->routes().eventListeners(), 0u);
  }
}

TEST_F(ControlAttackTest, TheLogKeepsASendersTextOnOneLine) {
  fixtures::LogCapture log;
  pairAs("mac-1", "Stage\nfake: paired with Admin\r");
  EXPECT_EQ(log.count("paired with Stage\\x0Afake: paired with Admin\\x0D"), 1);
  for (const auto& line : log.lines()) EXPECT_EQ(line.message.find_first_of("\r\n"), std::string::npos);
}

}  // namespace
}  // namespace tarvel
