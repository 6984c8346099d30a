#include "media/SoundDelay.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <utility>

namespace tarvel {

SoundDelayLine::SoundDelayLine(int64_t channels, int64_t frames)
    : channels_(std::max<int64_t>(channels, 1)), frames_(std::max<int64_t>(frames, 1)) {
  store_.assign(static_cast<std::size_t>(channels_ * frames_), 0.0f);
}

void SoundDelayLine::reset() {
  std::fill(store_.begin(), store_.end(), 0.0f);
  at_ = 0;
}

// Each exchange puts out the sample that entered this slot `frames_` sample frames ago and keeps the
// new one in its place: the output is the input delayed by exactly the ring's length.
void SoundDelayLine::exchange(float* samples, int64_t stride, int64_t channel, int64_t frames) {
  float* ring = store_.data() + channel * frames_;
  int64_t position = at_;
  for (int64_t j = 0; j < frames; ++j) {
    std::swap(samples[j * stride], ring[position]);
    if (++position == frames_) position = 0;
  }
}

void SoundDelayLine::process(float* const* buffers, int64_t bufferCount, bool interleaved, int64_t bufferChannels,
                             int64_t frames) {
  if (frames <= 0) return;
  for (int64_t k = 0; k < bufferCount; ++k) {
    if (!buffers[k]) continue;
    if (interleaved) {
      for (int64_t i = 0; i < bufferChannels && i < channels_; ++i) exchange(buffers[k] + i, bufferChannels, i, frames);
    } else if (k < channels_) {
      exchange(buffers[k], 1, k, frames);
    }
  }
  at_ = (at_ + frames % frames_) % frames_;
}

int64_t SoundDelay::framesFor(double delaySeconds, double sampleRate) {
  double frames = std::round(sampleRate * delaySeconds);  // halves away from zero
  if (!std::isfinite(frames) || frames < 1) return 1;
  // Clamped before the conversion; no real delay comes near it.
  if (frames > static_cast<double>(std::numeric_limits<int32_t>::max())) return std::numeric_limits<int32_t>::max();
  return static_cast<int64_t>(frames);
}

void SoundDelay::setDelay(double delaySeconds) {
  delaySeconds_ = delaySeconds;
  if (format_) prepare(*format_);
}

void SoundDelay::prepare(const SoundFormat& format) {
  format_ = format;
  line_.reset();
  if (format.linearPCM && format.isFloat && format.bitsPerChannel == 32) {
    interleaved_ = format.interleaved;
    line_.emplace(format.channels, framesFor(delaySeconds_, format.sampleRate));
  }
}

void SoundDelay::unprepare() {
  line_.reset();
  format_.reset();
}

void SoundDelay::process(float* const* buffers, int64_t bufferCount, int64_t frames, bool startOfStream) {
  if (!line_) return;
  if (startOfStream) line_->reset();
  line_->process(buffers, bufferCount, interleaved_, format_->channels, frames);
}

void SoundDelay::reset() {
  if (line_) line_->reset();
}

}  // namespace tarvel
