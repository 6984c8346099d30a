// The whole display engine on its own render timer, on the GL driver at hand (llvmpipe when
// headless): one 1920x1080 canvas with a full-frame still from the media store, a gradient, a text
// layer blurred by 12 and a colour layer with two effects, in a long crossfade between two looks;
// two 1920x1080 preview outputs at 60 fps. Prints the frames each output's sink received, the
// frames it missed (gaps between deliveries longer than one and a half frames), the engine's own
// fps, the CPU time per frame step and the resident memory at 1 s and at the end, and every ten
// seconds the resident memory counted page by page and what the C library's allocator holds (in
// use, kept free, mapped alone).
//
// With "churn": the memory of outputs that come and go. 200 layouts (or as many as given), each
// with two new 480x270 output ids, each drawn once with its previews; prints the resident memory
// after the first layout and after the last.
//
// With "video": the same outputs, "right" a clean feed without lower thirds, and one look whose
// full-frame layer is a real 1080p60 H.264 clip (made at build time, build/bench-clip-1080p60.mp4)
// played in a loop through the player, under the gradient, text and colour layers; afterwards the
// peer decodes and composes the same clip for as many frames (bench/peer-scene.sh), per core.
// With "unrelated": the reference scene's crossfade, but between two looks that share nothing
// (look B shows a different still), as a show cutting between unrelated scenes does.
// With "samples": the reference run with 4,096 sample points of radius 1e9 on the canvas. With "facts":
// the reference run with 10 MB of facts (ten senders of about 1 MB each) and a stage message up, read
// by a live-text layer. With "budget": a layout of sixteen 16384x16384 canvases and outputs (and
// one small output); prints what health reports and the resident memory after a frame, then how
// long taking the budget again for a look takes on a layout of thousands of things.
// Every scene also prints the resident memory once a second. TARVEL_BENCH_GAPS=1 also lists every gap
// between deliveries longer than one and a half frames, the first second's too, with when it began.
//
// Run by hand: build/bench_engine [seconds [width height]]   (default 10 s at 1920x1080)
//              build/bench_engine video|unrelated|samples|facts [seconds [width height]]
//              build/bench_engine churn [layouts]   (default 200)
//              build/bench_engine budget
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "ForwardingSink.hpp"
#include "ProcessStats.hpp"
#include "ReferenceScene.hpp"
#include "engine/DisplayEngine.hpp"
#include "engine/LayoutBudget.hpp"
#include "media/Sha256.hpp"
#include "model/Json.hpp"
#include "render/Bitmap.hpp"
#include "render/GPU.hpp"
#include "runtime/Allocator.hpp"
#include "runtime/SerialQueue.hpp"

namespace tarvel {
namespace {

// The canvas and output size of a run: 1920x1080 unless given on the command line.
int frameWidth = 1920;
int frameHeight = 1080;
constexpr double kRate = 60;

// Forwards everything to the real sink the standard factory made and notes when frames arrived.
class CountingSink final : public bench::ForwardingSink {
 public:
  using ForwardingSink::ForwardingSink;
  void deliver(const GPUTextureRef& frame, double at) override {
    inner_->deliver(frame, at);
    const double wall = std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
    std::lock_guard hold(lock_);
    if (counting_) arrivals_.push_back(wall);
  }

  void startCounting() {
    std::lock_guard hold(lock_);
    counting_ = true;
    arrivals_.clear();
  }
  std::vector<double> stopCounting() {
    std::lock_guard hold(lock_);
    counting_ = false;
    return std::move(arrivals_);
  }
  int64_t framesSent() const {
    auto offscreen = std::dynamic_pointer_cast<OffscreenOutput>(inner_);
    return offscreen ? offscreen->framesSent() : -1;
  }

 private:
  std::mutex lock_;
  bool counting_ = false;
  std::vector<double> arrivals_;
};

class CountingFactory final : public OutputFactory {
 public:
  OutputSinkRef makeSink(const ScreenOutput& output, GPU& gpu) override {
    return std::make_shared<CountingSink>(standard_.makeSink(output, gpu));
  }

