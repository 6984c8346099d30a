// The bridging layer against the simulated driver: loading, devices, mode questions, playback and
// capture with the driver's callbacks, and the driver objects all given back.

#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <vector>

#include "Scenarios.hpp"
#include "SimDriver.hpp"
#include "decklink/DeckLinkMode.hpp"
#include "decklink/bridge/DeckLinkBridge.h"
#include "decklink/bridge/DeckLinkDispatch.hpp"
#include "fixtures/GermanLocale.hpp"

namespace tarvel::testing {
namespace {

// Modes, pixel formats, profiles and duplex states cross the bridge as 32-bit four-character
// codes; this lets the tests spell them as text.
uint32_t cc(const char* text) {
  return fourCharCode(text);
}

// Each test starts from a scenario with one test device and must give back every device, output
// and input it opened. The count of live driver objects is taken after that first load and
// compared again at the end, so a forgotten release fails the test even when its own checks pass.
class BridgeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    sim().load(scenarioWith({testDevice()}));
    baseline_ = sim().liveObjects();
  }
  // An ASSERT that leaves a test early also skips its releases, so this failure can be a mere
  // consequence of an earlier one.
  void TearDown() override {
    EXPECT_EQ(sim().liveObjects(), baseline_) << "driver objects left behind: " << sim().liveKinds();
  }
  static SimDriver& sim() { return SimDriver::get(); }
  // The text is spliced into the device's JSON as it stands, so it must be a complete JSON object,
  // braces included. Loading replaces the scenario from SetUp.
  static void loadWithFaults(const std::string& faults) {
    sim().load(scenarioWith({testDevice(R"({"faults": )" + faults + "}")}));
  }

  // The first device of the scenario; released by the caller.
  QXDeckLinkDeviceRef firstDevice() {
    // Listing hands out a reference for each filled slot, so the devices after the first are
    // released at once. With no device the EXPECT records a failure and the caller gets null.
    QXDeckLinkDeviceRef slots[4] = {};
    int32_t n = QXDeckLinkListDevices(slots, 4);
    EXPECT_GE(n, 1);
    for (int32_t i = 1; i < n; ++i) QXDeckLinkReleaseDevice(slots[i]);
    return n > 0 ? slots[0] : nullptr;
  }

  int64_t baseline_ = 0;
};

