// Frame cost of the compositor on the GL driver at hand (llvmpipe when headless): one canvas with
// a full-frame still, a gradient, a text-sized textured layer blurred by 12, a colour layer with two
// effects, all in a crossfade between two looks; two outputs, one with a clean-feed variant, and
// both previews; one fence and wait per frame.
//
// Run by hand: build/bench_compositor [frames]   (default 200; each size runs in its own process so
// that its peak resident memory is its own).
#include "render/Compositor.hpp"
#include "ReferenceScene.hpp"

#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <string>
#include <vector>

namespace tarvel {
namespace {

// Colour and gradient layers answer for themselves; the still and the text have fixed textures.
class BenchMedia : public LayerMedia {
 public:
  std::map<std::string, LayerTexture> textures;

  std::optional<LayerContent> texture(const ResolvedLayer& resolved, std::string_view, const std::vector<ScreenCanvas>&,
                                      const std::vector<ScreenInput>&, const ScreenRect&, const LiveFacts*,
                                      double) override {
    const ScreenMedia& media = resolved.layer.media;
    if (media.kind == ScreenMedia::Kind::color && media.color) return LayerContent{*media.color};
    if (media.kind == ScreenMedia::Kind::gradient)
      return LayerContent{LayerGradient{media.colors.value_or(std::vector<ScreenColor>{}), media.angle.value_or(0)}};
    auto found = textures.find(resolved.layer.id);
    if (found == textures.end()) return std::nullopt;
    return LayerContent{found->second};
  }
  double videoFade(const ResolvedLayer&, double) override { return 1; }
};

GPUTextureRef patternTexture(GPU& gpu, int width, int height, uint32_t seed) {
  std::vector<uint8_t> pixels(size_t(width) * size_t(height) * 4);
  for (int y = 0; y < height; ++y)
    for (int x = 0; x < width; ++x) {
      uint8_t* p = &pixels[(size_t(y) * size_t(width) + size_t(x)) * 4];
      p[0] = uint8_t((x * 7 + seed) & 0xff);
      p[1] = uint8_t((y * 3 + seed * 5) & 0xff);
      p[2] = uint8_t(((x ^ y) + seed) & 0xff);
      p[3] = 255;
    }
  return gpu.texture(pixels.data(), width, height, size_t(width) * 4);
}

int run(int width, int height, int frames) {
  GPU gpu(GPUDevice{GPUDevice::Platform::surfaceless, {}});
  if (!gpu.makeCurrent()) return 1;
  Compositor compositor(gpu);
  BenchMedia media;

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
  right.feed = ScreenFeed{{ScreenPart::words}, false, ScreenFit::fit};
  layout.outputs = {left, right};

  media.textures["still"] = {patternTexture(gpu, width, height, 1), double(width), double(height)};
  const int textWidth = int(900 * scale), textHeight = int(160 * scale);
  media.textures["text-a"] = {patternTexture(gpu, textWidth, textHeight, 2), double(textWidth), double(textHeight)};
  media.textures["text-b"] = {patternTexture(gpu, textWidth, textHeight, 3), double(textWidth), double(textHeight)};

  auto look = [&](const std::string& text, double hue) {
    ResolvedEntry entry;
    for (auto& layer : bench::referenceLayers("still", text, text, hue))
      entry.layers.push_back({layer, ScreenSource::content, 0, false});
    return entry;
  };
  // The media library would draw the text layers; here their textures stand in (MediaLibrary's job).
  SourceEntries entries;
  ResolvedEntry outgoing = look("text-a", 30), current = look("text-b", 90);
  outgoing.weight = 0.4;
  current.weight = 0.6;
  current.current = true;
  entries[ScreenSource::content] = {outgoing, current};

  // With TARVEL_BENCH_STAGES=1 every stage waits for the GPU, so its share shows (and the frame
  // gets slower by the waits).
  const bool stages = std::getenv("TARVEL_BENCH_STAGES") != nullptr;
  std::map<std::string, std::vector<double>> stageTimes;
  auto stamp = std::chrono::steady_clock::now();
  auto stage = [&](const char* name) {
    if (!stages) return;
    gpu.finishFrame(30);
    const auto now = std::chrono::steady_clock::now();
    stageTimes[name].push_back(std::chrono::duration<double, std::milli>(now - stamp).count());
    stamp = now;
  };

  std::vector<double> milliseconds;
  for (int frame = 0; frame < frames + 5; ++frame) {
    const auto start = std::chrono::steady_clock::now();
    stamp = start;
    Compositor::Context context;
    context.time = 1'700'000'000.0 + frame / 60.0;
    context.layout = &layout;
    context.media = &media;
    compositor.drawCanvases(entries, context);
    stage("canvas (crossfade, blur)");
    Compositor::FrameVariants variants;
    std::vector<GPUTextureRef> pictures;
    for (const auto& output : layout.outputs)
      pictures.push_back(compositor.drawOutput(output, entries, context, variants));
    stage("outputs (variant, slices)");
    for (size_t i = 0; i < pictures.size(); ++i)
      if (pictures[i]) compositor.preview(*pictures[i], layout.outputs[i].id);
    stage("previews");
    if (!gpu.finishFrame(30)) {
      std::fprintf(stderr, "frame %d: the GPU did not finish\n", frame);
      return 1;
    }
    const double ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
    if (frame >= 5) milliseconds.push_back(ms);  // the first frames make every texture
  }
  for (auto& [name, times] : stageTimes) {
    std::sort(times.begin(), times.end());
    std::printf("  %s: median %.2f ms\n", name.c_str(), times[times.size() / 2]);
  }
  std::sort(milliseconds.begin(), milliseconds.end());
  const double median = milliseconds[milliseconds.size() / 2];
  const double p99 = milliseconds[std::min(milliseconds.size() - 1, size_t(double(milliseconds.size()) * 0.99))];
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  std::printf("%dx%d: %d frames, median %.2f ms, p99 %.2f ms, peak RSS %.1f MiB\n", width, height, frames, median, p99,
              double(usage.ru_maxrss) / 1024.0);
  std::fflush(stdout);
  return 0;
}

}  // namespace
}  // namespace tarvel

int main(int argc, char** argv) {
  const int frames = argc > 1 ? std::max(std::atoi(argv[1]), 1) : 200;
  if (argc > 2) return tarvel::run(std::atoi(argv[2]), std::atoi(argv[3]), frames);  // one size, this process
  int status = 0;
  for (auto [width, height] : {std::pair{1920, 1080}, std::pair{3840, 2160}}) {
    std::fflush(stdout);
    const pid_t child = fork();
    if (child == 0) std::_Exit(tarvel::run(width, height, frames));
    int childStatus = 0;
    waitpid(child, &childStatus, 0);
    if (!WIFEXITED(childStatus) || WEXITSTATUS(childStatus) != 0) status = 1;
  }
  return status;
}
