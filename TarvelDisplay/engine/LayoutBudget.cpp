#include "engine/LayoutBudget.hpp"

#include <algorithm>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "render/Compositor.hpp"

namespace tarvel {

namespace {

// Sides are held where a product can't overflow; no texture is that wide anyway.
int64_t costOf(int64_t width, int64_t height) {
  constexpr int64_t kSide = int64_t(1) << 24;
  return std::max(std::clamp(width, int64_t(0), kSide) * std::clamp(height, int64_t(0), kSide),
                  LayoutBudget::kThingPixels);
}

// An NDI input costs the picture it draws, at least a thing's floor; any other input the floor.
int64_t inputCost(const ScreenInput& input, const std::optional<LayoutBudget::InputPicture>& picture) {
  if (input.device.kind == ScreenDevice::Kind::ndi && picture) return costOf(picture->size.width, picture->size.height);
  return LayoutBudget::kThingPixels;
}

std::optional<LayoutBudget::InputPicture> pictureOf(const LayoutBudget::InputPictures& pictures,
                                                    const std::string& id) {
  auto it = pictures.find(id);
  if (it == pictures.end()) return std::nullopt;
  return it->second;
}

// Visits the layout's inputs in the order they take the budget within a pass: those whose pictures
// grew past it after the others, so a count of the same layout leaves the same one past.
// `visit(index, picture)`.
template <typename Visit>
void inGrownLastOrder(const ScreenLayout& layout, const LayoutBudget::InputPictures& pictures, Visit visit) {
  for (const bool grown : {false, true}) {
    for (size_t i = 0; i < layout.inputs.size(); ++i) {
      const std::optional<LayoutBudget::InputPicture> picture = pictureOf(pictures, layout.inputs[i].id);
      if ((picture && picture->grewPast) == grown) visit(i, picture);
    }
  }
}

// Splits the layout's inputs into those drawn and those left out. An NDI input left out whose
// pictures cost more than a thing's floor stays open to be measured: smaller pictures may fit.
void takeInputs(LayoutBudget& budget, const ScreenLayout& layout, const std::vector<char>& drawn,
                const LayoutBudget::InputPictures& pictures) {
  budget.drawn.inputs.clear();
  budget.inputsLeftOut.clear();
  budget.inputsMeasured.clear();
  for (size_t i = 0; i < layout.inputs.size(); ++i) {
    const ScreenInput& input = layout.inputs[i];
    if (drawn[i]) {
      budget.drawn.inputs.push_back(input);
      continue;
    }
    budget.inputsLeftOut.push_back(input);
    if (inputCost(input, pictureOf(pictures, input.id)) > LayoutBudget::kThingPixels)
      budget.inputsMeasured.insert(input.id);
  }
}

int64_t saturatingAdd(int64_t a, int64_t b) {
  return b > INT64_MAX - a ? INT64_MAX : a + b;
}

// The sentence for health when anything is past.
std::optional<std::string> sentenceOf(const LayoutBudget& budget, int64_t outputsPast) {
  const int64_t inputsPast = int64_t(budget.inputsLeftOut.size());
  if (budget.canvasesPast == 0 && outputsPast == 0 && inputsPast == 0) return std::nullopt;
  return LayoutBudget::sentenceFor(budget.pixels, budget.canvasesPast, outputsPast, inputsPast,
                                   [](int64_t n) { return std::to_string(n); });
}

// What the audience sees: the canvases enabled outputs show, by their slices or inside a shown
// canvas through a canvas layer, and the inputs the looks put on those canvases; by id key.
struct Shown {
  std::set<std::string> canvases;
  std::set<std::string> inputs;
};

Shown shownBy(const ScreenLayout& layout, const std::map<ScreenSource, SourceMix>& looks) {
  // A later canvas of an id is the one drawn; a lights look reaches only backdrop canvases.
  std::map<std::string, const ScreenCanvas*> canvases;
  for (const ScreenCanvas& canvas : layout.canvases) canvases[Compositor::idKey(canvas.id)] = &canvas;
  std::map<std::string, std::vector<const ScreenLayer*>> layersOn;
  for (const auto& [source, mix] : looks) {
    auto note = [&, source = source](const ScreenLayer& layer) {
      const ScreenMedia& media = layer.media;
      if (!(media.kind == ScreenMedia::Kind::canvas && media.canvas) &&
          !(media.kind == ScreenMedia::Kind::input && media.input))
        return;
      std::string key = Compositor::idKey(layer.canvas);
      auto canvas = canvases.find(key);
      if (canvas == canvases.end() || (source == ScreenSource::lights && !canvas->second->backdrop)) return;
      layersOn[key].push_back(&layer);
    };
    if (mix.look)
      for (const ScreenLayer& layer : mix.look->layers) note(layer);
    for (const ResolvedEntry& entry : mix.outgoing)
      for (const ResolvedLayer& resolved : entry.layers) note(resolved.layer);
  }
  Shown shown;
  std::vector<std::string> next;
  auto show = [&](std::string key) {
    if (canvases.count(key) && shown.canvases.insert(key).second) next.push_back(std::move(key));
  };
  for (const ScreenOutput& output : layout.outputs)
    if (output.enabled)
      for (const ScreenSlice& slice : output.slices) show(Compositor::idKey(slice.canvas));
  while (!next.empty()) {
    const std::string key = std::move(next.back());
    next.pop_back();
    for (const ScreenLayer* layer : layersOn[key]) {
      if (layer->media.kind == ScreenMedia::Kind::canvas)
        show(Compositor::idKey(*layer->media.canvas));
      else
        shown.inputs.insert(Compositor::idKey(*layer->media.input));
    }
  }
  return shown;
}

}  // namespace

LayoutBudget LayoutBudget::of(const ScreenLayout& layout, const std::map<ScreenSource, SourceMix>& looks,
                              const InputPictures& pictures) {
  LayoutBudget budget;
  budget.drawn = layout;
  budget.drawn.canvases.clear();
  budget.drawn.outputs.clear();
  budget.drawn.inputs.clear();
  int64_t outputsPast = 0;
  // Everything is asked for once, whichever pass takes it.
  for (const ScreenCanvas& canvas : layout.canvases)
    budget.pixels = saturatingAdd(budget.pixels, costOf(canvas.size.width, canvas.size.height));
  for (const ScreenOutput& output : layout.outputs)
    budget.pixels = saturatingAdd(budget.pixels, costOf(output.size.width, output.size.height));
  for (const ScreenInput& input : layout.inputs)
    budget.pixels = saturatingAdd(budget.pixels, inputCost(input, pictureOf(pictures, input.id)));
  // True when it fits in what is left, which it then takes.
  auto fits = [&](int64_t pixels) {
    if (pixels > kLayoutPixels - budget.taken) return false;
    budget.taken += pixels;
    return true;
  };
  // What is seen takes the budget first, then what nobody sees; each pass in layout order. Within a
  // pass, inputs whose pictures grew past what was left come after the others, so a count of the
  // same layout puts the same input past.
  const Shown shown = shownBy(layout, looks);
  std::vector<char> canvasDrawn(layout.canvases.size()), outputDrawn(layout.outputs.size()),
      inputDrawn(layout.inputs.size());
  for (const bool seen : {true, false}) {
    for (size_t i = 0; i < layout.canvases.size(); ++i) {
      const ScreenCanvas& canvas = layout.canvases[i];
      if (shown.canvases.count(Compositor::idKey(canvas.id)) == seen)
        canvasDrawn[i] = fits(costOf(canvas.size.width, canvas.size.height));
    }
    for (size_t i = 0; i < layout.outputs.size(); ++i) {
      const ScreenOutput& output = layout.outputs[i];
      if (output.enabled == seen) outputDrawn[i] = fits(costOf(output.size.width, output.size.height));
    }
    inGrownLastOrder(layout, pictures, [&](size_t i, const std::optional<InputPicture>& picture) {
      const ScreenInput& input = layout.inputs[i];
      if (shown.inputs.count(Compositor::idKey(input.id)) == seen) inputDrawn[i] = fits(inputCost(input, picture));
    });
  }
  for (size_t i = 0; i < layout.canvases.size(); ++i) {
    if (canvasDrawn[i])
      budget.drawn.canvases.push_back(layout.canvases[i]);
    else
      budget.canvasesPast += 1;
  }
  for (size_t i = 0; i < layout.outputs.size(); ++i) {
    if (outputDrawn[i]) {
      budget.drawn.outputs.push_back(layout.outputs[i]);
    } else {
      budget.outputsPast.insert(layout.outputs[i].id);
      outputsPast += 1;
    }
  }
  takeInputs(budget, layout, inputDrawn, pictures);
  budget.sentence = sentenceOf(budget, outputsPast);
  return budget;
}

bool LayoutBudget::recount(const ScreenLayout& layout, const InputPictures& pictures, const std::string& id,
                           const std::optional<InputPicture>& before) {
  const std::optional<InputPicture> now = pictureOf(pictures, id);
  // Which of the layout's inputs are drawn: drawn.inputs is the layout's list less those past.
  std::vector<char> isDrawn(layout.inputs.size(), false);
  for (size_t i = 0, next = 0; i < layout.inputs.size() && next < drawn.inputs.size(); ++i) {
    if (layout.inputs[i] == drawn.inputs[next]) {
      isDrawn[i] = true;
      ++next;
    }
  }
  bool wentPast = false;
  for (size_t i = 0; i < layout.inputs.size(); ++i) {
    const ScreenInput& input = layout.inputs[i];
    if (input.id != id) continue;
    const int64_t was = inputCost(input, before), is = inputCost(input, now);
    pixels = std::max<int64_t>(saturatingAdd(pixels, is) - was, 0);
    if (!isDrawn[i]) continue;
    taken -= was;
    if (is <= kLayoutPixels - taken) {
      taken += is;
    } else {
      isDrawn[i] = false;
      wentPast = true;
    }
  }
  bool changed = wentPast;
  // What is left may now hold inputs that were past.
  inGrownLastOrder(layout, pictures, [&](size_t i, const std::optional<InputPicture>& picture) {
    const ScreenInput& input = layout.inputs[i];
    if (isDrawn[i] || (input.id == id && wentPast)) return;
    const int64_t cost = inputCost(input, picture);
    if (cost > kLayoutPixels - taken) return;
    taken += cost;
    isDrawn[i] = true;
    changed = true;
  });
  // What is measured follows the pictures' sizes even when what is drawn stays.
  takeInputs(*this, layout, isDrawn, pictures);
  sentence = sentenceOf(*this, int64_t(layout.outputs.size()) - int64_t(drawn.outputs.size()));
  return changed;
}

std::optional<LayoutBudget::Past> LayoutBudget::past(const ScreenLayout& layout,
                                                     const std::map<ScreenSource, SourceMix>& looks) const {
  if (!sentence) return std::nullopt;
  Past past;
  past.canvases = canvasesPast;
  past.pixels = pixels;
  const Shown shown = shownBy(layout, looks);
  auto seenIn = [&shown](const std::vector<ScreenCanvas>& canvases) {
    return std::count_if(canvases.begin(), canvases.end(), [&shown](const ScreenCanvas& canvas) {
      return shown.canvases.count(Compositor::idKey(canvas.id));
    });
  };
  past.seen = seenIn(layout.canvases) > seenIn(drawn.canvases);
  for (const ScreenOutput& output : layout.outputs) {
    if (!outputsPast.count(output.id)) continue;
    past.outputs.push_back(output.name.empty() ? output.id : output.name);
    past.seen = past.seen || output.enabled;
  }
  for (const ScreenInput& input : inputsLeftOut) {
    past.inputs.push_back(input.name.empty() ? input.id : input.name);
    past.seen = past.seen || shown.inputs.count(Compositor::idKey(input.id)) > 0;
  }
  return past;
}

bool LayoutBudget::fitsWhatIsLeft(const ScreenInput& input, const InputPicture& picture) const {
  // What is left holds none of the inputs not drawn (every count takes what fits), so this one is
  // the first to take it.
  return inputCost(input, picture) <= kLayoutPixels - taken;
}

std::string LayoutBudget::sentenceFor(int64_t pixels, int64_t canvasesPast, int64_t outputsPast, int64_t inputsPast,
                                      const std::function<std::string(int64_t)>& number) {
  auto count = [&number](int64_t n, const char* one, const char* many) {
    return number(n) + " " + (n == 1 ? one : many);
  };
  std::string past;
  std::vector<std::string> parts;
  if (canvasesPast > 0) parts.push_back(count(canvasesPast, "canvas", "canvases"));
  if (outputsPast > 0) parts.push_back(count(outputsPast, "output", "outputs"));
  if (inputsPast > 0) parts.push_back(count(inputsPast, "input", "inputs"));
  for (size_t i = 0; i < parts.size(); ++i) past += (i == 0 ? "" : i + 1 == parts.size() ? " and " : ", ") + parts[i];
  // The words name everything the number counts: each thing's floor and an NDI input's pictures.
  const int64_t floorSide = 512;
  static_assert(floorSide * floorSide == LayoutBudget::kThingPixels);
  return "This layout asks for " + number(pixels) + " pixels of canvases, outputs and inputs (each at least " +
         std::to_string(floorSide) + "×" + std::to_string(floorSide) +
         ", an NDI® input as large as the pictures it receives); Tarvel Display draws at most " +
         number(LayoutBudget::kLayoutPixels) + ", so " + past + " past that " +
         (canvasesPast + outputsPast + inputsPast == 1 ? "isn’t" : "aren’t") + " drawn.";
}

std::string LayoutBudget::outputDetail() {
  return "Past the layout’s pixel budget, so not drawn.";
}

std::string LayoutBudget::inputDetail() {
  return "Past the layout’s pixel budget, so not opened.";
}

}  // namespace tarvel
