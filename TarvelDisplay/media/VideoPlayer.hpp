// The player core: plays one video file on a clock of its own, tied to the host's uptime clock.
//
// A decode worker reads the file ahead into a bounded picture queue and a bounded sound queue;
// callers ask for the newest picture that is due at an item time, the way a pull-model video
// output works. The clock maps host time to item time and is re-anchored on play, pause, seeks
// and the end of the item. Seeks are frame-exact: the picture shown after a seek to t is the
// one on screen at t. A loop span makes the item endless and gapless: at the span's end the
// worker goes back to its start while the queue still holds pictures, and the item time runs on
// (one pass further per turn), so the clock never jumps.
//
// Queues and their drop rules: pictures — at most `frameCapacity` waiting (the worker waits for
// room, never drops); a caller that asks late takes the newest due picture and the older ones are
// dropped and counted in droppedFrames(). Sound — at most `soundCapacitySeconds` waiting; when a
// listener falls behind, the oldest sound is dropped and counted in droppedSoundFrames().
//
// Test mode (`manualPump`): no worker thread; tests call pump() after moving the injected clock,
// so every step is deterministic. Notifications (ready, end, failure, seek completions) are
// called by the worker (or pump()), never from a caller's query, and never with the core's lock
// held, so a handler may call back into the player.
//
// Thread rules: every member is safe from any thread. Handlers run on the worker's thread.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "media/VideoDecoder.hpp"

namespace tarvel {

class Clock;

// One picture handed out, with the file time it stands for and its place on the item's clock.
struct VideoPlayerFrame {
  std::shared_ptr<const VideoPicture> picture;
  double fileTime = 0;
  double itemTime = 0;
};

class VideoPlayer {
 public:
  struct LoopSpan {
    double start = 0;  // file seconds
    double end = 0;    // file seconds, above start
  };

  struct Options {
    std::string path;
    std::shared_ptr<Clock> clock;  // host time is clock->uptime()
    bool manualPump = false;
    bool withSound = false;
    std::optional<LoopSpan> loop;
    size_t frameCapacity = 3;
    double soundCapacitySeconds = 2.0;
  };

  enum class Status { unknown, readyToPlay, failed };
  // What happens when the item time reaches the end: the clock stops there and, with `pause`,
  // the player stops wanting to play.
  enum class EndAction { pause, none };

  explicit VideoPlayer(Options options);
  ~VideoPlayer();  // stops the worker without waiting for it (VideoWorkers joins it)
  VideoPlayer(const VideoPlayer&) = delete;
  VideoPlayer& operator=(const VideoPlayer&) = delete;

  // Handlers; set them before the first pump or right after construction. The worker starts with
  // the constructor and may open the file, or fail to, before they are set: the outcome is then
  // told at its next step (in test mode, the next pump()).
  void setOnReady(std::function<void(const VideoFileInfo&)> handler);
  void setOnEnd(std::function<void()> handler);
  void setOnFailure(std::function<void(const std::string& problem)> handler);

  void play();
  void pause();
  bool wantsToPlay() const;
  // Seeks so that the picture on screen at `fileSeconds` is shown; the clock holds at that time
  // until the picture is there. `done(true)` then; `done(false)` when a newer seek took over.
  void seek(double fileSeconds, std::function<void(bool finished)> done = {});
  // The item ends at this file time (absent: at the end of the file).
  void setEndTime(std::optional<double> fileSeconds);
  void setActionAtEnd(EndAction action);
  void setSoundWanted(bool wanted);

  Status status() const;
  std::string problem() const;
  std::optional<VideoFileInfo> info() const;

  double hostTime() const;
  double itemTime(double hostTime) const;
  double currentItemTime() const { return itemTime(hostTime()); }
  bool hasNewFrame(double itemTime) const;
  // The newest picture due at `itemTime` that wasn't handed out yet; older due ones are dropped.
  std::optional<VideoPlayerFrame> copyFrame(double itemTime);

  // Fills `frames` stereo frames of sound for the item time span starting at `itemTime` (silence
  // where there is none); returns how many frames held decoded sound.
  size_t readSound(double itemTime, float* out, size_t frames);
  // Whether the item's clock runs now (wanted, ready, not seeking, not at the end).
  bool clockRunning() const;

  // Test mode: runs the worker's steps until nothing is left to do; returns how many ran.
  int pump();
  // Ends the worker (it lets go of the file after its current step and is joined by VideoWorkers,
  // never here) and drops the queues; the player gives nothing afterwards. Safe to call again. In
  // test mode the file is let go at the next pump(), or with the player.
  void stop();

  uint64_t droppedFrames() const;
  uint64_t droppedSoundFrames() const;
  size_t queuedFrames() const;

 private:
  struct Core;
  std::shared_ptr<Core> core_;
};

}  // namespace tarvel