 private:
  StandardOutputFactory standard_{true, false, nullptr, nullptr};
};

// A full-frame still as the media store keeps it. `seed` makes different stills.
std::string writeStill(const std::filesystem::path& mediaFolder, int seed = 1) {
  return bench::storeStill(mediaFolder, frameWidth, frameHeight, seed);
}

// A file copied into the media store under its SHA-256; the hash, or nothing.
std::string storeFile(const std::filesystem::path& file, const std::filesystem::path& mediaFolder,
                      const std::string& extension) {
  std::ifstream in(file, std::ios::binary);
  if (!in) return {};
  const std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (bytes.empty()) return {};
  const std::string hash = sha256Hex(Sha256::of(bytes));
  std::filesystem::create_directories(mediaFolder);
  std::ofstream(mediaFolder / (hash + extension), std::ios::binary).write(bytes.data(), std::streamsize(bytes.size()));
  return hash;
}

ScreenLayout referenceLayout(bool cleanFeed) {
  ScreenLayout layout;
  ScreenCanvas canvas;
  canvas.id = canvas.name = "main";
  canvas.size = {frameWidth, frameHeight};
  canvas.background = {0, 0, 0, 1};
  ScreenArea lower;
  lower.id = lower.name = "lower";
  const double scale = frameWidth / 1920.0;
  lower.rect = {160 * scale, 820 * scale, 900 * scale, 160 * scale};
  lower.uses = {"lowerThird"};
  ScreenArea side;
  side.id = side.name = "side";
  side.rect = {1300 * scale, 100 * scale, 500 * scale, 400 * scale};
  canvas.areas = {lower, side};
  layout.canvases = {canvas};
  for (const char* id : {"left", "right"}) {
    ScreenOutput output;
    output.id = output.name = id;
    output.device.kind = ScreenDevice::Kind::preview;
    output.size = {frameWidth, frameHeight};
    output.frameRate = kRate;
    output.slices = {ScreenSlice{"main", std::nullopt, std::nullopt, ScreenFit::fit}};
    if (cleanFeed && std::string(id) == "right")
      output.feed = ScreenFeed{{ScreenPart::lowerThirds}, false, ScreenFit::fit};
    layout.outputs.push_back(output);
  }
  return layout;
}

// The reference look with its still replaced by the clip, played in a loop.
ScreenLook videoLook(const std::string& clip) {
  ScreenLook look = bench::referenceLook("", "Video look", 30, 0);
  ScreenLayer& full = look.layers.front();
  full.id = "clip";
  full.media.kind = ScreenMedia::Kind::video;
  full.media.asset = clip;
  full.media.playback = ScreenMedia::Playback::loop;
  return look;
}

std::filesystem::path benchClip() {
  if (const char* named = std::getenv("TARVEL_BENCH_CLIP")) return named;
  return std::filesystem::path(TARVEL_BINARY_DIR) / "bench-clip-1080p60.mp4";
}

// The peer that decodes the clip and composes it as the video scene does, per core.
std::optional<double> runVideoPeer(const std::filesystem::path& clip, int frames) {
  return bench::runPeerScene(
      std::filesystem::path(TARVEL_SOURCE_DIR) / "bench" / "peer-scene.sh",
      {std::to_string(frameWidth), std::to_string(frameHeight), std::to_string(frames), "clip", clip.string()}, frames,
      "ffmpeg decoding the clip, same composite");
}

using Extra = std::function<void(DisplayEngine&)>;

// 4,096 points spread over the canvas, each wide enough to cover all of it.
void widePoints(DisplayEngine& engine) {
  std::vector<ScreenSamplePoint> points;
  for (int i = 0; i < 4096; ++i) {
    ScreenSamplePoint point;
    point.id = "p" + std::to_string(i);
    point.canvas = "main";
    point.x = (i * 37) % frameWidth;
    point.y = (i * 53) % frameHeight;
    point.radius = 1e9;
    points.push_back(point);
  }
  engine.setSamplePoints(points);
  std::printf("  4096 sample points of radius 1e9 on the 1920x1080 canvas\n");
}

// Ten senders of about 1 MB of facts each, a stage message, and a live-text layer that reads them.
void tenMegabytesOfFacts(DisplayEngine& engine) {
  for (int sender = 0; sender < 10; ++sender) {
    ScreenInfoUpdate update;
    update.source = "sender" + std::to_string(sender);
    for (int i = 0; i < 1000; ++i)
      update.values[update.source + ".fact" + std::to_string(i)] =
          ScreenInfoValue::ofText(std::string(1000, char('a' + i % 26)));
    if (auto refused = engine.applyInfo(update).refused) std::printf("  refused: %s\n", refused->c_str());
  }
  ScreenInfoUpdate message;
  message.source = "content";
  message.values["stage.message"] = ScreenInfoValue::ofText("Wrap up");
  message.values["speaker"] = ScreenInfoValue::ofText("Ada");
  engine.applyInfo(message);
  std::printf("  %zu facts held, a stage message up\n", engine.infoWithMessage().size());
}

// A fresh folder in the temporary directory, removed with all it holds when this goes; empty when
// it could not be made.
struct TempFolder {
  std::filesystem::path path;
  explicit TempFolder(const std::string& prefix) {
    std::string pattern = (std::filesystem::temp_directory_path() / (prefix + "-XXXXXX")).string();
    if (::mkdtemp(pattern.data())) path = pattern;
  }
  TempFolder(const TempFolder&) = delete;
  TempFolder& operator=(const TempFolder&) = delete;
  ~TempFolder() {
    std::error_code ignored;
    if (!path.empty()) std::filesystem::remove_all(path, ignored);
  }
};

int run(double seconds, const std::string& scene, const Extra& extra = {}) {
  const TempFolder temp("tarvel-bench-engine");
  if (temp.path.empty()) return 1;
  const std::filesystem::path& folder = temp.path;

  const std::string still = writeStill(folder / "Media");
  const std::string otherStill = scene == "unrelated" ? writeStill(folder / "Media", 77) : still;
  if (still.empty() || otherStill.empty()) {
    std::fprintf(stderr, "could not encode the still\n");
    return 1;
  }
  std::string clip;
  if (scene == "video") {
    clip = storeFile(benchClip(), folder / "Media", ".mp4");
    if (clip.empty()) {
      std::fprintf(stderr, "no clip at %s (built by the bench_clip target)\n", benchClip().c_str());
      return 1;
    }
  }

  auto gpu = std::make_shared<GPU>(GPUDevice{GPUDevice::Platform::surfaceless, {}});
  auto factory = std::make_shared<CountingFactory>();
  DisplayEngine::Options options;
  options.mediaFolder = folder / "Media";
  options.outputs = factory;
  options.autoPrune = false;
  options.host = "bench";
  auto engine = DisplayEngine::make(options, gpu);
  engine->applyLayout(referenceLayout(scene == "video"));
  if (scene == "video") {
    if (!engine->applyLook(videoLook(clip)).empty()) {
      std::fprintf(stderr, "the media store does not have the clip\n");
      return 1;
    }
  } else {
    if (!engine->applyLook(bench::referenceLook(still, "First look", 30, 0)).empty()) {
      std::fprintf(stderr, "the media store does not have the still\n");
      return 1;
    }
    // A fade far longer than the run keeps the crossfade in progress throughout.
    ScreenLook second = bench::referenceLook(otherStill, "Second look", 90, 3600);
    if (scene == "facts") {
      // A live-text layer reading a fact, so the facts reach live text every frame.
      ScreenLayer live = second.layers[2];
      live.id = "live";
      live.area = "side";
      live.effects.clear();
      ScreenText text = *live.media.text;
      text.lines = {"{speaker}: {sender3.fact7}"};
      text.live = true;
      live.media = ScreenMedia::textMedia(text);
      second.layers.push_back(live);
    }
    if (!engine->applyLook(second).empty()) {
      std::fprintf(stderr, "the media store does not have the second still\n");
      return 1;
    }
  }
  if (extra) extra(*engine);

  std::map<std::string, std::shared_ptr<CountingSink>> sinks;
  for (auto& [id, sink] : engine->sinks()) {
    if (auto counting = std::dynamic_pointer_cast<CountingSink>(sink)) sinks[id] = counting;
  }
  if (sinks.size() != 2) {
    std::fprintf(stderr, "expected two sinks, got %zu\n", sinks.size());
    return 1;
  }

  // Every frame counts from the start; the first second (textures made, text drawn) is also left
  // out of a steady-state figure.
  for (auto& [id, sink] : sinks) sink->startCounting();
  const double cpuStart = bench::processCPUSeconds();
  const auto wallStart = std::chrono::steady_clock::now();
  const double steadyFrom =
      std::chrono::duration<double>(wallStart.time_since_epoch()).count() + 1.0;  // on the sinks' clock
  engine->start();
  std::this_thread::sleep_until(wallStart + std::chrono::seconds(1));
  const double rssAtOne = bench::residentMiB();
  const double cpuAtOne = bench::processCPUSeconds();
  std::vector<double> rssEachSecond{rssAtOne};
  struct Memory {
    int second;
    double resident;  // counted page by page
    bench::HeapStats heap;
  };
  std::vector<Memory> memoryEachTen{{1, bench::residentExactMiB(), bench::heapStats()}};
  for (int second = 2; second < seconds; ++second) {
    std::this_thread::sleep_until(wallStart + std::chrono::seconds(second));
    rssEachSecond.push_back(bench::residentMiB());
    if (second % 10 == 0) memoryEachTen.push_back({second, bench::residentExactMiB(), bench::heapStats()});
  }
  std::this_thread::sleep_until(wallStart + std::chrono::duration<double>(seconds));
  const double cpuEnd = bench::processCPUSeconds();
  const double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - wallStart).count();
  std::map<std::string, std::vector<double>> arrivals;
  std::map<std::string, int64_t> sent;
  for (auto& [id, sink] : sinks) {
    arrivals[id] = sink->stopCounting();
    sent[id] = sink->framesSent();
  }
  const double rssAtEnd = bench::residentMiB();
  const DisplayHealth health = engine->health();
  engine->stop();
  engine->renderQueue().sync([] {});
  engine->mediaQueue().sync([] {});
  engine->persistQueue().sync([] {});

