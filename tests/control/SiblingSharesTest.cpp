// What paired siblings may hold at once (unsent reply bytes, event-stream places, the body budget)
// is shared out by computer. Replies that readers have not taken yet: the facts text is one text
// however many read it, each computer's unsent replies are bounded and so are all of theirs
// together, past which a computer is told to ask again for a large reply only: a sibling's own
// slow readers never hold back its changes or its small reads. One computer paired under many
// client ids (an app reinstalled again and again) takes one computer's share, so it never shuts
// another sibling out. Real sockets: 127.0.0.2 is the computer under many ids, 127.0.0.9 another
// sibling; readers that never read hold their replies in the server (a small send buffer keeps the
// kernel from taking them). Bodies: slow uploads hold the budget of large ones, never a change.
#include <gtest/gtest.h>
#include <sys/socket.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "control/PeerFixture.hpp"

namespace tarvel {
namespace {

using controltest::Client;
using controltest::fromElsewhere;
using controltest::kUpgradeHeaders;
using controltest::PeerFixture;
using controltest::request;

constexpr std::size_t kFactBytes = 1'000'000;
constexpr int kCrowd = 2;    // one computer, under many client ids
constexpr int kSibling = 9;  // another sibling
constexpr const char* kComputerFull =
    "Tarvel Display is still sending your computer as many reply bytes as it holds for one; ask again once they are "
    "in.";
constexpr const char* kAllFull =
    "Tarvel Display is still sending paired computers as many reply bytes as it holds at once; ask again shortly.";
constexpr const char* kComputerBodies =
    "Tarvel Display is reading as many request bodies from your computer as it takes from one; send this again once "
    "they are in.";
constexpr const char* kAllBodies =
    "Tarvel Display is reading as many request bodies as it holds at once; send this again shortly.";
const std::string kLayout =
    R"({"version":1,"revision":7,"canvases":[{"id":"wall","name":"Wall","size":{"width":16,"height":8}}],"outputs":[]})";

// What a sibling sends during a show: its changes, and reads whose replies are a few hundred bytes.
struct Ask {
  std::string method, path, body;
};
const std::vector<Ask> kChangesAndSmallReads = {
    {"PUT", "/layout", kLayout},
    {"PUT", "/look", R"({"source":"lights","name":"Red","layers":[]})"},
    {"POST", "/message", R"({"text":"Five minutes","by":"Stage"})"},
    {"PUT", "/info", R"({"source":"cues","values":{"cue":"12"}})"},
    {"GET", "/layout", ""},
    {"GET", "/message", ""},
};

class SiblingSharesTest : public PeerFixture {
 protected:
  void SetUp() override {
    PeerFixture::SetUp();
    limits.peerSendBufferBytes = 65'536;
    limits.replyBytesPerComputer = 1'500'000;
    limits.replyBytesTotal = 2'500'000;
    limits.largeReplyBytes = 4'096;
    limits.eventListeners = 4;
    limits.eventListenersPerComputer = 2;
    limits.bodyBytes = 2'000'000;  // the facts this computer sends
    limits.bufferedBodiesBytes = 6'000'000;
    limits.peerBodiesBytes = 2'000'000;
    limits.uploadStallSeconds = 30;  // a body being read waits until 1030, a fresh connection until 1060
    restart();
  }

  // Client ids of one computer, each paired in turn.
  std::vector<std::string> bearers(int count) {
    std::vector<std::string> out;
    for (int i = 0; i < count; ++i) out.push_back(bearerFromHere("reinstalled-" + std::to_string(++paired_)));
    return out;
  }

