// Frame cost of the compositor on the GL driver at hand (llvmpipe when headless): one canvas with
// a full-frame still, a gradient, a text-sized textured layer blurred by 12, a colour layer with two
// effects, all in a crossfade between two looks; two outputs, one a clean feed without the text (its
// own variant of the canvas), and both previews; one fence and wait per frame. Frames are 1/60 s
// apart and take previews at most every 0.199 s, both outputs' in one frame; the frames with
// previews are also given on their own. TARVEL_BENCH_PREVIEWS=every takes them in every frame.
// TARVEL_BENCH_PREVIEWS=spread takes them as the engine's running frames do: a large frame's preview
// drawn in shares over the next frames from a copy made after the fence (the copy's time is given
// apart).
//
// After each size the same composite runs as an ffmpeg filter graph (the peer), and both are given
// as processor time per frame over all threads; "per core" is the peer's time per frame over ours
// (above 1: a frame costs us fewer core-seconds than the peer).
//
// Run by hand: build/bench_compositor [frames] [width height]   (default 200 frames at 1920x1080 and
// at 3840x2160; each size draws in its own process, so that its peak resident memory is its own).
// The peer is the script in $TARVEL_PEER_SCENE, else bench/peer-scene.sh (which runs
// ../shared/bench/peer-scene.sh beside the source tree for the reference scene); it is left out
// when there is none (or TARVEL_PEER_SCENE is set but empty).
// The crossfade moves every frame, as a fade in progress does. TARVEL_BENCH_SCENE=still holds it
// (nothing changes from frame to frame), TARVEL_BENCH_SCENE=video puts new pixels in the still's
// texture every frame, as a playing video does. TARVEL_BENCH_SCENE=unrelated crossfades between two
// looks that share nothing (look B shows another still), and its peer composes both looks in full
// before mixing them (bench/peer-scene.sh W H N unrelated). TARVEL_BENCH_STAGES=1 waits for the GPU after each
// stage, so that each stage's share shows.
//
// TARVEL_BENCH_SCENE=tiny draws a layout of many tiny things instead: TARVEL_BENCH_TINY canvases
// (default 2000) of 8x8, each in a crossfade, each shown by an 8x8 output whose preview is taken
// every frame; it gives the time a frame, the compositor's scratch (each texture counted at least a
// page) and peak resident memory, at the default scratch cap, a cap of 4 MiB, and no cap.
#include "render/Compositor.hpp"

#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "ProcessStats.hpp"
#include "ReferenceScene.hpp"
#include "engine/RenderTimer.hpp"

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

std::string benchScene() {
  const char* named = std::getenv("TARVEL_BENCH_SCENE");
  return named && *named ? named : "fade";
}

