/*
 * Runs the loader once under lock_ and keeps its answer, good or bad, for the registry's life. The
 * search is built on the loaded backend at first request, and report() joins the load status, the
 * search's state and the names counted by countOurs() into one list. The public methods take lock_
 * themselves and the mutex isn't recursive, so they must not be called, by the loader either,
 * while it is held.
 */
#include "ndi/NDIRegistry.hpp"

#include <set>

#include "runtime/Clock.hpp"
#include "runtime/Log.hpp"

namespace tarvel {

namespace {

std::function<double()> systemUptime() {
  return [] { return SystemClock::shared()->uptime(); };
}

}  // namespace

NDIRegistry::NDIRegistry(Loader loader, std::function<double()> uptime)
    : loader_(std::move(loader)), uptime_(uptime ? std::move(uptime) : systemUptime()) {}

NDIRegistry::~NDIRegistry() {
  // discovery() hands out shared pointers, so the search may outlive the registry; it is stopped
  // explicitly rather than left to the last release.
  if (discovery_) discovery_->stop();
}

std::pair<NDIStatus, std::shared_ptr<NDIBackend>> NDIRegistry::loadLocked() {
  // Returning here also keeps the log lines below to one per registry.
  if (loaded_) return *loaded_;
  // An empty loader gives a default status, which is notBuilt, and no backend.
  loaded_ = loader_ ? loader_() : std::pair<NDIStatus, std::shared_ptr<NDIBackend>>{};
  const NDIStatus& status = loaded_->first;
  switch (status.kind) {
    case NDIStatus::Kind::ready:
      Logger::output().notice("NDI runtime " + status.version + ", " + status.from);
      break;
    case NDIStatus::Kind::unavailable:
      // The status window and the NDI report say why; no runtime is a normal set-up, one that is
      // there and won't load is a fault.
      Logger::output().log(status.absent ? LogLevel::notice : LogLevel::error,
                           "NDI runtime didn't load: " + status.reason);
      break;
    case NDIStatus::Kind::notBuilt:
      break;
  }
  return *loaded_;
}

std::pair<NDIStatus, std::shared_ptr<NDIBackend>> NDIRegistry::loaded() {
  std::lock_guard hold(lock_);
  return loadLocked();
}

std::optional<std::string> NDIRegistry::detailText() {
  NDIStatus status = loaded().first;
  switch (status.kind) {
    case NDIStatus::Kind::unavailable:
      return "The NDI® runtime didn’t load: " + status.reason;
    case NDIStatus::Kind::notBuilt:
      return std::string("NDI® support isn’t in this build");
    case NDIStatus::Kind::ready:
      break;
  }
  return std::nullopt;
}

std::shared_ptr<NDIDiscovery> NDIRegistry::discovery() {
  std::lock_guard hold(lock_);
  std::shared_ptr<NDIBackend> backend = loadLocked().second;
  if (!backend) return nullptr;
  if (!discovery_) {
    // The search holds the backend weakly, so it doesn't keep the runtime alive; once the backend
    // is gone the factory gives no finder.
    std::weak_ptr<NDIBackend> weak = backend;
    discovery_ = std::make_shared<NDIDiscovery>(
        [weak]() -> std::shared_ptr<NDIFinding> {
          auto backend = weak.lock();
          return backend ? backend->makeFinder() : nullptr;
        },
        uptime_);
  }
  return discovery_;
}

NDISourceList NDIRegistry::report(bool startDiscovery) {
  NDISourceList list;
  NDIStatus status = loaded().first;
  list.status = status.word();
  list.detail = detailText();
  if (status.kind == NDIStatus::Kind::ready) list.runtime = status.version + ", " + status.from;
  std::shared_ptr<NDIDiscovery> search = discovery();
  if (!search) return list;
  // Started before the state is read, so the report can already reflect this start.
  if (startDiscovery) search->start();
  NDISourceFinding::State state = search->state();
  // The names are copied so that lock_ is released before the search is asked for its time below.
  std::set<std::string> ours;
  {
    std::lock_guard hold(lock_);
    for (const auto& [name, count] : ours_) ours.insert(name);
  }
  const bool started = state.startedAt.has_value();
  list.looking = started && !state.failure && !state.stopped;
  // A search started at 100.0 is settled once now() reaches 100.0 plus kSettleSeconds, even if it
  // has since failed or stopped.
  list.settled = started && search->now() - *state.startedAt >= NDIDiscovery::kSettleSeconds;
  if (state.failure) list.detail = state.failure;
  for (const NDISource& source : state.list) {
    NDISourceName::Split split = NDISourceName::split(source.name);
    list.sources.push_back({source.name, split.machine, split.source, ours.count(source.name) > 0});
  }
  return list;
}

void NDIRegistry::countOurs(const std::string& name, bool add) {
  std::lock_guard hold(lock_);
  // Two adds and one removal leave 1, so the name stays; the next removal erases it. report()
  // looks at presence alone, so a zero entry must not remain. An unmatched removal gives -1 and
  // also erases, so counts never go negative.
  int count = (ours_.count(name) ? ours_[name] : 0) + (add ? 1 : -1);
  if (count <= 0)
    ours_.erase(name);
  else
    ours_[name] = count;
}

}  // namespace tarvel
