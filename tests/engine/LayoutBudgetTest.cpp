// The layout's pixel budget: what the audience sees takes it first, then what nobody sees, each
// in layout order; what is past it is left out of frames and sinks, told in health and logged once
// per layout; and a look's name is bounded where the look is read.
#include <gtest/gtest.h>

#include <fstream>
#include <map>

#include "EngineFixture.hpp"
#include "engine/EngineState.hpp"
#include "engine/LayoutBudget.hpp"
#include "fixtures/LogCapture.hpp"
#include "model/Json.hpp"

namespace tarvel {
namespace {

using namespace enginetest;

// What the budget's sentence says it counts.
const std::string kCounted = "(each at least 512×512, an NDI® input as large as the pictures it receives)";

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
// 8x8 fit the pixels but not the count; what is past it, inputs too, is told the same way. The
// outputs are on, the canvases shown by none: the outputs come first.
TEST(LayoutBudgetTest, ManyTinyThingsAreDrawnUpToTheirCount) {
  ScreenLayout layout;
  for (int i = 0; i < 2000; ++i) layout.canvases.push_back(canvas("c" + std::to_string(i), 8, 8, {}));
  for (int i = 0; i < 2000; ++i) layout.outputs.push_back(sized("o" + std::to_string(i), 8, 8));
  LayoutBudget budget = LayoutBudget::of(layout);
  EXPECT_TRUE(budget.drawn.canvases.empty());
  EXPECT_EQ(budget.drawn.outputs.size(), 256u);
  EXPECT_EQ(budget.outputsPast.size(), 1744u);
  EXPECT_EQ(budget.sentence, "This layout asks for 1048576000 pixels of canvases, outputs and inputs " + kCounted +
                                 "; Tarvel Display draws at "
                                 "most 67108864, so 2000 canvases and 1744 outputs past that aren’t drawn.");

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

ScreenInput inputOf(std::string id, ScreenDevice::Kind kind) {
  ScreenInput input;
  input.id = input.name = std::move(id);
  input.device.kind = kind;
  return input;
}

// The number the sentence states is what its words say it counts: each canvas, output and input at
// its floor or its pixels, an NDI input as one picture of the size it receives (the floor before
// its first), an SDI input at the floor.
TEST(LayoutBudgetTest, AnNDIInputCountsThePictureItReceives) {
  const int64_t floor = 512 * 512, uhd = 3840 * 2160, hd = 1920 * 1080;
  struct Case {
    std::string name;
    int tinyCanvases;
    int ndiInputs, deckLinkInputs;
    std::optional<ScreenSize> everyCamera;       // the pictures every NDI input receives
    std::map<std::string, ScreenSize> pictures;  // and those of single inputs
    std::size_t canvasesDrawn, inputsDrawn;
    int64_t asked;  // as the sentence's words count it
  };
  const ScreenSize kHD{1920, 1080}, kUHD{3840, 2160};
  const Case cases[] = {
      // 300 canvases of 8×8 and 3 inputs: 303 things at their floor, not 19,200 pixels.
      {"tiny canvases and inputs", 300, 0, 3, std::nullopt, {}, 256, 0, 303 * floor},
      {"eight cameras before their first picture", 0, 8, 0, std::nullopt, {}, 0, 8, 8 * floor},
      {"eight 1080p cameras, one on its side", 0, 8, 0, kHD, {{"ndi1", {1080, 1920}}}, 0, 8, 8 * hd},
      {"small pictures cost the floor", 0, 2, 0, ScreenSize{640, 360}, {{"ndi1", {8, 8}}}, 0, 2, 2 * floor},
      {"a picture size on an SDI input counts nothing", 0, 0, 1, std::nullopt, {{"sdi0", kUHD}}, 0, 1, floor},
      {"nine 4K cameras: eight fit", 0, 9, 0, kUHD, {}, 0, 8, 9 * uhd},
      {"a 4K camera after many canvases", 250, 2, 0, std::nullopt, {{"ndi0", kUHD}}, 250, 1, 250 * floor + uhd + floor},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ScreenLayout layout;
    LayoutBudget::InputPictures pictures;
    for (int i = 0; i < c.tinyCanvases; ++i) layout.canvases.push_back(canvas("c" + std::to_string(i), 8, 8, {}));
    for (int i = 0; i < c.ndiInputs; ++i) {
      layout.inputs.push_back(inputOf("ndi" + std::to_string(i), ScreenDevice::Kind::ndi));
      if (c.everyCamera) pictures[layout.inputs.back().id] = {*c.everyCamera, false};
    }
    for (int i = 0; i < c.deckLinkInputs; ++i)
      layout.inputs.push_back(inputOf("sdi" + std::to_string(i), ScreenDevice::Kind::deckLink));
    for (const auto& [id, size] : c.pictures) pictures[id] = {size, false};
    const LayoutBudget budget = LayoutBudget::of(layout, {}, pictures);
    EXPECT_EQ(budget.drawn.canvases.size(), c.canvasesDrawn);
    EXPECT_EQ(budget.drawn.inputs.size(), c.inputsDrawn);
    EXPECT_EQ(budget.pixels, c.asked);
    EXPECT_LE(budget.taken, LayoutBudget::kLayoutPixels);
    if (budget.sentence) {
      EXPECT_TRUE(budget.sentence->starts_with("This layout asks for " + std::to_string(c.asked) +
                                               " pixels of canvases, outputs and inputs " + kCounted + ";"))
          << *budget.sentence;
    }
  }
}

// A camera whose pictures change size is counted again: what is drawn stays drawn and only that
// camera goes past when it no longer fits, and stays measured; room that comes back, or pictures
// that fit again, bring it back, and a later count of the same layout takes it after the other
// inputs.
TEST(LayoutBudgetTest, ACameraWhosePicturesGrowPastWhatIsLeftGoesPastAlone) {
  constexpr int64_t kSide = 4096;  // a quarter of the budget
  ScreenLayout layout;
  layout.canvases = {canvas("a", kSide, kSide, {}), canvas("b", kSide, kSide, {}), canvas("c", kSide, kSide, {})};
  layout.outputs = {sized("o", kSide, kSide - 512)};
  // Left for inputs: 4096 × 512 = 2,097,152 pixels, 1,310,720 of them past three floors.
  layout.inputs = {inputOf("grows", ScreenDevice::Kind::ndi), inputOf("next", ScreenDevice::Kind::ndi),
                   inputOf("sdi", ScreenDevice::Kind::deckLink)};
  LayoutBudget::InputPictures pictures;
  LayoutBudget budget = LayoutBudget::of(layout, {}, pictures);
  ASSERT_EQ(idsOf(budget.drawn.inputs), (std::vector<std::string>{"grows", "next", "sdi"}));

  struct Step {
    std::string id;
    ScreenSize size;
    bool changed;
    std::vector<std::string> drawn;
    std::set<std::string> measured;
  };
  const Step steps[] = {
      {"next", {1280, 720}, false, {"grows", "next", "sdi"}, {}},   // 921,600
      {"grows", {1024, 768}, false, {"grows", "next", "sdi"}, {}},  // 786,432: 126,976 left
      {"grows", {1280, 720}, true, {"next", "sdi"}, {"grows"}},     // 8,192 too many: past; "next" stays
      {"next", {640, 360}, true, {"grows", "next", "sdi"}, {}},     // the floor again: room for it
      {"next", {1280, 720}, true, {"grows", "sdi"}, {"next"}},      // now "next" is the one past
      {"next", {1280, 716}, false, {"grows", "sdi"}, {"next"}},     // 3,072 too many still
      {"next", {1024, 768}, true, {"grows", "next", "sdi"}, {}},    // fits again
      {"next", {1920, 1080}, true, {"grows", "sdi"}, {"next"}},     // past again
      {"next", {320, 180}, true, {"grows", "next", "sdi"}, {}},     // below the floor: back
  };
  for (const Step& step : steps) {
    SCOPED_TRACE(step.id + " " + std::to_string(step.size.width));
    std::optional<LayoutBudget::InputPicture> before;
    if (pictures.count(step.id)) before = pictures[step.id];
    pictures[step.id] = {step.size, false};
    const bool changed = budget.recount(layout, pictures, step.id, before);
    const std::vector<std::string> drawn = idsOf(budget.drawn.inputs);
    if (std::find(drawn.begin(), drawn.end(), step.id) == drawn.end()) pictures[step.id].grewPast = true;
    EXPECT_EQ(changed, step.changed);
    EXPECT_EQ(drawn, step.drawn);
    EXPECT_EQ(budget.inputsMeasured, step.measured);
    EXPECT_LE(budget.taken, LayoutBudget::kLayoutPixels);
    // The pixels the sentence states are what a count from scratch asks for, and it measures the same.
    const LayoutBudget scratch = LayoutBudget::of(layout, {}, pictures);
    EXPECT_EQ(budget.pixels, scratch.pixels);
    EXPECT_EQ(scratch.inputsMeasured, step.measured);
    if (step.drawn.size() == 2) {
      EXPECT_EQ(budget.sentence, "This layout asks for " + std::to_string(budget.pixels) +
                                     " pixels of canvases, outputs and inputs " + kCounted +
                                     "; Tarvel Display draws at most 67108864, so 1 input past that isn’t drawn.");
    } else {
      EXPECT_EQ(budget.sentence, std::nullopt);
    }
  }

  // Counted from scratch, the camera that grew comes after the others: with "next" at 720p the
  // layout's own order would put "sdi" past, but it is "grows" again.
  pictures["next"] = {{1280, 720}, false};
  EXPECT_EQ(idsOf(LayoutBudget::of(layout, {}, pictures).drawn.inputs), (std::vector<std::string>{"next", "sdi"}));
  // And when the layout leaves it room, it is drawn in its place.
  layout.outputs[0].size = {512, 512};
  EXPECT_EQ(idsOf(LayoutBudget::of(layout, {}, pictures).drawn.inputs),
            (std::vector<std::string>{"grows", "next", "sdi"}));
}

ScreenLayer layerOn(std::string canvas, ScreenMedia::Kind kind, std::string shows) {
  ScreenLayer layer;
  layer.id = canvas + ">" + shows;
  layer.canvas = std::move(canvas);
  layer.media.kind = kind;
  (kind == ScreenMedia::Kind::input ? layer.media.input : layer.media.canvas) = std::move(shows);
  return layer;
}

ScreenInput inputNamed(std::string id) {
  ScreenInput input;
  input.id = input.name = std::move(id);
  return input;
}

// The example show as the repository has it, with the SDI and NDI outputs a show adds.
ScreenLayout exampleShow() {
  std::ifstream file(TARVEL_SOURCE_DIR "/examples/layout.json");
  std::string text((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
  auto json = parseJson(text);
  auto layout = json ? ScreenLayout::decode(*json) : std::nullopt;
  if (!layout) return {};
  for (auto [id, kind] :
       {std::pair{"sdi-a", ScreenDevice::Kind::deckLink}, std::pair{"sdi-b", ScreenDevice::Kind::deckLink},
        std::pair{"ndi", ScreenDevice::Kind::ndi}}) {
    ScreenOutput out = sized(id, 1920, 1080);
    out.device.kind = kind;
    out.slices = {ScreenSlice{"stage", std::nullopt, std::nullopt, ScreenFit::fit}};
    layout->outputs.push_back(out);
  }
  return *layout;
}

// What no enabled output shows goes past first: canvases no output shows (by a slice, or inside a
// shown canvas by a canvas layer), outputs turned off, inputs on no shown canvas. What is seen is
// then taken in layout order as before.
TEST(LayoutBudgetTest, WhatNobodySeesGoesPastFirst) {
  const int64_t floor = 512 * 512;
  ScreenSlice wallSlice{"wall", std::nullopt, std::nullopt, ScreenFit::fit};
  // A wall that leaves room for exactly one more thing at the floor beside its 8×8 output.
  ScreenCanvas wall = canvas("wall", 8192, (LayoutBudget::kLayoutPixels - 2 * floor) / 8192, {});
  ScreenOutput onWall = sized("out", 8, 8);
  onWall.slices = {wallSlice};

  struct Case {
    std::string name;
    ScreenLayout layout;
    std::vector<ScreenLook> looks;
    std::vector<std::string> canvasesDrawn, outputsDrawn, inputsDrawn, inputsPast;
    bool seenPast = false;  // the window's alert: something an output on air shows is past
  };
  std::vector<Case> cases;
  {
    Case c{"the example show and 300 canvases of 8×8 nobody sees: every output is drawn"};
    c.layout = exampleShow();
    ASSERT_EQ(c.layout.outputs.size(), 6u);
    for (int i = 0; i < 300; ++i) c.layout.canvases.push_back(canvas("tiny" + std::to_string(i), 8, 8, {}));
    c.outputsDrawn = idsOf(c.layout.outputs);
    // 10,169,344 pixels of what is seen leave room for 217 of them.
    c.canvasesDrawn = {"stage", "confidence"};
    for (int i = 0; i < 217; ++i) c.canvasesDrawn.push_back("tiny" + std::to_string(i));
    cases.push_back(c);
  }
  {
    Case c{"an input on no shown canvas, or in no look, gives way to one on the wall"};
    c.layout.canvases = {canvas("spare", 8, 8, {}), wall};
    c.layout.outputs = {onWall};
    c.layout.inputs = {inputNamed("nowhere"), inputNamed("onSpare"), inputNamed("onWall")};
    ScreenLook look;
    look.layers = {layerOn("spare", ScreenMedia::Kind::input, "onSpare"),
                   layerOn("wall", ScreenMedia::Kind::input, "onWall")};
    c.looks = {look};
    c.canvasesDrawn = {"wall"};
    c.outputsDrawn = {"out"};
    c.inputsDrawn = {"onWall"};
    c.inputsPast = {"nowhere", "onSpare"};
    cases.push_back(c);
  }
  {
    Case c{"two cameras on the wall, room for one: the other is past, and seen"};
    c.layout.canvases = {wall};
    c.layout.outputs = {onWall};
    c.layout.inputs = {inputNamed("camA"), inputNamed("camB")};
    ScreenLook look;
    look.layers = {layerOn("wall", ScreenMedia::Kind::input, "camA"),
                   layerOn("wall", ScreenMedia::Kind::input, "camB")};
    c.looks = {look};
    c.canvasesDrawn = {"wall"};
    c.outputsDrawn = {"out"};
    c.inputsDrawn = {"camA"};
    c.inputsPast = {"camB"};
    c.seenPast = true;
    cases.push_back(c);
  }
  {
    Case c{"two insets in the wall, room for the small one: the large one is past, and seen"};
    c.layout.canvases = {wall, canvas("insetA", 8, 8, {}), canvas("insetB", 4096, 4096, {})};
    c.layout.outputs = {onWall};
    ScreenLook look;
    look.layers = {layerOn("wall", ScreenMedia::Kind::canvas, "insetA"),
                   layerOn("wall", ScreenMedia::Kind::canvas, "insetB")};
    c.looks = {look};
    c.canvasesDrawn = {"wall", "insetA"};
    c.outputsDrawn = {"out"};
    c.seenPast = true;
    cases.push_back(c);
  }
  {
    Case c{"with no look, inputs nobody sees take what is left in layout order"};
    c.layout.canvases = {wall};
    c.layout.outputs = {onWall};
    c.layout.inputs = {inputNamed("first"), inputNamed("second")};
    c.canvasesDrawn = {"wall"};
    c.outputsDrawn = {"out"};
    c.inputsDrawn = {"first"};
    c.inputsPast = {"second"};
    cases.push_back(c);
  }
  {
    Case c{"a canvas shown inside the wall by a canvas layer is seen; a spare one before it is not"};
    c.layout.canvases = {canvas("spare", 8, 8, {}), canvas("inset", 8, 8, {}), wall};
    c.layout.outputs = {onWall};
    ScreenLook look;
    look.layers = {layerOn("wall", ScreenMedia::Kind::canvas, "inset")};
    c.looks = {look};
    c.canvasesDrawn = {"inset", "wall"};
    c.outputsDrawn = {"out"};
    cases.push_back(c);
  }
  {
    Case c{"a lights look reaches only backdrop canvases"};
    ScreenCanvas front = wall;
    front.backdrop = false;
    c.layout.canvases = {canvas("spare", 8, 8, {}), canvas("inset", 8, 8, {}), front};
    c.layout.outputs = {onWall};
    ScreenLook look;
    look.source = ScreenSource::lights;
    look.layers = {layerOn("wall", ScreenMedia::Kind::canvas, "inset")};
    c.looks = {look};
    c.canvasesDrawn = {"spare", "wall"};
    c.outputsDrawn = {"out"};
    cases.push_back(c);
  }
  {
    Case c{"an output turned off gives way to one that is on"};
    ScreenOutput off = sized("off", 8, 8);
    off.enabled = false;
    off.slices = {ScreenSlice{"offCanvas", std::nullopt, std::nullopt, ScreenFit::fit}};
    c.layout.canvases = {canvas("offCanvas", 8, 8, {}), wall};
    c.layout.outputs = {off, onWall};
    c.canvasesDrawn = {"offCanvas", "wall"};
    c.outputsDrawn = {"out"};
    cases.push_back(c);
  }
  {
    Case c{"what is seen still goes past in layout order"};
    ScreenOutput second = onWall;
    second.id = "second";
    ScreenOutput third = onWall;
    third.id = "third";
    c.layout.canvases = {canvas("spare", 8, 8, {}), wall};
    c.layout.outputs = {onWall, second, third};
    c.canvasesDrawn = {"wall"};
    c.outputsDrawn = {"out", "second"};
    c.seenPast = true;
    cases.push_back(c);
  }
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::map<ScreenSource, SourceMix> mixes{{ScreenSource::lights, SourceMix(ScreenSource::lights)},
                                            {ScreenSource::content, SourceMix(ScreenSource::content)}};
    for (const ScreenLook& look : c.looks) mixes.at(look.source).apply(look, 0);
    const LayoutBudget budget = LayoutBudget::of(c.layout, mixes);
    EXPECT_EQ(idsOf(budget.drawn.canvases), c.canvasesDrawn);
    EXPECT_EQ(idsOf(budget.drawn.outputs), c.outputsDrawn);
    EXPECT_EQ(idsOf(budget.drawn.inputs), c.inputsDrawn);
    EXPECT_EQ(idsOf(budget.inputsLeftOut), c.inputsPast);
    EXPECT_EQ(budget.canvasesPast, int64_t(c.layout.canvases.size() - c.canvasesDrawn.size()));
    EXPECT_EQ(budget.outputsPast.size(), c.layout.outputs.size() - c.outputsDrawn.size());
    const std::optional<LayoutBudget::Past> past = budget.past(c.layout, mixes);
    ASSERT_TRUE(past);
    EXPECT_EQ(past->seen, c.seenPast);
    EXPECT_EQ(past->inputs, c.inputsPast);
    EXPECT_EQ(past->outputs.size(), budget.outputsPast.size());
    EXPECT_EQ(past->canvases, budget.canvasesPast);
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

// The budget follows the looks: an input a look brings onto the wall is opened in place of one
// nobody sees. The sentence is logged at warning once per layout, not again
// for the same layout sent again or for a look.
TEST(LayoutBudgetLookTest, ALookTakesTheBudgetForWhatItShowsAndTheSentenceIsLoggedOncePerLayout) {
  fixtures::LogCapture log;
  TempFolder folder;
  auto options = engineOptions(folder, false);
  auto inputs = std::make_shared<CountingInputs>();
  options.inputs = inputs;
  // Never started: no frame draws the wall, the inputs are still opened.
  auto engine = DisplayEngine::make(options, sharedGPU());

  const int64_t floor = 512 * 512;
  ScreenLayout layout;
  layout.canvases = {canvas("wall", 8192, (LayoutBudget::kLayoutPixels - 2 * floor) / 8192, {})};
  ScreenOutput out = sized("out", 8, 8);
  out.slices = {ScreenSlice{"wall", std::nullopt, std::nullopt, ScreenFit::fit}};
  layout.outputs = {out};
  layout.inputs = {inputNamed("first"), inputNamed("second")};
  engine->applyLayout(layout);
  engine->renderQueue().sync([] {});
  EXPECT_EQ(inputs->opened(), std::vector<std::string>{"first"});
  const std::string sentence = "This layout asks for 67371008 pixels of canvases, outputs and inputs " + kCounted +
                               "; Tarvel Display draws at most 67108864, so 1 input past that isn’t drawn.";
  EXPECT_EQ(engine->health().pixelBudget, sentence);

  ScreenLook look;
  look.layers = {layerOn("wall", ScreenMedia::Kind::input, "second")};
  engine->applyLook(look);
  engine->renderQueue().sync([] {});
  EXPECT_EQ(inputs->opened(), (std::vector<std::string>{"first", "second"}));
  EXPECT_EQ(engine->health().pixelBudget, sentence) << "the other input is past it now";

  engine->applyLayout(layout);  // the same layout again
  auto warnings = [&] {
    int n = 0;
    for (const auto& line : log.lines())
      if (line.level == LogLevel::warning && line.category == "Engine" && line.message == sentence) n += 1;
    return n;
  };
  EXPECT_EQ(warnings(), 1);
  layout.revision += 1;
  engine->applyLayout(layout);
  EXPECT_EQ(warnings(), 2);
  settle(engine);
}

// The status window's alert (Past::seen) follows what the looks show when it is read, whatever
// order the layout, the looks and the camera's pictures come in: a look that came while the layout
// fit puts the camera on the wall as much as one that came after its pictures grew. Once the look
// that takes it off the wall has faded, nothing seen is lost and the line is a notice again.
TEST(LayoutBudgetStateTest, TheAlertHoldsWhateverOrderTheLayoutLooksAndPicturesComeIn) {
  const int64_t floor = 512 * 512;
  ScreenLayout layout;
  // Beside the wall and its output there is room for the camera at 720p, not at 1080p.
  layout.canvases = {canvas("wall", 8192, (LayoutBudget::kLayoutPixels - floor - 1'000'000) / 8192, {})};
  ScreenOutput out = sized("out", 8, 8);
  out.slices = {ScreenSlice{"wall", std::nullopt, std::nullopt, ScreenFit::fit}};
  layout.outputs = {out};
  layout.inputs = {inputOf("cam", ScreenDevice::Kind::ndi)};
  ScreenLook onWall;
  onWall.layers = {layerOn("wall", ScreenMedia::Kind::input, "cam")};
  ScreenLook offWall;
  offWall.fade = 2;

  enum class Step { layout, look, hd720, hd1080 };
  struct Case {
    const char* name;
    std::vector<Step> steps;
  };
  const Case cases[] = {
      {"layout, look, then the camera's pictures grow", {Step::layout, Step::look, Step::hd720, Step::hd1080}},
      {"layout, the camera's picture, the look, then it grows", {Step::layout, Step::hd720, Step::look, Step::hd1080}},
      {"layout, the camera's grown picture, then the look", {Step::layout, Step::hd1080, Step::look}},
      {"the look before the layout", {Step::look, Step::layout, Step::hd1080}},
  };
  const double now = 1'700'000'000;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EngineState state(nullptr);
    for (Step step : c.steps) {
      if (step == Step::layout) state.applyLayout(layout);
      if (step == Step::look) state.applyLook(onWall, now, now);
      if (step == Step::hd720 || step == Step::hd1080)
        state.countInputPicture(layout.inputs[0], step == Step::hd720 ? ScreenSize{1280, 720} : ScreenSize{1920, 1080},
                                1000);
    }
    std::optional<LayoutBudget::Past> past = state.budgetPast();
    ASSERT_TRUE(past);
    EXPECT_EQ(past->inputs, std::vector<std::string>{"cam"});
    EXPECT_TRUE(past->seen) << "the camera's card is on the wall";

    state.applyLook(offWall, now, now);
    state.snapshot(now + 1);
    past = state.budgetPast();
    ASSERT_TRUE(past);
    EXPECT_TRUE(past->seen) << "the camera's card is fading out on the wall";
    state.snapshot(now + 2);
    past = state.budgetPast();
    ASSERT_TRUE(past);
    EXPECT_EQ(past->inputs, std::vector<std::string>{"cam"});
    EXPECT_FALSE(past->seen) << "nobody sees the camera now";
  }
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
