// Shared fixture for GPU tests: one GPU per test binary on Mesa's surfaceless EGL platform
// (llvmpipe), with the KHR_debug callback on. Every test starts with the context current on the
// test thread and fails when GL reported an error during it. Targets stay tiny (2×2 to 16×16) and
// pixels are compared within ±1 per channel, since GL's float-to-byte rounding is the driver's.
#pragma once

#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "render/Bitmap.hpp"
#include "render/GPU.hpp"

namespace tarvel::gltest {

// B, G, R, A bytes of one pixel.
using BGRA = std::array<int, 4>;

// The binary's GPU, made on first use (never destroyed: the driver's own exit handlers run last).
inline GPU& sharedGPU() {
  static GPU* gpu = [] {
    GPU::Options options;
    options.debugOutput = true;
    return new GPU(GPUDevice{GPUDevice::Platform::surfaceless, {}}, options);
  }();
  return *gpu;
}

inline Bitmap solidBitmap(int width, int height, BGRA pixel) {
  Bitmap bitmap = Bitmap::blank(width, height);
  for (size_t i = 0; i < bitmap.bytes.size(); i += 4)
    for (size_t c = 0; c < 4; ++c) bitmap.bytes[i + c] = uint8_t(pixel[c]);
  return bitmap;
}

inline BGRA pixelAt(const Bitmap& bitmap, int x, int y) {
  const uint8_t* p = bitmap.bytes.data() + (size_t(y) * size_t(bitmap.width) + size_t(x)) * 4;
  return {p[0], p[1], p[2], p[3]};
}

inline void setPixel(Bitmap& bitmap, int x, int y, BGRA pixel) {
  uint8_t* p = bitmap.bytes.data() + (size_t(y) * size_t(bitmap.width) + size_t(x)) * 4;
  for (size_t c = 0; c < 4; ++c) p[c] = uint8_t(pixel[c]);
}

// True when every channel is within `tolerance`; prints both on failure.
inline ::testing::AssertionResult nearPixel(BGRA actual, BGRA expected, int tolerance = 1) {
  for (size_t c = 0; c < 4; ++c) {
    if (std::abs(actual[c] - expected[c]) > tolerance) {
      return ::testing::AssertionFailure() << "BGRA (" << actual[0] << ", " << actual[1] << ", " << actual[2] << ", "
                                           << actual[3] << ") is not within " << tolerance << " of (" << expected[0]
                                           << ", " << expected[1] << ", " << expected[2] << ", " << expected[3] << ")";
    }
  }
  return ::testing::AssertionSuccess();
}

// A premultiplied BGRA pixel from straight r, g, b, a in 0 to 1, as the shaders round it.
inline BGRA premultipliedPixel(double r, double g, double b, double a) {
  auto byte = [](double v) { return int(v * 255.0 + 0.5); };
  return {byte(b * a), byte(g * a), byte(r * a), byte(a)};
}

// A quad covering the whole target, texture coordinates (0, 0) at the top left.
inline QuadVertices fullQuad(int width, int height) {
  float w = float(width), h = float(height);
  return {{{0, 0, 0, 0}, {w, 0, 1, 0}, {0, h, 0, 1}, {w, h, 1, 1}}};
}

// A uniform block with opacity 1 in `mode` (0 texture, 1 colour, 2 gradient) and nothing else.
inline LayerUniforms layerUniforms(float mode) {
  LayerUniforms u{};
  u[25] = {1, 0, mode, 0};
  return u;
}

class GLTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(gpu().makeCurrent());
    gpu().takeDebugErrors();
  }
  void TearDown() override {
    for (const auto& error : gpu().takeDebugErrors()) ADD_FAILURE() << "OpenGL error: " << error;
  }

  static GPU& gpu() { return sharedGPU(); }

  static GPUTextureRef upload(const Bitmap& bitmap) {
    auto texture = gpu().texture(bitmap);
    EXPECT_TRUE(texture);
    return texture;
  }

  static Bitmap read(const GPUTexture& texture) {
    auto bitmap = gpu().readBitmap(texture);
    EXPECT_TRUE(bitmap);
    return bitmap.value_or(Bitmap{});
  }

  // A new target cleared to `clear` (premultiplied, 0 to 1).
  static GPUTextureRef clearedTarget(int width, int height, Float4 clear) {
    auto target = gpu().makeTexture(width, height);
    EXPECT_TRUE(target);
    if (target) {
      EXPECT_TRUE(gpu().beginPass(*target, clear));
    }
    return target;
  }
};

}  // namespace tarvel::gltest
