// Shared pieces of the compositor tests: a fake media library behind LayerMedia, small builders for
// layouts, layers and entries, and a fixture that draws a frame through the real compositor on the
// test GPU and reads textures back.
#pragma once

#include <map>
#include <string>
#include <vector>

#include "render/Compositor.hpp"
#include "render/GLFixture.hpp"

namespace tarvel::gltest {

// Answers like the media library: colour and gradient layers give their colours; other layers give
// the texture registered under their id, or nothing. Records what it was asked.
class FakeMedia : public LayerMedia {
 public:
  std::map<std::string, LayerTexture> textures;  // by layer id
  std::map<std::string, double> fades;           // by layer id; 1 when absent
  std::vector<std::string> asked;                // layer ids, in order
  std::vector<ScreenRect> rects;                 // the rectangles asked with

  std::optional<LayerContent> texture(const ResolvedLayer& resolved, std::string_view, const std::vector<ScreenCanvas>&,
                                      const std::vector<ScreenInput>&, const ScreenRect& rect, const LiveFacts*,
                                      double) override {
    const ScreenLayer& layer = resolved.layer;
    asked.push_back(layer.id);
    rects.push_back(rect);
    if (layer.media.kind == ScreenMedia::Kind::color) {
      if (!layer.media.color) return std::nullopt;
      return LayerContent{*layer.media.color};
    }
    if (layer.media.kind == ScreenMedia::Kind::gradient)
      return LayerContent{
          LayerGradient{layer.media.colors.value_or(std::vector<ScreenColor>{}), layer.media.angle.value_or(0)}};
    auto found = textures.find(layer.id);
    if (found == textures.end()) return std::nullopt;
    return LayerContent{found->second};
  }

  double videoFade(const ResolvedLayer& resolved, double) override {
    auto found = fades.find(resolved.layer.id);
    return found != fades.end() ? found->second : 1;
  }
};

inline ScreenCanvas makeCanvas(std::string id, int64_t width, int64_t height, ScreenColor background = {0, 0, 0, 1},
                               bool backdrop = true) {
  ScreenCanvas canvas;
  canvas.id = id;
  canvas.name = std::move(id);
  canvas.size = {width, height};
  canvas.background = background;
  canvas.backdrop = backdrop;
  return canvas;
}

inline ScreenLayer colorLayer(std::string id, std::string canvas, ScreenColor color) {
  ScreenLayer layer;
  layer.id = std::move(id);
  layer.canvas = std::move(canvas);
  layer.media = ScreenMedia::solidColor(color.r, color.g, color.b, color.a);
  return layer;
}

inline ScreenLayer kindLayer(std::string id, std::string canvas, ScreenMedia::Kind kind) {
  ScreenLayer layer;
  layer.id = std::move(id);
  layer.canvas = std::move(canvas);
  layer.media.kind = kind;
  return layer;
}

inline ScreenLayer canvasLayer(std::string id, std::string canvas, std::string shows) {
  ScreenLayer layer = kindLayer(std::move(id), std::move(canvas), ScreenMedia::Kind::canvas);
  layer.media.canvas = std::move(shows);
  return layer;
}

inline ScreenLayer videoLayer(std::string id, std::string canvas, std::string token, std::string asset = "v") {
  ScreenLayer layer = kindLayer(std::move(id), std::move(canvas), ScreenMedia::Kind::video);
  layer.media.asset = std::move(asset);
  layer.media.play = ScreenVideoPlay{std::move(token), false, std::nullopt};
  return layer;
}

inline ScreenLayer textLayer(std::string id, std::string canvas) {
  ScreenText text;
  text.lines = {"Words"};
  ScreenLayer layer;
  layer.id = std::move(id);
  layer.canvas = std::move(canvas);
  layer.media = ScreenMedia::textMedia(text);
  return layer;
}

inline ResolvedEntry entryOf(std::vector<ScreenLayer> layers, double weight = 1,
                             ScreenSource source = ScreenSource::content, bool current = true) {
  ResolvedEntry entry;
  entry.weight = weight;
  entry.current = current;
  for (auto& layer : layers) entry.layers.push_back(ResolvedLayer{std::move(layer), source, 0, false});
  return entry;
}

inline ScreenOutput makeOutput(std::string id, int64_t width, int64_t height, std::vector<ScreenSlice> slices) {
  ScreenOutput output;
  output.id = id;
  output.name = std::move(id);
  output.size = {width, height};
  output.slices = std::move(slices);
  return output;
}

inline ScreenSlice wholeSlice(std::string canvas, ScreenFit fit = ScreenFit::fit) {
  ScreenSlice slice;
  slice.canvas = std::move(canvas);
  slice.fit = fit;
  return slice;
}

// Premultiplied B, G, R, A bytes of a straight colour.
inline BGRA bytesOf(ScreenColor c) {
  return premultipliedPixel(c.r, c.g, c.b, c.a);
}

class CompositorTest : public GLTest {
 protected:
  void SetUp() override {
    GLTest::SetUp();
    compositor = std::make_unique<Compositor>(gpu());
  }

  Compositor::Context context(double time = 0) {
    Compositor::Context c;
    c.time = time;
    c.layout = &layout;
    c.media = &media;
    return c;
  }

  // Draws every canvas of the layout and gives the frame's context.
  Compositor::Context drawCanvases(double time = 0) {
    Compositor::Context c = context(time);
    compositor->drawCanvases(entries, c);
    return c;
  }

  Bitmap canvasPicture(const Compositor::Context& c, const std::string& id) {
    auto texture = c.drawnTexture(id);
    EXPECT_TRUE(texture) << "canvas " << id << " was not drawn";
    return texture ? read(*texture) : Bitmap{};
  }

  // A texture of the given pixels, rows top first.
  static GPUTextureRef textureOf(int width, int height, const std::vector<BGRA>& pixels) {
    Bitmap bitmap = Bitmap::blank(width, height);
    for (int i = 0; i < width * height; ++i) setPixel(bitmap, i % width, i / width, pixels[size_t(i)]);
    return upload(bitmap);
  }

  ScreenLayout layout;
  SourceEntries entries;
  FakeMedia media;
  std::unique_ptr<Compositor> compositor;
};

}  // namespace tarvel::gltest
