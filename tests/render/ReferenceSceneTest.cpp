// The benchmarks' reference scene at 384×216, drawn through the real compositor and compared with
// pictures kept in tests/render/golden within ±1 per channel: both output frames (one a clean feed
// with its own variant of the canvas) and both previews, in the first frame and in a later one with
// the same inputs. Any change to the drawing that moves a pixel shows here.
//
// After a deliberate change of the pictures: TARVEL_WRITE_GOLDEN=1 build/render_tests
// --gtest_filter='ReferenceScene*' writes them anew.
#include <png.h>

#include <cstdlib>
#include <functional>
#include <string>

#include "../../bench/ReferenceScene.hpp"
#include "render/CompositorFixture.hpp"

namespace tarvel::gltest {
namespace {

constexpr int kWidth = 384, kHeight = 216;

std::string goldenPath(const std::string& name) {
  return std::string(TARVEL_SOURCE_DIR) + "/tests/render/golden/" + name + ".png";
}

// B, G, R, A bytes as they stand (the frames are opaque, so nothing is lost to PNG's straight alpha).
bool writePNG(const Bitmap& bitmap, const std::string& path) {
  png_image image{};
  image.version = PNG_IMAGE_VERSION;
  image.width = png_uint_32(bitmap.width);
  image.height = png_uint_32(bitmap.height);
  image.format = PNG_FORMAT_BGRA;
  return png_image_write_to_file(&image, path.c_str(), 0, bitmap.bytes.data(), 0, nullptr) != 0;
}

std::optional<Bitmap> readPNG(const std::string& path) {
  png_image image{};
  image.version = PNG_IMAGE_VERSION;
  if (!png_image_begin_read_from_file(&image, path.c_str())) return std::nullopt;
  image.format = PNG_FORMAT_BGRA;
  Bitmap bitmap = Bitmap::blank(int(image.width), int(image.height));
  if (!png_image_finish_read(&image, nullptr, bitmap.bytes.data(), 0, nullptr)) return std::nullopt;
  return bitmap;
}

::testing::AssertionResult matchesGolden(const Bitmap& picture, const std::string& name) {
  const std::string path = goldenPath(name);
  if (std::getenv("TARVEL_WRITE_GOLDEN")) {
    if (!writePNG(picture, path)) return ::testing::AssertionFailure() << "could not write " << path;
    return ::testing::AssertionSuccess();
  }
  auto golden = readPNG(path);
  if (!golden) return ::testing::AssertionFailure() << "could not read " << path;
  if (golden->width != picture.width || golden->height != picture.height)
    return ::testing::AssertionFailure() << name << " is " << picture.width << "×" << picture.height << ", not "
                                         << golden->width << "×" << golden->height;
  int moved = 0, worst = 0, firstX = -1, firstY = -1;
  for (int y = 0; y < picture.height; ++y)
    for (int x = 0; x < picture.width; ++x) {
      const BGRA a = pixelAt(picture, x, y), b = pixelAt(*golden, x, y);
      int most = 0;
      for (size_t c = 0; c < 4; ++c) most = std::max(most, std::abs(a[c] - b[c]));
      worst = std::max(worst, most);
      if (most <= 1) continue;
      if (moved++ == 0) firstX = x, firstY = y;
    }
  if (moved == 0) return ::testing::AssertionSuccess();
  return ::testing::AssertionFailure() << name << ": " << moved << " pixels off by more than 1 (at most " << worst
                                       << "), the first at (" << firstX << ", " << firstY << ")";
}

class ReferenceSceneTest : public CompositorTest {
 protected:
  void SetUp() override {
    CompositorTest::SetUp();
    layout = bench::referenceLayout(kWidth, kHeight);
    entries = bench::referenceEntries();
    auto pattern = [](int w, int h, uint32_t seed, bool glyphs) {
      auto pixels = bench::patternPixels(w, h, seed, glyphs);
      return LayerTexture{gpu().texture(pixels.data(), w, h, size_t(w) * 4), double(w), double(h)};
    };
    media.textures["still"] = pattern(kWidth, kHeight, 1, false);
    const int textWidth = kWidth * 900 / 1920, textHeight = kWidth * 160 / 1920;
    media.textures["text-a"] = pattern(textWidth, textHeight, 2, true);
    media.textures["text-b"] = pattern(textWidth, textHeight, 3, true);
  }

