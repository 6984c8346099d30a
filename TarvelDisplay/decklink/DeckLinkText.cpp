/*
 * Handles text as UTF-8 through ICU: trimming walks the code points in place, while the other
 * functions convert to UTF-16 and, where they return text, back again.
 */
#include "decklink/DeckLinkText.hpp"

#include <unicode/locid.h>
#include <unicode/uchar.h>
#include <unicode/unistr.h>
#include <unicode/utf8.h>

#include <cstring>

namespace tarvel {

std::string trimmedWhitespace(std::string_view text) {
  auto isSpace = [](UChar32 c) { return c < 0 || u_isUWhiteSpace(c); };
  int32_t length = int32_t(text.size());
  const auto* bytes = reinterpret_cast<const uint8_t*>(text.data());
  int32_t start = 0;
  while (start < length) {
    int32_t next = start;
    UChar32 c;
    U8_NEXT(bytes, next, length, c);
    // A negative c marks an ill-formed sequence. It counts as text here, so trimming stops at it
    // and leaves it in the result.
    if (c < 0 || !isSpace(c)) break;
    start = next;
  }
  int32_t end = length;
  while (end > start) {
    int32_t previous = end;
    UChar32 c;
    // With start as its lower limit, the backward walk can't enter what the first loop passed;
    // text of white space alone ends as empty.
    U8_PREV(bytes, start, previous, c);
    if (c < 0 || !isSpace(c)) break;
    end = previous;
  }
  return std::string(text.substr(size_t(start), size_t(end - start)));
}

bool equalIgnoringCase(std::string_view a, std::string_view b) {
  if (a == b) return true;
  icu::UnicodeString ua = icu::UnicodeString::fromUTF8(icu::StringPiece(a.data(), int32_t(a.size())));
  icu::UnicodeString ub = icu::UnicodeString::fromUTF8(icu::StringPiece(b.data(), int32_t(b.size())));
  return ua.caseCompare(ub, U_FOLD_CASE_DEFAULT) == 0;
}

std::string lowercased(std::string_view text) {
  icu::UnicodeString u = icu::UnicodeString::fromUTF8(icu::StringPiece(text.data(), int32_t(text.size())));
  u.toLower(icu::Locale::getRoot());
  std::string out;
  u.toUTF8String(out);
  return out;
}

std::string textFromBuffer(const char* buffer, size_t size) {
  if (!buffer) return {};
  size_t length = 0;
  while (length < size && buffer[length] != 0) ++length;
  // fromUTF8 replaces ill-formed sequences with U+FFFD.
  icu::UnicodeString u = icu::UnicodeString::fromUTF8(icu::StringPiece(buffer, int32_t(length)));
  std::string out;
  u.toUTF8String(out);
  return out;
}

}  // namespace tarvel
