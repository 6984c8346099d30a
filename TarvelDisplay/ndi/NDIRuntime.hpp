// The program's only door to NDI: the search for an NDI 6 runtime library, its loading, and the
// small interfaces through which everything else makes senders, receivers and finders.
//
// NDIRuntime::candidates lists the places in search order; NDIRuntime::load loads the first that
// works and wraps it in an NDILibrary (the NDIBackend). The runtime is searched for, never
// required: without one the result is a status with a reason that the rest of the program shows
// in place of NDI outputs and inputs. A loaded runtime stays loaded until the process ends.
//
// Thread rules: candidates() and load() share no state. An NDILibrary may be used from any thread
// (its lock guards only whether the runtime was initialised). Each sender, receiver and finder is
// used by one thread at a time, its owner's; releasing the last reference destroys it.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "ndi/NDISource.hpp"
#include "ndi/bridge/NDIBridge.h"

namespace tarvel {

// The result of a runtime load.
struct NDIStatus {
  enum class Kind { unavailable, ready, notBuilt };
  Kind kind = Kind::notBuilt;
  std::string reason;   // unavailable
  std::string version;  // ready: the runtime's version text
  std::string from;     // ready: the label of the place it was found
  bool absent = false;  // unavailable because no runtime is installed: a normal set-up, not a fault

  static NDIStatus unavailable(std::string reason) { return {Kind::unavailable, std::move(reason), {}, {}}; }
  static NDIStatus notInstalled(std::string reason) { return {Kind::unavailable, std::move(reason), {}, {}, true}; }
  static NDIStatus ready(std::string version, std::string from) {
    return {Kind::ready, {}, std::move(version), std::move(from)};
  }
  static NDIStatus notBuilt() { return {}; }
  // "unavailable", "ready" or "notBuilt".
  const char* word() const;
  bool operator==(const NDIStatus&) const = default;
};

class NDISending {
 public:
  virtual ~NDISending() = default;
  // The full NDI name the runtime gave the sender; empty when it gave none.
  virtual const std::string& sourceName() const = 0;
  // Receivers connected now, asked without waiting.
  virtual int receivers() = 0;
  // Hands a frame over; the runtime reads its bytes until the next send or flush returns.
  virtual void send(const QXNDIFrame& frame) = 0;
  // Returns once the runtime no longer uses the last frame's bytes.
  virtual void flush() = 0;
};

class NDIReceiving {
 public:
  virtual ~NDIReceiving() = default;
  // Waits up to the time-out; on video calls `handle` with the frame (valid only inside it).
  // Gives QXNDICaptureNothing, Video, Error or Changed.
  virtual int capture(uint32_t timeoutMilliseconds, const std::function<void(const QXNDIFrame&)>& handle) = 0;
};

class NDIFinding {
 public:
  virtual ~NDIFinding() = default;
  virtual void wait(uint32_t timeoutMilliseconds) = 0;
  // The runtime's current list, in its order; entries without a name are left out.
  virtual std::vector<NDISource> sources() = 0;
};

class NDIBackend {
 public:
  virtual ~NDIBackend() = default;
  virtual const std::string& version() const = 0;
  virtual std::shared_ptr<NDISending> makeSender(const std::string& name) = 0;
  virtual std::shared_ptr<NDIReceiving> makeReceiver(const NDISource& source, const std::string& receiverName) = 0;
  virtual std::shared_ptr<NDIFinding> makeFinder() = 0;
};

namespace NDIRuntime {

// The runtime's file name on this system.
inline constexpr const char* kLibraryName = "libndi.so.6";
// Where people get a runtime; ends the "isn’t installed" reason and the --ndi report's first line.
inline constexpr const char* kDownloadPage = "https://ndi.video/tools/";

struct Candidate {
  std::string path;
  std::string label;
  bool operator==(const Candidate&) const = default;
};

// The label of the last place: the system loader's own search for the bare file name (its
// LD_LIBRARY_PATH, its cache, the system's library folders), where a runtime installed by a package
// is found. A runtime loaded from there is reported with the path the loader chose.
inline constexpr const char* kLoaderSearchLabel = "through the system loader";

// The places, in order: NDI_RUNTIME_DIR_V6 (when set and not empty), /usr/local/lib, the folder that
// holds the program (`programFolder`, when known), and the bare file name for the system loader's
// search; repeated paths keep their first place. A path without a slash is a name to search for.
std::vector<Candidate> candidates(const std::map<std::string, std::string>& environment,
                                  const std::optional<std::string>& programFolder);
// The process's environment and the folder of the running program, for candidates().
std::map<std::string, std::string> processEnvironment();
std::optional<std::string> programFolder();

// Loads the first candidate that exists and loads; a name the loader's search does not find counts
// as a file that does not exist. With a configuration folder, NDI_CONFIG_DIR is set to it first.
std::pair<NDIStatus, std::shared_ptr<NDIBackend>> load(const std::vector<Candidate>& candidates,
                                                       const std::optional<std::string>& configFolder = std::nullopt);

}  // namespace NDIRuntime

}  // namespace tarvel
