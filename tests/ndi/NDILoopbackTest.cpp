// NDI inside one process: an engine sends one output as an NDI source through the simulated
// runtime and shows an NDI input of that same source on an offscreen output; the colour comes back
// within the 4:2:2 rounding.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>

#include "../render/GLFixture.hpp"
#include "NDISimFixture.hpp"
#include "engine/DisplayEngine.hpp"
#include "model/Json.hpp"
#include "ndi/NDISupport.hpp"

namespace tarvel::nditest {
namespace {

// The two canvases are joined by nothing but NDI: “src” holds the colour and goes out through
// “send”, while “shown” starts black and is what “view” renders. The input names its source in
// full, host included, as the simulated runtime lists the output called “Loop”.
constexpr const char* kLayout = R"json({
  "version": 1, "revision": 1,
  "canvases": [
    {"id": "src", "size": {"width": 32, "height": 16}, "background": {"r": 0.8, "g": 0.3, "b": 0.1, "a": 1}},
    {"id": "shown", "size": {"width": 32, "height": 16}, "background": {"r": 0, "g": 0, "b": 0, "a": 1}}
  ],
  "outputs": [
    {"id": "send", "name": "Loop", "device": {"kind": "ndi", "name": "Loop"}, "size": {"width": 32, "height": 16},
     "frameRate": 30, "slices": [{"canvas": "src"}]},
    {"id": "view", "device": {"kind": "preview"}, "size": {"width": 32, "height": 16}, "frameRate": 30,
     "slices": [{"canvas": "shown"}]}
  ],
  "inputs": [{"id": "cam", "name": "Camera", "device": {"kind": "ndi", "name": "SIMHOST (Loop)"}}]
})json";

// The single layer puts the input “cam” on “shown”, which closes the loop back to the preview
// output.
constexpr const char* kLook = R"json({
  "source": "content", "name": "loop",
  "layers": [{"id": "in", "canvas": "shown", "media": {"kind": "input", "input": "cam"}}]
})json";

TEST(NDILoopback, AnOutputSeenThroughAnInputOfTheSameSource) {
  // The simulated runtime is shared by the whole process and no fixture resets it here, so sources
  // or settings left by an earlier test are cleared first.
  Sim::shared().reset();
  const std::filesystem::path media =
      std::filesystem::temp_directory_path() / ("tarvel-ndi-loop-" + std::to_string(::getpid()));
  // Outputs, inputs and the engine get the same support object, so the source that “send”
  // registers can be reported as ours below.
  auto support = std::make_shared<NDISupport>([] { return NDIRuntime::load({{simPath(), "sim"}}); });

  DisplayEngine::Options options;
  options.mediaFolder = media;
  options.autoPrune = false;
  options.outputs = std::make_shared<StandardOutputFactory>(true, false, support, nullptr);
  options.inputs = std::make_shared<StandardLiveInputs>(support, nullptr);
  options.ndi = support;
  auto gpu = std::make_shared<GPU>(GPUDevice{GPUDevice::Platform::surfaceless, {}});
  auto engine = DisplayEngine::make(options, gpu);

  auto layout = ScreenLayout::decode(*parseJson(kLayout));
  auto look = ScreenLook::decode(*parseJson(kLook));
  ASSERT_TRUE(layout && look);
  engine->applyLayout(*layout);
  engine->applyLook(*look);
  engine->start();

  // Alpha is 1, so premultiplying changes nothing: about B 26, G 77, R 204, A 255.
  const gltest::BGRA expected = gltest::premultipliedPixel(0.8, 0.3, 0.1, 1);
  gltest::BGRA seen{};
  // Early frames may show the black background until a picture has gone round, so each try renders
  // again; the last pixel is kept for the failure message.
  const bool arrived = eventually([&] {
    RenderedFrame frame = engine->renderOnce(SystemClock::shared()->now());
    auto view = frame.outputs.find("view");
    if (view == frame.outputs.end()) return false;
    // The centre of the 32×16 picture.
    seen = gltest::pixelAt(view->second, 16, 8);
    return bool(gltest::nearPixel(seen, expected, 3));
  });
  EXPECT_TRUE(arrived) << "last seen B " << seen[0] << " G " << seen[1] << " R " << seen[2] << " A " << seen[3];

  // The receiver count is read at most once a second, after a send.
  auto sendDetail = [&]() -> std::optional<std::string> {
    for (const auto& output : engine->health().outputs)
      if (output.id == "send" && output.state == DisplayHealth::Output::State::running) return output.detail;
    // An output that isn't running yields no text, which equals no string, so the wait below goes
    // on.
    return std::nullopt;
  };
  EXPECT_TRUE(eventually([&] { return sendDetail() == "Sending as “SIMHOST (Loop)”. 1 receiver."; }))
      << sendDetail().value_or("(not running)");
  auto sources = support->report(false).sources;
  ASSERT_EQ(sources.size(), 1u);
  EXPECT_TRUE(sources[0].ours);

  // The engine is stopped and released before its media folder is deleted.
  engine->stop();
  engine.reset();
  std::filesystem::remove_all(media);
}

}  // namespace
}  // namespace tarvel::nditest
