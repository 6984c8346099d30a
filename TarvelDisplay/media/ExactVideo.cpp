/*
 * Turns an elapsed time into a position within the trimmed part of a file and decodes the picture
 * shown there. prepare() looks up the duration until it has one, then keeps the picture, which
 * picture() hands out whatever time it is given. remaining() and fade() repeat the same position
 * arithmetic, so until a prepare() has found the duration they answer nothing and 1.
 */
#include "media/ExactVideo.hpp"

#include <algorithm>
#include <cmath>

namespace tarvel {

ExactVideo::ExactVideo(std::string path, GPU* gpu, std::optional<Playback> playback,
                       std::optional<ScreenVideoTrim> trim)
    : VideoFrames(gpu),
      path_(std::move(path)),
      playback_(playback.value_or(Playback::loop)),
      trim_(trim.value_or(ScreenVideoTrim{}).normalized()) {}

ExactVideo::~ExactVideo() = default;

// The position counts from the window's start, not the file's. With a pass of 10 s, an elapsed 23
// s gives 3 for loop, 10 for holdLast, and 23 with pastEnd set for once.
ExactVideo::Position ExactVideo::positionFor(double t, const VideoWindow& window) const {
  const double p = std::isnan(t) || t < 0 ? 0 : t;
  const double pass = window.pass();
  switch (playback_) {
    case Playback::loop:
      return {std::fmod(p, pass), false};
    case Playback::holdLast:
      return {std::min(p, pass), false};
    case Playback::once:
      return {p, p >= pass};
  }
  return {p, false};
}

void ExactVideo::prepare(double elapsed) {
  if (!duration_) {
    std::string problem;
    decoder_ = VideoDecoder::open(path_, false, &problem);
    if (!decoder_ || !decoder_->info().duration) {
      decoder_.reset();
      prepared_.reset();
      return;  // the next prepare tries again
    }
    duration_ = *decoder_->info().duration;
  }
  const auto window = videoWindow(trim_, *duration_);
  if (!window) {
    prepared_.reset();
    return;
  }
  const Position pos = positionFor(elapsed, *window);
  if (pos.pastEnd) {
    prepared_.reset();
    return;
  }
  const double want = pos.position + window->start + 0.0005;
  // Keeps the request inside the window: holding at a window end of 12 s wants 12.0005 and asks
  // for 11.9995.
  const double last = window->end - 0.0005;
  // At the very end a picture up to a second before is good enough: the last one often starts
  // well before the end of the file.
  prepared_ = pictureAt(std::min(want, last));
}

std::shared_ptr<const VideoPicture> ExactVideo::pictureAt(double fileSeconds) {
  lastRequest_ = fileSeconds;
  if (!decoder_) {
    std::string problem;
    decoder_ = VideoDecoder::open(path_, false, &problem);
    if (!decoder_) return nullptr;
  }
  decoder_->seek(fileSeconds);
  // The picture on screen at the time: the last one that starts at or before it.
  std::shared_ptr<VideoPicture> kept;
  const double frameDuration = decoder_->info().frameDuration;
  for (;;) {
    const auto got = decoder_->next();
    if (got == VideoDecoder::Got::sound) continue;
    if (got != VideoDecoder::Got::picture) break;
    const double pts = decoder_->pictureTime();
    if (pts > fileSeconds) {
      if (!kept) kept = decoder_->convertPicture();  // the first picture starts after the time
      break;
    }
    // Once a picture is kept, those that end before the time are decoded but not converted. With
    // 0.04 s pictures and a time of 1.01, the one at 0.92 is passed over and the one at 1.00 is
    // converted.
    if (pts + frameDuration > fileSeconds - 1e-6 || !kept) kept = decoder_->convertPicture();
  }
  return kept;
}

std::shared_ptr<const VideoPicture> ExactVideo::picture(double) {
  return prepared_;
}

std::optional<double> ExactVideo::remaining(double elapsed) {
  if (!duration_ || !std::isfinite(*duration_) || *duration_ <= 0) return std::nullopt;
  const auto window = videoWindow(trim_, *duration_);
  if (!window) return std::nullopt;
  const Position pos = positionFor(elapsed, *window);
  if (pos.pastEnd) return std::nullopt;
  // A loop counts down to the end of its current pass, then starts over; holdLast stays at 0 once
  // it holds.
  return std::max(window->pass() - pos.position, 0.0);
}

double ExactVideo::fade(double elapsed) {
  if (!duration_ || !std::isfinite(*duration_) || *duration_ <= 0) return 1;
  const auto window = videoWindow(trim_, *duration_);
  if (!window) return 1;
  const Position pos = positionFor(elapsed, *window);
  if (pos.pastEnd) return 0;
  return trim_.fadeFactor(pos.position, window->pass());
}

}  // namespace tarvel
