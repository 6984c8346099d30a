// Text style reading and clamps, colour steps, layer windows, countdown specifications and texts,
// and the duration format they use.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "JsonText.hpp"
#include "model/Json.hpp"
#include "model/ScreenLiveText.hpp"
#include "model/ScreenText.hpp"

namespace tarvel {
namespace {

// EXPECT is used because the ASSERT macros return without a value and cannot stand in a function
// that returns one. After a refused decode the test goes on with the default style instead of
// reading an empty optional.
ScreenText text(std::string_view json) {
  auto t = ScreenText::decode(J(json));
  EXPECT_TRUE(t.has_value()) << json;
  return t.value_or(ScreenText{});
}

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();

TEST(ScreenText, EmptyObjectHasTheDocumentedStyle) {
  ScreenText t = text("{}");
  EXPECT_TRUE(t.lines.empty());
  EXPECT_FALSE(t.font.has_value());
  EXPECT_EQ(t.size, 64);
  EXPECT_EQ(t.weight, 600);
  EXPECT_EQ(t.color, (ScreenColor{1, 1, 1, 1}));
  EXPECT_EQ(t.align, ScreenText::Align::center);
  EXPECT_EQ(t.vertical, ScreenText::Vertical::middle);
  EXPECT_EQ(t.padding, 40);
  EXPECT_TRUE(t.shadow);
  EXPECT_FALSE(t.box.has_value());
  EXPECT_EQ(t.lineHeight, 1.2);
  EXPECT_FALSE(t.wrap);
  EXPECT_TRUE(t.shrinkToFit);
  EXPECT_FALSE(t.live);
  EXPECT_FALSE(t.steps.has_value());
  // The defaults live in two places, the decoder's fallbacks and the struct's own initial values.
  // This line ties them together, so changing one means changing the other.
  EXPECT_EQ(t, ScreenText{});
  EXPECT_FALSE(t.encode().contains("steps"));
}

TEST(ScreenText, ValuesWithARangeAreClampedWhenRead) {
  // Clamping applies to some members only: lineHeight 0.2 rises to 0.5, outline width 2 falls to
  // 0.5 and shadow distance 3 falls to 1, but size -5 stays. "right" names no alignment and gives
  // center. The 1 among the lines empties the whole list.
  ScreenText t = text(R"({"lineHeight":0.2,"size":-5,"align":"right","vertical":"top","lines":["a",1],
      "outline":{"width":2},"shadowStyle":{"blur":-1,"distance":3}})");
  EXPECT_EQ(t.lineHeight, 0.5);
  EXPECT_EQ(t.size, -5);
  EXPECT_EQ(t.align, ScreenText::Align::center);
  EXPECT_EQ(t.vertical, ScreenText::Vertical::top);
  EXPECT_TRUE(t.lines.empty());
  EXPECT_EQ(t.outline, (ScreenTextOutline{{0, 0, 0, 1}, 0.5}));
  EXPECT_EQ(t.shadowStyle, (ScreenTextShadow{{0, 0, 0, 0.75}, 0, 1}));
  EXPECT_EQ(text(R"({"outline":{"width":-1}})").outline->width, 0);
  EXPECT_EQ(text(R"({"shadowStyle":{}})").shadowStyle, ScreenTextShadow{});
  EXPECT_EQ(text(R"({"align":"trailing","vertical":7})").align, ScreenText::Align::trailing);
  EXPECT_EQ(text(R"({"vertical":7})").vertical, ScreenText::Vertical::middle);
}

TEST(ScreenText, StepsAreStrictAndAnEmptyListIsAbsent) {
  // A list that is empty, or becomes empty because no entry has a usable "at", turns into an
  // absent value. That leaves one form for "no steps".
  EXPECT_FALSE(text(R"({"steps":[]})").steps.has_value());
  EXPECT_FALSE(text(R"({"steps":[{"color":{}},{"color":{"r":1}}]})").steps.has_value());
  EXPECT_FALSE(text(R"({"steps":{"at":1,"color":{}}})").steps.has_value());
  // Only the second entry survives: the first has no colour, the third gives its moment as text
  // and the fourth gives its colour as text. Its {} reads as opaque black.
  auto steps = text(R"({"steps":[{"at":1},{"at":2,"color":{}},{"at":"3","color":{}},{"at":4,"color":"red"}]})").steps;
  ASSERT_TRUE(steps.has_value());
  EXPECT_EQ(*steps, (std::vector<ScreenTextStep>{{2, {0, 0, 0, 1}}}));
}

TEST(ScreenText, ColourJumpsAtTheLatestStepNotAfterTheMoment) {
  const ScreenColor white{1, 1, 1, 1}, red{1, 0, 0, 1}, blue{0, 0, 1, 1}, green{0, 1, 0, 1};
  ScreenText t;
  // The steps are deliberately out of order and two share the moment 100. The greatest moment not
  // after the asked one wins, and on a tie the entry listed first, so red beats green. Before 50
  // the text's own colour, white by default, applies; NaN also ends there.
  t.steps = {{100, red}, {50, blue}, {100, green}};
  struct Case {
    double at;
    ScreenColor expected;
  } cases[] = {{0, white}, {49.999, white}, {50, blue}, {99.999, blue}, {100, red}, {1e9, red}, {kNaN, white}};
  for (const auto& c : cases) EXPECT_EQ(t.colorAt(c.at), c.expected) << c.at;
  t.steps.reset();
  EXPECT_EQ(t.colorAt(1e9), white);
}

TEST(ScreenText, WhatIsWrittenReadsBackEqual) {
  // The values differ from the defaults checked above, so a member lost in writing shows up: a
  // forgotten size would come back as 64 and not 48.
  ScreenText t = text(R"({"lines":["One","Two"],"font":"DejaVu Sans","size":48,"weight":400,
      "color":{"r":0.5},"align":"leading","vertical":"bottom","padding":10,"shadow":false,"box":{"a":0.5},
      "lineHeight":1,"wrap":true,"shrinkToFit":false,"live":true,"overColor":{"r":1},
      "outline":{"color":{"g":1},"width":0.1},"letterSpacing":2,"shadowStyle":{"blur":0.5,"distance":0.1},
      "boxPadding":4,"boxCorner":8,"tabular":true,"steps":[{"at":10,"color":{"b":1}}]})");
  auto written = dumpCompact(t.encode());
  ASSERT_TRUE(written.has_value());
  EXPECT_EQ(ScreenText::decode(J(*written)), t);
  EXPECT_NE(t, ScreenText{});
}

