// NDI cameras in a show: an engine over the simulated runtime shows NDI inputs of any size through
// the real compositor, counts each as one picture of the size it receives in the layout's budget,
// as it arrives, and puts the input whose pictures grow past what is left out of the frame before
// any of those pictures is copied or drawn, never one already drawn. An input past the budget is
// still measured, and is drawn again once its pictures fit.
#include <gtest/gtest.h>

#include "../engine/EngineFixture.hpp"
#include "../render/GLFixture.hpp"
#include "NDISimFixture.hpp"
#include "fixtures/LogCapture.hpp"
#include "ndi/NDIInput.hpp"
#include "ndi/NDISupport.hpp"

namespace tarvel::nditest {
namespace {

using enginetest::canvas;
using enginetest::TempFolder;

ScreenInput camera(std::string id, std::string source) {
  ScreenInput input;
  input.id = id;
  input.name = id;
  input.device = {ScreenDevice::Kind::ndi, "SIMHOST (" + source + ")", std::nullopt};
  return input;
}

ScreenLayer inputLayer(std::string input, std::string onCanvas) {
  ScreenLayer layer;
  layer.id = input;
  layer.canvas = std::move(onCanvas);
  layer.media.kind = ScreenMedia::Kind::input;
  layer.media.input = std::move(input);
  layer.fit = ScreenFit::stretch;
  return layer;
}

// A solid BGRX picture.
std::vector<uint8_t> solid(int width, int height, gltest::BGRA colour) {
  std::vector<uint8_t> bytes(size_t(width) * size_t(height) * 4);
  for (size_t i = 0; i < bytes.size(); i += 4) {
    bytes[i] = uint8_t(colour[0]);
    bytes[i + 1] = uint8_t(colour[1]);
    bytes[i + 2] = uint8_t(colour[2]);
    bytes[i + 3] = 255;
  }
  return bytes;
}

class NDICamerasTest : public SimTest {
 protected:
  void SetUp() override {
    SimTest::SetUp();
    // A clock that stands still: a picture stays fresh until the next one, so each is sent once.
    support = std::make_shared<NDISupport>([] { return NDIRuntime::load({{simPath(), "sim"}}); }, clock.function());
    backend = support->loaded().second;
    ASSERT_NE(backend, nullptr);
    DisplayEngine::Options options = enginetest::engineOptions(folder, false);
    options.clock = engineClock;
    options.inputs = std::make_shared<StandardLiveInputs>(support, nullptr);
    options.ndi = support;
    engine = DisplayEngine::make(options, enginetest::sharedGPU());
  }
  void TearDown() override {
    engine->stop();
    enginetest::settle(engine);
    engine.reset();
    SimTest::TearDown();
  }

  // Sends `picture` once from `sender` and waits until its receiver has handled it.
  void send(NDISending& sender, const std::vector<uint8_t>& picture, int width, int height) {
    const int64_t freed = sim().get("freed");
    sendFrame(sender, picture, width, height);
    ASSERT_TRUE(eventually([&] { return sim().get("freed") > freed; }));
  }

