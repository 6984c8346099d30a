// One 1080p59.94 SDI output on the simulated driver (its real-time clock) for 10 s, next to the
// same engine with only an offscreen output of that size and rate: frames sent, late, dropped and
// left without a buffer; CPU per frame of the whole frame step, and of the read-back into the
// driver's frame with the schedule call (the render thread's own CPU time in deliver); resident
// memory at 1 s and 10 s.
// Run by hand: build/bench_decklink_output [seconds] (finds build/libtarvel-decklink-sim.so and
// examples/decklink/duo-2.json next to the program, or takes TARVEL_DECKLINK_DRIVER/_SIM).
#include <sys/resource.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

#include "ForwardingSink.hpp"
#include "ProcessStats.hpp"
#include "decklink/DeckLinkOutput.hpp"
#include "decklink/DeckLinkSupport.hpp"
#include "engine/DisplayEngine.hpp"
#include "engine/OutputSink.hpp"
#include "model/ScreenLook.hpp"
#include "render/GPU.hpp"
#include "runtime/Allocator.hpp"
#include "runtime/SerialQueue.hpp"

namespace tarvel {
namespace {

// Runs the same engine twice in one process, first into an SDI output and then into a preview
// output, and prints what the first costs over the second. For each run a factory wraps the sink
// the standard factory makes in a timing sink, which the render thread feeds while the main thread
// waits. The run reads that sink's counters and the process's CPU and memory before it stops the
// engine, and hands them back as plain figures. The SDI run has to yield a schedule, or the
// comparison is abandoned.
constexpr int kWidth = 1920, kHeight = 1080;
// 59.94 frames a second, so a frame lasts about 16.68 ms and a 10 s run has room for about 599
// frames.
constexpr double kRate = 60000.0 / 1001.0;

// Measures the render thread's own CPU time in a sink's encode (the pack is only queued there) and
// deliver (the read-back is mapped and copied into the driver's frame, then scheduled).
class TimedSink final : public bench::ForwardingSink {
 public:
  using ForwardingSink::ForwardingSink;
  // The thread clock stands still while the thread is blocked, so a wait inside the inner sink
  // adds nothing here; only work done on the calling thread counts.
  void encode(const GPUTextureRef& frame, Compositor& compositor) override {
    const double started = bench::threadCPUSeconds();
    inner_->encode(frame, compositor);
    encodeSeconds += bench::threadCPUSeconds() - started;
  }
  void deliver(const GPUTextureRef& frame, double at) override {
    const double started = bench::threadCPUSeconds();
    inner_->deliver(frame, at);
    deliverSeconds += bench::threadCPUSeconds() - started;
    // Counted after the inner call returns, so this is the number of completed deliver calls,
    // whatever the driver later does with the frame.
    delivered += 1;
  }

  // Running totals in seconds. They are atomic because run() loads them from the main thread while
  // the engine is still delivering.
  std::atomic<double> encodeSeconds{0};
  std::atomic<double> deliverSeconds{0};
  std::atomic<int64_t> delivered{0};
};

class TimedFactory final : public OutputFactory {
 public:
  explicit TimedFactory(std::shared_ptr<DeckLinkSupport> support)
      : standard_(true, false, nullptr, std::move(support)) {}
  // Each call replaces `last`, so it names the newest sink; the layouts here have one output, and
  // run() measures that one.
  OutputSinkRef makeSink(const ScreenOutput& output, GPU& gpu) override {
    auto sink = std::make_shared<TimedSink>(standard_.makeSink(output, gpu));
    last = sink;
    return sink;
  }
  // Null until the first makeSink; run() then reports zero frames and no schedule.
  std::shared_ptr<TimedSink> last;

