// The layout's pixel budget: what fits is drawn in layout order, what is past it is left out of
// frames and sinks and told in health, and a look's name is bounded where the look is read.
#include <gtest/gtest.h>

#include "EngineFixture.hpp"
#include "engine/LayoutBudget.hpp"

namespace tarvel {
namespace {

using namespace enginetest;

// What the budget's sentence says it counts.
const std::string kCounted = "(each at least 512×512, an NDI® input 6 pictures of 1920×1080)";

ScreenOutput sized(std::string id, int64_t width, int64_t height) {
  ScreenOutput out = output(std::move(id));
  out.size = {width, height};
  return out;
}

std::vector<std::string> idsOf(const auto& list) {
  std::vector<std::string> ids;
  for (const auto& item : list) ids.push_back(item.id);
  return ids;
}

TEST(LayoutBudgetTest, WhatFitsIsDrawnInLayoutOrder) {
  constexpr int64_t kSide = 4096;  // a quarter of the budget
  struct Case {
    std::string name;
    std::vector<ScreenCanvas> canvases;
    std::vector<ScreenOutput> outputs;
    std::vector<std::string> canvasesDrawn, outputsDrawn;
    std::optional<std::string> sentence;
  };
  const Case cases[] = {
      {"a show",
       {canvas("a", 3840, 2160, {}), canvas("b", 0, 0, {})},
       {sized("o", 1920, 1080)},
       {"a", "b"},
       {"o"},
       std::nullopt},
      {"exactly the budget",
       {canvas("a", kSide, kSide, {}), canvas("b", kSide, kSide, {}), canvas("c", kSide, kSide, {})},
       {sized("o", kSide, kSide)},
       {"a", "b", "c"},
       {"o"},
       std::nullopt},
      {"a smaller one after fits (a tiny one costs 512x512)",
       {canvas("a", kSide, kSide * 3, {}), canvas("big", kSide, kSide + 1, {}), canvas("small", 1, 1, {})},
       {sized("o", kSide, kSide - 64)},
       {"a", "small"},
       {"o"},
       "This layout asks for 83890176 pixels of canvases, outputs and inputs " + kCounted +
           "; Tarvel Display draws at most 67108864, so "
           "1 canvas past that isn’t drawn."},
      {"huge sides",
       {canvas("wide", int64_t(1) << 62, int64_t(1) << 62, {})},
       {sized("o", -5, 7), sized("p", int64_t(1) << 40, 8)},
       {},
       {"o"},
       "This layout asks for 281475111190528 pixels of canvases, outputs and inputs " + kCounted +
           "; Tarvel Display draws at most "
           "67108864, so 1 canvas and 1 output past that aren’t drawn."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ScreenLayout layout;
    layout.revision = 7;
    layout.canvases = c.canvases;
    layout.outputs = c.outputs;
    const LayoutBudget budget = LayoutBudget::of(layout);
    EXPECT_EQ(idsOf(budget.drawn.canvases), c.canvasesDrawn);
    EXPECT_EQ(idsOf(budget.drawn.outputs), c.outputsDrawn);
    EXPECT_EQ(budget.sentence, c.sentence);
    EXPECT_EQ(budget.drawn.revision, 7);
  }
}

// Many tiny things cost what things cost, not their pixels: 2,000 canvases and 2,000 outputs of
// 8x8 fit the pixels but not the count; what is past it, inputs too, is told the same way.
TEST(LayoutBudgetTest, ManyTinyThingsAreDrawnUpToTheirCount) {
  ScreenLayout layout;
  for (int i = 0; i < 2000; ++i) layout.canvases.push_back(canvas("c" + std::to_string(i), 8, 8, {}));
  for (int i = 0; i < 2000; ++i) layout.outputs.push_back(sized("o" + std::to_string(i), 8, 8));
  LayoutBudget budget = LayoutBudget::of(layout);
  EXPECT_EQ(budget.drawn.canvases.size(), 256u);
  EXPECT_TRUE(budget.drawn.outputs.empty());
  EXPECT_EQ(budget.outputsPast.size(), 2000u);
  EXPECT_EQ(budget.sentence, "This layout asks for 1048576000 pixels of canvases, outputs and inputs " + kCounted +
                                 "; Tarvel Display draws at "
                                 "most 67108864, so 1744 canvases and 2000 outputs past that aren’t drawn.");

  layout.canvases.resize(100);
  layout.outputs.resize(150);
  for (int i = 0; i < 10; ++i) {
    ScreenInput input;
    input.id = input.name = "in" + std::to_string(i);
    layout.inputs.push_back(input);
  }
  budget = LayoutBudget::of(layout);
  EXPECT_EQ(budget.drawn.canvases.size(), 100u);
  EXPECT_EQ(budget.drawn.outputs.size(), 150u);
  EXPECT_EQ(idsOf(budget.drawn.inputs), (std::vector<std::string>{"in0", "in1", "in2", "in3", "in4", "in5"}));
  EXPECT_EQ(budget.sentence, "This layout asks for 68157440 pixels of canvases, outputs and inputs " + kCounted +
                                 "; Tarvel Display draws at "
                                 "most 67108864, so 4 inputs past that aren’t drawn.");
}

// The number the sentence states is what its words say it counts: each canvas, output and input at
// its floor or its pixels, an NDI input as the pictures it may hold (three in memory, three
// textures at 1080p), whatever the source sends.
TEST(LayoutBudgetTest, InputsCountWhatTheyMayHoldAndTheSentenceSaysWhatItCounts) {
  const int64_t floor = 512 * 512, ndi = 6 * 1920 * 1080;
  auto inputOf = [](std::string id, ScreenDevice::Kind kind) {
    ScreenInput input;
    input.id = input.name = std::move(id);
    input.device.kind = kind;
    return input;
  };
  struct Case {
    std::string name;
    int tinyCanvases;
    int ndiInputs, deckLinkInputs;
    std::size_t canvasesDrawn, inputsDrawn;
    int64_t asked;  // as the sentence's words count it
  };
  const Case cases[] = {
      // 300 canvases of 8×8 and 3 inputs: 303 things at their floor, not 19,200 pixels.
      {"tiny canvases and inputs", 300, 0, 3, 256, 0, 303 * floor},
      {"five NDI inputs", 0, 5, 0, 0, 5, 5 * ndi},
      {"six NDI inputs", 0, 6, 0, 0, 5, 6 * ndi},
      {"NDI inputs after many canvases", 200, 2, 0, 200, 1, 200 * floor + 2 * ndi},
      {"sixteen NDI inputs", 0, 16, 1, 0, 6, 16 * ndi + floor},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ScreenLayout layout;
    for (int i = 0; i < c.tinyCanvases; ++i) layout.canvases.push_back(canvas("c" + std::to_string(i), 8, 8, {}));
    for (int i = 0; i < c.ndiInputs; ++i)
      layout.inputs.push_back(inputOf("ndi" + std::to_string(i), ScreenDevice::Kind::ndi));
    for (int i = 0; i < c.deckLinkInputs; ++i)
      layout.inputs.push_back(inputOf("sdi" + std::to_string(i), ScreenDevice::Kind::deckLink));
    const LayoutBudget budget = LayoutBudget::of(layout);
    EXPECT_EQ(budget.drawn.canvases.size(), c.canvasesDrawn);
    EXPECT_EQ(budget.drawn.inputs.size(), c.inputsDrawn);
    EXPECT_EQ(budget.pixels, c.asked);
    // What is drawn fits; what the layout asks for is what health says.
    int64_t drawn = int64_t(budget.drawn.canvases.size()) * floor;
    for (const ScreenInput& input : budget.drawn.inputs)
      drawn += input.device.kind == ScreenDevice::Kind::ndi ? ndi : floor;
    EXPECT_LE(drawn, LayoutBudget::kLayoutPixels);
    if (budget.sentence) {
      EXPECT_TRUE(budget.sentence->starts_with("This layout asks for " + std::to_string(c.asked) +
                                               " pixels of canvases, outputs and inputs " + kCounted + ";"))
          << *budget.sentence;
    }
  }
}

class LayoutBudgetEngineTest : public ::testing::Test {
 protected:
  void TearDown() override { settle(engine); }
  void SetUp() override {
    auto options = engineOptions(folder, false);
    options.outputs = std::make_shared<RecordingFactory>(sinkLog);
    engine = DisplayEngine::make(options, sharedGPU());
  }
  TempFolder folder;
  std::shared_ptr<SinkLog> sinkLog = std::make_shared<SinkLog>();
  std::shared_ptr<DisplayEngine> engine;
};

// Sixteen canvases and outputs of 16384 × 16384: health says what is left out, and nothing of it
// gets a sink or a texture.
TEST_F(LayoutBudgetEngineTest, ALayoutPastTheBudgetIsToldInHealthAndNotAllocated) {
  ScreenLayout layout;
  for (int i = 0; i < 16; ++i) {
    layout.canvases.push_back(canvas("c" + std::to_string(i), 16384, 16384, {}));
    layout.outputs.push_back(sized("o" + std::to_string(i), 16384, 16384));
  }
  layout.canvases.push_back(canvas("small", 8, 4, {1, 0, 0, 1}));
  layout.outputs.push_back(sized("shown", 8, 4));
  engine->applyLayout(layout);

  const DisplayHealth health = engine->health();
  EXPECT_EQ(health.pixelBudget, "This layout asks for 8590458880 pixels of canvases, outputs and inputs " + kCounted +
                                    "; Tarvel Display draws at most 67108864, "
                                    "so 16 canvases and 16 outputs past that aren’t drawn.");
  ASSERT_EQ(health.outputs.size(), 17u);
  for (int i = 0; i < 16; ++i) {
    EXPECT_EQ(health.outputs[size_t(i)].state, DisplayHealth::Output::State::failed);
    EXPECT_EQ(health.outputs[size_t(i)].detail, "Past the layout’s pixel budget, so not drawn.");
  }
  EXPECT_EQ(health.outputs[16].state, DisplayHealth::Output::State::running);
  EXPECT_EQ(engine->sinks().size(), 1u);
  EXPECT_EQ(engine->layout(), layout) << "the layout stays as it was applied";

  const RenderedFrame frame = engine->renderOnce(1'700'000'000);
  std::vector<std::string> drawn;
  for (const auto& [id, bitmap] : frame.canvases) drawn.push_back(id);
  EXPECT_EQ(drawn, std::vector<std::string>{"small"});
  ASSERT_EQ(frame.outputs.size(), 1u);
  EXPECT_EQ(frame.outputs.begin()->first, "shown");

  // A layout within the budget again brings the outputs back and the sentence goes.
  layout.canvases.resize(1);
  layout.canvases[0].size = {64, 64};
  for (auto& out : layout.outputs) out.size = {64, 64};
  engine->applyLayout(layout);
  EXPECT_EQ(engine->health().pixelBudget, std::nullopt);
  EXPECT_EQ(engine->sinks().size(), 17u);
}

// A look's name of any length is cut where the look is read, so every health report stays small.
TEST_F(LayoutBudgetEngineTest, ALongLookNameIsCutWhereTheLookIsRead) {
  Json json = {{"source", "content"}, {"name", std::string(5 << 20, 'n')}, {"layers", Json::array()}};
  auto look = ScreenLook::decode(json);
  ASSERT_TRUE(look);
  engine->applyLook(*look);
  const DisplayHealth health = engine->health();
  EXPECT_EQ(health.looks.at("content"), std::string(ScreenLook::kNameCharacters, 'n') + "…");
  EXPECT_LT(health.encode().dump().size(), 2000u);
}

}  // namespace
}  // namespace tarvel
