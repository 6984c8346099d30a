#include "engine/InfoStore.hpp"

#include <algorithm>

#include "model/Json.hpp"
#include "model/Text.hpp"

namespace tarvel {

bool InfoStore::Source::operator==(const Source& other) const {
  return heardAt == other.heardAt && sameInfoValues(values, other.values);
}

bool InfoStore::apply(const Facts& values, const std::string& source, bool replace, double now) {
  Facts working;
  if (!replace)
    if (auto it = sources.find(source); it != sources.end()) working = it->second.values;
  for (const auto& [key, value] : values) {
    if (key.empty()) continue;
    if (value.kind == ScreenInfoValue::Kind::text && value.text.empty())
      working.erase(key);
    else
      working.insert_or_assign(key, value);
  }
  if (working.empty())
    sources.erase(source);
  else
    sources.insert_or_assign(source, Source{std::move(working), now});
  return remerge();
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
  // Counted without building the sender's new facts: what stays, less what goes, plus what comes.
  std::size_t count = 0, bytes = 0;
  const Facts* current = nullptr;
  if (auto it = sources.find(source); it != sources.end()) current = &it->second.values;
  if (current && !replace) {
    count = current->size();
    for (const auto& [key, value] : *current) bytes += bytesOf(key, value);
  }
  bool keeps = false;
  for (const auto& [key, value] : values) {
    if (key.empty()) continue;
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
  for (const std::string& name : forgotten) sources.erase(name);
  remerge();
  return forgotten;  // already ascending: map order
}

void InfoStore::hear(const std::string& source, double now) {
  if (auto it = sources.find(source); it != sources.end()) it->second.heardAt = now;
}

bool InfoStore::remerge() {
  Facts next;
  for (const auto& [name, source] : sources)  // ascending names: the last one wins
    for (const auto& [key, value] : source.values) next.insert_or_assign(key, value);
  if (sameInfoValues(next, *merged)) return false;
  // A new map: whoever holds the old one (a frame, the hub) keeps it unchanged.
  merged = std::make_shared<const Facts>(std::move(next));
  ++revision;
  return true;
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

Json DisplayInfoEvent::encode() const {
  Json values = Json::object();
  for (const auto& [key, value] : info) values[key] = value.encode();
  return Json{{"info", std::move(values)}, {"type", type}};
}

std::optional<std::string> DisplayInfoEvent::jsonData() const {
  return dumpCompact(encode());
}

bool DisplayInfoEvent::operator==(const DisplayInfoEvent& other) const {
  return textEqual(type, other.type) && sameInfoValues(info, other.info);
}

}  // namespace tarvel
