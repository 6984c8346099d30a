// The control API against peers that hold on to it or ask too much of it: request deadlines and the
// upload rate, address slots, the body budget, JSON that costs more than its bytes, a route that
// throws, pairing per peer, names that are one character of a thousand marks, senders' long names and
// ids, keep lists from too many sources, event listeners that don't read (alone and together), and a
// pairing that can't be saved. Peers "on another address" connect from 127.0.0.2
// and on, which the fixture's server does not count as this computer.
#include <gtest/gtest.h>

#include <new>

#include "control/ControlRoutes.hpp"
#include "control/PeerFixture.hpp"
#include "engine/EngineLimits.hpp"
#include "fixtures/LogCapture.hpp"
#include "model/ScreenInfo.hpp"

namespace tarvel {
namespace {

using controltest::Client;
using controltest::fromElsewhere;
using controltest::PeerFixture;
using controltest::request;
using controltest::waitUntil;

class ShowSafetyTest : public PeerFixture {
 protected:
  ControlServer::Options serverOptions() override {
    ControlServer::Options options = PeerFixture::serverOptions();
    options.checkForUpdates = checkForUpdates;
    return options;
  }

  std::function<void()> checkForUpdates;
};

// --- Slow peers ----------------------------------------------------------------------------------

TEST_F(ShowSafetyTest, ARequestHasOneDeadlineFromItsFirstByteWhateverItsBodyDoes) {
  // Uptime starts at 1000. A body dripped a byte at a time never buys more time.
  limits.bodyBytesPerSecond = 100;   // 100 bytes announced: one more second
  limits.uploadStallSeconds = 1000;  // the request's deadline runs out here, not the minimum rate
  restart();
  auto slow = fromElsewhere(port);
  serverClock->advance(5);  // connected at 1000, its head begins at 1005
  ASSERT_TRUE(slow->send(request("POST", "/pair", "", "Content-Length: 100\r\n") + "{"));
  waitForDeadlines({1066});
  for (int i = 0; i < 3; ++i) {
    serverClock->advance(20);
    ASSERT_TRUE(slow->send(" "));
    server->checkTimeouts();
  }
  serverClock->advance(2);  // 1067
  server->checkTimeouts();
  EXPECT_TRUE(slow->closedByServer());

  // A head that stops half-way has the same deadline; one that completes in time is answered.
  auto partial = fromElsewhere(port);
  ASSERT_TRUE(partial->send("GET /health HTTP/1.1\r\n"));
  waitForDeadlines({1127});
  serverClock->advance(59);
  server->checkTimeouts();
  EXPECT_EQ(partial->request("X-Tarvel-Display-Control: 1\r\n\r\n")->status, 200);
}

TEST_F(ShowSafetyTest, AnUploadSlowerThanTheMinimumRateIsCutOff) {
  limits.uploadBytesPerSecond = 1;
  restart();
  const std::string head = "PUT /media/" + std::string(64, 'e') +
                           " HTTP/1.1\r\nX-Tarvel-Display-Control: 1\r\nContent-Type: image/png\r\n"
                           "Content-Length: 1000\r\n\r\n";
  // The disk catching up starts the rate afresh, so each step waits for the bytes to be written.
  auto written = [&](std::uintmax_t bytes) {
    return waitUntil([&] {
      std::uintmax_t sum = 0;
      std::error_code ignored;
      for (auto& entry : std::filesystem::directory_iterator(folder / "Media" / ".incoming", ignored))
        sum += entry.is_regular_file() ? entry.file_size() : 0;
      return sum == bytes;
    });
  };
  Client upload(port);
  ASSERT_TRUE(upload.send(head + std::string(10, 'x')));
  ASSERT_TRUE(written(10));
  waitForDeadlines({1060});
  // Each byte buys a second: bytes a minute apart run out of time long before the upload ends.
  serverClock->advance(50);
  ASSERT_TRUE(upload.send("y"));
  waitForDeadlines({1061});
  serverClock->advance(11);
  server->checkTimeouts();
  EXPECT_TRUE(upload.closedByServer());

  // At the rate or faster the deadline keeps ahead, never more than the stall time from now.
  Client steady(port);
  ASSERT_TRUE(steady.send(head + std::string(10, 'x')));
  ASSERT_TRUE(written(10));  // the cut-off upload has left nothing
  waitForDeadlines({1121});
  ASSERT_TRUE(steady.send(std::string(100, 'z')));
  waitForDeadlines({1121});
}

TEST_F(ShowSafetyTest, OnePeerNeverTakesEverySlot) {
  fixtures::LogCapture log;
  limits.connectionsPerAddress = 3;
  limits.strangerConnections = 6;
  restart();
  // A token gives its connection's slot back: the peer's strangers still have all of theirs.
  const std::string bearer = bearerFromHere();
  std::vector<std::unique_ptr<Client>> held;
  for (int i = 0; i < 3; ++i) {
    held.push_back(fromElsewhere(port, 5));
    EXPECT_EQ(held.back()->request(request("GET", "/layout", "", bearer))->status, 200);
  }
  for (int i = 0; i < 3; ++i) {
    held.push_back(fromElsewhere(port, 5));
    EXPECT_EQ(held.back()->request(request("GET", "/health"))->status, 200);
  }
  auto beyond = fromElsewhere(port, 5);
  EXPECT_TRUE(beyond->closedByServer());
  // The line is logged on the server's thread just after the close the client saw.
  EXPECT_TRUE(
      log.waitFor("the control API has 3 connections open from 127.0.0.5 without a token; closed a further one"));
  EXPECT_EQ(log.count("the control API has 3 connections open from 127.0.0.5 without a token; closed a further one"),
            1);

  // A peer that holds its slots: a further connection is closed at once.
  std::vector<std::unique_ptr<Client>> slow;
  for (int i = 0; i < 3; ++i) slow.push_back(fromElsewhere(port, 2));
  auto fourth = fromElsewhere(port, 2);
  EXPECT_TRUE(fourth->closedByServer());

  // This computer is served whatever strangers hold.
  std::vector<std::unique_ptr<Client>> local;
  for (int i = 0; i < 8; ++i) {
    local.push_back(std::make_unique<Client>(port));
    EXPECT_EQ(local.back()->request(request("GET", "/layout"))->status, 200);
  }

  // All six taken by two peers holding three each: a newcomer holding none takes at once the
  // place of the one waiting longest of a peer holding most (answered at 1000; the slow ones
  // opened at 1000 too, but later). Waiting out the give-way time is for peers at their share.
  auto newcomer = fromElsewhere(port, 3);
  EXPECT_EQ(newcomer->request(request("GET", "/health"))->status, 200);
  EXPECT_TRUE(held[3]->closedByServer());
}

// --- Bodies --------------------------------------------------------------------------------------

TEST_F(ShowSafetyTest, BodiesAreBoundedBeforeTheyAreBuffered) {
  limits.bodyBytes = 1000;
  limits.bufferedBodiesBytes = 1000;
  limits.largeBodyBytes = 600;  // the bodies below are the large ones
  limits.bodyBytesPerSecond = 600;
  limits.uploadStallSeconds = 30;  // a body being read waits until 1030, a fresh connection until 1060
  restart();
  struct Case {
    std::string name;
    std::string bytes;
    std::string reply;
  };
  const std::vector<Case> cases = {
      {"an open route", request("POST", "/pair/request", "", "Content-Length: 8193\r\n"),
       R"({"error":"bodies on /pair/request are at most 8 KB"})"},
      {"any other route", request("PUT", "/layout", "", "Content-Length: 1001\r\n"),
       R"({"error":"bodies are at most 1000 bytes; media goes to PUT /media/<sha256>"})"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Client client(port);
    auto reply = client.request(c.bytes);
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->status, 413);
    EXPECT_EQ(reply->body, c.reply);
    EXPECT_TRUE(client.closedByServer());
  }

  // Bodies being read from other computers share one budget: past it, 503 before a byte is kept.
  const std::string bearer = bearerFromHere();
  auto first = fromElsewhere(port, 2);
  ASSERT_TRUE(first->send(request("POST", "/nothing", "", bearer + "Content-Length: 600\r\n") + "{"));
  waitForDeadlines({1030});  // its head is read and its body reserved
  auto second = fromElsewhere(port, 3);
  auto refused = second->request(request("POST", "/nothing", "", bearer + "Content-Length: 600\r\n"));
  ASSERT_TRUE(refused);
  EXPECT_EQ(refused->status, 503);
  EXPECT_EQ(refused->json()["error"],
            "Tarvel Display is reading as many request bodies as it holds at once; send this again shortly.");
  EXPECT_TRUE(second->closedByServer());
  EXPECT_EQ(first->request(std::string(599, ' '))->status, 404);
  auto third = fromElsewhere(port, 3);
  EXPECT_EQ(third->request(request("POST", "/nothing", std::string(600, ' '), bearer))->status, 404);
}

TEST_F(ShowSafetyTest, OneComputersBodiesNeverTakeTheWholeBudget) {
  limits.bodyBytes = 1000;
  limits.bufferedBodiesBytes = 3000;
  limits.peerBodiesBytes = 1000;
  limits.largeBodyBytes = 1000;  // the bodies below are the large ones
  limits.uploadStallSeconds = 30;  // a body being read waits until 1030, a fresh connection until 1060
  restart();
  const std::string bearer = bearerFromHere();
  auto second = pairingReplyFromHere("mac-2");
  ASSERT_TRUE(second && second->status == 200);
  const std::string otherBearer = "Authorization: Bearer " + second->json()["token"].get<std::string>() + "\r\n";
  const std::string announced = request("POST", "/nothing", "", bearer + "Content-Length: 1000\r\n");
  // A paired sibling that trickles its bodies holds its share, and no more from any of its addresses.
  auto trickling = fromElsewhere(port, 2);
  ASSERT_TRUE(trickling->send(announced));
  waitForDeadlines({1030});
  for (int last : {2, 3, 4, 5}) {
    SCOPED_TRACE(last);
    auto refused = fromElsewhere(port, last)->request(announced);
    ASSERT_TRUE(refused);
    EXPECT_EQ(refused->status, 503);
    EXPECT_EQ(refused->json()["error"],
              "Tarvel Display is reading as many request bodies from your computer as it takes from one; send this "
              "again once they are in.");
  }
  // A stranger's share is its address's.
  const std::string pairing = request("POST", "/pair", "", "Content-Length: 1000\r\n");
  auto stranger = fromElsewhere(port, 7);
  ASSERT_TRUE(stranger->send(pairing));
  waitForDeadlines({1030, 1030});
  EXPECT_EQ(fromElsewhere(port, 7)->request(pairing)->json()["error"],
            "Tarvel Display is reading as many request bodies from your address as it takes from one; send this "
            "again once they are in.");
  // Another sibling's bodies are read meanwhile, from an address the first one also uses.
  EXPECT_EQ(fromElsewhere(port, 3)->request(request("POST", "/nothing", std::string(1000, ' '), otherBearer))->status,
            404);
  auto other = fromElsewhere(port, 3);
  ASSERT_TRUE(other->send(request("POST", "/nothing", "", otherBearer + "Content-Length: 1000\r\n")));
  waitForDeadlines({1030, 1030, 1030});
  // Past the whole budget, everyone but this computer waits.
  EXPECT_EQ(fromElsewhere(port, 8)->request(pairing)->json()["error"],
            "Tarvel Display is reading as many request bodies as it holds at once; send this again shortly.");
  Client local(port);
  EXPECT_EQ(local.request(request("POST", "/nothing", std::string(1000, ' ')))->status, 404);

  // Bodies keep the minimum rate: stalled, they give their budget back.
  serverClock->advance(30);
  server->checkTimeouts();
  EXPECT_TRUE(trickling->closedByServer());
  EXPECT_TRUE(other->closedByServer());
  EXPECT_EQ(fromElsewhere(port, 4)->request(request("POST", "/nothing", std::string(1000, ' '), bearer))->status, 404);
}

TEST_F(ShowSafetyTest, JsonIsCountedBeforeATreeOfItIsBuilt) {
  limits.jsonValues = 1000;
  restart();
  auto list = [](int values) {
    std::string out = "[";
    for (int i = 1; i < values; ++i) out += i == 1 ? "{}" : ",{}";
    return out + "]";
  };
  Client client(port);
  auto refused = client.request(request("PUT", "/samples", list(1001)));
  EXPECT_EQ(refused->status, 413);
  EXPECT_EQ(refused->body, R"({"error":"a request body holds at most 1000 JSON values"})");
  EXPECT_EQ(client.request(request("PUT", "/samples", list(1000)))->status, 200);
  // Text that stops being JSON is counted up to there, and its route says what it expected.
  EXPECT_EQ(client.request(request("PUT", "/samples", list(900) + std::string(200, ']')))->status, 400);
}

// --- Texts and lists that senders give -------------------------------------------------------------

TEST_F(ShowSafetyTest, SendersLongTextsAreCutOrRefusedWhereTheyAreRead) {
  Client c(port);
  const std::string huge(2 << 20, 'h');
  auto stranger = fromElsewhere(port);
  auto healthBytes = [&] {
    auto reply = stranger->request(request("GET", "/health"));
    EXPECT_EQ(reply->status, 200);
    return reply->body.size();
  };
  const std::size_t before = healthBytes();

  // Names are cut, and a claim is let go with the host it was made with.
  ASSERT_EQ(c.request(request("POST", "/claim", Json{{"app", "lights"}, {"host", huge}}.dump()))->status, 200);
  const Json layout = {
      {"revision", 3},
      {"canvases", {{{"id", "wall"}, {"name", huge}, {"size", {{"width", 8}, {"height", 8}}}}}},
      {"outputs", {{{"id", "out"}, {"name", huge}, {"device", {{"kind", "display"}, {"name", huge}}}}}},
      {"inputs", {{{"id", "in"}, {"name", huge}}}}};
  ASSERT_EQ(c.request(request("PUT", "/layout", layout.dump()))->status, 200);
  ASSERT_EQ(c.request(request("POST", "/message", Json{{"text", "Go"}, {"by", huge}}.dump()))->status, 200);
  EXPECT_LT(healthBytes(), before + 4096);
  EXPECT_LT(c.request(request("GET", "/layout"))->body.size(), 8192u);
  EXPECT_LT(c.request(request("GET", "/message"))->body.size(), 8192u);
  const DisplayHealth health = engine->health();
  ASSERT_TRUE(health.owner);
  // Compared whole but never printed whole: a failure would print megabytes.
  const std::string cut = std::string(EngineLimits::kNameCharacters, 'h') + "…";
  EXPECT_TRUE(health.owner->host == cut) << health.owner->host.size() << " bytes";
  EXPECT_TRUE(engine->layout().outputs.at(0).name == cut) << engine->layout().outputs.at(0).name.size() << " bytes";
  ASSERT_EQ(c.request(request("DELETE", "/claim", Json{{"app", "lights"}, {"host", huge}}.dump()))->status, 200);
  EXPECT_FALSE(engine->health().owner);

  // Ids are keys, so they are refused whole rather than cut into each other.
  const std::string longID(EngineLimits::kIdBytes + 1, 'i');
  struct Case {
    std::string name, method, path, body;
    int status;
    std::string sentence;
  };
  Json longOutput = layout;
  longOutput["outputs"][0]["id"] = longID;
  Json longSlice = layout;
  longSlice["outputs"][0]["slices"] = {{{"canvas", longID}}};
  const std::string refusedID = "…” is 1025 bytes long; Tarvel Display takes ids of at most 1024 bytes.";
  const std::vector<Case> cases = {
      {"output id", "PUT", "/layout", longOutput.dump(), 400, "The output id “"},
      {"slice's canvas", "PUT", "/layout", longSlice.dump(), 400, "The canvas id “"},
      {"sample point id", "PUT", "/samples", Json::array({{{"id", longID}, {"canvas", "wall"}}}).dump(), 400,
       "The sample point id “"},
      {"fact name", "PUT", "/info", Json{{"source", "lights"}, {"values", {{longID, "x"}}}}.dump(), 413,
       "The fact name “"},
      {"sender of facts", "PUT", "/info", Json{{"source", longID}, {"values", {{"a", "x"}}}}.dump(), 413,
       "The sender of facts “"},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    auto reply = c.request(request(k.method, k.path, k.body));
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->status, k.status);
    EXPECT_EQ(reply->json()["error"], k.sentence + std::string(40, 'i') + refusedID);
  }
  // Nothing of a refused layout was taken.
  EXPECT_EQ(engine->layout().outputs.at(0).id, "out");
  EXPECT_EQ(engine->layout().revision, 3);
}

TEST_F(ShowSafetyTest, KeepListsComeFromABoundedNumberOfSources) {
  Client c(port);
  auto keep = [&](const std::string& source) {
    // Lists that keep something: an empty one holds no place.
    return c.request(
        request("PUT", "/media/keep", Json{{"source", source}, {"hashes", {std::string(64, 'a')}}}.dump()));
  };
  for (std::size_t i = 0; i < EngineLimits::kMaxKeepSources; ++i)
    ASSERT_EQ(keep("source " + std::to_string(i))->status, 200);
  auto refused = keep("one more");
  EXPECT_EQ(refused->status, 400);
  EXPECT_EQ(refused->json()["error"],
            "Tarvel Display keeps media lists from at most 64 sources; send this list under a source name already in "
            "use.");
  EXPECT_EQ(keep("source 0")->status, 200);  // a source that has a list still sends it
  EXPECT_EQ(engine->mediaSummary().keepLists.size(), EngineLimits::kMaxKeepSources);
  EXPECT_FALSE(engine->mediaSummary().keepLists.contains("one more"));
}

// --- Failures inside a request ------------------------------------------------------------------

TEST_F(ShowSafetyTest, ARouteThatThrowsIsAnswered500AndTheServerGoesOn) {
  fixtures::LogCapture log;
  checkForUpdates = [] { throw std::bad_alloc(); };
  restart();
  Client client(port);
  for (int i = 0; i < 3; ++i) {
    auto reply = client.request(request("POST", "/update/check"));
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->status, 500);
    EXPECT_EQ(reply->json()["error"], "Tarvel Display couldn’t answer this request: std::bad_alloc");
  }
  EXPECT_EQ(client.request(request("GET", "/health"))->status, 200);
  EXPECT_EQ(log.count("a control route failed: std::bad_alloc"), 3);
}