// The load check through the driver file, in its order: not there, refused by the loader, no
// DeckLink API in it (no information factory, or one that gives nothing), loaded.
TEST_F(BridgeTest, LoadCheck) {
  auto dir = std::filesystem::temp_directory_path() / "tarvel-decklink-load";
  std::filesystem::create_directories(dir);
  const std::string plain = (dir / "libplain.so").string();
  // The temporary stream is closed at the end of this statement, so the text is on disk before the
  // loader opens the file.
  std::ofstream(plain) << "not a library\n";
  const std::string tests = std::string(TARVEL_BINARY_DIR) + "/tests/";
  struct Case {
    std::string path;
    int32_t status;
    std::string error;  // empty: any text that names the file
  };
  // Status 2 is a driver that isn't there, 3 one that is there but can't be used, 0 one that
  // loaded. Only the plain text file leaves the sentence open, because there the wording comes
  // from the system loader.
  const Case cases[] = {
      {SimDriver::missingPath(), 2, "Blackmagic’s Desktop Video isn’t installed"},
      {plain, 3, ""},
      {tests + "libtarvel-decklink-noentry.so", 3,
       "Desktop Video’s libtarvel-decklink-noentry.so has no DeckLink API in it"},
      {tests + "libtarvel-decklink-noinfo.so", 3,
       "Desktop Video’s libtarvel-decklink-noinfo.so has no DeckLink API in it"},
      {SimDriver::libraryPath(), 0, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    OtherDriver driver(c.path);
    // The outputs start with values no call should give, so one that is left unwritten shows: the
    // number must become 0 on a failure, and the error text empty on success.
    char version[64] = "stale", error[512] = "stale";
    int64_t number = -1;
    EXPECT_EQ(QXDeckLinkDriverVersion(version, sizeof version, &number, error, sizeof error), c.status);
    if (c.status != 0) {
      EXPECT_EQ(number, 0);
    }
    if (!c.error.empty()) {
      EXPECT_STREQ(error, c.error.c_str());
    } else if (c.status == 3) {
      EXPECT_NE(std::string(error).find("libplain.so"), std::string::npos) << error;
    } else {
      EXPECT_STREQ(error, "");
    }
    // Nothing to list from a driver that didn't load.
    QXDeckLinkDeviceRef slot = nullptr;
    if (c.status != 0) {
      EXPECT_EQ(QXDeckLinkListDevices(&slot, 1), 0);
    }
  }
  std::filesystem::remove_all(dir);

  // A bare name goes through the system loader's search: a name it can't find is no Desktop
  // Video, a library it finds without the API is refused with that sentence.
  EXPECT_EQ(openDeckLinkAPI("libtarvel-no-such-library.so").status, 2);
  // The C math library is a real library that loads without trouble, so this reaches the check for
  // the factories rather than a loader error.
  DeckLinkDispatch other = openDeckLinkAPI("libm.so.6");
  EXPECT_EQ(other.status, 3);
  EXPECT_EQ(other.error, "Desktop Video’s libm.so.6 has no DeckLink API in it");
}

// The loader words its reasons in the user's language; whether Desktop Video is there must not
// depend on them, and a refusal is handed on in the loader's own (untranslated) words.
TEST_F(BridgeTest, LoadCheckUnderAGermanLocale) {
  // The object stays alive for the whole test, since both load attempts below have to run under
  // the German locale. Where it can't be set up the test is skipped with the reason.
  fixtures::GermanLocale german;
  if (!german.active()) GTEST_SKIP() << german.why();
  DeckLinkDispatch missing = openDeckLinkAPI("libtarvel-no-such-library.so");
  EXPECT_EQ(missing.status, 2) << missing.error;
  EXPECT_EQ(missing.error, "Blackmagic’s Desktop Video isn’t installed");
  const std::string plain = std::string(TARVEL_BINARY_DIR) + "/tests/libtarvel-decklink-german.so";
  std::ofstream(plain) << std::string(128, 'x');  // long enough for the loader to read a header
  DeckLinkDispatch refused = openDeckLinkAPI(plain);
  EXPECT_EQ(refused.status, 3);
  EXPECT_EQ(refused.error, plain + ": invalid ELF header");
  std::filesystem::remove(plain);
}

TEST_F(BridgeTest, DriverVersion) {
  struct Case {
    std::string scenario;
    std::string version;
    int64_t number;
  };
  // The number packs one part of the version per byte: 15.3.1 is 0x0F, 0x03, 0x01, 0x00, which is
  // 251855104 in decimal. A driver that gives no number reads as 0 and one that gives no version
  // as empty text; neither is an error.
  const Case cases[] = {
      {R"({"driver": {"version": "15.3.1", "number": 251855104}})", "15.3.1", 0x0F030100},
      {R"({"driver": {"version": "15.3.0"}})", "15.3.0", 0},
      {R"({})", "", 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.scenario);
    sim().load(c.scenario);
    char version[64] = "stale", error[512] = "stale";
    int64_t number = -1;
    EXPECT_EQ(QXDeckLinkDriverVersion(version, sizeof version, &number, error, sizeof error), 0);
    EXPECT_STREQ(version, c.version.c_str());
    EXPECT_EQ(number, c.number);
    EXPECT_STREQ(error, "");
  }
  // A short buffer is cut and ended; absent buffers are skipped.
  sim().load(R"({"driver": {"version": "15.3.1-beta-long"}})");
  // Five bytes hold four characters and the terminator, so "15.3.1-beta-long" comes back as "15.3"
  // and the call still succeeds.
  char shortVersion[5];
  EXPECT_EQ(QXDeckLinkDriverVersion(shortVersion, sizeof shortVersion, nullptr, nullptr, 0), 0);
  EXPECT_STREQ(shortVersion, "15.3");
  EXPECT_EQ(QXDeckLinkDriverVersion(nullptr, 0, nullptr, nullptr, 0), 0);
}

TEST_F(BridgeTest, ScenarioFromTheEnvironment) {
  QXDeckLinkDeviceRef slots[8] = {};
  const std::string duo = std::string(TARVEL_SOURCE_DIR) + "/examples/decklink/duo-2.json";
  setenv("TARVEL_DECKLINK_SIM", duo.c_str(), 1);
  ASSERT_EQ(sim().loadFromEnvironment(), 0);
  // Eight slots are offered and four get filled; the return value says how many hold a device to
  // release.
  int32_t listed = QXDeckLinkListDevices(slots, 8);
  EXPECT_EQ(listed, 4);
  for (int32_t i = 0; i < listed; ++i) QXDeckLinkReleaseDevice(slots[i]);
  // Without a scenario the driver loads and has no devices.
  unsetenv("TARVEL_DECKLINK_SIM");
  ASSERT_EQ(sim().loadFromEnvironment(), 0);
  EXPECT_EQ(QXDeckLinkListDevices(slots, 8), 0);
  EXPECT_EQ(QXDeckLinkDriverVersion(nullptr, 0, nullptr, nullptr, 0), 0);
}

TEST_F(BridgeTest, DescribesTheDuoAndItsDefaults) {
  sim().loadExample("duo-2.json");
  QXDeckLinkDeviceRef slots[8] = {};
  ASSERT_EQ(QXDeckLinkListDevices(slots, 8), 4);
  QXDeckLinkDeviceInfo info;
  // The expected values are those of duo-2.json, so a change to that example has to be followed
  // here and in the other tests that load it.
  QXDeckLinkDescribeDevice(slots[0], &info);
  EXPECT_STREQ(info.modelName, "DeckLink Duo 2");
  EXPECT_STREQ(info.displayName, "DeckLink Duo 2 (1)");
  EXPECT_STREQ(info.deviceHandle, "duo2-0:0");
  EXPECT_TRUE(info.hasPersistentID);
  EXPECT_EQ(info.persistentID, 0x1A2B);
  EXPECT_TRUE(info.hasGroupID);
  EXPECT_EQ(info.groupID, 0x00C0FFEE);
  EXPECT_EQ(info.subDeviceIndex, 0);
  EXPECT_EQ(info.subDeviceCount, 4);
  EXPECT_EQ(info.profileID, cc("2dfd"));
  EXPECT_EQ(info.duplex, cc("dxfu"));
  EXPECT_EQ(info.videoIOSupport, 3);
  EXPECT_TRUE(info.formatDetection);
  EXPECT_EQ(info.minimumPreroll, 3);
  EXPECT_EQ(info.busy, 0);
  ASSERT_EQ(info.profileCount, 2);
  EXPECT_EQ(info.profileIDs[0], cc("2dfd"));
  EXPECT_TRUE(info.profileActive[0]);
  EXPECT_EQ(info.profileIDs[1], cc("4dhd"));
  EXPECT_FALSE(info.profileActive[1]);

  QXDeckLinkDescribeDevice(slots[3], &info);
  EXPECT_STREQ(info.displayName, "DeckLink Duo 2 (4)");
  EXPECT_FALSE(info.hasPersistentID);
  EXPECT_EQ(info.duplex, cc("dxin"));
  EXPECT_EQ(info.videoIOSupport, 0);

  // Mode questions: 8-bit YUV only on the Duo, nothing on an inactive sub-device.
  EXPECT_TRUE(QXDeckLinkOutputSupportsMode(slots[0], cc("Hp59"), cc("2vuy")));
  EXPECT_TRUE(QXDeckLinkInputSupportsMode(slots[1], cc("hp50"), cc("2vuy")));
  // Each refusal changes one thing from the accepted question above: the pixel format, then the
  // mode, then the sub-device. A null handle is answered with no as well.
  EXPECT_FALSE(QXDeckLinkOutputSupportsMode(slots[0], cc("Hp59"), cc("BGRA")));
  EXPECT_FALSE(QXDeckLinkOutputSupportsMode(slots[0], cc("4k25"), cc("2vuy")));
  EXPECT_FALSE(QXDeckLinkOutputSupportsMode(slots[2], cc("Hp59"), cc("2vuy")));
  EXPECT_FALSE(QXDeckLinkInputSupportsMode(nullptr, cc("Hp59"), cc("2vuy")));
  // The loop covers all eight slots though four were filled; the rest are still null from the
  // initialiser, and releasing null does nothing.
  for (auto* slot : slots) QXDeckLinkReleaseDevice(slot);

  // A null handle gives the record's defaults.
  std::memset(&info, 0x5A, sizeof info);
  // The record was filled with 0x5A first, so the defaults must be written by this call and can't
  // be zeros left over from before. The later call with a null record has to return without
  // writing.
  QXDeckLinkDescribeDevice(nullptr, &info);
  EXPECT_STREQ(info.modelName, "");
  EXPECT_FALSE(info.hasPersistentID);
  EXPECT_EQ(info.subDeviceCount, 1);
  EXPECT_EQ(info.busy, -1);
  EXPECT_EQ(info.profileCount, 0);
  QXDeckLinkDescribeDevice(nullptr, nullptr);
}

TEST_F(BridgeTest, DescribesWhatTheDriverLeavesOut) {
  sim().load(scenarioWith({
      testDevice(R"({"subDevices": null, "busy": "none", "persistentID": null,
                     "profiles": ["1dfd","1dhd","2dfd","2dhd","4dhd","a","b","c","d","e","f","g"]})"),
      testDevice(R"({"status": false, "faults": {"noAttributes": true}, "profiles": null})"),
      testDevice(R"({"faults": {"supportsModeFails": true}})"),
  }));
  QXDeckLinkDeviceRef slots[3] = {};
  ASSERT_EQ(QXDeckLinkListDevices(slots, 3), 3);
  QXDeckLinkDeviceInfo info;
  QXDeckLinkDescribeDevice(slots[0], &info);
  EXPECT_EQ(info.subDeviceCount, 1);
  EXPECT_EQ(info.busy, -1);  // a status that doesn't answer 'busy'
  EXPECT_FALSE(info.hasPersistentID);
  // The scenario lists twelve profiles, and the record stops at eight instead of running past its
  // arrays.
  EXPECT_EQ(info.profileCount, 8);
  QXDeckLinkDescribeDevice(slots[1], &info);
  // The name still arrives from a device without attributes or status; the remaining fields fall
  // back to their defaults.
  EXPECT_STREQ(info.displayName, "Test (1)");
  EXPECT_EQ(info.busy, -1);
  EXPECT_EQ(info.videoIOSupport, 0);
  EXPECT_EQ(info.subDeviceCount, 1);
  EXPECT_EQ(info.profileCount, 0);
  // The driver failing the question counts as no, even with its flag set.
  EXPECT_FALSE(QXDeckLinkOutputSupportsMode(slots[2], cc("Hp59"), cc("2vuy")));
  for (auto* slot : slots) QXDeckLinkReleaseDevice(slot);

  // Slots: none asked, none made; fewer slots than devices stop when full.
  EXPECT_EQ(QXDeckLinkListDevices(slots, 0), 0);
  // Three devices meet two slots. The third has no slot to be released through, so the bridge must
  // not keep a reference to it, which the object count in TearDown would show.
  ASSERT_EQ(QXDeckLinkListDevices(slots, 2), 2);
  QXDeckLinkReleaseDevice(slots[0]);
  QXDeckLinkReleaseDevice(slots[1]);
  QXDeckLinkReleaseDevice(nullptr);
}

