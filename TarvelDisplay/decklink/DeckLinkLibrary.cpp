/*
 * Implements the driver interfaces over the bridge's C functions. load() checks the installed
 * driver, devices() turns the bridge's records into plain values, and openPlayback() and
 * openCapture() wrap an opened state in an object that closes it when destroyed. Starting hands
 * the bridge the address of a heap box holding the closures; the trampolines get it back as `user`
 * and call on from there. The box and the device handle must therefore outlive the closing of the
 * state, also when the owner is destroyed inside one of its own callbacks.
 */
#include "decklink/DeckLinkLibrary.hpp"

#include <atomic>
#include <cstring>
#include <thread>

#include "decklink/DeckLinkText.hpp"

namespace tarvel {

namespace {

// The state whose callback this thread is running now, so that a destructor run from inside it
// can tell.
thread_local const void* tlsCallbackOf = nullptr;

// Marks the thread for the length of one callback. The former value is put back rather than
// cleared, so a callback nested inside another leaves the outer mark intact.
struct CallbackScope {
  explicit CallbackScope(const void* state) : previous(tlsCallbackOf) { tlsCallbackOf = state; }
  ~CallbackScope() { tlsCallbackOf = previous; }
  const void* previous;
};

// `closed` is set when the owner went away from inside a callback: the closing follows on
// another thread, and no closure is called meanwhile.
struct PlaybackBox {
  DeckLinkPlaying::Done done;
  // The bridge state this box was started with. The trampolines put it in tlsCallbackOf, where the
  // destructor compares it with its own handle.
  const void* state = nullptr;
  std::atomic<bool> closed{false};
};

// The bridge takes a single user pointer for both input callbacks, so the two closures share one
// box.
struct CaptureBox {
  DeckLinkCapturing::Changed changed;
  DeckLinkCapturing::Arrived arrived;
  const void* state = nullptr;
  std::atomic<bool> closed{false};
};

void frameDoneTrampoline(void* user, int32_t index, int32_t result) {
  if (!user) return;
  auto* box = static_cast<PlaybackBox*>(user);
  if (box->closed) return;
  CallbackScope scope(box->state);
  // Codes 0 to 3 are cast straight to the enum, so the order of DeckLinkFrameResult must match the
  // bridge: 2 becomes dropped. A code outside that range, such as 7, counts as completed.
  auto frameResult = result >= 0 && result <= 3 ? DeckLinkFrameResult(result) : DeckLinkFrameResult::completed;
  DeckLinkPlaying::Done done = box->done;  // held for the call
  if (done) done(index, frameResult);
}

void signalTrampoline(void* user, const QXDeckLinkSignalInfo* info) {
  if (!user || !info) return;
  auto* box = static_cast<CaptureBox*>(user);
  if (box->closed) return;
  CallbackScope scope(box->state);
  // The bit of value 2 in detectedFlags becomes rgb, which decides whether DeckLinkInput restarts
  // in BGRA or in 4:2:2.
  DeckLinkSignal signal{info->mode,          info->width,     info->height,
                        info->frameDuration, info->timeScale, (info->detectedFlags & 2u) != 0};
  DeckLinkCapturing::Changed changed = box->changed;
  if (changed) changed(signal);
}

void frameTrampoline(void* user, const QXDeckLinkFrameInfo* info) {
  if (!user || !info) return;
  auto* box = static_cast<CaptureBox*>(user);
  if (box->closed) return;
  CallbackScope scope(box->state);
  // Only the pointer is passed on, not the pixels, so a receiver that wants to keep the picture
  // must copy it before returning.
  DeckLinkPicture picture{info->data, info->width, info->height, info->rowBytes, info->pixelFormat, info->noSignal};
  DeckLinkCapturing::Arrived arrived = box->arrived;
  if (arrived) arrived(picture);
}

uint32_t pixelCode(DeckLinkPixelFormat format) {
  return uint32_t(format);
}

}  // namespace

// Owns an opened output state from construction until its destructor closes it. device_ is held
// only to keep the driver's handle alive for that time and for the mode queries.
class DeckLinkLibrary::Playback final : public DeckLinkPlaying {
 public:
  Playback(QXDeckLinkOutputState* handle, std::shared_ptr<Handle> device)
      : handle_(handle), device_(std::move(device)) {}
  ~Playback() override {
    if (tlsCallbackOf == handle_) {
      // Closing waits for the callback this thread is inside of: let another thread do it.
      if (box_) box_->closed = true;
      // The thread takes over the device and the box and frees them only after the close has
      // returned. Until then the bridge may still call the trampoline with that box, and `closed`
      // makes such calls return early.
      std::thread([handle = handle_, device = std::move(device_), box = std::move(box_)] {
        QXDeckLinkCloseOutput(handle);
      }).detach();
      return;
    }
    // Members are destroyed after this body, so box_ and device_ are still there while the bridge
    // finishes its last callbacks.
    QXDeckLinkCloseOutput(handle_);
  }

