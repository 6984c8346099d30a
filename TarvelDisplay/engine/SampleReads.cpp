/*
 * Collects the colours under sample points in two steps. start gives each distinct canvas region a
 * cell, packs the cells into one texture and queues a single read of it; average later takes that
 * read and works out the points' colours. The Pending value carries ids and areas between the two
 * as parallel lists, so both must keep point order. The texture and the read's memory outlive a
 * sample and are reused by the next.
 */
#include "engine/SampleReads.hpp"

#include <algorithm>
#include <map>
#include <tuple>
#include <utility>

namespace tarvel {

SampleReads::Pending SampleReads::start(GPU& gpu, const std::vector<ScreenSamplePoint>& points,
                                        uint64_t pointsGeneration, const std::vector<GPUTextureRef>& canvases) {
  Pending pending;
  pending.pointsGeneration = pointsGeneration;
  Counts counts;
  // Counts start afresh here, so the running total has to be carried over from the last sample.
  counts.started = lastCounts_.started + 1;
  const int64_t share = sampling::shareOf(points.size());
  // Points with the same region of the same canvas at the same stride share its cell.
  using CellKey = std::tuple<const GPUTexture*, int64_t, int64_t, int64_t, int64_t, int64_t>;
  std::map<CellKey, size_t> cellOf;
  std::vector<std::pair<GPUTexture*, sampling::Area>> cells;
  std::vector<std::pair<int, int>> sizes;
  std::vector<std::optional<std::pair<size_t, sampling::Area>>> pointCells;
  for (size_t i = 0; i < points.size(); ++i) {
    const ScreenSamplePoint& point = points[i];
    pending.ids.push_back(point.id);
    GPUTexture* canvas = i < canvases.size() ? canvases[i].get() : nullptr;
    if (!canvas) {
      // The empty entry keeps pointCells in step with the ids, so a point without a canvas does
      // not shift the ones after it.
      pointCells.emplace_back();
      continue;
    }
    sampling::Area area = sampling::areaOf(point, canvas->width(), canvas->height());
    area.stride = sampling::cellStrideFor(area, share);
    const CellKey key{canvas, area.x0, area.y0, area.x1, area.y1, area.stride};
    auto [cell, added] = cellOf.try_emplace(key, cells.size());
    if (added) {
      cells.emplace_back(canvas, area);
      sizes.push_back(sampling::cellSize(area));
    }
    pointCells.emplace_back(std::make_pair(cell->second, area));
  }
  int width = 0, height = 0;
  const std::vector<PixelRect> places = sampling::packCells(sizes, gpu.maxTextureSize(), width, height);
  bool drawn = false;
  if (width > 0 && height > 0) {
    // The texture grows in either direction and does not shrink: 300 × 100 kept and 200 × 150
    // needed makes 300 × 150.
    if (!cells_ || cells_->width() < width || cells_->height() < height) {
      const int keepWidth = cells_ ? cells_->width() : 0, keepHeight = cells_ ? cells_->height() : 0;
      cells_.reset();
      cells_ = gpu.makeTexture(std::max(width, keepWidth), std::max(height, keepHeight));
    }
    drawn = cells_ && gpu.beginPass(*cells_);
  }
  if (drawn) {
    for (size_t c = 0; c < cells.size(); ++c) {
      const PixelRect& place = places[c];
      // A cell that found no room has an empty place; its points get no area below.
      if (place.width < 1 || place.height < 1) continue;
      GPUTexture& from = *cells[c].first;
      const sampling::Area& area = cells[c].second;
      const PixelRect source{int(area.x0), int(area.y0), int(area.x1 - area.x0 + 1), int(area.y1 - area.y0 + 1)};
      counts.pixelsRead += int64_t(place.width) * place.height;
      // At stride 1 a plain copy is enough; when it is refused, the same region is drawn as a quad
      // instead.
      if (area.stride <= 1 && gpu.copyRegion(from, source, *cells_, place.x, place.y)) continue;
      // A wide region drawn smaller: each cell pixel is the filtered centre of its block.
      const float u0 = float(source.x) / float(from.width()), u1 = float(source.x + source.width) / float(from.width());
      const float v0 = float(source.y) / float(from.height()),
                  v1 = float(source.y + source.height) / float(from.height());
      const float x0 = float(place.x), x1 = float(place.x + place.width);
      const float y0 = float(place.y), y1 = float(place.y + place.height);
      const QuadVertices quad{Float4{x0, y0, u0, v0}, Float4{x1, y0, u1, v0}, Float4{x0, y1, u0, v1},
                              Float4{x1, y1, u1, v1}};
      LayerUniforms uniforms{};
      uniforms[25] = {1, 0, 0, 0};
      uniforms[26] = {float(from.width()), float(from.height()), 0, 0};
      gpu.drawLayer(quad, uniforms, &from, std::nullopt, place);
    }
    pending.region = PixelRect{0, 0, width, height};
    // Only the packed part is read, which can be smaller than the kept texture.
    pending.read = gpu.queueRead(*cells_, pending.region);
    counts.reads = pending.read ? 1 : 0;
  }
  for (const auto& pointCell : pointCells) {
    if (!pointCell || !pending.read || places[pointCell->first].width < 1) {
      pending.areas.emplace_back();
      continue;
    }
    // Moves the area from canvas pixels to cell pixels, since average sees only the read.
    const sampling::Area area = sampling::placed(pointCell->second, places[pointCell->first]);
    counts.pixelsAveraged += sampling::visited(area);
    pending.areas.push_back(area);
  }
  lastCounts_ = counts;
  return pending;
}

std::vector<ScreenSample> SampleReads::average(Pending& pending) {
  std::vector<ScreenSample> samples;
  std::optional<Bitmap> read;
  // Read into the memory of the last sample: fresh pages for every read cost more than the copy.
  if (pending.read) read = pending.read->takeBitmap(std::move(readMemory_));
  pending.read.reset();
  for (size_t i = 0; i < pending.areas.size(); ++i) {
    // Skipping leaves the point out of the answer; sampling::average would return black for an
    // invalid read.
    if (!pending.areas[i] || !read || !read->isValid()) continue;
    const BitmapColor color = sampling::average(*read, pending.region, *pending.areas[i]);
    samples.push_back({pending.ids[i], ScreenColor{color.r, color.g, color.b, 1}});
  }
  // The memory goes back only after the last colour is taken, ready for the next read.
  if (read) readMemory_ = std::move(*read);
  return samples;
}

}  // namespace tarvel
