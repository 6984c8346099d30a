// The signal of one SDI connector of a DeckLink device, shown as a live input of the layout.
//
// The input finds its device and connector (not one the layout's outputs use), opens it for
// capture in a mode it takes (with the driver's format detection when the device has it), follows
// every detected format change by restarting the capture in place, and keeps the newest captured
// frame as packed bytes (8-bit 4:2:2 or BGRA) in a CPU slot. The render queue, where GL lives,
// uploads the newest frame and unpacks it with FrameUnpacker into a small ring of pictures when it
// asks for the texture. Every state is told to people in a short text (detail()); starts that may
// succeed later are retried every 2 s on the input's own queue.
//
// Thread rules:
// - `queue_` ("com.quenfold.display.decklink.in") runs starts and retries.
// - The driver's threads run the format-change and frame closures (one at a time, inside the
//   bridge's per-device mutex); they take `lock_` only briefly and copy a frame into a CPU slot
//   that is neither published nor being uploaded, outside the lock.
// - texture() runs on the render queue and owns the GL objects (unpacker, staging texture, ring);
//   it never rewrites the picture it shows nor the two it handed out last.
// - `lock_` guards every shared field; `io_` is held across a whole start and the stopping of the
//   capture, always taken before `lock_`.
#pragma once

#include <array>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "decklink/DeckLinkDriver.hpp"
#include "media/LiveInput.hpp"
#include "render/FramePacker.hpp"

namespace tarvel {

class DeckLinkRegistry;
class RepeatingTimer;
class SerialQueue;

class DeckLinkInput final : public LiveInput, public std::enable_shared_from_this<DeckLinkInput> {
 public:
  static constexpr double kRetrySeconds = 2.0;

  // Queues the start; never fails.
  static std::shared_ptr<DeckLinkInput> make(const ScreenInput& input, GPU& gpu,
                                             std::shared_ptr<DeckLinkRegistry> registry, std::function<double()> clock);
  ~DeckLinkInput() override;
  DeckLinkInput(const DeckLinkInput&) = delete;
  DeckLinkInput& operator=(const DeckLinkInput&) = delete;

  GPUTextureRef texture() override;
  std::optional<std::string> detail() override;
  void stop() override;

  // For tests.
  void settle();  // runs everything queued on the input's queue so far
  int64_t framesReceived();
  int64_t formatChanges();
  std::vector<int> handedOut();

 private:
  struct Passkey {};

 public:
  DeckLinkInput(Passkey, const ScreenInput& input, GPU& gpu, std::shared_ptr<DeckLinkRegistry> registry,
                std::function<double()> clock);

 private:
  // A captured frame as the driver gave it: packed rows `rowBytes` apart.
  struct Picture {
    std::vector<uint8_t> bytes;  // only grows
    int width = 0;
    int height = 0;
    size_t rowBytes = 0;
    PackedLayout::Format format = PackedLayout::Format::uyvy;
  };

  void startNow();
  void retryLater();
  void formatChanged(const DeckLinkSignal& signal, const std::weak_ptr<DeckLinkCapturing>& capture);
  void arrived(const DeckLinkPicture& picture);
  // Render queue: the newest frame unpacked into a ring slot; false when it was dropped.
  bool unpack(const Picture& picture);
  std::string portText();  // lock_ held

  const ScreenInput input_;
  GPU& gpu_;
  const std::shared_ptr<DeckLinkRegistry> registry_;
  const std::function<double()> clock_;
  std::shared_ptr<SerialQueue> queue_;
  std::unique_ptr<RepeatingTimer> retry_;

  std::mutex lock_;
  std::mutex io_;
  // Under lock_.
  bool stopped_ = false;
  std::shared_ptr<DeckLinkCapturing> capture_;
  std::optional<int64_t> port_;
  std::optional<std::string> why_ = "Starting…";
  std::optional<std::string> signal_;
  std::optional<std::string> unsupported_;
  std::optional<double> changedAt_;
  int64_t framesSinceChange_ = 0;
  std::optional<double> noSignalAt_;
  bool noSignalNow_ = false;
  std::optional<double> lastFrameAt_;
  std::array<Picture, 3> pictures_;  // CPU slots
  std::optional<int> published_;     // the newest frame's CPU slot
  uint64_t publishedSerial_ = 0;     // counts published frames
  std::optional<int> uploading_;     // the CPU slot the render queue is reading
  int64_t framesReceived_ = 0;
  int64_t formatChanges_ = 0;
  std::vector<int> handedOutCopy_;  // a copy of handedOut_ for tests

  // Render queue only.
  std::unique_ptr<FrameUnpacker> unpacker_;
  bool unpackerTried_ = false;
  std::array<GPUTextureRef, 4> textures_;
  std::optional<int> shown_;   // the ring slot of the newest picture
  std::deque<int> handedOut_;  // the ring slots most recently handed out, at most 2, oldest first
  GPUTextureRef staging_;
  uint64_t unpackedSerial_ = 0;
};

}  // namespace tarvel