  // Asks the device rather than the opened state, so it can be called before start().
  bool supports(const DeckLinkMode& mode, DeckLinkPixelFormat format) override {
    return QXDeckLinkOutputSupportsMode(device_->pointer, mode.code, pixelCode(format));
  }
  Started start(uint32_t mode, uint32_t pixelFormat, int32_t width, int32_t height, int32_t frameCount,
                Done done) override {
    // The bridge keeps the raw address, so the box lives on the heap, where it stays put when
    // ownership moves. On success the assignment to box_ frees the former box, by which time the
    // bridge has the new one.
    auto box = std::make_unique<PlaybackBox>();
    box->done = std::move(done);
    box->state = handle_;
    Started started;
    started.result = QXDeckLinkStartOutput(handle_, mode, pixelFormat, width, height, frameCount, &started.rowBytes,
                                           frameDoneTrampoline, box.get());
    // A start that fails leaves the bridge with the box it had (a running start keeps calling it).
    if (started.result == QXDeckLinkDone) box_ = std::move(box);
    return started;
  }
  uint8_t* frameBytes(int32_t index) override { return static_cast<uint8_t*>(QXDeckLinkFrameBytes(handle_, index)); }
  void endFrameAccess(int32_t index) override { QXDeckLinkEndFrameAccess(handle_, index); }
  int32_t schedule(int32_t index, int64_t displayTime, int64_t duration, int64_t timeScale) override {
    return QXDeckLinkScheduleFrame(handle_, index, displayTime, duration, timeScale);
  }
  int32_t startPlayback(int64_t startTime, int64_t timeScale) override {
    return QXDeckLinkStartPlayback(handle_, startTime, timeScale);
  }
  // An empty result means the bridge gave no time, which keeps it apart from a genuine time of 0.
  std::optional<int64_t> streamTime(int64_t timeScale) override {
    int64_t time = 0;
    if (!QXDeckLinkStreamTime(handle_, timeScale, &time)) return std::nullopt;
    return time;
  }
  // Stops the output but leaves the state open; closing is left to the destructor.
  void stop() override { QXDeckLinkStopOutput(handle_); }

 private:
  QXDeckLinkOutputState* const handle_;
  std::shared_ptr<Handle> device_;
  std::unique_ptr<PlaybackBox> box_;
};

// The input counterpart of Playback, with the same ownership and the same two ways of closing.
class DeckLinkLibrary::Capture final : public DeckLinkCapturing {
 public:
  Capture(QXDeckLinkInputState* handle, std::shared_ptr<Handle> device) : handle_(handle), device_(std::move(device)) {}
  ~Capture() override {
    // This happens when a callback holds the last reference: DeckLinkInput's closures lock weak
    // pointers, and if the other owners let go meanwhile, the input or its capture is destroyed at
    // the end of the callback, on the driver's thread.
    if (tlsCallbackOf == handle_) {
      if (box_) box_->closed = true;
      std::thread([handle = handle_, device = std::move(device_), box = std::move(box_)] {
        QXDeckLinkCloseInput(handle);
      }).detach();
      return;
    }
    QXDeckLinkCloseInput(handle_);
  }

