// NDI cameras in a show, through the simulated runtime, on the whole engine and its render timer:
//   wall         a 1920x1080 wall at 60 fps showing eight 1080p NDI cameras in a 4 x 2 grid;
//   wall-stills  the same wall showing eight 1920x1080 canvases of stills in place of the cameras;
//   stage        a 3840x2160 stage at 60 fps showing one 4K UHD NDI camera full screen;
//   stage-stills the same stage showing a 3840x2160 canvas of a still in place of the camera;
//   huge         two 1920x1080 outputs at 60 fps, one showing a camera that sends BGRX pictures of
//                16384x16384 (1 GiB each, past any layout's pixel budget), the other a canvas of its
//                own; the camera starts once the outputs have settled, and each output's frames a
//                second and the process's peak resident memory (VmHWM) are what it tells;
//   flipping     a camera that flips between 1920x1080 and 1280x720 picture by picture, 60 pictures a
//                second, where only 720p fits what is left of the layout's pixel budget (an output and
//                250 small canvases it shows take the rest): the log lines about it and the render
//                loop's settles a second while it flips (the settles are the loop's wake-ups less
//                those of as long a time before the camera started), then whether it is drawn 2 s
//                after it sends 720p alone.
// Each camera is a sender of this process sending 4:2:2 (UYVY) pictures at 30 a second, as a camera
// on the network does; the runtime hands them to the inputs as BGRX (the simulated runtime converts
// them on the receiving threads, as the vendor's decodes). With "bgrx" the cameras send BGRX, which
// the runtime passes on as it is: what is left is this program's own cost. After 3 s to settle, it counts
// for the given seconds the frames the output's sink received (frames a second), the resident
// memory (at the end and the most seen, once a second), what the inputs' pictures hold and how many
// gave way, and what health says of the budget. Each scene runs in a process of its own, so the
// memory of one doesn't count in the next.
//
// Run by hand: build/bench_ndi_cameras [bgrx] [seconds]            (all six scenes, 10 s each)
//              build/bench_ndi_cameras [bgrx] SCENE [seconds]      (one scene)
// It finds build/ndi-sim beside the program, or the runtime in NDI_RUNTIME_DIR_V6.
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "ProcessStats.hpp"
#include "ReferenceScene.hpp"
#include "engine/DisplayEngine.hpp"
#include "ndi/NDISupport.hpp"

using namespace tarvel;

namespace {

constexpr double kOutputRate = 60;
constexpr double kCameraRate = 30;
constexpr double kSettleSeconds = 3;
bool camerasSendBGRX = false;

std::string runtimePath() {
  const char* dir = std::getenv("NDI_RUNTIME_DIR_V6");
  if (dir && *dir) return std::string(dir) + "/libndi.so.6";
  return NDIRuntime::programFolder().value_or(".") + "/ndi-sim/libndi.so.6";
}

// Makes the standard sinks and keeps the offscreen ones, to read the frames each received.
class KeepingFactory final : public OutputFactory {
 public:
  OutputSinkRef makeSink(const ScreenOutput& output, GPU& gpu) override {
    OutputSinkRef sink = standard_.makeSink(output, gpu);
    if (auto offscreen = std::dynamic_pointer_cast<OffscreenOutput>(sink)) {
      std::lock_guard hold(lock_);
      offscreen_[output.id] = offscreen;
    }
    return sink;
  }
  int64_t framesSent(const std::string& id) {
    std::lock_guard hold(lock_);
    auto it = offscreen_.find(id);
    return it == offscreen_.end() ? 0 : it->second->framesSent();
  }

