// Small text rules of the DeckLink side: trimming and case-blind comparison of what users type
// for a device, and reading the driver's fixed text buffers.
//
// Thread rules: pure.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace tarvel {

// Without Unicode white space and line breaks at either end.
std::string trimmedWhitespace(std::string_view text);

// Equal ignoring letter case (Unicode case folding).
bool equalIgnoringCase(std::string_view a, std::string_view b);

// Lower case, locale-independent.
std::string lowercased(std::string_view text);

// The bytes up to the first NUL (at most `size`), decoded as UTF-8 with invalid bytes replaced.
std::string textFromBuffer(const char* buffer, size_t size);

}  // namespace tarvel
