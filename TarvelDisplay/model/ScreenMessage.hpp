// Stage messages: the message that is up, the bodies that put one up, take it down or save it for
// later, and the state the stage-message service reports. Also the one cleaning of typed message
// texts and the warning shown when a message has nowhere to go.
//
// Every record reads leniently key by key; only ScreenMessage has a required key (its id). Texts
// compare under canonical equivalence.
//
// Thread rules: plain values; every function works only on the values in hand.
#pragma once

#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "model/JsonFwd.hpp"
#include "runtime/Uuid.hpp"  // new message ids

namespace tarvel {

template <class E>
struct EnumNames;  // case-name tables, see model/Json.hpp

// Cuts a typed text down to something that fits one line on stage: control characters and
// line/paragraph separators become spaces, runs of white space become one space, the ends are
// trimmed, and at most `limit` user-perceived characters (grapheme clusters) remain. The cut comes
// last, so a cut text can end in a space. Invalid UTF-8 reads as U+FFFD.
std::string cleanMessageText(std::string_view text, std::size_t limit);

// The limits the system cleans with.
inline constexpr std::size_t kMessageTextLimit = 200;
inline constexpr std::size_t kMessageSenderLimit = 80;

struct ScreenMessage {
  // How a message comes down. A value that names no case (or is not text) reads as atNextItem.
  enum class Clears { byHand, afterTime, atNextItem };

  std::string id;
  std::string text;
  std::string by;
  double at = 0;  // seconds since 1970, the engine's clock
  Clears clears = Clears::byHand;
  std::optional<double> until;  // seconds since 1970

  // Reads one Clears value by itself; never fails.
  static Clears decodeClears(const Json& value);

  static std::optional<ScreenMessage> decode(const Json& value);
  Json encode() const;
  bool operator==(const ScreenMessage& other) const;
};

template <>
struct EnumNames<ScreenMessage::Clears> {
  static constexpr std::pair<ScreenMessage::Clears, std::string_view> cases[] = {
      {ScreenMessage::Clears::byHand, "byHand"},
      {ScreenMessage::Clears::afterTime, "afterTime"},
      {ScreenMessage::Clears::atNextItem, "atNextItem"}};
};

// The body that puts a message up. Without a `clears`, a message with `seconds` clears after that
// time and one without clears by hand.
struct ScreenMessageRequest {
  std::string text;
  std::string by;
  ScreenMessage::Clears clears = ScreenMessage::Clears::byHand;
  std::optional<double> seconds;

  static std::optional<ScreenMessageRequest> decode(const Json& value);
  Json encode() const;
  bool operator==(const ScreenMessageRequest& other) const;
};

// The body that takes a message down; no id means whichever message is up.
struct ScreenMessageClear {
  std::optional<std::string> id;
  std::string by;

  static std::optional<ScreenMessageClear> decode(const Json& value);
  Json encode() const;
  bool operator==(const ScreenMessageClear& other) const;
};

// One entry of the saved list. A missing id gets a fresh random UUID (upper-case, 36 characters)
// each time it is read; the text is cleaned to kMessageTextLimit characters when read.
struct ScreenSavedMessage {
  std::string id;
  std::string text;
  ScreenMessage::Clears clears = ScreenMessage::Clears::byHand;
  std::optional<double> seconds;

  static std::optional<ScreenSavedMessage> decode(const Json& value);
  Json encode() const;
  bool operator==(const ScreenSavedMessage& other) const;
};

// What the stage-message service reports: the message that is up, the saved list, and which
// outputs show the message and which have no place for it.
struct ScreenMessageState {
  std::optional<ScreenMessage> message;
  std::vector<ScreenSavedMessage> saved;
  std::vector<std::string> shownOn;
  std::vector<std::string> notShownOn;

  // A sentence telling the user where the message cannot show, or nothing when all is well.
  std::optional<std::string> placementWarning() const;

  static std::optional<ScreenMessageState> decode(const Json& value);
  Json encode() const;
  bool operator==(const ScreenMessageState& other) const;
};


}  // namespace tarvel

// Consistent with operator==: texts hash by their NFC form.
template <>
struct std::hash<tarvel::ScreenSavedMessage> {
  std::size_t operator()(const tarvel::ScreenSavedMessage& message) const noexcept;
};
