/*
 * Limits the texts of a layout: names are shortened in place, while an id over the byte limit
 * yields a sentence that refuses it. layoutRefusal runs idRefusal over the layout's ids and stops
 * at the first that is too long; boundNames does the shortening through boundedName and leaves ids
 * alone.
 */
#include "engine/SenderTexts.hpp"

#include "engine/EngineLimits.hpp"
#include "model/Text.hpp"

namespace tarvel {

namespace {

// How much of a refused id the sentence quotes.
constexpr std::size_t kQuotedIdCharacters = 40;

void bound(std::string& name) {
  name = boundedName(name);
}

void bound(std::optional<std::string>& name) {
  // An absent name stays absent rather than becoming an empty one.
  if (name) bound(*name);
}

}  // namespace

std::string boundedName(std::string_view text) {
  std::string kept = firstCharacters(text, EngineLimits::kNameCharacters, EngineLimits::kNameBytes,
                                     EngineLimits::kCodePointsPerCharacter);
  // An equal length means nothing was cut, so the text is returned without a mark.
  if (kept.size() == text.size()) return kept;
  // The mark of the cut is part of what is kept, so it comes out of the same bytes.
  static constexpr std::string_view kCut = "\u2026";
  kept = firstCharacters(text, EngineLimits::kNameCharacters, EngineLimits::kNameBytes - kCut.size(),
                         EngineLimits::kCodePointsPerCharacter);
  return kept.append(kCut);
}

std::optional<std::string> idRefusal(std::string_view what, std::string_view id) {
  if (id.size() <= EngineLimits::kIdBytes) return std::nullopt;
  // The quote is bounded to 40 characters and 160 bytes, so a huge id cannot make a huge sentence;
  // the size given is that of the whole id.
  return "The " + std::string(what) + " “" + firstCharacters(id, kQuotedIdCharacters, 4 * kQuotedIdCharacters, 4) +
         "…” is " + std::to_string(id.size()) + " bytes long; Tarvel Display takes ids of at most " +
         std::to_string(EngineLimits::kIdBytes) + " bytes.";
}

std::optional<std::string> layoutRefusal(const ScreenLayout& layout) {
  for (const ScreenCanvas& canvas : layout.canvases) {
    if (auto refused = idRefusal("canvas id", canvas.id)) return refused;
    for (const ScreenArea& area : canvas.areas)
      if (auto refused = idRefusal("area id", area.id)) return refused;
  }
  for (const ScreenOutput& output : layout.outputs) {
    if (auto refused = idRefusal("output id", output.id)) return refused;
    // A slice names its canvas by id, and that id need not be among the canvases checked above.
    for (const ScreenSlice& slice : output.slices)
      if (auto refused = idRefusal("canvas id", slice.canvas)) return refused;
  }
  for (const ScreenInput& input : layout.inputs)
    if (auto refused = idRefusal("input id", input.id)) return refused;
  return std::nullopt;
}

void boundNames(ScreenLayout& layout) {
  for (ScreenCanvas& canvas : layout.canvases) {
    bound(canvas.name);
    for (ScreenArea& area : canvas.areas) bound(area.name);
  }
  for (ScreenOutput& output : layout.outputs) {
    bound(output.name);
    bound(output.device.name);
  }
  for (ScreenInput& input : layout.inputs) {
    bound(input.name);
    bound(input.device.name);
  }
}

}  // namespace tarvel
