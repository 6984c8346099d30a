/*
 * Reads, writes and compares the small geometry values. Each decode fails only when the value is
 * not an object; a missing or mistyped member takes its own default, so an empty object still
 * gives a record. The two text helpers extend canonical equality to optional texts and to lists.
 */
#include "model/ScreenGeometry.hpp"

#include "model/Json.hpp"
#include "model/Text.hpp"

namespace tarvel {

std::optional<ScreenRect> ScreenRect::decode(const Json& json) {
  auto o = JsonObject::of(json);
  if (!o) return std::nullopt;
  ScreenRect r;
  r.x = o->number("x").value_or(0);
  r.y = o->number("y").value_or(0);
  r.width = o->number("width").value_or(0);
  r.height = o->number("height").value_or(0);
  return r;
}

Json ScreenRect::encode() const {
  return Json{{"x", x}, {"y", y}, {"width", width}, {"height", height}};
}

std::optional<ScreenSize> ScreenSize::decode(const Json& json) {
  auto o = JsonObject::of(json);
  if (!o) return std::nullopt;
  ScreenSize s;
  // Only whole numbers are taken: a width of 1280.5 reads as 1920, while a height beside it is
  // still kept.
  s.width = o->integer("width").value_or(1920);
  s.height = o->integer("height").value_or(1080);
  return s;
}

Json ScreenSize::encode() const {
  return Json{{"width", width}, {"height", height}};
}

std::optional<ScreenColor> ScreenColor::decode(const Json& json) {
  auto o = JsonObject::of(json);
  if (!o) return std::nullopt;
  ScreenColor c;
  c.r = o->number("r").value_or(0);
  c.g = o->number("g").value_or(0);
  c.b = o->number("b").value_or(0);
  c.a = o->number("a").value_or(1);
  return c;
}

Json ScreenColor::encode() const {
  return Json{{"r", r}, {"g", g}, {"b", b}, {"a", a}};
}

bool sameText(const std::optional<std::string>& a, const std::optional<std::string>& b) {
  if (a.has_value() != b.has_value()) return false;
  // Two absent texts are equal, but an absent one differs from an empty one.
  return !a || textEqual(*a, *b);
}

// Order counts: the same texts in another order are not equal.
bool sameTexts(const std::vector<std::string>& a, const std::vector<std::string>& b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i)
    if (!textEqual(a[i], b[i])) return false;
  return true;
}

}  // namespace tarvel
