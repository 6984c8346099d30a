// The lenient JSON convention of the screen model, and the writer every record goes through.
//
// Records are read key by key through JsonObject: a missing key, a null or a value of the wrong
// type gives "nothing" (std::nullopt) and the record's reader applies the field's default. Only
// required fields fail a record. Nothing here throws on untrusted input: never call
// nlohmann::json::get<>() or value() on what came from outside.
//
// Writing: nlohmann's objects keep their keys sorted, so every dump is key-sorted. dumpCompact and
// dumpPretty refuse NaN and infinity (nlohmann would write them as null) so a record holding one
// fails to encode instead of turning into something that reads back differently.
//
// Thread rules: none; every function works only on the values in hand.
#pragma once

#include <nlohmann/json.hpp>

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace tarvel {

using Json = nlohmann::json;

// Enumerations travel as their case names. Each enumeration declares its table once with
// TARVEL_ENUM_NAMES(Type, {Type::a, "a"}, ...) at namespace scope in its header.
template <class E>
struct EnumNames;  // specialised by TARVEL_ENUM_NAMES: static constexpr cases[] of {E, name}

#define TARVEL_ENUM_NAMES(E, ...)                                          \
  template <>                                                              \
  struct EnumNames<E> {                                                    \
    static constexpr std::pair<E, std::string_view> cases[] = {__VA_ARGS__}; \
  }

template <class E>
constexpr std::string_view enumName(E value) {
  for (const auto& [c, name] : EnumNames<E>::cases)
    if (c == value) return name;
  return {};
}

template <class E>
constexpr std::optional<E> enumFromName(std::string_view name) {
  for (const auto& [c, n] : EnumNames<E>::cases)
    if (n == name) return c;
  return std::nullopt;
}

// Plain-value readers for one JSON value (rule 4 of the convention: no conversions).
std::optional<std::string> jsonString(const Json& v);
std::optional<bool> jsonFlag(const Json& v);
std::optional<double> jsonNumber(const Json& v);
// A number with no fractional part that fits a signed 64-bit integer (1920.0 counts as whole).
std::optional<int64_t> jsonInteger(const Json& v);

// A record read so that it never fails: `value` is absent when the record did not decode, and the
// failure is dropped without a log. Read-only: it is never encoded.
template <class R>
struct ScreensLenient {
  std::optional<R> value;
  static ScreensLenient decode(const Json& json) { return ScreensLenient{R::decode(json)}; }
};

// A JSON object being read by one record's reader.
class JsonObject {
 public:
  // Fails (nullopt) unless the value is an object: rule 1.
  static std::optional<JsonObject> of(const Json& value);

  // The value under key, or nullptr when the key is missing or holds null.
  const Json* find(std::string_view key) const;
  bool has(std::string_view key) const { return find(key) != nullptr; }

  std::optional<std::string> string(std::string_view key) const;
  std::optional<bool> flag(std::string_view key) const;
  std::optional<double> number(std::string_view key) const;
  std::optional<int64_t> integer(std::string_view key) const;

  // All-or-nothing lists of plain values (rule 6).
  std::optional<std::vector<std::string>> strings(std::string_view key) const;
  std::optional<std::vector<double>> numbers(std::string_view key) const;

  // A nested record read by R::decode (rule 5); nothing when missing, null or failing.
  template <class R>
  std::optional<R> record(std::string_view key) const {
    const Json* v = find(key);
    if (!v) return std::nullopt;
    return R::decode(*v);
  }

  // lenientArray(forKey:): the elements that decode, in order; empty when not an array.
  template <class R>
  std::vector<R> records(std::string_view key) const {
    std::vector<R> out;
    const Json* v = find(key);
    if (!v || !v->is_array()) return out;
    for (const Json& element : *v)
      if (auto r = R::decode(element)) out.push_back(std::move(*r));
    return out;
  }

  // A strict enumeration: nothing when missing, null, not text, or naming no case.
  template <class E>
  std::optional<E> strictEnum(std::string_view key) const {
    auto s = string(key);
    if (!s) return std::nullopt;
    return enumFromName<E>(*s);
  }

  // An enumeration with a fallback case: nothing only when missing or null; any other value that
  // names no case (text or not) reads as the fallback.
  template <class E>
  std::optional<E> fallbackEnum(std::string_view key, E fallback) const {
    const Json* v = find(key);
    if (!v) return std::nullopt;
    if (!v->is_string()) return fallback;
    return enumFromName<E>(v->get_ref<const std::string&>()).value_or(fallback);
  }

  const Json& json() const { return *object_; }

 private:
  explicit JsonObject(const Json* object) : object_(object) {}
  const Json* object_;
};

// Strict enumeration read from a bare value.
template <class E>
std::optional<E> jsonEnum(const Json& v) {
  auto s = jsonString(v);
  if (!s) return std::nullopt;
  return enumFromName<E>(*s);
}

template <class E>
Json enumJson(E value) {
  return Json(std::string(enumName(value)));
}

// Encodes a list of records with R::encode().
template <class R>
Json encodeList(const std::vector<R>& items) {
  Json out = Json::array();
  for (const auto& item : items) out.push_back(item.encode());
  return out;
}

// Puts key: value into out only when the optional holds a value (absent fields are never null).
template <class T, class F>
void putOptional(Json& out, const char* key, const std::optional<T>& value, F&& encode) {
  if (value) out[key] = encode(*value);
}
template <class T>
void putOptional(Json& out, const char* key, const std::optional<T>& value) {
  if (value) out[key] = *value;
}

// Whether every number in the value is finite.
bool jsonIsFinite(const Json& value);

// Serialisers. Keys come out sorted; nothing when the value holds NaN or infinity.
std::optional<std::string> dumpCompact(const Json& value);
std::optional<std::string> dumpPretty(const Json& value);

// Text read from outside (state files, command-line inputs, request bodies) is parsed with a
// nesting limit: deeper text is refused before any value is built, since copying or comparing a
// value recurses once per level and a crafted file could end the program with a stack overflow.
constexpr int kJsonDepthLimit = 100;

// Parses text; nothing when it is not JSON or is nested deeper than kJsonDepthLimit (never throws).
std::optional<Json> parseJson(std::string_view text);
// The same, with why not in one line for a person when it fails: the parser's reason, quoting at
// most kQuotedTokenLimit characters of the offending text. For request bodies and input files.
std::optional<Json> parseJson(std::string_view text, std::string& whyNot);
constexpr size_t kQuotedTokenLimit = 80;
// Whether arrays and objects in the text nest deeper than kJsonDepthLimit (strings left aside).
bool jsonNestsTooDeep(std::string_view text);

// Clamps a double into [lo, hi] before any conversion to an integer type; NaN gives fallback.
int64_t clampToInt(double value, int64_t lo, int64_t hi, int64_t fallback = 0);

}  // namespace tarvel
