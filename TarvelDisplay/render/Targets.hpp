// Drawing targets the compositor keeps from frame to frame under a key (an output's frame, its
// preview): every target has at least 1×1 pixel, and a size above GPU::maxTextureSize() cannot be
// made.
//
// Thread rules: render thread, with the GPU's context current.
#pragma once

#include <algorithm>
#include <cstdint>
#include <map>
#include <string>

#include "render/GPU.hpp"

namespace tarvel {

// A texture of at least 1×1 by the rule above, or null when the size cannot be made.
inline GPUTextureRef makeTarget(GPU& gpu, int64_t width, int64_t height) {
  const int64_t w = std::max<int64_t>(width, 1), h = std::max<int64_t>(height, 1);
  if (w > gpu.maxTextureSize() || h > gpu.maxTextureSize()) return nullptr;
  return gpu.makeTexture(int(w), int(h));
}

// The target kept under `key` in `targets`, made again when it is not width × height; when it
// cannot be made, its entry goes and the answer is null.
inline GPUTextureRef keptTarget(GPU& gpu, std::map<std::string, GPUTextureRef>& targets, const std::string& key,
                                int64_t width, int64_t height) {
  GPUTextureRef& target = targets[key];
  if (!target || target->width() != width || target->height() != height) target = makeTarget(gpu, width, height);
  if (target) return target;
  targets.erase(key);
  return nullptr;
}

}  // namespace tarvel
