/*
 * Reads typed values out of JSON and guards the way in and out of the parser library. The json...
 * functions turn one value into a C++ type or nothing, and JsonObject looks a key up and passes
 * what it finds to them. Text is checked for nesting before it is parsed, and a value is checked
 * for non-finite numbers before it is written. Failures come back as empty optionals, with a
 * one-line reason from the second parseJson().
 */
#include "model/Json.hpp"

#include <cmath>
#include <limits>
#include <new>
#include <string>

#include "model/Text.hpp"

namespace tarvel {

std::optional<std::string> jsonString(const Json& v) {
  if (!v.is_string()) return std::nullopt;
  return v.get_ref<const std::string&>();
}

std::optional<bool> jsonFlag(const Json& v) {
  if (!v.is_boolean()) return std::nullopt;
  return v.get_ref<const bool&>();
}

std::optional<double> jsonNumber(const Json& v) {
  if (v.is_number_float()) return v.get_ref<const double&>();
  // The library's is_number_integer() is true for unsigned values too, and get_ref() throws when
  // the type asked for isn't the stored one, hence the extra test. Integers past 2^53 may round:
  // 9007199254740993 becomes 9007199254740992.
  if (v.is_number_integer() && !v.is_number_unsigned()) return static_cast<double>(v.get_ref<const int64_t&>());
  if (v.is_number_unsigned()) return static_cast<double>(v.get_ref<const uint64_t&>());
  return std::nullopt;
}

std::optional<int64_t> jsonInteger(const Json& v) {
  if (v.is_number_unsigned()) {
    uint64_t u = v.get_ref<const uint64_t&>();
    // The largest value that fits is 9223372036854775807; one more is refused, where a cast would
    // turn it negative.
    if (u > static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) return std::nullopt;
    return static_cast<int64_t>(u);
  }
  if (v.is_number_integer()) return v.get_ref<const int64_t&>();
  if (v.is_number_float()) {
    // Whole floats count as integers: 3.0 gives 3, while 2.5 gives nothing. The range is tested
    // before the cast, which is undefined for a value that doesn't fit.
    double d = v.get_ref<const double&>();
    // 2^63 is exactly representable; anything at or above it does not fit.
    if (!std::isfinite(d) || d != std::floor(d) || d < -9223372036854775808.0 || d >= 9223372036854775808.0)
      return std::nullopt;
    return static_cast<int64_t>(d);
  }
  return std::nullopt;
}

std::optional<JsonObject> JsonObject::of(const Json& value) {
  if (!value.is_object()) return std::nullopt;
  // Keeps a pointer and no copy, so the value must outlive this object.
  return JsonObject(&value);
}

const Json* JsonObject::find(std::string_view key) const {
  auto it = object_->find(key);
  // Null reads as absent for every getter below; a caller that must tell the two apart has to ask
  // the Json value itself.
  if (it == object_->end() || it->is_null()) return nullptr;
  return &*it;
}

std::optional<std::string> JsonObject::string(std::string_view key) const {
  const Json* v = find(key);
  return v ? jsonString(*v) : std::nullopt;
}

std::optional<bool> JsonObject::flag(std::string_view key) const {
  const Json* v = find(key);
  return v ? jsonFlag(*v) : std::nullopt;
}

std::optional<double> JsonObject::number(std::string_view key) const {
  const Json* v = find(key);
  return v ? jsonNumber(*v) : std::nullopt;
}

std::optional<int64_t> JsonObject::integer(std::string_view key) const {
  const Json* v = find(key);
  return v ? jsonInteger(*v) : std::nullopt;
}

std::optional<std::vector<std::string>> JsonObject::strings(std::string_view key) const {
  const Json* v = find(key);
  if (!v || !v->is_array()) return std::nullopt;
  std::vector<std::string> out;
  out.reserve(v->size());
  for (const Json& e : *v) {
    auto s = jsonString(e);
    // All or nothing: one wrong element gives up the whole list, so positions never shift.
    if (!s) return std::nullopt;
    out.push_back(std::move(*s));
  }
  return out;
}

std::optional<std::vector<double>> JsonObject::numbers(std::string_view key) const {
  const Json* v = find(key);
  if (!v || !v->is_array()) return std::nullopt;
  std::vector<double> out;
  out.reserve(v->size());
  for (const Json& e : *v) {
    auto d = jsonNumber(e);
    if (!d) return std::nullopt;
    out.push_back(*d);
  }
  return out;
}

// Recurses one call per level of nesting. The library writes a non-finite number as null, so
// without this check such a number would be lost silently.
bool jsonIsFinite(const Json& value) {
  switch (value.type()) {
    case Json::value_t::number_float:
      return std::isfinite(value.get_ref<const double&>());
    case Json::value_t::array:
    case Json::value_t::object:
      for (const Json& e : value)
        if (!jsonIsFinite(e)) return false;
      return true;
    default:
      return true;
  }
}

std::optional<std::string> dumpCompact(const Json& value) {
  if (!jsonIsFinite(value)) return std::nullopt;
  // The replace handler puts U+FFFD in place of invalid UTF-8, where the default handler would
  // throw.
  return value.dump(-1, ' ', false, Json::error_handler_t::replace);
}

std::optional<std::string> dumpPretty(const Json& value) {
  if (!jsonIsFinite(value)) return std::nullopt;
  return value.dump(2, ' ', false, Json::error_handler_t::replace);
}

// Linear and allocation-free, so a hostile text costs one pass before the parser sees it.
bool jsonNestsTooDeep(std::string_view text) {
  int depth = 0;
  bool inString = false;
  for (size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (inString) {
      // Skips the escaped character, so the quote in \" doesn't end the string and brackets inside
      // strings aren't counted.
      if (c == '\\')
        ++i;
      else if (c == '"')
        inString = false;
      continue;
    }
    if (c == '"') {
      inString = true;
    } else if (c == '[' || c == '{') {
      // Exactly kJsonDepthLimit levels still pass; the next opening bracket is refused.
      if (++depth > kJsonDepthLimit) return true;
    } else if (c == ']' || c == '}') {
      // Surplus closing brackets can take this below zero, but the parser stops at the first of
      // them and never reaches what follows.
      --depth;
    }
  }
  return false;
}

namespace {

std::string tooDeep() {
  return "it nests deeper than " + std::to_string(kJsonDepthLimit) + " levels, more than JSON read here may";
}

// The parser's message with its bracketed id left off and the text it quotes cut short: a bad
// string token can be megabytes long.
std::string parserReason(std::string what) {
  if (!what.empty() && what.front() == '[')
    if (size_t close = what.find("] "); close != std::string::npos) what.erase(0, close + 2);
  for (std::string_view anchor : {std::string_view("last read: '"), std::string_view("parsing '")}) {
    size_t start = what.find(anchor);
    if (start == std::string::npos) continue;
    start += anchor.size();
    // Searched from the end, since the token may hold quotes itself. In "last read: 'abc';
    // expected ']'" this finds the quote after abc, where the plain last quote would belong to the
    // expected bracket.
    size_t end = what.rfind("'; expected ");
    if (end == std::string::npos || end < start) end = what.rfind('\'');
    if (end == std::string::npos || end < start) break;
    std::string_view token = std::string_view(what).substr(start, end - start);
    // Has to be built before the replace below, because token is a view into what.
    std::string shortened = quotedAtMost(token, kQuotedTokenLimit);
    what.replace(start, end - start, shortened);
    break;
  }
  // One line, whatever the parser said.
  for (char& c : what)
    if (c == '\n' || c == '\r') c = ' ';
  return what;
}

}  // namespace

std::optional<Json> parseJson(std::string_view text) {
  // Comes before parsing so that later recursion over the value, as in jsonIsFinite(), stays
  // within the depth limit.
  if (jsonNestsTooDeep(text)) return std::nullopt;
  Json out = Json::parse(text.begin(), text.end(), nullptr, /*allow_exceptions=*/false);
  if (out.is_discarded()) return std::nullopt;
  return out;
}

std::optional<Json> parseJson(std::string_view text, std::string& whyNot) {
  if (jsonNestsTooDeep(text)) {
    whyNot = tooDeep();
    return std::nullopt;
  }
  try {
    return Json::parse(text.begin(), text.end());
  } catch (const Json::exception& e) {
    whyNot = parserReason(e.what());
  } catch (const std::bad_alloc&) {
    whyNot = "there is not enough memory to read it";
  }
  return std::nullopt;
}

int64_t clampToInt(double value, int64_t lo, int64_t hi, int64_t fallback) {
  // NaN fails both comparisons below and would reach the cast, which is undefined for it.
  // Otherwise the bounds win and fractions are cut toward zero: with 0 to 100, 250.0 gives 100 and
  // 42.9 gives 42.
  if (std::isnan(value)) return fallback;
  if (value <= static_cast<double>(lo)) return lo;
  if (value >= static_cast<double>(hi)) return hi;
  return static_cast<int64_t>(value);
}

}  // namespace tarvel
