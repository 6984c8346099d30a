/*
 * Draws small layouts through the compositor on the test GPU and compares the pixels read back
 * with values worked out by hand, as premultiplied B, G, R, A bytes. Most tests fill the fixture's
 * layout, entries and fake media, call drawCanvases, then read a canvas and inspect the pools the
 * compositor keeps between frames. What is kept depends on the frames drawn before, so in the
 * tests with several frames their order matters, and a new Compositor is made where a case must
 * start with empty pools. A few tests call makeItem, drawItems, drawDraws or drawOrder directly.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>

#include "render/CompositorFixture.hpp"

namespace tarvel::gltest {
namespace {

using Blend = ScreenLayer::Blend;

TEST_F(CompositorTest, EachBlendModeOverTransparentAndOpaque) {
  const ScreenColor source{0.8, 0.4, 0.2, 0.5};
  // The source colour times its alpha: 0.8 × 0.5 = 0.4, 0.4 × 0.5 = 0.2, 0.2 × 0.5 = 0.1. The
  // formulas below take both sides premultiplied.
  const std::array<double, 4> premultiplied{0.4, 0.2, 0.1, 0.5};  // r, g, b, a
  const std::vector<std::array<double, 4>> destinations{{0, 0, 0, 0}, {0.2, 0.6, 1.0, 1.0}};
  const ScreenCanvas canvas = makeCanvas("c", 2, 2);
  for (Blend blend : {Blend::normal, Blend::add, Blend::multiply, Blend::screen}) {
    for (const auto& d : destinations) {
      SCOPED_TRACE(::testing::Message() << "blend " << int(blend) << " over alpha " << d[3]);
      auto pool = Compositor::Pool::make(gpu(), 2, 2);
      ASSERT_TRUE(pool);
      // Beginning the pass with a colour lays down the destination that the layer is then blended
      // over. A new pool for each combination keeps one result from reaching the next.
      ASSERT_TRUE(gpu().beginPass(*pool->main, Float4{float(d[0]), float(d[1]), float(d[2]), float(d[3])}));
      ScreenLayer layer = colorLayer("l", "c", source);
      layer.blend = blend;
      auto item = compositor->makeItem({layer, ScreenSource::content, 0, false}, canvas, context(), true);
      ASSERT_TRUE(item);
      compositor->drawItems(std::vector<Compositor::Item>{*item}, *pool->main, *pool);

      BGRA expected{};
      const double sa = premultiplied[3];
      for (int c = 0; c < 3; ++c) {
        const double s = premultiplied[size_t(c)], dst = d[size_t(c)];
        double v = 0;
        switch (blend) {
          case Blend::normal:
            // Red over the opaque destination: 0.4 + 0.2 × 0.5 = 0.5, which is byte 128.
            v = s + dst * (1 - sa);
            break;
          case Blend::add:
            v = s + dst;
            break;
          case Blend::multiply:
            // The first term multiplies where the layer covers, the second keeps the destination
            // where it does not. Red over 0.2 gives 0.08 + 0.1 = 0.18, byte 46. Over a transparent
            // destination both terms are 0, so no colour is added although alpha still rises to
            // 0.5.
            v = s * dst + dst * (1 - sa);
            break;
          case Blend::screen:
            // Screen cannot pass 1: blue over 1.0 gives 0.1 × 0 + 1 = 1.
            v = s * (1 - dst) + dst;
            break;
        }
        // Channels are counted r, g, b here but stored B, G, R, hence 2 - c. The clamp matters for
        // add, where blue reaches 0.1 + 1.0 = 1.1 and the target saturates at 255.
        expected[size_t(2 - c)] = int(std::min(v, 1.0) * 255 + 0.5);
      }
      // Alpha follows the same source-over rule in the four modes: 0.5 over 0 gives 128, and over
      // an opaque destination it stays 255.
      expected[3] = int((sa + d[3] * (1 - sa)) * 255 + 0.5);
      Bitmap picture = read(*pool->main);
      EXPECT_TRUE(nearPixel(pixelAt(picture, 1, 1), expected));
    }
  }
}

TEST_F(CompositorTest, CanvasBackgroundIsLaidOverOpaqueBlack) {
  // Components are brought into 0 to 1 before use: in "odd" red 2 becomes 1, green -1 becomes 0
  // and alpha 7 becomes 1, leaving blue 0.5 as byte 128. An alpha that is not a number counts as
  // 0, so "none" shows the black underneath instead of green. In each case the canvas ends up
  // opaque.
  layout.canvases = {makeCanvas("half", 2, 2, {1, 0, 0, 0.5}), makeCanvas("odd", 2, 2, {2, -1, 0.5, 7}),
                     makeCanvas("none", 2, 2, {0, 1, 0, std::nan("")})};
  auto c = drawCanvases();
  EXPECT_TRUE(nearPixel(pixelAt(canvasPicture(c, "half"), 0, 0), {0, 0, 128, 255}));
  EXPECT_TRUE(nearPixel(pixelAt(canvasPicture(c, "odd"), 1, 1), {128, 0, 255, 255}));
  EXPECT_TRUE(nearPixel(pixelAt(canvasPicture(c, "none"), 1, 1), {0, 0, 0, 255}));
}

TEST_F(CompositorTest, CanvasPoolFollowsTheCanvasSize) {
  // A canvas of no size still gets a pool of 1×1, so there is a texture to draw on and to show
  // elsewhere.
  layout.canvases = {makeCanvas("c", 0, 0)};
  entries[ScreenSource::content] = {entryOf({colorLayer("a", "c", {1, 0, 0, 1})}, 0.5),
                                    entryOf({colorLayer("b", "c", {0, 0, 1, 1})}, 0.5)};
  drawCanvases();
  auto pool = compositor->pools().at("c");
  EXPECT_EQ(pool->width, 1);
  EXPECT_EQ(pool->height, 1);
  EXPECT_TRUE(pool->crossfade.entries.empty()) << "layers on a canvas of no size cover no pixel: nothing to crossfade";

  // A new size gives a new pool instead of a resized one, which is why the two pointers must
  // differ. The entries are cleared first so that this frame needs no scratch textures of its own.
  layout.canvases = {makeCanvas("c", 4, 2)};
  entries.clear();
  drawCanvases();
  auto grown = compositor->pools().at("c");
  EXPECT_NE(grown, pool);
  EXPECT_EQ(grown->main->width(), 4);
  EXPECT_EQ(grown->main->height(), 2);
  EXPECT_TRUE(grown->crossfade.entries.empty()) << "the old scratch textures went with the old pool";
}

TEST_F(CompositorTest, CanvasTooLargeToMakeIsNotDrawnAndLayersShowingItDrawNothing) {
  // The first width does not fit in 32 bits, so it must be judged before it is narrowed. The
  // second canvas has just 40,000 pixels: its side length rules it out, not its area.
  layout.canvases = {makeCanvas("huge", 1'000'000'000'000, 4), makeCanvas("wide", 20000, 2), makeCanvas("c", 2, 2)};
  entries[ScreenSource::content] = {
      entryOf({canvasLayer("h", "c", "huge"), canvasLayer("w", "c", "wide"), colorLayer("x", "huge", {1, 1, 1, 1})})};
  // The two failures must not stop the rest of the frame. Canvas c is still drawn, and since both
  // of its layers show canvases without a picture, its black background is all that remains.
  auto c = drawCanvases();
  EXPECT_FALSE(c.drawnTexture("huge"));
  EXPECT_FALSE(c.drawnTexture("wide"));
  EXPECT_FALSE(compositor->pools().count("huge"));
  EXPECT_TRUE(nearPixel(pixelAt(canvasPicture(c, "c"), 0, 0), {0, 0, 0, 255}));
}

TEST_F(CompositorTest, LightsAreDrawnOnlyOnBackdropCanvasesAndUnderContent) {
  layout.canvases = {makeCanvas("stage", 2, 2), makeCanvas("plain", 2, 2, {0, 0, 0, 1}, false)};
  // One lights entry holds layers for both canvases, so each canvas has to pick out its own.
  // "plain" is made with backdrop false and must ignore the layer meant for it.
  entries[ScreenSource::lights] = {
      entryOf({colorLayer("wash", "stage", {1, 0, 0, 1}), colorLayer("wash2", "plain", {1, 0, 0, 1})}, 1,
              ScreenSource::lights)};
  ScreenLayer half = colorLayer("words", "stage", {0, 0, 1, 1});
  half.opacity = 0.5;
  entries[ScreenSource::content] = {entryOf({half})};
  auto c = drawCanvases();
  // Half blue over full red leaves 128 of each. With the lights on top, the opaque red would have
  // hidden the blue and given {0, 0, 255, 255}.
  EXPECT_TRUE(nearPixel(pixelAt(canvasPicture(c, "stage"), 0, 0), {128, 0, 128, 255})) << "content over lights";
  EXPECT_TRUE(nearPixel(pixelAt(canvasPicture(c, "plain"), 0, 0), {0, 0, 0, 255}));
}

TEST_F(CompositorTest, DrawOrderPutsEachCanvasAfterTheCanvasesItShows) {
  struct Case {
    const char* name;
    std::vector<std::string> ids;
    // Maps a canvas to the canvases it shows, which have to be drawn first so that their pictures
    // exist. In the cycle case the walk starts at a, goes on to b, passes over the link back to a,
    // and so gives b, then a.
    std::map<std::string, std::vector<std::string>> used;
    std::vector<std::string> order;
  };
  const std::vector<Case> cases{
      {"later canvas first", {"a", "b"}, {{"a", {"b"}}}, {"b", "a"}},
      {"cycle: first in layout drawn last", {"a", "b"}, {{"a", {"b"}}, {"b", {"a"}}}, {"b", "a"}},
      {"unknown canvas passed over", {"a", "b"}, {{"a", {"zz", "b"}}}, {"b", "a"}},
      {"chain", {"a", "b", "c"}, {{"a", {"b"}}, {"b", {"c"}}}, {"c", "b", "a"}},
      {"shared child once", {"a", "b", "c"}, {{"a", {"c"}}, {"b", {"c"}}}, {"c", "a", "b"}},
      {"self", {"a"}, {{"a", {"a"}}}, {"a"}},
  };
  for (const Case& c : cases) EXPECT_EQ(Compositor::drawOrder(c.ids, c.used), c.order) << c.name;

  // A long chain needs no deep recursion.
  std::vector<std::string> ids;
  // Each canvas shows the next one, so the whole chain has to be followed before the first can be
  // placed. The last, c99999, names c100000, which is not among the ids and is passed over; c99999
  // therefore comes out first. One call level per canvas would need 100,000 stack frames.
  std::map<std::string, std::vector<std::string>> used;
  for (int i = 0; i < 100000; ++i) {
    ids.push_back("c" + std::to_string(i));
    used[ids.back()] = {"c" + std::to_string(i + 1)};
  }
  auto order = Compositor::drawOrder(ids, used);
  ASSERT_EQ(order.size(), ids.size());
  EXPECT_EQ(order.front(), "c99999");
}

TEST_F(CompositorTest, CanvasShowsACanvasLaterInTheLayoutAndCyclesDrawNothing) {
  ScreenCanvas x = makeCanvas("x", 2, 2);
  // The area covers column 0 of the two columns, so column 1 can show what lies under the layer
  // placed in it.
  x.areas = {ScreenArea{"left", "left", {0, 0, 1, 2}, ScreenArea::Content::allowed, ScreenFit::fit, {}, std::nullopt}};
  layout.canvases = {makeCanvas("a", 2, 2), makeCanvas("b", 2, 2), x, makeCanvas("y", 2, 2, {0, 1, 0, 1})};
  ScreenLayer showY = canvasLayer("showY", "x", "y");
  showY.area = "left";
  // Canvas y is 2×2 and the area 1×2. Stretching fills both rows of the column, where a fit that
  // keeps the shape would leave part of it uncovered.
  showY.fit = ScreenFit::stretch;
  entries[ScreenSource::content] = {entryOf({
      canvasLayer("showB", "a", "b"),
      colorLayer("blue", "b", {0, 0, 1, 1}),
      canvasLayer("ghost", "b", "nowhere"),
      colorLayer("red", "x", {1, 0, 0, 1}),
      showY,  // x and y show each other
      canvasLayer("showX", "y", "x"),
  })};
  // The layers of the other canvases are left out: x itself shows y and nothing else, although the
  // same entry also holds showB, ghost and showX.
  EXPECT_EQ(Compositor::canvasesUsed("x", Compositor::canvasLists(layout.canvases[2], entries)),
            std::vector<std::string>{"y"});
  auto c = drawCanvases();
  EXPECT_TRUE(nearPixel(pixelAt(canvasPicture(c, "a"), 1, 1), {255, 0, 0, 255})) << "b was drawn before a";
  // x is reached first, so y is drawn before it and finds no x: y keeps its green background.
  EXPECT_TRUE(nearPixel(pixelAt(canvasPicture(c, "y"), 1, 0), {0, 255, 0, 255}));
  Bitmap xPicture = canvasPicture(c, "x");
  EXPECT_TRUE(nearPixel(pixelAt(xPicture, 0, 0), {0, 255, 0, 255})) << "x shows y in its left area";
  // Red reaches column 1 alone. In column 0 it lies under the opaque picture of y, since layers
  // later in an entry are drawn on top.
  EXPECT_TRUE(nearPixel(pixelAt(xPicture, 1, 0), {0, 0, 255, 255}));
}

TEST_F(CompositorTest, CrossfadeMixesEntriesByWeightAndMergesEqualOnes) {
  layout.canvases = {makeCanvas("c", 2, 2)};
  struct Case {
    const char* name;
    std::vector<ResolvedEntry> entries;
    BGRA expected;
    size_t entryTextures;  // the first drawn entry draws on the canvas itself
  };
  ScreenLayer red = colorLayer("r", "c", {1, 0, 0, 1});
  ScreenLayer halfRed = colorLayer("r", "c", {1, 0, 0, 0.5});
  // The expected bytes are weight × 255: at 30 to 70, red 76.5 rounds to 77 and blue 178.5 to 179.
  // In the last case the weights 0.1 and 0.1 are scaled to a half each, and the entry without
  // layers contributes the black background, so red ends at 128. A lone or merged entry needs no
  // texture of its own.
  const std::vector<Case> cases{
      {"equal layers drawn once",
       {entryOf({halfRed}, 0.3, ScreenSource::content, false), entryOf({halfRed}, 0.7)},
       {0, 0, 128, 255},
       0},
      {"30 to 70",
       {entryOf({red}, 0.3, ScreenSource::content, false), entryOf({colorLayer("b", "c", {0, 0, 1, 1})}, 0.7)},
       {179, 0, 77, 255},
       1},
      {"three entries",
       {entryOf({red}, 0.2, ScreenSource::content, false),
        entryOf({colorLayer("g", "c", {0, 1, 0, 1})}, 0.3, ScreenSource::content, false),
        entryOf({colorLayer("b", "c", {0, 0, 1, 1})}, 0.5)},
       {128, 77, 51, 255},
       2},
      {"weights need not sum to 1",
       {entryOf({red}, 0.1, ScreenSource::content, false), entryOf({}, 0.1)},
       {0, 0, 128, 255},
       1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A new compositor for each case, so that the count of entry textures below is not raised by
    // what an earlier case kept.
    compositor = std::make_unique<Compositor>(gpu());
    entries[ScreenSource::content] = c.entries;
    auto ctx = drawCanvases();
    EXPECT_TRUE(nearPixel(pixelAt(canvasPicture(ctx, "c"), 1, 0), c.expected, 2));
    EXPECT_EQ(compositor->pools().at("c")->crossfade.entries.size(), c.entryTextures);
  }
}

TEST_F(CompositorTest, CrossfadeDrawsSharedLayersOnceAndMixesOnlyWhatDiffers) {
  ScreenCanvas canvas = makeCanvas("c", 2, 2);
  canvas.areas = {ScreenArea{"left", "left", {0, 0, 1, 2}, ScreenArea::Content::allowed, ScreenFit::fit, {}, {}}};
  layout.canvases = {canvas};
  auto inLeft = [](ScreenLayer layer) {
    layer.area = "left";
    return layer;
  };
  const ScreenLayer halfRed = colorLayer("r", "c", {1, 0, 0, 0.5});
  // The three entries begin with the same half red and differ in column 0 alone. White has weight
  // 0: it must neither brighten the mix nor take up a texture.
  entries[ScreenSource::content] = {
      entryOf({halfRed, inLeft(colorLayer("b", "c", {0, 0, 1, 1}))}, 0.5, ScreenSource::content, false),
      entryOf({halfRed, inLeft(colorLayer("w", "c", {1, 1, 1, 1}))}, 0, ScreenSource::content, false),
      entryOf({halfRed, inLeft(colorLayer("g", "c", {0, 1, 0, 1}))}, 0.5)};
  auto c = drawCanvases();
  const Bitmap picture = canvasPicture(c, "c");
  EXPECT_TRUE(nearPixel(pixelAt(picture, 0, 1), {128, 128, 0, 255})) << "blue and green, half each";
  // The tolerance is 0 because column 1 lies outside the differing area and must not go through
  // the mix, where rounding could move it.
  EXPECT_TRUE(nearPixel(pixelAt(picture, 1, 1), {0, 0, 128, 255}, 0)) << "the shared layer alone, exactly";
  // Two entries have weight. The first is drawn on the canvas itself, so a single entry texture is
  // enough.
  EXPECT_EQ(compositor->pools().at("c")->crossfade.entries.size(), 1u) << "the entry at weight 0 is not drawn";
}

// The entries differ in areas apart and in areas that overlap: each pixel is mixed exactly once.
TEST_F(CompositorTest, CrossfadeMixesEachDifferingPixelOnce) {
  ScreenCanvas canvas = makeCanvas("c", 8, 2);
  auto area = [](const char* id, double x, double width) {
    return ScreenArea{id, id, {x, 0, width, 2}, ScreenArea::Content::allowed, ScreenFit::fit, {}, {}};
  };
  // The areas cover columns 0 and 1, columns 1 and 2, and columns 5 and 6, so column 1 lies in two
  // of them. Mixing area by area would blend green into it twice, giving a quarter blue and three
  // quarters green, {64, 191, 0, 255}, instead of half each.
  canvas.areas = {area("a", 0, 2), area("ab", 1, 2), area("b", 5, 2)};
  layout.canvases = {canvas};
  auto look = [](ScreenColor color, double weight, bool current) {
    std::vector<ScreenLayer> layers{colorLayer("r", "c", {1, 0, 0, 0.5})};
    for (const char* id : {"a", "ab", "b"}) {
      ScreenLayer layer = colorLayer(std::string("in-") + id, "c", color);
      layer.area = id;
      layers.push_back(layer);
    }
    return entryOf(layers, weight, ScreenSource::content, current);
  };
  entries[ScreenSource::content] = {look({0, 0, 1, 1}, 0.5, false), look({0, 1, 0, 1}, 0.5, true)};
  auto c = drawCanvases();
  const Bitmap picture = canvasPicture(c, "c");
  for (int x : {0, 1, 2, 5, 6}) EXPECT_TRUE(nearPixel(pixelAt(picture, x, 1), {128, 128, 0, 255})) << x;
  // Columns 3, 4 and 7 lie in none of the areas. They must hold the shared half red exactly,
  // including the gap between two differing areas.
  for (int x : {3, 4, 7}) EXPECT_TRUE(nearPixel(pixelAt(picture, x, 1), {0, 0, 128, 255}, 0)) << x;
}

// A crossfade on a kept base copies back only what the last one changed: areas that stop changing
// show the base again.
TEST_F(CompositorTest, CrossfadeOnAKeptBaseLeavesNothingOfTheLastOne) {
  ScreenCanvas canvas = makeCanvas("c", 4, 2);
  auto area = [](const char* id, double x) {
    return ScreenArea{id, id, {x, 0, 1, 2}, ScreenArea::Content::allowed, ScreenFit::fit, {}, {}};
  };
  canvas.areas = {area("a", 0), area("b", 3)};
  layout.canvases = {canvas};
  // Sets up two entries with the same half red below and, in the one named area, blue giving way
  // to green. Both start with an equal layer, and that shared start is the base which can be kept
  // from frame to frame.
  auto fade = [&](const char* where, double weight) {
    auto look = [&](ScreenColor color, double w, bool current) {
      ScreenLayer layer = colorLayer(std::string("in-") + where, "c", color);
      layer.area = where;
      return entryOf({colorLayer("r", "c", {1, 0, 0, 0.5}), layer}, w, ScreenSource::content, current);
    };
    entries[ScreenSource::content] = {look({0, 0, 1, 1}, weight, false), look({0, 1, 0, 1}, 1 - weight, true)};
  };
  const BGRA base{0, 0, 128, 255};
  // The base is drawn, then kept, then laid again under a crossfade in another area.
  fade("a", 0.5);
  drawCanvases();
  fade("a", 0.25);
  drawCanvases();
  // After the second frame column 0 holds a quarter blue and three quarters green. Now that just
  // column 3 differs, nothing in the new mix touches column 0, so it shows the base again only if
  // that area is copied back.
  fade("b", 0.5);
  auto c = drawCanvases();
  const Bitmap picture = canvasPicture(c, "c");
  EXPECT_TRUE(nearPixel(pixelAt(picture, 0, 1), base, 0)) << "the last crossfade's area";
  EXPECT_TRUE(nearPixel(pixelAt(picture, 1, 1), base, 0));
  EXPECT_TRUE(nearPixel(pixelAt(picture, 3, 1), {128, 128, 0, 255}));
  // Without a kept base the canvas would be drawn from its background each time, and the pixel
  // checks above would pass without testing the copy.
  ASSERT_TRUE(compositor->pools().at("c")->crossfade.base) << "the base was kept";
}

// Looks that share nothing: from the second frame of the crossfade each look is kept whole and a
// frame is one mix of the kept pictures; a look that changes is drawn again, and the end of the
// crossfade lets them go.
TEST_F(CompositorTest, CrossfadeBetweenUnrelatedLooksMixesKeptPictures) {
  layout.canvases = {makeCanvas("c", 4, 2)};
  // Columns 0 and 1 are red, 2 and 3 green. Look A is a picture and not a plain colour so that its
  // pixels can change later while its layer stays equal.
  Bitmap halves = Bitmap::blank(4, 2);
  for (int y = 0; y < 2; ++y)
    for (int x = 0; x < 4; ++x) setPixel(halves, x, y, x < 2 ? BGRA{0, 0, 255, 255} : BGRA{0, 255, 0, 255});
  halves.opaque = true;
  auto picture = upload(halves);
  media.textures["pa"] = {picture, 4, 2};
  const ScreenLayer lookA = kindLayer("pa", "c", ScreenMedia::Kind::image);
  const ScreenLayer lookB = colorLayer("b", "c", {0, 0, 1, 1});
  auto fade = [&](double toB) {
    entries[ScreenSource::content] = {entryOf({lookA}, 1 - toB, ScreenSource::content, false), entryOf({lookB}, toB)};
  };
  // Red and green halves of look A against look B's blue.
  auto expectMix = [&](const Compositor::Context& c, double toB, BGRA left, BGRA right) {
    const Bitmap frame = canvasPicture(c, "c");
    auto mix = [&](BGRA a) {
      return BGRA{int(std::lround(a[0] * (1 - toB) + 255 * toB)), int(std::lround(a[1] * (1 - toB))),
                  int(std::lround(a[2] * (1 - toB))), 255};
    };
    EXPECT_TRUE(nearPixel(pixelAt(frame, 0, 1), mix(left), 2));
    EXPECT_TRUE(nearPixel(pixelAt(frame, 3, 0), mix(right), 2));
  };
  const BGRA red{0, 0, 255, 255}, green{0, 255, 0, 255};
  // A function and not a stored reference: each call looks the pool up again, so the checks see
  // the state after the latest frame.
  const auto& pool = [&]() -> const Compositor::Pool& { return *compositor->pools().at("c"); };

  fade(0.25);
  expectMix(drawCanvases(), 0.25, red, green);
  EXPECT_TRUE(pool().crossfade.looks.empty()) << "a look is kept once it holds still";
  fade(0.5);
  expectMix(drawCanvases(), 0.5, red, green);
  ASSERT_EQ(pool().crossfade.looks.size(), 2u);
  // A texture's version changes when it is drawn on. Remembering both versions lets later frames
  // prove that a kept look was reused and not painted again with the same result.
  const uint64_t keptA = pool().crossfade.looks[0].texture->version(),
                 keptB = pool().crossfade.looks[1].texture->version();
  const GPUTexture* textureOfA = pool().crossfade.looks[0].texture.get();
  // Two looks of 4×2 pixels at 4 bytes each: 64 bytes.
  EXPECT_EQ(compositor->keptLookBytes(), 2 * 4 * 2 * 4);
  fade(0.75);
  expectMix(drawCanvases(), 0.75, red, green);
  ASSERT_EQ(pool().crossfade.looks.size(), 2u);
  EXPECT_EQ(pool().crossfade.looks[0].texture->version(), keptA) << "kept looks are mixed, not drawn again";
  EXPECT_EQ(pool().crossfade.looks[1].texture->version(), keptB);

  // New pixels in look A's picture: it is drawn anew, then kept anew.
  Bitmap white = solidBitmap(4, 2, {255, 255, 255, 255});
  // The stride is 4 pixels × 4 bytes. The entries and the texture object stay the same and just
  // the content is new, so comparing layers alone would leave the old red and green on screen.
  ASSERT_TRUE(gpu().upload(*picture, white.bytes.data(), 16));
  const BGRA whitePixel{255, 255, 255, 255};
  expectMix(drawCanvases(), 0.75, whitePixel, whitePixel);
  fade(0.6);
  expectMix(drawCanvases(), 0.6, whitePixel, whitePixel);
  ASSERT_EQ(pool().crossfade.looks.size(), 2u);
  // The kept looks need not be in their earlier order after one was drawn anew, so they are
  // searched for instead of indexed.
  EXPECT_TRUE(std::any_of(pool().crossfade.looks.begin(), pool().crossfade.looks.end(), [&](const auto& look) {
    return look.texture->version() == keptB;
  })) << "look B stayed as it was";
  EXPECT_TRUE(std::any_of(pool().crossfade.looks.begin(), pool().crossfade.looks.end(), [&](const auto& look) {
    return look.texture.get() == textureOfA;
  })) << "the new look A is kept in the texture of the old one";
  EXPECT_EQ(compositor->keptLookBytes(), 2 * 4 * 2 * 4);

  // One entry at full weight is no crossfade: its picture is exact, and the memory of the kept
  // looks must be given back at once.
  entries[ScreenSource::content] = {entryOf({lookB})};
  auto c = drawCanvases();
  EXPECT_TRUE(nearPixel(pixelAt(canvasPicture(c, "c"), 1, 1), {255, 0, 0, 255}, 0));
  EXPECT_TRUE(pool().crossfade.looks.empty()) << "the crossfade ended";
  EXPECT_EQ(compositor->keptLookBytes(), 0);
}

// A layer that every look ends with (one moving from look to look, as an eased colour does) is laid
// once over the mix of the looks under it: they stay kept while it changes, and the next frame lays
// the first look again under where it was drawn.
TEST_F(CompositorTest, LayerEveryLookEndsWithIsLaidOverTheMixOfKeptLooks) {
  layout.canvases = {makeCanvas("c", 4, 2)};
  auto area = [](const char* id, double x) {
    return ScreenArea{id, id, {x, 0, 2, 2}, ScreenArea::Content::allowed, ScreenFit::fit, {}, {}};
  };
  // The moving layer sits in columns 0 and 1, the differing ones in columns 2 and 3, so each half
  // of the canvas checks one part of the work: the layer laid on top and the mix beneath it.
  layout.canvases[0].areas = {area("left", 0), area("right", 2)};
  auto inArea = [](ScreenLayer layer, const char* id) {
    layer.area = id;
    return layer;
  };
  const ScreenLayer base = colorLayer("base", "c", {1, 0, 0, 1});
  const ScreenLayer a = inArea(colorLayer("a", "c", {0, 1, 0, 1}), "right");
  const ScreenLayer b = inArea(colorLayer("b", "c", {0, 0, 1, 1}), "right");
  auto frame = [&](double toB, ScreenColor washColor) {
    const ScreenLayer wash = inArea(colorLayer("wash", "c", washColor), "left");
    // Both entries end with the same wash, so within a frame it is equal in the two looks, while
    // from frame to frame its colour moves. If it were part of the kept pictures, they would have
    // to be drawn again each time.
    entries[ScreenSource::content] = {entryOf({base, a, wash}, 1 - toB, ScreenSource::content, false),
                                      entryOf({base, b, wash}, toB)};
    const Bitmap picture = canvasPicture(drawCanvases(), "c");
    // w is the wash's alpha as a byte, and 255 - w is what remains of the opaque red under it. For
    // {0, 1, 1, 0.5} w is 128, which gives {128, 128, 127, 255}.
    const int w = int(std::lround(255 * washColor.a));
    const BGRA left{int(std::lround(255 * washColor.b * washColor.a)),
                    int(std::lround(255 * washColor.g * washColor.a)),
                    int(std::lround(255 * washColor.r * washColor.a)) + 255 - w, 255};
    EXPECT_TRUE(nearPixel(pixelAt(picture, 1, 1), left, 1)) << toB;
    // No wash reaches this half, so it is a plain mix of green and blue: {64, 191, 0, 255} at
    // 0.25.
    const BGRA right{int(std::lround(255 * toB)), int(std::lround(255 * (1 - toB))), 0, 255};
    EXPECT_TRUE(nearPixel(pixelAt(picture, 3, 0), right, 1)) << toB;
  };
  const auto& pool = [&]() -> const Compositor::Pool& { return *compositor->pools().at("c"); };

  frame(0.25, {1, 1, 1, 0.5});
  frame(0.5, {0, 1, 1, 0.5});
  ASSERT_EQ(pool().crossfade.looks.size(), 2u) << "the looks under the moving layer hold still";
  const uint64_t keptA = pool().crossfade.looks[0].texture->version(),
                 keptB = pool().crossfade.looks[1].texture->version();
  // Both the weight and the wash change in these two frames. Neither may touch the kept looks,
  // since the weight is applied when they are mixed and the wash after that.
  frame(0.75, {0, 0, 0, 0.5});
  frame(0.8, {0, 0, 1, 0.25});
  ASSERT_EQ(pool().crossfade.looks.size(), 2u);
  EXPECT_EQ(pool().crossfade.looks[0].texture->version(), keptA) << "kept looks are mixed, not drawn again";
  EXPECT_EQ(pool().crossfade.looks[1].texture->version(), keptB);
}

// The kept looks of all pools stay under the cap; a crossfade past it is drawn as any other, and
// the refusals are counted for the engine's report.
TEST_F(CompositorTest, KeptLooksStayUnderTheirCap) {
  layout.canvases = {makeCanvas("c", 4, 2), makeCanvas("d", 4, 2)};
  constexpr int64_t kLook = 4 * 2 * 4;
  // A look takes 4 × 2 × 4 = 32 bytes, and two canvases with two looks each want 128. The cap of
  // 96 leaves room for three, so at least one must be refused.
  compositor->setKeptLookCap(3 * kLook);
  // Each frame a step further, so that the canvases are drawn again.
  auto both = [&](double toB) {
    entries[ScreenSource::content] = {
        entryOf({colorLayer("a", "c", {1, 0, 0, 1}), colorLayer("a", "d", {0, 1, 0, 1})}, 1 - toB,
                ScreenSource::content, false),
        entryOf({colorLayer("b", "c", {0, 0, 1, 1}), colorLayer("b", "d", {0, 0, 1, 1})}, toB)};
  };
  for (int frame = 0; frame < 3; ++frame) {
    const double toB = 0.4 + 0.1 * frame;
    const int blue = int(std::lround(255 * toB)), other = int(std::lround(255 * (1 - toB)));
    both(toB);
    auto c = drawCanvases();
    // The colours have to be right whether or not this canvas had its looks kept. In the first
    // frame, at 0.4, blue is 102 and the other channel 153.
    EXPECT_TRUE(nearPixel(pixelAt(canvasPicture(c, "c"), 0, 0), {blue, 0, other, 255}, 2)) << frame;
    EXPECT_TRUE(nearPixel(pixelAt(canvasPicture(c, "d"), 0, 0), {blue, other, 0, 255}, 2)) << frame;
    EXPECT_LE(compositor->keptLookBytes(), 3 * kLook);
  }
  EXPECT_GT(compositor->keptLooksRefused(), 0u);
  // With the larger cap one more frame is enough to keep all four looks: their layers have held
  // still since the earlier frames, and only the weights moved.
  compositor->setKeptLookCap(Compositor::kDefaultKeptLookBytes);
  both(0.7);
  drawCanvases();
  EXPECT_EQ(compositor->keptLookBytes(), 4 * kLook);
}

// Every scratch texture of a pool (crossfade entries, kept base and looks, group, blur and over
// textures) costs at least a page, and the scratch of all pools together stays under its cap: a
// layout of many tiny canvases, each in a crossfade, is drawn right every frame and keeps no more.
// Below the cap the same layout keeps its scratch again.
TEST_F(CompositorTest, ScratchOfManyTinyCanvasesStaysUnderItsCap) {
  constexpr int kCanvases = 48;
  // Room for eight of the smallest textures among 48 canvases. Even one scratch texture per canvas
  // would need six times that.
  constexpr int64_t kCap = 8 * RenderLimits::kTextureFloorBytes;
  std::vector<ScreenLayer> lookA, lookB;
  for (int i = 0; i < kCanvases; ++i) {
    const std::string id = "c" + std::to_string(i);
    layout.canvases.push_back(makeCanvas(id, 2, 2));
    // A shared layer first, so that the crossfade has a base to keep.
    for (auto* look : {&lookA, &lookB}) look->push_back(colorLayer("r", id, {1, 0, 0, 0.5}));
    lookA.push_back(colorLayer("a", id, {0, 0, 1, 1}));
    lookB.push_back(colorLayer("b", id, {0, 1, 0, 1}));
  }
  // Adds up the scratch by walking the pools, so the compositor's own count in scratchBytes is
  // checked against an independent one. A 2×2 texture holds just 16 bytes, so each is charged at
  // least the floor size. The main textures are the canvases' pictures and not scratch, and are
  // left out.
  auto scratchKept = [&] {
    int64_t bytes = 0;
    auto count = [&](const GPUTextureRef& texture) {
      if (texture)
        bytes += std::max<int64_t>(int64_t(texture->width()) * texture->height() * 4, RenderLimits::kTextureFloorBytes);
    };
    for (const auto& [key, pool] : compositor->pools()) {
      for (const auto& texture : pool->crossfade.entries) count(texture);
      count(pool->crossfade.base);
      for (const auto& look : pool->crossfade.looks) count(look.texture);
      for (const auto& texture : pool->crossfade.spareLooks) count(texture);
      for (const auto& texture : pool->blur) count(texture);
      count(pool->group);
      count(pool->over);
    }
    return bytes;
  };
  auto frame = [&](double toB) {
    SCOPED_TRACE(toB);
    entries[ScreenSource::content] = {entryOf(lookA, 1 - toB, ScreenSource::content, false), entryOf(lookB, toB)};
    auto c = drawCanvases();
    // The blue and green layers are opaque and cover the whole canvas, so nothing of the shared
    // half red shows in the mix. At 0.25 the result is {191, 64, 0, 255}.
    const BGRA mixed{int(std::lround(255 * (1 - toB))), int(std::lround(255 * toB)), 0, 255};
    for (int i = 0; i < kCanvases; i += 7)
      EXPECT_TRUE(nearPixel(pixelAt(canvasPicture(c, "c" + std::to_string(i)), 1, 1), mixed, 2)) << i;
  };

  compositor->setScratchCap(kCap);
  // The weight differs from one frame to the next, so the canvases change each time. The limit is
  // checked after each frame, not just at the end.
  for (double toB : {0.5, 0.25, 0.4, 0.6, 0.3}) {
    frame(toB);
    EXPECT_LE(scratchKept(), kCap) << toB;
    EXPECT_LE(compositor->scratchBytes(), kCap) << toB;
  }
  // Shows that the cap really forced textures to be let go; otherwise the limits above might have
  // held merely because little was needed.
  EXPECT_GT(compositor->scratchReleases(), 0u);

  compositor->setScratchCap(Compositor::kDefaultScratchBytes);
  for (double toB : {0.45, 0.55}) frame(toB);
  // Two textures for each of 48 canvases make 96 floor sizes, twelve times the cap that was in
  // force before.
  EXPECT_GT(scratchKept(), kCanvases * 2 * RenderLimits::kTextureFloorBytes) << "an entry texture and a base each";
}

// An opaque layer over the whole canvas hides the background and whatever lies under it: it is
// drawn first, without the clear and without blending, and gives exactly what the blended draw
// gives. Anything short of that is drawn as before.
TEST_F(CompositorTest, OpaqueFullCanvasLayerIsDrawnWithoutClearOrBlend) {
  layout.canvases = {makeCanvas("c", 4, 2, {0, 1, 0, 1})};
  ScreenCanvas& canvas = layout.canvases[0];
  canvas.areas = {ScreenArea{"left", "left", {0, 0, 2, 2}, ScreenArea::Content::allowed, ScreenFit::stretch, {}, {}}};
  Bitmap pattern = Bitmap::blank(4, 2);
  for (int i = 0; i < 8; ++i) setPixel(pattern, i % 4, i / 4, BGRA{40 * i, 255 - 30 * i, 7 * i, 255});
  // Both textures are made from the same pixels and differ in this mark alone. The unmarked one
  // cannot take the shortcut, so it supplies the picture that the shortcut has to reproduce.
  pattern.opaque = true;
  Bitmap unmarked = pattern;
  unmarked.opaque = false;
  media.textures["opaque"] = {upload(pattern), 4, 2};
  media.textures["unmarked"] = {upload(unmarked), 4, 2};
  auto picture = [](const char* id, double opacity = 1, const char* area = nullptr) {
    ScreenLayer layer = kindLayer(id, "c", ScreenMedia::Kind::image);
    layer.fit = ScreenFit::stretch;
    layer.opacity = opacity;
    if (area) layer.area = area;
    return layer;
  };
  const ScreenLayer under = colorLayer("under", "c", {1, 0, 0, 0.8});
  const ScreenLayer over = colorLayer("over", "c", {0, 0, 1, 0.5});
  struct Case {
    const char* name;
    std::vector<ScreenLayer> layers;
    std::vector<ScreenLayer> same;  // drawn the ordinary way, the same picture
    bool covers;                    // the first drawn layer hides the rest below it
  };
  // The green background would show through if the clear were left out where it is needed. In the
  // second case the expected list has no picture at all, since an opaque colour over the whole
  // canvas must hide what lies under it. Half opacity and an area of two columns each leave
  // something visible below, so those two must not count as covering.
  const std::vector<Case> cases{
      {"opaque picture over a colour, half blue over it",
       {under, picture("opaque"), over},
       {under, picture("unmarked"), over},
       true},
      {"an opaque colour",
       {picture("unmarked"), colorLayer("red", "c", {1, 0, 0, 1}), over},
       {colorLayer("red", "c", {1, 0, 0, 1}), over},
       true},
      {"at half opacity", {under, picture("opaque", 0.5)}, {under, picture("unmarked", 0.5)}, false},
      {"over part of the canvas",
       {under, picture("opaque", 1, "left")},
       {under, picture("unmarked", 1, "left")},
       false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each of the two pictures comes from a compositor with empty pools, so neither can reuse
    // anything from the other. They must then agree exactly, without a tolerance.
    compositor = std::make_unique<Compositor>(gpu());
    entries[ScreenSource::content] = {entryOf(c.same)};
    const Bitmap expected = canvasPicture(drawCanvases(), "c");
    compositor = std::make_unique<Compositor>(gpu());
    entries[ScreenSource::content] = {entryOf(c.layers)};
    auto ctx = drawCanvases();
    EXPECT_EQ(canvasPicture(ctx, "c"), expected);
    // Asks about each layer of the entry by itself at the canvas size of 4×2; one covering layer
    // is enough. This checks the decision, which equal pictures alone cannot show.
    bool covers = false;
    for (const ResolvedLayer& layer : entries[ScreenSource::content][0].layers)
      if (auto item = compositor->makeItem(layer, canvas, ctx, true))
        covers = covers || Compositor::coversOpaquely(*item, 4, 2);
    EXPECT_EQ(covers, c.covers);
  }
}

// Layers of normal blend over a playing video (an opaque full-canvas texture new every frame), a
// blurred one among them, are drawn once into a kept picture when they hold still for a second
// frame, and laid in the video's own pass: every frame matches the same layers drawn the ordinary
// way within rounding, a change is drawn the ordinary way until it holds still, and a multiplying
// layer ends what is kept.
TEST_F(CompositorTest, StillLayersOverAPlayingVideoAreKeptAndLaidInItsPass) {
  layout.canvases = {makeCanvas("c", 4, 2)};
  layout.canvases[0].areas = {
      ScreenArea{"left", "left", {0, 0, 2, 2}, ScreenArea::Content::allowed, ScreenFit::stretch, {}, {}}};
  // One texture for each way of drawing. They receive the same pixels each frame, so any
  // difference in the result comes from how the layers over them were laid.
  auto playing = gpu().makeTexture(4, 2);
  auto plain = gpu().makeTexture(4, 2);
  media.textures["video"] = {playing, 4, 2};
  media.textures["plain"] = {plain, 4, 2};
  auto picture = [](const char* id) {
    ScreenLayer layer = kindLayer(id, "c", ScreenMedia::Kind::image);
    layer.fit = ScreenFit::stretch;
    return layer;
  };
  ScreenLayer gradient = kindLayer("gradient", "c", ScreenMedia::Kind::gradient);
  gradient.media.colors = std::vector<ScreenColor>{{1, 0, 0, 0.3}, {0, 0, 1, 0.6}};
  gradient.media.angle = 30;
  ScreenLayer half = colorLayer("half", "c", {0, 1, 0, 0.5});
  half.area = "left";
  half.opacity = 0.7;
  ScreenLayer changed = half;
  changed.media.color = ScreenColor{0, 0, 1, 0.5};
  // Set after "changed" was copied, so that layer differs from this one in its blur as well as in
  // its colour.
  half.effects = {{ScreenEffect::Kind::blur, 1, std::nullopt, std::nullopt}};
  ScreenLayer darker = colorLayer("darker", "c", {0.5, 0.5, 0.5, 1});
  // Multiply depends on the pixels beneath it, here a video that is new each frame, so its result
  // cannot be prepared in a picture drawn apart from the video.
  darker.blend = ScreenLayer::Blend::multiply;

  struct Step {
    std::vector<ScreenLayer> over;
    bool drawsKept;  // the kept picture is drawn (anew) in this frame
  };
  // A kept picture is drawn in the second frame of each list of layers, so at steps 1, 4 and 6.
  // The first frame of a list is drawn the ordinary way, and a third one, as at steps 2 and 7,
  // reuses what is kept.
  const Step steps[] = {{{gradient, half}, false},        {{gradient, half}, true},
                        {{gradient, half}, false},        {{gradient, changed}, false},
                        {{gradient, changed}, true},      {{gradient, darker, half}, false},
                        {{gradient, darker, half}, true}, {{gradient, darker, half}, false}};
  // Both compositors live through the whole series, because what is kept builds up over frames.
  // Each has its own pools, so the ordinary one cannot disturb the other's state.
  auto folding = std::make_unique<Compositor>(gpu());
  auto ordinary = std::make_unique<Compositor>(gpu());
  uint64_t keptVersion = 0;
  for (size_t frame = 0; frame < std::size(steps); ++frame) {
    SCOPED_TRACE(frame);
    Bitmap pattern = Bitmap::blank(4, 2);
    for (int i = 0; i < 8; ++i)
      setPixel(pattern, i % 4, i / 4, BGRA{int(30 * frame + 25 * i) % 256, 255 - 30 * i, int(7 * i + frame), 255});
    ASSERT_TRUE(gpu().upload(*playing, pattern.bytes.data(), 16, true));
    ASSERT_TRUE(gpu().upload(*plain, pattern.bytes.data(), 16, false));
    // drawCanvases uses the fixture's compositor, so the wanted one is swapped in for a single
    // frame and swapped back afterwards; without the second swap the next call would draw with the
    // wrong one.
    auto drawWith = [&](std::unique_ptr<Compositor>& with, const char* under) {
      std::vector<ScreenLayer> layers{picture(under)};
      layers.insert(layers.end(), steps[frame].over.begin(), steps[frame].over.end());
      entries[ScreenSource::content] = {entryOf(layers)};
      std::swap(compositor, with);
      Bitmap drawn = canvasPicture(drawCanvases(), "c");
      std::swap(compositor, with);
      return drawn;
    };
    const Bitmap expected = drawWith(ordinary, "plain");
    const Bitmap drawn = drawWith(folding, "video");
    for (int i = 0; i < 8; ++i)
      EXPECT_TRUE(nearPixel(pixelAt(drawn, i % 4, i / 4), pixelAt(expected, i % 4, i / 4))) << "pixel " << i;
    const auto& pool = *folding->pools().at("c");
    // Without a kept picture the version counts as 0. A version that differs from the last frame's
    // means the picture was drawn in this frame; an equal one means it was reused or left alone.
    const uint64_t version = pool.over ? pool.overVersion : 0;
    EXPECT_EQ(version != keptVersion, steps[frame].drawsKept);
    keptVersion = version;
  }
}

TEST_F(CompositorTest, EntriesWithoutLayersOnTheCanvasKeepItsPicture) {
  layout.canvases = {makeCanvas("c", 2, 2), makeCanvas("other", 2, 2)};
  entries[ScreenSource::lights] = {entryOf({colorLayer("wash", "c", {1, 0, 0, 1})}, 1, ScreenSource::lights)};
  // Content crossfades between looks that have nothing on c: lights' red stays, not crossfaded with it.
  entries[ScreenSource::content] = {
      entryOf({colorLayer("x", "other", {0, 1, 0, 1})}, 0.5, ScreenSource::content, false), entryOf({}, 0.5)};
  // Neither content entry has a layer on c, so for this canvas there is nothing to mix and no
  // scratch texture is needed. Treating them as two looks must not weaken the red under them.
  auto c = drawCanvases();
  EXPECT_TRUE(nearPixel(pixelAt(canvasPicture(c, "c"), 0, 0), {0, 0, 255, 255}));
  EXPECT_TRUE(compositor->pools().at("c")->crossfade.entries.empty());
  // A single entry whose layers all yield nothing leaves the background.
  entries[ScreenSource::lights] = {entryOf({kindLayer("img", "c", ScreenMedia::Kind::image)}, 1, ScreenSource::lights)};
  // No texture is registered under "img", so the fake media gives nothing for it. The canvas is
  // painted again from its black background; the red of the frame before must not remain.
  c = drawCanvases();
  EXPECT_TRUE(nearPixel(pixelAt(canvasPicture(c, "c"), 0, 0), {0, 0, 0, 255}));
}

TEST_F(CompositorTest, GroupDrawsItsItemsTogetherAtOneOpacity) {
  const ScreenCanvas canvas = makeCanvas("c", 2, 2);
  auto pool = Compositor::Pool::make(gpu(), 2, 2);
  // The blue start makes the part that lies under the group visible in the result.
  ASSERT_TRUE(gpu().beginPass(*pool->main, Float4{0, 0, 1, 1}));
  // Red then green over it: as a group at 0.5 only the green shows through, at half strength.
  auto red = compositor->makeItem({colorLayer("r", "c", {1, 0, 0, 1}), ScreenSource::content, 0, false}, canvas,
                                  context(), true);
  auto green = compositor->makeItem({colorLayer("g", "c", {0, 1, 0, 1}), ScreenSource::content, 0, false}, canvas,
                                    context(), true);
  // Inside the group the opaque green hides the red, and the result is laid once at 0.5 over blue:
  // {128, 128, 0, 255}. Drawn one by one at 0.5, red would give {128, 0, 128} and green then about
  // {64, 128, 64}, letting red show through.
  const std::vector<Compositor::Draw> draws{Compositor::Draw::ofGroup({*red, *green}, 0.5)};
  compositor->drawDraws(draws, *pool->main, *pool);
  EXPECT_TRUE(nearPixel(pixelAt(read(*pool->main), 0, 1), {128, 128, 0, 255}));
  // The items are first drawn together into this scratch texture, which is what lets one opacity
  // apply to the whole.
  EXPECT_TRUE(pool->group);
}

TEST_F(CompositorTest, PruneForgetsWhatLeftTheLayout) {
  layout.canvases = {makeCanvas("c", 2, 2), makeCanvas("d", 2, 2)};
  ScreenFeed feed;
  feed.leaveOut = {ScreenPart::words};
  // X and Y ask for different feeds, but both leave out words, and canvas c has no lower thirds.
  // Its picture without words is therefore the same for both outputs and one variant can serve
  // them.
  ScreenOutput x = makeOutput("X", 2, 2, {wholeSlice("c")});
  x.feed = feed;
  ScreenOutput y = makeOutput("Y", 2, 2, {wholeSlice("c"), wholeSlice("d")});
  ScreenFeed other = feed;
  other.leaveOut = {ScreenPart::lowerThirds, ScreenPart::words};
  y.feed = other;
  layout.outputs = {x, y};
  ScreenLayer words = textLayer("t", "c");
  media.textures["t"] = {upload(solidBitmap(2, 2, {255, 255, 255, 255})), 2, 2};
  ScreenLayer wordsD = textLayer("t2", "d");
  media.textures["t2"] = media.textures["t"];
  entries[ScreenSource::content] = {entryOf({words, wordsD})};
  auto c = drawCanvases();
  // The same object goes through all outputs of the frame, which is how Y can find the variant of
  // c that was made for X.
  Compositor::FrameVariants variants;
  for (const auto& output : layout.outputs) {
    auto frame = compositor->drawOutput(output, entries, c, variants);
    ASSERT_TRUE(frame);
    compositor->preview(*frame, output.id);
  }
  ASSERT_EQ(compositor->variantPools().size(), 2u) << "c is shared, d is Y's own";
  // A variant's key is the canvas, then the output it was first made for. X comes first in the
  // layout, so the shared one is "c>X".
  EXPECT_TRUE(compositor->variantPools().count("c>X"));
  EXPECT_TRUE(compositor->variantPools().count("d>Y"));

  // The arguments are the canvases and the outputs that remain. A variant stays only while both
  // halves of its key do, so "c>X" goes with X although canvas c is still there.
  compositor->prune({"c", "d"}, {"Y"});
  EXPECT_EQ(compositor->pools().size(), 2u);
  EXPECT_FALSE(compositor->rasters().count("X"));
  EXPECT_FALSE(compositor->previews().count("X"));
  EXPECT_FALSE(compositor->variantPools().count("c>X"));
  EXPECT_TRUE(compositor->variantPools().count("d>Y")) << "both halves remain";
  EXPECT_TRUE(compositor->rasters().count("Y"));
  EXPECT_TRUE(compositor->previews().count("Y"));

  // This time the canvas half of "d>Y" is gone, which removes the last variant even though output
  // Y remains.
  compositor->prune({"c"}, {"Y"});
  EXPECT_FALSE(compositor->pools().count("d"));
  EXPECT_TRUE(compositor->variantPools().empty());
}

TEST_F(CompositorTest, LayerThatCannotShowIsNeverAskedForItsMedia) {
  layout.canvases = {makeCanvas("c", 2, 2)};
  ScreenLayer hidden = colorLayer("hidden", "c", {1, 0, 0, 1});
  hidden.opacity = 0;
  ScreenLayer later = colorLayer("later", "c", {1, 0, 0, 1});
  // The window opens at 100 and the frame below is drawn at time 50.
  later.window = ScreenWindow{100, std::nullopt, 0};
  ScreenLayer elsewhere = colorLayer("elsewhere", "c", {1, 0, 0, 1});
  elsewhere.area = "missing";
  ScreenLayer shown = colorLayer("shown", "c", {0, 1, 0, 1});
  entries[ScreenSource::content] = {entryOf({hidden, later, elsewhere, shown})};
  auto c = drawCanvases(50);
  // The exact list shows two things: the three layers that cannot show were skipped before their
  // media was asked for, and the visible one was asked for just once in the frame.
  EXPECT_EQ(media.asked, std::vector<std::string>{"shown"});
  EXPECT_TRUE(nearPixel(pixelAt(canvasPicture(c, "c"), 0, 0), {0, 255, 0, 255}));
}

}  // namespace
}  // namespace tarvel::gltest
