// The play request that a video layer's media carries (`ScreenVideoPlay` with its `ScreenVideoSound`)
// and the stretch of a video file that plays, with its fades (`ScreenVideoTrim`).
//
// All three read leniently: a key that is absent, null or of the wrong type gives the default; only
// a value that is not an object fails. A decoded trim is always normalised. Sound levels are
// decibels from -60 to 0.
//
// Thread rules: plain values and pure functions; safe from any thread.
#pragma once

#include <cstddef>
#include <optional>
#include <string>

#include "model/JsonFwd.hpp"
#include "model/ScreenGeometry.hpp"

namespace tarvel {

// The level clamp of every reported or requested sound level: NaN or infinity gives -60; otherwise
// at least -60, and anything not below 0 gives 0.
double clampSoundLevel(double levelDecibels);

// How one play is heard.
struct ScreenVideoSound {
  double level = 0;  // decibels, -60...0
  bool alongside = false;

  static std::optional<ScreenVideoSound> decode(const Json& json);
  Json encode() const;
  bool operator==(const ScreenVideoSound&) const = default;
};

// A play of a video layer, named by the sender's token.
struct ScreenVideoPlay {
  std::string token;
  bool paused = false;
  std::optional<ScreenVideoSound> sound;  // absent: the video plays without sound

  static std::optional<ScreenVideoPlay> decode(const Json& json);
  Json encode() const;
  bool operator==(const ScreenVideoPlay& other) const;
};

// Which stretch of a video file plays, in seconds of the file, and its fades.
// Normal form: start finite and >= 0; end absent or >= start + 0.1; fades finite and >= 0.
struct ScreenVideoTrim {
  double start = 0;
  std::optional<double> end;  // absent: the end of the file
  double fadeIn = 0;
  double fadeOut = 0;

  // Brings the trim into its normal form in place; `normalized` returns a normalised copy.
  void normalize();
  ScreenVideoTrim normalized() const;

  // The fade opacity (0...1) at `position` seconds from the trim's start, in a stretch of `length`
  // seconds. 1 when either is not finite or the length is not above 0.
  double fadeFactor(double position, double length) const;

  static std::optional<ScreenVideoTrim> decode(const Json& json);  // normalised
  Json encode() const;
  bool operator==(const ScreenVideoTrim&) const = default;
};

}  // namespace tarvel

template <>
struct std::hash<tarvel::ScreenVideoTrim> {
  size_t operator()(const tarvel::ScreenVideoTrim& v) const {
    return tarvel::detail::hashCombine(tarvel::detail::hashNumbers(v.start, v.fadeIn, v.fadeOut),
                                       v.end ? tarvel::detail::hashNumber(*v.end) : size_t{0x51ed270b});
  }
};
