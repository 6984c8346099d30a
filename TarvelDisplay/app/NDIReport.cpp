#include "app/NDIReport.hpp"

#include <sys/stat.h>

#include <ostream>

#include "ndi/NDIRuntime.hpp"
#include "ndi/bridge/NDIBridge.h"

namespace tarvel {

int ndiReport(std::ostream& out) {
  return ndiReport(out, NDIRuntime::processEnvironment(), NDIRuntime::programFolder());
}

int ndiReport(std::ostream& out, const std::map<std::string, std::string>& environment,
              const std::optional<std::string>& programFolder) {
  out << "NDI® is a registered trademark of Vizrt NDI AB. " << NDIRuntime::kDownloadPage << '\n';
  if (!QXNDIIsBuilt()) {
    out << "NDI support isn’t in this build (the SDK’s headers weren’t found when it was built).\n";
    out.flush();
    return 1;
  }
  for (const NDIRuntime::Candidate& candidate : NDIRuntime::candidates(environment, programFolder)) {
    // A bare name is the system loader's to search for, which can't be asked without loading: the
    // last line says where it was found if that is the runtime that loads.
    struct stat info {};
    const char* word = candidate.path.find('/') == std::string::npos ? "  ask"
                       : ::stat(candidate.path.c_str(), &info) == 0  ? "found"
                                                                     : "  not";
    out << "  " << word << "  " << candidate.path << " (" << candidate.label << ")\n";
  }
  auto [status, backend] = NDIRuntime::load(NDIRuntime::candidates(environment, programFolder));
  int result = 1;
  switch (status.kind) {
    case NDIStatus::Kind::ready:
      out << "loads: " << status.version << ", " << status.from << '\n';
      result = 0;
      break;
    case NDIStatus::Kind::unavailable:
      out << "doesn’t load: " << status.reason << '\n';
      break;
    case NDIStatus::Kind::notBuilt:
      break;
  }
  out.flush();
  return result;
}

}  // namespace tarvel
