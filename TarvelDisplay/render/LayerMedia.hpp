// What the compositor asks of the media library for each layer it draws: the layer's picture (a
// texture with its content size, a flat colour or a gradient) and, for videos, the trim fade.
// The media library implements it; tests put a fake behind it.
//
// Thread rules: called only on the engine's render queue, with the GPU context current, during a
// frame's drawing.
#pragma once

#include <optional>
#include <string_view>
#include <variant>
#include <vector>

#include "model/ScreenGeometry.hpp"
#include "render/GPU.hpp"

namespace tarvel {

struct ResolvedLayer;
struct ScreenCanvas;
struct ScreenInput;
// What live text may show in one frame; made by the engine, read by the media library. The
// compositor only passes it through.
struct LiveFacts;

// A picture on the GPU with the size of its content in pixels (the texture may be larger).
struct LayerTexture {
  GPUTextureRef texture;
  double width = 0;
  double height = 0;
};

// A gradient: its straight colours in order and its direction in degrees.
struct LayerGradient {
  std::vector<ScreenColor> colors;
  double angle = 0;
};

// A flat colour is a straight ScreenColor.
using LayerContent = std::variant<LayerTexture, ScreenColor, LayerGradient>;

class LayerMedia {
 public:
  virtual ~LayerMedia() = default;

  // What `layer` shows on the canvas `canvasID`, whose layer rectangle is `rect` (canvas pixels;
  // only its size matters), at frame time `time`; nothing when there is nothing to draw (yet).
  virtual std::optional<LayerContent> texture(const ResolvedLayer& layer, std::string_view canvasID,
                                              const std::vector<ScreenCanvas>& canvases,
                                              const std::vector<ScreenInput>& inputs, const ScreenRect& rect,
                                              const LiveFacts* facts, double time) = 0;

  // The trim fade of a video layer at `time`, a factor that multiplies its opacity.
  virtual double videoFade(const ResolvedLayer& layer, double time) = 0;
};

}  // namespace tarvel