// --- Event listeners -----------------------------------------------------------------------------

TEST_F(ShowSafetyTest, AListenerIsBoundedByBytesInFlight) {
  struct Case {
    std::string name;
    std::size_t listener;
    std::size_t all;
  };
  const std::vector<Case> cases = {
      {"its own bytes", 1 << 20, std::size_t(1) << 30},
      {"every listener's bytes", std::size_t(1) << 30, 1 << 20},
  };
  const std::string text(256 * 1024, 'w');
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fixtures::LogCapture log;
    limits.eventBytesInFlight = c.listener;
    limits.eventBytesInFlightTotal = c.all;
    restart();
    Client slow(port);
    int small = 4096;
    setsockopt(slow.fd(), SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
    ASSERT_EQ(slow.request("GET /events HTTP/1.1\r\nX-Tarvel-Display-Control: 1\r\nUpgrade: websocket\r\n"
                           "Connection: Upgrade\r\nSec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n\r\n",
                           true)
                  ->status,
              101);
    // The socket buffers take a few MB; past them, a few more events close the listener, far
    // below its 120 frames.
    int published = 0;
    while (published < 100 && log.count("an events listener fell behind; closing it") == 0) {
      ++published;
      engine->events().publishInfo(1000 + published,
                                   {{"big", ScreenInfoValue::decode(Json(text + std::to_string(published)))}});
    }
    EXPECT_EQ(log.count("an events listener fell behind; closing it"), 1);
    EXPECT_LT(published, 60);
    waitUntil([&] { return server->routes().eventListeners() == 0; });
    EXPECT_EQ(server->routes().eventListeners(), 0u);
  }
}