// ---- Playback ----

struct Completions {
  // Pairs of frame index and result in the order they arrive. The tests expect 0 for on time, 1
  // for late and 2 for dropped.
  std::vector<std::pair<int32_t, int32_t>> seen;
  // Static, so that it fits the bridge's C callback; the object comes back through the user
  // pointer and must live until the output is stopped or closed.
  static void record(void* user, int32_t index, int32_t result) {
    static_cast<Completions*>(user)->seen.emplace_back(index, result);
  }
};

// A start can fail at several stages: enabling the output, asking for the row length or making the
// frames. Whatever was done before the failure has to be taken back.
TEST_F(BridgeTest, StartFailuresAreUndone) {
  struct Case {
    std::string faults;
    int32_t code;
  };
  // Code 1 is access denied, 2 arguments or row lengths that can't be used, 3 a missing interface,
  // 4 other failures. A 1280 pixel line of 2vuy needs 2560 bytes: 5122 is long enough but leaves 2
  // when divided by 4, while 2000 divides evenly but is too short. The last case fails with some
  // of the five frames already made.
  const Case cases[] = {
      {R"({"enableOutput": "accessDenied"})", 1},
      {R"({"enableOutput": "invalidArg"})", 2},
      {R"({"enableOutput": "noInterface"})", 3},
      {R"({"enableOutput": "fail"})", 4},
      {R"({"rowBytes": "fail"})", 2},
      {R"({"rowBytes": 0})", 2},
      {R"({"rowBytes": 5122})", 2},  // not a multiple of 4
      {R"({"rowBytes": 2000})", 2},  // shorter than a line
      {R"({"createFrameFails": 3})", 4},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.faults);
    loadWithFaults(c.faults);
    QXDeckLinkDeviceRef device = firstDevice();
    QXDeckLinkOutputState* out = QXDeckLinkOpenOutput(device);
    ASSERT_TRUE(out);
    int32_t rowBytes = -1;
    Completions done;
    EXPECT_EQ(QXDeckLinkStartOutput(out, cc("hp50"), cc("2vuy"), 1280, 720, 5, &rowBytes, Completions::record, &done),
              c.code);
    // The row length is written on success only, so the caller's value survives a failed start.
    EXPECT_EQ(rowBytes, -1);
    // With no frames left from the failed start, scheduling is refused like on an output that
    // never started.
    EXPECT_EQ(QXDeckLinkScheduleFrame(out, 0, 0, 1000, 50000), 4);
    QXDeckLinkDeviceInfo info;
    QXDeckLinkDescribeDevice(device, &info);
    EXPECT_EQ(info.busy, 0) << "a failed start leaves the output disabled";
    QXDeckLinkCloseOutput(out);
    QXDeckLinkReleaseDevice(device);
  }
}

