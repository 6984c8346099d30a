// What the NDI outputs and inputs ask of the process's NDI state: the runtime's load result (loaded
// once, through the loader it was made with), this program's own senders by name, the one source
// search, and the NDI report. It makes no sinks and knows none: NDISupport, above the outputs and
// inputs, makes them and hands them this.
//
// Thread rules: lock_ guards the load result, the own-sender counts and the discovery; the loader
// runs inside it, once. The discovery's own lock is never taken inside lock_. Callers come from any
// thread (engine, control connections, main thread, NDI outputs).
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>

#include "ndi/NDIDiscovery.hpp"
#include "ndi/NDIRuntime.hpp"
#include "ndi/NDISource.hpp"

namespace tarvel {

class NDIRegistry : public std::enable_shared_from_this<NDIRegistry> {
 public:
  using Status = NDIStatus;
  using Loader = std::function<std::pair<NDIStatus, std::shared_ptr<NDIBackend>>()>;

  // `uptime` is the clock of the discovery, the outputs and the inputs (system uptime when empty).
  explicit NDIRegistry(Loader loader, std::function<double()> uptime = {});
  virtual ~NDIRegistry();
  NDIRegistry(const NDIRegistry&) = delete;
  NDIRegistry& operator=(const NDIRegistry&) = delete;

  // The load result (loads on first call).
  std::pair<NDIStatus, std::shared_ptr<NDIBackend>> loaded();
  // The text shown when NDI isn't ready; nothing when it is.
  std::optional<std::string> detailText();
  // The NDI report; `startDiscovery` starts the source search (GET /ndi/sources sets it).
  NDISourceList report(bool startDiscovery);
  // The source search, made on first use; nothing without a runtime.
  std::shared_ptr<NDIDiscovery> discovery();

  // Counts a running sender's full NDI name in (add) or out; a name stays "ours" while any
  // sender uses it. Takes the registry's lock.
  void countOurs(const std::string& name, bool add);

  const std::function<double()>& uptime() const { return uptime_; }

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