  bool supports(uint32_t mode, uint32_t pixelFormat) override {
    return QXDeckLinkInputSupportsMode(device_->pointer, mode, pixelFormat);
  }
  // As with playback, box_ changes only on success. After a failed start the new box is freed on
  // return and an earlier one stays valid for the bridge.
  int32_t start(uint32_t mode, uint32_t pixelFormat, bool detectFormat, Changed changed, Arrived arrived) override {
    auto box = std::make_unique<CaptureBox>();
    box->changed = std::move(changed);
    box->arrived = std::move(arrived);
    box->state = handle_;
    int32_t result =
        QXDeckLinkStartInput(handle_, mode, pixelFormat, detectFormat, signalTrampoline, frameTrampoline, box.get());
    if (result == QXDeckLinkDone) box_ = std::move(box);
    return result;
  }
  // Changes mode and pixel format without a new box, so the closures given to start() go on
  // receiving. It may run inside the signal callback, where DeckLinkInput calls it.
  std::optional<DeckLinkStartFailure> restart(uint32_t mode, bool rgb) override {
    int32_t result =
        QXDeckLinkRestartInput(handle_, mode, pixelCode(rgb ? DeckLinkPixelFormat::bgra8 : DeckLinkPixelFormat::yuv8));
    // Codes 2 and 3 both count as refused, and unlisted codes as failed. Nothing is returned on
    // success, so a caller can test the result directly as "did it fail".
    switch (result) {
      case 0:
        return std::nullopt;
      case 1:
        return DeckLinkStartFailure::busy;
      case 2:
      case 3:
        return DeckLinkStartFailure::refused;
      default:
        return DeckLinkStartFailure::failed;
    }
  }
  void stop() override { QXDeckLinkStopInput(handle_); }