  std::printf("engine, %s scene, two %dx%d preview outputs at %.0f fps, %.2f s run (steady state: from 1 s)\n",
              scene.c_str(), frameWidth, frameHeight, kRate, wall);
  int64_t steps = 0, steadySteps = 0;
  const bool gaps = std::getenv("TARVEL_BENCH_GAPS") != nullptr;
  for (auto& [id, times] : arrivals) {
    const double interval = 1 / kRate;
    int64_t missed = 0, steady = 0;
    double longest = 0;
    for (size_t i = 0; i < times.size(); ++i) {
      if (times[i] < steadyFrom) continue;
      ++steady;
      if (i == 0 || times[i - 1] < steadyFrom) continue;
      const double gap = times[i] - times[i - 1];
      longest = std::max(longest, gap);
      if (gap > 1.5 * interval) missed += int64_t(gap / interval + 0.5) - 1;
    }
    double fps = -1;
    for (const auto& output : health.outputs)
      if (output.id == id && output.fps) fps = *output.fps;
    if (gaps) {
      // Every gap of the run, the first second's too: when it began (seconds after the start) and how long.
      std::printf("  %s: gaps longer than 1.5 frames (at s: ms):", id.c_str());
      for (size_t i = 1; i < times.size(); ++i)
        if (times[i] - times[i - 1] > 1.5 * interval)
          std::printf(" %.3f: %.1f", times[i - 1] - (steadyFrom - 1), 1000 * (times[i] - times[i - 1]));
      std::printf("\n");
    }
    std::printf(
        "  %s: %zu frames delivered in the run (offscreen sink counted %lld; %.0f expected); steady state %lld frames "
        "(%.1f fps), %lld missed, longest gap %.1f ms; engine health fps %.1f\n",
        id.c_str(), times.size(), static_cast<long long>(sent[id]), wall * kRate, static_cast<long long>(steady),
        double(steady) / (wall - 1), static_cast<long long>(missed), longest * 1000, fps);
    steps = std::max<int64_t>(steps, int64_t(times.size()));
    steadySteps = std::max(steadySteps, steady);
  }
  std::printf("  render timer: skipped firings are not exposed by the engine (see the missed frames above)\n");
  std::printf(
      "  CPU: %.2f s over the run, %.2f ms per frame step (%lld steps, both outputs each); steady state "
      "%.2f ms per frame step, %.0f%% of one core\n",
      cpuEnd - cpuStart, steps ? 1000 * (cpuEnd - cpuStart) / double(steps) : 0.0, static_cast<long long>(steps),
      steadySteps ? 1000 * (cpuEnd - cpuAtOne) / double(steadySteps) : 0.0, 100 * (cpuEnd - cpuAtOne) / (wall - 1));
  std::printf("  resident memory: %.1f MiB at 1 s, %.1f MiB at %.0f s; each second:", rssAtOne, rssAtEnd, wall);
  for (double mib : rssEachSecond) std::printf(" %.0f", mib);
  std::printf(" %.0f MiB\n", rssAtEnd);
  // The allocator's own figures tell growth of what we hold from what it keeps after frees.
  std::printf("  every 10 s, MiB resident counted page by page (heap in use / kept free / mapped alone):");
  for (const auto& [second, resident, heap] : memoryEachTen)
    std::printf(" %ds %.1f (%.1f/%.1f/%.1f)", second, resident, heap.inUse, heap.keptFree, heap.mapped);
  std::printf("\n");
  if (scene == "video" && steadySteps > 0) {
    const double ours = (cpuEnd - cpuAtOne) / double(steadySteps);
    if (auto theirs = runVideoPeer(benchClip(), 300))
      std::printf("  per core: %.2fx the peer (our %.1f core-ms a frame step, both outputs)\n", *theirs / ours,
                  ours * 1000);
  }
  std::fflush(stdout);
  return 0;
}

int churn(int layouts) {
  const TempFolder temp("tarvel-bench-churn");
  if (temp.path.empty()) return 1;
  const std::filesystem::path& folder = temp.path;
  auto gpu = std::make_shared<GPU>(GPUDevice{GPUDevice::Platform::surfaceless, {}});
  DisplayEngine::Options options;
  options.mediaFolder = folder / "Media";
  options.autoPrune = false;
  auto engine = DisplayEngine::make(options, gpu);
  double first = 0;
  const auto started = std::chrono::steady_clock::now();
  for (int i = 0; i < layouts; ++i) {
    ScreenLayout layout;
    ScreenCanvas canvas;
    canvas.id = canvas.name = "main";
    canvas.size = {480, 270};
    canvas.background = {0.2, 0.4, 0.6, 1};
    layout.canvases = {canvas};
    layout.revision = i;
    for (const char* side : {"a", "b"}) {
      ScreenOutput output;
      output.id = output.name = "out" + std::to_string(i) + side;
      output.device.kind = ScreenDevice::Kind::preview;
      output.size = {480, 270};
      output.slices = {ScreenSlice{"main", std::nullopt, std::nullopt, ScreenFit::fit}};
      layout.outputs.push_back(output);
    }
    engine->applyLayout(layout);
    engine->renderOnce(double(i));
    if (i == 0) first = bench::residentMiB();
  }
  engine->renderQueue().sync([] {});
  const double last = bench::residentMiB();
  const double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
  engine.reset();
  std::printf("engine churn, %d layouts of two new 480x270 outputs, each drawn once (%.1f s)\n", layouts, wall);
  std::printf("  resident memory: %.1f MiB after the first layout, %.1f MiB after the last (%+.1f MiB)\n", first, last,
              last - first);
  return 0;
}

// Sixteen canvases and outputs of 16384x16384 and one small output: what health says, and what
// the process holds after a frame.
int budget() {
  const TempFolder temp("tarvel-bench-budget");
  if (temp.path.empty()) return 1;
  const std::filesystem::path& folder = temp.path;
  auto gpu = std::make_shared<GPU>(GPUDevice{GPUDevice::Platform::surfaceless, {}});
  DisplayEngine::Options options;
  options.mediaFolder = folder / "Media";
  options.autoPrune = false;
  options.outputs = std::make_shared<StandardOutputFactory>(true, false, nullptr, nullptr);
  auto engine = DisplayEngine::make(options, gpu);
  const double before = bench::residentMiB();
  ScreenLayout layout;
  for (int i = 0; i < 17; ++i) {
    const int64_t side = i < 16 ? 16384 : 64;
    ScreenCanvas canvas;
    canvas.id = canvas.name = "c" + std::to_string(i);
    canvas.size = {side, side};
    layout.canvases.push_back(canvas);
    ScreenOutput output;
    output.id = output.name = "o" + std::to_string(i);
    output.device.kind = ScreenDevice::Kind::preview;
    output.size = {side, side};
    output.slices = {ScreenSlice{canvas.id, std::nullopt, std::nullopt, ScreenFit::fit}};
    layout.outputs.push_back(output);
  }
  engine->applyLayout(layout);
  const RenderedFrame frame = engine->renderOnce(0);
  const DisplayHealth health = engine->health();
  const double after = bench::residentMiB();
  std::printf("layout of sixteen 16384x16384 canvases and outputs, and one of 64x64\n");
  std::printf("  health: %s\n", health.pixelBudget.value_or("(nothing past the budget)").c_str());
  for (const auto& output : health.outputs)
    if (output.id == "o0" || output.id == "o16")
      std::printf("  output %s: %s%s%s\n", output.id.c_str(), std::string(enumName(output.state)).c_str(),
                  output.detail ? ", " : "", output.detail.value_or("").c_str());
  std::printf("  frame drew %zu canvases and %zu outputs\n", frame.canvases.size(), frame.outputs.size());
  std::printf("  resident memory: %.1f MiB before the layout, %.1f MiB after a frame of it\n", before, after);

  // What a look costs the engine's lock when the budget is taken again for it: 2,000 canvases of
  // 8x8 (the first 1,000 shown by 1,000 outputs), 300 inputs, a look with a layer on each shown
  // canvas, half of them inputs.
  ScreenLayout many;
  many.revision = 2;
  for (int i = 0; i < 2000; ++i) {
    ScreenCanvas canvas;
    canvas.id = canvas.name = "t" + std::to_string(i);
    canvas.size = {8, 8};
    many.canvases.push_back(canvas);
  }
  for (int i = 0; i < 1000; ++i) {
    ScreenOutput output;
    output.id = output.name = "p" + std::to_string(i);
    output.size = {8, 8};
    output.slices = {ScreenSlice{"t" + std::to_string(i), std::nullopt, std::nullopt, ScreenFit::fit}};
    many.outputs.push_back(output);
  }
  for (int i = 0; i < 300; ++i) {
    ScreenInput input;
    input.id = input.name = "in" + std::to_string(i);
    many.inputs.push_back(input);
  }
  ScreenLook look;
  for (int i = 0; i < 1000; ++i) {
    ScreenLayer layer;
    layer.id = "l" + std::to_string(i);
    layer.canvas = "t" + std::to_string(i);
    layer.media.kind = i % 2 ? ScreenMedia::Kind::input : ScreenMedia::Kind::color;
    if (i % 2) layer.media.input = "in" + std::to_string(i % 300);
    look.layers.push_back(layer);
  }
  std::map<ScreenSource, SourceMix> mixes{{ScreenSource::content, SourceMix(ScreenSource::content)}};
  mixes.at(ScreenSource::content).apply(look, 0);
  constexpr int kRounds = 50;
  auto started = std::chrono::steady_clock::now();
  int64_t past = 0;
  for (int i = 0; i < kRounds; ++i) past += LayoutBudget::of(many, mixes).canvasesPast;
  const double ofMs =
      std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - started).count() / kRounds;
  std::printf("layout of 2000 canvases, 1000 outputs and 300 inputs under a look of 1000 layers\n");
  std::printf("  the budget taken again: %.2f ms (%lld canvases past)\n", ofMs, (long long)(past / kRounds));
  engine.reset();
  return 0;
}

}  // namespace
}  // namespace tarvel

int main(int argc, char** argv) {
  // The program's own allocator policy, so memory figures are the program's.
  tarvel::setAllocatorPolicy();
  const std::string mode = argc > 1 ? argv[1] : "";
  if (mode == "churn") return tarvel::churn(argc > 2 ? std::max(std::atoi(argv[2]), 1) : 200);
  if (mode == "budget") return tarvel::budget();
  std::string scene = "reference";
  int next = 1;
  if (mode == "video" || mode == "unrelated" || mode == "samples" || mode == "facts") scene = argv[next++];
  const double seconds = argc > next ? std::max(std::atof(argv[next]), 2.0) : 10.0;
  if (argc > next + 2) {
    tarvel::frameWidth = std::clamp(std::atoi(argv[next + 1]), 16, 16384);
    tarvel::frameHeight = std::clamp(std::atoi(argv[next + 2]), 16, 16384);
  }
  tarvel::Extra extra;
  if (scene == "samples") extra = tarvel::widePoints;
  if (scene == "facts") extra = tarvel::tenMegabytesOfFacts;
  return tarvel::run(seconds, scene, extra);
}
