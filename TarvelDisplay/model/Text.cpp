/*
 * Compares, trims, shortens and counts UTF-8 text with ICU. Comparison goes through the NFC form,
 * trimming walks code points inwards from the ends, and the functions that deal in user-perceived
 * characters share a small owner of ICU's break iterator. When ICU's data or an iterator is
 * missing, the functions fall back to plain bytes instead of failing.
 */
#include "model/Text.hpp"

#include <unicode/normalizer2.h>
#include <unicode/ubrk.h>
#include <unicode/uchar.h>
#include <unicode/unistr.h>
#include <unicode/utext.h>
#include <unicode/utf8.h>

#include <algorithm>

namespace tarvel {

namespace {

bool isValidUTF8(std::string_view text) {
  const auto* bytes = reinterpret_cast<const uint8_t*>(text.data());
  const int32_t length = static_cast<int32_t>(text.size());
  // A size that does not survive the cast to 32 bits counts as invalid, because the ICU macros
  // index with int32_t.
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
  // Set once, so a failed load is remembered as null for the life of the process. ICU owns the
  // instance; it must not be deleted.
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
  // Text already in NFC goes back byte for byte. Otherwise "e" with U+0301 (65 CC 81) becomes
  // U+00E9 (C3 A9).
  if (normalizer->isNormalized(source, status) && U_SUCCESS(status)) return std::string(text);
  // ICU read invalid bytes as U+FFFD; normalising that would make two different invalid texts equal.
  if (!isValidUTF8(text)) return std::string(text);
  // The check above may have left an error here, and ICU functions do nothing when handed a failed
  // status.
  status = U_ZERO_ERROR;
  icu::UnicodeString normalized = normalizer->normalize(source, status);
  if (U_FAILURE(status)) return std::string(text);
  std::string out;
  normalized.toUTF8String(out);
  return out;
}

bool textEqual(std::string_view a, std::string_view b) {
  if (a == b) return true;
  // Invalid text comes back from `nfc` unchanged, so it equals only the same bytes.
  return nfc(a) == nfc(b);
}

std::string_view trimText(std::string_view text, bool (*trimmed)(char32_t c), TrimEnds ends) {
  const auto* s = reinterpret_cast<const uint8_t*>(text.data());
  const int32_t length = static_cast<int32_t>(std::min<size_t>(text.size(), INT32_MAX));
  int32_t start = 0;
  while (ends == TrimEnds::both && start < length) {
    // Steps with a copy, so `start` moves past a character only once it has been accepted.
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
    // Bounded by `start`, so text that is trimmed away entirely ends as an empty view and is never
    // read backwards past the front.
    U8_PREV(s, start, i, c);
    if (c < 0 || !trimmed(static_cast<char32_t>(c))) break;
    end = i;
  }
  return text.substr(static_cast<size_t>(start), static_cast<size_t>(end - start));
}

bool isSpaceOrTab(char32_t c) {
  // Line breaks are control characters, not space separators, so they stay, unlike in
  // `trimWhiteSpace`.
  return c == U'\t' || u_charType(static_cast<UChar32>(c)) == U_SPACE_SEPARATOR;
}

std::string_view trimSpacesAndTabs(std::string_view text) {
  return trimText(text, isSpaceOrTab);
}

std::string_view trimWhiteSpace(std::string_view text) {
  return trimText(text,
                  [](char32_t c) { return u_hasBinaryProperty(static_cast<UChar32>(c), UCHAR_WHITE_SPACE) != 0; });
}

std::string quotedAtMost(std::string_view text, size_t limit) {
  size_t characters = 0;
  for (size_t i = 0; i < text.size(); ++i) {
    // A code point starts at every byte that is not a continuation byte (10xxxxxx).
    if ((static_cast<unsigned char>(text[i]) & 0xC0) == 0x80) continue;
    // Cuts only when one more code point begins: with a limit of 3, "abc" stays whole and "abcd"
    // becomes "abc…".
    if (characters == limit) return std::string(text.substr(0, i)) + "\u2026";
    ++characters;
  }
  return std::string(text);
}

namespace {

// Owns an ICU text and the break iterator that reads from it. Neither copies the UTF-8 bytes, so
// these must outlive the object. A null `breaks` is the one sign of failure that callers check.
struct BreakIteration {
  UText* text = nullptr;
  UBreakIterator* breaks = nullptr;
  explicit BreakIteration(std::string_view utf8) {
    UErrorCode status = U_ZERO_ERROR;
    text = utext_openUTF8(nullptr, utf8.data(), static_cast<int64_t>(utf8.size()), &status);
    if (U_FAILURE(status)) return;
    breaks = ubrk_open(UBRK_CHARACTER, "", nullptr, 0, &status);
    if (U_FAILURE(status)) return;
    ubrk_setUText(breaks, text, &status);
    if (U_FAILURE(status)) {
      ubrk_close(breaks);
      breaks = nullptr;
    }
  }
  ~BreakIteration() {
    // The iterator goes first, as it still refers to the text.
    if (breaks) ubrk_close(breaks);
    if (text) utext_close(text);
  }
};

}  // namespace

std::string firstCharacters(std::string_view text, std::size_t limit) {
  if (text.size() <= limit) return std::string(text);  // never more characters than bytes
  BreakIteration it(text);
  if (!it.breaks) return std::string(text.substr(0, limit));
  int32_t end = 0;
  for (std::size_t i = 0; i < limit; ++i) {
    int32_t next = ubrk_next(it.breaks);
    // Text with fewer characters than the limit ends here, with `end` at its last boundary, so all
    // of it is kept.
    if (next == UBRK_DONE) break;
    end = next;
  }
  // Over UTF-8 text the iterator's offsets are byte offsets.
  return std::string(text.substr(0, static_cast<std::size_t>(end)));
}

std::string firstCharacters(std::string_view text, std::size_t limit, std::size_t maxBytes,
                            std::size_t codePointsPerCharacter) {
  // No more than this can be kept, so the break iterator never walks the rest.
  std::size_t cut = std::min(text.size(), maxBytes * 4);
  while (cut < text.size() && cut > 0 && (static_cast<uint8_t>(text[cut]) & 0xc0) == 0x80) --cut;
  text = text.substr(0, cut);
  BreakIteration it(text);
  if (!it.breaks) return std::string(text.substr(0, std::min(maxBytes, limit)));
  const auto* bytes = reinterpret_cast<const uint8_t*>(text.data());
  std::string out;
  int32_t start = 0;
  for (std::size_t count = 0; count < limit; ++count) {
    const int32_t end = ubrk_next(it.breaks);
    if (end == UBRK_DONE) break;
    int32_t at = start;
    // Moves `at` over the code points to keep, never past the character's end. With 2 allowed, "e"
    // and three U+0301 marks (7 bytes) keep 3 bytes.
    for (std::size_t points = 0; points < codePointsPerCharacter && at < end; ++points) {
      UChar32 c;
      U8_NEXT(bytes, at, end, c);
    }
    // Stops instead of skipping, so the result stays an unbroken run of leading characters and
    // none is kept in part for want of bytes.
    if (out.size() + static_cast<std::size_t>(at - start) > maxBytes) break;
    out.append(text.substr(static_cast<std::size_t>(start), static_cast<std::size_t>(at - start)));
    // Resumes at the character's real end, which leaves the cut marks out.
    start = end;
  }
  return out;
}

std::size_t characterCount(std::string_view text) {
  BreakIteration it(text);
  // The byte count is never below the number of characters.
  if (!it.breaks) return text.size();
  std::size_t count = 0;
  while (ubrk_next(it.breaks) != UBRK_DONE) ++count;
  return count;
}

}  // namespace tarvel
