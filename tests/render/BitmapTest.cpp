/*
 * Checks how a bitmap samples colours and how it encodes itself as PNG and JPEG. Sampling results
 * are compared with means worked out here from an explicit list of pixels, or with single stored
 * pixels. Encoded pictures are decoded again with libpng or TurboJPEG directly and compared with
 * the bytes that went in. Pixels are stored as premultiplied B, G, R, A bytes while colours come
 * back as r, g, b, a fractions of 1, so indices run 2, 1, 0 wherever the two meet.
 */
#include <gtest/gtest.h>
#include <png.h>
#include <turbojpeg.h>

#include <cmath>
#include <limits>

#include "render/Bitmap.hpp"
#include "render/GLFixture.hpp"

namespace tarvel::gltest {
namespace {

// A 6×5 bitmap whose pixel (x, y) has R = 10·x, G = 10·y, B = 100 + x + y, A = 255.
Bitmap gridBitmap() {
  Bitmap bitmap = Bitmap::blank(6, 5);
  // The braces are in B, G, R, A order: pixel (2, 3) becomes {105, 30, 20, 255}. Red follows x
  // alone and green follows y alone, so a swapped axis or channel changes the expected colour.
  for (int y = 0; y < 5; ++y)
    for (int x = 0; x < 6; ++x) setPixel(bitmap, x, y, {100 + x + y, 10 * y, 10 * x, 255});
  return bitmap;
}

// The reference mean of the listed pixels (red, green, blue bytes / 255).
BitmapColor meanOf(const Bitmap& bitmap, std::vector<std::pair<int, int>> pixels) {
  double r = 0, g = 0, b = 0;
  for (auto [x, y] : pixels) {
    BGRA p = pixelAt(bitmap, x, y);
    r += p[2];
    g += p[1];
    b += p[0];
  }
  // The list must not be empty, as 0 / 0 would give NaN. Alpha is fixed at 1, which is what
  // averageColor reports even for a translucent bitmap.
  double n = double(pixels.size());
  return {r / n / 255, g / n / 255, b / n / 255, 1};
}

// One byte step is 1/255, about 0.004, so this tolerance forgives floating-point rounding but not
// a single wrong pixel in the mean.
void expectColor(const BitmapColor& actual, const BitmapColor& expected) {
  EXPECT_NEAR(actual.r, expected.r, 1e-12);
  EXPECT_NEAR(actual.g, expected.g, 1e-12);
  EXPECT_NEAR(actual.b, expected.b, 1e-12);
  EXPECT_NEAR(actual.a, expected.a, 1e-12);
}

TEST(BitmapTest, AverageColorInADisc) {
  const Bitmap bitmap = gridBitmap();
  const double inf = std::numeric_limits<double>::infinity();
  const double nan = std::numeric_limits<double>::quiet_NaN();
  std::vector<std::pair<int, int>> all;
  for (int y = 0; y < 5; ++y)
    for (int x = 0; x < 6; ++x) all.push_back({x, y});
  struct Case {
    const char* name;
    double x, y, radius;
    std::vector<std::pair<int, int>> pixels;
  };
  // Pixel (x, y) has its centre at (x + 0.5, y + 0.5) and counts when that centre is no farther
  // than the radius. Around (2.5, 2.5) the side neighbours lie at exactly 1 and the diagonal ones
  // at about 1.41, so radius 1 takes five pixels and 1.5 takes nine. Where the disc reaches no
  // centre, the nearest pixel answers. Converting 1e300 or infinity to an integer is undefined in
  // C++, so such centres have to be clamped while still floating point.
  const Case cases[] = {
      {"radius 0 on a pixel centre", 2.5, 3.5, 0, {{2, 3}}},
      {"radius 0 between centres falls back to the pixel under it", 2.0, 3.0, 0, {{2, 3}}},
      {"radius 1 on a centre takes the four neighbours", 2.5, 2.5, 1, {{2, 1}, {1, 2}, {2, 2}, {3, 2}, {2, 3}}},
      {"radius 1.5 takes the 3×3 square",
       2.5,
       2.5,
       1.5,
       {{1, 1}, {2, 1}, {3, 1}, {1, 2}, {2, 2}, {3, 2}, {1, 3}, {2, 3}, {3, 3}}},
      {"a disc cut by the edge", 0.5, 0.5, 1, {{0, 0}, {1, 0}, {0, 1}}},
      {"a negative radius counts as 0", 4.5, 0.5, -3, {{4, 0}}},
      {"a radius that is not a number counts as 0", 4.5, 0.5, nan, {{4, 0}}},
      {"a centre outside gives the nearest edge pixel", -10, -10, 1, {{0, 0}}},
      {"far right, inside the rows", 100, 1.5, 2, {{5, 1}}},
      {"a huge centre is clamped before conversion", 1e300, -1e300, 1, {{5, 0}}},
      {"a centre that is not a number counts as 0", nan, 2.5, 0.2, {{0, 2}}},
      {"an infinite radius takes every pixel", 2, 2, inf, all},
      {"a huge radius takes every pixel", 2, 2, 1e300, all},
      {"an infinite centre with an infinite radius gives the nearest edge pixel", inf, 2.5, inf, {{5, 2}}},
      {"likewise from the other side", 2.5, -inf, inf, {{2, 0}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    expectColor(bitmap.averageColor(c.x, c.y, c.radius), meanOf(bitmap, c.pixels));
  }
}

TEST(BitmapTest, SamplesArePremultipliedAsStored) {
  Bitmap bitmap = solidBitmap(2, 2, {0, 0, 128, 128});  // half-transparent red
  // The point (1, 1) is the corner shared by the four pixels, whose centres lie about 0.71 away,
  // so all four are averaged. Red stays 128/255 because the stored bytes are not divided by alpha;
  // the mean reports alpha 1, while color() gives the stored alpha.
  BitmapColor mean = bitmap.averageColor(1, 1, 1);
  EXPECT_NEAR(mean.r, 128 / 255.0, 1e-12);
  EXPECT_EQ(mean.a, 1);
  BitmapColor pixel = bitmap.color(0, 0);
  EXPECT_NEAR(pixel.r, 128 / 255.0, 1e-12);
  EXPECT_NEAR(pixel.a, 128 / 255.0, 1e-12);
}

TEST(BitmapTest, ColorAtClampsThePosition) {
  const Bitmap bitmap = gridBitmap();
  // {6, 5} is one past the last column and row. The 64-bit extremes must be clamped before any
  // narrowing: INT64_MAX cut to 32 bits is -1, which would land on column 0 instead of 5.
  const struct {
    int64_t x, y;
    int px, py;
  } cases[] = {{3, 2, 3, 2}, {-1, -1, 0, 0}, {6, 5, 5, 4}, {INT64_MAX, INT64_MIN, 5, 0}};
  for (const auto& c : cases) {
    BGRA p = pixelAt(bitmap, c.px, c.py);
    expectColor(bitmap.color(c.x, c.y), {p[2] / 255.0, p[1] / 255.0, p[0] / 255.0, p[3] / 255.0});
  }
}

// Decodes a PNG into premultiplied BGRA with libpng.
std::optional<Bitmap> decodePNG(const std::vector<uint8_t>& file) {
  // libpng's simplified reader needs a zeroed struct with the version set before the read begins.
  // The format is chosen afterwards, because reading the header fills that field in.
  png_image image{};
  image.version = PNG_IMAGE_VERSION;
  if (!png_image_begin_read_from_memory(&image, file.data(), file.size())) return std::nullopt;
  image.format = PNG_FORMAT_BGRA;
  Bitmap bitmap = Bitmap::blank(int(image.width), int(image.height));
  // A row stride of 0 means tightly packed rows, which matches a blank bitmap of width × 4 bytes
  // per row.
  if (!png_image_finish_read(&image, nullptr, bitmap.bytes.data(), 0, nullptr)) return std::nullopt;
  return bitmap;
}

TEST(BitmapTest, PNGRoundTrips) {
  // Opaque pictures come back byte for byte.
  Bitmap opaque = gridBitmap();
  auto file = opaque.encodedImage("public.png", 0.8);
  ASSERT_TRUE(file);
  auto decoded = decodePNG(*file);
  ASSERT_TRUE(decoded);
  // At alpha 255 straight and premultiplied bytes are the same, so an exact comparison is
  // possible.
  EXPECT_EQ(*decoded, opaque);

  // PNG keeps straight colour: a premultiplied half-transparent red is stored as full red.
  Bitmap translucent = Bitmap::blank(2, 1);
  setPixel(translucent, 0, 0, {0, 0, 128, 128});
  // A fully transparent pixel has no colour to recover, and dividing by its alpha would divide by
  // zero; it must come out as four zeros.
  setPixel(translucent, 1, 0, {0, 0, 0, 0});
  auto translucentFile = translucent.encodedImage("public.png", 0.8);
  ASSERT_TRUE(translucentFile);
  png_image image{};
  image.version = PNG_IMAGE_VERSION;
  ASSERT_TRUE(png_image_begin_read_from_memory(&image, translucentFile->data(), translucentFile->size()));
  image.format = PNG_FORMAT_RGBA;
  std::vector<uint8_t> straight(8);
  ASSERT_TRUE(png_image_finish_read(&image, nullptr, straight.data(), 0, nullptr));
  EXPECT_EQ(straight, (std::vector<uint8_t>{255, 0, 0, 128, 0, 0, 0, 0}));
}

TEST(BitmapTest, JPEGEncodesTheOpaquePicture) {
  Bitmap flat = solidBitmap(16, 16, {40, 160, 220, 255});
  auto file = flat.encodedImage("public.jpeg", 0.7);
  ASSERT_TRUE(file);
  tjhandle handle = tjInitDecompress();
  int width = 0, height = 0, subsampling = 0, colorspace = 0;
  ASSERT_EQ(tjDecompressHeader3(handle, file->data(), file->size(), &width, &height, &subsampling, &colorspace), 0);
  EXPECT_EQ(width, 16);
  EXPECT_EQ(height, 16);
  Bitmap decoded = Bitmap::blank(16, 16);
  // The pitch of 64 is 16 pixels × 4 bytes. TurboJPEG fills alpha with 255 for this pixel format,
  // so the comparison below can include it.
  ASSERT_EQ(tjDecompress2(handle, file->data(), file->size(), decoded.bytes.data(), 16, 64, 16, TJPF_BGRA, 0), 0);
  tjDestroy(handle);
  EXPECT_TRUE(nearPixel(pixelAt(decoded, 7, 7), {40, 160, 220, 255}, 3));

  // The quality reaches the encoder: a busy picture gets smaller at a lower quality.
  Bitmap busy = Bitmap::blank(64, 64);
  // Each fourth byte is alpha and stays 255. The others jump by 138 modulo 251 from byte to byte,
  // giving fine detail for a low quality to throw away; a flat picture might compress to much the
  // same size at both.
  for (size_t i = 0; i < busy.bytes.size(); ++i) busy.bytes[i] = i % 4 == 3 ? 255 : uint8_t((i * 7919) % 251);
  auto low = busy.encodedImage("public.jpeg", 0.2), high = busy.encodedImage("public.jpeg", 0.95);
  ASSERT_TRUE(low && high);
  EXPECT_LT(low->size(), high->size());
}

TEST(BitmapTest, EncodingGivesNothingWhenItCannot) {
  EXPECT_FALSE(Bitmap{}.encodedImage("public.png", 0.8));
  // Zero width needs zero bytes, so the empty buffer does match the size; the refusal has to come
  // from the width itself.
  Bitmap noWidth{0, 4, {}};
  EXPECT_FALSE(noWidth.encodedImage("public.png", 0.8));
  EXPECT_FALSE(noWidth.encodedImage("public.jpeg", 0.7));
  Bitmap short_ = solidBitmap(2, 2, {1, 2, 3, 255});
  // A 2×2 bitmap needs 16 bytes. With 12, an encoder trusting the size would read past the end.
  short_.bytes.resize(12);
  EXPECT_FALSE(short_.encodedImage("public.png", 0.8)) << "bytes that do not fill the size";
  EXPECT_FALSE(gridBitmap().encodedImage("public.tiff", 0.8));
}

}  // namespace
}  // namespace tarvel::gltest
