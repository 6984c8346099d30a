// The sampling rules on the CPU: the pixels a point covers, the one region read per canvas, the
// same colours as averaging every pixel of the point's own read, and the budget of averaged pixels.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>

#include "engine/Sampling.hpp"
#include "model/ScreenLook.hpp"

namespace tarvel {
namespace {

using namespace sampling;

ScreenSamplePoint at(double x, double y, double radius) {
  ScreenSamplePoint p;
  p.id = "p";
  p.canvas = "c";
  p.x = x;
  p.y = y;
  p.radius = radius;
  return p;
}

// A canvas whose every pixel differs, so any wrong pixel shows.
Bitmap gradient(int width, int height) {
  Bitmap bitmap;
  bitmap.width = width;
  bitmap.height = height;
  bitmap.bytes.resize(size_t(width) * size_t(height) * 4);
  for (int y = 0; y < height; ++y)
    for (int x = 0; x < width; ++x) {
      uint8_t* p = bitmap.bytes.data() + (size_t(y) * size_t(width) + size_t(x)) * 4;
      p[0] = uint8_t(x * 7 + y * 3);
      p[1] = uint8_t(x * 13);
      p[2] = uint8_t(y * 11 + x);
      p[3] = 255;
    }
  return bitmap;
}

Bitmap crop(const Bitmap& from, const PixelRect& r) {
  Bitmap out;
  out.width = r.width;
  out.height = r.height;
  for (int y = r.y; y < r.y + r.height; ++y) {
    const uint8_t* row = from.bytes.data() + (size_t(y) * size_t(from.width) + size_t(r.x)) * 4;
    out.bytes.insert(out.bytes.end(), row, row + size_t(r.width) * 4);
  }
  return out;
}

// Averaged from one shared region, every point gives what averaging its own pixels gave.
TEST(SamplingTest, ASharedReadGivesEachPointsOwnColour) {
  const Bitmap canvas = gradient(40, 30);
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const std::vector<ScreenSamplePoint> points = {
      at(10.5, 20.5, 0),   at(-50, -50, 0), at(3, 4, 2.5),       at(39.9, 29.9, 6),   at(20, 15, 1e12),
      at(nan, 1e300, nan), at(1e9, 5, 3),   at(-1e9, -1e9, 1e9), at(7.25, 8.75, 0.4), at(30, 2, -4)};
  std::vector<Area> areas;
  for (const auto& point : points) areas.push_back(areaOf(point, canvas.width, canvas.height));
  // The points reach every edge, so the read that holds them all is the whole canvas.
  const PixelRect region{0, 0, canvas.width, canvas.height};
  const Bitmap read = crop(canvas, region);
  for (size_t i = 0; i < points.size(); ++i) {
    SCOPED_TRACE(i);
    // The point's own read, as a frame took it before reads were shared.
    const ScreenSamplePoint& p = points[i];
    const double r = p.radius >= 0 ? std::min(p.radius, 1e9) : 0;
    const double x = std::isnan(p.x) ? 0 : std::clamp(p.x, -1e9, 1e9);
    const double y = std::isnan(p.y) ? 0 : std::clamp(p.y, -1e9, 1e9);
    const double w = canvas.width, h = canvas.height;
    const double x0 = std::max(std::min(std::floor(x - r), w - 1), 0.0);
    const double x1 = std::max(std::min(std::ceil(x + r), w - 1), x0);
    const double y0 = std::max(std::min(std::floor(y - r), h - 1), 0.0);
    const double y1 = std::max(std::min(std::ceil(y + r), h - 1), y0);
    const PixelRect own{int(x0), int(y0), int(x1 - x0) + 1, int(y1 - y0) + 1};
    const BitmapColor expected = crop(canvas, own).averageColor(x - x0, y - y0, r);
    const BitmapColor got = average(read, region, areas[i]);
    EXPECT_NEAR(got.r, expected.r, 1e-9);
    EXPECT_NEAR(got.g, expected.g, 1e-9);
    EXPECT_NEAR(got.b, expected.b, 1e-9);
    EXPECT_EQ(got.a, 1);
  }
}

TEST(SamplingTest, WideDiscsShareABoundedNumberOfPixels) {
  struct Case {
    int width, height;
    double radius;
    size_t points;
  };
  const Case cases[] = {{1920, 1080, 1e9, 4096},
                        {1920, 1080, 1e9, 1},
                        {16384, 16384, 1e300, 64},
                        {1920, 1080, 16, 4096},
                        {8, 8, 100, 4096}};
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.width) + "x" + std::to_string(c.height) + " r " + std::to_string(c.radius));
    const int64_t share = shareOf(c.points);
    Area area = areaOf(at(c.width / 2.0, c.height / 2.0, c.radius), c.width, c.height);
    area.stride = strideFor(area, share);
    EXPECT_LE(visited(area), share);
    EXPECT_LE(visited(area) * int64_t(c.points), kSampledPixels);
    // A disc within its share is averaged whole.
    if ((area.x1 - area.x0 + 1) * (area.y1 - area.y0 + 1) <= share) {
      EXPECT_EQ(area.stride, 1);
    }
  }
  // An even grid of a flat colour averages to that colour.
  Bitmap flat;
  flat.width = 300;
  flat.height = 200;
  flat.bytes.assign(size_t(300 * 200 * 4), 0);
  for (size_t i = 0; i < flat.bytes.size(); i += 4) flat.bytes[i + 2] = 200, flat.bytes[i + 3] = 255;
  Area wide = areaOf(at(150, 100, 1e9), 300, 200);
  wide.stride = strideFor(wide, kPointPixels);
  ASSERT_GT(wide.stride, 1);
  EXPECT_NEAR(average(flat, PixelRect{0, 0, 300, 200}, wide).r, 200 / 255.0, 1e-9);
}

}  // namespace
}  // namespace tarvel