// Draws `frames` frames (after 5 that make every texture); prints the figures and gives the
// processor seconds per frame, or nothing when the GPU failed.
std::optional<double> run(int width, int height, int frames) {
  GPU gpu(GPUDevice{GPUDevice::Platform::surfaceless, {}});
  if (!gpu.makeCurrent()) return std::nullopt;
  Compositor compositor(gpu);
  BenchMedia media;
  const ScreenLayout layout = bench::referenceLayout(width, height);
  const std::string scene = benchScene();
  SourceEntries entries = bench::referenceEntries(scene == "unrelated");

  // The media library would draw the text layers; here stand-in textures take their place.
  auto pattern = [&](int w, int h, uint32_t seed, bool glyphs) {
    auto pixels = bench::patternPixels(w, h, seed, glyphs);
    return LayerTexture{gpu.texture(pixels.data(), w, h, size_t(w) * 4), double(w), double(h)};
  };
  media.textures["still"] = pattern(width, height, 1, false);
  if (scene == "unrelated") media.textures["still-b"] = pattern(width, height, 9, false);
  std::vector<std::vector<uint8_t>> videoFrames;
  if (scene == "video") {
    for (uint32_t seed : {1, 4}) videoFrames.push_back(bench::patternPixels(width, height, seed, false));
    // As the video sources keep their pictures: stored as they come, opaque.
    media.textures["still"].texture = gpu.makeTexture(width, height, GPUTexture::Format::bgraPicture);
  }
  const double scale = width / 1920.0;
  const int textWidth = int(900 * scale), textHeight = int(160 * scale);
  media.textures["text-a"] = pattern(textWidth, textHeight, 2, true);
  media.textures["text-b"] = pattern(textWidth, textHeight, 3, true);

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

  const char* previewPace = std::getenv("TARVEL_BENCH_PREVIEWS");
  const bool everyPreview = previewPace && std::string(previewPace) == "every";
  const bool spreadPreviews = previewPace && std::string(previewPace) == "spread";
  double lastPreview = -1e300;
  std::vector<double> milliseconds, previewMilliseconds, holdMilliseconds;
  double processorStart = 0;
  for (int frame = 0; frame < frames + 5; ++frame) {
    if (frame == 5) processorStart = bench::processCPUSeconds();
    const auto start = std::chrono::steady_clock::now();
    stamp = start;
    if (scene != "still") {
      // The outgoing look from 0.5 to 0.3 over the run.
      auto& content = entries[ScreenSource::content];
      content[0].weight = 0.5 - 0.2 * frame / (frames + 5);
      content[1].weight = 1 - content[0].weight;
    }
    if (!videoFrames.empty())
      gpu.upload(*media.textures["still"].texture, videoFrames[size_t(frame) % 2].data(), size_t(width) * 4, true);
    Compositor::Context context;
    context.time = 1'700'000'000.0 + frame / 60.0;
    context.layout = &layout;
    context.media = &media;
    compositor.drawCanvases(entries, context);
    stage("canvas (crossfade, blur)");
    Compositor::FrameVariants variants;
    std::vector<GPUTextureRef> pictures;
    for (const auto& output : layout.outputs)
      pictures.push_back(compositor.drawOutput(output, entries, context, variants, true));
    stage("outputs (variant, slices)");
    const bool previews = everyPreview || context.time - lastPreview >= pacing::kPreviewInterval;
    if (previews) lastPreview = context.time;
    if (!spreadPreviews) {
      for (size_t i = 0; i < pictures.size() && previews; ++i)
        if (pictures[i]) compositor.preview(*pictures[i], layout.outputs[i].id);
      if (previews) stage("previews");
    } else {
      // As the engine's running frames: previews begun, and a share of those under way drawn.
      for (size_t i = 0; i < pictures.size() && previews; ++i)
        compositor.beginPreview(pictures[i], layout.outputs[i].id);
      compositor.advancePreviews();
      stage(previews ? "previews (taken)" : "previews (a share of those under way)");
    }
    if (!gpu.finishFrame(30)) {
      std::fprintf(stderr, "frame %d: the GPU did not finish\n", frame);
      return std::nullopt;
    }
    const double ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
    // After the frame's fence, as the engine does once the frame is delivered.
    if (spreadPreviews) {
      const auto held = std::chrono::steady_clock::now();
      compositor.holdPreviewFrames();
      if (frame >= 5 && previews)
        holdMilliseconds.push_back(
            std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - held).count());
    }
    if (frame >= 5) milliseconds.push_back(ms);
    if (frame >= 5 && previews) previewMilliseconds.push_back(ms);
  }
  const double perFrame = (bench::processCPUSeconds() - processorStart) / frames;
  for (auto& [name, times] : stageTimes) {
    std::sort(times.begin(), times.end());
    std::printf("  %s: median %.2f ms\n", name.c_str(), times[times.size() / 2]);
  }
  std::sort(milliseconds.begin(), milliseconds.end());
  const double median = milliseconds[milliseconds.size() / 2];
  const double p99 = milliseconds[std::min(milliseconds.size() - 1, size_t(double(milliseconds.size()) * 0.99))];
  std::printf("%dx%d %s: %d frames, median %.2f ms, p99 %.2f ms, %.1f core-ms a frame, peak RSS %.1f MiB\n", width,
              height, scene.c_str(), frames, median, p99, perFrame * 1000, double(bench::peakResidentKiB()) / 1024.0);
  if (!previewMilliseconds.empty() && !everyPreview) {
    std::sort(previewMilliseconds.begin(), previewMilliseconds.end());
    std::printf("  the %zu frames with previews: median %.2f ms\n", previewMilliseconds.size(),
                previewMilliseconds[previewMilliseconds.size() / 2]);
  }
  if (!holdMilliseconds.empty()) {
    std::sort(holdMilliseconds.begin(), holdMilliseconds.end());
    std::printf("  their pictures copied aside after the frame: median %.2f ms\n",
                holdMilliseconds[holdMilliseconds.size() / 2]);
  }
  std::fflush(stdout);
  return perFrame;
}

