#include "engine/FactsText.hpp"

#include <algorithm>
#include <atomic>
#include <bit>

#include "model/Json.hpp"

namespace tarvel {

namespace {

// Whether the writer writes both values as the same bytes (-0 and 0 differ; equal texts under
// canonical equivalence may not).
bool sameBytes(const ScreenInfoValue& a, const ScreenInfoValue& b) {
  if (a.kind != b.kind) return false;
  if (a.kind == ScreenInfoValue::Kind::text) return a.text == b.text;
  return std::bit_cast<std::uint64_t>(a.value) == std::bit_cast<std::uint64_t>(b.value);
}

}  // namespace

FactPieces::Piece FactPieces::encode(const std::string& key, const ScreenInfoValue& value) {
  std::optional<std::string> name = dumpCompact(Json(key));
  std::optional<std::string> text = dumpCompact(value.encode());
  if (!name || !text) return nullptr;
  std::string piece;
  piece.reserve(name->size() + 1 + text->size());
  piece += *name;
  piece += ':';
  piece += *text;
  return std::make_shared<const std::string>(std::move(piece));
}

FactPieces::Piece FactPieces::make(const std::string& key, const ScreenInfoValue& value) {
  ++encodes;
  return encode(key, value);
}

std::shared_ptr<FactPieces::Map> FactPieces::writable() {
  // Nobody else holds the map (no reply being joined, not the hub): changed in place. Only this
  // type hands it out, and always as const.
  if (map.use_count() == 1) {
    // The count is read relaxed: the fence orders the change after the reads of whoever let the
    // map go last on another thread (a reply joining it, the hub), which the count's drop released.
    std::atomic_thread_fence(std::memory_order_acquire);
    return std::const_pointer_cast<Map>(map);
  }
  auto copy = std::make_shared<Map>(*map);
  map = copy;
  return copy;
}

void FactPieces::update(const Facts& before, const Facts& after, std::vector<std::string> keys) {
  std::sort(keys.begin(), keys.end());
  keys.erase(std::unique(keys.begin(), keys.end()), keys.end());
  std::shared_ptr<Map> pieces;
  for (const std::string& key : keys) {
    auto now = after.find(key);
    auto held = map->find(key);
    if (now == after.end()) {
      if (held == map->end()) continue;
      if (!pieces) pieces = writable();
      pieces->erase(key);
      continue;
    }
    if (held != map->end()) {
      auto was = before.find(key);
      if (was != before.end() && sameBytes(was->second, now->second)) continue;
    }
    if (!pieces) pieces = writable();
    pieces->insert_or_assign(key, make(key, now->second));
  }
}

FactsText FactsText::of(const FactPieces::Facts& facts) {
  auto pieces = std::make_shared<FactPieces::Map>();
  for (const auto& [key, value] : facts) pieces->emplace_hint(pieces->end(), key, FactPieces::encode(key, value));
  FactsText text;
  text.pieces = std::move(pieces);
  return text;
}

bool FactsText::append(std::string& out) const {
  std::size_t size = 2;
  for (const auto& [key, piece] : *pieces) {
    if (extra && key == extra->first) continue;
    if (!piece) return false;
    size += piece->size() + 1;
  }
  if (extra) {
    if (!extra->second) return false;
    size += extra->second->size() + 1;
  }
  out.reserve(out.size() + size);
  out += '{';
  bool first = true;
  auto put = [&](const std::string& piece) {
    if (!first) out += ',';
    first = false;
    out += piece;
  };
  bool extraPut = !extra;
  for (const auto& [key, piece] : *pieces) {
    if (!extraPut && extra->first <= key) {
      put(*extra->second);
      extraPut = true;
      if (extra->first == key) continue;
    }
    put(*piece);
  }
  if (!extraPut) put(*extra->second);
  out += '}';
  return true;
}

std::optional<std::string> FactsText::object() const {
  std::string out;
  if (!append(out)) return std::nullopt;
  return out;
}

bool FactsText::objectInto(std::string& out) const {
  out.clear();
  return append(out);
}

std::optional<std::string> FactsText::infoEvent() const {
  std::string out = R"({"info":)";
  if (!append(out)) return std::nullopt;
  out += R"(,"type":"info"})";
  return out;
}

}  // namespace tarvel
