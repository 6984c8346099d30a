/*
 * Turns a text's source lines into measured lines and then into pixel positions, leaving every
 * font question to the measurer. `fit` calls `lay` again for each size it tries, so line breaks
 * and widths belong to the size it returns. `place` needs that same result, because its entries
 * index the laid lines. Nothing is kept between calls.
 */
#include "render/TextLayout.hpp"

#include <unicode/uchar.h>
#include <unicode/utf8.h>

#include <algorithm>
#include <cmath>
#include <cstdint>

#include "model/Text.hpp"

namespace tarvel::TextRenderer {

namespace {

// A clamp that sends not-a-number to the low end instead of passing it through.
double clampNumber(double value, double lo, double hi) {
  // Negated because comparisons with not-a-number are false: `value < lo` would let it through.
  if (!(value >= lo)) return lo;
  return value > hi ? hi : value;
}

bool isWhite(UChar32 c) {
  // U8_NEXT yields a negative value for ill-formed bytes, which therefore count as part of a word.
  return c >= 0 && u_isUWhiteSpace(c);
}

LaidLine laidLine(std::string_view text, double size, TextMeasurer& measurer) {
  LaidLine line;
  line.text = std::string(trimTrailingWhitespace(text));
  // With 0.0 as the first argument, std::max also turns a not-a-number width into 0.
  line.width = line.text.empty() ? 0 : std::max(0.0, measurer.width(line.text, size));
  if (!(line.width >= 0)) line.width = 0;
  return line;
}

}  // namespace

std::string_view trimTrailingWhitespace(std::string_view text) {
  return trimText(text, [](char32_t c) { return isWhite(static_cast<UChar32>(c)); }, TrimEnds::trailing);
}

std::vector<std::string_view> splitWords(std::string_view text) {
  std::vector<std::string_view> words;
  const auto* s = reinterpret_cast<const uint8_t*>(text.data());
  // U8_NEXT indexes with int32_t, so text beyond that range is not looked at.
  const int32_t length = static_cast<int32_t>(std::min<size_t>(text.size(), INT32_MAX));
  int32_t start = -1;
  for (int32_t i = 0; i < length;) {
    // Kept before U8_NEXT moves `i` on, so a word ends ahead of its white space: "ab c" gives
    // bytes 0–2, then 3–4.
    const int32_t at = i;
    UChar32 c;
    U8_NEXT(s, i, length, c);
    if (isWhite(c)) {
      if (start >= 0) words.push_back(text.substr(static_cast<size_t>(start), static_cast<size_t>(at - start)));
      start = -1;
    } else if (start < 0) {
      start = at;
    }
  }
  if (start >= 0) words.push_back(text.substr(static_cast<size_t>(start), static_cast<size_t>(length - start)));
  return words;
}

bool hasOutline(const ScreenText& text) {
  return text.outline && text.outline->width > 0 && text.outline->color.a > 0;
}

Laid lay(const ScreenText& text, double size, double width, TextMeasurer& measurer) {
  Laid laid;
  laid.size = size;
  laid.outlined = hasOutline(text);
  for (const std::string& source : text.lines) {
    // An empty source line skips breaking and still becomes one line, so blank lines keep their
    // height.
    if (text.wrap && !source.empty()) {
      for (std::string_view piece : measurer.breakLines(source, size, width))
        laid.lines.push_back(laidLine(piece, size, measurer));
      // A measurer may break inside a long word, which line widths alone would not reveal; `fit`
      // uses this to shrink until whole words fit.
      for (std::string_view word : splitWords(source))
        laid.widestWord = std::max(laid.widestWord, measurer.width(word, size));
    } else {
      laid.lines.push_back(laidLine(source, size, measurer));
    }
  }
  for (const LaidLine& line : laid.lines) laid.widest = std::max(laid.widest, line.width);
  laid.step = text.lineHeight * size;
  const TextMeasurer::Metrics metrics = measurer.metrics(size);
  laid.ascent = metrics.ascent;
  laid.descent = metrics.descent;
  return laid;
}

Laid fit(const ScreenText& text, double width, double height, TextMeasurer& measurer) {
  Laid laid = lay(text, std::max(text.size, kSmallestSize), width, measurer);
  if (!text.shrinkToFit) return laid;
  for (int pass = 0; pass < kMostShrinkPasses; ++pass) {
    const double lineCount = static_cast<double>(laid.lines.size());
    const double need = lineCount * laid.step;
    const bool fits =
        need <= height + 0.5 && laid.widest <= width + 0.5 && (!text.wrap || laid.widestWord <= width + 0.5);
    if (fits || laid.size <= kSmallestSize) break;
    double widest = text.wrap ? std::max(laid.widest, laid.widestWord) : laid.widest;
    if (!(widest > 0)) widest = 0;
    double room = need >= 1 ? height / need : height;
    if (widest > 0) room = std::min(width / widest, room);
    // Height 90 for a need of 100 gives 0.9. A ratio of 0.99 becomes 0.97 so each pass makes
    // progress, and 0.5 limits overshoot, as smaller wrapped text may also need fewer lines.
    const double factor = clampNumber(room, 0.5, 0.97);
    laid = lay(text, std::max(factor * laid.size, kSmallestSize), width, measurer);
  }
  return laid;
}

std::vector<Placed> place(const Laid& laid, const ScreenText& text, const TextRect& rect) {
  const double block = static_cast<double>(laid.lines.size()) * laid.step;
  double top = 0;
  switch (text.vertical) {
    case ScreenText::Vertical::top:
      top = rect.y + rect.height;
      break;
    case ScreenText::Vertical::middle:
      // Height 100 from y 0 with a block of 60 gives 80; a taller block spills equally above and
      // below.
      top = rect.y + rect.height / 2 + block / 2;
      break;
    case ScreenText::Vertical::bottom:
      top = rect.y + block;
      break;
  }
  // Step 30, ascent 20 and descent 5 give 2.5, putting the first baseline 22.5 below the top.
  // Negative when the step is smaller than ascent plus descent.
  const double halfLeading = (laid.step - (laid.ascent + laid.descent)) / 2;
  std::vector<Placed> placed;
  placed.reserve(laid.lines.size());
  for (size_t i = 0; i < laid.lines.size(); ++i) {
    const double width = laid.lines[i].width;
    double x = rect.x;
    switch (text.align) {
      case ScreenText::Align::leading:
        break;
      case ScreenText::Align::center:
        x = rect.x + rect.width / 2 - width / 2;
        break;
      case ScreenText::Align::trailing:
        x = rect.x + rect.width - width;
        break;
    }
    // Counted from the unrounded top for each line, so rounding errors don't add up down the
    // block.
    const double baseline = top - static_cast<double>(i) * laid.step - halfLeading - laid.ascent;
    // std::round rounds halves away from zero, which keeps glyphs on the pixel grid either side.
    placed.push_back(Placed{i, std::round(x), std::round(baseline), width});
  }
  return placed;
}

}  // namespace tarvel::TextRenderer