TEST(ScreenWindow, FadeIsNeverNegativeAndMomentsAreOptional) {
  EXPECT_EQ(ScreenWindow::decode(J(R"({"fade":-3,"from":"soon"})")), ScreenWindow{});
  // The fade is written even when it is 0, while the two moments are left out when they are not
  // set.
  EXPECT_EQ(ScreenWindow{}.encode(), J(R"({"fade":0})"));
}

TEST(ScreenWindow, OpacityRisesAfterFromAndFallsAfterUntil) {
  // The fade starts at each moment and does not end there: with {10, 20, 4} the layer is at (12 -
  // 10) / 4 = 0.5 at 12 and is gone only at 24. With no fade, `from` is included and `until` is
  // not. In {10, 12, 4} the moment 14 has finished rising but is halfway through falling, giving
  // 0.5.
  struct Case {
    ScreenWindow window;
    double at;
    double expected;
  } cases[] = {
      {{10, 20, 4}, 9.99, 0},
      {{10, 20, 4}, 10, 0},
      {{10, 20, 4}, 12, 0.5},
      {{10, 20, 4}, 14, 1},
      {{10, 20, 4}, 20, 1},
      {{10, 20, 4}, 22, 0.5},
      {{10, 20, 4}, 24, 0},
      {{10, 20, 4}, 30, 0},
      {{10, 20, 0}, 9.99, 0},
      {{10, 20, 0}, 10, 1},
      {{10, 20, 0}, 19.99, 1},
      {{10, 20, 0}, 20, 0},
      {{10, 12, 4}, 11, 0.25},
      {{10, 12, 4}, 14, 0.5},
      {{std::nullopt, 5, 2}, 4, 1},
      {{std::nullopt, 5, 2}, 6, 0.5},
      {{std::nullopt, 5, 2}, 7, 0},
      {{std::nullopt, 5, 2}, 100, 0},
      {{}, -1e12, 1},
      {{10, std::nullopt, 0}, kNaN, 0},
  };
  for (const auto& c : cases)
    EXPECT_DOUBLE_EQ(c.window.opacity(c.at), c.expected)
        << "from " << c.window.from.value_or(-1) << " until " << c.window.until.value_or(-1) << " fade "
        << c.window.fade << " at " << c.at;
}

