// The interface of a video frame source (looping, player and exact video), the trimmed window
// that all three share, and how a source's newest picture becomes a GPU texture.
//
// A source keeps its newest accepted picture on the processor's side (premultiplied BGRA, row 0
// at the top); `texture(at:)` uploads it on the render thread when it changed, so no source ever
// touches GL from its decode or set-up threads. Its textures store the bytes as they come
// (GPUTexture::Format::bgraPicture): an upload is one plain copy.
//
// Thread rules: the operations come from the engine's render queue. `texture` needs the GPU's
// context current there. Each source guards its own state with its own lock (see each type).
#pragma once

#include <memory>
#include <optional>

#include "media/VideoDecoder.hpp"
#include "model/ScreenVideoPlay.hpp"
#include "render/GPU.hpp"

namespace tarvel {

class Clock;

// The stretch of a file that plays: file seconds, end above start.
struct VideoWindow {
  double start = 0;
  double end = 0;
  double pass() const { return end - start; }
  bool operator==(const VideoWindow&) const = default;
};

// The trimmed window of a trim for a file of `durationSeconds`; nothing when the duration is not a
// finite number above 0, or when the window is empty. A trim that starts too late keeps the last
// tenth of a second.
std::optional<VideoWindow> videoWindow(const ScreenVideoTrim& trim, double durationSeconds);

// How the sources run their players: on the system's clocks with decode threads, or, for tests,
// on an injected clock with set-up and decoding done only inside pump().
struct VideoRuntime {
  std::shared_ptr<Clock> clock;  // host time is uptime(); the system's clock when null
  bool manualPump = false;
};

class VideoFrames {
 public:
  // `gpu` makes the textures (it outlives the source); null: texture() gives nothing, which is how
  // the processor-side tests run.
  explicit VideoFrames(GPU* gpu) : gpu_(gpu) {}
  virtual ~VideoFrames() = default;
  VideoFrames(const VideoFrames&) = delete;
  VideoFrames& operator=(const VideoFrames&) = delete;

  // The texture to draw now, or nothing: the newest accepted picture, uploaded when it changed.
  GPUTextureRef texture(double elapsedSeconds);
  // The picture that texture() shows, on the processor's side.
  virtual std::shared_ptr<const VideoPicture> picture(double elapsedSeconds) = 0;
  // Seconds left in the current pass of the trimmed window, when known.
  virtual std::optional<double> remaining(double elapsedSeconds) = 0;
  // The opacity factor of the trim's fades, 0 to 1.
  virtual double fade(double elapsedSeconds) = 0;
  // Stops playback and lets go of the player; the source is not used again.
  virtual void stop() = 0;

  // Test mode only: runs pending set-up and decoding.
  virtual void pump() {}

 private:
  GPU* gpu_;
  // Render thread only.
  std::shared_ptr<const VideoPicture> uploaded_;
  GPUTextureRef texture_;
};

}  // namespace tarvel
