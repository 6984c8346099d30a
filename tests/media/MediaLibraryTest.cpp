// The media library through the real GPU on llvmpipe: every layer kind becomes its content,
// stills and texts land from the decode queue and are cached and trimmed across frames, live text
// is redrawn by its rule, and live inputs follow the layout and show the "No signal" card.
//
// The library's results go to the main queue here (no render queue), so settleForTesting() on
// the test thread applies them deterministically between frames.
#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <mutex>

#include "../render/GLFixture.hpp"
#include "fixtures/LogCapture.hpp"
#include "fixtures/VideoFixtures.hpp"
#include "media/ExactVideo.hpp"
#include "media/MediaLibrary.hpp"
#include "media/MediaStore.hpp"
#include "model/Json.hpp"
#include "runtime/Clock.hpp"
#include "runtime/Log.hpp"
#include "runtime/MainQueue.hpp"
#include "runtime/SerialQueue.hpp"

namespace tarvel {
namespace {

using gltest::BGRA;
using gltest::nearPixel;
using gltest::pixelAt;

// 64 hex digits padded with zeros, so hashFor(10) ends in "0a". The 65th byte is for the
// terminating zero.
std::string hashFor(int n) {
  char text[65];
  std::snprintf(text, sizeof text, "%064x", n);
  return text;
}

// Only the kind is set. Used as it is, it stands for media whose asset, text or input is not
// filled in yet.
ScreenMedia mediaOf(ScreenMedia::Kind kind) {
  ScreenMedia media;
  media.kind = kind;
  return media;
}

ScreenMedia image(const std::string& hash) {
  ScreenMedia media = mediaOf(ScreenMedia::Kind::image);
  media.asset = hash;
  return media;
}

// The shadow is off so that the only colour in the letters is that of the text, which a test
// compares pixel by pixel.
ScreenMedia textMedia(std::vector<std::string> lines, bool live = false) {
  ScreenText text;
  text.lines = std::move(lines);
  text.shadow = false;
  text.padding = 2;
  text.live = live;
  return ScreenMedia::textMedia(text);
}

ScreenMedia inputMedia(const std::string& id) {
  ScreenMedia media = mediaOf(ScreenMedia::Kind::input);
  media.input = id;
  return media;
}

// The canvas matches the one draw() names. Live text is remembered by layer id, so two live layers
// in one test need different ids.
ResolvedLayer layerOf(ScreenMedia media, std::string id = "layer", std::optional<std::string> area = std::nullopt) {
  ResolvedLayer layer;
  layer.layer.id = std::move(id);
  layer.layer.canvas = "main";
  layer.layer.area = std::move(area);
  layer.layer.media = std::move(media);
  layer.since = 1'700'000'000.0;
  return layer;
}

// A live input that records when it is made and stopped into a shared story.
class RecordedInput final : public LiveInput {
 public:
  // The story belongs to the provider and is held by a plain pointer, so the provider must outlive
  // its inputs.
  RecordedInput(std::string name, std::vector<std::string>* story, GPUTextureRef picture,
                std::optional<std::string> detail)
      : name_(std::move(name)), story_(story), picture_(std::move(picture)), detail_(std::move(detail)) {}
  GPUTextureRef texture() override { return picture_; }
  std::optional<std::string> detail() override { return detail_; }
  void stop() override { story_->push_back("stop " + name_); }

 private:
  std::string name_;
  std::vector<std::string>* story_;
  GPUTextureRef picture_;
  std::optional<std::string> detail_;
};

class RecordingProvider final : public LiveInputProvider {
 public:
  // The entry has the form id/name/port, with 0 for no port, so a story shows which version of an
  // input was made or stopped.
  std::shared_ptr<LiveInput> makeInput(const ScreenInput& input, GPU&, const CountPicture&) override {
    std::string name = input.id + "/" + input.name + "/" + std::to_string(input.device.port.value_or(0));
    story.push_back("make " + name);
    // Picture and detail are copied into the input here. Changing them on the provider later
    // affects only inputs made after that.
    return std::make_shared<RecordedInput>(name, &story, picture, detail);
  }
  std::vector<std::string> story;
  GPUTextureRef picture;
  std::optional<std::string> detail = "No cable";
};

// Gives each test a media folder, a recording provider and a library that is made late. A typical
// test puts its files in place, draws a frame to start the work, settles to let the results land,
// and draws again to see them.
class MediaLibraryTest : public gltest::GLTest {
 protected:
  void SetUp() override {
    GLTest::SetUp();
    // Work left by an earlier test would otherwise run here later and spoil the tests that count
    // what drain() ran.
    MainQueue::drain();
    std::filesystem::create_directories(mediaFolder());
  }
  void TearDown() override {
    // Pending results are applied first and the library is let go while the GPU it was made with
    // is still set up.
    if (library_) library_->settleForTesting();
    library_.reset();
    setLogSinkForTesting({});
    GLTest::TearDown();
  }

  std::string mediaFolder() const { return folder.file("Media"); }

  // Files are found by their hash as the name, and the content is not compared with it here, so
  // any bytes will do.
  void addFile(const std::string& hash, const std::string& ext, const std::vector<uint8_t>& bytes) {
    std::ofstream out(mediaFolder() + "/" + hash + "." + ext, std::ios::binary);
    out.write(reinterpret_cast<const char*>(bytes.data()), std::streamsize(bytes.size()));
  }

  void addPicture(const std::string& hash, const Bitmap& bitmap) {
    auto png = bitmap.encodedImage("public.png", 1);
    // An ASSERT in a helper leaves only the helper. The test itself goes on, with the failure
    // recorded.
    ASSERT_TRUE(png);
    addFile(hash, "png", *png);
  }

  // Made on first use, after the test has put its files in the media folder.
  MediaLibrary& library(MediaLibrary::VideoMode mode = MediaLibrary::VideoMode::live) {
    // The options are taken once. A clock, a decoder or a mode set after the first call has no
    // effect, so tests set them before their first frame.
    if (!library_) {
      MediaLibrary::Options options;
      options.videoMode = mode;
      // Video sources advance only when a test calls pump(), not on their own.
      options.videoRuntime.manualPump = true;
      options.videoRuntime.clock = videoClock;
      options.stillDecoder = stillDecoder;
      library_ = MediaLibrary::make(gpu(), MediaStore::create(mediaFolder()), provider, options);
    }
    return *library_;
  }

