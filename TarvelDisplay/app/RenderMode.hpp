// The offscreen render mode ("--render"): reads a layout, looks and optional facts as the senders
// would send them, renders one frame at a chosen moment with an engine of its own whose devices
// are all closed, and writes each output's and each canvas's picture as a PNG file.
//
// The pieces that decide something (argument reading, the "--time" grammar, the facts file, the
// file names, the media links) are free functions so they can be checked on their own; the
// engine sits behind RenderEngine so the steps around it read the same whatever draws the frame.
//
// Thread rules: renderCommand runs once, on the main thread, and returns only when the engine's
// work is done; the helpers hold no state and are safe from any thread.
#pragma once

#include <filesystem>
#include <functional>
#include <iosfwd>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "engine/DisplayEngine.hpp"
#include "render/Bitmap.hpp"

namespace tarvel {

struct ScreenLayout;
struct ScreenLook;
struct ScreenTempo;
struct ScreenInfoUpdate;

// The two times of a render, in seconds since 1970: when the looks start and the moment drawn
// (the engine's clock stands still there).
struct RenderTimes {
  double start = 0;
  double moment = 0;
  bool operator==(const RenderTimes&) const = default;
};

// The pictures of one render, by canvas id and by output id.
struct RenderPictures {
  std::map<std::string, Bitmap> canvases;
  std::map<std::string, Bitmap> outputs;
};

// The run's engine as the render mode drives it. Made once, used from the main thread, stopped
// once at the end.
class RenderEngine {
 public:
  virtual ~RenderEngine() = default;
  virtual void applyLayout(const ScreenLayout& layout) = 0;
  // Sets the tempo directly: no event, nothing saved.
  virtual void setTempo(const ScreenTempo& tempo) = 0;
  // Gives the image and video asset hashes the looks name that the media folder lacks.
  virtual std::vector<std::string> applyLook(const ScreenLook& look, double start) = 0;
  virtual void applyInfo(const ScreenInfoUpdate& update) = 0;
  // Waits until the frame of `moment` is fully prepared (exact video frames, decoded stills) and
  // draws it; never fails (a frame that could not be drawn has no pictures).
  virtual RenderPictures renderOnce(double moment) = 0;
  virtual void stop() = 0;
};

// What the run's engine is made over.
struct RenderEngineSetup {
  std::filesystem::path mediaFolder;
  double moment = 0;  // what its clock always answers
};

// Makes the run's engine, or leaves it out and puts the reason, a sentence, in `whyNot`.
using RenderEngineMaker =
    std::function<std::unique_ptr<RenderEngine>(const RenderEngineSetup& setup, std::string& whyNot)>;

// What a run depends on besides its arguments.
struct RenderEnvironment {
  double now = 0;        // the current time, seconds since 1970
  std::string timeZone;  // an IANA zone id for "--time" and the moment line; empty: the computer's
  // The POSIX locale name ("de_DE.UTF-8") whose number style the moment line's seconds take; the
  // line is for a person, unlike the rest of the output. "C": a full stop and no grouping.
  std::string numberLocale = "C";
  RenderEngineMaker makeEngine;
};

// The options of an offscreen run's engine: no state folder, the exact video mode, no outputs
// shown, NDI and DeckLink supports that load nothing, no sound outputs and no sound driver, a clock
// that stands at `moment`, no automatic pruning.
DisplayEngine::Options offscreenEngineOptions(const std::filesystem::path& mediaFolder, double moment);

// The engine of this build over the real display engine, with every device closed.
RenderEngineMaker standardRenderEngineMaker();

// The mode itself: the whole argument list (not only what follows "--render"); gives 0 when at
// least one picture was written, 1 when an input did not read, the engine could not be made or
// nothing was written, 2 for wrong arguments.
int renderCommand(const std::vector<std::string>& arguments, std::ostream& out);
int renderCommand(const std::vector<std::string>& arguments, std::ostream& out, const RenderEnvironment& environment);

// The argument after the first one equal to `name`, whatever it is; nothing when the name is
// absent or last.
std::optional<std::string> optionValue(std::string_view name, const std::vector<std::string>& arguments);

// The arguments after the first "--render" up to the first later one that begins with "--".
std::vector<std::string> positionalFiles(const std::vector<std::string>& arguments);

// A whole text read as the C library reads a double in the C locale (no spaces around it);
// nothing unless it is a finite number.
std::optional<double> readPlainNumber(std::string_view text);

// The "--time" grammar: a number of seconds after the looks start (which are now), a moment today
// (H:M or H:M:S), an ISO 8601 instant or a local date and time; "MOMENT+B" starts the looks B
// seconds before the moment, any other moment the longest fade before it. `timeZone` as in
// RenderEnvironment. Nothing when the text reads as none of them.
std::optional<RenderTimes> parseRenderTime(const std::optional<std::string>& text, double now,
                                           const std::string& timeZone, double longestFade);

// The "--info" file: a list of updates, one update ({"source", "values"}) or a flat map of facts
// (one update from "render" that replaces nothing). Nothing when it reads as none of them.
// `refused`, when given, says why text nested deeper than JSON read here may was refused.
std::optional<std::vector<ScreenInfoUpdate>> readFacts(std::string_view bytes, std::string* refused = nullptr);

// While it lives, SIGTERM and SIGINT remove `folder` (flat: files and links only) before the
// process ends by that signal, so a run's temporary links never stay behind; the previous
// handlers come back when it goes. One at a time per process.
class FolderRemovedOnSignal {
 public:
  explicit FolderRemovedOnSignal(const std::filesystem::path& folder);
  ~FolderRemovedOnSignal();
  FolderRemovedOnSignal(const FolderRemovedOnSignal&) = delete;
  FolderRemovedOnSignal& operator=(const FolderRemovedOnSignal&) = delete;

 private:
  bool installed_ = false;
};

// Gives the first look of each source no fade (it shows at once) and returns the longest fade
// among the later ones, 0 when there are none.
double prepareLooks(std::vector<ScreenLook>& looks);

// The file name for a picture: prefix + id + ".png"; nothing when the id would leave the folder
// (it holds "/" or NUL, or is "." or "..").
std::optional<std::string> pictureFileName(std::string_view prefix, std::string_view id);

// The media type of a file-name extension (any case) from the table of pictures and videos.
std::optional<std::string> mediaTypeForExtension(std::string_view extension);

// Links each usable picture or video of `mediaFolder` into `linkFolder` as HASH.EXT, as the media
// store would name an upload of it, and writes "media NAME = HASH" for each.
void linkMedia(const std::filesystem::path& mediaFolder, const std::filesystem::path& linkFolder, std::ostream& out);

}  // namespace tarvel
