// A look: everything one sender wants on the screens at one moment, as an ordered list of layers,
// each putting one media onto a canvas of the layout. Beside it: the tempo beat effects follow, the
// points whose colour the display reports, the reported colours, and a sender's claim.
//
// Reading is lenient per key (model/Json.hpp), except ScreenMedia and DisplayClaim, which are strict:
// a present key of the wrong shape fails them (and a failing media fails its layer, which its look
// then drops). Equality is field by field, texts under canonical equivalence; the look crossfade
// relies on layer equality covering the whole media.
//
// Thread rules: plain values; no state, safe from any thread.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "model/JsonFwd.hpp"
#include "model/ScreenGeometry.hpp"
#include "model/ScreenText.hpp"
#include "model/ScreenVideoPlay.hpp"

namespace tarvel {

struct ScreenCanvas;

// The sender of a look. Only the exact text "lights" is `lights`; anything else is `content`.
enum class ScreenSource { lights, content };

// A layer's offset, scale, rotation (degrees) and crops (fractions of the picture). Not clamped
// when read; clampedCrops limits the crops where they are applied.
struct ScreenTransform {
  double offsetX = 0;
  double offsetY = 0;
  double scale = 1;
  double rotation = 0;
  double cropLeft = 0;
  double cropTop = 0;
  double cropRight = 0;
  double cropBottom = 0;

  struct Crops {
    double left = 0;
    double top = 0;
    double right = 0;
    double bottom = 0;
    bool operator==(const Crops&) const = default;
  };

  // Nothing when all four crops are zero; otherwise the identity transform with these crops.
  std::optional<ScreenTransform> cropsOnly() const;

  // The crops made safe to apply: each finite and within 0...0.5, and each opposite pair scaled so
  // that at least `minimumVisible` of the picture stays visible in that direction.
  Crops clampedCrops(double minimumVisible) const;

  static std::optional<ScreenTransform> decode(const Json& json);
  Json encode() const;
  bool operator==(const ScreenTransform&) const = default;
};

// One effect of a layer. The kind's position in the list is the layer shader's effect code.
struct ScreenEffect {
  enum class Kind { hue, saturation, brightness, tint, blur, beatPulse, beatFlash };

  Kind kind = Kind::hue;  // required; unknown names fail the effect
  double amount = 0;
  std::optional<ScreenColor> color;  // tint colour
  std::optional<double> beats;       // period of a beat effect, in beats

  static std::optional<ScreenEffect> decode(const Json& json);
  Json encode() const;
  bool operator==(const ScreenEffect&) const = default;
};

// What a layer shows. Strict: `kind` is required; every other key may be missing or null, but a
// present key of the wrong shape fails the whole media. The records inside keep their own lenient
// rules.
struct ScreenMedia {
  enum class Kind { color, gradient, image, video, input, text, canvas };
  // What a video does at its end; unknown values read as `loop`.
  enum class Playback { loop, once, holdLast };

  Kind kind = Kind::color;
  std::optional<ScreenColor> color;                // color
  std::optional<std::vector<ScreenColor>> colors;  // gradient
  std::optional<double> angle;                     // gradient, degrees
  std::optional<std::string> asset;                // image, video: SHA-256 of a stored file
  std::optional<Playback> playback;                // video
  std::optional<ScreenVideoPlay> play;             // video
  std::optional<ScreenVideoTrim> trim;             // video
  std::optional<std::string> input;                // input: id of a live input
  std::optional<ScreenText> text;                  // text
  std::optional<std::string> canvas;               // canvas: id of another canvas

  // A `color` media of that colour, every other field absent.
  static ScreenMedia solidColor(double red, double green, double blue, double alpha);
  // A `text` media holding `text`, every other field absent.
  static ScreenMedia textMedia(ScreenText text);

  static std::optional<ScreenMedia> decode(const Json& json);
  Json encode() const;
  bool operator==(const ScreenMedia& other) const;
};

// One layer of a look.
struct ScreenLayer {
  enum class Blend { normal, add, multiply, screen };  // unknown values read as `normal`
  // What a layer is for. Strict. `surround` is never inferred.
  enum class Role { words, lowerThird, video, surround };

  std::string id;      // required; the crossfade matches layers of successive looks by it
  std::string canvas;  // required
  std::optional<std::string> area;
  ScreenMedia media{};  // required
  double opacity = 1;   // 0...1
  Blend blend = Blend::normal;
  ScreenFit fit = ScreenFit::fill;  // missing: fill; unknown name: fit
  std::optional<ScreenTransform> transform;
  std::vector<ScreenEffect> effects;  // applied in order
  std::optional<Role> role;
  std::optional<ScreenWindow> window;

  // The role used for drawing: the layer's own; else `video` for a video with a play token; else
  // `lowerThird` when its area in `canvas` (may be null) is used for lower thirds; else `words` for
  // text; else none.
  std::optional<Role> effectiveRole(const ScreenCanvas* canvas) const;

