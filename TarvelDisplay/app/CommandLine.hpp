// The program's command line: which mode the arguments ask for, and the help text.
//
// An option counts only as a whole argument equal to its text (no abbreviations, no "=value", no
// case folding); arguments that match nothing are ignored, so whatever a launcher adds leaves the
// application to start. Every mode writes to standard output only, one message a line, and ends
// with its status: 0 done, 1 an input did not read or nothing was written, 2 wrong arguments.
//
// Thread rules: called once, on the main thread, before anything else is made.
#pragma once

#include <filesystem>
#include <functional>
#include <iosfwd>
#include <optional>
#include <string>
#include <vector>

namespace tarvel {

// The modes the entry point can run. A mode that this build lacks says so and ends with 1.
struct CommandModes {
  std::function<int(const std::vector<std::string>& arguments)> render;
  std::function<int(const std::string& folder)> snapshot;
  std::function<int()> ndiReport;
  std::function<int()> deckLinkReport;

  // The modes of this build, writing to `out`.
  static CommandModes standard(std::ostream& out);
};

// The help text, ended by the "Kept in: " line with the application folder (no line feed after it).
std::string helpText(const std::filesystem::path& appFolder);

// Runs the first mode the arguments select (every argument but the program's own path) and gives
// its exit status; nothing when no mode is selected and the application should start.
std::optional<int> runCommandLine(const std::vector<std::string>& arguments, const CommandModes& modes,
                                  std::ostream& out);

}  // namespace tarvel
