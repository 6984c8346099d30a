// Video play requests, their sound level clamp, trims with their normal form and fades, and the
// crop clamp applied when a layer is drawn.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "JsonText.hpp"
#include "model/Json.hpp"
#include "model/ScreenLook.hpp"
#include "model/ScreenVideoPlay.hpp"

namespace tarvel {
namespace {

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();

TEST(ScreenVideoPlay, SoundLevelIsClampedToMinusSixtyToZero) {
  // A level that is not a number reads as 0, the top of the range, and not as silence. "alongside"
  // accepts only a JSON boolean, so 1 reads as false.
  struct Case {
    const char* sound;
    double level;
    bool alongside;
  } cases[] = {
      {R"({"level":6})", 0, false},
      {R"({"level":-90})", -60, false},
      {R"({"level":"loud"})", 0, false},
      {R"({})", 0, false},
      {R"({"level":-12.5,"alongside":true})", -12.5, true},
      {R"({"level":-60,"alongside":1})", -60, false},
      {R"({"level":-0.0})", 0, false},
  };
  for (const auto& c : cases) {
    auto s = ScreenVideoSound::decode(J(c.sound));
    ASSERT_TRUE(s.has_value()) << c.sound;
    EXPECT_EQ(s->level, c.level) << c.sound;
    EXPECT_EQ(s->alongside, c.alongside) << c.sound;
  }
  // Every non-finite level goes to the quiet end, even positive infinity, which a plain clamp
  // would turn into 0.
  for (double level : {kNaN, kInf, -kInf}) EXPECT_EQ(clampSoundLevel(level), -60) << level;
  // Negative zero compares equal to zero, so the sign bit must be checked by itself.
  EXPECT_FALSE(std::signbit(clampSoundLevel(-0.0)));
}

TEST(ScreenVideoPlay, PlayReadsLenientlyAndASoundThatIsNotAnObjectIsAbsent) {
  EXPECT_EQ(ScreenVideoPlay::decode(J("{}")), (ScreenVideoPlay{"", false, std::nullopt}));
  auto p = ScreenVideoPlay::decode(J(R"({"token":"t1","paused":"yes","sound":"on"})"));
  EXPECT_EQ(p, (ScreenVideoPlay{"t1", false, std::nullopt}));
  // An empty sound object is a sound with default values, unlike the "on" above, which leaves the
  // sound absent. The last check shows that an absent sound is not written.
  auto q = ScreenVideoPlay::decode(J(R"({"token":"t1","paused":true,"sound":{}})"));
  EXPECT_EQ(q, (ScreenVideoPlay{"t1", true, ScreenVideoSound{}}));
  EXPECT_FALSE(ScreenVideoPlay::decode(J(R"("t1")")));
  EXPECT_EQ(ScreenVideoPlay::decode(q->encode()), q);
  EXPECT_EQ(p->encode(), J(R"({"token":"t1","paused":false})"));
}

TEST(ScreenVideoTrim, DecodedTrimsAreNormalised) {
  // The end is kept at least 0.1 after the start: 0.05 becomes 0.1, and an end of 3 with a start
  // of 4 becomes 4.1. That is spelled 4.0 + 0.1 because the comparison is exact. Fades are only
  // kept from going negative; a fade out of 10 on a 5.5 second trim stays.
  struct Case {
    const char* trim;
    ScreenVideoTrim expected;
  } cases[] = {
      {R"({"start":-2,"end":0.05})", {0, 0.1, 0, 0}},
      {R"({"start":4,"end":3})", {4, 4.0 + 0.1, 0, 0}},
      {R"({"fadeIn":-1,"fadeOut":2})", {0, std::nullopt, 0, 2}},
      {R"({})", {0, std::nullopt, 0, 0}},
      {R"({"start":"1","end":"5"})", {0, std::nullopt, 0, 0}},
      {R"({"start":1.5,"end":7,"fadeIn":0.5,"fadeOut":10})", {1.5, 7, 0.5, 10}},
  };
  for (const auto& c : cases) {
    auto t = ScreenVideoTrim::decode(J(c.trim));
    ASSERT_TRUE(t.has_value()) << c.trim;
    EXPECT_EQ(*t, c.expected) << c.trim;
  }
}

TEST(ScreenVideoTrim, NormalFormReplacesNonFiniteValues) {
  // The start must be cleaned before the end is measured against it. With {kInf, 3} the start
  // becomes 0 and the end stays 3; in the other order the end would be pushed up to infinity and
  // lost.
  struct Case {
    ScreenVideoTrim trim;
    ScreenVideoTrim expected;
  } cases[] = {
      {{kNaN, kNaN, kInf, -kInf}, {0, std::nullopt, 0, 0}},
      {{kInf, 3, kNaN, 1}, {0, 3, 0, 1}},
      {{-kInf, kInf, 1, 1}, {0, std::nullopt, 1, 1}},
      {{2, -kInf, 0, 0}, {2, std::nullopt, 0, 0}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.trim.normalized(), c.expected);
    // The in-place form and the copying form must agree, so each case runs through both.
    ScreenVideoTrim inPlace = c.trim;
    inPlace.normalize();
    EXPECT_EQ(inPlace, c.expected);
    EXPECT_EQ(inPlace.normalized(), inPlace);  // idempotent
  }
}

TEST(ScreenVideoTrim, FadeFactorTakesTheLowerOfBothRamps) {
  const ScreenVideoTrim both{0, std::nullopt, 2, 2};
  // With fades of 2 on a length of 10, position 1 gives 1 / 2 and position 9 gives (10 - 9) / 2.
  // In the overlapping case the ramps are 3 / 4 and (5 - 3) / 4, and the lower one counts.
  // Positions outside the length give 0 only when there is a fade, and a NaN position gives 1.
  struct Case {
    ScreenVideoTrim trim;
    double position;
    double length;
    double expected;
  } cases[] = {
      {both, 0, 10, 0},
      {both, 1, 10, 0.5},
      {both, 5, 10, 1},
      {both, 9, 10, 0.5},
      {both, 10, 10, 0},
      {both, 12, 10, 0},
      {both, -1, 10, 0},
      {both, 3, 0, 1},
      {both, 3, -5, 1},
      {both, kNaN, 10, 1},
      {both, 3, kInf, 1},
      {both, 3, kNaN, 1},
      {{0, std::nullopt, 4, 4}, 3, 5, 0.5},  // overlapping fades: the fade out is lower
      {{}, 0, 10, 1},
      {{}, 12, 10, 1},
  };
  for (const auto& c : cases)
    EXPECT_DOUBLE_EQ(c.trim.fadeFactor(c.position, c.length), c.expected)
        << "in " << c.trim.fadeIn << " out " << c.trim.fadeOut << " at " << c.position << " of " << c.length;
}

TEST(ScreenTransform, CropsAreCleanedThenSharedWithinTheRoom) {
  using Crops = ScreenTransform::Crops;
  auto crops = [](double l, double t, double r, double b) { return ScreenTransform{0, 0, 1, 0, l, t, r, b}; };
  // Each crop is first cleaned: negative and non-finite values become 0, and 0.8 is cut to 0.5.
  // Then the two crops of an axis must fit in 1 minus the visible minimum: 0.4 and 0.4 with 0.5
  // visible shrink to 0.25 each, while 0.3 and 0.1 already fit. The axes are handled separately. A
  // minimum of 1 or more, or NaN, leaves no room for a crop.
  struct Case {
    ScreenTransform transform;
    double minimumVisible;
    Crops expected;
  } cases[] = {
      {crops(0.4, 0, 0.4, 0), 0.5, {0.25, 0, 0.25, 0}},       {crops(0.8, 0, 0, 0), 0, {0.5, 0, 0, 0}},
      {crops(0.3, 0.1, 0.1, 0.1), 0.5, {0.3, 0.1, 0.1, 0.1}}, {crops(0.3, 0.4, 0.1, 0.4), 0.5, {0.3, 0.25, 0.1, 0.25}},
      {crops(0.1, 0.2, 0.3, 0.4), 1.2, {0, 0, 0, 0}},         {crops(0.1, 0.2, 0.3, 0.4), 1, {0, 0, 0, 0}},
      {crops(-0.2, kNaN, kInf, -kInf), 0, {0, 0, 0, 0}},      {crops(0.5, 0.5, 0.5, 0.5), 0, {0.5, 0.5, 0.5, 0.5}},
      {crops(0.5, 0.5, 0.5, 0.5), kNaN, {0, 0, 0, 0}},        {crops(0.5, 0, 0.5, 0), 0.2, {0.4, 0, 0.4, 0}},
  };
  for (const auto& c : cases) {
    Crops got = c.transform.clampedCrops(c.minimumVisible);
    EXPECT_DOUBLE_EQ(got.left, c.expected.left) << c.minimumVisible;
    EXPECT_DOUBLE_EQ(got.top, c.expected.top) << c.minimumVisible;
    EXPECT_DOUBLE_EQ(got.right, c.expected.right) << c.minimumVisible;
    EXPECT_DOUBLE_EQ(got.bottom, c.expected.bottom) << c.minimumVisible;
  }
}

}  // namespace
}  // namespace tarvel
