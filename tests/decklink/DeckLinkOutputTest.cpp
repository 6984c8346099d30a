// SDI output against the simulated driver: the schedule's ring rules, the depth the device's
// preroll asks for, frames packed and sent with the detail and rate they report, stopping, and
// every refusal as the engine's health shows it.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <thread>

#include "DeckLinkFixture.hpp"
#include "Scenarios.hpp"
#include "SimDriver.hpp"
#include "decklink/DeckLinkOutput.hpp"
#include "decklink/DeckLinkSupport.hpp"
#include "engine/DisplayEngine.hpp"
#include "render/Compositor.hpp"
#include "runtime/Clock.hpp"
#include "runtime/Log.hpp"
#include "runtime/SerialQueue.hpp"

namespace tarvel::testing {
namespace {

SimDriver& sim() {
  return SimDriver::get();
}

using Placed = DeckLinkSchedule::Placed;

TEST(DeckLinkScheduleTest, PlaceKeepsAheadOfTheHardwareClock) {
  struct Case {
    int64_t next;
    std::optional<int64_t> hint;
    std::optional<Placed> placed;
    int64_t nextAfter;
    int64_t skipped;
  };
  const Case cases[] = {
      {40, std::nullopt, Placed{0, 40}, 41, 0}, {40, 100, Placed{0, 101}, 102, 61}, {40, 10, Placed{0, 40}, 41, 0},
      {40, 39, Placed{0, 40}, 41, 0},           {40, 40, Placed{0, 41}, 42, 1},
  };
  for (const auto& c : cases) {
    DeckLinkSchedule schedule;
    schedule.next = c.next;
    EXPECT_EQ(schedule.place(c.hint), c.placed);
    EXPECT_EQ(schedule.next, c.nextAfter);
    EXPECT_EQ(schedule.skippedSlots, c.skipped);
    EXPECT_EQ(schedule.queued, 1);
    EXPECT_EQ(schedule.free, (std::vector<int64_t>{1, 2}));
  }
  DeckLinkSchedule full;
  full.free.clear();
  full.queued = 3;
  EXPECT_EQ(full.place(std::nullopt), std::nullopt);
  EXPECT_EQ(full.unplaced, 1);
  EXPECT_EQ(full.queued, 3);
}

TEST(DeckLinkScheduleTest, CompletionsFreeSlotsOnceAndCountResults) {
  DeckLinkSchedule schedule;
  schedule.free = {};
  schedule.queued = 2;
  schedule.complete(1, DeckLinkFrameResult::completed);
  schedule.complete(2, DeckLinkFrameResult::late);
  schedule.complete(2, DeckLinkFrameResult::dropped);  // already free: not added twice
  schedule.complete(0, DeckLinkFrameResult::flushed);  // freed, counted nowhere
  EXPECT_EQ(schedule.free, (std::vector<int64_t>{1, 2, 0}));
  EXPECT_EQ(schedule.queued, 0);
  EXPECT_EQ(schedule.shown, 1);
  EXPECT_EQ(schedule.late, 1);
  EXPECT_EQ(schedule.dropped, 1);
}

// Drives an output as the engine does, on the test thread with the GPU current: a solid frame is
// packed (encode), the frame's fence passes, and the frame is handed over (deliver).
class OutputDriver {
 public:
  OutputDriver(int width, int height, Float4 colour) : gpu_(testGPU()) {
    EXPECT_TRUE(gpu_->makeCurrent());
    compositor_ = std::make_unique<Compositor>(*gpu_);
    frame_ = gpu_->makeTexture(width, height);
    gpu_->beginPass(*frame_, colour);
  }
  ~OutputDriver() {
    frame_.reset();
    compositor_.reset();
    gpu_->finishFrame();
    gpu_->releaseCurrent();
  }
  void send(DeckLinkOutput& output) {
    output.encode(frame_, *compositor_);
    gpu_->finishFrame();
    output.deliver(frame_, 0);
  }
  // Sends what the output asks for.
  void sendWanted(DeckLinkOutput& output) {
    while (output.framesWanted().value_or(0) > 0) send(output);
  }
  GPU& gpu() { return *gpu_; }

