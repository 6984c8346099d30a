// The video source with transport: plays one file once through its trimmed window, or loops it,
// with play, pause, restart, seek, skip and playback changes, a reported state and sound.
//
// The media library makes silent ones for live layers that play `once` or `holdLast`; the video
// plays make one per play of the content sender and hand it sound orders through a
// VideoSoundPlaying driver (PlayerSound).
//
// Thread rules: construction and every operation come from the engine's render queue; the player
// core's handlers (ready, end, failure, seek completions) run on its worker and hold this source
// weakly. `lock_` guards the trim and every field below it; the player core is called after
// releasing it, except for the queries of a frame fetch, which the core answers without calling
// back. report() and fadeFactor() take the lock themselves: never call them with it held.
#pragma once

#include <functional>
#include <mutex>
#include <string>

#include "media/VideoFrames.hpp"
#include "media/VideoPlayer.hpp"
#include "media/VideoSoundOutput.hpp"
#include "model/ScreenLook.hpp"
#include "model/ScreenVideo.hpp"

namespace tarvel {

class PlayerVideo final : public VideoFrames, public std::enable_shared_from_this<PlayerVideo> {
 public:
  using Playback = ScreenMedia::Playback;

  struct Report {
    ScreenVideoState::Phase phase = ScreenVideoState::Phase::opening;
    double position = 0;             // seconds from the window's start
    std::optional<double> duration;  // the window's length, once known
    std::optional<std::string> problem;
    bool operator==(const Report&) const = default;
  };

  // `startsPaused`: the play is wanted paused; `upright`: hold pictures back until the set-up
  // is done (both callers pass true). `soundOutputs` makes the sound stream once an order is heard
  // (null: the play is never heard).
  static std::shared_ptr<PlayerVideo> make(std::string path, Playback playback, GPU* gpu,
                                           std::optional<ScreenVideoTrim> trim, bool startsPaused, bool upright,
                                           VideoRuntime runtime = {},
                                           std::shared_ptr<VideoSoundOutputs> soundOutputs = nullptr);
  ~PlayerVideo() override;

  std::shared_ptr<const VideoPicture> picture(double elapsedSeconds) override;
  std::optional<double> remaining(double elapsedSeconds) override;
  double fade(double elapsedSeconds) override;
  void stop() override;
  void pump() override;

  void play();
  void pause();
  void restart();
  void seek(double seconds);
  void skip(double seconds);
  void setPlayback(Playback playback);
  Report report();
  // The fade factor at the current position (what fade() gives).
  double fadeFactor();
  void applySound(const SoundOrder& order);

  // For tests and the sound routing's view of the player.
  std::optional<SoundOrder> lastSound();
  const VideoSoundOutput* soundOutput() const { return output_.get(); }
  VideoPlayer& player() { return *player_; }

 private:
  PlayerVideo(std::string path, Playback playback, GPU* gpu, std::optional<ScreenVideoTrim> trim, bool startsPaused,
              bool upright, VideoRuntime runtime, std::shared_ptr<VideoSoundOutputs> outputs);
  void start();
  void startSeek(double target);
  void itemEnded();
  void itemFailed(const std::string& problem);
  void noteReady(const VideoFileInfo& info);
  // Lock held.
  std::optional<double> windowLengthLocked() const;
  std::optional<double> positionLocked() const;
  double fadeFactorLocked() const;
  void setEndActionLocked();

  const std::string path_;
  const VideoRuntime runtime_;
  std::shared_ptr<VideoPlayer> player_;
  std::shared_ptr<VideoSoundOutputs> outputs_;
  std::shared_ptr<VideoSoundOutput> output_;  // render queue only (applySound)
  double delayApplied_ = 0;                   // render queue only (applySound)
  const bool trimStartedLater_;

  mutable std::mutex lock_;
  ScreenVideoTrim trim_;
  Playback playback_;
  bool ended_ = false;
  bool turning_;
  bool running_;
  std::optional<double> seeking_;
  int64_t seekID_ = 0;
  std::optional<std::string> failure_;
  std::shared_ptr<const VideoPicture> latest_;
  std::optional<double> length_;
  std::optional<bool> hasSound_;  // the sound tracks, once known: whether there is one
  SoundOrder sound_{};
  bool stopped_ = false;
};

}  // namespace tarvel
