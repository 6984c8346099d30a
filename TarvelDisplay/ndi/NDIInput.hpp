// An NDI source of the network shown as a live input of the layout.
//
// A receive loop on the input's own queue ("com.quenfold.display.ndi.recv") finds the wanted
// source by name in the shared source list, connects a receiver, captures with a 200 ms time-out
// and turns every frame into a CPU picture (BGRA premultiplied; BGRX made opaque, whatever its
// fourth byte holds). A frame's size comes from the network: one past the input's bound
// (NDILimits: 8K) or any texture, or with rows padded past a few kilobytes, is refused before memory
// is taken for it; a refused size is counted and told, and no bad frame ends the loop. The render queue uploads the
// newest picture when it asks for the texture, since GL lives there only. The loop drops the connection and looks again
// when the source errs, or when it has been quiet for 5 s and is no longer listed as the same source. Every state is
// told to people in a short text (detail()).
//
// Thread rules: the receive loop is the only user of the receiver and writes only a CPU slot that
// is neither published nor being uploaded. texture() runs on the render queue and owns the GL
// textures: it never rewrites one of the two it handed out last. lock_ guards every shared field;
// the discovery's lock is taken only with lock_ released. The loop holds the input weakly between
// steps, so releasing the input ends it; stop() ends it after the current capture or pause. Either
// way its thread is joined on the video workers' joiner (VideoWorkers), never on the caller.
#pragma once

#include <array>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "media/LiveInput.hpp"
#include "ndi/NDIRuntime.hpp"

namespace tarvel {

class NDISourceFinding;
class SerialQueue;

class NDIInput final : public LiveInput, public std::enable_shared_from_this<NDIInput> {
 public:
  using Connect = std::function<std::shared_ptr<NDIReceiving>(const NDISource&)>;

  static constexpr uint32_t kCaptureMilliseconds = 200;

  static std::shared_ptr<NDIInput> make(const ScreenInput& input, GPU& gpu, std::shared_ptr<NDISourceFinding> discovery,
                                        std::function<double()> clock, Connect connect);
  ~NDIInput() override;

  GPUTextureRef texture() override;
  std::optional<std::string> detail() override;
  void stop() override;

  const std::string& wanted() const { return wanted_; }
  // Pictures received and made ready for the render queue so far.
  uint64_t framesReceived();
  // Frames refused for their size (past NDILimits) so far.
  uint64_t framesRefused();

 private:
  // A received picture in memory, 4 bytes a pixel, rows packed.
  struct Picture {
    std::vector<uint8_t> bytes;  // only grows
    int width = 0;
    int height = 0;
  };

  NDIInput(const ScreenInput& input, GPU& gpu, std::shared_ptr<NDISourceFinding> discovery,
           std::function<double()> clock, Connect connect);
  static void loop(std::weak_ptr<NDIInput> weak);
  static void retireLoop(std::unique_ptr<SerialQueue> queue);
  void step();
  void connectStep();
  void handleFrame(const QXNDIFrame& frame);
  // Waits up to `seconds`; false when the input was stopped meanwhile.
  bool pause(double seconds);

  const ScreenInput input_;
  const std::string wanted_;
  GPU& gpu_;
  const std::shared_ptr<NDISourceFinding> discovery_;
  const Connect connect_;
  const std::function<double()> clock_;
  std::unique_ptr<SerialQueue> queue_;  // until stop(), guarded by lock_ after make()

  std::mutex lock_;
  std::condition_variable wake_;  // stop() ends a pause at once
  bool running_ = true;
  std::shared_ptr<NDIReceiving> receiver_;
  std::optional<NDISource> connected_;
  double connectedAt_ = 0;
  std::optional<double> lastFrameAt_;
  std::array<Picture, 3> pictures_;  // CPU slots
  std::optional<int> published_;     // the newest picture's slot
  uint64_t publishedSerial_ = 0;     // counts published pictures
  std::optional<int> uploading_;     // the slot the render queue is reading
  std::optional<std::string> why_;
  uint64_t refused_ = 0;                 // frames refused for their size
  std::optional<std::string> tooLarge_;  // "W×H" of the last frame refused for its size, since the last shown

  // Render queue only.
  uint64_t uploadedSerial_ = 0;
  std::array<GPUTextureRef, 3> textures_;
  std::deque<int> handedOut_;  // the last two textures given to the engine, oldest first
  GPUTextureRef current_;
};

// Up to four names joined with ", ", then " and <n> more".
std::string ndiNameList(const std::vector<NDISource>& sources);

}  // namespace tarvel
