#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "model/Json.hpp"
#include "model/Text.hpp"

namespace tarvel {
namespace {

TEST(JsonConvention, IntegersAcceptOnlyWholeNumbersThatFit) {
  struct Case {
    const char* text;
    std::optional<int64_t> expected;
  } cases[] = {
      {"1920", 1920},
      {"-3", -3},
      {"1920.0", 1920},
      {"2.5", std::nullopt},
      {"\"2\"", std::nullopt},
      {"true", std::nullopt},
      {"9223372036854775807", INT64_MAX},
      {"9223372036854775808", std::nullopt},
      {"1e300", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(jsonInteger(*parseJson(c.text)), c.expected) << c.text;
}

TEST(JsonConvention, ListsOfPlainValuesAreAllOrNothing) {
  auto obj = *parseJson(R"({"a":["x","y"],"b":["x",7],"c":"x","d":null})");
  auto o = *JsonObject::of(obj);
  EXPECT_EQ(o.strings("a"), (std::vector<std::string>{"x", "y"}));
  EXPECT_EQ(o.strings("b"), std::nullopt);
  EXPECT_EQ(o.strings("c"), std::nullopt);
  EXPECT_EQ(o.strings("d"), std::nullopt);
  EXPECT_FALSE(o.has("d"));
}

TEST(JsonConvention, WriterRefusesNonFiniteNumbersAndSortsKeys) {
  Json v = {{"b", 1}, {"a", {{"z", 2.5}, {"y", true}}}};
  EXPECT_EQ(*dumpCompact(v), R"({"a":{"y":true,"z":2.5},"b":1})");
  v["a"]["z"] = std::numeric_limits<double>::quiet_NaN();
  EXPECT_EQ(dumpCompact(v), std::nullopt);
  v["a"]["z"] = std::numeric_limits<double>::infinity();
  EXPECT_EQ(dumpPretty(v), std::nullopt);
}

TEST(JsonConvention, ParseNeverThrows) {
  EXPECT_EQ(parseJson("{"), std::nullopt);
  EXPECT_EQ(parseJson(""), std::nullopt);
  EXPECT_TRUE(parseJson("[]").has_value());
}

TEST(JsonConvention, ClampBeforeIntegerConversion) {
  EXPECT_EQ(clampToInt(1e300, 0, 16384), 16384);
  EXPECT_EQ(clampToInt(-1e300, 0, 16384), 0);
  EXPECT_EQ(clampToInt(std::nan(""), 0, 16384, 7), 7);
  EXPECT_EQ(clampToInt(12.9, 0, 16384), 12);
}

TEST(TextEquality, CanonicalEquivalence) {
  EXPECT_TRUE(textEqual("caf\xC3\xA9", "cafe\xCC\x81"));  // precomposed é vs e + combining acute
  EXPECT_FALSE(textEqual("cafe", "caf\xC3\xA9"));
  EXPECT_TRUE(textEqual("", ""));
  // Invalid UTF-8 has no canonical form: different bytes never become equal through U+FFFD.
  EXPECT_FALSE(textEqual("\377e\xCC\x81", "\376e\xCC\x81"));
  EXPECT_FALSE(textEqual("\377e\xCC\x81", "\xEF\xBF\xBD\xC3\xA9"));
  EXPECT_EQ(nfc("\377e\xCC\x81"), "\377e\xCC\x81");
}

}  // namespace
}  // namespace tarvel