 private:
  StandardOutputFactory standard_{true, false, nullptr, nullptr};
  std::mutex lock_;
  std::map<std::string, std::shared_ptr<OffscreenOutput>> offscreen_;
};

// A camera: a sender of this process and a thread sending its picture (4:2:2, or BGRX) at kCameraRate.
// One that flips sends every other picture at the size of flipTo() (no larger), until steady().
class Camera {
 public:
  // `now`: sends from the start; otherwise from start(). `rate`: pictures a second.
  Camera(NDIBackend& backend, const std::string& name, int width, int height, int seed, bool bgrx = camerasSendBGRX,
         bool now = true, double rate = kCameraRate)
      : sender_(backend.makeSender(name)),
        otherWidth_(width),
        otherHeight_(height),
        width_(width),
        height_(height),
        bgrx_(bgrx),
        rate_(rate),
        stride_(bgrx ? width * 4 : width * 2),
        bytes_(size_t(stride_) * size_t(height)) {
    for (size_t i = 0; i < bytes_.size(); ++i) {
      if (bgrx_)
        bytes_[i] = i % 4 == 3 ? 255 : uint8_t((i / 4 + seed * 31 + i % 4 * 60) % 256);
      else
        bytes_[i] = uint8_t(i % 2 ? 40 + (i / 2 + seed * 31) % 180 : 128);
    }
    if (now) start();
  }
  ~Camera() {
    running_ = false;
    if (thread_.joinable()) thread_.join();
  }
  void start() { thread_ = std::thread([this] { run(); }); }
  int64_t sent() const { return sent_.load(); }
  // Before start(): every other picture is width x height.
  void flipTo(int width, int height) {
    otherWidth_ = std::min(width, width_);
    otherHeight_ = std::min(height, height_);
  }
  // From now on every picture is the other size.
  void steady() { steady_ = true; }

 private:
  void run() {
    using Clock = std::chrono::steady_clock;
    const QXNDIFormat format = bgrx_ ? QXNDIFormatBGRX : QXNDIFormatUYVY;
    const int rate = int(std::max(rate_, 1.0));
    const QXNDIFrame frame{width_, height_, stride_, format, rate, 1, bytes_.data()};
    const QXNDIFrame other{otherWidth_, otherHeight_, bgrx_ ? otherWidth_ * 4 : otherWidth_ * 2, format, rate,
                           1,           bytes_.data()};
    const auto start = Clock::now();
    for (int64_t n = 0; running_; ++n) {
      std::this_thread::sleep_until(
          start + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(double(n) / rate_)));
      sender_->send(steady_ || n % 2 ? other : frame);
      // A slow camera's picture goes out now, not with the next one.
      if (rate_ < 1) sender_->flush();
      ++sent_;
    }
    sender_->flush();
  }

  std::shared_ptr<NDISending> sender_;
  int otherWidth_, otherHeight_;
  std::atomic<bool> steady_{false};
  const int width_, height_;
  const bool bgrx_;
  const double rate_;
  const int stride_;
  std::vector<uint8_t> bytes_;
  std::atomic<bool> running_{true};
  std::atomic<int64_t> sent_{0};
  std::thread thread_;
};

struct Scene {
  ScreenLayout layout;
  ScreenLook look;
  std::vector<std::unique_ptr<Camera>> cameras;
};

ScreenLayer layerOf(std::string id, std::string canvas, ScreenMedia::Kind kind) {
  ScreenLayer layer;
  layer.id = std::move(id);
  layer.canvas = std::move(canvas);
  layer.media.kind = kind;
  layer.fit = ScreenFit::fill;
  return layer;
}

ScreenCanvas canvasOf(std::string id, int width, int height) {
  ScreenCanvas canvas;
  canvas.id = canvas.name = std::move(id);
  canvas.size = {width, height};
  canvas.background = {0, 0, 0, 1};
  return canvas;
}

// The shown canvas with `cells` areas in a grid of `columns`, and its output.
void addStage(Scene& scene, const std::string& id, int width, int height, int cells, int columns) {
  ScreenCanvas stage = canvasOf(id, width, height);
  const int rows = (cells + columns - 1) / columns;
  for (int i = 0; i < cells; ++i) {
    ScreenArea area;
    area.id = area.name = "cell" + std::to_string(i);
    area.rect = {double(i % columns) * width / columns, double(i / columns) * height / rows, double(width) / columns,
                 double(height) / rows};
    stage.areas.push_back(area);
  }
  scene.layout.canvases.push_back(stage);
  ScreenOutput output;
  output.id = output.name = id;
  output.device.kind = ScreenDevice::Kind::preview;
  output.size = {width, height};
  output.frameRate = kOutputRate;
  output.slices = {ScreenSlice{id, std::nullopt, std::nullopt, ScreenFit::fit}};
  scene.layout.outputs.push_back(output);
  scene.look.source = ScreenSource::content;
  scene.look.name = id;
}

