// SDI loopback through a running engine: an SDI output of the Duo shows a solid colour, its loop
// cable brings it back into the same card's input, and that input, shown full-frame on an offscreen
// output, is sampled back as the same colour within 4:2:2 and Rec. 709 rounding. The output's
// health tells what it sends and its rate. The driver's time moves only as the test steps it.

#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>

#include "DeckLinkFixture.hpp"
#include "SimDriver.hpp"
#include "decklink/DeckLinkOutput.hpp"
#include "decklink/DeckLinkSupport.hpp"
#include "engine/DisplayEngine.hpp"
#include "model/Json.hpp"
#include "model/ScreenLook.hpp"
#include "runtime/Clock.hpp"
#include "runtime/SerialQueue.hpp"

namespace tarvel::testing {
namespace {

SimDriver& sim() {
  return SimDriver::get();
}

const char* kLayout = R"json({
  "version": 1, "revision": 1,
  "canvases": [
    {"id": "wall", "name": "Wall", "size": {"width": 1280, "height": 720},
     "background": {"r": 0, "g": 0, "b": 0, "a": 1}},
    {"id": "monitor", "name": "Monitor", "size": {"width": 64, "height": 36},
     "background": {"r": 0, "g": 0, "b": 0, "a": 1}}
  ],
  "outputs": [
    {"id": "sdi", "device": {"kind": "deckLink", "name": "DeckLink Duo 2 (1)"},
     "size": {"width": 1280, "height": 720}, "frameRate": 50, "slices": [{"canvas": "wall"}]},
    {"id": "monitor", "device": {"kind": "preview"}, "size": {"width": 64, "height": 36}, "frameRate": 50,
     "slices": [{"canvas": "monitor"}]}
  ],
  "inputs": [{"id": "cam", "device": {"kind": "deckLink", "name": "DeckLink Duo 2 (1)", "port": 1}}]
})json";

const char* kLook = R"json({
  "source": "content", "name": "Loop", "fade": 0,
  "layers": [
    {"id": "colour", "canvas": "wall", "media": {"kind": "color", "color": {"r": 0.8, "g": 0.4, "b": 0.2, "a": 1}}},
    {"id": "camera", "canvas": "monitor", "fit": "fill", "media": {"kind": "input", "input": "cam"}}
  ]
})json";

TEST(DeckLinkLoopbackTest, ASolidColourComesBackThroughTheCable) {
  sim().loadExample("duo-2.json");
  auto support = DeckLinkSupport::make([] { return DeckLinkLibrary::load(); }, [] { return sim().time(); });
  const std::string folder =
      (std::filesystem::temp_directory_path() / "tarvel-decklink-loop").string() + std::to_string(::getpid());
  auto clock = std::make_shared<ManualClock>();
  DisplayEngine::Options options;
  options.mediaFolder = folder + "/Media";
  options.clock = clock;
  options.autoPrune = false;
  options.outputs = std::make_shared<StandardOutputFactory>(true, false, nullptr, support);
  options.inputs = std::make_shared<StandardLiveInputs>(nullptr, support, [] { return sim().time(); });
  options.deckLink = support;
  auto engine = DisplayEngine::make(options, testGPU());
  auto layout = ScreenLayout::decode(Json::parse(kLayout));
  auto look = ScreenLook::decode(Json::parse(kLook));
  ASSERT_TRUE(layout && look);
  engine->applyLayout(*layout);
  engine->applyLook(*look);
  engine->setSamplePoints({{"middle", "monitor", 32, 18, 4}});
  EXPECT_EQ(support->outputs().size(), 1u) << "the engine tells the support its layout";
  EXPECT_EQ(support->report(false).devices.at(0).usedBy, (std::vector<std::string>{"sdi", "cam"}));
  auto sdi = std::dynamic_pointer_cast<DeckLinkOutput>(engine->sinks().at("sdi"));
  ASSERT_TRUE(sdi);
  sdi->settle();
  engine->start();

  // Step the driver and the engine one frame time at a time until the colour is back.
  std::optional<ScreenColor> seen;
  auto close = [](const ScreenColor& c) {
    return std::abs(c.r - 0.8) <= 3 / 255.0 && std::abs(c.g - 0.4) <= 3 / 255.0 && std::abs(c.b - 0.2) <= 3 / 255.0;
  };
  // Past 1.2 s of driver time, the output's measured rate has a whole window.
  for (int step = 0; step < 400 && !(seen && close(*seen) && step > 60); ++step) {
    sim().advance(0.02);
    clock->advance(0.02);
    engine->wake();
    engine->renderQueue().sync([] {});
    for (const ScreenSample& sample : engine->samples())
      if (sample.id == "middle") seen = sample.color;
  }
  ASSERT_TRUE(seen);
  EXPECT_NEAR(seen->r, 0.8, 3 / 255.0);
  EXPECT_NEAR(seen->g, 0.4, 3 / 255.0);
  EXPECT_NEAR(seen->b, 0.2, 3 / 255.0);

  DisplayHealth health = engine->health();
  ASSERT_EQ(health.outputs.size(), 2u);
  EXPECT_EQ(health.outputs[0].state, DisplayHealth::Output::State::running);
  EXPECT_EQ(health.outputs[0].detail,
            "Sending 720p50 out of SDI 2 (DeckLink Duo 2 (1)). 0 late, 0 dropped. Desktop Video 15.3.1.");
  ASSERT_TRUE(health.outputs[0].fps);
  EXPECT_NEAR(*health.outputs[0].fps, 50, 1);
  EXPECT_EQ(sdi->schedule().unplaced, 0);

  engine->stop();
  engine->persistQueue().sync([] {});
  EXPECT_EQ(sdi->detail(), "Stopped");
  engine.reset();
  std::filesystem::remove_all(folder);
}

}  // namespace
}  // namespace tarvel::testing
