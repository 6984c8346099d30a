/*
 * Reads, writes and compares the health report. Decoding goes field by field and gives up at the
 * first one that breaks the rules, so a caller gets a whole report or nothing. Encoding writes the
 * same keys. The two comparisons differ in their texts: operator== goes through the text helpers,
 * while sameBytes() compares the stored bytes down into the nested records.
 */
#include "model/DisplayHealth.hpp"

#include <algorithm>

#include "model/Json.hpp"
#include "model/PresentField.hpp"
#include "model/ScreenGeometry.hpp"
#include "model/Text.hpp"

namespace tarvel {

// DisplayHealth::Output

std::optional<DisplayHealth::Output> DisplayHealth::Output::decode(const Json& json) {
  auto o = JsonObject::of(json);
  if (!o) return std::nullopt;
  auto id = o->string("id");
  // A null state still reads (as failed); only a missing key fails.
  if (!id || !json.contains("state")) return std::nullopt;
  Output out;
  out.id = std::move(*id);
  // The fallback covers a null state: the key is there, so the check above lets it pass, but a
  // lookup through JsonObject treats null as absent.
  out.state = o->fallbackEnum("state", State::failed).value_or(State::failed);
  // A detail or fps of the wrong type fails this output, and with it the report that holds it.
  if (!readPresentField(*o, "detail", out.detail, jsonString) || !readPresentField(*o, "fps", out.fps, jsonNumber))
    return std::nullopt;
  return out;
}

Json DisplayHealth::Output::encode() const {
  Json out = Json::object();
  out["id"] = id;
  out["state"] = enumJson(state);
  putOptional(out, "detail", detail);
  putOptional(out, "fps", fps);
  return out;
}

bool DisplayHealth::Output::operator==(const Output& other) const {
  return textEqual(id, other.id) && state == other.state && sameText(detail, other.detail) && fps == other.fps;
}

// DisplayHealth

std::optional<DisplayHealth> DisplayHealth::decode(const Json& json) {
  auto o = JsonObject::of(json);
  if (!o) return std::nullopt;
  DisplayHealth h;
  auto app = o->string("app");
  auto version = o->string("version");
  auto host = o->string("host");
  // A whole number written as a float is accepted here, so 7.0 reads as revision 7, while 7.5
  // fails the report.
  auto revision = o->integer("layoutRevision");
  if (!app || !version || !host || !revision) return std::nullopt;
  h.app = std::move(*app);
  h.version = std::move(*version);
  h.host = std::move(*host);
  h.layoutRevision = *revision;

  // A null list counts as missing and fails the report; an empty array is fine and leaves no
  // outputs.
  const Json* outputs = o->find("outputs");
  if (!outputs || !outputs->is_array()) return std::nullopt;
  for (const Json& element : *outputs) {
    auto output = Output::decode(element);
    // Skipping a faulty element instead would shift the later ones, and the list has to keep one
    // entry per output in the layout's order.
    if (!output) return std::nullopt;
    h.outputs.push_back(std::move(*output));
  }

  if (!readPresentField(*o, "owner", h.owner, DisplayClaim::decode)) return std::nullopt;

  const Json* looks = o->find("looks");
  if (!looks || !looks->is_object()) return std::nullopt;
  for (const auto& [sender, name] : looks->items()) {
    auto text = jsonString(name);
    // A look name that is null or not a string fails the report; an unnamed look has to arrive as
    // "".
    if (!text) return std::nullopt;
    h.looks.emplace(sender, std::move(*text));
  }

  if (!readPresentField(*o, "sound", h.sound, DisplaySound::decode) ||
      !readPresentField(*o, "trims", h.trims, jsonFlag) ||
      !readPresentField(*o, "pixelBudget", h.pixelBudget, jsonString) ||
      !readPresentField(*o, "keptLookBytes", h.keptLookBytes, jsonInteger))
    return std::nullopt;
  return h;
}

Json DisplayHealth::encode() const {
  Json out = Json::object();
  out["app"] = app;
  out["version"] = version;
  out["host"] = host;
  out["layoutRevision"] = layoutRevision;
  // An fps that is infinite or NaN passes through here unchanged; the refusal comes later, when
  // dumpCompact() or dumpPretty() checks the finished value.
  out["outputs"] = encodeList(outputs);
  putOptional(out, "owner", owner, [](const DisplayClaim& c) { return c.encode(); });
  out["looks"] = looks;
  putOptional(out, "sound", sound, [](const DisplaySound& s) { return s.encode(); });
  putOptional(out, "trims", trims);
  putOptional(out, "pixelBudget", pixelBudget);
  putOptional(out, "keptLookBytes", keptLookBytes);
  return out;
}

bool DisplayHealth::operator==(const DisplayHealth& other) const {
  return textEqual(app, other.app) && textEqual(version, other.version) && textEqual(host, other.host) &&
         layoutRevision == other.layoutRevision && outputs == other.outputs && owner == other.owner &&
         sameTextMaps(looks, other.looks, textEqual) && sound == other.sound && trims == other.trims &&
         sameText(pixelBudget, other.pixelBudget) && keptLookBytes == other.keptLookBytes;
}

// Compares the nested records with its own lambdas and not with their operator==, since Output's
// lets differently encoded texts pass as equal. A field added to one of these records has to be
// added to its lambda as well, or a change in it goes unnoticed and a kept encoding stays in use.
bool DisplayHealth::sameBytes(const DisplayHealth& other) const {
  auto sameOutput = [](const Output& a, const Output& b) {
    return a.id == b.id && a.state == b.state && a.detail == b.detail && a.fps == b.fps;
  };
  auto sameOwner = [](const DisplayClaim& a, const DisplayClaim& b) { return a.app == b.app && a.host == b.host; };
  auto sameSoundOutput = [](const DisplaySoundOutput& a, const DisplaySoundOutput& b) {
    return a.id == b.id && a.name == b.name && a.isDefault == b.isDefault;
  };
  auto sameSound = [&](const DisplaySound& a, const DisplaySound& b) {
    return a.state == b.state && a.output == b.output && a.detail == b.detail && a.level == b.level &&
           a.offset == b.offset &&
           std::equal(a.outputs.begin(), a.outputs.end(), b.outputs.begin(), b.outputs.end(), sameSoundOutput);
  };
  // Two absent values are equal and one absent value differs from a present one; once the first
  // test holds, a present a means b is present too, so both can be dereferenced.
  auto sameOptional = [](const auto& a, const auto& b, const auto& same) {
    return a.has_value() == b.has_value() && (!a || same(*a, *b));
  };
  // The four-iterator form of std::equal also compares the lengths, so a list that is the start of
  // a longer one isn't equal to it.
  return app == other.app && version == other.version && host == other.host && layoutRevision == other.layoutRevision &&
         std::equal(outputs.begin(), outputs.end(), other.outputs.begin(), other.outputs.end(), sameOutput) &&
         sameOptional(owner, other.owner, sameOwner) && looks == other.looks &&
         sameOptional(sound, other.sound, sameSound) && trims == other.trims && pixelBudget == other.pixelBudget &&
         keptLookBytes == other.keptLookBytes;
}

}  // namespace tarvel