// Runs one size in a child process; its processor seconds per frame, or nothing.
std::optional<double> runApart(int width, int height, int frames) {
  int channel[2];
  if (pipe(channel) != 0) return std::nullopt;
  std::fflush(stdout);
  const pid_t child = fork();
  if (child == 0) {
    close(channel[0]);
    auto perFrame = run(width, height, frames);
    if (perFrame && write(channel[1], &*perFrame, sizeof *perFrame) != sizeof *perFrame) perFrame.reset();
    std::fflush(stdout);
    std::_Exit(perFrame ? 0 : 1);
  }
  close(channel[1]);
  double perFrame = 0;
  const bool read = child > 0 && ::read(channel[0], &perFrame, sizeof perFrame) == sizeof perFrame;
  close(channel[0]);
  int status = 0;
  if (child > 0) waitpid(child, &status, 0);
  if (!read || !WIFEXITED(status) || WEXITSTATUS(status) != 0) return std::nullopt;
  return perFrame;
}

std::optional<std::filesystem::path> peerScript() {
  if (const char* named = std::getenv("TARVEL_PEER_SCENE"))
    return *named ? std::optional<std::filesystem::path>(named) : std::nullopt;
  const auto beside = std::filesystem::path(TARVEL_SOURCE_DIR) / "bench" / "peer-scene.sh";
  std::error_code error;
  if (std::filesystem::exists(beside, error)) return beside;
  return std::nullopt;
}

// Runs the peer for `frames` frames at the size; prints its figures and gives its processor seconds
// per frame (its child processes included), or nothing.
std::optional<double> runPeer(const std::filesystem::path& script, int width, int height, int frames) {
  const std::string mode = benchScene() == "unrelated" ? "unrelated" : "reference";
  return bench::runPeerScene(script, {std::to_string(width), std::to_string(height), std::to_string(frames), mode},
                             frames, "ffmpeg filter graph");
}

int measure(int width, int height, int frames, const std::optional<std::filesystem::path>& peer) {
  const auto ours = runApart(width, height, frames);
  if (!ours) return 1;
  if (!peer) return 0;
  const auto theirs = runPeer(*peer, width, height, std::max(frames, 100));
  if (!theirs) return 1;
  std::printf("  per core: %.2fx the peer\n", *theirs / *ours);
  std::fflush(stdout);
  return 0;
}

