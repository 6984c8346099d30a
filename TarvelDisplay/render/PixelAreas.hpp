// Pixel areas and keys shared by the compositor's drawing and its crossfades: rectangles united,
// clipped and merged until none overlap, and the bytes of plain values appended to a key.
//
// Thread rules: pure functions; safe from any thread.
#pragma once

#include <algorithm>
#include <cstdint>
#include <string>
#include <vector>

#include "render/GPU.hpp"

namespace tarvel {

// The smallest rectangle holding both (an empty one holds nothing).
inline PixelRect unite(PixelRect a, PixelRect b) {
  if (a.width <= 0 || a.height <= 0) return b;
  if (b.width <= 0 || b.height <= 0) return a;
  const int left = std::min(a.x, b.x), top = std::min(a.y, b.y);
  const int64_t right = std::max(int64_t(a.x) + a.width, int64_t(b.x) + b.width);
  const int64_t bottom = std::max(int64_t(a.y) + a.height, int64_t(b.y) + b.height);
  return {left, top, int(std::min<int64_t>(right - left, INT32_MAX)), int(std::min<int64_t>(bottom - top, INT32_MAX))};
}

// The part of `rect` inside a width × height target; empty when none.
inline PixelRect within(PixelRect rect, int width, int height) {
  const int64_t left = std::clamp<int64_t>(rect.x, 0, width), top = std::clamp<int64_t>(rect.y, 0, height);
  const int64_t right = std::clamp<int64_t>(int64_t(rect.x) + std::max(rect.width, 0), left, width);
  const int64_t bottom = std::clamp<int64_t>(int64_t(rect.y) + std::max(rect.height, 0), top, height);
  return {int(left), int(top), int(right - left), int(bottom - top)};
}

inline bool overlap(PixelRect a, PixelRect b) {
  return int64_t(a.x) < int64_t(b.x) + b.width && int64_t(b.x) < int64_t(a.x) + a.width &&
         int64_t(a.y) < int64_t(b.y) + b.height && int64_t(b.y) < int64_t(a.y) + a.height;
}

// The rectangles inside a width × height target, those that overlap merged into the rectangle that
// holds both until none overlap, so that a pixel lies in at most one. Past a handful the whole
// bounding rectangle is cheaper than the passes.
inline std::vector<PixelRect> disjointWithin(const std::vector<PixelRect>& rects, int width, int height) {
  constexpr size_t kMostRects = 8;
  std::vector<PixelRect> result;
  for (PixelRect rect : rects) {
    rect = within(rect, width, height);
    if (rect.width <= 0 || rect.height <= 0) continue;
    for (size_t i = 0; i < result.size();) {
      if (!overlap(rect, result[i])) {
        ++i;
        continue;
      }
      rect = unite(rect, result[i]);
      result.erase(result.begin() + ptrdiff_t(i));
      i = 0;
    }
    result.push_back(rect);
  }
  if (result.size() > kMostRects) {
    PixelRect all;
    for (const PixelRect& rect : result) all = unite(all, rect);
    result = {all};
  }
  return result;
}

template <class T>
void appendBytes(std::string& key, const T& value) {
  key.append(reinterpret_cast<const char*>(&value), sizeof value);
}

}  // namespace tarvel
