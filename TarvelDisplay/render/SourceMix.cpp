/*
 * Turns a sequence of looks into weighted lists of layers, with changes to matching layers blended
 * in place. Applying a look first samples the running mix at that time, then makes the sample the
 * new starting point, so an interrupted fade continues from what was visible. Layers are matched
 * by id and then by content: a match keeps its start time and, when there is a fade, gets an ease
 * between its two states. Sampling changes nothing, so outgoing entries and eases stay stored
 * until the next look replaces them.
 */
#include "render/SourceMix.hpp"

#include <algorithm>
#include <cmath>

#include "model/Text.hpp"

namespace tarvel {

namespace {

// Non-current entries at or below this weight are not drawn; it bounds the groups a burst of look
// changes can leave behind.
constexpr double kVisibleWeight = 0.0005;
// With the current entry added, a frame gets at most four entries.
constexpr size_t kMostOutgoing = 3;

double lerp(double a, double b, double p) {
  return a + (b - a) * p;
}

ScreenColor lerp(const ScreenColor& a, const ScreenColor& b, double p) {
  return {lerp(a.r, b.r, p), lerp(a.g, b.g, p), lerp(a.b, b.b, p), lerp(a.a, b.a, p)};
}

// Colour and box are left out because Ease::layer moves them in place; a difference in anything
// compared here makes the layer crossfade instead.
bool sameTextStyle(const ScreenText& a, const ScreenText& b) {
  return sameTexts(a.lines, b.lines) && sameText(a.font, b.font) && a.size == b.size && a.weight == b.weight &&
         a.align == b.align && a.vertical == b.vertical && a.padding == b.padding &&
         a.letterSpacing == b.letterSpacing && a.outline == b.outline;
}

}  // namespace

bool ResolvedLayer::operator==(const ResolvedLayer& other) const {
  return layer == other.layer && source == other.source && since == other.since && backed == other.backed;
}

bool ResolvedEntry::operator==(const ResolvedEntry& other) const {
  return layers == other.layers && weight == other.weight && current == other.current && idle == other.idle;
}

// A length that is zero, negative or NaN counts as a finished fade. Otherwise time is clamped to
// the fade and smoothed: with start 10, length 2 and t 10.5, x is 0.25 and the result 0.15625.
double SourceMix::progress(double t) const {
  if (!(fadeLength > 0)) return 1;
  double x = (t - fadeStart) / fadeLength;
  if (std::isnan(x)) x = 0;
  x = std::clamp(x, 0.0, 1.0);
  return x * x * (3 - 2 * x);
}

std::vector<ResolvedEntry> SourceMix::entries(double t) const {
  const double p = progress(t);
  std::optional<ResolvedEntry> current;
  if (look) {
    current.emplace();
    current->layers.reserve(look->layers.size());
    for (const ScreenLayer& layer : look->layers) {
      const std::string key = nfc(layer.id);
      ResolvedLayer resolved;
      // Eases outlive the fade; from then on p is 1, which gives the new look's values.
      auto ease = eased.find(key);
      resolved.layer = ease != eased.end() ? ease->second.layer(p) : layer;
      resolved.source = source;
      auto came = since.find(key);
      resolved.since = came != since.end() ? came->second : fadeStart;
      current->layers.push_back(std::move(resolved));
    }
    if (look->idle) current->idle = *look->idle;
  }

  std::vector<ResolvedEntry> result;
  if (p < 1 && !outgoing.empty()) {
    for (const ResolvedEntry& old : outgoing) {
      ResolvedEntry entry;
      // Stored weights sum to 1, so with the current entry's p the total is 1 before faint entries
      // are dropped: 0.75 and 0.25 at p 0.5 give 0.375 and 0.125, beside 0.5 for the current one.
      entry.weight = old.weight * (1 - p);
      entry.current = false;
      entry.idle = old.idle;
      entry.layers = old.layers;
      for (ResolvedLayer& resolved : entry.layers) {
        // An eased layer gets the same in-between state in the outgoing entries as in the current
        // one, so the crossfade blends it with itself and only the ease shows.
        auto ease = eased.find(nfc(resolved.layer.id));
        if (ease == eased.end()) continue;
        resolved.layer = ease->second.layer(p);
        resolved.source = source;
        resolved.backed = false;
      }
      if (entry.weight > kVisibleWeight) result.push_back(std::move(entry));
    }
    if (current) {
      current->weight = p;
      current->current = true;
      result.push_back(std::move(*current));
    }
  } else if (current) {
    current->weight = 1;
    current->current = true;
    result.push_back(std::move(*current));
  }
  return result;
}

// The old state must be sampled before any field is replaced, since entries() reads all of them.
void SourceMix::apply(const ScreenLook& next, double t) {
  std::vector<ResolvedEntry> visible;
  // This also drops a current entry still at weight 0, so a look replaced at the very moment its
  // fade began leaves no trace.
  for (ResolvedEntry& entry : entries(t))
    if (entry.weight > kVisibleWeight) visible.push_back(std::move(entry));
  // Heaviest first serves both the search below, which takes the most visible layer with an id,
  // and the later cut to kMostOutgoing. Ties keep their order.
  std::stable_sort(visible.begin(), visible.end(),
                   [](const ResolvedEntry& a, const ResolvedEntry& b) { return a.weight > b.weight; });

  std::map<std::string, double> nextSince;
  std::map<std::string, Ease> nextEased;
  for (const ScreenLayer& layer : next.layers) {
    const ResolvedLayer* found = nullptr;
    for (const ResolvedEntry& entry : visible) {
      for (const ResolvedLayer& candidate : entry.layers) {
        if (textEqual(candidate.layer.id, layer.id)) {
          found = &candidate;
          break;
        }
      }
      if (found) break;
    }
    const std::string key = nfc(layer.id);
    if (found && sameLayer(found->layer, layer)) {
      // The start is the layer as sampled, possibly halfway through an earlier ease, so it does
      // not jump. `found` points into `visible`, so this loop has to end before that list is cut
      // or moved.
      if (next.fade > 0) nextEased.insert_or_assign(key, Ease{found->layer, layer});
      nextSince[key] = found->since;
    } else {
      nextSince[key] = t;
    }
  }

  std::vector<ResolvedEntry> nextOutgoing;
  if (next.fade > 0) {
    // An empty entry of full weight stands for the blank picture; without it entries() would find
    // nothing outgoing and show the first look at full weight at once.
    if (visible.empty()) {
      ResolvedEntry nothing;
      nothing.weight = 1;
      nextOutgoing.push_back(std::move(nothing));
    } else {
      if (visible.size() > kMostOutgoing) visible.resize(kMostOutgoing);
      nextOutgoing = std::move(visible);
    }
    double sum = 0;
    for (const ResolvedEntry& entry : nextOutgoing) sum += entry.weight;
    for (ResolvedEntry& entry : nextOutgoing) {
      // Scales what was kept back to a sum of 1: 0.5, 0.3 and 0.15 left from four entries become
      // about 0.526, 0.316 and 0.158.
      entry.weight = sum > 0 ? entry.weight / sum : 1.0 / static_cast<double>(nextOutgoing.size());
      entry.current = false;
    }
  }

  look = next;
  since = std::move(nextSince);
  eased = std::move(nextEased);
  outgoing = std::move(nextOutgoing);
  fadeStart = t;
  fadeLength = next.fade;
}

std::set<std::string> SourceMix::assetsInUse() const {
  std::set<std::string> assets;
  auto note = [&](const ScreenLayer& layer) {
    const ScreenMedia& media = layer.media;
    if ((media.kind == ScreenMedia::Kind::image || media.kind == ScreenMedia::Kind::video) && media.asset)
      assets.insert(*media.asset);
  };
  if (look)
    for (const ScreenLayer& layer : look->layers) note(layer);
  // Outgoing entries count even after their fade has ended, until the next apply().
  for (const ResolvedEntry& entry : outgoing)
    for (const ResolvedLayer& resolved : entry.layers) note(resolved.layer);
  return assets;
}

bool SourceMix::sameLayer(const ScreenLayer& a, const ScreenLayer& b) {
  if (!textEqual(a.id, b.id) || !textEqual(a.canvas, b.canvas) || !sameText(a.area, b.area)) return false;
  const ScreenMedia& x = a.media;
  const ScreenMedia& y = b.media;
  if (x.kind != y.kind) return false;
  switch (x.kind) {
    case ScreenMedia::Kind::color:
      return true;
    case ScreenMedia::Kind::gradient:
      // Only the number of colours matters, since Ease::layer blends them pair by pair.
      return (x.colors ? x.colors->size() : 0) == (y.colors ? y.colors->size() : 0);
    case ScreenMedia::Kind::image:
      return sameText(x.asset, y.asset);
    case ScreenMedia::Kind::video:
      if (!sameText(x.asset, y.asset)) return false;
      // With play on both sides the token alone decides and trim is ignored; play on one side only
      // means a different layer.
      if (x.play && y.play) return textEqual(x.play->token, y.play->token);
      return !x.play && !y.play && x.trim == y.trim;
    case ScreenMedia::Kind::input:
      return sameText(x.input, y.input);
    case ScreenMedia::Kind::text:
      return x.text && y.text && sameTextStyle(*x.text, *y.text);
    case ScreenMedia::Kind::canvas:
      return sameText(x.canvas, y.canvas);
  }
  return false;
}

// Starts from `to`, so whatever is not blended below, such as blend or fit, takes its new value as
// soon as the fade starts.
ScreenLayer SourceMix::Ease::layer(double p) const {
  ScreenLayer result = to;
  result.opacity = lerp(from.opacity, to.opacity, p);

  const ScreenMedia& a = from.media;
  ScreenMedia& m = result.media;
  if (a.color && m.color) m.color = lerp(*a.color, *m.color, p);
  if (a.colors && m.colors && a.colors->size() == m.colors->size())
    for (size_t i = 0; i < m.colors->size(); ++i) (*m.colors)[i] = lerp((*a.colors)[i], (*m.colors)[i], p);
  if (a.angle && m.angle) m.angle = lerp(*a.angle, *m.angle, p);
  if (a.text && m.text) {
    ScreenText& text = *m.text;
    text.color = lerp(a.text->color, text.color, p);
    if (a.text->box && text.box) {
      text.box = lerp(*a.text->box, *text.box, p);
    } else if (text.box) {
      // A box on one side only fades by its alpha: at p 0.25 an arriving box of alpha 0.8 has 0.2,
      // a leaving one 0.6.
      text.box->a *= p;
    } else if (a.text->box) {
      text.box = *a.text->box;
      text.box->a *= 1 - p;
    }
  }

  // A side without a transform counts as the default one, so a transform can ease in or out.
  if (from.transform || to.transform) {
    const ScreenTransform f = from.transform.value_or(ScreenTransform{});
    const ScreenTransform g = to.transform.value_or(ScreenTransform{});
    result.transform = ScreenTransform{lerp(f.offsetX, g.offsetX, p),     lerp(f.offsetY, g.offsetY, p),
                                       lerp(f.scale, g.scale, p),         lerp(f.rotation, g.rotation, p),
                                       lerp(f.cropLeft, g.cropLeft, p),   lerp(f.cropTop, g.cropTop, p),
                                       lerp(f.cropRight, g.cropRight, p), lerp(f.cropBottom, g.cropBottom, p)};
  }

  // Effects pair up by position, and only if every kind matches; otherwise the new list applies
  // whole from the start.
  if (from.effects.size() == to.effects.size()) {
    bool sameKinds = true;
    for (size_t i = 0; i < to.effects.size() && sameKinds; ++i) sameKinds = from.effects[i].kind == to.effects[i].kind;
    if (sameKinds) {
      for (size_t i = 0; i < result.effects.size(); ++i) {
        const ScreenEffect& e = from.effects[i];
        ScreenEffect& r = result.effects[i];
        r.amount = lerp(e.amount, r.amount, p);
        if (e.color && r.color) r.color = lerp(*e.color, *r.color, p);
      }
    }
  }
  return result;
}

}  // namespace tarvel
