/*
 * Turns posted JSON into fact values and back, and compares them in two strengths. A value holds
 * its payload in the text or in the number, and the kind says which one counts. The batch reader
 * brings every fact name into NFC before storing it, then reads each value with the decoder that
 * cannot fail. Equality by meaning goes through operator==, equality of the bytes through
 * sameBytes.
 */
#include "model/ScreenInfo.hpp"

#include <algorithm>
#include <bit>
#include <cstdint>

#include "model/Json.hpp"
#include "model/ScreenGeometry.hpp"
#include "model/Text.hpp"

namespace tarvel {

std::optional<ScreenInfoValue::Moment> ScreenInfoValue::Moment::decode(const Json& json) {
  auto o = JsonObject::of(json);
  if (!o) return std::nullopt;
  auto at = o->number("at");
  if (!at) return std::nullopt;
  return Moment{*at};
}

// The unused number stays 0, as the unused text stays empty in the two makers below; sameBytes
// compares both members whatever the kind, so a leftover would make equal facts differ.
ScreenInfoValue ScreenInfoValue::ofText(std::string text) {
  ScreenInfoValue v;
  v.kind = Kind::text;
  v.text = std::move(text);
  return v;
}

ScreenInfoValue ScreenInfoValue::ofNumber(double number) {
  ScreenInfoValue v;
  v.kind = Kind::number;
  v.value = number;
  return v;
}

ScreenInfoValue ScreenInfoValue::ofMoment(double secondsSince1970) {
  ScreenInfoValue v;
  v.kind = Kind::moment;
  v.value = secondsSince1970;
  return v;
}

ScreenInfoValue ScreenInfoValue::decode(const Json& json) {
  if (auto s = jsonString(json)) return ofText(std::move(*s));
  if (auto n = jsonNumber(json)) return ofNumber(*n);
  // This goes one way: true becomes the text "yes" and is encoded as that text, not as a flag.
  if (auto b = jsonFlag(json)) return ofText(*b ? "yes" : "no");
  // A moment needs a real number: {"at": 5} reads as one, while {"at": "5"} falls through to the
  // empty text.
  if (auto m = Moment::decode(json)) return ofMoment(m->at);
  return ofText("");
}

Json ScreenInfoValue::encode() const {
  switch (kind) {
    case Kind::text:
      return Json(text);
    case Kind::number:
      return Json(value);
    case Kind::moment:
      return Json{{"at", value}};
  }
  return Json(text);
}

bool ScreenInfoValue::operator==(const ScreenInfoValue& other) const {
  if (kind != other.kind) return false;
  return kind == Kind::text ? textEqual(text, other.text) : value == other.value;
}

bool ScreenInfoValue::sameBytes(const ScreenInfoValue& other) const {
  // -0 and 0 are equal numbers but not the same text.
  return kind == other.kind && text == other.text &&
         std::bit_cast<uint64_t>(value) == std::bit_cast<uint64_t>(other.value);
}

// The transparent equal_to calls ScreenInfoValue's operator==, so texts compare canonically inside
// the values as well.
bool sameInfoValues(const std::map<std::string, ScreenInfoValue>& a, const std::map<std::string, ScreenInfoValue>& b) {
  return sameTextMaps(a, b, std::equal_to<>{});
}

bool sameInfoBytes(const std::map<std::string, ScreenInfoValue>& a, const std::map<std::string, ScreenInfoValue>& b) {
  // Giving both end iterators makes maps of different sizes unequal without reading past the
  // shorter one.
  return std::equal(a.begin(), a.end(), b.begin(), b.end(),
                    [](const auto& x, const auto& y) { return x.first == y.first && x.second.sameBytes(y.second); });
}

std::optional<ScreenInfoUpdate> ScreenInfoUpdate::decode(const Json& json) {
  auto o = JsonObject::of(json);
  if (!o) return std::nullopt;
  ScreenInfoUpdate u;
  u.source = o->string("source").value_or("unknown");
  // A missing or non-object "values" leaves the batch empty instead of failing it. Two names that
  // become the same NFC text share one entry, and the one visited last wins.
  if (const Json* values = o->find("values"); values && values->is_object())
    for (const auto& [key, value] : values->items())
      u.values.insert_or_assign(nfc(key), ScreenInfoValue::decode(value));
  u.replace = o->flag("replace").value_or(false);
  return u;
}

Json ScreenInfoUpdate::encode() const {
  Json values = Json::object();
  // The local JSON object hides the member of the same name, hence this->.
  for (const auto& [key, value] : this->values) values[key] = value.encode();
  return Json{{"source", source}, {"values", std::move(values)}, {"replace", replace}};
}

bool ScreenInfoUpdate::operator==(const ScreenInfoUpdate& other) const {
  return textEqual(source, other.source) && replace == other.replace && sameInfoValues(values, other.values);
}

bool ScreenLiveTextResult::operator==(const ScreenLiveTextResult& other) const {
  return over == other.over && sameTexts(lines, other.lines);
}

}  // namespace tarvel
