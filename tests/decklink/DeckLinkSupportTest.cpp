// The DeckLink support against the simulated driver: one load however many ask, the device cache,
// which outputs and inputs use which device, the report in each driver state, and the sinks it
// makes without a driver.

#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>
#include <fstream>
#include <mutex>
#include <optional>
#include <thread>

#include "DeckLinkFixture.hpp"
#include "Scenarios.hpp"
#include "SimDriver.hpp"
#include "decklink/DeckLinkSupport.hpp"
#include "fixtures/LogCapture.hpp"
#include "model/Json.hpp"
#include "runtime/Log.hpp"

namespace tarvel::testing {
namespace {

SimDriver& sim() {
  return SimDriver::get();
}

// The real driver view, counting how often it enumerates.
class CountingDriver final : public DeckLinkDriver {
 public:
  explicit CountingDriver(std::shared_ptr<DeckLinkDriver> driver) : driver_(std::move(driver)) {}
  const std::string& version() const override { return driver_->version(); }
  std::vector<DeckLinkDevice> devices() override {
    ++enumerations;
    return driver_->devices();
  }
  std::unique_ptr<DeckLinkPlaying> openPlayback(const DeckLinkDevice& d) override { return driver_->openPlayback(d); }
  std::unique_ptr<DeckLinkCapturing> openCapture(const DeckLinkDevice& d) override { return driver_->openCapture(d); }
  std::atomic<int> enumerations{0};

