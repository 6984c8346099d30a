/*
 * Checks how info facts travel between JSON and typed values. An update reads its body key by key
 * and turns each member of "values" into a text, a number or a moment; encoding writes each kind
 * in a form of its own. Unusable members become a default or an empty text, and the body as a
 * whole fails only when it is not an object. Names and texts compare by canonical equivalence, so
 * two Unicode spellings mean one fact.
 */
#include <gtest/gtest.h>

#include "JsonText.hpp"
#include "model/Json.hpp"
#include "model/ScreenInfo.hpp"

namespace tarvel {
namespace {

TEST(ScreenInfoValue, DecodesEveryJsonValue) {
  auto update = ScreenInfoUpdate::decode(J(
      R"({"values":{"bool":true,"off":false,"num":3,"str":"3","moment":{"at":1800000000.5,"x":1},
          "badAt":{"at":"soon"},"null":null,"list":[1]}})"));
  ASSERT_TRUE(update);
  // A value with no usable form stays in the map as empty text, so its key is not lost. The string
  // "3" is not turned into a number.
  const std::map<std::string, ScreenInfoValue> expected = {
      {"bool", ScreenInfoValue::ofText("yes")},
      {"off", ScreenInfoValue::ofText("no")},
      {"num", ScreenInfoValue::ofNumber(3)},
      {"str", ScreenInfoValue::ofText("3")},
      {"moment", ScreenInfoValue::ofMoment(1800000000.5)},
      {"badAt", ScreenInfoValue::ofText("")},
      {"null", ScreenInfoValue::ofText("")},
      {"list", ScreenInfoValue::ofText("")},
  };
  EXPECT_EQ(update->values, expected);
}

TEST(ScreenInfoValue, EncodesEachCaseInItsOwnForm) {
  EXPECT_EQ(*dumpCompact(ScreenInfoValue::ofMoment(1800000000.5).encode()), R"({"at":1800000000.5})");
  // Booleans have no kind of their own, so true is written back as the string "yes".
  EXPECT_EQ(*dumpCompact(ScreenInfoValue::decode(J("true")).encode()), R"("yes")");
  EXPECT_EQ(ScreenInfoValue::decode(ScreenInfoValue::ofNumber(2.25).encode()), ScreenInfoValue::ofNumber(2.25));
  // JSON has no infinity, so the whole dump gives nothing.
  EXPECT_EQ(dumpCompact(ScreenInfoValue::ofNumber(std::numeric_limits<double>::infinity()).encode()), std::nullopt);
}

TEST(ScreenInfoValue, EqualityNeedsTheSameCase) {
  EXPECT_NE(ScreenInfoValue::ofNumber(5), ScreenInfoValue::ofMoment(5));
  EXPECT_NE(ScreenInfoValue::ofText("5"), ScreenInfoValue::ofNumber(5));
  EXPECT_EQ(ScreenInfoValue::ofText("caf\xC3\xA9"), ScreenInfoValue::ofText("cafe\xCC\x81"));
}

// An empty source is kept; "unknown" stands in when the key is missing or not a string.
TEST(ScreenInfoUpdate, KeysFallBackOneByOne) {
  struct Case {
    const char* json;
    std::string source;
    std::size_t values;
    bool replace;
  } cases[] = {
      {R"({})", "unknown", 0, false},
      {R"({"source":3,"values":[{"a":1}],"replace":"true"})", "unknown", 0, false},
      {R"({"source":"","values":{"a":1},"replace":true})", "", 1, true},
  };
  for (const auto& c : cases) {
    auto u = ScreenInfoUpdate::decode(J(c.json));
    ASSERT_TRUE(u) << c.json;
    EXPECT_EQ(u->source, c.source) << c.json;
    EXPECT_EQ(u->values.size(), c.values) << c.json;
    EXPECT_EQ(u->replace, c.replace) << c.json;
  }
  EXPECT_FALSE(ScreenInfoUpdate::decode(J(R"(["source"])")));
}

TEST(ScreenInfoUpdate, CanonicallyEqualNamesAreOneFact) {
  // "é" precomposed and decomposed in the same body name the same fact.
  auto u = ScreenInfoUpdate::decode(J("{\"values\":{\"caf\xC3\xA9\":1,\"cafe\xCC\x81\":1}}"));
  ASSERT_TRUE(u);
  EXPECT_EQ(u->values.size(), 1u);
  EXPECT_TRUE(u->values.count("caf\xC3\xA9"));

  // Built without decode, so the key keeps its decomposed bytes and the comparison itself has to
  // bridge the two spellings.
  ScreenInfoUpdate decomposed;
  decomposed.values.emplace("cafe\xCC\x81", ScreenInfoValue::ofNumber(1));
  EXPECT_EQ(*u, decomposed);
  decomposed.values.begin()->second = ScreenInfoValue::ofMoment(1);
  EXPECT_NE(*u, decomposed);
}

TEST(ScreenInfoUpdate, EncodesAllThreeKeysAndRoundTrips) {
  ScreenInfoUpdate u;
  u.values.emplace("next", ScreenInfoValue::ofMoment(1800000000));
  u.values.emplace("title", ScreenInfoValue::ofText("Opening"));
  // Keys come out in alphabetical order, and a whole moment still gets its decimal, 1800000000.0.
  EXPECT_EQ(*dumpCompact(u.encode()),
            R"({"replace":false,"source":"unknown","values":{"next":{"at":1800000000.0},"title":"Opening"}})");
  EXPECT_EQ(ScreenInfoUpdate::decode(u.encode()), u);
}

}  // namespace
}  // namespace tarvel
