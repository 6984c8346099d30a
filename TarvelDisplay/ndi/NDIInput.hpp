// An NDI source of the network shown as a live input of the layout.
//
// A receive loop on the input's own queue ("com.quenfold.display.ndi.recv") finds the wanted
// source by name in the shared source list, connects a receiver, captures with a 200 ms time-out
// and turns every frame into a CPU picture (BGRA premultiplied; BGRX made opaque, whatever its
// fourth byte holds), at whatever size the source sends. Each frame's size is counted against the
// layout's pixel budget (CountPicture) before any of its bytes are read: a picture past what is left
// is neither copied nor drawn, and the input goes on measuring what it is sent until its pictures
// fit again; from then on the input shows its latest picture, never one from before it went past
// (those that fit while it waits to be drawn again are copied, the newest kept, so it comes back with
// that one). Pictures live in the support's shared store (NDIPictures), bounded in bytes for all
// inputs together. A frame is refused when it can't be shown: a format other than BGRX or BGRA, rows
// shorter than its width, a size no texture can have (past maxTextureSize(), checked before any
// memory is taken), or no room left within the store's bound; a refusal is counted, logged once per
// source and reason, and told on the input's card (detail()) until a picture is shown again. The
// render queue uploads the newest picture when it asks for the texture, since GL lives there only,
// into a texture of the picture's size. The loop drops the connection and looks again when the
// source errs, or when no frame has come for 5 s and it is no longer listed as the same source.
// Every state is told to people in a short text (detail()).
//
// Thread rules: the receive loop is the only user of the receiver and calls the count; it fills a
// picture it took from the store and hands it over there. texture() runs on the render queue and owns the GL textures:
// it never rewrites one of the two it handed out last. lock_ guards every shared field; the
// discovery's lock and the store's are taken only with lock_ released. The loop holds the input
// weakly between steps, so releasing the input ends it; stop() ends it after the current capture or
// pause. Either way its thread is joined on the video workers' joiner (VideoWorkers), never on the
// caller.
#pragma once

#include <array>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "media/LiveInput.hpp"
#include "ndi/NDIRuntime.hpp"

namespace tarvel {

class NDIPictures;
class NDISourceFinding;
class SerialQueue;

class NDIInput final : public LiveInput, public std::enable_shared_from_this<NDIInput> {
 public:
  using Connect = std::function<std::shared_ptr<NDIReceiving>(const NDISource&)>;

  static constexpr uint32_t kCaptureMilliseconds = 200;

  static std::shared_ptr<NDIInput> make(const ScreenInput& input, GPU& gpu, std::shared_ptr<NDISourceFinding> discovery,
                                        std::shared_ptr<NDIPictures> pictures, std::function<double()> clock,
                                        Connect connect, CountPicture count = {});
  ~NDIInput() override;

  GPUTextureRef texture() override;
  std::optional<std::string> detail() override;
  void stop() override;

  const std::string& wanted() const { return wanted_; }
  // Pictures received and made ready for the render queue so far.
  uint64_t framesReceived();
  // Frames refused so far (a format it can't show, a size no texture can have, or no room in the
  // pictures' memory bound).
  uint64_t framesRefused();

 private:
  NDIInput(const ScreenInput& input, GPU& gpu, std::shared_ptr<NDISourceFinding> discovery,
           std::shared_ptr<NDIPictures> pictures, std::function<double()> clock, Connect connect,
           CountPicture count);
  static void loop(std::weak_ptr<NDIInput> weak);
  static void retireLoop(std::unique_ptr<SerialQueue> queue);
  void step();
  void connectStep();
  void handleFrame(const QXNDIFrame& frame);
  // Waits up to `seconds`; false when the input was stopped meanwhile.
  bool pause(double seconds);
  // The budget dropped a picture unread: what the input received before it is never shown.
  void dropUnread();
  // Counts a refused frame, shows `text` on the card and logs `logged` the first time this source
  // is refused for `reason`. Takes lock_.
  void refuse(const std::string& reason, const std::string& text, const std::string& logged);

  const ScreenInput input_;
  const std::string wanted_;
  GPU& gpu_;
  const std::shared_ptr<NDISourceFinding> discovery_;
  const Connect connect_;
  const CountPicture count_;
  const std::shared_ptr<NDIPictures> pictures_;
  const uint64_t place_;  // this input's place in pictures_
  const std::function<double()> clock_;
  std::unique_ptr<SerialQueue> queue_;  // until stop(), guarded by lock_ after make()

  std::mutex lock_;
  std::condition_variable wake_;  // stop() ends a pause at once
  bool running_ = true;
  std::shared_ptr<NDIReceiving> receiver_;
  std::optional<NDISource> connected_;
  double connectedAt_ = 0;
  std::optional<double> lastFrameAt_;
  std::optional<double> lastHeardAt_;  // the last frame received since connecting, shown or not
  uint64_t publishedSerial_ = 0;  // counts published pictures
  bool newestUnread_ = false;     // the newest picture was dropped for the budget: none to show
  std::optional<std::string> why_;
  uint64_t refused_ = 0;                // frames refused
  std::optional<std::string> refusal_;  // why the last frame was refused, until a picture is shown
  std::set<std::string> told_;          // the sources and reasons already logged

  // Render queue only.
  std::array<GPUTextureRef, 3> textures_;
  std::deque<int> handedOut_;  // the last two textures given to the engine, oldest first
  GPUTextureRef current_;
};

// Up to four names joined with ", ", then " and <n> more".
std::string ndiNameList(const std::vector<NDISource>& sources);

}  // namespace tarvel
