// One layout output sent as an NDI source.
//
// On the render queue, encode() packs the composed picture into UYVY (Rec. 709) with the GPU frame
// packer and queues its read-back in the frame's GL work; deliver(), after the frame's fence,
// copies the bytes into one of three preallocated sending buffers and queues the send on the
// output's own queue ("com.quenfold.display.ndi.send"), so the render queue never waits for the
// network. The runtime reads a sent buffer until the next send or flush, and only one frame is
// queued at a time, so a buffer is rewritten no earlier than two sends after it was handed over.
// A frame that arrives while one is still being handed over is dropped and counted. An output of
// odd width sends BGRX (UYVY carries pixels in pairs), as does one whose packer can't be built.
//
// Thread rules: encode()/deliver() and the GL members (packer_, packed_, read_, format decision)
// belong to the render queue. queue_ makes the sender, runs every send and after-send step, and
// releases every pipe (flush, free, destroy) after the sends queued before it. lock_ guards the
// pipe, the name, state, detail, buffer index, hand-over flag, rate, receiver count and drops;
// the receiver count is read and the registry's lock taken with lock_ released.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "engine/OutputSink.hpp"
#include "engine/RenderTimer.hpp"
#include "ndi/NDIRuntime.hpp"
#include "render/FramePacker.hpp"

namespace tarvel {

class NDIRegistry;
class SerialQueue;

class NDIOutput final : public OutputSink, public std::enable_shared_from_this<NDIOutput> {
 public:
  static std::shared_ptr<NDIOutput> make(const ScreenOutput& output, GPU& gpu, std::shared_ptr<NDIBackend> backend,
                                         std::weak_ptr<NDIRegistry> registry, std::function<double()> clock);
  ~NDIOutput() override;

  const std::string& outputID() const override { return outputID_; }
  State state() const override;
  std::optional<std::string> detail() const override;
  bool isRunning() const override;
  std::optional<double> fps() const override;
  void start() override;
  void stop() override;
  void encode(const GPUTextureRef& frame, Compositor& compositor) override;
  void deliver(const GPUTextureRef& frame, double at) override;

  // For tests and the status: the name asked for, the shape sent, frames dropped so far.
  const std::string& requestedName() const { return requestedName_; }
  const PackedLayout& layout() const { return layout_; }
  const FrameRateRatio& rate() const { return rate_; }
  int64_t dropped() const;
  int64_t framesSent() const;

  struct Pipe;

 private:
  NDIOutput(const ScreenOutput& output, GPU& gpu, std::shared_ptr<NDIBackend> backend,
            std::weak_ptr<NDIRegistry> registry, std::function<double()> clock);
  void startWork();
  void afterSend(const std::shared_ptr<Pipe>& pipe);
  bool ensurePacker();  // render queue

  const std::string outputID_;
  const ScreenOutput output_;
  const std::string requestedName_;
  PackedLayout layout_;  // the format may fall back to bgrx on the render queue before the first frame
  const FrameRateRatio rate_;
  const YCbCrMatrix matrix_ = YCbCrMatrix::rec709();
  GPU& gpu_;
  const std::shared_ptr<NDIBackend> backend_;
  const std::weak_ptr<NDIRegistry> registry_;
  const std::function<double()> clock_;
  std::unique_ptr<SerialQueue> queue_;

  // Render queue only.
  bool packerTried_ = false;
  std::unique_ptr<FramePacker> packer_;
  GPUTextureRef packed_;
  std::unique_ptr<GPUReadback> read_;

  mutable std::mutex lock_;
  std::shared_ptr<Pipe> pipe_;
  std::optional<std::string> sendingAs_;
  State state_ = State::missing;
  std::optional<std::string> detail_ = "Starting…";
  int nextBuffer_ = 0;
  bool handingOver_ = false;
  bool stopped_ = false;  // a stop that came before the start work keeps the sender from being made
  FrameRate sent_;
  int receivers_ = 0;
  double lastReceiverCheck_ = -std::numeric_limits<double>::infinity();
  int64_t dropped_ = 0;
  int64_t framesSent_ = 0;
};

// "Sending as “<name>”. " and the receiver phrase.
std::string ndiSendingText(const std::string& name, int receivers);

}  // namespace tarvel
