// How the video plays hand sound orders to players (VideoSoundPlaying), with the application's
// driver (PlayerSound: the order goes to the player) and the command line's (MutedSound: every
// play stays muted). PulseVideoSoundOutputs makes the players' streams on the sound server.
//
// Thread rules: apply() comes from the engine's render queue. PulseVideoSoundOutputs keeps one
// connection to the sound server on a threaded main loop of its own, made on a connector thread of
// its own with a bound of 2 s, so the render queue never waits on the server; its streams are
// made, moved and ended from the render queue and fed on that loop's thread. A connection that
// fails or is lost is made again at a later make(), once `retryAfter` has passed.
#pragma once

#include <chrono>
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
// apart it skips or pads behind the delay to meet the clock again (VideoSoundFeed).
class PulseVideoSoundOutputs final : public VideoSoundOutputs {
 public:
  // Connects lazily, in the background; when the server can't be reached, or goes away, no stream
  // is made (plays stay silent) and the connection is tried again at a make() `retryAfter` later.
  // `server`: a PulseAudio server address (empty: the user's own).
  static std::shared_ptr<PulseVideoSoundOutputs> create(std::string applicationName = "Tarvel Display",
                                                        std::string server = {},
                                                        std::chrono::milliseconds retryAfter = std::chrono::seconds(1));
  ~PulseVideoSoundOutputs() override;

  // Never waits on the server: until the connection is ready this gives nothing and starts
  // connecting, so a play's stream is made at a later order.
  std::shared_ptr<VideoSoundOutput> make(std::shared_ptr<VideoPlayer> player,
                                         const std::optional<std::string>& device) override;
  // Whether the server is reachable; waits for the attempt under way (at most its bound). Not for
  // the render queue.
  bool connected();

  struct Connection;

 private:
  PulseVideoSoundOutputs(std::string applicationName, std::string server, std::chrono::milliseconds retryAfter);
  std::shared_ptr<Connection> connection_;
};

}  // namespace tarvel
