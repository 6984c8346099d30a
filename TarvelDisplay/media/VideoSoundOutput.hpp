// The sound side of a heard player: one stream on the sound server per player, fed from the
// player core's sound queue, with the delay stage, a software gain and mute, on a chosen output.
//
// VideoSoundOutputs makes the streams (PulseVideoSoundOutputs on the sound server; tests give
// their own). A stream starts muted; a player's sound orders move it (PlayerVideo::applySound). A
// stream the server ended (the server went away, or ended it) stays ended: the player lets it go
// and asks for a new one at a later order.
//
// Thread rules: the setters come from the engine's render queue; the stream's audio thread reads
// the gain and mute flags atomically and takes a new delay between blocks.
#pragma once

#include <memory>
#include <optional>
#include <string>

#include "media/VideoSound.hpp"

namespace tarvel {

class VideoPlayer;

class VideoSoundOutput {
 public:
  virtual ~VideoSoundOutput() = default;
  // The output the stream plays on: a sink name, or absent for the server's default.
  virtual std::optional<std::string> device() const = 0;
  virtual void setDevice(const std::optional<std::string>& device) = 0;
  virtual bool muted() const = 0;
  virtual void setMuted(bool muted) = 0;
  virtual void setGain(double gain) = 0;
  // A new delay starts from a silent ring (0: no delay).
  virtual void setDelay(double seconds) = 0;
  // Whether the server ended the stream: nothing is heard through it again.
  virtual bool ended() const { return false; }
};

class VideoSoundOutputs {
 public:
  virtual ~VideoSoundOutputs() = default;
  // A muted stream for the player's sound on `device`, or null when no stream can be made.
  virtual std::shared_ptr<VideoSoundOutput> make(std::shared_ptr<VideoPlayer> player,
                                                 const std::optional<std::string>& device) = 0;
};

}  // namespace tarvel
