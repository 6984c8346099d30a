#include "render/Crossfades.hpp"

#include <algorithm>
#include <string>

#include "render/Compositor.hpp"
#include "render/PixelAreas.hpp"

namespace tarvel {

void Crossfade::forgetKeptLooks() {
  looks.clear();
  spareLooks.clear();
  lastLookKeys.clear();
}

void Compositor::encode(const std::vector<std::vector<Draw>>& draws, const std::vector<double>& weights, Pool& pool,
                        std::optional<Float4> clearTo) {
  auto clearMain = [&] {
    if (clearTo) gpu_.beginPass(*pool.main, *clearTo);
  };
  const size_t n = std::min(draws.size(), weights.size());
  if (n == 0) {
    clearMain();
    return;
  }
  // The mix lays entry k over the mix of those before it at weight_k / (sum of weights so far): an
  // entry at weight 0 changes nothing, and the first entry with weight covers every one before it
  // (canvas pictures are opaque). With no weight at all the first entry shows.
  std::vector<size_t> live;
  for (size_t i = 0; i < n; ++i)
    if (weights[i] > 0) live.push_back(i);
  if (live.empty()) live.push_back(0);
  if (live.size() == 1) {
    pool.crossfade.forgetKeptLooks();
    if (clearTo)
      drawOnClear(draws[live[0]], *pool.main, pool, *clearTo);
    else
      drawDraws(draws[live[0]], *pool.main, pool);
    return;
  }
  // Items that every entry starts with are drawn once, on the canvas itself.
  size_t shared = 0;
  const bool allItems = std::all_of(
      live.begin(), live.end(), [&](size_t i) { return !draws[i].empty() && draws[i][0].kind == Draw::Kind::items; });
  if (allItems) {
    const auto& first = draws[live[0]][0].items;
    while (shared < first.size() && std::all_of(live.begin() + 1, live.end(), [&](size_t i) {
             const auto& items = draws[i][0].items;
             return shared < items.size() && sameItem(items[shared], first[shared]);
           }))
      ++shared;
  }
  // What each entry draws after the shared items.
  std::vector<std::vector<Draw>> rest(live.size());
  for (size_t k = 0; k < live.size(); ++k) {
    rest[k] = draws[live[k]];
    if (shared > 0) {
      auto& items = rest[k][0].items;
      items.erase(items.begin(), items.begin() + ptrdiff_t(shared));
    }
  }
  // Items that every entry ends with, laid normally, are drawn once over the mix: a picture laid
  // over a mix of pictures is the same mix of it laid over each (it adds its own colour and scales
  // what lies under it by one minus its alpha). A layer moving from one look to the next (an eased
  // colour or effect) is such an item in both looks, and the looks under it then hold still.
  std::vector<Item> tail;
  const bool allEndInItems = std::all_of(rest.begin(), rest.end(), [](const std::vector<Draw>& r) {
    return !r.empty() && r.back().kind == Draw::Kind::items;
  });
  if (allEndInItems) {
    const auto& first = rest[0].back().items;
    size_t count = 0;
    while (count < first.size() && first[first.size() - 1 - count].blend == ScreenLayer::Blend::normal &&
           std::all_of(rest.begin() + 1, rest.end(), [&](const std::vector<Draw>& r) {
             const auto& items = r.back().items;
             return count < items.size() && sameItem(items[items.size() - 1 - count], first[first.size() - 1 - count]);
           }))
      ++count;
    if (count > 0) {
      tail.assign(first.end() - ptrdiff_t(count), first.end());
      for (auto& r : rest) r.back().items.resize(r.back().items.size() - count);
    }
  }
  // The pixels that may change: outside them every entry shows the same picture, and laying it over
  // itself leaves it as it is. The main texture differs from the first entry's picture in them and
  // under the tail.
  std::vector<PixelRect> changing;
  const PixelRect whole{0, 0, pool.width, pool.height};
  for (const auto& r : rest)
    for (const Draw& draw : r) {
      if (draw.kind == Draw::Kind::group) {
        changing.push_back(whole);
        continue;
      }
      for (const Item& item : draw.items) changing.push_back(item.scissor);
    }
  const std::vector<PixelRect> changed = disjointWithin(changing, pool.width, pool.height);
  for (const Item& item : tail) changing.push_back(item.scissor);
  const std::vector<PixelRect> touched = tail.empty() ? changed : disjointWithin(changing, pool.width, pool.height);

  // What each look draws without the tail, for keeping it whole (only looks drawn from a clear are
  // pictures of their own).
  std::vector<std::vector<Draw>> looks;
  std::vector<std::string> lookKeys;
  if (clearTo) {
    for (size_t k = 0; k < live.size(); ++k) {
      std::vector<Draw> look = draws[live[k]];
      if (!tail.empty()) look.back().items.resize(look.back().items.size() - tail.size());
      std::string key;
      appendBytes(key, *clearTo);
      for (const Draw& draw : look) {
        appendBytes(key, draw.kind);
        appendBytes(key, draw.opacity);
        for (const Item& item : draw.items) appendKey(key, item);
      }
      lookKeys.push_back(std::move(key));
      looks.push_back(std::move(look));
    }
  }
  // However this crossfade is drawn, the next one knows its looks, and looks it no longer shows go.
  struct AtEnd {
    Pool& pool;
    std::vector<std::string>& keys;
    ~AtEnd() {
      std::erase_if(pool.crossfade.looks, [&](Crossfade::KeptLook& look) {
        if (std::find(keys.begin(), keys.end(), look.key) != keys.end()) return false;
        if (look.texture) pool.crossfade.spareLooks.push_back(std::move(look.texture));
        return true;
      });
      if (pool.crossfade.spareLooks.size() > keys.size()) pool.crossfade.spareLooks.resize(keys.size());
      pool.crossfade.lastLookKeys = std::move(keys);
    }
  } atEnd{pool, lookKeys};

  if (clearTo && mixKeptLooks(looks, weights, live, lookKeys, changed, pool, *clearTo)) {
    drawItems(tail, *pool.main, pool);
    pool.crossfade.mixedKey = lookKeys[0];
    pool.crossfade.mixedAreas = touched;
    pool.crossfade.mixedVersion = pool.main->version();
    pool.crossfade.restoreKey.clear();
    return;
  }
  // Set again below when this crossfade ends on a kept base.
  std::string restoreKey = std::move(pool.crossfade.restoreKey);
  pool.crossfade.restoreKey.clear();
  bool onKeptBase = false;
  if (shared == 0) clearMain();
  if (shared > 0) {
    std::vector<Item> common(draws[live[0]][0].items.begin(), draws[live[0]][0].items.begin() + ptrdiff_t(shared));
    // The base (the cleared main texture and the shared items) is copied when it is kept.
    std::string baseKey;
    if (clearTo) {
      appendBytes(baseKey, *clearTo);
      for (const Item& item : common) appendKey(baseKey, item);
    }
    const bool kept = clearTo && pool.crossfade.base && baseKey == pool.crossfade.baseKey &&
                      pool.crossfade.base->version() == pool.crossfade.baseVersion;
    if (kept && restoreKey == baseKey && pool.main->version() == pool.crossfade.restoreVersion) {
      onKeptBase = true;
      for (const PixelRect& rect : pool.crossfade.restoreAreas)
        if (!gpu_.copyTexture(*pool.crossfade.base, *pool.main, rect)) onKeptBase = false;
    }
    if (!onKeptBase && kept) onKeptBase = gpu_.copyTexture(*pool.crossfade.base, *pool.main);
    if (!onKeptBase) {
      clearMain();
      drawItems(common, *pool.main, pool);
      if (clearTo && baseKey == pool.crossfade.lastBaseKey) {
        if (!pool.crossfade.base && scratchFits(pool.width, pool.height))
          pool.crossfade.base = makeScratch(pool.width, pool.height);
        if (pool.crossfade.base && gpu_.copyTexture(*pool.main, *pool.crossfade.base)) {
          pool.crossfade.baseKey = baseKey;
          pool.crossfade.baseVersion = pool.crossfade.base->version();
          onKeptBase = true;
        }
      }
    }
    if (clearTo) pool.crossfade.lastBaseKey = std::move(baseKey);
  }
  // What the main texture holds at the end, when it is the kept base with `touched` drawn over.
  auto endWithTail = [&] {
    drawItems(tail, *pool.main, pool);
    if (!onKeptBase) return;
    pool.crossfade.restoreKey = pool.crossfade.baseKey;
    pool.crossfade.restoreAreas = touched;
    pool.crossfade.restoreVersion = pool.main->version();
  };
  if (changed.empty()) {
    endWithTail();
    return;
  }

  // Entries after the first start from a copy of the changing pixels; the first draws on the canvas.
  for (size_t k = 1; k < live.size(); ++k) {
    if (pool.crossfade.entries.size() < k) {
      auto texture = makeScratch(pool.width, pool.height);
      if (!texture) return;
      pool.crossfade.entries.push_back(std::move(texture));
    }
    GPUTexture& entry = *pool.crossfade.entries[k - 1];
    for (const PixelRect& rect : changed)
      if (!gpu_.copyTexture(*pool.main, entry, rect)) return;
    drawDraws(rest[k], entry, pool);
  }
  drawDraws(rest[0], *pool.main, pool);
  if (!gpu_.beginPass(*pool.main)) return;
  double sum = weights[live[0]];
  for (size_t k = 1; k < live.size(); ++k) {
    sum += weights[live[k]];
    const double a = sum > 0 ? weights[live[k]] / sum : 0;
    for (const PixelRect& rect : changed)
      drawFullQuad(*pool.crossfade.entries[k - 1], pool.width, pool.height, float(a), ScreenLayer::Blend::normal, rect);
  }
  endWithTail();
}

bool Compositor::mixKeptLooks(const std::vector<std::vector<Draw>>& looks, const std::vector<double>& weights,
                              const std::vector<size_t>& live, const std::vector<std::string>& lookKeys,
                              const std::vector<PixelRect>& changed, Pool& pool, Float4 clearTo) {
  if (lookKeys.size() != live.size() || looks.size() != live.size()) return false;
  auto keptOf = [&](const std::string& key) -> Crossfade::KeptLook* {
    for (Crossfade::KeptLook& look : pool.crossfade.looks)
      if (look.key == key && look.texture && look.texture->version() == look.version) return &look;
    return nullptr;
  };
  auto shownLast = [&](const std::string& key) {
    return std::find(pool.crossfade.lastLookKeys.begin(), pool.crossfade.lastLookKeys.end(), key) !=
           pool.crossfade.lastLookKeys.end();
  };
  // A look is kept once it holds still: from the second crossfade frame that shows it unchanged.
  for (const std::string& key : lookKeys)
    if (!keptOf(key) && !shownLast(key)) return false;

  // Textures of looks gone (or drawn over) are drawn into again before any new one is made.
  std::vector<GPUTextureRef>& spare = pool.crossfade.spareLooks;
  std::erase_if(pool.crossfade.looks, [&](Crossfade::KeptLook& look) {
    const bool current = std::find(lookKeys.begin(), lookKeys.end(), look.key) != lookKeys.end();
    if (current && look.texture && look.texture->version() == look.version) return false;
    if (look.texture) spare.push_back(std::move(look.texture));
    return true;
  });
  std::erase_if(spare, [&](const GPUTextureRef& texture) {
    return !texture || texture->width() != pool.width || texture->height() != pool.height;
  });
  const int64_t bytes = int64_t(pool.width) * pool.height * 4;
  std::vector<GPUTextureRef> pictures;
  for (size_t k = 0; k < live.size(); ++k) {
    if (Crossfade::KeptLook* kept = keptOf(lookKeys[k])) {
      pictures.push_back(kept->texture);
      continue;
    }
    GPUTextureRef texture;
    if (!spare.empty()) {
      texture = std::move(spare.back());
      spare.pop_back();
    } else {
      if (keptLookBytes() + bytes > keptLookCap_) {
        ++keptLooksRefused_;
        return false;
      }
      if (!scratchFits(pool.width, pool.height)) return false;
      texture = makeScratch(pool.width, pool.height);
      if (!texture) return false;
    }
    drawOnClear(looks[k], *texture, pool, clearTo);
    pool.crossfade.looks.push_back({lookKeys[k], texture, texture->version()});
    pictures.push_back(std::move(texture));
  }

  // The main texture shows the first look; where the last mix left it as it was, only the areas
  // that mix changed are laid again.
  GPUTexture& main = *pool.main;
  bool laid = pool.crossfade.mixedKey == lookKeys[0] && pool.crossfade.mixedVersion == main.version();
  for (const PixelRect& rect : pool.crossfade.mixedAreas) {
    if (!laid) break;
    laid = gpu_.copyTexture(*pictures[0], main, rect);
  }
  if (!laid && !gpu_.copyTexture(*pictures[0], main)) return false;
  if (!changed.empty()) {
    if (!gpu_.beginPass(main)) return false;
    double sum = weights[live[0]];
    for (size_t k = 1; k < live.size(); ++k) {
      sum += weights[live[k]];
      const double a = sum > 0 ? weights[live[k]] / sum : 0;
      for (const PixelRect& rect : changed)
        drawFullQuad(*pictures[k], pool.width, pool.height, float(a), ScreenLayer::Blend::normal, rect);
    }
  }
  return true;
}

int64_t Compositor::keptLookBytes() const {
  int64_t bytes = 0;
  for (const auto* pools : {&pools_, &variantPools_})
    for (const auto& [key, pool] : *pools) {
      for (const Crossfade::KeptLook& look : pool->crossfade.looks)
        if (look.texture) bytes += int64_t(look.texture->width()) * look.texture->height() * 4;
      for (const GPUTextureRef& texture : pool->crossfade.spareLooks)
        if (texture) bytes += int64_t(texture->width()) * texture->height() * 4;
    }
  return bytes;
}

bool Compositor::drawCrossfadeOver(const std::vector<std::vector<Draw>>& draws, const std::vector<double>& weights,
                                   const Pool& from, const std::vector<PixelRect>& areas, Float4 background,
                                   Pool& pool) {
  // The entries as encode mixes them.
  std::vector<size_t> live;
  for (size_t i = 0; i < std::min(draws.size(), weights.size()); ++i)
    if (weights[i] > 0) live.push_back(i);
  if (live.empty()) live.push_back(0);
  // Plain items only, and no blurred one cut by an area (clipped, its blur would read cleared
  // pixels instead of its own).
  for (size_t k : live)
    for (const Draw& draw : draws[k]) {
      if (draw.kind != Draw::Kind::items) return false;
      for (const Item& item : draw.items)
        for (const PixelRect& area : areas)
          if (item.blur >= 0.5 && overlap(item.scissor, area)) return false;
    }
  while (pool.crossfade.entries.size() + 1 < live.size()) {
    auto texture = makeScratch(pool.width, pool.height);
    if (!texture) return false;
    pool.crossfade.entries.push_back(std::move(texture));
  }
  if (!gpu_.copyTexture(*from.main, *pool.main)) return false;
  // Looks kept for this pool's own crossfade are not needed while it is drawn from the canvas.
  pool.crossfade.forgetKeptLooks();
  // Each look on the cleared background inside the areas, then mixed there as encode mixes.
  auto drawLook = [&](size_t k, GPUTexture& target) {
    if (!gpu_.beginPass(target)) return false;
    for (const PixelRect& area : areas) {
      gpu_.clear(area, background);
      for (const Draw& draw : draws[live[k]]) drawItemsWithin(draw.items, area, pool);
    }
    return true;
  };
  for (size_t k = 1; k < live.size(); ++k)
    if (!drawLook(k, *pool.crossfade.entries[k - 1])) return false;
  if (!drawLook(0, *pool.main) || !gpu_.beginPass(*pool.main)) return false;
  double sum = weights[live[0]];
  for (size_t k = 1; k < live.size(); ++k) {
    sum += weights[live[k]];
    const double a = weights[live[k]] / sum;
    for (const PixelRect& area : areas)
      drawFullQuad(*pool.crossfade.entries[k - 1], pool.width, pool.height, float(a), ScreenLayer::Blend::normal, area);
  }
  return true;
}

}  // namespace tarvel
