// The reading rule of an optional field in the records that decode strictly (the media of a
// layer, the health report, transport commands, sound changes): a missing key or a null leaves the
// field absent, but a present value of the wrong shape fails the whole record.
//
// Thread rules: none; works only on the values in hand.
#pragma once

#include <optional>
#include <string_view>

#include "model/Json.hpp"

namespace tarvel {

// Reads `key` with `read` into `field`. True when the key is missing or null (field left absent) or
// when the value read; false when a present value did not read, so the record must fail.
template <class T, class Read>
bool readPresentField(const JsonObject& o, std::string_view key, std::optional<T>& field, Read read) {
  const Json* v = o.find(key);
  if (!v) return true;
  field = read(*v);
  return field.has_value();
}

}  // namespace tarvel
