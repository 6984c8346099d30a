// Every number that bounds what sources on the network may cost the NDI side, in one place. A
// picture of any size a texture can hold is taken; the layout's budget counts each input as one
// picture of the size it receives (LayoutBudget), and the pictures received and not yet drawn are
// bounded here, for all inputs together.
//
// Thread rules: constants.
#pragma once

#include <cstdint>

#include "engine/EngineLimits.hpp"

namespace tarvel {

struct NDILimits {
  // The bytes that every NDI input's pictures in memory may hold together (received, waiting for
  // the render queue, being uploaded, or kept for reuse): four pictures for every pixel the layout
  // budget draws, so eight 4K cameras keep three pictures each and a picture as large as any
  // texture (16384 a side) still fits. Past it the oldest waiting picture gives way.
  static constexpr int64_t queuedPictureBytes = 4 * 4 * EngineLimits::kLayoutPixels;
};

}  // namespace tarvel