  static std::optional<ScreenLayer> decode(const Json& json);
  Json encode() const;
  bool operator==(const ScreenLayer& other) const;
};

// What an output shows while a look has nothing on it.
enum class ScreenIdle { backdrop, black };

// What one sender shows.
struct ScreenLook {
  // A longer name is cut where the look is read ("…" marks the cut): it goes into every health
  // report, so its length is the reader's to bound, not the sender's.
  static constexpr size_t kNameCharacters = 200;

  ScreenSource source = ScreenSource::content;
  std::optional<std::string> name;
  double fade = 0;  // seconds, at least 0
  std::vector<ScreenLayer> layers;
  std::optional<std::map<std::string, ScreenIdle>> idle;  // by output id; never an empty map when read

  static std::optional<ScreenLook> decode(const Json& json);
  Json encode() const;
  bool operator==(const ScreenLook& other) const;
};

// The tempo that beat effects follow.
struct ScreenTempo {
  double bpm = 120;
  double beatAt = 0;  // a moment on which a beat falls, seconds since 1970

  static std::optional<ScreenTempo> decode(const Json& json);
  Json encode() const;
  bool operator==(const ScreenTempo&) const = default;
};

// A disc of a canvas whose mean colour the display reports.
struct ScreenSamplePoint {
  std::string id;      // required
  std::string canvas;  // required
  double x = 0;
  double y = 0;
  double radius = 8;

  static std::optional<ScreenSamplePoint> decode(const Json& json);
  Json encode() const;
  bool operator==(const ScreenSamplePoint& other) const;
};

// One reported colour.
struct ScreenSample {
  std::string id;  // required
  ScreenColor color{};

  static std::optional<ScreenSample> decode(const Json& json);
  Json encode() const;
  bool operator==(const ScreenSample& other) const;
};

// A sender's claim on the display. Strict: the "app" key must be there (any value but "lights",
// null included, is `content`) and "host" must be text.
struct DisplayClaim {
  ScreenSource app = ScreenSource::content;
  std::string host;

  static std::optional<DisplayClaim> decode(const Json& json);
  Json encode() const;
  bool operator==(const DisplayClaim& other) const;
};

template <>
struct EnumNames<ScreenSource> {
  static constexpr std::pair<ScreenSource, std::string_view> cases[] = {{ScreenSource::lights, "lights"},
                                                                        {ScreenSource::content, "content"}};
};
template <>
struct EnumNames<ScreenEffect::Kind> {
  static constexpr std::pair<ScreenEffect::Kind, std::string_view> cases[] = {
      {ScreenEffect::Kind::hue, "hue"},
      {ScreenEffect::Kind::saturation, "saturation"},
      {ScreenEffect::Kind::brightness, "brightness"},
      {ScreenEffect::Kind::tint, "tint"},
      {ScreenEffect::Kind::blur, "blur"},
      {ScreenEffect::Kind::beatPulse, "beatPulse"},
      {ScreenEffect::Kind::beatFlash, "beatFlash"}};
};
template <>
struct EnumNames<ScreenMedia::Kind> {
  static constexpr std::pair<ScreenMedia::Kind, std::string_view> cases[] = {
      {ScreenMedia::Kind::color, "color"},  {ScreenMedia::Kind::gradient, "gradient"},
      {ScreenMedia::Kind::image, "image"},  {ScreenMedia::Kind::video, "video"},
      {ScreenMedia::Kind::input, "input"},  {ScreenMedia::Kind::text, "text"},
      {ScreenMedia::Kind::canvas, "canvas"}};
};
template <>
struct EnumNames<ScreenMedia::Playback> {
  static constexpr std::pair<ScreenMedia::Playback, std::string_view> cases[] = {
      {ScreenMedia::Playback::loop, "loop"},
      {ScreenMedia::Playback::once, "once"},
      {ScreenMedia::Playback::holdLast, "holdLast"}};
};
template <>
struct EnumNames<ScreenLayer::Blend> {
  static constexpr std::pair<ScreenLayer::Blend, std::string_view> cases[] = {
      {ScreenLayer::Blend::normal, "normal"},
      {ScreenLayer::Blend::add, "add"},
      {ScreenLayer::Blend::multiply, "multiply"},
      {ScreenLayer::Blend::screen, "screen"}};
};
template <>
struct EnumNames<ScreenLayer::Role> {
  static constexpr std::pair<ScreenLayer::Role, std::string_view> cases[] = {
      {ScreenLayer::Role::words, "words"},
      {ScreenLayer::Role::lowerThird, "lowerThird"},
      {ScreenLayer::Role::video, "video"},
      {ScreenLayer::Role::surround, "surround"}};
};
template <>
struct EnumNames<ScreenIdle> {
  static constexpr std::pair<ScreenIdle, std::string_view> cases[] = {{ScreenIdle::backdrop, "backdrop"},
                                                                      {ScreenIdle::black, "black"}};
};

}  // namespace tarvel
