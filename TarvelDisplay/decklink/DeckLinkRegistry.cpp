/*
 * Answers which DeckLink driver and devices there are, and ties the layout's device references to
 * real devices. A question starts from the loader's kept outcome, goes on to the device list and,
 * for a layout reference, ends in DeckLinkLookup::find. Outputs are resolved before inputs,
 * because an input's lookup needs the devices they take. `lock_` isn't recursive, so a method lets
 * go of it before calling another that locks.
 */
#include "decklink/DeckLinkRegistry.hpp"

#include "runtime/Clock.hpp"
#include "runtime/Log.hpp"

namespace tarvel {

double deckLinkUptime() {
  return SystemClock::shared()->uptime();
}

// Whatever the loader gives is kept, a failure included, so a load that failed isn't tried again
// by this registry. An empty loader counts as notBuilt. The logging sits inside the same branch,
// which limits it to the first call.
const DeckLinkLibrary::Loaded& DeckLinkRegistry::loadedLocked() {
  if (!loaded_) {
    loaded_ = loader_ ? loader_() : DeckLinkLibrary::Loaded{DeckLinkStatus::notBuilt(), nullptr};
    // A ready status without a driver would promise what nothing can keep.
    if (loaded_->status.kind == DeckLinkStatus::Kind::ready && !loaded_->driver)
      loaded_->status = DeckLinkStatus::noDriver("DeckLink isn’t available");
    switch (loaded_->status.kind) {
      case DeckLinkStatus::Kind::ready:
        Logger::output().notice("Desktop Video " + loaded_->status.text);
        break;
      case DeckLinkStatus::Kind::noDriver:
        // The status window and the device report say why; no Desktop Video is a normal set-up,
        // one that is there and won't load or is too old is a fault.
        Logger::output().log(loaded_->status.absent ? LogLevel::notice : LogLevel::error,
                             "DeckLink: " + loaded_->status.text);
        break;
      case DeckLinkStatus::Kind::notBuilt:
        break;
    }
  }
  return *loaded_;
}

// Hands out a copy, so the caller's share of the driver stays valid after the lock is released and
// slow driver calls can run without it.
DeckLinkLibrary::Loaded DeckLinkRegistry::loadedState() {
  std::lock_guard hold(lock_);
  return loadedLocked();
}

std::optional<std::string> DeckLinkRegistry::reason() {
  DeckLinkStatus status = loadedState().status;
  switch (status.kind) {
    case DeckLinkStatus::Kind::noDriver:
      return status.text;
    case DeckLinkStatus::Kind::ready:
      return std::nullopt;
    case DeckLinkStatus::Kind::notBuilt:
      break;
  }
  return "DeckLink support isn’t in this build";
}

std::optional<std::string> DeckLinkRegistry::driverVersion() {
  DeckLinkStatus status = loadedState().status;
  if (status.kind == DeckLinkStatus::Kind::ready) return status.text;
  return std::nullopt;
}

std::vector<DeckLinkDevice> DeckLinkRegistry::devices(bool refresh) {
  std::shared_ptr<DeckLinkDriver> driver = loadedState().driver;
  if (!driver) return {};
  // Read before the enumeration, so the time a slow driver takes counts towards the list's age.
  // Without a clock this stays 0, and a cached list then lasts until a refresh.
  const double now = clock_ ? clock_() : 0;
  if (!refresh) {
    std::lock_guard hold(lock_);
    // A list stamped 10.0 is reused at 10.9 but not at 11.0. If the clock reads 9.5, the age of
    // -0.5 would pass the first test, so the second one rejects it.
    if (cached_ && now - cached_->second < 1.0 && now >= cached_->second) return cached_->first;
  }
  std::vector<DeckLinkDevice> list = driver->devices();
  std::lock_guard hold(lock_);
  // A refresh renews the cache for later callers as well, and an empty list is cached like any
  // other.
  cached_ = std::make_pair(list, now);
  return list;
}

// Filters into local vectors first, so the lock covers only the two moves. A disabled output is
// left out and so takes no device away from the inputs.
void DeckLinkRegistry::setLayout(const ScreenLayout& layout) {
  std::vector<ScreenOutput> outputs;
  std::vector<ScreenInput> inputs;
  for (const ScreenOutput& output : layout.outputs)
    if (output.device.kind == ScreenDevice::Kind::deckLink && output.enabled) outputs.push_back(output);
  for (const ScreenInput& input : layout.inputs)
    if (input.device.kind == ScreenDevice::Kind::deckLink) inputs.push_back(input);
  std::lock_guard hold(lock_);
  outputs_ = std::move(outputs);
  inputs_ = std::move(inputs);
}

std::vector<ScreenOutput> DeckLinkRegistry::outputs() {
  std::lock_guard hold(lock_);
  return outputs_;
}

std::vector<ScreenInput> DeckLinkRegistry::inputs() {
  std::lock_guard hold(lock_);
  return inputs_;
}

// Outputs are looked up with an empty taken set, so two that name the same device both resolve and
// share one key. A reference that resolves to nothing adds no key.
std::set<std::string> DeckLinkRegistry::outputKeys(const std::vector<DeckLinkDevice>& devices) {
  std::set<std::string> keys;
  for (const ScreenOutput& output : outputs()) {
    DeckLinkLookup found = DeckLinkLookup::find(output.device.name, output.device.port, false, devices, {});
    if (found.kind == DeckLinkLookup::Kind::found && found.device) keys.insert(found.device->useKey());
  }
  return keys;
}

std::map<std::string, std::vector<std::string>> DeckLinkRegistry::usedBy(const std::vector<DeckLinkDevice>& devices) {
  std::map<std::string, std::vector<std::string>> used;
  for (const ScreenOutput& output : outputs()) {
    DeckLinkLookup found = DeckLinkLookup::find(output.device.name, output.device.port, false, devices, {});
    if (found.kind == DeckLinkLookup::Kind::found && found.device) used[found.device->useKey()].push_back(output.id);
  }
  // The same taken set that resolve() gives an input, so the report and a starting input follow
  // the same rule.
  const std::set<std::string> taken = outputKeys(devices);
  for (const ScreenInput& input : inputs()) {
    DeckLinkLookup found = DeckLinkLookup::find(input.device.name, input.device.port, true, devices, taken);
    if (found.kind == DeckLinkLookup::Kind::found && found.device) used[found.device->useKey()].push_back(input.id);
  }
  return used;
}

DeckLinkDeviceList DeckLinkRegistry::report(bool refresh) {
  DeckLinkLibrary::Loaded loaded = loadedState();
  DeckLinkDeviceList list;
  switch (loaded.status.kind) {
    case DeckLinkStatus::Kind::noDriver:
      list.status = "noDriver";
      break;
    case DeckLinkStatus::Kind::ready:
      list.status = "ready";
      break;
    case DeckLinkStatus::Kind::notBuilt:
      list.status = "notBuilt";
      break;
  }
  list.detail = reason();
  list.driver = driverVersion();
  list.sdk = loaded.status.kind == DeckLinkStatus::Kind::notBuilt ? std::nullopt : DeckLinkLibrary::sdkText();
  if (loaded.driver) {
    // One list serves both the lookups and the loop below, so the use keys match even if the cache
    // changes meanwhile.
    std::vector<DeckLinkDevice> found = devices(refresh);
    auto used = usedBy(found);
    for (const DeckLinkDevice& device : found) {
      auto users = used.find(device.useKey());
      list.devices.push_back(
          DeckLinkDeviceList::Device::of(device, users == used.end() ? std::vector<std::string>{} : users->second));
    }
    if (found.empty()) list.detail = "No DeckLink found";
  }
  return list;
}

DeckLinkRegistry::Resolved DeckLinkRegistry::resolve(const ScreenDevice& device, bool input) {
  Resolved resolved;
  resolved.driver = loadedState().driver;
  // reason() has a text here, since loadedLocked() turns a ready status without a driver into
  // noDriver; the fallback only covers an empty answer.
  if (!resolved.driver) {
    resolved.noDriver = reason().value_or("DeckLink isn’t available");
    return resolved;
  }
  // Takes the cached list, so several sinks starting together needn't each enumerate; a device
  // just plugged in may go unseen for up to a second.
  std::vector<DeckLinkDevice> list = devices(false);
  resolved.lookup =
      DeckLinkLookup::find(device.name, device.port, input, list, input ? outputKeys(list) : std::set<std::string>{});
  return resolved;
}

}  // namespace tarvel
