// Shared pieces of the SDI output and input tests: one GPU on llvmpipe for the test binary, a clock
// the test moves, and layout values.
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "model/ScreenLayout.hpp"
#include "render/GPU.hpp"

namespace tarvel::testing {

// The binary's GPU (never destroyed: the driver's own exit handlers run last). Tests that use it
// make it current on their thread; engines made over it take it over on their render queue.
inline std::shared_ptr<GPU> testGPU() {
  static auto* gpu = [] {
    GPU::Options options;
    options.debugOutput = true;
    return new std::shared_ptr<GPU>(std::make_shared<GPU>(GPUDevice{GPUDevice::Platform::surfaceless, {}}, options));
  }();
  return *gpu;
}

// Seconds that move only when the test says so.
struct TestClock {
  std::shared_ptr<std::atomic<double>> seconds = std::make_shared<std::atomic<double>>(1000.0);
  std::function<double()> function() const {
    return [s = seconds] { return s->load(); };
  }
  void set(double value) { seconds->store(value); }
  void advance(double by) { seconds->store(seconds->load() + by); }
  double now() const { return seconds->load(); }
};

inline ScreenOutput sdiOutput(const std::string& id, std::optional<std::string> name, std::optional<int64_t> port,
                              int64_t width = 1280, int64_t height = 720, double fps = 50, bool enabled = true) {
  ScreenOutput output;
  output.id = id;
  output.name = id;
  output.device = {ScreenDevice::Kind::deckLink, std::move(name), port};
  output.size = {width, height};
  output.frameRate = fps;
  output.enabled = enabled;
  return output;
}

inline ScreenInput sdiInput(const std::string& id, std::optional<std::string> name, std::optional<int64_t> port) {
  ScreenInput input;
  input.id = id;
  input.name = id;
  input.device = {ScreenDevice::Kind::deckLink, std::move(name), port};
  return input;
}

}  // namespace tarvel::testing
