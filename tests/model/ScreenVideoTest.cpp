/*
 * Pins down how the screen video and display sound types travel as JSON. The state types decode
 * leniently: a missing or unusable field takes its default and the rest is still read. Commands
 * and changes decode strictly, so one field of the wrong type gives no value at all. The tables
 * run JSON text through decode and compare the result, while the round trips go through encode and
 * back and rest on the types' equality.
 */
#include <gtest/gtest.h>

#include "JsonText.hpp"
#include "model/Json.hpp"
#include "model/ScreenVideo.hpp"

namespace tarvel {
namespace {

TEST(ScreenVideoState, ReadsLenientlyWithItsFallbacks) {
  // Names match by exact case and numbers aren't read from text: "Lights" falls back to content
  // and "7" to 0. A negative position counts as unusable too, so -3 gives 0.
  struct Case {
    const char* json;
    ScreenSource source;
    ScreenVideoState::Phase phase;
    double position;
  } cases[] = {
      {R"({})", ScreenSource::content, ScreenVideoState::Phase::opening, 0},
      {R"({"source":"lights","phase":"paused","position":12.5})", ScreenSource::lights, ScreenVideoState::Phase::paused,
       12.5},
      {R"({"source":"Lights","phase":"stopped","position":-3})", ScreenSource::content,
       ScreenVideoState::Phase::opening, 0},
      {R"({"source":1,"phase":4,"position":"7"})", ScreenSource::content, ScreenVideoState::Phase::opening, 0},
  };
  for (const auto& c : cases) {
    auto s = ScreenVideoState::decode(J(c.json));
    // Stops here on an empty result, since the lines below dereference it. The JSON after each
    // check tells which row failed.
    ASSERT_TRUE(s) << c.json;
    EXPECT_EQ(s->source, c.source) << c.json;
    EXPECT_EQ(s->phase, c.phase) << c.json;
    EXPECT_EQ(s->position, c.position) << c.json;
  }
  // The fallbacks reach only as far as an object's fields: an array gives nothing, where {} gives
  // a full default state.
  EXPECT_FALSE(ScreenVideoState::decode(J("[]")));
}

TEST(ScreenVideoState, RoundTripsAndLeavesAbsentFieldsOut) {
  ScreenVideoState s;
  s.play = "intro";
  s.asset = std::string(64, 'a');
  s.phase = ScreenVideoState::Phase::playing;
  s.position = 3.25;
  // Keys come out in alphabetical order without spaces. audible and source are written even at
  // their defaults, while the unset duration, silent and problem leave no key, not even a null.
  EXPECT_EQ(*dumpCompact(s.encode()),
            R"({"asset":")" + s.asset +
                R"(","audible":false,"phase":"playing","play":"intro","position":3.25,"source":"content"})");
  // Sets the fields that were absent above, so the round trip covers them too, with a character
  // outside ASCII in the last.
  s.duration = 60;
  s.silent = "Another video over it has the sound.";
  s.problem = "The file can’t be read.";
  EXPECT_EQ(ScreenVideoState::decode(s.encode()), s);
}

TEST(ScreenVideoCommand, DecodesStrictly) {
  using Action = ScreenVideoCommand::Action;
  struct Case {
    const char* json;
    // An outer nullopt means the whole command is refused. One inside a command only means that it
    // carries no seconds.
    std::optional<ScreenVideoCommand> expected;
  } cases[] = {
      {R"({"play":"p","action":"seek","seconds":12})", ScreenVideoCommand{"p", Action::seek, 12}},
      {R"({"play":"p","action":"seek"})", ScreenVideoCommand{"p", Action::seek, std::nullopt}},
      {R"({"play":"p","action":"skip","seconds":null})", ScreenVideoCommand{"p", Action::skip, std::nullopt}},
      {R"({"play":"p","action":"skip","seconds":"1"})", std::nullopt},
      {R"({"play":"p","action":"jump"})", std::nullopt},
      {R"({"play":"p","action":"Pause"})", std::nullopt},
      {R"({"play":"p"})", std::nullopt},
      {R"({"action":"play"})", std::nullopt},
      {R"({"play":3,"action":"play"})", std::nullopt},
      {R"({"play":"p","action":null})", std::nullopt},
      {R"("play")", std::nullopt},
  };
  // A null seconds counts as absent, but a null action refuses the command. A seek without seconds
  // decodes, so code that carries out a seek can't count on having a number.
  for (const auto& c : cases) EXPECT_EQ(ScreenVideoCommand::decode(J(c.json)), c.expected) << c.json;

  ScreenVideoCommand restart{"p", Action::restart, std::nullopt};
  EXPECT_EQ(*dumpCompact(restart.encode()), R"({"action":"restart","play":"p"})");
}