  std::optional<LayerContent> draw(const ResolvedLayer& layer, ScreenRect rect = {0, 0, 16, 8}) {
    return draw(library(), layer, rect);
  }
  // Must be called between beginFrame and endFrame of the same library. The caller's time decides
  // what is due, not the system clock.
  std::optional<LayerContent> draw(MediaLibrary& on, const ResolvedLayer& layer, ScreenRect rect = {0, 0, 16, 8}) {
    return on.texture(layer, "main", canvases, inputs, rect, &facts, time);
  }

  // One whole frame over the layers; what each gave.
  std::vector<std::optional<LayerContent>> frame(const std::vector<ResolvedLayer>& layers,
                                                 ScreenRect rect = {0, 0, 16, 8}) {
    // The library keeps what was drawn between these two calls and trims the rest, so the layers
    // passed in are also what stays in use.
    library().beginFrame();
    std::vector<std::optional<LayerContent>> contents;
    for (const auto& layer : layers) contents.push_back(draw(layer, rect));
    library().endFrame();
    return contents;
  }

  // Nothing, a plain colour and a gradient all give null; only a texture has one to return.
  static GPUTextureRef textureOf(const std::optional<LayerContent>& content) {
    if (!content) return nullptr;
    const auto* texture = std::get_if<LayerTexture>(&*content);
    return texture ? texture->texture : nullptr;
  }

  // Lets go of the library at once, whatever is still being decoded for it.
  void dropLibrary() { library_.reset(); }

  fixtures::TempFolder folder;
  std::shared_ptr<RecordingProvider> provider = std::make_shared<RecordingProvider>();
  std::vector<ScreenCanvas> canvases;
  std::vector<ScreenInput> inputs;
  LiveFacts facts;
  double time = 1'700'000'000.0;
  std::function<StillDecode(const std::filesystem::path&)> stillDecoder;  // null: the real one
  std::shared_ptr<ManualClock> videoClock;                                // null: the system's clocks

