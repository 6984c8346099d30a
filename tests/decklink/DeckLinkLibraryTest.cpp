// The driver view over the bridging layer, against the simulated driver: load outcomes, the Duo's
// devices, playback and capture through closures, and objects destroyed from their own callbacks.

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <mutex>
#include <thread>

#include "Scenarios.hpp"
#include "SimDriver.hpp"
#include "decklink/DeckLinkLibrary.hpp"
#include "decklink/DeckLinkLookup.hpp"

namespace tarvel::testing {
namespace {

// Loads a scenario into the simulated driver, opens it through DeckLinkLibrary::load() and checks
// what comes back, from the status text down to single frames. The simulator is one shared object,
// so a scenario has to be loaded before the driver is, and a changed setting such as the clock
// must be put back for later tests. Playback and capture run start, schedule or deliver, then
// stop, with results arriving in closures that write to the test's own locals. In most tests time
// stands still until advance() moves it, which makes frame counts exact; the last test runs on
// real time and waits instead.
SimDriver& sim() {
  return SimDriver::get();
}

TEST(DeckLinkLibraryTest, LoadOutcomes) {
  struct Case {
    std::string scenario;
    DeckLinkStatus status;
    // An empty text and no text differ: "" means a driver loads but gives no version, while
    // nullopt means no driver object is expected.
    std::optional<std::string> version;  // the driver's own version text, when it loads
  };
  // The text alone doesn't decide whether a driver is too old: "12.0" with number 0 is accepted,
  // while "15.3.0" with a nonzero number is refused. Where the scenario gives no version, the
  // status says "unknown" but version() stays empty.
  const Case cases[] = {
      {R"({"driver": {"version": "15.3.1", "number": 251855104}})", DeckLinkStatus::ready("15.3.1"), "15.3.1"},
      {R"({"driver": {"version": "16.1", "number": 268501248}})", DeckLinkStatus::ready("16.1"), "16.1"},
      {R"({"driver": {"version": "15.3.0", "number": 251854848}})",
       DeckLinkStatus::noDriver("Desktop Video 15.3.0 is too old. Tarvel Display needs 15.3.1 or newer."),
       std::nullopt},
      {R"({"driver": {"version": "12.0", "number": 0}})", DeckLinkStatus::ready("12.0"), "12.0"},
      {R"({"driver": {"number": 251855104}})", DeckLinkStatus::ready("unknown"), ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.scenario);
    sim().load(c.scenario);
    auto loaded = DeckLinkLibrary::load();
    EXPECT_EQ(loaded.status, c.status) << loaded.status.text;
    // This has to be an ASSERT, since the next check dereferences the driver. It also fails when a
    // driver is returned along with a status that refuses it.
    ASSERT_EQ(loaded.driver != nullptr, c.version.has_value());
    if (c.version) {
      EXPECT_EQ(loaded.driver->version(), *c.version);
    }
  }
  {
    // Held in a named local so that the other path lasts over the load() below and ends with the
    // block.
    OtherDriver missing(SimDriver::missingPath());
    auto loaded = DeckLinkLibrary::load();
    EXPECT_EQ(loaded.status, DeckLinkStatus::notInstalled());
    EXPECT_EQ(loaded.status.text, "Blackmagic’s Desktop Video isn’t installed");
    EXPECT_EQ(loaded.driver, nullptr);
  }
  {
    // What the loader says when it refuses the library is passed on.
    const std::string plain = std::string(TARVEL_BINARY_DIR) + "/tests/libtarvel-decklink-plain.so";
    // The stream is a temporary, so it is flushed and closed at the end of this statement. A named
    // stream could still hold the text in its buffer when the library is loaded.
    std::ofstream(plain) << "not a library\n";
    OtherDriver refused(plain);
    auto loaded = DeckLinkLibrary::load();
    EXPECT_EQ(loaded.status.kind, DeckLinkStatus::Kind::noDriver);
    // rfind with position 0 is a "starts with" test. Only the prefix and the path are compared,
    // because the loader's own wording follows and differs between systems.
    EXPECT_EQ(loaded.status.text.rfind("Desktop Video didn’t load: " + plain, 0), 0u) << loaded.status.text;
    EXPECT_EQ(loaded.driver, nullptr);
    // The checks above are EXPECTs, so a failed one still gets here and the file doesn't stay
    // behind in the build directory.
    std::remove(plain.c_str());
  }
  // Passing false gives the "not built" answers for both load() and sdkText(), even though the
  // simulated driver could be loaded at this point.
  auto notBuilt = DeckLinkLibrary::load(false);
  EXPECT_EQ(notBuilt.status, DeckLinkStatus::notBuilt());
  EXPECT_EQ(notBuilt.driver, nullptr);
  EXPECT_EQ(DeckLinkLibrary::sdkText(false), std::nullopt);
  EXPECT_EQ(DeckLinkLibrary::sdkText(), "16.0, 15.3.1 interfaces");
  EXPECT_EQ(DeckLinkLibrary::loadFailureText("dlopen: no such symbol"),
            "Desktop Video didn’t load: dlopen: no such symbol");
}

// gtest's ASSERT macros work only in functions that return void, so a failed load is recorded with
// EXPECT and null is returned. Callers assert on the pointer before they use it.
std::shared_ptr<DeckLinkDriver> loadDriver() {
  auto loaded = DeckLinkLibrary::load();
  EXPECT_TRUE(loaded.driver) << loaded.status.text;
  return loaded.driver;
}

TEST(DeckLinkLibraryTest, TheDuosDevices) {
  sim().loadExample("duo-2.json");
  auto driver = loadDriver();
  ASSERT_TRUE(driver);
  auto devices = driver->devices();
  ASSERT_EQ(devices.size(), 4u);
  const auto& first = devices[0];
  EXPECT_EQ(first.modelName, "DeckLink Duo 2");
  EXPECT_EQ(first.displayName, "DeckLink Duo 2 (1)");
  EXPECT_EQ(first.persistentID, 0x1A2B);
  EXPECT_EQ(first.groupID, 0x00C0FFEE);
  EXPECT_EQ(first.handle, "duo2-0:0");
  EXPECT_EQ(first.subDeviceCount, 4);
  // Must agree with the profile list checked below, where the same code is the entry marked
  // active.
  EXPECT_EQ(first.profileID, fourCharCode("2dfd"));
  EXPECT_EQ(first.duplex, DeckLinkDuplex::full);
  EXPECT_TRUE(first.canPlay && first.canCapture && first.formatDetection);
  EXPECT_EQ(first.minimumPreroll, 3);
  EXPECT_FALSE(first.playbackBusy || first.captureBusy);
  EXPECT_EQ(first.profiles,
            (std::vector<DeckLinkDevice::Profile>{{fourCharCode("2dfd"), true}, {fourCharCode("4dhd"), false}}));
  ASSERT_EQ(first.outputModes.size(), 14u);
  EXPECT_EQ(first.outputModes.front(), "1080p23.98");
  EXPECT_EQ(devices[1].persistentID, 0x1A2C);
  // The fourth sub-device is inactive in this profile: it is still listed, but without an
  // identifier, output modes or either direction.
  EXPECT_EQ(devices[3].duplex, DeckLinkDuplex::inactive);
  EXPECT_EQ(devices[3].persistentID, std::nullopt);
  EXPECT_TRUE(devices[3].outputModes.empty());
  EXPECT_FALSE(devices[3].canPlay || devices[3].canCapture);

  std::vector<std::string> summaries;
  for (const auto& d : devices) summaries.push_back(DeckLinkDeviceList::Device::of(d, {}).summary());
  EXPECT_EQ(summaries, (std::vector<std::string>{
                           "SDI 1 and 2 · in on SDI 1, out on SDI 2 at once · two sub-devices, full duplex",
                           "SDI 3 and 4 · in on SDI 3, out on SDI 4 at once · two sub-devices, full duplex",
                           "No connector in this profile · neither sends nor takes · two sub-devices, full duplex",
                           "No connector in this profile · neither sends nor takes · two sub-devices, full duplex",
                       }));
  // The report and an output's lookup agree, port by port: a port the report says sends is found,
  // every other port of the device is refused.
  for (const auto& d : devices) {
    const auto reported = DeckLinkDeviceList::Device::of(d, {});
    for (int64_t port : reported.ports) {
      SCOPED_TRACE(d.displayName + " SDI " + std::to_string(port));
      // For the first device the report gives SDI 1 and 2 with only SDI 2 sending, so the output
      // lookup must find port 2 and refuse port 1.
      const bool sends =
          std::find(reported.outputPorts.begin(), reported.outputPorts.end(), port) != reported.outputPorts.end();
      const auto lookup = DeckLinkLookup::find(d.displayName, port, false, devices, {});
      EXPECT_EQ(lookup.kind == DeckLinkLookup::Kind::found, sends) << lookup.text;
    }
  }

  // Only this driver's own device values open; an inactive sub-device has no output to open.
  EXPECT_EQ(driver->openPlayback(DeckLinkDevice{}), nullptr);
  // A copy of a device that does open, with only its handle replaced. The refusal therefore comes
  // from the handle and not from a difference in the other fields.
  DeckLinkDevice foreign = first;
  foreign.ref = std::make_shared<DeckLinkDeviceHandle>();
  EXPECT_EQ(driver->openCapture(foreign), nullptr);
  EXPECT_EQ(driver->openPlayback(devices[3]), nullptr);
  EXPECT_EQ(driver->openCapture(devices[3]), nullptr);
}

TEST(DeckLinkLibraryTest, PlaybackThroughClosures) {
  sim().loadExample("duo-2.json");
  auto driver = loadDriver();
  ASSERT_TRUE(driver);
  auto devices = driver->devices();
  auto playback = driver->openPlayback(devices[0]);
  ASSERT_TRUE(playback);
  auto mode = *DeckLinkMode::findNamed("720p50");
  EXPECT_TRUE(playback->supports(mode, DeckLinkPixelFormat::yuv8));
  EXPECT_FALSE(playback->supports(mode, DeckLinkPixelFormat::bgra8));
  EXPECT_EQ(DeckLinkMode::choose(1280, 720, 50, *playback, DeckLinkPixelFormat::yuv8),
            DeckLinkMode::Choice::chosen(mode));

  std::vector<std::pair<int64_t, DeckLinkFrameResult>> done;
  // The closure records index and result in call order, so the comparison further down checks the
  // order of completions as well as their number.
  auto started = playback->start(mode.code, uint32_t(DeckLinkPixelFormat::yuv8), 1280, 720, 3,
                                 [&](int64_t index, DeckLinkFrameResult result) { done.emplace_back(index, result); });
  ASSERT_EQ(started.result, 0);
  // 4:2:2 at 8 bits takes two bytes a pixel: 1280 × 2 = 2560.
  EXPECT_EQ(started.rowBytes, 2560);
  for (int32_t i = 0; i < 3; ++i) {
    ASSERT_TRUE(playback->frameBytes(i));
    playback->endFrameAccess(i);
    // Times are in units of 1/50000 s, so 1000 is one frame of 20 ms and the three frames start at
    // 0, 1000 and 2000.
    EXPECT_EQ(playback->schedule(i, 1000 * i, 1000, 50000), 0);
  }
  // Frames are scheduled but playback hasn't begun, so there is no stream time yet, not even zero.
  EXPECT_EQ(playback->streamTime(50000), std::nullopt);
  // A second start fails and leaves the first one's closure in place.
  EXPECT_EQ(playback->start(mode.code, uint32_t(DeckLinkPixelFormat::yuv8), 1280, 720, 3, {}).result, 4);
  ASSERT_EQ(playback->startPlayback(0, 50000), 0);
  // 0.04 s × 50000 = 2000, the end of frame 1 and the start of frame 2. Frames 0 and 1 are
  // therefore completed and frame 2 is not.
  sim().advance(0.04);
  EXPECT_EQ(playback->streamTime(50000), 2000);
  EXPECT_EQ(done, (std::vector<std::pair<int64_t, DeckLinkFrameResult>>{{0, DeckLinkFrameResult::completed},
                                                                        {1, DeckLinkFrameResult::completed}}));
  auto busy = driver->devices();
  EXPECT_TRUE(busy[0].playbackBusy);
  EXPECT_FALSE(busy[0].captureBusy);
  // Frame 2 is still outstanding here. Stopping raises the simulator's flushed count to 1, but the
  // closure isn't called for that frame, so done keeps its two entries.
  playback->stop();
  EXPECT_EQ(sim().count(0, "flushed"), 1);
  EXPECT_EQ(done.size(), 2u);
}

TEST(DeckLinkLibraryTest, CaptureThroughClosures) {
  struct Case {
    std::string result;  // what the driver answers a failed restart
    // nullopt stands for a restart that succeeded, which is also what restart() returns then.
    std::optional<DeckLinkStartFailure> failure;
  };
  const Case cases[] = {
      {"ok", std::nullopt},
      {"accessDenied", DeckLinkStartFailure::busy},
      {"invalidArg", DeckLinkStartFailure::refused},
      {"noInterface", DeckLinkStartFailure::refused},
      {"fail", DeckLinkStartFailure::failed},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.result);
    // "ok" is only this table's word for no fault and isn't passed to the driver. The other values
    // become the answer to a restart that fails in every pixel format.
    std::string faults = c.result == "ok" ? "{}" : R"({"restartFails": "all", "restartResult": ")" + c.result + "\"}";
    sim().load(scenarioWith({testDevice(R"({"generator": {"mode": "Hi50"}, "faults": )" + faults + "}")}));
    auto driver = loadDriver();
    ASSERT_TRUE(driver);
    auto devices = driver->devices();
    auto capture = driver->openCapture(devices.at(0));
    ASSERT_TRUE(capture);
    EXPECT_TRUE(capture->supports(fourCharCode("Hp59"), fourCharCode("2vuy")));
    std::vector<DeckLinkSignal> signals;
    std::vector<std::optional<DeckLinkStartFailure>> restarts;
    int pictures = 0;
    DeckLinkCapturing* raw = capture.get();
    // Capture starts in Hp59 with format detection on while the generator sends Hi50, so the first
    // thing to arrive is a format change and not a picture.
    ASSERT_EQ(capture->start(
                  fourCharCode("Hp59"), fourCharCode("2vuy"), true,
                  [&](const DeckLinkSignal& s) {
                    signals.push_back(s);
                    // The restart is made from inside the driver's format callback, so it must
                    // work without waiting for that callback to return.
                    restarts.push_back(raw->restart(s.mode, s.rgb));
                  },
                  [&](const DeckLinkPicture& p) { pictures += p.data && p.width == 1920 ? 1 : 0; }),
              0);
    sim().advance(0.02);
    ASSERT_EQ(signals.size(), 1u);
    EXPECT_EQ(signals[0].text(), "1080i50");
    EXPECT_EQ(restarts, std::vector<std::optional<DeckLinkStartFailure>>{c.failure});
    // 1080i50 has 25 full frames a second, 40 ms each, so 0.08 s brings two pictures after a
    // successful restart. After a failed one none may come.
    sim().advance(0.08);
    EXPECT_EQ(pictures, c.failure ? 0 : 2);
    capture->stop();
  }
}

