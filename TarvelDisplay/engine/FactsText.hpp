// The facts view as JSON text kept in pieces: each fact's member text (`"key":value`, exactly as
// the JSON writer writes it inside a compact object) is made once, when that fact changes, so the
// whole object (the reply of PUT and GET /info, the "info" event) is joined from pieces in key
// order instead of encoding every sender's facts again for each change.
//
// The pieces are one more copy of the facts' text (each key is held twice, as the map's key and in
// its piece). A piece never changes once made; a change makes a new piece for each fact it
// touched, and the map of pieces (pointers, not texts) is copied only while someone else holds it.
// Keys sort as the writer sorts an object's keys: by the bytes of their UTF-8 text.
//
// Thread rules: FactPieces is a plain value (the engine keeps one inside its InfoStore, under its
// state lock). A FactsText is immutable once made and may be read from any thread.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "model/ScreenInfo.hpp"

namespace tarvel {

struct FactPieces {
  using Facts = std::map<std::string, ScreenInfoValue>;
  // `"key":value`; null for a value the writer refuses (a number that is not finite).
  using Piece = std::shared_ptr<const std::string>;
  using Map = std::map<std::string, Piece>;

  std::shared_ptr<const Map> map = std::make_shared<const Map>();  // never null
  std::uint64_t encodes = 0;                                       // pieces made so far (tests count them)

  // Makes the pieces of `keys` (duplicates allowed) agree with `after`: a key `after` lacks loses
  // its piece, and a value that reads byte for byte as it did in `before` keeps its piece.
  void update(const Facts& before, const Facts& after, std::vector<std::string> keys);
  // One piece, counted in `encodes`.
  Piece make(const std::string& key, const ScreenInfoValue& value);
  // One piece, uncounted.
  static Piece encode(const std::string& key, const ScreenInfoValue& value);

 private:
  std::shared_ptr<Map> writable();
};

struct FactsText {
  std::shared_ptr<const FactPieces::Map> pieces = std::make_shared<const FactPieces::Map>();  // never null
  // A fact of the view that is not in `pieces` (the stage message while one is up); it stands in
  // for a piece of the same key.
  std::optional<std::pair<std::string, FactPieces::Piece>> extra;

  // Every piece of `facts`, made here (for callers that hold no pieces).
  static FactsText of(const FactPieces::Facts& facts);

  // The JSON object of every fact, compact with sorted keys; nothing when a value can't be written.
  std::optional<std::string> object() const;
  // The same into `out`, whose memory is used again where it is large enough; false (and `out`
  // unspecified) when a value can't be written.
  bool objectInto(std::string& out) const;
  // Whether both are one view: the same pieces and the same extra piece (so the same text).
  bool sameView(const FactsText& other) const {
    return pieces == other.pieces && extra.has_value() == other.extra.has_value() &&
           (!extra || (extra->first == other.extra->first && extra->second == other.extra->second));
  }
  // The stream's "info" event of these facts: {"info":{...},"type":"info"}.
  std::optional<std::string> infoEvent() const;

 private:
  bool append(std::string& out) const;
};

}  // namespace tarvel