// --- Pairing -------------------------------------------------------------------------------------

TEST_F(ShowSafetyTest, WrongCodesLockOutOnlyThePeerThatSentThem) {
  auto stranger = fromElsewhere(port, 2);
  const std::string wrong = R"({"code":"0","id":"x"})";
  for (int round = 0; round < 2; ++round) {
    ASSERT_EQ(stranger->request(request("POST", "/pair/request"))->status, 200);
    for (int i = 0; i < 5; ++i) EXPECT_EQ(stranger->request(request("POST", "/pair", wrong))->status, 401);
  }
  // The stranger is told the truth: no code shows for it, and for how long.
  auto asked = stranger->request(request("POST", "/pair/request"));
  EXPECT_EQ(asked->status, 429);
  EXPECT_EQ(
      asked->body,
      R"({"error":"Too many wrong pairing codes came from this address. Try again in 10 minutes.","showing":false})");
  EXPECT_EQ(stranger->request(request("POST", "/pair", wrong))->status, 429);
  EXPECT_FALSE(server->pairing().currentCode(serverClock->now()));

  // Anyone else still pairs: this computer, and a sibling on another address.
  for (int last : {1, 3}) {
    SCOPED_TRACE(last);
    auto owner = fromElsewhere(port, last);
    auto shown = owner->request(request("POST", "/pair/request"));
    EXPECT_EQ(shown->body, R"({"ok":true,"seconds":120,"showing":true})");
    auto code = server->pairing().currentCode(serverClock->now());
    ASSERT_TRUE(code);
    EXPECT_EQ(owner->request(request("POST", "/pair", Json{{"code", code->code}, {"id", "mac"}}.dump()))->status, 200);
  }
  // Ten minutes on, the stranger may try again.
  serverClock->advance(600);
  EXPECT_EQ(fromElsewhere(port, 2)->request(request("POST", "/pair/request"))->status, 200);
}

