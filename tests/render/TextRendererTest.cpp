/*
 * These tests check font lookup, text measuring and drawing against real fonts, so Inter and
 * DejaVu Sans must be installed for the expected face names to come out. The drawing tests share
 * one path: plainText builds a text, drawn renders it onto a blank bitmap, and boundsOf or inkOf
 * reduces the pixels to a bounding box that is compared with positions worked out by hand. Where
 * glyph edges are involved the comparisons allow a pixel or a few, because antialiasing and side
 * bearings move them. Settings that a test leaves alone keep the ScreenText defaults, and several
 * expected numbers rest on those, such as the padding of 40.
 */
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "render/TextRenderer.hpp"

namespace tarvel {
namespace {

// Check empty() before using the other numbers. A default Bounds has width 0, but an empty one
// from boundsOf keeps its inverted start, so for a bitmap 400 wide width() gives -1 - 400 + 1 =
// -400.
struct Bounds {
  int left = 0, top = 0, right = -1, bottom = -1;  // inclusive pixel rows and columns; empty when right < left
  bool empty() const { return right < left; }
  int width() const { return right - left + 1; }
};

// Pixels whose test says yes, as their bounding box.
template <class Test>
Bounds boundsOf(const Bitmap& b, Test test) {
  // Starts inverted, so the first matching pixel replaces all four edges through min and max. With
  // no match right stays -1, below any left, and the result reads as empty.
  Bounds out{b.width, b.height, -1, -1};
  for (int y = 0; y < b.height; ++y)
    for (int x = 0; x < b.width; ++x) {
      // Rows follow each other without gaps, four bytes a pixel in the order blue, green, red,
      // alpha. The cast comes before the multiplication so that the index is computed in size_t
      // and not in int.
      const uint8_t* p = &b.bytes[(static_cast<size_t>(y) * b.width + x) * 4];
      if (!test(p[0], p[1], p[2], p[3])) continue;
      out.left = std::min(out.left, x), out.right = std::max(out.right, x);
      out.top = std::min(out.top, y), out.bottom = std::max(out.bottom, y);
    }
  return out;
}

// Any alpha above zero counts, so faint antialiased edges, shadows, outlines and boxes all widen
// the result, not just solid letters.
Bounds inkOf(const Bitmap& b) {
  return boundsOf(b, [](int, int, int, int a) { return a > 0; });
}

// The coordinates are not checked, and the pointer is into the bitmap's own bytes, so the bitmap
// must outlive it and keep its size.
const uint8_t* pixel(const Bitmap& b, int x, int y) {
  return &b.bytes[(static_cast<size_t>(y) * b.width + x) * 4];
}

// The shadow is turned off so that ink means glyphs unless a test adds something itself. Shrinking
// stays on by default, so tests that need an exact size either turn it off or choose a size that
// fits.
ScreenText plainText(std::vector<std::string> lines) {
  ScreenText text;
  text.lines = std::move(lines);
  text.shadow = false;
  text.font = "Inter";
  return text;
}

Bitmap drawn(const ScreenText& text, int width, int height) {
  Bitmap b = Bitmap::blank(width, height);
  TextRenderer::draw(text, b);
  return b;
}

// A missing name becomes a readable string, so a failed lookup shows up as a mismatch in the
// comparison instead of an exception.
std::string faceName(const FontChoice& font) {
  return TextRenderer::postScriptName(font).value_or("(none)");
}

// Weights go to the nearest hundred: 649 counts as 600 and 650 as 700. The values -50 and 1e300
// check that weights outside the range end at the first and last entries; 1e300 fits no integer
// type, so it has to be limited before any conversion. The manager's numbers are not evenly
// spaced: 549 gives 6 and 600 gives 8.
TEST(FontLookup, WeightTablesRoundHalvesUp) {
  struct Case {
    double weight;
    int manager;
    SystemWeight system;
  } cases[] = {
      {-50, 2, SystemWeight::ultraLight}, {0, 2, SystemWeight::ultraLight}, {149, 2, SystemWeight::ultraLight},
      {150, 3, SystemWeight::thin},       {400, 5, SystemWeight::regular},  {549, 6, SystemWeight::medium},
      {600, 8, SystemWeight::semibold},   {649, 8, SystemWeight::semibold}, {650, 9, SystemWeight::bold},
      {849, 10, SystemWeight::heavy},     {850, 11, SystemWeight::black},   {1000, 11, SystemWeight::black},
      {1e300, 11, SystemWeight::black},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(TextRenderer::fontManagerWeight(c.weight), c.manager) << c.weight;
    EXPECT_EQ(TextRenderer::systemWeight(c.weight), c.system) << c.weight;
  }
}

// Source and face are both checked because the system font is Inter too. "Inter" and "No Such
// Font" at weight 600 both end at Inter-SemiBold, and the source alone tells which step found it.
TEST(FontLookup, NameThenFamilyThenSystemFont) {
  struct Case {
    std::optional<std::string> font;
    double weight;
    FontChoice::Source source;
    const char* face;
  } cases[] = {
      // A face by full or PostScript name: the weight plays no part.
      {"Inter Semi Bold", 100, FontChoice::Source::named, "Inter-SemiBold"},
      {"inter semi bold", 900, FontChoice::Source::named, "Inter-SemiBold"},
      {"Inter-BlackItalic", 400, FontChoice::Source::named, "Inter-BlackItalic"},
      {"DejaVu Sans Bold", 100, FontChoice::Source::named, "DejaVuSans-Bold"},
      // A family at the weight of the table.
      {"Inter", 600, FontChoice::Source::family, "Inter-SemiBold"},
      {"Inter", 0, FontChoice::Source::family, "Inter-Thin"},
      {"Inter", 1000, FontChoice::Source::family, "Inter-Black"},
      {"Inter", 300, FontChoice::Source::family, "Inter-Light"},
      // Nothing by that name: fontconfig's substitutes do not count.
      {"No Such Font", 600, FontChoice::Source::system, "Inter-SemiBold"},
      {"sans-serif", 400, FontChoice::Source::system, "Inter-Regular"},
      {"", 400, FontChoice::Source::system, "Inter-Regular"},
      {std::nullopt, 649, FontChoice::Source::system, "Inter-SemiBold"},
      {std::nullopt, 650, FontChoice::Source::system, "Inter-Bold"},
      {std::nullopt, 100, FontChoice::Source::system, "Inter-Thin"},
      {std::nullopt, 200, FontChoice::Source::system, "Inter-ExtraLight"},
      {std::nullopt, 900, FontChoice::Source::system, "Inter-Black"},
  };
  for (const auto& c : cases) {
    ScreenText text;
    text.font = c.font;
    text.weight = c.weight;
    const FontChoice font = TextRenderer::font(text, 30);
    EXPECT_EQ(font.source, c.source) << c.font.value_or("(none)") << " " << c.weight;
    EXPECT_EQ(faceName(font), c.face) << c.font.value_or("(none)") << " " << c.weight;
  }
}

TEST(PangoMeasurer, LetterSpacingGoesBetweenLettersOnly) {
  ScreenText text = plainText({});
  // Built before the spacing is set, and expected to go on measuring without it. If it followed
  // later changes to the text, both measurers would agree and the difference below would be 0
  // instead of 20.
  PangoTextMeasurer plain(text);
  text.letterSpacing = 0.1;
  PangoTextMeasurer tracked(text);
  // 0.1 at size 50 is 5 pixels between letters: four gaps in "Hello", none in "H".
  EXPECT_NEAR(tracked.width("Hello", 50) - plain.width("Hello", 50), 20, 0.05);
  EXPECT_NEAR(tracked.width("H", 50), plain.width("H", 50), 0.05);
  // Combining marks do not take spacing of their own: two letters, one gap.
  EXPECT_NEAR(tracked.width("e\u0301e", 50) - plain.width("e\u0301e", 50), 5, 0.05);
}

TEST(PangoMeasurer, TabularFiguresHaveEqualWidths) {
  ScreenText text = plainText({});
  PangoTextMeasurer proportional(text);
  // Shows first that the font's ordinary digits differ in width. Without this, the tabular check
  // would also pass for a font whose figures are all equal anyway.
  EXPECT_GT(std::abs(proportional.width("1111", 40) - proportional.width("8888", 40)), 1);
  text.tabular = true;
  PangoTextMeasurer tabular(text);
  EXPECT_NEAR(tabular.width("1111", 40), tabular.width("8888", 40), 0.01);
}

TEST(PangoMeasurer, WidthsScaleWithSizeBeyondTheLaidOutLimit) {
  // The text is a temporary that is gone after this statement, so the measurer has to work without
  // referring back to it.
  PangoTextMeasurer m(plainText({}));
  const double at1000 = m.width("Wide text", 1000);
  EXPECT_NEAR(m.width("Wide text", 1e6), at1000 * 1000, at1000 * 1000 * 1e-3);
  // The tolerance is the same 0.1 percent as for the width: a thousandth of 1000 ascents is one
  // ascent.
  EXPECT_NEAR(m.metrics(1e6).ascent, m.metrics(1000).ascent * 1000, m.metrics(1000).ascent);
}

TEST(PangoMeasurer, LinesOnTheirOwnIgnoreHardBreaksAndWrappedLinesSplitAtThem) {
  ScreenText text = plainText({"one\ntwo"});
  PangoTextMeasurer m(text);
  // The hard break adds no width of its own when a line is measured alone.
  EXPECT_NEAR(m.width("one\ntwo", 40), m.width("onetwo", 40), 0.01);
  const TextRenderer::Laid single = TextRenderer::lay(text, 40, 1000);
  EXPECT_EQ(single.lines.size(), 1u);
  text.wrap = true;
  // A width of 1000 has ample room for both words at size 40, so the second line can come from the
  // hard break alone.
  const TextRenderer::Laid wrapped = TextRenderer::lay(text, 40, 1000);
  ASSERT_EQ(wrapped.lines.size(), 2u);
  EXPECT_EQ(wrapped.lines[0].text, "one");
  EXPECT_EQ(wrapped.lines[1].text, "two");
}

TEST(PangoMeasurer, WrappedLinesFitAndDropTheirTrailingSpaces) {
  ScreenText text = plainText({"the quick brown fox jumps over the lazy dog"});
  text.wrap = true;
  const TextRenderer::Laid laid = TextRenderer::lay(text, 40, 200);
  ASSERT_GT(laid.lines.size(), 2u);
  PangoTextMeasurer m(text);
  for (const auto& line : laid.lines) {
    EXPECT_LE(line.width, 200) << line.text;
    EXPECT_FALSE(line.text.empty() || line.text.back() == ' ') << "[" << line.text << "]";
    // The stored width must be that of the trimmed text, so measuring the line again gives the
    // same number; a trailing space still counted would show here.
    EXPECT_NEAR(line.width, m.width(line.text, 40), 1e-9);
  }
  EXPECT_GT(laid.widestWord, 0);
  // Holds because no word here is too long for a line: each lies whole within some line, which is
  // then at least as wide. A word that has to be broken can exceed the widest line.
  EXPECT_LE(laid.widestWord, laid.widest);
}

TEST(PangoMeasurer, FitShrinksAHugeSizeIntoTheBox) {
  ScreenText text = plainText({"Enormous"});
  // A pass can at most halve the size, so 17 passes bring 1e7 down to about 76, well within the
  // limit of 80 passes. The final check for more than 4 shows that fitting ended because the text
  // fits, not at the smallest size.
  text.size = 1e7;
  const TextRenderer::Laid laid = TextRenderer::fit(text, 300, 100);
  EXPECT_LE(laid.widest, 300.5);
  EXPECT_LE(laid.step, 100.5);
  EXPECT_GT(laid.size, 4);
}

TEST(TextDraw, InkStaysInsideTheContentBox) {
  ScreenText text = plainText({"Typography", "jumps"});
  text.padding = 30;
  const Bitmap b = drawn(text, 400, 240);
  const Bounds ink = inkOf(b);
  ASSERT_FALSE(ink.empty());
  // Antialiased edges and side bearings may step a pixel or two over the typographic box.
  EXPECT_GE(ink.left, 30 - 2);
  // Bounds are inclusive, so the content box ends at column 369 (400 - 30 - 1), and the same two
  // pixels of slack as on the left give 371. The bottom works alike: row 209 plus 2.
  EXPECT_LE(ink.right, 400 - 30 + 1);
  EXPECT_GE(ink.top, 30 - 2);
  EXPECT_LE(ink.bottom, 240 - 30 + 1);
  EXPECT_GT(ink.width(), 300);  // shrunk to the width, not far below it
}

// With the default padding of 40, the content box runs from 40 to 360 across, with its centre at
// 200, and from 40 to 260 down in the 300-tall bitmap. Size 40 fits without shrinking, so only the
// alignment moves the ink.
TEST(TextDraw, AlignmentOrdersTheInk) {
  const ScreenText::Align aligns[] = {ScreenText::Align::leading, ScreenText::Align::center,
                                      ScreenText::Align::trailing};
  std::vector<Bounds> across;
  for (auto align : aligns) {
    ScreenText text = plainText({"Mid"});
    text.size = 40;
    text.align = align;
    across.push_back(inkOf(drawn(text, 400, 200)));
    ASSERT_FALSE(across.back().empty());
  }
  EXPECT_LE(std::abs(across[0].left - 40), 4);
  EXPECT_LE(std::abs((across[1].left + across[1].right) / 2 - 200), 4);
  EXPECT_LE(std::abs(across[2].right - 360), 4);

  const ScreenText::Vertical verticals[] = {ScreenText::Vertical::top, ScreenText::Vertical::middle,
                                            ScreenText::Vertical::bottom};
  std::vector<Bounds> down;
  for (auto vertical : verticals) {
    ScreenText text = plainText({"Mid"});
    text.size = 40;
    text.vertical = vertical;
    down.push_back(inkOf(drawn(text, 400, 300)));
  }
  EXPECT_LT(down[0].top, down[1].top);
  EXPECT_LT(down[1].top, down[2].top);
  EXPECT_GE(down[0].top, 40);
  EXPECT_LE(down[2].bottom, 260);
}

TEST(TextDraw, ShadowFallsBelowTheLetters) {
  ScreenText text = plainText({"Shade"});
  text.size = 60;
  // Keeps the size at exactly 60, on which the shadow's offset depends: 0.1 × 60 = 6.
  text.shrinkToFit = false;
  const Bounds letters = inkOf(drawn(text, 400, 200));
  text.shadow = true;
  text.shadowStyle = ScreenTextShadow{{0, 0, 0, 1}, 0, 0.1};  // sharp black, 6 pixels down
  const Bitmap b = drawn(text, 400, 200);
  const Bounds all = inkOf(b);
  ASSERT_FALSE(letters.empty());
  EXPECT_EQ(all.top, letters.top);  // nothing above the letters
  EXPECT_EQ(all.left, letters.left);
  EXPECT_NEAR(all.bottom - letters.bottom, 6, 1);
  // Below the letters' lowest row the shadow is opaque black somewhere, and never lighter.
  bool sawShadow = false;
  for (int y = letters.bottom + 1; y <= all.bottom; ++y)
    for (int x = all.left; x <= all.right; ++x) {
      const uint8_t* p = pixel(b, x, y);
      // The letters are white, so any of their color reaching these rows would make a channel
      // nonzero.
      EXPECT_EQ(p[0] | p[1] | p[2], 0);
      sawShadow = sawShadow || p[3] == 255;
    }
  EXPECT_TRUE(sawShadow);

  // The drop of 6 pixels still applies, so the blur has to reach more than 6 pixels up before it
  // shows above the letters.
  text.shadowStyle->blur = 0.2;  // a blurred shadow spreads above and below
  const Bounds blurred = inkOf(drawn(text, 400, 200));
  EXPECT_LT(blurred.top, letters.top);
  EXPECT_GT(blurred.bottom, all.bottom);
}

TEST(TextDraw, OutlineWidensTheInk) {
  ScreenText text = plainText({"Edge"});
  text.size = 50;
  text.shrinkToFit = false;
  const Bounds bare = inkOf(drawn(text, 400, 200));
  // The stroke is centred on the glyph's edge and its inner half is covered by the letters, so the
  // ink grows by 0.1 × 50 = 5 on each side.
  text.outline = ScreenTextOutline{{1, 0, 0, 1}, 0.1};  // a 10-pixel stroke: 5 outside the glyphs
  const Bitmap b = drawn(text, 400, 200);
  const Bounds outlined = inkOf(b);
  EXPECT_NEAR(bare.left - outlined.left, 5, 1.5);
  EXPECT_NEAR(outlined.right - bare.right, 5, 1.5);
  EXPECT_NEAR(bare.top - outlined.top, 5, 1.5);
  // The letters are drawn over their outline: white inside, red around.
  const Bounds white =
      boundsOf(b, [](int bl, int g, int r, int a) { return a == 255 && r > 250 && g > 250 && bl > 250; });
  const Bounds red = boundsOf(b, [](int bl, int g, int r, int a) { return a == 255 && r > 250 && g < 5 && bl < 5; });
  EXPECT_FALSE(white.empty());
  EXPECT_LE(red.left, outlined.left + 1);
  // Both color tests accept nearly pure, opaque pixels and pass over blended edges. The solid
  // areas should start about 5 pixels apart, and asking for more than 3 leaves room for those
  // edges.
  EXPECT_LT(red.left, white.left - 3);
}

TEST(TextDraw, BoxLiesBehindTheLines) {
  ScreenText text = plainText({"Box"});
  text.size = 40;
  text.shrinkToFit = false;
  text.box = ScreenColor{0, 0, 1, 1};
  text.boxPadding = 10;
  text.boxCorner = 0;
  const Bitmap b = drawn(text, 300, 200);
  const Bounds box = boundsOf(b, [](int bl, int g, int r, int a) { return a == 255 && bl > 250 && r < 5 && g < 5; });
  const Bounds white =
      boundsOf(b, [](int bl, int g, int r, int a) { return a == 255 && r > 250 && g > 250 && bl > 250; });
  ASSERT_FALSE(box.empty());
  ASSERT_FALSE(white.empty());
  // The box holds the letters with room to spare, and the letters show over it.
  EXPECT_LT(box.left, white.left - 5);
  EXPECT_GT(box.right, white.right + 5);
  EXPECT_LT(box.top, white.top);
  EXPECT_GT(box.bottom, white.bottom);
  // Ink counts the faintest alpha while box counts solid blue, so equal left edges mean that the
  // box begins on a whole pixel with no soft fringe.
  EXPECT_EQ(inkOf(b).left, box.left);
  // The line box is ascent + descent tall, grown by 10 above and below.
  PangoTextMeasurer m(text);
  const auto metrics = m.metrics(40);
  EXPECT_NEAR(box.bottom - box.top + 1, metrics.ascent + metrics.descent + 20, 1.5);
}

TEST(TextDraw, RoundedBoxCornersStayClear) {
  ScreenText text = plainText({"Round"});
  text.size = 40;
  text.shrinkToFit = false;
  text.box = ScreenColor{0, 0, 1, 1};
  text.boxCorner = 14;
  const Bitmap b = drawn(text, 300, 200);
  const Bounds box = inkOf(b);
  ASSERT_FALSE(box.empty());
  // Taking the radius as 14 pixels, the centre of the corner pixel lies about 13.5 × √2 ≈ 19 from
  // the centre of the arc, well outside it, so not even antialiasing touches it.
  EXPECT_EQ(pixel(b, box.left, box.top)[3], 0);
  EXPECT_EQ(pixel(b, box.right, box.bottom)[3], 0);
  EXPECT_EQ(pixel(b, box.left, (box.top + box.bottom) / 2)[3], 255);
}

// The box and shadow are switched on so that drawing either for an empty text would leave ink. In
// the last two cases the padding takes 80 pixels, leaving 8 - 80 = -72 across and 10 - 80 = -70
// down.
TEST(TextDraw, NothingIsDrawnWhenThereIsNothingToShowOrNoRoom) {
  struct Case {
    const char* name;
    std::vector<std::string> lines;
    int width, height;
  } cases[] = {
      {"empty lines give no box", {"", ""}, 200, 100},
      {"whitespace gives no box", {"   "}, 200, 100},
      {"no lines", {}, 200, 100},
      {"8 wide with padding 40", {"Hello"}, 8, 100},
      {"10 tall with padding 40", {"Hello"}, 200, 10},
  };
  for (const auto& c : cases) {
    ScreenText text = plainText(c.lines);
    text.box = ScreenColor{1, 0, 0, 1};
    text.shadow = true;
    EXPECT_TRUE(inkOf(drawn(text, c.width, c.height)).empty()) << c.name;
  }
}

TEST(TextDraw, DrawsOverWhatTheBitmapHolds) {
  Bitmap b = Bitmap::blank(200, 100);
  for (size_t i = 0; i < b.bytes.size(); i += 4) b.bytes[i] = 255, b.bytes[i + 3] = 255;  // opaque blue
  ScreenText text = plainText({"Hi"});
  text.color = ScreenColor{1, 1, 1, 0.5};
  TextRenderer::draw(text, b);
  // Pixel (2, 2) lies inside the padding, away from the text, so it must still hold the blue it
  // was filled with.
  EXPECT_EQ(std::vector<uint8_t>(pixel(b, 2, 2), pixel(b, 2, 2) + 4), (std::vector<uint8_t>{255, 0, 0, 255}));
  // Half-transparent white over blue: premultiplied, never more than alpha.
  bool mixed = false;
  // The break below leaves just the inner loop; testing mixed here ends the search after the first
  // pixel found.
  for (int y = 0; y < b.height && !mixed; ++y)
    for (int x = 0; x < b.width; ++x) {
      const uint8_t* p = pixel(b, x, y);
      if (p[2] > 120) {
        mixed = true;
        // Half of white's 255 over blue's red of 0 gives about 128, while blue stays 255 because
        // both layers have it in full.
        EXPECT_NEAR(p[2], 128, 2);
        EXPECT_EQ(p[0], 255);
        break;
      }
    }
  EXPECT_TRUE(mixed);
}

TEST(TextDraw, ThreadsDrawAlikeAtTheSameTime) {
  ScreenText text = plainText({"Same on", "every thread"});
  text.shadow = true;
  text.outline = ScreenTextOutline{};
  const Bitmap expected = drawn(text, 320, 180);
  // Sized before the threads start, so each writes its own element and the vector never moves
  // while they run. The text is shared, but drawn takes it as const.
  std::vector<Bitmap> results(4);
  std::vector<std::thread> threads;
  for (auto& r : results) threads.emplace_back([&] { r = drawn(text, 320, 180); });
  // All threads must be joined before the results are read, and before the thread objects are
  // destroyed, which would otherwise end the program.
  for (auto& t : threads) t.join();
  for (const auto& r : results) EXPECT_TRUE(r == expected);
}

TEST(TextDraw, HugeTextWithoutShrinkingDrawsWithoutHarm) {
  ScreenText text = plainText({"Huge"});
  text.size = 1e6;
  // The default padding of 40 would leave no room in 64 pixels (64 - 80 = -16), and nothing would
  // be drawn at all. The test asks that drawing returns and leaves the bitmap's size alone, not
  // for particular pixels.
  text.padding = 0;
  text.shrinkToFit = false;
  text.shadow = true;
  text.outline = ScreenTextOutline{};
  const Bitmap b = drawn(text, 64, 64);
  EXPECT_EQ(b.bytes.size(), 64u * 64u * 4u);
}

}  // namespace
}  // namespace tarvel