 private:
  QXDeckLinkInputState* const handle_;
  std::shared_ptr<Handle> device_;
  std::unique_ptr<CaptureBox> box_;
};

// Returns a status for people together with the library, which is null unless the status is ready.
DeckLinkLibrary::Loaded DeckLinkLibrary::load(bool built) {
  if (!built) return {DeckLinkStatus::notBuilt(), nullptr};
  char version[64] = {0};
  char error[512] = {0};
  int64_t number = 0;
  int32_t result = QXDeckLinkDriverVersion(version, sizeof version, &number, error, sizeof error);
  std::string versionText = textFromBuffer(version, sizeof version);
  // Code 2 is singled out before the general failure because a missing installation is a normal
  // set-up, which notInstalled() marks with `absent`.
  if (result == 2) return {DeckLinkStatus::notInstalled(), nullptr};
  if (result != 0) return {DeckLinkStatus::noDriver(loadFailureText(textFromBuffer(error, sizeof error))), nullptr};
  // A driver that reports no number (0) passes this check; only a known number below the interface
  // version is turned away.
  if (number > 0 && number < QXDeckLinkAPIVersion()) {
    return {DeckLinkStatus::noDriver("Desktop Video " + versionText + " is too old. Tarvel Display needs " +
                                     QXDeckLinkAPIVersionText() + " or newer."),
            nullptr};
  }
  // An empty version is shown as "unknown" in the status, while the library object keeps the empty
  // text.
  return {DeckLinkStatus::ready(versionText.empty() ? "unknown" : versionText),
          std::make_shared<DeckLinkLibrary>(versionText)};
}

std::optional<std::string> DeckLinkLibrary::sdkText(bool built) {
  if (!built) return std::nullopt;
  return std::string(QXDeckLinkSDKVersion()) + ", " + QXDeckLinkAPIVersionText() + " interfaces";
}

std::string DeckLinkLibrary::loadFailureText(std::string_view error) {
  return "Desktop Video didn’t load: " + std::string(error);
}

// Copies what the bridge says about one device into a DeckLinkDevice whose `ref` carries the
// handle that openPlayback() and openCapture() need later.
DeckLinkDevice DeckLinkLibrary::describe(QXDeckLinkDeviceRef pointer) {
  auto handle = std::make_shared<Handle>(pointer);
  QXDeckLinkDeviceInfo info;
  // Cleared first, so a field the bridge doesn't fill reads as zero and ends up as absent, false
  // or empty below.
  std::memset(&info, 0, sizeof info);
  QXDeckLinkDescribeDevice(pointer, &info);
  DeckLinkDevice d;
  d.modelName = textFromBuffer(info.modelName, sizeof info.modelName);
  d.displayName = textFromBuffer(info.displayName, sizeof info.displayName);
  // The separate flags tell a missing identifier from one whose value happens to be 0.
  if (info.hasPersistentID) d.persistentID = info.persistentID;
  if (info.hasGroupID) d.groupID = info.groupID;
  if (info.hasTopologicalID) d.topologicalID = info.topologicalID;
  if (std::string h = textFromBuffer(info.deviceHandle, sizeof info.deviceHandle); !h.empty()) d.handle = h;
  d.subDeviceIndex = info.subDeviceIndex;
  // Counts below 2 mean a device without siblings: 0 becomes 1, while 4 stays 4.
  d.subDeviceCount = info.subDeviceCount >= 2 ? info.subDeviceCount : 1;
  if (info.profileID != 0) d.profileID = info.profileID;
  d.duplex = deckLinkDuplex(info.duplex);
  // Bit 1 stands for capture and bit 2 for playback, so a value of 3 gives both. The busy field
  // below uses the same bits.
  d.canCapture = (info.videoIOSupport & 0x1) != 0;
  d.canPlay = (info.videoIOSupport & 0x2) != 0;
  d.formatDetection = info.formatDetection;
  d.internalKeying = info.internalKeying;
  d.externalKeying = info.externalKeying;
  if (info.minimumPreroll > 0) d.minimumPreroll = info.minimumPreroll;
  // The sign is tested first because a negative number has high bits set: -1 & 0x2 is non-zero and
  // would read as busy.
  d.playbackBusy = info.busy > 0 && (info.busy & 0x2);
  d.captureBusy = info.busy > 0 && (info.busy & 0x1);
  // At most eight profiles are read, whatever count is reported; a count of zero or less gives
  // none.
  for (int32_t i = 0; i < std::min(info.profileCount, int32_t(8)); ++i)
    d.profiles.push_back({info.profileIDs[i], info.profileActive[i]});
  // Modes are asked for in 8-bit 4:2:2 only, so a mode the device plays solely in another pixel
  // format isn't listed.
  if (d.canPlay) {
    for (const auto& mode : DeckLinkMode::all())
      if (QXDeckLinkOutputSupportsMode(pointer, mode.code, uint32_t(DeckLinkPixelFormat::yuv8)))
        d.outputModes.push_back(mode.name);
  }
  d.ref = std::move(handle);
  return d;
}

// Keeps the bridge's order and skips empty slots. The loop is bounded by 32 as well as by
// `filled`, so a larger reported count can't read past the array.
std::vector<DeckLinkDevice> DeckLinkLibrary::devices() {
  QXDeckLinkDeviceRef slots[32] = {};
  int32_t filled = QXDeckLinkListDevices(slots, 32);
  std::vector<DeckLinkDevice> out;
  for (int32_t i = 0; i < filled && i < 32; ++i)
    if (slots[i]) out.push_back(describe(slots[i]));
  return out;
}

// Gives nothing when the device has no handle, when the handle was made by another driver, or when
// the bridge can't open the output. On success the handle moves into the Playback, so the caller
// may drop its DeckLinkDevice.
std::unique_ptr<DeckLinkPlaying> DeckLinkLibrary::openPlayback(const DeckLinkDevice& device) {
  auto handle = std::dynamic_pointer_cast<Handle>(device.ref);
  if (!handle) return nullptr;
  QXDeckLinkOutputState* state = QXDeckLinkOpenOutput(handle->pointer);
  if (!state) return nullptr;
  return std::make_unique<Playback>(state, std::move(handle));
}

// Follows the same steps as openPlayback(); a null result is the only sign of failure.
std::unique_ptr<DeckLinkCapturing> DeckLinkLibrary::openCapture(const DeckLinkDevice& device) {
  auto handle = std::dynamic_pointer_cast<Handle>(device.ref);
  if (!handle) return nullptr;
  QXDeckLinkInputState* state = QXDeckLinkOpenInput(handle->pointer);
  if (!state) return nullptr;
  return std::make_unique<Capture>(state, std::move(handle));
}

std::string DeckLinkSignal::text() const {
  if (auto mode = DeckLinkMode::find(this->mode)) return mode->name;
  std::string size = std::to_string(width) + "×" + std::to_string(height);
  // Both numbers must be positive, which also rules out a division by zero. A time scale of 60000
  // with a frame duration of 1001 gives about 59.94; without a usable rate the size stands alone.
  if (frameDuration > 0 && timeScale > 0) return size + " at " + rateText(double(timeScale) / double(frameDuration));
  return size;
}

}  // namespace tarvel
