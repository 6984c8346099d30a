// Clean feeds of outputs: the feed canvas, what each layer is for, and which layers make up an
// output's video fill.
#include <algorithm>
#include <set>

#include "model/Json.hpp"
#include "model/ScreenLayout.hpp"
#include "model/ScreenLook.hpp"
#include "model/Text.hpp"

namespace tarvel {

ScreenCanvas ScreenOutput::feedCanvas() const {
  ScreenCanvas canvas;
  // videoFillLayer writes this same "output:" id into its layers, so both must change together or
  // the fill no longer names this canvas.
  canvas.id = "output:" + id;
  canvas.name = name;
  canvas.size = size;
  canvas.backdrop = false;
  canvas.background = ScreenColor{0, 0, 0, 1};
  return canvas;
}

// The first match wins: the sender's own role, a video with a non-empty play token, an area used
// for lowerThird, then plain text. A text in a lowerThird area is therefore lowerThird, not words.
// With a null canvas the area step is skipped.
std::optional<ScreenLayer::Role> ScreenLayer::effectiveRole(const ScreenCanvas* in) const {
  if (role) return role;
  if (media.kind == ScreenMedia::Kind::video && media.play && !media.play->token.empty()) return Role::video;
  if (area && in) {
    if (const ScreenArea* a = in->area(*area)) {
      auto lowerThird = [](const std::string& use) { return textEqual(use, "lowerThird"); };
      if (std::any_of(a->uses.begin(), a->uses.end(), lowerThird)) return Role::lowerThird;
    }
  }
  if (media.kind == ScreenMedia::Kind::text) return Role::words;
  return std::nullopt;
}

// Carries over the four crops and leaves every other member at its default. Without any crop the
// result is absent rather than a transform that does nothing.
std::optional<ScreenTransform> ScreenTransform::cropsOnly() const {
  if (cropLeft == 0 && cropTop == 0 && cropRight == 0 && cropBottom == 0) return std::nullopt;
  ScreenTransform t;
  t.cropLeft = cropLeft;
  t.cropTop = cropTop;
  t.cropRight = cropRight;
  t.cropBottom = cropBottom;
  return t;
}

std::optional<ScreenLayer> ScreenOutput::videoFillLayer(const ScreenLayer& layer,
                                                        const std::vector<ScreenCanvas>& canvases) const {
  if (!feed || !feed->fillWithVideo) return std::nullopt;
  // A layer counts only when a slice of this output shows its canvas. The slice's own rectangles
  // play no part here.
  auto shown = std::find_if(slices.begin(), slices.end(),
                            [&](const ScreenSlice& slice) { return textEqual(slice.canvas, layer.canvas); });
  if (shown == slices.end()) return std::nullopt;
  auto canvas = std::find_if(canvases.begin(), canvases.end(),
                             [&](const ScreenCanvas& c) { return textEqual(c.id, shown->canvas); });
  if (canvas == canvases.end()) return std::nullopt;
  if (layer.area && !canvas->area(*layer.area)) return std::nullopt;
  auto role = layer.effectiveRole(&*canvas);
  if (role != ScreenLayer::Role::video && role != ScreenLayer::Role::surround) return std::nullopt;

  ScreenLayer fill = layer;
  fill.canvas = "output:" + id;
  // The feed canvas is built without areas, so an area id kept here would name nothing on it.
  fill.area.reset();
  if (role == ScreenLayer::Role::video) fill.fit = feed->videoFit;
  fill.transform = layer.transform ? layer.transform->cropsOnly() : std::nullopt;
  return fill;
}

std::vector<size_t> ScreenOutput::videoFillIndices(const std::vector<ScreenLayer>& layers,
                                                   const std::vector<ScreenCanvas>& canvases) const {
  if (!feed || !feed->fillWithVideo) return {};
  std::set<std::string> keys;
  std::vector<size_t> result;
  bool keptVideo = false;
  for (size_t i = 0; i < layers.size(); ++i) {
    auto fill = videoFillLayer(layers[i], canvases);
    if (!fill) continue;
    // No canvas is needed: surround only comes from an explicit role, and video from that or the
    // play token, and the fill keeps both.
    auto role = fill->effectiveRole(nullptr);
    const ScreenMedia& media = fill->media;
    // Keys compare in canonical form, as every text of the model does.
    std::string key = std::string(role ? enumName(*role) : "") + "/" + std::string(enumName(media.kind)) + "/" +
                      nfc(media.play ? media.play->token : fill->id) + "/" + nfc(media.asset.value_or(""));
    // The same role, kind, token and asset sent to two canvases would be drawn twice in one fill,
    // so the first index stays and later ones are dropped.
    if (!keys.insert(std::move(key)).second) continue;
    result.push_back(i);
    if (role == ScreenLayer::Role::video) keptVideo = true;
  }
  // Surround layers alone make no fill; without a video the caller gets an empty list.
  return keptVideo ? result : std::vector<size_t>{};
}

}  // namespace tarvel
