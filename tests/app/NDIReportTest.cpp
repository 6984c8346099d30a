// The --ndi report run as a user runs it, with and without a runtime, and the offscreen modes,
// which never load the runtime whatever the environment says.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>

#include "ProgramRunner.hpp"

namespace tarvel {
namespace {

namespace fs = std::filesystem;
using programtest::runProgram;

const std::string kBuild = TARVEL_BINARY_DIR;
const std::string kTrademark = "NDI® is a registered trademark of Vizrt NDI AB. https://ndi.video/tools/";
const std::string kLocal = "    not  /usr/local/lib/libndi.so.6 (installed in /usr/local/lib)";
const std::string kBundled = "    not  " + kBuild + "/libndi.so.6 (bundled with Tarvel Display)";

class NDIReportTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (fs::exists("/usr/local/lib/libndi.so.6")) GTEST_SKIP() << "an NDI runtime is installed on this machine";
    std::string pattern = (fs::temp_directory_path() / "tarvel-ndi-report-XXXXXX").string();
    folder = mkdtemp(pattern.data());
  }
  void TearDown() override {
    std::error_code ignored;
    if (!folder.empty()) fs::remove_all(folder, ignored);
  }
  fs::path folder;
};

TEST_F(NDIReportTest, WithoutARuntime) {
  for (const std::string& dir : {std::string(), (folder / "empty").string()}) {
    auto run = runProgram({"--ndi"}, {{"NDI_RUNTIME_DIR_V6", dir}});
    std::vector<std::string> expected = {kTrademark};
    if (!dir.empty()) expected.push_back("    not  " + dir + "/libndi.so.6 (from NDI_RUNTIME_DIR_V6)");
    expected.insert(
        expected.end(),
        {kLocal, kBundled,
         "doesn’t load: it isn’t installed. Get NDI Tools or the NDI runtime from https://ndi.video/tools/"});
    EXPECT_EQ(run.lines(), expected) << dir;
    EXPECT_EQ(run.status, 1);
  }
}

TEST_F(NDIReportTest, WithTheSimulatedRuntimeAndWithDeckLinkAskedToo) {
  const std::string mark = (folder / "loaded").string();
  auto run = runProgram({"--ndi", "--decklink"},
                        {{"NDI_RUNTIME_DIR_V6", kBuild + "/ndi-sim/"}, {"TARVEL_NDI_SIM_LOAD_MARK", mark}});
  EXPECT_EQ(
      run.lines(),
      (std::vector<std::string>{
          kTrademark, "  found  " + kBuild + "/ndi-sim/libndi.so.6 (from NDI_RUNTIME_DIR_V6)", kLocal, kBundled,
          "loads: NDI SDK SIMULATED 6.0 (Tarvel Display's simulated runtime, no network), from NDI_RUNTIME_DIR_V6"}));
  EXPECT_EQ(run.status, 0);
  EXPECT_TRUE(fs::exists(mark));

  // A library that exists but doesn't load is still "found"; the reason says why.
  auto foreign = runProgram({"--ndi"}, {{"NDI_RUNTIME_DIR_V6", kBuild + "/ndi-fixtures/foreign"}});
  ASSERT_EQ(foreign.lines().size(), 5u);
  EXPECT_EQ(foreign.lines()[1], "  found  " + kBuild + "/ndi-fixtures/foreign/libndi.so.6 (from NDI_RUNTIME_DIR_V6)");
  EXPECT_EQ(foreign.lines()[4], "doesn’t load: from NDI_RUNTIME_DIR_V6: it’s an NDI runtime this build can’t use");
  EXPECT_EQ(foreign.status, 1);
}

TEST_F(NDIReportTest, OffscreenRenderNeverLoadsTheRuntime) {
  const fs::path layout = folder / "layout.json", look = folder / "look.json";
  std::ofstream(layout) << R"json({"version": 1, "revision": 1,
    "canvases": [{"id": "c", "size": {"width": 8, "height": 4}}],
    "outputs": [{"id": "n", "device": {"kind": "ndi", "name": "Out"}, "size": {"width": 8, "height": 4},
                 "slices": [{"canvas": "c"}]}],
    "inputs": [{"id": "i", "device": {"kind": "ndi", "name": "SIMHOST (Out)"}}]})json";
  std::ofstream(look) << R"json({"source": "content", "name": "l",
    "layers": [{"id": "x", "canvas": "c", "media": {"kind": "input", "input": "i"}}]})json";
  const std::string mark = (folder / "loaded").string();
  auto run = runProgram({"--render", layout.string(), look.string(), "--out", (folder / "out").string()},
                        {{"NDI_RUNTIME_DIR_V6", kBuild + "/ndi-sim"},
                         {"TARVEL_NDI_SIM_LOAD_MARK", mark},
                         {"XDG_DATA_HOME", (folder / "data").string()}});
  EXPECT_EQ(run.status, 0) << run.out << run.err;
  EXPECT_FALSE(fs::exists(mark));
}

}  // namespace
}  // namespace tarvel
