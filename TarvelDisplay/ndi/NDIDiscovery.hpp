// The one search for NDI sources of the process, and the seam an NDI input looks through.
//
// NDIDiscovery runs one NDI finder on a queue of its own ("com.quenfold.display.ndi.find") and keeps
// the current list of sources, sorted as a file browser sorts names. It starts on the first GET
// /ndi/sources, the status window's look-for-sources action or an NDI input looking for its source.
//
// Thread rules: NDIDiscovery::lock_ guards its list, start time, stop flag and failure; it is never
// held while the finder waits. Callers come from any thread.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "ndi/NDIRuntime.hpp"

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

}  // namespace tarvel
