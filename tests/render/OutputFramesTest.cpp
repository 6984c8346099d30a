/*
 * Checks what reaches an output once the canvases are drawn: its slices, the clean feeds that
 * leave parts out, the video that fills a whole output, and the scaled previews. Drawing runs in a
 * fixed order, because drawOutput takes its pictures from the context that drawCanvases returns. A
 * FrameVariants object collects the feed pictures of one frame so that outputs can share them, and
 * the compositor keeps pools, frames and previews between calls. A spread preview needs a further
 * sequence in each step: begin, advance, finish the frame, then hold.
 */
#include <epoxy/gl.h>
#include <gtest/gtest.h>

#include <functional>

#include "render/CompositorFixture.hpp"

namespace tarvel::gltest {
namespace {

// Components are in blue, green, red, alpha order, so red has its 255 in third place.
const BGRA kBlack{0, 0, 0, 255}, kRed{0, 0, 255, 255}, kBlue{255, 0, 0, 255}, kGreen{0, 255, 0, 255},
    kWhite{255, 255, 255, 255}, kGrey{128, 128, 128, 255};

// The uses mark what an area is for; a feed that leaves out lower thirds goes by them.
ScreenArea area(std::string id, ScreenRect rect, std::vector<std::string> uses = {}) {
  return ScreenArea{id, id, rect, ScreenArea::Content::allowed, ScreenFit::fit, std::move(uses), std::nullopt};
}

// Without a from the slice takes the whole canvas, and without a to it covers the whole frame. It
// stretches by default, whereas the tests below rely on wholeSlice to keep the canvas's shape.
ScreenSlice slice(std::string canvas, std::optional<ScreenRect> from, std::optional<ScreenRect> to,
                  ScreenFit fit = ScreenFit::stretch) {
  ScreenSlice s;
  s.canvas = std::move(canvas);
  s.from = from;
  s.to = to;
  s.fit = fit;
  return s;
}

ScreenFeed feedOf(std::vector<ScreenPart> leaveOut, bool fillWithVideo = false, ScreenFit videoFit = ScreenFit::fit) {
  return ScreenFeed{std::move(leaveOut), fillWithVideo, videoFit};
}

class OutputFramesTest : public CompositorTest {
 protected:
  // Draws the canvases first, since the slices read them, and starts with empty variants as a new
  // frame would. If no frame comes back the test is marked as failed and an empty bitmap is
  // returned, which avoids a null dereference.
  Bitmap frameOf(const ScreenOutput& output, double time = 0) {
    auto c = drawCanvases(time);
    Compositor::FrameVariants variants;
    auto frame = compositor->drawOutput(output, entries, c, variants);
    EXPECT_TRUE(frame);
    return frame ? read(*frame) : Bitmap{};
  }
};

TEST_F(OutputFramesTest, OutputWithoutSlicesIsOpaqueBlack) {
  Bitmap frame = frameOf(makeOutput("o", 3, 2, {}));
  ASSERT_EQ(frame.width, 3);
  ASSERT_EQ(frame.height, 2);
  EXPECT_EQ(pixelAt(frame, 2, 1), kBlack);
  // A size of zero or less is raised to 1, so the output still has a frame.
  Bitmap tiny = frameOf(makeOutput("z", 0, -5, {}));
  EXPECT_EQ(tiny.width, 1);
  EXPECT_EQ(tiny.height, 1);
}

TEST_F(OutputFramesTest, OutputTooLargeToMakeHasNoFrame) {
  auto c = drawCanvases();
  Compositor::FrameVariants variants;
  EXPECT_FALSE(compositor->drawOutput(makeOutput("o", 20000, 10, {}), entries, c, variants));
  // A failed output must leave no entry behind, or a later lookup would find a frame that was not
  // made.
  EXPECT_FALSE(compositor->rasters().count("o"));
}

// The 8 × 4 canvas is halved to 4 × 2 and centred at (8 − 2) / 2 = 3, which gives rows 3 and 4.
TEST_F(OutputFramesTest, WideCanvasFitsIntoATallOutputAsACentredBand) {
  layout.canvases = {makeCanvas("c", 8, 4, {1, 0, 0, 1})};
  Bitmap frame = frameOf(makeOutput("o", 4, 8, {wholeSlice("c")}));
  for (int y = 0; y < 8; ++y) EXPECT_EQ(pixelAt(frame, 1, y), (y == 3 || y == 4) ? kRed : kBlack) << y;
}

TEST_F(OutputFramesTest, SlicesDrawInOrderAndSkipWhatTheyCannotShow) {
  layout.canvases = {makeCanvas("L", 2, 2, {1, 0, 0, 1}), makeCanvas("R", 2, 2, {0, 0, 1, 1})};
  // The last four slices have nothing to show: an unknown canvas, a source without width, a target
  // right of the frame and a target of negative height. Three of them take the red canvas and come
  // after the blue slice, so any that drew over the right half would turn it red.
  Bitmap frame = frameOf(makeOutput("o", 4, 2,
                                    {
                                        slice("L", std::nullopt, std::nullopt),
                                        slice("R", std::nullopt, ScreenRect{2, 0, 2, 2}),
                                        slice("missing", std::nullopt, std::nullopt),
                                        slice("L", ScreenRect{0, 0, 0, 2}, std::nullopt),
                                        slice("L", std::nullopt, ScreenRect{10, 0, 2, 2}),
                                        slice("L", std::nullopt, ScreenRect{0, 0, 1e300, -3}),
                                    }));
  EXPECT_EQ(pixelAt(frame, 0, 0), kRed);
  EXPECT_EQ(pixelAt(frame, 1, 1), kRed);
  EXPECT_EQ(pixelAt(frame, 2, 0), kBlue);
  EXPECT_EQ(pixelAt(frame, 3, 1), kBlue);
}

TEST_F(OutputFramesTest, SliceCoveringTheFrameOneToOneHidesEarlierSlicesAndLaterOnesLieOverIt) {
  layout.canvases = {makeCanvas("A", 2, 2, {0, 1, 0, 1}), makeCanvas("B", 2, 2, {1, 0, 0, 1}),
                     makeCanvas("C", 1, 1, {1, 1, 1, 1})};
  layout.canvases[1].areas = {area("left", {0, 0, 1, 2})};
  ScreenLayer blue = colorLayer("b", "B", {0, 0, 1, 1});
  blue.area = "left";
  entries[ScreenSource::content] = {entryOf({blue})};
  // B has the output's exact size, so it can be copied over the whole frame and the green of A
  // must be gone. C then covers only the pixel at (1, 1), which shows that slices after the full
  // one are still drawn.
  Bitmap frame = frameOf(makeOutput(
      "o", 2, 2,
      {slice("A", std::nullopt, std::nullopt), wholeSlice("B"), slice("C", std::nullopt, ScreenRect{1, 1, 1, 1})}));
  EXPECT_EQ(pixelAt(frame, 0, 0), kBlue);
  EXPECT_EQ(pixelAt(frame, 0, 1), kBlue);
  EXPECT_EQ(pixelAt(frame, 1, 0), kRed);
  EXPECT_EQ(pixelAt(frame, 1, 1), kWhite);
  // A canvas of another size is scaled, not copied: the 1×1 white one over the whole frame.
  Bitmap scaled = frameOf(makeOutput("p", 2, 2, {wholeSlice("B"), wholeSlice("C", ScreenFit::stretch)}));
  EXPECT_EQ(pixelAt(scaled, 0, 0), kWhite);
  EXPECT_EQ(pixelAt(scaled, 1, 1), kWhite);
}

TEST_F(OutputFramesTest, SliceReachingPastTheCanvasSamplesItsEdge) {
  layout.canvases = {makeCanvas("c", 2, 1)};
  ScreenCanvas& canvas = layout.canvases[0];
  canvas.areas = {area("right", {1, 0, 1, 1})};
  ScreenLayer white = colorLayer("w", "c", {1, 1, 1, 1});
  white.area = "right";
  entries[ScreenSource::content] = {entryOf({white})};
  // The source runs from x = 1 to 3 on a canvas 2 wide. Its second half repeats the white edge
  // column; wrapping round would bring in the black column 0.
  Bitmap frame = frameOf(makeOutput("o", 2, 1, {slice("c", ScreenRect{1, 0, 2, 1}, std::nullopt)}));
  EXPECT_EQ(pixelAt(frame, 0, 0), kWhite);
  EXPECT_EQ(pixelAt(frame, 1, 0), kWhite);
}

TEST_F(OutputFramesTest, ScaledDrawStretchesTheFrameOverTheTarget) {
  auto frame = textureOf(2, 1, {kRed, kBlue});
  auto target = gpu().makeTexture(4, 4);
  compositor->drawScaled(*frame, *target);
  Bitmap drawn = read(*target);
  // Only the outer columns are checked, because red and blue may mix in the two between them.
  for (int y = 0; y < 4; ++y) {
    EXPECT_EQ(pixelAt(drawn, 0, y), kRed);
    EXPECT_EQ(pixelAt(drawn, 3, y), kBlue);
  }
}

// A feed gives a canvas its own lists only when it changes something there; otherwise the result
// is empty and the output uses the shared canvas.
TEST(FeedEntriesTest, PartsLeftOutOfACanvas) {
  ScreenCanvas stage = makeCanvas("stage", 4, 4);
  stage.areas = {area("lower", {0, 3, 4, 1}, {"lowerThird"})};
  // The last argument makes a canvas without a backdrop, so leaving the backdrop out of it changes
  // nothing.
  ScreenCanvas plain = makeCanvas("plain", 4, 4, {0, 0, 0, 1}, false);
  ScreenLayer words = textLayer("words", "stage");
  ScreenLayer surround = textLayer("surround", "stage");
  // The surround is a text layer too, but its role keeps it in the picture when words are left
  // out.
  surround.role = ScreenLayer::Role::surround;
  ScreenLayer lower = kindLayer("lower", "stage", ScreenMedia::Kind::image);
  // An image counts as a lower third because of the area it lies in, whatever its kind.
  lower.area = "lower";
  ScreenLayer video = videoLayer("video", "stage", "p1");
  SourceEntries all;
  all[ScreenSource::lights] = {entryOf({colorLayer("wash", "stage", {1, 0, 0, 1})}, 1, ScreenSource::lights)};
  all[ScreenSource::content] = {entryOf({words, surround, lower, video, colorLayer("x", "plain", {0, 1, 0, 1})})};

  // Turns the lists into one group of ids for each entry, lights first. An entry that lost all its
  // layers still gives an empty group, while a missing result gives no groups, so the two can be
  // told apart.
  auto ids = [](const std::optional<EntryLists>& lists) {
    std::vector<std::vector<std::string>> result;
    if (!lists) return result;
    for (const auto& list : *lists)
      for (const auto& entry : list) {
        result.emplace_back();
        for (const auto& layer : entry.layers) result.back().push_back(layer.layer.id);
      }
    return result;
  };
  using Ids = std::vector<std::vector<std::string>>;
  struct Case {
    const char* name;
    std::optional<ScreenFeed> feed;
    // A reference is enough here, since both canvases outlive the table.
    const ScreenCanvas& canvas;
    Ids expected;  // empty: no variant
  };
  // The layer x lies on the plain canvas and so appears in none of the stage's lists. Leaving out
  // the backdrop empties the lights entry but keeps it in its place.
  for (const Case& c : std::vector<Case>{
           {"no feed", std::nullopt, stage, {}},
           {"feed changing nothing", feedOf({}), stage, {}},
           {"backdrop on a canvas without one", feedOf({ScreenPart::backdrop}), plain, {}},
           {"backdrop", feedOf({ScreenPart::backdrop}), stage, {{}, {"words", "surround", "lower", "video"}}},
           {"words", feedOf({ScreenPart::words}), stage, {{"wash"}, {"surround", "lower", "video"}}},
           {"words and lower thirds",
            feedOf({ScreenPart::words, ScreenPart::lowerThirds}),
            stage,
            {{"wash"}, {"surround", "video"}}},
           {"lower thirds not on this canvas", feedOf({ScreenPart::lowerThirds}), plain, {}},
       }) {
    ScreenOutput output = makeOutput("out", 4, 4, {wholeSlice("stage")});
    output.feed = c.feed;
    EXPECT_EQ(ids(feedEntries(all, c.canvas, output)), c.expected) << c.name;
  }
}

// Idle settings are held on the look by output id, and black takes effect only when that output's
// feed also fills with video.
TEST(FeedEntriesTest, IdleBlackEmptiesTheLookOnlyOnVideoFillingOutputs) {
  ScreenCanvas stage = makeCanvas("stage", 4, 4);
  SourceEntries all;
  all[ScreenSource::lights] = {entryOf({colorLayer("wash", "stage", {1, 0, 0, 1})}, 1, ScreenSource::lights)};
  ResolvedEntry content = entryOf({colorLayer("pic", "stage", {0, 1, 0, 1})});
  content.idle = {{"X", ScreenIdle::black}, {"Y", ScreenIdle::backdrop}};
  all[ScreenSource::content] = {content};

  ScreenOutput x = makeOutput("X", 4, 4, {wholeSlice("stage")});
  x.feed = feedOf({}, true);
  EXPECT_TRUE(outputIdlesBlack(all, x));
  auto lists = feedEntries(all, stage, x);
  ASSERT_TRUE(lists);
  ASSERT_EQ(lists->size(), 2u);
  EXPECT_EQ((*lists)[0][0].layers.size(), 1u) << "the lights layers stay";
  // The entry stays and only its layers go, so the lists keep their shape and the idle settings
  // travel with them.
  EXPECT_TRUE((*lists)[1][0].layers.empty());
  EXPECT_EQ((*lists)[1][0].idle, content.idle);

  ScreenOutput notFilling = x;
  notFilling.feed = feedOf({ScreenPart::lowerThirds}, false);
  EXPECT_FALSE(outputIdlesBlack(all, notFilling));
  EXPECT_FALSE(feedEntries(all, stage, notFilling));
  // Y copies the filling feed and differs only in its id, so the result rests on its idle setting
  // alone.
  ScreenOutput y = x;
  y.id = "Y";
  EXPECT_FALSE(outputIdlesBlack(all, y)) << "backdrop changes nothing";
}

TEST_F(OutputFramesTest, OutputsWithEqualFeedsShareOneVariantAndOthersSeeTheCanvas) {
  layout.canvases = {makeCanvas("c", 2, 2, {0, 0, 1, 1})};
  ScreenLayer words = textLayer("t", "c");
  media.textures["t"] = {upload(solidBitmap(2, 2, kWhite)), 2, 2};
  entries[ScreenSource::content] = {entryOf({words})};
  ScreenOutput a = makeOutput("A", 2, 2, {wholeSlice("c")});
  a.feed = feedOf({ScreenPart::words});
  ScreenOutput b = makeOutput("B", 2, 2, {wholeSlice("c")});
  b.feed = feedOf({ScreenPart::words, ScreenPart::backdrop});  // no lights here: the same lists
  ScreenOutput plain = makeOutput("P", 2, 2, {wholeSlice("c")});

  auto c = drawCanvases();
  // One object serves all three outputs. A's call adds a variant, and B's call finds it because
  // its lists come out equal.
  Compositor::FrameVariants variants;
  auto frameA = compositor->drawOutput(a, entries, c, variants);
  auto frameB = compositor->drawOutput(b, entries, c, variants);
  auto frameP = compositor->drawOutput(plain, entries, c, variants);
  EXPECT_EQ(pixelAt(read(*frameA), 0, 0), kBlue);
  EXPECT_EQ(pixelAt(read(*frameB), 0, 0), kBlue);
  EXPECT_EQ(pixelAt(read(*frameP), 0, 0), kWhite);
  EXPECT_EQ(pixelAt(canvasPicture(c, "c"), 0, 0), kWhite) << "the shared canvas keeps its words";
  ASSERT_EQ(compositor->variantPools().size(), 1u);
  // The pool is named after the canvas and the output that asked first, so B adds no pool of its
  // own.
  EXPECT_TRUE(compositor->variantPools().count("c>A"));
  EXPECT_EQ(variants.drawn.size(), 1u);
}

// A clean feed starts from the canvas drawn in the frame and draws again only where the layers it
// leaves out lay: there everything else shows as it would without them, even layers drawn after.
TEST_F(OutputFramesTest, CleanFeedRedrawsOnlyWhereTheCanvasHasWhatItLeavesOut) {
  ScreenCanvas canvas = makeCanvas("c", 8, 4, {0, 0, 1, 1});
  // The two areas overlap at columns 4 and 5 of rows 2 and 3. There the wash lies over the words,
  // so removing the words means drawing the wash again too.
  canvas.areas = {area("lower", {2, 2, 4, 2}), area("side", {4, 0, 4, 4})};
  layout.canvases = {canvas};
  Bitmap pattern = Bitmap::blank(8, 4);
  // Every pixel gets its own colour, from i = 0 to 31, so a redraw that is shifted or scaled
  // wrongly shows up.
  for (int i = 0; i < 32; ++i) setPixel(pattern, i % 8, i / 8, BGRA{8 * i, 255 - 8 * i, 100, 255});
  media.textures["pic"] = {upload(pattern), 8, 4};
  // The words are half transparent. What lies beneath them is mixed into the canvas, and the
  // variant has to draw it again to get it back.
  media.textures["t"] = {upload(solidBitmap(4, 2, {128, 128, 128, 128})), 4, 2};
  ScreenLayer pic = kindLayer("pic", "c", ScreenMedia::Kind::image);
  pic.fit = ScreenFit::stretch;
  ScreenLayer words = textLayer("t", "c");
  words.area = "lower";
  ScreenLayer wash = colorLayer("wash", "c", {1, 0, 0, 0.5});
  wash.area = "side";
  ScreenOutput clean = makeOutput("A", 8, 4, {wholeSlice("c")});
  clean.feed = feedOf({ScreenPart::words});

  // In a crossfade too, with a look whose picture is another colour.
  ScreenLayer other = colorLayer("other", "c", {0, 1, 0, 1});
  // Gives both looks their strengths, 0.3 and 0.7, in the order they are laid down.
  auto crossfade = [&](std::vector<ScreenLayer> a, std::vector<ScreenLayer> b) {
    return std::vector<ResolvedEntry>{entryOf(std::move(a), 0.3, ScreenSource::content, false),
                                      entryOf(std::move(b), 0.7)};
  };
  struct Case {
    const char* what;
    std::vector<ResolvedEntry> shown, alone;
    int tolerance;  // a crossfade lays the layers both looks end with once over the mix, not twice under it
  } cases[] = {
      {"one look", {entryOf({pic, words, wash})}, {entryOf({pic, wash})}, 0},
      {"a crossfade", crossfade({pic, words, wash}, {other, words, wash}), crossfade({pic, wash}, {other, wash}), 1},
  };
  for (const Case& test : cases) {
    SCOPED_TRACE(test.what);
    // What the clean feed shows, drawn on its own.
    compositor = std::make_unique<Compositor>(gpu());
    entries[ScreenSource::content] = test.alone;
    const Bitmap expected = canvasPicture(drawCanvases(), "c");

    compositor = std::make_unique<Compositor>(gpu());
    entries[ScreenSource::content] = test.shown;
    // The second round meets the pools left by the first, so it also checks that reused textures
    // hold no old pixels.
    for (int frame = 0; frame < 2; ++frame) {
      auto c = drawCanvases(frame);
      Compositor::FrameVariants variants;
      auto frameA = compositor->drawOutput(clean, entries, c, variants, true);
      ASSERT_TRUE(frameA);
      const Bitmap picture = read(*frameA);
      for (int y = 0; y < 4; ++y)
        for (int x = 0; x < 8; ++x)
          EXPECT_TRUE(nearPixel(pixelAt(picture, x, y), pixelAt(expected, x, y), test.tolerance))
              << frame << " at " << x << ", " << y;
      // Pixel (3, 3) lies under the words and outside the wash, so it must differ between the
      // canvas and the feed. This shows the variant was not drawn into the shared canvas.
      EXPECT_NE(pixelAt(canvasPicture(c, "c"), 3, 3), pixelAt(expected, 3, 3)) << "the canvas keeps its words";
    }
  }
}

TEST_F(OutputFramesTest, SharedCanvasOutputsGetThePictureItselfAndShareAPreview) {
  layout.canvases = {makeCanvas("c", 2, 2, {0, 0, 1, 1})};
  media.textures["t"] = {upload(solidBitmap(2, 2, kWhite)), 2, 2};
  entries[ScreenSource::content] = {entryOf({textLayer("t", "c")})};
  ScreenOutput clean = makeOutput("A", 2, 2, {wholeSlice("c")});
  clean.feed = feedOf({ScreenPart::words});
  ScreenOutput plain = makeOutput("P", 2, 2, {wholeSlice("c")}), twin = makeOutput("Q", 2, 2, {wholeSlice("c")});
  ScreenOutput larger = makeOutput("L", 4, 4, {wholeSlice("c")}), largerTwin = makeOutput("M", 4, 4, {wholeSlice("c")});
  // The same size as the larger outputs but another source rectangle, so size alone must not
  // decide whether a frame is shared.
  ScreenOutput cropped = makeOutput("N", 4, 4, {slice("c", ScreenRect{0, 0, 1, 1}, std::nullopt)});

  auto c = drawCanvases();
  Compositor::FrameVariants variants;
  // The last argument lets drawOutput hand back a texture that others use too, instead of drawing
  // the output's own frame. Such a texture must be treated as read only.
  auto frameA = compositor->drawOutput(clean, entries, c, variants, true);
  EXPECT_EQ(frameA, variants.drawn.at(0).texture) << "the clean feed's variant itself";
  // The canvas has the output's size and is its only slice, so there is nothing to scale and the
  // canvas's own texture is returned.
  EXPECT_EQ(compositor->drawOutput(plain, entries, c, variants, true), c.drawnTexture("c"));
  auto frameQ = compositor->drawOutput(twin, entries, c, variants, true);
  EXPECT_EQ(frameQ, c.drawnTexture("c"));
  auto frameL = compositor->drawOutput(larger, entries, c, variants, true);
  EXPECT_NE(frameL, c.drawnTexture("c")) << "a scaled canvas is drawn into the output's own frame";
  EXPECT_EQ(pixelAt(read(*frameL), 3, 3), kWhite);
  EXPECT_EQ(compositor->drawOutput(largerTwin, entries, c, variants, true), frameL) << "the same slices, one frame";
  auto frameN = compositor->drawOutput(cropped, entries, c, variants, true);
  EXPECT_NE(frameN, frameL) << "other slices, another frame";
  EXPECT_EQ(pixelAt(read(*frameN), 3, 3), kWhite);
  // Outputs that were given someone else's texture get no frame of their own.
  EXPECT_EQ(compositor->rasters().count("P"), 0u);
  EXPECT_EQ(compositor->rasters().count("M"), 0u);

  // Previews are kept by output id: the same picture gives P and Q separate textures with equal
  // pixels.
  auto previewP = compositor->preview(*c.drawnTexture("c"), "P", 1, 1);
  auto previewQ = compositor->preview(*frameQ, "Q", 1, 1);
  ASSERT_TRUE(previewP && previewQ);
  EXPECT_NE(previewP, previewQ);
  EXPECT_EQ(read(*previewQ), read(*previewP));
  EXPECT_EQ(pixelAt(read(*previewQ), 0, 0), kWhite);
}

// Both looks are on the canvas, green over red. X loses the green one through its idle setting and
// shows the lights beneath, while Y shows the canvas as drawn.
TEST_F(OutputFramesTest, IdleBlackLookVanishesFromTheFillingOutputOnly) {
  layout.canvases = {makeCanvas("c", 2, 2)};
  entries[ScreenSource::lights] = {entryOf({colorLayer("wash", "c", {1, 0, 0, 1})}, 1, ScreenSource::lights)};
  ResolvedEntry look = entryOf({colorLayer("pic", "c", {0, 1, 0, 1})});
  look.idle = {{"X", ScreenIdle::black}};
  entries[ScreenSource::content] = {look};
  ScreenOutput x = makeOutput("X", 2, 2, {wholeSlice("c")});
  x.feed = feedOf({}, true);
  ScreenOutput y = makeOutput("Y", 2, 2, {wholeSlice("c")});
  EXPECT_EQ(pixelAt(frameOf(x), 1, 1), kRed);
  EXPECT_EQ(pixelAt(frameOf(y), 1, 1), kGreen);
}

// A 4 × 4 grey canvas whose top-left quadrant shows a 4 × 2 red video; output X shows the canvas
// and fills with the video, fitted: a red band on rows 1 and 2 over a black backing.
class VideoFillTest : public OutputFramesTest {
 protected:
  // The base set-up has to run first, because the uploads below need the graphics context it
  // prepares.
  void SetUp() override {
    OutputFramesTest::SetUp();
    ScreenCanvas canvas = makeCanvas("c", 4, 4, {0.5, 0.5, 0.5, 1});
    canvas.areas = {area("corner", {0, 0, 2, 2})};
    layout.canvases = {canvas};
    output = makeOutput("X", 4, 4, {wholeSlice("c")});
    output.feed = feedOf({}, true, ScreenFit::fit);
    media.textures["v"] = {upload(solidBitmap(4, 2, kRed)), 4, 2};
    media.textures["w"] = {upload(solidBitmap(4, 2, kBlue)), 4, 2};
  }