// Every object the driver hands out comes back: after a device list, a playback and a capture
// (fed by the playback over a loop cable) are opened, run and closed, none is left alive.
TEST(DeckLinkLibraryTest, EveryDriverObjectIsReleased) {
  // The cable carries device 0's output to device 1's input, so the frames scheduled below are
  // what the capture receives.
  sim().load(scenarioWith({testDevice(), testDevice(R"json({"name": "Test (2)"})json")},
                          R"({"cables": [{"from": 0, "to": 1}]})"));
  {
    auto driver = loadDriver();
    ASSERT_TRUE(driver);
    auto devices = driver->devices();
    ASSERT_EQ(devices.size(), 2u);
    auto playback = driver->openPlayback(devices[0]);
    auto capture = driver->openCapture(devices[1]);
    ASSERT_TRUE(playback && capture);
    const uint32_t mode = fourCharCode("hp50"), yuv = uint32_t(DeckLinkPixelFormat::yuv8);
    int completed = 0, pictures = 0;
    ASSERT_EQ(playback->start(mode, yuv, 1280, 720, 4, [&](int64_t, DeckLinkFrameResult) { completed += 1; }).result,
              0);
    for (int32_t i = 0; i < 4; ++i) {
      ASSERT_TRUE(playback->frameBytes(i));
      playback->endFrameAccess(i);
      ASSERT_EQ(playback->schedule(i, 1000 * i, 1000, 50000), 0);
    }
    ASSERT_EQ(playback->startPlayback(0, 50000), 0);
    ASSERT_EQ(capture->start(
                  mode, yuv, true, [](const DeckLinkSignal&) {},
                  [&](const DeckLinkPicture& p) { pictures += p.data ? 1 : 0; }),
              0);
    // Four frames of 20 ms last 80 ms. Stopping at 70 ms leaves the last one unfinished, so the
    // release of a frame still in use is covered too.
    sim().advance(0.07);
    EXPECT_GT(completed, 0);
    EXPECT_GT(pictures, 0);
    // Shows that the counter does see objects while they are open; without this, the zero expected
    // at the end could pass for a counter that never moves.
    EXPECT_GT(sim().liveObjects(), 0);
    capture->stop();
    playback->stop();
  }
  // Checked after the block because the driver, the device values, the playback and the capture
  // are all destroyed at its end.
  EXPECT_EQ(sim().liveObjects(), 0) << sim().liveKinds();
}

