/*
 * Turns looks and the records beside them into JSON and back, and compares them. Decoding runs
 * from the outside in: a look reads its layers, each layer its media, and the media its colours,
 * text and video settings, so a failure deep down travels up until a lenient level drops the
 * record or falls back to a default. Each record checks its required keys first and returns
 * nothing when one is missing; the remaining keys get defaults. Encoding writes keys with a
 * default in any case and optional ones only when they hold a value. No state is shared between
 * calls.
 */
#include "model/ScreenLook.hpp"

#include <algorithm>

#include "model/Json.hpp"
#include "model/PresentField.hpp"
#include "model/Text.hpp"

namespace tarvel {
namespace {

// All or nothing: one unreadable colour fails the list instead of shortening it, since a gradient
// with a colour missing would look different from the one sent. An empty array is a valid, empty
// list.
std::optional<std::vector<ScreenColor>> readColorList(const Json& v) {
  if (!v.is_array()) return std::nullopt;
  std::vector<ScreenColor> colors;
  colors.reserve(v.size());
  for (const Json& element : v) {
    auto c = ScreenColor::decode(element);
    if (!c) return std::nullopt;
    colors.push_back(*c);
  }
  return colors;
}

// The idle map: texts to texts, or nothing at all; only "backdrop" and "black" are kept.
std::optional<std::map<std::string, ScreenIdle>> readIdle(const JsonObject& o) {
  const Json* v = o.find("idle");
  if (!v || !v->is_object()) return std::nullopt;
  std::map<std::string, ScreenIdle> idle;
  // The two failures differ. A value that isn't text discards the whole map, while an unknown text
  // only loses its own entry: {"a":"black","b":"red"} keeps a alone, but {"a":"black","b":3} gives
  // nothing.
  for (auto it = v->begin(); it != v->end(); ++it) {
    auto text = jsonString(it.value());
    if (!text) return std::nullopt;
    if (auto value = enumFromName<ScreenIdle>(*text)) idle.emplace(it.key(), *value);
  }
  // A map left without entries becomes absent, so a look that was read has either a useful map or
  // none.
  if (idle.empty()) return std::nullopt;
  return idle;
}

// The first test settles the case where just one side is present. After it, an absent a means b is
// absent too, so both can be dereferenced in the last step.
bool sameIdle(const std::optional<std::map<std::string, ScreenIdle>>& a,
              const std::optional<std::map<std::string, ScreenIdle>>& b) {
  if (a.has_value() != b.has_value()) return false;
  return !a || sameTextMaps(*a, *b, std::equal_to<>{});
}

// Generic, so that one function serves as the encoder of every optional record handed to
// putOptional.
auto encoded = [](const auto& record) { return record.encode(); };

}  // namespace

// ScreenTransform

std::optional<ScreenTransform> ScreenTransform::decode(const Json& json) {
  // Only something other than an object fails. Missing numbers take the identity values, which is
  // why scale defaults to 1 and the rest to 0.
  auto o = JsonObject::of(json);
  if (!o) return std::nullopt;
  ScreenTransform t;
  t.offsetX = o->number("offsetX").value_or(0);
  t.offsetY = o->number("offsetY").value_or(0);
  t.scale = o->number("scale").value_or(1);
  t.rotation = o->number("rotation").value_or(0);
  t.cropLeft = o->number("cropLeft").value_or(0);
  t.cropTop = o->number("cropTop").value_or(0);
  t.cropRight = o->number("cropRight").value_or(0);
  t.cropBottom = o->number("cropBottom").value_or(0);
  return t;
}

Json ScreenTransform::encode() const {
  return Json{{"offsetX", offsetX},   {"offsetY", offsetY}, {"scale", scale},         {"rotation", rotation},
              {"cropLeft", cropLeft}, {"cropTop", cropTop}, {"cropRight", cropRight}, {"cropBottom", cropBottom}};
}

// ScreenEffect

std::optional<ScreenEffect> ScreenEffect::decode(const Json& json) {
  auto o = JsonObject::of(json);
  if (!o) return std::nullopt;
  // Strict, because an effect without a known kind has nothing to draw; no kind would be a
  // harmless substitute.
  auto kind = o->strictEnum<Kind>("kind");
  if (!kind) return std::nullopt;
  ScreenEffect e;
  e.kind = *kind;
  e.amount = o->number("amount").value_or(0);
  e.color = o->record<ScreenColor>("color");
  // Stays absent when missing, so the code that uses the effect can tell "no period given" from a
  // period of 0.
  e.beats = o->number("beats");
  return e;
}

Json ScreenEffect::encode() const {
  Json out{{"kind", enumJson(kind)}, {"amount", amount}};
  putOptional(out, "color", color, encoded);
  putOptional(out, "beats", beats);
  return out;
}

// ScreenMedia

ScreenMedia ScreenMedia::solidColor(double red, double green, double blue, double alpha) {
  ScreenMedia m;
  m.kind = Kind::color;
  m.color = ScreenColor{red, green, blue, alpha};
  return m;
}

ScreenMedia ScreenMedia::textMedia(ScreenText text) {
  ScreenMedia m;
  m.kind = Kind::text;
  m.text = std::move(text);
  return m;
}

std::optional<ScreenMedia> ScreenMedia::decode(const Json& json) {
  auto o = JsonObject::of(json);
  if (!o) return std::nullopt;
  auto kind = o->strictEnum<Kind>("kind");
  if (!kind) return std::nullopt;
  ScreenMedia m;
  m.kind = *kind;
  // Kept out of the strict chain below: an unknown name becomes loop and a missing key stays
  // absent, so playback can't fail the media.
  m.playback = o->fallbackEnum<Playback>("playback", Playback::loop);
  // The chain stops at the first key that is present but unreadable, leaving later fields unread.
  // That does no harm, because the half-filled media is then discarded. A new field that should be
  // strict belongs in this chain.
  bool ok = readPresentField(*o, "color", m.color, &ScreenColor::decode) &&
            readPresentField(*o, "colors", m.colors, &readColorList) &&
            readPresentField(*o, "angle", m.angle, &jsonNumber) &&
            readPresentField(*o, "asset", m.asset, &jsonString) &&
            readPresentField(*o, "play", m.play, &ScreenVideoPlay::decode) &&
            readPresentField(*o, "trim", m.trim, &ScreenVideoTrim::decode) &&
            readPresentField(*o, "input", m.input, &jsonString) &&
            readPresentField(*o, "text", m.text, &ScreenText::decode) &&
            readPresentField(*o, "canvas", m.canvas, &jsonString);
  if (!ok) return std::nullopt;
  return m;
}

Json ScreenMedia::encode() const {
  Json out{{"kind", enumJson(kind)}};
  putOptional(out, "color", color, encoded);
  putOptional(out, "colors", colors, [](const std::vector<ScreenColor>& c) { return encodeList(c); });
  putOptional(out, "angle", angle);
  putOptional(out, "asset", asset);
  putOptional(out, "playback", playback, [](Playback p) { return enumJson(p); });
  putOptional(out, "play", play, encoded);
  putOptional(out, "trim", trim, encoded);
  putOptional(out, "input", input);
  putOptional(out, "text", text, encoded);
  putOptional(out, "canvas", canvas);
  return out;
}

// Written by hand because the texts need canonical comparison, which a defaulted operator would
// not give. Every new field must be added here as well, or a change in it would go unnoticed by
// the crossfade.
bool ScreenMedia::operator==(const ScreenMedia& o) const {
  return kind == o.kind && color == o.color && colors == o.colors && angle == o.angle && sameText(asset, o.asset) &&
         playback == o.playback && play == o.play && trim == o.trim && sameText(input, o.input) && text == o.text &&
         sameText(canvas, o.canvas);
}

// ScreenLayer

std::optional<ScreenLayer> ScreenLayer::decode(const Json& json) {
  auto o = JsonObject::of(json);
  if (!o) return std::nullopt;
  auto id = o->string("id");
  auto canvas = o->string("canvas");
  auto media = o->record<ScreenMedia>("media");
  // These three are checked together before anything is moved out of them. The media is the usual
  // reason for failure, as one wrong key inside it is enough.
  if (!id || !canvas || !media) return std::nullopt;
  ScreenLayer l;
  l.id = std::move(*id);
  l.canvas = std::move(*canvas);
  l.area = o->string("area");
  l.media = std::move(*media);
  // Out-of-range values are limited, not refused: 1.5 becomes 1 and -0.2 becomes 0. A missing
  // opacity is fully opaque.
  l.opacity = std::clamp(o->number("opacity").value_or(1), 0.0, 1.0);
  l.blend = o->fallbackEnum<Blend>("blend", Blend::normal).value_or(Blend::normal);
  // Two different defaults meet here: the inner one answers an unknown name with fit, the outer
  // one a missing key with fill.
  l.fit = o->fallbackEnum<ScreenFit>("fit", ScreenFit::fit).value_or(ScreenFit::fill);
  l.transform = o->record<ScreenTransform>("transform");
  l.effects = o->records<ScreenEffect>("effects");
  // An unknown role leaves the field empty but keeps the layer; effectiveRole then picks one from
  // the media and area.
  l.role = o->strictEnum<Role>("role");
  l.window = o->record<ScreenWindow>("window");
  return l;
}

Json ScreenLayer::encode() const {
  Json out{{"id", id}, {"canvas", canvas}};
  putOptional(out, "area", area);
  out["media"] = media.encode();
  out["opacity"] = opacity;
  out["blend"] = enumJson(blend);
  out["fit"] = enumJson(fit);
  putOptional(out, "transform", transform, encoded);
  out["effects"] = encodeList(effects);
  putOptional(out, "role", role, [](Role r) { return enumJson(r); });
  putOptional(out, "window", window, encoded);
  return out;
}

// Includes the id, so two layers showing the same picture under different ids are unequal.
bool ScreenLayer::operator==(const ScreenLayer& o) const {
  return textEqual(id, o.id) && textEqual(canvas, o.canvas) && sameText(area, o.area) && media == o.media &&
         opacity == o.opacity && blend == o.blend && fit == o.fit && transform == o.transform && effects == o.effects &&
         role == o.role && window == o.window;
}

// ScreenLook

std::optional<ScreenLook> ScreenLook::decode(const Json& json) {
  auto o = JsonObject::of(json);
  if (!o) return std::nullopt;
  ScreenLook look;
  look.source = o->fallbackEnum<ScreenSource>("source", ScreenSource::content).value_or(ScreenSource::content);
  look.name = o->string("name");
  if (look.name) look.name = quotedAtMost(*look.name, kNameCharacters);
  // A negative fade counts as an immediate change: -2 becomes 0.
  look.fade = std::max(o->number("fade").value_or(0), 0.0);
  look.layers = o->records<ScreenLayer>("layers");
  look.idle = readIdle(*o);
  return look;
}

Json ScreenLook::encode() const {
  Json out{{"source", enumJson(source)}};
  putOptional(out, "name", name);
  out["fade"] = fade;
  out["layers"] = encodeList(layers);
  // An empty map set in code would be written as {} and read back as absent, and the two looks
  // would then compare unequal. Leave the field empty when there are no entries.
  if (idle) {
    Json map = Json::object();
    for (const auto& [output, value] : *idle) map[output] = enumJson(value);
    out["idle"] = std::move(map);
  }
  return out;
}

bool ScreenLook::operator==(const ScreenLook& o) const {
  return source == o.source && sameText(name, o.name) && fade == o.fade && layers == o.layers && sameIdle(idle, o.idle);
}

// ScreenTempo

std::optional<ScreenTempo> ScreenTempo::decode(const Json& json) {
  auto o = JsonObject::of(json);
  if (!o) return std::nullopt;
  ScreenTempo t;
  // An empty object therefore reads as 120 beats per minute with a beat at moment 0.
  t.bpm = o->number("bpm").value_or(120);
  t.beatAt = o->number("beatAt").value_or(0);
  return t;
}

Json ScreenTempo::encode() const {
  return Json{{"bpm", bpm}, {"beatAt", beatAt}};
}

// ScreenSamplePoint / ScreenSample

std::optional<ScreenSamplePoint> ScreenSamplePoint::decode(const Json& json) {
  auto o = JsonObject::of(json);
  if (!o) return std::nullopt;
  auto id = o->string("id");
  auto canvas = o->string("canvas");
  // Without an id the reported colour could not be matched to its point, and without a canvas
  // there would be nothing to measure. Position and radius have defaults.
  if (!id || !canvas) return std::nullopt;
  ScreenSamplePoint p;
  p.id = std::move(*id);
  p.canvas = std::move(*canvas);
  p.x = o->number("x").value_or(0);
  p.y = o->number("y").value_or(0);
  p.radius = o->number("radius").value_or(8);
  return p;
}

Json ScreenSamplePoint::encode() const {
  return Json{{"id", id}, {"canvas", canvas}, {"x", x}, {"y", y}, {"radius", radius}};
}

bool ScreenSamplePoint::operator==(const ScreenSamplePoint& o) const {
  return textEqual(id, o.id) && textEqual(canvas, o.canvas) && x == o.x && y == o.y && radius == o.radius;
}

std::optional<ScreenSample> ScreenSample::decode(const Json& json) {
  auto o = JsonObject::of(json);
  if (!o) return std::nullopt;
  auto id = o->string("id");
  if (!id) return std::nullopt;
  // Only the id is required; a missing or unreadable colour is reported as opaque black.
  return ScreenSample{std::move(*id), o->record<ScreenColor>("color").value_or(ScreenColor{0, 0, 0, 1})};
}

Json ScreenSample::encode() const {
  return Json{{"id", id}, {"color", color.encode()}};
}

bool ScreenSample::operator==(const ScreenSample& o) const {
  return textEqual(id, o.id) && color == o.color;
}

// DisplayClaim

std::optional<DisplayClaim> DisplayClaim::decode(const Json& json) {
  auto o = JsonObject::of(json);
  // The presence of the key is tested by itself because the reading below turns a missing key and
  // a null one into the same content. Thus {"host":"x"} fails, while {"app":null,"host":"x"} is a
  // claim by content.
  if (!o || !json.contains("app")) return std::nullopt;
  auto host = o->string("host");
  if (!host) return std::nullopt;
  return DisplayClaim{o->fallbackEnum<ScreenSource>("app", ScreenSource::content).value_or(ScreenSource::content),
                      std::move(*host)};
}

Json DisplayClaim::encode() const {
  return Json{{"app", enumJson(app)}, {"host", host}};
}

bool DisplayClaim::operator==(const DisplayClaim& o) const {
  return app == o.app && textEqual(host, o.host);
}

}  // namespace tarvel
