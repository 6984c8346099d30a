// The video source of a live layer that loops: plays the trimmed window of a file endlessly and
// silently on its player's own clock, from the moment the file's length is known until stop().
//
// Set-up runs off the caller's thread (holding the source weakly): it probes the file, works out
// the window and starts a player core whose loop span is the window, so the seam is gapless. Its
// thread is handed to VideoWorkers as it starts and joined there, so waiting for the workers (and
// the process's exit) waits for a set-up still at work, even one whose source was let go.
//
// Thread rules: construction and the VideoFrames operations come from the engine's render queue.
// `lock` guards every field below it and is held for the whole of each query; stop() calls the
// player after releasing it.
#pragma once

#include <mutex>
#include <string>

#include "media/VideoFrames.hpp"
#include "media/VideoPlayer.hpp"

namespace tarvel {

class LoopingVideo final : public VideoFrames, public std::enable_shared_from_this<LoopingVideo> {
 public:
  static std::shared_ptr<LoopingVideo> make(std::string path, GPU* gpu, std::optional<ScreenVideoTrim> trim,
                                            VideoRuntime runtime = {});
  ~LoopingVideo() override;

  std::shared_ptr<const VideoPicture> picture(double elapsedSeconds) override;
  std::optional<double> remaining(double elapsedSeconds) override;
  double fade(double elapsedSeconds) override;
  void stop() override;
  void pump() override;

  // How many passes a platform looper would lay end to end so one looped item lasts 60 s (at
  // most 240); our player core loops gaplessly without copies, so this only answers the question.
  static int copyCount(double passSeconds);

  struct Range {
    double start = 0;
    double end = 0;
    double pass = 0;
  };

 private:
  LoopingVideo(std::string path, GPU* gpu, std::optional<ScreenVideoTrim> trim, VideoRuntime runtime);
  void load();

  const std::string path_;
  const ScreenVideoTrim trim_;
  const VideoRuntime runtime_;

  std::mutex lock_;
  std::shared_ptr<VideoPlayer> player_;
  std::shared_ptr<const VideoPicture> latest_;
  std::optional<Range> range_;
  std::optional<double> shownAt_;
  bool stopped_ = false;
  bool loadPending_ = false;  // test mode: set-up waits for pump()
};

}  // namespace tarvel
