// Replies to paired computers that readers have not taken yet: the facts text is one text however
// many read it, each computer's unsent replies are bounded, and so are all of theirs together,
// past which the computer is told to ask again. Real sockets; readers that never read hold their
// replies in the server (a small send buffer keeps the kernel from taking them).
#include <gtest/gtest.h>
#include <sys/socket.h>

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

constexpr std::size_t kFactBytes = 1'000'000;
constexpr const char* kComputerFull =
    "Tarvel Display is still sending your computer as many reply bytes as it holds for one; ask again once they are "
    "in.";
constexpr const char* kAllFull =
    "Tarvel Display is still sending paired computers as many reply bytes as it holds at once; ask again shortly.";

class SharedRepliesTest : public PeerFixture {
 protected:
  void SetUp() override {
    PeerFixture::SetUp();
    limits.peerSendBufferBytes = 65'536;
    limits.replyBytesPerClient = 1'500'000;
    limits.replyBytesTotal = 2'500'000;
    restart();
  }

  // One fact of a million bytes, from this computer: a new facts text each time.
  void putFacts(char letter) {
    Client local(port);
    const std::string facts =
        Json{{"source", "lyrics"}, {"values", {{"lyrics", std::string(kFactBytes, letter)}}}}.dump();
    ASSERT_EQ(local.request(request("PUT", "/info", facts))->status, 200);
  }

  std::string bearer(const std::string& id) {
    auto paired = pairingReplyFromHere(id);
    EXPECT_TRUE(paired && paired->status == 200);
    return "Authorization: Bearer " + (paired ? paired->json()["token"].get<std::string>() : std::string()) + "\r\n";
  }

  // Asks for the facts from 127.0.0.`last` and reads no more than the reply's status line.
  std::unique_ptr<Client> reader(int last, const std::string& bearer) {
    auto client = fromElsewhere(port, last);
    int small = 65'536;  // with the server's send buffer, far less than a reply
    setsockopt(client->fd(), SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
    EXPECT_TRUE(client->send(request("GET", "/info", "", bearer)));
    EXPECT_TRUE(client->fill(12));
    return client;
  }
  static int status(Client& client) { return std::stoi(client.buffered().substr(9, 3)); }
};

TEST_F(SharedRepliesTest, ReadersOfOneTextAreBoundedByComputerAndAllTogether) {
  struct Case {
    std::string name;
    bool oneComputer;  // every reader shows one computer's token
    bool newFacts;     // the facts change before each reader, so no two share a text
    std::vector<int> statuses;
    const char* refusal;
  };
  const std::vector<Case> cases = {
      // Two million bytes are past one computer's 1.5 million.
      {"one computer's readers", true, false, {200, 200, 503}, kComputerFull},
      // One text, counted once for all of them, however many computers read it.
      {"many computers, one text", false, false, {200, 200, 200, 200, 200}, nullptr},
      // Three texts held at once are past the 2.5 million of all computers.
      {"many computers, a text each", false, true, {200, 200, 200, 503}, kAllFull},
  };
  int computers = 0;
  auto nextComputer = [&] { return bearer("mac-" + std::to_string(++computers)); };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    putFacts('a');
    const std::string one = nextComputer();
    std::vector<std::unique_ptr<Client>> readers;
    std::vector<std::string> bearers;
    for (std::size_t i = 0; i < c.statuses.size(); ++i) {
      if (c.newFacts && i > 0) putFacts(static_cast<char>('a' + i));
      bearers.push_back(c.oneComputer ? one : nextComputer());
      readers.push_back(reader(2 + int(i), bearers.back()));
      EXPECT_EQ(status(*readers.back()), c.statuses[i]) << i;
    }
    if (c.refusal) {
      auto refused = readers.back()->reply();
      ASSERT_TRUE(refused);
      EXPECT_EQ(refused->json()["error"], c.refusal);
      // The first reader takes its whole reply, the facts as they were when it asked, and asks
      // again; then the refused one is answered too.
      auto whole = readers.front()->reply();
      ASSERT_TRUE(whole);
      EXPECT_EQ(whole->json()["lyrics"], std::string(kFactBytes, 'a'));
      EXPECT_EQ(readers.front()->request(request("GET", "/layout", "", bearers.front()))->status, 200);
      EXPECT_EQ(readers.back()->request(request("GET", "/layout", "", bearers.back()))->status, 200);
    }
    readers.clear();
    ASSERT_TRUE(controltest::waitUntil([&] { return server->unsentReplyBytes() == 0; }));
  }
}

}  // namespace
}  // namespace tarvel
