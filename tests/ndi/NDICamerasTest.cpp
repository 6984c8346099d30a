// NDI cameras in a show: an engine over the simulated runtime shows NDI inputs of any size through
// the real compositor, counts each as one picture of the size it receives in the layout's budget,
// and puts the input whose pictures grow past what is left out of the frame, never one already
// drawn.
#include <gtest/gtest.h>

#include "../engine/EngineFixture.hpp"
#include "../render/GLFixture.hpp"
#include "NDISimFixture.hpp"
#include "ndi/NDISupport.hpp"

namespace tarvel::nditest {
namespace {

using enginetest::canvas;
using enginetest::TempFolder;

ScreenInput camera(std::string id, std::string source) {
  ScreenInput input;
  input.id = id;
  input.name = id;
  input.device = {ScreenDevice::Kind::ndi, "SIMHOST (" + source + ")", std::nullopt};
  return input;
}

ScreenLayer inputLayer(std::string input, std::string onCanvas) {
  ScreenLayer layer;
  layer.id = input;
  layer.canvas = std::move(onCanvas);
  layer.media.kind = ScreenMedia::Kind::input;
  layer.media.input = std::move(input);
  layer.fit = ScreenFit::stretch;
  return layer;
}

// A solid BGRX picture.
std::vector<uint8_t> solid(int width, int height, gltest::BGRA colour) {
  std::vector<uint8_t> bytes(size_t(width) * size_t(height) * 4);
  for (size_t i = 0; i < bytes.size(); i += 4) {
    bytes[i] = uint8_t(colour[0]);
    bytes[i + 1] = uint8_t(colour[1]);
    bytes[i + 2] = uint8_t(colour[2]);
    bytes[i + 3] = 255;
  }
  return bytes;
}

class NDICamerasTest : public SimTest {
 protected:
  void SetUp() override {
    SimTest::SetUp();
    support = std::make_shared<NDISupport>([] { return NDIRuntime::load({{simPath(), "sim"}}); });
    backend = support->loaded().second;
    ASSERT_NE(backend, nullptr);
    DisplayEngine::Options options = enginetest::engineOptions(folder, false);
    options.inputs = std::make_shared<StandardLiveInputs>(support, nullptr);
    options.ndi = support;
    engine = DisplayEngine::make(options, enginetest::sharedGPU());
  }
  void TearDown() override {
    engine->stop();
    enginetest::settle(engine);
    engine.reset();
    SimTest::TearDown();
  }

  // Sends `picture` from `sender` and renders until `canvasID`'s centre shows `colour`.
  bool shows(NDISending& sender, const std::vector<uint8_t>& picture, int width, int height,
             const std::string& canvasID, gltest::BGRA colour) {
    QXNDIFrame frame{width, height, width * 4, QXNDIFormatBGRX, 30, 1, const_cast<uint8_t*>(picture.data())};
    gltest::BGRA seen{};
    const bool shown = eventually([&] {
      // A picture is shown while it is under a second old: send it again each try.
      sender.send(frame);
      sender.flush();
      RenderedFrame rendered = engine->renderOnce(1'700'000'000);
      auto drawn = rendered.canvases.find(canvasID);
      if (drawn == rendered.canvases.end()) return false;
      seen = gltest::pixelAt(drawn->second, drawn->second.width / 2, drawn->second.height / 2);
      return bool(gltest::nearPixel(seen, colour, 1));
    });
    if (!shown) ADD_FAILURE() << "last seen B " << seen[0] << " G " << seen[1] << " R " << seen[2];
    return shown;
  }

  TempFolder folder;
  std::shared_ptr<NDISupport> support;
  std::shared_ptr<NDIBackend> backend;
  std::shared_ptr<DisplayEngine> engine;
};

// 720p, 16:10 and 4K UHD sources are shown as they come, each within the budget.
TEST_F(NDICamerasTest, SourcesOfAnySizeAreShown) {
  ScreenLayout layout;
  layout.canvases = {canvas("wall", 16, 9, {0, 0, 0, 1})};
  layout.inputs = {camera("cam", "Cam")};
  engine->applyLayout(layout);
  ScreenLook look;
  look.source = ScreenSource::content;
  look.layers = {inputLayer("cam", "wall")};
  engine->applyLook(look);
  auto sender = backend->makeSender("Cam");

  struct Case {
    int width, height;
    gltest::BGRA colour;
  };
  const Case cases[] = {
      {1280, 720, {200, 40, 10, 255}}, {1920, 1200, {10, 180, 90, 255}}, {3840, 2160, {60, 70, 240, 255}}};
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.width) + "×" + std::to_string(c.height));
    EXPECT_TRUE(shows(*sender, solid(c.width, c.height, c.colour), c.width, c.height, "wall", c.colour));
    EXPECT_EQ(engine->health().pixelBudget, std::nullopt);
  }
}