TEST_F(BridgeTest, CallsOutOfPhaseAreRefused) {
  QXDeckLinkDeviceRef device = firstDevice();
  QXDeckLinkOutputState* out = QXDeckLinkOpenOutput(device);
  ASSERT_TRUE(out);
  // An output that is open but not started refuses both scheduling and playback with 4.
  EXPECT_EQ(QXDeckLinkScheduleFrame(out, 0, 0, 1000, 50000), 4);
  EXPECT_EQ(QXDeckLinkStartPlayback(out, 0, 50000), 4);
  Completions done;
  int32_t rowBytes = 0;
  ASSERT_EQ(QXDeckLinkStartOutput(out, cc("hp50"), cc("2vuy"), 1280, 720, 3, &rowBytes, Completions::record, &done), 0);
  // 1280 pixels at 2 bytes each in 2vuy, without padding.
  EXPECT_EQ(rowBytes, 2560);
  // A second start is refused with the same 4 and must leave the running output as it was.
  EXPECT_EQ(QXDeckLinkStartOutput(out, cc("hp50"), cc("2vuy"), 1280, 720, 3, &rowBytes, Completions::record, &done), 4);
  // Three frames were asked for, so indices 0 to 2 are valid; -1 and 3 check both sides of that
  // range.
  EXPECT_EQ(QXDeckLinkFrameBytes(out, -1), nullptr);
  EXPECT_EQ(QXDeckLinkFrameBytes(out, 3), nullptr);
  EXPECT_EQ(QXDeckLinkScheduleFrame(out, 3, 0, 1000, 50000), 4);
  int64_t time = 77;
  // The output is started but playback isn't, so there is no stream time yet. The 77 shows that a
  // refused question leaves the caller's variable alone.
  EXPECT_FALSE(QXDeckLinkStreamTime(out, 50000, &time));
  EXPECT_EQ(time, 77);
  EXPECT_EQ(QXDeckLinkStartOutput(nullptr, 0, 0, 1, 1, 1, nullptr, nullptr, nullptr), 4);
  EXPECT_EQ(QXDeckLinkOpenOutput(nullptr), nullptr);
  QXDeckLinkCloseOutput(out);
  QXDeckLinkCloseOutput(nullptr);
  QXDeckLinkReleaseDevice(device);
}

