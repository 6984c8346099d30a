/*
 * Keeps the one message shown on stage, the saved messages and what each source last sent. post
 * replaces the message, take does so from a text fact, and tick, clear and dropStale remove it
 * through takeDown. For a message that clears at the next item, watch holds the fact and reading
 * it is compared with, and tick must be called repeatedly with current facts for it to end. decode
 * and encode carry the state to and from a file, without revision.
 */
#include "engine/StageMessages.hpp"

#include <unicode/uchar.h>
#include <unicode/utf8.h>

#include <algorithm>
#include <cmath>
#include <set>

#include "model/Json.hpp"
#include "model/LiveFacts.hpp"
#include "model/ScreenLayout.hpp"
#include "model/ScreenLook.hpp"
#include "model/StateFile.hpp"
#include "model/Text.hpp"

namespace tarvel {

namespace {

constexpr std::string_view kSceneFact = "scene.name";
constexpr std::string_view kSceneSeparator = " \u203A ";

std::string senderName(std::string_view by) {
  std::string name = cleanMessageText(by, kMessageSenderLimit);
  return name.empty() ? "Someone" : name;
}

bool namesStageMessage(const ScreenLayer& layer) {
  if (!layer.media.text || !layer.media.text->live) return false;
  return std::any_of(layer.media.text->lines.begin(), layer.media.text->lines.end(),
                     [](const std::string& line) { return line.find(kStageMessageFact) != std::string::npos; });
}

}  // namespace

std::optional<ScreenMessage> StageMessages::post(const ScreenMessageRequest& request, const Facts& facts,
                                                 std::string id, double now) {
  std::string text = cleanMessageText(request.text, kMessageTextLimit);
  if (text.empty()) return std::nullopt;
  std::optional<double> until;
  if (request.clears == ScreenMessage::Clears::afterTime) {
    // Clamping does not remove NaN, and a NaN deadline would never pass, so only a finite time
    // gets that far.
    double seconds = request.seconds && std::isfinite(*request.seconds) ? *request.seconds : kDefaultSeconds;
    until = now + std::clamp(seconds, kMinimumSeconds, kMaximumSeconds);
  }
  message = ScreenMessage{std::move(id), std::move(text), senderName(request.by), now, request.clears, until};
  // Facts that have no reading yet leave watch empty; tick then looks for one.
  watch = request.clears == ScreenMessage::Clears::atNextItem ? watchCandidate(facts) : std::nullopt;
  ++revision;
  return message;
}

std::optional<std::string> StageMessages::take(std::string_view text, const std::string& source, const Facts& facts,
                                               double now) {
  std::string cleaned = cleanMessageText(text, kMessageTextLimit);
  if (!cleaned.empty()) {
    // A fact sent again must not bring back a message somebody took down.
    if (auto it = this->facts.find(source); it != this->facts.end() && textEqual(it->second, cleaned))
      return std::nullopt;
    // The text is remembered until the source sends an empty one: "Wrap up" twice in a row posts
    // once, and after an empty text it posts again.
    this->facts.insert_or_assign(source, cleaned);
    ScreenMessageRequest request;
    request.text = cleaned;
    request.by = source;
    request.clears = ScreenMessage::Clears::byHand;
    auto posted = post(request, facts, newUUIDString(), now);
    if (!posted) return std::nullopt;
    return "up, from " + posted->by;
  }
  this->facts.erase(source);
  // The name is compared as the post wrote it, so a sender without a name can take its own
  // message down too.
  if (message && textEqual(message->by, senderName(source))) {
    takeDown();
    return "taken down by " + source;
  }
  return std::nullopt;
}

StageMessages::ClearOutcome StageMessages::clear(const std::optional<std::string>& id) {
  if (!message) return ClearOutcome::nothingUp;
  // A request that names an older message must not remove the one that replaced it.
  if (id && !textEqual(*id, message->id)) return ClearOutcome::another;
  takeDown();
  return ClearOutcome::cleared;
}

void StageMessages::setSaved(const std::vector<ScreenSavedMessage>& list) {
  std::vector<ScreenSavedMessage> kept;
  std::set<std::string> ids;
  for (const ScreenSavedMessage& entry : list) {
    if (kept.size() == kSavedLimit) break;
    // Entries without text are passed over before their id is noted, so they use up neither the
    // limit nor the id.
    if (entry.text.empty()) continue;
    if (!ids.insert(nfc(entry.id)).second) continue;
    kept.push_back(entry);
  }
  saved = std::move(kept);
}

std::optional<std::string> StageMessages::tick(const Facts& facts, double now) {
  if (!message) return std::nullopt;
  if (message->until && now >= *message->until) {
    takeDown();
    return "its time is up";
  }
  if (message->clears != ScreenMessage::Clears::atNextItem) return std::nullopt;
  const double elapsed = now - message->at;
  if (watch) {
    auto reading = watchedValue(watch->key, facts);
    // A fact that disappears is no change: the old reading stays, so the same item coming back
    // leaves the message up.
    if (!reading || textEqual(*reading, watch->value)) return std::nullopt;
    // Changes just after posting become the new baseline instead of ending the message.
    if (elapsed < kWatchSettleSeconds) {
      watch->value = std::move(*reading);
      return std::nullopt;
    }
    takeDown();
    return *reading + " came up";
  }
  // Nothing is watched yet. A reading that appears during the settling time is watched from then
  // on; one that appears later is itself the next item.
  auto candidate = watchCandidate(facts);
  if (!candidate) return std::nullopt;
  if (elapsed < kWatchSettleSeconds) {
    watch = std::move(candidate);
    return std::nullopt;
  }
  takeDown();
  return candidate->value + " came up";
}

bool StageMessages::dropStale(double now) {
  if (!message) return false;
  // A message with a deadline goes by that alone; the others, those meant to be cleared by hand
  // included, go by age.
  bool stale = message->until ? now >= *message->until : now - message->at >= kStaleAfterSeconds;
  if (stale) takeDown();
  return stale;
}

void StageMessages::takeDown() {
  // facts stays as it is, which lets take ignore a source that repeats the text just removed.
  message.reset();
  watch.reset();
  ++revision;
}

std::optional<StageMessages::Watch> StageMessages::watchCandidate(const Facts& facts) {
  for (std::string_view key : kWatchKeys)
    if (auto reading = watchedValue(key, facts)) return Watch{std::string(key), std::move(*reading)};
  return std::nullopt;
}

std::optional<std::string> StageMessages::watchedValue(std::string_view key, const Facts& facts) {
  auto it = facts.find(std::string(key));
  if (it == facts.end() || it->second.kind != ScreenInfoValue::Kind::text) return std::nullopt;
  std::string_view reading = it->second.text;
  // "Act 1 › Verse" reads as "Act 1", so a move within the scene is no change; without a
  // separator, find answers npos and the whole name stays.
  if (key == kSceneFact) reading = reading.substr(0, reading.find(kSceneSeparator));
  reading = trimWhiteSpace(reading);
  if (reading.empty()) return std::nullopt;
  return std::string(reading);
}

bool StageMessages::isStageArea(std::string_view canvasID, const std::optional<std::string>& areaID,
                                const ScreenLayout& layout) {
  // The qualifier reaches the free function, which this member's name would otherwise hide.
  return tarvel::isStageArea(canvasID, areaID, layout.canvases);
}

std::vector<StageMessages::StageArea> StageMessages::stageAreas(const std::vector<ScreenCanvas>& canvases) {
  std::vector<StageArea> out;
  for (const ScreenCanvas& canvas : canvases) {
    std::vector<const ScreenArea*> areas;
    for (const ScreenArea& area : canvas.areas)
      if (tarvel::isStageArea(area)) areas.push_back(&area);
    // Labels need the count of the canvas's stage areas, hence the second loop: "Stage" with
    // "Left" and "Right" gives "Stage (Left)" and "Stage (Right)", and with one area just "Stage".
    for (const ScreenArea* area : areas)
      out.push_back({canvas.id, area->id, areas.size() >= 2 ? canvas.name + " (" + area->name + ")" : canvas.name});
  }
  return out;
}

ScreenMessageState StageMessages::state(const ScreenLayout& layout, const std::vector<const ScreenLook*>& looks) const {
  ScreenMessageState report;
  report.message = message;
  report.saved = saved;
  for (const StageArea& area : stageAreas(layout.canvases)) {
    bool shown = std::any_of(looks.begin(), looks.end(), [&](const ScreenLook* look) {
      return look && std::any_of(look->layers.begin(), look->layers.end(), [&](const ScreenLayer& layer) {
               return textEqual(layer.canvas, area.canvas) && layer.area && textEqual(*layer.area, area.area) &&
                      namesStageMessage(layer);
             });
    });
    (shown ? report.shownOn : report.notShownOn).push_back(area.label);
  }
  return report;
}

std::optional<StageMessages> StageMessages::decode(const Json& json) {
  auto o = JsonObject::of(json);
  // Only a value that is not an object fails as a whole; a watch missing its key or value, or a
  // fact that is not a string, is left out.
  if (!o) return std::nullopt;
  StageMessages value;
  value.message = o->record<ScreenMessage>("message");
  value.saved = o->records<ScreenSavedMessage>("saved");
  if (auto w = o->find("watch"); w && w->is_object()) {
    auto watch = JsonObject::of(*w);
    auto key = watch->string("key");
    auto reading = watch->string("value");
    if (key && reading) value.watch = Watch{std::move(*key), std::move(*reading)};
  }
  if (auto f = o->find("facts"); f && f->is_object())
    for (const auto& [source, text] : f->items())
      if (auto s = jsonString(text)) value.facts.insert_or_assign(source, std::move(*s));
  return value;
}

Json StageMessages::encode() const {
  Json out = Json::object();
  if (message) out["message"] = message->encode();
  out["saved"] = encodeList(saved);
  if (watch) out["watch"] = Json{{"key", watch->key}, {"value", watch->value}};
  Json sources = Json::object();
  for (const auto& [source, text] : facts) sources[source] = text;
  out["facts"] = std::move(sources);
  return out;
}

StageMessages StageMessages::load(const std::filesystem::path& path) {
  auto json = readStateFile(path);
  // No readable state gives an empty one, as does a failed decode, so the caller cannot tell
  // either from a fresh start.
  if (!json) return {};
  return decode(*json).value_or(StageMessages{});
}

std::optional<std::string> StageMessages::save(const std::filesystem::path& path) const {
  return writeStateFile(path, encode());
}

bool StageMessages::operator==(const StageMessages& other) const {
  // revision counts too, so equal contents reached by a different number of changes compare as
  // different.
  return message == other.message && saved == other.saved && watch == other.watch && facts == other.facts &&
         revision == other.revision;
}

}  // namespace tarvel
