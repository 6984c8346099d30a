#include "engine/OutputSink.hpp"

#include "model/Json.hpp"

namespace tarvel {

OutputSinkRef StandardOutputFactory::makeSink(const ScreenOutput& output, GPU& gpu) {
  using Kind = ScreenDevice::Kind;
  // A preview output has no device to hold back, so it renders whatever the settings say.
  if (output.device.kind == Kind::preview) return std::make_shared<OffscreenOutput>(output.id);
  if (!output.enabled || !showOutputs) return std::make_shared<HeldOutput>(output.id);
  // Tested before the device kind, so in this mode a DeckLink or NDI output never reaches its
  // support.
  if (inWindows) {
    if (makeWindowed) return makeWindowed(output, gpu);
    return std::make_shared<OffscreenOutput>(output.id);
  }
  switch (output.device.kind) {
    case Kind::display:
      if (makeWindow) return makeWindow(output, gpu);
      return std::make_shared<OffscreenOutput>(output.id);
    case Kind::deckLink:
      if (deckLink) return deckLink->makeOutput(output, gpu);
      // Unlike an OffscreenOutput, this sink reports missing, so the render loop skips its encode
      // and deliver.
      return std::make_shared<UnbuiltOutput>(output.id, "DeckLink isn’t available");
    case Kind::ndi:
      if (ndi) return ndi->makeOutput(output, gpu);
      return std::make_shared<UnbuiltOutput>(output.id, "NDI® isn’t available");
    case Kind::preview:
      break;
  }
  return std::make_shared<OffscreenOutput>(output.id);
}

Json DeckLinkOutputs::devicesReport(bool refresh) {
  (void)refresh;
  return notBuiltReport();
}

Json DeckLinkOutputs::notBuiltReport() {
  return Json{{"status", "notBuilt"}, {"detail", "DeckLink support isn’t in this build"}, {"devices", Json::array()}};
}

Json NDIOutputs::sourcesReport(bool startDiscovery) {
  (void)startDiscovery;
  // Starts no search even when asked, so looking and settled both stay false.
  return notBuiltReport();
}

Json NDIOutputs::notBuiltReport() {
  return Json{{"status", "notBuilt"},
              {"detail", "NDI® support isn’t in this build"},
              {"looking", false},
              {"settled", false},
              {"sources", Json::array()}};
}

}  // namespace tarvel
