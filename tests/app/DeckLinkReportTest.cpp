// The --decklink report as a technician runs it, over each state of the driver library: none, a
// file that isn't one, one too old, one without cards, and the simulated Duo 2. And the offscreen
// render never loads the driver, whatever the environment names.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "app/ProgramRunner.hpp"

namespace tarvel {
namespace {

namespace fs = std::filesystem;
using programtest::runProgram;

// The report's first line, expected word for word whether or not a driver loads, so the report
// can't take it from the library. It changes together with the SDK the program is built with.
const std::string kBuilt = "Built with the DeckLink SDK 16.0, asking for its 15.3.1 interfaces.";

// The path is joined at compile time, which needs TARVEL_BINARY_DIR to be a string literal.
std::string simPath() {
  return TARVEL_BINARY_DIR "/libtarvel-decklink-sim.so";
}

// Gives each test a folder of its own for scenarios, fake libraries and the program's data, so no
// run sees what another left.
class DeckLinkReportTest : public ::testing::Test {
 protected:
  fs::path folder;

  void SetUp() override {
    // mkdtemp writes the folder's real name over the six X's in place, so the pattern has to be a
    // string that can be changed.
    std::string pattern = (fs::temp_directory_path() / "tarvel-decklink-report-XXXXXX").string();
    folder = mkdtemp(pattern.data());
  }
  void TearDown() override {
    // With an error code remove_all reports a failure instead of throwing, so a cleanup that fails
    // doesn't fail the test.
    std::error_code error;
    fs::remove_all(folder, error);
  }
  fs::path write(const std::string& name, const std::string& text) {
    // The unnamed stream closes at the end of this statement, so the text is on disk before a
    // program is started to read it.
    std::ofstream(folder / name) << text;
    return folder / name;
  }
  // Runs the program with the driver and the scenario given through its environment; its data
  // folder lies inside the test's own, away from the user's.
  programtest::ProgramRun report(const std::string& driver, const std::string& scenario = {}) {
    return runProgram({"--decklink"}, {{"TARVEL_DECKLINK_DRIVER", driver},
                                       {"TARVEL_DECKLINK_SIM", scenario},
                                       {"XDG_DATA_HOME", (folder / "data").string()}});
  }
};

TEST_F(DeckLinkReportTest, DriverStates) {
  const std::string missing = (folder / "nothing.so").string();
  const std::string plain = write("plain.so", "not a library").string();
  // The number is the version with one byte for each part, from the top: 15 · 2^24 + 3 · 2^16 =
  // 251854848 for 15.3.0. The last part counts 256, so 15.3.1 below is 251855104, the oldest that
  // is accepted.
  const std::string old = write("old.json", R"({"driver": {"version": "15.3.0", "number": 251854848}})").string();
  const std::string none = write("none.json", R"({"driver": {"version": "15.3.1", "number": 251855104}})").string();
  struct Case {
    std::string name;
    programtest::ProgramRun run;
    int status;
    std::vector<std::string> lines;
  };
  // The programs run while this table is built, before the first check. A driver that doesn't load
  // gives status 1; one that loads and finds no cards gives 0.
  const Case cases[] = {
      {"no driver",
       report(missing),
       1,
       {kBuilt, "Desktop Video: " + missing + " isn’t there",
        "doesn’t load: Blackmagic’s Desktop Video isn’t installed"}},
      {"too old",
       report(simPath(), old),
       1,
       {kBuilt, "Desktop Video: " + simPath() + " is there",
        "doesn’t load: Desktop Video 15.3.0 is too old. Tarvel Display needs 15.3.1 or newer."}},
      {"no devices",
       report(simPath(), none),
       0,
       {kBuilt, "Desktop Video: " + simPath() + " is there", "loads: Desktop Video 15.3.1", "No DeckLink found."}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.run.status, c.status);
    EXPECT_EQ(c.run.lines(), c.lines);
  }
  // A file that isn't a library: the loader's own words.
  auto run = report(plain);
  EXPECT_EQ(run.status, 1);
  auto lines = run.lines();
  // Stops the test here if the count is off, since the lines are indexed next.
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_EQ(lines[1], "Desktop Video: " + plain + " is there");
  // rfind from position 0 matches only at the start. The loader's words after the path differ
  // between systems, so they aren't compared.
  EXPECT_EQ(lines[2].rfind("doesn’t load: Desktop Video didn’t load: " + plain + ": ", 0), 0u) << lines[2];
}

TEST_F(DeckLinkReportTest, TheDuo) {
  auto run = report(simPath(), TARVEL_SOURCE_DIR "/examples/decklink/duo-2.json");
  EXPECT_EQ(run.status, 0);
  const std::string modes =
      "    sends (8-bit YUV): 1080p23.98, 1080p24, 1080p25, 1080p29.97, 1080p30, 1080p50, 1080p59.94, 1080p60, "
      "1080i50, 1080i59.94, 1080i60, 720p50, 720p59.94, 720p60";
  const std::string profiles =
      "    profiles: two sub-devices, full duplex (2dfd), active; four sub-devices, half duplex (4dhd)";
  // Five lines for each sub-device with connectors, three for each without: those two show no id,
  // modes or input line. With the three opening lines that makes 19.
  const std::vector<std::string> expected = {
      kBuilt,
      "Desktop Video: " + simPath() + " is there",
      "loads: Desktop Video 15.3.1",
      "DeckLink Duo 2 (1) · DeckLink Duo 2 · sub-device 1 of 4 · id 00001A2B · card 00C0FFEE",
      "    SDI 1 and 2 · in on SDI 1, out on SDI 2 at once · two sub-devices, full duplex",
      profiles,
      modes,
      "    takes a signal in, and detects its format",
      "DeckLink Duo 2 (2) · DeckLink Duo 2 · sub-device 2 of 4 · id 00001A2C · card 00C0FFEE",
      "    SDI 3 and 4 · in on SDI 3, out on SDI 4 at once · two sub-devices, full duplex",
      profiles,
      modes,
      "    takes a signal in, and detects its format",
      "DeckLink Duo 2 (3) · DeckLink Duo 2 · sub-device 3 of 4 · card 00C0FFEE",
      "    No connector in this profile · neither sends nor takes · two sub-devices, full duplex",
      profiles,
      "DeckLink Duo 2 (4) · DeckLink Duo 2 · sub-device 4 of 4 · card 00C0FFEE",
      "    No connector in this profile · neither sends nor takes · two sub-devices, full duplex",
      profiles,
  };
  EXPECT_EQ(run.lines(), expected);

  // With --ndi as well, only the NDI report runs.
  auto both = runProgram({"--decklink", "--ndi"}, {{"TARVEL_DECKLINK_DRIVER", simPath()}});
  // These words stand in the DeckLink report's first line, so their absence shows that it never
  // began.
  EXPECT_EQ(both.out.find("DeckLink SDK"), std::string::npos) << both.out;
}

TEST_F(DeckLinkReportTest, TheOffscreenRenderNeverLoadsTheDriver) {
  // The layout names a DeckLink both as output and as input, to cover both ways to the driver. The
  // raw string needs its own delimiter because the device name ends in a parenthesis and a quote,
  // which would close a plain one.
  write("layout.json", R"json({"canvases": [{"id": "stage", "size": {"width": 4, "height": 4}}],
                           "outputs": [{"id": "sdi", "device": {"kind": "deckLink", "name": "DeckLink Duo 2 (1)"},
                                        "size": {"width": 4, "height": 4}, "slices": [{"canvas": "stage"}]}],
                           "inputs": [{"id": "cam", "device": {"kind": "deckLink"}}]})json");
  write("look.json", R"({"source": "content", "layers": []})");
  // The environment names a driver that would load, and the log goes to stderr, where the checks
  // below search it.
  auto run = runProgram({"--render", "layout.json", "look.json", "--out", "out"},
                        {{"TARVEL_DECKLINK_DRIVER", simPath()},
                         {"TARVEL_DECKLINK_SIM", TARVEL_SOURCE_DIR "/examples/decklink/duo-2.json"},
                         {"TARVEL_LOG", "stderr"},
                         {"XDG_DATA_HOME", (folder / "data").string()}},
                        folder.string());
  EXPECT_EQ(run.status, 0) << run.out << run.err;
  // The picture is named after the output's id. It shows that the render got as far as the
  // DeckLink output, so a silent log doesn't just mean an early stop.
  EXPECT_TRUE(fs::exists(folder / "out" / "sdi.png"));
  EXPECT_EQ(run.err.find("Desktop Video"), std::string::npos) << run.err;
  EXPECT_EQ(run.err.find("DeckLink"), std::string::npos) << run.err;
}

}  // namespace
}  // namespace tarvel
