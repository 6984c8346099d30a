// The crossfade of one sender's looks. Each sender (lights, content) has one SourceMix: the look it
// shows now and the fade from what it showed before. apply() takes a new look at a clock time;
// entries() gives what to draw at a frame time: up to three outgoing entries and the current one,
// each a list of resolved layers with a weight.
//
// A layer that stays the same between looks (same id, canvas, area and content) keeps the moment it
// came up, so its video does not restart, and during a fade it is eased in place instead of
// crossfaded. A look taken during a fade fades from the (at most three) heaviest visible entries.
// The fade curve is smoothstep.
//
// Thread rules: a plain value with no lock of its own. The engine calls apply() and entries() under
// its state lock; the entries are plain values the render queue then uses without the lock.
#pragma once

#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "model/ScreenLook.hpp"

namespace tarvel {

// A layer ready to draw.
struct ResolvedLayer {
  ScreenLayer layer;
  ScreenSource source = ScreenSource::content;
  double since = 0;     // when the layer came up (seconds since 1970); videos and windows count from it
  bool backed = false;  // set only by an output's video fill

  bool operator==(const ResolvedLayer& other) const;
};

// One look's layers with their share of the picture.
struct ResolvedEntry {
  std::vector<ResolvedLayer> layers;       // in the look's order
  double weight = 1;                       // 0...1
  bool current = false;                    // the entry of the mix's own look
  std::map<std::string, ScreenIdle> idle;  // the look's idle map, by output id

  bool operator==(const ResolvedEntry& other) const;
};

// Every sender's entries of one frame.
using SourceEntries = std::map<ScreenSource, std::vector<ResolvedEntry>>;

struct SourceMix {
  // A layer that changes in place during a fade.
  struct Ease {
    ScreenLayer from;  // as it was visible when the look was taken
    ScreenLayer to;    // as the new look has it

    // The layer at progress p (0...1): `to` with opacity, colours, angle, text colour and box,
    // transform and effect amounts moved from `from` by p.
    ScreenLayer layer(double p) const;
    bool operator==(const Ease&) const = default;
  };

  explicit SourceMix(ScreenSource source = ScreenSource::content) : source(source) {}

  // Shows `look` from time t on (seconds since 1970).
  void apply(const ScreenLook& look, double t);

  // What to draw at frame time t: outgoing entries first, in their stored order, the current
  // entry last (kept even at weight 0). Empty before the first look.
  std::vector<ResolvedEntry> entries(double t) const;

  // Asset hashes of the image and video layers of the look and of every outgoing entry.
  std::set<std::string> assetsInUse() const;

  // Whether `next` carries over from the visible layer `visible`: same id, canvas, area, media
  // kind and, by kind, the same content (opacity, blend, fit, transform, effects, colours and
  // text style other than its shape may change).
  static bool sameLayer(const ScreenLayer& visible, const ScreenLayer& next);

  ScreenSource source;
  std::optional<ScreenLook> look;
  std::map<std::string, double> since;  // by layer id (NFC)
  std::vector<ResolvedEntry> outgoing;  // at most 3; weights sum to 1
  std::map<std::string, Ease> eased;    // by layer id (NFC)
  double fadeStart = 0;
  double fadeLength = 0;

 private:
  double progress(double t) const;
};

}  // namespace tarvel