  // Sends `picture` once from `sender` and renders until `canvasID`'s centre shows `colour`.
  bool shows(NDISending& sender, const std::vector<uint8_t>& picture, int width, int height,
             const std::string& canvasID, gltest::BGRA colour) {
    send(sender, picture, width, height);
    return showsNow(canvasID, colour);
  }
  // Renders until `canvasID`'s centre shows `colour`, sending nothing.
  bool showsNow(const std::string& canvasID, gltest::BGRA colour) {
    gltest::BGRA seen{};
    const bool shown = eventually([&] {
      seen = centre(engine->renderOnce(1'700'000'000), canvasID);
      return bool(gltest::nearPixel(seen, colour, 1));
    });
    if (!shown) ADD_FAILURE() << "last seen B " << seen[0] << " G " << seen[1] << " R " << seen[2];
    return shown;
  }

  static gltest::BGRA centre(const RenderedFrame& rendered, const std::string& canvasID) {
    auto drawn = rendered.canvases.find(canvasID);
    if (drawn == rendered.canvases.end()) return {};
    return gltest::pixelAt(drawn->second, drawn->second.width / 2, drawn->second.height / 2);
  }

  // The NDI input the engine has open for `id`, drawn or measured; nothing when it has none.
  std::shared_ptr<NDIInput> opened(const std::string& id) {
    std::shared_ptr<NDIInput> input;
    engine->renderQueue().sync([&] {
      const auto& inputs = engine->library().inputsByID();
      if (auto it = inputs.find(id); it != inputs.end()) input = std::dynamic_pointer_cast<NDIInput>(it->second.live);
    });
    return input;
  }

  // 249 canvases and an output at the floor leave room for two cameras at the floor and 1024 × 1024
  // more: "first" on c0, then "second" on c1, each with its sender. The second shows green, the
  // first blue at 720p, which fits.
  void twoCameras() {
    ScreenLayout layout;
    layout.revision = 1;
    ScreenOutput wall = enginetest::output("wall");
    for (int i = 0; i < 249; ++i) {
      layout.canvases.push_back(canvas("c" + std::to_string(i), 8, 8, {0, 0, 0, 1}));
      wall.slices.push_back({"c" + std::to_string(i), std::nullopt, std::nullopt, ScreenFit::fit});
    }
    layout.outputs = {wall};
    layout.inputs = {camera("first", "First"), camera("second", "Second")};
    engine->applyLayout(layout);
    ScreenLook look;
    look.source = ScreenSource::content;
    look.layers = {inputLayer("first", "c0"), inputLayer("second", "c1")};
    engine->applyLook(look);
    first = backend->makeSender("First");
    second = backend->makeSender("Second");
    ASSERT_TRUE(eventually([&] { return sim().get("receivers") == 2; }));
    ASSERT_TRUE(shows(*second, solid(64, 36, {0, 200, 0, 255}), 64, 36, "c1", {0, 200, 0, 255}));
    ASSERT_TRUE(shows(*first, solid(1280, 720, {200, 0, 0, 255}), 1280, 720, "c0", {200, 0, 0, 255}));
    ASSERT_EQ(engine->health().pixelBudget, std::nullopt);
  }
  // What health says once the first camera sends 1080p.
  static std::string pastSentence() {
    constexpr int64_t kFloor = 512 * 512;
    return "This layout asks for " + std::to_string(250 * kFloor + kFloor + 1920 * 1080) +
           " pixels of canvases, outputs and inputs (each at least 512×512, an NDI® input as large as the pictures it "
           "receives); Tarvel Display draws at most 67108864, so 1 input past that isn’t drawn.";
  }

  TempFolder folder;
  TestClock clock;
  // The engine's: its uptime times how long an input's pictures have fit.
  std::shared_ptr<ManualClock> engineClock = std::make_shared<ManualClock>();
  std::shared_ptr<NDISupport> support;
  std::shared_ptr<NDIBackend> backend;
  std::shared_ptr<DisplayEngine> engine;
  std::shared_ptr<NDISending> first, second;
};

// 720p, 16:10 and 4K UHD sources are shown as they come, each within the budget.
TEST_F(NDICamerasTest, SourcesOfAnySizeAreShown) {
  ScreenLayout layout;
  layout.canvases = {canvas("wall", 16, 9, {0, 0, 0, 1})};
  layout.inputs = {camera("cam", "Cam")};
  engine->applyLayout(layout);
  ScreenLook look;
  look.source = ScreenSource::content;
  look.layers = {inputLayer("cam", "wall")};
  engine->applyLook(look);
  auto sender = backend->makeSender("Cam");

  struct Case {
    int width, height;
    gltest::BGRA colour;
  };
  const Case cases[] = {
      {1280, 720, {200, 40, 10, 255}}, {1920, 1200, {10, 180, 90, 255}}, {3840, 2160, {60, 70, 240, 255}}};
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.width) + "×" + std::to_string(c.height));
    EXPECT_TRUE(shows(*sender, solid(c.width, c.height, c.colour), c.width, c.height, "wall", c.colour));
    EXPECT_EQ(engine->health().pixelBudget, std::nullopt);
  }
}

// The first camera grows to 1080p, past what is left: those pictures are counted as they arrive, so
// none is copied or drawn, not even the first. That camera goes past while its receiver stays to
// measure it; the second (after it in the layout) goes on being shown, every frame, and the same
// layout sent again keeps it so.
TEST_F(NDICamerasTest, PicturesGrownPastWhatIsLeftAreNeverCopiedNorDrawn) {
  ASSERT_NO_FATAL_FAILURE(twoCameras());
  std::shared_ptr<NDIInput> measured = opened("first");
  ASSERT_TRUE(measured);
  const uint64_t copied = measured->framesReceived();

  const gltest::BGRA red{0, 0, 200, 255};
  const std::vector<uint8_t> grown = solid(1920, 1080, red);
  send(*first, grown, 1920, 1080);
  int frames = 0;
  ASSERT_TRUE(eventually([&] {
    RenderedFrame rendered = engine->renderOnce(1'700'000'000);
    ++frames;
    EXPECT_FALSE(gltest::nearPixel(centre(rendered, "c0"), red, 1)) << "frame " << frames;
    EXPECT_TRUE(gltest::nearPixel(centre(rendered, "c1"), {0, 200, 0, 255}, 1)) << "frame " << frames;
    return engine->health().pixelBudget == pastSentence();
  })) << engine->health().pixelBudget.value_or("(within the budget)");
  // A camera that keeps sending them is only measured.
  for (int i = 0; i < 3; ++i) send(*first, grown, 1920, 1080);
  for (int i = 0; i < 3; ++i) EXPECT_FALSE(gltest::nearPixel(centre(engine->renderOnce(1'700'000'000), "c0"), red, 1));
  EXPECT_EQ(measured->framesReceived(), copied);
  EXPECT_EQ(opened("first"), measured);
  EXPECT_EQ(sim().get("receivers"), 2);
  const gltest::BGRA bright{0, 250, 250, 255};
  EXPECT_TRUE(shows(*second, solid(64, 36, bright), 64, 36, "c1", bright));

  ScreenLayout layout = engine->layout();
  layout.revision = 2;
  engine->applyLayout(layout);
  EXPECT_EQ(engine->health().pixelBudget, pastSentence());
  const gltest::BGRA again{90, 90, 0, 255};
  EXPECT_TRUE(shows(*second, solid(64, 36, again), 64, 36, "c1", again));
  EXPECT_EQ(measured->framesReceived(), copied);
  EXPECT_EQ(sim().get("receivers"), 2);
}

// A camera past the budget is measured all along, so a second after it sent a picture that fits
// what is left again it is drawn again, and the log says so once: whether it stayed open, or the
// engine stopped and started meanwhile and opened it again, and whether it sent more pictures or
// none after that one (a source that sends only on change): the second is judged by the engine's
// clock, at its frame steps.
TEST_F(NDICamerasTest, ACameraThatGrewPastIsDrawnAgainOnceItsPicturesFit) {
  ASSERT_NO_FATAL_FAILURE(twoCameras());
  const gltest::BGRA red{0, 0, 200, 255};
  const std::vector<uint8_t> grown = solid(1920, 1080, red);
  const std::string wentPast =
      "Input first now sends pictures of 1920×1080, past what is left of the layout’s pixel budget, so it isn’t drawn";
  const std::string drawnAgain =
      "Input first now sends pictures of 1280×720, within what is left of the layout’s "
      "pixel budget, so it is drawn again";
  struct Case {
    const char* name;
    bool restart;
    bool quiet;  // nothing comes after the first picture that fits
    gltest::BGRA back;
  };
  const Case cases[] = {{"kept open", false, false, {180, 60, 0, 255}},
                        {"opened again by a new start", true, false, {60, 180, 0, 255}},
                        {"quiet after one picture that fits", false, true, {120, 120, 0, 255}},
                        {"opened again, then quiet after one picture that fits", true, true, {0, 120, 120, 255}}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fixtures::LogCapture log;
    // A minute apart, so each case is the first time each way for the log.
    engineClock->advance(EngineLimits::kInputFlapLogSeconds);
    send(*first, grown, 1920, 1080);
    ASSERT_TRUE(eventually([&] { return engine->health().pixelBudget == pastSentence(); }));
    EXPECT_EQ(sim().get("receivers"), 2);
    if (c.restart) {
      engine->stop();
      ASSERT_TRUE(eventually([&] { return sim().get("receivers") == 0; }));
      engine->start();
      ASSERT_TRUE(eventually([&] { return sim().get("receivers") == 2; }));
    }
    EXPECT_FALSE(gltest::nearPixel(centre(engine->renderOnce(1'700'000'000), "c0"), red, 1));

    const double fitSince = engineClock->uptime();
    send(*first, solid(1280, 720, c.back), 1280, 720);
    EXPECT_FALSE(gltest::nearPixel(centre(engine->renderOnce(1'700'000'000), "c0"), c.back, 1));
    if (c.quiet) {
      engineClock->setUptime(fitSince + EngineLimits::kInputFitSeconds - 0.01);
      engine->renderOnce(1'700'000'000);
      EXPECT_EQ(engine->health().pixelBudget, pastSentence());
      ASSERT_TRUE(engine->budgetPast());
      EXPECT_EQ(engine->budgetPast()->inputs, std::vector<std::string>{"first"});
      EXPECT_EQ(log.count(drawnAgain), 0);
      engineClock->setUptime(fitSince + EngineLimits::kInputFitSeconds);
      engine->renderOnce(1'700'000'000);
      EXPECT_EQ(engine->health().pixelBudget, std::nullopt);
      EXPECT_EQ(engine->budgetPast(), std::nullopt);
      EXPECT_EQ(log.count(drawnAgain), 1);
      EXPECT_TRUE(showsNow("c0", c.back)) << "drawn again with the picture that fit, though none came since";
    } else {
      engineClock->advance(EngineLimits::kInputFitSeconds);
    }
    EXPECT_TRUE(shows(*first, solid(1280, 720, c.back), 1280, 720, "c0", c.back));
    EXPECT_EQ(engine->health().pixelBudget, std::nullopt);
    const gltest::BGRA later{c.back[0], c.back[1], 90, 255};
    EXPECT_TRUE(shows(*first, solid(1280, 720, later), 1280, 720, "c0", later));
    EXPECT_EQ(log.count(wentPast), 1);
    EXPECT_EQ(log.count(drawnAgain), 1);
  }
}

// A camera is drawn again with its newest picture, as a switcher's frame store holds a source's
// newest frame. Step by step on the engine's clock, each picture in a colour of its own, what c0
// shows: the card while the camera is past and while its pictures have fit under a second (a
// picture past what is left starts that second over); once they have, the newest that fit, though
// the camera went quiet after it (a source that sends only on change), never one from before it
// went past. When room is made for it while its newest picture is one past what was left, which
// was never read, it shows no older one but its card until the next.
TEST_F(NDICamerasTest, ACameraDrawnAgainShowsItsNewestPicture) {
  ASSERT_NO_FATAL_FAILURE(twoCameras());
  const gltest::BGRA beforePast{200, 0, 0, 255};  // the first camera's picture from twoCameras()
  enum class Does { sends, nothing, makesRoom };
  struct Step {
    const char* name;
    double at;  // on the engine's clock, from the first step
    Does does;
    ScreenSize size;  // of the picture sent
    gltest::BGRA colour;
    bool past;                          // the camera is past the budget
    std::optional<gltest::BGRA> shown;  // what c0 shows; nothing: the camera's card
  };
  const gltest::BGRA fitted{0, 160, 60, 255}, fittedAgain{0, 200, 200, 255}, grownAgain{160, 0, 160, 255},
      inRoom{90, 140, 0, 255};
  const Step steps[] = {
      {"past", 0, Does::sends, {1920, 1080}, {0, 0, 200, 255}, true, std::nullopt},
      {"fits", 0.2, Does::sends, {1280, 720}, fitted, true, std::nullopt},
      {"past again", 0.5, Does::sends, {1920, 1080}, {60, 0, 160, 255}, true, std::nullopt},
      {"quiet, a second after the first that fit", 1.2, Does::nothing, {}, {}, true, std::nullopt},
      {"fits again", 1.4, Does::sends, {960, 540}, fittedAgain, true, std::nullopt},
      {"quiet, just before that has fit a second", 2.39, Does::nothing, {}, {}, true, std::nullopt},
      {"quiet, once that has fit a second", 2.4, Does::nothing, {}, {}, false, fittedAgain},
      {"quiet on", 4, Does::nothing, {}, {}, false, fittedAgain},
      {"past once more", 5, Does::sends, {1920, 1080}, grownAgain, true, std::nullopt},
      {"room made for its newest picture, unread", 5.1, Does::makesRoom, {}, {}, false, std::nullopt},
      {"sends in the room made", 5.2, Does::sends, {1920, 1080}, inRoom, false, inRoom},
  };
  std::vector<gltest::BGRA> pictures{beforePast};
  for (const Step& step : steps)
    if (step.does == Does::sends) pictures.push_back(step.colour);

  const double start = engineClock->uptime() + EngineLimits::kInputFlapLogSeconds;
  for (const Step& step : steps) {
    SCOPED_TRACE(step.name);
    engineClock->setUptime(start + step.at);
    if (step.does == Does::sends) {
      send(*first, solid(step.size.width, step.size.height, step.colour), step.size.width, step.size.height);
    } else if (step.does == Does::makesRoom) {
      // Eight canvases fewer: room for 1080p beside the rest.
      ScreenLayout layout = engine->layout();
      layout.revision += 1;
      layout.canvases.resize(layout.canvases.size() - 8);
      layout.outputs[0].slices.resize(layout.outputs[0].slices.size() - 8);
      engine->applyLayout(layout);
    }
    if (step.shown) {
      EXPECT_TRUE(showsNow("c0", *step.shown));
    } else {
      const gltest::BGRA seen = centre(engine->renderOnce(1'700'000'000), "c0");
      for (const gltest::BGRA& picture : pictures)
        EXPECT_FALSE(gltest::nearPixel(seen, picture, 1))
            << "the card stands, yet c0 shows B " << picture[0] << " G " << picture[1] << " R " << picture[2];
    }
    const std::optional<LayoutBudget::Past> past = engine->budgetPast();
    EXPECT_EQ(past && past->inputs == std::vector<std::string>{"first"}, step.past);
  }
}

// A source that flips between 1080p, past what is left, and 720p, which fits, picture by picture (an
// encoder's output, a second sender under the same name), 60 flips a second: the camera goes past
// once and its card stands on c0 through every flip, the render loop settles once and the log says
// it once. The flips are told in one line with their count once a minute has passed since that
// line, and the camera comes back once its pictures have fit for a second, which the log says too.
TEST_F(NDICamerasTest, ACameraFlippingAroundTheBudgetStaysPastUntilItsPicturesFitAWhile) {
  ASSERT_NO_FATAL_FAILURE(twoCameras());
  fixtures::LogCapture log;
  const gltest::BGRA red{0, 0, 200, 255}, teal{150, 150, 0, 255};
  const std::vector<uint8_t> grown = solid(1920, 1080, red), fits = solid(1280, 720, teal);
  auto wakes = [&] {
    const RenderLoop::WakeCounts counts = engine->renderWakeCounts();
    return counts.posted + counts.coalesced;
  };
  const int64_t wakesBefore = wakes();
  const double start = engineClock->uptime();
  int picturesShown = 0;
  // 5 s of flips, then 4 more a minute after the first.
  auto flip = [&](int i, double at) {
    engineClock->setUptime(at);
    if (i % 2 == 0) return send(*first, grown, 1920, 1080);
    // Each picture that fits would be drawn from the settle it brought on.
    send(*first, fits, 1280, 720);
    const gltest::BGRA seen = centre(engine->renderOnce(1'700'000'000), "c0");
    if (gltest::nearPixel(seen, red, 1) || gltest::nearPixel(seen, teal, 1)) picturesShown += 1;
  };
  for (int i = 0; i < 300; ++i) flip(i, start + i / 60.0);
  const std::string wentPast =
      "Input first now sends pictures of 1920×1080, past what is left of the layout’s pixel budget, so it isn’t drawn";
  const std::string flaps =
      "Input first went past what is left of the layout’s pixel budget and back 150 times in the last minute, so it "
      "is drawn again only once its pictures have fit for 1 s";
  const std::string drawnAgain =
      "Input first now sends pictures of 1280×720, within what is left of the layout’s pixel budget, so it is drawn "
      "again";
  auto linesOfFirst = [&] {
    int n = 0;
    for (const auto& line : log.lines()) n += line.message.starts_with("Input first") ? 1 : 0;
    return n;
  };
  EXPECT_EQ(log.count(wentPast), 1);
  EXPECT_EQ(linesOfFirst(), 1);
  for (int i = 0; i < 4; ++i) flip(i, start + EngineLimits::kInputFlapLogSeconds + i / 60.0);
  EXPECT_EQ(picturesShown, 0) << "the card stands through the flips";
  EXPECT_LE(wakes() - wakesBefore, 1) << "the render loop settled once, as the camera went past";
  EXPECT_EQ(log.count(flaps), 1) << "past and back at each 1080p of the first 5 s";
  EXPECT_EQ(linesOfFirst(), 2);

  // The last flip sent 720p: the camera comes back once that has fit for a second.
  const double fitSince = start + EngineLimits::kInputFlapLogSeconds + 3 / 60.0;
  engineClock->setUptime(fitSince + EngineLimits::kInputFitSeconds - 0.01);
  send(*first, fits, 1280, 720);
  EXPECT_FALSE(gltest::nearPixel(centre(engine->renderOnce(1'700'000'000), "c0"), teal, 1));
  engineClock->setUptime(fitSince + EngineLimits::kInputFitSeconds + 0.01);
  EXPECT_TRUE(shows(*first, fits, 1280, 720, "c0", teal));
  EXPECT_EQ(log.count(drawnAgain), 1);
  EXPECT_EQ(linesOfFirst(), 3);
  EXPECT_LE(wakes() - wakesBefore, 2);
}

}  // namespace
}  // namespace tarvel::nditest
