#include "engine/InfoStore.hpp"

#include <algorithm>
#include <atomic>

#include "engine/SenderTexts.hpp"
#include "model/Json.hpp"
#include "model/Text.hpp"

namespace tarvel {

InfoStore::Source::Source(Facts facts, double heardAt)
    : values(std::make_shared<const Facts>(std::move(facts))), heardAt(heardAt) {}

bool InfoStore::Source::operator==(const Source& other) const {
  if (heardAt != other.heardAt || !values != !other.values) return false;
  return !values || values == other.values || sameInfoValues(*values, *other.values);
}

bool InfoStore::apply(const Facts& values, const std::string& source, bool replace, double now) {
  auto it = sources.find(source);
  std::vector<std::string> touched;
  std::shared_ptr<Facts> working;
  if (it == sources.end() || replace) {
    working = std::make_shared<Facts>();
    if (it != sources.end())
      for (const auto& [key, value] : *it->second.values) touched.push_back(key);
  } else if (it->second.values.use_count() == 1) {
    // Nobody else holds this sender's facts (not a frame, not the merged map): changed in place.
    // The map was made mutable; only this store hands it out as const. The count is read relaxed:
    // the fence orders the change after the reads of whoever let the map go last on another thread
    // (a frame, the merged map), which the count's drop released.
    std::atomic_thread_fence(std::memory_order_acquire);
    working = std::const_pointer_cast<Facts>(it->second.values);
  } else {
    working = std::make_shared<Facts>(*it->second.values);
  }
  for (const auto& [key, value] : values) {
    if (key.empty()) continue;
    touched.push_back(key);
    if (value.kind == ScreenInfoValue::Kind::text && value.text.empty())
      working->erase(key);
    else
      working->insert_or_assign(key, value);
  }
  if (working->empty()) {
    if (it != sources.end()) sources.erase(it);
  } else if (it != sources.end()) {
    it->second.values = std::move(working);
    it->second.heardAt = now;
  } else {
    Source added;
    added.values = std::move(working);
    added.heardAt = now;
    sources.emplace(source, std::move(added));
  }
  return remerge(touched);
}

std::size_t InfoStore::bytesOf(const std::string& key, const ScreenInfoValue& value) {
  return key.size() + (value.kind == ScreenInfoValue::Kind::text ? value.text.size() : sizeof(double));
}

std::string InfoStore::tooManySenders() {
  return "Tarvel Display keeps facts from at most " + std::to_string(kMaxSenders) +
         " senders; send these under a source name already in use.";
}

std::optional<std::string> InfoStore::refusal(const Facts& values, const std::string& source, bool replace,
                                              std::size_t senders) const {
  if (auto refused = idRefusal("sender of facts", source)) return refused;
  // Counted without building the sender's new facts: what stays, less what goes, plus what comes.
  std::size_t count = 0, bytes = 0;
  const Facts* current = nullptr;
  if (auto it = sources.find(source); it != sources.end()) current = it->second.values.get();
  if (current && !replace) {
    count = current->size();
    for (const auto& [key, value] : *current) bytes += bytesOf(key, value);
  }
  bool keeps = false;
  for (const auto& [key, value] : values) {
    if (key.empty()) continue;
    if (auto refused = idRefusal("fact name", key)) return refused;
    if (current && !replace) {
      if (auto old = current->find(key); old != current->end()) {
        count -= 1;
        bytes -= bytesOf(old->first, old->second);
      }
    }
    if (value.kind == ScreenInfoValue::Kind::text && value.text.empty()) continue;
    count += 1;
    bytes += bytesOf(key, value);
    keeps = true;
  }
  if (count > kMaxFacts)
    return "That would be " + std::to_string(count) + " facts from one sender; Tarvel Display keeps at most " +
           std::to_string(kMaxFacts) + ".";
  if (bytes > kMaxBytes)
    return "That would be " + std::to_string(bytes) + " bytes of facts from one sender; Tarvel Display keeps at most " +
           std::to_string(kMaxBytes) + ".";
  if (keeps && !current && senders >= kMaxSenders) return tooManySenders();
  return std::nullopt;
}

std::vector<std::string> InfoStore::expire(double now) {
  std::vector<std::string> forgotten;
  for (const auto& [name, source] : sources)
    if (now - source.heardAt >= kForgetAfterSeconds) forgotten.push_back(name);
  if (forgotten.empty()) return forgotten;
  std::vector<std::string> touched;
  for (const std::string& name : forgotten) {
    auto it = sources.find(name);
    for (const auto& [key, value] : *it->second.values) touched.push_back(key);
    sources.erase(it);
  }
  remerge(touched);
  return forgotten;  // already ascending: map order
}

void InfoStore::hear(const std::string& source, double now) {
  if (auto it = sources.find(source); it != sources.end()) it->second.heardAt = now;
}

bool InfoStore::remerge() {
  std::vector<std::string> keys;
  for (const auto& [key, value] : *merged) keys.push_back(key);
  for (const auto& [name, source] : sources)
    for (const auto& [key, value] : *source.values) keys.push_back(key);
  return remerge(keys);
}

bool InfoStore::remerge(const std::vector<std::string>& keys) {
  // What `key` reads now: the value of the sender whose name sorts last among those that set it.
  auto current = [this](const std::string& key) -> const ScreenInfoValue* {
    for (auto it = sources.rbegin(); it != sources.rend(); ++it)
      if (auto found = it->second.values->find(key); found != it->second.values->end()) return &found->second;
    return nullptr;
  };
  // `merged` was right before the senders' facts changed at `keys`, so only they can differ.
  const std::shared_ptr<const Facts> before = merged;
  bool changed = false;
  for (const std::string& key : keys) {
    const ScreenInfoValue* now = current(key);
    auto held = merged->find(key);
    // Byte for byte: a text re-sent in another Unicode form is a change, so replies and events
    // carry the bytes the sender sent last.
    if (held == merged->end() ? now != nullptr : (!now || !now->sameBytes(held->second))) {
      changed = true;
      break;
    }
  }
  if (sources.size() == 1) {
    // One sender: its facts are the merged facts, shared rather than copied. Taken even when
    // nothing changed, so the sender's former map (equal to the merged one) is not kept twice.
    merged = sources.begin()->second.values;
  } else if (sources.empty()) {
    if (!merged->empty()) merged = std::make_shared<const Facts>();
  } else if (changed) {
    // A new map: whoever holds the old one (a frame, the hub) keeps it unchanged.
    auto next = std::make_shared<Facts>(*merged);
    for (const std::string& key : keys) {
      if (const ScreenInfoValue* now = current(key))
        next->insert_or_assign(key, *now);
      else
        next->erase(key);
    }
    merged = std::move(next);
  }
  pieces.update(*before, *merged, keys);
  if (changed) ++revision;
  return changed;
}

std::optional<DisplayInfoEvent> DisplayInfoEvent::decode(const Json& json) {
  auto o = JsonObject::of(json);
  if (!o) return std::nullopt;
  auto type = o->string("type");
  const Json* info = o->find("info");
  if (!type || !info || !info->is_object()) return std::nullopt;
  DisplayInfoEvent event;
  event.type = std::move(*type);
  for (const auto& [key, value] : info->items()) event.info.insert_or_assign(nfc(key), ScreenInfoValue::decode(value));
  return event;
}

namespace {

Json infoEventJson(const InfoStore::Facts& info, const std::string& type) {
  Json values = Json::object();
  for (const auto& [key, value] : info) values[key] = value.encode();
  return Json{{"info", std::move(values)}, {"type", type}};
}

}  // namespace

Json DisplayInfoEvent::encode() const {
  return infoEventJson(info, type);
}

std::optional<std::string> DisplayInfoEvent::jsonData() const {
  return dumpCompact(encode());
}

std::optional<std::string> DisplayInfoEvent::jsonData(const InfoStore::Facts& info) {
  return dumpCompact(infoEventJson(info, "info"));
}

bool DisplayInfoEvent::operator==(const DisplayInfoEvent& other) const {
  return textEqual(type, other.type) && sameInfoValues(info, other.info);
}

}  // namespace tarvel
