// The one way the rest of the program reaches DeckLink: loads the driver once and keeps the
// outcome, lists the devices with a one-second cache, remembers which outputs and inputs of the
// current layout use DeckLink, builds the device report, and makes the SDI output sinks and input
// pictures of the layout. A missing driver, or a build without DeckLink, is a status with a reason,
// never an error.
//
// The application holds one for the process (shared()); the --decklink report makes its own; the
// offscreen modes and the engine's defaults use notBuilt(), which never touches the driver.
//
// Thread rules: every member may be called from any thread. `lock_` guards `loaded_`, `cached_`,
// `outputs_` and `inputs_`; the loader runs under it, once. Enumeration and lookups run outside
// it, on copies, so a slow driver never holds up setLayout(). The engine's state lock may be held
// around makeOutput() and loaded() (engine → support); the support never calls the engine.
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
#include "engine/OutputSink.hpp"
#include "media/LiveInput.hpp"
#include "model/ScreenLayout.hpp"

namespace tarvel {

class DeckLinkSupport final : public DeckLinkOutputs,
                              public DeckLinkInputs,
                              public std::enable_shared_from_this<DeckLinkSupport> {
 public:
  using Loader = std::function<DeckLinkLibrary::Loaded()>;
  using Clock = std::function<double()>;  // seconds

  // The process's support: the driver library's loader and the system uptime.
  static std::shared_ptr<DeckLinkSupport> shared();
  // `clock` times the device cache and the SDI outputs' frame rates.
  static std::shared_ptr<DeckLinkSupport> make(Loader loader, Clock clock);
  // A support of the driver library with the system uptime, apart from the shared one.
  static std::shared_ptr<DeckLinkSupport> makeStandard();
  // A support whose loader answers notBuilt with no driver: nothing is ever loaded.
  static std::shared_ptr<DeckLinkSupport> notBuilt();

  // The loader's outcome; the first call runs it (and logs the outcome once).
  DeckLinkLibrary::Loaded loadedState();
  // noDriver: its text; ready: none; notBuilt: "DeckLink support isn’t in this build".
  std::optional<std::string> reason();
  // The version of a ready driver.
  std::optional<std::string> driverVersion();
  // The driver's devices (at most 32); from the cache when it is less than a second old, unless
  // asked to refresh. Empty without a driver.
  std::vector<DeckLinkDevice> devices(bool refresh);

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

  // DeckLinkOutputs.
  void setLayout(const ScreenLayout& layout) override;
  OutputSinkRef makeOutput(const ScreenOutput& output, GPU& gpu) override;
  Json devicesReport(bool refresh) override;  // report(refresh), encoded

  // DeckLinkInputs.
  Loaded loaded() override;
  std::shared_ptr<LiveInput> makeInput(const ScreenInput& input, GPU& gpu, std::function<double()> uptime) override;

  // The remembered layout parts (tests).
  std::vector<ScreenOutput> outputs();
  std::vector<ScreenInput> inputs();

  DeckLinkSupport(Loader loader, Clock clock) : loader_(std::move(loader)), clock_(std::move(clock)) {}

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
