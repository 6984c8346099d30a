/*
 * Walks inward from both ends of a UTF-8 text, one code point at a time, with the characters to
 * drop chosen by a predicate.
 */
#include "media/SpaceTrim.hpp"

#include <unicode/uchar.h>
#include <unicode/utf8.h>

#include <cstdint>

namespace tarvel {

namespace {

bool isSpaceOrTab(UChar32 c) {
  // A tab is a control character in Unicode, not a space separator, so it has to be named.
  return c == '\t' || u_charType(c) == U_SPACE_SEPARATOR;
}

bool isWhiteSpace(UChar32 c) {
  return u_hasBinaryProperty(c, UCHAR_WHITE_SPACE);
}

// The text without the leading and trailing characters that `trimmed` picks.
std::string_view trimWhere(std::string_view text, bool (*trimmed)(UChar32)) {
  const auto* s = reinterpret_cast<const uint8_t*>(text.data());
  int32_t length = static_cast<int32_t>(text.size());
  int32_t start = 0;
  while (start < length) {
    int32_t i = start;
    UChar32 c;
    U8_NEXT(s, i, length, c);
    if (c < 0 || !trimmed(c)) break;
    start = i;
  }
  // Stopping at start leaves an empty view when everything was trimmed.
  int32_t end = length;
  while (end > start) {
    int32_t i = end;
    UChar32 c;
    U8_PREV(s, start, i, c);
    if (c < 0 || !trimmed(c)) break;
    end = i;
  }
  return text.substr(start, end - start);
}

}  // namespace

std::string_view trimSpacesAndTabs(std::string_view text) {
  return trimWhere(text, isSpaceOrTab);
}

std::string_view trimWhiteSpace(std::string_view text) {
  return trimWhere(text, isWhiteSpace);
}

}  // namespace tarvel
