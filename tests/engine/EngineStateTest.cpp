// The engine's state across restarts: layout, looks, keeper and messages written and read back by
// a new engine over the same folder; files that do not read; the order of writes; layouts and
// looks applied with their events and their report of missing media.
#include <gtest/gtest.h>

#include <fstream>
#include <future>
#include <thread>

#include "EngineFixture.hpp"
#include "media/MediaStore.hpp"
#include "model/StateFile.hpp"

namespace tarvel {
namespace {

using namespace enginetest;

// Media files are named by these 64-character hashes, as in "Media/" + hash + ".mov". Three
// distinct ones let a test tell stored, missing and replaced assets apart.
const std::string kHashA(64, 'a');
const std::string kHashB(64, 'b');
const std::string kHashC(64, 'c');

// Only a colour layer gets content of its own, an opaque red that the frame test looks for in the
// pixels. A layer of another kind made without `asset` names no media at all.
ScreenLayer layerOf(std::string id, ScreenMedia::Kind kind, std::optional<std::string> asset = std::nullopt) {
  ScreenLayer layer;
  layer.id = std::move(id);
  layer.canvas = "main";
  layer.media.kind = kind;
  layer.media.asset = std::move(asset);
  if (kind == ScreenMedia::Kind::color) layer.media.color = ScreenColor{1, 0, 0, 1};
  return layer;
}

// The fade defaults to 0, so a look replaces its sender's earlier one at once unless the test
// passes a fade.
ScreenLook lookOf(ScreenSource source, std::string name, std::vector<ScreenLayer> layers, double fade = 0) {
  ScreenLook look;
  look.source = source;
  look.name = std::move(name);
  look.layers = std::move(layers);
  look.fade = fade;
  return look;
}

// Two calls with the same revision give equal layouts and calls with different ones differ in that
// number alone, which is what the tests of unchanged and changed layouts rest on.
ScreenLayout roomLayout(int64_t revision) {
  ScreenLayout layout;
  layout.revision = revision;
  layout.canvases.push_back(canvas("main", 16, 9, {0, 0, 1, 1}));
  layout.outputs.push_back(output("wall"));
  return layout;
}

// The parent folders are made first because a stream doesn't create them. The stream is a
// temporary, closed at the end of its statement, so the whole text is on disk before the caller
// makes an engine that reads it.
void writeText(const std::filesystem::path& file, const std::string& text) {
  std::filesystem::create_directories(file.parent_path());
  std::ofstream(file) << text;
}

TEST(EngineStateTest, StateSurvivesARestart) {
  TempFolder folder;
  ScreenLayer video = layerOf("v", ScreenMedia::Kind::video, kHashA);
  // The play goes in unpaused, so the paused one expected after the restart can't simply be what
  // was saved.
  video.media.play = ScreenVideoPlay{"token-1", false, std::nullopt};
  const ScreenLook content =
      lookOf(ScreenSource::content, "Walk-in", {video, layerOf("c", ScreenMedia::Kind::color)}, 2);
  const ScreenLook lights = lookOf(ScreenSource::lights, "Warm", {layerOf("l", ScreenMedia::Kind::color)});
  writeText(folder / ("Media/" + kHashA + ".mov"), "video");
  {
    // The first engine lives in a block of its own, so this test's hold on it ends before a second
    // engine opens the same folder. The queue is drained before that, so the second one finds
    // finished files.
    auto engine = DisplayEngine::make(engineOptions(folder), sharedGPU());
    engine->applyLayout(roomLayout(7));
    engine->applyLook(lights);
    engine->applyLook(content);
    ASSERT_TRUE(engine->postMessage({"Two minutes", "Stage manager", ScreenMessage::Clears::byHand, std::nullopt}));
    engine->stop();
    drainPersist(*engine);
  }
  auto engine = DisplayEngine::make(engineOptions(folder), sharedGPU());
  EXPECT_EQ(engine->layout(), roomLayout(7));

  // Looks come back at once, without a fade, with their videos paused.
  auto looks = engine->looks();
  ASSERT_EQ(looks.size(), 2u);
  EXPECT_EQ(looks["lights"], lights);
  // The expected look is the saved one with just the two changes a restart makes: the fade goes
  // from 2 to 0 and the video becomes paused. Comparing whole looks catches any other field that
  // is lost or altered.
  ScreenLook restored = content;
  restored.fade = 0;
  restored.layers[0].media.play->paused = true;
  EXPECT_EQ(looks["content"], restored);

  ScreenMessageState state = engine->messageState();
  ASSERT_TRUE(state.message);
  EXPECT_EQ(state.message->text, "Two minutes");
  EXPECT_EQ(state.message->by, "Stage manager");
  // The asset named by the look was noted in "media.json" at the time of the look.
  EXPECT_EQ(engine->keeper().lastNamed, (std::map<std::string, double>{{kHashA, 1'700'000'000.0}}));
  settle(engine);
}

// The file is written by hand with a fade of 30. If the engine kept that fade when restoring, the
// first frame would still show mostly the blue background instead of the red layer.
TEST(EngineStateTest, RestoredLooksShowAtFullWeightInTheFirstFrame) {
  TempFolder folder;
  ScreenLook look = lookOf(ScreenSource::content, "Fading", {layerOf("c", ScreenMedia::Kind::color)}, 30);
  writeText(folder / "state/looks.json", dumpCompact(Json{{"content", look.encode()}}).value());
  auto engine = DisplayEngine::make(engineOptions(folder), sharedGPU());
  engine->applyLayout(roomLayout(1));
  auto frame = engine->renderOnce(1'700'000'000.0);
  ASSERT_EQ(frame.canvases.count("main"), 1u);
  // A solid red layer at full weight over the blue background.
  const auto& bytes = frame.canvases["main"].bytes;
  // The bytes of a pixel run blue, green, red, alpha. Byte 0 near 0 means that the blue background
  // is fully covered, and byte 2 near 255 that the red is at full weight; the tolerance of 1
  // allows for rounding.
  ASSERT_GE(bytes.size(), 4u);
  EXPECT_NEAR(bytes[0], 0, 1);
  EXPECT_NEAR(bytes[2], 255, 1);
  settle(engine);
}

TEST(EngineStateTest, AnUnreadableLayoutIsMovedAsideAndLogged) {
  TempFolder folder;
  writeText(folder / "state/layout.json", "{ not json");
  // A file set aside earlier already has the target name. The move has to replace it, so the
  // latest unreadable text is the one that is kept and "older" is gone.
  writeText(folder / "state/layout.unreadable.json", "older");
  // The capture starts before the engine is made, because the layout is read, and the failure
  // logged, while it is being made.
  LogCapture logs;
  auto engine = DisplayEngine::make(engineOptions(folder), sharedGPU());
  EXPECT_EQ(engine->layout(), ScreenLayout{});
  EXPECT_FALSE(std::filesystem::exists(folder / "state/layout.json"));
  EXPECT_EQ(readFileText(folder / "state/layout.unreadable.json"), "{ not json");
  auto lines = logs.lines();
  EXPECT_NE(std::find(lines.begin(), lines.end(), "Engine: layout.json didn't read; moved to layout.unreadable.json"),
            lines.end());

  // Setting the bad file aside doesn't end saving: the next layout is written under the usual name
  // and reads back equal.
  engine->applyLayout(roomLayout(3));
  drainPersist(*engine);
  auto written = readStateFile(folder / "state/layout.json");
  ASSERT_TRUE(written);
  EXPECT_EQ(ScreenLayout::decode(*written), roomLayout(3));
  settle(engine);
}

TEST(EngineStateTest, FilesThatDoNotReadGiveDefaults) {
  struct Case {
    const char* name;
    const char* looks;
    const char* media;
    const char* messages;
    std::vector<std::string> senders;
  };
  const std::string good = dumpCompact(lookOf(ScreenSource::lights, "L", {}).encode()).value();
  // The damage comes at several depths: one broken entry beside a good one, valid JSON of the
  // wrong shape (an array of looks, a number for `lastNamed`, a bare 7) and text that isn't JSON.
  // Only the first case keeps something, the lights look, since a bad entry costs no more than
  // itself.
  const Case cases[] = {
      {"good lights, broken content", nullptr, nullptr, nullptr, {"lights"}},
      {"looks as an array", "[1, 2]", "not json", "[", {}},
      {"looks not json", "{", "{\"lastNamed\": 5}", "7", {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempFolder folder;
    // A null `looks` stands for the mixed file built here, which can't be a literal because it
    // contains the encoded good look. A null `media` or `messages` leaves that file out, so absent
    // files are covered too.
    writeText(folder / "state/looks.json", c.looks ? c.looks : "{\"lights\": " + good + ", \"content\": \"broken\"}");
    if (c.media) writeText(folder / "state/media.json", c.media);
    if (c.messages) writeText(folder / "state/messages.json", c.messages);
    auto engine = DisplayEngine::make(engineOptions(folder), sharedGPU());
    std::vector<std::string> senders;
    for (const auto& [sender, look] : engine->looks()) senders.push_back(sender);
    EXPECT_EQ(senders, c.senders);
    EXPECT_TRUE(engine->keeper().lastNamed.empty());
    EXPECT_FALSE(engine->messageState().message);
    settle(engine);
  }
}

TEST(EngineStateTest, WithoutAStateFolderNothingIsWrittenAndStoredMediaIsStillNoted) {
  TempFolder folder;
  // The picture is there before the engine is made, and no look names it. Its entry in `lastNamed`
  // therefore comes from the engine finding it in the store at the start, stamped with the clock's
  // time.
  writeText(folder / ("Media/" + kHashB + ".png"), "picture");
  LogCapture logs;
  auto engine = DisplayEngine::make(engineOptions(folder, false), sharedGPU());
  EXPECT_EQ(engine->layout(), ScreenLayout{});
  EXPECT_EQ(engine->keeper().lastNamed, (std::map<std::string, double>{{kHashB, 1'700'000'000.0}}));
  engine->applyLayout(roomLayout(1));
  engine->applyLook(lookOf(ScreenSource::content, "C", {layerOf("v", ScreenMedia::Kind::video, kHashA)}));
  engine->postMessage({"Hello", "Me", ScreenMessage::Clears::byHand, std::nullopt});
  drainPersist(*engine);
  std::vector<std::string> entries;
  // A state folder made by mistake would show up here as a second entry beside "Media", which the
  // test made itself.
  for (const auto& entry : std::filesystem::directory_iterator(folder.path()))
    entries.push_back(entry.path().filename().string());
  EXPECT_EQ(entries, std::vector<std::string>{"Media"});
  // Having nowhere to save is a chosen setup and not a failed write, so the layout, look and
  // message above must not be logged as one.
  for (const auto& line : logs.lines()) EXPECT_EQ(line.find("couldn't save"), std::string::npos) << line;
  settle(engine);
}

// Both senders' looks share one file, so each write carries a snapshot of both. If an older
// snapshot were written after a newer one, the file could end with "58" for a sender whose last
// look was "59".
TEST(EngineStateTest, FilesAreWrittenInTheOrderOfTheChanges) {
  TempFolder folder;
  auto engine = DisplayEngine::make(engineOptions(folder), sharedGPU());
  // Two senders change their looks at once, many times: the file must end with the last of both.
  auto sender = [&](ScreenSource source) {
    for (int i = 0; i < 60; ++i) engine->applyLook(lookOf(source, std::to_string(i), {}));
  };
  std::thread lights(sender, ScreenSource::lights), content(sender, ScreenSource::content);
  std::thread messages([&] {
    for (int i = 0; i < 40; ++i)
      engine->postMessage({"Message " + std::to_string(i), "Me", ScreenMessage::Clears::byHand, std::nullopt});
  });
  // All three threads are joined before the drain, so that every change has been queued by the
  // time the test waits for the queue.
  lights.join();
  content.join();
  messages.join();
  drainPersist(*engine);

  auto looks = readStateFile(folder / "state/looks.json");
  ASSERT_TRUE(looks);
  EXPECT_EQ((*looks)["lights"]["name"], "59");
  EXPECT_EQ((*looks)["content"]["name"], "59");
  auto saved = readStateFile(folder / "state/messages.json");
  ASSERT_TRUE(saved);
  EXPECT_EQ((*saved)["message"]["text"], "Message 39");
  settle(engine);
}

TEST(EngineStateTest, KeeperWritesWaitingOnTheQueueCarryTheLatestKeeper) {
  TempFolder folder;
  auto engine = DisplayEngine::make(engineOptions(folder), sharedGPU());
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  // This block holds the persist queue until `release` is set, so the writes caused by the looks
  // below have to wait. The lambda keeps its own copy of the shared future.
  engine->persistQueue().async([released] { released.wait(); });
  for (const std::string& hash : {kHashA, kHashB, kHashC})
    engine->applyLook(lookOf(ScreenSource::content, "C", {layerOf("v", ScreenMedia::Kind::image, hash)}));
  // The release has to come before the drain: the drain waits for the queue, which is stuck behind
  // the block above. The three looks replace one another, yet the keeper that is written must hold
  // all three hashes.
  release.set_value();
  drainPersist(*engine);
  auto media = readStateFile(folder / "state/media.json");
  ASSERT_TRUE(media);
  auto keeper = MediaKeeper::decode(*media);
  ASSERT_TRUE(keeper);
  EXPECT_EQ(keeper->lastNamed.size(), 3u);
  settle(engine);
}

// While the persist queue is busy, each file keeps one write waiting: later changes replace its
// value and are counted, and the file ends with the latest.
TEST(EngineStateTest, EachFilesLatestWriteWinsAndSupersededWritesAreCounted) {
  TempFolder folder;
  auto engine = DisplayEngine::make(engineOptions(folder), sharedGPU());
  // Writes left over from making the engine are finished first, so they can't be waiting on the
  // held queue and be replaced, which would add to the count.
  drainPersist(*engine);
  const int64_t before = engine->supersededStateWrites();
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  engine->persistQueue().async([released] { released.wait(); });
  ScreenLayout layout;
  // Round 1 puts one write for each of the three files in its waiting place. Rounds 2 to 20 each
  // replace all three, which gives 19 * 3 = 57 superseded writes. A look without layers still
  // causes a write of the media file.
  for (int i = 1; i <= 20; ++i) {
    layout.revision = i;
    engine->applyLayout(layout);
    engine->applyLook(lookOf(ScreenSource::lights, std::to_string(i), {}));
  }
  // Layout, looks and media each wrote 20 times; one of each is written.
  EXPECT_EQ(engine->supersededStateWrites() - before, 3 * 19);
  // The queue is released only after the count was read. While it is held no waiting write can be
  // taken, so the count doesn't depend on timing.
  release.set_value();
  drainPersist(*engine);
  auto written = readStateFile(folder / "state/layout.json");
  ASSERT_TRUE(written);
  EXPECT_EQ((*written)["revision"], 20);
  auto looks = readStateFile(folder / "state/looks.json");
  ASSERT_TRUE(looks);
  EXPECT_EQ((*looks)["lights"]["name"], "20");
  settle(engine);
}

TEST(EngineStateTest, AKeeperChangeStillQueuedWhenTheEngineGoesIsWritten) {
  TempFolder folder;
  auto engine = DisplayEngine::make(engineOptions(folder), sharedGPU());
  settle(engine);
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  engine->persistQueue().async([released] { released.wait(); });
  engine->applyKeepList("lights", {kHashA});
  // The weak pointer expires when the last owner's count reaches zero, before the engine's
  // destructor has returned. Waiting for that proves the engine was already going while its write
  // was still held up.
  std::weak_ptr<DisplayEngine> weak = engine;
  // The last owner lets go on another thread while the write waits; the engine's end waits for
  // the queued writes.
  std::thread last([owner = std::move(engine)]() mutable { owner.reset(); });
  while (!weak.expired()) std::this_thread::yield();
  release.set_value();
  // The join returns only once `reset()` has, and with it the engine's destructor. The file can be
  // read right after without a drain, for which there is no engine left.
  last.join();
  auto media = readStateFile(folder / "state/media.json");
  ASSERT_TRUE(media);
  auto keeper = MediaKeeper::decode(*media);
  ASSERT_TRUE(keeper);
  EXPECT_EQ(keeper->keep["lights"].hashes, std::vector<std::string>{kHashA});
}

TEST(EngineStateTest, ALayoutEventGoesOutOnlyForAChangedLayout) {
  TempFolder folder;
  auto engine = DisplayEngine::make(engineOptions(folder), sharedGPU());
  EventRecorder events;
  engine->events().addListener(events.listener(), [] { return std::vector<DisplayEvent>{}; });
  engine->applyLayout(roomLayout(4));
  engine->applyLayout(roomLayout(4));
  engine->applyLayout(roomLayout(5));
  auto layoutEvents = events.ofType("layout");
  ASSERT_EQ(layoutEvents.size(), 2u);
  EXPECT_EQ(layoutEvents[0]["revision"], 4);
  EXPECT_EQ(layoutEvents[1]["revision"], 5);
  // The first message event always goes out; an unchanged state sends no other.
  EXPECT_EQ(events.ofType("message").size(), 1u);
  // Even an unchanged layout is written again.
  std::filesystem::remove(folder / "state/layout.json");
  engine->applyLayout(roomLayout(5));
  drainPersist(*engine);
  EXPECT_TRUE(std::filesystem::exists(folder / "state/layout.json"));
  settle(engine);
}

TEST(EngineStateTest, ALookReportsTheMediaTheStoreLacks) {
  TempFolder folder;
  writeText(folder / ("Media/" + kHashB + ".png"), "picture");
  writeText(folder / ("Media/" + kHashC + ".mov"), "video");
  auto engine = DisplayEngine::make(engineOptions(folder), sharedGPU());
  // A file deleted behind the store's back counts as absent.
  std::filesystem::remove(folder / ("Media/" + kHashC + ".mov"));
  // The same letter as `kHashA` in upper case checks that a missing hash is reported just as the
  // look wrote it, not in lower case.
  const std::string upperA = std::string(64, 'A');
  struct Case {
    const char* name;
    std::vector<ScreenLayer> layers;
    std::vector<std::string> missing;
  };
  // In the second case the layers name A, B, C and A again. B is stored, C's file was deleted and
  // A never existed, so the report is A, C, with A told once. In the first case the input layer
  // carries a hash, but an input isn't stored media, so it isn't reported.
  const Case cases[] = {
      {"no stored media named",
       {layerOf("c", ScreenMedia::Kind::color), layerOf("t", ScreenMedia::Kind::text),
        layerOf("i", ScreenMedia::Kind::image), layerOf("in", ScreenMedia::Kind::input, kHashA)},
       {}},
      {"each once, in layer order",
       {layerOf("1", ScreenMedia::Kind::video, kHashA), layerOf("2", ScreenMedia::Kind::image, kHashB),
        layerOf("3", ScreenMedia::Kind::image, kHashC), layerOf("4", ScreenMedia::Kind::image, kHashA)},
       {kHashA, kHashC}},
      {"hashes as written", {layerOf("1", ScreenMedia::Kind::image, upperA)}, {upperA}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(engine->applyLook(lookOf(ScreenSource::content, "C", c.layers)), c.missing);
  }
  EXPECT_FALSE(engine->store().has(kHashC));
  settle(engine);
}

// A shows from time t. B replaces it at t + 1 with a fade of 10, and C replaces B at t + 2, while
// A and B are both still fading. All three must be stamped t + 2; counting only the newest look
// would leave A and B with earlier times.
TEST(EngineStateTest, AReplacedLookStillFadingCountsItsAssetsAsNamed) {
  TempFolder folder;
  auto options = engineOptions(folder);
  auto clock = std::static_pointer_cast<ManualClock>(options.clock);
  auto engine = DisplayEngine::make(options, sharedGPU());
  engine->applyLook(lookOf(ScreenSource::content, "A", {layerOf("a", ScreenMedia::Kind::image, kHashA)}));
  clock->advance(1);
  engine->applyLook(lookOf(ScreenSource::content, "B", {layerOf("b", ScreenMedia::Kind::image, kHashB)}, 10));
  clock->advance(1);
  engine->applyLook(lookOf(ScreenSource::content, "C", {layerOf("c", ScreenMedia::Kind::image, kHashC)}, 10));
  const double now = clock->now();
  // This is a copy, so indexing it can't change the keeper. A hash that was never noted would read
  // as 0 and fail the comparison with `now`.
  auto named = engine->keeper().lastNamed;
  EXPECT_EQ(named[kHashA], now);
  EXPECT_EQ(named[kHashB], now);
  EXPECT_EQ(named[kHashC], now);
  settle(engine);
}

}  // namespace
}  // namespace tarvel
