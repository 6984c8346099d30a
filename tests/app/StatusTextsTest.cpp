// The status window's texts as tables of state -> text. Dates and times are read in English (United
// States) and UTC.
#include <gtest/gtest.h>

#include <QLocale>
#include <cstdlib>
#include <ctime>

#include "app/StatusTexts.hpp"

namespace tarvel {
namespace {

using namespace StatusText;

// Pins the exact wording of the status window's text functions by comparing what they return with
// tables of input and expected text. The functions take plain state structs and, where time
// matters, the current time as an argument, so no window or engine is needed. Each table's loop
// streams the case's input or name where it helps to tell which row failed. The clock's wording
// also depends on the process-wide time zone and default locale, so the one test that spells out
// clock times runs on this fixture, which sets both. Elsewhere an expected time is built with the
// same function or cut off before it.
class InEnglishAndUTC : public ::testing::Test {
 protected:
  void SetUp() override {
    // Changing the variable alone isn't enough to rely on: tzset makes the C library read TZ
    // again.
    setenv("TZ", "UTC", 1);
    tzset();
    QLocale::setDefault(QLocale(QLocale::English, QLocale::UnitedStates));
  }
  // The default locale is shared by the whole process, and the test on this fixture leaves it
  // German, so it has to be put back before other tests run.
  void TearDown() override { QLocale::setDefault(QLocale::system()); }
};

TEST(StatusTexts, WindowRows) {
  DisplayHealth health;
  health.host = "Booth";
  // The two entries differ on purpose: one has a name and the other an empty one, which must read
  // differently from having no entry at all.
  health.looks = {{"lights", "Worship"}, {"content", ""}};
  EXPECT_EQ(subtitle(std::string("Booth"), std::string("Listening on port 51771")),
            "Booth \u00b7 Listening on port 51771");
  // With one part absent the other stands alone, without the separating dot; with both absent the
  // line is empty.
  EXPECT_EQ(subtitle(std::nullopt, std::string("Starting\u2026")), "Starting\u2026");
  EXPECT_EQ(subtitle(std::nullopt, std::nullopt), "");

  struct {
    // Only the six-digit code is split into two groups of three. Five and seven digits come back
    // untouched, as does an empty code.
    std::string code, shown;
  } codes[] = {{"123456", "123 456"}, {"12345", "12345"}, {"1234567", "1234567"}, {"", ""}};
  for (const auto& c : codes) EXPECT_EQ(pairingCode(c.code), c.shown) << c.code;
  EXPECT_EQ(pairingTitle(std::string("Stage Left")), "Stage Left wants to pair");
  EXPECT_EQ(pairingTitle(std::nullopt), "Pairing");

  struct {
    // Seconds left, added to a current time of 1000 to make the end time passed in. A fraction
    // rounds up while more than a second is left, so 9.2 reads 10, but half a second reads 0. A
    // code 30 seconds past its end also reads 0, not a negative number.
    double left;
    const char* text;
  } countdowns[] = {{9.2, "Type this code there. It runs out in 10 s."},
                    {120, "Type this code there. It runs out in 120 s."},
                    {1, "Type this code there. It runs out in 1 s."},
                    {0.5, "Type this code there. It runs out in 0 s."},
                    {-30, "Type this code there. It runs out in 0 s."}};
  for (const auto& c : countdowns) EXPECT_EQ(pairingCountdown(1000 + c.left, 1000), c.text) << c.left;

  // Pairing paused, and a paired list the disk didn't take: both said, each with its reason.
  const std::string paused = "Pairing from other computers is paused for ";
  // Kept apart from the pause's wording because both can apply at once: the last row of the table
  // expects the pause first, then this text after a space.
  const std::string unsaved =
      "The paired Macs couldn\u2019t be saved (Could not write pairing.json (rename): No space left on device), so a "
      "forgotten one would be paired again after a restart. Tarvel Display keeps trying.";
  // Since when, how many wrong codes and from which addresses.
  const std::string since = "Paused since " + timeOfDay(990) + " after ";
  const std::vector<std::string> three = {"10.0.0.9", "10.0.0.10", "fd00::7"};
  struct {
    // A pause holds when it began, when it ends, the number of wrong codes and the addresses they
    // came from. With the current time at 1000, the time left rounds up to whole minutes: 599 s
    // reads "10 minutes", 61 s "2 minutes" and 30 s "a minute". One code and one address take the
    // singular, and a standing with neither pause nor error gives no note at all.
    ControlPairing::Standing standing;
    std::optional<std::string> note;
  } notes[] = {
      {{}, std::nullopt},
      {{ControlPairing::Pause{990, 1000 + 599, 30, three}, std::nullopt},
       paused + "10 minutes: too many wrong codes were typed. " + since +
           "30 wrong codes from 3 addresses: 10.0.0.9, 10.0.0.10, fd00::7."},
      {{ControlPairing::Pause{990, 1000 + 30, 1, {"10.0.0.9"}}, std::nullopt},
       paused + "a minute: too many wrong codes were typed. " + since + "1 wrong code from 1 address: 10.0.0.9."},
      {{std::nullopt, "Could not write pairing.json (rename): No space left on device"}, unsaved},
      {{ControlPairing::Pause{990, 1000 + 61, 30, three},
        "Could not write pairing.json (rename): No space left on device"},
       paused + "2 minutes: too many wrong codes were typed. " + since +
           "30 wrong codes from 3 addresses: 10.0.0.9, 10.0.0.10, fd00::7. " + unsaved},
  };
  for (const auto& c : notes) EXPECT_EQ(pairingNote(c.standing, 1000), c.note);

  // Who asked for the code on show: each with its address, the latest first, and how many more.
  using Asker = ControlPairing::Asker;
  struct {
    // Askers sharing a name keep separate lines, told apart by address, and an empty address reads
    // as this computer. With nobody asking even the heading is left out, so the result is an empty
    // list.
    std::vector<Asker> askers;
    // Askers beyond those listed. Zero adds no line; one reads "computer" and 61 "computers".
    std::size_t more;
    std::vector<std::string> lines;
  } askers[] = {
      {{}, 0, {}},
      {{{"Stage Left laptop", "10.0.0.9"}, {"Stage Left laptop", "fd00::2"}, {"Booth", ""}},
       0,
       {"Asked for by", "Stage Left laptop \u00b7 10.0.0.9", "Stage Left laptop \u00b7 fd00::2",
        "Booth \u00b7 this computer"}},
      {{{"Stage Left laptop", "10.0.0.9"}},
       1,
       {"Asked for by", "Stage Left laptop \u00b7 10.0.0.9", "and 1 more computer"}},
      {{{"A", "10.0.0.9"}}, 61, {"Asked for by", "A \u00b7 10.0.0.9", "and 61 more computers"}},
  };
  for (const auto& c : askers) EXPECT_EQ(pairingAskers(c.askers, c.more), c.lines);

  // Under the whole list, which shows a bounded number of the askers its search matches.
  struct {
    // The remainder is matching less shown: 1,001 - 100 leaves 901, and 101 - 100 leaves 1 in the
    // singular. When everything is shown there is no line, except that a search which finds nobody
    // says so; an empty list without a search stays silent.
    std::size_t matching, shown;
    bool searching;
    std::optional<std::string> line;
  } rests[] = {
      {100, 100, false, std::nullopt},
      {1'001, 100, false, "901 more computers ask. Type part of a name or address above to find one."},
      {101, 100, true, "1 more computer matches. Type more of the name or address to narrow the search."},
      {3, 3, true, std::nullopt},
      {0, 0, true, "No computer that asks matches this name or address."},
      {0, 0, false, std::nullopt},
  };
  for (const auto& c : rests) EXPECT_EQ(pairingListRest(c.matching, c.shown, c.searching), c.line) << c.matching;

  EXPECT_EQ(lookName(health, "lights"), "Worship");
  EXPECT_EQ(lookName(health, "content"), "A look with no name");
  // Health without an entry for the source reads the same as no health at all. Only an entry whose
  // name is empty gives the "no name" text above.
  EXPECT_EQ(lookName(DisplayHealth{}, "content"), "Nothing yet");
  EXPECT_EQ(lookName(std::nullopt, "lights"), "Nothing yet");
  EXPECT_EQ(runBy(health), "No app has claimed it");
  // The same health is used before and after the claim, so the lines show that the owner alone
  // decides this text.
  health.owner = DisplayClaim{ScreenSource::content, "Studio-Mac"};
  EXPECT_EQ(runBy(health), "Tarvel Content on Studio-Mac");
  health.owner = DisplayClaim{ScreenSource::lights, "Booth"};
  EXPECT_EQ(runBy(health), "Tarvel Lights on Booth");
  EXPECT_EQ(runBy(std::nullopt), "No app has claimed it");
}

// The budget's line: its numbers grouped as the user's locale groups them, and what is past named,
// a few of each kind and then how many more; canvases only counted.
TEST(StatusTexts, BudgetLine) {
  // Takes both numbers as text that is already grouped, because the grouping is part of what the
  // cases check: the German case passes full stops where the others pass commas.
  auto asked = [](const char* pixels, const char* most) {
    return std::string("This layout asks for ") + pixels +
           " pixels of canvases, outputs and inputs (each at least 512×512, an NDI® input as large as the pictures "
           "it receives); Tarvel Display draws at most " +
           most + ", so ";
  };
  // Twelve names are well past the three that are spelled out, so the expected line ends in "and 9
  // more".
  std::vector<std::string> twelve;
  for (int i = 1; i <= 12; ++i) twelve.push_back("Wall " + std::to_string(i));
  struct {
    const char* name;
    // Holds the outputs' names, the inputs' names, the number of canvases and the pixels asked
    // for, in that order. The sentence uses another order: canvases, outputs, inputs. Canvases
    // have no names here, so the case with only canvases has no "Left out" part.
    LayoutBudget::Past past;
    std::string locale, line;
  } cases[] = {
      {"canvases only, counted",
       {{}, {}, 1200, 87'922'688},
       "en_US.UTF-8",
       asked("87,922,688", "67,108,864") + "1,200 canvases past that aren’t drawn."},
      {"one input, named",
       {{}, {"Camera 2"}, 0, 87'922'688},
       "en_US.UTF-8",
       asked("87,922,688", "67,108,864") + "1 input past that isn’t drawn. Left out: the input “Camera 2”."},
      {"a German locale groups with full stops",
       {{}, {"Camera 2"}, 0, 87'922'688},
       "de_DE.UTF-8",
       asked("87.922.688", "67.108.864") + "1 input past that isn’t drawn. Left out: the input “Camera 2”."},
      {"twelve outputs: three named, the rest counted",
       {twelve, {}, 0, 87'922'688},
       "en_US.UTF-8",
       asked("87,922,688", "67,108,864") +
           "12 outputs past that aren’t drawn. Left out: the outputs “Wall 1”, “Wall 2”, “Wall 3” and 9 more."},
      {"three of each kind, all named",
       {{"A", "B", "C"}, {"Cam 1", "Cam 2"}, 5, 87'922'688},
       "en_US.UTF-8",
       asked("87,922,688", "67,108,864") +
           "5 canvases, 3 outputs and 2 inputs past that aren’t drawn. Left out: the outputs “A”, “B” and “C”; the "
           "inputs “Cam 1” and “Cam 2”."},
      {"a name that would turn the text around shows its escape",
       {{}, {"Cam\u202e2"}, 0, 87'922'688},
       "en_US.UTF-8",
       asked("87,922,688", "67,108,864") + "1 input past that isn’t drawn. Left out: the input “Cam\\xE2\\x80\\xAE2”."},
  };
  // The locale goes in as an argument, so these cases don't depend on the process's default locale
  // and need no fixture.
  for (const auto& c : cases) EXPECT_EQ(budgetLine(c.past, c.locale), c.line) << c.name;
}

TEST(StatusTexts, GraceAndByteCounts) {
  struct {
    // From 24 up, whole multiples of 24 read as days: 24 is "a day" and 72 is "3 days". Anything
    // else stays in hours, so 49 isn't rounded to 2 days and 36.5 keeps its fraction. Zero is also
    // a multiple of 24 but reads "0 hours".
    double hours;
    const char* text;
  } graces[] = {{24, "a day"},
                {48, "2 days"},
                {168, "7 days"},
                {72, "3 days"},
                {47, "47 hours"},
                {60, "60 hours"},
                {49, "49 hours"},
                {1, "1 hour"},
                {0, "0 hours"},
                {2.5, "2.5 hours"},
                {0.5, "0.5 hours"},
                {36.5, "36.5 hours"},
                {12, "12 hours"},
                // More days than 64 digits: still the number, not a cut-off "0".
                {24 * 0x1p216, "105312291668557186697918027683670432318895095400549111254310977536 days"}};
  for (const auto& g : graces) EXPECT_EQ(graceText(g.hours), g.text) << g.hours;

  struct {
    // Units step by 1000, not 1024, so 2048 reads "2 KB". Kilobytes are whole numbers, and the
    // unit is chosen with the rounding in mind: 999,499 stays "999 KB", while 999,500 becomes "1
    // MB" and never "1000 KB". Larger units keep decimals but drop trailing zeros, as in "1.25 GB"
    // and "2 TB".
    int64_t bytes;
    const char* text;
  } counts[] = {{0, "0 bytes"},
                {1, "1 byte"},
                {999, "999 bytes"},
                {1000, "1 KB"},
                {2048, "2 KB"},
                {999'499, "999 KB"},
                {999'500, "1 MB"},
                {12'400'000, "12.4 MB"},
                {1'300'000'000, "1.3 GB"},
                {1'250'000'000, "1.25 GB"},
                {2'000'000'000'000, "2 TB"}};
  for (const auto& c : counts) EXPECT_EQ(byteCountText(c.bytes), c.text) << c.bytes;
}

TEST(StatusTexts, MediaLines) {
  // One summary is changed step by step through the whole test, so each expectation depends on the
  // assignments before it; moving a block changes what later ones see.
  MediaSummary summary;
  EXPECT_EQ(mediaCountsText(summary), "0 files \u00b7 0 bytes");
  summary.files = 1;
  summary.bytes = 2000;
  EXPECT_EQ(mediaCountsText(summary), "1 file \u00b7 2 KB");
  summary.files = 12;
  summary.bytes = 1'300'000'000;
  // The arriving part appears only once something is uploading; the two lines checked before this
  // have no such part.
  summary.uploading = 2;
  EXPECT_EQ(mediaCountsText(summary), "12 files \u00b7 1.3 GB \u00b7 2 arriving");

  summary.graceHours = 24;
  // Automatic pruning adds "checked every hour" to the explanation. The button's help takes only
  // the hours, so it reads the same either way.
  summary.autoPrune = true;
  EXPECT_EQ(mediaExplanation(summary), "Files nothing has named for a day go, checked every hour.");
  EXPECT_EQ(pruneHelp(summary.graceHours), "Removes files nothing has named for a day.");
  summary.autoPrune = false;
  summary.graceHours = 2.5;
  EXPECT_EQ(mediaExplanation(summary), "Files nothing has named for 2.5 hours go.");
  EXPECT_EQ(pruneHelp(summary.graceHours), "Removes files nothing has named for 2.5 hours.");

  struct {
    // Anyone still waited for replaces the whole explanation, though the summary still holds its
    // 2.5 hours. The two known sources get their app names, an unknown one such as "cues" is shown
    // as given, and the verb follows the count: one "says", several "say". The order is kept as
    // listed.
    std::vector<std::string> waiting;
    const char* text;
  } waits[] = {
      {{"lights"}, "Nothing is pruned until Tarvel Lights says which media it sends ahead of time."},
      {{"content", "lights"},
       "Nothing is pruned until Tarvel Content and Tarvel Lights say which media they send ahead of time."},
      {{"lights", "content", "cues"},
       "Nothing is pruned until Tarvel Lights and Tarvel Content and cues say which media they send ahead of time."}};
  for (const auto& w : waits) {
    summary.waitingFor = w.waiting;
    EXPECT_EQ(mediaExplanation(summary), w.text);
  }
}

TEST_F(InEnglishAndUTC, LastPruneAndTimesOfDay) {
  EXPECT_EQ(lastPruneText(std::nullopt), "Not yet");
  // 2026-12-15 10:53:00 UTC
  MediaPrune prune{1797418380, "window", {"a", "b", "c"}, 2'100'000'000};
  std::string removed = lastPruneText(prune);
  // The time and its AM are looked for separately, since the date's form and the space before AM
  // come from the locale's data.
  EXPECT_NE(removed.find("10:53"), std::string::npos) << removed;
  EXPECT_NE(removed.find("AM"), std::string::npos) << removed;
  // Searching for the comma together with its word skips any comma inside the date.
  EXPECT_EQ(removed.substr(removed.find(", removed")), ", removed 3 files (2.1 GB)");
  prune.files = {"a"};
  prune.bytes = 1200;
  EXPECT_EQ(lastPruneText(prune).substr(lastPruneText(prune).find(", removed")), ", removed 1 file (1 KB)");
  // An empty file list decides the wording, even though the byte count is still 1200 from the step
  // before.
  prune.files.clear();
  std::string nothing = lastPruneText(prune);
  // The search for the comma starts at the time, so a comma in the date before it can't be taken
  // for the one wanted.
  EXPECT_EQ(nothing.substr(nothing.find(',', nothing.find("10:53"))), ", nothing to remove");

  // The locale's own space before PM (a narrow no-break space in newer locale data).
  EXPECT_TRUE(timeOfDay(1795362120) == "3:42:00 PM" || timeOfDay(1795362120) == "3:42:00\u202fPM")
      << timeOfDay(1795362120);
  ScreenMessage message{"m",        "Wrap up after this chorus",       "Quenfold on Booth Mac",
                        1795362120, ScreenMessage::Clears::atNextItem, std::nullopt};
  // Taken from the function itself, so the expected sentences hold with either kind of space
  // before PM.
  std::string time = timeOfDay(1795362120);
  EXPECT_EQ(sentLine(message), "From Quenfold on Booth Mac at " + time + ". It goes at the next item.");
  message.clears = ScreenMessage::Clears::byHand;
  EXPECT_EQ(sentLine(message), "From Quenfold on Booth Mac at " + time + ".");
  // A message set to go after a time, but with no time given, gets no second sentence, just like
  // one cleared by hand. Once the end is set 300 s after 3:42:00, the sentence names 3:47:00.
  message.clears = ScreenMessage::Clears::afterTime;
  EXPECT_EQ(sentLine(message), "From Quenfold on Booth Mac at " + time + ".");
  message.until = 1795362120 + 300;
  EXPECT_EQ(sentLine(message),
            "From Quenfold on Booth Mac at " + time + ". It goes at " + timeOfDay(*message.until) + ".");
  EXPECT_NE(timeOfDay(*message.until).find("3:47:00"), std::string::npos);

  // The default locale is read at the call, not kept from earlier: the same instant now reads in
  // 24-hour form without PM.
  QLocale::setDefault(QLocale(QLocale::German, QLocale::Germany));
  EXPECT_EQ(timeOfDay(1795362120), "15:42:00");
}

TEST(StatusTexts, OutputCardSummaryAndPill) {
  using State = DisplayHealth::Output::State;
  // The port is used only for DeckLink devices: the preview case passes both a name and a port,
  // and neither may show.
  auto output = [](ScreenDevice::Kind kind, std::optional<std::string> name, std::optional<int64_t> port, int64_t w,
                   int64_t h, double rate) {
    ScreenOutput o;
    o.device = {kind, std::move(name), port};
    o.size = {w, h};
    o.frameRate = rate;
    return o;
  };
  // The rate measured is separate from the output's own frame rate. It shows as "sending" only
  // when the state is running and a rate is given, so the missing output with 50 and the failed
  // one with 48 leave it out.
  auto health = [](State state, std::optional<double> fps) {
    return std::optional<DisplayHealth::Output>(DisplayHealth::Output{"x", state, std::nullopt, fps});
  };
  struct {
    // The set rate keeps at most two decimals without trailing zeros: 23.976 reads 23.98 and 50.0
    // reads 50. The measured rate is rounded to a whole number: 59.7 reads 60 and 24.5 reads 25.
    ScreenOutput output;
    std::optional<DisplayHealth::Output> health;
    const char* summary;
  } cases[] = {
      {output(ScreenDevice::Kind::display, "Stage left", {}, 1920, 1080, 60), health(State::running, 59.7),
       "Display \u201cStage left\u201d \u00b7 1920\u00d71080 \u00b7 60 fps \u00b7 sending 60"},
      {output(ScreenDevice::Kind::deckLink, "Duo 2", 3, 1920, 1080, 59.94), std::nullopt,
       "DeckLink Duo 2 SDI 3 \u00b7 1920\u00d71080 \u00b7 59.94 fps"},
      // The device's own name says "DeckLink" already: once is enough; a name that only begins
      // with the letters keeps the word.
      {output(ScreenDevice::Kind::deckLink, "DeckLink Duo 2 (1)", 1, 1920, 1080, 25), std::nullopt,
       "DeckLink Duo 2 (1) SDI 1 \u00b7 1920\u00d71080 \u00b7 25 fps"},
      {output(ScreenDevice::Kind::deckLink, "DeckLink", {}, 1920, 1080, 25), std::nullopt,
       "DeckLink \u00b7 1920\u00d71080 \u00b7 25 fps"},
      {output(ScreenDevice::Kind::deckLink, "DeckLinked", 2, 1920, 1080, 25), std::nullopt,
       "DeckLink DeckLinked SDI 2 \u00b7 1920\u00d71080 \u00b7 25 fps"},
      {output(ScreenDevice::Kind::preview, "ignored", 2, 1280, 720, 30), health(State::running, 30),
       "Preview only \u00b7 1280\u00d7720 \u00b7 30 fps \u00b7 sending 30"},
      {output(ScreenDevice::Kind::display, {}, {}, 1080, 1920, 23.976), health(State::running, std::nullopt),
       "Display \u00b7 1080\u00d71920 \u00b7 23.98 fps"},
      {output(ScreenDevice::Kind::ndi, {}, {}, 640, 360, 50.0), health(State::missing, 50),
       "NDI\u00ae \u00b7 640\u00d7360 \u00b7 50 fps"},
      {output(ScreenDevice::Kind::deckLink, {}, {}, 0, 0, 47.952), health(State::failed, 48),
       "DeckLink \u00b7 0\u00d70 \u00b7 47.95 fps"},
      {output(ScreenDevice::Kind::ndi, "Wall", {}, 3840, 2160, 25), health(State::running, 24.5),
       "NDI\u00ae \u201cWall\u201d \u00b7 3840\u00d72160 \u00b7 25 fps \u00b7 sending 25"},
  };
  for (const auto& c : cases) EXPECT_EQ(outputSummary(c.output, c.health), c.summary);

  struct {
    // No health yet counts as starting and shares the idle level with an output that is switched
    // off; only the words tell them apart.
    std::optional<DisplayHealth::Output> health;
    Pill pill;
  } pills[] = {{std::nullopt, {StatusLevel::idle, "Starting"}},
               {health(State::running, 60), {StatusLevel::ok, "Running"}},
               {health(State::missing, {}), {StatusLevel::warning, "Missing"}},
               {health(State::failed, {}), {StatusLevel::alert, "Failed"}},
               {health(State::disabled, {}), {StatusLevel::idle, "Off"}}};
  for (const auto& p : pills) EXPECT_EQ(outputPill(p.health), p.pill) << p.pill.text;
}

TEST(StatusTexts, SoundCardTexts) {
  struct {
    // Off is decided before rounding: -60 and below read "Off", while -59.5 rounds to -60 and
    // still reads "-60 dB". A level just under zero must not show a minus sign, so -0.4 reads "0
    // dB".
    double level;
    const char* text;
  } levels[] = {{-60, "Off"}, {-75, "Off"}, {-59.5, "-60 dB"}, {-0.4, "0 dB"}, {-6.2, "-6 dB"}, {0, "0 dB"}};
  for (const auto& l : levels) EXPECT_EQ(levelText(l.level), l.text) << l.level;
  struct {
    // The fraction is cut off, not rounded: 87.9 reads 87.
    double offset;
    const char* text;
  } delays[] = {{87.9, "87 ms"}, {1000, "1000 ms"}, {0, "0 ms"}, {85, "85 ms"}};
  for (const auto& d : delays) EXPECT_EQ(delayText(d.offset), d.text) << d.offset;
  struct {
    // Offsets snap to the nearest 5, with halves going up: 42.4 / 5 is 8.48 and gives 40, while
    // 42.5 / 5 is 8.5 and gives 45.
    double slider, sent;
  } offsets[] = {{42.4, 40}, {42.5, 45}, {0, 0}, {500, 500}, {2.4, 0}, {497.5, 500}};
  for (const auto& o : offsets) EXPECT_EQ(offsetToSend(o.slider), o.sent) << o.slider;
  struct {
    // Levels snap to whole numbers with halves going away from zero, so -12.5 becomes -13 and -0.5
    // becomes -1.
    double slider, sent;
  } sentLevels[] = {{-12.5, -13}, {-12.4, -12}, {-0.5, -1}, {-60, -60}};
  for (const auto& l : sentLevels) EXPECT_EQ(levelToSend(l.slider), l.sent) << l.slider;

  ScreenVideoState video;
  video.phase = ScreenVideoState::Phase::playing;
  video.position = 42;
  video.duration = 130;
  EXPECT_EQ(videoLine(video), "A video: playing 0:42 of 2:10");
  video.silent = "\u201cWING USB\u201d isn\u2019t on Tarvel Display\u2019s computer now.";
  EXPECT_EQ(videoLine(video),
            "A video: playing 0:42 of 2:10. \u201cWING USB\u201d isn\u2019t on Tarvel Display\u2019s "
            "computer now.");
  // The reason for the silence is still set here, so this shows that a problem takes its place
  // rather than being added after it.
  video.problem = "The file doesn\u2019t play.";
  EXPECT_EQ(videoLine(video), "A video: playing 0:42 of 2:10. The file doesn\u2019t play.");
  // Clears the duration and both reasons as well. Without a duration the "of" part is left out,
  // and 3725 s, being 1 h 2 min 5 s, brings in the hours.
  video = {};
  video.phase = ScreenVideoState::Phase::paused;
  video.position = 3725;
  EXPECT_EQ(videoLine(video), "A video: paused 1:02:05");

  DisplaySound sound;
  sound.outputs = {{"1", "WING USB", false}, {"2", "Mac mini Speakers", true}};
  using C = std::vector<Choice>;
  // Stands first in the list and has an empty value. Every other choice carries the device's name
  // as its value, not the id.
  const Choice own{"This computer\u2019s own output", ""};
  EXPECT_EQ(soundChoices(sound), (C{own, {"WING USB", "WING USB"}, {"Mac mini Speakers", "Mac mini Speakers"}}));
  // The chosen output is among the devices, so it adds no entry: the computer's own output and two
  // devices make three.
  sound.output = "WING USB";
  EXPECT_EQ(soundChoices(sound).size(), 3u);
  // With the chosen device gone, its choice is kept at the end and marked in the label only; the
  // value stays the plain name, so the setting can still be matched.
  sound.outputs.erase(sound.outputs.begin());
  EXPECT_EQ(soundChoices(sound),
            (C{own, {"Mac mini Speakers", "Mac mini Speakers"}, {"WING USB (not here)", "WING USB"}}));
  sound.output = "wing usb";  // names compare exactly
  sound.outputs = {{"1", "WING USB", false}};
  EXPECT_EQ(soundChoices(sound).back(), (Choice{"wing usb (not here)", "wing usb"}));

  EXPECT_EQ(soundPill(DisplaySound::State::ready), (Pill{StatusLevel::ok, "Ready"}));
  EXPECT_EQ(soundPill(DisplaySound::State::missing), (Pill{StatusLevel::warning, "Not here"}));
  EXPECT_EQ(soundPill(DisplaySound::State::off), (Pill{StatusLevel::idle, "Off"}));
}

// A name a sender or a peer gave can't make its line read as something it doesn't hold: the
// characters that reorder or hide text show as escapes, as in the journal, wherever the window
// shows a name.
TEST(StatusTexts, NamesShowTheCharactersThatReorderOrHideText) {
  const std::string rlo = "Booth\u202Ekcab";  // reads "Boothback" reversed
  // The doubled backslashes make this visible text: each byte of the character's UTF-8 form, E2 80
  // AE, is spelled out as an escape.
  const std::string escapedRlo = "Booth\\xE2\\x80\\xAEkcab";
  const std::string zeroWidth = "Stage\u200BLeft";
  const std::string escapedZeroWidth = "Stage\\xE2\\x80\\x8BLeft";
  // Joined from pieces because a string built from one literal would end at the null byte and lose
  // "Right".
  const std::string nul = std::string("Left") + '\0' + "Right";

  EXPECT_EQ(pairingTitle(rlo), escapedRlo + " wants to pair");
  EXPECT_EQ(pairingTitle(nul), "Left\\x00Right wants to pair");
  DisplayHealth health;
  health.owner = DisplayClaim{ScreenSource::content, zeroWidth};
  EXPECT_EQ(runBy(health), "Tarvel Content on " + escapedZeroWidth);
  health.looks = {{"lights", "Walk\u2066in\u2069"}};
  EXPECT_EQ(lookName(health, "lights"), "Walk\\xE2\\x81\\xA6in\\xE2\\x81\\xA9");
  ScreenMessage message{"m", "Go", rlo, 0, ScreenMessage::Clears::byHand, std::nullopt};
  // The length counts "From " as 5 and " at " as 4 around the escaped name, which stops just
  // before the time, so neither zone nor locale matters here.
  EXPECT_EQ(sentLine(message).substr(0, 5 + escapedRlo.size() + 4), "From " + escapedRlo + " at ");
  // Names in any script stay as they were written.
  EXPECT_EQ(pairingTitle(std::string("\u0645\u0633\u0631\u062D B\u00FChne")),
            "\u0645\u0633\u0631\u062D B\u00FChne wants to pair");
  // So do quotes and backslashes, which only a journal line has reason to escape.
  EXPECT_EQ(pairingTitle("Stage \"Left\" C:\\show"), "Stage \"Left\" C:\\show wants to pair");
  // Entry 0 is the "Asked for by" heading, so the asker's own line is entry 1.
  EXPECT_EQ(pairingAskers({{rlo, "10.0.0.7"}}, 0).at(1), escapedRlo + " \u00b7 10.0.0.7");
}

}  // namespace
}  // namespace tarvel
