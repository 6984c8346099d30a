// The render mode's own decisions, checked in-process: the "--time" grammar, the facts file, the
// looks' fades, file names, media links, and the steps around the engine with a recording engine.
#include <gtest/gtest.h>
#include <unicode/locid.h>

#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "app/RenderMode.hpp"
#include "fixtures/GermanLocale.hpp"
#include "media/Sha256.hpp"
#include "model/ScreenInfo.hpp"
#include "model/ScreenLayout.hpp"
#include "model/ScreenLook.hpp"

namespace tarvel {
namespace {

namespace fs = std::filesystem;

// Checks the small parsing and naming helpers directly, with tables of input and expected result,
// then drives renderCommand as a whole through a fixture. The fixture's run() gives renderCommand
// a fixed clock, time zone and number locale, plus a factory for a RecordingEngine that returns
// prepared pictures and notes its calls in a Log. A test sets the fixture's fields first, since
// the engine copies them when it is made, then compares the exit status, the printed text, the
// files in a temporary folder and the Log. The Log belongs to the fixture, so it outlives the
// engine, and it is not cleared between two runs of one test.
constexpr double kNoon = 1795348800;    // 2026-11-22 12:00:00 UTC
// 7 h 42 min after kNoon: 1795348800 + 27720 = 1795376520. The expected values below are built
// from these constants by adding and subtracting seconds.
constexpr double k194200 = 1795376520;  // 2026-11-22 19:42:00 UTC
constexpr double k194205 = 1795376525;  // 2026-11-22 19:42:05 UTC

// RenderTimes lists the looks' start first and the rendered moment second, so {kNoon, kNoon + 3}
// means the looks start at noon and the picture is taken 3 s later.
struct TimeCase {
  const char* text;  // nullptr: no "--time"
  std::optional<RenderTimes> expected;
};

// Two readings are told apart here. A plain number is an offset from now: the looks start now and
// the moment moves, even to before the start for "-1". A clock time or date fixes the moment, and
// the start is counted back from it, by the longest fade or by the number after a final "+".
TEST(RenderTimeTest, ReadsOffsetsAndMomentsInUTC) {
  // Stands for the longest fade, which is used where the text gives no length itself. Thus "19:42"
  // starts 3 s before 19:42:00, while "19:42:05+47.5" starts 47.5 s before its moment and ignores
  // the 3.
  const double longest = 3;
  // A "+" after a date can begin a zone or a length. "+01:00" has a colon and is a zone, so
  // 19:42:05 there is 3600 s earlier in UTC; "Z+10" is a zone followed by a length of 10 s.
  // "-05:30" moves the moment later by 5.5 × 3600 = 19800 s.
  const TimeCase cases[] = {
      {nullptr, RenderTimes{kNoon, kNoon + 3}},
      {"", RenderTimes{kNoon, kNoon + 3}},
      {"2.5", RenderTimes{kNoon, kNoon + 2.5}},
      {"-1", RenderTimes{kNoon, kNoon - 1}},
      {"+5", RenderTimes{kNoon, kNoon + 5}},
      {"0", RenderTimes{kNoon, kNoon}},
      {"19:42", RenderTimes{k194200 - 3, k194200}},
      {"19::42", RenderTimes{k194200 - 3, k194200}},
      {"+19:42:05", RenderTimes{k194205 - 3, k194205}},
      {"19:42:05+47.5", RenderTimes{k194205 - 47.5, k194205}},
      {"19:42:05+0", RenderTimes{k194205, k194205}},
      {"2026-11-22T19:42:05Z", RenderTimes{k194205 - 3, k194205}},
      {"2026-11-22T19:42:05+01:00", RenderTimes{k194205 - 3600 - 3, k194205 - 3600}},
      {"2026-11-22T19:42:05-05:30", RenderTimes{k194205 + 19800 - 3, k194205 + 19800}},
      {"2026-11-22T19:42:05Z+10", RenderTimes{k194205 - 10, k194205}},
      {"2026-11-22T19:42:05", RenderTimes{k194205 - 3, k194205}},
      {"2026-11-22T19:42", RenderTimes{k194200 - 3, k194200}},
      {"2026-11-22 19:42:05", RenderTimes{k194205 - 3, k194205}},
      {"2026-11-22 19:42", RenderTimes{k194200 - 3, k194200}},
      // Refused: a number before "+", a negative B, text, numbers that are not finite, spaces,
      // clock and date values out of range, too many parts.
      {"3+5", std::nullopt},
      {"19:42+-5", std::nullopt},
      {"19:42+", std::nullopt},
      {"soon", std::nullopt},
      {"nan", std::nullopt},
      {"inf", std::nullopt},
      {"-infinity", std::nullopt},
      {"1e999", std::nullopt},
      {" 2.5", std::nullopt},
      {"2.5 ", std::nullopt},
      {"25:00", std::nullopt},
      {"19:60", std::nullopt},
      {"-1:30", std::nullopt},
      {"19:42:05:01", std::nullopt},
      {"19:4x", std::nullopt},
      {"2026-02-30T10:00:00", std::nullopt},
      {"2026-11-22T19:42:05+25:00", std::nullopt},
  };
  for (const TimeCase& c : cases) {
    // A null pointer must become an empty optional and not an empty string, so that the absent
    // option and "" are tested as two separate inputs, although both give the same result.
    std::optional<std::string> text = c.text ? std::optional<std::string>(c.text) : std::nullopt;
    EXPECT_EQ(parseRenderTime(text, kNoon, "UTC", longest), c.expected) << (c.text ? c.text : "(absent)");
  }
}

// A clock time without a date takes its day from `now` as seen in the zone, so the first two cases
// place `now` on the very day the clocks change. A "Z" in the text overrides the zone: 12:00 in
// Berlin summer time and 12:00Z lie 7200 s apart.
TEST(RenderTimeTest, WallTimesFollowTheZonesClockChanges) {
  struct ZoneCase {
    const char* text;
    double now;
    double moment;
  };
  // In the first case `now` is 00:30 UTC, which is 01:30 in Berlin, half an hour before the jump.
  // The skipped 02:30 gives the instant of the jump, 1800 s after `now`, and not 03:30.
  const ZoneCase cases[] = {
      // 2026-03-29 in Berlin: 02:00 CET jumps to 03:00 CEST, so 02:30 reads as 03:00 (01:00 UTC).
      {"02:30", 1774744200, 1774746000},
      // 2026-10-25: 02:30 happens twice; the first (CEST, 00:30 UTC) counts.
      {"02:30", 1792888200, 1792888200},
      // Summer time: local noon is 10:00 UTC.
      {"2026-07-01 12:00", kNoon, 1782900000},
      {"2026-07-01T12:00:00Z", kNoon, 1782900000 + 7200},
  };
  for (const ZoneCase& c : cases) {
    // With a longest fade of 0 nothing is counted back, so start and moment must be the same
    // instant and one expected value serves for both.
    auto times = parseRenderTime(std::string(c.text), c.now, "Europe/Berlin", 0);
    ASSERT_TRUE(times) << c.text;
    EXPECT_EQ(times->moment, c.moment) << c.text;
    EXPECT_EQ(times->start, c.moment) << c.text;
  }
}

// The three shapes are a list of updates, a single update, and a flat object of facts. What tells
// a single update from flat facts is a "values" member that is an object.
TEST(RenderFactsTest, ReadsTheThreeShapes) {
  // The second update has no values and still counts as an update, so the list keeps both entries
  // in the order of the file.
  auto list = readFacts(R"([{"source": "lights", "values": {"a": "x"}}, {"source": "content", "values": {}}])");
  ASSERT_TRUE(list);
  ASSERT_EQ(list->size(), 2u);
  EXPECT_EQ((*list)[0].source, "lights");
  EXPECT_EQ((*list)[0].values.at("a"), ScreenInfoValue::ofText("x"));

  auto one = readFacts(R"({"source": "content", "values": {"n": 4}, "replace": true})");
  ASSERT_TRUE(one);
  ASSERT_EQ(one->size(), 1u);
  EXPECT_EQ((*one)[0].source, "content");
  EXPECT_TRUE((*one)[0].replace);
  EXPECT_EQ((*one)[0].values.at("n"), ScreenInfoValue::ofNumber(4));

  // The shape GET /info answers: one update from "render" that keeps the sender's other facts.
  auto flat = readFacts(R"({"song": "Intro", "start": {"at": 1795376520}})");
  // An object with an "at" number is read as a moment and not as a plain number, which is why the
  // expected value for "start" is made with ofMoment.
  ASSERT_TRUE(flat);
  ASSERT_EQ(flat->size(), 1u);
  EXPECT_EQ((*flat)[0].source, "render");
  EXPECT_FALSE((*flat)[0].replace);
  EXPECT_EQ((*flat)[0].values.at("song"), ScreenInfoValue::ofText("Intro"));
  EXPECT_EQ((*flat)[0].values.at("start"), ScreenInfoValue::ofMoment(1795376520));

  // "values" that is not an object is just a fact called "values".
  auto named = readFacts(R"({"values": "plenty"})");
  ASSERT_TRUE(named);
  EXPECT_EQ((*named)[0].source, "render");
  EXPECT_EQ((*named)[0].values.at("values"), ScreenInfoValue::ofText("plenty"));

  // An empty list is valid and means no updates, which differs from nullopt for text that can't be
  // read. In the first bad case one wrong element, the 3, makes the whole list fail instead of
  // being skipped.
  EXPECT_TRUE(readFacts("[]").value().empty());
  for (const char* bad : {"[{\"source\": \"lights\", \"values\": {}}, 3]", "\"text\"", "42", "null", "{nope", ""})
    EXPECT_FALSE(readFacts(bad)) << bad;
}

// prepareLooks changes the fades in place and returns the longest one left. A source's first look
// has nothing to fade from, so its fade becomes 0 and must not lengthen the wait: fades 2, 9, 5, 1
// become 0, 0, 5, 1, and the result is 5, not 9.
TEST(RenderLooksTest, FirstLookOfEachSourceShowsAtOnce) {
  auto look = [](ScreenSource source, double fade) {
    ScreenLook l;
    l.source = source;
    l.fade = fade;
    return l;
  };
  std::vector<ScreenLook> looks = {look(ScreenSource::lights, 2), look(ScreenSource::content, 9),
                                   look(ScreenSource::lights, 5), look(ScreenSource::lights, 1)};
  EXPECT_EQ(prepareLooks(looks), 5);
  EXPECT_EQ(looks[0].fade, 0);
  EXPECT_EQ(looks[1].fade, 0);
  EXPECT_EQ(looks[2].fade, 5);
  EXPECT_EQ(looks[3].fade, 1);

  // With a single look its fade of 4 is dropped, so there is nothing to wait for and the result is
  // 0.
  std::vector<ScreenLook> single = {look(ScreenSource::content, 4)};
  EXPECT_EQ(prepareLooks(single), 0);
}

// The id becomes part of a path, so a slash, a NUL byte, "." and ".." are refused with nullopt.
// Leading dots alone do no harm: "..hidden" stays an ordinary name.
TEST(RenderFileNameTest, IdsThatWouldLeaveTheFolderGetNoFile) {
  // The id with a NUL byte is built with an explicit length of 3, because the constructor taking
  // just a C string would stop at the NUL and test the harmless id "a".
  const std::pair<std::string, std::optional<std::string>> cases[] = {
      {"main", "main.png"},         {"LED wall", "LED wall.png"},
      {"..hidden", "..hidden.png"}, {"a/b", std::nullopt},
      {"/etc/x", std::nullopt},     {"..", std::nullopt},
      {".", std::nullopt},          {std::string("a\0b", 3), std::nullopt},
  };
  for (const auto& [id, expected] : cases) EXPECT_EQ(pictureFileName("", id), expected) << id;
  EXPECT_EQ(pictureFileName("canvas-", "stage"), "canvas-stage.png");
  // The prefix doesn't make a bad id acceptable: "canvas-../x" would still name a file inside
  // another folder.
  EXPECT_EQ(pictureFileName("canvas-", "../x"), std::nullopt);
}

// The whole text must be used up by the number, so a unit or a space on either side refuses it.
// Signs, exponents and hexadecimal are accepted ("0x10" is 16), while a decimal comma is not, and
// a value too large for a double is refused instead of becoming infinity.
TEST(RenderNumberTest, ReadsWholeFiniteNumbersOnly) {
  const std::pair<const char*, std::optional<double>> cases[] = {
      {"120", 120},
      {"-3.5", -3.5},
      {"+5", 5},
      {"1e2", 100},
      {"0x10", 16},
      {".5", 0.5},
      {"", std::nullopt},
      {"12 ", std::nullopt},
      {" 12", std::nullopt},
      {"12bpm", std::nullopt},
      {"nan", std::nullopt},
      {"inf", std::nullopt},
      {"1e400", std::nullopt},
      {"1,5", std::nullopt},
  };
  for (const auto& [text, expected] : cases) EXPECT_EQ(readPlainNumber(text), expected) << text;
}

// A temporary folder removed at the end of the test.
struct TempFolder {
  fs::path path;
  TempFolder() {
    // mkdtemp replaces the six X in the buffer it is given, so the pattern has to be a string of
    // our own that can be written to.
    std::string pattern = (fs::temp_directory_path() / "tarvel-render-test-XXXXXX").string();
    path = mkdtemp(pattern.data());
  }
  ~TempFolder() {
    // The error_code overload is used because a destructor must not throw; a folder that can't be
    // removed does not end the test program.
    std::error_code error;
    fs::remove_all(path, error);
  }
};

// The stream is a temporary, so the file is flushed and closed when the statement ends and can be
// read or hashed on the next line. The parent folder must exist already.
void writeText(const fs::path& file, std::string_view text) {
  std::ofstream(file, std::ios::binary) << text;
}

std::string hashOf(std::string_view bytes) {
  return sha256Hex(Sha256::of(bytes));
}

// The files cover what linkMedia has to sort out: an upper-case extension, two files with the same
// bytes, a text file, a name without extension and a folder named like a video. The last three get
// neither a line nor a link.
TEST(RenderMediaTest, LinksPicturesAndVideosByTheirHashAsTheStoreNamesThem) {
  TempFolder temp;
  fs::path media = temp.path / "media";
  fs::create_directories(media / "folder.mp4");
  // The files are not written in alphabetical order, so the sorted output expected below can't
  // come from the order of creation.
  writeText(media / "b.JPEG", "two");
  writeText(media / "a.png", "one");
  writeText(media / "c.txt", "three");
  writeText(media / "d.png", "one");
  writeText(media / "e.tif", "four");
  writeText(media / "noextension", "five");
  fs::path links = temp.path / "links";

  std::ostringstream out;
  linkMedia(media, links, out);

  EXPECT_EQ(out.str(), "media a.png = " + hashOf("one") + "\nmedia b.JPEG = " + hashOf("two") +
                           "\nmedia d.png = " + hashOf("one") + "\nmedia e.tif = " + hashOf("four") + "\n");
  // a.png and d.png hold the same bytes and so share one link name; the first by name keeps it.
  // Extensions are brought to one spelling, JPEG to jpg and tif to tiff.
  EXPECT_EQ(fs::read_symlink(links / (hashOf("one") + ".png")), media / "a.png");
  EXPECT_EQ(fs::read_symlink(links / (hashOf("two") + ".jpg")), media / "b.JPEG");
  EXPECT_EQ(fs::read_symlink(links / (hashOf("four") + ".tiff")), media / "e.tif");
  // Four files were reported but three links exist, because two of the files have the same hash.
  EXPECT_EQ(std::distance(fs::directory_iterator(links), fs::directory_iterator()), 3);

  std::ostringstream none;
  // A media folder that doesn't exist is no error here: nothing is printed and nothing is thrown.
  linkMedia(temp.path / "absent", temp.path / "links2", none);
  EXPECT_EQ(none.str(), "");
}

// An engine that records what the mode asks of it and answers with prepared pictures.
struct RecordingEngine final : RenderEngine {
  // Kept outside the engine because renderCommand owns the engine and destroys it before it
  // returns, while the test reads the record afterwards.
  struct Log {
    std::vector<std::string> calls;
    std::optional<ScreenTempo> tempo;
    std::vector<ScreenLook> looks;
    std::vector<double> lookStarts;
    std::vector<ScreenInfoUpdate> facts;
    std::optional<double> renderedAt;
    RenderEngineSetup setup;
    bool stopped = false;
  };
  Log& log;
  RenderPictures pictures;
  // Hashes to report as missing, one list for each applyLook call, matched by position.
  std::vector<std::vector<std::string>> missing;