  // Keeps the video in the top left quadrant of the canvas, so red outside that corner can only
  // come from the fill.
  ScreenLayer video(std::string id, std::string token) {
    ScreenLayer layer = videoLayer(std::move(id), "c", std::move(token));
    layer.area = "corner";
    return layer;
  }

  ScreenOutput output;
};

TEST_F(VideoFillTest, VideoFillsTheOutputOverABlackBacking) {
  entries[ScreenSource::content] = {entryOf({video("v", "p1")})};
  Bitmap frame = frameOf(output);
  // Without the backing this pixel would show the grey canvas above the video's band.
  EXPECT_EQ(pixelAt(frame, 3, 0), kBlack);
  EXPECT_EQ(pixelAt(frame, 3, 1), kRed);
  EXPECT_EQ(pixelAt(frame, 0, 2), kRed);
  EXPECT_EQ(pixelAt(frame, 3, 3), kBlack);

  // The fill is a copy of the video layer moved to a canvas that stands for the output. Its area
  // is dropped, since an area of the old canvas has no meaning there and the video should span the
  // whole output.
  ResolvedEntry fill = videoFillEntries(&entries[ScreenSource::content], output, layout.canvases).at(0);
  ASSERT_EQ(fill.layers.size(), 1u);
  EXPECT_TRUE(fill.layers[0].backed);
  EXPECT_EQ(fill.layers[0].layer.canvas, "output:X");
  EXPECT_FALSE(fill.layers[0].layer.area);
}

// A fill at full strength covers everything, so the feed's variant beneath it would be wasted work
// and is not made.
TEST_F(VideoFillTest, FullFillSkipsTheOutputsVariants) {
  output.feed->leaveOut = {ScreenPart::words};
  entries[ScreenSource::content] = {entryOf({video("v", "p1"), textLayer("t", "c")})};
  frameOf(output);
  EXPECT_TRUE(compositor->variantPools().empty());
  // At half strength the picture beneath shows through, so the variant without the words is needed
  // after all.
  media.fades["v"] = 0.5;
  frameOf(output);
  EXPECT_EQ(compositor->variantPools().size(), 1u) << "a half-shown fill lets the picture through";
}

TEST_F(VideoFillTest, VideoWithoutAPictureLeavesTheNormalPicture) {
  entries[ScreenSource::content] = {entryOf({video("novideo", "p1")})};
  Bitmap frame = frameOf(output);
  EXPECT_TRUE(nearPixel(pixelAt(frame, 3, 0), kGrey));
  EXPECT_TRUE(nearPixel(pixelAt(frame, 3, 3), kGrey));
}

TEST_F(VideoFillTest, TrimFadeSetsTheFillsStrength) {
  struct Case {
    double fade;
    size_t draws;
    Compositor::Draw::Kind kind;
    BGRA backingPixel, videoPixel;
  };
  // At 0.5 the grey of 128 drops to 64 under the backing, and under the video red becomes 64 +
  // 127.5 ≈ 191. Backing and video must be joined into a group first: laid down one by one at
  // half, they would give about 160 red over 32. A strength within a thousandth of 0 draws
  // nothing, and one that close to 1 needs no group.
  for (const Case& c : std::vector<Case>{
           {0.5, 1, Compositor::Draw::Kind::group, {64, 64, 64, 255}, {64, 64, 191, 255}},
           {0.0005, 0, Compositor::Draw::Kind::items, kGrey, kGrey},
           {0.9995, 1, Compositor::Draw::Kind::items, kBlack, kRed},
       }) {
    SCOPED_TRACE(c.fade);
    media.fades["v"] = c.fade;
    entries[ScreenSource::content] = {entryOf({video("v", "p1")})};
    auto fill = videoFillEntries(&entries[ScreenSource::content], output, layout.canvases);
    auto plan = compositor->fillLook(fill, output, context());
    ASSERT_EQ(plan.draws.size(), 1u);
    ASSERT_EQ(plan.draws[0].size(), c.draws);
    if (c.draws) {
      EXPECT_EQ(plan.draws[0][0].kind, c.kind);
      EXPECT_EQ(plan.draws[0][0].items.size(), 2u) << "backing and video";
    }
    Bitmap frame = frameOf(output);
    EXPECT_TRUE(nearPixel(pixelAt(frame, 3, 0), c.backingPixel));
    EXPECT_TRUE(nearPixel(pixelAt(frame, 3, 1), c.videoPixel));
  }
}

// Half opacity gives the same pixel as a trim fade of 0.5, and a closed window removes the fill
// with its backing.
TEST_F(VideoFillTest, LayerOpacityAndWindowActThroughTheFillsStrength) {
  ScreenLayer layer = video("v", "p1");
  layer.opacity = 0.5;
  layer.window = ScreenWindow{std::nullopt, 10, 0};
  entries[ScreenSource::content] = {entryOf({layer})};
  Bitmap frame = frameOf(output, 5);
  EXPECT_TRUE(nearPixel(pixelAt(frame, 3, 1), {64, 64, 191, 255}, 2));
  EXPECT_TRUE(nearPixel(pixelAt(frameOf(output, 11), 3, 1), kGrey)) << "the window has closed: no fill";
}

// Each look brings its own backing, so at every point of the crossfade the two together cover the
// grey canvas. The videos meet at half red and half blue, hence 128 of each.
TEST_F(VideoFillTest, CrossfadeBetweenTwoVideosPassesThroughBlack) {
  entries[ScreenSource::content] = {entryOf({video("v", "p1")}, 0.5, ScreenSource::content, false),
                                    entryOf({video("w", "p2")}, 0.5)};
  Bitmap frame = frameOf(output);
  EXPECT_TRUE(nearPixel(pixelAt(frame, 3, 0), kBlack)) << "never the picture beneath";
  EXPECT_TRUE(nearPixel(pixelAt(frame, 3, 1), {128, 0, 128, 255}));

  // The incoming video has no picture yet: its look still lays its black backing.
  entries[ScreenSource::content][1] = entryOf({video("novideo", "p2")}, 0.5);
  frame = frameOf(output);
  EXPECT_TRUE(nearPixel(pixelAt(frame, 3, 0), kBlack));
  // Only the outgoing red adds light here, at its half strength.
  EXPECT_TRUE(nearPixel(pixelAt(frame, 3, 1), {0, 0, 128, 255}));
}

// The smaller of the two ratios decides, and it is held at 1. For 1080 × 1920 that is 270 / 1920,
// so the width is 151.875, rounded to 152. A very thin frame would round to 0 on its short side
// and is kept at 1 pixel.
TEST(PreviewSizeTest, KeepsTheAspectAndNeverGrows) {
  struct Case {
    int w, h;
    std::pair<int, int> expected;
  };
  for (const Case& c : std::vector<Case>{{1920, 1080, {480, 270}},
                                         {1080, 1920, {152, 270}},
                                         {200, 100, {200, 100}},
                                         {3840, 2160, {480, 270}},
                                         {16384, 1, {480, 1}},
                                         {1, 16384, {1, 270}}}) {
    EXPECT_EQ(Compositor::previewSize(c.w, c.h, 480, 270), c.expected) << c.w << "x" << c.h;
  }
}

// The preview program is built before any frame needs it and deleted with its compositor, so
// engines made and ended over a show leave no programs behind.
TEST_F(OutputFramesTest, ThePreviewProgramIsBuiltAheadAndGoesWithItsCompositor) {
  // OpenGL has no call that counts programs, so this asks for each name in a range. Only the
  // difference between two counts is meaningful, since the fixture's own compositor has programs
  // too.
  auto programs = [] {
    int count = 0;
    for (GLuint name = 1; name < 4096; ++name) count += glIsProgram(name) == GL_TRUE;
    return count;
  };
  // A program deleted while in use lives on until it is no longer: an earlier test's would be
  // counted here and then vanish.
  glUseProgram(0);
  const int before = programs();
  auto own = std::make_unique<Compositor>(gpu());
  // Building the program here keeps its compile time out of the first frame that wants a preview.
  own->prepare();
  EXPECT_EQ(programs(), before + 1);
  auto frame = gpu().makeTexture(64, 36);
  ASSERT_TRUE(gpu().beginPass(*frame, Float4{0, 0, 1, 1}));
  ASSERT_TRUE(own->preview(*frame, "o"));
  // Drawing a preview must use the program already built and not make another.
  EXPECT_EQ(programs(), before + 1);
  // Deleting a program in use only marks it for deletion, so it has to be unbound before the
  // compositor goes or the last count would still include it.
  glUseProgram(0);
  own.reset();
  EXPECT_EQ(programs(), before);
}

TEST_F(OutputFramesTest, PreviewIsALanczosScaledFrame) {
  for (auto [w, h, pw, ph] : std::vector<std::array<int, 4>>{{1920, 1080, 480, 270}, {1080, 1920, 152, 270}}) {
    auto frame = gpu().makeTexture(w, h);
    ASSERT_TRUE(gpu().beginPass(*frame, Float4{0, 0, 1, 1}));
    auto preview = compositor->preview(*frame, "o");
    ASSERT_TRUE(preview);
    EXPECT_EQ(preview->width(), pw);
    EXPECT_EQ(preview->height(), ph);
    EXPECT_TRUE(nearPixel(pixelAt(read(*preview), pw / 2, ph / 2), kBlue));
  }
  // Halves stay apart; flat areas keep their colour (the kernel's ringing is clamped away).
  Bitmap halves = Bitmap::blank(64, 32);
  for (int y = 0; y < 32; ++y)
    for (int x = 0; x < 64; ++x) setPixel(halves, x, y, x < 32 ? kRed : kWhite);
  auto frame = upload(halves);
  // The limit of 16 × 9 allows a scale of 1/4 across, which is the smaller ratio, so the result is
  // 16 × 8 and the edge at 32 falls at 32 / 4 = 8.
  auto preview = compositor->preview(*frame, "o", 16, 9);
  ASSERT_TRUE(preview);
  EXPECT_EQ(preview->width(), 16);
  EXPECT_EQ(preview->height(), 8);
  Bitmap small = read(*preview);
  // Columns 3 and 12 are far enough from the edge that the filter's reach of 12 source pixels does
  // not cross it, so they must hold the flat colours.
  for (int y = 0; y < 8; ++y) {
    EXPECT_TRUE(nearPixel(pixelAt(small, 0, y), kRed));
    EXPECT_TRUE(nearPixel(pixelAt(small, 3, y), kRed));
    EXPECT_TRUE(nearPixel(pixelAt(small, 12, y), kWhite));
    EXPECT_TRUE(nearPixel(pixelAt(small, 15, y), kWhite));
  }
  // Red has no blue and white has all of it, so the first component must rise across the edge.
  EXPECT_GT(pixelAt(small, 8, 4)[0], pixelAt(small, 7, 4)[0]) << "the edge falls between columns 7 and 8";
}

// A running frame step draws a large preview over the next steps, from a copy of the frame made once
// the step's work is done. The frame is drawn over meanwhile, and the preview is still the one of
// the frame as it was, pixel for pixel; an output showing the same frame gets it too; an output's
// next preview begins only once its last is done, and an immediate preview drops the one under way.
TEST_F(OutputFramesTest, APreviewSpreadOverFrameStepsIsTheOneOfTheFrameAsItWas) {
  Bitmap detail = Bitmap::blank(96, 64);
  // A busy pattern without flat areas makes a lost, doubled or shifted row visible in the result.
  for (int y = 0; y < 64; ++y)
    for (int x = 0; x < 96; ++x)
      setPixel(detail, x, y, {((x * 37) ^ (y * 11)) & 255, (y * 29) & 255, ((x + y) * 13) & 255, 255});
  auto source = upload(detail);
  // The twin keeps the original pixels and gives the preview to compare with, while the other
  // frame is drawn over during the steps.
  auto frame = gpu().makeTexture(96, 64), twin = gpu().makeTexture(96, 64);
  ASSERT_TRUE(gpu().copyTexture(*source, *frame) && gpu().copyTexture(*source, *twin));
  auto atOnce = compositor->preview(*twin, "twin", 24, 16);
  ASSERT_TRUE(atOnce);
  const Bitmap exact = read(*atOnce);

  // About five rows of the across pass a step (a row reads 24 pixels' 25 taps).
  compositor->setPreviewShare(5 * 24 * 25);
  // Mirrors a running frame step, and the order matters: previews advance before the frame is
  // finished, and the hold comes last so that it copies frames whose drawing is complete.
  auto step = [&](const std::function<void()>& work) {
    work();
    auto done = compositor->advancePreviews();
    EXPECT_TRUE(gpu().finishFrame());
    compositor->holdPreviewFrames();
    return done;
  };
  auto first = step([&] {
    EXPECT_FALSE(compositor->beginPreview(frame, "o", 24, 16));
    EXPECT_FALSE(compositor->beginPreview(frame, "p", 24, 16));
  });
  EXPECT_TRUE(first.empty()) << "nothing is drawn before the frame is copied aside";
  std::vector<std::pair<std::string, GPUTextureRef>> done;
  int steps = 0;
  // The limit of 100 ends the test if the preview does not arrive, instead of looping for ever.
  while (done.empty() && steps < 100) {
    ++steps;
    done = step([&] {
      // Turns the frame green while its preview is under way. If the preview read the live frame,
      // green would show in the result.
      ASSERT_TRUE(gpu().beginPass(*frame, Float4{0, 1, 0, 1}));
      EXPECT_FALSE(compositor->beginPreview(frame, "o", 24, 16)) << "one preview of an output at a time";
    });
  }
  EXPECT_GE(steps, 13);
  ASSERT_EQ(done.size(), 2u);
  EXPECT_EQ(done[0].first, "o");
  EXPECT_EQ(done[1].first, "p");
  for (const auto& [id, preview] : done) EXPECT_EQ(read(*preview), exact) << id;

  // The green frame's preview begins, then an immediate one takes its place.
  EXPECT_TRUE(step([&] { EXPECT_FALSE(compositor->beginPreview(frame, "o", 24, 16)); }).empty());
  auto now = compositor->preview(*frame, "o", 24, 16);
  ASSERT_TRUE(now);
  EXPECT_EQ(pixelAt(read(*now), 12, 8), kGreen);
  // Twenty steps are more than the 13 that the across pass needs, which gives a preview that was
  // not dropped time to appear.
  for (int i = 0; i < 20; ++i) EXPECT_TRUE(step([] {}).empty());
}

// At the default share a running frame step draws a 1280x720 frame's preview at once, and a
// 1920x1080 frame's from a copy over the next steps (drawn at once, it made the step wait for the
// frame's drawing and then for its passes), which arrives a few steps later.
TEST_F(OutputFramesTest, ARunningStepDrawsAPreviewAtOnceOnlyWithinItsShare) {
  // The same loop handles both sizes: a preview drawn at once skips it, and one that is spread out
  // is collected from the steps.
  struct Case {
    int width, height;
    bool atOnce;
  };
  for (const Case c : {Case{1280, 720, true}, Case{1920, 1080, false}}) {
    SCOPED_TRACE(std::to_string(c.width) + "x" + std::to_string(c.height));
    auto frame = gpu().makeTexture(c.width, c.height);
    ASSERT_TRUE(frame);
    ASSERT_TRUE(gpu().beginPass(*frame, Float4{0, 1, 0, 1}));
    // An id for each size keeps one case's preview from standing in the way of the other's.
    const std::string id = "o" + std::to_string(c.width);
    // A null result does not mean failure here; it means the preview was put off and will come
    // from advancePreviews.
    GPUTextureRef preview = compositor->beginPreview(frame, id);
    EXPECT_EQ(preview != nullptr, c.atOnce);
    int steps = 0;
    while (!preview && steps < 10) {
      ++steps;
      auto done = compositor->advancePreviews();
      ASSERT_TRUE(gpu().finishFrame());
      compositor->holdPreviewFrames();
      if (!done.empty()) preview = done.front().second;
    }
    ASSERT_TRUE(preview);
    EXPECT_LE(steps, 4);
    const Bitmap shown = read(*preview);
    EXPECT_EQ(shown.width, 480);
    EXPECT_EQ(shown.height, 270);
    EXPECT_EQ(pixelAt(shown, 240, 135), kGreen);
  }
}

// Past the scratch cap a running step makes no copy of a frame to draw its preview from: a preview
// beyond its share is drawn at once. Under the cap it is spread over the next steps again.
TEST_F(OutputFramesTest, PastTheScratchCapAPreviewIsDrawnAtOnce) {
  auto frame = gpu().makeTexture(96, 64);
  ASSERT_TRUE(frame);
  ASSERT_TRUE(gpu().beginPass(*frame, Float4{0, 1, 0, 1}));
  // A share of 1 is less than any preview costs, so the preview would be spread if the cap did not
  // forbid the copy.
  compositor->setPreviewShare(1);
  compositor->setScratchCap(0);
  GPUTextureRef preview = compositor->beginPreview(frame, "o", 24, 16);
  ASSERT_TRUE(preview);
  EXPECT_EQ(pixelAt(read(*preview), 12, 8), kGreen);
  // The preview has already been handed over, so no step may deliver it a second time.
  EXPECT_TRUE(compositor->advancePreviews().empty());
  ASSERT_TRUE(gpu().finishFrame());
  compositor->holdPreviewFrames();
  // The across pass narrows the frame to 24 columns but keeps its 64 rows, which the down pass
  // then reduces to 16. A copy of the frame would add another 96 × 64.
  EXPECT_EQ(compositor->scratchBytes(), RenderLimits::textureBytes(24, 64)) << "the across pass alone, no copy";

  // The tiny share is still in force, so raising the cap is the only change that lets the preview
  // be put off again.
  compositor->setScratchCap(Compositor::kDefaultScratchBytes);
  ASSERT_TRUE(gpu().beginPass(*frame, Float4{1, 0, 0, 1}));
  EXPECT_FALSE(compositor->beginPreview(frame, "o", 24, 16));
}

}  // namespace
}  // namespace tarvel::gltest