// The layout of many tiny canvases and outputs (see the top of the file), at a scratch cap.
int runTiny(int count, int frames, int64_t cap, const char* capName) {
  GPU gpu(GPUDevice{GPUDevice::Platform::surfaceless, {}});
  if (!gpu.makeCurrent()) return 1;
  Compositor compositor(gpu);
  compositor.setScratchCap(cap);
  BenchMedia media;
  ScreenLayout layout;
  std::vector<ScreenLayer> lookA, lookB;
  for (int i = 0; i < count; ++i) {
    const std::string id = "c" + std::to_string(i);
    ScreenCanvas canvas;
    canvas.id = canvas.name = id;
    canvas.size = {8, 8};
    layout.canvases.push_back(canvas);
    ScreenOutput output;
    output.id = output.name = "o" + std::to_string(i);
    output.size = {8, 8};
    ScreenSlice slice;
    slice.canvas = id;
    output.slices = {slice};
    layout.outputs.push_back(output);
    for (auto* look : {&lookA, &lookB}) {
      ScreenLayer shared;
      shared.id = "r";
      shared.canvas = id;
      shared.media = ScreenMedia::solidColor(1, 0, 0, 0.5);
      look->push_back(shared);
    }
    ScreenLayer a, b;
    a.id = "a";
    b.id = "b";
    a.canvas = b.canvas = id;
    a.media = ScreenMedia::solidColor(0, 0, 1, 1);
    b.media = ScreenMedia::solidColor(0, 1, 0, 1);
    lookA.push_back(a);
    lookB.push_back(b);
  }
  auto entryOf = [](const std::vector<ScreenLayer>& layers, double weight, bool current) {
    ResolvedEntry entry;
    for (const ScreenLayer& layer : layers) entry.layers.push_back({layer, ScreenSource::content, 0, false});
    entry.weight = weight;
    entry.current = current;
    return entry;
  };
  std::vector<double> times;
  const double cpuStart = bench::processCPUSeconds();
  for (int frame = 0; frame < frames + 5; ++frame) {
    if (frame == 5) times.clear();
    const double toB = 0.1 + 0.8 * double(frame % 50) / 50;
    SourceEntries entries;
    entries[ScreenSource::content] = {entryOf(lookA, 1 - toB, false), entryOf(lookB, toB, true)};
    const auto start = std::chrono::steady_clock::now();
    Compositor::Context context;
    context.layout = &layout;
    context.media = &media;
    compositor.drawCanvases(entries, context);
    Compositor::FrameVariants variants;
    for (const ScreenOutput& output : layout.outputs)
      if (auto picture = compositor.drawOutput(output, entries, context, variants, true))
        compositor.beginPreview(picture, output.id);
    compositor.advancePreviews();
    if (!gpu.finishFrame()) return 1;
    compositor.holdPreviewFrames();
    times.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count());
  }
  const double perFrame = (bench::processCPUSeconds() - cpuStart) / (frames + 5);
  std::sort(times.begin(), times.end());
  std::printf(
      "%d tiny canvases and outputs, scratch cap %s: median %.2f ms a frame, %.1f core-ms a frame, "
      "scratch %.1f MiB, peak RSS %.1f MiB\n",
      count, capName, times[times.size() / 2], perFrame * 1000, double(compositor.scratchBytes()) / 1048576.0,
      double(bench::peakResidentKiB()) / 1024.0);
  std::fflush(stdout);
  return 0;
}

// Each cap in a process of its own, so that its peak resident memory is its own.
int measureTiny(int frames) {
  const char* named = std::getenv("TARVEL_BENCH_TINY");
  const int count = named && *named ? std::max(std::atoi(named), 1) : 2000;
  int status = 0;
  for (auto [cap, name] : {std::pair{Compositor::kDefaultScratchBytes, "default (256 MiB)"},
                           std::pair{int64_t(4) << 20, "4 MiB"}, std::pair{INT64_MAX, "none"}}) {
    const pid_t child = fork();
    if (child == 0) _exit(runTiny(count, frames, cap, name));
    int code = 0;
    if (child < 0 || waitpid(child, &code, 0) != child || !WIFEXITED(code) || WEXITSTATUS(code) != 0) status = 1;
  }
  return status;
}

}  // namespace
}  // namespace tarvel

int main(int argc, char** argv) {
  const int frames = argc > 1 ? std::max(std::atoi(argv[1]), 1) : 200;
  if (tarvel::benchScene() == "tiny") return tarvel::measureTiny(frames);
  const auto peer = tarvel::peerScript();
  if (!peer && !std::getenv("TARVEL_PEER_SCENE")) std::printf("(no peer script: set TARVEL_PEER_SCENE to compare)\n");
  if (argc > 3) return tarvel::measure(std::atoi(argv[2]), std::atoi(argv[3]), frames, peer);
  int status = 0;
  for (auto [width, height] : {std::pair{1920, 1080}, std::pair{3840, 2160}})
    status |= tarvel::measure(width, height, frames, peer);
  return status;
}
