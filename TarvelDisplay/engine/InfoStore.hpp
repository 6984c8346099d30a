// The live facts of each sender for live text: every sender's own facts, all of them merged into
// one map, and a revision that counts the changes of the merged map. Also the "info" event that
// carries the facts on the event stream.
//
// A sender's facts are kept apart from the others'; for a fact that several senders set, the one
// whose source name sorts last wins ("lights" over "content"). A sender silent for ten minutes is
// forgotten. Nothing is saved: senders post their facts again after a restart.
//
// The merged facts are one immutable map shared with whoever reads them (frames, live text, the
// event hub): a change makes a new map, so a frame never copies the facts. Facts cost about their
// size once: each sender's facts are an immutable map too, and while one sender alone has facts
// the merged map is that sender's own; an update copies only its sender's facts (in place when
// nobody else holds them), and the merged map is patched where the update touched it, never
// rebuilt from every sender. Beside the merged facts the store keeps their JSON text in pieces
// (engine/FactsText.hpp), made again only for the facts an update touched: one more copy of the
// facts' text, so that replies and events never encode every fact. A sender keeps at most
// kMaxFacts facts of at most kMaxBytes together, and at most kMaxSenders senders are kept; an
// update past a bound is refused whole, with a sentence, and changes nothing.
//
// Thread rules: a plain value. The engine keeps one under its state lock; every operation runs
// with that lock held.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "engine/EngineLimits.hpp"
#include "engine/FactsText.hpp"
#include "model/JsonFwd.hpp"
#include "model/ScreenInfo.hpp"

namespace tarvel {

struct InfoStore {
  using Facts = std::map<std::string, ScreenInfoValue>;

  // How long a sender may stay silent before its facts are forgotten.
  static constexpr double kForgetAfterSeconds = 600;
  // Bounds no show reaches: facts per sender, their bytes (keys and texts) and senders kept.
  static constexpr std::size_t kMaxFacts = EngineLimits::kMaxFacts;
  static constexpr std::size_t kMaxBytes = EngineLimits::kMaxFactBytes;
  static constexpr std::size_t kMaxSenders = EngineLimits::kMaxFactSenders;

  struct Source {
    std::shared_ptr<const Facts> values;  // never null nor empty
    double heardAt = 0;                   // the engine clock's seconds when this sender was last heard

    Source() = default;
    Source(Facts facts, double heardAt);
    bool operator==(const Source& other) const;
  };

  std::map<std::string, Source> sources;  // by source name
  // Never null; a change puts a new map in its place.
  std::shared_ptr<const Facts> merged = std::make_shared<const Facts>();
  int64_t revision = 0;  // goes up by one each time `merged` changes
  FactPieces pieces;     // the JSON text of `merged`, one piece per fact

  // The sentence why apply() with these arguments would leave a sender past a bound (or take a
  // source name or fact name past EngineLimits::kIdBytes), or nothing.
  // `senders` counts the other senders the engine keeps something for.
  std::optional<std::string> refusal(const Facts& values, const std::string& source, bool replace,
                                     std::size_t senders) const;
  // What a fact costs against kMaxBytes.
  static std::size_t bytesOf(const std::string& key, const ScreenInfoValue& value);
  // The refusal of a new sender past kMaxSenders.
  static std::string tooManySenders();

  // Merges `values` over the sender's facts (or puts them in their place with `replace`) and
  // stamps the sender as heard at `now`. An empty key is skipped; an empty text removes its key.
  // True when the merged facts changed.
  bool apply(const Facts& values, const std::string& source, bool replace, double now);

  // Forgets every sender not heard from for kForgetAfterSeconds or more; their names, ascending.
  std::vector<std::string> expire(double now);

  // Restamps a sender that has facts (its looks keep them alive); values are untouched.
  void hear(const std::string& source, double now);

  // Rebuilds `merged` from `sources`; true when it changed (and the revision moved).
  bool remerge();

 private:
  // Puts in `merged` what `keys` now read from the senders; true when it changed.
  bool remerge(const std::vector<std::string>& keys);
};

// The stream's "info" event: {"info": {...}, "type": "info"}.
struct DisplayInfoEvent {
  std::string type = "info";
  InfoStore::Facts info;

  // Both keys are required.
  static std::optional<DisplayInfoEvent> decode(const Json& json);
  Json encode() const;
  // Compact JSON with sorted keys; nothing when a value cannot be written.
  std::optional<std::string> jsonData() const;
  // The same for an event of `info`, without copying the facts into an event first.
  static std::optional<std::string> jsonData(const InfoStore::Facts& info);
  bool operator==(const DisplayInfoEvent& other) const;
};

}  // namespace tarvel