TEST_F(BridgeTest, PlaybackCompletesOnTimeLateDroppedAndFlushesAtStop) {
  QXDeckLinkDeviceRef device = firstDevice();
  QXDeckLinkOutputState* out = QXDeckLinkOpenOutput(device);
  ASSERT_TRUE(out);
  Completions done;
  int32_t rowBytes = 0;
  ASSERT_EQ(QXDeckLinkStartOutput(out, cc("hp50"), cc("2vuy"), 1280, 720, 4, &rowBytes, Completions::record, &done), 0);
  // Frame i covers 1000 units from 1000 * i at 50000 a second, so 0.02 s each. Three of the four
  // frames are queued; frame 3 is kept back to be scheduled late further down.
  for (int32_t i = 0; i < 3; ++i) {
    auto* bytes = static_cast<uint8_t*>(QXDeckLinkFrameBytes(out, i));
    ASSERT_TRUE(bytes);
    std::memset(bytes, 0x10 * (i + 1), size_t(rowBytes) * 720);
    // Writing is ended before the frame is scheduled; each pointer from QXDeckLinkFrameBytes is
    // paired with this call.
    QXDeckLinkEndFrameAccess(out, i);
    EXPECT_EQ(QXDeckLinkScheduleFrame(out, i, 1000 * i, 1000, 50000), 0);
  }
  ASSERT_EQ(QXDeckLinkStartPlayback(out, 0, 50000), 0);
  // 0.02 s is 1000 units of stream time, exactly the end of frame 0, so that one completes and the
  // others don't.
  sim().advance(0.02);
  EXPECT_EQ(done.seen, (std::vector<std::pair<int32_t, int32_t>>{{0, 0}}));
  int64_t time = 0;
  ASSERT_TRUE(QXDeckLinkStreamTime(out, 50000, &time));
  EXPECT_EQ(time, 1000);

  sim().advance(0.01);                                               // stream time 0.03 s: frame 1 is on screen
  EXPECT_EQ(QXDeckLinkScheduleFrame(out, 0, 0, 1000, 50000), 0);     // its time is over: dropped
  EXPECT_EQ(QXDeckLinkScheduleFrame(out, 3, 1000, 1000, 50000), 0);  // began before: late
  sim().advance(0.01);
  // The dropped frame 0 is reported first, because its time had passed when it was scheduled. At
  // 0.04 s the stream reaches 2000, where frames 1 and 3 both end, the first on time and the other
  // late.
  EXPECT_EQ(done.seen, (std::vector<std::pair<int32_t, int32_t>>{{0, 0}, {0, 2}, {1, 0}, {3, 1}}));

  // Frame 2 is still queued: stopping flushes it, and nothing reaches the caller after stop.
  QXDeckLinkStopOutput(out);
  EXPECT_EQ(sim().count(0, "flushed"), 1);
  EXPECT_EQ(done.seen.size(), 4u);
  // A full second goes by to give a stray completion the chance to show itself.
  sim().advance(1);
  EXPECT_EQ(done.seen.size(), 4u);
  EXPECT_FALSE(QXDeckLinkStreamTime(out, 50000, &time));

  // A stopped output starts again.
  ASSERT_EQ(QXDeckLinkStartOutput(out, cc("hp50"), cc("2vuy"), 1280, 720, 2, &rowBytes, Completions::record, &done), 0);
  QXDeckLinkCloseOutput(out);
  QXDeckLinkReleaseDevice(device);
}

