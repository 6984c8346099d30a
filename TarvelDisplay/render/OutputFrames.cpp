/*
 * Turns the canvases already drawn in a frame into the picture an output shows. An output's
 * content entries first become a video fill plan; canvases whose layers the feed rules change are
 * then redrawn as variants, the slices are laid into the output's frame, and the fill is drawn
 * over them last. A fill that hides the whole frame makes the variants needless, so they are
 * skipped. FrameVariants passes variants and finished frames from one output to the next so that
 * equal ones are drawn once, while pools and rasters kept by key belong to the compositor and are
 * remade when a size or texture changes.
 */
#include "render/OutputFrames.hpp"

#include <algorithm>
#include <climits>
#include <cmath>
#include <span>

#include "model/Text.hpp"
#include "render/Compositor.hpp"

namespace tarvel {

namespace {

// A fill below this strength draws nothing; above its complement it draws straight, not as a group.
constexpr double kShownFloor = 0.001;
constexpr double kShownFull = 0.999;

bool leavesOut(const ScreenFeed& feed, ScreenPart part) {
  return std::find(feed.leaveOut.begin(), feed.leaveOut.end(), part) != feed.leaveOut.end();
}

// One matching item that says black is enough; an output the idle map does not name is not sent to
// black by this entry.
bool idlesBlack(const ResolvedEntry& entry, const std::string& outputID) {
  for (const auto& [id, idle] : entry.idle)
    if (idle == ScreenIdle::black && textEqual(id, outputID)) return true;
  return false;
}

bool fillsWithVideo(const ScreenOutput& output) {
  return output.feed && output.feed->fillWithVideo;
}

const ScreenCanvas* findCanvas(const std::vector<ScreenCanvas>& canvases, std::string_view id) {
  for (const ScreenCanvas& canvas : canvases)
    if (textEqual(canvas.id, id)) return &canvas;
  return nullptr;
}

// Whether `layer` shows the same video as the backed layer B: the fill's own video takes its fade
// through the look's strength, not through its own opacity.
bool showsSameVideo(const ScreenLayer& layer, const ScreenLayer& backed) {
  if (layer.media.kind != ScreenMedia::Kind::video) return false;
  const auto& a = layer.media.play;
  const auto& b = backed.media.play;
  if (a && b) return textEqual(a->token, b->token);
  return !a && !b;
}

}  // namespace

// Looks through the entries of every sender, whatever their weight or current flag, so a single
// entry that asks for black decides for the output.
bool outputIdlesBlack(const SourceEntries& entries, const ScreenOutput& output) {
  if (!fillsWithVideo(output)) return false;
  for (const auto& [source, list] : entries)
    for (const ResolvedEntry& entry : list)
      if (idlesBlack(entry, output.id)) return true;
  return false;
}

// The output picks fill layers by index from plain layers, so the resolved ones are unwrapped
// first; the same index then leads back to the resolved layer whose source and since are carried
// over.
std::vector<ResolvedEntry> videoFillEntries(const std::vector<ResolvedEntry>* contentEntries,
                                            const ScreenOutput& output, const std::vector<ScreenCanvas>& canvases) {
  if (!contentEntries || contentEntries->empty() || !fillsWithVideo(output)) return {};
  std::vector<ResolvedEntry> fill;
  bool anyLayers = false;
  for (const ResolvedEntry& entry : *contentEntries) {
    std::vector<ScreenLayer> layers;
    layers.reserve(entry.layers.size());
    for (const ResolvedLayer& resolved : entry.layers) layers.push_back(resolved.layer);
    ResolvedEntry filled;
    filled.weight = entry.weight;
    filled.current = entry.current;
    for (size_t i : output.videoFillIndices(layers, canvases)) {
      auto moved = output.videoFillLayer(layers[i], canvases);
      if (!moved) continue;
      ResolvedLayer resolved;
      // The role has to be read before the next line moves the layer out of the optional.
      resolved.backed = moved->effectiveRole(nullptr) == ScreenLayer::Role::video;
      resolved.layer = std::move(*moved);
      resolved.source = entry.layers[i].source;
      resolved.since = entry.layers[i].since;
      filled.layers.push_back(std::move(resolved));
    }
    anyLayers = anyLayers || !filled.layers.empty();
    // An entry without fill layers is still added, because its weight belongs to the mix. With two
    // entries at 0.5 of which one has a video, two entries come out, one of them empty.
    fill.push_back(std::move(filled));
  }
  if (!anyLayers) return {};
  return fill;
}

// Builds two parallel sets of lists, the canvas's layers as they are and the same without what the
// feed leaves out, and compares them at the end. An output without a feed, or with nothing to
// leave out and no black idle, returns before any copying.
std::optional<EntryLists> feedEntries(const SourceEntries& entries, const ScreenCanvas& canvas,
                                      const ScreenOutput& output) {
  if (!output.feed) return std::nullopt;
  const ScreenFeed& feed = *output.feed;
  const bool black = outputIdlesBlack(entries, output);
  if (!black && feed.leaveOut.empty()) return std::nullopt;

  EntryLists plain, filtered;
  for (ScreenSource source : {ScreenSource::lights, ScreenSource::content}) {
    auto found = entries.find(source);
    if (found == entries.end() || found->second.empty()) continue;
    // Lights count on a canvas only when it has a backdrop; skipping them in both sets keeps the
    // comparison below fair.
    if (source == ScreenSource::lights && !canvas.backdrop) continue;
    std::vector<ResolvedEntry> narrowed, kept;
    for (const ResolvedEntry& entry : found->second) {
      ResolvedEntry onCanvas = entry;
      // The entry is copied for its weight and other fields, then its layers are refilled with
      // those of this canvas alone.
      onCanvas.layers.clear();
      for (const ResolvedLayer& layer : entry.layers)
        if (textEqual(layer.layer.canvas, canvas.id)) onCanvas.layers.push_back(layer);

      ResolvedEntry left = onCanvas;
      // Only the entry that asks for black loses all its layers; other entries in the same list
      // still go through the part rules, so a mix between a black look and another one keeps both
      // sides.
      if (feed.fillWithVideo && idlesBlack(entry, output.id)) {
        left.layers.clear();
      } else {
        std::erase_if(left.layers, [&](const ResolvedLayer& resolved) {
          if (source == ScreenSource::lights) return leavesOut(feed, ScreenPart::backdrop);
          auto role = resolved.layer.effectiveRole(&canvas);
          if (role == ScreenLayer::Role::words) return leavesOut(feed, ScreenPart::words);
          if (role == ScreenLayer::Role::lowerThird) return leavesOut(feed, ScreenPart::lowerThirds);
          return false;
        });
      }
      narrowed.push_back(std::move(onCanvas));
      // Entries emptied by the rules stay in the list, so both sets have the same entries in the
      // same order and the weights are unchanged.
      kept.push_back(std::move(left));
    }
    plain.push_back(std::move(narrowed));
    filtered.push_back(std::move(kept));
  }
  // Equal sets mean that the rules hit nothing here, as when words are left out but the canvas has
  // no words layer. Returning nothing then spares a variant.
  if (filtered == plain) return std::nullopt;
  return filtered;
}

// --- Drawing ---------------------------------------------------------------------------------

Compositor::Look Compositor::makeLook(const ResolvedEntry& fillEntry, const Context& context,
                                      const ScreenCanvas& feedCanvas) {
  // The first backed layer, B, sets the strength of the whole look: its opacity, its window and
  // its trim fade are gathered into one factor, and the look's items are made without B's own
  // opacity so that it does not count twice. Without a backed layer the look stays empty.
  Look look;
  auto backedLayer = std::find_if(fillEntry.layers.begin(), fillEntry.layers.end(),
                                  [](const ResolvedLayer& layer) { return layer.backed; });
  if (backedLayer == fillEntry.layers.end()) return look;
  const ResolvedLayer& B = *backedLayer;
  double a = B.layer.opacity;
  if (B.layer.window) a *= B.layer.window->opacity(context.time);
  // Written as a negated comparison so that a NaN opacity also ends here.
  if (!(a > 0)) return look;

  // Set before any item is made: a look can fill while its video has no picture yet. In that case
  // fills is true and showing stays false, which fillLook tells apart.
  look.fills = true;
  for (const ResolvedLayer& resolved : fillEntry.layers) {
    const bool applyFade = !showsSameVideo(resolved.layer, B.layer);
    std::optional<Item> item;
    if (resolved.backed) {
      // A backed layer's opacity and window act through the look's strength instead.
      ResolvedLayer straight = resolved;
      straight.layer.opacity = 1;
      straight.layer.window.reset();
      item = makeItem(straight, feedCanvas, context, applyFade);
      if (item) look.showing = true;
    } else {
      item = makeItem(resolved, feedCanvas, context, applyFade);
    }
    if (item) look.items.push_back(std::move(*item));
  }

  // A black layer that fills the feed canvas and goes under the video, so that a video that does
  // not reach the edges shows black there and not the slices below.
  ResolvedLayer backing;
  backing.layer.id = B.layer.id + "#backing";
  backing.layer.canvas = feedCanvas.id;
  backing.layer.media = ScreenMedia::solidColor(0, 0, 0, 1);
  backing.layer.opacity = 1;
  backing.layer.blend = ScreenLayer::Blend::normal;
  backing.layer.fit = ScreenFit::fill;
  backing.source = B.source;
  backing.since = B.since;
  backing.backed = false;
  look.backing = makeItem(backing, feedCanvas, context, true);

  if (look.showing) {
    const double fade = context.media ? context.media->videoFade(B, context.time) : 1;
    const double shown = a * fade;
    // NaN is turned into 0 first because clamp would hand it through, and fillLook's comparisons
    // need a number from 0 to 1.
    look.shown = std::isnan(shown) ? 0 : std::clamp(shown, 0.0, 1.0);
  }
  return look;
}

// Makes one list of draws per merged entry, with weights at the same index, and says whether the
// fill hides the whole frame. That holds only if the draws of every look cover it; one look that
// does not is enough to need the slices below.
Compositor::FillPlan Compositor::fillLook(const std::vector<ResolvedEntry>& fillEntries, const ScreenOutput& output,
                                          const Context& context) {
  FillPlan plan;
  if (fillEntries.empty()) return plan;
  const ScreenCanvas feedCanvas = output.feedCanvas();
  const std::vector<ResolvedEntry> merged = entriesForCanvas(fillEntries, feedCanvas.id);
  std::vector<Look> looks;
  for (const ResolvedEntry& entry : merged) {
    looks.push_back(makeLook(entry, context, feedCanvas));
    plan.weights.push_back(entry.weight);
  }
  bool allCover = !looks.empty();
  for (size_t i = 0; i < looks.size(); ++i) {
    const Look& look = looks[i];
    // Whether another look in the mix has a picture. Only then does a look without one put up
    // plain black; if no look has a picture, no draws are made and the slices stay visible.
    bool otherShowing = false;
    for (size_t j = 0; j < looks.size(); ++j) otherShowing = otherShowing || (j != i && looks[j].showing);
    // The backing hides what is below only when it is blended normally and the first number of its
    // uniform 25 is about 1.
    const bool opaque =
        look.backing && look.backing->uniforms[25][0] >= 0.999f && look.backing->blend == ScreenLayer::Blend::normal;
    std::vector<Draw> draws;
    bool covers = false;
    // During a mix the black goes down at full strength before the look itself, so a look whose
    // video is faint or not ready mixes as black and does not let the slices shine through.
    if (otherShowing && look.fills && look.backing) {
      draws.push_back(Draw::ofItems({*look.backing}));
      covers = opaque;
    }
    if (look.showing && look.backing) {
      std::vector<Item> items{*look.backing};
      items.insert(items.end(), look.items.begin(), look.items.end());
      // At 0.999 or more the items are drawn straight. At 0.5, say, backing and video are drawn as
      // one group at half strength, since fading them one by one would let the backing show
      // through the video. At 0.001 or less nothing is added.
      if (look.shown >= kShownFull) {
        draws.push_back(Draw::ofItems(std::move(items)));
        covers = covers || opaque;
      } else if (look.shown > kShownFloor) {
        draws.push_back(Draw::ofGroup(std::move(items), look.shown));
      }
    }
    // A group alone does not cover, being translucent; a covering look needs either the plain
    // black above or a straight draw with an opaque backing.
    allCover = allCover && covers;
    plan.draws.push_back(std::move(draws));
  }
  plan.covers = allCover;
  return plan;
}

// Draws a canvas anew from the filtered lists into a pool of its own, kept under the given key and
// remade when the canvas size changes. A pool that can't be made is removed from the map, so no
// empty entry stays behind, and null is returned.
GPUTextureRef Compositor::drawVariant(const ScreenCanvas& canvas, const EntryLists& lists, Context& context,
                                      const std::string& key) {
  const int64_t w = std::max<int64_t>(canvas.size.width, 1), h = std::max<int64_t>(canvas.size.height, 1);
  PoolRef& pool = variantPools_[key];
  if (!pool || pool->width != w || pool->height != h) {
    pool = Pool::make(gpu_, w, h);
    if (!pool) {
      variantPools_.erase(key);
      return nullptr;
    }
  }
  std::vector<const std::vector<ResolvedEntry>*> pointers;
  for (const auto& list : lists) pointers.push_back(&list);
  // The canvas drawn in this frame is the variant but for the parts it leaves out.
  auto drawn = pools_.find(idKey(canvas.id));
  // The shared canvas's pool is passed on only if its main texture is the one drawn in this frame;
  // a pool left from an earlier frame would hold an outdated picture.
  const Pool* from =
      drawn != pools_.end() && context.drawnTexture(canvas.id) == drawn->second->main ? drawn->second.get() : nullptr;
  drawCanvas(pointers, canvas, *pool, context, from);
  settleScratch(*pool);
  return pool->main;
}

// True when the canvas has the frame's exact size and both rectangles, given or defaulted, are the
// whole of it. The fit is not looked at, as content and box are then the same size.
bool Compositor::coversOneToOne(const ScreenSlice& slice, const ScreenCanvas& canvas, int frameWidth, int frameHeight) {
  const double cw = double(canvas.size.width), ch = double(canvas.size.height);
  if (cw != frameWidth || ch != frameHeight) return false;
  const ScreenRect whole{0, 0, cw, ch};
  const ScreenRect from = slice.from.value_or(whole);
  const ScreenRect to = slice.to.value_or(whole);
  return from == whole && to == whole;
}

// Builds a byte key from all that decides how the slices look: texture id and version, canvas
// size, rectangles and fit. Slices are added in order, since later ones lie over earlier ones.
std::string Compositor::sliceSources(const ScreenOutput& output, const std::map<std::string, GPUTextureRef>& canvasMap,
                                     const std::vector<ScreenCanvas>& canvases) {
  std::string drawnFrom;
  auto append = [&](const auto& value) { drawnFrom.append(reinterpret_cast<const char*>(&value), sizeof value); };
  for (const ScreenSlice& slice : output.slices) {
    const ScreenCanvas* canvas = findCanvas(canvases, slice.canvas);
    auto texture = canvas ? canvasMap.find(idKey(canvas->id)) : canvasMap.end();
    // A canvas that isn't found gives the map's end, so this test also guards the canvas pointer
    // used below.
    if (texture == canvasMap.end() || !texture->second) {
      drawnFrom += '-';
      continue;
    }
    append(texture->second->id());
    append(texture->second->version());
    append(canvas->size);
    // An absent rectangle is written as four times -1, so that it differs from one that spells out
    // the whole canvas.
    append(slice.from.value_or(ScreenRect{-1, -1, -1, -1}));
    append(slice.to.value_or(ScreenRect{-1, -1, -1, -1}));
    append(slice.fit);
  }
  return drawnFrom;
}

GPUTextureRef Compositor::drawSlices(const ScreenOutput& output, const std::map<std::string, GPUTextureRef>& canvasMap,
                                     const std::vector<ScreenCanvas>& canvases) {
  const std::string key = idKey(output.id);
  const int64_t W = std::max<int64_t>(output.size.width, 1), H = std::max<int64_t>(output.size.height, 1);
  GPUTextureRef result = keptTarget(gpu_, rasters_, key, W, H);
  if (!result) return nullptr;
  const int width = result->width(), height = result->height();
  // The same slices of canvases with the same contents make the same frame: while the frame itself
  // is as it was drawn, it is kept.
  std::string drawnFrom = sliceSources(output, canvasMap, canvases);
  auto& known = rasterSources_[key];
  // Both halves are needed: the key tells that the sources are the same, the version that nothing
  // has drawn into the frame since it was recorded.
  if (known.first == drawnFrom && known.second == result->version()) return result;
  // Canvas pictures are opaque: a slice that lays a canvas over the whole frame pixel for pixel
  // hides everything before it, and what it lays is the canvas picture itself, so it is copied.
  size_t first = 0;
  bool copied = false;
  // Goes from the last slice to the first, as the topmost covering slice hides the most. If the
  // second of three slices covers, first becomes 2 and only the third is still drawn.
  for (size_t i = output.slices.size(); i-- > 0;) {
    const ScreenCanvas* canvas = findCanvas(canvases, output.slices[i].canvas);
    if (!canvas || !coversOneToOne(output.slices[i], *canvas, width, height)) continue;
    auto texture = canvasMap.find(idKey(canvas->id));
    if (texture == canvasMap.end() || !texture->second) continue;
    // When the copy fails the search goes on further down, and this slice is drawn as a quad like
    // the others.
    if (!gpu_.copyTexture(*texture->second, *result)) continue;
    first = i + 1;
    copied = true;
    break;
  }
  // After a copy the pass must keep what the target holds; otherwise it starts from opaque black,
  // which shows wherever no slice reaches.
  if (!gpu_.beginPass(*result, copied ? std::nullopt : std::optional<Float4>(Float4{0, 0, 0, 1}))) return nullptr;
  for (const ScreenSlice& slice : std::span(output.slices).subspan(first)) {
    const ScreenCanvas* canvas = findCanvas(canvases, slice.canvas);
    if (!canvas) continue;
    auto texture = canvasMap.find(idKey(canvas->id));
    if (texture == canvasMap.end() || !texture->second) continue;
    const double cw = double(canvas->size.width), ch = double(canvas->size.height);
    const ScreenRect from = slice.from.value_or(ScreenRect{0, 0, cw, ch});
    const ScreenRect to = slice.to.value_or(ScreenRect{0, 0, double(width), double(height)});
    // Negated comparisons turn away NaN along with zero and negative sizes.
    if (!(from.width > 0) || !(from.height > 0)) continue;
    auto scissor = pixelRect(width, height, to);
    if (!scissor) continue;
    // The placed rectangle may reach beyond the target rectangle under a filling fit; the scissor
    // taken from the target rectangle cuts it there.
    const ScreenRect placed = placeRect(slice.fit, from.width, from.height, to);
    const double dw = cw > 0 ? cw : 1, dh = ch > 0 ? ch : 1;
    // The source rectangle as fractions of the canvas: x 480 and width 960 on a canvas 1920 wide
    // give 0.25 to 0.75.
    const double u0 = from.x / dw, u1 = (from.x + from.width) / dw;
    const double v0 = from.y / dh, v1 = (from.y + from.height) / dh;
    const double x0 = placed.x, x1 = placed.x + placed.width, y0 = placed.y, y1 = placed.y + placed.height;
    LayerUniforms uniforms{};
    uniforms[25] = {1, 0, 0, 0};
    drawQuad(quadVertices({{{x0, y0}, {x1, y0}, {x0, y1}, {x1, y1}}}, {{{u0, v0}, {u1, v0}, {u0, v1}, {u1, v1}}}),
             uniforms, texture->second.get(), ScreenLayer::Blend::normal, *scissor, width, height);
  }
  // Recorded after the last draw, so that the version is the one the frame has when finished.
  known = {std::move(drawnFrom), result->version()};
  return result;
}

// Lays the fill over the finished slices in the same texture. With no draws it returns before
// touching the frame, which keeps its recorded version valid.
void Compositor::drawFill(const FillPlan& plan, const ScreenOutput& output, const GPUTextureRef& frame) {
  if (!frame) return;
  if (std::all_of(plan.draws.begin(), plan.draws.end(), [](const auto& draws) { return draws.empty(); })) return;
  PoolRef& pool = fillPools_[idKey(output.id)];
  // The pool uses the frame itself as its main texture, so it has to be wrapped again when the
  // output gets another one.
  if (!pool || pool->main != frame) pool = Pool::wrapping(frame);
  encode(plan.draws, plan.weights, *pool);
  settleScratch(*pool);
}

// The layout's canvases must have been drawn into the context already. With shareCanvas set, the
// result may be a canvas's, a variant's or another output's texture, so the caller must not draw
// into it.
GPUTextureRef Compositor::drawOutput(const ScreenOutput& output, const SourceEntries& entries, Context& context,
                                     FrameVariants& variants, bool shareCanvas) {
  static const std::vector<ScreenCanvas> kNoCanvases;
  const auto& canvases = context.layout ? context.layout->canvases : kNoCanvases;
  auto content = entries.find(ScreenSource::content);
  const FillPlan plan = fillLook(
      videoFillEntries(content != entries.end() ? &content->second : nullptr, output, canvases), output, context);

  // A copy, because variants replace canvases for this output alone and the next output must start
  // from the shared pictures.
  std::map<std::string, GPUTextureRef> canvasMap = context.drawn;
  if (!plan.covers) {
    std::vector<std::string> seen;
    for (const ScreenSlice& slice : output.slices) {
      const std::string canvasKey = idKey(slice.canvas);
      // Several slices may show the same canvas; its variant is settled once.
      if (std::find(seen.begin(), seen.end(), canvasKey) != seen.end()) continue;
      seen.push_back(canvasKey);
      const ScreenCanvas* canvas = findCanvas(canvases, slice.canvas);
      if (!canvas) continue;
      auto lists = feedEntries(entries, *canvas, output);
      if (!lists) continue;
      GPUTextureRef texture;
      // An output drawn earlier in the frame may have needed the same lists for this canvas, and
      // its variant then serves here too.
      for (const auto& variant : variants.drawn)
        if (variant.canvasID == canvasKey && variant.lists == *lists) {
          texture = variant.texture;
          break;
        }
      if (!texture) {
        texture = drawVariant(*canvas, *lists, context, canvasKey + ">" + idKey(output.id));
        if (texture) variants.drawn.push_back({canvasKey, std::move(*lists), texture});
      }
      // If the variant could not be drawn, the shared canvas picture stays in the map.
      if (texture) canvasMap[canvasKey] = texture;
    }
  }

  const bool fills =
      std::any_of(plan.draws.begin(), plan.draws.end(), [](const auto& draws) { return !draws.empty(); });
  // A last slice that covers the frame one to one hides the rest, so its texture can be the
  // output's frame with no drawing at all. Fills rule this out, because they would be drawn into
  // the shared picture.
  if (shareCanvas && !fills && !output.slices.empty()) {
    const ScreenSlice& last = output.slices.back();
    const int64_t W = std::max<int64_t>(output.size.width, 1), H = std::max<int64_t>(output.size.height, 1);
    const ScreenCanvas* canvas = findCanvas(canvases, last.canvas);
    auto texture = canvas ? canvasMap.find(idKey(canvas->id)) : canvasMap.end();
    if (texture != canvasMap.end() && texture->second && W <= INT32_MAX && H <= INT32_MAX &&
        coversOneToOne(last, *canvas, int(W), int(H)) && texture->second->width() == W &&
        texture->second->height() == H)
      return texture->second;
  }
  // Outputs that show the same slices of the same pictures at the same size show one frame.
  std::string sliced;
  if (shareCanvas && !fills) {
    sliced = sliceSources(output, canvasMap, canvases);
    // The output size joins the key, since equal slices on frames of different sizes give
    // different pictures.
    sliced.append(reinterpret_cast<const char*>(&output.size), sizeof output.size);
    for (const auto& drawn : variants.frames)
      if (drawn.drawnFrom == sliced) return drawn.texture;
  }
  GPUTextureRef frame = drawSlices(output, canvasMap, canvases);
  if (!frame) return nullptr;
  drawFill(plan, output, frame);
  // Added only after drawing has succeeded, and not for frames with a fill, whose picture the key
  // does not describe.
  if (shareCanvas && !fills) variants.frames.push_back({std::move(sliced), frame});
  return frame;
}

// Stretches the frame over the whole target without regard to its proportions.
void Compositor::drawScaled(const GPUTexture& frame, GPUTexture& target) {
  if (!gpu_.beginPass(target, Float4{0, 0, 0, 1})) return;
  drawFullQuad(frame, target.width(), target.height(), 1, ScreenLayer::Blend::normal,
               PixelRect{0, 0, target.width(), target.height()});
}

bool Compositor::drawScaled(const GPUTexture& frame, GPUWindowSurface& window) {
  if (!gpu_.beginWindowPass(window, Float4{0, 0, 0, 1})) return false;
  // The size is asked after the pass has begun, since it is that of the current pass.
  int width = gpu_.passWidth(), height = gpu_.passHeight();
  drawFullQuad(frame, width, height, 1, ScreenLayer::Blend::normal, PixelRect{0, 0, width, height});
  return true;
}

}  // namespace tarvel
