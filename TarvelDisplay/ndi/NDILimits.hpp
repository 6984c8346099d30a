// Every number that bounds what a source on the network may cost the NDI side, in one place. The
// network names a frame's size; these bound it before any memory is taken for it. The layout's
// budget counts an input as what these let it hold (EngineLimits): a 1080p picture either way up
// passes.
//
// Thread rules: constants.
#pragma once

#include <cstdint>

#include "engine/EngineLimits.hpp"

namespace tarvel {

struct NDILimits {
  // The longest side of a picture an NDI input takes (besides the GPU's own largest texture).
  static constexpr int64_t inputSide = EngineLimits::kNDIInputSide;
  // The pixels of a picture an NDI input takes: its three CPU slots and three textures hold at most
  // 6 × 4 bytes × this.
  static constexpr int64_t inputPixels = EngineLimits::kNDIInputPicturePixels;
  // Row padding a frame may carry beyond its pixels; more is not a frame a runtime would send.
  static constexpr int64_t rowPaddingBytes = 4096;
};

}  // namespace tarvel
