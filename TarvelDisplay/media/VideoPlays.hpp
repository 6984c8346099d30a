// The plays of video layers that carry a play token: one player with sound per play, kept across
// look changes and crossfades, answering the senders' video commands, and telling each play's
// state. A play is the same play while the same sender shows the same token with the same file.
//
// The engine plans the wanted plays of every frame step (wanted, pure), reconciles them (update),
// runs the control API's commands (apply), and stops everything at shutdown (stopAll).
//
// Thread rules: every operation runs on the engine's render queue; there is no lock here. Each
// player's own lock is taken inside its report() and fadeFactor(), and VideoSound's inside
// order() and resolve(), never both at once. onState is called on the render queue.
#pragma once

#include <filesystem>
#include <functional>
#include <limits>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "media/PlayerSound.hpp"
#include "media/PlayerVideo.hpp"
#include "media/VideoSound.hpp"
#include "model/ScreenLayout.hpp"
#include "model/ScreenVideo.hpp"
#include "render/SourceMix.hpp"

namespace tarvel {

class MediaStore;

class VideoPlays {
 public:
  using Playback = ScreenMedia::Playback;
  // Makes a play's player from the stored file; nothing when it can't.
  using Open =
      std::function<std::shared_ptr<PlayerVideo>(const std::filesystem::path& file, Playback playback,
                                                 bool startsPaused, const std::optional<ScreenVideoTrim>& trim)>;

  // What one frame wants of a play.
  struct Wanted {
    ScreenSource source = ScreenSource::content;
    std::string token;
    std::string asset;
    Playback playback = Playback::loop;
    std::optional<ScreenVideoTrim> trim;
    bool paused = false;
    std::optional<ScreenVideoSound> sound;  // absent: never heard
    double share = 0;                       // 0...1
    double since = 0;
    bool current = false;
    bool covered = false;

    bool exclusive() const { return sound && !sound->alongside; }
    bool operator==(const Wanted&) const = default;
  };

  struct Play {
    Wanted wanted;
    std::shared_ptr<PlayerVideo> video;
    ScreenVideoState state;
    double toldAt = -std::numeric_limits<double>::infinity();
    std::optional<bool> startsPaused;
    bool toldLate = false;  // the late-file line is logged once per play
  };

  VideoPlays(std::shared_ptr<MediaStore> store, std::shared_ptr<VideoSound> sound,
             std::shared_ptr<VideoSoundPlaying> driver, Open open);
  ~VideoPlays();

  static std::optional<std::string> key(const ResolvedLayer& layer);
  static std::string key(const Wanted& wanted);
  static std::vector<Wanted> wanted(const SourceEntries& entries, const ScreenLayout& layout);

  void update(const std::vector<Wanted>& wanted, double now);
  std::optional<ScreenVideoState> apply(const ScreenVideoCommand& command, double now);
  std::shared_ptr<PlayerVideo> video(const ResolvedLayer& layer) const;
  std::set<std::string> openAssets() const;
  void stopAll();

  std::function<void(const ScreenVideoState&)> onState;

  // The plays of the last update, in its order (tests and the engine's views).
  const std::vector<std::pair<std::string, std::shared_ptr<Play>>>& plays() const { return plays_; }

 private:
  void soundAndState(Play& play, const Wanted& wanted, double now);
  void publish(Play& play, ScreenVideoState state, double now);
  void drop(Play& play);

  std::shared_ptr<MediaStore> store_;
  std::shared_ptr<VideoSound> sound_;
  std::shared_ptr<VideoSoundPlaying> driver_;
  Open open_;
  // In the order of the last update's wanted list; a command takes the first play with its token.
  std::vector<std::pair<std::string, std::shared_ptr<Play>>> plays_;
};

}  // namespace tarvel