// Each closure takes over the pointer that owns the object calling it and lets it go before
// returning. A destructor that waited for running callbacks would then wait for itself, and
// advance() would never return.
TEST(DeckLinkLibraryTest, DestroyedFromInsideItsOwnCallback) {
  sim().load(scenarioWith({testDevice(R"({"generator": {"mode": "hp50"}})")}));
  auto driver = loadDriver();
  ASSERT_TRUE(driver);
  auto devices = driver->devices();
  std::mutex lock;
  std::unique_ptr<DeckLinkCapturing> capture = driver->openCapture(devices.at(0));
  std::unique_ptr<DeckLinkPlaying> playback = driver->openPlayback(devices.at(0));
  int pictures = 0, completions = 0;
  ASSERT_EQ(capture->start(
                fourCharCode("hp50"), fourCharCode("2vuy"), true, [](const DeckLinkSignal&) {},
                [&](const DeckLinkPicture&) {
                  ++pictures;
                  // Declared outside the locked block, so the lock is released first and the
                  // capture is destroyed at the closure's end, after its last use of anything
                  // captured.
                  std::unique_ptr<DeckLinkCapturing> last;
                  {
                    std::lock_guard hold(lock);
                    last = std::move(capture);
                  }
                }),
            0);
  ASSERT_EQ(playback
                ->start(fourCharCode("hp50"), uint32_t(DeckLinkPixelFormat::yuv8), 1280, 720, 2,
                        [&](int64_t, DeckLinkFrameResult) {
                          ++completions;
                          std::unique_ptr<DeckLinkPlaying> last;
                          {
                            std::lock_guard hold(lock);
                            last = std::move(playback);
                          }
                        })
                .result,
            0);
  ASSERT_EQ(playback->schedule(0, 0, 1000, 50000), 0);
  // A second frame is scheduled so that a second completion would be due within the 0.1 s below;
  // the count of one shows that none comes once the playback is gone.
  ASSERT_EQ(playback->schedule(1, 1000, 1000, 50000), 0);
  ASSERT_EQ(playback->startPlayback(0, 50000), 0);
  sim().advance(0.1);  // returns: neither destructor waited for the callback it ran in
  EXPECT_EQ(pictures, 1);
  EXPECT_EQ(completions, 1);
  // The closing happens on another thread once the callbacks have returned: wait for the device to
  // be free again.
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  bool free = false;
  while (!free && std::chrono::steady_clock::now() < deadline) {
    // The busy flags are values taken when the list is made, so each round asks the driver for a
    // new list.
    auto now = driver->devices();
    free = !now.at(0).playbackBusy && !now.at(0).captureBusy;
    if (!free) std::this_thread::yield();
  }
  EXPECT_TRUE(free);
}

