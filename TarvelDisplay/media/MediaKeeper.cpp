#include "media/MediaKeeper.hpp"

#include <set>

#include "model/Json.hpp"

namespace tarvel {

namespace {

// An object whose every value reads with `read`; nothing when it is not an object or one value
// doesn't read.
template <class T, class Read>
std::optional<std::map<std::string, T>> objectOf(const Json* value, Read read) {
  if (!value || !value->is_object()) return std::nullopt;
  std::map<std::string, T> out;
  for (const auto& [key, element] : value->items()) {
    auto v = read(element);
    if (!v) return std::nullopt;
    out.emplace(key, std::move(*v));
  }
  return out;
}

template <class T, class Encode>
Json objectJson(const std::map<std::string, T>& map, Encode encode) {
  Json out = Json::object();
  for (const auto& [key, value] : map) out[key] = encode(value);
  return out;
}

}  // namespace

std::optional<MediaPrune> MediaPrune::decode(const Json& json) {
  auto o = JsonObject::of(json);
  if (!o) return std::nullopt;
  auto at = o->number("at");
  auto by = o->string("by");
  auto files = o->strings("files");
  auto bytes = o->integer("bytes");
  if (!at || !by || !files || !bytes) return std::nullopt;
  return MediaPrune{*at, std::move(*by), std::move(*files), *bytes};
}

Json MediaPrune::encode() const {
  return Json{{"at", at}, {"by", by}, {"files", files}, {"bytes", bytes}};
}

std::optional<MediaKeeper::KeepList> MediaKeeper::KeepList::decode(const Json& json) {
  auto o = JsonObject::of(json);
  if (!o) return std::nullopt;
  auto hashes = o->strings("hashes");
  auto at = o->number("at");
  if (!hashes || !at) return std::nullopt;
  return KeepList{std::move(*hashes), *at};
}

Json MediaKeeper::KeepList::encode() const {
  return Json{{"hashes", hashes}, {"at", at}};
}

void MediaKeeper::noteStored(const std::vector<std::string>& storedHashes, double now) {
  const std::set<std::string> stored(storedHashes.begin(), storedHashes.end());
  std::erase_if(lastNamed, [&](const auto& entry) { return !stored.contains(entry.first); });
  for (const std::string& hash : stored) lastNamed.try_emplace(hash, now);
}

std::optional<MediaKeeper> MediaKeeper::decode(const Json& json) {
  auto o = JsonObject::of(json);
  if (!o) return std::nullopt;
  MediaKeeper keeper;
  keeper.lastNamed = objectOf<double>(o->find("lastNamed"), jsonNumber).value_or(std::map<std::string, double>{});
  keeper.keep = objectOf<KeepList>(o->find("keep"), KeepList::decode).value_or(std::map<std::string, KeepList>{});
  keeper.lastPrune = o->record<MediaPrune>("lastPrune");
  return keeper;
}

Json MediaKeeper::encode() const {
  Json out = Json::object();
  out["lastNamed"] = objectJson(lastNamed, [](double t) { return Json(t); });
  out["keep"] = objectJson(keep, [](const KeepList& k) { return k.encode(); });
  putOptional(out, "lastPrune", lastPrune, [](const MediaPrune& p) { return p.encode(); });
  return out;
}

std::optional<MediaSummary> MediaSummary::decode(const Json& json) {
  auto o = JsonObject::of(json);
  if (!o) return std::nullopt;
  auto files = o->integer("files");
  auto bytes = o->integer("bytes");
  auto uploading = o->integer("uploading");
  auto graceHours = o->number("graceHours");
  auto autoPrune = o->flag("autoPrune");
  auto waitingFor = o->strings("waitingFor");
  auto keepLists = objectOf<int64_t>(o->find("keepLists"), jsonInteger);
  if (!files || !bytes || !uploading || !graceHours || !autoPrune || !waitingFor || !keepLists) return std::nullopt;
  MediaSummary summary{
      *files, *bytes, *uploading, *graceHours, *autoPrune, std::move(*waitingFor), std::move(*keepLists), std::nullopt};
  if (o->has("lastPrune")) {
    summary.lastPrune = o->record<MediaPrune>("lastPrune");
    if (!summary.lastPrune) return std::nullopt;
  }
  return summary;
}

Json MediaSummary::encode() const {
  Json out = Json::object();
  out["files"] = files;
  out["bytes"] = bytes;
  out["uploading"] = uploading;
  out["graceHours"] = graceHours;
  out["autoPrune"] = autoPrune;
  out["waitingFor"] = waitingFor;
  out["keepLists"] = objectJson(keepLists, [](int64_t n) { return Json(n); });
  putOptional(out, "lastPrune", lastPrune, [](const MediaPrune& p) { return p.encode(); });
  return out;
}

}  // namespace tarvel
