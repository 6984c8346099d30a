// The pure half of the text renderer: laying a text's lines out at a size, shrinking them until they
// fit a box, and placing each line by the text's alignment on whole pixels. Font work (widths,
// line breaks, ascent and descent) is asked of a TextMeasurer, so the arithmetic can be driven with
// fake metrics; TextRenderer.hpp supplies the measurer over Pango and draws the result.
//
// Coordinates here are y-up, as the drawing rules are written: a rectangle's `y` is its bottom edge
// and a baseline's y grows upwards. The renderer turns them into row-0-at-the-top pixels in one
// place when it draws.
//
// Thread rules: plain values and functions of their arguments; a measurer is used by one thread at
// a time.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "model/ScreenText.hpp"

namespace tarvel {

// What laying text out needs of a typesetter, for one text's font and letter spacing. Sizes are
// text sizes in pixels (one point per pixel).
class TextMeasurer {
 public:
  struct Metrics {
    double ascent = 0;
    double descent = 0;
  };

  virtual ~TextMeasurer() = default;

  // The font's ascent and descent at `size`.
  virtual Metrics metrics(double size) = 0;
  // The typographic width of `text` set as one line at `size`, letter spacing included and no
  // spacing after the last letter.
  virtual double width(std::string_view text, double size) = 0;
  // `line` broken into the pieces a typesetter suggests for lines of `width`: views into `line`, in
  // order, each at least one character, together covering the line except hard line breaks.
  virtual std::vector<std::string_view> breakLines(std::string_view line, double size, double width) = 0;
};

namespace TextRenderer {

// One drawn line: its text (trailing whitespace left off) and its width.
struct LaidLine {
  std::string text;
  double width = 0;
  bool operator==(const LaidLine&) const = default;
};

// A laid-out text. `outlined`: the lines are also stroked with the text's outline.
struct Laid {
  std::vector<LaidLine> lines;  // one per drawn line, a wrapped source line giving several
  bool outlined = false;
  double size = 0;        // text size used
  double step = 0;        // distance between baselines: lineHeight × size
  double ascent = 0;      // the font's, at that size
  double descent = 0;     // the font's, at that size
  double widest = 0;      // widest line's width
  double widestWord = 0;  // widest single word of the wrapped lines; 0 when nothing wraps
};

// One line ready to draw: `line` indexes Laid::lines; `x` is its left end and `baseline` the y of
// its baseline (y-up), both on whole pixels.
struct Placed {
  size_t line = 0;
  double x = 0;
  double baseline = 0;
  double width = 0;
  bool operator==(const Placed&) const = default;
};

// A rectangle in y-up coordinates: `y` is the bottom edge.
struct TextRect {
  double x = 0;
  double y = 0;
  double width = 0;
  double height = 0;
  bool operator==(const TextRect&) const = default;
};

// Smallest size text is laid out at, and the bound on shrinking passes.
inline constexpr double kSmallestSize = 4;
inline constexpr int kMostShrinkPasses = 80;

// Whether the text strokes its letters: an outline wider than 0 with a visible colour.
bool hasOutline(const ScreenText& text);

// Lays every line of `text` out at `size`, breaking lines at `width` when the text wraps.
Laid lay(const ScreenText& text, double size, double width, TextMeasurer& measurer);

// Lays the text out at its size (at least 4) and, when it shrinks to fit, at smaller sizes until it
// fits `width` × `height`, at size 4, or after 80 passes.
Laid fit(const ScreenText& text, double width, double height, TextMeasurer& measurer);

// Places the laid lines in `rect` by the text's vertical and horizontal alignment.
std::vector<Placed> place(const Laid& laid, const ScreenText& text, const TextRect& rect);

// `text` without trailing White_Space characters.
std::string_view trimTrailingWhitespace(std::string_view text);
// The words of `text`: runs between White_Space characters, empty runs left out.
std::vector<std::string_view> splitWords(std::string_view text);

}  // namespace TextRenderer
}  // namespace tarvel
