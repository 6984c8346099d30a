/*
 * Loads the simulated driver's library into the test process and looks up its control functions by
 * name, so that tests can set scenarios, move time and read counters. The environment is set
 * before main; the first get() then builds the one instance and turns the manual clock on. A
 * function pointer stays null when the library or its symbol is missing, which fails the test, and
 * the methods check for that before calling.
 */
#include "SimDriver.hpp"

#include <dlfcn.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "decklink/DeckLinkMode.hpp"

namespace tarvel::testing {

namespace {
// Before main: the bridge reads the driver's path once, at its first use.
const bool driverSelected = [] {
  setenv("TARVEL_DECKLINK_DRIVER", SimDriver::libraryPath().c_str(), 1);
  unsetenv("TARVEL_DECKLINK_SIM");
  return true;
}();
}  // namespace

SimDriver& SimDriver::get() {
  static SimDriver driver;
  return driver;
}

SimDriver::SimDriver() {
  (void)driverSelected;
  // Opening the same file twice in a process gives the same loaded copy, so scenarios set here
  // reach a bridge that opens this path. The handle is never closed, which keeps the function
  // pointers valid.
  library_ = dlopen(libraryPath().c_str(), RTLD_NOW | RTLD_LOCAL);
  if (!library_) {
    ADD_FAILURE() << "the simulated driver doesn't load: " << dlerror();
    return;
  }
  auto symbol = [&](const char* name) {
    void* s = dlsym(library_, name);
    if (!s) ADD_FAILURE() << "the simulated driver lacks " << name;
    return s;
  };
  load_ = reinterpret_cast<int32_t (*)(const char*)>(symbol("TarvelSimLoadScenario"));
  manual_ = reinterpret_cast<void (*)(bool)>(symbol("TarvelSimSetManualClock"));
  advance_ = reinterpret_cast<void (*)(double)>(symbol("TarvelSimAdvance"));
  time_ = reinterpret_cast<double (*)()>(symbol("TarvelSimTime"));
  count_ = reinterpret_cast<int64_t (*)(int32_t, const char*)>(symbol("TarvelSimCount"));
  live_ = reinterpret_cast<int64_t (*)()>(symbol("TarvelSimLiveObjects"));
  liveKinds_ = reinterpret_cast<void (*)(char*, size_t)>(symbol("TarvelSimLiveKinds"));
  generator_ = reinterpret_cast<void (*)(int32_t, uint32_t, uint32_t, bool)>(symbol("TarvelSimSetGenerator"));
  if (manual_) manual_(true);
}

void SimDriver::load(const std::string& json) {
  auto dir = std::filesystem::temp_directory_path() / ("tarvel-decklink-" + std::to_string(getpid()));
  std::filesystem::create_directories(dir);
  auto file = dir / ("scenario-" + std::to_string(++serial_) + ".json");
  // The unnamed stream is flushed and closed at the semicolon, so the driver reads a complete
  // file.
  std::ofstream(file) << json;
  ASSERT_TRUE(load_);
  ASSERT_EQ(load_(file.c_str()), 0) << json;
  std::filesystem::remove(file);
}

void SimDriver::loadExample(const std::string& name) {
  ASSERT_TRUE(load_);
  ASSERT_EQ(load_((std::string(TARVEL_SOURCE_DIR) + "/examples/decklink/" + name).c_str()), 0);
}

void SimDriver::advance(double seconds) {
  if (advance_) advance_(seconds);
}
double SimDriver::time() {
  return time_ ? time_() : 0;
}
int64_t SimDriver::count(int device, const char* counter) {
  // A real count can't be mistaken for the -1 that stands for a missing function.
  return count_ ? count_(device, counter) : -1;
}
int64_t SimDriver::liveObjects() {
  return live_ ? live_() : -1;
}
std::string SimDriver::liveKinds() {
  char text[512] = "";
  if (liveKinds_) liveKinds_(text, sizeof text);
  return text;
}
void SimDriver::setGenerator(int device, const char* mode, const char* pixelFormat, bool rgb) {
  if (generator_) generator_(device, mode ? fourCharCode(mode) : 0, fourCharCode(pixelFormat), rgb);
}
void SimDriver::setManualClock(bool manual) {
  if (manual_) manual_(manual);
}

OtherDriver::OtherDriver(const std::string& path) {
  setenv("TARVEL_DECKLINK_DRIVER", path.c_str(), 1);
}
OtherDriver::~OtherDriver() {
  // Puts back the simulator's path, not the previous value, so two of these must not be nested.
  setenv("TARVEL_DECKLINK_DRIVER", SimDriver::libraryPath().c_str(), 1);
}

}  // namespace tarvel::testing
