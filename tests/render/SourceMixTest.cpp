/*
 * Checks how SourceMix turns the looks applied to one screen source into weighted entries for a
 * given time. A test calls apply with a look and a moment, then asks entries for a later moment;
 * outgoing entries come first and the current one last. Layers that count as the same between two
 * looks keep their start moment and are eased in place, while the others crossfade through the
 * entry weights. The clock is passed in as a number, so nothing here waits or depends on real
 * time.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "render/SourceMix.hpp"

namespace tarvel {
namespace {

// Near this value a double moves in steps of 2^-22 s, so offsets such as 0.5 or 2.5 are exact and
// their weights can be compared with ==. Offsets such as 0.99 are rounded, and those tests need a
// tolerance.
constexpr double kT0 = 1'700'000'000.0;

ScreenLayer colorLayer(std::string id, ScreenColor color, std::string canvas = "main") {
  ScreenLayer layer;
  layer.id = std::move(id);
  layer.canvas = std::move(canvas);
  layer.media = ScreenMedia::solidColor(color.r, color.g, color.b, color.a);
  return layer;
}

ScreenLayer assetLayer(std::string id, ScreenMedia::Kind kind, std::string asset) {
  ScreenLayer layer;
  layer.id = std::move(id);
  layer.canvas = "main";
  layer.media.kind = kind;
  layer.media.asset = std::move(asset);
  return layer;
}

ScreenLayer textLayer(std::string id, std::vector<std::string> lines) {
  ScreenText text;
  text.lines = std::move(lines);
  ScreenLayer layer;
  layer.id = std::move(id);
  layer.canvas = "main";
  layer.media = ScreenMedia::textMedia(text);
  return layer;
}

// The fade is in the same unit as the moments given to apply; 0 makes the look replace the old one
// at once.
ScreenLook lookOf(std::vector<ScreenLayer> layers, double fade) {
  ScreenLook look;
  look.fade = fade;
  look.layers = std::move(layers);
  return look;
}

// Keeps the order of the entries, so an expected list reads outgoing first, current last.
std::vector<double> weights(const std::vector<ResolvedEntry>& entries) {
  std::vector<double> result;
  for (const auto& e : entries) result.push_back(e.weight);
  return result;
}

// Before any apply there is no entry at all, unlike the first look with a fade, which gets an
// empty outgoing entry to fade from.
TEST(SourceMixTest, NewMixYieldsNothing) {
  SourceMix mix(ScreenSource::lights);
  EXPECT_TRUE(mix.entries(kT0).empty());
  EXPECT_TRUE(mix.assetsInUse().empty());
}

// Layer "a" is in both looks and keeps kT0 as its start, while "c" is new and starts at kT0 + 5.
// With a fade of 0 nothing is left to ease, so the new blue shows in full at the very moment of
// the apply.
TEST(SourceMixTest, LookWithoutFadeReplacesAtOnceAndCarriedLayerKeepsItsMoment) {
  SourceMix mix(ScreenSource::content);
  mix.apply(lookOf({colorLayer("a", {1, 0, 0, 1}), colorLayer("b", {0, 1, 0, 1})}, 0), kT0);
  mix.apply(lookOf({colorLayer("a", {0, 0, 1, 1}), colorLayer("c", {1, 1, 1, 1})}, 0), kT0 + 5);

  EXPECT_TRUE(mix.outgoing.empty());
  EXPECT_TRUE(mix.eased.empty());
  auto entries = mix.entries(kT0 + 5);
  ASSERT_EQ(entries.size(), 1u);
  EXPECT_TRUE(entries[0].current);
  EXPECT_EQ(entries[0].weight, 1);
  ASSERT_EQ(entries[0].layers.size(), 2u);
  EXPECT_EQ(entries[0].layers[0].since, kT0) << "a colour layer carries over even when its colour changes";
  EXPECT_EQ(entries[0].layers[0].layer.media.color, (ScreenColor{0, 0, 1, 1}));
  EXPECT_EQ(entries[0].layers[1].since, kT0 + 5);
  EXPECT_EQ(entries[0].layers[1].source, ScreenSource::content);
}

TEST(SourceMixTest, FirstLookFadesInFromAnEmptyEntryAlongSmoothstep) {
  SourceMix mix(ScreenSource::content);
  // With nothing applied before, the fade still needs something to give weight away: an entry
  // without layers. The times asked for include one before the fade, held at its start (1, 0), and
  // some at or after its end, where the outgoing entry is gone.
  mix.apply(lookOf({colorLayer("a", {1, 0, 0, 1})}, 2), kT0);

  struct Case {
    double at;
    std::vector<double> weights;
  };
  // smoothstep: x = 0.25 gives 0.15625, x = 0.5 gives 0.5; the current entry is there even at 0.
  for (const Case& c : std::vector<Case>{{kT0, {1, 0}},
                                         {kT0 + 0.5, {0.84375, 0.15625}},
                                         {kT0 + 1, {0.5, 0.5}},
                                         {kT0 + 2, {1}},
                                         {kT0 + 9, {1}},
                                         {kT0 - 1, {1, 0}}}) {
    SCOPED_TRACE(c.at - kT0);
    auto entries = mix.entries(c.at);
    EXPECT_EQ(weights(entries), c.weights);
    EXPECT_TRUE(entries.back().current);
    EXPECT_EQ(entries.back().layers.size(), 1u);
    if (entries.size() == 2) {
      EXPECT_FALSE(entries[0].current);
      EXPECT_TRUE(entries[0].layers.empty());
    }
  }
}

// At x = 0.98 smoothstep gives 0.998816, which leaves the outgoing entry 0.001184, still visible.
// At x = 0.99 it leaves 0.000298, below the limit. The remaining entry is not scaled up to 1: it
// keeps its 0.999702 until the fade ends.
TEST(SourceMixTest, OutgoingEntryAtOrBelowTheVisibleWeightIsDropped) {
  SourceMix mix(ScreenSource::content);
  mix.apply(lookOf({colorLayer("a", {1, 0, 0, 1})}, 0), kT0);
  mix.apply(lookOf({textLayer("b", {"Hello"})}, 1), kT0);
  // smoothstep(x) = 0.9995 a little before x = 1: the outgoing weight then falls under 0.0005.
  EXPECT_EQ(mix.entries(kT0 + 0.98).size(), 2u);
  auto late = mix.entries(kT0 + 0.99);
  ASSERT_EQ(late.size(), 1u);
  EXPECT_TRUE(late[0].current);
  EXPECT_NEAR(late[0].weight, 0.999702, 1e-6);
}

TEST(SourceMixTest, FourthLookDuringAFadeKeepsTheThreeHeaviestRenormalised) {
  SourceMix mix(ScreenSource::content);
  mix.apply(lookOf({textLayer("a", {"A"})}, 0), kT0);
  // From here a new look arrives 2 s into each 10 s fade. There x = 0.2 and smoothstep gives
  // 0.104, so the newest entry holds 0.104 and the older ones share 0.896. No fade finishes, and
  // by kT0 + 6 four entries are visible.
  mix.apply(lookOf({textLayer("b", {"B"})}, 10), kT0);
  mix.apply(lookOf({textLayer("c", {"C"})}, 10), kT0 + 2);
  mix.apply(lookOf({textLayer("d", {"D"})}, 10), kT0 + 4);
  auto before = mix.entries(kT0 + 6);
  ASSERT_EQ(before.size(), 4u);
  double sum = 0;
  for (const auto& e : before) sum += e.weight;
  EXPECT_NEAR(sum, 1, 1e-12);

  mix.apply(lookOf({textLayer("e", {"E"})}, 10), kT0 + 6);
  // An assertion that stops the test, because the loop below indexes three outgoing entries.
  ASSERT_EQ(mix.outgoing.size(), 3u);
  // The lightest of the four visible entries is left out; the rest keep their ratios.
  std::vector<ResolvedEntry> sorted = before;
  // Outgoing entries are expected heaviest first, so they are compared by index with the sorted
  // list. That includes "d", which was the current entry until this apply and must now be marked
  // as outgoing.
  std::stable_sort(sorted.begin(), sorted.end(), [](auto& a, auto& b) { return a.weight > b.weight; });
  // Dividing by the sum of the kept weights makes them add up to 1 again, so the new fade starts
  // from a full picture.
  double kept = sorted[0].weight + sorted[1].weight + sorted[2].weight;
  double total = 0;
  for (size_t i = 0; i < 3; ++i) {
    EXPECT_NEAR(mix.outgoing[i].weight, sorted[i].weight / kept, 1e-12);
    EXPECT_EQ(mix.outgoing[i].layers, sorted[i].layers);
    EXPECT_FALSE(mix.outgoing[i].current);
    total += mix.outgoing[i].weight;
  }
  EXPECT_NEAR(total, 1, 1e-12);
}

// Halfway through the fade, red to blue stands at (0.5, 0, 0.5). Both entries must show this same
// colour: if the outgoing one stayed red and the current one blue, the wash would be a blend of
// two layers instead of one layer changing. The text "t" has no partner in the new look and leaves
// with the outgoing entry.
TEST(SourceMixTest, ChangedColourIsEasedInPlaceInBothEntries) {
  SourceMix mix(ScreenSource::lights);
  mix.apply(lookOf({colorLayer("wash", {1, 0, 0, 1}), textLayer("t", {"x"})}, 0), kT0);
  mix.apply(lookOf({colorLayer("wash", {0, 0, 1, 1})}, 1), kT0 + 3);
  auto entries = mix.entries(kT0 + 3.5);
  ASSERT_EQ(entries.size(), 2u);
  EXPECT_EQ(weights(entries), (std::vector<double>{0.5, 0.5}));
  for (const auto& entry : entries) {
    EXPECT_EQ(entry.layers[0].layer.media.color, (ScreenColor{0.5, 0, 0.5, 1}));
    EXPECT_EQ(entry.layers[0].since, kT0);
    EXPECT_EQ(entry.layers[0].source, ScreenSource::lights);
  }
  EXPECT_EQ(entries[0].layers.size(), 2u) << "the outgoing entry keeps its other layers";
  EXPECT_EQ(entries[1].layers.size(), 1u);
}

// The rule that decides between easing and crossfading. Values that can be interpolated, such as
// colour, angle and opacity, leave a layer the same; a different id, canvas, area, kind, asset,
// stop count, text or text size makes it another one.
TEST(SourceMixTest, SameLayerRules) {
  auto video = [](std::optional<std::string> token, std::optional<ScreenVideoTrim> trim, std::string asset = "h1") {
    ScreenLayer layer = assetLayer("v", ScreenMedia::Kind::video, std::move(asset));
    // Without a token the layer has no play at all, and then the trim decides whether two videos
    // are the same. With equal tokens a changed trim does not matter.
    if (token) layer.media.play = ScreenVideoPlay{*token, false, std::nullopt};
    layer.media.trim = trim;
    return layer;
  };
  // The stops all have the default colour, so two of these gradients differ in stop count and
  // angle alone.
  auto gradient = [](size_t stops, double angle) {
    ScreenLayer layer;
    layer.id = "g";
    layer.canvas = "main";
    layer.media.kind = ScreenMedia::Kind::gradient;
    layer.media.colors = std::vector<ScreenColor>(stops, ScreenColor{});
    layer.media.angle = angle;
    return layer;
  };
  ScreenVideoTrim trimA{1, 5, 0, 0};
  ScreenVideoTrim trimB{2, 6, 0, 0};
  ScreenLayer inArea = colorLayer("a", {1, 0, 0, 1});
  inArea.area = "left";
  ScreenLayer moved = colorLayer("a", {1, 0, 0, 1}, "other");
  ScreenLayer restyled = textLayer("t", {"Hello"});
  restyled.media.text->color = {1, 0, 0, 1};
  restyled.opacity = 0.3;
  ScreenLayer resized = textLayer("t", {"Hello"});
  resized.media.text->size = 10;

  struct Case {
    const char* name;
    ScreenLayer a, b;
    bool same;
  };
  std::vector<Case> cases{
      {"colour change", colorLayer("a", {1, 0, 0, 1}), colorLayer("a", {0, 0, 1, 0.5}), true},
      {"other id", colorLayer("a", {1, 0, 0, 1}), colorLayer("b", {1, 0, 0, 1}), false},
      {"other canvas", colorLayer("a", {1, 0, 0, 1}), moved, false},
      {"area gained", colorLayer("a", {1, 0, 0, 1}), inArea, false},
      {"kind change", colorLayer("t", {1, 0, 0, 1}), textLayer("t", {"x"}), false},
      {"gradient angle", gradient(3, 0), gradient(3, 90), true},
      {"gradient stops", gradient(3, 0), gradient(2, 0), false},
      {"image asset", assetLayer("i", ScreenMedia::Kind::image, "h1"), assetLayer("i", ScreenMedia::Kind::image, "h2"),
       false},
      {"video token kept, trim changed", video("p1", trimA), video("p1", trimB), true},
      {"video token changed", video("p1", trimA), video("p2", trimA), false},
      {"video asset changed", video("p1", trimA), video("p1", trimA, "h2"), false},
      {"video without play, same trim", video(std::nullopt, trimA), video(std::nullopt, trimA), true},
      {"video without play, trim changed", video(std::nullopt, trimA), video(std::nullopt, trimB), false},
      {"video play gained", video(std::nullopt, trimA), video("p1", trimA), false},
      {"text lines changed", textLayer("t", {"Hello"}), textLayer("t", {"World"}), false},
      {"text colour and opacity changed", textLayer("t", {"Hello"}), restyled, true},
      {"text size changed", textLayer("t", {"Hello"}), resized, false},
      {"canonically equal ids", colorLayer("caf\u00e9", {1, 0, 0, 1}), colorLayer("cafe\u0301", {1, 0, 0, 1}), true},
  };
  for (const Case& c : cases) EXPECT_EQ(SourceMix::sameLayer(c.a, c.b), c.same) << c.name;
}

// The counterpart of the eased colour: the id stays "t", but other words cannot be interpolated.
// Each entry therefore keeps its own lines and its own start moment.
TEST(SourceMixTest, ChangedTextLinesGetANewMomentAndCrossfade) {
  SourceMix mix(ScreenSource::content);
  mix.apply(lookOf({textLayer("t", {"Hello"})}, 0), kT0);
  mix.apply(lookOf({textLayer("t", {"World"})}, 1), kT0 + 2);
  EXPECT_TRUE(mix.eased.empty());
  auto entries = mix.entries(kT0 + 2.5);
  ASSERT_EQ(entries.size(), 2u);
  EXPECT_EQ(entries[0].layers[0].layer.media.text->lines, std::vector<std::string>{"Hello"});
  EXPECT_EQ(entries[0].layers[0].since, kT0);
  EXPECT_EQ(entries[1].layers[0].layer.media.text->lines, std::vector<std::string>{"World"});
  EXPECT_EQ(entries[1].layers[0].since, kT0 + 2);
}

TEST(SourceMixTest, EaseMovesTransformEffectsAndTextBox) {
  ScreenLayer from = textLayer("t", {"x"});
  from.opacity = 0.2;
  from.effects = {ScreenEffect{ScreenEffect::Kind::tint, 0.2, ScreenColor{1, 0, 0, 1}, std::nullopt},
                  ScreenEffect{ScreenEffect::Kind::blur, 4, std::nullopt, std::nullopt}};
  from.media.text->box = ScreenColor{0, 0, 0, 0.8};
  // Starting from a copy leaves just the fields set below to differ between the two ends.
  ScreenLayer to = from;
  to.opacity = 0.6;
  to.transform = ScreenTransform{100, -20, 3, 90, 0.2, 0, 0, 0.4};
  to.effects = {ScreenEffect{ScreenEffect::Kind::tint, 0.6, ScreenColor{0, 0, 1, 1}, std::nullopt},
                ScreenEffect{ScreenEffect::Kind::blur, 8, std::nullopt, 2.0}};
  to.media.text->box.reset();

  // The argument is the share of the way already covered, with no curve added: at 0.25 below, a
  // box of alpha 0.8 has reached 0.2, which is linear. The extra parentheses around braced values
  // in these checks keep their commas from splitting the macro's arguments.
  ScreenLayer half = SourceMix::Ease{from, to}.layer(0.5);
  EXPECT_DOUBLE_EQ(half.opacity, 0.4);
  ASSERT_TRUE(half.transform);
  // The old layer has no transform, so neutral values stand in for it. The third field shows that
  // its neutral value is 1, not 0: halfway from 1 to 3 is 2.
  EXPECT_EQ(*half.transform, (ScreenTransform{50, -10, 2, 45, 0.1, 0, 0, 0.2})) << "eases from the identity";
  ASSERT_EQ(half.effects.size(), 2u);
  EXPECT_DOUBLE_EQ(half.effects[0].amount, 0.4);
  EXPECT_EQ(half.effects[0].color, (ScreenColor{0.5, 0, 0.5, 1}));
  EXPECT_DOUBLE_EQ(half.effects[1].amount, 6);
  // The old blur has no beats to ease from, so the new value applies from the start of the ease.
  EXPECT_EQ(half.effects[1].beats, 2.0);
  ASSERT_TRUE(half.media.text->box) << "a box only in the old look fades out";
  EXPECT_DOUBLE_EQ(half.media.text->box->a, 0.4);

  ScreenLayer fadingIn = SourceMix::Ease{to, from}.layer(0.25);
  ASSERT_TRUE(fadingIn.media.text->box);
  EXPECT_DOUBLE_EQ(fadingIn.media.text->box->a, 0.2);

  // Effects are eased pairwise only when both lists agree in length and in the kind at each
  // position. Otherwise the new list is taken whole: the blur here stands at 8 at once, although
  // it would match by itself and give 6.
  ScreenLayer otherKinds = to;
  otherKinds.effects = {ScreenEffect{ScreenEffect::Kind::hue, 90, std::nullopt, std::nullopt},
                        ScreenEffect{ScreenEffect::Kind::blur, 8, std::nullopt, std::nullopt}};
  EXPECT_EQ((SourceMix::Ease{from, otherKinds}.layer(0.5).effects), otherKinds.effects);
  ScreenLayer fewer = to;
  fewer.effects.pop_back();
  EXPECT_EQ((SourceMix::Ease{from, fewer}.layer(0.5).effects), fewer.effects);
  // With no transform on either side none is made up; the layer stays without one.
  EXPECT_FALSE((SourceMix::Ease{from, from}.layer(0.5).transform));
}

// assetsInUse takes no time, so it cannot know that a fade has ended. An outgoing asset stays
// listed until another apply drops its entry, as the look without a fade at kT0 + 10 does for
// "img". The input "cam" is not an asset and never appears.
TEST(SourceMixTest, AssetsInUseHoldOutgoingAssetsUntilTheNextApply) {
  SourceMix mix(ScreenSource::content);
  ScreenLayer input;
  input.id = "in";
  input.canvas = "main";
  input.media.kind = ScreenMedia::Kind::input;
  input.media.input = "cam";
  mix.apply(lookOf({assetLayer("i", ScreenMedia::Kind::image, "img"), input}, 0), kT0);
  mix.apply(lookOf({assetLayer("v", ScreenMedia::Kind::video, "vid")}, 1), kT0 + 1);
  EXPECT_EQ(mix.assetsInUse(), (std::set<std::string>{"img", "vid"}));
  EXPECT_EQ(mix.assetsInUse(), (std::set<std::string>{"img", "vid"})) << "not cleared when the fade ends";
  mix.apply(lookOf({assetLayer("v", ScreenMedia::Kind::video, "vid")}, 0), kT0 + 10);
  EXPECT_EQ(mix.assetsInUse(), (std::set<std::string>{"vid"}));
}

// Each entry answers with the idle map of its own look. Halfway through the fade the old entry
// still says black for "left", and the new one, whose look has no map, does not inherit it.
TEST(SourceMixTest, IdleMapTravelsWithItsEntry) {
  SourceMix mix(ScreenSource::content);
  ScreenLook first = lookOf({textLayer("a", {"A"})}, 0);
  first.idle = std::map<std::string, ScreenIdle>{{"left", ScreenIdle::black}};
  mix.apply(first, kT0);
  mix.apply(lookOf({textLayer("b", {"B"})}, 2), kT0 + 1);
  auto entries = mix.entries(kT0 + 2);
  ASSERT_EQ(entries.size(), 2u);
  EXPECT_EQ(entries[0].idle, (std::map<std::string, ScreenIdle>{{"left", ScreenIdle::black}}));
  EXPECT_TRUE(entries[1].idle.empty());
}

}  // namespace
}  // namespace tarvel
