/*
 * Checks the media bookkeeping that is kept as JSON: when each stored file was last named, which
 * files each sender wants kept, and what the last prune removed. The two types read their JSON in
 * opposite ways. The keeper replaces a damaged part with an empty one and goes on, while the
 * summary refuses the whole object. Both must come back equal after encode and decode, and an
 * absent prune leaves its key out.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "media/MediaKeeper.hpp"
#include "model/Json.hpp"

namespace tarvel {
namespace {

// An ASSERT cannot be used in a function that returns a value. A failed decode is reported and an
// empty keeper returned, so the caller's checks still run.
MediaKeeper keeperFrom(const char* text) {
  auto json = parseJson(text);
  EXPECT_TRUE(json.has_value()) << text;
  auto keeper = MediaKeeper::decode(*json);
  EXPECT_TRUE(keeper.has_value()) << text;
  return keeper.value_or(MediaKeeper{});
}

// After noteStored the names in lastNamed are just those in the list. A known name keeps its time,
// a new one gets the given time, and one no longer listed goes.
TEST(MediaKeeper, NoteStoredFollowsTheFolder) {
  MediaKeeper keeper =
      keeperFrom(R"({"lastNamed": {"aa": 10, "bb": 20}, "keep": {"lights": {"hashes": ["aa"], "at": 5}}})");
  // "aa" is not stored any more and drops out, "bb" stays at 20, and "cc", though listed twice, is
  // entered once at 100.
  keeper.noteStored({"bb", "cc", "cc"}, 100);
  EXPECT_EQ(keeper.lastNamed, (std::map<std::string, double>{{"bb", 20}, {"cc", 100}}));
  EXPECT_EQ(keeper.keep.at("lights").hashes, std::vector<std::string>{"aa"}) << "keep lists are not touched";

  MediaKeeper again = keeper;
  // The same set in another order and at a later time changes nothing, so old times are not
  // refreshed by a mere repeat.
  again.noteStored({"cc", "bb"}, 500);
  EXPECT_EQ(again, keeper);

  keeper.noteStored({}, 600);
  EXPECT_TRUE(keeper.lastNamed.empty());
}

TEST(MediaKeeper, RoundTripsThroughItsFileForm) {
  MediaKeeper keeper;
  keeper.lastNamed = {{"aa", 1700000000.25}};
  keeper.keep["content"] = {{"aa", "bb"}, 1700000001.5};
  EXPECT_EQ(keeper.encode(), *parseJson(R"({"lastNamed": {"aa": 1700000000.25},
      "keep": {"content": {"hashes": ["aa", "bb"], "at": 1700000001.5}}})"))
      << "no lastPrune key before a prune";
  EXPECT_EQ(MediaKeeper::decode(keeper.encode()), keeper);

  keeper.lastPrune = MediaPrune{1700000002, "auto", {"cc"}, 4096};
  Json json = keeper.encode();
  EXPECT_EQ(json["lastPrune"], *parseJson(R"({"at": 1700000002, "by": "auto", "files": ["cc"], "bytes": 4096})"));
  // This trip goes through the written text as well, so it also covers how the numbers are printed
  // and parsed.
  EXPECT_EQ(MediaKeeper::decode(*parseJson(*dumpPretty(json))), keeper);
}

// The unit of damage is the part. One wrong value empties all of lastNamed or all keep lists, or
// drops the prune, and the other parts still load.
TEST(MediaKeeper, LenientReading) {
  struct Case {
    const char* text;
    std::map<std::string, double> lastNamed;
    std::size_t keepLists;
    bool hasPrune;
  } cases[] = {
      {R"({})", {}, 0, false},
      {R"({"lastNamed": null, "keep": null, "lastPrune": null})", {}, 0, false},
      // One keep entry without "at" empties every keep list, while lastNamed still loads.
      {R"({"lastNamed": {"aa": 3}, "keep": {"lights": {"hashes": []}, "content": {"hashes": ["x"], "at": 1}}})",
       {{"aa", 3}},
       0,
       false},
      {R"({"keep": {"lights": {"hashes": ["a", 1], "at": 1}}})", {}, 0, false},
      {R"({"keep": {"lights": {"hashes": ["a"], "at": 1}, "content": {"hashes": [], "at": 2}}})", {}, 2, false},
      {R"({"lastNamed": {"aa": 3, "bb": "x"}})", {}, 0, false},
      {R"({"lastNamed": [1, 2]})", {}, 0, false},
      {R"({"lastPrune": {"at": 1, "by": "asked", "files": [], "bytes": 0}})", {}, 0, true},
      {R"({"lastPrune": {"at": 1, "by": "asked", "files": []}})", {}, 0, false},
      {R"({"lastPrune": {"at": 1, "by": "asked", "files": [], "bytes": 1.5}})", {}, 0, false},
      {R"({"other": true, "lastNamed": {"aa": 1e3}})", {{"aa", 1000}}, 0, false},
  };
  for (const auto& c : cases) {
    MediaKeeper keeper = keeperFrom(c.text);
    EXPECT_EQ(keeper.lastNamed, c.lastNamed) << c.text;
    EXPECT_EQ(keeper.keep.size(), c.keepLists) << c.text;
    EXPECT_EQ(keeper.lastPrune.has_value(), c.hasPrune) << c.text;
  }
  // Only a JSON object can be a keeper. Other values give nullopt, which a caller can tell from an
  // empty keeper.
  for (const char* notObject : {"[]", "null", "\"media\"", "3"})
    EXPECT_EQ(MediaKeeper::decode(*parseJson(notObject)), std::nullopt) << notObject;
}

MediaSummary sampleSummary() {
  return MediaSummary{12, 1 << 20, 1, 24, true, {"content", "lights"}, {{"lights", 3}}, std::nullopt};
}

TEST(MediaSummary, JsonFormAndEquality) {
  MediaSummary summary = sampleSummary();
  Json json = summary.encode();
  EXPECT_EQ(json, *parseJson(R"({"files": 12, "bytes": 1048576, "uploading": 1, "graceHours": 24,
      "autoPrune": true, "waitingFor": ["content", "lights"], "keepLists": {"lights": 3}})"));
  EXPECT_FALSE(json.contains("lastPrune"));
  EXPECT_EQ(MediaSummary::decode(json), summary);

  summary.lastPrune = MediaPrune{5, "window", {"aa"}, 10};
  EXPECT_EQ(MediaSummary::decode(summary.encode()), summary);

  MediaSummary other = sampleSummary();
  other.uploading = 2;
  EXPECT_NE(other, sampleSummary());
  MediaSummary nan = sampleSummary();
  nan.graceHours = std::numeric_limits<double>::quiet_NaN();
  // NaN differs from itself, so a summary holding one is unequal even to itself, and a check for
  // changes would report one each time.
  EXPECT_NE(nan, nan);
  EXPECT_EQ(dumpCompact(nan.encode()), std::nullopt) << "NaN is never written";
}

TEST(MediaSummary, StrictReading) {
  Json good = sampleSummary().encode();
  EXPECT_TRUE(MediaSummary::decode(good).has_value());
  // "x" is the wrong type for each of the seven keys, so one value serves to test them all.
  for (const char* key : {"files", "bytes", "uploading", "graceHours", "autoPrune", "waitingFor", "keepLists"}) {
    Json missing = good;
    missing.erase(key);
    EXPECT_EQ(MediaSummary::decode(missing), std::nullopt) << key;
    Json wrong = good;
    wrong[key] = "x";
    EXPECT_EQ(MediaSummary::decode(wrong), std::nullopt) << key;
  }
  // A null prune reads as no prune, but one that lacks fields fails the whole summary instead of
  // being dropped as the keeper does.
  Json nullPrune = good;
  nullPrune["lastPrune"] = nullptr;
  EXPECT_TRUE(MediaSummary::decode(nullPrune).has_value());
  Json badPrune = good;
  badPrune["lastPrune"] = {{"at", 1}};
  EXPECT_EQ(MediaSummary::decode(badPrune), std::nullopt);
  Json badCount = good;
  // Counts must be whole numbers; 1.5 is refused and not rounded.
  badCount["keepLists"]["content"] = 1.5;
  EXPECT_EQ(MediaSummary::decode(badCount), std::nullopt);
}

}  // namespace
}  // namespace tarvel
