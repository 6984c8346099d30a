/*
 * Pins down how a display's health report is read, written and compared. The tests start from one
 * complete JSON report and change either the JSON before decoding or the decoded value before
 * comparing. Reading is strict, so one bad field fails the whole report, except that an output
 * state it does not know becomes failed. Two comparisons are kept apart: == treats canonically
 * equivalent texts as equal, while sameBytes does not.
 */
#include <gtest/gtest.h>

#include <functional>
#include <limits>

#include "model/DisplayHealth.hpp"
#include "model/Json.hpp"

namespace tarvel {
namespace {

using State = DisplayHealth::Output::State;

// A complete report, as the display builds one.
Json fullReport() {
  // The tests below index into this report, so it needs two outputs, an owner, a sound and both
  // looks; the second output has a detail and no fps.
  return *parseJson(R"({
    "app":"Tarvel Display","version":"1.4","host":"stage-left","layoutRevision":12,
    "outputs":[{"id":"main","state":"running","fps":59.94},
               {"id":"side","state":"disabled","detail":"Turned off in the layout"}],
    "owner":{"app":"lights","host":"desk"},
    "looks":{"lights":"Walk-in","content":""},
    "sound":{"state":"ready","output":"sink.a","level":-6,"offset":40,"outputs":[]},
    "trims":true,
    "keptLookBytes":16588800,
    "missingMedia":[]})");
}

TEST(DisplayHealth, DecodesAFullReportAndRoundTrips) {
  auto h = DisplayHealth::decode(fullReport());
  ASSERT_TRUE(h);
  EXPECT_EQ(h->layoutRevision, 12);
  ASSERT_EQ(h->outputs.size(), 2u);
  EXPECT_EQ(h->outputs[0].state, State::running);
  EXPECT_EQ(h->outputs[0].fps, 59.94);
  EXPECT_EQ(h->outputs[1].detail, "Turned off in the layout");
  ASSERT_TRUE(h->owner);
  EXPECT_EQ(h->owner->app, ScreenSource::lights);
  // A look with an empty name stays in the map as an entry of its own.
  EXPECT_EQ(h->looks, (std::map<std::string, std::string>{{"lights", "Walk-in"}, {"content", ""}}));
  ASSERT_TRUE(h->sound);
  EXPECT_EQ(h->sound->level, -6);
  EXPECT_EQ(h->trims, true);
  EXPECT_EQ(h->keptLookBytes, 16588800);
  // decode gives an optional, so a failed second read would also show here as unequal.
  EXPECT_EQ(DisplayHealth::decode(h->encode()), h);
}

// Absent and null mean the same for owner, sound, trims and keptLookBytes, but a value of the
// wrong type there fails the report. A bad element in outputs or looks also fails all of it
// instead of being dropped.
TEST(DisplayHealth, DecodesStrictly) {
  struct Case {
    const char* what;
    std::function<void(Json&)> change;
    bool decodes;
  } cases[] = {
      {"optional keys absent",
       [](Json& j) { j.erase("owner"), j.erase("sound"), j.erase("trims"), j.erase("keptLookBytes"); }, true},
      {"optional keys null",
       [](Json& j) { j["owner"] = nullptr, j["sound"] = nullptr, j["trims"] = nullptr, j["keptLookBytes"] = nullptr; },
       true},
      {"empty looks", [](Json& j) { j["looks"] = Json::object(); }, true},
      {"no looks", [](Json& j) { j.erase("looks"); }, false},
      {"a look name that is not text", [](Json& j) { j["looks"]["content"] = 3; }, false},
      {"fractional revision", [](Json& j) { j["layoutRevision"] = 2.5; }, false},
      {"no host", [](Json& j) { j.erase("host"); }, false},
      {"null app", [](Json& j) { j["app"] = nullptr; }, false},
      {"outputs not a list", [](Json& j) { j["outputs"] = Json::object(); }, false},
      {"output without state", [](Json& j) { j["outputs"][1].erase("state"); }, false},
      {"output without id", [](Json& j) { j["outputs"][0].erase("id"); }, false},
      {"output fps as text", [](Json& j) { j["outputs"][0]["fps"] = "60"; }, false},
      {"an output that is not an object", [](Json& j) { j["outputs"].push_back(5); }, false},
      {"owner without host", [](Json& j) { j["owner"].erase("host"); }, false},
      {"sound not an object", [](Json& j) { j["sound"] = "ready"; }, false},
      {"trims as text", [](Json& j) { j["trims"] = "yes"; }, false},
      {"fractional kept look bytes", [](Json& j) { j["keptLookBytes"] = 2.5; }, false},
  };
  for (const auto& c : cases) {
    // A fresh report each time keeps one case's change out of the next.
    Json j = fullReport();
    c.change(j);
    EXPECT_EQ(DisplayHealth::decode(j).has_value(), c.decodes) << c.what;
  }
  EXPECT_FALSE(DisplayHealth::decode(Json::array()));
}

TEST(DisplayHealth, UnknownOutputStatesReadAsFailed) {
  // These are JSON texts, so the quotes belong to the first two and the others are a real null and
  // a number. A null state therefore reads as failed, whereas a missing state key fails the
  // report.
  for (const char* state : {R"("sleeping")", R"("Running")", "null", "3"}) {
    Json j = fullReport();
    j["outputs"][0]["state"] = *parseJson(state);
    auto h = DisplayHealth::decode(j);
    ASSERT_TRUE(h) << state;
    EXPECT_EQ(h->outputs[0].state, State::failed) << state;
  }
}

// Each change has to be noticed by both == and sameBytes, including an optional that goes from a
// value to empty.
TEST(DisplayHealth, EqualityNoticesEveryField) {
  const DisplayHealth base = *DisplayHealth::decode(fullReport());
  struct Case {
    const char* what;
    std::function<void(DisplayHealth&)> change;
  } cases[] = {
      {"fps of one output", [](DisplayHealth& h) { h.outputs[0].fps = 60; }},
      {"fps gone", [](DisplayHealth& h) { h.outputs[0].fps.reset(); }},
      {"detail", [](DisplayHealth& h) { h.outputs[1].detail = "Not started"; }},
      {"owner host", [](DisplayHealth& h) { h.owner->host = "booth"; }},
      {"owner gone", [](DisplayHealth& h) { h.owner.reset(); }},
      {"a look name", [](DisplayHealth& h) { h.looks["content"] = "Talk"; }},
      {"a look gone", [](DisplayHealth& h) { h.looks.erase("content"); }},
      {"sound level", [](DisplayHealth& h) { h.sound->level = -7; }},
      {"trims gone", [](DisplayHealth& h) { h.trims.reset(); }},
      {"revision", [](DisplayHealth& h) { h.layoutRevision = 13; }},
  };
  // base stays unchanged, so a difference comes from the one field the case touched.
  for (const auto& c : cases) {
    DisplayHealth changed = base;
    c.change(changed);
    EXPECT_NE(changed, base) << c.what;
    EXPECT_FALSE(changed.sameBytes(base)) << c.what;
  }
  DisplayHealth renamed = base;
  renamed.looks["lights"] = "Walk-in";  // same text, new copy
  renamed.host = "stage-left";
  EXPECT_EQ(renamed, base);
  EXPECT_TRUE(renamed.sameBytes(base));
}

// Texts that are canonically equivalent but not the same bytes: equal for the model, not for what
// keeps an encoded report.
TEST(DisplayHealth, SameBytesTellsCanonicallyEqualTexts) {
  // The same visible word in two forms: é is one code point in the first, 5 bytes in UTF-8
  // altogether, and e plus a combining acute in the second, 6 bytes.
  const std::string composed = "Caf\u00e9", decomposed = "Cafe\u0301";
  DisplayHealth base = *DisplayHealth::decode(fullReport());
  base.looks["lights"] = composed;
  base.host = composed;
  base.outputs[1].detail = composed;
  base.owner->host = composed;
  base.sound->output = composed;
  // The report's own list of sound outputs is empty, so the last case needs this entry to rename.
  base.sound->outputs.push_back({composed, composed, true});
  struct Case {
    const char* what;
    std::function<void(DisplayHealth&)> change;
  } cases[] = {
      {"a look name", [&](DisplayHealth& h) { h.looks["lights"] = decomposed; }},
      {"host", [&](DisplayHealth& h) { h.host = decomposed; }},
      {"an output's detail", [&](DisplayHealth& h) { h.outputs[1].detail = decomposed; }},
      {"owner host", [&](DisplayHealth& h) { h.owner->host = decomposed; }},
      {"sound output", [&](DisplayHealth& h) { h.sound->output = decomposed; }},
      {"a sound output's name", [&](DisplayHealth& h) { h.sound->outputs[0].name = decomposed; }},
  };
  for (const auto& c : cases) {
    DisplayHealth changed = base;
    c.change(changed);
    EXPECT_EQ(changed, base) << c.what;
    EXPECT_FALSE(changed.sameBytes(base)) << c.what;
  }
}

TEST(DisplayHealth, NonFiniteFpsCannotBeWritten) {
  DisplayHealth h = *DisplayHealth::decode(fullReport());
  h.outputs[0].fps = std::numeric_limits<double>::quiet_NaN();
  // encode still builds a JSON value; the writer is what refuses it, and it returns no text for
  // the whole report.
  EXPECT_EQ(dumpCompact(h.encode()), std::nullopt);
}

}  // namespace
}  // namespace tarvel