// The NDI input of this process's sender `id`, added to the layout, and a layer filling `canvas` with it.
ScreenLayer addCamera(Scene& scene, const std::string& id, const std::string& canvas) {
  ScreenInput input;
  input.id = input.name = id;
  input.device = {ScreenDevice::Kind::ndi, "SIMHOST (" + id + ")", std::nullopt};
  scene.layout.inputs.push_back(input);
  ScreenLayer layer = layerOf(id, canvas, ScreenMedia::Kind::input);
  layer.media.input = id;
  return layer;
}

// `cells` pictures of width x height on a stage: NDI cameras, or canvases each showing a still.
Scene makeScene(bool cameras, int stageWidth, int stageHeight, int cells, int columns, int width, int height,
                NDIBackend* backend, const std::filesystem::path& media) {
  Scene scene;
  addStage(scene, "stage", stageWidth, stageHeight, cells, columns);
  for (int i = 0; i < cells; ++i) {
    const std::string id = "cam" + std::to_string(i + 1);
    ScreenLayer layer = cameras ? addCamera(scene, id, "stage") : layerOf(id, "stage", ScreenMedia::Kind::canvas);
    if (cells > 1) layer.area = "cell" + std::to_string(i);
    if (cameras) {
      scene.cameras.push_back(std::make_unique<Camera>(*backend, id, width, height, i));
    } else {
      scene.layout.canvases.push_back(canvasOf(id, width, height));
      ScreenLayer still = layerOf(id + "-still", id, ScreenMedia::Kind::image);
      still.media.asset = bench::storeStill(media, width, height, 40 * i + 1);
      scene.look.layers.push_back(still);
      layer.media.canvas = id;
    }
    scene.look.layers.push_back(layer);
  }
  return scene;
}

// The huge scene: two 1080p outputs, then a camera of 16384x16384 on the first.
int runHuge(DisplayEngine& engine, KeepingFactory& factory, NDISupport& support, double seconds) {
  constexpr int kSide = 16384;
  Scene scene;
  addStage(scene, "stage", 1920, 1080, 1, 1);
  addStage(scene, "wall", 1920, 1080, 1, 1);
  ScreenLayer camera = addCamera(scene, "huge", "stage");
  ScreenLayer colour = layerOf("colour", "wall", ScreenMedia::Kind::gradient);
  colour.media.colors = std::vector<ScreenColor>{{0.8, 0.2, 0.1, 1}, {0.1, 0.2, 0.8, 1}};
  scene.look.layers = {camera, colour};
  engine.applyLayout(scene.layout);
  engine.applyLook(scene.look);
  engine.start();

  using Clock = std::chrono::steady_clock;
  std::this_thread::sleep_for(std::chrono::duration<double>(kSettleSeconds));
  const double settledPeak = bench::processStatusNumber(0, "VmHWM").value_or(0) / 1024;  // before the camera's bytes
  // One picture in a run of up to 90 s: the simulated runtime copies each 1 GiB picture under its
  // network's lock, which can take seconds, so a faster camera measures the simulator.
  Camera huge(*support.loaded().second, "huge", kSide, kSide, 0, true, false, 1.0 / 90);
  const int64_t stageBefore = factory.framesSent("stage"), wallBefore = factory.framesSent("wall");
  const auto start = Clock::now();
  huge.start();
  double slowest[2] = {1e9, 1e9};  // the fewest frames of a second, each output
  int64_t last[2] = {stageBefore, wallBefore};
  auto lastAt = start;
  while (Clock::now() - start < std::chrono::duration<double>(seconds)) {
    std::this_thread::sleep_for(std::chrono::seconds(1));
    const auto now = Clock::now();
    const double span = std::chrono::duration<double>(now - lastAt).count();
    const int64_t sent[2] = {factory.framesSent("stage"), factory.framesSent("wall")};
    for (int i = 0; i < 2; ++i) {
      slowest[i] = std::min(slowest[i], double(sent[i] - last[i]) / span);
      last[i] = sent[i];
    }
    lastAt = now;
  }
  const double elapsed = std::chrono::duration<double>(Clock::now() - start).count();
  const int64_t pictures = huge.sent();
  const DisplayHealth health = engine.health();
  std::printf(
      "%-12s stage %5.1f fps (slowest second %5.1f), wall %5.1f fps (slowest second %5.1f) of %.0f   "
      "peak resident %7.1f MiB (%7.1f before the camera, whose picture holds 1024)   camera sent %lld pictures   budget: %s\n",
      "huge", double(factory.framesSent("stage") - stageBefore) / elapsed, slowest[0],
      double(factory.framesSent("wall") - wallBefore) / elapsed, slowest[1], kOutputRate,
      bench::processStatusNumber(0, "VmHWM").value_or(0) / 1024, settledPeak, (long long)pictures,
      health.pixelBudget.value_or("within").c_str());
  std::fflush(stdout);
  return 0;
}