 private:
  StandardOutputFactory standard_;
};

// Canvas and output have the same size, so the fit slice has nothing to scale. The slice finds its
// canvas by the id "main", which the layer in gradientLook() must use too.
ScreenLayout layoutWith(ScreenDevice device) {
  ScreenLayout layout;
  ScreenCanvas canvas;
  canvas.id = canvas.name = "main";
  canvas.size = {kWidth, kHeight};
  canvas.background = {0, 0, 0, 1};
  layout.canvases = {canvas};
  ScreenOutput output;
  output.id = output.name = "out";
  output.device = std::move(device);
  output.size = {kWidth, kHeight};
  output.frameRate = kRate;
  output.slices = {ScreenSlice{"main", std::nullopt, std::nullopt, ScreenFit::fit}};
  layout.outputs = {output};
  return layout;
}

// A generated gradient needs no media file, so the folder can start empty and no file decoding
// enters the figures.
ScreenLook gradientLook() {
  ScreenLook look;
  look.source = ScreenSource::content;
  look.name = "bench";
  ScreenLayer gradient;
  gradient.id = "gradient";
  gradient.canvas = "main";
  gradient.media.kind = ScreenMedia::Kind::gradient;
  gradient.media.colors = std::vector<ScreenColor>{{1, 0, 0, 1}, {0, 0, 1, 1}, {0, 1, 0, 1}};
  gradient.media.angle = 30;
  look.layers = {gradient};
  return look;
}

// CPU figures are totals in seconds over the whole run, and memory is in MiB; main() divides by
// frames when it prints.
struct RunFigures {
  double seconds = 0;
  double cpu = 0;
  int64_t frames = 0;  // frames the sink took (delivered)
  double rssAtOne = 0;
  double rssAtEnd = 0;
  double deliverCPU = 0;
  double encodeCPU = 0;
  // Filled only when the wrapped sink is a DeckLinkOutput, so it stays empty for the preview run.
  std::optional<DeckLinkSchedule> schedule;
  std::optional<std::string> detail;
  std::optional<double> fps;
};

RunFigures run(bool sdi, double seconds, const std::shared_ptr<GPU>& gpu) {
  std::string pattern = (std::filesystem::temp_directory_path() / "tarvel-bench-decklink-XXXXXX").string();
  // mkdtemp writes the final name over the X's in place, so `pattern` is the real path afterwards.
  // On failure the figures come back empty.
  if (!::mkdtemp(pattern.data())) return {};
  const std::filesystem::path folder = pattern;
  auto support = DeckLinkSupport::makeStandard();
  auto factory = std::make_shared<TimedFactory>(support);
  DisplayEngine::Options options;
  options.mediaFolder = folder / "Media";
  options.outputs = factory;
  options.deckLink = support;
  options.autoPrune = false;
  options.host = "bench";
  auto engine = DisplayEngine::make(options, gpu);
  ScreenDevice device;
  device.kind = sdi ? ScreenDevice::Kind::deckLink : ScreenDevice::Kind::preview;
  if (sdi) device.name = "DeckLink Duo 2 (1)";
  engine->applyLayout(layoutWith(device));
  engine->applyLook(gradientLook());
  std::shared_ptr<TimedSink> sink = factory->last;

  RunFigures figures;
  // Both clocks start after the layout and look are applied but before start(), so the engine's
  // start-up counts in CPU and in elapsed time.
  const double cpuStart = bench::processCPUSeconds();
  const auto wallStart = std::chrono::steady_clock::now();
  engine->start();
  std::this_thread::sleep_until(wallStart + std::chrono::seconds(1));
  figures.rssAtOne = bench::residentMiB();
  // Both sleeps aim at times counted from wallStart, so the memory reading in between does not
  // lengthen the run.
  std::this_thread::sleep_until(wallStart + std::chrono::duration<double>(seconds));
  // Read before stop(), which keeps the shutdown out of the figures.
  figures.cpu = bench::processCPUSeconds() - cpuStart;
  figures.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - wallStart).count();
  figures.rssAtEnd = bench::residentMiB();
  figures.frames = sink ? sink->delivered.load() : 0;
  figures.deliverCPU = sink ? sink->deliverSeconds.load() : 0;
  figures.encodeCPU = sink ? sink->encodeSeconds.load() : 0;
  if (sink) {
    if (auto output = std::dynamic_pointer_cast<DeckLinkOutput>(sink->inner())) figures.schedule = output->schedule();
    figures.detail = sink->detail();
    figures.fps = sink->fps();
  }
  engine->stop();
  // An empty job on a serial queue returns only after the jobs queued before it, so pending writes
  // are finished before the folder goes.
  engine->persistQueue().sync([] {});
  engine.reset();
  std::error_code ignored;
  std::filesystem::remove_all(folder, ignored);
  return figures;
}

// For build/bench_decklink_output this gives build, wherever it was started from; the working
// directory is the fallback.
std::filesystem::path programFolder() {
  std::error_code error;
  auto self = std::filesystem::read_symlink("/proc/self/exe", error);
  return error ? std::filesystem::current_path() : self.parent_path();
}

}  // namespace
}  // namespace tarvel

