/*
 * Chooses a live input by the device kind of the layout input. The matching support is asked
 * first; when it is absent or returns null, a NoSignalInput carries the reason.
 */
#include "media/LiveInput.hpp"

#include "runtime/Clock.hpp"

namespace tarvel {

std::string deckLinkUnavailableText(const DeckLinkInputs::Loaded& loaded) {
  switch (loaded.status) {
    case DeckLinkInputs::Loaded::Status::noDriver:
      return loaded.text;
    case DeckLinkInputs::Loaded::Status::ready:
      // The status is ready when a driver loaded but gave no input; the text then holds the
      // driver's version, not a reason.
      return "DeckLink isn’t available";
    case DeckLinkInputs::Loaded::Status::notBuilt:
      break;
  }
  return "DeckLink support isn’t in this build";
}

StandardLiveInputs::StandardLiveInputs(std::shared_ptr<NDIInputs> ndi, std::shared_ptr<DeckLinkInputs> deckLink,
                                       std::function<double()> uptime)
    : ndi(std::move(ndi)), deckLink(std::move(deckLink)), uptime_(std::move(uptime)) {
  // Filled in here because calling an empty std::function throws.
  if (!uptime_) uptime_ = [] { return SystemClock::shared()->uptime(); };
}

std::shared_ptr<LiveInput> StandardLiveInputs::makeInput(const ScreenInput& input, GPU& gpu,
                                                      const CountPicture& count) {
  switch (input.device.kind) {
    case ScreenDevice::Kind::display:
    case ScreenDevice::Kind::preview:
      return std::make_shared<NoSignalInput>("Not a capture device");
    case ScreenDevice::Kind::deckLink: {
      // A default Loaded has the status notBuilt, which selects the last text.
      if (!deckLink) return std::make_shared<NoSignalInput>(deckLinkUnavailableText({}));
      DeckLinkInputs::Loaded state = deckLink->loaded();
      if (state.driverLoaded) {
        if (auto live = deckLink->makeInput(input, gpu, uptime_)) return live;
      }
      return std::make_shared<NoSignalInput>(deckLinkUnavailableText(state));
    }
    case ScreenDevice::Kind::ndi: {
      if (ndi) {
        if (auto live = ndi->makeInput(input, gpu, count)) return live;
      }
      return std::make_shared<NoSignalInput>("NDI® isn’t available");
    }
  }
  // Reached only by a kind that no case names, since each case returns.
  return std::make_shared<NoSignalInput>("Not a capture device");
}

}  // namespace tarvel