// The flipping scene: a small output showing its canvas and 250 canvases of 8x8, so 4 things' floors
// are left of the budget for the camera: room for 1280x720, not for 1920x1080.
int runFlipping(DisplayEngine& engine, NDISupport& support, double seconds) {
  Scene scene;
  addStage(scene, "stage", 640, 360, 1, 1);
  for (int i = 0; i < 250; ++i) {
    const std::string id = "tiny" + std::to_string(i);
    scene.layout.canvases.push_back(canvasOf(id, 8, 8));
    scene.layout.outputs[0].slices.push_back(ScreenSlice{id, std::nullopt, ScreenRect{double(i % 64), 0, 1, 1}});
  }
  scene.look.layers = {addCamera(scene, "flip", "stage")};

  std::atomic<int64_t> lines{0};
  setLogSinkForTesting([&lines](std::string_view category, LogLevel, std::string_view message) {
    if (category == "Engine" && message.starts_with("Input flip")) lines += 1;
  });
  engine.applyLayout(scene.layout);
  engine.applyLook(scene.look);
  engine.start();
  auto wakes = [&engine] {
    const RenderLoop::WakeCounts counts = engine.renderWakeCounts();
    return counts.posted + counts.coalesced;
  };
  Camera flip(*support.loaded().second, "flip", 1920, 1080, 0, camerasSendBGRX, false, 60);
  flip.flipTo(1280, 720);
  // The engine's own wake-ups over as long a time, before the camera, are what the settles stand out of.
  std::this_thread::sleep_for(std::chrono::duration<double>(kSettleSeconds));
  const int64_t quietBefore = wakes();
  std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
  const int64_t quiet = wakes() - quietBefore;

  using Clock = std::chrono::steady_clock;
  const int64_t wakesBefore = wakes();
  const auto start = Clock::now();
  flip.start();
  std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
  const double elapsed = std::chrono::duration<double>(Clock::now() - start).count();
  const int64_t flipLines = lines.load(), settles = wakes() - wakesBefore - quiet, pictures = flip.sent();
  flip.steady();
  std::this_thread::sleep_for(std::chrono::seconds(2));
  const DisplayHealth health = engine.health();
  std::printf(
      "%-12s %lld pictures flipping 1080p/720p in %.1f s: %lld log lines (%.1f a second), %lld settles (%.1f a "
      "second; %lld wake-ups as long before)   2 s after 720p alone: %lld lines in all, budget: %s\n",
      "flipping", (long long)pictures, elapsed, (long long)flipLines, double(flipLines) / elapsed, (long long)settles,
      double(settles) / elapsed, (long long)quiet, (long long)lines.load(),
      health.pixelBudget.value_or("within").c_str());
  std::fflush(stdout);
  setLogSinkForTesting({});
  return 0;
}

