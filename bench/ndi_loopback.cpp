// One 1080p60 NDI output and one NDI input of it through the simulated runtime, for 10 s on the
// bench thread as the render queue: frames sent, received and dropped, resident memory at 1 s and
// 10 s. Then, apart, CPU per frame for packing (GPU pack on llvmpipe, read-back, copy into a
// sending buffer, hand-over) and for receiving (the runtime's UYVY to BGRX, the input's copy into
// its CPU slot, the upload on the render queue), as process CPU time divided by frames.
// Run by hand: build/bench_ndi_loopback (finds build/ndi-sim, or NDI_RUNTIME_DIR_V6).
#include <sys/resource.h>
#include <time.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <thread>

#include "ProcessStats.hpp"
#include "ndi/NDIInput.hpp"
#include "ndi/NDIOutput.hpp"
#include "ndi/NDISupport.hpp"
#include "render/Compositor.hpp"
#include "render/GPU.hpp"

using namespace tarvel;

namespace {

std::string runtimePath() {
  const char* dir = std::getenv("NDI_RUNTIME_DIR_V6");
  if (dir && *dir) return std::string(dir) + "/libndi.so.6";
  return NDIRuntime::programFolder().value_or(".") + "/ndi-sim/libndi.so.6";
}

}  // namespace

int main() {
  constexpr int kWidth = 1920, kHeight = 1080;
  constexpr double kRate = 60, kSeconds = 10;
  try {
    auto support = std::make_shared<NDISupport>([] { return NDIRuntime::load({{runtimePath(), "bench"}}); });
    if (support->loaded().first.kind != NDIStatus::Kind::ready) {
      std::fprintf(stderr, "no runtime at %s: %s\n", runtimePath().c_str(), support->detailText().value_or("").c_str());
      return 1;
    }
    GPU gpu(GPUDevice{GPUDevice::Platform::surfaceless, {}});
    if (!gpu.makeCurrent()) return 1;
    Compositor compositor(gpu);

    ScreenOutput output;
    output.id = "bench";
    output.name = "Bench";
    output.device = {ScreenDevice::Kind::ndi, "Bench", std::nullopt};
    output.size = {kWidth, kHeight};
    output.frameRate = kRate;
    auto sink = std::dynamic_pointer_cast<NDIOutput>(support->makeOutput(output, gpu));
    sink->start();
    while (!sink->isRunning()) std::this_thread::sleep_for(std::chrono::milliseconds(1));

    ScreenInput input;
    input.id = "in";
    input.name = "In";
    input.device = {ScreenDevice::Kind::ndi, "SIMHOST (Bench)", std::nullopt};
    auto live = std::dynamic_pointer_cast<NDIInput>(support->makeInput(input, gpu, {}));

    Bitmap picture = Bitmap::blank(kWidth, kHeight);
    for (size_t i = 0; i < picture.bytes.size(); ++i) picture.bytes[i] = i % 4 == 3 ? 255 : uint8_t(i * 31 % 256);
    auto frame = gpu.texture(picture);

    using Clock = std::chrono::steady_clock;
    auto renderStep = [&] {
      gpu.beginFrame();
      sink->encode(frame, compositor);
      gpu.finishFrame();
      sink->deliver(frame, 0);
      live->texture();  // the render queue's upload of the newest received picture
    };

    // 1. Ten seconds at 60 frames a second.
    const auto start = Clock::now();
    double rssAt1 = 0;
    int frames = 0;
    while (true) {
      const auto due =
          start + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(frames / kRate));
      std::this_thread::sleep_until(due);
      const double elapsed = std::chrono::duration<double>(Clock::now() - start).count();
      if (elapsed >= kSeconds) break;
      if (rssAt1 == 0 && elapsed >= 1) rssAt1 = bench::residentMiB();
      renderStep();
      ++frames;
    }
    const double rssAt10 = bench::residentMiB();
    std::printf("1080p60 loopback, %.0f s: %d frames rendered, %lld sent, %lld dropped, %llu received\n", kSeconds,
                frames, (long long)sink->framesSent(), (long long)sink->dropped(),
                (unsigned long long)live->framesReceived());
    std::printf("resident memory: %.1f MiB at 1 s, %.1f MiB at 10 s\n", rssAt1, rssAt10);
    live->stop();
    live.reset();

    // 2. Packing alone: no receiver, 300 frames back to back (a send finishes before the next).
    constexpr int kSteps = 300;
    double cpu = bench::processCPUSeconds();
    auto wall = Clock::now();
    int64_t sentBefore = sink->framesSent();
    for (int i = 0; i < kSteps; ++i) {
      gpu.beginFrame();
      sink->encode(frame, compositor);
      gpu.finishFrame();
      sink->deliver(frame, 0);
      // Sleeping, not spinning, so the wait adds no CPU time.
      while (sink->framesSent() <= sentBefore + i) std::this_thread::sleep_for(std::chrono::microseconds(50));
    }
    const double packCPU = (bench::processCPUSeconds() - cpu) / kSteps * 1e3;
    const double packWall = std::chrono::duration<double, std::milli>(Clock::now() - wall).count() / kSteps;
    std::printf("packing: %.2f ms CPU a frame (%.2f ms wall), %lld frames\n", packCPU, packWall,
                (long long)(sink->framesSent() - sentBefore));

    // 3. Receiving alone: frames from the runtime's sender, converted, copied and uploaded.
    auto sender = support->loaded().second->makeSender("Raw");
    auto receiving = std::dynamic_pointer_cast<NDIInput>(
        support->makeInput(ScreenInput{"raw", "Raw", {ScreenDevice::Kind::ndi, "SIMHOST (Raw)", std::nullopt}}, gpu, {}));
    std::vector<uint8_t> uyvy(size_t(kWidth) * 2 * kHeight, 128);
    QXNDIFrame packedFrame{kWidth, kHeight, kWidth * 2, QXNDIFormatUYVY, 60, 1, uyvy.data()};
    while (receiving->detail() && receiving->detail()->rfind("Connecting", 0) != 0)
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    cpu = bench::processCPUSeconds();
    const uint64_t receivedBefore = receiving->framesReceived();
    for (int i = 0; i < kSteps; ++i) {
      sender->send(packedFrame);
      sender->flush();  // hands the bytes over now
      while (receiving->framesReceived() < receivedBefore + uint64_t(i) + 1)
        std::this_thread::sleep_for(std::chrono::microseconds(50));
      receiving->texture();
    }
    const double receiveCPU = (bench::processCPUSeconds() - cpu) / kSteps * 1e3;
    std::printf("receiving: %.2f ms CPU a frame, %llu frames (the runtime's own UYVY to BGRX included)\n", receiveCPU,
                (unsigned long long)(receiving->framesReceived() - receivedBefore));
    receiving->stop();
    sink->stop();
  } catch (const std::exception& error) {
    std::fprintf(stderr, "%s\n", error.what());
    return 1;
  }
  return 0;
}
