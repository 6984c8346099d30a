// How the content sender's video plays and the sound output stand and are steered: the state one
// play reports, the transport command for a play, the sound report with the computer's outputs,
// and a sender's change of sound routing. The play request, its sound and the trim are in
// model/ScreenVideoPlay.hpp (included here), with the level clamp they share.
//
// ScreenVideoState and DisplaySound read leniently key by key (unknown phase or state names read as
// `opening` and `off`). ScreenVideoCommand and DisplaySoundChange read strictly: a present key of
// the wrong type fails them. Texts compare under canonical equivalence.
//
// Thread rules: plain values; safe from any thread.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "model/JsonFwd.hpp"
#include "model/ScreenLook.hpp"
#include "model/ScreenVideoPlay.hpp"

namespace tarvel {

template <class E>
struct EnumNames;  // case-name tables, see model/Json.hpp

// One play as the display reports it.
struct ScreenVideoState {
  enum class Phase { opening, playing, paused, ended, failed, gone };

  std::string play;  // the play's token
  ScreenSource source = ScreenSource::content;
  std::string asset;  // SHA-256 of the stored video file
  Phase phase = Phase::opening;
  double position = 0;             // seconds; never negative or NaN when decoded
  std::optional<double> duration;  // seconds; absent until known
  bool audible = false;
  std::optional<std::string> silent;   // why a play with sound is not heard, for the user
  std::optional<std::string> problem;  // why the play failed, for the user

  static std::optional<ScreenVideoState> decode(const Json& json);
  Json encode() const;
  bool operator==(const ScreenVideoState& other) const;
};

// A transport command for one play; strict.
struct ScreenVideoCommand {
  enum class Action { play, pause, restart, seek, skip };

  std::string play;  // the play's token
  Action action = Action::play;
  std::optional<double> seconds;  // the position for seek, the distance for skip

  static std::optional<ScreenVideoCommand> decode(const Json& json);
  Json encode() const;
  bool operator==(const ScreenVideoCommand& other) const;
};

// One sound output of the computer.
struct DisplaySoundOutput {
  std::string id;    // the device's unique id (the sink name)
  std::string name;  // as the system names it
  bool isDefault = false;

  static std::optional<DisplaySoundOutput> decode(const Json& json);
  Json encode() const;
  bool operator==(const DisplaySoundOutput& other) const;
};

// The sound output as the display reports it.
struct DisplaySound {
  enum class State { ready, missing, off };

  State state = State::off;
  std::optional<std::string> output;  // the chosen output
  std::optional<std::string> detail;  // where the sound goes, for the user
  double level = 0;                   // decibels, -60...0 when decoded
  double offset = 0;                  // milliseconds of delay of the chosen output
  std::vector<DisplaySoundOutput> outputs;

  static std::optional<DisplaySound> decode(const Json& json);
  Json encode() const;
  bool operator==(const DisplaySound& other) const;
};

// A sender's change of sound routing. Every field may be absent or null; a present value of the
// wrong type fails the whole change. Nothing is clamped here.
struct DisplaySoundChange {
  std::optional<std::string> output;  // an output's id or name
  std::optional<double> level;        // decibels
  std::optional<double> offset;       // milliseconds

  static std::optional<DisplaySoundChange> decode(const Json& json);
  Json encode() const;
  bool operator==(const DisplaySoundChange& other) const;
};

template <>
struct EnumNames<ScreenVideoState::Phase> {
  static constexpr std::pair<ScreenVideoState::Phase, std::string_view> cases[] = {
      {ScreenVideoState::Phase::opening, "opening"}, {ScreenVideoState::Phase::playing, "playing"},
      {ScreenVideoState::Phase::paused, "paused"},   {ScreenVideoState::Phase::ended, "ended"},
      {ScreenVideoState::Phase::failed, "failed"},   {ScreenVideoState::Phase::gone, "gone"}};
};
template <>
struct EnumNames<ScreenVideoCommand::Action> {
  static constexpr std::pair<ScreenVideoCommand::Action, std::string_view> cases[] = {
      {ScreenVideoCommand::Action::play, "play"},
      {ScreenVideoCommand::Action::pause, "pause"},
      {ScreenVideoCommand::Action::restart, "restart"},
      {ScreenVideoCommand::Action::seek, "seek"},
      {ScreenVideoCommand::Action::skip, "skip"}};
};
template <>
struct EnumNames<DisplaySound::State> {
  static constexpr std::pair<DisplaySound::State, std::string_view> cases[] = {
      {DisplaySound::State::ready, "ready"},
      {DisplaySound::State::missing, "missing"},
      {DisplaySound::State::off, "off"}};
};

}  // namespace tarvel