  RecordingEngine(Log& log, RenderPictures pictures, std::vector<std::vector<std::string>> missing)
      : log(log), pictures(std::move(pictures)), missing(std::move(missing)) {}
  void applyLayout(const ScreenLayout&) override { log.calls.push_back("layout"); }
  void setTempo(const ScreenTempo& tempo) override {
    log.calls.push_back("tempo");
    log.tempo = tempo;
  }
  std::vector<std::string> applyLook(const ScreenLook& look, double start) override {
    log.calls.push_back("look");
    log.looks.push_back(look);
    log.lookStarts.push_back(start);
    // The look was pushed just above, so the index of this call is the size minus one. Looks
    // beyond the end of `missing` report nothing, which lets most tests leave it empty.
    size_t i = log.looks.size() - 1;
    return i < missing.size() ? missing[i] : std::vector<std::string>{};
  }
  void applyInfo(const ScreenInfoUpdate& update) override {
    log.calls.push_back("info");
    log.facts.push_back(update);
  }
  RenderPictures renderOnce(double moment) override {
    log.calls.push_back("render");
    log.renderedAt = moment;
    return pictures;
  }
  void stop() override {
    log.calls.push_back("stop");
    log.stopped = true;
  }
};

// The loop steps over pixels of four bytes, with blue at offset 0 and alpha at offset 3. Alpha
// must be 255 for an opaque picture; the different blue values keep the prepared pictures
// distinct.
Bitmap solid(int width, int height, uint8_t blue) {
  Bitmap b = Bitmap::blank(width, height);
  for (size_t i = 0; i < b.bytes.size(); i += 4) {
    b.bytes[i] = blue;
    b.bytes[i + 3] = 255;
  }
  return b;
}

class RenderCommandTest : public ::testing::Test {
 protected:
  // Declared before the other members so that it is destroyed last; the paths below all lie inside
  // it.
  TempFolder temp;
  fs::path layoutFile, lookA, lookB, outFolder;
  RecordingEngine::Log log;
  RenderPictures pictures;
  std::vector<std::vector<std::string>> missing;
  bool refuseEngine = false;
  std::string numberLocale = "C";