TEST_F(BridgeTest, CompletionResultsFromTheScenario) {
  struct Case {
    std::string faults;
    std::vector<std::pair<int32_t, int32_t>> seen;
  };
  // One frame is in play, so the 1 in the late and dropped lists means the first frame, whose
  // index is 0. A driver result of 3 is passed on, while 7, which the bridge doesn't know, is
  // reported as 0.
  const Case cases[] = {
      {R"({"late": [1]})", {{0, 1}}},
      {R"({"dropped": [1]})", {{0, 2}}},
      {R"({"completionResult": 7})", {{0, 0}}},
      {R"({"completionResult": 3})", {{0, 3}}},
      {R"({"unknownFrameCompletion": true})", {{0, 0}}},  // the stranger reaches nobody
      {R"({"lateCompletionAfterStop": true})", {{0, 0}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.faults);
    loadWithFaults(c.faults);
    QXDeckLinkDeviceRef device = firstDevice();
    QXDeckLinkOutputState* out = QXDeckLinkOpenOutput(device);
    Completions done;
    ASSERT_EQ(QXDeckLinkStartOutput(out, cc("hp50"), cc("2vuy"), 1280, 720, 1, nullptr, Completions::record, &done), 0);
    ASSERT_EQ(QXDeckLinkScheduleFrame(out, 0, 0, 1000, 50000), 0);
    ASSERT_EQ(QXDeckLinkStartPlayback(out, 0, 50000), 0);
    sim().advance(0.02);
    // The output is stopped before the results are compared, so that a completion sent during or
    // after the stop would be caught too.
    QXDeckLinkStopOutput(out);
    EXPECT_EQ(done.seen, c.seen);
    QXDeckLinkCloseOutput(out);
    QXDeckLinkReleaseDevice(device);
  }
  // The simulator still holds the last case of the table, so lateCompletionAfterStop has to stay
  // last. The count proves that the driver did call after the stop, and that the bridge kept the
  // call from the caller.
  EXPECT_EQ(sim().count(0, "lateCallbacks"), 1);
}

TEST_F(BridgeTest, WhoMayUseADevice) {
  QXDeckLinkDeviceRef device = firstDevice();
  QXDeckLinkOutputState* first = QXDeckLinkOpenOutput(device);
  QXDeckLinkOutputState* second = QXDeckLinkOpenOutput(device);
  ASSERT_EQ(QXDeckLinkStartOutput(first, cc("hp50"), cc("2vuy"), 1280, 720, 2, nullptr, nullptr, nullptr), 0);
  // Opening the same device twice works; the conflict appears at the start, as access denied.
  EXPECT_EQ(QXDeckLinkStartOutput(second, cc("hp50"), cc("2vuy"), 1280, 720, 2, nullptr, nullptr, nullptr), 1);
  QXDeckLinkDeviceInfo info;
  QXDeckLinkDescribeDevice(device, &info);
  // 2 stands for a running output alone; the loop cable test expects 3 with the input running too,
  // and a free device reads 0.
  EXPECT_EQ(info.busy, 2);
  QXDeckLinkCloseOutput(first);
  // Once the first output is closed, the one that was refused can start without being opened
  // again.
  EXPECT_EQ(QXDeckLinkStartOutput(second, cc("hp50"), cc("2vuy"), 1280, 720, 2, nullptr, nullptr, nullptr), 0);
  QXDeckLinkCloseOutput(second);
  QXDeckLinkReleaseDevice(device);

  // A half-duplex sub-device takes a signal in or sends, not both at once.
  sim().load(scenarioWith({testDevice(R"({"duplex": "dxha"})")}));
  device = firstDevice();
  QXDeckLinkOutputState* out = QXDeckLinkOpenOutput(device);
  QXDeckLinkInputState* in = QXDeckLinkOpenInput(device);
  ASSERT_EQ(QXDeckLinkStartOutput(out, cc("hp50"), cc("2vuy"), 1280, 720, 2, nullptr, nullptr, nullptr), 0);
  // The input is refused while the output runs. Stopping the output is enough to free the
  // sub-device, without closing it.
  EXPECT_EQ(QXDeckLinkStartInput(in, cc("hp50"), cc("2vuy"), true, nullptr, nullptr, nullptr), 1);
  QXDeckLinkStopOutput(out);
  EXPECT_EQ(QXDeckLinkStartInput(in, cc("hp50"), cc("2vuy"), true, nullptr, nullptr, nullptr), 0);
  QXDeckLinkCloseInput(in);
  QXDeckLinkCloseOutput(out);
  QXDeckLinkReleaseDevice(device);
}

// ---- Capture ----

struct Captured {
  // Set by the test before the input starts, because the change callback needs it to restart the
  // input.
  QXDeckLinkInputState* state = nullptr;
  std::vector<QXDeckLinkSignalInfo> signals;
  std::vector<QXDeckLinkFrameInfo> frames;
  // The first 16 bytes of the latest frame that had data; each such frame overwrites them.
  std::vector<uint8_t> firstBytes;
  std::vector<int32_t> restarts;
  uint32_t restartFormat = 0;  // 0: don't restart from the callback

  // The restart is made from inside the bridge's own callback, so the bridge must allow being
  // called back into at that point. The result is kept for the test to check.
  static void changed(void* user, const QXDeckLinkSignalInfo* info) {
    auto* me = static_cast<Captured*>(user);
    me->signals.push_back(*info);
    if (me->restartFormat) me->restarts.push_back(QXDeckLinkRestartInput(me->state, info->mode, me->restartFormat));
  }
  static void arrived(void* user, const QXDeckLinkFrameInfo* info) {
    auto* me = static_cast<Captured*>(user);
    // The pointer is cleared in the kept copy, so that no test reads the frame's memory after the
    // callback has returned; the bytes of interest are copied first.
    QXDeckLinkFrameInfo copy = *info;
    if (info->data) me->firstBytes.assign(info->data, info->data + 16);
    copy.data = nullptr;
    me->frames.push_back(copy);
  }
};

TEST_F(BridgeTest, CaptureFollowsAFormatChange) {
  sim().load(scenarioWith({testDevice(R"({"generator": {"mode": "Hp25", "fill": 7}})")}));
  QXDeckLinkDeviceRef device = firstDevice();
  Captured seen;
  seen.state = QXDeckLinkOpenInput(device);
  seen.restartFormat = cc("2vuy");
  // The input starts in Hp59 while the generator sends Hp25, so the first thing to arrive must be
  // a signal change.
  ASSERT_EQ(QXDeckLinkStartInput(seen.state, cc("Hp59"), cc("2vuy"), true, Captured::changed, Captured::arrived, &seen),
            0);
  sim().advance(0.02);
  ASSERT_EQ(seen.signals.size(), 1u);
  EXPECT_EQ(seen.signals[0].mode, cc("Hp25"));
  EXPECT_EQ(seen.signals[0].width, 1920);
  EXPECT_EQ(seen.signals[0].height, 1080);
  EXPECT_EQ(seen.signals[0].frameDuration, 1000);
  EXPECT_EQ(seen.signals[0].timeScale, 25000);
  EXPECT_EQ(seen.signals[0].detectedFlags, 0u);
  // The restart from the callback succeeded, and no frame was handed on in the mode that didn't
  // fit.
  EXPECT_EQ(seen.restarts, std::vector<int32_t>{0});
  EXPECT_TRUE(seen.frames.empty());

  sim().advance(0.08);  // two frames of 1080p25 after the restart
  ASSERT_EQ(seen.frames.size(), 2u);
  EXPECT_EQ(seen.frames[0].width, 1920);
  // 1920 pixels at 2 bytes each.
  EXPECT_EQ(seen.frames[0].rowBytes, 3840);
  EXPECT_EQ(seen.frames[0].pixelFormat, cc("2vuy"));
  EXPECT_FALSE(seen.frames[0].noSignal);
  EXPECT_EQ(seen.firstBytes, std::vector<uint8_t>(16, 7));

  QXDeckLinkStopInput(seen.state);
  // Long enough for five more frames at 25 a second, had the input kept running.
  sim().advance(0.2);
  EXPECT_EQ(seen.frames.size(), 2u) << "nothing after stop";
  QXDeckLinkCloseInput(seen.state);
  QXDeckLinkReleaseDevice(device);
}

TEST_F(BridgeTest, CaptureWithoutASourceOrWithoutDetection) {
  // No source: frames flagged so, without bytes.
  sim().load(scenarioWith({testDevice()}));
  QXDeckLinkDeviceRef device = firstDevice();
  Captured none;
  none.state = QXDeckLinkOpenInput(device);
  ASSERT_EQ(QXDeckLinkStartInput(none.state, cc("Hp50"), cc("BGRA"), true, Captured::changed, Captured::arrived, &none),
            0);
  // 0.05 s at 50 frames a second is two and a half frame times, so two frames arrive.
  sim().advance(0.05);
  ASSERT_EQ(none.frames.size(), 2u);
  EXPECT_TRUE(none.frames[0].noSignal);
  EXPECT_TRUE(none.firstBytes.empty());
  // Closed without a stop first, and before the same device is opened for the second half.
  QXDeckLinkCloseInput(none.state);

  // Another mode without format detection: the card can't lock and says nothing.
  sim().setGenerator(0, "Hp25", "2vuy", false);
  Captured blind;
  blind.state = QXDeckLinkOpenInput(device);
  ASSERT_EQ(
      QXDeckLinkStartInput(blind.state, cc("Hp50"), cc("2vuy"), false, Captured::changed, Captured::arrived, &blind),
      0);
  // Time for two frames of the 25 a second source, so the empty lists below aren't just a matter
  // of looking too early.
  sim().advance(0.1);
  EXPECT_TRUE(blind.signals.empty());
  EXPECT_TRUE(blind.frames.empty());
  QXDeckLinkCloseInput(blind.state);
  QXDeckLinkReleaseDevice(device);
}

TEST_F(BridgeTest, CapturedRowsMustBeWholeTexels) {
  // A 2vuy texel is 4 bytes and holds two pixels. A 1280 pixel line is 2560 bytes: padding of 2
  // makes 2562, which ends inside a texel, and padding of 4 makes 2564, which is 641 whole ones.
  for (int padding : {2, 4}) {
    SCOPED_TRACE(padding);
    sim().load(scenarioWith(
        {testDevice(R"({"generator": {"mode": "hp50"}, "input": {"rowPadding": )" + std::to_string(padding) + "}}")}));
    QXDeckLinkDeviceRef device = firstDevice();
    Captured seen;
    seen.state = QXDeckLinkOpenInput(device);
    ASSERT_EQ(
        QXDeckLinkStartInput(seen.state, cc("hp50"), cc("2vuy"), true, Captured::changed, Captured::arrived, &seen), 0);
    sim().advance(0.02);
    // The driver delivered a frame in both cases, so an empty list below means that the bridge
    // turned it away.
    EXPECT_EQ(sim().count(0, "captured"), 1);
    if (padding == 2) {
      EXPECT_TRUE(seen.frames.empty()) << "2562 bytes a line is refused";
    } else {
      ASSERT_EQ(seen.frames.size(), 1u);
      EXPECT_EQ(seen.frames[0].rowBytes, 2564);
    }
    QXDeckLinkCloseInput(seen.state);
    QXDeckLinkReleaseDevice(device);
  }
}

TEST_F(BridgeTest, CaptureStartAndRestartResults) {
  struct Case {
    std::string faults;
    int32_t start;
  };
  // The codes are those of a failed output start. In the last two cases the input was already
  // enabled when the streams failed to start, so it has to be disabled again.
  const Case starts[] = {
      {R"({"enableInput": "accessDenied"})", 1},
      {R"({"enableInput": "invalidArg"})", 2},
      {R"({"startStreams": "noInterface"})", 3},
      {R"({"startStreams": "fail"})", 4},
  };
  for (const auto& c : starts) {
    SCOPED_TRACE(c.faults);
    loadWithFaults(c.faults);
    QXDeckLinkDeviceRef device = firstDevice();
    Captured seen;
    seen.state = QXDeckLinkOpenInput(device);
    EXPECT_EQ(
        QXDeckLinkStartInput(seen.state, cc("Hp50"), cc("2vuy"), true, Captured::changed, Captured::arrived, &seen),
        c.start);
    QXDeckLinkDeviceInfo info;
    QXDeckLinkDescribeDevice(device, &info);
    EXPECT_EQ(info.busy, 0) << "the input is disabled again";
    // A restart needs a running input; after a failed start it is refused.
    EXPECT_EQ(QXDeckLinkRestartInput(seen.state, cc("Hp50"), cc("2vuy")), 4);
    QXDeckLinkCloseInput(seen.state);
    QXDeckLinkReleaseDevice(device);
  }

  // An RGB signal: restarting in BGRA fails, in 4:2:2 works; the streams run again either way.
  sim().load(scenarioWith({testDevice(R"({"generator": {"mode": "Hp25", "rgb": true},
                                         "faults": {"restartFails": "bgra"}})")}));
  QXDeckLinkDeviceRef device = firstDevice();
  Captured seen;
  seen.state = QXDeckLinkOpenInput(device);
  seen.restartFormat = cc("BGRA");
  ASSERT_EQ(QXDeckLinkStartInput(seen.state, cc("Hp50"), cc("2vuy"), true, Captured::changed, Captured::arrived, &seen),
            0);
  sim().advance(0.02);
  ASSERT_EQ(seen.signals.size(), 1u);
  // The Hp25 signal of the earlier test had no flags set; the RGB one sets this bit, which is
  // tested alone so that other flags don't matter.
  EXPECT_EQ(seen.signals[0].detectedFlags & 2u, 2u);
  // The failed restart is reported as 2 to the callback that asked for it.
  EXPECT_EQ(seen.restarts, std::vector<int32_t>{2});
  // The input still counts as running after the failed restart, so another one can follow, this
  // time from outside the callback. One frame time of 0.04 s then brings one frame.
  EXPECT_EQ(QXDeckLinkRestartInput(seen.state, cc("Hp25"), cc("2vuy")), 0);
  sim().advance(0.04);
  EXPECT_EQ(seen.frames.size(), 1u);
  QXDeckLinkCloseInput(seen.state);
  QXDeckLinkReleaseDevice(device);
}

TEST_F(BridgeTest, LoopCableCarriesWhatTheOutputShows) {
  sim().loadExample("duo-2.json");
  QXDeckLinkDeviceRef device = firstDevice();
  QXDeckLinkOutputState* out = QXDeckLinkOpenOutput(device);
  Captured seen;
  seen.state = QXDeckLinkOpenInput(device);
  int32_t rowBytes = 0;
  // The completion callback and its user pointer may be null when nobody wants the results.
  ASSERT_EQ(QXDeckLinkStartOutput(out, cc("hp50"), cc("2vuy"), 1280, 720, 3, &rowBytes, nullptr, nullptr), 0);
  for (int32_t i = 0; i < 3; ++i) {
    // Each frame gets a fill of its own, 0x40 to 0x42, so the captured bytes tell which one was on
    // the output.
    std::memset(QXDeckLinkFrameBytes(out, i), 0x40 + i, size_t(rowBytes) * 720);
    QXDeckLinkEndFrameAccess(out, i);
    ASSERT_EQ(QXDeckLinkScheduleFrame(out, i, 1000 * i, 1000, 50000), 0);
  }
  ASSERT_EQ(QXDeckLinkStartInput(seen.state, cc("hp50"), cc("2vuy"), true, Captured::changed, Captured::arrived, &seen),
            0);
  // The input runs before playback starts. Frames are queued but none is shown, so the cable
  // carries no signal yet.
  sim().advance(0.02);
  EXPECT_TRUE(seen.frames.at(0).noSignal) << "nothing plays yet";
  ASSERT_EQ(QXDeckLinkStartPlayback(out, 0, 50000), 0);
  sim().advance(0.02);
  ASSERT_EQ(seen.frames.size(), 2u);
  EXPECT_FALSE(seen.frames[1].noSignal);
  // Frame 0 is on the output during the first 0.02 s of playback, hence 0x40 and not the fill of a
  // later frame.
  EXPECT_EQ(seen.firstBytes, std::vector<uint8_t>(16, 0x40));
  QXDeckLinkDeviceInfo info;
  QXDeckLinkDescribeDevice(device, &info);
  // Output and input run on the same full-duplex sub-device, so both show in the value.
  EXPECT_EQ(info.busy, 3);
  QXDeckLinkCloseOutput(out);
  QXDeckLinkCloseInput(seen.state);
  QXDeckLinkReleaseDevice(device);
}

}  // namespace
}  // namespace tarvel::testing
