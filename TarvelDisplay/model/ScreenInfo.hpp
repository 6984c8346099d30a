// Facts that the senders post for live text: one fact's value (a text, a number or a moment in
// time), the batch one sender posts, and what one live-text template expanded to in a frame.
//
// A fact value never fails to read: whatever cannot be read becomes an empty text, which the info
// store takes as "remove this fact". Fact names compare under canonical equivalence.
//
// Thread rules: plain values; safe from any thread.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <vector>

#include "model/JsonFwd.hpp"

namespace tarvel {

struct ScreenInfoValue {
  enum class Kind { text, number, moment };

  // The object form of a moment, {"at": seconds}; other keys are ignored. Only ever read.
  struct Moment {
    double at = 0;  // seconds since 1970 UTC, required
    static std::optional<Moment> decode(const Json& json);
  };

  Kind kind = Kind::text;
  std::string text;  // the payload of `text`
  double value = 0;  // the payload of `number`, or the seconds since 1970 UTC of `moment`

  static ScreenInfoValue ofText(std::string text);
  static ScreenInfoValue ofNumber(double number);
  static ScreenInfoValue ofMoment(double secondsSince1970);

  // Never fails: a string is a text, a number a number, true/false the text "yes"/"no", an object
  // with a numeric "at" a moment, anything else the empty text.
  static ScreenInfoValue decode(const Json& json);
  Json encode() const;
  // Same case and equal payload: texts under canonical equivalence, numbers numerically.
  bool operator==(const ScreenInfoValue& other) const;
  // Same case and the same payload bytes: whether what carries the value (a reply, an event) says
  // it alike. A text re-sent in another Unicode form is equal above, not here.
  bool sameBytes(const ScreenInfoValue& other) const;
};

// What one sender posts. Fact names are kept in NFC form, so two names that are canonically
// equivalent are one fact.
struct ScreenInfoUpdate {
  std::string source = "unknown";  // an empty text stays empty
  std::map<std::string, ScreenInfoValue> values;
  bool replace = false;  // true: these facts replace all this sender posted before

  // Fails only when the value is not an object.
  static std::optional<ScreenInfoUpdate> decode(const Json& json);
  Json encode() const;  // always all three keys
  bool operator==(const ScreenInfoUpdate& other) const;
};

// What one live-text template expanded to in a frame (the live text's `Result`).
struct ScreenLiveTextResult {
  std::vector<std::string> lines;
  bool over = false;  // a countdown in the template has run past its moment

  bool operator==(const ScreenLiveTextResult& other) const;
};

// Map equality with keys and texts under canonical equivalence.
bool sameInfoValues(const std::map<std::string, ScreenInfoValue>& a, const std::map<std::string, ScreenInfoValue>& b);
// Map equality with keys and values byte for byte.
bool sameInfoBytes(const std::map<std::string, ScreenInfoValue>& a, const std::map<std::string, ScreenInfoValue>& b);

}  // namespace tarvel