// 249 canvases and an output at the floor leave room for two cameras at the floor and 1024 × 1024
// more. The first camera grows to 720p (it fits), then to 1080p: it goes past, the second camera
// (after it in the layout) stays on, and the same layout sent again keeps it so.
TEST_F(NDICamerasTest, AnInputWhoseSourceGrowsPastWhatIsLeftGoesPast) {
  constexpr int64_t kFloor = 512 * 512;
  ScreenLayout layout;
  layout.revision = 1;
  ScreenOutput wall = enginetest::output("wall");
  for (int i = 0; i < 249; ++i) {
    layout.canvases.push_back(canvas("c" + std::to_string(i), 8, 8, {0, 0, 0, 1}));
    wall.slices.push_back({"c" + std::to_string(i), std::nullopt, std::nullopt, ScreenFit::fit});
  }
  layout.outputs = {wall};
  layout.inputs = {camera("first", "First"), camera("second", "Second")};
  engine->applyLayout(layout);
  ScreenLook look;
  look.source = ScreenSource::content;
  look.layers = {inputLayer("first", "c0"), inputLayer("second", "c1")};
  engine->applyLook(look);
  auto first = backend->makeSender("First");
  auto second = backend->makeSender("Second");
  ASSERT_TRUE(eventually([&] { return sim().get("receivers") == 2; }));

  const gltest::BGRA blue{200, 0, 0, 255}, green{0, 200, 0, 255}, red{0, 0, 200, 255};
  ASSERT_TRUE(shows(*second, solid(64, 36, green), 64, 36, "c1", green));
  ASSERT_TRUE(shows(*first, solid(1280, 720, blue), 1280, 720, "c0", blue));
  EXPECT_EQ(engine->health().pixelBudget, std::nullopt);

  const std::vector<uint8_t> grown = solid(1920, 1080, red);
  QXNDIFrame frame{1920, 1080, 1920 * 4, QXNDIFormatBGRX, 30, 1, const_cast<uint8_t*>(grown.data())};
  const std::string past = "This layout asks for " + std::to_string(250 * kFloor + kFloor + 1920 * 1080) +
                           " pixels of canvases, outputs and inputs (each at least 512×512, an NDI® input as large "
                           "as the pictures it receives); Tarvel Display draws at most 67108864, so 1 input past "
                           "that isn’t drawn.";
  ASSERT_TRUE(eventually([&] {
    first->send(frame);
    first->flush();
    engine->renderOnce(1'700'000'000);
    return engine->health().pixelBudget == past;
  })) << engine->health().pixelBudget.value_or("(within the budget)");
  // The first camera is shut; the second goes on being shown.
  EXPECT_TRUE(eventually([&] { return sim().get("receivers") == 1; }));
  const gltest::BGRA bright{0, 250, 250, 255};
  EXPECT_TRUE(shows(*second, solid(64, 36, bright), 64, 36, "c1", bright));

  layout.revision = 2;
  engine->applyLayout(layout);
  EXPECT_EQ(engine->health().pixelBudget, past);
  const gltest::BGRA again{90, 90, 0, 255};
  EXPECT_TRUE(shows(*second, solid(64, 36, again), 64, 36, "c1", again));
  EXPECT_EQ(sim().get("receivers"), 1);
}

}  // namespace
}  // namespace tarvel::nditest