 private:
  std::shared_ptr<DeckLinkDriver> driver_;
};

// Four threads ask at once, so they must share one load: without a lock around it, two could both
// find nothing loaded and run the loader twice. The count is read last, so it also shows that the
// later queries were answered from that same load.
TEST(DeckLinkSupportTest, LoadsOnceAndLogsOnce) {
  sim().loadExample("duo-2.json");
  std::vector<std::string> lines;
  std::mutex linesLock;
  // Installed before the support exists, so the line logged by the load can't be missed. The mutex
  // is there because any of the four threads may be the one that logs.
  setLogSinkForTesting([&](std::string_view category, LogLevel, std::string_view message) {
    std::lock_guard hold(linesLock);
    if (category == "Output") lines.emplace_back(message);
  });
  std::atomic<int> loads{0};
  auto support = DeckLinkSupport::make(
      [&] {
        ++loads;
        return DeckLinkLibrary::load();
      },
      [] { return 0.0; });
  std::vector<std::thread> threads;
  for (int i = 0; i < 4; ++i) threads.emplace_back([&] { (void)support->loadedState(); });
  for (auto& t : threads) t.join();
  EXPECT_EQ(support->driverVersion(), "15.3.1");
  EXPECT_EQ(support->reason(), std::nullopt);
  EXPECT_EQ(support->loaded().status, DeckLinkInputs::Loaded::Status::ready);
  EXPECT_TRUE(support->loaded().driverLoaded);
  // The sink refers to locals of this test, so it is taken out before they go and before lines is
  // read without the lock.
  setLogSinkForTesting({});
  EXPECT_EQ(loads.load(), 1);
  EXPECT_EQ(std::count(lines.begin(), lines.end(), "Desktop Video 15.3.1"), 1);
}

// The first call enumerates at 100. At 100.999 the list is 0.999 s old and is reused; at 101.0 it
// is exactly 1 s old and is read again, so the limit itself counts as expired. The clock then
// stands still, which leaves the refresh argument as the only cause of the third enumeration.
TEST(DeckLinkSupportTest, DeviceListIsCachedForASecond) {
  sim().loadExample("duo-2.json");
  auto counting = std::make_shared<CountingDriver>(DeckLinkLibrary::load().driver);
  double now = 100;
  auto support = DeckLinkSupport::make(
      [&] {
        return DeckLinkLibrary::Loaded{DeckLinkStatus::ready("15.3.1"), counting};
      },
      [&] { return now; });
  EXPECT_EQ(support->devices(false).size(), 4u);
  now = 100.999;
  EXPECT_EQ(support->devices(false).size(), 4u);
  EXPECT_EQ(counting->enumerations.load(), 1);
  now = 101.0;
  (void)support->devices(false);
  EXPECT_EQ(counting->enumerations.load(), 2);
  (void)support->devices(true);
  EXPECT_EQ(counting->enumerations.load(), 3) << "a refresh always enumerates";
}

TEST(DeckLinkSupportTest, UsedByListsOutputsThenInputsInLayoutOrder) {
  sim().loadExample("duo-2.json");
  auto support = DeckLinkSupport::make([] { return DeckLinkLibrary::load(); }, [] { return 0.0; });
  ScreenLayout layout;
  // "off" comes first and names the same device as "wall", so if disabled outputs were counted it
  // would lead that device's list below.
  layout.outputs = {sdiOutput("off", "DeckLink Duo 2 (1)", std::nullopt, 1280, 720, 50, false),
                    sdiOutput("wall", "DeckLink Duo 2 (1)", std::nullopt), sdiOutput("side", std::nullopt, 2),
                    sdiOutput("far", "DeckLink Duo 2 (2)", std::nullopt)};
  ScreenOutput display;
  display.id = "screen";
  display.device = {ScreenDevice::Kind::display, std::nullopt, std::nullopt};
  layout.outputs.push_back(display);
  layout.inputs = {sdiInput("cam", std::nullopt, 1), sdiInput("any", std::nullopt, std::nullopt)};
  support->setLayout(layout);
  EXPECT_EQ(support->outputs().size(), 3u) << "the disabled output and the display are left out";
  EXPECT_EQ(support->inputs().size(), 2u);

  auto devices = support->devices(true);
  auto used = support->usedBy(devices);
  // "side" and "cam" name no device, only a port, and both are expected on the first one. "cam"
  // stands last because inputs follow the outputs.
  EXPECT_EQ(used[devices[0].useKey()], (std::vector<std::string>{"wall", "side", "cam"}));
  // The input without a port skips the devices the outputs drive, and there is no other.
  EXPECT_EQ(used[devices[1].useKey()], (std::vector<std::string>{"far"}));
  // "wall" and "side" share a device and give one key, so three outputs make a set of two. Inputs
  // add no key of their own.
  EXPECT_EQ(support->outputKeys(devices), (std::set<std::string>{devices[0].useKey(), devices[1].useKey()}));

  DeckLinkDeviceList report = support->report(true);
  EXPECT_EQ(report.status, "ready");
  EXPECT_EQ(report.detail, std::nullopt);
  EXPECT_EQ(report.driver, "15.3.1");
  EXPECT_EQ(report.sdk, "16.0, 15.3.1 interfaces");
  ASSERT_EQ(report.devices.size(), 4u);
  EXPECT_EQ(report.devices[0].usedBy, (std::vector<std::string>{"wall", "side", "cam"}));
  EXPECT_TRUE(report.devices[2].usedBy.empty());
}

TEST(DeckLinkSupportTest, ReportAndSinksInEachDriverState) {
  struct Case {
    std::string name;
    std::shared_ptr<DeckLinkSupport> support;
    std::string status;
    std::optional<std::string> detail;
    std::optional<std::string> sdk;
    std::optional<std::string> driver;
  };
  sim().load(scenarioWith({}));
  auto noDevices = DeckLinkSupport::make([] { return DeckLinkLibrary::load(); }, [] { return 0.0; });
  (void)noDevices->loadedState();
  // This replaces the first scenario in the one simulator that both supports use, so noDevices was
  // asked for its state beforehand and must keep it: its report below is made with 15.3.0 loaded
  // and still has to say 15.3.1. This scenario lists no devices either, so a fresh enumeration
  // stays empty.
  sim().load(R"({"driver": {"version": "15.3.0", "number": 251854848}})");
  auto tooOld = DeckLinkSupport::make([] { return DeckLinkLibrary::load(); }, [] { return 0.0; });
  (void)tooOld->loadedState();
  const std::string old = "Desktop Video 15.3.0 is too old. Tarvel Display needs 15.3.1 or newer.";
  const Case cases[] = {
      {"no devices", noDevices, "ready", "No DeckLink found", "16.0, 15.3.1 interfaces", "15.3.1"},
      {"too old", tooOld, "noDriver", old, "16.0, 15.3.1 interfaces", std::nullopt},
      {"not built", DeckLinkSupport::notBuilt(), "notBuilt", "DeckLink support isn’t in this build", std::nullopt,
       std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    DeckLinkDeviceList report = c.support->report(true);
    EXPECT_EQ(report.status, c.status);
    EXPECT_EQ(report.detail, c.detail);
    EXPECT_EQ(report.sdk, c.sdk);
    EXPECT_EQ(report.driver, c.driver);
    EXPECT_TRUE(report.devices.empty());
    // The rest holds only without a usable driver. makeOutput must still return a sink rather than
    // null, one that is missing, isn't running and gives the same reason as the report.
    if (c.status == "ready") continue;
    EXPECT_TRUE(c.support->devices(true).empty());
    OutputSinkRef sink = c.support->makeOutput(sdiOutput("wall", std::nullopt, std::nullopt), *testGPU());
    EXPECT_EQ(sink->state(), OutputSink::State::missing);
    EXPECT_EQ(sink->detail(), c.detail);
    EXPECT_FALSE(sink->isRunning());
    EXPECT_FALSE(c.support->loaded().driverLoaded);
  }
  // The report's JSON keeps absent fields out.
  Json json = DeckLinkSupport::notBuilt()->report(false).encode();
  // An empty device list stays as an empty array, while sdk and driver, both nullopt here, have no
  // key at all. Comparing parsed values keeps key order out of it.
  EXPECT_EQ(json, Json::parse(R"({"status": "notBuilt", "detail": "DeckLink support isn’t in this build",
                                  "devices": []})"));
}

// No Desktop Video is a normal set-up and says so as a notice; one that is there and won't load,
// lacks the DeckLink API, or is too old is a fault the journal marks as an error.
TEST(DeckLinkSupportTest, AnAbsentDriverIsANoticeABrokenOneAnError) {
  const std::string tests = std::string(TARVEL_BINARY_DIR) + "/tests/";
  const std::string plain = tests + "libtarvel-decklink-levels.so";
  // The temporary stream closes at the end of this statement, so the text is written before any
  // load. A file that exists but is no shared library is refused by the loader, unlike a path with
  // no file.
  std::ofstream(plain) << "not a library\n";
  struct Case {
    std::string name;
    std::optional<std::string> driver;  // nothing: the simulated driver with `scenario`
    std::string scenario;
    LogLevel level;
  };
  const Case cases[] = {
      {"not installed", SimDriver::missingPath(), "", LogLevel::notice},
      {"refused by the loader", plain, "", LogLevel::error},
      {"no DeckLink API", tests + "libtarvel-decklink-noentry.so", "", LogLevel::error},
      {"no API information", tests + "libtarvel-decklink-noinfo.so", "", LogLevel::error},
      {"too old", std::nullopt, R"({"driver": {"version": "15.3.0", "number": 251854848}})", LogLevel::error},
      {"ready", std::nullopt, R"({"driver": {"version": "15.3.1", "number": 251855104}})", LogLevel::notice},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Destroyed at the end of each turn, which selects the simulated driver again. The "too old"
    // and "ready" cases depend on that, since they follow cases that point elsewhere.
    std::optional<OtherDriver> other;
    if (c.driver) {
      other.emplace(*c.driver);
    } else {
      sim().load(c.scenario);
    }
    // Created after the scenario is in place and just before the support loads, so each case
    // counts only the lines of its own load.
    fixtures::LogCapture log;
    auto support = DeckLinkSupport::make([] { return DeckLinkLibrary::load(); }, [] { return 0.0; });
    (void)support->loadedState();
    std::vector<fixtures::LogCapture::Line> lines;
    for (auto& line : log.lines())
      if (line.category == "Output") lines.push_back(line);
    // One line exactly: a state logged twice, or not at all, stops the test before lines[0] is
    // read.
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0].level, c.level) << lines[0].message;
  }
  std::remove(plain.c_str());
}

}  // namespace
}  // namespace tarvel::testing
