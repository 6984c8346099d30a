// Frame pacing with plain numbers: the frame counter, the render timer's interval, which outputs
// are due on each firing (clock-paced, idle, sink-paced), dropped frames after a stall, and a wall
// clock that steps back. Also the render loop's own rules: a sink's request for a frame while the
// engine has no render timer, wake-ups folded together, outputs that leave the layout leaving no
// state, and live inputs kept shut while stopped.
#include <gtest/gtest.h>

#include <cmath>
#include <future>
#include <limits>
#include <map>
#include <mutex>

#include "EngineFixture.hpp"
#include "engine/RenderTimer.hpp"
#include "media/LiveInput.hpp"

namespace tarvel {
namespace {

using namespace enginetest;

TEST(FrameRateTest, MeasuresOverWindowsOfAtLeastASecond) {
  struct Case {
    const char* name;
    std::vector<double> frames;
    double value;
    double windowStart;
    int64_t count;
  };
  const Case cases[] = {
      {"first frame opens the window", {5.0}, 0, 5.0, 1},
      {"two frames in one second", {0.0, 0.5, 1.0}, 2, 1.0, 1},
      {"within the window", {0.0, 0.25, 0.5, 0.75}, 0, 0.0, 4},
      {"a long gap measures over the whole gap", {0.0, 0.1, 4.0}, 0.5, 4.0, 1},
      {"clock went back restarts without a value", {10.0, 10.5, 9.0}, 0, 9.0, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FrameRate rate;
    for (double t : c.frames) rate.tick(t);
    EXPECT_DOUBLE_EQ(rate.value, c.value);
    EXPECT_DOUBLE_EQ(rate.windowStart, c.windowStart);
    EXPECT_EQ(rate.frames, c.count);
  }
}

TEST(PacingTest, TimerIntervalFollowsTheFastestRunningOutput) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const std::pair<double, double> cases[] = {{0, 1.0 / 30},  {25, 1.0 / 30},   {29.99, 1.0 / 30}, {30, 1.0 / 30},
                                             {60, 1.0 / 60}, {240, 1.0 / 240}, {300, 1.0 / 240},  {nan, 1.0 / 30}};
  for (auto [rate, interval] : cases) EXPECT_DOUBLE_EQ(pacing::timerInterval(rate), interval) << rate;
  EXPECT_FALSE(pacing::intervalMoved(1.0 / 60, 1.0 / 60 + 5e-7));
  EXPECT_TRUE(pacing::intervalMoved(1.0 / 60, 1.0 / 50));
}

class DueOutputsTest : public ::testing::Test {
 protected:
  // Runs `firings` timer firings at `interval` from t0 and counts how often output "o" was due.
  int dueCount(int firings, double interval, double t0 = 1000) {
    int count = 0;
    for (int i = 0; i < firings; ++i) {
      auto due = pacing::dueOutputs(outputs, sinks, nextDue, t0 + i * interval);
      count += int(std::count_if(due.begin(), due.end(), [](const ScreenOutput& o) { return o.id == "o"; }));
    }
    return count;
  }
  void add(ScreenOutput out, OutputSink::State state = OutputSink::State::running,
           std::optional<int64_t> wanted = std::nullopt) {
    auto sink = std::make_shared<RecordingSink>(out.id, 1, log, state);
    sink->framesWanted_ = wanted;
    sinks[out.id] = sink;
    outputs.push_back(std::move(out));
  }

