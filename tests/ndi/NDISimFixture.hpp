// The simulated NDI runtime as the tests reach it: its path, its switches and counters (through
// dlsym on the same library the code under test loads), and a runtime search over it.
#pragma once

#include <dlfcn.h>
#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <string>
#include <vector>

#include "ndi/NDIRuntime.hpp"

namespace tarvel::nditest {

inline std::string simFolder() {
  return TARVEL_BINARY_DIR "/ndi-sim";
}
inline std::string simPath() {
  return simFolder() + "/libndi.so.6";
}
inline std::string fixtureFolder(const char* kind) {
  return std::string(TARVEL_BINARY_DIR "/ndi-fixtures/") + kind;
}

class Sim {
 public:
  static Sim& shared() {
    static Sim sim;
    return sim;
  }
  void set(const char* name, int64_t value) { set_(name, value); }
  int64_t get(const char* name) { return get_(name); }
  void addSource(const char* name, const char* url) { add_(name, url); }
  void hide(const char* name, bool hidden) { hide_(name, hidden ? 1 : 0); }
  void reset() { reset_(); }

 private:
  Sim() {
    void* library = dlopen(simPath().c_str(), RTLD_LAZY | RTLD_LOCAL);
    if (!library) throw std::runtime_error(dlerror());
    set_ = reinterpret_cast<void (*)(const char*, int64_t)>(dlsym(library, "TarvelNDISimSet"));
    get_ = reinterpret_cast<int64_t (*)(const char*)>(dlsym(library, "TarvelNDISimGet"));
    add_ = reinterpret_cast<void (*)(const char*, const char*)>(dlsym(library, "TarvelNDISimAddSource"));
    hide_ = reinterpret_cast<void (*)(const char*, int)>(dlsym(library, "TarvelNDISimHide"));
    reset_ = reinterpret_cast<void (*)()>(dlsym(library, "TarvelNDISimReset"));
  }
  void (*set_)(const char*, int64_t) = nullptr;
  int64_t (*get_)(const char*) = nullptr;
  void (*add_)(const char*, const char*) = nullptr;
  void (*hide_)(const char*, int) = nullptr;
  void (*reset_)() = nullptr;
};

// The simulated runtime loaded through the runtime search, as NDISupport::shared() would.
inline std::shared_ptr<NDIBackend> simBackend() {
  auto [status, backend] = NDIRuntime::load({{simPath(), "from NDI_RUNTIME_DIR_V6"}});
  return backend;
}

// Every test starts on a quiet simulated network.
class SimTest : public ::testing::Test {
 protected:
  void SetUp() override { Sim::shared().reset(); }
  void TearDown() override { Sim::shared().reset(); }
  Sim& sim() { return Sim::shared(); }
};

}  // namespace tarvel::nditest

#include <chrono>
#include <functional>
#include <thread>

namespace tarvel::nditest {

// Waits for something another thread does (a discovery pass, a receive step); false after a
// generous limit. It polls a condition, it doesn't wait out a time.
inline bool eventually(const std::function<bool()>& condition, std::chrono::seconds limit = std::chrono::seconds(20)) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (!condition()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return true;
}

// Sends one frame of `pixels` (rows of `width`, packed) and hands it to the runtime at once.
inline void sendFrame(NDISending& sender, const std::vector<uint8_t>& pixels, int width, int height,
                      QXNDIFormat format = QXNDIFormatBGRX) {
  QXNDIFrame frame{width, height, width * (format == QXNDIFormatUYVY ? 2 : 4), format,
                   30,    1,      const_cast<uint8_t*>(pixels.data())};
  sender.send(frame);
  sender.flush();
}

// A clock the test moves by hand.
struct TestClock {
  std::shared_ptr<std::atomic<double>> seconds = std::make_shared<std::atomic<double>>(100.0);
  std::function<double()> function() const {
    return [s = seconds] { return s->load(); };
  }
  void set(double value) { seconds->store(value); }
  void advance(double by) { seconds->store(seconds->load() + by); }
};

}  // namespace tarvel::nditest

#include "ndi/NDISupport.hpp"
#include "render/GLFixture.hpp"

namespace tarvel::nditest {

// A test on the shared GL context with a support over the simulated runtime and a test clock.
class SimGLTest : public gltest::GLTest {
 protected:
  void SetUp() override {
    GLTest::SetUp();
    Sim::shared().reset();
    support = std::make_shared<NDISupport>([] { return NDIRuntime::load({{simPath(), "sim"}}); }, clock.function());
    backend = support->loaded().second;
    ASSERT_NE(backend, nullptr);
  }
  void TearDown() override {
    Sim::shared().reset();
    GLTest::TearDown();
  }
  static Sim& sim() { return Sim::shared(); }

  TestClock clock;
  std::shared_ptr<NDISupport> support;
  std::shared_ptr<NDIBackend> backend;
};

}  // namespace tarvel::nditest
