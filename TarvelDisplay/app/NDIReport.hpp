// The --ndi report: whether this build has NDI, where it looks for a runtime and which one loads.
// It only loads the library and reads its version; nothing goes on the network.
//
// Thread rules: runs once on the main thread.
#pragma once

#include <iosfwd>
#include <map>
#include <optional>
#include <string>

namespace tarvel {

// Writes the report to `out` and gives the exit status: 0 when a runtime loads, else 1.
int ndiReport(std::ostream& out);
// The same over a given environment and program folder (tests).
int ndiReport(std::ostream& out, const std::map<std::string, std::string>& environment,
              const std::optional<std::string>& programFolder);

}  // namespace tarvel
