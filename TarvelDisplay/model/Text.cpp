#include "model/Text.hpp"

#include <unicode/normalizer2.h>
#include <unicode/uchar.h>
#include <unicode/unistr.h>
#include <unicode/utf8.h>

namespace tarvel {

namespace {

bool isValidUTF8(std::string_view text) {
  const auto* bytes = reinterpret_cast<const uint8_t*>(text.data());
  const int32_t length = static_cast<int32_t>(text.size());
  if (static_cast<size_t>(length) != text.size()) return false;
  for (int32_t i = 0; i < length;) {
    UChar32 c;
    U8_NEXT(bytes, i, length, c);
    if (c < 0) return false;
  }
  return true;
}

// ICU's normaliser, or null when its data did not load.
const icu::Normalizer2* nfcNormalizer() {
  static const icu::Normalizer2* const normalizer = [] {
    UErrorCode status = U_ZERO_ERROR;
    const icu::Normalizer2* made = icu::Normalizer2::getNFCInstance(status);
    return U_SUCCESS(status) ? made : nullptr;
  }();
  return normalizer;
}

// Fetched while the program loads, before any thread of ours starts, so that no two threads race
// through ICU's lazy set-up, which hands the normaliser over with atomics of its own that
// ThreadSanitizer cannot see.
[[maybe_unused]] const icu::Normalizer2* const loadedNormalizer = nfcNormalizer();

}  // namespace

std::string nfc(std::string_view text) {
  const icu::Normalizer2* normalizer = nfcNormalizer();
  if (!normalizer) return std::string(text);
  UErrorCode status = U_ZERO_ERROR;
  icu::UnicodeString source = icu::UnicodeString::fromUTF8(icu::StringPiece(text.data(), int32_t(text.size())));
  if (normalizer->isNormalized(source, status) && U_SUCCESS(status)) return std::string(text);
  // ICU read invalid bytes as U+FFFD; normalising that would make two different invalid texts equal.
  if (!isValidUTF8(text)) return std::string(text);
  status = U_ZERO_ERROR;
  icu::UnicodeString normalized = normalizer->normalize(source, status);
  if (U_FAILURE(status)) return std::string(text);
  std::string out;
  normalized.toUTF8String(out);
  return out;
}

bool textEqual(std::string_view a, std::string_view b) {
  if (a == b) return true;
  return nfc(a) == nfc(b);
}

std::string_view trimText(std::string_view text, bool (*trimmed)(char32_t c), TrimEnds ends) {
  const auto* s = reinterpret_cast<const uint8_t*>(text.data());
  const int32_t length = static_cast<int32_t>(std::min<size_t>(text.size(), INT32_MAX));
  int32_t start = 0;
  while (ends == TrimEnds::both && start < length) {
    int32_t i = start;
    UChar32 c;
    U8_NEXT(s, i, length, c);
    if (c < 0 || !trimmed(static_cast<char32_t>(c))) break;
    start = i;
  }
  int32_t end = length;
  while (end > start) {
    int32_t i = end;
    UChar32 c;
    U8_PREV(s, start, i, c);
    if (c < 0 || !trimmed(static_cast<char32_t>(c))) break;
    end = i;
  }
  return text.substr(static_cast<size_t>(start), static_cast<size_t>(end - start));
}

bool isSpaceOrTab(char32_t c) {
  return c == U'\t' || u_charType(static_cast<UChar32>(c)) == U_SPACE_SEPARATOR;
}

std::string_view trimSpacesAndTabs(std::string_view text) {
  return trimText(text, isSpaceOrTab);
}

std::string_view trimWhiteSpace(std::string_view text) {
  return trimText(text, [](char32_t c) { return u_hasBinaryProperty(static_cast<UChar32>(c), UCHAR_WHITE_SPACE) != 0; });
}

std::string quotedAtMost(std::string_view text, size_t limit) {
  size_t characters = 0;
  for (size_t i = 0; i < text.size(); ++i) {
    // A code point starts at every byte that is not a continuation byte (10xxxxxx).
    if ((static_cast<unsigned char>(text[i]) & 0xC0) == 0x80) continue;
    if (characters == limit) return std::string(text.substr(0, i)) + "\u2026";
    ++characters;
  }
  return std::string(text);
}

}  // namespace tarvel
