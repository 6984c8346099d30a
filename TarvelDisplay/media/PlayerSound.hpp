// How the video plays hand sound orders to players (VideoSoundPlaying), with the application's
// driver (PlayerSound: the order goes to the player) and the command line's (MutedSound: every
// play stays muted). PulseVideoSoundOutputs makes the players' streams on the sound server.
//
// Thread rules: apply() comes from the engine's render queue. PulseVideoSoundOutputs keeps one
// connection to the sound server on a threaded main loop of its own; its streams are made, moved
// and ended from the render queue and fed on that loop's thread.
#pragma once

#include <memory>
#include <string>

#include "media/VideoSoundOutput.hpp"

namespace tarvel {

class PlayerVideo;

class VideoSoundPlaying {
 public:
  virtual ~VideoSoundPlaying() = default;
  virtual void apply(const SoundOrder& order, PlayerVideo& video, const std::string& token) = 0;
};

class PlayerSound final : public VideoSoundPlaying {
 public:
  void apply(const SoundOrder& order, PlayerVideo& video, const std::string& token) override;
};

class MutedSound final : public VideoSoundPlaying {
 public:
  void apply(const SoundOrder&, PlayerVideo&, const std::string&) override {}
};

// Streams on the sound server (PulseAudio, or PipeWire serving its protocol). A stream pulls the
// player's sound for the item time that will be heard when its samples leave the speakers (the
// server's measured latency ahead of the clock), so sound and picture meet; when the two drift
// apart by more than 40 ms it skips or pads to meet the clock again.
class PulseVideoSoundOutputs final : public VideoSoundOutputs {
 public:
  // Connects lazily; when the server can't be reached no stream is made (plays stay silent).
  static std::shared_ptr<PulseVideoSoundOutputs> create(std::string applicationName = "Tarvel Display");
  ~PulseVideoSoundOutputs() override;

  std::shared_ptr<VideoSoundOutput> make(std::shared_ptr<VideoPlayer> player,
                                         const std::optional<std::string>& device) override;
  // Whether the server is reachable (connects when not yet connected).
  bool connected();

  struct Connection;

 private:
  explicit PulseVideoSoundOutputs(std::string applicationName);
  std::shared_ptr<Connection> connection_;
};

}  // namespace tarvel