  void SetUp() override {
    layoutFile = temp.path / "layout.json";
    lookA = temp.path / "a.json";
    lookB = temp.path / "b.json";
    outFolder = temp.path / "out" / "deeper";
    // The ids cover the reasons for writing no file. "a/b", ".." and "x/y" are refused as names,
    // the output "side" gets an empty bitmap, and "unused" and the canvas "side" get no picture at
    // all. That leaves "main" and "stage".
    writeText(layoutFile, R"({"canvases": [{"id": "stage"}, {"id": "x/y"}, {"id": "side"}],
      "outputs": [{"id": "main"}, {"id": "a/b"}, {"id": ".."}, {"id": "side"}, {"id": "unused"}]})");
    writeText(lookA, R"({"source": "content", "fade": 4, "layers": []})");
    writeText(lookB, R"({"source": "content", "fade": 6, "layers": []})");
    pictures.outputs = {
        {"main", solid(4, 2, 10)}, {"a/b", solid(2, 2, 20)}, {"..", solid(2, 2, 30)}, {"side", Bitmap{}}};
    pictures.canvases = {{"stage", solid(8, 4, 40)}, {"x/y", solid(1, 1, 50)}};
  }

  // Returns the exit status and puts the printed text into `output`, replacing what was there, so
  // one string can serve several runs.
  int run(std::vector<std::string> arguments, std::string& output) {
    RenderEnvironment environment;
    environment.now = kNoon;
    environment.timeZone = "UTC";
    environment.numberLocale = numberLocale;
    // Stores the setup before it may refuse, so a test can look at it in both cases. A refusal is
    // a null pointer with the reason in whyNot.
    environment.makeEngine = [this](const RenderEngineSetup& setup,
                                    std::string& whyNot) -> std::unique_ptr<RenderEngine> {
      log.setup = setup;
      if (refuseEngine) {
        whyNot = "no GPU here";
        return nullptr;
      }
      return std::make_unique<RecordingEngine>(log, pictures, missing);
    };
    std::ostringstream out;
    int status = renderCommand(arguments, out, environment);
    output = out.str();
    return status;
  }
};

TEST_F(RenderCommandTest, WritesPicturesWhoseIdsStayInTheFolderAndReportsMissingMediaOnce) {
  // "aa" is missing from both looks and "bb" is named first, yet the output lists aa once and
  // before bb: the hashes are gathered over the looks, sorted and freed of repeats.
  missing = {{"bb", "aa"}, {"aa"}};
  std::string output;
  int status = run({"--out", outFolder.string(), "--render", layoutFile.string(), lookA.string(), lookB.string(),
                    "--bpm", "128", "--time", "1.5"},
                   output);
  EXPECT_EQ(status, 0);
  // The clock shows whole seconds and cuts off the rest, so 12:00:01.5 reads 12:00:01, while the
  // offset keeps its fraction. Outputs come before canvases, and missing media comes last.
  EXPECT_EQ(output,
            "at 2026-11-22 12:00:01 (live text’s clock), 1.5 s after the looks start\n"
            "wrote " +
                (outFolder / "main.png").string() +
                " (4×2)\n"
                "wrote " +
                (outFolder / "canvas-stage.png").string() +
                " (8×4)\n"
                "! media aa isn’t here; its layers are left out\n"
                "! media bb isn’t here; its layers are left out\n");
  // Nothing was written outside the folder, nor for the ids that would have left it.
  EXPECT_EQ(std::distance(fs::directory_iterator(outFolder), fs::directory_iterator()), 2);
  EXPECT_FALSE(fs::exists(outFolder / "a"));
  EXPECT_FALSE(fs::exists(outFolder / "canvas-x"));
  // One entry in "out" means just the folder "deeper", so the output called ".." left nothing one
  // level up.
  EXPECT_EQ(std::distance(fs::directory_iterator(temp.path / "out"), fs::directory_iterator()), 1);

  std::ifstream png(outFolder / "main.png", std::ios::binary);
  char signature[8] = {};
  png.read(signature, 8);
  EXPECT_EQ(std::string(signature + 1, 3), "PNG");

  // The order matters as much as the calls: layout first, the tempo before the looks, a single
  // render, then stop. No "info" appears because no facts file was given.
  EXPECT_EQ(log.calls, (std::vector<std::string>{"layout", "tempo", "look", "look", "render", "stop"}));
  ASSERT_TRUE(log.tempo);
  EXPECT_EQ(log.tempo->bpm, 128);
  // The beat is counted from the start of the looks and not from the rendered moment.
  EXPECT_EQ(log.tempo->beatAt, kNoon);
  EXPECT_EQ(log.looks[0].fade, 0);  // the first look of its source shows at once
  EXPECT_EQ(log.looks[1].fade, 6);
  EXPECT_EQ(log.lookStarts, (std::vector<double>{kNoon, kNoon}));
  EXPECT_EQ(log.renderedAt, kNoon + 1.5);
  EXPECT_EQ(log.setup.moment, kNoon + 1.5);
}

TEST_F(RenderCommandTest, WithoutTimeRendersOnceTheLongestFadeIsDone) {
  std::string output;
  EXPECT_EQ(run({"--render", layoutFile.string(), lookA.string(), lookB.string(), "--out", outFolder.string(), "--bpm",
                 "fast"},
                output),
            0);
  // The looks have fades of 4 and 6. The first is set to 0, so the longest left is 6 and the
  // picture is taken 6 s after the start.
  EXPECT_EQ(log.renderedAt, kNoon + 6);
  EXPECT_FALSE(log.tempo);  // an unreadable tempo is ignored
  EXPECT_EQ(output.substr(0, output.find('\n')),
            "at 2026-11-22 12:00:06 (live text’s clock), 6 s after the looks start");
}

// The moment line is for a person, so its seconds take the user's number style, while "--time"
// is still read with a full stop whatever the locale.
TEST_F(RenderCommandTest, TheMomentLineWritesItsSecondsInTheUsersNumberStyle) {
  struct Case {
    const char* locale;
    const char* time;
    const char* seconds;
  };
  // Seconds are rounded to three decimals at most: 0.125 stays whole and 2.0004 becomes 2. In
  // -0.0004 the sign has to go along with the digits.
  const Case cases[] = {
      {"de_DE.UTF-8", "1.25", "1,25"},      {"de_DE.UTF-8", "1234.5", "1.234,5"}, {"de_DE.UTF-8", "-1.5", "-1,5"},
      {"en_US.UTF-8", "1234.5", "1,234.5"}, {"fr_FR.UTF-8", "0.125", "0,125"},    {"C", "1234.5", "1234.5"},
      {"de_DE.UTF-8", "2.0004", "2"},       {"de_DE.UTF-8", "-0.0004", "0"},  // never "-0"
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.locale) + " " + c.time);
    numberLocale = c.locale;
    std::string output;
    ASSERT_EQ(
        run({"--render", layoutFile.string(), lookA.string(), "--out", outFolder.string(), "--time", c.time}, output),
        0);
    const std::string line = output.substr(0, output.find('\n'));
    // Compares from the first comma followed by a space, which ends the clock part. The commas
    // inside numbers have no space after them, so they can't be mistaken for it.
    EXPECT_EQ(line.substr(line.find(", ")), std::string(", ") + c.seconds + " s after the looks start");
  }
}

