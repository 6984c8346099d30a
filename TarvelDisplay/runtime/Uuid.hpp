// Random identifiers: message ids, event-stream ids, upload and link-folder names.
//
// Version 4 UUIDs from the kernel's random source (getrandom), in the canonical upper-case text
// form (36 characters). They name files, so they must not be guessable.
// Thread rules: none; safe from any thread.
#pragma once

#include <string>

namespace tarvel {

std::string newUUIDString();

}  // namespace tarvel