  // One frame as the engine draws it: canvases, outputs, previews (at most 192×108).
  std::vector<Bitmap> drawFrame(double time) {
    Compositor::Context c = context(time);
    compositor->drawCanvases(entries, c);
    Compositor::FrameVariants variants;
    std::vector<Bitmap> pictures;
    std::vector<GPUTextureRef> frames;
    for (const ScreenOutput& output : layout.outputs) {
      frames.push_back(compositor->drawOutput(output, entries, c, variants));
      EXPECT_TRUE(frames.back()) << output.id;
      if (!frames.back()) return {};
    }
    for (size_t i = 0; i < frames.size(); ++i) {
      auto preview = compositor->preview(*frames[i], layout.outputs[i].id, 192, 108);
      EXPECT_TRUE(preview);
      if (!preview) return {};
      pictures.push_back(read(*frames[i]));
      pictures.push_back(read(*preview));
    }
    return pictures;
  }
};

TEST_F(ReferenceSceneTest, FramesAndPreviewsMatchTheGoldenPictures) {
  const char* names[] = {"reference-left", "reference-left-preview", "reference-right", "reference-right-preview"};
  auto& content = entries[ScreenSource::content];
  auto stillAgain = [&] {
    auto pixels = bench::patternPixels(kWidth, kHeight, 1, false);
    ASSERT_TRUE(gpu().upload(*media.textures["still"].texture, pixels.data(), size_t(kWidth) * 4));
  };
  // Every frame shows the same picture, drawn anew, kept, or from kept parts.
  const std::vector<std::pair<const char*, std::function<void()>>> frames{
      {"first frame", [] {}},
      {"nothing changed", [] {}},
      {"the still uploaded again (the blurred texts are kept)", stillAgain},
      {"weights moved by a hair (the base of the crossfade is kept)", [&] { content[0].weight = 0.4000001; }},
      {"weights back (the kept base is laid)", [&] { content[0].weight = 0.4; }},
  };
  double time = 1'700'000'000.0;
  for (const auto& [name, change] : frames) {
    SCOPED_TRACE(name);
    change();
    const auto pictures = drawFrame(time += 1 / 60.0);
    ASSERT_EQ(pictures.size(), 4u);
    for (size_t i = 0; i < pictures.size(); ++i) EXPECT_TRUE(matchesGolden(pictures[i], names[i]));
  }
}

TEST_F(ReferenceSceneTest, KeptPicturesFollowNewContentInTheSameTextures) {
  drawFrame(1'700'000'000.0);
  drawFrame(1'700'000'000.1);
  // New pixels in the same texture objects: the still and one text.
  auto still = bench::patternPixels(kWidth, kHeight, 7, false);
  ASSERT_TRUE(gpu().upload(*media.textures["still"].texture, still.data(), size_t(kWidth) * 4));
  LayerTexture& text = media.textures["text-b"];
  const int w = text.texture->width(), h = text.texture->height();
  auto words = bench::patternPixels(w, h, 9, true);
  ASSERT_TRUE(gpu().upload(*text.texture, words.data(), size_t(w) * 4));
  const auto kept = drawFrame(1'700'000'000.2);
  compositor = std::make_unique<Compositor>(gpu());
  const auto fresh = drawFrame(1'700'000'000.2);
  ASSERT_EQ(kept.size(), fresh.size());
  for (size_t i = 0; i < kept.size(); ++i) EXPECT_EQ(kept[i], fresh[i]) << "picture " << i;
}

// The clean feed's preview, in frames where the outputs share the canvas pictures, starts from the
// canvas's preview of the same frame and is drawn again only where the left-out text reaches: it is
// the preview drawn whole, pixel for pixel, in a crossfade's first frame and once its looks are kept.
TEST_F(ReferenceSceneTest, CleanFeedPreviewFromTheCanvasPreviewIsTheWholePreview) {
  for (double time : {1'700'000'000.0, 1'700'000'000.1, 1'700'000'000.2}) {
    SCOPED_TRACE(time);
    entries[ScreenSource::content][0].weight += 0.01;
    Compositor::Context c = context(time);
    compositor->drawCanvases(entries, c);
    Compositor::FrameVariants variants;
    auto left = compositor->drawOutput(layout.outputs[0], entries, c, variants, true);
    auto right = compositor->drawOutput(layout.outputs[1], entries, c, variants, true);
    ASSERT_TRUE(left && right);
    ASSERT_TRUE(compositor->preview(*left, "left", 192, 108));
    auto preview = compositor->preview(*right, "right", 192, 108);
    ASSERT_TRUE(preview);
    Compositor whole(gpu());
    auto drawnWhole = whole.preview(*right, "right", 192, 108);
    ASSERT_TRUE(drawnWhole);
    EXPECT_EQ(read(*preview), read(*drawnWhole));
  }
}

}  // namespace
}  // namespace tarvel::gltest