// The C library's own number locale, under either name and with or without a codeset, is a full
// stop beside a German LANG. ICU takes its default locale from LANG and falls back to it for a name
// it doesn't know, as "C" and "POSIX" are to it; the default is set German here as LANG would set it.
TEST_F(RenderCommandTest, TheCNumberLocaleWritesAFullStopBesideAGermanLanguage) {
  fixtures::GermanLocale german;  // the C library's side of a German LANG, where it can be made
  // ICU's side, put back when the test ends however it ends.
  struct GermanICUDefault {
    // Initialised before the constructor's body runs, so it holds the earlier default and not the
    // German one set there.
    const icu::Locale before = icu::Locale::getDefault();
    GermanICUDefault() {
      UErrorCode status = U_ZERO_ERROR;
      icu::Locale::setDefault(icu::Locale("de_DE"), status);
    }
    ~GermanICUDefault() {
      UErrorCode status = U_ZERO_ERROR;
      icu::Locale::setDefault(before, status);
    }
  } icuGerman;
  struct Case {
    const char* locale;
    const char* seconds;
  };
  // A German number locale itself keeps its comma (the last case).
  const Case cases[] = {
      {"C", "1234.5"},           {"C.UTF-8", "1234.5"}, {"C.utf8", "1234.5"},       {"POSIX", "1234.5"},
      {"POSIX.UTF-8", "1234.5"}, {"C@euro", "1234.5"},  {"de_DE.UTF-8", "1.234,5"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.locale);
    numberLocale = c.locale;
    std::string output;
    ASSERT_EQ(
        run({"--render", layoutFile.string(), lookA.string(), "--out", outFolder.string(), "--time", "1234.5"}, output),
        0);
    const std::string line = output.substr(0, output.find('\n'));
    EXPECT_EQ(line.substr(line.find(", ")), std::string(", ") + c.seconds + " s after the looks start");
  }
}

