// Clean feeds: the output's feed canvas, what a layer is for, and which layers of a look make up
// an output's video fill.
#include <gtest/gtest.h>

#include "JsonText.hpp"
#include "model/Json.hpp"
#include "model/ScreenLayout.hpp"
#include "model/ScreenLook.hpp"

namespace tarvel {
namespace {

using Role = ScreenLayer::Role;

// A text that does not decode is reported here and replaced by a default layer, so the test goes
// on without reading an empty optional.
ScreenLayer layer(std::string_view text) {
  auto l = ScreenLayer::decode(J(text));
  EXPECT_TRUE(l.has_value()) << text;
  return l.value_or(ScreenLayer{});
}

// Canvas "main" with a lower-third area "lt" and a plain area "wide"; canvas "side" not shown on
// the output "out", which shows "main" and "ghost" (a canvas missing from the layout).
struct VideoFill : ::testing::Test {
  ScreenLayout layout = *ScreenLayout::decode(J(R"({
      "canvases":[{"id":"main","areas":[{"id":"lt","uses":["stage","lowerThird"]},{"id":"wide"}]},
                  {"id":"side"}],
      "outputs":[{"id":"out","name":"Stage left","size":{"width":1280,"height":720},
                  "slices":[{"canvas":"ghost"},{"canvas":"main"}],
                  "feed":{"fillWithVideo":true,"videoFit":"stretch"}}]})"));
  // Must stay below layout, since members are initialised in the order they are declared. It is a
  // copy, so changing it leaves the layout as it was.
  ScreenOutput output = layout.outputs.at(0);
};

TEST(ScreenFeed, FeedCanvasIsTheOutputsOwnBlackCanvas) {
  ScreenOutput o = *ScreenOutput::decode(J(R"({"id":"side","name":"Side screen","size":{"width":800,"height":600}})"));
  ScreenCanvas c = o.feedCanvas();
  EXPECT_EQ(c.id, "output:side");
  EXPECT_EQ(c.name, "Side screen");
  EXPECT_EQ(c.size, (ScreenSize{800, 600}));
  EXPECT_TRUE(c.areas.empty());
  // A canvas read from JSON has its backdrop on by default; the feed canvas has it off, which
  // leaves opaque black behind the fill.
  EXPECT_FALSE(c.backdrop);
  EXPECT_EQ(c.background, (ScreenColor{0, 0, 0, 1}));
  EXPECT_FALSE(c.placement.has_value());
}

// The order is: a role set on the layer, video media with a non-empty play token, a lower-third
// area, text as words, and otherwise none. A playing video in "lt" is therefore video, while an
// image there is lowerThird. With a null canvas or an unknown area there is no area to consult,
// and text falls through to words.
TEST_F(VideoFill, EffectiveRoleTakesTheFirstRuleThatApplies) {
  const ScreenCanvas* main = layout.canvas("main");
  struct Case {
    const char* layer;
    const ScreenCanvas* canvas;
    std::optional<Role> expected;
  } cases[] = {
      {R"({"id":"a","canvas":"main","role":"surround","media":{"kind":"text"}})", main, Role::surround},
      {R"({"id":"a","canvas":"main","area":"lt","media":{"kind":"video","play":{"token":"t"}}})", main, Role::video},
      {R"({"id":"a","canvas":"main","media":{"kind":"video"}})", main, std::nullopt},
      {R"({"id":"a","canvas":"main","media":{"kind":"video","play":{"token":""}}})", main, std::nullopt},
      {R"({"id":"a","canvas":"main","media":{"kind":"image","play":{"token":"t"}}})", main, std::nullopt},
      {R"({"id":"a","canvas":"main","area":"lt","media":{"kind":"text"}})", main, Role::lowerThird},
      {R"({"id":"a","canvas":"main","area":"lt","media":{"kind":"text"}})", nullptr, Role::words},
      {R"({"id":"a","canvas":"main","area":"lt","media":{"kind":"image"}})", main, Role::lowerThird},
      {R"({"id":"a","canvas":"main","area":"wide","media":{"kind":"text"}})", main, Role::words},
      {R"({"id":"a","canvas":"main","area":"gone","media":{"kind":"text"}})", main, Role::words},
      {R"({"id":"a","canvas":"main","media":{"kind":"color"}})", main, std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(layer(c.layer).effectiveRole(c.canvas), c.expected) << c.layer;
}

// Offsets, scale and the fourth value go back to 0, 0, 1 and 0, and the four crops stay. Without a
// crop nothing is left to keep, so the result is no transform rather than a neutral one.
TEST(ScreenFeed, CropsOnlyKeepsCropsAndDropsTheRest) {
  ScreenTransform moved{10, 20, 2, 45, 0, 0, 0, 0};
  EXPECT_FALSE(moved.cropsOnly().has_value());
  ScreenTransform cropped{10, 20, 2, 45, 0.1, 0, 0, 0.2};
  EXPECT_EQ(cropped.cropsOnly(), (ScreenTransform{0, 0, 1, 0, 0.1, 0, 0, 0.2}));
}

TEST_F(VideoFill, VideoFillLayerMovesAVideoOntoTheFeedCanvas) {
  ScreenLayer video = layer(R"({"id":"v","canvas":"main","area":"wide","fit":"none","opacity":0.5,
      "transform":{"offsetX":5,"scale":3,"cropLeft":0.25},"effects":[{"kind":"blur","amount":2}],
      "media":{"kind":"video","asset":"h","play":{"token":"t1"}}})");
  auto fill = output.videoFillLayer(video, layout.canvases);
  ASSERT_TRUE(fill.has_value());
  // Starting from a copy of the input also checks that what is not set below, such as opacity,
  // effects and media, passes through unchanged.
  ScreenLayer expected = video;
  expected.canvas = "output:out";
  expected.area.reset();
  expected.fit = ScreenFit::stretch;
  expected.transform = ScreenTransform{0, 0, 1, 0, 0.25, 0, 0, 0};
  EXPECT_EQ(*fill, expected);

  // A surround keeps its own fit where a video takes the feed's videoFit. This one has an offset
  // but no crop, so it loses its transform altogether.
  ScreenLayer surround = layer(R"({"id":"s","canvas":"main","role":"surround","fit":"none",
      "transform":{"offsetX":5},"media":{"kind":"image","asset":"p"}})");
  auto around = output.videoFillLayer(surround, layout.canvases);
  ASSERT_TRUE(around.has_value());
  EXPECT_EQ(around->fit, ScreenFit::none);
  EXPECT_FALSE(around->transform.has_value());
}

TEST_F(VideoFill, VideoFillLayerLeavesOutWhatTheFillDoesNotShow) {
  // The cases share this playing video, which the fill accepts when nothing else stands in the
  // way, as the check on ok shows. Each refusal is therefore down to the member under test.
  const char* video = R"("media":{"kind":"video","play":{"token":"t"}})";
  struct Case {
    const char* members;
  } layers[] = {
      {R"("id":"a","canvas":"side")"},                // no slice shows its canvas
      {R"("id":"a","canvas":"ghost")"},               // shown, but not in the layout
      {R"("id":"a","canvas":"main","area":"gone")"},  // its area is missing
  };
  for (const auto& c : layers)
    EXPECT_FALSE(output.videoFillLayer(layer(std::string("{") + c.members + "," + video + "}"), layout.canvases))
        << c.members;
  // A role set on the layer outranks its media, so even a playing video is left out when marked as
  // words or lower third.
  for (const char* role : {"words", "lowerThird"})
    EXPECT_FALSE(output.videoFillLayer(
        layer(std::string(R"({"id":"a","canvas":"main","role":")") + role + R"(",)" + video + "}"), layout.canvases))
        << role;

  ScreenLayer ok = layer(std::string(R"({"id":"a","canvas":"main",)") + video + "}");
  EXPECT_TRUE(output.videoFillLayer(ok, layout.canvases));
  ScreenOutput noFeed = output;
  noFeed.feed.reset();
  EXPECT_FALSE(noFeed.videoFillLayer(ok, layout.canvases));
  ScreenOutput notFilling = output;
  notFilling.feed->fillWithVideo = false;
  EXPECT_FALSE(notFilling.videoFillLayer(ok, layout.canvases));
  EXPECT_TRUE(notFilling.videoFillIndices({ok}, layout.canvases).empty());
}

TEST_F(VideoFill, VideoFillIndicesTakeEachVideoOnceAndSurroundsOnlyBesideAVideo) {
  // rest holds JSON members without the outer braces; the id and canvas are put in front of it.
  auto L = [](std::string_view id, std::string_view rest) {
    return layer(std::string(R"({"id":")") + std::string(id) + R"(","canvas":"main",)" + std::string(rest) + "}");
  };
  const std::string v1 = R"("media":{"kind":"video","asset":"h","play":{"token":"t1"}})";
  const std::string v2 = R"("media":{"kind":"video","asset":"h","play":{"token":"t2"}})";
  const std::string sur = R"("role":"surround","media":{"kind":"image","asset":"p"})";
  const std::string txt = R"("media":{"kind":"text"})";
  // Results are positions in the input list, in its order. Videos with different ids but the same
  // asset and play token count once and the first stays, so tokens t1, t1, t2 give 0 and 2. A
  // surround counts even when the video comes after it, so the choice depends on the whole list.
  struct Case {
    std::vector<ScreenLayer> layers;
    std::vector<size_t> expected;
  } cases[] = {
      {{L("a", v1), L("b", v1), L("c", v2)}, {0, 2}},
      {{L("s", sur), L("t", txt), L("a", v1)}, {0, 2}},
      {{L("s", sur), L("t", sur)}, {}},                              // surrounds alone make no fill
      {{L("s", sur), L("s", sur), L("a", v1)}, {0, 2}},              // same id and asset: one key
      {{L("a", v1), L("b", R"("role":"surround",)" + v1)}, {0, 1}},  // a different role is another key
      {{L("t", txt)}, {}},
      {{}, {}},
  };
  for (size_t i = 0; i < std::size(cases); ++i)
    EXPECT_EQ(output.videoFillIndices(cases[i].layers, layout.canvases), cases[i].expected) << "case " << i;
}

}  // namespace
}  // namespace tarvel
