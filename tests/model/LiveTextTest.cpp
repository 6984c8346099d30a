// Live-text templates: tokens, alternatives, groups and their separators, the service estimate and
// slip, video queries, and where the stage message may reach live text.
#include <gtest/gtest.h>

#include <atomic>
#include <limits>
#include <thread>

#include "model/Json.hpp"
#include "model/LiveFacts.hpp"
#include "model/ScreenLayout.hpp"
#include "model/ScreenLiveText.hpp"

namespace tarvel {
namespace {

// 2026-03-14 19:05:00 UTC.
constexpr double kNow = 1773515100;
// A fixed zone and calendar keep the expected strings independent of the machine's own settings.
const ScreenLiveText::Calendar kUTC{"gregorian", "UTC"};

using Facts = ScreenLiveText::Facts;

// Fixes the clock at kNow and gives each other input a default, so a case names only what it
// changes. With the default, empty callback a {video} token gives no text.
ScreenLiveText::Result evaluate(std::vector<std::string> lines, const Facts& facts = {},
                                const ScreenLiveText::VideoCallback& video = {},
                                const ScreenLiveText::Calendar& calendar = kUTC, std::string_view locale = "en_US") {
  return ScreenLiveText::evaluate(lines, facts, kNow, video, calendar, locale);
}

ScreenInfoValue text(std::string s) {
  return ScreenInfoValue::ofText(std::move(s));
}
ScreenInfoValue number(double n) {
  return ScreenInfoValue::ofNumber(n);
}
ScreenInfoValue moment(double at) {
  return ScreenInfoValue::ofMoment(at);
}

// The service facts: estimate 19:40:20, now + after = 19:44:31, planned end 19:30:00.
Facts serviceFacts() {
  // The "after" fact is a count of seconds from now, 39 * 60 + 31 = 2371, while the other two are
  // moments. The estimate lies only 2120 s ahead, so "after" wins; against the end at 1500 s the
  // slip is 871 s, which {slip} words as 15 min behind.
  return {{"pco.service.estimate", moment(kNow + 35 * 60 + 20)},
          {"pco.service.after", number(39 * 60 + 31)},
          {"pco.service.ends", moment(kNow + 25 * 60)}};
}

// A group in square brackets is dropped whole when none of its tokens has a value; brackets
// without a token, or without a closing one, stay as typed. In a token, "|" tries alternatives
// from left to right and the first with a value is shown. A fact name may itself contain colons,
// as in {a:b:c}.
TEST(LiveText, TokensGroupsAndAlternatives) {
  struct Case {
    std::string line;
    Facts facts;
    std::string expected;
    // The result has one flag for all its lines; it is set when a shown time has run out or the
    // service runs behind.
    bool over;
  };
  // {countdown} rounds up and {since} rounds down: 90.2 s left shows 1:31, 3599.3 s gone shows
  // 59:59. An overrun of 0.5 s shows +0:01 for {countdown} but +0:00 for {until} with past=over;
  // without past= it stays at 0:00. {estimate} turns 19:44:31 into the whole minute 19:45:00,
  // whereas {pco.service.estimate} shows the same later moment unrounded, 7:44, and sets no flag.
  // A countdown needs a moment, so a plain number gives nothing even when its value would fit.
  const std::vector<Case> cases = {
      {"Doors open {time}", {}, "Doors open 7:05", false},
      {"{time:HH:mm:ss}", {}, "19:05:00", false},
      {"{time:}", {}, "7:05", false},
      {"{date}", {}, "Sat 14 Mar", false},
      {"{countdown:start}", {{"start", moment(kNow + 90.2)}}, "1:31", false},
      {"{countdown:start}", {{"start", moment(kNow - 0.5)}}, "+0:01", true},
      {"{countdown:start}", {{"start", number(kNow + 60)}}, "", false},
      {"{countdown}", {}, "", false},
      {"{elapsed:start}", {{"start", moment(kNow - 61)}}, "1:01", false},
      {"{elapsed:start}", {{"start", moment(kNow + 61)}}, "0:00", false},
      {"{until:1773515099.5,past=over}", {}, "+0:00", true},
      {"{until:1773515099.5,past=blank}", {}, "", false},
      {"{until:1773515099.5}", {}, "0:00", false},
      {"{until:1773515160}", {}, "1:00", false},
      {"{until:soon}", {}, "", false},
      {"{since:1773511500.7}", {}, "59:59", false},
      {"{since:abc}", {}, "", false},
      {"{left:90}", {}, "1:30", false},
      {"{left: 90}", {}, "", false},
      {"{left:-5}", {}, "0:00", false},
      {"{left:1e12}", {}, "", false},
      {"{left:inf}", {}, "", false},
      {"{left:+90}", {}, "1:30", false},
      {"[Next: {next}]", {}, "", false},
      {"[Next: {next}] · {room}", {{"room", text("Hall")}}, "Hall", false},
      {"{a} · [{b}] · {c}", {{"a", text("A")}, {"c", text("C")}}, "A · C", false},
      {"[Next: {next}]", {{"next", text("Song 2")}}, "Next: Song 2", false},
      {"[no tokens here]", {}, "[no tokens here]", false},
      {"[]", {}, "[]", false},
      {"[{}]", {}, "", false},
      {"[open {a}", {{"a", text("x")}}, "[open x", false},
      {"{a|b}", {{"b", text("x")}}, "x", false},
      {"{a|b}", {{"a", text("y")}, {"b", text("x")}}, "y", false},
      {"{ time }", {}, "", false},
      {"{ time | date }", {}, "7:05", false},
      {"{||}", {}, "", false},
      {"{n}", {{"n", number(42)}}, "42", false},
      {"{n}", {{"n", number(-2.25)}}, "-2.2", false},
      {"{n}", {{"n", number(2.5)}}, "2.5", false},
      {"{n}", {{"n", number(1e20)}}, "100000000000000000000.0", false},
      {"{m}", {{"m", moment(kNow - 35 * 60)}}, "6:30", false},
      {"{a:b:c}", {{"a:b:c", text("colons")}}, "colons", false},
      {"{estimate}", serviceFacts(), "7:45", true},
      {"{estimate:HH:mm:ss}", serviceFacts(), "19:45:00", true},
      {"{pco.service.estimate}", serviceFacts(), "7:44", false},
      {"{slip}", serviceFacts(), "15 min behind", true},
      {"{slip}",
       {{"pco.service.estimate", moment(kNow)}, {"pco.service.ends", moment(kNow - 119.9)}},
       "On time",
       false},
      {"{slip}", {{"pco.service.estimate", moment(kNow)}}, "", false},
      {"{video}", {}, "", false},
      {"{unclosed", {}, "{unclosed", false},
      {"a]b", {}, "a]b", false},
      {"", {}, "", false},
  };
  for (const Case& c : cases) {
    auto result = evaluate({c.line}, c.facts);
    // Stops the test before lines[0] is read from an empty result. A line that comes out blank
    // still keeps its place in the list.
    ASSERT_EQ(result.lines.size(), 1u) << c.line;
    EXPECT_EQ(result.lines[0], c.expected) << c.line;
    EXPECT_EQ(result.over, c.over) << c.line;
  }
}

TEST(LiveText, OverComesOnlyFromWhatIsShown) {
  Facts facts{{"past", moment(kNow - 10)}, {"soon", moment(kNow + 10)}};
  // The first alternative with a value speaks, with its own over flag.
  EXPECT_FALSE(evaluate({"{countdown:soon|countdown:past}"}, facts).over);
  // There is no fact called "none", so the second alternative supplies both the text and the flag.
  EXPECT_TRUE(evaluate({"{countdown:none|countdown:past}"}, facts).over);
  // A group that vanishes takes nothing with it; one line over makes the whole result over.
  EXPECT_TRUE(evaluate({"[{countdown:past}]"}, facts).over);
  // The second group stays because one of its tokens has a value; {x} adds nothing, hence the
  // trailing space in "+0:10 ".
  auto result = evaluate({"{countdown:soon}", "[{countdown:past} {x}]"}, facts);
  EXPECT_EQ(result.lines, (std::vector<std::string>{"0:10", "+0:10 "}));
  EXPECT_TRUE(result.over);
  EXPECT_EQ(evaluate({}), (ScreenLiveText::Result{{}, false}));
}

TEST(LiveText, DatesUseTheGivenZoneLocaleAndCalendar) {
  // New York is on summer time on this date, four hours behind UTC, so 19:05 becomes 15:05.
  EXPECT_EQ(evaluate({"{time:HH:mm}"}, {}, {}, {"gregorian", "America/New_York"}).lines[0], "15:05");
  EXPECT_EQ(evaluate({"{date:EEEE}"}, {}, {}, kUTC, "de_DE").lines[0], "Samstag");
  // Buddhist years run 543 ahead: 2026 + 543 = 2569.
  EXPECT_EQ(evaluate({"{date:y}"}, {}, {}, {"buddhist", "UTC"}, "en_US").lines[0], "2569");
}

// Live text is evaluated per layer per frame: a date formatter is made once per pattern, locale,
// calendar and zone, and shared by every frame and thread.
TEST(LiveText, DateFormattersAreMadeOncePerPatternLocaleCalendarAndZone) {
  // The quoted words make patterns that no other test in this file uses, so their formatters
  // cannot be left over from one of those.
  const std::vector<std::string> lines = {"{time:HH:mm:ss 'cache test'} {date:EEEE 'cache test'}"};
  const ScreenLiveText::Calendar newYork{"gregorian", "America/New_York"};
  // Earlier tests in the same process may have made formatters, so only the difference from here
  // on counts.
  const uint64_t before = ScreenLiveText::dateFormattersMadeForTesting();
  for (int frame = 0; frame < 10; ++frame) EXPECT_EQ(evaluate(lines).lines[0], "19:05:00 cache test Saturday cache test");
  // The line has two patterns; the first frame makes both formatters and the other nine add none.
  EXPECT_EQ(ScreenLiveText::dateFormattersMadeForTesting() - before, 2u);
  // Another zone, locale or calendar is another formatter; its first use makes it, the rest share it.
  EXPECT_EQ(evaluate(lines, {}, {}, newYork).lines[0], "15:05:00 cache test Saturday cache test");
  EXPECT_EQ(evaluate(lines, {}, {}, kUTC, "de_DE").lines[0], "19:05:00 cache test Samstag cache test");
  // Two patterns for each of three zone and locale pairs: 2 + 2 + 2 = 6.
  EXPECT_EQ(ScreenLiveText::dateFormattersMadeForTesting() - before, 6u);

  std::vector<std::thread> threads;
  std::atomic<int> wrong{0};
  // t is captured by copy because the loop goes on changing it after a thread has started. What is
  // captured by reference outlives the join below.
  for (int t = 0; t < 4; ++t)
    threads.emplace_back([&, t] {
      for (int frame = 0; frame < 50; ++frame) {
        // Neighbouring threads are out of step, so both zones can be in use at the same moment; a
        // formatter mixed up between them would show the wrong hour.
        bool york = (t + frame) % 2 == 0;
        auto line = evaluate(lines, {}, {}, york ? newYork : kUTC).lines[0];
        if (line != (york ? "15:05:00 cache test Saturday cache test" : "19:05:00 cache test Saturday cache test"))
          ++wrong;
      }
    });
  // Joining must come before the count is read and before the vector is destroyed, since
  // destroying a joinable std::thread ends the program.
  for (auto& thread : threads) thread.join();
  EXPECT_EQ(wrong, 0);
  EXPECT_EQ(ScreenLiveText::dateFormattersMadeForTesting() - before, 6u);
}

TEST(LiveText, FactNamesMatchUnderCanonicalEquivalence) {
  // Facts are stored under NFC names; a template may spell the name decomposed.
  Facts facts{{"caf\u00e9", text("open")}};
  // The template spells the name with e and U+0301, which differs in bytes from the stored U+00E9,
  // so a plain byte comparison would find nothing.
  EXPECT_EQ(evaluate({"{cafe\u0301}"}, facts).lines[0], "open");
}

TEST(LiveText, VideoTokensAskTheCallback) {
  std::vector<ScreenLiveText::VideoQuery> asked;
  auto video = [&](const ScreenLiveText::VideoQuery& query) -> std::optional<double> {
    asked.push_back(query);
    if (query.layer == std::optional<std::string>("gone")) return std::nullopt;
    return query.loops ? 61.5 : -3;
  };
  // 61.5 s rounds up to 1:02 and a negative answer stops at 0:00. No answer leaves the token
  // without a value, so the group around {video:gone} vanishes while its line stays as an empty
  // string.
  auto result = evaluate({"{video}", "{video:clip}", "{video:layer=clip, loops=no}", "[left {video:gone}]"}, {}, video);
  EXPECT_EQ(result.lines, (std::vector<std::string>{"1:02", "1:02", "0:00", ""}));
  ASSERT_EQ(asked.size(), 4u);
  EXPECT_EQ(asked[0], (ScreenLiveText::VideoQuery{std::nullopt, std::nullopt, true}));
  EXPECT_EQ(asked[1], (ScreenLiveText::VideoQuery{"clip", std::nullopt, true}));
  EXPECT_EQ(asked[2], (ScreenLiveText::VideoQuery{"clip", std::nullopt, false}));
}

TEST(LiveText, VideoQueryArguments) {
  using Q = ScreenLiveText::VideoQuery;
  struct Case {
    std::optional<std::string_view> argument;
    Q expected;
  };
  // An argument without "=" is the layer name as typed, blanks included. Otherwise it is a comma
  // list whose keys ignore case and surrounding blanks. An empty value counts as not given,
  // unknown keys and bare words are skipped, and the last of a repeated key wins, so
  // loops=0,loops=yes gives true. A part splits at its first "=", which makes layer=a=b the layer
  // "a=b".
  const std::vector<Case> cases = {
      {std::nullopt, {std::nullopt, std::nullopt, true}},
      {"", {std::nullopt, std::nullopt, true}},
      {" clip ", {" clip ", std::nullopt, true}},
      {"canvas=main,layer=intro,loops=OFF", {"intro", "main", false}},
      {"LOOPS = skip , Canvas = side", {std::nullopt, "side", false}},
      {"loops=0,loops=yes", {std::nullopt, std::nullopt, true}},
      {"layer=,canvas=,colour=red,junk", {std::nullopt, std::nullopt, true}},
      {"layer=a=b", {"a=b", std::nullopt, true}},
  };
  for (const Case& c : cases)
    EXPECT_EQ(ScreenLiveText::videoQuery(c.argument), c.expected) << c.argument.value_or("(none)");
}

TEST(LiveText, SlipWording) {
  using S = ScreenLiveText::Slip;
  struct Case {
    double seconds;
    S expected;
  };
  // Less than two minutes either way is on time. Beyond that, seconds round to the nearest minute
  // with halves away from zero, so 150 s = 2.5 min gives 3, and the count stops at 5999. Running
  // ahead does not set the flag.
  const std::vector<Case> cases = {
      {0, {"On time", false}},          {119.9, {"On time", false}},       {-119.9, {"On time", false}},
      {150, {"3 min behind", true}},    {-150, {"3 min ahead", false}},    {120, {"2 min behind", true}},
      {1e9, {"5999 min behind", true}}, {-1e9, {"5999 min ahead", false}},
  };
  for (const Case& c : cases) EXPECT_EQ(ScreenLiveText::slipText(c.seconds), c.expected) << c.seconds;
}

TEST(LiveText, EffectiveEstimate) {
  EXPECT_EQ(ScreenLiveText::effectiveEstimate(serviceFacts(), kNow), kNow + 39 * 60 + 31);
  // An earlier "after" never pulls the estimate forward; a negative one or one of another kind is ignored.
  EXPECT_EQ(ScreenLiveText::effectiveEstimate(
                {{"pco.service.estimate", moment(kNow + 600)}, {"pco.service.after", number(60)}}, kNow),
            kNow + 600);
  EXPECT_EQ(ScreenLiveText::effectiveEstimate(
                {{"pco.service.estimate", moment(kNow)}, {"pco.service.after", number(-60)}}, kNow - 100),
            kNow);
  EXPECT_EQ(ScreenLiveText::effectiveEstimate(
                {{"pco.service.estimate", moment(kNow)}, {"pco.service.after", moment(kNow + 600)}}, kNow),
            kNow);
  // A plain number is no estimate at all, even when its value would be a valid time.
  EXPECT_EQ(ScreenLiveText::effectiveEstimate({{"pco.service.estimate", number(kNow)}}, kNow), std::nullopt);
}

TEST(LiveText, SeparatorCleanUp) {
  struct Case {
    std::string_view line;
    std::string_view expected;
  };
  // Dots and white space between two texts become one " · ", and at either end they go altogether.
  // White space here includes the no-break space, tab, ideographic space and line separator.
  const std::vector<Case> cases = {
      {"A ·  · C", "A · C"}, {"A·\u00a0·\t·C", "A · C"}, {" · B", "B"}, {"B · ", "B"}, {"\u3000·A·\u2028", "A"},
      {"A · B", "A · B"},    {"A··B", "A · B"},          {"· ·", ""},   {"", ""},
  };
  for (const Case& c : cases) EXPECT_EQ(ScreenLiveText::tidySeparators(c.line), c.expected) << c.line;
  // Only a line that lost a group is tidied.
  EXPECT_EQ(evaluate({" · {a} · · "}, {{"a", text("A")}}).lines[0], " · A · · ");
  // Dropping both groups leaves " · A ·  · B", which the clean-up turns into "A · B".
  EXPECT_EQ(evaluate({"[{x}] · {a} · [{y}] · {b}"}, {{"a", text("A")}, {"b", text("B")}}).lines[0], "A · B");
}

TEST(LiveText, OddTemplatesStillGiveText) {
  struct Case {
    std::string line;
    std::string expected;
  };
  // A token splits at its first colon, so {time::mm} has the pattern ":mm" and gives ":05".
  // Hexadecimal floats are numbers too: 0x1p4 is 1 * 2^4 = 16 seconds, while 0x without digits
  // gives nothing.
  const std::vector<Case> cases = {
      {"{time:'}", ""},                                       // a pattern the formatter refuses
      {"{time:'at' H}", "at 19"},                             // quoted pattern text
      {"{time:} {date:}", "7:05 Sat 14 Mar"},                 // an empty argument is no argument
      {"\xff [{x}] \xc2\xb7 \xc2\xb7 b", "\xff \xc2\xb7 b"},  // invalid UTF-8 survives the clean-up
      {"{left:0x1p4}", "0:16"},
      {"{left:0x}", ""},
      {"{:time}", "7:05"},  // the empty name before the colon is dropped
      {"{time::mm}", ":05"},
  };
  for (const Case& c : cases) EXPECT_EQ(evaluate({c.line}).lines[0], c.expected) << c.line;
}

// A canvas "main" with a stage area, a lower-third area and an area shut to content; "stage" with
// only stage areas; "bare" without areas.
std::vector<ScreenCanvas> stageCanvases() {
  auto layout = ScreenLayout::decode(Json::parse(R"({"canvases":[
    {"id":"main","areas":[{"id":"conf","uses":["confidence"]},{"id":"lt","uses":["lowerThird"]},
                          {"id":"shut","uses":["stage"],"content":"excluded"}]},
    {"id":"stage","areas":[{"id":"left","uses":["stage"]},{"id":"right","uses":["lowerThird","stage"]},
                           {"id":"off","uses":["lowerThird"],"content":"excluded"}]},
    {"id":"bare"}]})"));
  return layout->canvases;
}

TEST(LiveText, WhereTheStageMessageMayShow) {
  struct Case {
    std::string_view canvas;
    std::optional<std::string> area;
    bool expected;
  };
  // A named area must exist, have a stage use, for which "confidence" also counts, and let content
  // in. Without an area, the canvas needs at least one area open to content, and all of those must
  // be for the stage: "stage" passes because "off" is shut and does not count, while "main" fails
  // on "lt".
  const std::vector<Case> cases = {
      {"main", "conf", true},   {"main", "lt", false},         {"main", "shut", false},
      {"main", "nope", false},  {"main", std::nullopt, false}, {"stage", std::nullopt, true},
      {"stage", "right", true}, {"bare", std::nullopt, false}, {"other", std::nullopt, false},
  };
  auto canvases = stageCanvases();
  for (const Case& c : cases)
    EXPECT_EQ(isStageArea(c.canvas, c.area, canvases), c.expected) << c.canvas << " " << c.area.value_or("-");
}

}  // namespace
}  // namespace tarvel
