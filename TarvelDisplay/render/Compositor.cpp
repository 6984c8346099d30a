/*
 * Draws the canvases of a layout into pooled textures and redraws one only when something that
 * decides its pixels has changed. drawCanvases sorts the canvases so that one shown inside another
 * comes first; drawCanvas then turns the entries into items, compares their key with the one the
 * pool was last drawn from and, when they differ, tries cheaper routes before a full encode. A
 * pool keeps the finished picture and its scratch textures. scratchUsed_ holds the scratch bytes
 * measured against scratchCap_: recounted each frame, then adjusted as textures are made and
 * released.
 */
#include "render/Compositor.hpp"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <set>

#include "model/Text.hpp"
#include "render/PixelAreas.hpp"

namespace tarvel {

namespace {

// NaN needs its own case, since std::clamp would return it unchanged.
double clampUnit(double value) {
  return std::isnan(value) ? 0 : std::clamp(value, 0.0, 1.0);
}

}  // namespace

// Gives spellings of an id that are canonically equal one map key, such as é as one code point or
// as e with a combining accent. The maps of pools, drawn pictures and outputs must be searched
// with this key, not the raw id. The cast matters because char may be signed, and then no byte
// would reach 0x80.
std::string Compositor::idKey(std::string_view id) {
  for (char c : id)
    if (static_cast<unsigned char>(c) >= 0x80) return nfc(id);
  return std::string(id);  // ASCII is already in NFC
}

GPUTextureRef Compositor::Context::drawnTexture(std::string_view canvasID) const {
  auto found = drawn.find(idKey(canvasID));
  return found != drawn.end() ? found->second : nullptr;
}

// --- Pools -----------------------------------------------------------------------------------

std::shared_ptr<Compositor::Pool> Compositor::Pool::make(GPU& gpu, int64_t width, int64_t height) {
  auto main = makeTarget(gpu, width, height);
  if (!main) return nullptr;
  return wrapping(std::move(main));
}

std::shared_ptr<Compositor::Pool> Compositor::Pool::wrapping(GPUTextureRef main) {
  auto pool = std::make_shared<Pool>();
  // The size is read before the move, which leaves the parameter empty. The caller must pass a
  // texture that is not null.
  pool->width = main->width();
  pool->height = main->height();
  pool->main = std::move(main);
  return pool;
}

// Lends two textures of the pool's width with at least `rows` rows: a pair of 400 rows also serves
// a request for 100, while one for 600 replaces it. The pointers belong to the pool and end with a
// later, taller request or releaseScratch. Bytes of a replaced pair stay in scratchUsed_ until the
// next frame's recount.
std::optional<std::array<GPUTexture*, 2>> Compositor::Pool::blurTextures(Compositor& compositor, int rows) {
  rows = std::clamp(rows, 1, height);
  // A pair is made again only for a taller band: items of different heights take turns on one pair.
  std::erase_if(blur, [&](const GPUTextureRef& texture) { return !texture || texture->height() < rows; });
  while (blur.size() < 2) {
    auto texture = compositor.makeScratch(width, rows);
    if (!texture) return std::nullopt;
    blur.push_back(std::move(texture));
  }
  return std::array<GPUTexture*, 2>{blur[0].get(), blur[1].get()};
}

// Leaves out `main`, which is the result and not scratch. The textures counted here must be the
// ones releaseScratch drops, because that method returns this sum as the bytes it freed.
int64_t Compositor::Pool::scratchBytes() const {
  int64_t bytes = 0;
  auto count = [&](const GPUTextureRef& texture) {
    if (texture) bytes += RenderLimits::textureBytes(texture->width(), texture->height());
  };
  for (const auto& texture : crossfade.entries) count(texture);
  count(crossfade.base);
  for (const auto& look : crossfade.looks) count(look.texture);
  for (const auto& texture : crossfade.spareLooks) count(texture);
  for (const auto& texture : blur) count(texture);
  count(group);
  count(over);
  return bytes;
}

// The sum is taken before anything is dropped. Keys go together with their textures, so that no
// later comparison matches a picture that is gone. The finished picture and its drawnKey stay, so
// an unchanged canvas needs no redraw afterwards.
int64_t Compositor::Pool::releaseScratch() {
  const int64_t bytes = scratchBytes();
  crossfade.entries.clear();
  crossfade.base.reset();
  crossfade.baseKey.clear();
  crossfade.restoreKey.clear();
  crossfade.forgetKeptLooks();
  blur.clear();
  group.reset();
  over.reset();
  overKey.clear();
  return bytes;
}

Compositor::Compositor(GPU& gpu) : gpu_(gpu), previews_(gpu), shown_(gpu) {}

Compositor::~Compositor() = default;

// --- Scratch -------------------------------------------------------------------------------

int64_t Compositor::scratchBytes() const {
  int64_t bytes = previews_.scratchBytes() + shown_.scratchBytes();
  for (const auto* pools : {&pools_, &variantPools_, &fillPools_})
    for (const auto& [key, pool] : *pools) bytes += pool->scratchBytes();
  return bytes;
}

// Adds the bytes at once, so that a scratchFits later in the same frame already sees them; a
// texture that could not be made costs nothing.
GPUTextureRef Compositor::makeScratch(int width, int height) {
  auto texture = gpu_.makeTexture(width, height);
  if (texture) scratchUsed_ += RenderLimits::textureBytes(width, height);
  return texture;
}

// Only asks and reserves nothing; a refusal is counted in scratchReleases_. With a cap of 100 and
// 80 in use, a request for 30 is refused.
bool Compositor::scratchFits(int64_t width, int64_t height) {
  if (scratchUsed_ + RenderLimits::textureBytes(width, height) <= scratchCap_) return true;
  ++scratchReleases_;
  return false;
}

// Called once a pool's drawing is done, as it drops all of that pool's scratch when the total is
// past the cap. A pool without scratch returns before the release counter moves.
void Compositor::settleScratch(Pool& pool) {
  if (scratchUsed_ <= scratchCap_) return;
  const int64_t bytes = pool.releaseScratch();
  if (bytes == 0) return;
  scratchUsed_ -= bytes;
  ++scratchReleases_;
}

GPUTextureRef Compositor::beginPreviewWithin(const GPUTextureRef& frame, std::string_view outputID, int maxWidth,
                                             int maxHeight) {
  if (!frame) return nullptr;
  const std::string key = idKey(outputID);
  // Read before beginPreview, which may start holding a copy. A copy already held adds no bytes
  // and is allowed even past the cap; testing it first also spares a refusal in scratchFits.
  const bool holding = previews_.holds(key);
  const bool mayHold = holding || scratchFits(frame->width(), frame->height());
  GPUTextureRef preview = previews_.beginPreview(frame, outputID, key, maxWidth, maxHeight, mayHold);
  // Counted as if its copy were new: the next frame counts what is really kept.
  if (!holding && previews_.holds(key)) scratchUsed_ += RenderLimits::textureBytes(frame->width(), frame->height());
  return preview;
}

// --- Canvases --------------------------------------------------------------------------------

std::vector<const std::vector<ResolvedEntry>*> Compositor::canvasLists(const ScreenCanvas& canvas,
                                                                       const SourceEntries& entries) {
  // Lights come before content because drawCanvas lays the lists over each other in this order.
  // The result points into `entries`, which must stay unchanged while it is in use.
  std::vector<const std::vector<ResolvedEntry>*> lists;
  auto lights = entries.find(ScreenSource::lights);
  if (canvas.backdrop && lights != entries.end() && !lights->second.empty()) lists.push_back(&lights->second);
  auto content = entries.find(ScreenSource::content);
  if (content != entries.end() && !content->second.empty()) lists.push_back(&content->second);
  return lists;
}

std::vector<std::string> Compositor::canvasesUsed(std::string_view canvasID,
                                                  const std::vector<const std::vector<ResolvedEntry>*>& lists) {
  // Collects the canvases that layers of this canvas show as their picture, each once and in order
  // of first appearance. These are the edges drawOrder follows.
  std::vector<std::string> used;
  for (const auto* list : lists)
    for (const ResolvedEntry& entry : *list)
      for (const ResolvedLayer& resolved : entry.layers) {
        const ScreenLayer& layer = resolved.layer;
        if (layer.media.kind != ScreenMedia::Kind::canvas || !layer.media.canvas) continue;
        if (!textEqual(layer.canvas, canvasID)) continue;
        const std::string& named = *layer.media.canvas;
        if (std::none_of(used.begin(), used.end(), [&](const std::string& id) { return textEqual(id, named); }))
          used.push_back(named);
      }
  return used;
}

// A canvas is appended when all its children are done: if A shows B and B shows C, the order is C,
// B, A. In a cycle the link back to a canvas still on the path is skipped, so A and B showing each
// other give B, A when A comes first in the list.
std::vector<std::string> Compositor::drawOrder(const std::vector<std::string>& canvasIDs,
                                               const std::map<std::string, std::vector<std::string>>& used) {
  std::set<std::string> inLayout;
  for (const std::string& id : canvasIDs) inLayout.insert(idKey(id));
  std::vector<std::string> order;
  std::set<std::string> finished, onPath;
  // Depth first without recursion: a sender's layout may chain thousands of canvases.
  struct Frame {
    std::string key;
    const std::vector<std::string>* children;
    size_t next;
  };
  // Static so that the pointers kept in the stack frames stay valid.
  static const std::vector<std::string> kNone;
  for (const std::string& root : canvasIDs) {
    std::string rootKey = idKey(root);
    if (finished.count(rootKey) || onPath.count(rootKey)) continue;
    auto childrenOf = [&](const std::string& key) {
      auto found = used.find(key);
      return found != used.end() ? &found->second : &kNone;
    };
    std::vector<Frame> stack{{rootKey, childrenOf(rootKey), 0}};
    onPath.insert(rootKey);
    while (!stack.empty()) {
      // This reference dies when push_back grows the stack, so `next` is advanced before the push
      // and `top` is not touched after it.
      Frame& top = stack.back();
      if (top.next < top.children->size()) {
        std::string child = idKey((*top.children)[top.next++]);
        if (!inLayout.count(child) || finished.count(child) || onPath.count(child)) continue;
        onPath.insert(child);
        stack.push_back({child, childrenOf(child), 0});
        continue;
      }
      // The key lives in the stack's last frame, so it is used up before pop_back.
      onPath.erase(top.key);
      finished.insert(top.key);
      order.push_back(top.key);
      stack.pop_back();
    }
  }
  return order;
}

void Compositor::drawCanvases(const SourceEntries& entries, Context& context) {
  ++frame_;
  previews_.beginFrame();
  // A kept canvas leaves its blurred pictures unused; they go only after a while unused.
  std::erase_if(keptBlurs_, [&](const KeptBlur& kept) { return kept.frame + RenderLimits::kKeptBlurFrames <= frame_; });
  // What every pool and preview keeps, once a frame; past the cap, frame copies no preview draws
  // from go first.
  scratchUsed_ = scratchBytes();
  if (scratchUsed_ > scratchCap_) scratchUsed_ -= previews_.releaseIdleHeld();
  // The ageing of blurs and the recount above run even without a layout, so kept memory goes on
  // being released.
  if (!context.layout) return;
  // The first canvas of an id counts.
  std::map<std::string, const ScreenCanvas*> byKey;
  std::map<std::string, std::vector<std::string>> used;
  std::vector<std::string> ids;
  for (const ScreenCanvas& canvas : context.layout->canvases) {
    std::string key = idKey(canvas.id);
    if (byKey.count(key)) continue;
    byKey[key] = &canvas;
    // The keys are stored instead of the raw ids. Normalising them again in drawOrder changes
    // nothing, so its results can be looked up directly in byKey.
    ids.push_back(key);
    used[key] = canvasesUsed(canvas.id, canvasLists(canvas, entries));
  }
  for (const std::string& key : drawOrder(ids, used)) {
    const ScreenCanvas& canvas = *byKey.at(key);
    PoolRef& pool = pools_[key];
    // A side of 0 or less becomes 1, so that there is always a texture to draw.
    const int64_t w = std::max<int64_t>(canvas.size.width, 1), h = std::max<int64_t>(canvas.size.height, 1);
    // A new size means a new pool, whose empty drawnKey never equals a real key, so the canvas is
    // drawn in full.
    if (!pool || pool->width != w || pool->height != h) {
      pool = Pool::make(gpu_, w, h);
      if (!pool) {
        pools_.erase(key);
        // Drops the picture of an earlier pool as well, so that no other canvas finds one of the
        // wrong size. The reference `pool` is dead after the erase.
        context.drawn.erase(key);
        continue;
      }
    }
    drawCanvas(canvasLists(canvas, entries), canvas, *pool, context);
    settleScratch(*pool);
    // Stored before the next canvas is drawn, because that one may look this picture up through
    // drawnTexture.
    context.drawn[key] = pool->main;
  }
}

// Narrows each entry to the layers of one canvas and merges those that become equal. In a fade of
// 0.3 to 0.7 whose two looks agree on this canvas, one entry of weight 1 remains and no fade is
// needed here. An entry left without layers is kept, since its weight still counts.
std::vector<ResolvedEntry> Compositor::entriesForCanvas(const std::vector<ResolvedEntry>& entries,
                                                        std::string_view canvasID) {
  std::vector<ResolvedEntry> result;
  for (const ResolvedEntry& entry : entries) {
    std::vector<ResolvedLayer> layers;
    for (const ResolvedLayer& layer : entry.layers)
      if (textEqual(layer.layer.canvas, canvasID)) layers.push_back(layer);
    auto same = std::find_if(result.begin(), result.end(), [&](const ResolvedEntry& e) { return e.layers == layers; });
    if (same != result.end()) {
      same->weight += entry.weight;
      continue;
    }
    ResolvedEntry narrowed;
    narrowed.layers = std::move(layers);
    narrowed.weight = entry.weight;
    narrowed.current = false;
    result.push_back(std::move(narrowed));
  }
  return result;
}

// Writes down what decides an item's pixels. The texture's version is part of it, so a picture
// redrawn in place under the same id changes the key. A new Item field that affects drawing must
// be added here, or drawCanvas will keep an outdated picture.
void Compositor::appendKey(std::string& key, const Item& item) {
  appendBytes(key, item.vertices);
  appendBytes(key, item.uniforms);
  appendBytes(key, item.texture ? item.texture->id() : 0u);
  appendBytes(key, item.texture ? item.texture->version() : uint64_t(0));
  appendBytes(key, item.blend);
  appendBytes(key, item.scissor);
  appendBytes(key, item.blur);
}

// Brings the pool's picture up to date. `from`, when given, is another picture of the canvas that
// may differ by a few items; it serves as a starting point, and the areas where the two differ are
// reported to the previews.
void Compositor::drawCanvas(const std::vector<const std::vector<ResolvedEntry>*>& lists, const ScreenCanvas& canvas,
                            Pool& pool, Context& context, const Pool* from) {
  struct Plan {
    std::vector<std::vector<Draw>> draws;
    std::vector<double> weights;
  };
  std::vector<Plan> plans;
  for (const auto* list : lists) {
    std::vector<ResolvedEntry> entries = entriesForCanvas(*list, canvas.id);
    if (std::all_of(entries.begin(), entries.end(), [](const ResolvedEntry& e) { return e.layers.empty(); })) continue;
    Plan plan;
    for (const ResolvedEntry& entry : entries) {
      std::vector<Item> items;
      for (const ResolvedLayer& layer : entry.layers)
        if (auto item = makeItem(layer, canvas, context, true)) items.push_back(std::move(*item));
      plan.draws.push_back({Draw::ofItems(std::move(items))});
      plan.weights.push_back(entry.weight);
    }
    plans.push_back(std::move(plan));
  }

  // The background laid over opaque black.
  const ScreenColor& c = canvas.background;
  const double a = clampUnit(c.a);
  // Red 1 at alpha 0.5 becomes (0.5, 0, 0, 1).
  const Float4 background{float(clampUnit(c.r) * a), float(clampUnit(c.g) * a), float(clampUnit(c.b) * a), 1};
  std::string key;
  appendBytes(key, background);
  for (const Plan& plan : plans) {
    key += '|';
    for (size_t i = 0; i < plan.draws.size(); ++i) {
      appendBytes(key, plan.weights[i]);
      for (const Draw& draw : plan.draws[i]) {
        appendBytes(key, draw.kind);
        appendBytes(key, draw.opacity);
        for (const Item& item : draw.items) appendKey(key, item);
      }
    }
  }
  auto noteDifference = [&](const std::optional<std::vector<PixelRect>>& areas) {
    if (areas)
      previews_.noteDifference(from->main->id(), from->main->version(), pool.main->id(), pool.main->version(), *areas);
  };
  // The version test catches a texture drawn into since the key was stored. Even when nothing is
  // redrawn the difference is noted, because `from` may have a new version.
  if (key == pool.drawnKey && pool.main->version() == pool.drawnVersion) {
    if (from) noteDifference(differenceFrom(*from, pool.drawnEntries, background, pool));
    return;
  }
  // What each entry draws, for variants of this picture.
  std::vector<std::vector<Pool::DrawnEntry>> shape;
  for (const Plan& plan : plans) {
    auto& entries = shape.emplace_back();
    for (size_t i = 0; i < plan.draws.size(); ++i) {
      Pool::DrawnEntry& entry = entries.emplace_back();
      entry.weight = plan.weights[i];
      for (const Draw& draw : plan.draws[i])
        for (const Item& item : draw.items) {
          std::string itemKey;
          appendKey(itemKey, item);
          entry.items.emplace_back(std::move(itemKey), item.scissor);
        }
    }
  }
  const auto areas = from ? differenceFrom(*from, shape, background, pool) : std::nullopt;

  // One look of plain items: the picture a variant may start from.
  const std::vector<Item>* items = nullptr;
  if (plans.size() == 1 && plans[0].draws.size() == 1 && plans[0].draws[0].size() == 1 &&
      plans[0].draws[0][0].kind == Draw::Kind::items)
    items = &plans[0].draws[0][0].items;
  // Emptied before drawing so that a picture made any other way than from one plain list of items
  // is refused as a start by drawFromPicture.
  pool.drawnItems.clear();
  // Tried from cheapest to dearest: copy and repair, then a fade over the other picture, then
  // everything anew. Each route may decline and leave the work to the next.
  bool drawn = items && from && drawFromPicture(*items, background, *from, pool);
  if (!drawn && areas && plans.size() == 1 && plans[0].draws.size() > 1)
    drawn = drawCrossfadeOver(plans[0].draws, plans[0].weights, *from, *areas, background, pool);
  if (!drawn) {
    // Without a list no encode would run, so the background has to be cleared here. Otherwise the
    // first list brings the background and later ones are laid over it.
    if (plans.empty()) gpu_.beginPass(*pool.main, background);
    for (size_t i = 0; i < plans.size(); ++i)
      encode(plans[i].draws, plans[i].weights, pool, i == 0 ? std::optional<Float4>(background) : std::nullopt);
  }
  if (items) {
    for (const Item& item : *items) {
      std::string itemKey;
      appendKey(itemKey, item);
      pool.drawnItems.emplace_back(std::move(itemKey), item.scissor);
    }
    pool.drawnItemsVersion = pool.main->version();
  }
  // The record is written after drawing so that drawnVersion names the picture just made;
  // noteDifference needs that version too and therefore comes last.
  pool.drawnBackground = background;
  pool.drawnEntries = std::move(shape);
  pool.drawnKey = std::move(key);
  pool.drawnVersion = pool.main->version();
  if (from) noteDifference(areas);
}

std::optional<std::vector<PixelRect>> Compositor::differenceFrom(const Pool& from,
                                                                 const std::vector<std::vector<Pool::DrawnEntry>>& ours,
                                                                 Float4 background, const Pool& pool) {
  // The record of `from` describes its texture only while the versions agree. Nothing is returned
  // when the difference cannot be told, which is not the same as an empty list: that means equal
  // pictures.
  if (from.drawnVersion != from.main->version() || from.drawnBackground != background ||
      from.drawnEntries.size() != ours.size() || from.width != pool.width || from.height != pool.height)
    return std::nullopt;
  // Each of our entries must be the same entry of `from` with some items left out (one entry may
  // stand for all of them: equal lists are merged); only the left-out items' pixels differ.
  std::vector<PixelRect> left;
  for (size_t p = 0; p < ours.size(); ++p) {
    const auto& theirs = from.drawnEntries[p];
    if (ours[p].size() != theirs.size() && ours[p].size() != 1) return std::nullopt;
    for (size_t e = 0; e < theirs.size(); ++e) {
      const Pool::DrawnEntry& mine = ours[p].size() == theirs.size() ? ours[p][e] : ours[p][0];
      // One merged entry standing for several has their summed weight, so weights are compared
      // only when the entries pair up.
      if (ours[p].size() == theirs.size() && mine.weight != theirs[e].weight) return std::nullopt;
      // Walks their items once, matching ours in order. From A, B, C to A, C only B's area is left
      // over; C, A fails, because A is still unmatched when the walk ends.
      size_t next = 0;
      for (const auto& [itemKey, scissor] : theirs[e].items) {
        if (next < mine.items.size() && mine.items[next].first == itemKey) {
          ++next;
          continue;
        }
        left.push_back(scissor);
      }
      if (next != mine.items.size()) return std::nullopt;
    }
  }
  return disjointWithin(left, pool.width, pool.height);
}

// Draws each item where its scissor, the pool and the area meet: a scissor from 10 to 60 and an
// area from 40 to 140 leave 40 to 60. It needs an open pass and ignores blur, so drawFromPicture
// turns down blurred items that touch an area.
void Compositor::drawItemsWithin(std::span<const Item> items, PixelRect area, const Pool& pool) {
  for (const Item& item : items) {
    const PixelRect clipped = within(item.scissor, pool.width, pool.height);
    const int left = std::max(clipped.x, area.x), top = std::max(clipped.y, area.y);
    const int right = std::min(clipped.x + clipped.width, area.x + area.width);
    const int bottom = std::min(clipped.y + clipped.height, area.y + area.height);
    if (right <= left || bottom <= top) continue;
    drawQuad(item.vertices, item.uniforms, item.texture.get(), item.blend,
             PixelRect{left, top, right - left, bottom - top}, pool.width, pool.height);
  }
}

bool Compositor::drawFromPicture(const std::vector<Item>& items, Float4 background, const Pool& from, Pool& pool) {
  if (from.drawnItems.empty() || from.drawnItemsVersion != from.main->version() || from.drawnBackground != background ||
      from.width != pool.width || from.height != pool.height)
    return false;
  // `items` must be the picture's items with some left out, in the same order; the pixels of those
  // left out are the only ones that differ.
  std::vector<PixelRect> left;
  size_t next = 0;
  std::string itemKey;
  for (const auto& [drawnKey, scissor] : from.drawnItems) {
    if (next < items.size()) {
      itemKey.clear();
      appendKey(itemKey, items[next]);
      if (itemKey == drawnKey) {
        ++next;
        continue;
      }
    }
    left.push_back(scissor);
  }
  if (next != items.size()) return false;
  const std::vector<PixelRect> areas = disjointWithin(left, pool.width, pool.height);
  for (const Item& item : items)
    for (const PixelRect& area : areas)
      if (item.blur >= 0.5 && overlap(item.scissor, area)) return false;
  // Copies the whole picture, then clears and repaints just the areas of the missing items, with
  // the remaining items in their usual order. A false answer, even after the copy, makes
  // drawCanvas draw everything again.
  if (!gpu_.copyTexture(*from.main, *pool.main)) return false;
  if (areas.empty()) return true;
  if (!gpu_.beginPass(*pool.main)) return false;
  for (const PixelRect& area : areas) {
    gpu_.clear(area, background);
    drawItemsWithin(items, area, pool);
  }
  return true;
}

// --- Drawing ---------------------------------------------------------------------------------

void Compositor::drawFullQuad(const GPUTexture& source, int width, int height, float opacity, ScreenLayer::Blend blend,
                              PixelRect scissor) {
  // A picture the target's size is laid texel for texel: the same pixels as a filtered draw at
  // texel centres, for a quarter of the reads.
  if (blend == ScreenLayer::Blend::normal && source.width() == width && source.height() == height) {
    const PixelRect inside = within(scissor, width, height);
    if (inside.width < 1 || inside.height < 1) return;
    // When this direct route declines, the filtered quad below does the work.
    if (gpu_.drawPicture(source, opacity, GPUBlend::normal, inside)) return;
  }
  LayerUniforms uniforms{};
  uniforms[25] = {opacity, 0, 0, 0};
  drawQuad(quadVertices({{{0, 0}, {double(width), 0}, {0, double(height)}, {double(width), double(height)}}},
                        {{{0, 0}, {1, 0}, {0, 1}, {1, 1}}}),
           uniforms, &source, blend, scissor, width, height);
}

bool Compositor::sameItem(const Item& a, const Item& b) {
  return a.vertices == b.vertices && a.uniforms == b.uniforms && a.texture == b.texture && a.blend == b.blend &&
         a.scissor == b.scissor && a.blur == b.blur;
}

// Plain draws go straight to the target. Any other kind is first composed in the pool's group
// texture and then laid down with one opacity, so overlapping items do not show through each other
// as they would if each were faded alone.
void Compositor::drawDraws(std::span<const Draw> draws, GPUTexture& target, Pool& pool) {
  for (const Draw& draw : draws) {
    if (draw.kind == Draw::Kind::items) {
      drawItems(draw.items, target, pool);
      continue;
    }
    if (!pool.group) {
      pool.group = makeScratch(pool.width, pool.height);
      if (!pool.group) continue;
    }
    if (!gpu_.beginPass(*pool.group, Float4{0, 0, 0, 0})) continue;
    drawItems(draw.items, *pool.group, pool);
    // Composing the group bound another target, so the pass on the real one is opened again,
    // without a clear that would lose earlier draws.
    if (!gpu_.beginPass(target)) continue;
    drawFullQuad(*pool.group, target.width(), target.height(), float(draw.opacity), ScreenLayer::Blend::normal,
                 PixelRect{0, 0, target.width(), target.height()});
  }
}

// True only if the item replaces every pixel of the target, so that whatever lies below may be
// skipped. Each condition that cannot be confirmed answers false, which costs time but no
// correctness.
bool Compositor::coversOpaquely(const Item& item, int width, int height) {
  if (item.blur >= 0.5 || item.blend != ScreenLayer::Blend::normal) return false;
  const LayerUniforms& u = item.uniforms;
  if (u[25][0] != 1 || u[26][2] != 0) return false;  // opacity, effect count
  const float mode = u[25][2];
  if (mode == 0 ? !(item.texture && item.texture->opaque()) : mode != 1 || u[0][3] < 1) return false;
  const PixelRect& s = item.scissor;
  // Summed in 64 bits, so that a very large scissor cannot overflow.
  if (s.x > 0 || s.y > 0 || int64_t(s.x) + s.width < width || int64_t(s.y) + s.height < height) return false;
  const auto& v = item.vertices;  // top left, top right, bottom left, bottom right
  // Accepts only upright rectangles, as the bounds below say nothing about a rotated quad's
  // corners. A mirrored quad passes, hence the minimum and maximum.
  if (v[0][0] != v[2][0] || v[1][0] != v[3][0] || v[0][1] != v[1][1] || v[2][1] != v[3][1]) return false;
  const float left = std::min(v[0][0], v[1][0]), right = std::max(v[0][0], v[1][0]);
  const float top = std::min(v[0][1], v[2][1]), bottom = std::max(v[0][1], v[2][1]);
  return left <= 0 && top <= 0 && right >= float(width) && bottom >= float(height);
}

void Compositor::drawOnClear(const std::vector<Draw>& draws, GPUTexture& target, Pool& pool, Float4 clearTo) {
  const int width = target.width(), height = target.height();
  if (!draws.empty() && draws[0].kind == Draw::Kind::items) {
    const std::vector<Item>& items = draws[0].items;
    // Searches from the top down for a covering item. If B covers in A, B, C, then A and the clear
    // are skipped, B is drawn without blending and C follows.
    for (size_t i = items.size(); i-- > 0;) {
      if (!coversOpaquely(items[i], width, height)) continue;
      // Drawn normally it would give its own pixels exactly: blending adds nothing to them.
      std::span<const Item> rest = std::span<const Item>(items).subspan(i + 1);
      // Only the unbroken run of normally blended items can be composed apart from the picture
      // below; other blends depend on the pixels already there.
      size_t run = 0;
      while (run < rest.size() && rest[run].blend == ScreenLayer::Blend::normal) ++run;
      if (run > 0 && drawUnderKept(items[i], rest.first(run), target, pool)) {
        rest = rest.subspan(run);
      } else {
        if (!gpu_.beginPass(target)) return;
        gpu_.drawLayer(items[i].vertices, items[i].uniforms, items[i].texture.get(), std::nullopt,
                       PixelRect{0, 0, width, height});
      }
      drawItems(rest, target, pool);
      drawDraws(std::span<const Draw>(draws).subspan(1), target, pool);
      return;
    }
  }
  if (!gpu_.beginPass(target, clearTo)) return;
  drawDraws(draws, target, pool);
}

// Serves a changing picture under unchanged items, such as a video below a caption. The first call
// with a set of items only remembers its key, the second composes them into `over`, and later ones
// reuse that texture. This way items that change each time never pay for the extra texture. On
// false the caller draws the items itself.
bool Compositor::drawUnderKept(const Item& under, std::span<const Item> over, GPUTexture& target, Pool& pool) {
  const int width = target.width(), height = target.height();
  // Only a texture's program lays a picture over itself.
  if (under.uniforms[25][2] != 0 || !under.texture || width != pool.width || height != pool.height) return false;
  std::string key;
  for (const Item& item : over) appendKey(key, item);
  const bool kept = pool.over && key == pool.overKey && pool.over->version() == pool.overVersion;
  const bool steady = key == pool.lastOverKey;
  pool.lastOverKey = key;
  if (!kept && !steady) return false;
  if (!kept) {
    // The cap is asked only for a new texture; redrawing the existing one takes no more memory.
    if (!pool.over && scratchFits(pool.width, pool.height)) pool.over = makeScratch(pool.width, pool.height);
    if (!pool.over || !gpu_.beginPass(*pool.over, Float4{0, 0, 0, 0})) return false;
    drawItems(over, *pool.over, pool);
    pool.overKey = std::move(key);
    pool.overVersion = pool.over->version();
  }
  if (!gpu_.beginPass(target)) return false;
  gpu_.drawLayerUnder(under.vertices, under.uniforms, *under.texture, *pool.over, std::nullopt,
                      PixelRect{0, 0, width, height});
  return true;
}

void Compositor::drawItems(std::span<const Item> items, GPUTexture& target, Pool& pool) {
  bool passOpen = false;
  for (const Item& item : items) {
    if (item.blur >= 0.5) {
      passOpen = false;  // the blur binds its own targets
      drawBlurred(item, target, pool);
      continue;
    }
    // Neighbouring plain items share one pass. If it cannot be opened the item is skipped and the
    // next one tries again.
    if (!passOpen) passOpen = gpu_.beginPass(target);
    if (!passOpen) continue;
    drawItem(item, target.width(), target.height());
  }
}

// --- Pruning ---------------------------------------------------------------------------------

void Compositor::prune(const std::vector<std::string>& canvasIDs, const std::vector<std::string>& outputIDs) {
  std::set<std::string> canvases, outputs;
  for (const auto& id : canvasIDs) canvases.insert(idKey(id));
  for (const auto& id : outputIDs) outputs.insert(idKey(id));
  auto keep = [](auto& map, auto&& wanted) {
    for (auto it = map.begin(); it != map.end();) it = wanted(it->first) ? std::next(it) : map.erase(it);
  };
  keep(pools_, [&](const std::string& key) { return canvases.count(key) > 0; });
  // A variant's key is the canvas key, '>' and the output key, as in "main>left"; it stays only
  // while both parts are still wanted.
  keep(variantPools_, [&](const std::string& key) {
    const size_t cut = key.find('>');
    if (cut == std::string::npos || cut == 0 || cut + 1 == key.size()) return false;
    return canvases.count(key.substr(0, cut)) > 0 && outputs.count(key.substr(cut + 1)) > 0;
  });
  auto inOutputs = [&](const std::string& key) { return outputs.count(key) > 0; };
  keep(fillPools_, inOutputs);
  keep(rasters_, inOutputs);
  keep(rasterSources_, inOutputs);
  previews_.prune(outputs);
  shown_.prune(outputs);
}

}  // namespace tarvel
