// The one way the rest of the program reaches DeckLink: the registry of the driver, its devices and
// the layout's DeckLink parts (DeckLinkRegistry, which the SDI outputs and inputs call), and the
// maker of those outputs and inputs for the engine's factory and input provider. The registry lies
// below the sinks and knows none of them; this maker lies above them and hands each the registry.
//
// The application holds one for the process (shared()); the --decklink report makes its own; the
// offscreen modes and the engine's defaults use notBuilt(), which never touches the driver.
//
// Thread rules: as DeckLinkRegistry's; every member may be called from any thread. The engine's
// state lock may be held around makeOutput() and loaded() (engine → support); the support never
// calls the engine.
#pragma once

#include <functional>
#include <memory>

#include "decklink/DeckLinkRegistry.hpp"
#include "engine/OutputSink.hpp"
#include "media/LiveInput.hpp"

namespace tarvel {

class DeckLinkSupport final : public DeckLinkRegistry, public DeckLinkOutputs, public DeckLinkInputs {
 public:
  // The process's support: the driver library's loader and the system uptime.
  static std::shared_ptr<DeckLinkSupport> shared();
  // `clock` times the device cache and the SDI outputs' frame rates.
  static std::shared_ptr<DeckLinkSupport> make(Loader loader, Clock clock);
  // A support of the driver library with the system uptime, apart from the shared one.
  static std::shared_ptr<DeckLinkSupport> makeStandard();
  // A support whose loader answers notBuilt with no driver: nothing is ever loaded.
  static std::shared_ptr<DeckLinkSupport> notBuilt();

  DeckLinkSupport(Loader loader, Clock clock) : DeckLinkRegistry(std::move(loader), std::move(clock)) {}

  // DeckLinkOutputs.
  void setLayout(const ScreenLayout& layout) override { DeckLinkRegistry::setLayout(layout); }
  OutputSinkRef makeOutput(const ScreenOutput& output, GPU& gpu) override;
  Json devicesReport(bool refresh) override;  // report(refresh), encoded

  // DeckLinkInputs.
  Loaded loaded() override;
  std::shared_ptr<LiveInput> makeInput(const ScreenInput& input, GPU& gpu, std::function<double()> uptime) override;
};

}  // namespace tarvel
