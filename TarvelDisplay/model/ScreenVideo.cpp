/*
 * Turns video play reports, transport commands and the sound output's report and changes into JSON
 * and back, and compares them. The two kinds of input are treated differently: a report fills each
 * unreadable field with a default and still decodes, while a command or change is refused whole,
 * so that nothing is carried out on a partly understood request. Each record is built in a local
 * value and handed out only at the end, and no state is shared between calls.
 */
#include "model/ScreenVideo.hpp"

#include <cmath>

#include "model/Json.hpp"
#include "model/PresentField.hpp"
#include "model/Text.hpp"

namespace tarvel {

// ScreenVideoState

std::optional<ScreenVideoState> ScreenVideoState::decode(const Json& json) {
  auto o = JsonObject::of(json);
  if (!o) return std::nullopt;
  ScreenVideoState s;
  s.play = o->string("play").value_or("");
  s.source = o->fallbackEnum("source", ScreenSource::content).value_or(ScreenSource::content);
  s.asset = o->string("asset").value_or("");
  s.phase = o->fallbackEnum("phase", Phase::opening).value_or(Phase::opening);
  double position = o->number("position").value_or(0);
  // NaN needs its own test because it is not less than 0. Both NaN and -3 become 0.
  s.position = std::isnan(position) || position < 0 ? 0 : position;
  // The duration gets no default, so a length not yet known stays distinct from a length of 0.
  s.duration = o->number("duration");
  s.audible = o->flag("audible").value_or(false);
  s.silent = o->string("silent");
  s.problem = o->string("problem");
  return s;
}

Json ScreenVideoState::encode() const {
  Json out = Json::object();
  out["play"] = play;
  out["source"] = enumJson(source);
  out["asset"] = asset;
  out["phase"] = enumJson(phase);
  out["position"] = position;
  putOptional(out, "duration", duration);
  out["audible"] = audible;
  putOptional(out, "silent", silent);
  putOptional(out, "problem", problem);
  return out;
}

bool ScreenVideoState::operator==(const ScreenVideoState& other) const {
  // Position is compared exactly, so two reports of the same play differ as soon as it has moved
  // on. A field added to the record must be added here too.
  return textEqual(play, other.play) && source == other.source && textEqual(asset, other.asset) &&
         phase == other.phase && position == other.position && duration == other.duration && audible == other.audible &&
         sameText(silent, other.silent) && sameText(problem, other.problem);
}

// ScreenVideoCommand

std::optional<ScreenVideoCommand> ScreenVideoCommand::decode(const Json& json) {
  auto o = JsonObject::of(json);
  if (!o) return std::nullopt;
  auto play = o->string("play");
  // The strict read matters here: with a fallback, an unknown action such as "stop" would turn
  // into some other action and be carried out.
  auto action = o->strictEnum<Action>("action");
  if (!play || !action) return std::nullopt;
  ScreenVideoCommand c;
  c.play = std::move(*play);
  c.action = *action;
  // An absent key is fine, but a present one of the wrong type, such as the text "5", refuses the
  // command. The key is not tied to the action, so a seek can arrive with no seconds.
  if (!readPresentField(*o, "seconds", c.seconds, jsonNumber)) return std::nullopt;
  return c;
}

Json ScreenVideoCommand::encode() const {
  Json out = Json::object();
  out["play"] = play;
  out["action"] = enumJson(action);
  putOptional(out, "seconds", seconds);
  return out;
}

bool ScreenVideoCommand::operator==(const ScreenVideoCommand& other) const {
  return textEqual(play, other.play) && action == other.action && seconds == other.seconds;
}

// DisplaySoundOutput

std::optional<DisplaySoundOutput> DisplaySoundOutput::decode(const Json& json) {
  auto o = JsonObject::of(json);
  if (!o) return std::nullopt;
  DisplaySoundOutput out;
  // An output lacking its id or name still decodes, with empty text in that place.
  out.id = o->string("id").value_or("");
  out.name = o->string("name").value_or("");
  out.isDefault = o->flag("isDefault").value_or(false);
  return out;
}

Json DisplaySoundOutput::encode() const {
  return Json{{"id", id}, {"name", name}, {"isDefault", isDefault}};
}

bool DisplaySoundOutput::operator==(const DisplaySoundOutput& other) const {
  return textEqual(id, other.id) && textEqual(name, other.name) && isDefault == other.isDefault;
}

// DisplaySound

std::optional<DisplaySound> DisplaySound::decode(const Json& json) {
  auto o = JsonObject::of(json);
  if (!o) return std::nullopt;
  DisplaySound s;
  s.state = o->fallbackEnum("state", State::off).value_or(State::off);
  s.output = o->string("output");
  s.detail = o->string("detail");
  // The level is brought into range on reading, and a missing one counts as 0 decibels, the top of
  // that range. The offset on the next line is taken as it comes.
  s.level = clampSoundLevel(o->number("level").value_or(0));
  s.offset = o->number("offset").value_or(0);
  s.outputs = o->records<DisplaySoundOutput>("outputs");
  return s;
}

Json DisplaySound::encode() const {
  Json out = Json::object();
  out["state"] = enumJson(state);
  putOptional(out, "output", output);
  putOptional(out, "detail", detail);
  out["level"] = level;
  out["offset"] = offset;
  out["outputs"] = encodeList(outputs);
  return out;
}

bool DisplaySound::operator==(const DisplaySound& other) const {
  // The outputs compare in order, so the same devices listed in another order make two reports
  // unequal.
  return state == other.state && sameText(output, other.output) && sameText(detail, other.detail) &&
         level == other.level && offset == other.offset && outputs == other.outputs;
}

// DisplaySoundChange

std::optional<DisplaySoundChange> DisplaySoundChange::decode(const Json& json) {
  auto o = JsonObject::of(json);
  if (!o) return std::nullopt;
  DisplaySoundChange c;
  // The reads stop at the first field that fails, and the partly filled change is dropped with it.
  // A level of 12 passes as 12, unlike in the report, so whoever applies the change has to limit
  // it.
  if (!readPresentField(*o, "output", c.output, jsonString) || !readPresentField(*o, "level", c.level, jsonNumber) ||
      !readPresentField(*o, "offset", c.offset, jsonNumber))
    return std::nullopt;
  return c;
}

Json DisplaySoundChange::encode() const {
  // Starting from an object means that a change with no field set is still written as an object,
  // which decode needs.
  Json out = Json::object();
  putOptional(out, "output", output);
  putOptional(out, "level", level);
  putOptional(out, "offset", offset);
  return out;
}

bool DisplaySoundChange::operator==(const DisplaySoundChange& other) const {
  // An absent field equals only another absent one: a change with level 0 differs from a change
  // that leaves the level alone.
  return sameText(output, other.output) && level == other.level && offset == other.offset;
}

}  // namespace tarvel
