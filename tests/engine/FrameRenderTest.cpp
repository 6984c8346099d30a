// The frame render through a real engine on llvmpipe: off-line renders of canvases and outputs,
// backgrounds laid over black, which sender reaches which canvas, sample colours around points,
// preview sizes, preview events and the JPEG cache, and the sample points' own rules.
#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <future>
#include <limits>
#include <tuple>

#include "EngineFixture.hpp"
#include "engine/Sampling.hpp"
#include "fixtures/VideoFixtures.hpp"
#include "media/Sha256.hpp"
#include "model/StateFile.hpp"

namespace tarvel {
namespace {

using namespace enginetest;

std::array<int, 4> pixel(const Bitmap& bitmap, int x, int y) {
  const uint8_t* p = bitmap.bytes.data() + (size_t(y) * size_t(bitmap.width) + size_t(x)) * 4;
  return {p[0], p[1], p[2], p[3]};
}

::testing::AssertionResult near(std::array<int, 4> actual, std::array<int, 4> expected) {
  for (size_t c = 0; c < 4; ++c) {
    if (std::abs(actual[c] - expected[c]) > 1)
      return ::testing::AssertionFailure()
             << "BGRA (" << actual[0] << ", " << actual[1] << ", " << actual[2] << ", " << actual[3] << ") vs ("
             << expected[0] << ", " << expected[1] << ", " << expected[2] << ", " << expected[3] << ")";
  }
  return ::testing::AssertionSuccess();
}

ScreenLayer colorLayer(std::string id, std::string canvasID, ScreenColor color) {
  ScreenLayer layer;
  layer.id = std::move(id);
  layer.canvas = std::move(canvasID);
  layer.media = ScreenMedia::solidColor(color.r, color.g, color.b, color.a);
  return layer;
}

ScreenSamplePoint point(std::string id, std::string canvasID, double x, double y, double radius) {
  ScreenSamplePoint p;
  p.id = std::move(id);
  p.canvas = std::move(canvasID);
  p.x = x;
  p.y = y;
  p.radius = radius;
  return p;
}

// A black size × size canvas "c" with an area "left" over its left half.
ScreenCanvas canvasWithLeftHalf(int size) {
  ScreenCanvas c = canvas("c", size, size, {0, 0, 0, 1});
  ScreenArea left;
  left.id = left.name = "left";
  left.rect = {0, 0, double(size / 2), double(size)};
  c.areas.push_back(left);
  return c;
}

// A look that paints the left half of canvasWithLeftHalf red.
ScreenLook redLeftHalf() {
  ScreenLook look;
  ScreenLayer red = colorLayer("r", "c", {1, 0, 0, 1});
  red.area = "left";
  look.layers = {red};
  return look;
}

class FrameRenderTest : public ::testing::Test {
 protected:
  void TearDown() override { settle(engine); }
  void SetUp() override {
    auto options = engineOptions(folder, false);
    options.videoMode = DisplayEngine::VideoMode::exact;
    engine = DisplayEngine::make(options, sharedGPU());
  }
  TempFolder folder;
  std::shared_ptr<DisplayEngine> engine;
  const double t = 1'700'000'000.0;
};

TEST_F(FrameRenderTest, BackgroundsAreLaidOverBlackAndAZeroCanvasIsOnePixel) {
  ScreenLayout layout;
  layout.canvases.push_back(canvas("half", 4, 2, {1, 0, 0, 0.5}));
  layout.canvases.push_back(canvas("empty", 0, 0, {0, 1, 0, 1}));
  engine->applyLayout(layout);
  RenderedFrame frame = engine->renderOnce(t);
  ASSERT_EQ(frame.canvases.size(), 2u);
  EXPECT_EQ(frame.canvases["half"].width, 4);
  EXPECT_TRUE(near(pixel(frame.canvases["half"], 3, 1), {0, 0, 128, 255}));
  EXPECT_EQ(frame.canvases["empty"].width, 1);
  EXPECT_EQ(frame.canvases["empty"].height, 1);
  EXPECT_TRUE(frame.outputs.empty());
}

// Health tells the bytes that a crossfade's kept looks hold while it runs, and nothing once it ends.
TEST_F(FrameRenderTest, HealthReportsTheBytesOfKeptCrossfadePictures) {
  ScreenLayout layout;
  layout.canvases.push_back(canvas("c", 4, 2, {0, 0, 0, 1}));
  engine->applyLayout(layout);
  ScreenLook red, blue;
  red.layers = {colorLayer("r", "c", {1, 0, 0, 1})};
  blue.layers = {colorLayer("b", "c", {0, 0, 1, 1})};
  blue.fade = 10;
  ASSERT_TRUE(engine->applyLook(red).empty());
  ASSERT_TRUE(engine->applyLook(blue).empty());
  engine->renderOnce(t + 2);
  EXPECT_EQ(engine->health().keptLookBytes, std::nullopt) << "a look is kept from its second frame";
  const RenderedFrame frame = engine->renderOnce(t + 5);
  EXPECT_TRUE(near(pixel(frame.canvases.at("c"), 0, 0), {128, 0, 128, 255}));
  EXPECT_EQ(engine->health().keptLookBytes, 2 * 4 * 2 * 4);
  engine->renderOnce(t + 11);
  EXPECT_EQ(engine->health().keptLookBytes, std::nullopt);
}

TEST_F(FrameRenderTest, LightsLooksReachOnlyBackdropCanvasesBelowContent) {
  ScreenLayout layout;
  ScreenCanvas backdrop = canvas("stage", 4, 4, {0, 0, 0, 1});
  ScreenCanvas plain = canvas("confidence", 4, 4, {0, 0, 0, 1});
  plain.backdrop = false;
  layout.canvases = {backdrop, plain};
  engine->applyLayout(layout);
  ScreenLook lights;
  lights.source = ScreenSource::lights;
  lights.layers = {colorLayer("l1", "stage", {0, 0, 1, 1}), colorLayer("l2", "confidence", {0, 0, 1, 1})};
  ScreenLook content;
  content.source = ScreenSource::content;
  ScreenLayer half = colorLayer("c1", "stage", {1, 0, 0, 1});
  half.opacity = 0.5;
  content.layers = {half};
  engine->applyLook(lights, t - 10);
  engine->applyLook(content, t - 10);
  RenderedFrame frame = engine->renderOnce(t);
  // Content at half opacity over the lights' blue; nothing of lights on the plain canvas.
  EXPECT_TRUE(near(pixel(frame.canvases["stage"], 1, 1), {128, 0, 128, 255}));
  EXPECT_TRUE(near(pixel(frame.canvases["confidence"], 1, 1), {0, 0, 0, 255}));
}

TEST_F(FrameRenderTest, OutputsShowTheirSlicesAndGetPreviewsNeverEnlarged) {
  ScreenLayout layout;
  layout.canvases.push_back(canvas("c", 8, 8, {0, 0, 1, 1}));
  struct Case {
    const char* id;
    int64_t width, height;
    int previewWidth, previewHeight;
  };
  const Case cases[] = {{"wide", 1920, 1080, 480, 270}, {"tall", 1080, 1920, 152, 270}, {"small", 320, 180, 320, 180}};
  for (const Case& c : cases) {
    ScreenOutput out = output(c.id);
    out.size = {c.width, c.height};
    out.slices.push_back({"c", std::nullopt, std::nullopt, ScreenFit::stretch});
    layout.outputs.push_back(out);
  }
  engine->applyLayout(layout);
  EventRecorder events;
  engine->events().addListener(events.listener(), [] { return std::vector<DisplayEvent>{}; });
  RenderedFrame frame = engine->renderOnce(t);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.id);
    ASSERT_EQ(frame.outputs.count(c.id), 1u);
    EXPECT_EQ(frame.outputs[c.id].width, c.width);
    EXPECT_TRUE(near(pixel(frame.outputs[c.id], int(c.width / 2), int(c.height / 2)), {255, 0, 0, 255}));
    auto preview = engine->previewBitmap(c.id);
    ASSERT_TRUE(preview);
    EXPECT_EQ(preview->width, c.previewWidth);
    EXPECT_EQ(preview->height, c.previewHeight);
  }
  auto previews = events.ofType("preview");
  ASSERT_EQ(previews.size(), 1u);
  EXPECT_EQ(previews[0]["outputs"], Json({"small", "tall", "wide"}));

