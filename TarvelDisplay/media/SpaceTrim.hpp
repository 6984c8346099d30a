// Trimming of texts that arrive from outside (content types, output names): spaces and tabs go
// from both ends, where "space" is any Unicode space separator, as the senders' own trimming does.
// Names that people type for devices (NDI sources) lose all Unicode white space, line breaks too.
//
// Thread rules: pure.
#pragma once

#include <string_view>

namespace tarvel {

// The text without leading and trailing spaces and tabs; a view into `text`. Ill-formed UTF-8 at
// either end stops the trimming there.
std::string_view trimSpacesAndTabs(std::string_view text);
// The same for every character with the Unicode White_Space property (line breaks included).
std::string_view trimWhiteSpace(std::string_view text);

}  // namespace tarvel
