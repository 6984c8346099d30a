// Facts shared with frames rather than copied into them, the bounds on what one sender keeps, and
// sender text in log lines.
#include <gtest/gtest.h>

#include "EngineFixture.hpp"

namespace tarvel {
namespace {

using namespace enginetest;

ScreenInfoValue text(std::string value) {
  return ScreenInfoValue::ofText(std::move(value));
}

ScreenInfoUpdate update(std::string source, InfoStore::Facts values, bool replace = false) {
  ScreenInfoUpdate u;
  u.source = std::move(source);
  u.values = std::move(values);
  u.replace = replace;
  return u;
}

InfoStore::Facts manyFacts(size_t count, size_t textBytes, const std::string& prefix = "k") {
  InfoStore::Facts facts;
  for (size_t i = 0; i < count; ++i) facts.emplace(prefix + std::to_string(i), text(std::string(textBytes, 'x')));
  return facts;
}

// Frames take the facts as they are, without a copy, for as long as their revision holds; a change
// is a new map, and the map a frame holds stays as it was.
TEST(EngineFactsTest, FramesShareTheFactsOfTheirRevision) {
  EngineState state(nullptr);
  const double now = 1'700'000'000;
  state.applyInfo(manyFacts(100, 10), "content", false, false, now);
  const EngineState::Snapshot first = state.snapshot(now);
  state.tickMessages(now);
  const EngineState::Snapshot second = state.snapshot(now + 1);
  EXPECT_EQ(first.info.get(), second.info.get());
  EXPECT_EQ(first.senders.get(), second.senders.get());
  EXPECT_EQ(first.info.get(), first.senders.get()) << "no stage message: one map serves both";

  // With a stage message up, the view is made once and then shared too.
  state.messageFromFact("Wrap up", "content", now + 2);
  const EngineState::Snapshot withMessage = state.snapshot(now + 3);
  EXPECT_EQ(withMessage.info->at(std::string(kStageMessageFact)), text("Wrap up"));
  EXPECT_EQ(withMessage.senders->count(std::string(kStageMessageFact)), 0u);
  EXPECT_EQ(withMessage.senders.get(), first.senders.get());
  EXPECT_EQ(state.snapshot(now + 4).info.get(), withMessage.info.get());
  EXPECT_GT(withMessage.infoRevision, first.infoRevision);

  state.applyInfo({{"k1", text("changed")}}, "content", false, false, now + 5);
  const EngineState::Snapshot changed = state.snapshot(now + 6);
  EXPECT_NE(changed.senders.get(), first.senders.get());
  EXPECT_EQ(first.senders->at("k1"), text(std::string(10, 'x'))) << "a frame's facts never change under it";
}

// While a stage message is up the view's text is the senders' pieces and the message's one: an
// update of one fact encodes that fact, the message is encoded again only when it changes, and the
// joined text stays the writer's bytes.
TEST(EngineFactsTest, AnUpdateEncodesOnlyItsFactsWhileAStageMessageIsUp) {
  EngineState state(nullptr);
  const double now = 1'700'000'000;
  auto writers = [](const InfoStore::Facts& facts) {
    Json object = Json::object();
    for (const auto& [key, value] : facts) object[key] = value.encode();
    return dumpCompact(object);
  };
  state.applyInfo(manyFacts(100, 10), "content", false, false, now);
  state.applyInfo(manyFacts(100, 10, "l"), "lights", false, false, now);
  state.messageFromFact("Wrap up", "content", now + 1);
  EngineState::FactsView view = state.facts();
  EXPECT_EQ(view.text.object(), writers(*view.facts));
  struct Step {
    std::string name;
    std::function<void()> change;
    std::uint64_t encodes;
  };
  const Step steps[] = {
      {"one fact",
       [&] {
         state.applyInfo({{"k7", text("new")}}, "content", false, false, now + 2);
       },
       1},
      {"nothing", [] {}, 0},
      {"one fact of another sender",
       [&] {
         state.applyInfo({{"l3", text("")}}, "lights", false, false, now + 3);
       },
       0},
      {"the message", [&] { state.messageFromFact("Now", "lights", now + 4); }, 1},
      {"the message down", [&] { state.messageFromFact("", "lights", now + 5); }, 0},
  };
  for (const Step& step : steps) {
    SCOPED_TRACE(step.name);
    const std::uint64_t before = state.factPiecesMade();
    step.change();
    view = state.facts();
    EXPECT_EQ(state.factPiecesMade() - before, step.encodes);
    EXPECT_EQ(view.text.object(), writers(*view.facts));
  }
}

class EngineFactsBoundsTest : public ::testing::Test {
 protected:
  void TearDown() override { settle(engine); }
  void SetUp() override { engine = DisplayEngine::make(engineOptions(folder, false), sharedGPU()); }
  TempFolder folder;
  std::shared_ptr<DisplayEngine> engine;
};

TEST_F(EngineFactsBoundsTest, AnUpdatePastASendersBoundIsRefusedWholeAndChangesNothing) {
  ASSERT_FALSE(engine->applyInfo(update("content", {{"title", text("Walk-in")}})).refused);
  struct Case {
    std::string name;
    ScreenInfoUpdate update;
    std::string sentence;
  };
  const Case cases[] = {
      {"too many facts", update("content", manyFacts(InfoStore::kMaxFacts, 1)),
       "That would be 4097 facts from one sender; Tarvel Display keeps at most 4096."},
      {"too many bytes", update("content", manyFacts(11, 100'000), true),
       "That would be 1100023 bytes of facts from one sender; Tarvel Display keeps at most 1048576."},
      {"one huge text", update("lights", {{"notes", text(std::string(10'000'000, 'x'))}}),
       "That would be 10000005 bytes of facts from one sender; Tarvel Display keeps at most 1048576."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const int64_t revision = engine->events().infoRevision();
    DisplayEngine::InfoOutcome outcome = engine->applyInfo(c.update);
    EXPECT_EQ(outcome.refused, c.sentence);
    EXPECT_EQ(*outcome.view, (InfoStore::Facts{{"title", text("Walk-in")}}));
    EXPECT_EQ(engine->infoWithMessage(), *outcome.view);
    EXPECT_EQ(engine->events().infoRevision(), revision);
  }
  // Up to the bounds, and replacing or removing facts near them, is taken.
  EXPECT_FALSE(engine->applyInfo(update("content", manyFacts(InfoStore::kMaxFacts, 1), true)).refused);
  EXPECT_FALSE(engine->applyInfo(update("content", manyFacts(InfoStore::kMaxFacts, 2))).refused);
  EXPECT_FALSE(engine->applyInfo(update("content", {{"k0", text("")}, {"new", text("y")}})).refused);
  EXPECT_EQ(engine->infoWithMessage().size(), InfoStore::kMaxFacts);
}

TEST_F(EngineFactsBoundsTest, NewSendersPastTheLastOneKeptAreRefused) {
  for (size_t i = 0; i < InfoStore::kMaxSenders; ++i)
    ASSERT_FALSE(engine->applyInfo(update("sender" + std::to_string(i), {{"a", text("b")}})).refused) << i;
  const std::string sentence =
      "Tarvel Display keeps facts from at most 64 senders; send these under a source name "
      "already in use.";
  EXPECT_EQ(engine->applyInfo(update("one more", {{"a", text("b")}})).refused, sentence);
  EXPECT_EQ(engine->applyInfo(update("one more", {{std::string(kStageMessageFact), text("Hi")}})).refused, sentence);
  EXPECT_FALSE(engine->messageState().message);
  // Senders already kept go on; one that lets go makes room.
  EXPECT_FALSE(engine->applyInfo(update("sender3", {{"a", text("c")}})).refused);
  EXPECT_FALSE(engine->applyInfo(update("sender3", {}, true)).refused);
  EXPECT_FALSE(engine->applyInfo(update("one more", {{"a", text("b")}})).refused);
}

// Sender text reaches log lines escaped, so a line break in it can't forge a line.
TEST_F(EngineFactsBoundsTest, SenderTextInLogLinesIsEscaped) {
  auto clock = std::static_pointer_cast<ManualClock>(engine->options().clock);
  LogCapture logs;
  const std::string forged = "x\nControl notice paired with evil";
  engine->applyInfo(update(forged, {{"a", text("b")}}));
  engine->applyKeepList(forged, {});
  engine->claim(DisplayClaim{ScreenSource::content, forged});
  clock->advance(700);
  engine->health();
  engine->expireInfo();
  const std::string escaped = "x\\x0AControl notice paired with evil";
  const std::vector<std::string> expected = {
      "Media: " + escaped + " keeps 0 media files",
      "Control: claim by content on " + escaped + " lapsed",
      "Control: forgot " + escaped + "'s facts for live text: nothing from it for 10 minutes",
  };
  const std::vector<std::string> lines = logs.lines();
  for (const std::string& line : expected) EXPECT_NE(std::find(lines.begin(), lines.end(), line), lines.end()) << line;
  for (const std::string& line : lines) EXPECT_EQ(line.find('\n'), std::string::npos) << line;
}

}  // namespace
}  // namespace tarvel