  // A JPEG is made on request and kept; an identical preview sends no event but drops the cache.
  auto jpeg = engine->previewJPEG("small");
  ASSERT_TRUE(jpeg);
  EXPECT_EQ((*jpeg)[0], 0xFF);
  EXPECT_EQ((*jpeg)[1], 0xD8);
  EXPECT_EQ(engine->previewJPEG("small"), jpeg);
  engine->renderOnce(t);
  EXPECT_EQ(events.ofType("preview").size(), 1u);
  EXPECT_FALSE(engine->previewJPEG("nothing"));
}

// With a shown width, each new preview is also left at that width (never wider than the preview)
// where a window takes it without waiting for the render queue. An unchanged preview leaves the same
// picture, a changed one a new picture (the one handed out before is never written again), and an
// output that leaves the layout takes its picture with it.
TEST_F(FrameRenderTest, ShownPreviewsAreLeftAtTheShownWidthForTheWindowToTake) {
  ScreenLayout layout;
  layout.canvases.push_back(canvas("c", 8, 8, {0, 0, 0, 1}));
  for (auto [id, width, height] : {std::tuple{"wide", 1920, 1080}, std::tuple{"small", 64, 36}}) {
    ScreenOutput out = output(id);
    out.size = {width, height};
    out.slices.push_back({"c", std::nullopt, std::nullopt, ScreenFit::stretch});
    layout.outputs.push_back(out);
  }
  auto paint = [&](ScreenColor color) {
    ScreenLook look;
    look.layers = {colorLayer("fill", "c", color)};
    EXPECT_TRUE(engine->applyLook(look, t - 10).empty());
  };
  const std::vector<std::string> ids{"wide", "small", "missing"};
  engine->applyLayout(layout);
  engine->renderOnce(t);
  EXPECT_TRUE(engine->shownPreviews(ids).empty()) << "no shown width, none are made";

  settle(engine);
  engine.reset();
  auto options = engineOptions(folder, false);
  options.videoMode = DisplayEngine::VideoMode::exact;
  options.shownPreviewWidth = 100;
  engine = DisplayEngine::make(options, sharedGPU());
  engine->applyLayout(layout);
  paint({1, 0, 0, 1});
  engine->renderOnce(t);
  const auto red = engine->shownPreviews(ids);
  ASSERT_EQ(red.size(), 2u);
  EXPECT_EQ(std::pair(red.at("wide")->width, red.at("wide")->height), std::pair(100, 56));
  EXPECT_EQ(std::pair(red.at("small")->width, red.at("small")->height), std::pair(64, 36));
  for (const auto& [id, picture] : red) EXPECT_TRUE(near(pixel(*picture, 10, 10), {0, 0, 255, 255})) << id;

  // Taken while the render queue is busy with something else.
  std::promise<void> running, release;
  std::shared_future<void> released = release.get_future().share();
  std::atomic<bool> held{true};
  engine->renderQueue().async([&running, released, &held] {
    running.set_value();
    released.wait_for(std::chrono::seconds(10));  // bounded: a read that waits fails, not hangs
    held = false;
  });
  running.get_future().wait();
  const auto whileHeld = engine->shownPreviews(ids);
  EXPECT_TRUE(held.load());
  release.set_value();
  EXPECT_EQ(whileHeld, red);

  engine->renderOnce(t + 1);
  EXPECT_EQ(engine->shownPreviews(ids), red) << "unchanged previews leave their pictures";
  paint({0, 0, 1, 1});
  engine->renderOnce(t + 2);
  const auto blue = engine->shownPreviews(ids);
  ASSERT_EQ(blue.size(), 2u);
  for (const auto& [id, picture] : blue) {
    EXPECT_NE(picture, red.at(id)) << id;
    EXPECT_TRUE(near(pixel(*picture, 10, 10), {255, 0, 0, 255})) << id;
    EXPECT_TRUE(near(pixel(*red.at(id), 10, 10), {0, 0, 255, 255})) << id << ": a picture handed out stays";
  }

  layout.outputs.pop_back();
  engine->applyLayout(layout);
  engine->renderOnce(t + 3);
  EXPECT_EQ(engine->shownPreviews(ids).count("small"), 0u);
  EXPECT_EQ(engine->shownPreviews(ids).count("wide"), 1u);
}