  std::shared_ptr<SinkLog> log = std::make_shared<SinkLog>();
  std::vector<ScreenOutput> outputs;
  std::map<std::string, OutputSinkRef> sinks;
  std::map<std::string, double> nextDue;
};

TEST_F(DueOutputsTest, ClockPacedRatesOverOneSecondOfFirings) {
  struct Case {
    const char* name;
    double frameRate;
    bool enabled;
    OutputSink::State state;
    double interval;
    int firings;
    int due;
  };
  const Case cases[] = {
      {"60 at 60 firings", 60, true, OutputSink::State::running, 1.0 / 60, 60, 60},
      {"25 at 30 firings", 25, true, OutputSink::State::running, 1.0 / 30, 30, 25},
      {"300 capped at 240 firings", 300, true, OutputSink::State::running, 1.0 / 240, 240, 240},
      {"rate 0 paced at 1", 0, true, OutputSink::State::running, 1.0 / 30, 30, 1},
      {"negative rate paced at 1", -5, true, OutputSink::State::running, 1.0 / 30, 30, 1},
      {"disabled at 5", 60, false, OutputSink::State::running, 1.0 / 60, 60, 5},
      {"not running at 5", 60, true, OutputSink::State::missing, 1.0 / 60, 60, 5},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    outputs.clear();
    sinks.clear();
    nextDue.clear();
    ScreenOutput out = output("o");
    out.frameRate = c.frameRate;
    out.enabled = c.enabled;
    add(out, c.state);
    EXPECT_NEAR(dueCount(c.firings, c.interval), c.due, 1);
  }
}

TEST_F(DueOutputsTest, SinkPacedOutputsFollowFramesWanted) {
  add(output("o"), OutputSink::State::running, 0);
  EXPECT_EQ(dueCount(30, 1.0 / 30), 0);
  static_cast<RecordingSink&>(*sinks["o"]).framesWanted_ = 3;
  EXPECT_EQ(dueCount(30, 1.0 / 30), 30);
  EXPECT_TRUE(nextDue.empty());
}

TEST_F(DueOutputsTest, OutputsWithoutASinkAreSkippedAndOrderIsTheLayouts) {
  add(output("b"));
  outputs.push_back(output("nosink"));
  add(output("a"));
  auto due = pacing::dueOutputs(outputs, sinks, nextDue, 10);
  ASSERT_EQ(due.size(), 2u);
  EXPECT_EQ(due[0].id, "b");
  EXPECT_EQ(due[1].id, "a");
}

TEST_F(DueOutputsTest, AStallRendersOnceAndDropsTheMissedFrames) {
  add(output("o"));
  EXPECT_EQ(dueCount(1, 0, 100.0), 1);
  EXPECT_EQ(dueCount(1, 0, 101.0), 1);
  EXPECT_DOUBLE_EQ(nextDue["o"], 101.0 + 1.0 / 60);
  EXPECT_EQ(dueCount(1, 0, 101.005), 0);
  // Just before the due time counts, within the early tolerance.
  EXPECT_EQ(dueCount(1, 0, 101.0 + 1.0 / 60 - 0.001), 1);
}

TEST_F(DueOutputsTest, AClockThatStepsBackDoesNotFreezeAnOutput) {
  add(output("o"));
  EXPECT_EQ(dueCount(1, 0, 5000.0), 1);
  EXPECT_EQ(dueCount(1, 0, 4000.0), 1);
  EXPECT_DOUBLE_EQ(nextDue["o"], 4000.0 + 1.0 / 60);
}

TEST(EngineWakeTest, ARequestBeforeStartOrAfterStopRendersNothing) {
  TempFolder folder;
  auto options = engineOptions(folder, false);
  auto log = std::make_shared<SinkLog>();
  options.outputs = std::make_shared<RecordingFactory>(log);
  auto engine = DisplayEngine::make(options, sharedGPU());
  ScreenLayout layout;
  layout.canvases.push_back(canvas("c", 4, 4, {0, 0, 0, 1}));
  layout.outputs.push_back(output("o"));
  engine->applyLayout(layout);
  auto sink = std::dynamic_pointer_cast<RecordingSink>(engine->sinks()["o"]);
  ASSERT_TRUE(sink);
  sink->framesWanted_ = 3;  // any step would deliver a frame
  log->take();
  for (int i = 0; i < 5; ++i) sink->callRequest();
  engine->renderQueue().sync([] {});
  EXPECT_TRUE(log->take().empty());
  engine->start();
  engine->stop();
  log->take();
  sink->callRequest();
  engine->renderQueue().sync([] {});
  EXPECT_TRUE(log->take().empty());
  settle(engine);
}

// An engine whose sinks record what they get, with a green 4x4 canvas shown by output "o" (not yet
// in a layout).
struct GreenRoom {
  TempFolder folder;
  std::shared_ptr<SinkLog> log = std::make_shared<SinkLog>();
  std::shared_ptr<DisplayEngine> engine;
  ScreenLayout layout;
  ScreenOutput out = output("o");

