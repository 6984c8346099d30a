// How the rest of the DeckLink side sees the driver: the loaded driver (DeckLinkDriver), an
// opened output (DeckLinkPlaying) and an opened input (DeckLinkCapturing), with the plain values
// their callbacks carry. DeckLinkLibrary implements them over the bridging layer.
//
// Thread rules: a DeckLinkDriver may be used from any thread. The calls of one DeckLinkPlaying or
// DeckLinkCapturing must not overlap (its owner keeps them under one lock), except that restart()
// may be called from inside the capture's own format-change callback. The `done`, `changed` and
// `arrived` closures run on the driver's threads, one at a time per output or input; they must not
// stop or destroy the object that called them (a destructor run from inside one hands the closing
// to another thread).
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "decklink/DeckLinkDevice.hpp"
#include "decklink/DeckLinkMode.hpp"

namespace tarvel {

// The state of the driver as the support reports it.
struct DeckLinkStatus {
  enum class Kind { noDriver, ready, notBuilt };
  Kind kind = Kind::notBuilt;
  std::string text;     // noDriver: why; ready: the driver's version
  bool absent = false;  // noDriver because Desktop Video isn't installed: a normal set-up, not a fault

  static DeckLinkStatus noDriver(std::string why) { return {Kind::noDriver, std::move(why)}; }
  static DeckLinkStatus notInstalled() { return {Kind::noDriver, "Blackmagic’s Desktop Video isn’t installed", true}; }
  static DeckLinkStatus ready(std::string version) { return {Kind::ready, std::move(version)}; }
  static DeckLinkStatus notBuilt() { return {Kind::notBuilt, {}}; }
  bool operator==(const DeckLinkStatus&) const = default;
};

enum class DeckLinkFrameResult { completed, late, dropped, flushed };

struct DeckLinkSignal {
  uint32_t mode = 0;
  int64_t width = 0;
  int64_t height = 0;
  int64_t frameDuration = 0;
  int64_t timeScale = 0;
  bool rgb = false;

  // How the signal is named to people: its table mode, else its size and rate.
  std::string text() const;
  bool operator==(const DeckLinkSignal&) const = default;
};

// A captured picture; `data` is valid only during the callback.
struct DeckLinkPicture {
  const uint8_t* data = nullptr;
  int64_t width = 0;
  int64_t height = 0;
  int64_t rowBytes = 0;
  uint32_t pixelFormat = 0;
  bool noSignal = false;
};

enum class DeckLinkStartFailure { busy, refused, failed };

class DeckLinkPlaying {
 public:
  using Done = std::function<void(int64_t index, DeckLinkFrameResult result)>;
  struct Started {
    int32_t result = 4;  // the bridge's result code
    int32_t rowBytes = 0;
  };

  virtual ~DeckLinkPlaying() = default;
  virtual bool supports(const DeckLinkMode& mode, DeckLinkPixelFormat format) = 0;
  virtual Started start(uint32_t mode, uint32_t pixelFormat, int32_t width, int32_t height, int32_t frameCount,
                        Done done) = 0;
  virtual uint8_t* frameBytes(int32_t index) = 0;
  virtual void endFrameAccess(int32_t index) = 0;
  virtual int32_t schedule(int32_t index, int64_t displayTime, int64_t duration, int64_t timeScale) = 0;
  virtual int32_t startPlayback(int64_t startTime, int64_t timeScale) = 0;
  virtual std::optional<int64_t> streamTime(int64_t timeScale) = 0;
  virtual void stop() = 0;
};

class DeckLinkCapturing {
 public:
  using Changed = std::function<void(const DeckLinkSignal&)>;
  using Arrived = std::function<void(const DeckLinkPicture&)>;

  virtual ~DeckLinkCapturing() = default;
  virtual bool supports(uint32_t mode, uint32_t pixelFormat) = 0;
  virtual int32_t start(uint32_t mode, uint32_t pixelFormat, bool detectFormat, Changed changed, Arrived arrived) = 0;
  // In "BGRA" when rgb, else "2vuy"; nothing when it worked.
  virtual std::optional<DeckLinkStartFailure> restart(uint32_t mode, bool rgb) = 0;
  virtual void stop() = 0;
};

class DeckLinkDriver {
 public:
  virtual ~DeckLinkDriver() = default;
  virtual const std::string& version() const = 0;
  // In the driver's order, at most 32.
  virtual std::vector<DeckLinkDevice> devices() = 0;
  virtual std::unique_ptr<DeckLinkPlaying> openPlayback(const DeckLinkDevice& device) = 0;
  virtual std::unique_ptr<DeckLinkCapturing> openCapture(const DeckLinkDevice& device) = 0;
};

}  // namespace tarvel
