/*
 * Receives one SDI signal and turns its newest frame into a texture for the layout. A start opens
 * the device and hands the capture two closures; from then on the driver's threads call
 * formatChanged() and arrived(), which leave a frame in a CPU slot and raise publishedSerial_.
 * texture() compares that serial with the one it unpacked last, so a frame is uploaded once
 * however often the layout draws. detail() reads the same shared fields and picks one sentence for
 * people. stop() is final: stopped_ is never cleared, and later starts and retries return at once.
 */
#include "decklink/DeckLinkInput.hpp"

#include <algorithm>
#include <cstring>
#include <new>

#include "decklink/DeckLinkStart.hpp"
#include "runtime/Log.hpp"
#include "runtime/RepeatingTimer.hpp"
#include "runtime/SerialQueue.hpp"

namespace tarvel {

namespace {

constexpr double kFreshSeconds = 1.0;        // a picture older than this is not shown
constexpr double kChangeShownSeconds = 3.0;  // how long a format change is told

// Looked up once and kept. The result is empty when the mode table has no entry of that name, so
// callers test it before reading the code.
const std::optional<DeckLinkMode>& preferredInputMode() {
  static const std::optional<DeckLinkMode> mode = DeckLinkMode::findNamed("1080p59.94");
  return mode;
}

}  // namespace

// The timer needs queue_, so it is made after the object, and before the first start is queued,
// because a failed start arms it. Both closures hold weak pointers: a strong one in the timer,
// which the input owns, would keep the input alive for good.
std::shared_ptr<DeckLinkInput> DeckLinkInput::make(const ScreenInput& input, GPU& gpu,
                                                   std::shared_ptr<DeckLinkRegistry> registry,
                                                   std::function<double()> clock) {
  auto made = std::make_shared<DeckLinkInput>(Passkey{}, input, gpu, std::move(registry), std::move(clock));
  std::weak_ptr<DeckLinkInput> weak = made;
  made->retry_ = std::make_unique<RepeatingTimer>(made->queue_, kRetrySeconds, [weak] {
    if (auto live = weak.lock()) live->startNow();
  });
  made->queue_->async([weak] {
    if (auto live = weak.lock()) live->startNow();
  });
  return made;
}

DeckLinkInput::DeckLinkInput(Passkey, const ScreenInput& input, GPU& gpu, std::shared_ptr<DeckLinkRegistry> registry,
                             std::function<double()> clock)
    : input_(input),
      gpu_(gpu),
      registry_(std::move(registry)),
      clock_(clock ? std::move(clock) : deckLinkUptime),
      queue_(std::make_shared<SerialQueue>("com.quenfold.display.decklink.in")) {}

// The capture is moved out under lock_ but released after it. Closing waits for a running
// callback, and that callback may itself be waiting for lock_, so closing under the lock could
// hang.
DeckLinkInput::~DeckLinkInput() {
  if (retry_) retry_->cancel();
  std::shared_ptr<DeckLinkCapturing> capture;
  {
    std::lock_guard hold(lock_);
    capture = std::move(capture_);
  }
  // Closing stops the capture; from inside its own callback the driver view closes it elsewhere.
  capture.reset();
}

// An empty task run synchronously on a serial queue returns only after everything queued before it
// has finished.
void DeckLinkInput::settle() {
  queue_->sync([] {});
}

int64_t DeckLinkInput::framesReceived() {
  std::lock_guard hold(lock_);
  return framesReceived_;
}

int64_t DeckLinkInput::formatChanges() {
  std::lock_guard hold(lock_);
  return formatChanges_;
}

std::vector<int> DeckLinkInput::handedOut() {
  std::lock_guard hold(lock_);
  return handedOutCopy_;
}

std::string DeckLinkInput::portText() {
  return port_ ? std::to_string(*port_) : "?";
}

// stopped_ is tested under the same lock stop() sets it in, so a start that fails while stop() is
// under way cannot arm the timer again after it was cancelled.
void DeckLinkInput::retryLater() {
  std::lock_guard hold(lock_);
  if (stopped_) return;
  if (retry_) retry_->start(kRetrySeconds);
}

// Makes one attempt to open and start the capture, holding io_ throughout so that stop() cannot
// slip in halfway. An input that already captures is left alone, so an extra timer tick does no
// harm.
void DeckLinkInput::startNow() {
  std::unique_lock io(io_);
  {
    std::lock_guard hold(lock_);
    if (stopped_ || capture_) {
      if (retry_) retry_->cancel();
      return;
    }
  }
  // Cancelling here turns the repeating timer into a single shot: each failure that is worth
  // repeating arms it again through retryLater().
  if (retry_) retry_->cancel();

  DeckLinkOpening<DeckLinkCapturing> opening =
      openDeckLink(*registry_, input_.device, true, &DeckLinkDriver::openCapture, "can’t take a signal in.");
  if (!opening.opened) {
    {
      std::lock_guard hold(lock_);
      why_ = opening.why;
    }
    // Failures that waiting won't cure leave only their text in why_; the others are tried again
    // after kRetrySeconds.
    if (opening.retry) retryLater();
    return;
  }
  std::shared_ptr<DeckLinkCapturing> capture = std::move(opening.opened);
  const DeckLinkDevice& device = opening.device;
  const int64_t port = opening.port;
  const std::string sdi = opening.sdi();

  const uint32_t yuv = uint32_t(DeckLinkPixelFormat::yuv8);
  std::optional<DeckLinkMode> mode = preferredInputMode();
  // 1080p59.94 is tried first, then the first table mode the device takes in 8-bit 4:2:2. If no
  // mode passes, the preferred one stays in place and the result of start() decides.
  if (!mode || !capture->supports(mode->code, yuv)) {
    for (const DeckLinkMode& candidate : DeckLinkMode::all()) {
      if (!capture->supports(candidate.code, yuv)) continue;
      mode = candidate;
      break;
    }
    if (!mode) mode = preferredInputMode();
  }
  if (!mode) {
    std::lock_guard hold(lock_);
    why_ = sdi + " (" + device.displayName + ") didn’t start capturing.";
    return;
  }

  // The capture owns these closures and the input owns the capture, so strong pointers here would
  // form a cycle and neither would be freed. The capture is passed along because a callback may
  // come before capture_ is set below.
  std::weak_ptr<DeckLinkInput> weak = weak_from_this();
  std::weak_ptr<DeckLinkCapturing> weakCapture = capture;
  const bool detect = device.formatDetection;
  int32_t result = capture->start(
      mode->code, yuv, detect,
      [weak, weakCapture](const DeckLinkSignal& signal) {
        if (auto live = weak.lock()) live->formatChanged(signal, weakCapture);
      },
      [weak](const DeckLinkPicture& picture) {
        if (auto live = weak.lock()) live->arrived(picture);
      });
  // Result 1 means busy and gets its own text; each non-zero result is retried. The local pointer
  // is the capture's only lasting owner here, so returning closes the device and the next attempt
  // opens it afresh.
  if (result != 0) {
    {
      std::lock_guard hold(lock_);
      if (result == 1) {
        why_ = sdi + " is busy: another app (or an output here) is using " + device.displayName + ".";
      } else {
        why_ = sdi + " (" + device.displayName + ") didn’t start capturing.";
      }
    }
    retryLater();
    return;
  }

  {
    std::lock_guard hold(lock_);
    capture_ = capture;
    port_ = port;
    why_.reset();
    if (detect) {
      signal_.reset();
      unsupported_.reset();
    } else {
      signal_ = mode->name;
      // arrived() recognises this text by its opening words "Waiting for" and clears it at the
      // first usable picture. Change the wording in both places or in neither.
      unsupported_ = "Waiting for " + mode->name + " on " + sdi + ": this DeckLink can’t detect the format";
    }
  }
  Logger::output().notice("DeckLink input " + logText(input_.id) + " from " + sdi + " (" + device.displayName + ")");
}

// Runs inside the driver's callback and restarts the capture in place before taking lock_, since
// the driver call must not be made with the lock held. If the capture is already gone there is
// nothing left to follow.
void DeckLinkInput::formatChanged(const DeckLinkSignal& signal, const std::weak_ptr<DeckLinkCapturing>& weakCapture) {
  std::shared_ptr<DeckLinkCapturing> capture = weakCapture.lock();
  if (!capture) return;
  std::optional<DeckLinkStartFailure> failure = capture->restart(signal.mode, signal.rgb);
  // An RGB signal the device won't deliver as BGRA is asked for once more as 4:2:2. Only the
  // second result counts then, so a success here also clears the failure.
  if (signal.rgb && failure) failure = capture->restart(signal.mode, false);
  const double now = clock_();
  const std::string text = signal.text();
  {
    std::lock_guard hold(lock_);
    formatChanges_ += 1;
    changedAt_ = now;
    // A zero count lets detail() tell of the change until the first new picture. Resetting
    // published_ below makes texture() return nothing meanwhile, so a picture of the old format
    // isn't shown as current.
    framesSinceChange_ = 0;
    noSignalNow_ = false;
    signal_ = text;
    published_.reset();
    if (failure) {
      unsupported_ = "SDI " + portText() + " has " + text + ", which this DeckLink can’t take in";
    } else {
      unsupported_.reset();
    }
  }
  Logger::output().notice("DeckLink input " + logText(input_.id) + ": the signal is now " + text);
}

// Checks a frame and copies it into a free CPU slot. The copy is made without lock_, so the render
// queue isn't held up by several megabytes of memcpy; only choosing and publishing the slot are
// locked.
void DeckLinkInput::arrived(const DeckLinkPicture& picture) {
  const double now = clock_();
  // A frame without signal is noted by time only. The slots stay as they are, and noSignalNow_
  // makes texture() return nothing until a real picture comes.
  if (picture.noSignal) {
    std::lock_guard hold(lock_);
    noSignalAt_ = now;
    noSignalNow_ = true;
    return;
  }
  PackedLayout::Format format;
  if (picture.pixelFormat == uint32_t(DeckLinkPixelFormat::yuv8)) {
    format = PackedLayout::Format::uyvy;
  } else if (picture.pixelFormat == uint32_t(DeckLinkPixelFormat::bgra8)) {
    format = PackedLayout::Format::bgrx;
  } else {
    std::lock_guard hold(lock_);
    unsupported_ = "SDI " + portText() + " sends a picture Tarvel Display can’t show";
    return;
  }
  if (!picture.data || picture.width <= 0 || picture.height <= 0) return;
  // Sizes beyond any texture are dropped before any memory is taken for them.
  const int64_t maxSide = gpu_.maxTextureSize();
  if (picture.width > maxSide || picture.height > maxSide) return;
  // In 4:2:2 one four-byte texel holds two pixels. A 1920-pixel row is 960 texels, so rowBytes
  // must lie between 3840 and 7936; in BGRA the same row needs 7680 to 11776. An odd width rounds
  // up: 1921 pixels take 961 texels.
  const int64_t stagingWidth = format == PackedLayout::Format::uyvy ? (picture.width + 1) / 2 : picture.width;
  // Rows must hold the picture in whole texels; padding beyond a few kilobytes is not a frame.
  if (picture.rowBytes < 4 * stagingWidth || picture.rowBytes % 4 != 0 || picture.rowBytes > 4 * stagingWidth + 4096)
    return;

  int slot = 0;
  {
    // With published_ at 0 and uploading_ at 1 the search ends at slot 2; when both are 0 it ends
    // at 1. The published slot is avoided even when idle, because texture() may claim it at any
    // moment.
    std::lock_guard hold(lock_);
    while (slot < int(pictures_.size()) && (published_ == slot || uploading_ == slot)) ++slot;
    if (slot == int(pictures_.size())) return;  // cannot happen: two slots at most are busy
  }
  // The slot is neither published nor being uploaded: no one else touches it.
  Picture& target = pictures_[size_t(slot)];
  const size_t size = size_t(picture.rowBytes) * size_t(picture.height);
  // After a change to a smaller format the buffer stays longer than the frame, so readers must go
  // by height and rowBytes, not by the size of the vector.
  if (target.bytes.size() < size) {
    try {
      target.bytes.resize(size);
    } catch (const std::bad_alloc&) {
      return;  // nothing may be thrown back into the driver; the frame is dropped
    }
  }
  std::memcpy(target.bytes.data(), picture.data, size);
  target.width = int(picture.width);
  target.height = int(picture.height);
  target.rowBytes = size_t(picture.rowBytes);
  target.format = format;

  // Publishing comes last, so whoever sees the new serial under lock_ also sees the finished bytes
  // and sizes.
  std::lock_guard hold(lock_);
  published_ = slot;
  publishedSerial_ += 1;
  lastFrameAt_ = now;
  noSignalNow_ = false;
  framesSinceChange_ += 1;
  framesReceived_ += 1;
  if (unsupported_ && unsupported_->rfind("Waiting for", 0) == 0) unsupported_.reset();
}

bool DeckLinkInput::unpack(const Picture& picture) {
  // Made on first use because it needs the GL of the render queue. It is tried once: after a
  // failure each later call returns false without logging again.
  if (!unpackerTried_) {
    unpackerTried_ = true;
    try {
      unpacker_ = std::make_unique<FrameUnpacker>(gpu_);
    } catch (const GPU::Failure& failure) {
      Logger::output().error("DeckLink input " + logText(input_.id) + ": no frame unpacker: " + failure.description());
    }
  }
  if (!unpacker_) return false;
  // Skips the shown slot and the two handed out last, at most three of the four, so a free one is
  // found by slot 3. With 2 shown and 1 and 2 handed out, slot 0 is taken.
  int slot = 0;
  while (shown_ == slot || std::find(handedOut_.begin(), handedOut_.end(), slot) != handedOut_.end()) ++slot;
  if (slot >= int(textures_.size())) slot = 0;
  GPUTextureRef& texture = textures_[size_t(slot)];
  if (!texture || texture->width() != picture.width || texture->height() != picture.height)
    texture = gpu_.makeTexture(picture.width, picture.height, GPUTexture::Format::bgra8);
  if (!texture) return false;

  const bool uyvy = picture.format == PackedLayout::Format::uyvy;
  const int stagingWidth = uyvy ? (picture.width + 1) / 2 : picture.width;
  const GPUTexture::Format stagingFormat = uyvy ? GPUTexture::Format::rgba8 : GPUTexture::Format::bgra8;
  if (!staging_ || staging_->width() != stagingWidth || staging_->height() != picture.height ||
      staging_->format() != stagingFormat)
    staging_ = gpu_.makeTexture(stagingWidth, picture.height, stagingFormat);
  if (!staging_ || !gpu_.upload(*staging_, picture.bytes.data(), picture.rowBytes)) return false;
  const bool encoded = uyvy ? unpacker_->encodeUYVY(*staging_, *texture, YCbCrMatrix::forInputLines(picture.height))
                            : unpacker_->encodeBGRA(*staging_, *texture);
  if (!encoded) return false;
  // Set only after everything worked, so a failed upload or encoding leaves the previous picture
  // as the shown one.
  shown_ = slot;
  return true;
}

GPUTextureRef DeckLinkInput::texture() {
  const double now = clock_();
  int slot = -1;
  uint64_t serial = 0;
  {
    std::lock_guard hold(lock_);
    // All conditions for showing anything are tested together; a frame that is exactly
    // kFreshSeconds old already counts as stale.
    if (noSignalNow_ || !published_ || !lastFrameAt_ || now - *lastFrameAt_ >= kFreshSeconds) return nullptr;
    if (publishedSerial_ != unpackedSerial_) {
      slot = *published_;
      serial = publishedSerial_;
      // Claims the slot before the lock is let go, which keeps arrived() from writing into it
      // while unpack() reads it unlocked.
      uploading_ = slot;
    }
  }
  if (slot >= 0) {
    const bool unpacked = unpack(pictures_[size_t(slot)]);
    std::lock_guard hold(lock_);
    uploading_.reset();
    // The serial is marked as done even when unpacking failed, so a bad frame isn't tried again at
    // every draw and an older picture may stay up.
    unpackedSerial_ = serial;
    if (!unpacked && !shown_) return nullptr;  // dropped; nothing older to show
  }
  if (!shown_) return nullptr;
  GPUTextureRef texture = textures_[size_t(*shown_)];
  if (!texture) return nullptr;
  // Drawing the same picture repeatedly adds no entry. After slots 0 and 1, handing out 2 leaves 1
  // and 2, and slot 0 may be written again.
  if (handedOut_.empty() || handedOut_.back() != *shown_) {
    handedOut_.push_back(*shown_);
    while (handedOut_.size() > 2) handedOut_.pop_front();
    std::lock_guard hold(lock_);
    handedOutCopy_.assign(handedOut_.begin(), handedOut_.end());
  }
  return texture;
}

// The order of the tests sets which text wins, and nothing means that pictures are arriving. Two
// seconds after a change without a frame the change is told; after three it becomes "Waiting" or
// "stopped sending", depending on whether a frame ever came.
std::optional<std::string> DeckLinkInput::detail() {
  const double now = clock_();
  std::lock_guard hold(lock_);
  if (!capture_ || !port_) return why_;
  const std::string port = std::to_string(*port_);
  if (noSignalNow_ && noSignalAt_ && now - *noSignalAt_ < kFreshSeconds) return "No signal on SDI " + port;
  if (lastFrameAt_ && now - *lastFrameAt_ < kFreshSeconds && !noSignalNow_ && published_) return std::nullopt;
  if (unsupported_) return unsupported_;
  if (changedAt_ && now - *changedAt_ < kChangeShownSeconds && framesSinceChange_ == 0)
    return "The signal on SDI " + port + " changed" + (signal_ ? " to " + *signal_ : std::string()) + "…";
  if (!lastFrameAt_) return "Waiting for a picture on SDI " + port + "…";
  return "SDI " + port + " stopped sending";
}

// stopped_ is set before waiting for io_, so no new start gets going. One already running finishes
// first and leaves its capture in capture_, where it is picked up below.
void DeckLinkInput::stop() {
  {
    std::lock_guard hold(lock_);
    stopped_ = true;
    if (retry_) retry_->cancel();
  }
  std::unique_lock io(io_);
  std::shared_ptr<DeckLinkCapturing> capture;
  {
    std::lock_guard hold(lock_);
    capture = std::move(capture_);
    capture_.reset();
    why_ = "Stopped";
  }
  // Called with io_ held but not lock_, since a callback still in progress may need lock_ to
  // finish.
  if (capture) capture->stop();
}

}  // namespace tarvel
