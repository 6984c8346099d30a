#include "engine/LayoutBudget.hpp"

#include <algorithm>
#include <cstdint>
#include <string>
#include <vector>

namespace tarvel {

namespace {

// Sides are held where a product can't overflow; no texture is that wide anyway.
int64_t costOf(int64_t width, int64_t height) {
  constexpr int64_t kSide = int64_t(1) << 24;
  return std::max(std::clamp(width, int64_t(0), kSide) * std::clamp(height, int64_t(0), kSide),
                  LayoutBudget::kThingPixels);
}

// An input holds pictures whatever its layout says: an NDI input up to its pictures at their
// largest, any other at least a thing's floor.
int64_t inputCost(const ScreenInput& input) {
  if (input.device.kind == ScreenDevice::Kind::ndi)
    return EngineLimits::kNDIInputPictures * EngineLimits::kNDIInputPicturePixels;
  return LayoutBudget::kThingPixels;
}

}  // namespace

LayoutBudget LayoutBudget::of(const ScreenLayout& layout) {
  LayoutBudget budget;
  budget.drawn = layout;
  budget.drawn.canvases.clear();
  budget.drawn.outputs.clear();
  int64_t taken = 0;
  int64_t outputsPast = 0;
  // Counts what it asks for; true when it fits in what is left.
  auto fits = [&](int64_t pixels) {
    budget.pixels = pixels > INT64_MAX - budget.pixels ? INT64_MAX : budget.pixels + pixels;
    if (pixels > kLayoutPixels - taken) return false;
    taken += pixels;
    return true;
  };
  budget.drawn.inputs.clear();
  for (const ScreenCanvas& canvas : layout.canvases) {
    if (fits(costOf(canvas.size.width, canvas.size.height)))
      budget.drawn.canvases.push_back(canvas);
    else
      budget.canvasesPast += 1;
  }
  for (const ScreenOutput& output : layout.outputs) {
    if (fits(costOf(output.size.width, output.size.height))) {
      budget.drawn.outputs.push_back(output);
    } else {
      budget.outputsPast.insert(output.id);
      outputsPast += 1;
    }
  }
  for (const ScreenInput& input : layout.inputs) {
    if (fits(inputCost(input)))
      budget.drawn.inputs.push_back(input);
    else
      budget.inputsPast += 1;
  }
  if (budget.canvasesPast > 0 || outputsPast > 0 || budget.inputsPast > 0) {
    auto count = [](int64_t n, const char* one, const char* many) {
      return std::to_string(n) + " " + (n == 1 ? one : many);
    };
    std::string past;
    std::vector<std::string> parts;
    if (budget.canvasesPast > 0) parts.push_back(count(budget.canvasesPast, "canvas", "canvases"));
    if (outputsPast > 0) parts.push_back(count(outputsPast, "output", "outputs"));
    if (budget.inputsPast > 0) parts.push_back(count(budget.inputsPast, "input", "inputs"));
    for (size_t i = 0; i < parts.size(); ++i) past += (i == 0 ? "" : i + 1 == parts.size() ? " and " : ", ") + parts[i];
    // The words name everything the number counts: each thing's floor and what an NDI input holds.
    const int64_t floorSide = 512, ndiSide = EngineLimits::kNDIInputSide;
    static_assert(floorSide * floorSide == kThingPixels);
    budget.sentence = "This layout asks for " + std::to_string(budget.pixels) +
                      " pixels of canvases, outputs and inputs (each at least " + std::to_string(floorSide) + "×" +
                      std::to_string(floorSide) + ", an NDI® input " + std::to_string(EngineLimits::kNDIInputPictures) +
                      " pictures of " + std::to_string(ndiSide) + "×" +
                      std::to_string(EngineLimits::kNDIInputPicturePixels / ndiSide) +
                      "); Tarvel Display draws at most " + std::to_string(kLayoutPixels) + ", so " + past +
                      " past that " +
                      (budget.canvasesPast + outputsPast + budget.inputsPast == 1 ? "isn’t" : "aren’t") + " drawn.";
  }
  return budget;
}

std::string LayoutBudget::outputDetail() {
  return "Past the layout’s pixel budget, so not drawn.";
}

}  // namespace tarvel
