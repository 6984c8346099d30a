// The --ndi report run as a user runs it, with and without a runtime, and the offscreen modes,
// which never load the runtime whatever the environment says.
#include <dlfcn.h>
#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>

#include "ProgramRunner.hpp"

namespace tarvel {
namespace {

namespace fs = std::filesystem;
using programtest::runProgram;

// Set when the tests are compiled. The bundled path and the simulated runtimes' folders are all
// expected under it.
const std::string kBuild = TARVEL_BINARY_DIR;
const std::string kTrademark = "NDI® is a registered trademark of Vizrt NDI AB. https://ndi.video/tools/";
const std::string kLocal = "    not  /usr/local/lib/libndi.so.6 (installed in /usr/local/lib)";
const std::string kBundled = "    not  " + kBuild + "/libndi.so.6 (bundled with Tarvel Display)";
// Stays "ask" in each full report compared below, even where the loader does find the library;
// only the last line tells how that went.
const std::string kSearched = "    ask  libndi.so.6 (through the system loader)";

class NDIReportTest : public ::testing::Test {
 protected:
  // The expected reports say "not" for /usr/local/lib and assume that the loader finds nothing by
  // itself, so a machine with a runtime installed skips these tests rather than failing them.
  void SetUp() override {
    if (fs::exists("/usr/local/lib/libndi.so.6")) GTEST_SKIP() << "an NDI runtime is installed on this machine";
    if (void* installed = dlopen("libndi.so.6", RTLD_LAZY | RTLD_LOCAL)) {
      dlclose(installed);
      GTEST_SKIP() << "the system loader finds an NDI runtime on this machine";
    }
    // mkdtemp writes the name it made over the six X's in place, so the pattern has to be a
    // writable string.
    std::string pattern = (fs::temp_directory_path() / "tarvel-ndi-report-XXXXXX").string();
    folder = mkdtemp(pattern.data());
  }
  void TearDown() override {
    std::error_code ignored;
    // TearDown also runs after a skip in SetUp, when no folder was made and the path is still
    // empty. The error code keeps a failed removal from throwing.
    if (!folder.empty()) fs::remove_all(folder, ignored);
  }
  fs::path folder;
};

TEST_F(NDIReportTest, WithoutARuntime) {
  // An empty variable gets no line of its own, so five lines are expected; a folder that was never
  // created gets a "not" line after the trademark, so six.
  for (const std::string& dir : {std::string(), (folder / "empty").string()}) {
    auto run = runProgram({"--ndi"}, {{"NDI_RUNTIME_DIR_V6", dir}});
    std::vector<std::string> expected = {kTrademark};
    if (!dir.empty()) expected.push_back("    not  " + dir + "/libndi.so.6 (from NDI_RUNTIME_DIR_V6)");
    expected.insert(
        expected.end(),
        {kLocal, kBundled, kSearched,
         "doesn’t load: it isn’t installed. Get NDI Tools or the NDI runtime from https://ndi.video/tools/"});
    EXPECT_EQ(run.lines(), expected) << dir;
    EXPECT_EQ(run.status, 1);
  }
}

TEST_F(NDIReportTest, WithTheSimulatedRuntimeAndWithDeckLinkAskedToo) {
  // The file exists once the simulated runtime has been loaded, which lets a test outside that
  // process tell.
  const std::string mark = (folder / "loaded").string();
  // The folder ends in a slash here, yet the reported path must hold a single one. Asking for
  // --decklink too leaves these lines and the status as they are.
  auto run = runProgram({"--ndi", "--decklink"},
                        {{"NDI_RUNTIME_DIR_V6", kBuild + "/ndi-sim/"}, {"TARVEL_NDI_SIM_LOAD_MARK", mark}});
  EXPECT_EQ(
      run.lines(),
      (std::vector<std::string>{
          kTrademark, "  found  " + kBuild + "/ndi-sim/libndi.so.6 (from NDI_RUNTIME_DIR_V6)", kLocal, kBundled,
          kSearched,
          "loads: NDI SDK SIMULATED 6.0 (Tarvel Display's simulated runtime, no network), from NDI_RUNTIME_DIR_V6"}));
  EXPECT_EQ(run.status, 0);
  EXPECT_TRUE(fs::exists(mark));

  // A library that exists but doesn't load is still "found"; the reason says why.
  auto incomplete = runProgram({"--ndi"}, {{"NDI_RUNTIME_DIR_V6", kBuild + "/ndi-fixtures/incomplete"}});
  ASSERT_EQ(incomplete.lines().size(), 6u);
  EXPECT_EQ(incomplete.lines()[1],
            "  found  " + kBuild + "/ndi-fixtures/incomplete/libndi.so.6 (from NDI_RUNTIME_DIR_V6)");
  EXPECT_EQ(incomplete.lines()[5],
            "doesn’t load: from NDI_RUNTIME_DIR_V6: it’s an NDI runtime this build can’t use (no recv_capture_v3)");
  EXPECT_EQ(incomplete.status, 1);
}

TEST_F(NDIReportTest, ARuntimeTheSystemLoaderFindsSaysWhere) {
  // With the folder variable empty, only the loader's own search can reach the library, so the
  // last line must also give the path it came from.
  auto run = runProgram({"--ndi"}, {{"NDI_RUNTIME_DIR_V6", ""}, {"LD_LIBRARY_PATH", kBuild + "/ndi-sim"}});
  EXPECT_EQ(run.lines(),
            (std::vector<std::string>{kTrademark, kLocal, kBundled, kSearched,
                                      "loads: NDI SDK SIMULATED 6.0 (Tarvel Display's simulated runtime, no network), "
                                      "through the system loader, at " +
                                          kBuild + "/ndi-sim/libndi.so.6"}));
  EXPECT_EQ(run.status, 0);
}

TEST_F(NDIReportTest, OffscreenRenderNeverLoadsTheRuntime) {
  const fs::path layout = folder / "layout.json", look = folder / "look.json";
  // NDI is both an output and the input that the look's layer shows, so the render has every
  // occasion to load the runtime. Each temporary stream closes at the end of its statement, so the
  // files are complete before the program reads them.
  std::ofstream(layout) << R"json({"version": 1, "revision": 1,
    "canvases": [{"id": "c", "size": {"width": 8, "height": 4}}],
    "outputs": [{"id": "n", "device": {"kind": "ndi", "name": "Out"}, "size": {"width": 8, "height": 4},
                 "slices": [{"canvas": "c"}]}],
    "inputs": [{"id": "i", "device": {"kind": "ndi", "name": "SIMHOST (Out)"}}]})json";
  std::ofstream(look) << R"json({"source": "content", "name": "l",
    "layers": [{"id": "x", "canvas": "c", "media": {"kind": "input", "input": "i"}}]})json";
  const std::string mark = (folder / "loaded").string();
  // The variable points at a runtime that does load, so a missing mark can't come from a failed
  // search.
  auto run = runProgram({"--render", layout.string(), look.string(), "--out", (folder / "out").string()},
                        {{"NDI_RUNTIME_DIR_V6", kBuild + "/ndi-sim"},
                         {"TARVEL_NDI_SIM_LOAD_MARK", mark},
                         {"XDG_DATA_HOME", (folder / "data").string()}});
  EXPECT_EQ(run.status, 0) << run.out << run.err;
  EXPECT_FALSE(fs::exists(mark));
}

}  // namespace
}  // namespace tarvel