  GreenRoom() {
    auto options = engineOptions(folder, false);
    options.outputs = std::make_shared<RecordingFactory>(log);
    engine = DisplayEngine::make(options, sharedGPU());
    layout.canvases.push_back(canvas("c", 4, 4, {0, 1, 0, 1}));
    out.slices.push_back({"c", std::nullopt, std::nullopt, ScreenFit::stretch});
  }
};

TEST(EngineFrameStepTest, AStartedEngineDeliversFramesCountsThemAndTakesPreviews) {
  GreenRoom room;
  auto& [folder, log, engine, layout, out] = room;
  ScreenOutput off = output("off");
  off.enabled = false;
  layout.outputs = {out, off};
  engine->applyLayout(layout);
  EventRecorder events;
  engine->events().addListener(events.listener(), [] { return std::vector<DisplayEvent>{}; });
  engine->start();
  engine->start();
  ASSERT_TRUE(log->waitFor("deliver o#1"));
  engine->stop();
  EXPECT_TRUE(engine->rate("o"));
  // The output that is off is still composed for its preview, but its sink gets nothing.
  EXPECT_FALSE(engine->rate("off"));
  auto lines = log->take();
  EXPECT_EQ(std::count(lines.begin(), lines.end(), "deliver off#2"), 0);
  auto preview = engine->previewBitmap("o");
  ASSERT_TRUE(preview);
  EXPECT_EQ(preview->bytes[1], 255);  // green
  EXPECT_TRUE(engine->previewBitmap("off"));
  EXPECT_FALSE(engine->timerRunning());
  EXPECT_FALSE(events.ofType("preview").empty());
  settle(engine);
}

// An engine on a manual clock that draws one frame a step: every frame's look is a red of the frame's
// number (so a preview tells which frame it shows) on the canvas "c"; each step waits until the sink
// of the last output has the frame.
struct SteppedRoom {
  TempFolder folder;
  std::shared_ptr<ManualClock> clock = std::make_shared<ManualClock>();
  std::shared_ptr<SinkLog> log = std::make_shared<SinkLog>();
  std::shared_ptr<DisplayEngine> engine;
  std::string delivered;

