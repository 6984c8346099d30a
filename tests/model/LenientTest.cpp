// The lenient reading convention, exercised through two small records written the way every
// screen-model record reads and writes itself.
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "model/Json.hpp"

namespace tarvel {
namespace lenient_test {
enum class TestFit { fit, fill, stretch };
enum class TestPart { backdrop, words, lowerThirds };
}  // namespace lenient_test

using lenient_test::TestFit;
using lenient_test::TestPart;
// Texts match exactly, case included, so "Fill" and "lowerthirds" in the tests below name no
// value.
TARVEL_ENUM_NAMES(TestFit, {TestFit::fit, "fit"}, {TestFit::fill, "fill"}, {TestFit::stretch, "stretch"});
TARVEL_ENUM_NAMES(TestPart, {TestPart::backdrop, "backdrop"}, {TestPart::words, "words"},
                  {TestPart::lowerThirds, "lowerThirds"});

namespace {

// The nested record, without required fields: as long as the JSON is an object it decodes, each
// unusable field taking its own default.
struct TestFeed {
  double opacity = 1.0;
  bool mirrored = false;
  std::vector<std::string> tags;

  static std::optional<TestFeed> decode(const Json& json) {
    auto o = JsonObject::of(json);
    if (!o) return std::nullopt;
    TestFeed f;
    f.opacity = o->number("opacity").value_or(1.0);
    f.mirrored = o->flag("mirrored").value_or(false);
    // One element that is no text voids the list, so ["x",null] gives no tags rather than "x".
    f.tags = o->strings("tags").value_or(std::vector<std::string>{});
    return f;
  }
  bool operator==(const TestFeed&) const = default;
};

// id is required; name defaults to the id; fit falls back to `fit` but defaults to `fill`.
struct TestCanvas {
  std::string id;
  std::string name;
  int64_t width = 1920;
  TestFit fit = TestFit::fill;
  // Empty covers absent, null and unrecognised alike; the text that was sent is not kept.
  std::optional<TestPart> part;
  TestFeed feed;