TEST_F(ShowSafetyTest, CodeRequestsAreLimitedPerPeer) {
  auto busy = fromElsewhere(port, 2);
  for (int i = 0; i < limits.pairingRequestsPerPeer; ++i)
    EXPECT_EQ(busy->request(request("POST", "/pair/request"))->status, 200);
  auto refused = busy->request(request("POST", "/pair/request"));
  EXPECT_EQ(refused->status, 429);
  EXPECT_EQ(refused->json()["error"],
            "Pairing codes were asked for too often from this address. Try again in a minute.");
  EXPECT_EQ(fromElsewhere(port, 3)->request(request("POST", "/pair/request"))->status, 200);
  Client local(port);
  for (int i = 0; i <= limits.pairingRequestsPerPeer; ++i)
    EXPECT_EQ(local.request(request("POST", "/pair/request"))->status, 200);
  serverClock->advance(60);
  EXPECT_EQ(fromElsewhere(port, 2)->request(request("POST", "/pair/request"))->status, 200);
}

TEST_F(ShowSafetyTest, APairingNameIsBoundedInBytesAndMarks) {
  const std::string marks = [] {
    std::string out;
    for (int i = 0; i < 3000; ++i) out += "\xcc\x81";  // COMBINING ACUTE ACCENT
    return out;
  }();
  std::string kisses;  // 35 bytes and 10 code points each, one character each
  for (int i = 0; i < 60; ++i)
    kisses += "\U0001F469\U0001F3FB\u200D\u2764\uFE0F\u200D\U0001F48B\u200D\U0001F468\U0001F3FC";
  struct Case {
    std::string name;
    std::string given;
    std::string kept;
  };
  const std::vector<Case> cases = {
      {"a run of marks", "Stage e" + marks, "Stage e" + marks.substr(0, 2 * 15)},
      {"many bytes", kisses, kisses.substr(0, 35 * 29)},
  };
  Client client(port);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_EQ(client.request(request("POST", "/pair/request", Json{{"name", c.given}}.dump()))->status, 200);
    EXPECT_EQ(server->pairing().currentCode(serverClock->now())->requestedBy, c.kept);
  }
}

TEST_F(ShowSafetyTest, APairingThatCantBeSavedIsAFailure) {
  // pairing.json is a folder with something in it: the file can't be put in its place.
  std::filesystem::create_directories(folder / "state" / "pairing.json" / "in-the-way");
  restart();
  auto reply = pairingReplyFromHere("mac");
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->status, 500);
  EXPECT_TRUE(reply->json()["error"].get<std::string>().starts_with(
      "Tarvel Display couldn’t save the pairing, so it didn’t pair: "))
      << reply->body;
  // Why, but not where: the data folder's path (and the account's name in it) stays here.
  EXPECT_EQ(reply->body.find(folder.path().string()), std::string::npos) << reply->body;
  EXPECT_NE(reply->body.find("pairing.json"), std::string::npos) << reply->body;
  EXPECT_FALSE(reply->json().contains("token"));
  EXPECT_TRUE(server->pairing().clients().empty());
}

}  // namespace
}  // namespace tarvel
