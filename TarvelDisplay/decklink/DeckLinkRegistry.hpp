// What the SDI outputs and inputs ask of the process's DeckLink state: the driver, loaded once and
// its outcome kept, the devices with a one-second cache, the outputs and inputs of the current
// layout that use DeckLink, the device report, and what a layout's device reference names now. It
// makes no sinks and knows none: DeckLinkSupport, above the sinks, makes them and hands them this.
// A missing driver, or a build without DeckLink, is a status with a reason, never an error.
//
// Thread rules: every member may be called from any thread. `lock_` guards `loaded_`, `cached_`,
// `outputs_` and `inputs_`; the loader runs under it, once. Enumeration and lookups run outside
// it, on copies, so a slow driver never holds up setLayout(). The engine's state lock may be held
// around the support's calls (engine → registry); the registry never calls the engine or a sink.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "decklink/DeckLinkDevice.hpp"
#include "decklink/DeckLinkDriver.hpp"
#include "decklink/DeckLinkLibrary.hpp"
#include "decklink/DeckLinkLookup.hpp"
#include "model/ScreenLayout.hpp"

namespace tarvel {

class DeckLinkRegistry : public std::enable_shared_from_this<DeckLinkRegistry> {
 public:
  using Loader = std::function<DeckLinkLibrary::Loaded()>;
  using Clock = std::function<double()>;  // seconds

  // `clock` times the device cache and the SDI outputs' frame rates.
  DeckLinkRegistry(Loader loader, Clock clock) : loader_(std::move(loader)), clock_(std::move(clock)) {}
  virtual ~DeckLinkRegistry() = default;
  DeckLinkRegistry(const DeckLinkRegistry&) = delete;
  DeckLinkRegistry& operator=(const DeckLinkRegistry&) = delete;

  // The loader's outcome; the first call runs it (and logs the outcome once).
  DeckLinkLibrary::Loaded loadedState();
  // noDriver: its text; ready: none; notBuilt: "DeckLink support isn’t in this build".
  std::optional<std::string> reason();
  // The version of a ready driver.
  std::optional<std::string> driverVersion();
  // The driver's devices (at most 32); from the cache when it is less than a second old, unless
  // asked to refresh. Empty without a driver.
  std::vector<DeckLinkDevice> devices(bool refresh);

  // Remembers the layout's enabled DeckLink outputs and its DeckLink inputs.
  void setLayout(const ScreenLayout& layout);
  // The remembered layout parts.
  std::vector<ScreenOutput> outputs();
  std::vector<ScreenInput> inputs();

  // The use keys of the devices the remembered outputs resolve to: the taken set of input lookups.
  std::set<std::string> outputKeys(const std::vector<DeckLinkDevice>& devices);
  // Use key → ids of the outputs, then the inputs, that resolve to that device, in layout order.
  std::map<std::string, std::vector<std::string>> usedBy(const std::vector<DeckLinkDevice>& devices);
  DeckLinkDeviceList report(bool refresh);

  // What a layout's DeckLink reference names now, from the cached device list: the driver and the
  // lookup (an input's skips the devices the layout's outputs use), or no driver and the reason.
  struct Resolved {
    std::shared_ptr<DeckLinkDriver> driver;
    DeckLinkLookup lookup;
    std::string noDriver;  // without a driver: the reason, or "DeckLink isn’t available"
  };
  Resolved resolve(const ScreenDevice& device, bool input);

  const Clock& clock() const { return clock_; }

 private:
  const DeckLinkLibrary::Loaded& loadedLocked();  // lock_ held

  const Loader loader_;
  const Clock clock_;
  std::mutex lock_;
  std::optional<DeckLinkLibrary::Loaded> loaded_;
  std::optional<std::pair<std::vector<DeckLinkDevice>, double>> cached_;
  std::vector<ScreenOutput> outputs_;
  std::vector<ScreenInput> inputs_;
};

// The system uptime in seconds.
double deckLinkUptime();

}  // namespace tarvel
