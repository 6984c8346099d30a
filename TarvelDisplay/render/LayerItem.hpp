// Geometry of layer quads and output slices: where content lands in a box under a fit, and which
// whole pixels of a target a rectangle covers. The compositor's item building, drawing and blur
// (Compositor::makeItem, drawItem, drawBlurred) live in LayerItem.cpp beside them.
//
// Thread rules: pure functions; safe from any thread.
#pragma once

#include <optional>

#include "model/ScreenGeometry.hpp"
#include "render/GPU.hpp"

namespace tarvel {

// The rectangle that content of contentWidth × contentHeight takes in `rect` under `fit`, centred
// on it (`fill` may overflow it; the scissor cuts it). An empty content or rectangle gives `rect`.
ScreenRect placeRect(ScreenFit fit, double contentWidth, double contentHeight, const ScreenRect& rect);

// The whole pixels of `rect` inside a target of the given size, or nothing when none. Works in
// doubles before any conversion, so any number a sender sends is safe.
std::optional<PixelRect> pixelRect(double targetWidth, double targetHeight, const ScreenRect& rect);

}  // namespace tarvel
