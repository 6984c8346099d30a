/*
 * Checks the way from a layer to pixels in two halves. The first half calls the placement
 * functions and makeItem directly and reads the numbers they give back: corners, scissor, blur
 * amount and the block of uniforms. The second half draws layers through the compositor and reads
 * the canvas picture back, with pixels in blue, green, red, alpha order. A drawing test sets the
 * canvases, the textures under their layers' ids and the entries before it draws, since drawing
 * reads all three. Blur takes the most room because its scratch textures are shared between layers
 * and kept from one draw to the next.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "render/CompositorFixture.hpp"

namespace tarvel::gltest {
namespace {

using Kind = ScreenEffect::Kind;

// Compares with a small tolerance because fitted sizes come from divisions such as 1920 × 1000 /
// 1080, which have no exact double.
void expectRect(const ScreenRect& actual, const ScreenRect& expected) {
  EXPECT_NEAR(actual.x, expected.x, 1e-9);
  EXPECT_NEAR(actual.y, expected.y, 1e-9);
  EXPECT_NEAR(actual.width, expected.width, 1e-9);
  EXPECT_NEAR(actual.height, expected.height, 1e-9);
}

// Fit takes the smaller ratio, 1000 / 1920, so the height is 562.5 and the top (1000 − 562.5) / 2
// = 218.75. None keeps 1920 × 1080 and centres it, so it starts at 500 − 960 = −460 and 500 − 540
// = −40. A picture whose width or height is zero or negative has no aspect to keep and gets the
// box itself.
TEST(PlaceRectTest, EachFitOfAWidePictureInASquare) {
  const ScreenRect box{0, 0, 1000, 1000};
  struct Case {
    ScreenFit fit;
    double cw, ch;
    ScreenRect expected;
  };
  // Fill takes the larger ratio, 1000 / 1080, which makes the picture about 1777.8 wide and lets
  // roughly 388.9 hang over on each side.
  const double fillWidth = 1920.0 * 1000 / 1080;
  for (const Case& c : std::vector<Case>{
           {ScreenFit::fit, 1920, 1080, {0, 218.75, 1000, 562.5}},
           {ScreenFit::fill, 1920, 1080, {500 - fillWidth / 2, 0, fillWidth, 1000}},
           {ScreenFit::stretch, 1920, 1080, box},
           {ScreenFit::none, 1920, 1080, {-460, -40, 1920, 1080}},
           {ScreenFit::fit, 0, 1080, box},
           {ScreenFit::none, 1920, -1, box},
       }) {
    SCOPED_TRACE(int(c.fit));
    expectRect(placeRect(c.fit, c.cw, c.ch, box), c.expected);
  }
  // A box without width comes back unchanged, so callers still get its position and height.
  expectRect(placeRect(ScreenFit::fit, 10, 10, {5, 5, 0, 20}), {5, 5, 0, 20});
}

// The start is rounded down, the end is rounded up, and both are then held to the target. From
// 10.5 to 110.5 becomes 10 to 111, cut at 100, hence a width of 90. From 1.2 to 4.3 becomes 1 to
// 5, hence a width of 4. In the infinite case the end is −inf + inf, which is not a number, so
// there is no rectangle.
TEST(PixelRectTest, WholePixelsInsideTheTarget) {
  const double inf = std::numeric_limits<double>::infinity();
  const double nan = std::nan("");
  struct Case {
    const char* name;
    ScreenRect rect;
    std::optional<PixelRect> expected;
  };
  for (const Case& c : std::vector<Case>{
           {"half pixel start", {10.5, 0, 100, 10}, PixelRect{10, 0, 90, 10}},
           {"inside", {1.2, 2.7, 3.1, 1}, PixelRect{1, 2, 4, 2}},
           {"wholly outside", {200, 0, 10, 10}, std::nullopt},
           {"left of the target", {-30, 0, 10, 10}, std::nullopt},
           {"empty", {5, 5, 0, 10}, std::nullopt},
           {"huge", {-1e300, -1e300, 1e305, 1e305}, PixelRect{0, 0, 100, 50}},
           {"infinite", {-inf, 0, inf, 10}, std::nullopt},
           {"not a number", {nan, 0, 10, 10}, std::nullopt},
       }) {
    EXPECT_EQ(pixelRect(100, 50, c.rect), c.expected) << c.name;
  }
  // The width of 1e11 fits the target of 1e12 but not a 32-bit int, so the clamp to the target is
  // not enough and the result has its own ceiling.
  EXPECT_EQ(pixelRect(1e12, 1e12, {0, 0, 1e11, 1}), (PixelRect{0, 0, INT32_MAX, 1})) << "never past int";
}

// Builds items without drawing them, so the tests in the first half can read the numbers a draw
// would use.
class LayerItemTest : public CompositorTest {
 protected:
  // An empty tempo stands for a show without beats. With applyFade false the item ignores the
  // video's fade and carries the layer's opacity alone.
  std::optional<Compositor::Item> item(const ScreenLayer& layer, const ScreenCanvas& canvas, double time = 0,
                                       std::optional<ScreenTempo> tempo = std::nullopt, bool applyFade = true) {
    auto c = context(time);
    c.tempo = tempo;
    return compositor->makeItem({layer, ScreenSource::content, 0, false}, canvas, c, applyFade);
  }
};

// Rotation turns the corners about the centre of the area, here (500, 500), with y pointing down.
// The top left corner lies at (−100, −50) from the centre. A quarter turn clockwise moves it to
// (50, −100), which is (550, 400) on the canvas. The corner order is top left, top right, bottom
// left, bottom right.
TEST_F(LayerItemTest, RotatedQuadTurnsClockwiseAboutItsCentre) {
  ScreenCanvas canvas = makeCanvas("c", 1000, 1000);
  canvas.areas = {
      ScreenArea{"box", "box", {400, 450, 200, 100}, ScreenArea::Content::allowed, ScreenFit::fit, {}, std::nullopt}};
  ScreenLayer layer = colorLayer("l", "c", {1, 1, 1, 1});
  layer.area = "box";
  // The values are the shift across and down, the scale, the rotation in degrees and four crops,
  // of which the first and third cut the width.
  layer.transform = ScreenTransform{0, 0, 1, 90, 0, 0, 0, 0};
  auto rotated = item(layer, canvas);
  ASSERT_TRUE(rotated);
  const std::array<std::array<float, 2>, 4> expected{{{550, 400}, {550, 600}, {450, 400}, {450, 600}}};
  for (size_t i = 0; i < 4; ++i) {
    EXPECT_NEAR(rotated->vertices[i][0], expected[i][0], 1e-3) << i;
    EXPECT_NEAR(rotated->vertices[i][1], expected[i][1], 1e-3) << i;
  }
  // The scissor does not turn with the layer. It stays on the 200 × 100 area while the quad is now
  // 100 wide and 200 tall, so the parts above and below the area are cut off.
  EXPECT_EQ(rotated->scissor, (PixelRect{400, 450, 200, 100}));

  // A value that is not finite is replaced on its own, and the good values beside it still count:
  // the shift of (10, −20) moves the corner from (400, 450) to (410, 430).
  layer.transform = ScreenTransform{10, -20, std::nan(""), std::numeric_limits<double>::infinity(), 0, 0, 0, 0};
  auto shifted = item(layer, canvas);
  ASSERT_TRUE(shifted);
  EXPECT_EQ(shifted->vertices[0], (Float4{410, 430, 0, 0})) << "bad scale counts as 1, bad rotation as 0";
  EXPECT_EQ(shifted->vertices[3], (Float4{610, 530, 1, 1}));

  // Converting a double beyond the float range to float is undefined in C++, so the corners must
  // be clamped before they are stored as floats.
  layer.transform = ScreenTransform{1e300, -1e300, 1, 0, 0, 0, 0, 0};
  auto far = item(layer, canvas);
  ASSERT_TRUE(far);
  EXPECT_EQ(far->vertices[0][0], std::numeric_limits<float>::max()) << "held at the float range";
  EXPECT_EQ(far->vertices[0][1], -std::numeric_limits<float>::max());
}

TEST_F(LayerItemTest, CropsSelectTheVisiblePartThatIsFitted) {
  ScreenCanvas canvas = makeCanvas("c", 100, 100);
  ScreenLayer picture = kindLayer("p", "c", ScreenMedia::Kind::image);
  picture.fit = ScreenFit::fit;
  // A quarter cut from each side leaves 100 × 50 of the 200 × 100 picture. That part fills the
  // canvas's width at its own size and is centred down it, from (100 − 50) / 2 = 25 to 75, with
  // texture coordinates from 0.25 to 0.75.
  picture.transform = ScreenTransform{0, 0, 1, 0, 0.25, 0.25, 0.25, 0.25};
  // Placement works from the size given here beside the texture, and the texture is looked up by
  // the layer's id.
  media.textures["p"] = {gpu().blank(), 200, 100};
  auto cropped = item(picture, canvas);
  ASSERT_TRUE(cropped);
  // The visible half (100 × 50) fitted into 100 × 100.
  EXPECT_EQ(cropped->vertices[0], (Float4{0, 25, 0.25, 0.25}));
  EXPECT_EQ(cropped->vertices[3], (Float4{100, 75, 0.75, 0.75}));
  // The content size stays that of the uncropped picture; the crop shows only in the texture
  // coordinates.
  EXPECT_EQ(cropped->uniforms[26], (Float4{200, 100, 0, 0}));

  // Crops of 0.5 and 0.45 across: an image keeps a tenth visible; a colour keeps almost nothing.
  picture.transform = ScreenTransform{0, 0, 1, 0, 0.5, 0, 0.45, 0};
  // The two crops leave 1 − 0.5 − 0.45 = 0.05 of the width, which is under the image's floor, so
  // its visible range is widened to 0.1.
  auto image = item(picture, canvas);
  ASSERT_TRUE(image);
  EXPECT_NEAR(image->vertices[1][2] - image->vertices[0][2], 0.1, 1e-6);
  ScreenLayer color = colorLayer("c", "c", {1, 0, 0, 1});
  color.transform = picture.transform;
  // The same crops on a colour leave the plain 0.05, so the floor depends on the kind of media and
  // not on the transform.
  auto flat = item(color, canvas);
  ASSERT_TRUE(flat);
  EXPECT_NEAR(flat->vertices[1][2] - flat->vertices[0][2], 0.05, 1e-6);
}

// Each case changes one thing in a layer or uses a kind that cannot draw here, and expects an
// empty result, so callers of makeItem must be ready for none. The canvas named later is missing
// from the drawn canvases in this context, and the image has no texture under its id.
TEST_F(LayerItemTest, LayersThatYieldNoItem) {
  ScreenCanvas canvas = makeCanvas("c", 100, 100);
  // The area starts at x = 150 on a canvas 100 wide, so no pixel of it is left after clamping.
  canvas.areas = {
      ScreenArea{"out", "out", {150, 0, 10, 10}, ScreenArea::Content::allowed, ScreenFit::fit, {}, std::nullopt}};
  // Takes the layer by value, so a change made for one case does not leak into red or into the
  // next case.
  auto with = [](ScreenLayer layer, auto change) {
    change(layer);
    return layer;
  };
  ScreenLayer red = colorLayer("l", "c", {1, 0, 0, 1});
  struct Case {
    const char* name;
    ScreenLayer layer;
  };
  for (const Case& c : std::vector<Case>{
           {"opacity 0", with(red, [](ScreenLayer& l) { l.opacity = 0; })},
           {"window not open", with(red,
                                    [](ScreenLayer& l) {
                                      l.window = ScreenWindow{10, std::nullopt, 0};
                                    })},
           {"window closed", with(red,
                                  [](ScreenLayer& l) {
                                    l.window = ScreenWindow{std::nullopt, 1, 0};
                                  })},
           {"area missing", with(red, [](ScreenLayer& l) { l.area = "nope"; })},
           {"area outside", with(red, [](ScreenLayer& l) { l.area = "out"; })},
           {"canvas without id", kindLayer("l", "c", ScreenMedia::Kind::canvas)},
           {"its own canvas", canvasLayer("l", "c", "c")},
           {"canvas not drawn", canvasLayer("l", "c", "later")},
           {"media gives nothing", kindLayer("l", "c", ScreenMedia::Kind::image)},
       }) {
    // Time 5 lies before the first window opens at 10 and after the second closes at 1.
    EXPECT_FALSE(item(c.layer, canvas, 5)) << c.name;
  }
  EXPECT_FALSE(item(red, makeCanvas("c", 0, 10))) << "a canvas with no pixels";
}

// Colour effects take slots in list order, up to eight. Slot n puts its kind and amount in uniform
// 9 + n and its tint colour in 17 + n, so the first tint, in slot 3, uses 12 and 20. Blur takes no
// slot and is summed apart from them, which is why the last blur still counts after the slots are
// full.
TEST_F(LayerItemTest, EffectsFillSlotsInOrderAndBlurAddsUp) {
  ScreenCanvas canvas = makeCanvas("c", 10, 10);
  ScreenLayer layer = colorLayer("l", "c", {1, 0, 0, 1});
  layer.effects = {
      {Kind::hue, 400, std::nullopt, std::nullopt},       {Kind::blur, 3, std::nullopt, std::nullopt},
      {Kind::saturation, -2, std::nullopt, std::nullopt}, {Kind::brightness, 0.5, std::nullopt, std::nullopt},
      {Kind::tint, 1.5, std::nullopt, std::nullopt},      {Kind::tint, 0.25, ScreenColor{0, 0, 1, 0.5}, std::nullopt},
      {Kind::beatPulse, 1, std::nullopt, std::nullopt},  // no tempo: no slot
      {Kind::blur, -7, std::nullopt, std::nullopt},       {Kind::hue, 1, std::nullopt, std::nullopt},
      {Kind::hue, 2, std::nullopt, std::nullopt},         {Kind::hue, 3, std::nullopt, std::nullopt},
      {Kind::hue, 4, std::nullopt, std::nullopt},  // the ninth colour effect
      {Kind::blur, 2.5, std::nullopt, std::nullopt},
  };
  auto made = item(layer, canvas);
  ASSERT_TRUE(made);
  const LayerUniforms& u = made->uniforms;
  // A hue is passed on unwrapped at 400, whereas a saturation of −2 is held at −1 and a tint of
  // 1.5 at 1.
  EXPECT_EQ(u[9], (Float4{0, 400, 0, 0}));
  EXPECT_EQ(u[10], (Float4{1, -1, 0, 0}));
  EXPECT_EQ(u[11], (Float4{2, 0.5, 0, 0}));
  EXPECT_EQ(u[12], (Float4{3, 1, 0, 0}));
  EXPECT_EQ(u[20], (Float4{1, 1, 1, 1})) << "a tint without a colour tints white";
  EXPECT_EQ(u[13], (Float4{3, 0.25, 0, 0}));
  EXPECT_EQ(u[21], (Float4{0, 0, 1, 0.5}));
  // The last slot holds hue 3: the beat effect without a tempo and the blurs before it used no
  // slot, and hue 4 found none free.
  EXPECT_EQ(u[16], (Float4{0, 3, 0, 0}));
  EXPECT_EQ(u[26][2], 8);
  // The sum is 3 + 0 + 2.5; the −7 counts as 0 and does not take away from the others.
  EXPECT_EQ(made->blur, 5.5);
  // Uniform 25 holds the opacity, the gradient angle in radians, the way the layer is coloured (1
  // for a plain colour, 2 for a gradient) and the number of gradient stops.
  EXPECT_EQ(u[25], (Float4{1, 0, 1, 0}));
  EXPECT_EQ(u[0], (Float4{1, 0, 0, 1}));
}

TEST_F(LayerItemTest, BeatEffectsFollowTheTempo) {
  ScreenCanvas canvas = makeCanvas("c", 10, 10);
  struct Case {
    ScreenTempo tempo;
    double t;
    std::optional<double> beats;
    float pulse, flash;
  };
  for (const Case& c : std::vector<Case>{
           {{120, 0}, 0.5, std::nullopt, 0, 1},
           {{120, 0}, 0.75, std::nullopt, 0.75, 0.0625},
           {{120, 0}, 0.75, 2.0, 0.9375, 0.00390625},
           {{120, 0}, 0.5, 0.001, 0, 1},  // beats below 1/16 count as 1/16: every 31.25 ms
           {{0, 0}, 0.3, std::nullopt, 0, 1},
       }) {
    SCOPED_TRACE(c.t);
    ScreenLayer layer = colorLayer("l", "c", {1, 1, 1, 1});
    layer.effects = {{Kind::beatPulse, 1, std::nullopt, c.beats}, {Kind::beatFlash, 1, std::nullopt, c.beats}};
    auto made = item(layer, canvas, c.t, c.tempo);
    ASSERT_TRUE(made);
    EXPECT_NEAR(made->uniforms[9][1], c.pulse, 1e-6);
    EXPECT_EQ(made->uniforms[9][0], 5);
    EXPECT_NEAR(made->uniforms[10][1], c.flash, 1e-6);
    EXPECT_EQ(made->uniforms[10][0], 6);
  }
  ScreenLayer layer = colorLayer("l", "c", {1, 1, 1, 1});
  layer.effects = {{Kind::beatPulse, 0.4, std::nullopt, std::nullopt}};
  // The time is an arbitrary one: without a tempo p stays 0 whatever the clock says, so the pulse
  // is 1 − 0.4.
  auto still = item(layer, canvas, 123.4, ScreenTempo{0, 0});
  EXPECT_NEAR(still->uniforms[9][1], 0.6, 1e-6) << "without beats a pulse stays at 1 − amount";
}

// Stops fill uniforms 1 to 8, so the eighth colour, at index 7, lands in 8. The ninth must be
// dropped, because uniform 9 is the first effect slot and a colour there would be read as an
// effect.
TEST_F(LayerItemTest, GradientTakesAtMostEightStopsAndItsAngleInRadians) {
  ScreenCanvas canvas = makeCanvas("c", 10, 10);
  ScreenLayer layer = kindLayer("g", "c", ScreenMedia::Kind::gradient);
  layer.media.colors = std::vector<ScreenColor>(10, ScreenColor{0.5, 0.5, 0.5, 1});
  layer.media.colors->at(7) = {1, 0, 0, 1};
  layer.media.colors->at(8) = {0, 1, 0, 1};
  layer.media.angle = 90;
  auto made = item(layer, canvas);
  ASSERT_TRUE(made);
  EXPECT_NEAR(made->uniforms[25][1], 1.5708, 1e-4);
  EXPECT_EQ(made->uniforms[25][2], 2);
  EXPECT_EQ(made->uniforms[25][3], 8);
  EXPECT_EQ(made->uniforms[8], (Float4{1, 0, 0, 1}));
  EXPECT_EQ(made->uniforms[9], (Float4{0, 0, 0, 0}));
  EXPECT_EQ(made->uniforms[26], (Float4{10, 10, 0, 0})) << "content size is the layer's rectangle";
}

// The fade scales the layer's own opacity: 0.8 × 0.5 = 0.4. Without it the item keeps 0.8, for a
// caller that applies the fade itself.
TEST_F(LayerItemTest, VideoFadeMultipliesOpacityWhenAsked) {
  ScreenCanvas canvas = makeCanvas("c", 10, 10);
  ScreenLayer video = videoLayer("v", "c", "p1");
  video.opacity = 0.8;
  media.textures["v"] = {gpu().blank(), 1, 1};
  media.fades["v"] = 0.5;
  EXPECT_FLOAT_EQ(item(video, canvas)->uniforms[25][0], 0.4f);
  EXPECT_FLOAT_EQ(item(video, canvas, 0, std::nullopt, false)->uniforms[25][0], 0.8f);
  // The image shares the id v, so a fade is on record for it and only its kind keeps that fade
  // from being used.
  ScreenLayer image = kindLayer("v", "c", ScreenMedia::Kind::image);
  EXPECT_FLOAT_EQ(item(image, canvas)->uniforms[25][0], 1) << "only videos fade";
}

// --- Through the pipeline --------------------------------------------------------------------

TEST_F(LayerItemTest, EachColourEffectOnTheCanvas) {
  layout.canvases = {makeCanvas("c", 2, 2)};
  ScreenTempo tempo{120, 0};
  struct Case {
    const char* name;
    ScreenColor color;
    ScreenEffect effect;
    BGRA expected;
  };
  // Positive brightness moves a channel towards 1, so 0.5 becomes 0.75 (191) and 0 becomes 0.5
  // (128); negative brightness scales it towards 0. Full desaturation leaves red's luma share,
  // 0.2126 × 255 ≈ 54. The blur of 0.2 is too small to blur and must leave the green unchanged.
  for (const Case& c : std::vector<Case>{
           {"hue 120 turns red green", {1, 0, 0, 1}, {Kind::hue, 120, std::nullopt, std::nullopt}, {0, 255, 0, 255}},
           {"saturation -1 gives luma grey",
            {1, 0, 0, 1},
            {Kind::saturation, -1, std::nullopt, std::nullopt},
            {54, 54, 54, 255}},
           {"brightness 0.5",
            {0, 0, 0.5, 1},
            {Kind::brightness, 0.5, std::nullopt, std::nullopt},
            {191, 128, 128, 255}},
           {"brightness -0.5", {0, 0, 1, 1}, {Kind::brightness, -0.5, std::nullopt, std::nullopt}, {128, 0, 0, 255}},
           {"tint", {1, 0, 0, 1}, {Kind::tint, 0.5, ScreenColor{0, 0, 1, 1}, std::nullopt}, {128, 0, 128, 255}},
           {"blur as a colour effect", {0, 1, 0, 1}, {Kind::blur, 0.2, std::nullopt, std::nullopt}, {0, 255, 0, 255}},
           {"pulse on the beat", {1, 1, 1, 1}, {Kind::beatPulse, 1, std::nullopt, std::nullopt}, {0, 0, 0, 255}},
           {"flash on the beat",
            {0, 0, 0, 1},
            {Kind::beatFlash, 0.5, std::nullopt, std::nullopt},
            {128, 128, 128, 255}},
       }) {
    SCOPED_TRACE(c.name);
    ScreenLayer layer = colorLayer("l", "c", c.color);
    layer.effects = {c.effect};
    entries[ScreenSource::content] = {entryOf({layer})};
    // At 120 beats a minute 0.5 s falls exactly on a beat, where a full pulse is black and a flash
    // has its whole amount.
    auto ctx = context(0.5);
    ctx.tempo = tempo;
    compositor->drawCanvases(entries, ctx);
    EXPECT_TRUE(nearPixel(pixelAt(canvasPicture(ctx, "c"), 1, 1), c.expected));
  }
}

TEST_F(LayerItemTest, GradientRunsAcrossTheLayer) {
  layout.canvases = {makeCanvas("c", 4, 2)};
  ScreenLayer layer = kindLayer("g", "c", ScreenMedia::Kind::gradient);
  layer.media.colors = std::vector<ScreenColor>{{0, 0, 0, 1}, {1, 1, 1, 1}};
  // Angle 0 runs from left to right, so both rows must show the same four greys.
  layer.media.angle = 0;
  entries[ScreenSource::content] = {entryOf({layer})};
  auto c = drawCanvases();
  Bitmap picture = canvasPicture(c, "c");
  // t = 0.5 + (x − 2) / 4 at pixel centres: 0.125, 0.375, 0.625, 0.875.
  for (int x = 0; x < 4; ++x) {
    // Adding 0.5 before the cast rounds to the nearest value: 0.125 × 255 = 31.875 becomes 32.
    const int v = int((0.125 + 0.25 * x) * 255 + 0.5);
    EXPECT_TRUE(nearPixel(pixelAt(picture, x, 0), {v, v, v, 255})) << x;
    EXPECT_TRUE(nearPixel(pixelAt(picture, x, 1), {v, v, v, 255})) << x;
  }
}

TEST_F(LayerItemTest, PlacementForEveryFit) {
  // A 4 × 2 picture, left half red and right half blue, on an 8 × 8 canvas.
  const BGRA red{0, 0, 255, 255}, blue{255, 0, 0, 255}, black{0, 0, 0, 255};
  auto picture = textureOf(4, 2, {red, red, blue, blue, red, red, blue, blue});
  layout.canvases = {makeCanvas("c", 8, 8)};
  struct Probe {
    int x, y;
    BGRA expected;
  };
  struct Case {
    ScreenFit fit;
    std::vector<Probe> probes;
  };
  // Fit doubles the picture to 8 × 4 on rows 2 to 5. Fill makes it 16 × 8 from x = −4, so only its
  // middle half shows. None leaves 4 × 2 at columns 2 to 5 and rows 3 and 4. The probes keep off
  // columns 3 and 4, next to the seam, where filtering could mix red and blue.
  for (const Case& c : std::vector<Case>{
           {ScreenFit::fit, {{0, 1, black}, {0, 2, red}, {7, 5, blue}, {7, 6, black}}},
           {ScreenFit::fill, {{0, 0, red}, {1, 7, red}, {6, 0, blue}, {7, 7, blue}}},
           {ScreenFit::stretch, {{0, 0, red}, {2, 7, red}, {5, 0, blue}, {7, 7, blue}}},
           {ScreenFit::none, {{2, 3, red}, {5, 4, blue}, {1, 3, black}, {2, 2, black}, {6, 4, black}, {5, 5, black}}},
       }) {
    SCOPED_TRACE(int(c.fit));
    ScreenLayer layer = kindLayer("p", "c", ScreenMedia::Kind::image);
    layer.fit = c.fit;
    media.textures["p"] = {picture, 4, 2};
    entries[ScreenSource::content] = {entryOf({layer})};
    Bitmap drawn = canvasPicture(drawCanvases(), "c");
    for (const Probe& p : c.probes) EXPECT_TRUE(nearPixel(pixelAt(drawn, p.x, p.y), p.expected)) << p.x << "," << p.y;
  }
}

TEST_F(LayerItemTest, ScissorKeepsAnOversizedLayerInsideItsArea) {
  ScreenCanvas canvas = makeCanvas("c", 4, 4);
  canvas.areas = {ScreenArea{"a", "a", {1, 1, 2, 2}, ScreenArea::Content::allowed, ScreenFit::fit, {}, std::nullopt}};
  layout.canvases = {canvas};
  ScreenLayer layer = colorLayer("l", "c", {1, 1, 1, 1});
  layer.area = "a";
  // Scaled by 3 about (2, 2), the layer runs from −1 to 5 and would cover the whole canvas; only
  // the scissor keeps it to the four middle pixels.
  layer.transform = ScreenTransform{0, 0, 3, 0, 0, 0, 0, 0};
  entries[ScreenSource::content] = {entryOf({layer})};
  Bitmap drawn = canvasPicture(drawCanvases(), "c");
  for (int y = 0; y < 4; ++y)
    for (int x = 0; x < 4; ++x) {
      const bool inside = x >= 1 && x <= 2 && y >= 1 && y <= 2;
      EXPECT_TRUE(nearPixel(pixelAt(drawn, x, y), inside ? BGRA{255, 255, 255, 255} : BGRA{0, 0, 0, 255}))
          << x << "," << y;
    }
}

TEST_F(LayerItemTest, BlurSpreadsALineSymmetricallyInsideItsScissor) {
  ScreenCanvas canvas = makeCanvas("c", 16, 4);
  canvas.areas = {ScreenArea{"a", "a", {0, 0, 12, 4}, ScreenArea::Content::allowed, ScreenFit::fit, {}, std::nullopt}};
  canvas.areas.push_back(
      ScreenArea{"line", "line", {6, 0, 1, 4}, ScreenArea::Content::allowed, ScreenFit::fit, {}, std::nullopt});
  layout.canvases = {canvas};
  // Sets the picture up again and draws on each call. In area a the 12 × 4 picture maps one to one
  // onto pixels, so without blur the line stays exactly one column wide.
  auto blurredLine = [&](double amount, double opacity, const char* area) {
    // A white column at x = 6 drawn by a layer whose own rectangle is the whole area.
    ScreenLayer layer = kindLayer("line", "c", ScreenMedia::Kind::image);
    layer.area = area;
    layer.fit = ScreenFit::stretch;
    layer.opacity = opacity;
    layer.effects = {{Kind::blur, amount, std::nullopt, std::nullopt}};
    std::vector<BGRA> pixels(12 * 4, BGRA{0, 0, 0, 0});
    for (int y = 0; y < 4; ++y) pixels[size_t(y * 12 + 6)] = {255, 255, 255, 255};
    media.textures["line"] = {textureOf(12, 4, pixels), 12, 4};
    entries[ScreenSource::content] = {entryOf({layer})};
    return canvasPicture(drawCanvases(), "c");
  };
  Bitmap sharp = blurredLine(0.4, 1, "a");
  EXPECT_TRUE(nearPixel(pixelAt(sharp, 6, 1), {255, 255, 255, 255})) << "below 0.5 there is no blur";
  EXPECT_TRUE(nearPixel(pixelAt(sharp, 5, 1), {0, 0, 0, 255}));

  Bitmap soft = blurredLine(2, 1, "a");
  const int centre = pixelAt(soft, 6, 2)[0];
  EXPECT_LT(centre, 200);
  EXPECT_GT(pixelAt(soft, 5, 2)[0], 20);
  EXPECT_NEAR(pixelAt(soft, 5, 2)[0], pixelAt(soft, 7, 2)[0], 1);
  EXPECT_NEAR(pixelAt(soft, 4, 2)[0], pixelAt(soft, 8, 2)[0], 1);
  EXPECT_GT(pixelAt(soft, 5, 2)[0], pixelAt(soft, 4, 2)[0]);
  // One column of 255 went in, so the spread values of a row must add up to about 255. The margin
  // of 8 allows for rounding in each of the twelve columns.
  int sum = 0;
  for (int x = 0; x < 12; ++x) sum += pixelAt(soft, x, 2)[0];
  EXPECT_NEAR(sum, 255, 8) << "the blur keeps the line's light";
  EXPECT_EQ(pixelAt(soft, 6, 0), pixelAt(soft, 6, 3)) << "only across: the line is uniform down";

  Bitmap half = blurredLine(2, 0.5, "a");
  EXPECT_NEAR(pixelAt(half, 6, 2)[0], centre / 2.0, 1.5) << "drawn at full strength, laid down at half";

  // The layer is cut to its one-column area before the blur, and the blur is cut to it again.
  Bitmap clipped = blurredLine(2, 1, "line");
  EXPECT_EQ(pixelAt(clipped, 5, 2), (BGRA{0, 0, 0, 255}));
  EXPECT_EQ(pixelAt(clipped, 7, 2), (BGRA{0, 0, 0, 255}));
  EXPECT_GT(pixelAt(clipped, 6, 2)[0], 0);
}

TEST_F(LayerItemTest, BlurredLayersSeeNothingOfEachOthersScratch) {
  // Two blurred layers side by side, each within the other's reach: drawn together, each area shows
  // what that layer alone shows (the scratch is cleared wherever a pass reads it).
  ScreenCanvas canvas = makeCanvas("c", 16, 6);
  auto areaOf = [](const char* id, ScreenRect rect) {
    return ScreenArea{id, id, rect, ScreenArea::Content::allowed, ScreenFit::fit, {}, std::nullopt};
  };
  // The areas leave only column 7 between them and a blur of 3 reaches across it, so leftovers
  // from one layer's scratch would show in the other's area.
  canvas.areas = {areaOf("left", {0, 0, 7, 6}), areaOf("right", {8, 1, 7, 4})};
  layout.canvases = {canvas};
  auto blurred = [&](const char* id, const char* area, BGRA colour) {
    ScreenLayer layer = kindLayer(id, "c", ScreenMedia::Kind::image);
    layer.area = area;
    layer.fit = ScreenFit::stretch;
    layer.effects = {{Kind::blur, 3, std::nullopt, std::nullopt}};
    // Only the four middle pixels of the 4 × 4 picture are lit, so the blur has transparent
    // surroundings to spread into.
    std::vector<BGRA> pixels(16, BGRA{0, 0, 0, 0});
    for (int i : {5, 6, 9, 10}) pixels[size_t(i)] = colour;
    media.textures[id] = {textureOf(4, 4, pixels), 4, 4};
    return layer;
  };
  const ScreenLayer left = blurred("l", "left", {255, 255, 255, 255}), right = blurred("r", "right", {0, 200, 0, 200});
  entries[ScreenSource::content] = {entryOf({left, right})};
  const Bitmap both = canvasPicture(drawCanvases(), "c");
  entries[ScreenSource::content] = {entryOf({left})};
  const Bitmap leftAlone = canvasPicture(drawCanvases(), "c");
  entries[ScreenSource::content] = {entryOf({right})};
  const Bitmap rightAlone = canvasPicture(drawCanvases(), "c");
  // The comparison is exact, with no tolerance, so even a faint trace of the neighbour fails it.
  // Columns below 8 are held against the left layer alone and the rest against the right one.
  for (int y = 0; y < 6; ++y)
    for (int x = 0; x < 16; ++x)
      EXPECT_EQ(pixelAt(both, x, y), pixelAt(x < 8 ? leftAlone : rightAlone, x, y)) << x << ", " << y;
  EXPECT_GT(pixelAt(both, 6, 3)[0], 0) << "the left blur reaches its area's edge";
}

// The blur's scratch is a band of the canvas's rows, not the whole canvas: a blurred layer far from the
// canvas's top and bottom draws the same pixels as it does at the same place in a canvas just the
// band's height.
TEST_F(LayerItemTest, BlurScratchIsABandOfRowsAndDrawsWhatTheWholeCanvasWould) {
  // Draws the same dots at a chosen height in a canvas of a chosen height, so two calls can place
  // the same picture in different surroundings.
  auto blurredIn = [&](int64_t canvasHeight, double areaTop, double areaHeight = 6) {
    ScreenCanvas canvas = makeCanvas("c", 16, canvasHeight);
    canvas.areas = {ScreenArea{"a", "a", {2, areaTop, 12, areaHeight}, ScreenArea::Content::allowed, ScreenFit::fit, {},
                               std::nullopt}};
    layout.canvases = {canvas};
    ScreenLayer layer = kindLayer("dots", "c", ScreenMedia::Kind::image);
    layer.area = "a";
    layer.fit = ScreenFit::stretch;
    layer.effects = {{Kind::blur, 2, std::nullopt, std::nullopt}};
    std::vector<BGRA> pixels(12 * 6, BGRA{0, 0, 0, 0});
    for (int i : {13, 20, 31, 44, 58}) pixels[size_t(i)] = {255, 128, 40, 255};
    media.textures["dots"] = {textureOf(12, 6, pixels), 12, 6};
    entries[ScreenSource::content] = {entryOf({layer})};
    return canvasPicture(drawCanvases(), "c");
  };
  // A blur of 2 reaches 3 rows; with the filter's ring the band is the area's 6 rows and 4 on each side.
  const Bitmap tall = blurredIn(64, 30);
  // The pool belongs to the compositor, so this reference must not be used after the compositor is
  // replaced further down.
  const auto& pool = *compositor->pools().at("c");
  ASSERT_EQ(pool.blur.size(), 2u);
  EXPECT_EQ(pool.blur[0]->width(), 16);
  EXPECT_EQ(pool.blur[0]->height(), 14);
  // The tall canvas has its area on rows 30 to 35 and so its band on rows 26 to 39. Here the area
  // starts at row 4 of 14, which is why row y matches row y + 26 of the tall picture.
  const Bitmap band = blurredIn(14, 4);
  for (int y = 0; y < 14; ++y)
    for (int x = 0; x < 16; ++x) EXPECT_EQ(pixelAt(tall, x, y + 26), pixelAt(band, x, y)) << x << ", " << y;
  EXPECT_GT(pixelAt(tall, 3, 30)[2], 0) << "the blur spread the dots";

  // An item that needs fewer rows takes turns on a taller pair rather than making another; at the
  // canvas's bottom edge it draws what a pair of its own height draws.
  blurredIn(64, 10, 20);
  const GPUTexture* taller = compositor->pools().at("c")->blur[0].get();
  EXPECT_EQ(taller->height(), 28);
  // The area ends on the canvas's last row, so there are 4 rows of margin above and none below.
  // The item needs 10 rows and fits into the 28 already there.
  const Bitmap atEdge = blurredIn(64, 58);
  EXPECT_EQ(compositor->pools().at("c")->blur[0].get(), taller);
  // A new compositor starts with empty pools, which forces the next draw to make a pair of just
  // the 10 rows it needs.
  compositor = std::make_unique<Compositor>(gpu());
  const Bitmap ownPair = blurredIn(64, 58);
  EXPECT_EQ(compositor->pools().at("c")->blur[0]->height(), 10);
  for (int y = 0; y < 64; ++y)
    for (int x = 0; x < 16; ++x) EXPECT_EQ(pixelAt(atEdge, x, y), pixelAt(ownPair, x, y)) << x << ", " << y;
}

TEST_F(LayerItemTest, BlurStrideAndTapsForLargeRadii) {
  // A wide radius still lands its light symmetrically around the line (taps are spread, not cut).
  ScreenCanvas canvas = makeCanvas("c", 16, 1);
  layout.canvases = {canvas};
  ScreenLayer layer = kindLayer("dot", "c", ScreenMedia::Kind::image);
  layer.fit = ScreenFit::stretch;
  layer.effects = {{Kind::blur, 48, std::nullopt, std::nullopt}};
  std::vector<BGRA> pixels(16, BGRA{0, 0, 0, 0});
  pixels[8] = {255, 255, 255, 255};
  media.textures["dot"] = {textureOf(16, 1, pixels), 16, 1};
  entries[ScreenSource::content] = {entryOf({layer})};
  Bitmap drawn = canvasPicture(drawCanvases(), "c");
  // With light spread this wide the dot keeps less than a quarter of its 255, and the columns 4
  // away on either side are both lit.
  EXPECT_LT(pixelAt(drawn, 8, 0)[0], 64);
  EXPECT_GT(pixelAt(drawn, 4, 0)[0], 0);
  EXPECT_GT(pixelAt(drawn, 12, 0)[0], 0);
}

TEST_F(LayerItemTest, HugeBlurRadiiDrawWithinTheLayer) {
  // A sender may send blur amounts that add up past any pixel count, or to infinity. The blur then
  // reads the layer's edges beside the dot: the dot dims and nothing lights outside it.
  ScreenCanvas canvas = makeCanvas("c", 16, 1);
  layout.canvases = {canvas};
  std::vector<BGRA> pixels(16, BGRA{0, 0, 0, 0});
  pixels[8] = {255, 255, 255, 255};
  media.textures["dot"] = {textureOf(16, 1, pixels), 16, 1};
  const double largest = std::numeric_limits<double>::max();
  // The second case adds the largest double to itself, which gives infinity, so the sum must be
  // limited as well as the single amounts.
  const std::vector<std::vector<double>> cases{{1e300}, {largest, largest}};
  for (const auto& amounts : cases) {
    SCOPED_TRACE(amounts.size());
    ScreenLayer layer = kindLayer("dot", "c", ScreenMedia::Kind::image);
    layer.fit = ScreenFit::stretch;
    for (double amount : amounts) layer.effects.push_back({Kind::blur, amount, std::nullopt, std::nullopt});
    entries[ScreenSource::content] = {entryOf({layer})};
    Bitmap drawn = canvasPicture(drawCanvases(), "c");
    EXPECT_GT(pixelAt(drawn, 8, 0)[0], 0);
    EXPECT_LT(pixelAt(drawn, 8, 0)[0], 64);
    EXPECT_EQ(pixelAt(drawn, 7, 0), (BGRA{0, 0, 0, 255}));
    EXPECT_EQ(pixelAt(drawn, 9, 0), (BGRA{0, 0, 0, 255}));
  }
}

}  // namespace
}  // namespace tarvel::gltest