  // Returns nothing for JSON that is no object or has no text id; past that point no field can
  // make the canvas fail.
  static std::optional<TestCanvas> decode(const Json& json) {
    auto o = JsonObject::of(json);
    if (!o) return std::nullopt;
    auto id = o->string("id");
    if (!id) return std::nullopt;
    TestCanvas c;
    c.id = *id;
    // Needs c.id set first, since the id is the default name.
    c.name = o->string("name").value_or(c.id);
    c.width = o->integer("width").value_or(1920);
    // The two defaults serve different input. An absent or null fit gives an empty result and so
    // fill, while a value that is present but not recognised, such as "zoom" or 3, becomes fit
    // inside fallbackEnum.
    c.fit = o->fallbackEnum<TestFit>("fit", TestFit::fit).value_or(TestFit::fill);
    c.part = o->strictEnum<TestPart>("part");
    // A bad field inside the feed costs only that field; a feed that is no object is replaced as a
    // whole.
    c.feed = o->record<TestFeed>("feed").value_or(TestFeed{});
    return c;
  }
  Json encode() const {
    Json out = {{"id", id}, {"name", name}, {"width", width}, {"fit", enumJson(fit)}};
    // Without a part the key is left out, not written as null.
    putOptional(out, "part", part, [](TestPart p) { return enumJson(p); });
    return out;
  }
};

// The text must be valid JSON, because the parse result is dereferenced directly.
std::optional<TestCanvas> canvas(const char* text) {
  return TestCanvas::decode(*parseJson(text));
}

TEST(Lenient, ARecordFailsOnlyWhenItIsNoObjectOrLacksARequiredField) {
  for (const char* text : {"null", "[]", "[{\"id\":\"a\"}]", "\"a\"", "5", "true", "{}", "{\"id\":null}", "{\"id\":7}",
                           "{\"ID\":\"a\"}", "{\"name\":\"a\"}"}) {
    EXPECT_FALSE(canvas(text)) << text;
  }
  auto c = canvas(R"({"id":"a","unknown":[1,2],"Width":5})");
  ASSERT_TRUE(c);
  EXPECT_EQ(c->name, "a");
  EXPECT_EQ(c->width, 1920);  // keys match case-sensitively
}

// 3840.0 is whole and so counts as the integer 3840, while 2.5 falls back to 1920. Opacity 0 and
// width -7 stay as sent, as no range is applied.
TEST(Lenient, FieldsOfTheWrongTypeTakeTheirDefaults) {
  struct Case {
    const char* text;
    std::string name;
    int64_t width;
    TestFeed feed;
  } cases[] = {
      {R"({"id":"a","name":null,"width":null,"feed":null})", "a", 1920, {}},
      {R"({"id":"a","name":5,"width":"2","feed":[]})", "a", 1920, {}},
      {R"({"id":"a","name":"Main","width":2.5,"feed":"x"})", "Main", 1920, {}},
      {R"({"id":"a","width":3840.0,"feed":{"opacity":0}})", "a", 3840, {0.0, false, {}}},
      // Rule of plain types: 1 is no flag, "0.5" no number; a number is always taken as sent.
      {R"({"id":"a","feed":{"opacity":"0.5","mirrored":1}})", "a", 1920, {}},
      {R"({"id":"a","width":-7,"feed":{"opacity":1e6,"mirrored":true,"tags":["x"]}})", "a", -7, {1e6, true, {"x"}}},
      {R"({"id":"a","feed":{"tags":["x",null]}})", "a", 1920, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto decoded = canvas(c.text);
    ASSERT_TRUE(decoded);
    EXPECT_EQ(decoded->name, c.name);
    EXPECT_EQ(decoded->width, c.width);
    EXPECT_EQ(decoded->feed, c.feed);
  }
}

TEST(Lenient, FallbackAndStrictEnumerations) {
  struct Case {
    const char* text;
    TestFit fit;
    std::optional<TestPart> part;
  } cases[] = {
      {R"({"id":"a"})", TestFit::fill, std::nullopt},
      {R"({"id":"a","fit":null,"part":null})", TestFit::fill, std::nullopt},
      {R"({"id":"a","fit":"stretch","part":"words"})", TestFit::stretch, TestPart::words},
      {R"({"id":"a","fit":"zoom","part":"lowerthirds"})", TestFit::fit, std::nullopt},
      {R"({"id":"a","fit":3,"part":1})", TestFit::fit, std::nullopt},
      {R"({"id":"a","fit":"Fill","part":{}})", TestFit::fit, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto decoded = canvas(c.text);
    ASSERT_TRUE(decoded);
    EXPECT_EQ(decoded->fit, c.fit);
    EXPECT_EQ(decoded->part, c.part);
  }
}

// Null, numbers, arrays and objects without an id drop out, and the order of the rest stays. A
// value that is no list reads like an absent one, as empty.
TEST(Lenient, ListsOfRecordsDropOnlyTheElementsThatFail) {
  auto ids = [](const char* text) {
    std::vector<std::string> out;
    for (const auto& c : JsonObject::of(*parseJson(text))->records<TestCanvas>("canvases")) out.push_back(c.id);
    return out;
  };
  using Ids = std::vector<std::string>;
  EXPECT_EQ(ids(R"({"canvases":[{"id":"a"},{"name":"no id"},5,null,[],{"id":"b"}]})"), (Ids{"a", "b"}));
  for (const char* text : {R"({"canvases":{"id":"a"}})", R"({"canvases":"a"})", R"({"canvases":null})", "{}"}) {
    EXPECT_EQ(ids(text), Ids{}) << text;
  }
}

// decode returns the wrapper itself, with value empty when the record inside does not decode, so
// the caller tests value and not the result.
TEST(Lenient, ScreensLenientNeverFails) {
  EXPECT_FALSE(ScreensLenient<TestCanvas>::decode(*parseJson(R"([{"id":"a"}])")).value);
  EXPECT_FALSE(ScreensLenient<TestCanvas>::decode(*parseJson(R"({"name":"a"})")).value);
  auto good = ScreensLenient<TestCanvas>::decode(*parseJson(R"({"id":"a","width":640})"));
  ASSERT_TRUE(good.value);
  EXPECT_EQ(good.value->width, 640);
}

// The name comes out as "a" though only the id was read, because decode had already filled it in.
// The writer sorts the keys, which is why fit precedes id.
TEST(Lenient, EncodingWritesDefaultsAndLeavesAbsentFieldsOut) {
  TestCanvas c = *canvas(R"({"id":"a"})");
  EXPECT_EQ(*dumpCompact(c.encode()), R"({"fit":"fill","id":"a","name":"a","width":1920})");
  c.part = TestPart::lowerThirds;
  EXPECT_EQ(*dumpCompact(c.encode()), R"({"fit":"fill","id":"a","name":"a","part":"lowerThirds","width":1920})");
}

}  // namespace
}  // namespace tarvel
