/*
 * Makes the SDI outputs and inputs and hands each the registry they resolve their devices through.
 * The factories differ only in loader and clock; the driver is loaded by the first call that needs
 * its state, not by making a support.
 */
#include "decklink/DeckLinkSupport.hpp"

#include "decklink/DeckLinkInput.hpp"
#include "decklink/DeckLinkOutput.hpp"
#include "model/Json.hpp"

namespace tarvel {

std::shared_ptr<DeckLinkSupport> DeckLinkSupport::make(Loader loader, Clock clock) {
  return std::make_shared<DeckLinkSupport>(std::move(loader), std::move(clock));
}

std::shared_ptr<DeckLinkSupport> DeckLinkSupport::makeStandard() {
  return make([] { return DeckLinkLibrary::load(); }, deckLinkUptime);
}

std::shared_ptr<DeckLinkSupport> DeckLinkSupport::shared() {
  // A local static is initialised once even when several threads get here together.
  static const std::shared_ptr<DeckLinkSupport> support = makeStandard();
  return support;
}

std::shared_ptr<DeckLinkSupport> DeckLinkSupport::notBuilt() {
  return make([] { return DeckLinkLibrary::Loaded{DeckLinkStatus::notBuilt(), nullptr}; }, deckLinkUptime);
}

Json DeckLinkSupport::devicesReport(bool refresh) {
  return report(refresh).encode();
}

OutputSinkRef DeckLinkSupport::makeOutput(const ScreenOutput& output, GPU& gpu) {
  if (loadedState().driver) return DeckLinkOutput::make(output, gpu, shared_from_this(), clock());
  return std::make_shared<UnbuiltOutput>(output.id, reason().value_or("DeckLink isn’t available"));
}

DeckLinkInputs::Loaded DeckLinkSupport::loaded() {
  DeckLinkLibrary::Loaded state = loadedState();
  Loaded result;
  switch (state.status.kind) {
    case DeckLinkStatus::Kind::noDriver:
      result.status = Loaded::Status::noDriver;
      break;
    case DeckLinkStatus::Kind::ready:
      result.status = Loaded::Status::ready;
      break;
    case DeckLinkStatus::Kind::notBuilt:
      result.status = Loaded::Status::notBuilt;
      break;
  }
  result.text = state.status.text;
  result.driverLoaded = state.driver != nullptr;
  return result;
}

std::shared_ptr<LiveInput> DeckLinkSupport::makeInput(const ScreenInput& input, GPU& gpu,
                                                      std::function<double()> uptime) {
  // Unlike an output, an input is made whether or not a driver loaded. An empty `uptime` falls
  // back to the system uptime.
  return DeckLinkInput::make(input, gpu, shared_from_this(), uptime ? std::move(uptime) : deckLinkUptime);
}

}  // namespace tarvel
