// Packs one 1080p frame to UYVY on the GPU, 200 times: milliseconds per frame (median and p99)
// for the pack alone (dispatch + fence) and with the read-back of the packed bytes, then peak RSS.
// Run by hand: build/bench_pack_uyvy
#include <sys/resource.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <vector>

#include "render/FramePacker.hpp"
#include "render/GPU.hpp"

using namespace tarvel;

namespace {

// Two timed loops run one after the other on a single surfaceless context and share the same
// source and packed textures, so the gap between their medians is roughly the cost of the
// read-back. Each loop collects one time per frame, and the figures are reduced and printed only
// after both have ended.
struct Stats {
  double median, p99;
};

// Sorts its own copy, so the caller's order is kept. The list must not be empty. With 200 samples
// the median is index 100, the upper of the middle two, and p99 is index 198, the second slowest.
Stats stats(std::vector<double> ms) {
  std::sort(ms.begin(), ms.end());
  return {ms[ms.size() / 2], ms[std::min(ms.size() - 1, size_t(double(ms.size()) * 0.99))]};
}

}  // namespace

int main() {
  constexpr int kWidth = 1920, kHeight = 1080, kFrames = 200;
  try {
    GPU gpu(GPUDevice{GPUDevice::Platform::surfaceless, {}});
    if (!gpu.makeCurrent()) {
      std::fprintf(stderr, "the GPU context could not be made current\n");
      return 1;
    }
    FramePacker packer(gpu);
    Bitmap picture = Bitmap::blank(kWidth, kHeight);
    // Every fourth byte is 255; the others step by 31 and wrap, so byte 9 is 279 % 256 = 23.
    for (size_t i = 0; i < picture.bytes.size(); ++i) picture.bytes[i] = i % 4 == 3 ? 255 : uint8_t(i * 31 % 256);
    auto source = gpu.texture(picture);
    auto packed = FramePacker::makePackedTexture(gpu, PackedLayout::forOutput(kWidth, kHeight));
    if (!source || !packed) {
      std::fprintf(stderr, "textures could not be made\n");
      return 1;
    }
    using Clock = std::chrono::steady_clock;
    auto ms = [](Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); };

    std::vector<double> packOnly, withRead;
    for (int i = 0; i < kFrames; ++i) {
      auto start = Clock::now();
      packer.encode(*source, *packed, YCbCrMatrix::rec709());
      gpu.finishFrame();
      packOnly.push_back(ms(Clock::now() - start));
    }
    size_t bytesRead = 0;
    for (int i = 0; i < kFrames; ++i) {
      auto start = Clock::now();
      packer.encode(*source, *packed, YCbCrMatrix::rec709());
      // Queued after the pack and before finishFrame(), with the bytes taken only afterwards.
      auto read = gpu.queueRead(*packed);
      gpu.finishFrame();
      auto bytes = read->takeBytes();
      // A read that gives nothing counts as 0, and only the last frame's size is printed.
      bytesRead = bytes ? bytes->size() : 0;
      withRead.push_back(ms(Clock::now() - start));
    }
    Stats a = stats(packOnly), b = stats(withRead);
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    std::printf("pack_uyvy 1920x1080, %d frames\n", kFrames);
    std::printf("  pack:             median %.2f ms, p99 %.2f ms\n", a.median, a.p99);
    std::printf("  pack + read-back: median %.2f ms, p99 %.2f ms (%zu bytes)\n", b.median, b.p99, bytesRead);
    // Linux gives ru_maxrss in KiB, hence the division; the peak covers the whole process, set-up
    // included.
    std::printf("  peak RSS: %.1f MiB\n", double(usage.ru_maxrss) / 1024.0);
  } catch (const GPU::Failure& failure) {
    std::fprintf(stderr, "%s\n", failure.description().c_str());
    return 1;
  }
  return 0;
}
