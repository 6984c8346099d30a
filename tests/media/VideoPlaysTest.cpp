/*
 * Checks which videos should play and what then happens to each play. The plan tests hand built
 * layers to the static functions VideoPlays::key and VideoPlays::wanted, with no file or player
 * involved. The later tests run a VideoPlays inside a Rig, with real players over a generated
 * clip. There, step() pumps the players and then passes a wanted list to update(), while the
 * states told and the sound orders are recorded for the checks. Time has two sources, the `now`
 * given to update() and the players' ManualClock, and a test that needs both must move both.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <fstream>
#include <mutex>
#include <sstream>

#include "fixtures/LogCapture.hpp"
#include "fixtures/VideoFixtures.hpp"
#include "media/MediaStore.hpp"
#include "media/Sha256.hpp"
#include "media/SoundOutputs.hpp"
#include "media/VideoPlays.hpp"
#include "runtime/Clock.hpp"
#include "runtime/Log.hpp"

namespace tarvel {
namespace {

using Phase = ScreenVideoState::Phase;
using Playback = ScreenMedia::Playback;
using Wanted = VideoPlays::Wanted;

// The plan tests measure layers against this layout: canvas "main" with the single area "left". A
// layer naming any other canvas or area falls outside it.
ScreenLayout layoutWithMain() {
  ScreenLayout layout;
  ScreenCanvas canvas;
  canvas.id = "main";
  ScreenArea area;
  area.id = "left";
  canvas.areas.push_back(area);
  layout.canvases.push_back(canvas);
  return layout;
}

// Token comes first so that {"show"} sets it by position. The tests also use designated
// initializers, which must follow declaration order, so moving a field can stop them compiling.
struct LayerSetup {
  std::string token;
  std::string asset = std::string(64, 'a');
  std::optional<ScreenVideoSound> sound = ScreenVideoSound{0, false};
  double opacity = 1;
  double since = 100;
  std::string canvas = "main";
  std::optional<std::string> area;
  std::optional<Playback> playback;
  bool paused = false;
};

// The play is attached even when the token is empty, so the key test meets an empty token rather
// than a layer without a play.
ResolvedLayer layer(ScreenSource source, const LayerSetup& s) {
  ResolvedLayer r;
  r.source = source;
  r.since = s.since;
  r.layer.id = "layer-" + s.token;
  r.layer.canvas = s.canvas;
  r.layer.area = s.area;
  r.layer.opacity = s.opacity;
  r.layer.media.kind = ScreenMedia::Kind::video;
  r.layer.media.asset = s.asset;
  r.layer.media.playback = s.playback;
  ScreenVideoPlay play;
  play.token = s.token;
  play.paused = s.paused;
  play.sound = s.sound;
  r.layer.media.play = play;
  return r;
}

ResolvedEntry entry(std::vector<ResolvedLayer> layers, double weight, bool current) {
  ResolvedEntry e;
  e.layers = std::move(layers);
  e.weight = weight;
  e.current = current;
  return e;
}

// Returns a pointer into the caller's vector, valid only while that vector is unchanged, or null
// when no play has the token.
const Wanted* find(const std::vector<Wanted>& w, const std::string& token) {
  for (const auto& x : w)
    if (x.token == token) return &x;
  return nullptr;
}

TEST(VideoPlaysPlan, KeysNeedAVideoWithTokenAndAsset) {
  auto l = layer(ScreenSource::lights, {"show"});
  // The key joins source, token and asset with slashes, so the same token from another source or
  // with another asset is a different play.
  EXPECT_EQ(VideoPlays::key(l), "lights/show/" + std::string(64, 'a'));
  auto noToken = layer(ScreenSource::content, {""});
  EXPECT_EQ(VideoPlays::key(noToken), std::nullopt);
  auto noAsset = layer(ScreenSource::content, {"x"});
  // LayerSetup always supplies an asset, so it has to be taken away here.
  noAsset.layer.media.asset.reset();
  EXPECT_EQ(VideoPlays::key(noAsset), std::nullopt);
  auto image = layer(ScreenSource::content, {"x"});
  image.layer.media.kind = ScreenMedia::Kind::image;
  EXPECT_EQ(VideoPlays::key(image), std::nullopt);
}

TEST(VideoPlaysPlan, OneVideoAcrossACrossfadeIsOnePlay) {
  SourceEntries entries;
  entries[ScreenSource::content] = {
      entry({layer(ScreenSource::content, {.token = "t", .opacity = 0.8, .since = 50})}, 0.25, false),
      entry({layer(ScreenSource::content, {.token = "t", .opacity = 0.6, .since = 70}),
             layer(ScreenSource::content, {.token = "t", .opacity = 0.4, .since = 60})},
            0.75, true),
  };
  auto w = VideoPlays::wanted(entries, layoutWithMain());
  ASSERT_EQ(w.size(), 1u);
  // Each look counts its video once, with 0.6 and not 0.6 + 0.4 for the second look. The looks are
  // then added by weight: 0.8 * 0.25 + 0.6 * 0.75 = 0.65.
  EXPECT_NEAR(w[0].share, 0.8 * 0.25 + 0.6 * 0.75, 1e-12);
  // The play keeps the earliest of the three start times 50, 70 and 60, so a crossfade doesn't
  // restart it.
  EXPECT_EQ(w[0].since, 50);
  // One of the two looks is current, which is enough for the whole play. The play also doesn't
  // cover itself, although it appears in three layers.
  EXPECT_TRUE(w[0].current);
  EXPECT_FALSE(w[0].covered);
}

TEST(VideoPlaysPlan, LayersOutsideTheLayoutMakeNoPlay) {
  SourceEntries entries;
  // "a" names an unknown canvas and "b" an unknown area on the default canvas "main", so only "c"
  // has a place in the layout.
  entries[ScreenSource::content] = {entry({layer(ScreenSource::content, {.token = "a", .canvas = "elsewhere"}),
                                           layer(ScreenSource::content, {.token = "b", .area = "right"}),
                                           layer(ScreenSource::content, {.token = "c", .area = "left"})},
                                          1, true)};
  auto w = VideoPlays::wanted(entries, layoutWithMain());
  ASSERT_EQ(w.size(), 1u);
  EXPECT_EQ(w[0].token, "c");
}

TEST(VideoPlaysPlan, WhoIsHeard) {
  // The first value is the level in decibels; the second asks to be heard alongside a video above
  // it.
  const ScreenVideoSound exclusive{0, false}, together{0, true};
  struct Case {
    const char* what;
    SourceEntries entries;
    std::map<std::string, bool> covered;  // by token
    // The order expected of the list is from the lowest play to the topmost.
    std::vector<std::string> order;
  };
  auto L = [](ScreenSource s, std::string token, ScreenVideoSound sound) {
    return layer(s, {.token = token, .sound = sound});
  };
  const auto lights = ScreenSource::lights, content = ScreenSource::content;
  std::vector<Case> cases;
  {
    Case c{"two in the current look: the topmost is heard"};
    c.entries[content] = {entry({L(content, "low", exclusive), L(content, "top", exclusive)}, 1, true)};
    c.covered = {{"low", true}, {"top", false}};
    c.order = {"low", "top"};
    cases.push_back(c);
  }
  {
    Case c{"the lower one asks to be heard alongside"};
    c.entries[content] = {entry({L(content, "low", together), L(content, "top", exclusive)}, 1, true)};
    c.covered = {{"low", false}, {"top", false}};
    c.order = {"low", "top"};
    cases.push_back(c);
  }
  {
    Case c{"an outgoing look under the other sender's current play is covered"};
    // The lights' current look is empty, so "old" belongs only to the look fading out, and the
    // current play that covers it comes from content.
    c.entries[lights] = {entry({L(lights, "old", exclusive)}, 0.5, false), entry({}, 0.5, true)};
    c.entries[content] = {entry({L(content, "new", exclusive)}, 1, true)};
    c.covered = {{"old", true}, {"new", false}};
    c.order = {"old", "new"};
    cases.push_back(c);
  }
  {
    Case c{"an outgoing look of the same sender stays heard while it fades; its lower plays don't"};
    c.entries[content] = {entry({L(content, "old-low", exclusive), L(content, "old-top", exclusive)}, 0.4, false),
                          entry({L(content, "new", exclusive)}, 0.6, true)};
    // "old-top" stays heard under "new" because both come from content. "old-low" is covered by
    // "old-top" within its own look.
    c.covered = {{"old-low", true}, {"old-top", false}, {"new", false}};
    c.order = {"old-low", "old-top", "new"};
    cases.push_back(c);
  }
  {
    Case c{"content lies above lights"};
    // Content is filled in before lights, yet lights is expected first: the order follows the
    // sources, not the order of filling.
    c.entries[content] = {entry({L(content, "c", exclusive)}, 1, true)};
    c.entries[lights] = {entry({L(lights, "l", exclusive)}, 1, true)};
    c.covered = {{"l", true}, {"c", false}};
    c.order = {"l", "c"};
    cases.push_back(c);
  }
  for (const auto& c : cases) {
    auto w = VideoPlays::wanted(c.entries, layoutWithMain());
    std::vector<std::string> order;
    for (const auto& x : w) order.push_back(x.token);
    EXPECT_EQ(order, c.order) << c.what;
    for (const auto& [token, covered] : c.covered) {
      auto x = find(w, token);
      ASSERT_TRUE(x) << c.what << " " << token;
      EXPECT_EQ(x->covered, covered) << c.what << " " << token;
    }
  }
}

// --- Reconciling, with real players over a small file ---

class Files {
 public:
  // The clip is made once, at the first call, and shared by all tests in the process, since making
  // it runs an external program.
  static Files& get() {
    static Files f;
    return f;
  }
  std::string bytes;
  std::string hash;
  bool ok = false;

 private:
  Files() {
    const std::string path = folder.file("clip.mp4");
    ok = fixtures::makeCountingClip(path, {});
    // On failure the bytes and hash stay empty, and REQUIRE_FILES skips the tests that would need
    // them.
    if (!ok) return;
    std::ifstream in(path, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    bytes = ss.str();
    hash = sha256Hex(Sha256::of(bytes));
  }
  fixtures::TempFolder folder;
};

// Stands in for the real sound driver: it records each order with its token and passes nothing on
// to the player.
struct Driver : VideoSoundPlaying {
  std::vector<std::pair<std::string, SoundOrder>> orders;
  void apply(const SoundOrder& order, PlayerVideo&, const std::string& token) override {
    orders.emplace_back(token, order);
  }
};

using fixtures::LogCapture;

struct Rig {
  fixtures::TempFolder folder;
  std::shared_ptr<ManualClock> clock = std::make_shared<ManualClock>();
  std::shared_ptr<MediaStore> store = MediaStore::create(folder.file("media"));
  std::shared_ptr<VideoSound> sound = VideoSound::create(std::make_shared<NoSoundOutputs>(), std::nullopt);
  std::shared_ptr<Driver> driver = std::make_shared<Driver>();
  std::vector<bool> openedPaused;
  std::unique_ptr<VideoPlays> plays;
  std::vector<ScreenVideoState> told;

  Rig() {
    // Called when a play's file is opened. Recording startsPaused here shows both how a video was
    // opened and, by the vector's length, how often. The players get the rig's manual clock, so
    // their positions move only when a test advances it.
    plays = std::make_unique<VideoPlays>(store, sound, driver,
                                         [this](const std::filesystem::path& file, Playback playback, bool startsPaused,
                                                const std::optional<ScreenVideoTrim>& trim) {
                                           openedPaused.push_back(startsPaused);
                                           return PlayerVideo::make(file.string(), playback, nullptr, trim,
                                                                    startsPaused, true, VideoRuntime{clock, true});
                                         });
    plays->onState = [this](const ScreenVideoState& s) { told.push_back(s); };
  }
  // Puts the clip into the store under its own hash, the asset that want() names. Until this is
  // called, a wanted play has no file to open.
  void land() {
    auto upload = store->beginUpload(Files::get().hash, "video/mp4");
    upload->write(Files::get().bytes);
    upload->finish();
  }
  // Makes an entry as the plan would for a fully shown video in the current look; tests change
  // share or covered afterwards.
  Wanted want(std::string token, double since = 0, bool paused = false,
              std::optional<ScreenVideoSound> sound = ScreenVideoSound{0, false}) {
    Wanted w;
    w.token = token;
    w.asset = Files::get().hash;
    w.since = since;
    w.paused = paused;
    w.sound = sound;
    w.share = 1;
    w.current = true;
    return w;
  }
  // One frame step: decode, then plan.
  void step(const std::vector<Wanted>& w, double now) {
    // Pumping comes before update() so that the states told reflect the newest decoding. A play
    // still waiting for its file has no video and is passed over. A video opened by update() is
    // therefore first pumped in the following step.
    for (auto& [k, p] : plays->plays())
      if (p->video) {
        p->video->pump();
        p->video->picture(0);
      }
    plays->update(w, now);
  }
};

// A macro because GTEST_SKIP returns from the function it stands in; inside a helper it would
// leave only the helper, and the test would go on.
#define REQUIRE_FILES() \
  if (!Files::get().ok) GTEST_SKIP() << "ffmpeg could not make the test video"

TEST(VideoPlaysUpdate, WaitsForTheFileThenOpensIt) {
  REQUIRE_FILES();
  Rig rig;
  rig.step({rig.want("t", 0)}, 1);
  rig.step({rig.want("t", 0)}, 2);
  ASSERT_EQ(rig.told.size(), 1u);  // opening, told once
  EXPECT_EQ(rig.told[0].phase, Phase::opening);
  EXPECT_TRUE(rig.plays->openAssets().empty());
  rig.land();
  rig.step({rig.want("t", 0)}, 3);
  EXPECT_EQ(rig.openedPaused, std::vector<bool>{false});
  EXPECT_EQ(rig.plays->openAssets(), std::set<std::string>{Files::get().hash});
  // The step at 3 opened the video after its pump loop had run, so this second step is the first
  // to decode and can report playing.
  rig.step({rig.want("t", 0)}, 3.04);
  EXPECT_EQ(rig.told.back().phase, Phase::playing);
}

TEST(VideoPlaysUpdate, LateFilesOpenPaused) {
  REQUIRE_FILES();
  // The layer starts at 0, so `late` is how old the play is when its file opens. 5 s still opens
  // playing and 6 s opens paused. A play command given before the file came overrides the
  // lateness, and a layer already paused logs no late line.
  struct Case {
    double late;
    bool layerPaused;
    std::optional<ScreenVideoCommand::Action> commandBefore;
    bool opensPaused;
    int lateLines;
  } cases[] = {
      {6, false, std::nullopt, true, 1},
      {5, false, std::nullopt, false, 0},
      {6, true, std::nullopt, true, 0},
      {1, false, ScreenVideoCommand::Action::pause, true, 0},
      {6, false, ScreenVideoCommand::Action::pause, true, 1},
      {6, false, ScreenVideoCommand::Action::play, false, 0},
  };
  for (const auto& c : cases) {
    LogCapture log;
    Rig rig;
    rig.step({rig.want("t", 0, c.layerPaused)}, 0);
    // The play has no video yet; the command is kept and decides how the file is opened later.
    if (c.commandBefore) rig.plays->apply({"t", *c.commandBefore, std::nullopt}, 0);
    rig.land();
    rig.step({rig.want("t", 0, c.layerPaused)}, c.late);
    // A further step must neither open the file again nor repeat the log line.
    rig.step({rig.want("t", 0, c.layerPaused)}, c.late + 0.1);
    EXPECT_EQ(rig.openedPaused, std::vector<bool>{c.opensPaused}) << c.late;
    EXPECT_EQ(log.count("a video's file arrived late; it waits, paused"), c.lateLines) << c.late;
  }
}

TEST(VideoPlaysCommands, SeekSkipAndUnknownTokens) {
  REQUIRE_FILES();
  Rig rig;
  rig.land();
  // The manual clock is never advanced in this test, so positions change only through commands,
  // although `now` moves on.
  rig.step({rig.want("t")}, 0);
  rig.step({rig.want("t")}, 0.1);
  EXPECT_EQ(rig.plays->apply({"nobody", ScreenVideoCommand::Action::play, std::nullopt}, 0.1), std::nullopt);
  auto s = rig.plays->apply({"t", ScreenVideoCommand::Action::seek, 2.5}, 0.2);
  ASSERT_TRUE(s);
  EXPECT_NEAR(s->position, 2.5, 1e-9);
  // A command tells its new state at once, the same one it returns, without waiting for the next
  // step.
  EXPECT_EQ(rig.told.back(), *s);
  rig.step({rig.want("t")}, 0.3);
  s = rig.plays->apply({"t", ScreenVideoCommand::Action::skip, std::nullopt}, 0.3);
  EXPECT_NEAR(s->position, 2.5, 0.001);  // skip without seconds stays
  rig.step({rig.want("t")}, 0.4);
  s = rig.plays->apply({"t", ScreenVideoCommand::Action::seek, std::nullopt}, 0.4);
  EXPECT_NEAR(s->position, 0, 1e-9);  // seek without seconds: the start
  s = rig.plays->apply({"t", ScreenVideoCommand::Action::pause, std::nullopt}, 0.5);
  EXPECT_EQ(s->phase, Phase::paused);
  EXPECT_FALSE(s->audible);
}

TEST(VideoPlaysState, ToldAtRuleAndGone) {
  REQUIRE_FILES();
  Rig rig;
  rig.land();
  double now = 0;
  rig.step({rig.want("t")}, now);
  rig.clock->advance(0.1);
  rig.step({rig.want("t")}, now += 0.1);
  // The last telling was at 0.1. The four steps below reach 0.5, only 0.4 s later, and the fifth
  // reaches 0.6, where the next one is due.
  const size_t afterStart = rig.told.size();
  // Playing: told at the first step 0.5 s or more after the last telling.
  for (int i = 0; i < 4; ++i) {
    rig.clock->advance(0.1);
    rig.step({rig.want("t")}, now += 0.1);
  }
  EXPECT_EQ(rig.told.size(), afterStart);
  rig.clock->advance(0.1);
  rig.step({rig.want("t")}, now += 0.1);
  EXPECT_EQ(rig.told.size(), afterStart + 1);
  // A jump is told at once.
  rig.plays->video(layer(ScreenSource::content, {.token = "t", .asset = Files::get().hash}))->seek(3.0);
  // Only 0.1 s has passed since the last telling, so it is the jump, not the interval, that causes
  // the next one. The seek went straight to the player, so update() has to notice it.
  rig.clock->advance(0.1);
  rig.step({rig.want("t")}, now += 0.1);
  EXPECT_EQ(rig.told.size(), afterStart + 2);
  // Paused: told only when something changes.
  rig.plays->apply({"t", ScreenVideoCommand::Action::pause, std::nullopt}, now);
  // Counted after the pause command, which tells a state itself. The ten steps below cover 1 s,
  // twice the interval of a playing video.
  const size_t afterPause = rig.told.size();
  for (int i = 0; i < 10; ++i) {
    rig.clock->advance(0.1);
    rig.step({rig.want("t")}, now += 0.1);
  }
  EXPECT_EQ(rig.told.size(), afterPause);
  // Dropped: gone, told even in the same step.
  rig.step({}, now);
  EXPECT_EQ(rig.told.back().phase, Phase::gone);
  EXPECT_FALSE(rig.told.back().audible);
  EXPECT_TRUE(rig.plays->plays().empty());
}

TEST(VideoPlaysSound, OrdersAndSilentReasons) {
  REQUIRE_FILES();
  Rig rig;
  rig.land();
  Wanted quiet = rig.want("quiet", 0, false, std::nullopt);
  Wanted covered = rig.want("covered");
  covered.covered = true;
  Wanted low = rig.want("low", 0, false, ScreenVideoSound{-60, false});
  Wanted half = rig.want("half", 0, false, ScreenVideoSound{-6, true});
  half.share = 0.5;
  const std::vector<Wanted> all{quiet, covered, low, half};
  rig.step(all, 0);
  rig.clock->advance(0.1);
  // The first step opened the players. Its orders are dropped because the map built below keeps
  // the first order it meets for each token.
  rig.driver->orders.clear();
  rig.step(all, 0.1);
  std::map<std::string, SoundOrder> orders(rig.driver->orders.begin(), rig.driver->orders.end());
  EXPECT_FALSE(orders["quiet"].heard);
  EXPECT_FALSE(orders["covered"].heard);
  EXPECT_FALSE(orders["low"].heard);
  // At -60 dB the gain is exactly 0, not the 0.001 the formula would give, and the play counts as
  // not heard.
  EXPECT_EQ(orders["low"].gain, 0);
  EXPECT_TRUE(orders["half"].heard);
  // The share multiplies the level: 0.5 * 10^(-6/20) is about 0.25.
  EXPECT_NEAR(orders["half"].gain, 0.5 * std::pow(10, -6.0 / 20), 1e-9);
  std::map<std::string, ScreenVideoState> states;
  for (auto& [k, p] : rig.plays->plays()) states[p->state.play] = p->state;
  // A play that asks for no sound gets no reason for its silence, whereas a covered one does.
  EXPECT_EQ(states["quiet"].silent, std::nullopt);
  EXPECT_EQ(states["covered"].silent, "Another video over it has the sound.");
  EXPECT_TRUE(states["half"].audible);
  // With the sound off, the routing's sentence explains the silence.
  rig.sound->setMode(VideoSound::Mode::off);
  // The new mode reaches the plays' states through the next update, so a step is needed before
  // looking.
  rig.step(all, 0.2);
  for (auto& [k, p] : rig.plays->plays())
    if (p->state.play == "half") {
      EXPECT_FALSE(p->state.audible);
      ASSERT_TRUE(p->state.silent);
      EXPECT_NE(p->state.silent->find("Show Outputs is off"), std::string::npos);
    }
  rig.plays->stopAll();
  EXPECT_TRUE(rig.plays->openAssets().empty());
  int gone = 0;
  // The comparison binds tighter than +=, so each gone state adds one; stopAll() must tell it for
  // each of the four plays.
  for (const auto& s : rig.told) gone += s.phase == Phase::gone;
  EXPECT_EQ(gone, 4);
}

}  // namespace
}  // namespace tarvel