 private:
  // Declared after the provider, so it would be destroyed before it, and the inputs it holds point
  // into the provider's story.
  std::shared_ptr<MediaLibrary> library_;
};

// Colours and gradients are answered in the draw itself, with no decode, so no settling is needed
// between the calls.
TEST_F(MediaLibraryTest, FlatKindsBecomeColoursGradientsOrNothing) {
  ScreenMedia coloured = mediaOf(ScreenMedia::Kind::color);
  coloured.color = ScreenColor{0.2, 0.4, 0.6, 0.5};
  ScreenMedia gradient = mediaOf(ScreenMedia::Kind::gradient);
  gradient.colors = std::vector<ScreenColor>{{1, 0, 0, 1}, {0, 0, 1, 1}};
  ScreenMedia emptyGradient = mediaOf(ScreenMedia::Kind::gradient);
  emptyGradient.colors = std::vector<ScreenColor>{};

  library().beginFrame();
  auto colour = draw(layerOf(coloured));
  ASSERT_TRUE(colour);
  EXPECT_EQ(std::get<ScreenColor>(*colour), (ScreenColor{0.2, 0.4, 0.6, 0.5}));
  // A colour layer without a colour is opaque black, not an empty layer. A gradient without
  // colours, by contrast, draws nothing.
  auto black = draw(layerOf(mediaOf(ScreenMedia::Kind::color)));
  ASSERT_TRUE(black);
  EXPECT_EQ(std::get<ScreenColor>(*black), (ScreenColor{0, 0, 0, 1}));
  auto ramp = draw(layerOf(gradient));
  ASSERT_TRUE(ramp);
  EXPECT_EQ(std::get<LayerGradient>(*ramp).colors, *gradient.colors);
  EXPECT_EQ(std::get<LayerGradient>(*ramp).angle, 0);

  // Nothing to draw: no colours, no asset, no text, no input id, another canvas.
  for (const auto& media : {emptyGradient, mediaOf(ScreenMedia::Kind::gradient), mediaOf(ScreenMedia::Kind::image),
                            mediaOf(ScreenMedia::Kind::video), mediaOf(ScreenMedia::Kind::text),
                            mediaOf(ScreenMedia::Kind::input), mediaOf(ScreenMedia::Kind::canvas)}) {
    EXPECT_FALSE(draw(layerOf(media))) << enumName(media.kind);
  }
  library().endFrame();
}

// The first frame only starts the decode. The result is applied between frames, so the picture
// appears in the next frame drawn after it has landed.
TEST_F(MediaLibraryTest, StillDrawsFromTheFrameAfterItsDecodeLands) {
  Bitmap picture = Bitmap::blank(2, 2);
  gltest::setPixel(picture, 0, 0, {0, 0, 255, 255});
  gltest::setPixel(picture, 1, 0, {0, 255, 0, 255});
  gltest::setPixel(picture, 0, 1, {255, 0, 0, 255});
  // A half-transparent pixel with its colour already multiplied by alpha. The 64 must come back as
  // 64: dividing by alpha would give about 128, and multiplying once more about 32.
  gltest::setPixel(picture, 1, 1, {0, 0, 64, 128});
  addPicture(hashFor(1), picture);

  // Two layers with the same picture start one decode; an absent file is missing.
  auto first = frame({layerOf(image(hashFor(1)), "a"), layerOf(image(hashFor(1)), "b"), layerOf(image(hashFor(2)))});
  EXPECT_FALSE(first[0]);
  EXPECT_FALSE(first[1]);
  // One entry for two layers. The absent file is reported as missing and is not among those
  // loading.
  EXPECT_EQ(library().loadingStills(), std::set<std::string>{hashFor(1)});
  EXPECT_EQ(library().missing(), std::set<std::string>{hashFor(2)});

  library().settleForTesting();
  EXPECT_TRUE(library().loadingStills().empty());
  auto second = frame({layerOf(image(hashFor(1)))});
  // The missing set covers the current frame only. This frame does not ask for the absent file, so
  // the set is empty although the file is still not there.
  EXPECT_TRUE(library().missing().empty());
  ASSERT_TRUE(second[0]);
  const auto& content = std::get<LayerTexture>(*second[0]);
  EXPECT_EQ(content.width, 2);
  EXPECT_EQ(content.height, 2);
  Bitmap back = read(*content.texture);
  EXPECT_TRUE(nearPixel(pixelAt(back, 0, 0), {0, 0, 255, 255}));
  EXPECT_TRUE(nearPixel(pixelAt(back, 1, 0), {0, 255, 0, 255}));
  EXPECT_TRUE(nearPixel(pixelAt(back, 0, 1), {255, 0, 0, 255}));
  EXPECT_TRUE(nearPixel(pixelAt(back, 1, 1), {0, 0, 64, 128}));

  // The same texture from the cache afterwards.
  auto third = frame({layerOf(image(hashFor(1)))});
  // The very same texture object is compared, not just equal pixels, so a second upload would fail
  // here.
  EXPECT_EQ(textureOf(third[0]), content.texture);
}

TEST_F(MediaLibraryTest, ResultsAreAppliedOnTheRenderQueue) {
  addPicture(hashFor(4), gltest::solidBitmap(1, 1, {9, 8, 7, 255}));
  auto renderQueue = std::make_shared<SerialQueue>("render");
  std::shared_ptr<MediaLibrary> onQueue;
  // A GL context can be current on one thread at a time, so the test thread gives it up before the
  // render queue takes it.
  gpu().releaseCurrent();
  renderQueue->sync([&] {
    ASSERT_TRUE(gpu().makeCurrent());
    MediaLibrary::Options options;
    // With a render queue in the options, finished decodes are posted there instead of to the main
    // queue.
    options.renderQueue = renderQueue;
    onQueue = MediaLibrary::make(gpu(), MediaStore::create(mediaFolder()), provider, options);
    onQueue->beginFrame();
    EXPECT_FALSE(draw(*onQueue, layerOf(image(hashFor(4)))));
    onQueue->endFrame();
  });
  onQueue->settleForTesting();
  // drain() returns how many items it ran, and the main queue was emptied in SetUp, so 0 shows
  // that no result came this way.
  EXPECT_EQ(MainQueue::drain(), 0) << "nothing goes to the main queue";
  renderQueue->sync([&] {
    EXPECT_TRUE(onQueue->loadingStills().empty());
    onQueue->beginFrame();
    EXPECT_TRUE(draw(*onQueue, layerOf(image(hashFor(4)))));
    onQueue->endFrame();
    // The library is let go on the queue it lives on, while the context is current there. The
    // context is then released so that the test thread can have it back for the teardown.
    onQueue.reset();
    gpu().releaseCurrent();
  });
  ASSERT_TRUE(gpu().makeCurrent());
}

TEST_F(MediaLibraryTest, DecodesThatLandAfterTheLibraryIsGoneAreDropped) {
  addPicture(hashFor(5), gltest::solidBitmap(1, 1, {9, 8, 7, 255}));
  frame({layerOf(image(hashFor(5))), layerOf(textMedia({"late"}), "text")});
  dropLibrary();  // waits for the decode queue; its results wait in the main queue
  // One result for the still and one for the text. Both still run from the main queue and must
  // find out that their library is gone instead of using it.
  EXPECT_EQ(MainQueue::drain(), 2);
}

// The limit is soft. Trimming starts with the least recently used stills but passes over those
// drawn in the current frame, so the cache can stay above its limit as long as one frame needs
// that many.
TEST_F(MediaLibraryTest, StillsCacheNeverDropsWhatTheCurrentFrameDraws) {
  const int count = 26;
  std::vector<ResolvedLayer> layers;
  for (int i = 0; i < count; ++i) {
    addPicture(hashFor(100 + i), gltest::solidBitmap(1, 1, {i, 0, 0, 255}));
    layers.push_back(layerOf(image(hashFor(100 + i)), "l" + std::to_string(i)));
  }
  frame(layers);
  library().settleForTesting();

  // More stills than the cache holds, all drawn in every frame: none goes missing.
  for (int repeat = 0; repeat < 3; ++repeat) {
    auto contents = frame(layers);
    for (int i = 0; i < count; ++i) EXPECT_TRUE(contents[size_t(i)]) << "frame " << repeat << " still " << i;
    // All 26 remain and none is loading again. Dropping one that is drawn would start a decode in
    // each frame and make the layers flicker.
    EXPECT_EQ(library().stills().size(), size_t(count));
    EXPECT_TRUE(library().loadingStills().empty());
  }

  // Without still 0 the least recently used is dropped first.
  frame(std::vector<ResolvedLayer>(layers.begin() + 1, layers.end()));
  // 25 are drawn, which is still over the limit, so the only one that can go is the one not drawn.
  EXPECT_EQ(library().stills().size(), size_t(count - 1));
  EXPECT_FALSE(library().stills().contains(hashFor(100)));

  // Ten stills drawn: the cache falls back to its limit, keeping those ten.
  frame(std::vector<ResolvedLayer>(layers.begin() + 1, layers.begin() + 11));
  // Ten drawn stills fit within the limit, so others are dropped only until the limit is reached,
  // not down to ten.
  EXPECT_EQ(library().stills().size(), MediaLibrary::kStillLimit);
  for (int i = 1; i < 11; ++i) EXPECT_TRUE(library().stills().contains(hashFor(100 + i))) << i;
}

TEST_F(MediaLibraryTest, StillThatDoesNotDecodeIsLoggedOnceAndDrawsNothing) {
  // The file exists, so it is not missing, but its bytes are noise and no picture comes out of
  // them.
  ASSERT_TRUE(fixtures::writeNoise(mediaFolder() + "/" + hashFor(7) + ".png", 2048));
  std::mutex lock;
  std::vector<std::string> lines;
  setLogSinkForTesting([&](std::string_view category, LogLevel level, std::string_view message) {
    // The log line can come from another thread than the test's, so the list is guarded here and
    // at the check below.
    std::lock_guard guard(lock);
    if (category == "Media" && level == LogLevel::error) lines.emplace_back(message);
  });

  for (int i = 0; i < 3; ++i) {
    auto contents = frame({layerOf(image(hashFor(7)))});
    EXPECT_FALSE(contents[0]);
    // A failed file is not marked as bad for good: each of the three frames starts a decode again,
    // as a file may be replaced.
    EXPECT_EQ(library().loadingStills().size(), 1u) << "a later frame tries again";
    library().settleForTesting();
  }
  std::lock_guard guard(lock);
  // Three failed decodes give one line, so a broken picture on screen does not fill the log frame
  // after frame.
  EXPECT_EQ(lines, std::vector<std::string>{"can't read image " + hashFor(7) + ".png"});
}

TEST_F(MediaLibraryTest, StillWhoseDecodeThrowsLandsAsUnreadableAndIsTriedAgainLater) {
  addPicture(hashFor(8), gltest::solidBitmap(1, 1, {9, 8, 7, 255}));
  // The decoder runs on the decode queue while the test changes and reads these values, hence the
  // atomics.
  std::atomic<bool> outOfMemory{true};
  std::atomic<int> decodes{0};
  // Set before the first frame, because the library takes its decoder when it is made.
  stillDecoder = [&](const std::filesystem::path& path) {
    ++decodes;
    if (outOfMemory) throw std::bad_alloc();
    return decodeStill(path);
  };
  fixtures::LogCapture log;

  EXPECT_FALSE(frame({layerOf(image(hashFor(8)))})[0]);
  EXPECT_EQ(library().loadingStills(), std::set<std::string>{hashFor(8)});
  library().settleForTesting();
  // The failure landed like any unreadable file: nothing is loading, and it says so once.
  EXPECT_TRUE(library().loadingStills().empty());
  EXPECT_EQ(log.count("can't read image " + hashFor(8) + ".png"), 1);
  // The exception is caught and logged with its cause, beside the usual line for an unreadable
  // image. If it got out, the hash would stay in the loading set and the still would never be
  // tried again.
  EXPECT_EQ(log.count("a picture could not be made: out of memory"), 1);

  // With memory back, the next frame decodes it again and it shows.
  outOfMemory = false;
  // Still nothing: this frame only starts the new decode, and the picture shows in the one after
  // it lands.
  EXPECT_FALSE(frame({layerOf(image(hashFor(8)))})[0]);
  library().settleForTesting();
  EXPECT_TRUE(frame({layerOf(image(hashFor(8)))})[0]);
  // One failed decode and one good one. The last frame took the still from the cache.
  EXPECT_EQ(decodes, 2);
}

TEST_F(MediaLibraryTest, TextIsDrawnOffTheFrameAtTheRectanglesPixelSize) {
  auto white = textMedia({"Hi"});
  white.text->size = 30;
  struct Case {
    ScreenRect rect;
    int width, height;  // of the texture; 0: nothing
  };
  // Part pixels are rounded up, so 40.2 gives a texture 41 wide, and a side is capped at 8192. A
  // rectangle without area gives no texture at all.
  const Case cases[] = {
      {{0, 0, 40.2, 30}, 41, 30},
      {{0, 0, 10000, 20}, 8192, 20},
      {{0, 0, 0, 20}, 0, 0},
      {{0, 0, 40, -1}, 0, 0},
  };
  for (const Case& c : cases) {
    auto first = frame({layerOf(white)}, c.rect);
    EXPECT_FALSE(first[0]) << "drawn on the decode queue first";
    library().settleForTesting();
    auto second = frame({layerOf(white)}, c.rect);
    if (c.width == 0) {
      EXPECT_FALSE(second[0]) << c.rect.width << "x" << c.rect.height;
      continue;
    }
    ASSERT_TRUE(second[0]) << c.rect.width;
    const auto& content = std::get<LayerTexture>(*second[0]);
    // The content keeps the size of the rectangle, 40.2 or 10000, even where the texture was
    // rounded or capped. Layout thus does not depend on how many pixels were drawn.
    EXPECT_EQ(content.width, c.rect.width);
    EXPECT_EQ(content.height, c.rect.height);
    EXPECT_EQ(content.texture->width(), c.width);
    EXPECT_EQ(content.texture->height(), c.height);
  }

  // The letters are there, in the text's colour.
  auto shown = frame({layerOf(white)}, {0, 0, 40.2, 30});
  Bitmap back = read(*textureOf(shown[0]));
  int lit = 0;
  for (int y = 0; y < back.height; ++y)
    for (int x = 0; x < back.width; ++x)
      if (pixelAt(back, x, y)[3] > 200) {
        ++lit;
        // Edge pixels are counted from alpha 201 up. White at that alpha is stored as 201, which
        // is 54 below 255, so the tolerance of 60 just covers them.
        EXPECT_TRUE(nearPixel(pixelAt(back, x, y), {255, 255, 255, 255}, 60));
      }
  EXPECT_GT(lit, 10);
}

// Texts follow the same rule as stills: all 34 stay while one frame draws them, and once only two
// are drawn the cache goes down to its limit.
TEST_F(MediaLibraryTest, TextsCacheKeepsTheFramesTextsAndTrimsTheRest) {
  std::vector<ResolvedLayer> layers;
  for (int i = 0; i < 34; ++i) layers.push_back(layerOf(textMedia({"t" + std::to_string(i)}), "t" + std::to_string(i)));
  frame(layers);
  library().settleForTesting();
  auto contents = frame(layers);
  for (size_t i = 0; i < layers.size(); ++i) EXPECT_TRUE(contents[i]) << i;
  EXPECT_EQ(library().texts().size(), 34u);

  frame({layers[0], layers[1]});
  EXPECT_EQ(library().texts().size(), MediaLibrary::kTextLimit);
  // Layers 0 and 1 are checked without settling in between, so they must come from the cache and
  // not from a new drawing.
  auto kept = frame({layers[0], layers[1]});
  EXPECT_TRUE(kept[0]);
  EXPECT_TRUE(kept[1]);
}

TEST_F(MediaLibraryTest, LiveTextRedrawsAtMostEveryFifthOfASecondUnlessTheFactsChange) {
  // Tenths of a second: the expansion changes in every frame below.
  ResolvedLayer clock = layerOf(textMedia({"{time:ss.S}"}, true), "clock");
  // The revision stays the same through the loop, so only the passing time can cause a redraw.
  facts.revision = 1;
  for (int k = 0; k < 16; ++k) {
    // One frame after a drawing is 0.125 s, under the fifth of a second. Two frames are 0.25 s,
    // past it, so every second frame of the 16 draws. Eighths are exact in a double, so no
    // rounding shifts this.
    time = 1'700'000'000.0 + 0.125 * k;
    facts.now = time;
    frame({clock});
    // Each drawing lands before the next frame, so a frame is held back by the time rule and not
    // by work still under way.
    library().settleForTesting();
  }
  // Drawn at 0, 0.25, 0.5, ... 1.75 s.
  EXPECT_EQ(library().liveDraws(), 8);

  // 0.125 s after the last drawing, but the facts changed: redrawn at once.
  time += 0.125;
  facts.now = time;
  facts.revision = 2;
  auto contents = frame({clock});
  EXPECT_TRUE(contents[0]) << "the previous drawing shows until the new one lands";
  library().settleForTesting();
  EXPECT_EQ(library().liveDraws(), 9);
}

TEST_F(MediaLibraryTest, LiveTextThatComesBackToWhatItDrewIsNotRedrawn) {
  ResolvedLayer name = layerOf(textMedia({"{speaker}"}, true), "name");
  auto step = [&](int revision, std::string speaker, std::string other) {
    facts.revision = revision;
    facts.setInfo({{"speaker", ScreenInfoValue::ofText(std::move(speaker))},
                   {"other", ScreenInfoValue::ofText(std::move(other))}});
    // A whole second passes at each step, so the limit on redraws cannot be what holds one back.
    time += 1;
    facts.now = time;
    frame({name});
    library().settleForTesting();
  };
  step(1, "Ana", "x");
  step(2, "Ben", "x");
  // Step 1 draws "Ana" and step 2 "Ben". Step 3 raises the revision again, but the expanded text
  // is still "Ben", and it is the expansion that decides.
  EXPECT_EQ(library().liveDraws(), 2);
  step(3, "Ben", "y");  // another fact changed; this text did not
  EXPECT_EQ(library().liveDraws(), 2);

  library().beginFrame();
  EXPECT_TRUE(draw(name));
  ASSERT_TRUE(library().liveShown().contains("name"));
  EXPECT_EQ(library().liveShown().at("name").lines, std::vector<std::string>{"Ben"});
  library().endFrame();

  // Slots unused for more than 90 frames are forgotten.
  for (int i = 0; i < 91; ++i) frame({});
  // 91 empty frames is the first count above 90, so the slot goes in the last of them.
  EXPECT_TRUE(library().liveTexts().empty());
}

TEST_F(MediaLibraryTest, StageMessageReachesOnlyLiveTextInStageAreas) {
  ScreenCanvas canvas;
  canvas.id = "main";
  canvas.size = {1920, 1080};
  ScreenArea stage;
  stage.id = "stage";
  stage.rect = {0, 0, 960, 1080};
  stage.uses = {"stage"};
  // A copy of the stage area that differs only in its id and its uses, so any difference in the
  // text comes from the use.
  ScreenArea wall = stage;
  wall.id = "wall";
  wall.uses = {};
  canvas.areas = {stage, wall};
  canvases = {canvas};
  facts.revision = 1;
  facts.setInfo({{std::string(kStageMessageFact), ScreenInfoValue::ofText("Wrap up")}});

  // Two ids, because what a live text shows is looked up by layer id.
  ResolvedLayer onStage = layerOf(textMedia({"{stage.message}"}, true), "onStage", "stage");
  ResolvedLayer onWall = layerOf(textMedia({"{stage.message}"}, true), "onWall", "wall");
  frame({onStage, onWall});
  library().settleForTesting();
  library().beginFrame();
  draw(onStage);
  draw(onWall);
  ASSERT_TRUE(library().liveShown().contains("onStage"));
  ASSERT_TRUE(library().liveShown().contains("onWall"));
  EXPECT_EQ(library().liveShown().at("onStage").lines, std::vector<std::string>{"Wrap up"});
  // Off the stage the placeholder expands to nothing, as if no message were up. The line itself
  // stays, as an empty one.
  EXPECT_EQ(library().liveShown().at("onWall").lines, std::vector<std::string>{""});
  library().endFrame();
}

TEST_F(MediaLibraryTest, InputLayersShowTheirPictureOrTheNoSignalCard) {
  // Set before syncInputs, since the input copies its picture when it is made.
  provider->picture = upload(gltest::solidBitmap(4, 2, {10, 20, 30, 255}));
  ScreenInput camera;
  camera.id = "cam";
  camera.name = "Camera 1";
  inputs = {camera};
  library().syncInputs(inputs);

  const ScreenRect card{0, 0, 100, 50};
  auto first = frame({layerOf(inputMedia("cam")), layerOf(inputMedia("gone"))}, card);
  ASSERT_TRUE(first[0]);
  // The input's own texture is passed on without a copy, in the first frame, and its size is that
  // of the picture, not of the rectangle.
  EXPECT_EQ(textureOf(first[0]), provider->picture);
  EXPECT_EQ(std::get<LayerTexture>(*first[0]).width, 4);
  EXPECT_FALSE(first[1]) << "the card is drawn off the frame first";
  library().settleForTesting();

  auto second = frame({layerOf(inputMedia("gone"))}, card);
  ASSERT_TRUE(second[0]);
  // The card is cached among the texts, under its title, reason and pixel size. An input that is
  // not in the layout has no name to show, so the id takes its place.
  EXPECT_TRUE(library().texts().contains(MediaLibrary::cardKey("gone", "Not in the layout", 100, 50)));
  Bitmap back = read(*textureOf(second[0]));
  ASSERT_EQ(back.width, 100);
  ASSERT_EQ(back.height, 50);
  // The corner and the point near the top have the card's ground colour, and the lighter grey is
  // found at the left edge, halfway down.
  EXPECT_TRUE(nearPixel(pixelAt(back, 0, 0), gltest::premultipliedPixel(0.09, 0.1, 0.11, 1)));
  EXPECT_TRUE(nearPixel(pixelAt(back, 2, 25), gltest::premultipliedPixel(0.35, 0.37, 0.4, 1)));
  EXPECT_TRUE(nearPixel(pixelAt(back, 10, 3), gltest::premultipliedPixel(0.09, 0.1, 0.11, 1)));

  // An input without a picture: its layout name and its own reason.
  provider->picture.reset();
  // Only a newly made input sees that the picture is gone, so the new name is needed: it makes
  // syncInputs replace the input, which would otherwise keep its old picture.
  camera.name = "Camera 2";
  inputs = {camera};
  library().syncInputs(inputs);
  frame({layerOf(inputMedia("cam"))}, card);
  library().settleForTesting();
  EXPECT_TRUE(library().texts().contains(MediaLibrary::cardKey("Camera 2", "No cable", 100, 50)));
}

// The text size is the smaller of 0.055 × width and 0.13 × height, but at least 10. For 1920 ×
// 1080 these are 105.6 and 140.4, so 105.6. The padding is 0.6 of the size.
TEST_F(MediaLibraryTest, CardGeometryAndLines) {
  struct Case {
    int width, height;
    std::optional<std::string> detail;
    double size;
    size_t lines;
  };
  const Case cases[] = {
      {1920, 1080, "Not in the layout", 105.6, 3},
      {100, 50, std::string(), 10, 2},
      {100, 50, std::nullopt, 10, 2},
      {400, 40, "No cable", 10, 3},  // 400 × 0.055 = 22, 40 × 0.13 = 5.2, at least 10
  };
  for (const Case& c : cases) {
    ScreenText text = MediaLibrary::cardText("Cam", c.detail, c.width, c.height);
    EXPECT_NEAR(text.size, c.size, 1e-9) << c.width;
    EXPECT_NEAR(text.padding, 0.6 * c.size, 1e-9) << c.width;
    // The third line is the reason. An empty reason counts as none and leaves two lines, not a
    // blank third.
    EXPECT_EQ(text.lines.size(), c.lines) << c.width;
    EXPECT_EQ(text.lines[0], "No signal");
    EXPECT_EQ(text.lines[1], "Cam");
  }
}

TEST_F(MediaLibraryTest, InputsFollowTheLayout) {
  auto in = [](std::string id, std::string name, int64_t port) {
    ScreenInput input;
    input.id = std::move(id);
    input.name = std::move(name);
    input.device.port = port;
    return input;
  };
  // The third entry repeats the id "a". The first one wins, and nothing is made for the other, not
  // even for a moment.
  library().syncInputs({in("a", "A", 1), in("b", "B", 1), in("a", "Other A", 2)});
  EXPECT_EQ(provider->story, (std::vector<std::string>{"make a/A/1", "make b/B/1"}));
  ASSERT_EQ(library().inputsByID().size(), 2u);
  auto a = library().inputsByID().at("a").live;

  // The same layout again: nothing made, nothing stopped.
  provider->story.clear();
  library().syncInputs({in("a", "A", 1), in("b", "B", 1)});
  EXPECT_TRUE(provider->story.empty());
  // The same object, not an equal one, so a layout change elsewhere does not interrupt an open
  // device.
  EXPECT_EQ(library().inputsByID().at("a").live, a);

  // A changed port replaces the input, new before old; a departed input stops.
  library().syncInputs({in("a", "A", 2)});
  // The order of the story matters here: the replacement is made before the old input is stopped.
  EXPECT_EQ(provider->story, (std::vector<std::string>{"make a/A/2", "stop a/A/1", "stop b/B/1"}));

  provider->story.clear();
  library().stopAll();
  EXPECT_EQ(provider->story, std::vector<std::string>{"stop a/A/2"});
  EXPECT_TRUE(library().inputsByID().empty());
}

// An input of the layout on port 1.
ScreenInput named(std::string id, std::string name) {
  ScreenInput input;
  input.id = std::move(id);
  input.name = std::move(name);
  input.device.port = 1;
  return input;
}

// An input the engine leaves out of what is drawn is never opened; a layer that shows it draws a
// card with its name and why, not "Not in the layout" with its id. Drawn again, it is opened; left
// out again, the open one stops.
TEST_F(MediaLibraryTest, AnInputLeftOutIsACardWithItsNameAndIsNeverOpened) {
  const std::string why = "Past the layout’s pixel budget, so not opened.";
  // The arguments are the inputs drawn, those left out, and the reason for the card. "a" is in
  // both lists; being drawn wins, and "Other A" makes nothing.
  library().syncInputs({named("a", "A")}, {named("b", "Camera B"), named("a", "Other A")}, why);
  EXPECT_EQ(provider->story, std::vector<std::string>{"make a/A/1"});
  inputs = {named("a", "A")};  // what the frame's layout has: the drawn inputs
  const ScreenRect card{0, 0, 100, 50};
  // This frame only starts the drawing of the card. The frame after settling finds it in the
  // cache.
  frame({layerOf(inputMedia("b"))}, card);
  library().settleForTesting();
  frame({layerOf(inputMedia("b"))}, card);
  EXPECT_TRUE(library().texts().contains(MediaLibrary::cardKey("Camera B", why, 100, 50)));
  EXPECT_FALSE(library().texts().contains(MediaLibrary::cardKey("b", "Not in the layout", 100, 50)));

  provider->story.clear();
  library().syncInputs({named("a", "A"), named("b", "Camera B")}, {}, why);
  // "a" was open already and is not made again, so the story has "b" alone.
  EXPECT_EQ(provider->story, std::vector<std::string>{"make b/Camera B/1"});
  provider->story.clear();
  library().syncInputs({named("b", "Camera B")}, {named("a", "A")}, why);
  EXPECT_EQ(provider->story, std::vector<std::string>{"stop a/A/1"});
  // The record of an input left out stays, for its card, but is marked as not opened.
  EXPECT_FALSE(library().inputsByID().at("a").opened);
}

// An input left out but measured (its pictures may fit again) is opened, yet a layer that shows it
// draws its card, never its picture; drawn again, it is the same input, not made anew; no longer
// measured, it stops.
TEST_F(MediaLibraryTest, AnInputMeasuredWhilePastIsOpenBehindItsCardAndDrawnAgainAsItIs) {
  const std::string why = "Past the layout’s pixel budget, so not opened.";
  provider->picture = upload(gltest::solidBitmap(4, 2, {10, 20, 30, 255}));
  // The last argument holds the ids to open even though they are left out, so both inputs are made
  // here.
  library().syncInputs({named("a", "A")}, {named("b", "Camera B")}, why, {"b"});
  EXPECT_EQ(provider->story, (std::vector<std::string>{"make a/A/1", "make b/Camera B/1"}));
  const std::shared_ptr<LiveInput> measured = library().inputsByID().at("b").live;
  inputs = {named("a", "A")};
  const ScreenRect card{0, 0, 100, 50};
  // No card has been drawn yet, so there is no texture at all. The point is that the open input's
  // picture does not fill the gap.
  EXPECT_NE(textureOf(frame({layerOf(inputMedia("b"))}, card)[0]), provider->picture);
  library().settleForTesting();
  EXPECT_NE(textureOf(frame({layerOf(inputMedia("b"))}, card)[0]), provider->picture);
  EXPECT_TRUE(library().texts().contains(MediaLibrary::cardKey("Camera B", why, 100, 50)));

  provider->story.clear();
  library().syncInputs({named("a", "A"), named("b", "Camera B")});
  EXPECT_TRUE(provider->story.empty());
  EXPECT_EQ(library().inputsByID().at("b").live, measured);
  inputs = {named("a", "A"), named("b", "Camera B")};
  EXPECT_EQ(textureOf(frame({layerOf(inputMedia("b"))}, card)[0]), provider->picture);

  // Going from drawn to measured and back only changes what a layer shows. The device stays open,
  // so nothing is made or stopped.
  library().syncInputs({named("a", "A")}, {named("b", "Camera B")}, why, {"b"});
  EXPECT_TRUE(provider->story.empty());
  // Without its id in the last argument nothing needs the input any more, and it stops.
  library().syncInputs({named("a", "A")}, {named("b", "Camera B")}, why);
  EXPECT_EQ(provider->story, std::vector<std::string>{"stop b/Camera B/1"});
  EXPECT_FALSE(library().inputsByID().at("b").opened);
}

// A video source is shared by layers through the library and kept while frames use it. After more
// than 90 frames without use it is let go, which spares a short gap the cost of setting up again.
TEST_F(MediaLibraryTest, VideoSourcesLiveUntilNinetyOneFramesWithoutUse) {
  // Set-up waits for pump() in this mode, so the file's bytes never matter here.
  addFile(hashFor(9), "mp4", {0, 0, 0, 0});
  ScreenMedia video = mediaOf(ScreenMedia::Kind::video);
  video.asset = hashFor(9);
  ScreenMedia played = video;
  played.play = ScreenVideoPlay{};
  played.play->token = "t1";
  ScreenMedia absent = video;
  absent.asset = hashFor(10);

  frame({layerOf(video), layerOf(played, "played"), layerOf(absent, "absent")});
  EXPECT_EQ(library().missing(), std::set<std::string>{hashFor(10)});
  EXPECT_EQ(library().videos().size(), 1u) << "a played layer's player belongs to the plays";
  EXPECT_EQ(library().videoHashes(), std::set<std::string>{hashFor(9)});

  for (int i = 0; i < 90; ++i) frame({});
  EXPECT_EQ(library().videos().size(), 1u) << "90 frames without use";
  frame({});
  EXPECT_TRUE(library().videos().empty()) << "91 frames without use";

  // A layer shown anew (a new since) gets a source of its own.
  ResolvedLayer again = layerOf(video);
  frame({again});
  // The time a layer came up is part of what identifies its source. The same file shown again thus
  // starts afresh, and the earlier source stays until it has gone unused long enough.
  again.since += 5;
  frame({again});
  EXPECT_EQ(library().videos().size(), 2u);
}

// A video's source moves on while a frame is drawn; every draw of one frame (a canvas and its clean
// feeds) still shows one picture, and the next frame shows the newer one.
TEST_F(MediaLibraryTest, EveryDrawOfAFrameShowsTheSamePictureOfAVideo) {
  if (!fixtures::ffmpegAvailable()) GTEST_SKIP() << "no ffmpeg to make the clip";
  ASSERT_TRUE(fixtures::makeCountingClip(mediaFolder() + "/" + hashFor(21) + ".mp4", {}));  // 10 fps
  // Set before the first frame, because the library takes its video clock when it is made.
  videoClock = std::make_shared<ManualClock>();
  ScreenMedia media = mediaOf(ScreenMedia::Kind::video);
  media.asset = hashFor(21);
  const ResolvedLayer video = layerOf(media, "v");
  auto pumpSources = [&] {
    // The sources are on manual pumping, so without this call they would neither open the clip nor
    // move on with the clock.
    for (const auto& [key, record] : library().videos()) record.frames->pump();
  };
  auto shownIndex = [&](const GPUTextureRef& texture) {
    Bitmap back = read(*texture);
    // Reads from the middle row at the fifth pixel, four bytes to a pixel. The clip carries its
    // frame number in its picture, so the pixels tell which frame is shown.
    return fixtures::frameIndexOf(back.bytes.data() + (size_t(back.height / 2) * size_t(back.width) + 4) * 4);
  };

  frame({video});  // makes the source
  pumpSources();
  library().beginFrame();
  GPUTextureRef first = textureOf(draw(video));
  ASSERT_TRUE(first);
  // The version is kept as well as the texture, since new contents could be put into the same
  // texture without changing the pointer.
  const uint64_t version = first->version();
  const int index = shownIndex(first);
  // 0.35 s at 10 frames a second is three and a half frames. The source is pumped in the middle of
  // the frame, so it does have a newer picture to offer before the second draw.
  videoClock->advance(0.35);
  pumpSources();
  GPUTextureRef again = textureOf(draw(video));
  EXPECT_EQ(again, first);
  EXPECT_EQ(first->version(), version);
  EXPECT_EQ(shownIndex(first), index);
  library().endFrame();

  GPUTextureRef next = textureOf(frame({video})[0]);
  ASSERT_TRUE(next);
  // Three whole frames have passed by 0.35 s and the fourth is not due, hence 3 and not 4.
  EXPECT_EQ(shownIndex(next), index + 3);
}

TEST_F(MediaLibraryTest, ExactModeMakesEveryPictureInTheSameFrame) {
  addPicture(hashFor(3), gltest::solidBitmap(2, 1, {0, 200, 0, 255}));
  // Made here in exact mode. The later calls inside frame() pass the default mode but get this
  // same library.
  library(MediaLibrary::VideoMode::exact);
  // No settling in between: the still, the text and the card for the absent input are all made
  // within the draw itself.
  auto contents =
      frame({layerOf(image(hashFor(3))), layerOf(textMedia({"Now"}), "text"), layerOf(inputMedia("gone"), "input")});
  for (size_t i = 0; i < contents.size(); ++i) EXPECT_TRUE(textureOf(contents[i])) << i;
  EXPECT_TRUE(nearPixel(pixelAt(read(*textureOf(contents[0])), 1, 0), {0, 200, 0, 255}));
}

// In exact mode the caller asks for the sources with their positions, prepares each one, and only
// then draws. The time left in live text is worked out from the same layers, through the facts.
TEST_F(MediaLibraryTest, ExactVideoDrawsItsFrameAndAnswersLiveTextTimeLeft) {
  if (!fixtures::ffmpegAvailable()) GTEST_SKIP() << "no ffmpeg to make the clip";
  ASSERT_TRUE(fixtures::makeCountingClip(mediaFolder() + "/" + hashFor(20) + ".mp4", {}));  // 4 s
  library(MediaLibrary::VideoMode::exact);

  ScreenMedia media = mediaOf(ScreenMedia::Kind::video);
  media.asset = hashFor(20);
  media.play = ScreenVideoPlay{};
  media.play->token = "walk-in";
  ResolvedLayer video = layerOf(media, "v");
  // The layer belongs to "side" while draws and queries here are made for "main", which lets the
  // cases tell the two canvases apart.
  video.layer.canvas = "side";
  time = video.since + 1;
  facts.now = time;
  facts.videos["side"] = {LiveVideoLayer{video.layer, video.source, video.since}};

  // A played layer is an exact source like any other here; the engine prepares it.
  library().beginFrame();
  auto sources = library().exactVideos({video}, time);
  ASSERT_EQ(sources.size(), 1u);
  // The position is the time since the layer came up, 1 s here.
  EXPECT_DOUBLE_EQ(sources[0].second, 1.0);
  // The frame must be ready before the draw, as the draw only shows what was prepared.
  sources[0].first->prepare(sources[0].second);
  // The layer draws that exact frame: the clip's frame 10 at 10 frames a second.
  auto picture = textureOf(draw(video));
  ASSERT_TRUE(picture);
  Bitmap back = read(*picture);
  EXPECT_EQ(fixtures::frameIndexOf(back.bytes.data() + (size_t(back.height / 2) * size_t(back.width) + 4) * 4), 10);

  using Query = ScreenLiveText::VideoQuery;
  struct Case {
    const char* name;
    Query query;
    std::optional<double> left;
  };
  // The clip lasts 4 s and has played for 1 s, so 3 s are left. A named layer is looked for on all
  // canvases unless the query gives one. Without a layer or canvas, only the drawn canvas counts,
  // and "main" has no video.
  const Case cases[] = {
      {"its layer, found on another canvas", Query{"v", std::nullopt, true}, 3.0},
      {"its layer on a canvas that lacks it", Query{"v", "main", true}, std::nullopt},
      {"any video of the drawn canvas", Query{std::nullopt, std::nullopt, true}, std::nullopt},
      {"any video of its canvas", Query{std::nullopt, "side", true}, 3.0},
      {"a looping video when loops do not count", Query{"v", std::nullopt, false}, std::nullopt},
  };
  for (const Case& c : cases) {
    auto left = library().videoTimeLeft(c.query, "main", facts, time);
    // Stops at a mismatch, so the optional read below has a value on both sides.
    ASSERT_EQ(left.has_value(), c.left.has_value()) << c.name;
    if (left) {
      EXPECT_NEAR(*left, *c.left, 1e-6) << c.name;
    }
  }

  // The same answer inside a live text.
  ResolvedLayer countdown = layerOf(textMedia({"{video:v}"}, true), "countdown");
  // Exact mode draws the text at once, so what it shows can be read in this same frame.
  EXPECT_TRUE(draw(countdown));
  ASSERT_TRUE(library().liveShown().contains("countdown"));
  EXPECT_EQ(library().liveShown().at("countdown").lines, std::vector<std::string>{"0:03"});
  library().endFrame();
}

TEST(MediaLibraryKeys, NumbersColoursAndSizes) {
  struct NumberCase {
    double value;
    const char* key;
  };
  // Whole numbers keep a ".0" and others only the digits they need, so a number has one spelling
  // and equal looks give equal keys.
  for (const NumberCase& c : {NumberCase{64, "64.0"}, NumberCase{0.1, "0.1"}, NumberCase{-1, "-1.0"},
                              NumberCase{1700000000.25, "1700000000.25"}, NumberCase{0, "0.0"}})
    EXPECT_EQ(MediaLibrary::numberKey(c.value), c.key) << c.value;

  // Each part is scaled to 255 and rounded: 0.5 gives 127.5 and so 128.
  EXPECT_EQ(MediaLibrary::colorKey(ScreenColor{1, 0.5, 0, 1}), "255,128,0,255");
  // Parts are held between 0 and 1 first, and NaN counts as 0. 0.002 × 255 is 0.51, which rounds
  // to 1.
  EXPECT_EQ(MediaLibrary::colorKey(ScreenColor{2, -1, std::nan(""), 0.002}), "255,0,0,1");
  EXPECT_EQ(MediaLibrary::colorKey(std::nullopt), "-");

  using Size = std::optional<std::pair<int, int>>;
  // Sides are rounded up and capped at 8192, even from infinity. Zero and NaN give no size, so
  // nothing is drawn for them.
  EXPECT_EQ(MediaLibrary::pixelSize(10000, 20), (Size{{8192, 20}}));
  EXPECT_EQ(MediaLibrary::pixelSize(10.2, 3), (Size{{11, 3}}));
  EXPECT_EQ(MediaLibrary::pixelSize(INFINITY, 3), (Size{{8192, 3}}));
  EXPECT_EQ(MediaLibrary::pixelSize(0, 3), Size{});
  EXPECT_EQ(MediaLibrary::pixelSize(std::nan(""), 3), Size{});

  // What live text adds to a text does not change its key; its look does.
  ScreenText text;
  text.lines = {"a", "b"};
  ScreenText live = text;
  live.live = true;
  live.overColor = ScreenColor{1, 0, 0, 1};
  live.steps = std::vector<ScreenTextStep>{{1, {0, 1, 0, 1}}};
  // Two texts that look alike share one cached drawing, whether live or not.
  EXPECT_EQ(MediaLibrary::textKey(text, 10, 10), MediaLibrary::textKey(live, 10, 10));
  ScreenText boxed = text;
  boxed.box = ScreenColor{0, 0, 0, 1};
  EXPECT_NE(MediaLibrary::textKey(text, 10, 10), MediaLibrary::textKey(boxed, 10, 10));
  // The pixel size is part of the key, since a drawing made for one height does not serve for
  // another.
  EXPECT_NE(MediaLibrary::textKey(text, 10, 10), MediaLibrary::textKey(text, 10, 11));
}

}  // namespace
}  // namespace tarvel
