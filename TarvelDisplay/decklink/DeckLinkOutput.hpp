// One layout output sent out of one SDI connector of a DeckLink device by scheduled playback.
//
// The output finds its device and connector, opens it for playback, picks a video mode and starts
// a ring of driver frame buffers (depth + 2). Each frame the engine draws is packed to 8-bit 4:2:2
// on the render thread (FramePacker), read back into a free driver buffer at the driver's row size,
// and scheduled at the next frame time of the hardware clock; playback starts once `depth` frames
// are queued. Completions free the buffers, count frames shown, late and dropped, and ask the
// engine for more. Every problem is a state with a sentence for people; starts that may succeed
// later are retried every 2 s on the output's own queue. A device that refuses kRefusalsToFail
// frames in a row has failed too, and is retried the same way; its refusals are logged as one line
// and a count. It reads failed until a frame of a playback started again has reached the wire, so
// a device that keeps refusing never reads as running between retries. The rate it tells counts
// only frames that reached the wire.
//
// Thread rules:
// - `queue_` ("com.quenfold.display.decklink.out") runs starts and retries, and stops a playback
//   that failed while frames were delivered, since a stop waits for the driver.
// - The render queue runs encode() and deliver(); the packer, the packed texture and the pending
//   read-back are its own (no lock). deliver() only ever tries `io_`: a start or stop in progress
//   makes it drop the frame instead of holding up the render thread.
// - The driver's threads run the completion closure, which takes `lock_` only.
// - `lock_` guards every field from `stopped_` down, held briefly, never around a driver call or the
//   request closure. `io_` is held across a whole start, a whole deliver and the stopping of the
//   playback, so the driver calls of one output never overlap; it is always taken before `lock_`.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "decklink/DeckLinkDriver.hpp"
#include "decklink/DeckLinkMode.hpp"
#include "engine/OutputSink.hpp"
#include "engine/RenderTimer.hpp"
#include "render/FramePacker.hpp"
#include "runtime/Log.hpp"

namespace tarvel {

class DeckLinkRegistry;
class RepeatingTimer;
class SerialQueue;

// The ring of driver frame buffers and the playback counters (a plain value).
struct DeckLinkSchedule {
  int64_t depth = 3;                   // frames queued before playback starts
  std::vector<int64_t> free{0, 1, 2};  // slots not in use, in the order they are taken
  int64_t queued = 0;                  // scheduled and not yet completed
  int64_t next = 0;                    // frame index (in frame durations since the start) of the next frame
  bool started = false;                // playback has been started
  int64_t shown = 0;
  int64_t late = 0;
  int64_t dropped = 0;
  int64_t skippedSlots = 0;  // frame times jumped over to catch up with the hardware clock
  int64_t unplaced = 0;      // frames that found no free slot

  struct Placed {
    int64_t slot = 0;
    int64_t index = 0;
    bool operator==(const Placed&) const = default;
  };
  // Takes a free slot and the frame index to show it at; `hint` is the frame the hardware shows
  // now, and a frame is never placed at or before it.
  std::optional<Placed> place(std::optional<int64_t> hint);
  // A finished frame: its slot becomes free again and the result is counted.
  void complete(int64_t slot, DeckLinkFrameResult result);

  bool operator==(const DeckLinkSchedule&) const = default;
};

class DeckLinkOutput final : public OutputSink, public std::enable_shared_from_this<DeckLinkOutput> {
 public:
  static constexpr double kRetrySeconds = 2.0;
  // Frames in a row the device may refuse before the output counts as failed (half a second or so).
  static constexpr int64_t kRefusalsToFail = 30;

  // Starts nothing; start() does.
  static std::shared_ptr<DeckLinkOutput> make(const ScreenOutput& output, GPU& gpu,
                                              std::shared_ptr<DeckLinkRegistry> registry,
                                              std::function<double()> clock);
  ~DeckLinkOutput() override;
  DeckLinkOutput(const DeckLinkOutput&) = delete;
  DeckLinkOutput& operator=(const DeckLinkOutput&) = delete;

  const std::string& outputID() const override { return outputID_; }
  State state() const override;
  std::optional<std::string> detail() const override;
  bool isRunning() const override;
  std::optional<double> fps() const override;
  std::optional<int64_t> framesWanted() const override;
  void setRequest(std::function<void()> request) override;
  void start() override;
  void stop() override;
  void encode(const GPUTextureRef& frame, Compositor& compositor) override;
  void deliver(const GPUTextureRef& frame, double at) override;

  // For tests and the benchmark.
  DeckLinkSchedule schedule() const;
  std::optional<DeckLinkMode> mode() const;
  const PackedLayout& packing() const { return packing_; }
  // Runs everything queued on the output's queue so far (never from that queue).
  void settle();

 private:
  struct Passkey {};

 public:
  DeckLinkOutput(Passkey, const ScreenOutput& output, GPU& gpu, std::shared_ptr<DeckLinkRegistry> registry,
                 std::function<double()> clock);

 private:
  void startNow();
  void retryLater();
  void completed(int64_t slot, DeckLinkFrameResult result);
  // Stops and closes a playback taken out of `playback_`, on `queue_` under `io_`.
  void stopLater(std::shared_ptr<DeckLinkPlaying> playback);
  // Under lock_: a failure's state and text.
  void failLocked(State state, std::string why);
  // Under lock_: "SDI <port> (<device>)", with "?" for a port not known yet.
  std::string placeLocked() const;

  const std::string outputID_;
  const ScreenOutput output_;
  const PackedLayout packing_;
  const DeckLinkPixelFormat format_ = DeckLinkPixelFormat::yuv8;
  const YCbCrMatrix matrix_ = YCbCrMatrix::rec709();
  GPU& gpu_;
  const std::shared_ptr<DeckLinkRegistry> registry_;
  const std::function<double()> clock_;
  std::shared_ptr<SerialQueue> queue_;

  // Render queue only.
  std::unique_ptr<FramePacker> packer_;
  GPUTextureRef packed_;
  bool packerTried_ = false;
  std::unique_ptr<GPUReadback> read_;
  RepeatedLog refusals_{Logger::output(), LogLevel::error};  // any thread (its own lock)

  mutable std::mutex lock_;
  std::mutex io_;
  // Under lock_.
  bool stopped_ = false;
  std::shared_ptr<DeckLinkPlaying> playback_;
  std::optional<DeckLinkMode> mode_;
  std::optional<std::string> preferred_;
  std::optional<int64_t> port_;
  std::optional<std::string> deviceName_;
  int64_t rowBytes_ = 0;
  DeckLinkSchedule schedule_;
  int64_t refusedInARow_ = 0;  // frames the device refused since it last took one
  // The last playback ended in refusals: the output reads failed, though a playback started again
  // takes frames, until a frame has reached the wire.
  bool onTrial_ = false;
  State state_ = State::missing;
  std::optional<std::string> why_ = "Starting…";
  FrameRate showing_;
  std::function<void()> request_;
  std::unique_ptr<RepeatingTimer> retry_;
};

}  // namespace tarvel
