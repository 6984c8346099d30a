// Where video sound goes, how loud and how late: one chosen sound output, one level for all video
// sound, and per output a delay that holds the sound back to meet a picture that reaches the
// screens late. The settings live in "sound.json"; each playing video gets a SoundOrder from them,
// and the health report gets a DisplaySound.
//
// While the listing says no sound server answers, every mode but `off` resolves to "unavailable" with
// a sentence that says so: the report is `missing` and every order silent, whatever is chosen. Just
// after a start, before the listing's first attempt has ended, the sentence says it is still reaching
// the server instead, so the first reports never claim an absence nobody has seen.
//
// Thread rules: `lock_` (not recursive) guards settings_, mode_, outputs_, answers_, known_, onChange_
// and the turns. The control API's connection queues, the status window and its controls' queue, the
// render queue (orders, health reports) and the sound-outputs queue all come here; every public member
// takes the lock itself. onChange is always called after the lock was released, on the thread that
// made the change (for a device change, the listing's queue). Saves are serialised by `saveLock_`,
// held from the copy of the settings to the end of the write, so the file always ends with the
// latest accepted settings.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "model/JsonFwd.hpp"
#include "model/ScreenVideo.hpp"

namespace tarvel {

class SoundOutputListing;

// What one player is told.
struct SoundOrder {
  bool heard = false;
  double gain = 0;                    // linear, 0...1
  std::optional<std::string> device;  // the output's id; absent: the server's default output
  double delaySeconds = 0;

  bool operator==(const SoundOrder&) const = default;
};

class VideoSound : public std::enable_shared_from_this<VideoSound> {
 public:
  // chosen: the output named in the settings; thisMac: this computer's default output, no delay
  // (outputs shown in windows); off: no video sound (outputs not shown).
  enum class Mode { chosen, thisMac, off };

  // The form of "sound.json".
  struct Settings {
    std::optional<std::string> outputID;
    std::optional<std::string> outputName;
    double level = 0;                       // decibels, -60...0
    std::map<std::string, double> offsets;  // milliseconds, by output name ("" when none is chosen)

    // Lenient per key; only a document that is not an object fails.
    static std::optional<Settings> decode(const Json& json);
    Json encode() const;
    bool operator==(const Settings&) const = default;
  };

  struct Route {
    enum class Kind { device, unavailable, defaultOutput };
    Kind kind = Kind::defaultOutput;
    std::string text;  // the device's id, or the message for people

    static Route device(std::string id) { return {Kind::device, std::move(id)}; }
    static Route unavailable(std::string message) { return {Kind::unavailable, std::move(message)}; }
    static Route defaultOutput() { return {Kind::defaultOutput, {}}; }
    bool operator==(const Route&) const = default;
  };

  // Reads the settings file (absent: defaults, nothing saved) and subscribes to the listing's
  // changes, holding this object weakly.
  static std::shared_ptr<VideoSound> create(std::shared_ptr<SoundOutputListing> devices,
                                            std::optional<std::filesystem::path> fileURL);

  Mode mode() const;
  void setMode(Mode mode);

  // Where a change stands in the order the settings' changes were asked in. A change made later than
  // it was asked (the status window's, which waits its turn on a queue) carries the turn it took when
  // asked, and leaves alone every setting that a change asked after it has set since: it never undoes
  // a newer change, as a request with If-Match never overwrites a newer version.
  using Turn = std::uint64_t;
  Turn turn();

  // Merges a change and, when accepted, saves and calls onChange. False: the named output matches
  // nothing here, and nothing at all changed. A change that names an output before the listing's
  // list is known (the first moments after a start) first waits for it, at most kFirstListBound.
  // `askedAt`: the turn taken when the change was asked (none: it is asked now). A setting a later
  // turn has set is kept, and so is every delay once a later turn has chosen an output, since the
  // delay asked for was for the output chosen before; the rest of the change is merged.
  bool apply(const DisplaySoundChange& change, std::optional<Turn> askedAt = std::nullopt);
  static constexpr std::chrono::milliseconds kFirstListBound{1000};
  void save();

  Route resolve() const;
  // `share` is the play's own factor (its level, share and fade), 0 when it is not to be heard.
  SoundOrder order(double share) const;
  // The delay stored for the current choice, in milliseconds.
  double currentOffset() const;
  DisplaySound describe(bool includeOutputs) const;
  Settings settings() const;

  // Rereads the listing; calls onChange when the list, whether a server answers, or whether the
  // list is known differs.
  void refreshOutputs();
  void setOnChange(std::function<void()> onChange);

 private:
  VideoSound(std::shared_ptr<SoundOutputListing> devices, std::optional<std::filesystem::path> fileURL);

  bool mergeLocked(const DisplaySoundChange& change, Turn askedAt);
  Route resolveLocked() const;
  double currentOffsetLocked() const;
  void changed();

  const std::shared_ptr<SoundOutputListing> devices_;
  const std::optional<std::filesystem::path> fileURL_;
  mutable std::mutex lock_;
  Settings settings_;
  Mode mode_ = Mode::chosen;
  std::vector<DisplaySoundOutput> outputs_;
  bool answers_ = true;  // the listing's answers() when outputs_ was read
  bool known_ = true;    // the listing's known() before outputs_ was read
  std::function<void()> onChange_;
  // The turns: the last one handed out, and the one of the change that last set each setting (the
  // output's id and name are one setting; the delays one each, by output name).
  Turn turns_ = 0;
  Turn outputSetAt_ = 0;
  Turn levelSetAt_ = 0;
  std::map<std::string, Turn> offsetSetAt_;
  std::mutex saveLock_;
  // Held from reading the listing to storing what it said, so that an older reading never
  // replaces a newer one (creation and the listing's queue both read it).
  std::mutex refreshLock_;
};

}  // namespace tarvel