TEST(DisplaySound, ReadsLenientlyAndClampsTheLevel) {
  // "loud" is no known state and gives off, and the text level gives 0. The 5 among the outputs is
  // dropped while the entry beside it stays, with an empty name and false for what it lacks.
  auto s = DisplaySound::decode(J(R"({"state":"loud","level":"x","outputs":[{"id":"sink.a"},5]})"));
  ASSERT_TRUE(s);
  EXPECT_EQ(s->state, DisplaySound::State::off);
  EXPECT_EQ(s->level, 0);
  EXPECT_EQ(s->offset, 0);
  ASSERT_EQ(s->outputs.size(), 1u);
  EXPECT_EQ(s->outputs[0], (DisplaySoundOutput{"sink.a", "", false}));

  struct Case {
    const char* json;
    double level;
  } levels[] = {{R"({"level":6})", 0}, {R"({"level":-90})", -60}, {R"({"level":-12.5})", -12.5}, {R"({})", 0}};
  // The level is held within -60 to 0: 6 comes down to 0, -90 comes up to -60 and -12.5 passes
  // unchanged.
  for (const auto& c : levels) EXPECT_EQ(DisplaySound::decode(J(c.json))->level, c.level) << c.json;

  // An object where the outputs' array belongs reads as no outputs, and the state and offset
  // beside it keep their values.
  auto notArray = DisplaySound::decode(J(R"({"state":"ready","outputs":{"id":"x"},"offset":250})"));
  ASSERT_TRUE(notArray);
  EXPECT_EQ(notArray->state, DisplaySound::State::ready);
  EXPECT_EQ(notArray->offset, 250);
  EXPECT_TRUE(notArray->outputs.empty());
}

TEST(DisplaySound, RoundTrips) {
  DisplaySound s{DisplaySound::State::missing,
                 "sink.b",
                 "The chosen output isn’t connected.",
                 -6,
                 120,
                 {{"sink.a", "Speakers", true}, {"sink.b", "Headphones", false}}};
  EXPECT_EQ(DisplaySound::decode(s.encode()), s);
  // Once reset, both must vanish from the JSON instead of being written as null.
  s.output.reset();
  s.detail.reset();
  Json encoded = s.encode();
  EXPECT_FALSE(encoded.contains("output"));
  EXPECT_FALSE(encoded.contains("detail"));
}

TEST(DisplaySoundChange, PresentValuesMustHaveTheirType) {
  struct Case {
    const char* json;
    std::optional<DisplaySoundChange> expected;
  } cases[] = {
      {R"({})", DisplaySoundChange{}},
      {R"({"output":null,"level":null,"offset":null})", DisplaySoundChange{}},
      {R"({"output":"sink.a","level":12,"offset":-5})", DisplaySoundChange{"sink.a", 12, -5}},  // not clamped
      {R"({"level":"x"})", std::nullopt},
      {R"({"output":5})", std::nullopt},
      {R"({"offset":true})", std::nullopt},
      {R"([])", std::nullopt},
  };
  // A null reads as absent, so the first two rows give the same empty change. One wrong type
  // refuses all of it.
  for (const auto& c : cases) EXPECT_EQ(DisplaySoundChange::decode(J(c.json)), c.expected) << c.json;
}

}  // namespace
}  // namespace tarvel
