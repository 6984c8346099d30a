/*
 * Checks the GPU conversion between BGRA pictures and packed U, Y0, V, Y1 texels against the same
 * arithmetic done in doubles on the CPU. The fixture's helpers upload a picture or raw bytes,
 * encode one conversion and read the result back, and the tests compare that with known values or
 * with the reference functions. Packing is compared within one byte step, while white, black and
 * BGRA unpacking must come back exact. The layout and frame rate tests at the end need no GPU and
 * pin how sizes and rates are rounded, clamped and replaced.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>

#include "render/FramePacker.hpp"
#include "render/GLFixture.hpp"

namespace tarvel::gltest {
namespace {

// --- CPU reference conversions (the oracle the GPU passes are checked against) ----------------

// U, Y0, V, Y1 of every pixel pair as unrounded byte values.
std::vector<std::array<double, 4>> referencePack(const Bitmap& picture, YCbCrMatrix m) {
  // Row by row, so the texel for pair x of row y sits at y * (width / 2) + x, the order of the
  // bytes read back. Only whole pairs are covered: a width of 3 would give one texel per row, so
  // callers pass an even width.
  std::vector<std::array<double, 4>> texels;
  const double kg = m.kg();
  for (int y = 0; y < picture.height; ++y) {
    for (int x = 0; x < picture.width / 2; ++x) {
      auto rgb = [&](int column) {
        column = std::min(column, picture.width - 1);
        // Pixels are stored blue first, so index 2 is red. The values stay premultiplied: alpha is
        // never read, and a transparent pixel counts as black.
        BGRA p = pixelAt(picture, column, y);
        return std::array<double, 3>{p[2] / 255.0, p[1] / 255.0, p[0] / 255.0};
      };
      auto a = rgb(2 * x), b = rgb(2 * x + 1);
      auto luma = [&](const std::array<double, 3>& c) { return m.kr * c[0] + kg * c[1] + m.kb * c[2]; };
      // A pair shares one U and one V, taken from the mean of its two colours, while each pixel
      // keeps its own luma.
      std::array<double, 3> mean{(a[0] + b[0]) / 2, (a[1] + b[1]) / 2, (a[2] + b[2]) / 2};
      double yc = luma(mean);
      // The divisor scales the difference to -0.5 to 0.5, so chroma spans 16 to 240 around 128.
      // For pure blue, mean[2] - yc equals 1 - kb, which gives pb = 0.5 and a byte of 128 + 112 =
      // 240.
      double pb = (mean[2] - yc) / (2 * (1 - m.kb));
      double pr = (mean[0] - yc) / (2 * (1 - m.kr));
      texels.push_back({128 + 224 * pb, 16 + 219 * luma(a), 128 + 224 * pr, 16 + 219 * luma(b)});
    }
  }
  return texels;
}

// R, G, B of one unpacked pixel, 0 to 1, clamped.
std::array<double, 3> referenceUnpack(double u, double luma, double v, YCbCrMatrix m) {
  // Undoes the byte scaling: luma 16 becomes 0 and 235 becomes 1, and chroma 128 becomes 0. Bytes
  // outside those ranges give values below 0 or above 1, which are kept until the final clamp.
  double y = (luma - 16) / 219, pb = (u - 128) / 224, pr = (v - 128) / 224;
  double r = y + 2 * (1 - m.kr) * pr;
  double b = y + 2 * (1 - m.kb) * pb;
  // Solves the luma equation for green. It needs r and b before clamping; clamped values would
  // shift green whenever red or blue is out of range.
  double g = (y - m.kr * r - m.kb * b) / m.kg();
  auto c = [](double x) { return std::clamp(x, 0.0, 1.0); };
  return {c(r), c(g), c(b)};
}

// A deterministic spread of premultiplied colours.
Bitmap varied(int width, int height) {
  Bitmap picture = Bitmap::blank(width, height);
  uint32_t state = 12345;
  auto next = [&] {
    // Unsigned arithmetic wraps at 32 bits, so the sequence is the same on every run. The top byte
    // is used, giving 0 to 255.
    state = state * 1664525u + 1013904223u;
    return int(state >> 24);
  };
  for (int y = 0; y < height; ++y)
    for (int x = 0; x < width; ++x) {
      int a = (x + y) % 3 == 0 ? 255 : next();
      // Scaling by a / 255 keeps each channel at or below alpha, as premultiplied colour requires:
      // a draw of 200 with alpha 128 gives 25600 / 255 = 100. The braces evaluate left to right,
      // so the draws have a fixed order.
      setPixel(picture, x, y, {next() * a / 255, next() * a / 255, next() * a / 255, a});
    }
  return picture;
}

// Each helper builds its own converter and runs one whole frame, so a test can call them
// repeatedly and in any order.
class FramePackerTest : public GLTest {
 protected:
  // Packs a picture on the GPU and gives the packed bytes (U, Y0, V, Y1 per texel).
  std::vector<uint8_t> pack(const Bitmap& picture, int packedTexels, YCbCrMatrix m = YCbCrMatrix::rec709()) {
    FramePacker packer(gpu());
    auto source = upload(picture);
    auto packed = gpu().makeTexture(packedTexels, picture.height, GPUTexture::Format::rgba8);
    EXPECT_TRUE(source && packed);
    // ASSERT macros can't be used in a function that returns a value, so the failure is recorded
    // above and an empty result returned. Callers check the size before they index into it.
    if (!source || !packed) return {};
    EXPECT_TRUE(packer.encode(*source, *packed, m));
    // The read is queued after the encode and before finishFrame, and its bytes are taken only
    // once the frame is finished. If none arrive, the caller gets an empty vector.
    auto read = gpu().queueRead(*packed);
    EXPECT_TRUE(gpu().finishFrame());
    return read->takeBytes().value_or(std::vector<uint8_t>{});
  }

  // bytesPerRow describes the rows in `bytes`, and the matrix matters only for UYVY, since BGRA
  // involves no colour conversion.
  Bitmap unpack(PackedLayout::Format format, const std::vector<uint8_t>& bytes, int width, int height,
                size_t bytesPerRow, YCbCrMatrix m = YCbCrMatrix::rec709()) {
    FrameUnpacker unpacker(gpu());
    auto source = FrameUnpacker::uploadFrame(gpu(), format, bytes.data(), width, height, bytesPerRow);
    auto picture = gpu().makeTexture(width, height);
    EXPECT_TRUE(source && picture);
    if (!source || !picture) return {};
    if (format == PackedLayout::Format::uyvy)
      EXPECT_TRUE(unpacker.encodeUYVY(*source, *picture, m));
    else
      EXPECT_TRUE(unpacker.encodeBGRA(*source, *picture));
    return read(*picture);
  }
};

::testing::AssertionResult nearBytes(const uint8_t* actual, const std::array<double, 4>& expected) {
  // The tolerance is one full step and inclusive: an expected 102.34 accepts 102 and 103 but not
  // 101. `actual` must point to at least four bytes.
  for (size_t c = 0; c < 4; ++c)
    if (std::abs(actual[c] - expected[c]) > 1.0)
      return ::testing::AssertionFailure() << "byte " << c << " is " << int(actual[c]) << ", expected " << expected[c];
  return ::testing::AssertionSuccess();
}

TEST_F(FramePackerTest, PacksPairsLikeTheReference) {
  struct Case {
    const char* name;
    // Blue comes first, so {0, 0, 255, 255} is red. Its luma is 16 + 219 * 0.2126 = 62.56.
    BGRA pixel;
    std::array<double, 4> uyvy;  // known values, Rec. 709
  };
  const Case cases[] = {
      {"white", {255, 255, 255, 255}, {128, 235, 128, 235}},
      {"black", {0, 0, 0, 255}, {128, 16, 128, 16}},
      {"transparent packs as black", {0, 0, 0, 0}, {128, 16, 128, 16}},
      {"red", {0, 0, 255, 255}, {102.34, 62.56, 240, 62.56}},
      {"green", {0, 255, 0, 255}, {41.66, 172.63, 26.27, 172.63}},
      {"blue", {255, 0, 0, 255}, {240, 31.81, 117.73, 31.81}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto bytes = pack(solidBitmap(2, 1, c.pixel), 1);
    ASSERT_EQ(bytes.size(), 4u);
    EXPECT_TRUE(nearBytes(bytes.data(), c.uyvy));
  }

  // Varied pictures, texel by texel, against the reference, in both matrices. 134 pixels make 67
  // texels: more than one work group across, ending part-way through an invocation's texels.
  for (int width : {16, 134}) {
    Bitmap picture = varied(width, 4);
    for (YCbCrMatrix m : {YCbCrMatrix::rec709(), YCbCrMatrix::rec601()}) {
      SCOPED_TRACE(testing::Message() << "width " << width << " kr " << m.kr);
      auto bytes = pack(picture, width / 2, m);
      auto expected = referencePack(picture, m);
      ASSERT_EQ(bytes.size(), expected.size() * 4);
      for (size_t i = 0; i < expected.size(); ++i) EXPECT_TRUE(nearBytes(&bytes[i * 4], expected[i])) << "texel " << i;
    }
  }
}

TEST_F(FramePackerTest, OddSourceWidthRepeatsTheLastColumn) {
  Bitmap picture = Bitmap::blank(3, 2);
  setPixel(picture, 0, 0, {0, 0, 255, 255});
  setPixel(picture, 1, 0, {255, 0, 0, 255});
  // The last column differs between the rows, so a repeat taken from the wrong row or column shows
  // up. In row 0 the second texel is green twice, with both lumas near 172.63.
  setPixel(picture, 2, 0, {0, 255, 0, 255});
  setPixel(picture, 0, 1, {255, 255, 255, 255});
  setPixel(picture, 2, 1, {0, 0, 255, 255});
  auto bytes = pack(picture, 2);
  ASSERT_EQ(bytes.size(), 16u);
  Bitmap widened = Bitmap::blank(4, 2);  // columns (0, 1) and (2, 2)
  for (int y = 0; y < 2; ++y)
    for (int x = 0; x < 4; ++x) setPixel(widened, x, y, pixelAt(picture, std::min(x, 2), y));
  auto expected = referencePack(widened, YCbCrMatrix::rec709());
  for (size_t i = 0; i < 4; ++i) EXPECT_TRUE(nearBytes(&bytes[i * 4], expected[i])) << "texel " << i;
}

TEST_F(FramePackerTest, UnpacksUYVYLikeTheReference) {
  // White and black come back exactly.
  const std::vector<uint8_t> whiteBlack = {128, 235, 128, 235, 128, 16, 128, 16};
  Bitmap wb = unpack(PackedLayout::Format::uyvy, whiteBlack, 4, 1, 8);
  EXPECT_TRUE(nearPixel(pixelAt(wb, 0, 0), {255, 255, 255, 255}, 0));
  EXPECT_TRUE(nearPixel(pixelAt(wb, 1, 0), {255, 255, 255, 255}, 0));
  EXPECT_TRUE(nearPixel(pixelAt(wb, 2, 0), {0, 0, 0, 255}, 0));
  EXPECT_TRUE(nearPixel(pixelAt(wb, 3, 0), {0, 0, 0, 255}, 0));

  // Every byte value (including outside 16 to 235, which comes out clamped), both matrices, and an
  // odd width whose rows are not whole texels.
  for (YCbCrMatrix m : {YCbCrMatrix::rec709(), YCbCrMatrix::rec601()}) {
    for (int width : {16, 5}) {
      SCOPED_TRACE(testing::Message() << "kr " << m.kr << " width " << width);
      const int height = 8;
      // Two bytes per pixel: width 5 gives 10 bytes, or two and a half texels.
      const size_t row = size_t(width) * 2;
      std::vector<uint8_t> bytes(row * height);
      for (size_t i = 0; i < bytes.size(); ++i) bytes[i] = uint8_t((i * 37 + i / 7) % 256);
      Bitmap picture = unpack(PackedLayout::Format::uyvy, bytes, width, height, row, m);
      ASSERT_EQ(picture.width, width);
      for (int y = 0; y < height; ++y)
        for (int x = 0; x < width; ++x) {
          const uint8_t* t = bytes.data() + size_t(y) * row + size_t(x / 2) * 4;
          // The last pixel of an odd row has no pair: its texel is padded with zero bytes.
          double u = t[0], y0 = t[1], v = (x / 2) * 4 + 2 < int(row) ? t[2] : 0;
          double y1 = (x / 2) * 4 + 3 < int(row) ? t[3] : 0;
          auto rgb = referenceUnpack(u, x % 2 ? y1 : y0, v, m);
          BGRA expected{int(rgb[2] * 255 + 0.5), int(rgb[1] * 255 + 0.5), int(rgb[0] * 255 + 0.5), 255};
          EXPECT_TRUE(nearPixel(pixelAt(picture, x, y), expected)) << x << "," << y;
        }
    }
  }
}

TEST_F(FramePackerTest, UnpacksBGRAOpaqueAndRoundTripsThroughUYVY) {
  Bitmap frame = varied(6, 3);
  Bitmap picture = unpack(PackedLayout::Format::bgrx, frame.bytes, 6, 3, 24);
  for (int y = 0; y < 3; ++y)
    for (int x = 0; x < 6; ++x) {
      BGRA p = pixelAt(frame, x, y);
      // Alpha is replaced by 255 and the colour bytes are left as they were, not divided by the
      // old alpha.
      EXPECT_EQ(pixelAt(picture, x, y), (BGRA{p[0], p[1], p[2], 255}));
    }

  // Flat pairs survive packing and unpacking within the rounding of two byte conversions.
  Bitmap flat = Bitmap::blank(8, 1);
  // Both pixels of a pair get the same colour, so averaging the chroma loses nothing and only
  // rounding error remains.
  const BGRA colours[] = {{40, 90, 200, 255}, {250, 250, 250, 255}, {10, 200, 30, 255}, {128, 128, 128, 255}};
  for (int x = 0; x < 8; ++x) setPixel(flat, x, 0, colours[x / 2]);
  auto packed = pack(flat, 4);
  Bitmap back = unpack(PackedLayout::Format::uyvy, packed, 8, 1, 16);
  for (int x = 0; x < 8; ++x) EXPECT_TRUE(nearPixel(pixelAt(back, x, 0), colours[x / 2], 2)) << x;
}

TEST_F(FramePackerTest, ConvertersShareProgramsPerGPU) {
  FramePacker first(gpu()), second(gpu());
  EXPECT_EQ(first.pipeline, second.pipeline);
  FrameUnpacker u1(gpu()), u2(gpu());
  EXPECT_EQ(u1.uyvy, u2.uyvy);
  EXPECT_EQ(u1.bgra, u2.bgra);

  // A second GPU gets its own programs: packing there works and raises no GL error.
  GPU::Options options;
  options.debugOutput = true;
  GPU other(GPUDevice{}, options);
  // GL calls act on the current context, so this has to come before anything is created on
  // `other`. The block below then destroys the packer, textures and read while that context is
  // still current, before the fixture's GPU is made current again.
  ASSERT_TRUE(other.makeCurrent());
  {
    FramePacker packer(other);
    auto source = other.texture(solidBitmap(2, 1, {255, 255, 255, 255}));
    auto packed = other.makeTexture(1, 1, GPUTexture::Format::rgba8);
    ASSERT_TRUE(source && packed);
    ASSERT_TRUE(packer.encode(*source, *packed, YCbCrMatrix::rec709()));
    auto read = other.queueRead(*packed);
    ASSERT_TRUE(other.finishFrame());
    auto bytes = read->takeBytes();
    ASSERT_TRUE(bytes);
    EXPECT_TRUE(nearBytes(bytes->data(), {128, 235, 128, 235}));
    EXPECT_TRUE(other.takeDebugErrors().empty());
  }
  ASSERT_TRUE(gpu().makeCurrent());
}

TEST(PackedLayoutTest, OutputLayouts) {
  struct Case {
    int64_t width, height;
    PackedLayout::Format format;
    int layoutWidth, layoutHeight, packedWidth;
  };
  constexpr int64_t kHuge = int64_t(1) << 40;
  // An even width selects UYVY and an odd one BGRX. Sizes are clamped to between 1 and the largest
  // int32_t, and the packed width is half the width rounded up: 1919 gives 960. For the huge case
  // it is 2147483647 / 2 rounded up, where adding 1 first would overflow an int.
  const Case cases[] = {
      {1920, 1080, PackedLayout::Format::uyvy, 1920, 1080, 960},
      {1919, 1080, PackedLayout::Format::bgrx, 1919, 1080, 960},
      {0, -5, PackedLayout::Format::bgrx, 1, 1, 1},
      {kHuge, 2, PackedLayout::Format::bgrx, std::numeric_limits<int32_t>::max(), 2, 1073741824},
  };
  for (const auto& c : cases) {
    PackedLayout layout = PackedLayout::forOutput(c.width, c.height);
    EXPECT_EQ(layout.format, c.format) << c.width;
    EXPECT_EQ(layout.width, c.layoutWidth);
    EXPECT_EQ(layout.height, c.layoutHeight);
    EXPECT_EQ(layout.packedWidth(), c.packedWidth);
  }
  EXPECT_EQ(YCbCrMatrix::forInputLines(576), YCbCrMatrix::rec601());
  EXPECT_EQ(YCbCrMatrix::forInputLines(720), YCbCrMatrix::rec709());
}

TEST_F(FramePackerTest, PackedTextureForALayout) {
  auto packed = FramePacker::makePackedTexture(gpu(), PackedLayout::forOutput(1920, 4));
  ASSERT_TRUE(packed);
  EXPECT_EQ(packed->width(), 960);
  EXPECT_EQ(packed->height(), 4);
  EXPECT_EQ(packed->format(), GPUTexture::Format::rgba8);
}

TEST(FrameRateRatioTest, FromFramesPerSecond) {
  struct Case {
    double fps;
    int32_t numerator, denominator;
  };
  // Whole rates go over 1 and the NTSC rates over 1001; others are rounded to thousandths, so
  // 30.0007 becomes 30001 / 1000. Zero, negative and non-finite rates fall back to 60. Numerators
  // that don't fit are clamped while the denominator stays: 3000000.25 would need 3000000250 over
  // 1000.
  const Case cases[] = {
      {25, 25, 1},
      {60, 60, 1},
      {29.97, 30000, 1001},
      {59.94, 60000, 1001},
      {23.976, 24000, 1001},
      {30.0007, 30001, 1000},
      {12.5, 12500, 1000},
      {0, 60, 1},
      {-1, 60, 1},
      {std::numeric_limits<double>::quiet_NaN(), 60, 1},
      {std::numeric_limits<double>::infinity(), 60, 1},
      {1e12, std::numeric_limits<int32_t>::max(), 1},
      {3e6 + 0.25, std::numeric_limits<int32_t>::max(), 1000},
  };
  for (const auto& c : cases) {
    FrameRateRatio ratio(c.fps);
    EXPECT_EQ(ratio, FrameRateRatio(c.numerator, c.denominator)) << c.fps;
  }
}

}  // namespace
}  // namespace tarvel::gltest
