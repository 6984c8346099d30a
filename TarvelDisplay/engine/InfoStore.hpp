// The live facts of each sender for live text: every sender's own facts, all of them merged into
// one map, and a revision that counts the changes of the merged map. Also the "info" event that
// carries the facts on the event stream.
//
// A sender's facts are kept apart from the others'; for a fact that several senders set, the one
// whose source name sorts last wins ("lights" over "content"). A sender silent for ten minutes is
// forgotten. Nothing is saved: senders post their facts again after a restart.
//
// Thread rules: a plain value. The engine keeps one under its state lock; every operation runs
// with that lock held.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "model/JsonFwd.hpp"
#include "model/ScreenInfo.hpp"

namespace tarvel {

struct InfoStore {
  using Facts = std::map<std::string, ScreenInfoValue>;

  // How long a sender may stay silent before its facts are forgotten.
  static constexpr double kForgetAfterSeconds = 600;

  struct Source {
    Facts values;        // never empty
    double heardAt = 0;  // the engine clock's seconds when this sender was last heard

    bool operator==(const Source& other) const;
  };

  std::map<std::string, Source> sources;  // by source name
  Facts merged;
  int64_t revision = 0;  // goes up by one each time `merged` changes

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
  bool operator==(const DisplayInfoEvent& other) const;
};

}  // namespace tarvel
