#include "ndi/NDISupport.hpp"

#include <unicode/coll.h>

#include <algorithm>
#include <set>

#include "model/Json.hpp"
#include "ndi/NDIInput.hpp"
#include "ndi/NDIOutput.hpp"
#include "runtime/Clock.hpp"
#include "runtime/Log.hpp"
#include "runtime/SerialQueue.hpp"

namespace tarvel {

namespace {

std::function<double()> systemUptime() {
  return [] { return SystemClock::shared()->uptime(); };
}

constexpr const char* kNotAvailable = "NDI® isn’t available";

}  // namespace

// --- NDIDiscovery ------------------------------------------------------------------------------

NDIDiscovery::NDIDiscovery(std::function<std::shared_ptr<NDIFinding>()> makeFinder, std::function<double()> clock)
    : makeFinder_(std::move(makeFinder)), clock_(std::move(clock)) {}

NDIDiscovery::~NDIDiscovery() = default;

void NDIDiscovery::start() {
  {
    std::lock_guard hold(lock_);
    if (state_.startedAt || state_.stopped) return;
    state_.startedAt = clock_();
    queue_ = std::make_unique<SerialQueue>("com.quenfold.display.ndi.find");
  }
  std::weak_ptr<NDIDiscovery> weak = weak_from_this();
  queue_->async([weak] {
    if (auto self = weak.lock()) self->run();
  });
}

NDISourceFinding::State NDIDiscovery::state() {
  std::lock_guard hold(lock_);
  return state_;
}

void NDIDiscovery::stop() {
  std::lock_guard hold(lock_);
  state_.stopped = true;
}

void NDIDiscovery::run() {
  std::shared_ptr<NDIFinding> finder = makeFinder_ ? makeFinder_() : nullptr;
  if (!finder) {
    {
      std::lock_guard hold(lock_);
      state_.failure = "NDI® couldn’t start looking for sources.";
    }
    Logger::output().error("NDI finder didn't start");
    return;
  }
  Logger::output().notice("looking for NDI sources");
  for (;;) {
    {
      std::lock_guard hold(lock_);
      if (state_.stopped) break;
    }
    finder->wait(kWaitMilliseconds);
    std::vector<NDISource> sources = finder->sources();
    sortByName(sources);
    std::lock_guard hold(lock_);
    state_.list = std::move(sources);
  }
}

void NDIDiscovery::sortByName(std::vector<NDISource>& sources) {
  thread_local std::unique_ptr<icu::Collator> collator = [] {
    UErrorCode status = U_ZERO_ERROR;
    std::unique_ptr<icu::Collator> made(icu::Collator::createInstance(icu::Locale::getRoot(), status));
    if (U_FAILURE(status)) return std::unique_ptr<icu::Collator>();
    made->setStrength(icu::Collator::PRIMARY);
    made->setAttribute(UCOL_NUMERIC_COLLATION, UCOL_ON, status);
    return made;
  }();
  std::stable_sort(sources.begin(), sources.end(), [](const NDISource& a, const NDISource& b) {
    if (collator) {
      UErrorCode status = U_ZERO_ERROR;
      UCollationResult order = collator->compareUTF8(a.name, b.name, status);
      if (U_SUCCESS(status) && order != UCOL_EQUAL) return order == UCOL_LESS;
    }
    return a.name < b.name;  // equal for people: a fixed order all the same
  });
}

// --- NDISupport --------------------------------------------------------------------------------

NDISupport::NDISupport(Loader loader, std::function<double()> uptime)
    : loader_(std::move(loader)), uptime_(uptime ? std::move(uptime) : systemUptime()) {}

NDISupport::~NDISupport() {
  if (discovery_) discovery_->stop();
}

std::shared_ptr<NDISupport> NDISupport::shared() {
  // Never destroyed: its search runs until the process ends, and must not outlive static teardown.
  static auto* support = new std::shared_ptr<NDISupport>(std::make_shared<NDISupport>([] {
    return NDIRuntime::load(NDIRuntime::candidates(NDIRuntime::processEnvironment(), NDIRuntime::programFolder()));
  }));
  return *support;
}

std::shared_ptr<NDISupport> NDISupport::notBuilt() {
  return std::make_shared<NDISupport>([] {
    return std::pair<NDIStatus, std::shared_ptr<NDIBackend>>{NDIStatus::notBuilt(), nullptr};
  });
}

std::pair<NDIStatus, std::shared_ptr<NDIBackend>> NDISupport::loadLocked() {
  if (loaded_) return *loaded_;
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

std::pair<NDIStatus, std::shared_ptr<NDIBackend>> NDISupport::loaded() {
  std::lock_guard hold(lock_);
  return loadLocked();
}

std::optional<std::string> NDISupport::detailText() {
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

std::shared_ptr<NDIDiscovery> NDISupport::discovery() {
  std::lock_guard hold(lock_);
  std::shared_ptr<NDIBackend> backend = loadLocked().second;
  if (!backend) return nullptr;
  if (!discovery_) {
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

NDISourceList NDISupport::report(bool startDiscovery) {
  NDISourceList list;
  NDIStatus status = loaded().first;
  list.status = status.word();
  list.detail = detailText();
  if (status.kind == NDIStatus::Kind::ready) list.runtime = status.version + ", " + status.from;
  std::shared_ptr<NDIDiscovery> search = discovery();
  if (!search) return list;
  if (startDiscovery) search->start();
  NDISourceFinding::State state = search->state();
  std::set<std::string> ours;
  {
    std::lock_guard hold(lock_);
    for (const auto& [name, count] : ours_) ours.insert(name);
  }
  const bool started = state.startedAt.has_value();
  list.looking = started && !state.failure && !state.stopped;
  list.settled = started && search->now() - *state.startedAt >= NDIDiscovery::kSettleSeconds;
  if (state.failure) list.detail = state.failure;
  for (const NDISource& source : state.list) {
    NDISourceName::Split split = NDISourceName::split(source.name);
    list.sources.push_back({source.name, split.machine, split.source, ours.count(source.name) > 0});
  }
  return list;
}

std::shared_ptr<LiveInput> NDISupport::makeInput(const ScreenInput& input, GPU& gpu) {
  std::shared_ptr<NDIBackend> backend = loaded().second;
  std::shared_ptr<NDIDiscovery> search = backend ? discovery() : nullptr;
  if (backend && search) {
    std::weak_ptr<NDIBackend> weak = backend;
    const std::string receiverName = "Tarvel Display " + input.name;
    auto connect = [weak, receiverName](const NDISource& source) -> std::shared_ptr<NDIReceiving> {
      auto backend = weak.lock();
      return backend ? backend->makeReceiver(source, receiverName) : nullptr;
    };
    return NDIInput::make(input, gpu, search, uptime_, std::move(connect));
  }
  return std::make_shared<NoSignalInput>(detailText().value_or(kNotAvailable));
}

OutputSinkRef NDISupport::makeOutput(const ScreenOutput& output, GPU& gpu) {
  std::shared_ptr<NDIBackend> backend = loaded().second;
  if (backend) return NDIOutput::make(output, gpu, backend, weak_from_this(), uptime_);
  return std::make_shared<UnbuiltOutput>(output.id, detailText().value_or(kNotAvailable));
}

Json NDISupport::sourcesReport(bool startDiscovery) {
  return report(startDiscovery).encode();
}

void NDISupport::countOurs(const std::string& name, bool add) {
  std::lock_guard hold(lock_);
  int count = (ours_.count(name) ? ours_[name] : 0) + (add ? 1 : -1);
  if (count <= 0)
    ours_.erase(name);
  else
    ours_[name] = count;
}

}  // namespace tarvel
