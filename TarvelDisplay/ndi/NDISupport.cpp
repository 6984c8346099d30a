/*
 * Makes the NDI inputs and outputs on top of the registry it inherits. Both makers first ask
 * loaded() for the backend: with one they build the real object and hand it the clock, without one
 * they return a placeholder that carries the detail text. An input also needs the source search
 * before it can be real. The two factory functions differ in the loader they pass.
 */
#include "ndi/NDISupport.hpp"

#include "model/Json.hpp"
#include "ndi/NDIInput.hpp"
#include "ndi/NDIOutput.hpp"

namespace tarvel {

namespace {

constexpr const char* kNotAvailable = "NDI® isn’t available";

}  // namespace

std::shared_ptr<NDISupport> NDISupport::shared() {
  // Never destroyed: its search runs until the process ends, and must not outlive static teardown.
  static auto* support = new std::shared_ptr<NDISupport>(std::make_shared<NDISupport>([] {
    return NDIRuntime::load(NDIRuntime::candidates(NDIRuntime::processEnvironment(), NDIRuntime::programFolder()));
  }));
  return *support;
}

std::shared_ptr<NDISupport> NDISupport::notBuilt() {
  // The null backend sends makeInput and makeOutput to their placeholders.
  return std::make_shared<NDISupport>([] {
    return std::pair<NDIStatus, std::shared_ptr<NDIBackend>>{NDIStatus::notBuilt(), nullptr};
  });
}

std::shared_ptr<LiveInput> NDISupport::makeInput(const ScreenInput& input, GPU& gpu, const CountPicture& count) {
  std::shared_ptr<NDIBackend> backend = loaded().second;
  std::shared_ptr<NDIDiscovery> search = backend ? discovery() : nullptr;
  if (backend && search) {
    // The connect function is handed on to the input, so it holds the backend weakly: it does not
    // keep the backend alive and gives null once that is gone.
    std::weak_ptr<NDIBackend> weak = backend;
    const std::string receiverName = "Tarvel Display " + input.name;
    auto connect = [weak, receiverName](const NDISource& source) -> std::shared_ptr<NDIReceiving> {
      auto backend = weak.lock();
      return backend ? backend->makeReceiver(source, receiverName) : nullptr;
    };
    return NDIInput::make(input, gpu, search, pictures_, uptime(), std::move(connect), count);
  }
  return std::make_shared<NoSignalInput>(detailText().value_or(kNotAvailable));
}

OutputSinkRef NDISupport::makeOutput(const ScreenOutput& output, GPU& gpu) {
  std::shared_ptr<NDIBackend> backend = loaded().second;
  if (backend) return NDIOutput::make(output, gpu, backend, weak_from_this(), uptime());
  return std::make_shared<UnbuiltOutput>(output.id, detailText().value_or(kNotAvailable));
}

Json NDISupport::sourcesReport(bool startDiscovery) {
  return report(startDiscovery).encode();
}

}  // namespace tarvel
