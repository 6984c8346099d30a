// Text helpers of the screen model, shared by every folder above it. Comparison: ids, keys and names
// are equal under Unicode canonical equivalence (a precomposed letter equals the same letter with
// a combining mark). Trimming: the one trimmer of texts that arrive from outside.
// Thread rules: none; safe from any thread.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace tarvel {

// NFC form of UTF-8 text; invalid UTF-8 is returned unchanged.
std::string nfc(std::string_view text);

// Equality under canonical equivalence. Byte-equal texts answer without ICU.
bool textEqual(std::string_view a, std::string_view b);

enum class TrimEnds { both, trailing };

// The text without the characters `trimmed` accepts at its ends; a view into `text`. Ill-formed
// UTF-8 at an end stops the trimming there.
std::string_view trimText(std::string_view text, bool (*trimmed)(char32_t c), TrimEnds ends = TrimEnds::both);

// Spaces and tabs at both ends, where a space is any Unicode space separator (U+00A0, U+3000...),
// as the senders' own trimming does.
bool isSpaceOrTab(char32_t c);
std::string_view trimSpacesAndTabs(std::string_view text);
// Every character with the Unicode White_Space property at both ends, line breaks included (names
// that people type, stage message texts).
std::string_view trimWhiteSpace(std::string_view text);

// At most `limit` characters (code points) of text for a message, never cut inside a UTF-8
// sequence; "…" marks a cut.
std::string quotedAtMost(std::string_view text, size_t limit);

// The first `limit` user-perceived characters (grapheme clusters) of UTF-8 text.
std::string firstCharacters(std::string_view text, std::size_t limit);
// The same for text that someone else shows: at most `maxBytes` bytes of whole characters in all,
// each character cut to its first `codePointsPerCharacter` code points, so one character can't
// hold a run of thousands of combining marks.
std::string firstCharacters(std::string_view text, std::size_t limit, std::size_t maxBytes,
                            std::size_t codePointsPerCharacter);
// The number of user-perceived characters of UTF-8 text.
std::size_t characterCount(std::string_view text);

}  // namespace tarvel
