#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "render/TextLayout.hpp"

namespace tarvel {
namespace {

using TextRenderer::Laid;
using TextRenderer::Placed;
using TextRenderer::TextRect;

// Fake metrics: every character is half the size wide, ascent 0.8 and descent 0.2 of the size.
// Lines break greedily after spaces, and inside a word only when it is too long for a line.
// `fixedWidth`, when set, is every text's width whatever its size (a text that never shrinks).
class FakeMeasurer : public TextMeasurer {
 public:
  std::vector<double> laidSizes;  // one per lay: the size its metrics were asked at
  double fixedWidth = -1;

  Metrics metrics(double size) override {
    laidSizes.push_back(size);
    return {0.8 * size, 0.2 * size};
  }
  double width(std::string_view text, double size) override {
    if (fixedWidth >= 0) return fixedWidth;
    return 0.5 * size * static_cast<double>(text.size());
  }
  std::vector<std::string_view> breakLines(std::string_view line, double size, double width) override {
    std::vector<std::string_view> pieces;
    size_t start = 0;
    while (start < line.size()) {
      size_t end = start;
      size_t afterSpace = std::string_view::npos;
      while (end < line.size()) {
        const std::string_view candidate = TextRenderer::trimTrailingWhitespace(line.substr(start, end + 1 - start));
        if (end > start && this->width(candidate, size) > width) break;
        if (line[end] == ' ') afterSpace = end + 1;
        ++end;
      }
      if (end < line.size() && afterSpace != std::string_view::npos) end = afterSpace;
      pieces.push_back(line.substr(start, end - start));
      start = end;
    }
    return pieces;
  }
};

ScreenText textOf(std::vector<std::string> lines) {
  ScreenText text;
  text.lines = std::move(lines);
  return text;
}

std::vector<std::string> texts(const Laid& laid) {
  std::vector<std::string> out;
  for (const auto& line : laid.lines) out.push_back(line.text);
  return out;
}

TEST(TextLayout, LayKeepsEveryLineAndLeavesTrailingWhitespaceOutOfWidths) {
  FakeMeasurer m;
  ScreenText text = textOf({"Hello", "", "ab \t ", "  x"});
  text.lineHeight = 1.5;
  const Laid laid = TextRenderer::lay(text, 20, 1000, m);
  EXPECT_EQ(texts(laid), (std::vector<std::string>{"Hello", "", "ab", "  x"}));
  EXPECT_DOUBLE_EQ(laid.lines[0].width, 50);
  EXPECT_DOUBLE_EQ(laid.lines[1].width, 0);
  EXPECT_DOUBLE_EQ(laid.lines[2].width, 20);
  EXPECT_DOUBLE_EQ(laid.lines[3].width, 30);  // leading spaces stay
  EXPECT_DOUBLE_EQ(laid.widest, 50);
  EXPECT_DOUBLE_EQ(laid.widestWord, 0);
  EXPECT_DOUBLE_EQ(laid.size, 20);
  EXPECT_DOUBLE_EQ(laid.step, 30);
  EXPECT_DOUBLE_EQ(laid.ascent, 16);
  EXPECT_DOUBLE_EQ(laid.descent, 4);
}

TEST(TextLayout, WrappingBreaksLinesAndMeasuresTheWidestWord) {
  FakeMeasurer m;
  ScreenText text = textOf({"aa bbbb c", "", "dddddd"});
  text.wrap = true;
  // Size 10: 5 pixels a character, so a width of 25 holds five.
  const Laid laid = TextRenderer::lay(text, 10, 25, m);
  EXPECT_EQ(texts(laid), (std::vector<std::string>{"aa", "bbbb", "c", "", "ddddd", "d"}));
  EXPECT_DOUBLE_EQ(laid.widestWord, 30);  // "dddddd", though no line is wider than the box
  EXPECT_DOUBLE_EQ(laid.widest, 25);
}

TEST(TextLayout, WhitespaceSplitsWordsAndEndsOnlyAtTheEnd) {
  using TextRenderer::splitWords;
  using TextRenderer::trimTrailingWhitespace;
  EXPECT_EQ(splitWords("  one\ttwo\u00a0three\u2003 "), (std::vector<std::string_view>{"one", "two", "three"}));
  EXPECT_EQ(splitWords(" \n "), std::vector<std::string_view>{});
  EXPECT_EQ(trimTrailingWhitespace("a b \u3000\n"), "a b");
  EXPECT_EQ(trimTrailingWhitespace("   "), "");
  EXPECT_EQ(trimTrailingWhitespace("caf\u00e9"), "caf\u00e9");
}

TEST(TextLayout, OnlyAVisibleOutlineWithWidthStrokes) {
  struct Case {
    std::optional<ScreenTextOutline> outline;
    bool outlined;
  } cases[] = {
      {std::nullopt, false},
      {ScreenTextOutline{}, true},
      {ScreenTextOutline{{0, 0, 0, 1}, 0}, false},
      {ScreenTextOutline{{0, 0, 0, 0}, 0.04}, false},
  };
  for (const auto& c : cases) {
    FakeMeasurer m;
    ScreenText text = textOf({"a"});
    text.outline = c.outline;
    EXPECT_EQ(TextRenderer::lay(text, 10, 100, m).outlined, c.outlined);
  }
}

TEST(TextFit, SizeNeverGoesBelowFourEvenWithoutShrinking) {
  for (bool shrink : {false, true}) {
    FakeMeasurer m;
    ScreenText text = textOf({"ab"});
    text.size = 2;
    text.shrinkToFit = shrink;
    EXPECT_DOUBLE_EQ(TextRenderer::fit(text, 100, 100, m).size, 4);
    EXPECT_EQ(m.laidSizes.size(), 1u);
  }
}

TEST(TextFit, WithoutShrinkingTheTextOverflows) {
  FakeMeasurer m;
  ScreenText text = textOf({"much too wide for the box"});
  text.size = 100;
  text.shrinkToFit = false;
  const Laid laid = TextRenderer::fit(text, 50, 50, m);
  EXPECT_DOUBLE_EQ(laid.size, 100);
  EXPECT_GT(laid.widest, 50);
}

TEST(TextFit, EachPassScalesByTheMeasuredRoomWithinHalfAndNinetySevenHundredths) {
  struct Case {
    const char* name;
    std::vector<std::string> lines;
    double size, width, height;
    std::vector<double> sizes;  // the sizes laid out, in order
  } cases[] = {
      // 10 characters at size 20 are 100 wide: twice a 50-wide box, laid again at exactly half.
      {"twice as wide", {"aaaaaaaaaa"}, 20, 50, 1000, {20, 10}},
      // Three times as wide: half first (the floor), then the 2/3 still wanted.
      {"three times as wide", {"aaaaaaaaaa"}, 30, 50, 1000, {30, 15, 10}},
      // Two lines of step 1.2 × 100 need 240 of a 235 height: 235/240 is above the 0.97 cap.
      {"slightly too tall", {"a", "b"}, 100, 1000, 235, {100, 97}},
      // Within half a pixel counts as fitting.
      {"fits within half a pixel", {"aaaaaaaaaa"}, 20, 99.5, 1000, {20}},
  };
  for (const auto& c : cases) {
    FakeMeasurer m;
    ScreenText text = textOf(c.lines);
    text.size = c.size;
    TextRenderer::fit(text, c.width, c.height, m);
    ASSERT_GE(m.laidSizes.size(), c.sizes.size()) << c.name;
    for (size_t i = 0; i < c.sizes.size(); ++i)
      EXPECT_NEAR(m.laidSizes[i], c.sizes[i], 1e-9) << c.name << " pass " << i;
  }
}

TEST(TextFit, AWordWiderThanTheBoxShrinksWrappedText) {
  FakeMeasurer m;
  ScreenText text = textOf({"a bbbbbbbbbbbb c"});
  text.wrap = true;
  text.size = 10;  // the long word is 60 wide in a 40-wide box; its pieces fit the lines
  const Laid first = TextRenderer::lay(text, 10, 40, m);
  EXPECT_LE(first.widest, 40);
  const Laid laid = TextRenderer::fit(text, 40, 1000, m);
  EXPECT_LT(laid.size, 10);
  EXPECT_LE(laid.widestWord, 40.5);
}

TEST(TextFit, StopsAtSizeFour) {
  FakeMeasurer m;
  ScreenText text = textOf({std::string(200, 'a')});
  text.size = 64;
  const Laid laid = TextRenderer::fit(text, 50, 1000, m);
  EXPECT_DOUBLE_EQ(laid.size, 4);
  EXPECT_DOUBLE_EQ(m.laidSizes.back(), 4);
  EXPECT_EQ(std::count(m.laidSizes.begin(), m.laidSizes.end(), 4.0), 1);  // no pass after reaching 4
}

TEST(TextFit, GivesUpAfterEightyPasses) {
  FakeMeasurer m;
  m.fixedWidth = 51;  // never fits a 50-wide box, and each pass shrinks by 0.97 only
  ScreenText text = textOf({"a"});
  text.size = 1e6;
  const Laid laid = TextRenderer::fit(text, 50, 1e9, m);
  EXPECT_EQ(m.laidSizes.size(), 81u);  // the first lay and 80 passes
  EXPECT_GT(laid.size, 4);
}

TEST(TextPlace, VerticalAlignmentSetsTheFirstBaseline) {
  // Size 100, line height 1.2: step 120, ascent 80 + descent 20 = 100, half-leading 10.
  Laid laid;
  laid.lines = {{"a", 10}, {"b", 10}};
  laid.size = 100;
  laid.step = 120;
  laid.ascent = 80;
  laid.descent = 20;
  const TextRect rect{0, 100, 500, 600};  // bottom 100, top 700
  struct Case {
    ScreenText::Vertical vertical;
    double firstBaseline;
  } cases[] = {
      {ScreenText::Vertical::top, 700 - 10 - 80},
      {ScreenText::Vertical::middle, 400 + 120 - 10 - 80},
      {ScreenText::Vertical::bottom, 100 + 240 - 10 - 80},
  };
  for (const auto& c : cases) {
    ScreenText text = textOf({"a", "b"});
    text.vertical = c.vertical;
    const auto placed = TextRenderer::place(laid, text, rect);
    ASSERT_EQ(placed.size(), 2u);
    EXPECT_DOUBLE_EQ(placed[0].baseline, c.firstBaseline);
    EXPECT_DOUBLE_EQ(placed[1].baseline, c.firstBaseline - 120);
  }
}

TEST(TextPlace, HorizontalAlignmentRoundsHalvesAwayFromZero) {
  Laid laid;
  laid.lines = {{"a", 21}};
  laid.step = 10;
  laid.ascent = 7.5;
  laid.descent = 2.5;
  struct Case {
    ScreenText::Align align;
    TextRect rect;
    double x;
  } cases[] = {
      {ScreenText::Align::leading, {10.5, 0, 100, 20}, 11},
      {ScreenText::Align::center, {10, 0, 100, 20}, 50},    // 10 + 50 − 10.5 = 49.5
      {ScreenText::Align::trailing, {10, 0, 100, 20}, 89},  // 110 − 21
      {ScreenText::Align::center, {-40, 0, 20, 20}, -41},   // −30 − 10.5 = −40.5
  };
  for (const auto& c : cases) {
    ScreenText text = textOf({"a"});
    text.align = c.align;
    text.vertical = ScreenText::Vertical::middle;  // top = 10 + 5 = 15; baseline 15 − 0 − 7.5 = 7.5 → 8
    const auto placed = TextRenderer::place(laid, text, c.rect);
    ASSERT_EQ(placed.size(), 1u);
    EXPECT_DOUBLE_EQ(placed[0].x, c.x);
    EXPECT_DOUBLE_EQ(placed[0].baseline, 8);
    EXPECT_DOUBLE_EQ(placed[0].width, 21);
  }
}

}  // namespace
}  // namespace tarvel