 private:
  std::shared_ptr<GPU> gpu_;
  std::unique_ptr<Compositor> compositor_;
  GPUTextureRef frame_;
};

std::shared_ptr<DeckLinkSupport> simSupport() {
  return DeckLinkSupport::make([] { return DeckLinkLibrary::load(); }, [] { return sim().time(); });
}

std::shared_ptr<DeckLinkOutput> makeOutput(DeckLinkSupport& support, const ScreenOutput& output, GPU& gpu) {
  auto made = DeckLinkOutput::make(output, gpu, support.shared_from_this(), [] { return sim().time(); });
  return made;
}

TEST(DeckLinkOutputTest, DepthFollowsTheDevicesMinimumPreroll) {
  struct Case {
    std::string patch;
    int64_t depth;
    size_t buffers;
  };
  const Case cases[] = {
      {R"({"minimumPreroll": null})", 3, 5},
      {R"({"minimumPreroll": 2})", 3, 5},
      {R"({"minimumPreroll": 4})", 4, 6},
      {R"({"minimumPreroll": 8})", 8, 10},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.patch);
    sim().load(scenarioWith({testDevice(c.patch)}));
    auto support = simSupport();
    auto output = makeOutput(*support, sdiOutput("wall", std::nullopt, std::nullopt), *testGPU());
    output->start();
    output->settle();
    ASSERT_EQ(output->state(), OutputSink::State::running) << output->detail().value_or("");
    EXPECT_EQ(output->schedule().depth, c.depth);
    EXPECT_EQ(output->schedule().free.size(), c.buffers);
    EXPECT_EQ(output->framesWanted(), c.depth);
    output->stop();
  }
}

TEST(DeckLinkOutputTest, SendsPackedFramesAndTellsItsRateAndDetail) {
  sim().load(scenarioWith({testDevice(R"({"output": {"modes": "all", "rowPadding": 64}})")}));
  auto support = simSupport();
  auto output = makeOutput(*support, sdiOutput("wall", "Test (1)", std::nullopt), *testGPU());
  std::atomic<int> requests{0};
  output->setRequest([&] { ++requests; });
  OutputDriver driver(1280, 720, {0.5f, 0.25f, 0.75f, 1});

  output->start();
  output->settle();
  ASSERT_EQ(output->state(), OutputSink::State::running) << output->detail().value_or("");
  EXPECT_EQ(output->mode()->name, "720p50");
  EXPECT_EQ(output->detail(), "Starting 720p50 out of SDI 1 (Test (1))… Desktop Video 15.3.1.");
  EXPECT_EQ(output->fps(), 0) << "frames that reached the wire: none yet";
  EXPECT_EQ(requests.load(), 1) << "a started output asks for a frame";

  // Two frames ask for more; the third starts playback and doesn't.
  driver.send(*output);
  driver.send(*output);
  EXPECT_EQ(requests.load(), 3);
  EXPECT_FALSE(output->schedule().started);
  driver.send(*output);
  EXPECT_EQ(requests.load(), 3);
  EXPECT_TRUE(output->schedule().started);
  EXPECT_EQ(output->framesWanted(), 0);

  for (int i = 0; i < 75; ++i) {
    sim().advance(0.02);
    driver.sendWanted(*output);
  }
  DeckLinkSchedule schedule = output->schedule();
  EXPECT_GE(schedule.shown, 70);
  EXPECT_EQ(schedule.late, 0);
  EXPECT_EQ(schedule.dropped, 0);
  EXPECT_EQ(schedule.unplaced, 0);
  ASSERT_TRUE(output->fps());
  EXPECT_NEAR(*output->fps(), 50, 1);
  EXPECT_EQ(output->detail(), "Sending 720p50 out of SDI 1 (Test (1)). 0 late, 0 dropped. Desktop Video 15.3.1.");

  // After stop nothing changes any more.
  output->stop();
  EXPECT_EQ(output->state(), OutputSink::State::missing);
  EXPECT_EQ(output->detail(), "Stopped");
  EXPECT_EQ(output->framesWanted(), 0);
  EXPECT_EQ(output->fps(), std::nullopt);
  schedule = output->schedule();
  driver.send(*output);
  sim().advance(0.1);
  EXPECT_EQ(output->schedule(), schedule);
}

// A driver that stops completing frames: every buffer fills, later frames are counted and dropped
// at once, and the output asks for nothing more.
TEST(DeckLinkOutputTest, ADriverThatStopsCompletingHoldsUpNothing) {
  sim().load(scenarioWith({testDevice()}));
  auto support = simSupport();
  auto output = makeOutput(*support, sdiOutput("wall", std::nullopt, std::nullopt), *testGPU());
  output->start();
  output->settle();
  OutputDriver driver(1280, 720, {0, 0, 0, 1});
  for (int i = 0; i < 8; ++i) driver.send(*output);
  DeckLinkSchedule schedule = output->schedule();
  EXPECT_TRUE(schedule.started);
  EXPECT_EQ(schedule.queued, 5);
  EXPECT_TRUE(schedule.free.empty());
  EXPECT_EQ(schedule.unplaced, 3);
  EXPECT_EQ(output->framesWanted(), 0);
  EXPECT_EQ(output->state(), OutputSink::State::running);
  output->stop();
  EXPECT_EQ(sim().count(0, "flushed"), 5) << "stopping flushes what was queued";
}

TEST(DeckLinkOutputTest, AFrameOfAnotherSizeIsNeitherPackedNorSent) {
  sim().load(scenarioWith({testDevice()}));
  auto support = simSupport();
  auto output = makeOutput(*support, sdiOutput("wall", std::nullopt, std::nullopt), *testGPU());
  output->start();
  output->settle();
  OutputDriver driver(1920, 1080, {1, 1, 1, 1});
  driver.send(*output);
  EXPECT_EQ(output->schedule().queued, 0);
  EXPECT_EQ(sim().count(0, "scheduled"), 0);
  output->stop();
}

TEST(DeckLinkOutputTest, StartFailuresAreStatesWithTheirSentence) {
  struct Case {
    std::string name;
    Json device;
    OutputSink::State state;
    std::string detail;
  };
  const Case cases[] = {
      {"busy", testDevice(R"({"faults": {"enableOutput": "accessDenied"}})"), OutputSink::State::failed,
       "SDI 1 is busy: another app (or another output or input here) is using Test (1)."},
      {"refused", testDevice(R"({"faults": {"enableOutput": "invalidArg"}})"), OutputSink::State::failed,
       "SDI 1 wouldn’t start 720p50."},
      {"other", testDevice(R"({"faults": {"enableOutput": "fail"}})"), OutputSink::State::failed,
       "SDI 1 (Test (1)) didn’t start."},
      {"no output", testDevice(R"({"output": null, "plays": false})"), OutputSink::State::missing, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    sim().load(scenarioWith({c.device}));
    auto support = simSupport();
    auto output = makeOutput(*support, sdiOutput("wall", std::nullopt, std::nullopt), *testGPU());
    output->start();
    output->settle();
    EXPECT_EQ(output->state(), c.state);
    if (!c.detail.empty()) {
      EXPECT_EQ(output->detail(), c.detail);
    }
    EXPECT_FALSE(output->isRunning());
    output->stop();
    EXPECT_EQ(output->detail(), "Stopped");
  }
}

// A device that comes later is found by the retry, 2 s after the first start, without a new sink.
TEST(DeckLinkOutputTest, RetriesUntilItsDeviceComes) {
  sim().load(scenarioWith({}));
  auto support = DeckLinkSupport::make([] { return DeckLinkLibrary::load(); }, deckLinkUptime);
  auto output = makeOutput(*support, sdiOutput("wall", "Test (1)", std::nullopt), *testGPU());
  output->start();
  output->settle();
  EXPECT_EQ(output->state(), OutputSink::State::missing);
  EXPECT_NE(output->detail(), "Starting…");
  sim().load(scenarioWith({testDevice()}));
  const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (!output->isRunning() && std::chrono::steady_clock::now() < limit) std::this_thread::yield();
  EXPECT_TRUE(output->isRunning()) << output->detail().value_or("");
  output->stop();
  EXPECT_EQ(output->detail(), "Stopped");
}

// A device that takes no frame: the output tells no rate it doesn't send, logs the refusals as one
// line and a count, fails with a sentence after a run of them, and starts again by itself, as a
// failed start does, once the device takes frames.
TEST(DeckLinkOutputTest, ADeviceThatRefusesEveryFrameFailsAndIsRetried) {
  std::mutex lock;
  std::vector<std::string> lines;
  setLogSinkForTesting([&](std::string_view category, LogLevel, std::string_view message) {
    std::lock_guard hold(lock);
    // The output's own lines (the support tells the driver's version too).
    if (category == "Output" && !message.starts_with("Desktop Video")) lines.emplace_back(message);
  });
  sim().load(scenarioWith({testDevice(R"({"faults": {"schedule": "fail"}})")}));
  auto support = DeckLinkSupport::make([] { return DeckLinkLibrary::load(); }, deckLinkUptime);
  auto output = makeOutput(*support, sdiOutput("wall", std::nullopt, std::nullopt), *testGPU());
  output->start();
  output->settle();
  ASSERT_EQ(output->state(), OutputSink::State::running) << output->detail().value_or("");
  OutputDriver driver(1280, 720, {0, 0, 0, 1});
  for (int64_t i = 0; i + 1 < DeckLinkOutput::kRefusalsToFail; ++i) driver.send(*output);
  EXPECT_EQ(output->state(), OutputSink::State::running);
  EXPECT_EQ(output->fps(), 0) << "no frame reached the wire";
  driver.send(*output);
  EXPECT_EQ(output->state(), OutputSink::State::failed);
  EXPECT_EQ(output->detail(), "SDI 1 (Test (1)) won’t take frames.");
  EXPECT_EQ(output->fps(), std::nullopt);
  EXPECT_EQ(output->framesWanted(), 0);
  {
    std::lock_guard hold(lock);
    EXPECT_EQ(lines, (std::vector<std::string>{"DeckLink output wall: 720p50 out of SDI 1 (Test (1))",
                                               "DeckLink output wall: a frame wouldn't schedule",
                                               "last message repeated 29 times"}));
  }

  sim().load(scenarioWith({testDevice()}));
  const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (!output->isRunning() && std::chrono::steady_clock::now() < limit) std::this_thread::yield();
  EXPECT_TRUE(output->isRunning()) << output->detail().value_or("");
  output->stop();
  setLogSinkForTesting({});
}

// The simulated driver as the output sees it, noting the thread each playback is stopped on.
class WatchedPlayback final : public DeckLinkPlaying {
 public:
  WatchedPlayback(std::unique_ptr<DeckLinkPlaying> real, std::function<void()> stopped)
      : real_(std::move(real)), stopped_(std::move(stopped)) {}
  bool supports(const DeckLinkMode& mode, DeckLinkPixelFormat format) override { return real_->supports(mode, format); }
  Started start(uint32_t mode, uint32_t format, int32_t width, int32_t height, int32_t count, Done done) override {
    return real_->start(mode, format, width, height, count, std::move(done));
  }
  uint8_t* frameBytes(int32_t index) override { return real_->frameBytes(index); }
  void endFrameAccess(int32_t index) override { real_->endFrameAccess(index); }
  int32_t schedule(int32_t index, int64_t at, int64_t duration, int64_t scale) override {
    return real_->schedule(index, at, duration, scale);
  }
  int32_t startPlayback(int64_t at, int64_t scale) override { return real_->startPlayback(at, scale); }
  std::optional<int64_t> streamTime(int64_t scale) override { return real_->streamTime(scale); }
  void stop() override {
    stopped_();
    real_->stop();
  }

 private:
  std::unique_ptr<DeckLinkPlaying> real_;
  std::function<void()> stopped_;
};

class WatchedDriver final : public DeckLinkDriver {
 public:
  WatchedDriver(std::shared_ptr<DeckLinkDriver> real, std::function<void()> stopped)
      : real_(std::move(real)), stopped_(std::move(stopped)) {}
  const std::string& version() const override { return real_->version(); }
  std::vector<DeckLinkDevice> devices() override { return real_->devices(); }
  std::unique_ptr<DeckLinkPlaying> openPlayback(const DeckLinkDevice& device) override {
    auto real = real_->openPlayback(device);
    return real ? std::make_unique<WatchedPlayback>(std::move(real), stopped_) : nullptr;
  }
  std::unique_ptr<DeckLinkCapturing> openCapture(const DeckLinkDevice& device) override {
    return real_->openCapture(device);
  }

 private:
  std::shared_ptr<DeckLinkDriver> real_;
  std::function<void()> stopped_;
};

// A device that refuses frames: the output reads failed from the run of refusals until a frame of a
// playback started again has reached the wire, never running with no rate in between, while the
// engine still hands it frames to try; the refusing playback is stopped on the output's own queue,
// never on the thread that delivers frames (the render thread).
TEST(DeckLinkOutputTest, ARefusingDeviceReadsFailedUntilAFrameIsShown) {
  std::mutex lock;
  std::vector<std::thread::id> stops;
  auto support = DeckLinkSupport::make(
      [&] {
        DeckLinkLibrary::Loaded loaded = DeckLinkLibrary::load();
        loaded.driver = std::make_shared<WatchedDriver>(loaded.driver, [&] {
          std::lock_guard hold(lock);
          stops.push_back(std::this_thread::get_id());
        });
        return loaded;
      },
      [] { return sim().time(); });
  sim().load(scenarioWith({testDevice(R"({"faults": {"schedule": "fail"}})")}));
  auto output = makeOutput(*support, sdiOutput("wall", std::nullopt, std::nullopt), *testGPU());
  OutputDriver driver(1280, 720, {0, 0, 0, 1});
  const std::string refusing = "SDI 1 (Test (1)) won’t take frames.";
  auto expectFailed = [&](const char* when) {
    SCOPED_TRACE(when);
    EXPECT_EQ(output->state(), OutputSink::State::failed);
    EXPECT_EQ(output->detail(), refusing);
    EXPECT_EQ(output->fps(), std::nullopt);
  };
  // What the retry timer does 2 s after a failure.
  auto retry = [&] {
    sim().advance(1.1);  // past the support's device cache
    output->start();
    output->settle();
  };

  output->start();
  output->settle();
  ASSERT_EQ(output->state(), OutputSink::State::running) << output->detail().value_or("");
  for (int64_t i = 0; i < DeckLinkOutput::kRefusalsToFail; ++i) driver.send(*output);
  expectFailed("after the run of refusals");
  output->settle();
  {
    std::lock_guard hold(lock);
    ASSERT_EQ(stops.size(), 1u);
    EXPECT_NE(stops[0], std::this_thread::get_id()) << "the refusing playback was stopped on the render thread";
  }

  // Retried while it still refuses: failed at every frame, though it takes frames to try.
  retry();
  expectFailed("retried");
  EXPECT_TRUE(output->isRunning()) << "the engine must hand the retried playback frames";
  for (int64_t i = 0; i < DeckLinkOutput::kRefusalsToFail; ++i) {
    driver.send(*output);
    ASSERT_EQ(output->state(), OutputSink::State::failed) << "frame " << i;
  }
  expectFailed("refused again");

  // The device takes frames again: still failed while the queue fills and playback starts, running
  // from the first frame shown.
  sim().load(scenarioWith({testDevice()}));
  retry();
  driver.sendWanted(*output);
  EXPECT_TRUE(output->schedule().started);
  expectFailed("playing, nothing shown yet");
  sim().advance(0.02);
  EXPECT_EQ(output->state(), OutputSink::State::running) << output->detail().value_or("");
  EXPECT_EQ(output->detail(), "Sending 720p50 out of SDI 1 (Test (1)). 0 late, 0 dropped. Desktop Video 15.3.1.");
  EXPECT_TRUE(output->fps());
  output->stop();
}

// The engine's health for SDI outputs that can't send, with the sentence for each.
TEST(DeckLinkOutputTest, RefusalsAreHealthEntries) {
  sim().load(scenarioWith({testDevice(R"({"output": {"modes": ["Hi50", "hp50"]}})")}));
  auto support = simSupport();
  ScreenLayout layout;
  layout.outputs = {sdiOutput("uhd", "Test (1)", std::nullopt, 3840, 2160, 50),
                    sdiOutput("odd", "Test (1)", std::nullopt, 1920, 1080, 45),
                    sdiOutput("gone", "Nowhere", std::nullopt, 1920, 1080, 50),
                    sdiOutput("interlaced", "Test (1)", std::nullopt, 1920, 1080, 50)};
  char pattern[] = "/tmp/tarvel-decklink-XXXXXX";
  std::string folder = ::mkdtemp(pattern);
  DisplayEngine::Options options;
  options.mediaFolder = folder + "/Media";
  options.clock = std::make_shared<ManualClock>();
  options.autoPrune = false;
  options.outputs = std::make_shared<StandardOutputFactory>(true, false, nullptr, support);
  options.deckLink = support;
  auto engine = DisplayEngine::make(options, testGPU());
  engine->applyLayout(layout);
  for (auto& [id, sink] : engine->sinks()) {
    auto sdi = std::dynamic_pointer_cast<DeckLinkOutput>(sink);
    ASSERT_TRUE(sdi) << id;
    sdi->settle();
  }
  DisplayHealth health = engine->health();
  ASSERT_EQ(health.outputs.size(), 4u);
  using State = DisplayHealth::Output::State;
  const std::vector<std::pair<State, std::string>> expected = {
      {State::failed, "SDI doesn’t carry 3840×2160. A DeckLink output takes 1920×1080 or 1280×720."},
      {State::failed, "A DeckLink can’t send 1080p at 45 fps. It takes 23.98, 24, 25, 29.97, 30, 50, 59.94 or 60."},
      {State::missing, "No DeckLink called “Nowhere”. This computer has Test (1)."},
      {State::running,
       "Starting 1080i50 out of SDI 1 (Test (1)), because it can’t send 1080p50… Desktop Video 15.3.1."},
  };
  for (size_t i = 0; i < expected.size(); ++i) {
    SCOPED_TRACE(health.outputs[i].id);
    EXPECT_EQ(health.outputs[i].state, expected[i].first);
    EXPECT_EQ(health.outputs[i].detail, expected[i].second);
  }
  engine->stop();
  engine.reset();

  // Without a driver every SDI output is an unbuilt sink with the driver's reason.
  OtherDriver missing(SimDriver::missingPath());
  auto without = simSupport();
  options.outputs = std::make_shared<StandardOutputFactory>(true, false, nullptr, without);
  options.deckLink = without;
  engine = DisplayEngine::make(options, testGPU());
  engine->applyLayout(layout);
  health = engine->health();
  for (const auto& entry : health.outputs) {
    EXPECT_EQ(entry.state, State::missing);
    EXPECT_EQ(entry.detail, "Blackmagic’s Desktop Video isn’t installed");
  }
  engine->stop();
  engine->persistQueue().sync([] {});
  engine.reset();
  std::filesystem::remove_all(folder);
}

}  // namespace
}  // namespace tarvel::testing
