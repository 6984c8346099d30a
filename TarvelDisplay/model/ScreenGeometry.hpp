// Small value types shared by layouts and looks: rectangles, sizes and colours in a canvas's own
// pixels, how a picture fills a box, and the text-equality helpers every record's operator== uses.
//
// Records hold numbers as the sender gave them: nothing here is clamped. Anything that turns a
// size or rectangle into GPU integers must clamp in double first.
//
// Thread rules: plain values; no state, safe from any thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "model/JsonFwd.hpp"
#include "model/Text.hpp"

namespace tarvel {

// Case-name tables of enumerations (see TARVEL_ENUM_NAMES in model/Json.hpp). Declared here too so
// that record headers can give their tables without pulling in the full JSON header.
template <class E>
struct EnumNames;

// How a picture fills a box. Unknown names read as `fit`.
enum class ScreenFit { fit, fill, stretch, none };

template <>
struct EnumNames<ScreenFit> {
  static constexpr std::pair<ScreenFit, std::string_view> cases[] = {
      {ScreenFit::fit, "fit"}, {ScreenFit::fill, "fill"}, {ScreenFit::stretch, "stretch"}, {ScreenFit::none, "none"}};
};

// A rectangle in pixels (origin top left, y down).
struct ScreenRect {
  double x = 0;
  double y = 0;
  double width = 0;
  double height = 0;

  static std::optional<ScreenRect> decode(const Json& json);
  Json encode() const;
  bool operator==(const ScreenRect&) const = default;
};

// A size in pixels; kept as sent (may be zero, negative or huge).
struct ScreenSize {
  int64_t width = 1920;
  int64_t height = 1080;

  static std::optional<ScreenSize> decode(const Json& json);
  Json encode() const;
  bool operator==(const ScreenSize&) const = default;
};

// A straight (not premultiplied) colour, components nominally 0...1 but not clamped on reading.
struct ScreenColor {
  double r = 0;
  double g = 0;
  double b = 0;
  double a = 1;

  static std::optional<ScreenColor> decode(const Json& json);
  Json encode() const;
  bool operator==(const ScreenColor&) const = default;
};

// Text equality of the screen model (canonical equivalence) lifted to optional texts and lists.
bool sameText(const std::optional<std::string>& a, const std::optional<std::string>& b);
bool sameTexts(const std::vector<std::string>& a, const std::vector<std::string>& b);

// Maps keyed by texts: the same keys under canonical equivalence, and values equal by `same`.
template <class V, class Same>
bool sameTextMaps(const std::map<std::string, V>& a, const std::map<std::string, V>& b, Same same) {
  if (a.size() != b.size()) return false;
  // Keys nearly always arrive in one form, so walking both in order settles most comparisons.
  bool sameKeys = true;
  for (auto ia = a.begin(), ib = b.begin(); ia != a.end(); ++ia, ++ib) {
    if (ia->first != ib->first) {
      sameKeys = false;
      break;
    }
    if (!same(ia->second, ib->second)) return false;
  }
  if (sameKeys) return true;
  std::map<std::string, const V*> na, nb;
  for (const auto& [key, value] : a) na.emplace(nfc(key), &value);
  for (const auto& [key, value] : b) nb.emplace(nfc(key), &value);
  if (na.size() != nb.size()) return false;
  for (auto ia = na.begin(), ib = nb.begin(); ia != na.end(); ++ia, ++ib)
    if (ia->first != ib->first || !same(*ia->second, *ib->second)) return false;
  return true;
}

namespace detail {
// Hash of a double that agrees with ==: 0.0 and -0.0 hash alike.
inline size_t hashNumber(double value) {
  return std::hash<double>{}(value == 0 ? 0.0 : value);
}
inline size_t hashCombine(size_t seed, size_t value) {
  return seed ^ (value + 0x9e3779b97f4a7c15ULL + (seed << 6) + (seed >> 2));
}
template <class... D>
size_t hashNumbers(D... values) {
  size_t seed = 0;
  ((seed = hashCombine(seed, hashNumber(static_cast<double>(values)))), ...);
  return seed;
}
}  // namespace detail

}  // namespace tarvel

template <>
struct std::hash<tarvel::ScreenRect> {
  size_t operator()(const tarvel::ScreenRect& v) const {
    return tarvel::detail::hashNumbers(v.x, v.y, v.width, v.height);
  }
};
template <>
struct std::hash<tarvel::ScreenSize> {
  size_t operator()(const tarvel::ScreenSize& v) const {
    return tarvel::detail::hashCombine(std::hash<int64_t>{}(v.width), std::hash<int64_t>{}(v.height));
  }
};
template <>
struct std::hash<tarvel::ScreenColor> {
  size_t operator()(const tarvel::ScreenColor& v) const { return tarvel::detail::hashNumbers(v.r, v.g, v.b, v.a); }
};
