// Opening Desktop Video's DeckLink API library the way the vendor's Linux dispatch does: the
// library through the system loader (a bare file name) or at a path, and its two factory functions.
// The bridging layer keeps one opened library per file for the life of the process; tests open
// other files through openDeckLinkAPI directly.
//
// Thread rules: openDeckLinkAPI is safe from any thread; a library it opens stays loaded.
#pragma once

#include <cstdint>
#include <string>

#include "decklink/bridge/DeckLinkAPI.hpp"

namespace tarvel {

struct DeckLinkDispatch {
  int32_t status = 2;  // 0 opened, 2 not installed, 3 installed but it didn't load or has no API
  std::string error;   // why, for 2 and 3
  dl::CreateIteratorFn createIterator = nullptr;  // may be missing: then there are no devices
  dl::CreateAPIInformationFn createAPIInformation = nullptr;
};

// 2 "Blackmagic’s Desktop Video isn’t installed" when nothing is at `path` (for a bare name: the
// loader finds no such library); 3 with the loader's text when it refuses the file; 3 with
// "Desktop Video’s <file name> has no DeckLink API in it" when the information factory is missing.
DeckLinkDispatch openDeckLinkAPI(const std::string& path);

}  // namespace tarvel
