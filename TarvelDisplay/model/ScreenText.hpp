// A text layer's words and whole style, timed colour steps, the time window in which any layer
// shows, and the countdown helpers of live text.
//
// ScreenText, its outline and shadow, and ScreenWindow read leniently; a value that has a range is
// clamped when read, so the record never holds one outside it. ScreenTextStep reads strictly (both
// keys required). Moments are seconds since 1970, the clock of the frame time.
//
// Thread rules: plain values and pure functions; safe from any thread.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "model/JsonFwd.hpp"
#include "model/ScreenGeometry.hpp"

namespace tarvel {

// A letter outline: width as a fraction of the text size, clamped to 0...0.5.
struct ScreenTextOutline {
  ScreenColor color{0, 0, 0, 1};
  double width = 0.04;

  static std::optional<ScreenTextOutline> decode(const Json& json);
  Json encode() const;
  bool operator==(const ScreenTextOutline&) const = default;
};

// A text shadow: blur and distance as fractions of the text size, each clamped to 0...1.
struct ScreenTextShadow {
  ScreenColor color{0, 0, 0, 0.75};
  double blur = 0.14;
  double distance = 0.04;

  static std::optional<ScreenTextShadow> decode(const Json& json);
  Json encode() const;
  bool operator==(const ScreenTextShadow&) const = default;
};

// From moment `at` on, the text takes `color`. Strict: both keys required.
struct ScreenTextStep {
  double at = 0;
  ScreenColor color{};

  static std::optional<ScreenTextStep> decode(const Json& json);
  Json encode() const;
  bool operator==(const ScreenTextStep&) const = default;
};

// A text layer's lines and style. How each field is drawn is the text renderer's business.
struct ScreenText {
  enum class Align { leading, center, trailing };  // unknown names read as `center`
  enum class Vertical { top, middle, bottom };     // unknown names read as `middle`

  std::vector<std::string> lines;
  std::optional<std::string> font;
  double size = 64;     // not limited
  double weight = 600;  // not limited
  ScreenColor color{1, 1, 1, 1};
  Align align = Align::center;
  Vertical vertical = Vertical::middle;
  double padding = 40;
  bool shadow = true;
  std::optional<ScreenColor> box;  // absent: no box
  double lineHeight = 1.2;         // at least 0.5
  bool wrap = false;
  bool shrinkToFit = true;
  bool live = false;  // lines are live-text templates
  std::optional<ScreenColor> overColor;
  std::optional<ScreenTextOutline> outline;
  std::optional<double> letterSpacing;
  std::optional<ScreenTextShadow> shadowStyle;
  std::optional<double> boxPadding;
  std::optional<double> boxCorner;
  std::optional<bool> tabular;
  std::optional<std::vector<ScreenTextStep>> steps;  // never an empty list

  // The colour at moment t: the step with the greatest `at` not after t (the first of equals),
  // else `color`. No blending: the colour jumps at each step.
  ScreenColor colorAt(double t) const;

  static std::optional<ScreenText> decode(const Json& json);
  Json encode() const;
  bool operator==(const ScreenText& other) const;
};

// When a layer shows: from `from` (inclusive) to `until` (exclusive), with linear fades of `fade`
// seconds after each.
struct ScreenWindow {
  std::optional<double> from;   // absent: always shown
  std::optional<double> until;  // absent: never goes
  double fade = 0;              // at least 0

  // The factor (0...1) by which the window dims its layer at moment t.
  double opacity(double t) const;

  static std::optional<ScreenWindow> decode(const Json& json);
  Json encode() const;
  bool operator==(const ScreenWindow&) const = default;
};

// What a countdown shows once its moment has passed.
enum class CountdownPast { zero, blank, over };

struct CountdownTarget {
  double moment = 0;  // seconds since 1970
  CountdownPast past = CountdownPast::zero;
  bool operator==(const CountdownTarget&) const = default;
};

// Reads "<moment>[, past=zero|blank|over]...": the moment a finite C-locale number of magnitude at
// most 1e11, settings case-insensitive, the last valid one winning. Nothing when it does not read.
std::optional<CountdownTarget> parseCountdownTarget(std::optional<std::string_view> text);

struct CountdownText {
  std::string text;
  bool passed = false;  // the moment has passed and the rule shows it (`over`)
  bool operator==(const CountdownText&) const = default;
};

// The countdown text for `secondsLeft` (moment - now; negative once passed). Time left rounds up,
// time past rounds down.
CountdownText countdownText(CountdownPast past, double secondsLeft);

template <>
struct EnumNames<ScreenText::Align> {
  static constexpr std::pair<ScreenText::Align, std::string_view> cases[] = {{ScreenText::Align::leading, "leading"},
                                                                             {ScreenText::Align::center, "center"},
                                                                             {ScreenText::Align::trailing, "trailing"}};
};
template <>
struct EnumNames<ScreenText::Vertical> {
  static constexpr std::pair<ScreenText::Vertical, std::string_view> cases[] = {
      {ScreenText::Vertical::top, "top"},
      {ScreenText::Vertical::middle, "middle"},
      {ScreenText::Vertical::bottom, "bottom"}};
};
template <>
struct EnumNames<CountdownPast> {
  static constexpr std::pair<CountdownPast, std::string_view> cases[] = {
      {CountdownPast::zero, "zero"}, {CountdownPast::blank, "blank"}, {CountdownPast::over, "over"}};
};

}  // namespace tarvel

template <>
struct std::hash<tarvel::ScreenTextOutline> {
  size_t operator()(const tarvel::ScreenTextOutline& v) const {
    return tarvel::detail::hashNumbers(v.color.r, v.color.g, v.color.b, v.color.a, v.width);
  }
};
template <>
struct std::hash<tarvel::ScreenTextShadow> {
  size_t operator()(const tarvel::ScreenTextShadow& v) const {
    return tarvel::detail::hashNumbers(v.color.r, v.color.g, v.color.b, v.color.a, v.blur, v.distance);
  }
};
template <>
struct std::hash<tarvel::ScreenTextStep> {
  size_t operator()(const tarvel::ScreenTextStep& v) const {
    return tarvel::detail::hashNumbers(v.at, v.color.r, v.color.g, v.color.b, v.color.a);
  }
};