int main(int argc, char** argv) {
  // The program's own allocator policy, so memory figures are the program's.
  tarvel::setAllocatorPolicy();
  using namespace tarvel;
  // At least 2 s, so the closing memory reading comes after the one at 1 s; an argument of 1, or
  // one that is no number, gives 2.
  const double seconds = argc > 1 ? std::max(std::atof(argv[1]), 2.0) : 10.0;
  const auto folder = programFolder();
  // Set before run() creates the DeckLink support; a value already in the environment wins.
  if (!std::getenv("TARVEL_DECKLINK_DRIVER"))
    setenv("TARVEL_DECKLINK_DRIVER", (folder / "libtarvel-decklink-sim.so").c_str(), 1);
  if (!std::getenv("TARVEL_DECKLINK_SIM"))
    setenv("TARVEL_DECKLINK_SIM", (folder / ".." / "examples" / "decklink" / "duo-2.json").c_str(), 1);
  try {
    auto gpu = std::make_shared<GPU>(GPUDevice{GPUDevice::Platform::surfaceless, {}});
    const RunFigures sdi = run(true, seconds, gpu);
    if (!sdi.schedule) {
      std::fprintf(stderr, "the SDI output did not start: %s\n", sdi.detail.value_or("?").c_str());
      return 1;
    }
    // Runs in the same process on the same GPU object, so its resident memory includes whatever
    // the SDI run left behind.
    const RunFigures offscreen = run(false, seconds, gpu);
    const DeckLinkSchedule& s = *sdi.schedule;
    std::printf("1080p59.94 SDI output on the simulated driver, %.2f s (real-time driver clock)\n", sdi.seconds);
    std::printf(
        "  frames: %lld delivered, %lld shown, %lld late, %lld dropped, %lld without a free buffer, "
        "%lld frame times skipped; output fps %.2f\n",
        static_cast<long long>(sdi.frames), static_cast<long long>(s.shown), static_cast<long long>(s.late),
        static_cast<long long>(s.dropped), static_cast<long long>(s.unplaced), static_cast<long long>(s.skippedSlots),
        sdi.fps.value_or(-1));
    std::printf("  detail: %s\n", sdi.detail.value_or("").c_str());
    std::printf(
        "  CPU: %.2f ms per frame (whole process); render thread in encode %.3f ms, in deliver "
        "(read-back copy + schedule) %.3f ms per frame\n",
        sdi.frames ? 1000 * sdi.cpu / double(sdi.frames) : 0.0,
        sdi.frames ? 1000 * sdi.encodeCPU / double(sdi.frames) : 0.0,
        sdi.frames ? 1000 * sdi.deliverCPU / double(sdi.frames) : 0.0);
    std::printf("  resident memory: %.1f MiB at 1 s, %.1f MiB at %.0f s\n", sdi.rssAtOne, sdi.rssAtEnd, sdi.seconds);
    std::printf("same engine, one 1080p59.94 offscreen output, %.2f s\n", offscreen.seconds);
    // The rate here is frames over elapsed time: 600 frames in 10.01 s print as 59.94 fps.
    std::printf("  frames: %lld delivered (%.2f fps)\n", static_cast<long long>(offscreen.frames),
                double(offscreen.frames) / offscreen.seconds);
    std::printf("  CPU: %.2f ms per frame (whole process)\n",
                offscreen.frames ? 1000 * offscreen.cpu / double(offscreen.frames) : 0.0);
    std::printf("  resident memory: %.1f MiB at 1 s, %.1f MiB at %.0f s\n", offscreen.rssAtOne, offscreen.rssAtEnd,
                offscreen.seconds);
    // Each run is divided by its own frame count before subtracting: 5.0 ms against 3.5 ms prints
    // 1.50. A run without frames has no such quotient, so the line is left out.
    if (sdi.frames && offscreen.frames)
      std::printf("SDI cost (pack on the GPU, read-back, copy, schedule, driver clock): %.2f ms CPU per frame\n",
                  1000 * (sdi.cpu / double(sdi.frames) - offscreen.cpu / double(offscreen.frames)));
  } catch (const GPU::Failure& failure) {
    std::fprintf(stderr, "no GPU: %s\n", failure.description().c_str());
    return 1;
  }
  return 0;
}
