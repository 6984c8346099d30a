// Sample colours for one frame: which pixels of a canvas each sample point covers, the one region
// of each canvas that is read back for all of its points, and each point's colour averaged from
// that read.
//
// A point's colour is the mean of the canvas pixels whose centres lie within its radius of it, or
// the pixel under it (held to the canvas's edge) when no centre does. Every canvas is read back at
// most once per sample, whatever the number of points on it. So that the work of a sample stays
// bounded however many points there are and however wide their radius, the points share a budget
// of averaged pixels (kSampledPixels, with at least kPointPixels for each point, so the budget
// holds up to 4,096 points): a disc wider than its share is averaged over an even grid of its
// pixels instead of every one.
//
// Thread rules: plain values and pure functions; safe from any thread.
#pragma once

#include <cstdint>
#include <vector>

#include "render/Bitmap.hpp"
#include "render/GPU.hpp"

namespace tarvel {

struct ScreenSamplePoint;

namespace sampling {

// Pixels averaged in one sample over all points.
inline constexpr int64_t kSampledPixels = int64_t(1) << 22;
// Pixels each point may average however many points share the budget (a disc of radius 16).
inline constexpr int64_t kPointPixels = 1024;

// One point on one canvas, in that canvas's pixels.
struct Area {
  double x = 0, y = 0, radius = 0;         // finite; the radius no wider than needed to cover the canvas
  int64_t x0 = 0, y0 = 0, x1 = 0, y1 = 0;  // the columns and rows it may cover, inside the canvas
  int64_t stride = 1;                      // every stride-th column and row is averaged

  bool operator==(const Area&) const = default;
};

// The pixels `point` covers on a canvas of `width` × `height` (both at least 1).
Area areaOf(const ScreenSamplePoint& point, int width, int height);
// The grid step that keeps an area's averaged pixels within `share`.
int64_t strideFor(const Area& area, int64_t share);
// Each point's share of the budget when `points` points are sampled.
int64_t shareOf(size_t points);
// The smallest region holding every area (none: an empty region).
PixelRect regionOf(const std::vector<Area>& areas);
// The colour of `area` from `read`, a read-back of `region` of its canvas (alpha 1).
BitmapColor average(const Bitmap& read, const PixelRect& region, const Area& area);
// How many pixels average() visits for `area`.
int64_t visited(const Area& area);

}  // namespace sampling
}  // namespace tarvel
