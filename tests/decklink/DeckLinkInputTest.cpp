// SDI input against the simulated driver's signal generators: the mode it starts in, the texts
// while it waits, has no signal, follows a format change or gets a picture it can't show, the
// pictures it hands to the render thread, and stopping.

#include <gtest/gtest.h>

#include "DeckLinkFixture.hpp"
#include "Scenarios.hpp"
#include "SimDriver.hpp"
#include "decklink/DeckLinkInput.hpp"
#include "decklink/DeckLinkSupport.hpp"

namespace tarvel::testing {
namespace {

SimDriver& sim() {
  return SimDriver::get();
}

// One input over a one-device scenario, with the GPU current on the test thread and a clock the
// test moves (the driver's time moves apart from it, with advance()).
class InputTest : public ::testing::Test {
 protected:
  void TearDown() override {
    if (input) input->stop();
    input.reset();
    if (gpuTaken) {
      testGPU()->finishFrame();
      testGPU()->releaseCurrent();
    }
  }
  void start(const std::string& scenario, std::optional<int64_t> port = std::nullopt) {
    sim().load(scenario);
    support = DeckLinkSupport::make([] { return DeckLinkLibrary::load(); }, [] { return 0.0; });
    input = DeckLinkInput::make(sdiInput("cam", std::nullopt, port), *testGPU(), support, clock.function());
    input->settle();
  }
  // Driver time moves by `seconds`, and so does the input's clock.
  void advance(double seconds) {
    sim().advance(seconds);
    clock.advance(seconds);
  }
  GPUTextureRef picture() {
    if (!gpuTaken) gpuTaken = testGPU()->makeCurrent();
    return input->texture();
  }