// Outputs that show a whole canvas pixel for pixel are that canvas's picture (or its clean-feed
// variant's), and outputs with the same slices at the same size share one frame: they must follow
// the canvas as it changes, and their previews with them.
TEST_F(FrameRenderTest, OutputsShowingAWholeCanvasFollowItFromFrameToFrame) {
  ScreenLayout layout;
  layout.canvases.push_back(canvas("c", 8, 4, {0, 0, 1, 1}));
  const char* ids[] = {"a", "b", "clean", "scaled", "scaled twin"};
  for (const char* id : ids) {
    ScreenOutput out = output(id);
    out.slices.push_back({"c", std::nullopt, std::nullopt, ScreenFit::fit});
    if (std::string(id) == "clean") out.feed = ScreenFeed{{ScreenPart::lowerThirds}, false, ScreenFit::fit};
    if (std::string(id).rfind("scaled", 0) == 0) out.size = {16, 8};
    layout.outputs.push_back(out);
  }
  engine->applyLayout(layout);
  auto look = [&](ScreenColor color, ScreenColor third) {
    ScreenLook made;
    ScreenLayer lower = colorLayer("third", "c", third);
    lower.role = ScreenLayer::Role::lowerThird;
    made.layers = {colorLayer("fill", "c", color), lower};
    return made;
  };
  struct Step {
    ScreenColor color, third;
    std::array<int, 4> shown, clean;
  };
  const Step steps[] = {{{1, 0, 0, 1}, {0, 1, 0, 0.5}, {0, 128, 128, 255}, {0, 0, 255, 255}},
                        {{0, 1, 0, 1}, {1, 1, 1, 0.5}, {128, 255, 128, 255}, {0, 255, 0, 255}},
                        {{0, 1, 0, 1}, {1, 1, 1, 0.5}, {128, 255, 128, 255}, {0, 255, 0, 255}}};
  double at = t;
  for (const Step& step : steps) {
    SCOPED_TRACE(at - t);
    engine->applyLook(look(step.color, step.third), at - 10);
    RenderedFrame frame = engine->renderOnce(at);
    for (const char* id : ids) {
      SCOPED_TRACE(id);
      const auto& expected = std::string(id) == "clean" ? step.clean : step.shown;
      ASSERT_EQ(frame.outputs.count(id), 1u);
      EXPECT_TRUE(near(pixel(frame.outputs[id], 5, 2), expected));
      auto preview = engine->previewBitmap(id);
      ASSERT_TRUE(preview);
      EXPECT_TRUE(near(pixel(*preview, 5, 2), expected));
    }
    EXPECT_TRUE(near(pixel(frame.canvases["c"], 5, 2), step.shown));
    at += 1;
  }
}

