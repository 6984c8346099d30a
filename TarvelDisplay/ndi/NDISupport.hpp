// The process-wide owner of everything NDI: the registry of the runtime, this program's own senders
// and the source search (NDIRegistry, which the NDI outputs call), and the maker of the NDI outputs
// and inputs that the engine's factory and input provider ask for (or placeholders that carry the
// reason when NDI can't be used). The registry lies below the outputs and inputs and knows none of
// them; this maker lies above them and hands each what it needs of the registry, and every input
// the one store of received pictures (NDIPictures), bounded for all of them together.
//
// Thread rules: as NDIRegistry's; callers come from any thread.
#pragma once

#include <functional>
#include <memory>

#include "engine/OutputSink.hpp"
#include "media/LiveInput.hpp"
#include "ndi/NDILimits.hpp"
#include "ndi/NDIPictures.hpp"
#include "ndi/NDIRegistry.hpp"

namespace tarvel {

class NDISupport final : public NDIRegistry, public NDIOutputs, public NDIInputs {
 public:
  // `uptime` is the clock of the discovery, the outputs and the inputs (system uptime when empty);
  // `pictureBytes` bounds the pictures its inputs hold together.
  explicit NDISupport(Loader loader, std::function<double()> uptime = {},
                      int64_t pictureBytes = NDILimits::queuedPictureBytes)
      : NDIRegistry(std::move(loader), std::move(uptime)), pictures_(NDIPictures::make(pictureBytes)) {}

  // The process-wide support, loading through the runtime search on first use.
  static std::shared_ptr<NDISupport> shared();
  // A support that never loads anything (offscreen modes, the engine's defaults).
  static std::shared_ptr<NDISupport> notBuilt();

  std::shared_ptr<LiveInput> makeInput(const ScreenInput& input, GPU& gpu, const CountPicture& count) override;
  OutputSinkRef makeOutput(const ScreenOutput& output, GPU& gpu) override;
  // report(startDiscovery), encoded.
  Json sourcesReport(bool startDiscovery) override;

  // The pictures its inputs hold.
  const std::shared_ptr<NDIPictures>& pictures() const { return pictures_; }

 private:
  const std::shared_ptr<NDIPictures> pictures_;
};

}  // namespace tarvel