TEST(DeckLinkLibraryTest, RealTimeClockPlaysAndLoopsBack) {
  sim().loadExample("duo-2.json");
  sim().setManualClock(false);
  // A destructor puts the manual clock back even when an ASSERT returns early. It is declared
  // before the driver, playback and capture, so it runs after they are destroyed.
  struct ManualAgain {
    ~ManualAgain() { sim().setManualClock(true); }
  } manualAgain;
  auto driver = loadDriver();
  ASSERT_TRUE(driver);
  auto devices = driver->devices();
  auto playback = driver->openPlayback(devices.at(0));
  auto capture = driver->openCapture(devices.at(0));
  ASSERT_TRUE(playback && capture);
  // With the real-time clock the callbacks don't run inside a call made by the test, so the
  // counters they share with it are guarded.
  std::mutex lock;
  std::condition_variable changed;
  int completed = 0, pictures = 0;
  auto mode = *DeckLinkMode::findNamed("720p60");
  auto started = playback->start(mode.code, uint32_t(DeckLinkPixelFormat::yuv8), 1280, 720, 3,
                                 [&](int64_t, DeckLinkFrameResult result) {
                                   std::lock_guard hold(lock);
                                   completed += result == DeckLinkFrameResult::completed ? 1 : 0;
                                   changed.notify_all();
                                 });
  ASSERT_EQ(started.result, 0);
  for (int32_t i = 0; i < 3; ++i) {
    // Fills each visible row, 2560 × 720 bytes, with one value that the capture closure looks for.
    // A picture counts only if it carries this value, so blank ones are ignored.
    std::memset(playback->frameBytes(i), 0x5C, size_t(started.rowBytes) * 720);
    playback->endFrameAccess(i);
    ASSERT_EQ(playback->schedule(i, 1000 * i, 1000, 60000), 0);
  }
  ASSERT_EQ(capture->start(
                mode.code, uint32_t(DeckLinkPixelFormat::yuv8), true, [](const DeckLinkSignal&) {},
                [&](const DeckLinkPicture& p) {
                  std::lock_guard hold(lock);
                  pictures += p.data && p.data[0] == 0x5C ? 1 : 0;
                  changed.notify_all();
                }),
            0);
  ASSERT_EQ(playback->startPlayback(0, 60000), 0);
  {
    std::unique_lock hold(lock);
    // The condition is tested under the lock before waiting as well as after each wake-up, so
    // callbacks that finished earlier aren't missed. Three frames at 60 a second take 50 ms; ten
    // seconds leaves room for a slow machine.
    EXPECT_TRUE(changed.wait_for(hold, std::chrono::seconds(10), [&] { return completed == 3 && pictures >= 1; }));
  }
  // The lock, condition variable and counters were declared after the playback and capture and are
  // destroyed before them, so both are stopped while the closures' captured variables still exist.
  playback->stop();
  capture->stop();
}

}  // namespace
}  // namespace tarvel::testing
