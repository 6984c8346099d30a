#include <epoxy/gl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <functional>
#include <future>
#include <thread>

#include "render/GLFixture.hpp"

// Xlib last: its macros (None, Bool, Status) would clash with names in the headers above.
#include <X11/Xlib.h>
#include <X11/Xutil.h>

#include "render/GPU.hpp"

namespace tarvel::gltest {
namespace {

constexpr float kPi = 3.14159265358979f;

// --- Construction ------------------------------------------------------------------------------

TEST(GPUConstruction, WithoutADeviceIsNoDevice) {
  try {
    GPU gpu(std::nullopt);
    FAIL() << "made a GPU without a device";
  } catch (const GPU::Failure& failure) {
    EXPECT_EQ(failure.kind(), GPU::Failure::Kind::noDevice);
    EXPECT_EQ(failure.description(), "This computer has no OpenGL GPU.");
  }
}

TEST(GPUConstruction, ShaderFaultsAreCompileFailures) {
  struct Case {
    std::string stem;
    std::string text;
    std::string inDescription;
  };
  const Case cases[] = {
      {"layer_fragment", "#version 450 core\nvoid main() { this is not glsl; }\n", ""},
      {"blur_fragment", "#version 450 core\nout vec4 o;\nvoid main() { o = undefinedName; }\n", ""},
      {"quad_vertex", "", "quad_vertex is missing"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.stem);
    GPU::Options options;
    options.shaderOverrides[c.stem] = c.text;
    try {
      GPU gpu(GPUDevice{}, options);
      ADD_FAILURE() << "a broken shader compiled";
    } catch (const GPU::Failure& failure) {
      EXPECT_EQ(failure.kind(), GPU::Failure::Kind::compile);
      EXPECT_EQ(failure.description().rfind("The shaders didn\u2019t compile: ", 0), 0u) << failure.description();
      EXPECT_FALSE(failure.text().empty());
      if (!c.inDescription.empty()) {
        EXPECT_NE(failure.description().find(c.inDescription), std::string::npos);
      }
    }
  }
  // A failed construction leaves the shared GPU working.
  ASSERT_TRUE(sharedGPU().makeCurrent());
  auto texture = sharedGPU().texture(solidBitmap(1, 1, {1, 2, 3, 4}));
  ASSERT_TRUE(texture);
  EXPECT_TRUE(nearPixel(pixelAt(*sharedGPU().readBitmap(*texture), 0, 0), {1, 2, 3, 4}, 0));
}

// --- Textures and orientation ------------------------------------------------------------------

using GPUTest = GLTest;

TEST_F(GPUTest, RefusesSizesThatCannotBeMade) {
  const int limit = gpu().maxTextureSize();
  EXPECT_LE(limit, 16384);
  const std::pair<int, int> sizes[] = {{0, 1},         {1, 0},         {-1, 4},       {4, -1},
                                       {limit + 1, 1}, {1, limit + 1}, {16385, 16385}};
  for (auto [w, h] : sizes) EXPECT_FALSE(gpu().makeTexture(w, h)) << w << "×" << h;
  EXPECT_TRUE(gpu().makeTexture(limit, 1));

  Bitmap wrongCount = solidBitmap(2, 2, {0, 0, 0, 255});
  wrongCount.bytes.pop_back();
  EXPECT_FALSE(gpu().texture(wrongCount));
  EXPECT_FALSE(gpu().texture(Bitmap{}));
  const uint8_t row[8] = {};
  EXPECT_FALSE(gpu().texture(row, 2, 1, 6)) << "a row shorter than the width";
}

TEST_F(GPUTest, UploadAndReadBackKeepRowZeroOnTop) {
  Bitmap bitmap = Bitmap::blank(3, 2);
  int value = 0;
  for (auto& byte : bitmap.bytes) byte = uint8_t(value++ * 9);
  auto texture = upload(bitmap);
  ASSERT_TRUE(texture);
  EXPECT_EQ(read(*texture), bitmap);

  // A padded row stride, as a Cairo surface has.
  std::vector<uint8_t> padded(2 * 16, 0xEE);
  for (int y = 0; y < 2; ++y) std::copy_n(bitmap.bytes.begin() + y * 12, 12, padded.begin() + y * 16);
  auto strided = gpu().texture(padded.data(), 3, 2, 16);
  ASSERT_TRUE(strided);
  EXPECT_EQ(read(*strided), bitmap);
}

TEST_F(GPUTest, DrawingKeepsRowZeroOnTop) {
  // A red quad over the top half of a 4×4 target lands in rows 0 and 1.
  auto target = clearedTarget(4, 4, {0, 0, 0, 0});
  ASSERT_TRUE(target);
  LayerUniforms red = layerUniforms(1);
  red[0] = {1, 0, 0, 1};
  gpu().drawLayer({{{0, 0, 0, 0}, {4, 0, 1, 0}, {0, 2, 0, 1}, {4, 2, 1, 1}}}, red, nullptr, GPUBlend::normal,
                  {0, 0, 4, 4});
  Bitmap drawn = read(*target);
  for (int y = 0; y < 4; ++y) EXPECT_TRUE(nearPixel(pixelAt(drawn, 1, y), y < 2 ? BGRA{0, 0, 255, 255} : BGRA{}, 0));

  // A texture drawn over the whole target comes out the way it went in, and so does a drawn
  // target sampled again (canvas in canvas).
  Bitmap picture = Bitmap::blank(2, 2);
  setPixel(picture, 0, 0, {255, 0, 0, 255});
  setPixel(picture, 1, 0, {0, 255, 0, 255});
  setPixel(picture, 0, 1, {0, 0, 255, 255});
  setPixel(picture, 1, 1, {255, 255, 255, 255});
  auto source = upload(picture);
  auto first = clearedTarget(2, 2, {0, 0, 0, 0});
  gpu().drawLayer(fullQuad(2, 2), layerUniforms(0), source.get(), std::nullopt, {0, 0, 2, 2});
  auto second = clearedTarget(2, 2, {0, 0, 0, 0});
  gpu().drawLayer(fullQuad(2, 2), layerUniforms(0), first.get(), std::nullopt, {0, 0, 2, 2});
  EXPECT_EQ(read(*first), picture);
  EXPECT_EQ(read(*second), picture);
}

// A quad that lays its texture one texel on each whole pixel gives the texels exactly (drawn without
// filtering); any other quad, drawn after it in the same pass, is still filtered.
TEST_F(GPUTest, OneTexelPerPixelQuadsGiveTexelsAndOthersStillFilter) {
  Bitmap stripes = Bitmap::blank(4, 1);
  for (int x = 0; x < 4; ++x) {
    const uint8_t v = x % 2 ? 255 : 0;
    setPixel(stripes, x, 0, {v, v, v, 255});
  }
  auto source = upload(stripes);
  struct Case {
    const char* name;
    QuadVertices quad;
    std::array<int, 8> grey;  // expected grey of each target pixel; -1: outside the quad
    int tolerance;
  };
  const Case cases[] = {
      {"one to one at the origin", {{{0, 0, 0, 0}, {4, 0, 1, 0}, {0, 1, 0, 1}, {4, 1, 1, 1}}},
       {0, 255, 0, 255, -1, -1, -1, -1}, 0},
      {"one to one moved by whole pixels", {{{3, 0, 0, 0}, {7, 0, 1, 0}, {3, 1, 0, 1}, {7, 1, 1, 1}}},
       {-1, -1, -1, 0, 255, 0, 255, -1}, 0},
      // Pixel centres halfway between texels: filtering mixes neighbours (the edges clamp).
      {"moved by half a pixel", {{{0.5f, 0, 0, 0}, {4.5f, 0, 1, 0}, {0.5f, 1, 0, 1}, {4.5f, 1, 1, 1}}},
       {0, 128, 128, 128, -1, -1, -1, -1}, 1},
      {"stretched twice", {{{0, 0, 0, 0}, {8, 0, 1, 0}, {0, 1, 0, 1}, {8, 1, 1, 1}}},
       {0, 64, 191, 191, 64, 64, 191, 255}, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto target = clearedTarget(8, 1, {0, 0, 0, 0});
    // The one-to-one quad first, so that a sampler left behind by it would show in the second draw.
    gpu().drawLayer(cases[0].quad, layerUniforms(0), source.get(), std::nullopt, {0, 0, 4, 1});
    gpu().drawLayer(c.quad, layerUniforms(0), source.get(), std::nullopt, {0, 0, 8, 1});
    Bitmap drawn = read(*target);
    for (int x = 0; x < 8; ++x) {
      if (c.grey[size_t(x)] < 0) continue;
      const auto v = uint8_t(c.grey[size_t(x)]);
      EXPECT_TRUE(nearPixel(pixelAt(drawn, x, 0), {v, v, v, 255}, c.tolerance)) << "pixel " << x;
    }
  }
}

// Pictures kept as their bytes come (video): uploads copy B, G, R, A as they are, draws see the
// same colours as from a bgra8 texture, reads give the bytes back, and no pass draws into one. An
// upload says whether the picture is opaque; anything else done to a texture forgets it.
TEST_F(GPUTest, PictureTexturesSampleAsBGRAAndAreNeverDrawnInto) {
  Bitmap picture = Bitmap::blank(2, 2);
  setPixel(picture, 0, 0, {255, 0, 0, 255});
  setPixel(picture, 1, 0, {0, 255, 0, 255});
  setPixel(picture, 0, 1, {0, 0, 255, 255});
  setPixel(picture, 1, 1, {10, 20, 30, 40});
  auto texture = gpu().makeTexture(2, 2, GPUTexture::Format::bgraPicture);
  ASSERT_TRUE(texture);
  ASSERT_TRUE(gpu().upload(*texture, picture.bytes.data(), 8, true));
  EXPECT_TRUE(texture->opaque());
  EXPECT_EQ(read(*texture), picture);
  auto target = clearedTarget(2, 2, {0, 0, 0, 0});
  gpu().drawLayer(fullQuad(2, 2), layerUniforms(0), texture.get(), std::nullopt, {0, 0, 2, 2});
  EXPECT_EQ(read(*target), picture);
  EXPECT_FALSE(gpu().beginPass(*texture));
  EXPECT_FALSE(target->opaque());

  ASSERT_TRUE(gpu().upload(*texture, picture.bytes.data(), 8));
  EXPECT_FALSE(texture->opaque());
  Bitmap opaque = solidBitmap(2, 2, {1, 2, 3, 255});
  opaque.opaque = true;
  auto made = upload(opaque);
  EXPECT_TRUE(made->opaque());
  EXPECT_TRUE(gpu().beginPass(*made));
  EXPECT_FALSE(made->opaque()) << "drawn into: no longer known";
}

// A picture the target's size laid texel for texel gives what the filtered layer draw gives, at
// an opacity over what lies under it and only inside the scissor; another size is refused.
TEST_F(GPUTest, PicturesOfTheTargetsSizeAreLaidTexelForTexel) {
  Bitmap picture = Bitmap::blank(3, 2);
  for (int i = 0; i < 6; ++i) setPixel(picture, i % 3, i / 3, BGRA{40 * i, 250 - 40 * i, 20 * i + 5, 255});
  auto source = upload(picture);
  auto laid = clearedTarget(3, 2, {0, 0, 0, 1});
  ASSERT_TRUE(laid);
  ASSERT_TRUE(gpu().drawPicture(*source, 0.5f, GPUBlend::normal, {0, 0, 2, 2}));
  EXPECT_FALSE(gpu().drawPicture(*upload(solidBitmap(2, 2, {1, 2, 3, 255})), 1, std::nullopt, {0, 0, 2, 2}));
  auto drawn = clearedTarget(3, 2, {0, 0, 0, 1});
  LayerUniforms half = layerUniforms(0);
  half[25][0] = 0.5f;
  gpu().drawLayer(fullQuad(3, 2), half, source.get(), GPUBlend::normal, {0, 0, 2, 2});
  const Bitmap result = read(*laid);
  EXPECT_EQ(result, read(*drawn));
  EXPECT_TRUE(nearPixel(pixelAt(result, 1, 1), {80, 45, 43, 255}, 1));
  EXPECT_EQ(pixelAt(result, 2, 0), (BGRA{0, 0, 0, 255})) << "outside the scissor";
}

TEST_F(GPUTest, ScissorLimitsDrawsButNotClears) {
  auto target = clearedTarget(4, 4, {0, 0, 0, 1});
  LayerUniforms white = layerUniforms(1);
  white[0] = {1, 1, 1, 1};
  gpu().drawLayer(fullQuad(4, 4), white, nullptr, GPUBlend::normal, {1, 2, 2, 1});
  Bitmap drawn = read(*target);
  for (int y = 0; y < 4; ++y)
    for (int x = 0; x < 4; ++x) {
      bool inside = y == 2 && (x == 1 || x == 2);
      EXPECT_TRUE(nearPixel(pixelAt(drawn, x, y), inside ? BGRA{255, 255, 255, 255} : BGRA{0, 0, 0, 255}, 0))
          << x << "," << y;
    }
  // The next pass's clear covers the whole target even though the last draw left a scissor set.
  ASSERT_TRUE(gpu().beginPass(*target, Float4{0, 0, 1, 1}));
  Bitmap cleared = read(*target);
  for (int y = 0; y < 4; ++y)
    for (int x = 0; x < 4; ++x) EXPECT_TRUE(nearPixel(pixelAt(cleared, x, y), {255, 0, 0, 255}, 0));
}

TEST_F(GPUTest, CopiesAndRegionReads) {
  Bitmap picture = Bitmap::blank(4, 3);
  for (size_t i = 0; i < picture.bytes.size(); ++i) picture.bytes[i] = uint8_t(i * 5);
  auto source = upload(picture);
  auto copy = gpu().makeTexture(4, 3);
  ASSERT_TRUE(copy);
  ASSERT_TRUE(gpu().copyTexture(*source, *copy));
  EXPECT_EQ(read(*copy), picture);
  EXPECT_FALSE(gpu().copyTexture(*source, *gpu().makeTexture(3, 4)));
  EXPECT_FALSE(gpu().copyTexture(*source, *gpu().makeTexture(4, 3, GPUTexture::Format::rgba8)))
      << "a picture is never copied into a packed frame";

  // A region is read with its own origin; one reaching past the edge is clamped to the texture.
  auto region = gpu().readBitmap(*source, PixelRect{1, 1, 2, 2});
  ASSERT_TRUE(region);
  ASSERT_EQ(region->width, 2);
  ASSERT_EQ(region->height, 2);
  EXPECT_EQ(pixelAt(*region, 0, 0), pixelAt(picture, 1, 1));
  EXPECT_EQ(pixelAt(*region, 1, 1), pixelAt(picture, 2, 2));
  auto clamped = gpu().readBitmap(*source, PixelRect{3, 2, 10, 10});
  ASSERT_TRUE(clamped);
  EXPECT_EQ(clamped->width, 1);
  EXPECT_EQ(clamped->height, 1);
  EXPECT_EQ(pixelAt(*clamped, 0, 0), pixelAt(picture, 3, 2));
  EXPECT_FALSE(gpu().queueRead(*source, PixelRect{5, 0, 2, 2}));

  // Several reads queued in one frame are all taken after one fence.
  auto a = gpu().queueRead(*source, PixelRect{0, 0, 1, 1});
  auto b = gpu().queueRead(*copy, PixelRect{3, 2, 1, 1});
  ASSERT_TRUE(a && b);
  ASSERT_TRUE(gpu().finishFrame());
  EXPECT_EQ(pixelAt(*a->takeBitmap(), 0, 0), pixelAt(picture, 0, 0));
  EXPECT_EQ(pixelAt(*b->takeBitmap(), 0, 0), pixelAt(picture, 3, 2));

  // Into caller memory with wider rows: each row lands at its stride, the padding is untouched;
  // rows narrower than the picture's are refused.
  auto into = gpu().queueRead(*source);
  ASSERT_TRUE(into);
  ASSERT_TRUE(gpu().finishFrame());
  std::vector<uint8_t> rows(3 * 20, 0xEE);
  EXPECT_FALSE(into->takeInto(rows.data(), 15));
  ASSERT_TRUE(into->takeInto(rows.data(), 20));
  for (size_t row = 0; row < 3; ++row) {
    EXPECT_TRUE(std::equal(rows.begin() + row * 20, rows.begin() + row * 20 + 16, picture.bytes.begin() + row * 16));
    EXPECT_EQ(rows[row * 20 + 16], 0xEE);
  }
  EXPECT_FALSE(into->takeInto(rows.data(), 20)) << "taken once";
}

TEST_F(GPUTest, MeasuresAFramesGPUTime) {
  gpu().beginFrame();
  auto source = upload(solidBitmap(16, 16, {10, 20, 30, 255}));
  auto target = clearedTarget(16, 16, {0, 0, 0, 1});
  gpu().drawBlur(fullQuad(16, 16), {0.0625f, 0, 8, 4}, *source, {0, 0, 16, 16});
  ASSERT_TRUE(gpu().finishFrame());
  EXPECT_GT(gpu().frameGPUSeconds(), 0);
  EXPECT_LT(gpu().frameGPUSeconds(), 60);
  ASSERT_TRUE(gpu().finishFrame());
  EXPECT_EQ(gpu().frameGPUSeconds(), 0) << "a frame that was not begun has no time";
}

TEST_F(GPUTest, TextureDroppedOnAnotherThreadIsDeletedAtTheNextFrameEnd) {
  auto texture = gpu().makeTexture(2, 2);
  ASSERT_TRUE(texture);
  GLuint id = texture->id();
  std::thread([held = std::move(texture)]() mutable { held.reset(); }).join();
  EXPECT_TRUE(glIsTexture(id)) << "deleted on a thread without the context";
  ASSERT_TRUE(gpu().finishFrame());
  EXPECT_FALSE(glIsTexture(id));
}

TEST_F(GPUTest, GLErrorsAreReportedThroughTheDebugCallback) {
  glBindTexture(GL_TEXTURE_2D, 0xFFFFFF);  // a name that was never made
  EXPECT_FALSE(gpu().takeDebugErrors().empty());
  EXPECT_TRUE(gpu().takeDebugErrors().empty()) << "errors are taken once";
}

TEST(GPUThreads, MadeAnywhereAndCurrentOnOneThreadAtATime) {
  GPU::Options options;
  options.debugOutput = true;
  std::unique_ptr<GPU> other;
  std::thread([&] { other = std::make_unique<GPU>(GPUDevice{}, options); }).join();
  ASSERT_TRUE(other);
  EXPECT_FALSE(other->isCurrent());

  std::promise<void> holding, release;
  std::thread holder([&] {
    EXPECT_TRUE(other->makeCurrent());
    holding.set_value();
    release.get_future().wait();
    other->releaseCurrent();
  });
  holding.get_future().wait();
  EXPECT_FALSE(other->makeCurrent()) << "current on two threads at once";
  release.set_value();
  holder.join();
  ASSERT_TRUE(other->makeCurrent());
  EXPECT_TRUE(other->texture(solidBitmap(1, 1, {9, 9, 9, 9})));

  // A texture that outlives its GPU is dropped without touching another context's objects.
  auto orphan = other->makeTexture(1, 1);
  ASSERT_TRUE(orphan);
  other.reset();
  ASSERT_TRUE(sharedGPU().makeCurrent());
  std::vector<GPUTextureRef> mine;
  for (int i = 0; i < 8; ++i) mine.push_back(sharedGPU().makeTexture(1, 1));
  orphan.reset();
  ASSERT_TRUE(sharedGPU().finishFrame());
  for (const auto& texture : mine) EXPECT_TRUE(glIsTexture(texture->id()));
  EXPECT_TRUE(sharedGPU().takeDebugErrors().empty());
}

// --- Blend states ------------------------------------------------------------------------------

TEST_F(GPUTest, BlendModesOverTransparentAndOpaque) {
  // Source: straight (0.8, 0.4, 0.2) at alpha 0.5, i.e. premultiplied (0.4, 0.2, 0.1, 0.5).
  const std::array<double, 4> s{0.4, 0.2, 0.1, 0.5};
  struct Case {
    GPUBlend blend;
    std::function<double(double sc, double dc)> rgb;
  };
  const double sa = s[3];
  const Case cases[] = {
      {GPUBlend::normal, [&](double sc, double dc) { return sc + dc * (1 - sa); }},
      {GPUBlend::add, [&](double sc, double dc) { return sc + dc; }},
      {GPUBlend::multiply, [&](double sc, double dc) { return sc * dc + dc * (1 - sa); }},
      {GPUBlend::screen, [&](double sc, double dc) { return sc * (1 - dc) + dc; }},
  };
  const std::array<double, 4> destinations[] = {{0, 0, 0, 0}, {0.2, 0.6, 1.0, 1.0}};
  for (const auto& c : cases) {
    for (const auto& d : destinations) {
      SCOPED_TRACE(testing::Message() << "blend " << int(c.blend) << " over alpha " << d[3]);
      auto target = clearedTarget(2, 2, {float(d[0]), float(d[1]), float(d[2]), float(d[3])});
      LayerUniforms u = layerUniforms(1);
      u[0] = {0.8f, 0.4f, 0.2f, 0.5f};
      gpu().drawLayer(fullQuad(2, 2), u, nullptr, c.blend, {0, 0, 2, 2});
      auto byte = [](double v) { return int(std::min(v, 1.0) * 255 + 0.5); };
      BGRA expected{byte(c.rgb(s[2], d[2])), byte(c.rgb(s[1], d[1])), byte(c.rgb(s[0], d[0])),
                    byte(sa + d[3] * (1 - sa))};
      EXPECT_TRUE(nearPixel(pixelAt(read(*target), 1, 1), expected));
    }
  }
  // Over a transparent destination normal, add and screen leave the source; multiply gives black.
  auto target = clearedTarget(1, 1, {0, 0, 0, 0});
  LayerUniforms u = layerUniforms(1);
  u[0] = {0.8f, 0.4f, 0.2f, 0.5f};
  gpu().drawLayer(fullQuad(1, 1), u, nullptr, GPUBlend::multiply, {0, 0, 1, 1});
  EXPECT_TRUE(nearPixel(pixelAt(read(*target), 0, 0), {0, 0, 0, 128}));
}

// --- layer_fragment ----------------------------------------------------------------------------

struct Effect {
  float kind;
  float amount;
  Float4 color = {0, 0, 0, 0};
};

LayerUniforms colourLayer(Float4 fill, std::vector<Effect> effects, float opacity = 1) {
  LayerUniforms u{};
  u[0] = fill;
  for (size_t i = 0; i < effects.size(); ++i) {
    u[9 + i] = {effects[i].kind, effects[i].amount, 0, 0};
    u[17 + i] = effects[i].color;
  }
  u[25] = {opacity, 0, 1, 0};
  u[26] = {1, 1, float(effects.size()), 0};
  return u;
}

TEST_F(GPUTest, ColourModeEffectsAndOpacity) {
  const double l = 0.2126;  // luma of pure red
  struct Case {
    const char* name;
    LayerUniforms uniforms;
    BGRA expected;
  };
  const Case cases[] = {
      {"fill premultiplied with opacity", colourLayer({1, 0.5f, 0, 0.5f}, {}, 0.5f),
       premultipliedPixel(1, 0.5, 0, 0.25)},
      {"saturation -1 gives luma grey", colourLayer({1, 0, 0, 1}, {{1, -1}}), premultipliedPixel(l, l, l, 1)},
      {"saturation 0 changes nothing", colourLayer({0.2f, 0.6f, 0.4f, 1}, {{1, 0}}),
       premultipliedPixel(0.2, 0.6, 0.4, 1)},
      {"brightness 1 gives white", colourLayer({0.2f, 0.6f, 0.4f, 1}, {{2, 1}}), premultipliedPixel(1, 1, 1, 1)},
      {"brightness -1 gives black", colourLayer({0.2f, 0.6f, 0.4f, 1}, {{2, -1}}), premultipliedPixel(0, 0, 0, 1)},
      {"brightness 0.5 lifts halfway", colourLayer({0.2f, 0.6f, 0.4f, 1}, {{2, 0.5f}}),
       premultipliedPixel(0.6, 0.8, 0.7, 1)},
      {"tint ignores the tint's alpha", colourLayer({1, 0, 0, 1}, {{3, 0.5f, {0, 0, 1, 0}}}),
       premultipliedPixel(0.5, 0, 0.5, 1)},
      {"beat pulse 0 gives black", colourLayer({0.2f, 0.6f, 0.4f, 1}, {{5, 0}}), premultipliedPixel(0, 0, 0, 1)},
      {"beat pulse 0.5 halves", colourLayer({0.2f, 0.6f, 0.4f, 1}, {{5, 0.5f}}), premultipliedPixel(0.1, 0.3, 0.2, 1)},
      {"beat flash 1 gives white", colourLayer({0.2f, 0.6f, 0.4f, 0.5f}, {{6, 1}}), premultipliedPixel(1, 1, 1, 0.5)},
      {"hue 120 turns red green", colourLayer({1, 0, 0, 1}, {{0, 120}}), premultipliedPixel(0, 1, 0, 1)},
      {"hue 360 changes nothing", colourLayer({0.8f, 0.3f, 0.1f, 1}, {{0, 360}}), premultipliedPixel(0.8, 0.3, 0.1, 1)},
      {"hue keeps a grey", colourLayer({0.5f, 0.5f, 0.5f, 1}, {{0, 77}}), premultipliedPixel(0.5, 0.5, 0.5, 1)},
      {"hue keeps black", colourLayer({0, 0, 0, 1}, {{0, 200}}), premultipliedPixel(0, 0, 0, 1)},
      {"blur and unknown codes change nothing", colourLayer({0.8f, 0.3f, 0.1f, 1}, {{4, 9}, {42, 1}}),
       premultipliedPixel(0.8, 0.3, 0.1, 1)},
      // saturation +1 on (1, 0.5, 0): (1.43, 0.43, -0.57) clamped to (1, 0.43, 0) before the pulse.
      {"each effect is clamped before the next", colourLayer({1, 0.5f, 0, 1}, {{1, 1}, {5, 0.5f}}),
       premultipliedPixel(0.5, (0.5702 + (0.5 - 0.5702) * 2) * 0.5, 0, 1)},
      {"alpha 0 stays transparent", colourLayer({1, 1, 1, 0}, {{6, 1}, {2, 1}}), BGRA{0, 0, 0, 0}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto target = clearedTarget(2, 2, {0.3f, 0.3f, 0.3f, 1});
    gpu().drawLayer(fullQuad(2, 2), c.uniforms, nullptr, std::nullopt, {0, 0, 2, 2});
    EXPECT_TRUE(nearPixel(pixelAt(read(*target), 0, 1), c.expected));
  }
}

TEST_F(GPUTest, TextureModeUnpremultipliesForEffects) {
  Bitmap picture = Bitmap::blank(2, 1);
  setPixel(picture, 0, 0, {0, 0, 128, 128});  // half-transparent red, premultiplied
  setPixel(picture, 1, 0, {0, 0, 0, 0});      // transparent
  auto texture = upload(picture);
  LayerUniforms u = layerUniforms(0);
  u[9] = {6, 0.5f, 0, 0};  // beat flash halfway to white
  u[26] = {2, 1, 1, 0};
  auto target = clearedTarget(2, 1, {0, 0, 0, 0});
  gpu().drawLayer(fullQuad(2, 1), u, texture.get(), std::nullopt, {0, 0, 2, 1});
  Bitmap drawn = read(*target);
  // Straight red (1, 0, 0) flashes to (1, 0.5, 0.5) and is premultiplied by its alpha again.
  EXPECT_TRUE(nearPixel(pixelAt(drawn, 0, 0), premultipliedPixel(1, 0.5, 0.5, 128 / 255.0)));
  EXPECT_TRUE(nearPixel(pixelAt(drawn, 1, 0), {0, 0, 0, 0}, 0)) << "a transparent texel never turns into colour";
}

LayerUniforms gradientLayer(float angle, std::vector<Float4> stops, float width, float height) {
  LayerUniforms u{};
  for (size_t i = 0; i < stops.size(); ++i) u[1 + i] = stops[i];
  u[25] = {1, angle, 2, float(stops.size())};
  u[26] = {width, height, 0, 0};
  return u;
}

TEST_F(GPUTest, GradientDirectionsAndStops) {
  const Float4 red{1, 0, 0, 1}, blue{0, 0, 1, 1}, green{0, 1, 0, 1};
  struct Case {
    const char* name;
    int width, height;
    LayerUniforms uniforms;
    // The straight colour expected at pixel i along the target's longer side.
    std::function<std::array<double, 3>(double centre)> expected;
  };
  const Case cases[] = {
      {"angle 0 runs left to right", 4, 1, gradientLayer(0, {red, blue}, 4, 1),
       [](double u) {
         return std::array<double, 3>{1 - u, 0, u};
       }},
      {"angle pi/2 runs top to bottom", 1, 4, gradientLayer(kPi / 2, {red, blue}, 1, 4),
       [](double v) {
         return std::array<double, 3>{1 - v, 0, v};
       }},
      {"angle pi runs right to left", 4, 1, gradientLayer(kPi, {red, blue}, 4, 1),
       [](double u) {
         return std::array<double, 3>{u, 0, 1 - u};
       }},
      {"three stops meet green in the middle", 4, 1, gradientLayer(0, {red, green, blue}, 4, 1),
       [](double u) {
         return u < 0.5 ? std::array<double, 3>{1 - 2 * u, 2 * u, 0} : std::array<double, 3>{0, 2 - 2 * u, 2 * u - 1};
       }},
      {"one stop everywhere", 4, 1, gradientLayer(0, {green}, 4, 1),
       [](double) {
         return std::array<double, 3>{0, 1, 0};
       }},
      {"no stops is stop 0 everywhere", 4, 1, gradientLayer(0, {}, 4, 1),
       [](double) {
         return std::array<double, 3>{0, 0, 0};
       }},
      {"zero span is the first stop", 4, 1, gradientLayer(0.3f, {green, blue}, 0, 0),
       [](double) {
         return std::array<double, 3>{0, 1, 0};
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto target = clearedTarget(c.width, c.height, {0, 0, 0, 0});
    gpu().drawLayer(fullQuad(c.width, c.height), c.uniforms, nullptr, std::nullopt, {0, 0, c.width, c.height});
    Bitmap drawn = read(*target);
    int n = std::max(c.width, c.height);
    for (int i = 0; i < n; ++i) {
      auto rgb = c.expected((i + 0.5) / n);
      BGRA actual = c.width > 1 ? pixelAt(drawn, i, 0) : pixelAt(drawn, 0, i);
      // "No stops" reads an empty slot: transparent black.
      double alpha = std::string_view(c.name).starts_with("no stops") ? 0 : 1;
      EXPECT_TRUE(nearPixel(actual, premultipliedPixel(rgb[0], rgb[1], rgb[2], alpha))) << "pixel " << i;
    }
  }
}

// --- blur_fragment -----------------------------------------------------------------------------

TEST_F(GPUTest, BlurWeightsAndDirections) {
  // An impulse in the middle of a 5×5 transparent picture.
  Bitmap impulse = Bitmap::blank(5, 5);
  setPixel(impulse, 2, 2, {255, 255, 255, 255});
  auto source = upload(impulse);
  auto blur = [&](Float4 params) {
    auto target = clearedTarget(5, 5, {0, 0, 0, 0});
    gpu().drawBlur(fullQuad(5, 5), params, *source, {0, 0, 5, 5});
    return read(*target);
  };

  EXPECT_EQ(blur({0.2f, 0, 0, 3}), impulse) << "0 taps is the sample itself";
  EXPECT_EQ(blur({0.2f, 0, -4, 3}), impulse) << "a negative tap count is 0 taps";

  // One tap each side with sigma 1: weights e^-0.5, 1, e^-0.5.
  const double w = std::exp(-0.5), total = 1 + 2 * w;
  auto level = [](double v) { return int(v * 255 + 0.5); };
  Bitmap horizontal = blur({0.2f, 0, 1, 1});
  const int expectedRow[5] = {0, level(w / total), level(1 / total), level(w / total), 0};
  for (int x = 0; x < 5; ++x) {
    int v = expectedRow[x];
    EXPECT_TRUE(nearPixel(pixelAt(horizontal, x, 2), {v, v, v, v})) << "column " << x;
    EXPECT_TRUE(nearPixel(pixelAt(horizontal, x, 1), {0, 0, 0, 0}, 0)) << "a horizontal pass stays in its row";
  }
  Bitmap vertical = blur({0, 0.2f, 1, 1});
  for (int y = 0; y < 5; ++y) {
    int v = expectedRow[y];
    EXPECT_TRUE(nearPixel(pixelAt(vertical, 2, y), {v, v, v, v})) << "row " << y;
  }

  // A sigma below 0.5 acts as 0.5.
  EXPECT_EQ(blur({0.2f, 0, 2, 0.1f}), blur({0.2f, 0, 2, 0.5f}));
}

// --- Windows -------------------------------------------------------------------------------------

// Draws into a real X window and reads the window back from the X server: the window's bottom-up
// framebuffer must show row 0 at the top, with scissors in top-left coordinates too.
// An Xvfb server of the test's own. It reports its display number on a pipe once it accepts
// connections (-displayfd), so nothing waits on a timer.
class PrivateXServer {
 public:
  PrivateXServer() {
    int fds[2];
    if (pipe(fds) != 0) return;
    // Nothing between fork and exec may allocate: other threads of this process may hold locks.
    const std::string fd = std::to_string(fds[1]);
    pid_ = fork();
    if (pid_ == 0) {
      close(fds[0]);
      execlp("Xvfb", "Xvfb", "-displayfd", fd.c_str(), "-screen", "0", "64x64x24", "-nolisten", "tcp", nullptr);
      _exit(127);
    }
    close(fds[1]);
    std::string number;
    char c = 0;
    while (pid_ > 0 && read(fds[0], &c, 1) == 1 && c != '\n') number += c;
    close(fds[0]);
    if (!number.empty()) name_ = ":" + number;
  }
  ~PrivateXServer() {
    if (pid_ > 0) {
      kill(pid_, SIGTERM);
      waitpid(pid_, nullptr, 0);
    }
  }
  const std::string& name() const { return name_; }

 private:
  pid_t pid_ = -1;
  std::string name_;
};

TEST(GPUWindow, PresentsTheRightWayUp) {
  PrivateXServer server;
  if (server.name().empty()) GTEST_SKIP() << "Xvfb did not start";
  ::Display* x = XOpenDisplay(server.name().c_str());
  ASSERT_TRUE(x);
  ::Window window = XCreateSimpleWindow(x, DefaultRootWindow(x), 0, 0, 8, 8, 0, 0, 0);
  XSelectInput(x, window, StructureNotifyMask);
  XMapWindow(x, window);
  for (XEvent event;;) {
    XNextEvent(x, &event);
    if (event.type == MapNotify) break;
  }
  {
    GPU::Options options;
    options.debugOutput = true;
    GPU gpu(GPUDevice{GPUDevice::Platform::x11, server.name()}, options);
    ASSERT_TRUE(gpu.makeCurrent());
    auto surface = gpu.makeWindowSurface(window);
    ASSERT_TRUE(surface);
    ASSERT_TRUE(gpu.beginWindowPass(*surface, Float4{0, 0, 0, 1}));
    EXPECT_EQ(gpu.passWidth(), 8);
    LayerUniforms red = layerUniforms(1), blue = layerUniforms(1);
    red[0] = {1, 0, 0, 1};
    blue[0] = {0, 0, 1, 1};
    // Red over the whole window, scissored to the top half; blue in the bottom-left quarter.
    gpu.drawLayer(fullQuad(8, 8), red, nullptr, GPUBlend::normal, {0, 0, 8, 4});
    gpu.drawLayer({{{0, 4, 0, 0}, {4, 4, 1, 0}, {0, 8, 0, 1}, {4, 8, 1, 1}}}, blue, nullptr, GPUBlend::normal,
                  {0, 0, 8, 8});
    ASSERT_TRUE(gpu.present(*surface));

    XImage* image = XGetImage(x, window, 0, 0, 8, 8, AllPlanes, ZPixmap);
    ASSERT_TRUE(image);
    EXPECT_EQ(XGetPixel(image, 1, 1) & 0xFFFFFF, 0xFF0000u);
    EXPECT_EQ(XGetPixel(image, 6, 3) & 0xFFFFFF, 0xFF0000u);
    EXPECT_EQ(XGetPixel(image, 1, 6) & 0xFFFFFF, 0x0000FFu);
    EXPECT_EQ(XGetPixel(image, 6, 6) & 0xFFFFFF, 0x000000u);
    XDestroyImage(image);

    // Texture passes after a window pass are top-down again.
    auto target = gpu.makeTexture(2, 2);
    ASSERT_TRUE(target);
    ASSERT_TRUE(gpu.beginPass(*target, Float4{0, 0, 0, 0}));
    gpu.drawLayer({{{0, 0, 0, 0}, {2, 0, 1, 0}, {0, 1, 0, 1}, {2, 1, 1, 1}}}, red, nullptr, GPUBlend::normal,
                  {0, 0, 2, 2});
    auto drawn = gpu.readBitmap(*target);
    ASSERT_TRUE(drawn);
    EXPECT_EQ(pixelAt(*drawn, 0, 0), (BGRA{0, 0, 255, 255}));
    EXPECT_EQ(pixelAt(*drawn, 0, 1), (BGRA{0, 0, 0, 0}));
    surface.reset();
    EXPECT_TRUE(gpu.takeDebugErrors().empty());
  }
  XDestroyWindow(x, window);
  XCloseDisplay(x);
  ASSERT_TRUE(sharedGPU().makeCurrent());
}

TEST(GPUWindow, SurfacelessGPUsMakeNoWindowSurfaces) {
  ASSERT_TRUE(sharedGPU().makeCurrent());
  EXPECT_FALSE(sharedGPU().makeWindowSurface(0x1234));
}

}  // namespace
}  // namespace tarvel::gltest
