#include "model/Json.hpp"

#include <cmath>
#include <limits>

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
  if (v.is_number_integer() && !v.is_number_unsigned()) return static_cast<double>(v.get_ref<const int64_t&>());
  if (v.is_number_unsigned()) return static_cast<double>(v.get_ref<const uint64_t&>());
  return std::nullopt;
}

std::optional<int64_t> jsonInteger(const Json& v) {
  if (v.is_number_unsigned()) {
    uint64_t u = v.get_ref<const uint64_t&>();
    if (u > static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) return std::nullopt;
    return static_cast<int64_t>(u);
  }
  if (v.is_number_integer()) return v.get_ref<const int64_t&>();
  if (v.is_number_float()) {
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
  return JsonObject(&value);
}

const Json* JsonObject::find(std::string_view key) const {
  auto it = object_->find(key);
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
  return value.dump(-1, ' ', false, Json::error_handler_t::replace);
}

std::optional<std::string> dumpPretty(const Json& value) {
  if (!jsonIsFinite(value)) return std::nullopt;
  return value.dump(2, ' ', false, Json::error_handler_t::replace);
}

std::optional<Json> parseJson(std::string_view text) {
  Json out = Json::parse(text.begin(), text.end(), nullptr, /*allow_exceptions=*/false);
  if (out.is_discarded()) return std::nullopt;
  return out;
}

int64_t clampToInt(double value, int64_t lo, int64_t hi, int64_t fallback) {
  if (std::isnan(value)) return fallback;
  if (value <= static_cast<double>(lo)) return lo;
  if (value >= static_cast<double>(hi)) return hi;
  return static_cast<int64_t>(value);
}

}  // namespace tarvel
