/*
 * Exercises the JSON form of display events in both directions. Decoding picks the event from the
 * type text and turns a known type with an unusable body either into that event with a default or
 * into an unknown event that keeps the type text. Encoding gives compact text with sorted keys, or
 * nothing when a number has no JSON form. The round-trip test joins the two, feeding written text
 * back through the parser and comparing the events.
 */
#include <gtest/gtest.h>

#include <limits>

#include "JsonText.hpp"
#include "model/DisplayEvent.hpp"
#include "model/Json.hpp"

namespace tarvel {
namespace {

using Kind = DisplayEvent::Kind;

// Holds one output, because the non-finite test overwrites the fps of outputs[0].
DisplayHealth smallHealth() {
  DisplayHealth h;
  h.app = "Tarvel Display";
  h.version = "1.0";
  h.host = "stage";
  h.layoutRevision = 3;
  h.outputs = {{"main", DisplayHealth::Output::State::running, std::nullopt, 60}};
  h.looks = {{"lights", "Walk-in"}};
  h.sound = DisplaySound{};
  h.trims = true;
  return h;
}

// A missing or fractional revision becomes 0, and a preview list with one element that is no text
// becomes empty as a whole. A video without a non-empty play, a message without a messages object
// and an incomplete health become unknown. The type is matched with its case, so "Layout" is
// unknown too.
TEST(DisplayEvent, DecodesEachTypeAndFallsBackToUnknown) {
  ScreenVideoState onlyPlay;
  onlyPlay.play = "p";
  struct Case {
    const char* json;
    DisplayEvent expected;
  } cases[] = {
      {R"({"type":"info","values":{}})", DisplayEvent::unknown("info")},
      {R"({"revision":4})", DisplayEvent::unknown("")},
      {R"({"type":3})", DisplayEvent::unknown("")},
      {R"({"type":"Layout","revision":4})", DisplayEvent::unknown("Layout")},
      {R"({"type":"layout","revision":4})", DisplayEvent::layout(4)},
      {R"({"type":"layout"})", DisplayEvent::layout(0)},
      {R"({"type":"layout","revision":1.5})", DisplayEvent::layout(0)},
      {R"({"type":"preview","outputs":["a","b"]})", DisplayEvent::preview({"a", "b"})},
      {R"({"type":"preview"})", DisplayEvent::preview({})},
      {R"({"type":"preview","outputs":["a",2]})", DisplayEvent::preview({})},
      {R"({"type":"video","video":{"play":"p"}})", DisplayEvent::video(onlyPlay)},
      {R"({"type":"video","video":{"play":""}})", DisplayEvent::unknown("video")},
      {R"({"type":"video","video":{"asset":"x"}})", DisplayEvent::unknown("video")},
      {R"({"type":"video"})", DisplayEvent::unknown("video")},
      {R"({"type":"message","messages":{}})", DisplayEvent::message({})},
      {R"({"type":"message","message":{}})", DisplayEvent::unknown("message")},
      {R"({"type":"message","messages":[]})", DisplayEvent::unknown("message")},
      {R"({"type":"health","health":{"app":"Tarvel Display"}})", DisplayEvent::unknown("health")},
      {R"({"type":"health"})", DisplayEvent::unknown("health")},
      {R"({"type":"samples","samples":{"id":"a"}})", DisplayEvent::samples({})},
  };
  for (const auto& c : cases) EXPECT_EQ(DisplayEvent::decode(J(c.json)), c.expected) << c.json;
  // An array gives no event at all, not even an unknown one.
  EXPECT_FALSE(DisplayEvent::decode(J(R"(["layout"])")));
}

// The 7 is dropped while the sample beside it stays, unlike a preview list, where one bad element
// empties the list.
TEST(DisplayEvent, SamplesDropElementsThatDoNotDecode) {
  auto e = DisplayEvent::decode(J(R"({"type":"samples","samples":[{"id":"s1","color":{"r":1}},7]})"));
  ASSERT_TRUE(e);
  // std::get throws when the payload holds another alternative, so the kind is settled first.
  ASSERT_EQ(e->kind(), Kind::samples);
  const auto& samples = std::get<DisplayEvent::Samples>(e->payload).samples;
  ASSERT_EQ(samples.size(), 1u);
  EXPECT_EQ(samples[0].id, "s1");
  EXPECT_EQ(samples[0].color.r, 1);
}

TEST(DisplayEvent, WritesSortedCompactJson) {
  struct Case {
    DisplayEvent event;
    std::string expected;
  } cases[] = {
      {DisplayEvent::layout(7), R"({"revision":7,"type":"layout"})"},
      {DisplayEvent::unknown("info"), R"({"type":"info"})"},
      {DisplayEvent::preview({"main", "side"}), R"({"outputs":["main","side"],"type":"preview"})"},
      {DisplayEvent::message({}), R"({"messages":{"notShownOn":[],"saved":[],"shownOn":[]},"type":"message"})"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.event.jsonData(), c.expected);
}

TEST(DisplayEvent, EveryCaseRoundTrips) {
  ScreenVideoState video;
  video.play = "intro";
  video.phase = ScreenVideoState::Phase::ended;
  video.duration = 30;
  ScreenMessageState messages;
  messages.message =
      ScreenMessage{"m1", "Five minutes", "Stage manager", 1800000000, ScreenMessage::Clears::byHand, std::nullopt};
  messages.shownOn = {"Confidence"};
  ScreenSample sample;
  sample.id = "s";
  sample.color = {0.25, 0.5, 0.75, 1};
  // The negative revision has to come back as it was, and an unknown event needs only its type
  // text to compare equal.
  const DisplayEvent events[] = {
      DisplayEvent::samples({sample}), DisplayEvent::health(smallHealth()), DisplayEvent::layout(-2),
      DisplayEvent::preview({"main"}), DisplayEvent::video(video),          DisplayEvent::message(messages),
      DisplayEvent::unknown("later"),
  };
  for (const auto& e : events) {
    auto data = e.jsonData();
    // Stops before the dereference below, which needs text to be there.
    ASSERT_TRUE(data) << e.typeText();
    EXPECT_EQ(DisplayEvent::decode(*parseJson(*data)), e) << *data;
  }
}

// JSON has no NaN or infinity, so one such number withholds the whole event rather than a single
// field.
TEST(DisplayEvent, NothingIsWrittenForANonFiniteNumber) {
  DisplayHealth h = smallHealth();
  h.outputs[0].fps = std::numeric_limits<double>::quiet_NaN();
  EXPECT_EQ(DisplayEvent::health(h).jsonData(), std::nullopt);
  ScreenVideoState v;
  v.play = "p";
  v.duration = std::numeric_limits<double>::infinity();
  EXPECT_EQ(DisplayEvent::video(v).jsonData(), std::nullopt);
}

}  // namespace
}  // namespace tarvel