TEST(Countdown, ArgumentsReadAsAMomentAndAPastRule) {
  // The first part must be a number from end to end, so "1800000000s" fails, as do values out of
  // range such as 1e12. Later parts are key and value in any capitals, and the last one that is
  // understood wins: "past=blank,past=sideways" stays blank. Parts that make no sense are skipped
  // and do not spoil the moment.
  struct Case {
    std::optional<std::string_view> argument;
    std::optional<CountdownTarget> expected;
  } cases[] = {
      {"1800000000", CountdownTarget{1.8e9, CountdownPast::zero}},
      {" 1800000000 , past = Over ", CountdownTarget{1.8e9, CountdownPast::over}},
      {"1800000000,past=blank,past=sideways", CountdownTarget{1.8e9, CountdownPast::blank}},
      {"1800000000,past=blank,PAST=zero", CountdownTarget{1.8e9, CountdownPast::zero}},
      {"1800000000,past=later", CountdownTarget{1.8e9, CountdownPast::zero}},
      {"1800000000,,past=over,", CountdownTarget{1.8e9, CountdownPast::over}},
      {"1800000000,past==over", CountdownTarget{1.8e9, CountdownPast::zero}},
      {"1800000000,past,over", CountdownTarget{1.8e9, CountdownPast::zero}},
      {"\t1.8e9\t", CountdownTarget{1.8e9, CountdownPast::zero}},
      // Any Unicode space separator is trimmed, as the senders trim.
      {"\u00A01800000000\u3000,\u00A0past=over", CountdownTarget{1.8e9, CountdownPast::over}},
      {"-1e11", CountdownTarget{-1e11, CountdownPast::zero}},
      {"1e12", std::nullopt},
      {"abc", std::nullopt},
      {"", std::nullopt},
      {std::nullopt, std::nullopt},
      {",,", std::nullopt},
      {"1800000000s", std::nullopt},
      {"inf", std::nullopt},
      {"nan", std::nullopt},
      {"1e400", std::nullopt},
      {"18 00", std::nullopt},
  };
  for (const auto& c : cases)
    EXPECT_EQ(parseCountdownTarget(c.argument), c.expected) << (c.argument ? *c.argument : "(absent)");
}

TEST(Countdown, TimeLeftRoundsUpAndTimePastRoundsDown) {
  using P = CountdownPast;
  // Time left rounds up, so 75.2 shows 1:16, and time past rounds down, so -75.2 shows +1:15. The
  // flag is true only while counting past the moment. Exactly 0 is not yet past for `over`, but
  // `blank` is already empty there.
  struct Case {
    P past;
    double left;
    CountdownText expected;
  } cases[] = {
      {P::zero, 75.2, {"1:16", false}},  {P::over, 3600, {"1:00:00", false}}, {P::blank, 400000, {"99:59:59", false}},
      {P::zero, 0.2, {"0:01", false}},   {P::zero, -75.2, {"0:00", false}},   {P::blank, -75.2, {"", false}},
      {P::over, -75.2, {"+1:15", true}}, {P::over, -0.5, {"+0:00", true}},    {P::zero, 0, {"0:00", false}},
      {P::over, 0, {"0:00", false}},     {P::blank, 0, {"", false}},          {P::over, kNaN, {"0:00", false}},
  };
  for (const auto& c : cases)
    EXPECT_EQ(countdownText(c.past, c.left), c.expected) << static_cast<int>(c.past) << " " << c.left;
}

TEST(Countdown, DurationsAreWholeSecondsRoundedUpWithinBounds) {
  // Rounding up comes before the split into hours, so 3599.5 becomes 3600 and shows 1:00:00. The
  // ceiling is 99 hours, 59 minutes and 59 seconds, which is 359999. A huge finite value such as
  // 1e300 is held to it, so it must be bounded before any conversion to an integer, while infinity
  // and NaN show 0:00.
  struct Case {
    double seconds;
    const char* expected;
  } cases[] = {{0, "0:00"},          {59.2, "1:00"},         {3599.5, "1:00:00"}, {3599, "59:59"}, {400000, "99:59:59"},
               {359999, "99:59:59"}, {359998.5, "99:59:59"}, {-5, "0:00"},        {-0.5, "0:00"},  {kNaN, "0:00"},
               {kInf, "0:00"},       {36000, "10:00:00"},    {1e300, "99:59:59"}};
  for (const auto& c : cases) EXPECT_EQ(ScreenLiveText::formatDuration(c.seconds), c.expected) << c.seconds;
}

}  // namespace
}  // namespace tarvel
