#include "media/VideoSoundFeed.hpp"

#include <algorithm>
#include <cmath>
#include <cstdio>

#include "media/VideoPlayer.hpp"
#include "runtime/Log.hpp"

namespace tarvel {

namespace {
constexpr int kChannels = VideoSoundChunk::kChannels;
constexpr double kRate = VideoSoundChunk::kRate;
}  // namespace

VideoSoundFeed::VideoSoundFeed(std::shared_ptr<VideoPlayer> player) : player_(std::move(player)), delay_(0) {
  delay_.prepare(SoundFormat{true, true, 32, true, kChannels, kRate});
}

void VideoSoundFeed::setDelay(double seconds) {
  delaying_ = std::isfinite(seconds) && seconds > 0;
  if (delaying_) delay_.setDelay(seconds);
}

std::span<float> VideoSoundFeed::next(std::size_t frames, std::optional<double> latency) {
  std::size_t silence = 0;
  if (player_->clockRunning()) {
    const double expected = player_->currentItemTime() + std::max(0.0, latency.value_or(0));
    if (resync_ || !started_ || std::fabs(nextTime_ - expected) > kResyncSeconds) silence = correct(expected, latency);
    block_.assign((silence + frames) * kChannels, 0.0f);
    player_->readSound(nextTime_, block_.data() + silence * kChannels, frames);
    nextTime_ += double(frames) / kRate;
  } else {
    block_.assign(frames * kChannels, 0.0f);
    resync_ = true;
  }
  if (delaying_) {
    float* buffers[] = {block_.data() + silence * kChannels};
    delay_.process(buffers, 1, int64_t(frames));
  }
  return {block_.data(), block_.size()};
}

std::size_t VideoSoundFeed::correct(double expected, std::optional<double> latency) {
  // Until the server has told its latency, the first guess is met again as soon as it has.
  resync_ = !latency;
  const double off = expected - nextTime_;
  const char* how = nullptr;
  std::size_t silence = 0;
  if (!started_ || std::fabs(off) > kRestartSeconds) {
    how = "it starts again there";
    delay_.reset();
    nextTime_ = expected;
  } else if (off > 0) {
    // Late: everything moves on together. What is skipped still enters the delay, and as much
    // leaves its far end unheard, so what the delay holds is as far ahead of the clock as before.
    how = "it skips ahead";
    const auto skipped = std::size_t(std::llround(off * kRate));
    skipped_.assign(skipped * kChannels, 0.0f);
    if (skipped) player_->readSound(nextTime_, skipped_.data(), skipped);
    if (delaying_ && skipped) {
      float* buffers[] = {skipped_.data()};
      delay_.process(buffers, 1, int64_t(skipped));
    }
    nextTime_ += double(skipped) / kRate;
  } else {
    // Early: silence before the block, where the room hears it; the delay and the player's sound
    // wait for it.
    how = "silence holds it back";
    silence = std::size_t(std::llround(-off * kRate));
  }
  if (started_ && std::fabs(off) > kResyncSeconds) {
    char line[160];
    std::snprintf(line, sizeof line, "a video's sound was %.1f ms %s its picture at %.3f s; %s", std::fabs(off) * 1000,
                  off > 0 ? "behind" : "ahead of", expected, how);
    Logger::media().debug(line);
  }
  started_ = true;
  return silence;
}

}  // namespace tarvel
