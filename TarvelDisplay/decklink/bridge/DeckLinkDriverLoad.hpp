// Opening a DeckLink driver library: the file check, dlopen, the entry point and the table's
// header. The bridging layer does this once per process for its driver path; tests open other
// files through it directly.
//
// Thread rules: loadDeckLinkDriver is safe from any thread; the library it opens stays loaded for
// the life of the process.
#pragma once

#include <cstdint>
#include <string>

#include "decklink/bridge/DeckLinkDriverABI.h"

namespace tarvel {

struct DeckLinkDriverLoad {
  int32_t status = 2;  // 0 loaded, 2 no file, 3 the file did not load
  std::string error;   // why, for 2 and 3
  const QXDLDriver* driver = nullptr;
};

// 2 when nothing is at `path`; 3 with dlerror()'s text when dlopen refuses it; 3 with "Desktop
// Video’s <file name> has no DeckLink API in it" when it lacks the entry point, the entry point
// gives nothing, or the table's magic, version or size is wrong. The table's own probe is not run.
DeckLinkDriverLoad loadDeckLinkDriver(const std::string& path);

}  // namespace tarvel
