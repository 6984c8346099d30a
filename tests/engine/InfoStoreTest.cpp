// The info store: precedence between senders, merging and replacing, revisions that move only on
// a real change, expiry of silent senders, and the "info" event's JSON.
#include <gtest/gtest.h>
#include <malloc.h>

#include "engine/DisplayEventHub.hpp"
#include "engine/InfoStore.hpp"
#include "model/Json.hpp"

namespace tarvel {
namespace {

using Facts = InfoStore::Facts;
ScreenInfoValue text(std::string s) {
  return ScreenInfoValue::ofText(std::move(s));
}
ScreenInfoValue number(double n) {
  return ScreenInfoValue::ofNumber(n);
}

TEST(InfoStore, TheSenderWhoseNameSortsLastWinsAndTheOtherShowsAgainWhenItLetsGo) {
  InfoStore store;
  EXPECT_TRUE(store.apply({{"title", text("Welcome")}, {"room", text("Hall")}}, "content", false, 10));
  EXPECT_TRUE(store.apply({{"title", text("Walk-in")}}, "lights", false, 11));
  EXPECT_EQ(*store.merged, (Facts{{"title", text("Walk-in")}, {"room", text("Hall")}}));
  EXPECT_EQ(store.revision, 2);
  // An empty text removes the key for that sender only.
  EXPECT_TRUE(store.apply({{"title", text("")}}, "lights", false, 12));
  EXPECT_EQ(store.merged->at("title"), text("Welcome"));
  EXPECT_EQ(store.revision, 3);
  EXPECT_FALSE(store.sources.contains("lights"));
}

TEST(InfoStore, UpdatesMergeReplaceAndSkip) {
  struct Case {
    std::string name;
    Facts values;
    bool replace;
    std::optional<Facts> contentAfter;  // none: no entry
    bool changed;
  };
  const Facts start{{"a", text("1")}, {"b", number(2)}};
  const std::vector<Case> cases = {
      {"unchanged values", {{"a", text("1")}}, false, start, false},
      {"merge over", {{"c", number(3)}}, false, Facts{{"a", text("1")}, {"b", number(2)}, {"c", number(3)}}, true},
      {"empty key skipped", {{"", text("x")}}, false, start, false},
      {"replace with nothing", {}, true, std::nullopt, true},
      {"replace with one", {{"b", number(5)}}, true, Facts{{"b", number(5)}}, true},
      {"all keys emptied", {{"a", text("")}, {"b", text("")}}, false, std::nullopt, true},
      {"number becomes moment",
       {{"b", ScreenInfoValue::ofMoment(2)}},
       false,
       Facts{{"a", text("1")}, {"b", ScreenInfoValue::ofMoment(2)}},
       true},
  };
  for (const Case& c : cases) {
    InfoStore store;
    store.apply(start, "content", false, 100);
    const int64_t before = store.revision;
    EXPECT_EQ(store.apply(c.values, "content", c.replace, 200), c.changed) << c.name;
    EXPECT_EQ(store.revision, before + (c.changed ? 1 : 0)) << c.name;
    if (c.contentAfter) {
      ASSERT_TRUE(store.sources.contains("content")) << c.name;
      EXPECT_EQ(store.sources.at("content"), (InfoStore::Source{*c.contentAfter, 200})) << c.name;
      EXPECT_EQ(*store.merged, *c.contentAfter) << c.name;
    } else {
      EXPECT_FALSE(store.sources.contains("content")) << c.name;
      EXPECT_TRUE(store.merged->empty()) << c.name;
    }
  }
}

TEST(InfoStore, ASenderWithoutFactsGetsNoEntry) {
  InfoStore store;
  EXPECT_FALSE(store.apply({{"a", text("")}}, "content", false, 1));
  EXPECT_TRUE(store.sources.empty());
  EXPECT_EQ(store.revision, 0);
  store.hear("content", 5);  // looks restamp only a sender that has facts
  EXPECT_TRUE(store.sources.empty());
  store.apply({{"a", text("x")}}, "content", false, 1);
  store.hear("content", 5);
  EXPECT_EQ(store.sources.at("content").heardAt, 5);
  EXPECT_EQ(store.revision, 1);
}

TEST(InfoStore, SilentSendersAreForgottenAfterTenMinutes) {
  InfoStore store;
  store.apply({{"x", text("content")}}, "content", false, 1000);
  store.apply({{"x", text("lights")}}, "lights", false, 1000.5);
  store.apply({{"y", text("z")}}, "zeta", false, 1000);
  // 599.5 s after lights was heard: only the senders heard 600 s ago go, in name order.
  EXPECT_EQ(store.expire(1600), (std::vector<std::string>{"content", "zeta"}));
  EXPECT_EQ(*store.merged, (Facts{{"x", text("lights")}}));
  EXPECT_EQ(store.revision, 4);  // three updates, then one change: content's value was hidden anyway
  EXPECT_TRUE(store.expire(1600.4).empty());
  EXPECT_EQ(store.expire(1600.5), std::vector<std::string>{"lights"});
  EXPECT_TRUE(store.merged->empty());
  EXPECT_EQ(store.revision, 5);
}

TEST(InfoStore, ForgettingAHiddenSenderKeepsTheRevision) {
  InfoStore store;
  store.apply({{"x", text("old")}}, "content", false, 0);
  store.apply({{"x", text("new")}}, "lights", false, 500);
  const int64_t revision = store.revision;
  EXPECT_EQ(store.expire(600), std::vector<std::string>{"content"});
  EXPECT_EQ(store.revision, revision);
}

TEST(InfoStore, InfoEventJSON) {
  DisplayInfoEvent event{"info", {{"b", ScreenInfoValue::ofMoment(5.5)}, {"a", text("x")}, {"c", number(3.25)}}};
  EXPECT_EQ(event.jsonData(), R"({"info":{"a":"x","b":{"at":5.5},"c":3.25},"type":"info"})");
  EXPECT_EQ(DisplayInfoEvent::decode(*parseJson(*event.jsonData())), event);
  EXPECT_EQ(DisplayInfoEvent::decode(*parseJson(R"({"info":{}})")), std::nullopt);
  EXPECT_EQ(DisplayInfoEvent::decode(*parseJson(R"({"type":"info","info":[]})")), std::nullopt);
  EXPECT_EQ(DisplayInfoEvent::decode(*parseJson(R"({"type":1,"info":{}})")), std::nullopt);
  DisplayInfoEvent bad{"info", {{"n", number(std::numeric_limits<double>::infinity())}}};
  EXPECT_EQ(bad.jsonData(), std::nullopt);
}

// A fact re-sent in another Unicode form is a change: the facts, their text and the revision follow
// the bytes the sender sent last, with one sender (whose facts are the merged facts) and with
// several (where the merged facts are a map of their own).
TEST(InfoStore, AFactReSentInAnotherUnicodeFormKeepsItsNewBytes) {
  const std::string nfc = "Caf\xC3\xA9", nfd = "Cafe\xCC\x81";
  for (const bool others : {false, true}) {
    SCOPED_TRACE(others ? "beside another sender" : "one sender");
    InfoStore store;
    if (others) store.apply({{"room", text("Hall")}}, "lights", false, 10);
    store.apply({{"title", text(nfc)}}, "content", false, 10);
    const int64_t revision = store.revision;
    for (const std::string& sent : {nfd, nfc}) {
      EXPECT_TRUE(store.apply({{"title", text(sent)}}, "content", false, 11));
      EXPECT_EQ(store.merged->at("title").text, sent);
      EXPECT_NE(FactsText{store.pieces.map}.object()->find("\"" + sent + "\""), std::string::npos);
    }
    EXPECT_EQ(store.revision, revision + 2);
    EXPECT_FALSE(store.apply({{"title", text(nfc)}}, "content", false, 12));  // the same bytes again
  }
}

// The facts as the JSON writer writes them: an object of key -> value, compact, keys sorted.
std::optional<std::string> writersObject(const Facts& facts) {
  Json object = Json::object();
  for (const auto& [key, value] : facts) object[key] = value.encode();
  return dumpCompact(object);
}

// The joined text is the writer's bytes after every kind of change, with and without a fact that
// stands beside the pieces (the stage message). Keys that need escaping sort by their own bytes,
// not by their escaped text; a key past the BMP sorts after U+FF21 by bytes, before it in UTF-16.
TEST(InfoStore, TheJoinedTextIsTheWritersEncodingByteForByte) {
  struct Step {
    std::string name;
    std::string source;
    Facts values;
    bool replace = false;
    double now = 10;
    bool expire = false;   // forget senders silent at `now` instead of applying
    bool writable = true;  // every value can be written (no number that is not finite)
  };
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const std::vector<Step> steps = {
      {"first sender", "content", {{"title", text("Welcome")}, {"room", text("Hall \"A\"\n")}, {"n", number(1.5)}}},
      {"unicode and escaped keys",
       "content",
       {{"\xEF\xBC\xA1", text("fullwidth A")},
        {"\xF0\x9F\x98\x80", text("grin")},
        {"a\"", text("quote")},
        {"a!", text("bang")},
        {"a#", text("hash")},
        {"a\x01", text("control")},
        {"caf\xC3\xA9", text("\xE2\x80\xA8 line separator")},
        {"bad \xFF", text("invalid \xC3")}}},
      {"second sender hides one", "lights", {{"title", text("Walk-in")}, {"z", ScreenInfoValue::ofMoment(1e9 + 0.25)}}},
      {"third sender", "media", {{"n", number(-0.0)}, {"count", number(3)}, {"big", number(1e300)}}},
      {"number becomes text and back", "media", {{"n", text("zero")}, {"count", number(1.0 / 3)}}},
      {"same value, other zero", "content", {{"n", number(0.0)}}},
      {"removal", "lights", {{"title", text("")}}},
      {"canonically equal, other bytes", "content", {{"caf\xC3\xA9", text("e\xCC\x81")}}, false, 300},
      {"canonically equal again", "content", {{"caf\xC3\xA9", text("\xC3\xA9")}}, false, 300},
      {"replace", "content", {{"title", text("Doors")}, {"a!", text("bang")}}, true, 300},
      {"not finite", "media", {{"nan", number(nan)}}, false, 300, false, false},
      {"not finite gone", "media", {{"nan", text("")}}, false, 300},
      {"lights forgotten", "", {}, false, 610, true},
      {"replace with nothing", "media", {}, true, 611},
      {"one sender left", "content", {{"caf\xC3\xA9", text("\xC3\xA9")}}, false, 611},
      {"its own fact, canonically equal, other bytes", "content", {{"caf\xC3\xA9", text("e\xCC\x81")}}, false, 611},
      {"last sender lets go", "content", {}, true, 612},
  };
  InfoStore store;
  for (const Step& step : steps) {
    SCOPED_TRACE(step.name);
    if (step.expire) {
      EXPECT_FALSE(store.expire(step.now).empty());
    } else {
      store.apply(step.values, step.source, step.replace, step.now);
    }
    const FactsText joined{store.pieces.map, std::nullopt};
    EXPECT_EQ(joined.object(), writersObject(*store.merged));
    EXPECT_EQ(joined.infoEvent(), DisplayInfoEvent::jsonData(*store.merged));
    EXPECT_EQ(joined.object().has_value(), step.writable);

    // A fact beside the pieces, before, between and after them, and standing in for one.
    for (const std::string key : {"", "a\"", "stage.message", "title", "\xF4\x8F\xBF\xBF"}) {
      SCOPED_TRACE(key);
      const ScreenInfoValue message = text("Wrap up \"now\"");
      FactsText withExtra = joined;
      withExtra.extra.emplace(key, FactPieces::encode(key, message));
      Facts view = *store.merged;
      view.insert_or_assign(key, message);
      EXPECT_EQ(withExtra.object(), writersObject(view));
    }
  }
  EXPECT_EQ((FactsText{store.pieces.map, std::nullopt}.object()), "{}");
}

// An update encodes the facts it changed and nothing else, whatever every sender holds.
TEST(InfoStore, AnUpdateEncodesOnlyTheFactsItChanged) {
  auto many = [](const std::string& prefix, double stamp) {
    Facts facts;
    for (int i = 0; i < 100; ++i) facts.emplace(prefix + std::to_string(i), text(prefix + std::to_string(stamp)));
    return facts;
  };
  struct Step {
    std::string name;
    std::string source;
    Facts values;
    bool replace;
    std::uint64_t encodes;
  };
  const std::vector<Step> steps = {
      {"one fact of one sender", "content", {{"content7", text("new")}}, false, 1},
      {"a new fact", "lights", {{"fresh", number(2)}}, false, 1},
      {"a fact hidden by a later sender", "content", {{"lights3", text("hidden")}}, false, 0},
      {"a hidden fact shows", "lights", {{"lights3", text("")}}, false, 1},
      {"a removal", "media", {{"media1", text("")}}, false, 0},
      {"the same facts again, replacing", "media", many("media", 1), true, 1},  // media1 is back
      {"one changed among the same, replacing", "lights",
       [&] {
         Facts facts = many("lights", 1);
         facts["fresh"] = number(2);
         facts["lights5"] = text("changed");
         return facts;
       }(),
       true, 2},  // lights5, and lights3 is the lights' own again
  };
  InfoStore store;
  for (const std::string source : {"content", "lights", "media"}) store.apply(many(source, 1), source, false, 10);
  EXPECT_EQ(store.pieces.encodes, 300u);
  for (const Step& step : steps) {
    SCOPED_TRACE(step.name);
    const std::uint64_t before = store.pieces.encodes;
    store.apply(step.values, step.source, step.replace, 20);
    EXPECT_EQ(store.pieces.encodes - before, step.encodes);
    EXPECT_EQ((FactsText{store.pieces.map, std::nullopt}.object()), writersObject(*store.merged));
  }
  // Forgetting a sender encodes the facts that show another sender's value now, and only them.
  store.apply({{"content9", text("under")}}, "media", false, 30);
  const std::uint64_t before = store.pieces.encodes;
  EXPECT_EQ(store.expire(620), (std::vector<std::string>{"content", "lights"}));
  EXPECT_EQ(store.pieces.encodes - before, 0u);
  EXPECT_EQ(store.expire(630), std::vector<std::string>{"media"});
  EXPECT_EQ(store.pieces.encodes - before, 0u);
  EXPECT_EQ(*store.pieces.map, FactPieces::Map{});
}

// The heap the process has handed out (zero under AddressSanitizer, where the bound holds trivially).
std::size_t heapBytes() {
  return mallinfo2().uordblks;
}

TEST(InfoStore, FactsCostAboutTheirSizeOnceHeldByTheStoreAndTheHub) {
  // 1,000 facts of 1,000 bytes from each sender, every update also handed to the event hub (held
  // for new listeners). The store keeps a sender's facts once; the merged facts are that map while
  // one sender has facts and one further map beside several; their JSON pieces are one more copy;
  // the hub shares the merged facts and the pieces.
  struct Case {
    int senders;
    double mostPerByte;  // heap bytes per byte of facts sent
  };
  for (const Case& c : {Case{1, 2.5}, Case{4, 3.75}}) {
    SCOPED_TRACE(c.senders);
    std::size_t sent = 0;
    const std::size_t before = heapBytes();
    {
      InfoStore store;
      DisplayEventHub hub;
      for (int sender = 0; sender < c.senders; ++sender) {
        for (int batch = 0; batch < 10; ++batch) {
          Facts values;
          for (int i = 0; i < 100; ++i) {
            std::string key = "fact." + std::to_string(sender) + "." + std::to_string(batch * 100 + i);
            values.emplace(key, text(std::string(1000, char('a' + i % 26))));
            sent += key.size() + 1000;
          }
          ASSERT_FALSE(store.refusal(values, "sender " + std::to_string(sender), false, store.sources.size()));
          ASSERT_TRUE(store.apply(values, "sender " + std::to_string(sender), false, 10));
          hub.publishInfo(store.revision, store.merged, FactsText{store.pieces.map, std::nullopt});
        }
      }
      const double perByte = double(heapBytes() - before) / double(sent);
      if (heapBytes() > before) {
        EXPECT_LT(perByte, c.mostPerByte);
      }
      std::printf("facts from %d senders: %.2f heap bytes per byte sent\n", c.senders, perByte);
    }
  }
}

}  // namespace
}  // namespace tarvel
