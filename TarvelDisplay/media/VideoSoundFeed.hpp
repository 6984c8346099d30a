// What a heard player's sound stream writes next: the player's sound for the item time that will
// be heard when the block leaves the speakers (the sound server's latency ahead of the player's
// clock), through the delay stage.
//
// Sound and clock drift apart now and then (the stream's thread was away and the server ran dry, a
// seek, a pause, another output with another latency). Past kResyncSeconds apart the feed meets
// the clock again where the room hears it, behind the delay, so a delayed play is held back by
// exactly its delay before and after: sound that came late skips ahead, what it skips still passing
// through the delay and dropped at its far end; sound that runs early is preceded by silence while
// the delay holds still. Past kRestartSeconds apart the sound starts again from a silent delay.
// Each correction is logged at debug level.
//
// Thread rules: one thread (the stream's) uses a feed at a time; it takes no lock of its own. The
// player is safe from any thread.
#pragma once

#include <cstddef>
#include <memory>
#include <optional>
#include <span>
#include <vector>

#include "media/SoundDelay.hpp"

namespace tarvel {

class VideoPlayer;

class VideoSoundFeed {
 public:
  // How far sound and clock may drift apart before the feed meets the clock again.
  static constexpr double kResyncSeconds = 0.02;
  // How far apart they are when the sound starts again rather than being moved along.
  static constexpr double kRestartSeconds = 0.25;

  explicit VideoSoundFeed(std::shared_ptr<VideoPlayer> player);

  // A new delay starts from a silent ring, as a new delaying stage would (0 or less: no delay).
  // Allocates the ring: call it between blocks.
  void setDelay(double seconds);
  // The next block meets the clock whatever it measures (another output has another latency).
  void resync() { resync_ = true; }

  // The next block of interleaved stereo sound for a stream that asked for `frames` sample frames,
  // whose next written sample is heard `latency` seconds from now (absent: the server hasn't told
  // it yet). It holds more than was asked when the sound ran ahead of the clock: the silence that
  // puts it back in its place comes first. Valid until the next call.
  std::span<float> next(std::size_t frames, std::optional<double> latency);

 private:
  // Meets the clock at `expected` (the item time the next written sample belongs to).
  std::size_t correct(double expected, std::optional<double> latency);

  std::shared_ptr<VideoPlayer> player_;
  SoundDelay delay_;
  bool delaying_ = false;
  std::vector<float> block_;
  std::vector<float> skipped_;
  double nextTime_ = 0;   // the item time of the next sample frame that goes into the delay
  bool started_ = false;  // nextTime_ was set once the clock ran
  bool resync_ = true;
};

}  // namespace tarvel
