/*
 * Exercises the display's HTTP control API over real connections: a fixture runs an engine and
 * server, a small client sends raw requests, and the tests compare replies, events, log lines,
 * stored files and engine state. Requests within a test build on one another, so a layout must go
 * in before its output has a preview, and engine->start() must run before a frame can be drawn.
 * Time in the timeout and expiry tests comes from manual clocks, which the tests advance
 * themselves. Upload and shutdown tests hold a writer inside a callback with promises and must
 * release it before joining or leaving. The last part covers WebSocket frames byte by byte, then
 * the /events stream and its listener limits.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <future>
#include <mutex>
#include <thread>

#include "control/ControlFixture.hpp"
#include "control/ControlRoutes.hpp"
#include "control/EventStream.hpp"
#include "fixtures/GermanLocale.hpp"
#include "fixtures/LogCapture.hpp"
#include "fixtures/VideoFixtures.hpp"
#include "media/MediaStore.hpp"
#include "media/Sha256.hpp"
#include "media/SoundOutputs.hpp"
#include "media/VideoSound.hpp"
#include "model/StateFile.hpp"

namespace tarvel {
namespace {

using controltest::Client;
using controltest::request;
using controltest::ServerFixture;

// One 16 by 8 canvas shown whole on one output. The tests lean on its details: revision 7 is read
// back through /layout and /health, the space in the output's id makes its preview path use %20,
// and the canvas's width is the first "width":16 in the text.
const std::string kLayout =
    R"({"version":1,"revision":7,"canvases":[{"id":"wall","name":"Wall","size":{"width":16,"height":8},"background":{"r":1,"g":0,"b":0,"a":1}}],)"
    R"("outputs":[{"id":"Stage Left","name":"Stage Left","device":{"kind":"preview"},"size":{"width":16,"height":8},"frameRate":30,)"
    R"("slices":[{"canvas":"wall","from":{"x":0,"y":0,"width":16,"height":8},"to":{"x":0,"y":0,"width":16,"height":8}}]}]})";

// Adds an optional update action to the base server. The flag is read when the options are built,
// so a test that wants the action sets withUpdates, drops the running server and starts another.
class ControlRoutesTest : public ServerFixture {
 protected:
  bool updateAsked = false;
  ControlServer::Options serverOptions() override {
    ControlServer::Options options = ServerFixture::serverOptions();
    if (withUpdates) {
      options.checkForUpdates = [this] { updateAsked = true; };
      // Runs queued work at once on the calling thread, so no main loop is needed and updateAsked
      // is already set when the work returns.
      options.mainQueue = [](std::function<void()> work) { work(); };
    }
    return options;
  }
  // False unless a test sets it, which is why POST /update/check answers 503 in the table of
  // routes.
  bool withUpdates = false;

  // The output's preview once the started engine has drawn one.
  std::optional<controltest::Reply> waitForPreview(Client& c) {
    // Lives outside the loop so the caller gets the last reply even when the wait gives up;
    // callers therefore still check for status 200.
    std::optional<controltest::Reply> preview;
    controltest::waitUntil([&] {
      preview = c.request(request("GET", "/preview/Stage%20Left"));
      // The engine's clock is manual, so each poll moves it a quarter of a second to let time pass
      // for drawing. How far it has moved afterwards depends on the number of polls.
      engineClock->advance(0.25);
      return preview->status == 200;
    });
    return preview;
  }
};

TEST_F(ControlRoutesTest, StateRoutesAnswerAndRefuse) {
  Client c(port);
  // An empty exact leaves the body unchecked and compares the status alone.
  struct Case {
    std::string method, path, body;
    int status;
    std::string exact;  // exact body when given
  };
  // The rows run in order against one engine. The accepted layout in the second row is what makes
  // the later preview of Stage Left answer "no frame yet" instead of "no output", and the engine
  // is still stopped then. In the second /samples row the entry without an id or canvas is left
  // out, so two entries give a count of 1.
  const std::vector<Case> cases = {
      {"PUT", "/layout", "[]", 400, R"({"error":"expected a ScreenLayout"})"},
      {"PUT", "/layout", kLayout, 200, ""},
      {"PUT", "/look", "nope", 400, R"({"error":"expected a ScreenLook"})"},
      {"POST", "/tempo", R"({"bpm":999})", 200, R"({"ok":true})"},
      {"POST", "/tempo", R"({})", 200, R"({"ok":true})"},
      {"POST", "/tempo", R"({"bpm":999.5})", 400, R"({"error":"expected {\"bpm\": 1…999, \"beatAt\": unix seconds}"})"},
      {"POST", "/tempo", R"({"bpm":0})", 400, ""},
      {"POST", "/tempo", R"({"bpm":-5})", 400, ""},
      {"POST", "/tempo", "", 400, ""},
      {"PUT", "/samples", "[]", 200, R"({"count":0,"ok":true})"},
      {"PUT", "/samples", R"([{"id":"s","canvas":"wall","x":1,"y":1},{"x":1}])", 200, R"({"count":1,"ok":true})"},
      {"PUT", "/samples", "{}", 400, R"({"error":"expected [ScreenSamplePoint]"})"},
      {"PUT", "/info", "[]", 400, ""},
      {"POST", "/message", R"({"text":"  \u0001 ","by":"x"})", 400, ""},
      {"PUT", "/message/saved", "{}", 400, R"({"error":"expected [{\"id\", \"text\", \"clears\"?, \"seconds\"?}]"})"},
      {"POST", "/claim", "{}", 400, R"({"error":"expected {\"app\": \"lights\", \"host\": \"…\"}"})"},
      {"DELETE", "/claim", "{}", 400, R"({"error":"expected the claim to let go of: {\"app\", \"host\"}"})"},
      {"POST", "/video", R"({"play":"x","action":"seek"})", 400, R"({"error":"seek needs \"seconds\""})"},
      {"POST", "/video", R"({"play":"x","action":"skip"})", 400, R"({"error":"skip needs \"seconds\""})"},
      {"POST", "/video", R"({"play":"x","action":"pause"})", 404,
       R"({"code":"no_play","error":"that video isn’t up"})"},
      {"POST", "/video", R"({"play":"x","action":"seek","seconds":12.5})", 404, ""},
      {"POST", "/update/check", "", 503, R"({"error":"This Tarvel Display can’t update itself."})"},
      {"GET", "/ndi/sources", "", 200,
       R"({"detail":"NDI® support isn’t in this build","looking":false,"settled":false,"sources":[],"status":"notBuilt"})"},
      {"GET", "/decklink/devices", "", 200,
       R"({"detail":"DeckLink support isn’t in this build","devices":[],"status":"notBuilt"})"},
      {"GET", "/media/" + std::string(64, 'a'), "", 404,
       "{\"error\":\"no route for GET /media/" + std::string(64, 'a') + "\"}"},
      {"DELETE", "/media/keep", "", 400, ""},
      {"DELETE", "/media/" + std::string(64, 'a'), "", 404, R"({"error":"not here"})"},
      {"PUT", "/media/keep", R"({"source":"  lights ","hashes":"x"})", 200,
       R"({"count":0,"missing":[],"ok":true,"source":"lights"})"},
      {"PUT", "/media/keep", R"({"source":"   "})", 400, ""},
      {"PUT", "/media/keep", "{\"source\":\"" + std::string(41, 's') + "\"}", 400, ""},
      {"GET", "/preview/Nowhere", "", 404, R"({"error":"no output “Nowhere” in the layout"})"},
      {"GET", "/preview/Stage%20Left", "", 404, R"({"error":"no frame yet"})"},
      {"PATCH", "/layout", "", 404, R"({"error":"no route for PATCH /layout"})"},
      {"GET", "/layout", "", 200, ""},
  };
  for (const Case& k : cases) {
    // Names the row in a failure message, since each row fails on the same lines.
    SCOPED_TRACE(k.method + " " + k.path + " " + k.body);
    auto reply = c.request(request(k.method, k.path, k.body));
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->status, k.status) << reply->body;
    if (!k.exact.empty()) {
      EXPECT_EQ(reply->body, k.exact);
    }
  }
  // The refused "[]" and the PATCH left the stored layout alone: it is still the one from the
  // second row.
  EXPECT_EQ(c.request(request("GET", "/layout"))->json()["revision"], 7);
  // The rows sent 999, then {}, then refused values. Reading 120 here shows that {} did not leave
  // 999 standing and that 999.5, 0, -5 and an empty body changed nothing.
  EXPECT_EQ(engine->tempo()->bpm, 120);
  // A 10,000-level body and a huge width answer without crashing.
  EXPECT_EQ(c.request(request("PUT", "/layout", std::string(10'000, '[') + std::string(10'000, ']')))->status, 400);
  std::string wide = kLayout;
  // The text replaced is 10 characters long, and find stops at its first occurrence, the canvas's
  // size. The output keeps its 16 by 8, so it can still be drawn without its canvas.
  wide.replace(wide.find("\"width\":16"), 10, "\"width\":1e308");
  EXPECT_EQ(c.request(request("PUT", "/layout", wide))->status, 200);
  engine->start();  // the canvas that cannot be made is skipped; the output still renders
  std::optional<controltest::Reply> preview = waitForPreview(c);
  EXPECT_EQ(preview->status, 200);
  std::string many = "[";
  // The comma goes before every entry but the first. An array of 5,000 points is refused whole,
  // while the short list in the table was accepted despite an unusable entry.
  for (int i = 0; i < 5000; ++i) many += std::string(i ? "," : "") + R"({"id":"s","canvas":"wall"})";
  EXPECT_EQ(c.request(request("PUT", "/samples", many + "]"))->status, 400);
}

// One client's session, where later steps depend on earlier ones: the look from lights, sent
// without a keep list, is what the prune near the end waits for.
TEST_F(ControlRoutesTest, MessagesClaimsFactsAndALookWithItsPreview) {
  Client c(port);
  ASSERT_EQ(c.request(request("PUT", "/layout", kLayout))->status, 200);
  auto look = c.request(request(
      "PUT", "/look",
      R"({"source":"lights","name":"Red","layers":[{"id":"a","canvas":"wall","media":{"kind":"image","asset":")" +
          std::string(64, 'b') + R"("}}]})"));
  // Nothing is stored under this hash. The look is taken all the same and the reply lists what
  // still has to be uploaded.
  EXPECT_EQ(look->json()["missingMedia"], Json::array({std::string(64, 'b')}));
  EXPECT_EQ(look->json()["looks"]["lights"], "Red");

  auto up = c.request(request("POST", "/message", R"({"text":"Five minutes","by":"Stage"})"))->json();
  EXPECT_EQ(up["message"]["text"], "Five minutes");
  // Kept so that the delete below can name a message that "Now" has replaced by then. The 409
  // carries the message that is up, so a sender with an old id cannot take down a newer message by
  // mistake.
  const std::string first = up["message"]["id"];
  c.request(request("POST", "/message", R"({"text":"Now","by":"Stage"})"));
  auto another = c.request(request("DELETE", "/message", R"({"id":")" + first + "\"}"));
  EXPECT_EQ(another->status, 409);
  EXPECT_EQ(another->json()["code"], "another");
  EXPECT_EQ(another->json()["messages"]["message"]["text"], "Now");
  // Without a body the delete names no id and takes down whatever message is up.
  auto down = c.request(request("DELETE", "/message"));
  EXPECT_EQ(down->status, 200);
  EXPECT_FALSE(down->json().contains("message"));

  auto facts = c.request(request("PUT", "/info", R"({"source":"content","values":{"song":"Amazing"}})"))->json();
  EXPECT_EQ(facts["song"], "Amazing");
  EXPECT_EQ(c.request(request("GET", "/info"))->json()["song"], "Amazing");

  EXPECT_EQ(c.request(request("POST", "/claim", R"({"app":"lights","host":"A"})"))->status, 200);
  // A claim from a second app is refused while the first one holds, and the reply says who holds
  // it.
  auto refused = c.request(request("POST", "/claim", R"({"app":"content","host":"B"})"));
  EXPECT_EQ(refused->status, 409);
  EXPECT_EQ(refused->json()["owner"], Json({{"app", "lights"}, {"host", "A"}}));

  // Pruning now could remove media that lights still wants, so it is refused until every source in
  // waitingFor has sent a keep list.
  auto prune = c.request(request("POST", "/media/prune"));
  EXPECT_EQ(prune->status, 409);
  EXPECT_EQ(prune->json()["error"], "Waiting for Tarvel Lights to say which media it keeps (PUT /media/keep).");
  EXPECT_EQ(prune->json()["waitingFor"], Json::array({"lights"}));

  // Started only now, with a look whose image is missing; the output must still produce a preview.
  engine->start();
  std::optional<controltest::Reply> preview = waitForPreview(c);
  ASSERT_EQ(preview->status, 200);
  EXPECT_EQ(preview->header("content-type"), "image/jpeg");
  // FF D8 are the two bytes that open a JPEG file.
  EXPECT_EQ(preview->body.substr(0, 2), "\xff\xd8");
}

// PUT /info, GET /info and the "info" event answer the whole facts view as the JSON writer writes
// it (compact, keys sorted by their bytes), byte for byte, after every kind of update.
TEST_F(ControlRoutesTest, FactsRepliesAndEventsAreTheWritersBytes) {
  // Guards events, because the listener may run on a server thread while the test reads the
  // vector.
  std::mutex lock;
  std::vector<std::string> events;
  engine->events().addListener(
      [&](const std::string& bytes) {
        std::lock_guard hold(lock);
        // With keys sorted, "type" comes after "info" and so closes the object; this ending picks
        // the info events out from the other kinds.
        if (bytes.find(R"(,"type":"info"})") != std::string::npos) events.push_back(bytes);
      },
      {});
  // Builds the expected text separately, by filling a Json object and dumping it, so the replies
  // are compared with the general writer rather than with themselves.
  auto writers = [](const InfoStore::Facts& facts) {
    Json object = Json::object();
    for (const auto& [key, value] : facts) object[key] = value.encode();
    return dumpCompact(object).value();
  };
  Client c(port);
  // The keys are chosen where orderings differ. By raw bytes a! (21), a" (22) and a# (23) sort in
  // that order, but the escaped form of the middle one starts with a backslash (5C) and would come
  // last. Likewise U+FF21 starts with byte EF and the emoji with F0, while in UTF-16 the emoji's
  // D83D would come first. The keys stage.messagd and stage.messagf fall on either side of
  // stage.message, so that fact has to be placed between them.
  const std::vector<std::string> updates = {
      R"({"source":"content","values":{"title":"Welcome","n":1.5,"a\"":"q","a!":"b","a#":"h","\uff21":"A","\ud83d\ude00":"grin","tab\t":"x\u2028y"}})",
      R"({"source":"lights","values":{"title":"Walk-in","ends":{"at":1700000123.25},"yes":true,"big":1e300,"neg":-0.0}})",
      R"({"source":"content","values":{"stage.message":"Wrap \"up\"","caf\u00e9":"e\u0301"}})",
      R"({"source":"lights","values":{"title":"","n":2}})",
      R"({"source":"content","values":{"title":"Doors"},"replace":true})",
      R"({"source":"media","values":{"stage.messagf":"after","stage.messagd":"before","z":[1]}})",
      // The same fact in another Unicode form: what is sent last is what is told.
      R"({"source":"content","values":{"title":"Caf\u00e9"}})",
      R"({"source":"content","values":{"title":"Cafe\u0301"}})",
  };
  for (const std::string& body : updates) {
    SCOPED_TRACE(body);
    auto put = c.request(request("PUT", "/info", body));
    ASSERT_EQ(put->status, 200);
    // Read after each PUT, because the view merges what several sources have sent and changes with
    // every update.
    const std::string expected = writers(engine->infoWithMessage());
    EXPECT_EQ(put->body, expected);
    EXPECT_EQ(c.request(request("GET", "/info"))->body, expected);
    std::lock_guard hold(lock);
    // back() on an empty vector is undefined, hence the assertion. There is no wait either: the
    // event has to be out by the time the PUT is answered.
    ASSERT_FALSE(events.empty());
    EXPECT_EQ(events.back(), DisplayInfoEvent::jsonData(engine->infoWithMessage()));
  }
  // Checked against the bytes sent, not only against what the engine holds.
  const std::string nfd = "\"title\":\"Cafe\xCC\x81\"";
  // Here the accent is a separate code point, CC 81 after a plain e. The composed letter sent one
  // update earlier is C3 A9, so the search fails if the older spelling were kept or the text were
  // normalized to it.
  EXPECT_NE(c.request(request("GET", "/info"))->body.find(nfd), std::string::npos);
  {
    std::lock_guard hold(lock);
    EXPECT_NE(events.back().find(nfd), std::string::npos);
  }
  // Still present although content's replacing update sent only a title. The size check after the
  // expiry relies on this being the one fact left.
  EXPECT_TRUE(engine->infoWithMessage().contains("stage.message"));
  // Ten silent minutes: the senders' facts go, the stage message stays.
  engineClock->advance(700);
  auto after = c.request(request("GET", "/info"));
  EXPECT_EQ(after->body, writers(engine->infoWithMessage()));
  EXPECT_EQ(after->json().size(), 1u) << after->body;
}

// GET /health is kept between requests while nothing changes; every change it reports shows in
// the next one.
TEST_F(ControlRoutesTest, HealthFollowsEveryChangeItReports) {
  Client c(port);
  // Each call is a fresh GET parsed into its own object, so earlier results stay as they were.
  // Extra headers must bring their own line ends.
  auto health = [&](const std::string& extraHeaders = {}) {
    return c.request(request("GET", "/health", {}, extraHeaders))->json();
  };
  const Json first = health();
  engineClock->advance(1.5);
  Json now = health();
  EXPECT_EQ(now["clock"], first["clock"].get<double>() + 1.5);
  // The clock is the one field allowed to move, so it is set back before the two replies are
  // compared whole.
  now["clock"] = first["clock"];
  EXPECT_EQ(now, first);

  ASSERT_EQ(c.request(request("PUT", "/layout", kLayout))->status, 200);
  now = health();
  EXPECT_EQ(now["layoutRevision"], 7);
  EXPECT_EQ(now["outputs"].size(), 1u);
  ASSERT_EQ(c.request(request("PUT", "/look",
                              R"({"source":"lights","name":"Red","layers":[{"id":"a","canvas":"wall","media":)"
                              R"({"kind":"image","asset":")" +
                                  std::string(64, 'b') + R"("}}]})"))
                ->status,
            200);
  EXPECT_EQ(health()["looks"]["lights"], "Red");
  ASSERT_EQ(c.request(request("POST", "/message", R"({"text":"Five minutes","by":"Stage"})"))->status, 200);
  EXPECT_EQ(health()["messages"]["message"]["text"], "Five minutes");
  ASSERT_EQ(c.request(request("POST", "/claim", R"({"app":"lights","host":"A"})"))->status, 200);
  EXPECT_EQ(health()["owner"], Json({{"app", "lights"}, {"host", "A"}}));
  {
    // Works on the store directly, with no request involved, so health has to notice changes that
    // no route made. The upload counts as running from beginUpload until finish.
    auto upload = engine->store().beginUpload(sha256Hex(Sha256::of("x")), "image/png");
    upload->write("x");
    EXPECT_EQ(health()["media"]["uploading"], 1);
    upload->finish();
  }
  now = health();
  EXPECT_EQ(now["media"]["files"], 1);
  EXPECT_EQ(now["media"]["uploading"], 0);
  // A page in a browser on this computer is not trusted without a token.
  now = health("Origin: http://example.com\r\n");
  EXPECT_EQ(now["authorized"], false);
  EXPECT_FALSE(now.contains("media"));
  // The same request without an Origin is authorized again, so the reduced answer just given to a
  // page is not reused for other callers.
  EXPECT_EQ(health()["authorized"], true);
}

// The server from the fixture's set-up has no update action, so it is replaced after the flag is
// set. The client is made last because it needs the port of the new server.
TEST_F(ControlRoutesTest, ServerMadeWithAnUpdateAction) {
  withUpdates = true;
  server.reset();
  startServer();
  Client c(port);
  auto reply = c.request(request("POST", "/update/check"));
  EXPECT_EQ(reply->status, 202);
  EXPECT_EQ(reply->body, R"({"checking":true,"ok":true})");
  // Can be checked straight after the reply because the queue given in serverOptions runs its work
  // inline.
  EXPECT_TRUE(updateAsked);
}

// Known kinds become a phrase: "look:lights" names the app and its look, and a source without a
// known app name, such as "other", is used as it is. A text with nothing after the colon, or of an
// unknown kind, comes back unchanged.
TEST(ControlRoutesNames, InUseTexts) {
  EXPECT_EQ(ControlRoutes::inUseText("look:lights"), "Tarvel Lights’s look");
  EXPECT_EQ(ControlRoutes::inUseText("keep:content"), "Tarvel Content’s keep list");
  EXPECT_EQ(ControlRoutes::inUseText("keep:other"), "other’s keep list");
  EXPECT_EQ(ControlRoutes::inUseText("playing"), "playing now");
  EXPECT_EQ(ControlRoutes::inUseText("what:"), "what:");
  EXPECT_EQ(ControlRoutes::inUseText("odd:a:b"), "odd:a:b");
}

TEST_F(ControlRoutesTest, KeepListsPruneAndSingleFiles) {
  // Stores the bytes under their own hash, as an upload must, and returns that hash.
  auto land = [&](const std::string& bytes) {
    std::string hash = sha256Hex(Sha256::of(bytes));
    auto upload = engine->store().beginUpload(hash, "image/png");
    upload->write(bytes);
    upload->finish();
    return hash;
  };
  // Three files with different ties: kept is on a keep list only, named is in both a look and that
  // list, and loose is in neither, so only loose can be deleted.
  const std::string kept = land("kept"), named = land("named"), loose = land("loose");
  Client c(port);
  ASSERT_EQ(
      c.request(request("PUT", "/look",
                        R"({"source":"lights","layers":[{"id":"a","canvas":"wall","media":{"kind":"image","asset":")" +
                            named + R"("}}]})"))
          ->status,
      200);
  auto keep = c.request(request("PUT", "/media/keep",
                                R"({"source":"content","hashes":[")" + kept + R"(",")" + named + R"(","zz",")" +
                                    std::string(64, 'e') + R"("]})"));
  // Four entries were sent but "zz" is not a hash and is not counted, which leaves 3. Of those,
  // only the name made of e's has no file, so it alone is missing.
  EXPECT_EQ(
      keep->json(),
      Json({{"count", 3}, {"missing", Json::array({std::string(64, 'e')})}, {"ok", true}, {"source", "content"}}));
  auto inUse = c.request(request("DELETE", "/media/" + named));
  EXPECT_EQ(inUse->status, 409);
  // The sentence lists the same holders in the same order as namedBy, each put into words as
  // inUseText does.
  EXPECT_EQ(inUse->json()["error"], "Still in use: Tarvel Lights’s look, Tarvel Content’s keep list.");
  EXPECT_EQ(inUse->json()["namedBy"], Json::array({"look:lights", "keep:content"}));
  auto removed = c.request(request("DELETE", "/media/" + loose));
  // The 5 is the length of "loose".
  EXPECT_EQ(removed->json(), Json({{"bytes", 5}, {"ok", true}, {"sha256", loose}}));
  // The second argument is true here and for 101 replies, neither of which brings a body to read.
  auto head = c.request("HEAD /media/" + loose + " HTTP/1.1\r\nX-Tarvel-Display-Control: 1\r\n\r\n", true);
  EXPECT_EQ(head->status, 404);
  EXPECT_EQ(head->header("content-length"), "0");
  EXPECT_EQ(c.request(request("GET", "/layout"))->status, 200);  // the HEAD left the connection usable
  // Lights shows a look without a keep list: the prune waits for it.
  auto waiting = c.request(request("POST", "/media/prune"));
  EXPECT_EQ(waiting->status, 409);
  EXPECT_EQ(waiting->json()["waitingFor"], Json::array({"lights"}));
  // An empty list still counts as an answer: lights has now said what it keeps, so nothing holds
  // up the prune any longer.
  ASSERT_EQ(c.request(request("PUT", "/media/keep", R"({"source":"lights","hashes":[]})"))->status, 200);
  // The route takes no input, so a body that is not JSON does not make it fail.
  auto pruned = c.request(request("POST", "/media/prune", "ignored"));
  EXPECT_EQ(pruned->status, 200);
  EXPECT_EQ(pruned->json()["ok"], true);
  EXPECT_TRUE(pruned->json()["media"].is_object());
  EXPECT_TRUE(pruned->json()["removed"].is_array());
}

TEST_F(ControlRoutesTest, AKeepListPastItsBoundIsRefusedWithTheBound) {
  Client c(port);
  Json hashes = Json::array();
  // Room for 64 hex digits and the terminating zero.
  char hash[65];
  for (int i = 0; i < 100'001; ++i) {
    // Padding to 64 digits gives each number the shape of a hash, and as all are different,
    // dropping duplicates could not bring the list back under its bound.
    std::snprintf(hash, sizeof hash, "%064x", i + 1);
    hashes.push_back(std::string(hash));
  }
  auto reply = c.request(request("PUT", "/media/keep", Json{{"source", "content"}, {"hashes", hashes}}.dump()));
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->status, 400);
  EXPECT_EQ(reply->json()["error"], "A keep list holds at most 100,000 hashes; this one has 100,001.");
  // The list is refused whole: no shortened version of it is stored under the source.
  EXPECT_EQ(c.request(request("GET", "/health"))->json()["media"]["keepLists"], Json::object());
}

// A source name is a key that health and media.json carry: bounded in characters, in bytes and
// per character as names are, and refused whole past them (one letter with two million combining
// marks once made GET /health 4 MB).
TEST_F(ControlRoutesTest, KeepListSourcesAreBoundedInBytesAndPerCharacter) {
  Client c(port);
  // The baseline for the last check, taken before any keep list exists.
  const std::size_t healthBefore = c.request(request("GET", "/health"))->body.size();
  // The combining acute accent, U+0301, which takes two bytes and joins the letter before it.
  const std::string acute = "\xcc\x81";
  // Gives one visible character of marks + 1 code points and 2 × marks + 1 bytes: 15 marks make 16
  // code points in 31 bytes.
  auto marked = [&](std::size_t marks) {
    std::string text = "e";
    for (std::size_t i = 0; i < marks; ++i) text += acute;
    return text;
  };
  auto times = [](const std::string& part, std::size_t count) {
    std::string text;
    for (std::size_t i = 0; i < count; ++i) text += part;
    return text;
  };
  // Rows sit on either side of each bound. Repeating the 31-byte character 33 times gives 1,023
  // bytes, just within 1,024; 40 times gives 1,240, which is refused although 40 characters are
  // allowed. Forty four-byte characters come to only 160 bytes and pass.
  struct Case {
    const char* what;
    std::string source;
    int status;
  } cases[] = {
      {"a plain name", "lights", 200},
      {"no name", "", 400},
      {"40 characters", std::string(40, 's'), 200},
      {"41 characters", std::string(41, 's'), 400},
      {"a character of 16 code points", marked(15), 200},
      {"a character of 17 code points", marked(16), 400},
      {"a letter and two million marks", marked(2'000'000), 400},
      {"1,023 bytes in 33 characters", times(marked(15), 33), 200},
      {"1,240 bytes in 40 characters", times(marked(15), 40), 400},
      {"four-byte characters", times("\U0001F3A4", 40), 200},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.what);
    auto reply =
        c.request(request("PUT", "/media/keep", Json{{"source", k.source}, {"hashes", {std::string(64, 'a')}}}.dump()));
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->status, k.status);
    if (k.status == 400) {
      EXPECT_EQ(reply->json()["error"],
                "A keep list’s source is a name of 1 to 40 characters, at most 1024 bytes, with at most 16 code "
                "points in a character; send this list under such a name.");
    }
  }
  // The five accepted names add 6 + 40 + 31 + 1,023 + 160 = 1,260 bytes, so 4,096 leaves room for
  // their lists, while one of the refused long names would go far past it.
  EXPECT_LT(c.request(request("GET", "/health"))->body.size(), healthBefore + 4096);
}

// The empty SetUp means that clocks, engine and server do not exist when a test begins. The test
// has to make them in that order before it uses the port.
class ControlSoundTest : public ControlRoutesTest {
 protected:
  void SetUp() override {}  // the engine is made with a sound service in the test
};

TEST_F(ControlSoundTest, SoundChangesAndTheirRefusal) {
  engineClock = std::make_shared<ManualClock>(1'700'000'000.0, 1000.0);
  serverClock = std::make_shared<ManualClock>(1'700'000'000.0, 1000.0);
  DisplayEngine::Options options;
  options.stateFolder = folder / "state";
  // Created first, since both the engine and the sound service are given paths in it.
  std::filesystem::create_directories(*options.stateFolder);
  options.mediaFolder = folder / "Media";
  options.clock = engineClock;
  options.autoPrune = false;
  // Made with no sound outputs at all, so any output asked for by name, such as "Hall PA" below,
  // cannot be found.
  options.sound = VideoSound::create(std::make_shared<NoSoundOutputs>(), folder / "state" / "sound.json");
  engine = DisplayEngine::make(options, controltest::sharedGPU());
  startServer();
  // Created after the server has started, so the count below concerns the requests alone.
  fixtures::LogCapture log;
  Client c(port);
  auto before = c.request(request("GET", "/sound"));
  EXPECT_EQ(before->status, 200);
  EXPECT_TRUE(before->json().contains("level"));
  auto accepted = c.request(request("PUT", "/sound", R"({"level":-6})"));
  EXPECT_EQ(accepted->status, 200);
  EXPECT_EQ(accepted->json()["level"], -6);
  EXPECT_EQ(log.count("sound changed from this computer"), 1);
  // An empty object is a valid change that asks for nothing and succeeds, while an array is the
  // wrong shape and gets 400.
  EXPECT_EQ(c.request(request("PUT", "/sound", "{}"))->status, 200);
  auto refused = c.request(request("PUT", "/sound", R"({"output":"Hall PA"})"));
  EXPECT_EQ(refused->status, 404);
  EXPECT_EQ(refused->body, R"({"error":"nothing on this computer that plays sound is called “Hall PA”"})");
  EXPECT_EQ(c.request(request("PUT", "/sound", "[]"))->status, 400);
}

// Follows a video from upload to command. The file goes in before the look, and the engine runs
// before a play can appear in /video.
TEST_F(ControlRoutesTest, AVideoCommandReachesItsPlay) {
  if (!fixtures::ffmpegAvailable()) GTEST_SKIP() << "no ffmpeg";
  fixtures::TempFolder clips;
  ASSERT_TRUE(fixtures::makeCountingClip(clips.file("clip.mp4"), {}));
  const std::string bytes = readFileText(clips.file("clip.mp4")).value();
  const std::string hash = sha256Hex(Sha256::of(bytes));
  {
    // The upload has a client of its own because the server closes the connection after answering
    // one.
    Client up(port);
    auto stored =
        up.request("PUT /media/" + hash + " HTTP/1.1\r\nX-Tarvel-Display-Control: 1\r\n" +
                   "Content-Type: video/mp4\r\nContent-Length: " + std::to_string(bytes.size()) + "\r\n\r\n" + bytes);
    ASSERT_EQ(stored->status, 201);
  }
  Client c(port);
  ASSERT_EQ(c.request(request("PUT", "/layout", kLayout))->status, 200);
  auto look =
      c.request(request("PUT", "/look",
                        R"({"source":"content","layers":[{"id":"v","canvas":"wall","media":{"kind":"video","asset":")" +
                            hash + R"(","play":{"token":"intro"}}}]})"));
  EXPECT_EQ(look->json()["missingMedia"], Json::array());
  engine->start();
  Json plays;
  // The play appears some time after the start, so the list is polled. The last answer stays in
  // plays, and its size is asserted before the first element is read.
  controltest::waitUntil([&] {
    plays = c.request(request("GET", "/video"))->json()["plays"];
    return !plays.empty();
  });
  ASSERT_EQ(plays.size(), 1u);
  EXPECT_EQ(plays[0]["play"], "intro");
  // Commands find a play by the token given in the look, "intro". The unknown "outro" below gets
  // 404.
  auto paused = c.request(request("POST", "/video", R"({"play":"intro","action":"pause"})"));
  EXPECT_EQ(paused->status, 200);
  EXPECT_EQ(paused->json()["play"], "intro");
  EXPECT_EQ(c.request(request("POST", "/video", R"({"play":"outro","action":"play"})"))->status, 404);
}

// --- Uploads ------------------------------------------------------------------------------------

std::string uploadHead(const std::string& name, int64_t length, const std::string& extra = {}) {
  // A negative length leaves the Content-Length line out altogether, which lets a test send none
  // or supply its own through extra. Each line in extra must end in CRLF, because the CRLF added
  // last closes the head.
  return "PUT /media/" + name + " HTTP/1.1\r\nX-Tarvel-Display-Control: 1\r\nContent-Type: image/png\r\n" +
         (length >= 0 ? "Content-Length: " + std::to_string(length) + "\r\n" : std::string()) + extra + "\r\n";
}

// Counts the temporary files of unfinished uploads. If the folder does not exist, the error code
// is set instead of an exception and the loop has nothing to visit, so the result is 0.
std::size_t incomingFiles(const std::filesystem::path& media) {
  std::size_t count = 0;
  std::error_code ignored;
  for (auto& entry : std::filesystem::directory_iterator(media / ".incoming", ignored))
    count += entry.is_regular_file();
  return count;
}

TEST_F(ControlRoutesTest, UploadsStreamIntoTheStore) {
  // Longer than two of the upload's chunks, and no two stretches alike, so bytes merged out of
  // order or twice would not hash to the name.
  std::string bytes(5'000'000, '\0');
  // The first term alone repeats every 256 bytes; the slow second term shifts each repeat. Byte 0
  // is 0, while byte 256 is (1792 + 1) % 256 = 1.
  for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<char>((i * 7 + i / 251) % 256);
  const std::string hash = sha256Hex(Sha256::of(bytes));
  {
    Client c(port);
    ASSERT_TRUE(c.send(uploadHead(hash, bytes.size(), "Expect: 100-Continue\r\n")));
    // The interim answer is exactly 25 bytes, blank line included. It is removed below so that
    // reply() starts at the final answer.
    ASSERT_TRUE(c.fill(25));
    EXPECT_EQ(c.buffered().substr(0, 25), "HTTP/1.1 100 Continue\r\n\r\n");
    c.buffered().erase(0, 25);
    // Seven pieces of 700,001 bytes and a last one of 99,993, since substr stops at the end of the
    // string.
    for (std::size_t at = 0; at < bytes.size(); at += 700'001) ASSERT_TRUE(c.send(bytes.substr(at, 700'001)));
    auto reply = c.reply();
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->status, 201);
    EXPECT_EQ(reply->json(), Json({{"bytes", 5'000'000}, {"ok", true}, {"sha256", hash}}));
    EXPECT_EQ(reply->header("connection"), "close");
    EXPECT_TRUE(engine->hasMedia(hash));
  }
  // A new connection, as the upload's reply announced that its own would close.
  Client head(port);
  EXPECT_EQ(head.request("HEAD /media/" + hash + " HTTP/1.1\r\nX-Tarvel-Display-Control: 1\r\n\r\n", true)->status,
            200);

  struct Case {
    std::string name, head;
    int status;
    std::string exact;
  };
  // The name that a file of no bytes is accepted under; the same empty body under another name
  // gets 422.
  const std::string empty = "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855";
  // Most rows are decided by the head alone. The too-large one announces 16 × 1024³ + 1 bytes, one
  // over the bound, and is refused without sending any. The negative length passes -1 to leave out
  // the usual header and adds its own. In the last row the text after a zero-length body must not
  // change the result.
  const std::vector<Case> cases = {
      {"no length", uploadHead(hash, -1), 411, R"({"error":"media needs a Content-Length"})"},
      {"negative length", uploadHead(hash, -1, "Content-Length: -3\r\n"), 400, R"({"error":"not HTTP"})"},
      {"too large", uploadHead(hash, 17'179'869'185), 413, R"({"error":"media is at most 16 GB"})"},
      {"upper case", uploadHead(std::string(64, 'A'), 1, "Expect: 100-continue\r\n"), 400, ""},
      {"no name", uploadHead("", 1), 400, ""},
      {"not a picture",
       "PUT /media/" + hash +
           " HTTP/1.1\r\nX-Tarvel-Display-Control: 1\r\nContent-Type: text/plain\r\nContent-Length: 1\r\n\r\n",
       415, ""},
      {"empty file", uploadHead(empty, 0), 201, ""},
      {"empty under another name", uploadHead(hash, 0), 422, ""},
      {"wrong hash", uploadHead(std::string(64, 'c'), 4) + "abcd", 422, ""},
      {"bytes beyond the length are dropped", uploadHead(empty, 0) + "surplus", 201, ""},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    // One connection per row, because the server closes it after each of these answers, as checked
    // at the end of the loop.
    Client c(port);
    auto reply = c.request(k.head);
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->status, k.status) << reply->body;
    if (!k.exact.empty()) {
      EXPECT_EQ(reply->body, k.exact);
    }
    // The upper-case row asks to continue, but its name is already refused from the head, so the
    // server must not invite the body.
    EXPECT_EQ(reply->body.find("100 Continue"), std::string::npos);
    EXPECT_TRUE(c.closedByServer());
  }
  EXPECT_FALSE(engine->hasMedia(std::string(64, 'c')));
  // Failed and finished uploads alike leave no temporary file behind.
  EXPECT_EQ(incomingFiles(folder / "Media"), 0u);
}

TEST_F(ControlRoutesTest, ACutOffUploadLeavesNothing) {
  const std::string other(64, 'd');
  {
    Client c(port);
    ASSERT_TRUE(c.send(uploadHead(other, 1000) + std::string(10, 'x')));
    // Closes only the sending side, after 10 of the 1,000 bytes announced. The client can still
    // read, so the missing reply below means that the server gave none.
    c.shutdownSending();
    EXPECT_FALSE(c.reply());  // no answer, the connection cancelled
  }
  // The server cleans up on its own threads, so the folder is polled rather than read once.
  controltest::waitUntil([&] { return incomingFiles(folder / "Media") == 0; });
  EXPECT_EQ(incomingFiles(folder / "Media"), 0u);
  Client c(port);
  EXPECT_EQ(c.request(request("DELETE", "/media/" + other))->status, 404);  // not busy any more
}

TEST_F(ControlRoutesTest, AStalledUploadIsAbortedOnTheClock) {
  const std::string other(64, 'd');
  Client stalled(port);
  // The connection's deadline is 60 s after the clock's 1000. Waiting until it is registered
  // matters: if the clock moved first, the deadline would be 1065 from the start and could not be
  // told from the one that the upload's bytes set.
  controltest::waitUntil([&] { return server->deadlinesForTesting() == std::vector<double>{1060}; });
  serverClock->advance(5);
  ASSERT_TRUE(stalled.send(uploadHead(other, 1000) + std::string(10, 'x')));
  // Begun (its temporary file is there), with its stall deadline 60 s from its last bytes.
  controltest::waitUntil([&] {
    return incomingFiles(folder / "Media") == 1 && server->deadlinesForTesting() == std::vector<double>{1065};
  });
  // A wait can give up without failing the test, so both conditions are asserted again before the
  // test relies on them.
  ASSERT_EQ(incomingFiles(folder / "Media"), 1u);
  ASSERT_EQ(server->deadlinesForTesting(), std::vector<double>{1065});
  Client probe(port);
  EXPECT_EQ(probe.request(request("DELETE", "/media/" + other))->status, 409);  // busy while it lasts
  // Moves the clock from 1005 to 1065, exactly the deadline, so reaching it is enough.
  // checkTimeouts() is then called directly, which leaves the test independent of when the server
  // would look.
  serverClock->advance(60);
  server->checkTimeouts();
  EXPECT_TRUE(stalled.closedByServer());
  controltest::waitUntil([&] { return incomingFiles(folder / "Media") == 0; });
  EXPECT_EQ(incomingFiles(folder / "Media"), 0u);
  Client after(port);  // the probe idled past its own 20 s meanwhile
  EXPECT_EQ(after.request(request("DELETE", "/media/" + other))->status, 404);
}

// A delete whose file can't be removed (a non-empty folder under the stored name) is told as a
// failure, and the file is still there; a prune does not count it either.
TEST_F(ControlRoutesTest, ADeleteThatCannotRemoveItsFileIsAFailure) {
  const std::string bytes = "stuck";
  const std::string hash = sha256Hex(Sha256::of(bytes));
  {
    auto upload = engine->store().beginUpload(hash, "image/png");
    upload->write(bytes);
    upload->finish();
  }
  const std::filesystem::path file = folder / "Media" / (hash + ".png");
  // Swaps the stored file for a folder of the same name with something in it, behind the store's
  // back. A plain remove fails on a folder that is not empty.
  std::filesystem::remove(file);
  std::filesystem::create_directories(file / "inside");
  Client c(port);
  auto reply = c.request(request("DELETE", "/media/" + hash));
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->status, 500);
  // The system's own text for EISDIR is looked up instead of written out, because the wording
  // differs between platforms.
  EXPECT_EQ(reply->json(), Json({{"error", "Couldn’t remove " + hash + ".png: " +
                                               std::error_code(EISDIR, std::generic_category()).message() + "."}}));
  auto head = c.request("HEAD /media/" + hash + " HTTP/1.1\r\nX-Tarvel-Display-Control: 1\r\n\r\n", true);
  // After the failed delete the store still answers for the name, so nothing is reported as gone
  // that is not.
  EXPECT_EQ(head->status, 200);
  std::filesystem::remove_all(file);
}

// Quitting while a writer is inside an upload (here: landing it, held in the landing callback):
// the server waits for the transfer to end before its threads and connections go.
TEST_F(ControlRoutesTest, QuitDuringAnUploadEndsTheTransferFirst) {
  fixtures::LogCapture log;
  const std::string bytes(1'000'000, 'q');
  const std::string hash = sha256Hex(Sha256::of(bytes));
  // entered tells the test that the writer has reached the callback; release lets the writer go
  // on.
  std::promise<void> entered, release;
  std::shared_future<void> released = release.get_future().share();
  // Holds the writer's thread in the middle of landing. It refers to the promise and future on
  // this stack, so the writer must be released before the test returns. It may run only once,
  // since a second set_value would throw.
  engine->store().setOnLanded([&](const std::string&) {
    entered.set_value();
    released.wait();
  });
  Client c(port);
  ASSERT_TRUE(c.send(uploadHead(hash, bytes.size()) + bytes));
  // The server must not be stopped before the upload is really under way, or there would be
  // nothing to wait for.
  entered.get_future().wait();
  std::atomic<bool> stopped{false};
  // Stopping blocks until the held writer is done, and the writer is released further down by this
  // thread, so stopping here directly would never return.
  std::thread quitting([&] {
    server.reset();
    stopped = true;
  });
  // Either the server says it waits for the upload, or (the fault) it is already gone.
  const bool waits =
      controltest::waitUntil([&] { return stopped || log.count("ending 1 upload before the control API stops") == 1; });
  EXPECT_TRUE(waits);
  EXPECT_FALSE(stopped) << "the server went while a writer still held its connection";
  // Has to come before join(): the quitting thread waits for the writer, and the writer waits for
  // this.
  release.set_value();
  quitting.join();
  // The upload that was landing is completed, not thrown away, even though the server was already
  // stopping.
  EXPECT_TRUE(engine->store().has(hash));
  EXPECT_EQ(engine->store().uploadingCount(), 0u);
  EXPECT_EQ(incomingFiles(folder / "Media"), 0u);
  EXPECT_FALSE(c.reply());  // cancelled with the server
}

// --- The event stream ---------------------------------------------------------------------------

TEST(WebSocketCodecTest, FramesByteForByte) {
  // The key and the answer to it are the handshake example of RFC 6455, so the expected value does
  // not come from this code.
  EXPECT_NE(
      webSocketAccept("dGhlIHNhbXBsZSBub25jZQ==").find("Sec-WebSocket-Accept: s3pPLMBiTxaQ9kYGzzhZRbK+xOo=\r\n\r\n"),
      std::string::npos);
  // 81 marks a final text frame, and 125 (7D) is the largest length that fits in the second byte.
  // From 126 on that byte is 7E and two length bytes follow, here 00 7E. The explicit size of 4
  // keeps the zero byte in the expected string.
  EXPECT_EQ(webSocketFrame(std::string(125, 'a'), WebSocketOpcode::text).substr(0, 2), "\x81\x7d");
  EXPECT_EQ(webSocketFrame(std::string(126, 'a'), WebSocketOpcode::text).substr(0, 4),
            std::string("\x81\x7e\x00\x7e", 4));
  // 65,535 is the largest length two bytes can hold, with a header of 4. One more byte switches to
  // 7F and an eight-byte length, a header of 10.
  EXPECT_EQ(webSocketFrame(std::string(65'535, 'a'), WebSocketOpcode::text).size(), 65'535u + 4);
  EXPECT_EQ(webSocketFrame(std::string(65'536, 'a'), WebSocketOpcode::text).substr(0, 10),
            std::string("\x81\x7f\x00\x00\x00\x00\x00\x01\x00\x00", 10));
  // A close frame with a two-byte payload: 03 E8 is 1000.
  EXPECT_EQ(webSocketCloseFrame(1000), "\x88\x02\x03\xe8");

  // A ping with the mask bit and length 3, four mask bytes, then three masked bytes: 2 + 4 + 3 =
  // 9. The literals are split because \x04 directly followed by an a would be read as the single
  // byte 4A.
  const std::string maskedPing(
      "\x89\x83\x01\x02\x03\x04"
      "a"
      "a"
      "a",
      9);
  auto ping = parseWebSocketFrame(maskedPing);
  ASSERT_TRUE(ping);
  EXPECT_EQ(ping->opcode, 0x9);
  EXPECT_EQ(ping->payload, std::string({'a' ^ 1, 'a' ^ 2, 'a' ^ 3}));
  // The length covers the whole frame with header and mask, which is what nextFrame removes from
  // the buffer. One byte short of it, below, there is no frame yet.
  EXPECT_EQ(ping->length, 9u);
  EXPECT_FALSE(parseWebSocketFrame(maskedPing.substr(0, 8)));
  EXPECT_FALSE(parseWebSocketFrame(std::string("\x81\x7f\x80\x00\x00\x00\x00\x00\x00\x01", 10)));  // negative
  EXPECT_FALSE(parseWebSocketFrame(std::string("\x81\x7f\x7f\xff\xff\xff\xff\xff\xff\xff", 10)));  // beyond
}

// The defaults make an upgrade that is accepted, with the protocol in mixed case; a test changes
// one part to have it refused.
std::string upgrade(const std::string& method = "GET", const std::string& upgradeTo = "WebSocket") {
  return method + " /events HTTP/1.1\r\nX-Tarvel-Display-Control: 1\r\nUpgrade: " + upgradeTo +
         "\r\nConnection: Upgrade\r\nSec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n\r\n";
}

// Takes one frame off the front of what has been received. If none is complete it asks for at
// least one more byte and tries again, and it returns nothing once no more arrives.
std::optional<WebSocketFrame> nextFrame(Client& c) {
  while (true) {
    if (auto frame = parseWebSocketFrame(c.buffered())) {
      c.buffered().erase(0, frame->length);
      return frame;
    }
    if (!c.fill(c.buffered().size() + 1)) return std::nullopt;
  }
}

TEST_F(ControlRoutesTest, EventStream) {
  Client refused(port);
  EXPECT_EQ(refused.request(upgrade("POST"))->body,
            R"({"error":"/events is a WebSocket: connect with Upgrade: websocket"})");
  EXPECT_EQ(refused.request(upgrade("GET", "h2c"))->status, 426);  // kept alive: no body was announced

  Client c(port);
  // A ping sent right behind the upgrade is answered after the first events.
  ASSERT_TRUE(c.send(upgrade() + std::string("\x89\x83\x01\x02\x03\x04"
                                             "a"
                                             "a"
                                             "a",
                                             9)));
  // Reads only the head of the 101; frames that came with it stay in the buffer for nextFrame.
  auto head = c.reply(true);
  ASSERT_TRUE(head);
  EXPECT_EQ(head->status, 101);
  EXPECT_NE(head->head.find("Sec-WebSocket-Accept: s3pPLMBiTxaQ9kYGzzhZRbK+xOo="), std::string::npos);
  std::vector<std::string> types;
  // The pong (A) marks the end of the first events, so everything before it is collected without
  // knowing how many there will be. Its payload is the ping's after unmasking.
  while (true) {
    auto frame = nextFrame(c);
    ASSERT_TRUE(frame);
    if (frame->opcode == 0xA) {
      EXPECT_EQ(frame->payload, std::string({'a' ^ 1, 'a' ^ 2, 'a' ^ 3}));
      break;
    }
    types.push_back(parseJson(frame->payload).value()["type"]);
  }
  EXPECT_EQ(types, (std::vector<std::string>{"health", "layout", "message", "info"}));

  // A published event arrives as one text frame.
  Client other(port);
  other.request(request("PUT", "/info", R"({"source":"content","values":{"k":"v"}})"));
  auto info = nextFrame(c);
  ASSERT_TRUE(info);
  EXPECT_EQ(info->opcode, 0x1);
  EXPECT_EQ(parseJson(info->payload).value()["info"]["k"], "v");

  // Sixteen listeners at most.
  std::vector<std::unique_ptr<Client>> more;
  // Client c is already listening, so 15 more make 16. The vector keeps them connected; letting
  // one go would free its slot and the next client would be accepted.
  for (int i = 0; i < 15; ++i) {
    more.push_back(std::make_unique<Client>(port));
    EXPECT_EQ(more.back()->request(upgrade(), true)->status, 101);
  }
  Client seventeenth(port);
  auto full = seventeenth.request(upgrade());
  EXPECT_EQ(full->status, 503);
  EXPECT_EQ(full->body, R"({"error":"Tarvel Display has as many listeners on /events as it takes."})");
  EXPECT_TRUE(seventeenth.closedByServer());

  // A client close (1001) is answered with 1000 and the slot comes free.
  ASSERT_TRUE(c.send(std::string("\x88\x82\x00\x00\x00\x00\x03\xe9", 8)));
  // Events may still be queued ahead of the close frame, so other frames are skipped until it
  // comes.
  while (true) {
    auto frame = nextFrame(c);
    ASSERT_TRUE(frame);
    if (frame->opcode == 0x8) {
      EXPECT_EQ(frame->payload, "\x03\xe8");
      break;
    }
  }
  EXPECT_TRUE(c.closedByServer());
  // The count drops on the server's side some time after the close. Connecting before that could
  // still meet the full limit.
  controltest::waitUntil([&] { return server->routes().eventListeners() == 15; });
  Client again(port);
  EXPECT_EQ(again.request(upgrade(), true)->status, 101);
}

TEST_F(ControlRoutesTest, AListenerThatStopsReadingIsClosed) {
  fixtures::LogCapture log;
  Client slow(port);
  // A small receive buffer on the client makes unread data pile up at the server sooner.
  int small = 4096;
  setsockopt(slow.fd(), SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
  ASSERT_EQ(slow.request(upgrade(), true)->status, 101);
  const std::string text(256 * 1024, 'w');
  // Each event is over 256 KiB and none is read. The loop ends as soon as the server gives up on
  // the listener, and the 400 rounds bound the test at about 100 MiB if it never does.
  for (int i = 1; i <= 400 && log.count("an events listener fell behind; closing it") == 0; ++i)
    engine->events().publishInfo(1000 + i, {{"big", ScreenInfoValue::decode(Json(text + std::to_string(i)))}});
  EXPECT_EQ(log.count("an events listener fell behind; closing it"), 1);
  // Another event after the listener was closed must not log the closing a second time.
  engine->events().publishInfo(5000, {{"big", ScreenInfoValue::decode(Json("after"))}});
  EXPECT_EQ(log.count("an events listener fell behind; closing it"), 1);
  controltest::waitUntil([&] { return engine->events().listenerCount() == 0; });
  EXPECT_EQ(engine->events().listenerCount(), 0u);
  // Both sides have to let go: the engine's list of listeners and the server's count against its
  // limit of sixteen.
  EXPECT_EQ(server->routes().eventListeners(), 0u);
}

// A server that stops while an upload's writer is stuck on a disk that no longer answers waits a
// bounded time, says what it leaves, and ends; the writer finishes on its own later.
class UploadEndTest : public ServerFixture {
 protected:
  ControlServer::Options serverOptions() override {
    ControlServer::Options options = ServerFixture::serverOptions();
    // Short enough to keep the test quick, and a fraction on purpose of the check: the logged
    // "0.05" would read "0,05" if the locale were applied.
    options.limits.uploadsEndSeconds = 0.05;
    return options;
  }
};

// Under a German locale too: the seconds keep their full stop. The locale is set while the writer
// is held, so no other thread of the server formats text meanwhile.
TEST_F(UploadEndTest, AWriterThatNeverFinishesIsLoggedAndLeft) {
  // The temporary puts the locale back at the end of this statement; it only finds out whether the
  // system has it.
  const bool germanHere = fixtures::GermanLocale().active();
  for (const bool german : {false, true}) {
    // The pass under the plain locale has already run in full by now, so only the German one is
    // skipped.
    if (german && !germanHere) GTEST_SKIP() << "no German locale here";
    SCOPED_TRACE(german ? "de_DE" : "C");
    // A stopped server's uploads stay ended: each case has a server of its own.
    if (german) {
      server.reset();
      startServer();
    }
    // New for each pass, as a promise can be fulfilled only once.
    std::promise<void> entered, release;
    std::shared_future<void> released = release.get_future().share();
    std::atomic<bool> once{false};
    // The hook may run for more than one write, and a second set_value would throw, so only the
    // first call signals. The future is copied into the hook, while entered and once are borrowed
    // from this pass of the loop.
    server->routes().setUploadBeforeWriteForTesting([&entered, released, &once] {
      if (!once.exchange(true)) entered.set_value();
      released.wait();
    });
    const std::string bytes(1000, 'x');
    Client c(port);
    ASSERT_TRUE(c.send(uploadHead(sha256Hex(Sha256::of(bytes)), bytes.size()) + bytes));
    entered.get_future().wait();

    std::optional<fixtures::GermanLocale> locale;
    if (german) locale.emplace();
    fixtures::LogCapture log;
    // Returns after its 0.05 s although the writer is still held, which is what the count of 1
    // below confirms.
    server->routes().endUploads();
    // The locale applies to the whole process, so it is put back before the writer is released and
    // other threads format text again.
    locale.reset();
    EXPECT_EQ(log.count("1 upload still writing after 0.05 s; the control API stops without waiting for it"), 1);
    EXPECT_EQ(server->routes().uploadsInProgress(), 1u);

    release.set_value();
    // Waiting here also keeps the pass's local variables alive until the writer, whose hook refers
    // to them, has finished.
    EXPECT_TRUE(controltest::waitUntil([&] { return server->routes().uploadsInProgress() == 0; }));
  }
}

}  // namespace
}  // namespace tarvel
