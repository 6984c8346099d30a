// The simulated DeckLink driver as the tests drive it: the bridge is pointed at
// build/libtarvel-decklink-sim.so before any test runs, scenarios are written to temporary files
// and loaded, and the manual clock is on, so time moves only with advance().
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <string>

namespace tarvel::testing {

class SimDriver {
 public:
  static SimDriver& get();

  // Loads the scenario text (JSON); fails the test when it doesn't read.
  void load(const std::string& json);
  // Loads one of the project's example scenarios (examples/decklink/<name>).
  void loadExample(const std::string& name);
  // Reads the scenario named by $TARVEL_DECKLINK_SIM again, as the driver does when first loaded.
  int32_t loadFromEnvironment() { return load_ ? load_(nullptr) : -2; }
  void advance(double seconds);
  // The driver's own time in seconds (the manual clock's, while it is on).
  double time();
  int64_t count(int device, const char* counter);
  // Objects the driver handed out and nobody has released yet, and their kinds as text.
  int64_t liveObjects();
  std::string liveKinds();
  void setGenerator(int device, const char* mode, const char* pixelFormat, bool rgb);
  void setManualClock(bool manual);

  static std::string libraryPath() { return std::string(TARVEL_BINARY_DIR) + "/libtarvel-decklink-sim.so"; }
  // A driver file that isn't there: Desktop Video reads as not installed.
  static std::string missingPath() { return std::string(TARVEL_BINARY_DIR) + "/tests/no-libDeckLinkAPI.so"; }

 private:
  SimDriver();
  void* library_ = nullptr;
  int32_t (*load_)(const char*) = nullptr;
  void (*manual_)(bool) = nullptr;
  void (*advance_)(double) = nullptr;
  double (*time_)() = nullptr;
  int64_t (*count_)(int32_t, const char*) = nullptr;
  int64_t (*live_)() = nullptr;
  void (*liveKinds_)(char*, size_t) = nullptr;
  void (*generator_)(int32_t, uint32_t, uint32_t, bool) = nullptr;
  int serial_ = 0;
};

// While one lives, the bridge looks for Desktop Video in another file; afterwards in the simulated
// one again. Only between tests' own driver calls: nothing else may read the variable meanwhile.
class OtherDriver {
 public:
  explicit OtherDriver(const std::string& path);
  ~OtherDriver();
  OtherDriver(const OtherDriver&) = delete;
  OtherDriver& operator=(const OtherDriver&) = delete;
};

}  // namespace tarvel::testing
