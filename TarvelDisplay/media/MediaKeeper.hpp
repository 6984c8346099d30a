// What media pruning remembers across restarts ("media.json") and the media report it shows.
//
// MediaKeeper is the bookkeeping: when each stored hash was last named, each sender's keep list and
// the last prune. The engine holds one under its state lock and decides pruning itself; this file
// holds only the records, their JSON forms and the rule that keeps `lastNamed` in step with the
// media store. Times are seconds on the engine's clock.
//
// Thread rules: plain values, no locks; the owner guards them.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "model/JsonFwd.hpp"

namespace tarvel {

// One prune: when it ran, why ("auto", "asked" or "window"), the hashes removed and the bytes freed.
struct MediaPrune {
  double at = 0;
  std::string by;
  std::vector<std::string> files;
  int64_t bytes = 0;

  // Strict: every key required with its type.
  static std::optional<MediaPrune> decode(const Json& json);
  Json encode() const;
  bool operator==(const MediaPrune&) const = default;
};

struct MediaKeeper {
  // One sender's keep list: the hashes it will keep sending, and when the list arrived.
  struct KeepList {
    std::vector<std::string> hashes;
    double at = 0;

    // Strict: "hashes" (texts) and "at" (a number) required.
    static std::optional<KeepList> decode(const Json& json);
    Json encode() const;
    bool operator==(const KeepList&) const = default;
  };

  std::map<std::string, double> lastNamed;
  std::map<std::string, KeepList> keep;  // by the sender's name as it sent it
  std::optional<MediaPrune> lastPrune;

  // Drops the entries of hashes no longer stored and dates the newly stored ones at `now`; existing
  // entries keep their times.
  void noteStored(const std::vector<std::string>& storedHashes, double now);

  // Lenient per key: only a document that is not an object fails. A "lastNamed" that is not an
  // object of numbers, or a "keep" with any incomplete entry, reads as empty; a bad "lastPrune" as
  // absent.
  static std::optional<MediaKeeper> decode(const Json& json);
  Json encode() const;
  bool operator==(const MediaKeeper&) const = default;
};

// The media report the engine builds on demand (health, prune replies, the status window).
struct MediaSummary {
  int64_t files = 0;
  int64_t bytes = 0;
  int64_t uploading = 0;
  double graceHours = 0;
  bool autoPrune = false;
  std::vector<std::string> waitingFor;
  std::map<std::string, int64_t> keepLists;
  std::optional<MediaPrune> lastPrune;

  // Strict, except that "lastPrune" may be missing or null.
  static std::optional<MediaSummary> decode(const Json& json);
  Json encode() const;
  bool operator==(const MediaSummary&) const = default;
};

}  // namespace tarvel