  TestClock clock;
  std::shared_ptr<DeckLinkSupport> support;
  std::shared_ptr<DeckLinkInput> input;
  bool gpuTaken = false;
};

TEST_F(InputTest, StartsInThePreferredModeOrTheFirstItTakes) {
  struct Case {
    std::string modes;
    std::string detail;
    std::string driver = SimDriver::libraryPath();
  };
  const Case cases[] = {
      {R"("all")", "Waiting for 1080p59.94 on SDI 1: this DeckLink can’t detect the format"},
      {R"(["hp50", "Hp25"])", "Waiting for 1080p25 on SDI 1: this DeckLink can’t detect the format"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.modes);
    start(scenarioWith({testDevice(R"({"formatDetection": false, "input": {"modes": )" + c.modes + "}}")}));
    EXPECT_EQ(input->detail(), c.detail);
    input->stop();
  }
  // A device that takes none of the table's modes still tries 1080p59.94, which it refuses.
  start(scenarioWith({testDevice(R"({"formatDetection": false, "input": {"modes": []}})")}));
  EXPECT_EQ(input->detail(), "SDI 1 (Test (1)) didn’t start capturing.");
}

TEST_F(InputTest, WaitsForTheExpectedSignalThenShowsItsPictures) {
  start(scenarioWith(
      {testDevice(R"({"formatDetection": false, "generator": {"mode": "Hp59", "pixelFormat": "2vuy"}})")}));
  EXPECT_EQ(input->detail(), "Waiting for 1080p59.94 on SDI 1: this DeckLink can’t detect the format");
  EXPECT_EQ(picture(), nullptr);
  advance(0.02);
  EXPECT_GE(input->framesReceived(), 1);
  EXPECT_EQ(input->detail(), std::nullopt);
  GPUTextureRef first = picture();
  ASSERT_TRUE(first);
  EXPECT_EQ(first->width(), 1920);
  EXPECT_EQ(first->height(), 1080);
  // The same picture is handed out once; three pictures in turn keep the last two slots.
  EXPECT_EQ(picture(), first);
  EXPECT_EQ(input->handedOut().size(), 1u);
  std::vector<int> slots;
  for (int i = 0; i < 3; ++i) {
    advance(0.017);
    ASSERT_TRUE(picture());
  }
  std::vector<int> handed = input->handedOut();
  ASSERT_EQ(handed.size(), 2u);
  EXPECT_NE(handed[0], handed[1]);

  // A picture 1 s old or older is no longer shown.
  clock.advance(1.0);
  EXPECT_EQ(picture(), nullptr);
  EXPECT_EQ(input->detail(), "SDI 1 stopped sending");
}

TEST_F(InputTest, NoSignalIsToldForASecondAndClearsWithPictures) {
  start(scenarioWith({testDevice(R"({"generator": {"mode": null}})")}));
  EXPECT_EQ(input->detail(), "Waiting for a picture on SDI 1…");
  advance(0.05);
  EXPECT_GE(sim().count(0, "noSignal"), 1);
  EXPECT_EQ(input->detail(), "No signal on SDI 1");
  EXPECT_EQ(picture(), nullptr);
  // The frames came as the driver's time moved; the input's clock was still at the start then.
  clock.advance(0.9);
  EXPECT_EQ(input->detail(), "No signal on SDI 1");
  clock.advance(0.1);
  EXPECT_EQ(input->detail(), "Waiting for a picture on SDI 1…");
  sim().setGenerator(0, "Hp59", "2vuy", false);
  advance(0.02);
  EXPECT_EQ(input->detail(), std::nullopt);
  EXPECT_TRUE(picture());
}

TEST_F(InputTest, FollowsFormatChanges) {
  struct Case {
    std::string name;
    std::string generator;
    std::string faults;
    std::optional<std::string> detail;  // once the change has been followed
    int64_t restarts;
  };
  const Case cases[] = {
      {"rgb in BGRA", R"({"mode": "Hp25", "pixelFormat": "BGRA", "rgb": true})", "{}", std::nullopt, 1},
      {"rgb falls back to 4:2:2", R"({"mode": "Hp25", "pixelFormat": "2vuy", "rgb": true})",
       R"({"restartFails": "bgra"})", std::nullopt, 2},
      {"neither", R"({"mode": "Hp25", "pixelFormat": "2vuy", "rgb": true})", R"({"restartFails": "all"})",
       "SDI 1 has 1080p25, which this DeckLink can’t take in", 2},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Json device = testDevice();
    device["generator"] = Json::parse(c.generator);
    device["faults"] = Json::parse(c.faults);
    start(scenarioWith({device}));
    advance(0.02);
    EXPECT_EQ(input->formatChanges(), 1);
    EXPECT_EQ(sim().count(0, "restarts"), c.restarts);
    advance(0.08);
    EXPECT_EQ(input->detail(), c.detail);
    EXPECT_EQ(picture() != nullptr, !c.detail.has_value());
    input->stop();
  }
}

TEST_F(InputTest, AChangeIsToldForThreeSecondsUntilAPictureComes) {
  // An interlaced signal that the input never locks to after the change: its restart is refused
  // by nothing, but the generator stops before any picture.
  start(scenarioWith({testDevice(R"({"generator": {"mode": "Hi50", "pixelFormat": "2vuy"}})")}));
  advance(0.02);
  sim().setGenerator(0, nullptr, "2vuy", false);
  EXPECT_EQ(input->detail(), "The signal on SDI 1 changed to 1080i50…");
  clock.advance(2.9);
  EXPECT_EQ(input->detail(), "The signal on SDI 1 changed to 1080i50…");
  clock.advance(0.2);
  EXPECT_EQ(input->detail(), "Waiting for a picture on SDI 1…");
}

TEST_F(InputTest, APictureItCantShowIsSaid) {
  start(scenarioWith({testDevice(R"({"generator": {"mode": "Hp59", "pixelFormat": "v210"}})")}));
  advance(0.05);
  EXPECT_EQ(input->detail(), "SDI 1 sends a picture Tarvel Display can’t show");
  EXPECT_EQ(picture(), nullptr);
}

TEST_F(InputTest, TextsWhileItCantCapture) {
  struct Case {
    std::string name;
    std::string scenario;
    std::string detail;
    std::string driver = SimDriver::libraryPath();
  };
  const Case cases[] = {
      {"busy", scenarioWith({testDevice(R"({"faults": {"enableInput": "accessDenied"}})")}),
       "SDI 1 is busy: another app (or an output here) is using Test (1)."},
      {"fails", scenarioWith({testDevice(R"({"faults": {"enableInput": "fail"}})")}),
       "SDI 1 (Test (1)) didn’t start capturing."},
      {"no driver", "{}", "Blackmagic’s Desktop Video isn’t installed", SimDriver::missingPath()},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    OtherDriver driver(c.driver);
    start(c.scenario);
    EXPECT_EQ(input->detail(), c.detail);
    input->stop();
    EXPECT_EQ(input->detail(), "Stopped");
  }
}

TEST_F(InputTest, StoppingEndsTheRetries) {
  start(scenarioWith({testDevice(R"({"captures": false, "input": null})")}), 1);
  std::optional<std::string> waiting = input->detail();
  ASSERT_TRUE(waiting);
  EXPECT_NE(*waiting, "Starting…");
  input->stop();
  input->settle();
  EXPECT_EQ(input->detail(), "Stopped");
}

}  // namespace
}  // namespace tarvel::testing
