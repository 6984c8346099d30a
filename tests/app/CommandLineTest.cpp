// The program's command line as a user meets it: the real executable, its lines on standard
// output and its exit status.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>

#include "app/CommandLine.hpp"
#include "app/ProgramRunner.hpp"

namespace tarvel {
namespace {

namespace fs = std::filesystem;
using programtest::runProgram;

// These three lines are compared with the program's whole output, character for character, so a
// reworded message has to change here as well.
constexpr const char* kUsage =
    "--render needs a layout and at least one look: --render LAYOUT.json LOOK.json --out DIR";
constexpr const char* kNeedsOut = "--render needs --out DIR";
constexpr const char* kBadTime =
    "--time is seconds after the looks start (2.5), or a moment: 19:42, 19:42:05, 2026-11-22T19:42:05";

// Each test gets its own temporary folder holding one input file per kind of failure. The cases
// name those files without a path, so they depend on run() passing that folder along.
class CommandLineTest : public ::testing::Test {
 protected:
  fs::path folder;
  // SetUp only names this path and never creates it, which lets the help test check that the
  // program didn't create it either.
  fs::path dataHome;

  void SetUp() override {
    // mkdtemp overwrites the six X's in place with a unique ending, so the pattern must be a
    // writable string rather than a literal or a const one.
    std::string pattern = (fs::temp_directory_path() / "tarvel-cli-test-XXXXXX").string();
    folder = mkdtemp(pattern.data());
    dataHome = folder / "data";
    write("layout.json", R"({"canvases": [{"id": "stage", "size": {"width": 4, "height": 4}}],
                             "outputs": [{"id": "main", "size": {"width": 4, "height": 4},
                                          "slices": [{"canvas": "stage"}]}]})");
    write("look.json", R"({"source": "content", "layers": []})");
    // Cut off inside the list, so the parser itself fails. The next two files are valid JSON of
    // the wrong shape, and get past the parser to the checks on what the JSON holds.
    write("notjson.json", "{\"canvases\": [");
    write("array.json", "[1, 2]");
    write("facts.json", "\"only a text\"");
    // What a fuzzer found: facts nested 52,500 levels deep, a look larger than any we read, and a
    // layout whose bad token is a never-ending string of two-byte characters.
    write("deep.json", std::string(52'500, '[') + std::string(52'500, ']'));
    write("huge.json", "{");
    // One byte over the limit: 16,777,217 bytes. resize_file fills the gap with zero bytes, so the
    // size is reached without building the text in memory.
    fs::resize_file(folder / "huge.json", 16 * 1024 * 1024 + 1);
    // The string's opening quote takes one byte, so each two-byte character starts at an odd
    // offset within the token. A cut after 80 bytes would keep the quote, 39 characters and half
    // of the next.
    std::string endless = "{\"canvases\": \"";
    for (int i = 0; i < 200'000; ++i) endless += "\u00e9";
    write("endless.json", endless);
  }
  void TearDown() override {
    // With an error_code remove_all reports a failure instead of throwing, so a folder that can't
    // be removed doesn't fail the test.
    std::error_code error;
    fs::remove_all(folder, error);
  }
  // The temporary stream closes at the end of the statement, so the file is complete before the
  // next step resizes it or the program reads it.
  void write(const std::string& name, const std::string& text) { std::ofstream(folder / name) << text; }

  // Both variables take the machine out of the result: the data folder falls inside the test's own
  // folder, and clock times don't depend on the local time zone.
  programtest::ProgramRun run(const std::vector<std::string>& arguments) {
    return runProgram(arguments, {{"XDG_DATA_HOME", dataHome.string()}, {"TZ", "UTC"}}, folder.string());
  }
};

struct ErrorCase {
  std::vector<std::string> arguments;
  int status;
  // Kept without its line break, which the loop adds before comparing.
  std::string line;  // the whole output, one line
};

TEST_F(CommandLineTest, ArgumentAndInputErrorsEndWithTheirStatusAndOneLine) {
  // Status 2 means the arguments are wrong, 1 that a named file didn't read. "--render" alone
  // lacks a look and "--out", and reports the look, so that check comes first. "--look.json"
  // begins with dashes and isn't counted as a look.
  const ErrorCase cases[] = {
      {{"--render"}, 2, kUsage},
      {{"--render", "layout.json"}, 2, kUsage},
      {{"--render", "--out", "pictures"}, 2, kUsage},
      {{"--render", "layout.json", "--look.json", "--out", "pictures"}, 2, kUsage},
      {{"--ndi", "--render"}, 2, kUsage},  // "--render" wins wherever it stands
      {{"--render", "layout.json", "look.json"}, 2, kNeedsOut},
      {{"--render", "layout.json", "look.json", "--out"}, 2, kNeedsOut},
      {{"--render", "layout.json", "look.json", "--out", "pictures", "--time", "3+5"}, 2, kBadTime},
      {{"--render", "layout.json", "look.json", "--out", "pictures", "--time", "nan"}, 2, kBadTime},
      {{"--render", "layout.json", "look.json", "--out", "pictures", "--time", "19:42+-5"}, 2, kBadTime},
      {{"--render", "absent.json", "look.json", "--out", "pictures"},
       1,
       "absent.json didn’t read as a layout: No such file or directory"},
      // A file that does not read wins over a bad "--time": the checks run in order.
      {{"--render", "absent.json", "look.json", "--out", "pictures", "--time", "soon"},
       1,
       "absent.json didn’t read as a layout: No such file or directory"},
      {{"--render", "array.json", "look.json", "--out", "pictures"},
       1,
       "array.json didn’t read as a layout: the JSON isn’t a layout"},
      {{"--render", "layout.json", "look.json", "array.json", "--out", "pictures"},
       1,
       "array.json didn’t read as a look: the JSON isn’t a look"},
      {{"--render", "layout.json", "look.json", "--out", "pictures", "--info", "facts.json"},
       1,
       "facts.json didn’t read as facts: an update ({\"source\", \"values\"}), a list of them, or {\"key\": value}"},
      {{"--render", "layout.json", "look.json", "--out", "pictures", "--info", "absent.json"},
       1,
       "absent.json didn’t read as facts: an update ({\"source\", \"values\"}), a list of them, or {\"key\": value}"},
      {{"--render", "layout.json", "look.json", "--out", "pictures", "--info", "deep.json"},
       1,
       "deep.json didn’t read as facts: it nests deeper than 100 levels, more than JSON read here may"},
      {{"--render", "layout.json", "huge.json", "--out", "pictures"},
       1,
       "huge.json didn’t read as a look: it is larger than 16 MB, the most read from a JSON file"},
      {{"--render", "deep.json", "look.json", "--out", "pictures"},
       1,
       "deep.json didn’t read as a layout: it nests deeper than 100 levels, more than JSON read here may"},
      {{"--snapshot"}, 2, "--snapshot needs a folder"},
  };
  for (const ErrorCase& c : cases) {
    std::string shown;
    for (const auto& a : c.arguments) shown += a + " ";
    auto result = run(c.arguments);
    EXPECT_EQ(result.status, c.status) << shown;
    EXPECT_EQ(result.out, c.line + "\n") << shown;
    EXPECT_EQ(result.err, "") << shown;
  }
  // Checked once for all the cases above, since they share the folder: no failing run may leave
  // its output folder behind, even when the layout and look had read well.
  EXPECT_FALSE(fs::exists(folder / "pictures"));
}

TEST_F(CommandLineTest, ALayoutThatIsNotJsonSaysWhyInTheParsersWords) {
  auto result = run({"--render", "notjson.json", "look.json", "--out", "pictures"});
  EXPECT_EQ(result.status, 1);
  const std::string prefix = "notjson.json didn’t read as a layout: ";
  // rfind from position 0 can only match at the start, so this is a "starts with" test.
  ASSERT_EQ(result.out.rfind(prefix, 0), 0u) << result.out;
  EXPECT_NE(result.out.find("parse error"), std::string::npos) << result.out;
  // The first line break is also the last character, so the output is exactly one line.
  EXPECT_EQ(result.out.find('\n'), result.out.size() - 1);

  // A bad token megabytes long is quoted for 80 characters at most, never cut inside one.
  result = run({"--render", "endless.json", "look.json", "--out", "pictures"});
  EXPECT_EQ(result.status, 1);
  std::string quoted;
  // The token's opening quote counts as the first of the 80 characters, which leaves 79 of these
  // before the ellipsis.
  for (int i = 0; i < 79; ++i) quoted += "\u00e9";
  EXPECT_NE(result.out.find("last read: '\"" + quoted + "\u2026'"), std::string::npos) << result.out.substr(0, 400);
  EXPECT_LT(result.out.size(), 400u);
  EXPECT_EQ(result.out.find('\n'), result.out.size() - 1);
}

TEST_F(CommandLineTest, HelpWinsAnywhereAndNamesTheApplicationFolder) {
  // The first element spells out its type because the bare braces after it give the compiler
  // nothing to deduce the list's type from.
  for (const std::vector<std::string>& arguments :
       {std::vector<std::string>{"--help"}, {"-h"}, {"--render", "layout.json", "--help"}, {"--ndi", "-h"}}) {
    auto result = run(arguments);
    EXPECT_EQ(result.status, 0);
    auto lines = result.lines();
    // An assertion that stops the test, as the indexes below reach up to 22. A line added to the
    // help shifts this count and the indexes after it.
    ASSERT_EQ(lines.size(), 23u);
    EXPECT_EQ(lines[0], "Tarvel Display: renders every screen for Tarvel Lights and Tarvel Content.");
    EXPECT_EQ(lines[2], "  --render LAYOUT.json LOOK.json [LOOK.json…] --out DIR [--time T] [--info INFO.json]");
    EXPECT_EQ(lines[20], "  --help     this");
    EXPECT_EQ(lines[21], "");
    // The folder does not exist and is not made.
    EXPECT_EQ(lines[22], "Kept in: " + (dataHome / "com.quenfold.display").string());
  }
  EXPECT_FALSE(fs::exists(dataHome));
}

// Which mode the entry point runs, with modes that only record their call, so that no case
// can start the application.
TEST(CommandLineDispatchTest, TheFirstMatchingRuleDecides) {
  struct Case {
    std::vector<std::string> arguments;
    std::string ran;  // "" when no mode ran and the application would start
    // Empty when no rule matched and the caller should go on to start the application; otherwise
    // the exit status.
    std::optional<int> status;
  };
  // The order of the rules decides, not that of the arguments: "--decklink --ndi" runs ndi. Words
  // match whole and in exact case, so "--Render" and "--render=a.json" match nothing.
  const Case cases[] = {
      {{"--render", "a.json", "--help"}, "help", 0},
      {{"--ndi", "-h"}, "help", 0},
      {{"--ndi", "--render", "x"}, "render --ndi --render x", 7},  // the whole list, wherever it stands
      {{"--snapshot", "pics", "--render"}, "render --snapshot pics --render", 7},
      {{"--decklink", "--snapshot", "--ndi"}, "snapshot --ndi", 3},  // whatever follows is the folder
      {{"--snapshot", "one", "--snapshot", "two"}, "snapshot one", 3},
      {{"--ndi", "--snapshot"}, "", 2},  // "--snapshot needs a folder"
      {{"--decklink", "--ndi"}, "ndi", 4},
      {{"x", "--decklink"}, "decklink", 5},
      {{}, "", std::nullopt},
      {{"--HELP", "--Render", "--render=a.json", "-help", "--snapshot=x", "-NSDocumentRevisionsDebugMode", "YES"},
       "",
       std::nullopt},
  };
  for (const Case& c : cases) {
    // Declared inside the loop so that a mode recorded by one case can't carry over to the next.
    std::string ran;
    CommandModes modes;
    modes.render = [&](const std::vector<std::string>& arguments) {
      ran = "render";
      for (const auto& a : arguments) ran += " " + a;
      return 7;
    };
    modes.snapshot = [&](const std::string& folder) {
      ran = "snapshot " + folder;
      return 3;
    };
    modes.ndiReport = [&] {
      ran = "ndi";
      return 4;
    };
    modes.deckLinkReport = [&] {
      ran = "decklink";
      return 5;
    };
    std::ostringstream out;
    std::string shown;
    for (const auto& a : c.arguments) shown += a + " ";
    auto status = runCommandLine(c.arguments, modes, out);
    EXPECT_EQ(status, c.status) << shown;
    if (c.ran == "help") {
      EXPECT_EQ(ran, "") << shown;
      EXPECT_EQ(out.str().rfind("Tarvel Display: renders every screen", 0), 0u) << shown;
    } else {
      EXPECT_EQ(ran, c.ran) << shown;
      EXPECT_EQ(out.str(), status == 2 ? "--snapshot needs a folder\n" : "") << shown;
    }
  }
}

}  // namespace
}  // namespace tarvel
