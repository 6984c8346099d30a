#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>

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

// Text from outside may nest arbitrarily: deeper than the limit it is refused before any value is
// built (a copy of a value 52,500 levels deep overflowed the stack), with one line saying so.
TEST(JsonConvention, UntrustedTextIsRefusedPastTheNestingLimit) {
  auto nested = [](int levels, char open, char close) {
    return std::string(static_cast<size_t>(levels), open) + std::string(static_cast<size_t>(levels), close);
  };
  EXPECT_TRUE(parseJson(nested(kJsonDepthLimit, '[', ']')));
  EXPECT_FALSE(parseJson(nested(kJsonDepthLimit + 1, '[', ']')));
  std::string whyNot;
  EXPECT_FALSE(parseJson(nested(52'500, '[', ']'), whyNot));
  EXPECT_EQ(whyNot, "it nests deeper than 100 levels, more than JSON read here may");
  // Objects count too; brackets inside strings do not.
  std::string objects;
  for (int i = 0; i <= kJsonDepthLimit; ++i) objects += "{\"a\":";
  objects += "1" + std::string(kJsonDepthLimit + 1, '}');
  EXPECT_FALSE(parseJson(objects));
  EXPECT_TRUE(parseJson("[\"" + std::string(500, '[') + "\\\"" + std::string(500, '{') + "\"]"));
}

TEST(JsonConvention, ParseErrorsAreOneLineQuotingAtMostEightyCharacters) {
  std::string whyNot;
  EXPECT_FALSE(parseJson("{\"a\": tru}", whyNot));
  EXPECT_EQ(whyNot.rfind("parse error at line 1, column 10", 0), 0u) << whyNot;
  EXPECT_NE(whyNot.find("last read: '\"a\": tru}'"), std::string::npos) << whyNot;

  // A string that never ends, megabytes of it, of two-byte characters: the quote is cut after 80
  // characters, never inside one.
  std::string huge = "[\"";
  for (int i = 0; i < 1'000'000; ++i) huge += "\u00e9";
  ASSERT_FALSE(parseJson(huge, whyNot));
  size_t open = whyNot.find("last read: '");
  ASSERT_NE(open, std::string::npos) << whyNot.substr(0, 300);
  std::string quoted = whyNot.substr(open + 12, whyNot.find('\'', open + 12) - open - 12);
  EXPECT_EQ(quoted, "\"" + [] {
    std::string s;
    for (int i = 0; i < 79; ++i) s += "\u00e9";
    return s;
  }() + "\u2026");
  EXPECT_LT(whyNot.size(), 400u);
  EXPECT_EQ(whyNot.find('\n'), std::string::npos);
}

TEST(Text, TrimmingAndQuoting) {
  struct Case {
    std::string_view text;
    std::string_view trimmed;
  } cases[] = {
      {"  a b\t", "a b"}, {"\u00A0\u3000x\u2009", "x"}, {" \n", "\n"}, {"", ""}, {"\xff a \xff", "\xff a \xff"},
  };
  for (const Case& c : cases) EXPECT_EQ(trimSpacesAndTabs(c.text), c.trimmed) << c.text;
  EXPECT_EQ(trimText("..a..", [](char32_t c) { return c == U'.'; }, TrimEnds::trailing), "..a");

  EXPECT_EQ(quotedAtMost("abc", 3), "abc");
  EXPECT_EQ(quotedAtMost("abcd", 3), "abc\u2026");
  EXPECT_EQ(quotedAtMost("\u00e9\u00e9\U0001F600x", 3), "\u00e9\u00e9\U0001F600\u2026");
  EXPECT_EQ(quotedAtMost("", 0), "");
}

TEST(Text, CharactersAreGraphemeClusters) {
  EXPECT_EQ(firstCharacters("abcdef", 3), "abc");
  EXPECT_EQ(firstCharacters("e\xcc\x81"
                            "e\xcc\x81"
                            "e",
                            2),
            "e\xcc\x81"
            "e\xcc\x81");
  EXPECT_EQ(firstCharacters("👍🏽👍🏽", 1), "👍🏽");
  EXPECT_EQ(characterCount("👍🏽é"), 2u);
  EXPECT_EQ(firstCharacters("ab", 60), "ab");
}

// Text that someone else shows is bounded in bytes and per character too, so one character can't
// carry a flood of combining marks past a character limit.
TEST(Text, ShownTextIsCutInBytesAndPerCharacter) {
  const std::string acute = "\xcc\x81";
  std::string marked = "e";
  for (int i = 0; i < 20; ++i) marked += acute;  // one character of 21 code points
  std::string flood = "e";
  for (int i = 0; i < 100'000; ++i) flood += acute;
  std::string sixteen = "e";
  for (int i = 0; i < 15; ++i) sixteen += acute;
  struct Case {
    std::string text;
    std::size_t limit, maxBytes, codePoints;
    std::string kept;
  } cases[] = {
      {"abc", 40, 1024, 16, "abc"},
      {marked, 40, 1024, 16, sixteen},
      {flood + "x", 40, 1024, 16, sixteen},
      // A character that doesn't fit the bytes whole is left out whole.
      {"ab\u00e9", 40, 3, 16, "ab"},
      {"\U0001F3A4\U0001F3A4", 40, 7, 16, "\U0001F3A4"},
      {"", 40, 1024, 16, ""},
  };
  for (const Case& c : cases)
    EXPECT_EQ(firstCharacters(c.text, c.limit, c.maxBytes, c.codePoints), c.kept) << c.text.substr(0, 40);
}

}  // namespace
}  // namespace tarvel
