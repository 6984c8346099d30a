// Stage-message rules: cleaning and the time limits of a post, the watched fact of an
// at-next-item message, senders' "stage.message" facts, take-downs, the saved list, stale
// messages at start, the state report and "messages.json".
#include <gtest/gtest.h>
#include <unistd.h>

#include <cmath>
#include <fstream>
#include <limits>

#include "engine/StageMessages.hpp"
#include "model/Json.hpp"
#include "model/ScreenLayout.hpp"
#include "model/ScreenLook.hpp"
#include "model/StateFile.hpp"

namespace tarvel {
namespace {

using Clears = ScreenMessage::Clears;
using Facts = StageMessages::Facts;
// The calls under test take the time as an argument, so a test moves the clock by adding seconds
// to this value and needs no waiting.
constexpr double kNow = 1'700'000'000;

// The defaults give a message without an end of its own, so a test names just the parts it is
// about.
ScreenMessageRequest request(std::string text, Clears clears = Clears::byHand,
                             std::optional<double> seconds = std::nullopt, std::string by = "Front of house") {
  ScreenMessageRequest r;
  r.text = std::move(text);
  r.by = std::move(by);
  r.clears = clears;
  r.seconds = seconds;
  return r;
}

// A fact list with one text fact, the form that post, tick and watchCandidate take.
Facts item(std::string key, std::string text) {
  return {{std::move(key), ScreenInfoValue::ofText(std::move(text))}};
}

// Only an afterTime message gets an end. Its seconds are held between 5 and 3600, so 2 becomes 5
// and 7200 becomes 3600. Seconds given with the other two kinds are ignored.
TEST(StageMessages, TimedMessagesStayBetweenFiveSecondsAndAnHour) {
  struct Case {
    Clears clears;
    std::optional<double> seconds;
    std::optional<double> staysFor;
  };
  // Neither value is clamped. Infinity gives the default of 60 seconds, not the 3600 that a plain
  // upper bound would give.
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const double inf = std::numeric_limits<double>::infinity();
  const std::vector<Case> cases = {
      {Clears::afterTime, std::nullopt, 60}, {Clears::afterTime, 2, 5},
      {Clears::afterTime, 7200, 3600},       {Clears::afterTime, nan, 60},
      {Clears::afterTime, inf, 60},          {Clears::afterTime, 12.5, 12.5},
      {Clears::byHand, 30, std::nullopt},    {Clears::atNextItem, 30, std::nullopt},
  };
  for (const Case& c : cases) {
    StageMessages m;
    auto posted = m.post(request("Wrap up", c.clears, c.seconds), {}, "ID", kNow);
    ASSERT_TRUE(posted.has_value());
    EXPECT_EQ(posted->until.has_value(), c.staysFor.has_value()) << c.seconds.value_or(-1);
    if (c.staysFor) {
      // Exact comparison works because whole and half seconds added to kNow are exact in a double,
      // so 12.5 comes back as 12.5.
      EXPECT_EQ(*posted->until - kNow, *c.staysFor) << c.seconds.value_or(-1);
      // It comes down at its time, not a step before.
      EXPECT_EQ(m.tick({}, *posted->until - 0.001), std::nullopt);
      EXPECT_EQ(m.tick({}, *posted->until), "its time is up");
      EXPECT_FALSE(m.message.has_value());
    } else {
      // Without an end, a tick more than a day later still leaves the message up.
      EXPECT_EQ(m.tick({}, kNow + 100000), std::nullopt);
      EXPECT_TRUE(m.message.has_value());
    }
  }
}

TEST(StageMessages, PostsAreCleanedAndAnEmptyTextChangesNothing) {
  StageMessages m;
  // Tabs, line breaks and runs of blanks become single spaces, the ends are trimmed, and an empty
  // sender name is replaced by "Someone".
  auto first = m.post(request("  Five\tminutes\nplease  ", Clears::byHand, std::nullopt, ""), {}, "A", kNow);
  ASSERT_TRUE(first.has_value());
  EXPECT_EQ(*first, (ScreenMessage{"A", "Five minutes please", "Someone", kNow, Clears::byHand, std::nullopt}));
  EXPECT_EQ(m.revision, 1);

  // A text that is blank after cleaning is refused as a whole: message A stays, and the revision
  // does not move, so nobody is told of a change that did not happen.
  EXPECT_EQ(m.post(request(" \n\r\n\t "), {}, "B", kNow + 1), std::nullopt);
  EXPECT_EQ(m.message, first);
  EXPECT_EQ(m.revision, 1);

  // Text is cut at 200 characters and the sender at 80. The sender here is one character too long,
  // which pins the bound itself.
  auto cut = m.post(request(std::string(250, 'x'), Clears::byHand, std::nullopt, std::string(81, 'n')), {}, "C", kNow);
  ASSERT_TRUE(cut.has_value());
  EXPECT_EQ(cut->text, std::string(200, 'x'));
  EXPECT_EQ(cut->by, std::string(80, 'n'));
  // Putting a new message over an old one counts as one change, not as a take-down and a post.
  EXPECT_EQ(m.revision, 2);
}

// The watch holds the key and value seen at the post. A tick compares the present value with it,
// and a real difference takes the message down, except shortly after the post, when the new value
// is adopted as the watch.
TEST(StageMessages, AnAtNextItemMessageComesDownWhenTheWatchedFactChanges) {
  StageMessages m;
  m.post(request("Last song", Clears::atNextItem), item("content.item", "Song 2"), "ID", kNow);
  ASSERT_EQ(m.watch, (StageMessages::Watch{"content.item", "Song 2"}));
  EXPECT_EQ(m.tick(item("content.item", "Song 2"), kNow + 30), std::nullopt);
  // The sender's own item change that came with the message becomes the baseline.
  EXPECT_EQ(m.tick(item("content.item", "Song 3"), kNow + 1.4), std::nullopt);
  // At 1.4 s after the post the new value replaces the old one. Had the watch stayed at "Song 2",
  // the ticks below that still carry "Song 3" would take the message down.
  EXPECT_EQ(m.watch, (StageMessages::Watch{"content.item", "Song 3"}));
  // A fact that is gone or unreadable leaves the message up.
  EXPECT_EQ(m.tick({}, kNow + 40), std::nullopt);
  // A number under the watched key is not a text to compare with, so it counts as unreadable and
  // not as a change.
  EXPECT_EQ(m.tick({{"content.item", ScreenInfoValue::ofNumber(4)}}, kNow + 40), std::nullopt);
  // The value is cleaned before it is compared, so extra blanks or a line break around the same
  // title are no change.
  EXPECT_EQ(m.tick(item("content.item", "  Song 3\n"), kNow + 40), std::nullopt);
  // Read here so that the check below covers the take-down alone, whatever the new baseline did to
  // the count.
  const int64_t revision = m.revision;
  // The tick returns the reason with the new value. Message and watch go together, as one step of
  // the revision.
  EXPECT_EQ(m.tick(item("content.item", "Song 4"), kNow + 41.5), "Song 4 came up");
  EXPECT_FALSE(m.message.has_value());
  EXPECT_FALSE(m.watch.has_value());
  EXPECT_EQ(m.revision, revision + 1);
}

// A message can be posted before any item fact is known. A fact arriving 1 s later becomes the
// watch, while one arriving after 1.5 s counts as the next item and takes the message down. With
// the 1.4 s case above, the limit lies past 1.4 and no later than 1.5.
TEST(StageMessages, TheFirstItemFactToArriveBecomesTheWatch) {
  StageMessages m;
  m.post(request("Soon", Clears::atNextItem), {}, "ID", kNow);
  EXPECT_FALSE(m.watch.has_value());
  EXPECT_EQ(m.tick(item("pco.item.title", "Prayer"), kNow + 1), std::nullopt);
  EXPECT_EQ(m.watch, (StageMessages::Watch{"pco.item.title", "Prayer"}));

  StageMessages late;
  late.post(request("Soon", Clears::atNextItem), {}, "ID", kNow);
  // The scene name is cut at its " › ", so the reason names "Act 2" and moving between scenes of
  // one act would give the same value.
  EXPECT_EQ(late.tick(item("scene.name", "Act 2 \u203A Scene 1"), kNow + 1.5), "Act 2 came up");
  EXPECT_FALSE(late.message.has_value());
}

// The candidate is one key with its cleaned text. "content.item.id" goes before "content.item",
// but a number or a blank text is passed over for the next usable key, and unknown keys give no
// watch.
TEST(StageMessages, WatchCandidates) {
  struct Case {
    Facts facts;
    std::optional<StageMessages::Watch> expected;
  };
  // The scene name is cut only where the "›" has blanks around it; "Act 1›Scene 2" stays whole.
  // U+3000 is a wide blank, so that id counts as empty although it has bytes.
  const std::vector<Case> cases = {
      {{}, std::nullopt},
      {item("scene.name", "Act 1 \u203A Scene 2"), StageMessages::Watch{"scene.name", "Act 1"}},
      {item("scene.name", "Act 1\u203AScene 2"), StageMessages::Watch{"scene.name", "Act 1\u203AScene 2"}},
      {{{"content.item.id", ScreenInfoValue::ofNumber(7)}, {"content.item", ScreenInfoValue::ofText("Song")}},
       StageMessages::Watch{"content.item", "Song"}},
      {{{"content.item.id", ScreenInfoValue::ofText(" \u3000")}, {"pco.item.title", ScreenInfoValue::ofText("Talk")}},
       StageMessages::Watch{"pco.item.title", "Talk"}},
      {{{"content.item.id", ScreenInfoValue::ofText("42")}, {"content.item", ScreenInfoValue::ofText("Song")}},
       StageMessages::Watch{"content.item.id", "42"}},
      {item("other", "x"), std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(StageMessages::watchCandidate(c.facts), c.expected);
}

// take() remembers the last text of each sender in facts, and that memory decides whether a fact
// is new. It returns a phrase when the message goes up or comes down, and nullopt when nothing
// changes.
TEST(StageMessages, SendersStageMessageFacts) {
  StageMessages m;
  EXPECT_EQ(m.take("Hold for applause", "content", {}, kNow), "up, from content");
  ASSERT_TRUE(m.message.has_value());
  EXPECT_EQ(m.message->clears, Clears::byHand);
  // take() is given no id and makes one itself, so the test can check only its form: 36 characters
  // and no lowercase letter.
  EXPECT_EQ(m.message->id.size(), 36u);
  EXPECT_EQ(m.message->id, [&] {
    std::string upper = m.message->id;
    for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return upper;
  }());
  // Somebody takes it down; the same fact sent again does not bring it back, a new text does.
  EXPECT_EQ(m.clear(std::nullopt), StageMessages::ClearOutcome::cleared);
  // The cleaned text equals the one remembered for "content". This works only because clear()
  // leaves facts alone; forgetting the text there would put the message back up at the next
  // repeat.
  EXPECT_EQ(m.take(" Hold  for applause ", "content", {}, kNow + 1), std::nullopt);
  EXPECT_FALSE(m.message.has_value());
  EXPECT_EQ(m.take("Hold please", "content", {}, kNow + 2), "up, from content");
  // An empty fact from another sender forgets that sender's text but leaves the message up.
  EXPECT_EQ(m.take("Lights text", "lights", {}, kNow + 3), "up, from lights");
  EXPECT_EQ(m.take("Back to content", "content", {}, kNow + 4), "up, from content");
  // The message up is from "content" by now, so "lights" has nothing to take down and only its
  // memory goes.
  EXPECT_EQ(m.take("", "lights", {}, kNow + 5), std::nullopt);
  EXPECT_FALSE(m.facts.contains("lights"));
  EXPECT_EQ(m.message->text, "Back to content");
  // An empty fact from the sender whose message is up takes it down.
  EXPECT_EQ(m.take("  ", "content", {}, kNow + 6), "taken down by content");
  EXPECT_FALSE(m.message.has_value());
  // Both senders have sent an empty fact by now, so no text is remembered for either.
  EXPECT_TRUE(m.facts.empty());
}

// The message shows "Someone", but the sender is still the empty name. Matching on the shown name
// alone would leave such a sender unable to take its message down.
TEST(StageMessages, ASenderWithoutANameCanTakeItsOwnMessageDown) {
  StageMessages m;
  EXPECT_EQ(m.take("Hello", "", {}, kNow), "up, from Someone");
  EXPECT_EQ(m.take("", "", {}, kNow + 1), "taken down by ");
  EXPECT_FALSE(m.message.has_value());
}

// Without an id, clear() takes down whatever is up. With one, it acts only if that message is
// still the one up, so a late request for "ID-2" leaves "ID-1" and the revision as they were.
TEST(StageMessages, TakingDown) {
  StageMessages m;
  EXPECT_EQ(m.clear(std::nullopt), StageMessages::ClearOutcome::nothingUp);
  EXPECT_EQ(m.clear("X"), StageMessages::ClearOutcome::nothingUp);
  m.post(request("Up"), {}, "ID-1", kNow);
  EXPECT_EQ(m.clear("ID-2"), StageMessages::ClearOutcome::another);
  EXPECT_TRUE(m.message.has_value());
  EXPECT_EQ(m.revision, 1);
  EXPECT_EQ(m.clear("ID-1"), StageMessages::ClearOutcome::cleared);
  EXPECT_EQ(m.revision, 2);
  EXPECT_FALSE(m.message.has_value());
}

TEST(StageMessages, SavedList) {
  std::vector<ScreenSavedMessage> list;
  for (int i = 0; i < 50; ++i)
    list.push_back({"id" + std::to_string(i), "text " + std::to_string(i), Clears::byHand, std::nullopt});
  // The list now starts id0, a second id0, an entry without text, id1. The first entry of an id
  // wins, and an entry with empty text is left out.
  list.insert(list.begin() + 1, {"id0", "duplicate", Clears::byHand, std::nullopt});
  list.insert(list.begin() + 2, {"empty", "", Clears::byHand, std::nullopt});
  StageMessages m;
  m.post(request("Up"), {}, "ID", kNow);
  m.setSaved(list);
  // The limit of 40 counts what is kept. Cutting to 40 before dropping the two bad entries would
  // leave 38, ending at id37.
  ASSERT_EQ(m.saved.size(), 40u);
  EXPECT_EQ(m.saved[0].text, "text 0");
  EXPECT_EQ(m.saved[1].id, "id1");
  EXPECT_EQ(m.saved[39].id, "id39");
  // The 1 comes from the post. Saving a list neither raises the revision nor touches the message
  // that is up.
  EXPECT_EQ(m.revision, 1);
  EXPECT_TRUE(m.message.has_value());
}

// A message without an end is stale once it has been up for 600 s. A timed one goes by its own end
// instead, so one of an hour is kept at 3599 s and dropped at 3600.
TEST(StageMessages, StaleMessagesAreDroppedAtStart) {
  struct Case {
    Clears clears;
    std::optional<double> seconds;
    double upFor;
    bool dropped;
  };
  const std::vector<Case> cases = {
      {Clears::byHand, std::nullopt, 599, false},    {Clears::byHand, std::nullopt, 600, true},
      {Clears::atNextItem, std::nullopt, 600, true}, {Clears::afterTime, 3600, 3599, false},
      {Clears::afterTime, 3600, 3600, true},
  };
  for (const Case& c : cases) {
    StageMessages m;
    // The facts give the atNextItem message a watch, so that its drop has one to clear.
    m.post(request("Up", c.clears, c.seconds), item("content.item", "A"), "ID", kNow);
    EXPECT_EQ(m.dropStale(kNow + c.upFor), c.dropped) << c.upFor;
    EXPECT_EQ(m.message.has_value(), !c.dropped);
    if (c.dropped) {
      EXPECT_FALSE(m.watch.has_value());
    }
  }
}

// Both "stage" and "confidence" make an area a stage area. The excluded area and the lowerThird
// one must stay out of the report. The results are dereferenced unchecked, so this JSON has to
// stay valid for the decoder.
ScreenLayout stageLayout() {
  return *ScreenLayout::decode(*parseJson(R"({"canvases":[
    {"id":"s","name":"Stage","areas":[{"id":"l","name":"Left","uses":["stage"]},{"id":"r","name":"Right","uses":["confidence"]},
                                      {"id":"x","uses":["stage"],"content":"excluded"}]},
    {"id":"m","name":"Main","areas":[{"id":"lt","uses":["lowerThird"]}]},
    {"id":"c","name":"Confidence","areas":[{"id":"a","name":"All","uses":["confidence"]}]}]})"));
}

// The argument is the text of a JSON array and is pasted in as it is.
ScreenLook lookWith(std::string_view layers) {
  return *ScreenLook::decode(*parseJson(std::string(R"({"source":"content","layers":)") + std::string(layers) + "}"));
}

// An area counts as showing the message when a layer placed on it has live text with the message's
// placeholder. Layer 2 is not live, and layer 3 names a canvas without an area, so neither counts.
// The area name is added in brackets for the canvas with two stage areas and left out for the one
// with a single area.
TEST(StageMessages, StateReportsWhereTheMessageShows) {
  ScreenLayout layout = stageLayout();
  EXPECT_EQ(StageMessages::stageAreas(layout.canvases),
            (std::vector<StageMessages::StageArea>{
                {"s", "l", "Stage (Left)"}, {"s", "r", "Stage (Right)"}, {"c", "a", "Confidence"}}));
  ScreenLook look = lookWith(R"([
    {"id":"1","canvas":"s","area":"r","media":{"kind":"text","text":{"live":true,"lines":["Note: {stage.message}"]}}},
    {"id":"2","canvas":"s","area":"l","media":{"kind":"text","text":{"live":false,"lines":["{stage.message}"]}}},
    {"id":"3","canvas":"c","media":{"kind":"text","text":{"live":true,"lines":["{stage.message}"]}}}])");
  StageMessages m;
  m.post(request("Up"), {}, "ID", kNow);
  ScreenMessageState state = m.state(layout, {&look});
  EXPECT_EQ(state.message, m.message);
  EXPECT_EQ(state.shownOn, std::vector<std::string>{"Stage (Right)"});
  EXPECT_EQ(state.notShownOn, (std::vector<std::string>{"Stage (Left)", "Confidence"}));
  // With no looks on screen, the message is shown nowhere, even though it is up.
  EXPECT_EQ(m.state(layout, {}).shownOn, std::vector<std::string>{});
}

// Each test gets a folder named after itself and the process id, so tests running side by side do
// not share "messages.json".
class StageMessagesFile : public testing::Test {
 protected:
  void SetUp() override {
    folder_ = std::filesystem::temp_directory_path() /
              ("tarvel-messages-" + std::string(testing::UnitTest::GetInstance()->current_test_info()->name()) + "-" +
               std::to_string(::getpid()));
    // Process ids come round again, so a folder left by a broken-off run could have this very
    // name.
    std::filesystem::remove_all(folder_);
    std::filesystem::create_directories(folder_);
  }
  void TearDown() override { std::filesystem::remove_all(folder_); }
  std::filesystem::path folder_;
};

TEST_F(StageMessagesFile, SavesAndReadsBackWithoutTheRevision) {
  StageMessages m;
  m.post(request("Wrap", Clears::atNextItem), item("content.item", "Song"), "ID", kNow);
  m.take("From lights", "lights", {}, kNow);
  // The fact from "lights" replaced the first message, so it is posted again. The file then holds
  // a message with its watch, a remembered fact and a saved entry, all at once.
  m.post(request("Wrap", Clears::atNextItem), item("content.item", "Song"), "ID2", kNow);
  m.setSaved({{"s1", "Five minutes", Clears::afterTime, 300.0}});
  auto path = folder_ / "messages.json";
  ASSERT_EQ(m.save(path), std::nullopt);
  StageMessages read = StageMessages::load(path);
  EXPECT_EQ(read.revision, 0);
  // The revision is not in the file and starts at 0 again. It is copied over so that the
  // whole-object comparison covers the rest.
  read.revision = m.revision;
  EXPECT_EQ(read, m);
  auto json = parseJson(*readFileText(path));
  EXPECT_EQ((*json)["watch"], (Json{{"key", "content.item"}, {"value", "Song"}}));
  EXPECT_EQ((*json)["facts"], (Json{{"lights", "From lights"}}));

  StageMessages empty;
  ASSERT_EQ(empty.save(path), std::nullopt);
  // Without a message the "message" and "watch" keys are left out, while "facts" and "saved" are
  // written even when empty.
  EXPECT_EQ(*parseJson(*readFileText(path)), (Json{{"facts", Json::object()}, {"saved", Json::array()}}));
}

// Each part is read by itself. A part of the wrong form counts as absent, and one bad entry, such
// as "bad":3 or the 7 in the saved list, is dropped without its neighbours.
TEST_F(StageMessagesFile, ReadingIsLenient) {
  struct Case {
    std::string text;
    StageMessages expected;
  };
  StageMessages withFacts;
  withFacts.facts = {{"content", "Hi"}};
  StageMessages withSaved;
  withSaved.saved = {{"a", "One", Clears::byHand, std::nullopt}};
  const std::vector<Case> cases = {
      {"not json", {}},
      {"[1,2]", {}},
      {R"({"message":{"text":"no id"},"watch":{"key":"k"},"facts":{"content":"Hi","bad":3}})", withFacts},
      {R"({"saved":[{"id":"a","text":"One","clears":"byHand"},7],"message":null,"watch":[],"facts":"x"})", withSaved},
  };
  auto path = folder_ / "messages.json";
  for (const Case& c : cases) {
    // The temporary stream is closed at the end of this statement, so the text is on disk before
    // load() opens the file.
    std::ofstream(path) << c.text;
    EXPECT_EQ(StageMessages::load(path), c.expected) << c.text;
  }
  EXPECT_EQ(StageMessages::load(folder_ / "missing.json"), StageMessages{});
}

}  // namespace
}  // namespace tarvel
