#include "runtime/SharedLibrary.hpp"

#include <dlfcn.h>

#include "runtime/LocaleFree.hpp"

namespace tarvel {

SharedLibraryOpening openSharedLibrary(const std::string& name, int flags) {
  SharedLibraryOpening opening;
  // dlerror() translates its text when it is asked for it, so the question is asked under the C
  // locale as well as the load.
  CLocaleScope c;
  ::dlerror();
  opening.handle = ::dlopen(name.c_str(), flags);
  if (opening.handle) return opening;
  const char* reason = ::dlerror();
  opening.error = reason ? reason : "";
  // The loader names the object it couldn't open first: the library itself, or (for a library that
  // is there) the dependency it lacks. Only the library itself missing is an absence.
  const std::string missing = name + ": cannot open shared object file: No such file or directory";
  opening.absent = opening.error == missing;
  return opening;
}

}  // namespace tarvel
