// The video source of repeatable renders: makes the exact picture of a file for an elapsed time
// instead of playing it. Before a render the engine runs prepare(at:) for each exact source (off
// the render queue, in parallel if it likes) and waits for all of them; the render then draws
// texture(at:). Nothing plays, nothing is heard and nothing needs stopping.
//
// Thread rules: no lock. prepare() writes `duration_` and `prepared_`; the render that follows it
// reads them, after the engine's wait orders the two.
#pragma once

#include <string>

#include "media/VideoDecoder.hpp"
#include "media/VideoFrames.hpp"
#include "model/ScreenLook.hpp"

namespace tarvel {

class ExactVideo final : public VideoFrames {
 public:
  using Playback = ScreenMedia::Playback;

  ExactVideo(std::string path, GPU* gpu, std::optional<Playback> playback, std::optional<ScreenVideoTrim> trim);
  ~ExactVideo() override;

  // Makes the picture for elapsed time t (blocking: file reading and decoding). Never throws.
  void prepare(double elapsedSeconds);

  std::shared_ptr<const VideoPicture> picture(double elapsedSeconds) override;
  std::optional<double> remaining(double elapsedSeconds) override;
  double fade(double elapsedSeconds) override;
  void stop() override {}

  // The file time prepare() asked for last, and whether the end's tolerance was used (tests).
  std::optional<double> lastRequest() const { return lastRequest_; }

 private:
  struct Position {
    double position = 0;
    bool pastEnd = false;
  };
  Position positionFor(double elapsed, const VideoWindow& window) const;
  std::shared_ptr<const VideoPicture> pictureAt(double fileSeconds);

  const std::string path_;
  const Playback playback_;
  const ScreenVideoTrim trim_;
  std::optional<double> duration_;
  std::shared_ptr<const VideoPicture> prepared_;
  std::unique_ptr<VideoDecoder> decoder_;
  std::optional<double> lastRequest_;
};

}  // namespace tarvel
