// Text comparison of the screen model: ids, keys and names are equal under Unicode canonical
// equivalence (a precomposed letter equals the same letter with a combining mark).
// Thread rules: none; safe from any thread.
#pragma once

#include <string>
#include <string_view>

namespace tarvel {

// NFC form of UTF-8 text; invalid UTF-8 is returned unchanged.
std::string nfc(std::string_view text);

// Equality under canonical equivalence. Byte-equal texts answer without ICU.
bool textEqual(std::string_view a, std::string_view b);

}  // namespace tarvel