TEST_F(FrameRenderTest, SamplesAreTakenAroundTheirPointsFromTheCanvas) {
  ScreenLayout layout;
  layout.canvases = {canvasWithLeftHalf(16)};
  engine->applyLayout(layout);
  engine->applyLook(redLeftHalf(), t - 10);  // red over the left half only
  const double nan = std::numeric_limits<double>::quiet_NaN();
  engine->setSamplePoints({point("inside", "c", 2.5, 8.5, 0), point("gone", "nowhere", 1, 1, 4),
                           point("corner", "c", -50, -50, 0), point("right", "c", 12.5, 8.5, 1),
                           point("across", "c", 8, 8, 8), point("broken", "c", nan, 1e300, nan)});
  RenderedFrame frame = engine->renderOnce(t);
  std::vector<std::string> ids;
  for (const auto& sample : frame.samples) ids.push_back(sample.id);
  // A point on a canvas that is not drawn gives no sample; the others keep their order.
  ASSERT_EQ(ids, (std::vector<std::string>{"inside", "corner", "right", "across", "broken"}));
  EXPECT_NEAR(frame.samples[0].color.r, 1, 0.01);
  EXPECT_NEAR(frame.samples[1].color.r, 1, 0.01);  // the top-left pixel
  EXPECT_NEAR(frame.samples[2].color.r, 0, 0.01);
  EXPECT_NEAR(frame.samples[3].color.r, 0.5, 0.1);  // half the disc is red
  for (const auto& sample : frame.samples) EXPECT_EQ(sample.color.a, 1);
  EXPECT_EQ(engine->samples(), frame.samples);

  // Points set again keep only the samples of ids still there, until the next frame samples.
  engine->setSamplePoints({point("corner", "c", 0, 0, 0), point("new", "c", 1, 1, 0)});
  auto kept = engine->samples();
  ASSERT_EQ(kept.size(), 1u);
  EXPECT_EQ(kept[0].id, "corner");
}

