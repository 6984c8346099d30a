// An engine made while its GPU is still being made: what it answers meanwhile, what it does when the
// GPU comes, and when making the GPU fails.
#include <gtest/gtest.h>

#include <future>

#include "EngineFixture.hpp"

namespace tarvel {
namespace {

using namespace enginetest;
using State = DisplayHealth::Output::State;

class EngineStartTest : public ::testing::Test {
 protected:
  void SetUp() override {
    log = std::make_shared<SinkLog>();
    // The layout an earlier run left: one output that gets a sink, one turned off.
    ScreenLayout layout;
    layout.revision = 4;
    ScreenOutput off = output("off");
    off.enabled = false;
    layout.outputs = {output("main"), off};
    auto earlier = DisplayEngine::make(options(), sharedGPU());
    earlier->applyLayout(layout);
    settle(earlier);
    log->take();
  }
  void TearDown() override { settle(engine); }

  DisplayEngine::Options options() {
    auto options = engineOptions(folder);
    options.outputs = std::make_shared<RecordingFactory>(log);
    options.onGPUFailure = [this](const std::string& description) { failure.set_value(description); };
    return options;
  }
  std::vector<std::pair<State, std::optional<std::string>>> outputStates() {
    std::vector<std::pair<State, std::optional<std::string>>> states;
    for (const auto& output : engine->health().outputs) states.emplace_back(output.state, output.detail);
    return states;
  }

  TempFolder folder;
  std::shared_ptr<SinkLog> log;
  std::promise<std::shared_ptr<GPU>> gpu;
  std::promise<std::string> failure;
  std::shared_ptr<DisplayEngine> engine;
};

TEST_F(EngineStartTest, HealthAnswersBeforeTheGPUAndTheSinksAndRenderingComeWithIt) {
  engine = DisplayEngine::make(options(), gpu.get_future().share());
  using Detail = std::optional<std::string>;
  // Nothing waits for the GPU here: the state is there, the outputs are told as starting.
  EXPECT_EQ(engine->layout().revision, 4);
  EXPECT_EQ(outputStates(), (std::vector<std::pair<State, Detail>>{{State::missing, DisplayEngine::kStartingDetail},
                                                                   {State::disabled, "Turned off in the layout"}}));
  engine->start();
  EXPECT_TRUE(log->take().empty());

  gpu.set_value(sharedGPU());
  ASSERT_TRUE(log->waitFor("start main#1"));
  EXPECT_EQ(outputStates(), (std::vector<std::pair<State, Detail>>{{State::running, std::nullopt},
                                                                   {State::disabled, "Turned off in the layout"}}));
  // The start asked for while the GPU was made took effect.
  EXPECT_TRUE(engine->timerRunning());
  engine->stop();
  EXPECT_FALSE(engine->timerRunning());
  std::vector<std::string> lines = log->take();
  std::erase_if(lines, [](const std::string& line) { return line.starts_with("deliver"); });
  EXPECT_EQ(lines, (std::vector<std::string>{"make main#1", "make off#2", "request main#1", "start main#1",
                                             "request off#2", "start off#2", "stop main#1", "stop off#2"}));
}

TEST_F(EngineStartTest, AGPUThatFailsIsToldOnceAndTheEngineRendersNothing) {
  struct Case {
    const char* name;
    std::exception_ptr error;
    std::string description;
  };
  const Case cases[] = {
      {"no device", std::make_exception_ptr(GPU::Failure::noDevice()), "This computer has no OpenGL GPU."},
      {"shaders", std::make_exception_ptr(GPU::Failure::compile("0:1: syntax error")),
       "The shaders didn\u2019t compile: 0:1: syntax error"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    gpu = {};
    failure = {};
    engine = DisplayEngine::make(options(), gpu.get_future().share());
    engine->start();
    gpu.set_exception(c.error);
    EXPECT_EQ(failure.get_future().get(), c.description);

    EXPECT_EQ(engine->health().outputs.at(0).state, State::failed);
    EXPECT_EQ(engine->health().outputs.at(0).detail, "Not started");
    EXPECT_FALSE(engine->previewBitmap("main"));
    EXPECT_TRUE(engine->renderOnce(0).outputs.empty());
    EXPECT_FALSE(engine->timerRunning());
    engine->stop();
    EXPECT_TRUE(log->take().empty());
    settle(engine);
    engine.reset();
  }
}

// A GPU that never comes (a driver that hangs) holds stop() up only for its bounded wait, which is
// logged; a GPU that comes after that gets its sinks made and stopped at once, and nothing renders.
TEST_F(EngineStartTest, StopWaitsForAGPUThatNeverComesOnlyForItsDeadline) {
  auto settings = options();
  settings.stopWaitSeconds = 0.05;
  engine = DisplayEngine::make(settings, gpu.get_future().share());
  engine->start();
  LogCapture logs;
  engine->stop();
  EXPECT_EQ(logs.lines(), (std::vector<std::string>{"Engine: the GPU is still being made after 50 ms; the engine stops "
                                                    "without it, and outputs made once it comes are stopped at once"}));
  EXPECT_TRUE(log->take().empty());

  gpu.set_value(sharedGPU());
  ASSERT_TRUE(log->waitFor("stop off#2"));
  std::vector<std::string> lines = log->take();
  EXPECT_EQ(lines, (std::vector<std::string>{"make main#1", "make off#2", "request main#1", "start main#1",
                                             "request off#2", "start off#2", "stop main#1", "stop off#2"}));
  EXPECT_FALSE(engine->timerRunning());
}

}  // namespace
}  // namespace tarvel
