// The reference scene that the compositor and engine benchmarks (and the compositor's golden-image
// test) draw: a full-frame still (fill), a gradient, a text layer with a blur of 12 in the "lower"
// area, and a colour layer with a hue and a saturation effect in the "side" area, all on the canvas
// "main"; in the compositor's form, a crossfade between two looks of it shown on two outputs, the
// second a clean feed without lower thirds.
#pragma once

#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "ProcessStats.hpp"
#include "media/Sha256.hpp"
#include "model/ScreenLayout.hpp"
#include "model/ScreenLook.hpp"
#include "render/Bitmap.hpp"
#include "render/SourceMix.hpp"

namespace tarvel::bench {

// A full-frame still of width x height as the media store keeps it: PNG bytes named by their
// SHA-256. `seed` makes different stills. The hash, or nothing.
inline std::string storeStill(const std::filesystem::path& mediaFolder, int width, int height, int seed) {
  Bitmap bitmap = Bitmap::blank(width, height);
  for (int y = 0; y < height; ++y)
    for (int x = 0; x < width; ++x) {
      uint8_t* p = &bitmap.bytes[(size_t(y) * size_t(width) + size_t(x)) * 4];
      p[0] = uint8_t((x * 7 + seed) & 0xff);
      p[1] = uint8_t((y * 3 + 5 * seed) & 0xff);
      p[2] = uint8_t(((x ^ y) + seed) & 0xff);
      p[3] = 255;
    }
  auto png = bitmap.encodedImage("public.png", 1);
  if (!png) return {};
  const std::string_view bytes(reinterpret_cast<const char*>(png->data()), png->size());
  const std::string hash = sha256Hex(Sha256::of(bytes));
  std::filesystem::create_directories(mediaFolder);
  std::ofstream(mediaFolder / (hash + ".png"), std::ios::binary).write(bytes.data(), std::streamsize(bytes.size()));
  return hash;
}

inline ScreenLayer layerOf(std::string id, ScreenMedia::Kind kind) {
  ScreenLayer layer;
  layer.id = std::move(id);
  layer.canvas = "main";
  layer.media.kind = kind;
  return layer;
}

// `textID` names the text layer (the compositor bench keys its stand-in textures by it); `words` are
// its lines and `hue` the colour layer's hue shift, so two looks of the scene differ.
inline std::vector<ScreenLayer> referenceLayers(const std::string& stillAsset, const std::string& textID,
                                                const std::string& words, double hue) {
  ScreenLayer still = layerOf("still", ScreenMedia::Kind::image);
  still.media.asset = stillAsset;
  still.fit = ScreenFit::fill;
  ScreenLayer gradient = layerOf("gradient", ScreenMedia::Kind::gradient);
  gradient.media.colors = std::vector<ScreenColor>{{1, 0, 0, 0.3}, {0, 0, 1, 0.6}, {0, 1, 0, 0.2}};
  gradient.media.angle = 30;
  ScreenLayer text = layerOf(textID, ScreenMedia::Kind::text);
  ScreenText content;
  content.lines = {words};
  text.media.text = content;
  text.area = "lower";
  text.effects = {{ScreenEffect::Kind::blur, 12, std::nullopt, std::nullopt}};
  ScreenLayer color = layerOf("wash", ScreenMedia::Kind::color);
  color.media.color = ScreenColor{0.2, 0.5, 0.9, 1};
  color.area = "side";
  color.opacity = 0.7;
  color.effects = {{ScreenEffect::Kind::hue, hue, std::nullopt, std::nullopt},
                   {ScreenEffect::Kind::saturation, 0.4, std::nullopt, std::nullopt}};
  return {still, gradient, text, color};
}

// The content sender's look of the reference layers named `words` (its text layer "words"), fading
// in over `fade` seconds.
inline ScreenLook referenceLook(const std::string& still, const std::string& words, double hue, double fade) {
  ScreenLook look;
  look.source = ScreenSource::content;
  look.name = words;
  look.fade = fade;
  look.layers = referenceLayers(still, "words", words, hue);
  return look;
}

// The canvas "main" of width × height with its areas scaled from 1920 wide, and two outputs of the
// same size showing all of it: "left", and "right", a clean feed that leaves out lower thirds (the
// text layer), so its variant of the canvas is drawn too.
inline ScreenLayout referenceLayout(int width, int height) {
  ScreenLayout layout;
  ScreenCanvas canvas;
  canvas.id = canvas.name = "main";
  canvas.size = {width, height};
  const double scale = width / 1920.0;
  canvas.areas = {ScreenArea{"lower",
                             "lower",
                             {160 * scale, 820 * scale, 900 * scale, 160 * scale},
                             ScreenArea::Content::allowed,
                             ScreenFit::fit,
                             {"lowerThird"},
                             std::nullopt},
                  ScreenArea{"side",
                             "side",
                             {1300 * scale, 100 * scale, 500 * scale, 400 * scale},
                             ScreenArea::Content::allowed,
                             ScreenFit::fit,
                             {},
                             std::nullopt}};
  layout.canvases = {canvas};
  ScreenOutput left;
  left.id = left.name = "left";
  left.size = {width, height};
  left.slices = {ScreenSlice{"main", std::nullopt, std::nullopt, ScreenFit::fit}};
  ScreenOutput right = left;
  right.id = right.name = "right";
  right.feed = ScreenFeed{{ScreenPart::lowerThirds}, false, ScreenFit::fit};
  layout.outputs = {left, right};
  return layout;
}

// The crossfade of the compositor's form: look "text-a" (hue 30) at 0.4 going out, look "text-b"
// (hue 90) at 0.6 coming in. The still is the layer id "still"; the text layers' ids are the look names.
// `unrelated`: the two looks share nothing, look "text-b" shows the still of layer id "still-b".
inline SourceEntries referenceEntries(bool unrelated = false) {
  auto look = [&](const std::string& text, double hue, double weight, bool current) {
    ResolvedEntry entry;
    for (auto& layer : referenceLayers("still", text, text, hue)) {
      if (unrelated && text == "text-b" && layer.id == "still") layer.id = "still-b";
      entry.layers.push_back({layer, ScreenSource::content, 0, false});
    }
    entry.weight = weight;
    entry.current = current;
    return entry;
  };
  SourceEntries entries;
  entries[ScreenSource::content] = {look("text-a", 30, 0.4, false), look("text-b", 90, 0.6, true)};
  return entries;
}

// Premultiplied B, G, R, A stand-in pixels: an opaque pattern for the still, or for text rows of
// glyph-like strokes (opaque, partly covered and clear pixels).
inline std::vector<uint8_t> patternPixels(int width, int height, uint32_t seed, bool glyphs) {
  std::vector<uint8_t> pixels(size_t(width) * size_t(height) * 4);
  for (int y = 0; y < height; ++y)
    for (int x = 0; x < width; ++x) {
      uint8_t* p = &pixels[(size_t(y) * size_t(width) + size_t(x)) * 4];
      uint32_t alpha = 255;
      if (glyphs) {
        const int cell = (x / 7 + y / 11 + int(seed)) % 5;
        alpha = cell == 0 ? 0 : cell == 1 ? 128 : ((x + y) % 3 == 0 ? 40 : 255);
      }
      p[0] = uint8_t(((x * 7 + seed) & 0xff) * alpha / 255);
      p[1] = uint8_t(((y * 3 + seed * 5) & 0xff) * alpha / 255);
      p[2] = uint8_t((((x ^ y) + seed) & 0xff) * alpha / 255);
      p[3] = uint8_t(alpha);
    }
  return pixels;
}

// Runs the peer script (bench/peer-scene.sh) with `args` for `frames` frames; prints its figures
// under `what` and gives its processor seconds per frame (its child processes included), or nothing.
inline std::optional<double> runPeerScene(const std::filesystem::path& script, const std::vector<std::string>& args,
                                          int frames, const char* what) {
  std::vector<char*> argv{const_cast<char*>("bash"), const_cast<char*>(script.c_str())};
  for (const std::string& arg : args) argv.push_back(const_cast<char*>(arg.c_str()));
  argv.push_back(nullptr);
  std::fflush(stdout);
  const auto start = std::chrono::steady_clock::now();
  const pid_t child = fork();
  if (child == 0) {
    execv("/bin/bash", argv.data());
    std::_Exit(127);
  }
  if (child < 0) return std::nullopt;
  int status = 0;
  rusage usage{};
  if (wait4(child, &status, 0, &usage) != child || !WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    std::printf("  peer: %s failed\n", script.c_str());
    return std::nullopt;
  }
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  const double perFrame = cpuSecondsOf(usage) / frames;
  std::printf("  peer (%s): %d frames, %.1f fps, %.1f core-ms a frame\n", what, frames, frames / seconds,
              perFrame * 1000);
  return perFrame;
}

}  // namespace tarvel::bench