// However many points and however wide their radius, a sample is one read-back of each point's own
// region (points with the same region share it), and the pixels read and averaged stay within the
// sampling budget, while the colours stay right.
TEST_F(FrameRenderTest, ManyWidePointsReadTheirOwnRegionsOnceWithinTheBudget) {
  ScreenLayout layout;
  layout.canvases = {canvasWithLeftHalf(128), canvas("d", 8, 8, {0, 0, 1, 1})};
  engine->applyLayout(layout);
  engine->applyLook(redLeftHalf(), t - 10);
  std::vector<ScreenSamplePoint> points;
  for (int i = 0; i < 4095; ++i)
    points.push_back(point("c" + std::to_string(i), "c", i % 128 + 0.5, i / 32 + 0.5, i % 2 ? 1e12 : 1e9));
  points.push_back(point("d", "d", 1.5, 1.5, 0));
  engine->setSamplePoints(points);

  RenderedFrame frame = engine->renderOnce(t);
  ASSERT_EQ(frame.samples.size(), points.size());
  for (size_t i = 0; i + 1 < points.size(); ++i) {
    // Every disc covers the whole canvas: half of it is red.
    ASSERT_NEAR(frame.samples[i].color.r, 0.5, 0.01) << points[i].id;
    ASSERT_NEAR(frame.samples[i].color.b, 0, 0.01) << points[i].id;
  }
  EXPECT_NEAR(frame.samples.back().color.b, 1, 0.01);
  const RenderLoop::SampleCounts counts = engine->sampleCounts();
  EXPECT_EQ(counts.reads, 1);
  // All of c at a point's share (every fourth column and row), and the pixels around d's point.
  EXPECT_EQ(counts.pixelsRead, 32 * 32 + 2 * 2);
  EXPECT_LE(counts.pixelsAveraged, sampling::kSampledPixels);
}

