// Video decoding benchmark, run by hand: decode-and-upload throughput of 1080p30 and 2160p30
// H.264 files (made here with the ffmpeg program), in pictures per second of wall time and per
// second of processor time (per core), and the resident memory of playing 1080p loops over time.
//
//   bench_video_decode [--seconds N] [--loops N] [--no-gpu]
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "ProcessStats.hpp"
#include "media/LoopingVideo.hpp"
#include "media/VideoPlayer.hpp"
#include "render/GPU.hpp"
#include "runtime/Clock.hpp"

using namespace tarvel;

namespace {

// Read from the steady clock, so a change of the system time cannot bend a measurement; only the
// difference of two readings means anything.
double wallSeconds() {
  return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

// A file already at the path is taken as it is, so later runs skip the encoding; after changing
// the clip's parameters, remove the old file or use a new name. The path goes into a shell command
// within single quotes and so must not contain one.
bool makeClip(const std::string& path, int width, int height, int seconds) {
  if (std::filesystem::exists(path)) return true;
  const std::string cmd = "ffmpeg -nostdin -y -f lavfi -i testsrc2=s=" + std::to_string(width) + "x" +
                          std::to_string(height) + ":r=30:d=" + std::to_string(seconds) +
                          " -c:v libx264 -preset veryfast -pix_fmt yuv420p -g 60 -f mp4 '" + path + "' >/dev/null 2>&1";
  return std::system(cmd.c_str()) == 0;
}

// The clock is moved by hand and the player pumped from this loop, so pictures are asked for as
// fast as the machine delivers them, not at 30 a second. The loop span of 4 s matches the length
// main gives its clips.
void throughput(const std::string& label, const std::string& path, GPU* gpu, int frames) {
  auto clock = std::make_shared<ManualClock>();
  VideoPlayer::Options o;
  o.path = path;
  o.clock = clock;
  o.manualPump = true;
  o.loop = VideoPlayer::LoopSpan{0, 4};
  VideoPlayer player(std::move(o));
  player.play();
  // Playing and the first pump come before the timers are read, so their cost stays out of the
  // figures.
  player.pump();
  GPUTextureRef texture;
  int shown = 0;
  const double wall0 = wallSeconds(), cpu0 = bench::processCPUSeconds();
  for (int i = 0; i < frames; ++i) {
    player.pump();
    auto f = player.copyFrame(player.currentItemTime());
    if (f) {
      ++shown;
      if (gpu) {
        // The texture is made for the first picture and then reused while the width stays the
        // same, so later steps measure the upload alone. A row is four bytes a pixel: 15,360 for a
        // width of 3840.
        if (!texture || texture->width() != f->picture->width)
          texture = gpu->texture(*f->picture);
        else
          gpu->upload(*texture, f->picture->bytes.data(), size_t(f->picture->width) * 4);
      }
    }
    // One step is one picture of a 30 fps clip; a step that got no picture still moves on and is
    // not counted in the rates.
    clock->advance(1.0 / 30);
  }
  // Comes before the timers are read again, so its cost counts towards the upload.
  if (gpu) gpu->finishFrame();
  const double wall = wallSeconds() - wall0, cpu = bench::processCPUSeconds() - cpu0;
  std::printf("%-10s %5d pictures  %7.1f per second  %7.1f per core-second  (%s)\n", label.c_str(), shown, shown / wall,
              shown / cpu, gpu ? "decode + upload" : "decode only");
}

}  // namespace

int main(int argc, char** argv) {
  double seconds = 60;
  int loops = 2;
  bool useGPU = true;
  for (int i = 1; i < argc; ++i) {
    if (!std::strcmp(argv[i], "--seconds") && i + 1 < argc)
      seconds = std::atof(argv[++i]);
    else if (!std::strcmp(argv[i], "--loops") && i + 1 < argc)
      loops = std::atoi(argv[++i]);
    else if (!std::strcmp(argv[i], "--no-gpu"))
      useGPU = false;
  }
  const std::string folder = (std::filesystem::temp_directory_path() / "tarvel-bench-video").string();
  std::filesystem::create_directories(folder);
  const std::string hd = folder + "/1080p30.mp4", uhd = folder + "/2160p30.mp4";
  if (!makeClip(hd, 1920, 1080, 4) || !makeClip(uhd, 3840, 2160, 4)) {
    std::fprintf(stderr, "ffmpeg could not make the clips\n");
    return 1;
  }
  std::unique_ptr<GPU> gpu;
  if (useGPU) {
    try {
      gpu = std::make_unique<GPU>(GPUDevice{GPUDevice::Platform::surfaceless, {}}, GPU::Options{});
      gpu->makeCurrent();
    } catch (const std::exception& e) {
      std::fprintf(stderr, "no GPU (%s): decoding only\n", e.what());
    }
  }
  std::printf("Throughput (%u hardware threads)\n", std::thread::hardware_concurrency());
  // 240 steps of 1/30 s are 8 s, twice through the 4 s clip; 120 steps go through it once.
  throughput("1080p30", hd, nullptr, 240);
  throughput("2160p30", uhd, nullptr, 120);
  if (gpu) {
    throughput("1080p30", hd, gpu.get(), 240);
    throughput("2160p30", uhd, gpu.get(), 120);
  }

  std::printf("\nResident memory of %d playing 1080p loops over %.0f s (render loop at 30 Hz)\n", loops, seconds);
  // Taken after the throughput runs and before the loops exist, so memory those runs left behind
  // is not charged to the loops.
  const double before = bench::residentMiB();
  std::vector<std::shared_ptr<LoopingVideo>> videos;
  for (int i = 0; i < loops; ++i) videos.push_back(LoopingVideo::make(hd, nullptr, std::nullopt));
  const double start = wallSeconds();
  // Zero makes the first report come at once, then one about every 10 s.
  double nextReport = 0;
  int pictures = 0;
  std::shared_ptr<const VideoPicture> last;
  while (wallSeconds() - start < seconds) {
    for (auto& v : videos)
      if (auto p = v->picture(0); p && p != last) {
        last = p;
        ++pictures;
      }
    const double t = wallSeconds() - start;
    if (t >= nextReport) {
      std::printf("  %5.1f s  %7.1f MB resident  %6.1f MB per loop\n", t, bench::residentMiB(),
                  (bench::residentMiB() - before) / loops);
      std::fflush(stdout);
      nextReport += 10;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(33));
  }
  std::printf("  %d pictures shown, %.1f per second per loop\n", pictures, pictures / seconds / loops);
  for (auto& v : videos) v->stop();
  return 0;
}