  // One fact of a million bytes, from this computer: a new facts text each time.
  void putFacts(char letter) {
    Client local(port);
    const std::string facts =
        Json{{"source", "lyrics"}, {"values", {{"lyrics", std::string(kFactBytes, letter)}}}}.dump();
    ASSERT_EQ(local.request(request("PUT", "/info", facts))->status, 200);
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
  // Opens an event listener; it stays open in the client when it was let in.
  std::unique_ptr<Client> listener(int last, const std::string& bearer) {
    auto client = fromElsewhere(port, last);
    EXPECT_TRUE(client->send(request("GET", "/events", "", bearer + kUpgradeHeaders)));
    EXPECT_TRUE(client->fill(12));
    return client;
  }
  // Announces a body of the whole per-computer share and sends none of it: the share stays held
  // until the body's deadline. Answered at once only when refused.
  std::unique_ptr<Client> trickler(int last, const std::string& bearer) {
    auto client = fromElsewhere(port, last);
    EXPECT_TRUE(client->send(
        request("POST", "/message", "", bearer + "Content-Length: " + std::to_string(limits.peerBodiesBytes) + "\r\n") +
        "{"));
    return client;
  }
  static int status(Client& client) { return std::stoi(client.buffered().substr(9, 3)); }

  // The statuses a sibling's changes and small reads get, each on a connection of its own.
  std::vector<int> answers(int last, const std::string& bearer) {
    std::vector<int> out;
    for (const Ask& ask : kChangesAndSmallReads) {
      auto reply = fromElsewhere(port, last)->request(request(ask.method, ask.path, ask.body, bearer));
      out.push_back(reply ? reply->status : 0);
    }
    return out;
  }
  const std::vector<int> allAnswered = std::vector<int>(kChangesAndSmallReads.size(), 200);

  int paired_ = 0;
};

TEST_F(SiblingSharesTest, ReadersOfOneTextAreBoundedByComputerAndAllTogether) {
  struct Case {
    std::string name;
    bool oneComputer;  // every reader shows one computer's token
    bool newFacts;     // the facts change before each reader, so no two share a text
    std::vector<int> statuses;
    const char* refusal;
  };
  const std::vector<Case> cases = {
      // One text, counted once for the computer however many of its readers hold it.
      {"one computer's readers, one text", true, false, {200, 200, 200, 200}, nullptr},
      // Two million bytes are past one computer's 1.5 million.
      {"one computer's readers, a text each", true, true, {200, 200, 503}, kComputerFull},
      // One text, counted once for all of them, however many computers read it.
      {"many computers, one text", false, false, {200, 200, 200, 200, 200}, nullptr},
      // Three texts held at once are past the 2.5 million of all computers.
      {"many computers, a text each", false, true, {200, 200, 200, 503}, kAllFull},
  };
  int computers = 0;
  auto nextComputer = [&] { return bearerFromHere("mac-" + std::to_string(++computers)); };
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

TEST_F(SiblingSharesTest, ASiblingsOwnSlowReadersHoldBackOnlyItsNewLargeReads) {
  const std::string mine = bearerFromHere("mac");
  std::vector<std::unique_ptr<Client>> readers;
  for (char letter : {'a', 'b'}) {
    putFacts(letter);
    readers.push_back(reader(kSibling, mine));
    EXPECT_EQ(status(*readers.back()), 200);
  }
  // Two million bytes held: past its million and a half. Reading the text it already holds adds
  // nothing; its changes and small reads go as ever.
  auto again = reader(kSibling, mine);
  EXPECT_EQ(status(*again), 200);
  EXPECT_EQ(answers(kSibling, mine), allAnswered);
  // Its PUT /info made new facts: a reader of them would hold a million bytes more.
  auto refused = reader(kSibling, mine);
  ASSERT_EQ(status(*refused), 503);
  EXPECT_EQ(refused->reply()->json()["error"], kComputerFull);
  EXPECT_TRUE(controltest::waitUntil([&] { return server->unsentReplyBytes() <= 2 * kFactBytes + 8'192; }))
      << server->unsentReplyBytes();
  // Once a reader has taken its reply, the next large read goes out.
  ASSERT_TRUE(readers.front()->reply());
  ASSERT_TRUE(controltest::waitUntil([&] { return server->unsentReplyBytes() < kFactBytes + 8'192; }));
  EXPECT_EQ(refused->request(request("GET", "/info", "", mine))->status, 200);
}

TEST_F(SiblingSharesTest, OneComputerUnderManyClientIdsTakesOneComputersShare) {
  struct Case {
    std::string what;
    int clientIds;
    // Makes the computer under its client ids hold what it can; the statuses it got, one per try.
    std::function<std::vector<int>(const std::vector<std::string>&, std::vector<std::unique_ptr<Client>>&)> crowd;
    std::vector<int> crowdStatuses;
    // What the other sibling gets of the same kind once the computer holds its share, besides its
    // changes and small reads.
    std::function<int(const std::string&, std::vector<std::unique_ptr<Client>>&)> sibling;
    int siblingStatus;
  };
  const std::vector<Case> cases = {
      {"readers of five versions of the facts under three ids",
       3,
       [&](const std::vector<std::string>& ids, std::vector<std::unique_ptr<Client>>& held) {
         std::vector<int> out;
         for (int i = 0; i < 5; ++i) {
           putFacts(static_cast<char>('a' + i));
           held.push_back(reader(kCrowd, ids[i % ids.size()]));
           out.push_back(status(*held.back()));
         }
         return out;
       },
       // Past its share after two: the rest wait, so all of them together stay under theirs.
       {200, 200, 503, 503, 503},
       [&](const std::string& bearer, std::vector<std::unique_ptr<Client>>&) {
         return fromElsewhere(port, kSibling)->request(request("GET", "/info", "", bearer))->status;
       },
       200},
      {"listeners under five ids",
       5,
       [&](const std::vector<std::string>& ids, std::vector<std::unique_ptr<Client>>& held) {
         std::vector<int> out;
         for (const std::string& id : ids) {
           held.push_back(listener(kCrowd, id));
           out.push_back(status(*held.back()));
         }
         return out;
       },
       {101, 101, 503, 503, 503},
       [&](const std::string& bearer, std::vector<std::unique_ptr<Client>>& held) {
         held.push_back(listener(kSibling, bearer));
         return status(*held.back());
       },
       101},
      {"bodies under four ids",
       4,
       [&](const std::vector<std::string>& ids, std::vector<std::unique_ptr<Client>>& held) {
         std::vector<int> out;
         for (const std::string& id : ids) {
           held.push_back(trickler(kCrowd, id));
           if (held.size() == 1) {
             waitForDeadlines({1030});  // its body is reserved, and read until then
             out.push_back(0);
           } else {
             auto refused = held.back()->reply();
             out.push_back(refused ? refused->status : 0);
           }
         }
         return out;
       },
       {0, 503, 503, 503},
       nullptr,  // its bodies are among its changes
       0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    restart();
    std::vector<std::unique_ptr<Client>> held;
    EXPECT_EQ(c.crowd(bearers(c.clientIds), held), c.crowdStatuses);
    const std::string other = bearerFromHere("another-mac");
    if (c.sibling) {
      EXPECT_EQ(c.sibling(other, held), c.siblingStatus);
    }
    EXPECT_EQ(answers(kSibling, other), allAnswered);
    // The crowd's two texts at most, once the replies the sibling took are counted out.
    EXPECT_TRUE(controltest::waitUntil([&] { return server->unsentReplyBytes() <= 2 * kFactBytes + 8'192; }))
        << server->unsentReplyBytes();
  }
}

// Three paired computers each upload a body of their whole share slowly, which fills the budget of
// all bodies. A change of a few kilobytes is never refused for them, neither another sibling's nor
// an uploading computer's own; a large body past either bound still is, in the same words.
TEST_F(SiblingSharesTest, SlowUploadsNeverRefuseASmallChange) {
  std::vector<std::unique_ptr<Client>> held;
  std::vector<std::string> uploaders;
  for (int last : {3, 4, 5}) {
    uploaders.push_back(bearerFromHere("uploader-" + std::to_string(last)));
    held.push_back(trickler(last, uploaders.back()));
  }
  waitForDeadlines({1030, 1030, 1030});  // each share reserved: the budget of all is full
  const std::string other = bearerFromHere("another-mac");
  struct Case {
    const char* what;
    int last;
    std::string bearer;
    const char* largeRefused;
  };
  for (const Case& c : {Case{"another sibling", kSibling, other, kAllBodies},
                        Case{"an uploading computer", 3, uploaders.front(), kComputerBodies}}) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(answers(c.last, c.bearer), allAnswered);
    auto large = fromElsewhere(port, c.last);
    ASSERT_TRUE(large->send(request("PUT", "/layout", "",
                                    c.bearer + "Content-Length: " + std::to_string(limits.largeBodyBytes) + "\r\n")));
    auto refused = large->reply();
    ASSERT_TRUE(refused);
    EXPECT_EQ(refused->status, 503);
    EXPECT_EQ(refused->json()["error"], c.largeRefused);
  }
}

}  // namespace
}  // namespace tarvel