// Points far apart read their own few pixels, not the box between them.
TEST_F(FrameRenderTest, PointsInOppositeCornersReadOnlyTheirOwnRegions) {
  ScreenLayout layout;
  layout.canvases = {canvasWithLeftHalf(256)};
  engine->applyLayout(layout);
  engine->applyLook(redLeftHalf(), t - 10);
  engine->setSamplePoints({point("top left", "c", 1.5, 1.5, 1), point("bottom right", "c", 254.5, 254.5, 1)});
  const RenderedFrame frame = engine->renderOnce(t);
  ASSERT_EQ(frame.samples.size(), 2u);
  EXPECT_NEAR(frame.samples[0].color.r, 1, 0.01);
  EXPECT_NEAR(frame.samples[1].color.r, 0, 0.01);
  const RenderLoop::SampleCounts counts = engine->sampleCounts();
  EXPECT_EQ(counts.reads, 1);
  EXPECT_EQ(counts.pixelsRead, 4 * 4 + 3 * 3);  // the second held by the canvas's edge
}

// A GPU that keeps missing its frames is one log line and a count, not a line per frame.
TEST_F(FrameRenderTest, AGPUThatMissesItsFramesIsLoggedOnceWithACount) {
  ScreenLayout layout;
  layout.canvases = {canvas("c", 4, 4, {1, 0, 0, 1})};
  engine->applyLayout(layout);
  LogCapture logs;
  engine->setFrameFinishForTesting([](GPU& gpu) {
    gpu.finishFrame();
    return false;
  });
  for (int i = 0; i < 5; ++i) engine->renderOnce(t + i);
  engine->setFrameFinishForTesting({});
  engine->renderOnce(t + 5);
  std::vector<std::string> render;
  for (const std::string& line : logs.lines())
    if (line.starts_with("Render: ")) render.push_back(line);
  EXPECT_EQ(render, (std::vector<std::string>{"Render: frame failed: the GPU did not finish the frame in time",
                                              "Render: last message repeated 4 times"}));
}

TEST_F(FrameRenderTest, AnOfflineRenderWaitsForTheExactFramesOfItsVideos) {
  if (!fixtures::ffmpegAvailable()) GTEST_SKIP() << "ffmpeg is not installed";
  fixtures::TempFolder clips;
  const std::string clip = clips.file("count.mp4");
  ASSERT_TRUE(fixtures::makeCountingClip(clip, {}));
  auto bytes = readFileText(clip);
  ASSERT_TRUE(bytes);
  const std::string hash = sha256Hex(Sha256::of(*bytes));
  std::filesystem::copy_file(clip, folder / "Media" / (hash + ".mp4"));
  // A new engine, whose media store finds the clip when it indexes its folder.
  settle(engine);
  engine.reset();
  auto options = engineOptions(folder, false);
  options.videoMode = DisplayEngine::VideoMode::exact;
  engine = DisplayEngine::make(options, sharedGPU());

  ScreenLayout layout;
  layout.canvases.push_back(canvas("a", 32, 18, {0, 0, 0, 1}));
  layout.canvases.push_back(canvas("b", 32, 18, {0, 0, 0, 1}));
  engine->applyLayout(layout);
  ScreenLook look;
  for (const char* id : {"a", "b"}) {
    ScreenLayer layer;
    layer.id = id;
    layer.canvas = id;
    layer.media.kind = ScreenMedia::Kind::video;
    layer.media.asset = hash;
    layer.media.playback = ScreenMedia::Playback::once;
    look.layers.push_back(layer);
  }
  // Two layers of one clip, 1.25 s after the look came up: frame 12 of a 10 fps clip on both.
  engine->applyLook(look, t - 1.25);
  RenderedFrame frame = engine->renderOnce(t);
  ASSERT_EQ(frame.canvases.count("a"), 1u);
  EXPECT_EQ(fixtures::frameIndexOf(frame.canvases["a"].bytes.data() + (9 * 32 + 16) * 4), 12);
  EXPECT_EQ(fixtures::frameIndexOf(frame.canvases["b"].bytes.data() + (9 * 32 + 16) * 4), 12);
}

}  // namespace
}  // namespace tarvel
