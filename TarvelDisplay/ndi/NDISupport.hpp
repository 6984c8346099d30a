// The process-wide owner of everything NDI: the runtime's load result (loaded once, through the
// loader it was made with), this program's own senders by name, the one source search, the NDI
// report, and the NDI outputs and inputs that the engine's factory and input provider ask for
// (or placeholders that carry the reason when NDI can't be used).
//
// NDIDiscovery runs one NDI finder on a queue of its own ("com.quenfold.display.ndi.find") and keeps
// the current list of sources, sorted as a file browser sorts names. It starts on the first GET
// /ndi/sources, the status window's look-for-sources action or an NDI input looking for its source.
//
// Thread rules: NDISupport::lock_ guards the load result, the own-sender counts and the discovery;
// the loader runs inside it, once. NDIDiscovery::lock_ guards its list, start time, stop flag and
// failure; it is never held while the finder waits, and the two locks are never nested. Callers
// come from any thread (engine, control connections, main thread, NDI outputs).
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "engine/OutputSink.hpp"
#include "media/LiveInput.hpp"
#include "ndi/NDIRuntime.hpp"
#include "ndi/NDISource.hpp"

namespace tarvel {

class SerialQueue;

// What an NDI input needs of the source search.
class NDISourceFinding {
 public:
  struct State {
    std::vector<NDISource> list;  // sorted by name
    std::optional<double> startedAt;
    bool stopped = false;
    std::optional<std::string> failure;
  };
  virtual ~NDISourceFinding() = default;
  // Starts the search; a no-op once started.
  virtual void start() = 0;
  // The current state, read under the search's lock.
  virtual State state() = 0;
  // The search's clock (seconds of uptime).
  virtual double now() = 0;
};

class NDIDiscovery final : public NDISourceFinding, public std::enable_shared_from_this<NDIDiscovery> {
 public:
  static constexpr double kSettleSeconds = 3.0;
  static constexpr uint32_t kWaitMilliseconds = 1000;

  NDIDiscovery(std::function<std::shared_ptr<NDIFinding>()> makeFinder, std::function<double()> clock);
  ~NDIDiscovery() override;

  void start() override;
  State state() override;
  double now() override { return clock_(); }
  // Ends the search after its current wait.
  void stop();

  // Sorts sources as a file browser does: numbers by value, case and accents folded.
  static void sortByName(std::vector<NDISource>& sources);

 private:
  void run();

  const std::function<std::shared_ptr<NDIFinding>()> makeFinder_;
  const std::function<double()> clock_;
  std::mutex lock_;
  State state_;  // guarded by lock_
  std::unique_ptr<SerialQueue> queue_;
};

class NDISupport final : public NDIOutputs, public NDIInputs, public std::enable_shared_from_this<NDISupport> {
 public:
  using Status = NDIStatus;
  using Loader = std::function<std::pair<NDIStatus, std::shared_ptr<NDIBackend>>()>;

  // `uptime` is the clock of the discovery, the outputs and the inputs (system uptime when empty).
  explicit NDISupport(Loader loader, std::function<double()> uptime = {});
  ~NDISupport() override;

  // The process-wide support, loading through the runtime search on first use.
  static std::shared_ptr<NDISupport> shared();
  // A support that never loads anything (offscreen modes, the engine's defaults).
  static std::shared_ptr<NDISupport> notBuilt();

  // The load result (loads on first call).
  std::pair<NDIStatus, std::shared_ptr<NDIBackend>> loaded();
  // The text shown when NDI isn't ready; nothing when it is.
  std::optional<std::string> detailText();
  // The NDI report; `startDiscovery` starts the source search (GET /ndi/sources sets it).
  NDISourceList report(bool startDiscovery);
  // The source search, made on first use; nothing without a runtime.
  std::shared_ptr<NDIDiscovery> discovery();

  std::shared_ptr<LiveInput> makeInput(const ScreenInput& input, GPU& gpu) override;
  OutputSinkRef makeOutput(const ScreenOutput& output, GPU& gpu) override;
  // report(startDiscovery), encoded.
  Json sourcesReport(bool startDiscovery) override;

  // Counts a running sender's full NDI name in (add) or out; a name stays "ours" while any
  // sender uses it. Takes the support's lock.
  void countOurs(const std::string& name, bool add);

 private:
  std::pair<NDIStatus, std::shared_ptr<NDIBackend>> loadLocked();

  const Loader loader_;
  const std::function<double()> uptime_;
  std::mutex lock_;
  std::optional<std::pair<NDIStatus, std::shared_ptr<NDIBackend>>> loaded_;  // guarded by lock_
  std::map<std::string, int> ours_;                                          // guarded by lock_
  std::shared_ptr<NDIDiscovery> discovery_;                                  // guarded by lock_
};

}  // namespace tarvel