TEST_F(RenderCommandTest, FactsAreAppliedInOrderAfterTheLooks) {
  fs::path facts = temp.path / "facts.json";
  // The second entry has neither "source" nor "values". Inside a list it is read as an update from
  // "unknown", whereas the same object alone in the file would be flat facts from "render".
  writeText(facts, R"([{"source": "lights", "values": {"a": 1}}, {"b": "two"}])");
  std::string output;
  EXPECT_EQ(
      run({"--render", layoutFile.string(), lookA.string(), "--out", outFolder.string(), "--info", facts.string()},
          output),
      0);
  EXPECT_EQ(log.calls, (std::vector<std::string>{"layout", "look", "info", "info", "render", "stop"}));
  ASSERT_EQ(log.facts.size(), 2u);
  EXPECT_EQ(log.facts[0].source, "lights");
  EXPECT_EQ(log.facts[1].source, "unknown");  // an update without a source, as a sender would post it
}

TEST_F(RenderCommandTest, NothingWrittenEndsWithOne) {
  // The engine works but has no pictures to give. The moment line is still printed and the engine
  // is still stopped; just the exit status of 1 tells that no file was written.
  pictures = {};
  std::string output;
  EXPECT_EQ(run({"--render", layoutFile.string(), lookA.string(), "--out", outFolder.string()}, output), 1);
  EXPECT_EQ(output, "at 2026-11-22 12:00:00 (live text’s clock), 0 s after the looks start\n");
  EXPECT_TRUE(log.stopped);
}

