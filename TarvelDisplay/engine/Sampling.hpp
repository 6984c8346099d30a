// Sample colours: which pixels of a canvas each sample point covers, how each point's own region
// is brought into one small picture that is read back for all points at once, and each point's
// colour averaged from that read.
//
// A point's colour is the mean of the canvas pixels whose centres lie within its radius of it, or
// the pixel under it (held to the canvas's edge) when no centre does. Each point reads only its own
// region of its canvas, never the box around all points, and points with the same region share it.
// So that the work of a sample stays bounded however many points there are and however wide their
// radius, the points share a budget of pixels (kSampledPixels, with at least kPointPixels for each
// point, so the budget holds up to 4,096 points): a region wider than its share is drawn smaller,
// each of its pixels the filtered centre of a stride × stride block, and averaged there. The
// regions are laid out in rows of one picture (the sample's cells), so a sample is one read-back.
//
// Thread rules: plain values and pure functions; safe from any thread.
#pragma once

#include <cstdint>
#include <utility>
#include <vector>

#include "engine/EngineLimits.hpp"
#include "render/Bitmap.hpp"
#include "render/GPU.hpp"

namespace tarvel {

struct ScreenSamplePoint;

namespace sampling {

// Pixels read and averaged in one sample over all points.
inline constexpr int64_t kSampledPixels = EngineLimits::kSampledPixels;
// Pixels each point may average however many points share the budget (a disc of radius 16).
inline constexpr int64_t kPointPixels = EngineLimits::kSampledPointPixels;
// The widest and tallest a cell (and the picture of cells) may be.
inline constexpr int64_t kCellSide = EngineLimits::kSampledCellSide;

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
// The grid step of an area in a sample: within its share, and no side of its cell past kCellSide.
int64_t cellStrideFor(const Area& area, int64_t share);
// The size of an area's cell: its columns and rows taken every stride-th.
std::pair<int, int> cellSize(const Area& area);
// Lays cells of `sizes` out in rows of one picture no wider than kCellSide, tallest first; answers
// each cell's place (empty for one that doesn't fit under `maxSide`) and the picture's size.
std::vector<PixelRect> packCells(const std::vector<std::pair<int, int>>& sizes, int maxSide, int& width, int& height);
// The area in the picture of cells, with its cell at `place`, that averages as `area` does on its
// canvas: the same pixels at stride 1, the reduced pixels otherwise.
Area placed(const Area& area, const PixelRect& place);
// The colour of `area` from `read`, a read-back of `region` of its canvas (alpha 1).
BitmapColor average(const Bitmap& read, const PixelRect& region, const Area& area);
// How many pixels average() visits for `area`.
int64_t visited(const Area& area);

}  // namespace sampling
}  // namespace tarvel
