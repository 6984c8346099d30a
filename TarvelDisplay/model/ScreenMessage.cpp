/*
 * Cleans message texts and converts the message records to and from JSON, with comparison and a
 * hash for saved messages. Cleaning makes a text a single line of limited length; reading a saved
 * message applies it, while a shown message and a request keep their text as received. The bodies
 * that carry seconds share one rule for when a message clears, so seconds must be read before it.
 * The state record joins the current message, the saved ones and the screens that can or can't
 * show it, and words a warning from the latter.
 */
#include "model/ScreenMessage.hpp"

#include <unicode/brkiter.h>
#include <unicode/uchar.h>
#include <unicode/unistr.h>
#include <unicode/utf8.h>

#include <array>
#include <climits>
#include <memory>

#include "model/Json.hpp"
#include "model/ScreenGeometry.hpp"
#include "model/Text.hpp"

namespace tarvel {

namespace {

// Character break iterators are costly to make; each thread keeps one.
icu::BreakIterator* characterBreaks() {
  // The root locale keeps the character boundaries the same on every computer. A failed creation
  // is remembered as null for the rest of the thread's life, so callers must test the pointer; the
  // thread keeps ownership.
  thread_local std::unique_ptr<icu::BreakIterator> iterator = [] {
    UErrorCode status = U_ZERO_ERROR;
    std::unique_ptr<icu::BreakIterator> made(
        icu::BreakIterator::createCharacterInstance(icu::Locale::getRoot(), status));
    if (U_FAILURE(status)) made.reset();
    return made;
  }();
  return iterator.get();
}

bool isWhiteSpace(UChar32 c) {
  return u_hasBinaryProperty(c, UCHAR_WHITE_SPACE);
}

// The shared default of `clears` in bodies that carry `seconds`: absent or null follows `seconds`.
ScreenMessage::Clears clearsOrSecondsDefault(const JsonObject& o, const std::optional<double>& seconds) {
  // For example, seconds 30 without clears gives afterTime, neither of them gives byHand, and an
  // unknown clears name gives atNextItem whatever the seconds are.
  if (auto c = o.fallbackEnum("clears", ScreenMessage::Clears::atNextItem)) return *c;
  return seconds ? ScreenMessage::Clears::afterTime : ScreenMessage::Clears::byHand;
}

}  // namespace

// Works in three passes: decode the UTF-8 and turn control characters into spaces, squeeze white
// space between words, then cut to limit characters. "  Two\n\n minutes " with limit 20 becomes
// "Two minutes".
std::string cleanMessageText(std::string_view text, std::size_t limit) {
  if (limit == 0) return {};
  // Bodies are at most a few MiB; the bound only keeps ICU's 32-bit indices honest.
  const int32_t length = static_cast<int32_t>(std::min<std::size_t>(text.size(), INT32_MAX));
  const auto* bytes = reinterpret_cast<const uint8_t*>(text.data());

  icu::UnicodeString spaced;
  for (int32_t i = 0; i < length;) {
    UChar32 c;
    U8_NEXT(bytes, i, length, c);
    // U8_NEXT reports ill-formed bytes as a negative value. The replacement character takes their
    // place, so bad input stays visible and never reaches the ICU calls below as an invalid code
    // point.
    if (c < 0) c = 0xFFFD;
    int8_t category = u_charType(c);
    // Done before the text is split, so a control character that isn't white space itself still
    // separates words. Format characters such as the zero-width joiner are not in these
    // categories, and joined emoji stay whole.
    if (category == U_CONTROL_CHAR || category == U_LINE_SEPARATOR || category == U_PARAGRAPH_SEPARATOR) c = 0x20;
    spaced.append(c);
  }

  icu::BreakIterator* breaks = characterBreaks();
  if (!breaks) return {};

  // Split at every character whose first scalar is white space; join the pieces with one space.
  icu::UnicodeString joined;
  bool inPiece = false;
  // The iterator refers to the string instead of owning it, so the string must not change during
  // the loop. The iterator outlives both local strings, hence each use has to start with setText.
  breaks->setText(spaced);
  for (int32_t start = breaks->first(), end = breaks->next(); end != icu::BreakIterator::DONE;
       start = end, end = breaks->next()) {
    if (isWhiteSpace(spaced.char32At(start))) {
      inPiece = false;
      continue;
    }
    // The space is written when the next piece begins, not when the last one ends, so none appears
    // at the start or after the final word.
    if (!inPiece && !joined.isEmpty()) joined.append(char16_t(0x20));
    inPiece = true;
    joined.append(spaced, start, end - start);
  }

  // Cut after joining: count clusters of the joined text itself.
  breaks->setText(joined);
  int32_t cut = joined.length();
  breaks->first();
  // Counts characters as a reader sees them, so an emoji of several code points counts once and is
  // never split. With "abc" and limit 2, the second step sets cut to 2 and "ab" remains; a text
  // that ends earlier keeps its full length.
  for (std::size_t counted = 0; counted < limit; ++counted) {
    if (breaks->next() == icu::BreakIterator::DONE) break;
    if (counted + 1 == limit) cut = breaks->current();
  }
  std::string out;
  joined.tempSubString(0, cut).toUTF8String(out);
  return out;
}

// ScreenMessage

ScreenMessage::Clears ScreenMessage::decodeClears(const Json& value) {
  // For a value standing alone; there is no missing case here, so whatever can't be read is
  // atNextItem.
  return jsonEnum<Clears>(value).value_or(Clears::atNextItem);
}

std::optional<ScreenMessage> ScreenMessage::decode(const Json& value) {
  auto o = JsonObject::of(value);
  if (!o) return std::nullopt;
  auto id = o->string("id");
  // Only the id is indispensable, since a message is cleared and compared by it.
  if (!id) return std::nullopt;
  ScreenMessage m;
  m.id = std::move(*id);
  m.text = o->string("text").value_or("");
  m.by = o->string("by").value_or("");
  m.at = o->number("at").value_or(0);
  // A missing key means byHand but an unknown name means atNextItem, so a choice this program
  // doesn't know still clears the message at some point. The presence of until plays no part.
  m.clears = o->fallbackEnum("clears", Clears::atNextItem).value_or(Clears::byHand);
  m.until = o->number("until");
  return m;
}

Json ScreenMessage::encode() const {
  Json out = Json::object();
  out["id"] = id;
  out["text"] = text;
  out["by"] = by;
  out["at"] = at;
  out["clears"] = enumJson(clears);
  putOptional(out, "until", until);
  return out;
}

bool ScreenMessage::operator==(const ScreenMessage& other) const {
  return textEqual(id, other.id) && textEqual(text, other.text) && textEqual(by, other.by) && at == other.at &&
         clears == other.clears && until == other.until;
}

// ScreenMessageRequest

std::optional<ScreenMessageRequest> ScreenMessageRequest::decode(const Json& value) {
  auto o = JsonObject::of(value);
  if (!o) return std::nullopt;
  ScreenMessageRequest r;
  r.text = o->string("text").value_or("");
  r.by = o->string("by").value_or("");
  r.seconds = o->number("seconds");
  // Must follow the reading of seconds, whose presence decides the default.
  r.clears = clearsOrSecondsDefault(*o, r.seconds);
  return r;
}

Json ScreenMessageRequest::encode() const {
  Json out = Json::object();
  out["text"] = text;
  out["by"] = by;
  out["clears"] = enumJson(clears);
  putOptional(out, "seconds", seconds);
  return out;
}

bool ScreenMessageRequest::operator==(const ScreenMessageRequest& other) const {
  return textEqual(text, other.text) && textEqual(by, other.by) && clears == other.clears && seconds == other.seconds;
}

// ScreenMessageClear

std::optional<ScreenMessageClear> ScreenMessageClear::decode(const Json& value) {
  auto o = JsonObject::of(value);
  if (!o) return std::nullopt;
  ScreenMessageClear c;
  // Remains absent when not given, so a clear without an id stays distinct from one that names a
  // message.
  c.id = o->string("id");
  c.by = o->string("by").value_or("");
  return c;
}

Json ScreenMessageClear::encode() const {
  Json out = Json::object();
  putOptional(out, "id", id);
  out["by"] = by;
  return out;
}

bool ScreenMessageClear::operator==(const ScreenMessageClear& other) const {
  return sameText(id, other.id) && textEqual(by, other.by);
}

// ScreenSavedMessage

std::optional<ScreenSavedMessage> ScreenSavedMessage::decode(const Json& value) {
  auto o = JsonObject::of(value);
  if (!o) return std::nullopt;
  ScreenSavedMessage s;
  auto id = o->string("id");
  // A message without an id gets a new one at each reading, so reading the same body twice gives
  // two unequal messages. Keep the first result if the id matters.
  s.id = id ? std::move(*id) : newUUIDString();
  s.text = cleanMessageText(o->string("text").value_or(""), kMessageTextLimit);
  s.seconds = o->number("seconds");
  s.clears = clearsOrSecondsDefault(*o, s.seconds);
  return s;
}

Json ScreenSavedMessage::encode() const {
  Json out = Json::object();
  out["id"] = id;
  out["text"] = text;
  out["clears"] = enumJson(clears);
  putOptional(out, "seconds", seconds);
  return out;
}

bool ScreenSavedMessage::operator==(const ScreenSavedMessage& other) const {
  return textEqual(id, other.id) && textEqual(text, other.text) && clears == other.clears && seconds == other.seconds;
}

// ScreenMessageState

std::optional<std::string> ScreenMessageState::placementWarning() const {
  // Comes first, so it also applies when notShownOn names screens. Otherwise one name gives "B has
  // no place for messages in its layout." and two give "B, C have no place for messages in their
  // layout."
  if (shownOn.empty()) return "No screen on stage has a place for messages now.";
  if (notShownOn.empty()) return std::nullopt;
  std::string out;
  for (std::size_t i = 0; i < notShownOn.size(); ++i) {
    if (i > 0) out += ", ";
    out += notShownOn[i];
  }
  const bool one = notShownOn.size() == 1;
  out += one ? " has" : " have";
  out += " no place for messages in ";
  out += one ? "its" : "their";
  out += " layout.";
  return out;
}

std::optional<ScreenMessageState> ScreenMessageState::decode(const Json& value) {
  auto o = JsonObject::of(value);
  if (!o) return std::nullopt;
  ScreenMessageState s;
  s.message = o->record<ScreenMessage>("message");
  s.saved = o->records<ScreenSavedMessage>("saved");
  // Missing lists read as empty, so a state without shownOn yields the general warning.
  s.shownOn = o->strings("shownOn").value_or(std::vector<std::string>{});
  s.notShownOn = o->strings("notShownOn").value_or(std::vector<std::string>{});
  return s;
}

Json ScreenMessageState::encode() const {
  Json out = Json::object();
  putOptional(out, "message", message, [](const ScreenMessage& m) { return m.encode(); });
  out["saved"] = encodeList(saved);
  out["shownOn"] = shownOn;
  out["notShownOn"] = notShownOn;
  return out;
}

bool ScreenMessageState::operator==(const ScreenMessageState& other) const {
  return message == other.message && saved == other.saved && sameTexts(shownOn, other.shownOn) &&
         sameTexts(notShownOn, other.notShownOn);
}

}  // namespace tarvel

// Texts are hashed in their NFC form because equality treats canonically equivalent texts as the
// same: an "é" in one code point and one built from two must land in the same bucket. A field may
// enter the hash only if operator== compares it too.
std::size_t std::hash<tarvel::ScreenSavedMessage>::operator()(const tarvel::ScreenSavedMessage& m) const noexcept {
  using tarvel::detail::hashCombine;
  std::size_t h =
      hashCombine(std::hash<std::string>{}(tarvel::nfc(m.id)), std::hash<std::string>{}(tarvel::nfc(m.text)));
  h = hashCombine(h, static_cast<std::size_t>(m.clears));
  // A fixed marker stands in for absent seconds, since there is no number to hash.
  return hashCombine(h, m.seconds ? tarvel::detail::hashNumber(*m.seconds) : std::size_t{0x5EC0});
}
