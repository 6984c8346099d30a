/*
 * Picks at most one mode from the arguments, runs it and returns its exit code, or returns nothing
 * when no mode was asked for. runCommandLine reaches the modes only through the functions held in
 * CommandModes, so a caller can pass its own; standard() fills in the real ones. The modes write
 * to the stream given to standard(), while the help and the usage error go to the one given to
 * runCommandLine.
 */
#include "app/CommandLine.hpp"

#include <algorithm>
#include <ostream>

#include "app/DeckLinkReport.hpp"
#include "app/NDIReport.hpp"
#include "app/RenderMode.hpp"
#include "app/SnapshotMode.hpp"
#include "model/AppFolders.hpp"

namespace tarvel {

namespace {

// The 22 lines of the help, the last one empty; the column layout is part of the text.
constexpr const char* kHelp = R"help(Tarvel Display: renders every screen for Tarvel Lights and Tarvel Content.

  --render LAYOUT.json LOOK.json [LOOK.json…] --out DIR [--time T] [--info INFO.json]
           [--bpm BPM] [--media DIR]
             render every output (and canvas) to PNGs in DIR, offscreen. Each source's first
             look shows at once; a later one fades from it, starting now. --time is seconds
             after that (default: once every fade is done), or the moment to render, for live
             text's clocks and countdowns: 19:42, 19:42:05 (today) or 2026-11-22T19:42:05;
             19:42:05+47.5 is that moment, 47.5 s after the looks start.
             --info is the facts live text fills in: an update ({"source", "values"}), a list
             of them, or {"key": value} as GET /info answers. --bpm sets a tempo with a beat
             as the looks start. --media is a folder of pictures and videos, named in looks by
             their SHA-256 (printed); without it, the app's own media.
  --snapshot DIR
             the status window's Sound card, and the wall and clean feed for what each carries,
             offscreen, to PNGs in DIR (made-up outputs and movies; nothing is opened or played)
  --ndi      whether this build has NDI®, and which runtime loads (opens it only: nothing
             goes on the network). NDI® is a registered trademark of Vizrt NDI AB.
  --decklink whether this build has DeckLink, Desktop Video's version, and each card's
             sub-devices, connectors, profiles and modes (reads only: nothing is turned on)
  --help     this

)help";

// Matches a whole argument at any position: "--render=x" is not "--render".
bool has(const std::vector<std::string>& arguments, const char* option) {
  return std::find(arguments.begin(), arguments.end(), option) != arguments.end();
}

}  // namespace

// The functions keep a reference to `out`, so the stream must outlive the returned modes and every
// copy of them.
CommandModes CommandModes::standard(std::ostream& out) {
  CommandModes modes;
  modes.render = [&out](const std::vector<std::string>& arguments) { return renderCommand(arguments, out); };
  modes.snapshot = [&out](const std::string& folder) { return snapshotCommand(folder, out); };
  // Without the namespace, the name would find the member of CommandModes instead of the free
  // function.
  modes.ndiReport = [&out] { return tarvel::ndiReport(out); };
  modes.deckLinkReport = [&out] { return tarvel::deckLinkReport(out); };
  return modes;
}

std::string helpText(const std::filesystem::path& appFolder) {
  // Trailing slashes go, but a lone "/" stays: "/a/b//" becomes "/a/b".
  std::string folder = appFolder.string();
  while (folder.size() > 1 && folder.back() == '/') folder.pop_back();
  // The help ends in an empty line, which sets this one apart; the caller adds the final newline.
  return std::string(kHelp) + "Kept in: " + folder;
}

std::optional<int> runCommandLine(const std::vector<std::string>& arguments, const CommandModes& modes,
                                  std::ostream& out) {
  // The order of these tests decides, not the order of the arguments: "--ndi --help" prints the
  // help and runs no report.
  if (has(arguments, "--help") || has(arguments, "-h")) {
    out << helpText(appFolder()) << '\n';
    out.flush();
    return 0;
  }
  // The mode gets the whole list, "--render" included, and has to find its own options in it.
  if (has(arguments, "--render")) return modes.render(arguments);
  if (auto snapshot = std::find(arguments.begin(), arguments.end(), "--snapshot"); snapshot != arguments.end()) {
    // Whatever follows is the folder, even an argument that looks like an option.
    if (std::next(snapshot) == arguments.end()) {
      out << "--snapshot needs a folder\n";
      out.flush();
      return 2;
    }
    return modes.snapshot(*std::next(snapshot));
  }
  if (has(arguments, "--ndi")) return modes.ndiReport();
  if (has(arguments, "--decklink")) return modes.deckLinkReport();
  // No exit code at all, which a caller can tell from a mode that ended with 0. Arguments that
  // match no option end up here too, without a message.
  return std::nullopt;
}

}  // namespace tarvel