int runScene(const std::string& name, double seconds) {
  const bool huge = name == "huge", flipping = name == "flipping";
  const bool wall = name.rfind("wall", 0) == 0;
  const bool stills = name.find("stills") != std::string::npos;
  if (!wall && !huge && !flipping && name.rfind("stage", 0) != 0) {
    std::fprintf(stderr, "unknown scene %s\n", name.c_str());
    return 2;
  }
  const std::filesystem::path media =
      std::filesystem::temp_directory_path() / ("tarvel-bench-ndi-" + std::to_string(::getpid()));
  auto support = std::make_shared<NDISupport>([] { return NDIRuntime::load({{runtimePath(), "bench"}}); });
  if (support->loaded().first.kind != NDIStatus::Kind::ready) {
    std::fprintf(stderr, "no runtime at %s: %s\n", runtimePath().c_str(), support->detailText().value_or("").c_str());
    return 1;
  }
  auto factory = std::make_shared<KeepingFactory>();
  DisplayEngine::Options options;
  options.mediaFolder = media;
  options.autoPrune = false;
  options.outputs = factory;
  options.inputs = std::make_shared<StandardLiveInputs>(support, nullptr);
  options.ndi = support;
  auto engine = DisplayEngine::make(options);
  if (huge || flipping) {
    const int status = huge ? runHuge(*engine, *factory, *support, seconds) : runFlipping(*engine, *support, seconds);
    engine->stop();
    engine.reset();
    std::filesystem::remove_all(media);
    return status;
  }

  Scene scene = wall ? makeScene(!stills, 1920, 1080, 8, 4, 1920, 1080, support->loaded().second.get(), media)
                     : makeScene(!stills, 3840, 2160, 1, 1, 3840, 2160, support->loaded().second.get(), media);
  engine->applyLayout(scene.layout);
  engine->applyLook(scene.look);
  engine->start();

  using Clock = std::chrono::steady_clock;
  std::this_thread::sleep_for(std::chrono::duration<double>(kSettleSeconds));
  const int64_t framesBefore = factory->framesSent("stage");
  const uint64_t gaveWayBefore = support->pictures()->gaveWay();
  const auto start = Clock::now();
  double peak = 0;
  int64_t heldPeak = 0;
  while (Clock::now() - start < std::chrono::duration<double>(seconds)) {
    std::this_thread::sleep_for(std::chrono::milliseconds(250));
    peak = std::max(peak, bench::residentMiB());
    heldPeak = std::max(heldPeak, support->pictures()->bytesHeld());
  }
  const double elapsed = std::chrono::duration<double>(Clock::now() - start).count();
  const double fps = double(factory->framesSent("stage") - framesBefore) / elapsed;
  const double resident = bench::residentMiB();
  const DisplayHealth health = engine->health();

  std::printf(
      "%-12s %6.1f fps of %.0f   resident %7.1f MiB (most %7.1f)   pictures held %6.1f MiB (most %6.1f), "
      "%llu gave way   budget: %s\n",
      name.c_str(), fps, kOutputRate, resident, peak, double(support->pictures()->bytesHeld()) / (1 << 20),
      double(heldPeak) / (1 << 20), (unsigned long long)(support->pictures()->gaveWay() - gaveWayBefore),
      health.pixelBudget.value_or("within").c_str());
  std::fflush(stdout);
  scene.cameras.clear();
  engine->stop();
  engine.reset();
  std::filesystem::remove_all(media);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  const std::vector<std::string> scenes = {"wall", "wall-stills", "stage", "stage-stills", "huge", "flipping"};
  std::string only;
  double seconds = 10;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg == "bgrx")
      camerasSendBGRX = true;
    else if (!arg.empty() && std::isdigit(static_cast<unsigned char>(arg[0])))
      seconds = std::atof(arg.c_str());
    else
      only = arg;
  }
  try {
    if (!only.empty()) return runScene(only, seconds);
    std::printf("%d cores, llvmpipe; cameras send %s at %.0f a second; %.0f s a scene after %.0f s to settle\n",
                int(std::thread::hardware_concurrency()), camerasSendBGRX ? "BGRX" : "UYVY", kCameraRate, seconds,
                kSettleSeconds);
    std::fflush(stdout);
    int status = 0;
    for (const std::string& scene : scenes) {
      const std::string command =
          "'" + std::string(argv[0]) + "' " + (camerasSendBGRX ? "bgrx " : "") + scene + " " + std::to_string(seconds);
      status |= std::system(command.c_str());
    }
    return status == 0 ? 0 : 1;
  } catch (const std::exception& error) {
    std::fprintf(stderr, "%s\n", error.what());
    return 1;
  }
}
