// The program's view of the DeckLink driver, over the bridging layer: loads and checks the driver
// once, lists and describes its devices, and opens a device for playback or capture. Callbacks of
// the bridging layer reach closures through small boxes whose address travels as the user pointer.
//
// Thread rules: load() and the driver's devices() may run on any thread. A Playback or Capture is
// used by one owner at a time (see DeckLinkDriver.hpp); its box lives in `box_` for as long as the
// bridge may call back, which stop or destruction ends. A Playback or Capture destroyed from
// inside one of its own callbacks is closed on another thread once that callback has returned.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "decklink/DeckLinkDriver.hpp"
#include "decklink/bridge/DeckLinkBridge.h"

namespace tarvel {

class DeckLinkLibrary final : public DeckLinkDriver {
 public:
  struct Loaded {
    DeckLinkStatus status;
    std::shared_ptr<DeckLinkDriver> driver;
  };

  // Owns one device handle of the bridge; released when the last device value lets go.
  class Handle final : public DeckLinkDeviceHandle {
   public:
    explicit Handle(QXDeckLinkDeviceRef pointer) : pointer(pointer) {}
    ~Handle() override { QXDeckLinkReleaseDevice(pointer); }
    Handle(const Handle&) = delete;
    Handle& operator=(const Handle&) = delete;
    const QXDeckLinkDeviceRef pointer;
  };

  class Playback;
  class Capture;

  explicit DeckLinkLibrary(std::string version) : version_(std::move(version)) {}

  // The loader a DeckLinkSupport runs once. `built` is the bridge's build fact (a test may pass
  // false to see a build without DeckLink support).
  static Loaded load(bool built = QXDeckLinkIsBuilt());
  // "16.0, 15.3.1 interfaces", or nothing when the support isn't built.
  static std::optional<std::string> sdkText(bool built = QXDeckLinkIsBuilt());
  static std::string loadFailureText(std::string_view error);

  const std::string& version() const override { return version_; }
  std::vector<DeckLinkDevice> devices() override;
  std::unique_ptr<DeckLinkPlaying> openPlayback(const DeckLinkDevice& device) override;
  std::unique_ptr<DeckLinkCapturing> openCapture(const DeckLinkDevice& device) override;

  // Describes one bridge handle (taking ownership of it).
  static DeckLinkDevice describe(QXDeckLinkDeviceRef pointer);

 private:
  const std::string version_;
};

}  // namespace tarvel