TEST_F(RenderCommandTest, MediaLinksLiveForTheRunOnlyAndAnEngineThatCannotBeMadeIsReported) {
  fs::path media = temp.path / "media";
  fs::create_directories(media);
  writeText(media / "still.png", "pixels");
  fs::path tmp = temp.path / "tmp";
  fs::create_directories(tmp);
  // The value is copied into a string before setenv, because the pointer from getenv may no longer
  // be valid afterwards. The null pointer is kept to tell an unset variable from an empty one when
  // it is restored.
  const char* oldTmp = std::getenv("TMPDIR");
  std::string savedTmp = oldTmp ? oldTmp : "";
  // The standard library takes its temporary folder from TMPDIR, so the run's link folder lands in
  // a place where this test can count what remains.
  setenv("TMPDIR", tmp.c_str(), 1);

  std::string output;
  EXPECT_EQ(
      run({"--render", layoutFile.string(), lookA.string(), "--out", outFolder.string(), "--media", media.string()},
          output),
      0);
  EXPECT_EQ(output.substr(0, output.find('\n')), "media still.png = " + hashOf("pixels"));
  EXPECT_EQ(log.setup.mediaFolder.parent_path(), tmp);
  EXPECT_EQ(log.setup.mediaFolder.filename().string().rfind("TarvelDisplay-render-", 0), 0u);
  EXPECT_EQ(log.setup.mediaFolder.filename().string().size(), std::string("TarvelDisplay-render-").size() + 36);

  // In the second run the links are made before the engine is refused, so the failing path has its
  // own folder to clean up. The checks use EXPECT, which lets the test go on and restore TMPDIR.
  refuseEngine = true;
  EXPECT_EQ(
      run({"--render", layoutFile.string(), lookA.string(), "--out", outFolder.string(), "--media", media.string()},
          output),
      1);
  EXPECT_EQ(output, "media still.png = " + hashOf("pixels") + "\ncan’t render: no GPU here\n");
  EXPECT_TRUE(fs::is_empty(tmp));  // both link folders are gone

  if (oldTmp)
    setenv("TMPDIR", savedTmp.c_str(), 1);
  else
    unsetenv("TMPDIR");
}

