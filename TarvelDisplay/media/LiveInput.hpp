// Live inputs: the picture sources behind a layout's inputs (SDI signals, NDI sources), the
// provider that makes one for a layout input, and the placeholder that carries only a reason.
//
// The media library holds the live inputs of the current layout, keeps them in step with it and
// draws the "No signal" card whenever an input has no picture. The real inputs live in the
// DeckLink and NDI libraries, which sit above this one: they reach the provider through the two
// small seams below (DeckLinkInputs, NDIInputs), which the process-wide supports implement.
//
// Thread rules: makeInput, texture() and detail() are called on the engine's render queue; a live
// input captures on threads of its own and guards its picture and reason with its own lock, and
// calls its CountPicture there. NoSignalInput has no mutable state.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "model/ScreenLayout.hpp"
#include "render/GPU.hpp"

namespace tarvel {

// How a live input whose pictures come in any size counts each one against the layout's pixel
// budget, on the thread that receives it, before any of its bytes are read: true when the picture
// is read, as the input's latest: the budget draws a picture of that size, or it fits what is left
// while the input, past the budget, waits to be drawn again (it shows that picture when it is, as
// the source may send none after it). False when it is past what is left: the picture is dropped
// unread, and no older one is the input's latest any more (the input goes on measuring what it is
// sent, and is drawn again once its pictures fit). Empty: every picture is drawn.
using CountPicture = std::function<bool(const ScreenInput& input, ScreenSize size)>;

class LiveInput {
 public:
  virtual ~LiveInput() = default;
  // The newest picture, or nothing when there is none to show. Render queue (it may upload).
  virtual GPUTextureRef texture() = 0;
  // A short reason for people, shown on the card when there is no picture.
  virtual std::optional<std::string> detail() = 0;
  // Ends capture and lets go of the device or source.
  virtual void stop() = 0;
};

// An input that never has a picture, only its reason.
class NoSignalInput final : public LiveInput {
 public:
  explicit NoSignalInput(std::optional<std::string> detail) : noSignalDetail(std::move(detail)) {}
  GPUTextureRef texture() override { return nullptr; }
  std::optional<std::string> detail() override { return noSignalDetail; }
  void stop() override {}

  const std::optional<std::string> noSignalDetail;
};

class LiveInputProvider {
 public:
  virtual ~LiveInputProvider() = default;
  // Never null: an input that cannot work is a NoSignalInput with the reason.
  virtual std::shared_ptr<LiveInput> makeInput(const ScreenInput& input, GPU& gpu, const CountPicture& count) = 0;
};

// What the provider needs of the process-wide DeckLink support.
class DeckLinkInputs {
 public:
  // The driver's loaded state, read under the support's lock (the first read loads the driver).
  struct Loaded {
    enum class Status { noDriver, ready, notBuilt };
    Status status = Status::notBuilt;
    std::string text;           // noDriver: the reason; ready: the driver's version
    bool driverLoaded = false;  // a driver is present
  };
  virtual ~DeckLinkInputs() = default;
  virtual Loaded loaded() = 0;
  // A capturing input for `input`; `uptime` is its clock in seconds. Called only with a driver.
  virtual std::shared_ptr<LiveInput> makeInput(const ScreenInput& input, GPU& gpu, std::function<double()> uptime) = 0;
};

// What the provider needs of the process-wide NDI support: a receiving input when the runtime is
// loaded, else a NoSignalInput with the runtime's status text or "NDI® isn’t available".
class NDIInputs {
 public:
  virtual ~NDIInputs() = default;
  virtual std::shared_ptr<LiveInput> makeInput(const ScreenInput& input, GPU& gpu, const CountPicture& count) = 0;
};

// The application's provider. A support that is absent (null) is one this build lacks.
class StandardLiveInputs final : public LiveInputProvider {
 public:
  StandardLiveInputs(std::shared_ptr<NDIInputs> ndi, std::shared_ptr<DeckLinkInputs> deckLink,
                     std::function<double()> uptime = {});
  std::shared_ptr<LiveInput> makeInput(const ScreenInput& input, GPU& gpu, const CountPicture& count) override;

  const std::shared_ptr<NDIInputs> ndi;
  const std::shared_ptr<DeckLinkInputs> deckLink;

 private:
  std::function<double()> uptime_;  // the DeckLink inputs' clock; the system uptime when empty
};

// The reason shown for a DeckLink input when no driver is loaded.
std::string deckLinkUnavailableText(const DeckLinkInputs::Loaded& loaded);

}  // namespace tarvel
