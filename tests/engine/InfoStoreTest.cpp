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