// SIGTERM or SIGINT in the middle of a run removes the run's media links before the process ends by
// that signal. The engine raises the signal itself, so the moment is exact.
TEST_F(RenderCommandTest, MediaLinksAreRemovedWhenTheRunEndsOnASignal) {
  fs::path media = temp.path / "media";
  fs::create_directories(media);
  writeText(media / "still.png", "pixels");
  writeText(media / "other.png", "more pixels");
  fs::path tmp = temp.path / "tmp";
  fs::create_directories(tmp);
  // Both signals go through the same folder, so the second round also depends on the first having
  // left it empty.
  for (int signal : {SIGTERM, SIGINT}) {
    SCOPED_TRACE(signal);
    // Runs in the child process of the death test, so its setenv doesn't reach the other tests. It
    // must not return normally.
    auto runUntilSignal = [&] {
      setenv("TMPDIR", tmp.c_str(), 1);
      RenderEnvironment environment;
      environment.now = kNoon;
      environment.timeZone = "UTC";
      environment.makeEngine = [&](const RenderEngineSetup& setup, std::string&) -> std::unique_ptr<RenderEngine> {
        // The links are there while the engine is made.
        if (std::distance(fs::directory_iterator(setup.mediaFolder), fs::directory_iterator()) != 2) std::_Exit(3);
        // A local class can't use the local variables of the function around it, so the signal
        // number is handed over through a field.
        struct Raising final : RenderEngine {
          int signal = 0;
          void applyLayout(const ScreenLayout&) override {}
          void setTempo(const ScreenTempo&) override {}
          std::vector<std::string> applyLook(const ScreenLook&, double) override { return {}; }
          void applyInfo(const ScreenInfoUpdate&) override {}
          RenderPictures renderOnce(double) override {
            std::raise(signal);
            return {};
          }
          void stop() override {}
        };
        auto engine = std::make_unique<Raising>();
        engine->signal = signal;
        return engine;
      };
      std::ostringstream out;
      renderCommand(
          {"--render", layoutFile.string(), lookA.string(), "--out", outFolder.string(), "--media", media.string()},
          out, environment);
      // Reached just when the signal didn't end the process, and then the exit status 0 fails the
      // check below. _Exit runs no destructors, so the child doesn't delete the temporary folder
      // that the parent still needs.
      std::_Exit(0);
    };
    // KilledBySignal asks for a death by the signal itself. Cleaning up and then calling exit
    // would not satisfy it.
    EXPECT_EXIT(runUntilSignal(), testing::KilledBySignal(signal), "");
    EXPECT_TRUE(fs::is_empty(tmp));
  }
}

}  // namespace
}  // namespace tarvel