  SteppedRoom() {
    auto options = engineOptions(folder, false);
    options.clock = clock;
    options.outputs = std::make_shared<RecordingFactory>(log);
    engine = DisplayEngine::make(options, sharedGPU());
  }
  // Applies the layout; false when its last output has no sink.
  bool apply(const ScreenLayout& layout) {
    engine->applyLayout(layout);
    auto last = std::dynamic_pointer_cast<RecordingSink>(engine->sinks()[layout.outputs.back().id]);
    if (!last) return false;
    delivered = "deliver " + last->name();
    return true;
  }
  // Draws frame `frame` (the first starts the engine, each later one is 1/60 s after the last).
  bool step(int frame) {
    ScreenLook look;
    ScreenLayer red;
    red.id = "red";
    red.canvas = "c";
    red.media = ScreenMedia::solidColor(frame / 255.0, 0, 0, 1);
    look.layers = {red};
    if (!engine->applyLook(look).empty()) return false;
    log->take();
    if (frame == 0) {
      engine->start();
    } else {
      clock->advance(1.0 / 60);
    }
    return log->waitFor(delivered);
  }
};

// Previews of different outputs go in different frames: all in the first frame, then one output's
// a frame about every 0.2 s, the one waiting longest first; an output showing the very same frame
// gets its preview with it. Each step makes exactly one frame.
TEST(EngineFrameStepTest, PreviewsAreSpreadOverFramesAndSharedByOutputsOfOneFrame) {
  SteppedRoom room;
  ScreenLayout layout;
  layout.canvases.push_back(canvas("c", 4, 4, {0, 0, 0, 1}));
  // "o" and "q" show one frame (the canvas stretched to 8x4), "p" the canvas itself.
  for (const char* id : {"o", "p", "q"}) {
    layout.outputs.push_back(output(id));
    layout.outputs.back().slices.push_back({"c", std::nullopt, std::nullopt, ScreenFit::stretch});
  }
  layout.outputs[1].size = {4, 4};
  ASSERT_TRUE(room.apply(layout));

  std::map<std::string, std::vector<int>> previewed;
  for (int frame = 0; frame <= 26; ++frame) {
    ASSERT_TRUE(room.step(frame)) << frame;
    for (const char* id : {"o", "p", "q"}) {
      auto preview = room.engine->previewBitmap(id);
      ASSERT_TRUE(preview) << id;
      if (preview->bytes[2] == frame) previewed[id].push_back(frame);
    }
  }
  room.engine->stop();
  EXPECT_EQ(previewed["o"], (std::vector<int>{0, 12, 24}));
  EXPECT_EQ(previewed["p"], (std::vector<int>{0, 13, 25}));
  EXPECT_EQ(previewed["q"], previewed["o"]);
  settle(room.engine);
}

// Samples keep their own rate (about every 0.0323 s) however fast the outputs run, and a sample's
// colours are collected on a later step than the frame that read them: at 60 frames a second every
// other frame samples, and after each frame that didn't, the colours are those of the frame before.
TEST(EngineFrameStepTest, SamplesKeepTheirRateAndAreCollectedOnALaterStep) {
  SteppedRoom room;
  ScreenLayout layout;
  layout.canvases.push_back(canvas("c", 4, 4, {0, 0, 0, 1}));
  layout.outputs.push_back(output("o"));
  layout.outputs.back().frameRate = 60;
  layout.outputs.back().slices.push_back({"c", std::nullopt, std::nullopt, ScreenFit::stretch});
  ASSERT_TRUE(room.apply(layout));
  ScreenSamplePoint point;
  point.id = "p";
  point.canvas = "c";
  point.x = point.y = 2;
  room.engine->setSamplePoints({point});

  const int64_t before = room.engine->sampleCounts().started;
  for (int frame = 0; frame <= 12; ++frame) {
    ASSERT_TRUE(room.step(frame)) << frame;
    room.engine->renderQueue().sync([] {});
    if (frame % 2 == 0) continue;
    const auto samples = room.engine->samples();
    ASSERT_EQ(samples.size(), 1u) << frame;
    EXPECT_NEAR(samples[0].color.r * 255, frame - 1, 0.01) << frame;
  }
  room.engine->stop();
  EXPECT_EQ(room.engine->sampleCounts().started - before, 7);
  settle(room.engine);
}

// A preview too large for one frame step's share is drawn over the steps after its frame, from that
// frame's picture: it reaches the output it was taken for and the one showing the same frame, and
// shows the frame it was taken from, while every step draws a new picture. The next preview is taken
// about 0.2 s later, as ever.
TEST(EngineFrameStepTest, APreviewSpreadOverStepsReachesItsOutputsWithTheFrameItWasTakenFrom) {
  SteppedRoom room;
  // A 64x36 preview (not shrunk: 7 taps a pixel in each pass) in steps of about four rows.
  room.engine->setPreviewShareForTesting(4 * 64 * 7);
  ScreenLayout layout;
  layout.canvases.push_back(canvas("c", 64, 36, {0, 0, 0, 1}));
  for (const char* id : {"o", "q"}) {
    layout.outputs.push_back(output(id));
    layout.outputs.back().size = {64, 36};
    layout.outputs.back().slices.push_back({"c", std::nullopt, std::nullopt, ScreenFit::stretch});
  }
  ASSERT_TRUE(room.apply(layout));

  // For each output, the frames at which a new preview arrived and the frame it shows.
  std::map<std::string, std::vector<std::pair<int, int>>> arrived;
  for (int frame = 0; frame <= 30; ++frame) {
    ASSERT_TRUE(room.step(frame)) << frame;
    for (const char* id : {"o", "q"}) {
      auto preview = room.engine->previewBitmap(id);
      if (!preview) continue;
      ASSERT_EQ(preview->width, 64);
      ASSERT_EQ(preview->height, 36);
      const int shows = preview->bytes[2];
      for (size_t i = 0; i < preview->bytes.size(); i += 4)
        ASSERT_EQ(std::vector<int>(preview->bytes.begin() + i, preview->bytes.begin() + i + 4),
                  (std::vector<int>{0, 0, shows, 255}))
            << id << " at frame " << frame << ", byte " << i;
      auto& seen = arrived[id];
      if (seen.empty() || seen.back().second != shows) seen.emplace_back(frame, shows);
    }
  }
  room.engine->stop();
  ASSERT_EQ(arrived["o"].size(), 2u);
  for (size_t i = 0; i < 2; ++i) {
    const auto [at, shows] = arrived["o"][i];
    EXPECT_EQ(shows, i == 0 ? 0 : 12);
    EXPECT_GT(at, shows + 5) << "drawn over the steps after its frame";
    EXPECT_LT(at, shows + 12);
  }
  EXPECT_EQ(arrived["q"], arrived["o"]);
  settle(room.engine);
}

TEST(EngineFrameStepTest, OutputsThatLeaveTheLayoutLeaveNoRenderState) {
  GreenRoom room;
  auto& [folder, log, engine, layout, out] = room;
  layout.outputs = {out};
  engine->applyLayout(layout);
  engine->start();
  ASSERT_TRUE(log->waitFor("deliver o#1"));
  engine->stop();
  ASSERT_TRUE(engine->rate("o"));
  ASSERT_TRUE(engine->previewBitmap("o"));
  ASSERT_TRUE(engine->previewJPEG("o"));

  // The next layout has another output in its place: nothing of "o" stays behind.
  ScreenOutput next = out;
  next.id = next.name = "p";
  layout.outputs = {next};
  engine->applyLayout(layout);
  engine->renderQueue().sync([] {});
  EXPECT_FALSE(engine->rate("o"));
  EXPECT_FALSE(engine->previewBitmap("o"));
  EXPECT_FALSE(engine->previewJPEG("o"));
  const DisplayHealth health = engine->health();
  ASSERT_EQ(health.outputs.size(), 1u);
  EXPECT_EQ(health.outputs[0].id, "p");
  settle(engine);
}

TEST(EngineWakeTest, WakeUpsWhileTheRenderQueueIsBusyCostOneBlock) {
  TempFolder folder;
  auto engine = DisplayEngine::make(engineOptions(folder, false), sharedGPU());
  ScreenLayout layout;
  layout.canvases.push_back(canvas("c", 4, 4, {0, 0, 0, 1}));
  layout.outputs.push_back(output("o"));
  engine->renderQueue().sync([] {});
  const auto before = engine->renderWakeCounts();

  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  engine->renderQueue().async([released] { released.wait(); });
  for (int i = 0; i < 10; ++i) {
    layout.revision = i;
    engine->applyLayout(layout);
    engine->setSamplePoints({});
    engine->wake();
  }
  release.set_value();
  engine->renderQueue().sync([] {});
  const auto after = engine->renderWakeCounts();
  EXPECT_EQ(after.posted - before.posted, 1);
  EXPECT_EQ(after.coalesced - before.coalesced, 29);
  EXPECT_EQ(engine->layout().revision, 9);
  settle(engine);
}

TEST(EngineWakeTest, AStoppedEngineOpensNoLiveInputsUntilItStartsAgain) {
  TempFolder folder;
  auto options = engineOptions(folder, false);
  auto inputs = std::make_shared<CountingInputs>();
  options.inputs = inputs;
  auto engine = DisplayEngine::make(options, sharedGPU());
  ScreenLayout layout;
  ScreenInput camera;
  camera.id = camera.name = "camera";
  layout.inputs = {camera};
  engine->applyLayout(layout);
  engine->renderQueue().sync([] {});
  EXPECT_EQ(inputs->opened(), std::vector<std::string>{"camera"});

  engine->start();
  engine->stop();
  ScreenInput second = camera;
  second.id = second.name = "second";
  layout.inputs = {camera, second};
  engine->applyLayout(layout);
  engine->renderQueue().sync([] {});
  EXPECT_EQ(inputs->opened(), std::vector<std::string>{"camera"});

  engine->start();
  engine->renderQueue().sync([] {});
  EXPECT_EQ(inputs->opened(), (std::vector<std::string>{"camera", "camera", "second"}));
  engine->stop();
  settle(engine);
}

}  // namespace
}  // namespace tarvel
