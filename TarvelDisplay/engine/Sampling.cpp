/*
 * Does the geometry and arithmetic of sample colours. areaOf turns a point into a pixel box,
 * cellStrideFor picks how coarsely that box is read, cellSize and packCells give it a place in a
 * shared picture, and placed rewrites the area in that picture's coordinates for average. The
 * functions share no state, so the caller must set the stride on an area before asking for its
 * cell size or placing it.
 */
#include "engine/Sampling.hpp"

#include <algorithm>
#include <cmath>

#include "model/ScreenLook.hpp"

namespace tarvel::sampling {

namespace {

// A coordinate made safe for pixel arithmetic: NaN counts as 0, and anything beyond any texture
// is held at a distance no texture reaches.
double saneCoordinate(double value) {
  // Comparisons with NaN are false, so clamp would pass it on; the bound also keeps later casts to
  // int64_t in range.
  if (std::isnan(value)) return 0;
  return std::clamp(value, -1e9, 1e9);
}

}  // namespace

Area areaOf(const ScreenSamplePoint& point, int width, int height) {
  Area area;
  area.x = saneCoordinate(point.x);
  area.y = saneCoordinate(point.y);
  const double w = std::max(width, 1), h = std::max(height, 1);
  // A radius that reaches every pixel centre of the canvas covers the same pixels as any wider one.
  const double farX = std::max(std::abs(area.x - 0.5), std::abs(area.x - (w - 0.5)));
  const double farY = std::max(std::abs(area.y - 0.5), std::abs(area.y - (h - 0.5)));
  const double reach = std::hypot(farX, farY) + 1;
  // A negative or NaN radius fails the comparison and becomes 0.
  area.radius = point.radius >= 0 ? std::min(point.radius, reach) : 0;
  const double r = area.radius;
  // At x 10 with radius 2 the box is columns 8 to 12; a point at -50 gets column 0 alone, so the
  // box is never empty.
  area.x0 = int64_t(std::max(std::min(std::floor(area.x - r), w - 1), 0.0));
  area.x1 = int64_t(std::max(std::min(std::ceil(area.x + r), w - 1), double(area.x0)));
  area.y0 = int64_t(std::max(std::min(std::floor(area.y - r), h - 1), 0.0));
  area.y1 = int64_t(std::max(std::min(std::ceil(area.y + r), h - 1), double(area.y0)));
  return area;
}

int64_t strideFor(const Area& area, int64_t share) {
  share = std::max<int64_t>(share, 1);
  const int64_t columns = area.x1 - area.x0 + 1, rows = area.y1 - area.y0 + 1;
  if (double(columns) * double(rows) <= double(share)) return 1;
  // An area of 101 × 1 with a share of 50 starts at stride 2, which still visits 51, so the loop
  // moves on to 3 and 34.
  int64_t stride = int64_t(std::ceil(std::sqrt(double(columns) * double(rows) / double(share))));
  // The grid's own count decides: a long, thin area needs a step or two more.
  while (((columns - 1) / stride + 1) * ((rows - 1) / stride + 1) > share) ++stride;
  return stride;
}

int64_t shareOf(size_t points) {
  return std::max(kSampledPixels / int64_t(std::max<size_t>(points, 1)), kPointPixels);
}

int64_t cellStrideFor(const Area& area, int64_t share) {
  const int64_t longest = std::max(area.x1 - area.x0, area.y1 - area.y0) + 1;
  // The second term is longest / kCellSide rounded up, which caps the cell's longer side;
  // packCells relies on this.
  return std::max(strideFor(area, share), (longest + kCellSide - 1) / kCellSide);
}

std::pair<int, int> cellSize(const Area& area) {
  const int64_t s = std::max<int64_t>(area.stride, 1);
  return {int((area.x1 - area.x0) / s + 1), int((area.y1 - area.y0) / s + 1)};
}

std::vector<PixelRect> packCells(const std::vector<std::pair<int, int>>& sizes, int maxSide, int& width, int& height) {
  std::vector<PixelRect> places(sizes.size());
  width = height = 0;
  if (sizes.empty()) return places;
  int64_t area = 0;
  int widest = 1;
  for (const auto& [w, h] : sizes) {
    area += int64_t(w) * h;
    widest = std::max(widest, w);
  }
  // Aims at a square picture. Cells of 3 × 2, 2 × 4 and 2 × 1 cover 16 pixels, so the width is 4;
  // the tallest goes first and the others each start a row, giving height 7. No cell may be wider
  // than kCellSide, or the clamp's bounds would cross.
  width = int(std::clamp<int64_t>(int64_t(std::ceil(std::sqrt(double(area)))), widest, kCellSide));
  std::vector<size_t> order(sizes.size());
  for (size_t i = 0; i < order.size(); ++i) order[i] = i;
  std::stable_sort(order.begin(), order.end(), [&](size_t a, size_t b) { return sizes[a].second > sizes[b].second; });
  int x = 0, y = 0, row = 0;
  for (size_t i : order) {
    const auto [w, h] = sizes[i];
    if (x + w > width) {
      y += row;
      x = row = 0;
    }
    if (int64_t(y) + h > maxSide) continue;  // no room left: this cell (and any as tall) has no place
    places[i] = PixelRect{x, y, w, h};
    x += w;
    row = std::max(row, h);
    height = std::max(height, y + h);
  }
  return places;
}

Area placed(const Area& area, const PixelRect& place) {
  Area out = area;
  out.stride = 1;
  if (area.stride <= 1) {
    const int64_t dx = place.x - area.x0, dy = place.y - area.y0;
    out.x += double(dx);
    out.y += double(dy);
    out.x0 += dx;
    out.x1 += dx;
    out.y0 += dy;
    out.y1 += dy;
    return out;
  }
  // Columns 100 to 399 at stride 3 have a cell 100 wide, so fx is 1/3 and x 250 lands 50 into the
  // place. Rounding can make fx and fy differ slightly, hence their mean for the radius.
  const double fx = double(place.width) / double(area.x1 - area.x0 + 1);
  const double fy = double(place.height) / double(area.y1 - area.y0 + 1);
  out.x = place.x + (area.x - double(area.x0)) * fx;
  out.y = place.y + (area.y - double(area.y0)) * fy;
  out.radius = area.radius * (fx + fy) / 2;
  out.x0 = place.x;
  out.y0 = place.y;
  out.x1 = place.x + place.width - 1;
  out.y1 = place.y + place.height - 1;
  return out;
}

int64_t visited(const Area& area) {
  // Must step as average does. It counts the whole box, including pixels outside the radius.
  const int64_t s = std::max<int64_t>(area.stride, 1);
  return ((area.x1 - area.x0) / s + 1) * ((area.y1 - area.y0) / s + 1);
}

BitmapColor average(const Bitmap& read, const PixelRect& region, const Area& area) {
  if (!read.isValid() || read.width != region.width || read.height != region.height) return BitmapColor{0, 0, 0, 1};
  const int64_t s = std::max<int64_t>(area.stride, 1);
  const double limit = area.radius * area.radius;
  uint64_t red = 0, green = 0, blue = 0, count = 0;
  for (int64_t row = area.y0; row <= area.y1; row += s) {
    const double dy = double(row) + 0.5 - area.y;
    const uint8_t* line = read.bytes.data() + size_t(row - region.y) * size_t(read.width) * 4;
    for (int64_t column = area.x0; column <= area.x1; column += s) {
      const double dx = double(column) + 0.5 - area.x;
      if (dx * dx + dy * dy > limit) continue;
      // Pixels are four bytes in the order blue, green, red; the fourth is not read.
      const uint8_t* p = line + size_t(column - region.x) * 4;
      blue += p[0];
      green += p[1];
      red += p[2];
      ++count;
    }
  }
  if (count > 0) {
    const double n = double(count) * 255.0;
    return BitmapColor{double(red) / n, double(green) / n, double(blue) / n, 1};
  }
  // No pixel centre within the radius: the pixel under the point, held to the canvas.
  const int64_t column = std::clamp(int64_t(std::floor(area.x)), area.x0, area.x1);
  const int64_t row = std::clamp(int64_t(std::floor(area.y)), area.y0, area.y1);
  BitmapColor c = read.color(int(column - region.x), int(row - region.y));
  return BitmapColor{c.r, c.g, c.b, 1};
}

}  // namespace tarvel::sampling
