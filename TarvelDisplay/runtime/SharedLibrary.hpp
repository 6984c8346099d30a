// Opening a shared library through the system loader, and telling a library that isn't there from
// one that is there and won't load.
//
// The loader alone decides which file a bare name means (the caller's run path, LD_LIBRARY_PATH,
// its cache, hardware-capability folders, the default folders): repeating that search here would
// disagree with it at the edges. So we let it search, and read its report of why it found nothing.
// That report is translated under LC_MESSAGES, so it is read under the C locale, where its words
// are the loader's own fixed ones; the same untranslated text is what we hand on as the reason.
//
// Thread rules: any thread; dlerror()'s state is the calling thread's own.
#pragma once

#include <string>

namespace tarvel {

struct SharedLibraryOpening {
  void* handle = nullptr;  // the loader's handle when it opened the library; the caller closes it
  bool absent = false;     // no such library: the name found nothing, or nothing is at the path
  std::string error;       // the loader's reason, in the C locale, when it didn't open the library
};

// dlopen(name, flags). A missing library the name refers to is `absent`; a library that is there and
// is refused (wrong architecture, not a library, a dependency missing, unreadable) is not.
SharedLibraryOpening openSharedLibrary(const std::string& name, int flags);

}  // namespace tarvel
