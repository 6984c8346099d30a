// Every number that bounds what a source on the network may cost the NDI side, in one place. The
// network names a frame's size; these bound it before any memory is taken for it. The values are
// what a show never reaches: an 8K UHD picture (7680×4320) either way up passes.
//
// Thread rules: constants.
#pragma once

#include <cstdint>

namespace tarvel {

struct NDILimits {
  // The longest side of a picture an NDI input takes (besides the GPU's own largest texture).
  static constexpr int64_t inputSide = 7680;
  // The pixels of a picture an NDI input takes: its three CPU slots hold at most 3 × 4 bytes × this.
  static constexpr int64_t inputPixels = int64_t(7680) * 4320;
  // Row padding a frame may carry beyond its pixels; more is not a frame a runtime would send.
  static constexpr int64_t rowPaddingBytes = 4096;
};

}  // namespace tarvel
