// The layers of the reference scene that the compositor and engine benchmarks draw: a full-frame
// still (fill), a gradient, a text layer with a blur of 12 in the "lower" area, and a colour layer
// with a hue and a saturation effect in the "side" area, all on the canvas "main".
#pragma once

#include <string>
#include <utility>
#include <vector>

#include "model/ScreenLook.hpp"

namespace tarvel::bench {

inline ScreenLayer layerOf(std::string id, ScreenMedia::Kind kind) {
  ScreenLayer layer;
  layer.id = std::move(id);
  layer.canvas = "main";
  layer.media.kind = kind;
  return layer;
}

// `textID` names the text layer (the compositor bench keys its stand-in textures by it); `words` are
// its lines and `hue` the colour layer's hue shift, so two looks of the scene differ.
inline std::vector<ScreenLayer> referenceLayers(const std::string& stillAsset, const std::string& textID,
                                                const std::string& words, double hue) {
  ScreenLayer still = layerOf("still", ScreenMedia::Kind::image);
  still.media.asset = stillAsset;
  still.fit = ScreenFit::fill;
  ScreenLayer gradient = layerOf("gradient", ScreenMedia::Kind::gradient);
  gradient.media.colors = std::vector<ScreenColor>{{1, 0, 0, 0.3}, {0, 0, 1, 0.6}, {0, 1, 0, 0.2}};
  gradient.media.angle = 30;
  ScreenLayer text = layerOf(textID, ScreenMedia::Kind::text);
  ScreenText content;
  content.lines = {words};
  text.media.text = content;
  text.area = "lower";
  text.effects = {{ScreenEffect::Kind::blur, 12, std::nullopt, std::nullopt}};
  ScreenLayer color = layerOf("wash", ScreenMedia::Kind::color);
  color.media.color = ScreenColor{0.2, 0.5, 0.9, 1};
  color.area = "side";
  color.opacity = 0.7;
  color.effects = {{ScreenEffect::Kind::hue, hue, std::nullopt, std::nullopt},
                   {ScreenEffect::Kind::saturation, 0.4, std::nullopt, std::nullopt}};
  return {still, gradient, text, color};
}

}  // namespace tarvel::bench
