// The NDI support: its load result and texts, the report's looking/settled timing on an injected
// clock, our own senders, and the placeholders it makes when NDI can't be used.
#include <gtest/gtest.h>

#include "../render/GLFixture.hpp"
#include "NDISimFixture.hpp"
#include "fixtures/LogCapture.hpp"
#include "model/Json.hpp"
#include "ndi/NDISupport.hpp"

namespace tarvel::nditest {
namespace {

using Loaded = std::pair<NDIStatus, std::shared_ptr<NDIBackend>>;

// Supports made here share one hand-moved clock that starts at 100 seconds, so timing checks are
// exact and need no waiting.
class NDISupportTest : public SimTest {
 protected:
  std::shared_ptr<NDISupport> simSupport() {
    return std::make_shared<NDISupport>(
        [] {
          return NDIRuntime::load({{simPath(), "from NDI_RUNTIME_DIR_V6"}});
        },
        clock.function());
  }
  TestClock clock;
};

// The id serves as name and device name too, so it turns up in texts such as the one for “wall”.
ScreenOutput ndiOutput(const std::string& id) {
  ScreenOutput output;
  output.id = id;
  output.name = id;
  output.device = {ScreenDevice::Kind::ndi, id, std::nullopt};
  output.size = {16, 8};
  return output;
}

ScreenInput ndiInput(const std::string& id, std::optional<std::string> source) {
  ScreenInput input;
  input.id = id;
  input.name = id;
  input.device = {ScreenDevice::Kind::ndi, std::move(source), std::nullopt};
  return input;
}

// Each row injects a load result without a backend, then checks that the report, the output, the
// input and the log all follow from it.
TEST_F(NDISupportTest, WithoutARuntimeEverythingCarriesTheReason) {
  struct Case {
    const char* name;
    Loaded loaded;
    std::string status;
    std::optional<std::string> detail;
    std::string placeholder;
    std::vector<std::string> logged;
  };
  // The last row pairs a ready status with no backend: the report goes by the status and has no
  // detail, while the placeholders go by the missing backend and need a text of their own. A build
  // without NDI logs nothing.
  const Case cases[] = {
      {"not built",
       {NDIStatus::notBuilt(), nullptr},
       "notBuilt",
       "NDI® support isn’t in this build",
       "NDI® support isn’t in this build",
       {}},
      {"unavailable",
       {NDIStatus::unavailable("it isn’t installed."), nullptr},
       "unavailable",
       "The NDI® runtime didn’t load: it isn’t installed.",
       "The NDI® runtime didn’t load: it isn’t installed.",
       {"NDI runtime didn't load: it isn’t installed."}},
      {"ready without a backend",
       {NDIStatus::ready("6", "here"), nullptr},
       "ready",
       std::nullopt,
       "NDI® isn’t available",
       {"NDI runtime 6, here"}},
  };
  for (const Case& c : cases) {
    fixtures::LogCapture log;
    // Counts the runs of the load function. The report, the discovery, the output and the input
    // each need its result, and all of them must share the first one.
    int loads = 0;
    auto support = std::make_shared<NDISupport>([&] {
      ++loads;
      return c.loaded;
    });
    // Asking to look has no effect without a backend: looking stays false and no discovery is
    // made.
    NDISourceList report = support->report(true);
    EXPECT_EQ(report.status, c.status) << c.name;
    EXPECT_EQ(report.detail, c.detail) << c.name;
    EXPECT_EQ(report.runtime.has_value(), c.status == "ready") << c.name;
    EXPECT_FALSE(report.looking || report.settled || !report.sources.empty()) << c.name;
    EXPECT_EQ(support->discovery(), nullptr);

    // The caller gets a real sink in the missing state, never null, so it can show the reason like
    // any other detail.
    OutputSinkRef sink = support->makeOutput(ndiOutput("wall"), gltest::sharedGPU());
    EXPECT_EQ(sink->state(), OutputSink::State::missing) << c.name;
    EXPECT_EQ(sink->detail(), c.placeholder) << c.name;
    auto input = support->makeInput(ndiInput("cam", "Camera"), gltest::sharedGPU(), {});
    EXPECT_EQ(input->detail(), c.placeholder) << c.name;
    EXPECT_EQ(input->texture(), nullptr);
    EXPECT_EQ(loads, 1) << c.name;  // once, for good
    // The full list is compared, so an extra line fails the row as much as a lacking one.
    std::vector<std::string> messages;
    for (const auto& line : log.lines()) messages.push_back(line.message);
    EXPECT_EQ(messages, c.logged) << c.name;
  }
}

// The clock stands at 100 when the search starts, so it settles at 103. Had the second
// report(true) at 101 restarted it, that would be 104 and the check at 103.0 would fail.
TEST_F(NDISupportTest, ReportLooksOnceAskedAndSettlesThreeSecondsLater) {
  auto support = simSupport();
  // Passing false only reads: the runtime is loaded for the status, but no search begins.
  NDISourceList before = support->report(false);
  EXPECT_EQ(before.status, "ready");
  EXPECT_FALSE(before.detail);
  EXPECT_EQ(before.runtime, std::string(simBackend()->version()) + ", from NDI_RUNTIME_DIR_V6");
  EXPECT_FALSE(before.looking || before.settled || !before.sources.empty());

  auto backend = support->loaded().second;
  auto sender = backend->makeSender("Stage");
  // The two names are chosen so that plain byte order would turn them round: "OTHER" sorts before
  // "other", and "10" before "9".
  sim().addSource("OTHER (camera 10)", nullptr);
  sim().addSource("other (Camera 9)", nullptr);
  NDISourceList started = support->report(true);
  EXPECT_TRUE(started.looking);
  EXPECT_FALSE(started.settled);
  clock.advance(1);
  support->report(true);  // a second start keeps the first start time
  EXPECT_EQ(support->discovery()->state().startedAt, 100.0);
  // 2.999 seconds after the start is too early and exactly 3 is enough, so the limit itself counts
  // as settled.
  clock.set(102.999);
  EXPECT_FALSE(support->report(false).settled);
  clock.set(103.0);
  EXPECT_TRUE(support->report(false).settled);

  // The sources are found on another thread in real time, which the test clock doesn't govern, so
  // they have to be waited for.
  ASSERT_TRUE(eventually([&] { return support->report(false).sources.size() == 3; }));
  NDISourceList found = support->report(false);
  ASSERT_EQ(found.sources.size(), 3u);
  // File-browser order: numbers by value, case folded.
  EXPECT_EQ(found.sources[0].name, "other (Camera 9)");
  EXPECT_EQ(found.sources[1].name, "OTHER (camera 10)");
  // Not ours, though this process sends it: the sender was made directly on the backend and never
  // counted with countOurs.
  EXPECT_EQ(found.sources[2], (NDISourceList::Entry{"SIMHOST (Stage)", "SIMHOST", "Stage", false}));
}

// Ownership is a count per source name, so one of two senders under the same name may stop without
// the source ceasing to be ours.
TEST_F(NDISupportTest, OwnSendersStayOursUntilTheLastOneStops) {
  auto support = simSupport();
  auto sender = support->loaded().second->makeSender("Stage");
  support->report(true);
  // Takes a fresh report each time and answers false for an unlisted source as well, so the test
  // first waits until the source is there.
  auto ours = [&] {
    for (const auto& entry : support->report(false).sources)
      if (entry.name == "SIMHOST (Stage)") return entry.ours;
    return false;
  };
  ASSERT_TRUE(eventually([&] { return support->report(false).sources.size() == 1; }));
  EXPECT_FALSE(ours());
  // The count goes 1, 2, 1 and the source is still ours; the next false brings it to 0.
  support->countOurs("SIMHOST (Stage)", true);
  support->countOurs("SIMHOST (Stage)", true);
  support->countOurs("SIMHOST (Stage)", false);
  EXPECT_TRUE(ours());
  support->countOurs("SIMHOST (Stage)", false);
  EXPECT_FALSE(ours());
  // If this went to -1, the true that follows would only reach 0 and the last check would fail.
  support->countOurs("SIMHOST (Stage)", false);  // never below nothing
  support->countOurs("SIMHOST (Stage)", true);
  EXPECT_TRUE(ours());
}

TEST_F(NDISupportTest, ARefusedFinderStopsTheSearchWithAReason) {
  fixtures::LogCapture log;
  // Set before the search starts, since the finder is asked for on the search's own thread.
  sim().set("refuseFinder", 1);
  auto support = simSupport();
  support->report(true);
  ASSERT_TRUE(eventually([&] { return support->report(false).detail.has_value(); }));
  NDISourceList report = support->report(false);
  EXPECT_EQ(report.detail, "NDI® couldn’t start looking for sources.");
  EXPECT_FALSE(report.looking);
  EXPECT_FALSE(report.settled);
  // A failed search settles on the same three-second clock as a working one, so whoever waits for
  // settled isn't left waiting.
  clock.advance(3);
  EXPECT_TRUE(support->report(false).settled);
  // Logged on the search's thread just after the reason was set.
  EXPECT_TRUE(eventually([&] { return log.count("NDI finder didn't start") == 1; }));
}

// The library loads and refuses to start, so the finder and the sender both come back null. The
// search then gives the same text as for a refused finder, and the output names the source it
// couldn't make.
TEST_F(NDISupportTest, InitializeFailingLeavesOutputsAndTheSearchWithTheirTexts) {
  sim().set("initializeFails", 1);
  auto support = simSupport();
  support->report(true);
  ASSERT_TRUE(eventually([&] { return support->report(false).detail.has_value(); }));
  EXPECT_EQ(support->report(false).detail, "NDI® couldn’t start looking for sources.");
  OutputSinkRef sink = support->makeOutput(ndiOutput("wall"), gltest::sharedGPU());
  sink->start();
  // The failure arrives after start() returns, so the state is polled.
  ASSERT_TRUE(eventually([&] { return sink->state() == OutputSink::State::failed; }));
  EXPECT_EQ(sink->detail(), "NDI® couldn’t make a source called “wall”.");
  EXPECT_FALSE(sink->fps());
  // Stopping replaces the failure: the state goes from failed to missing and the detail no longer
  // holds the old reason.
  sink->stop();
  EXPECT_EQ(sink->state(), OutputSink::State::missing);
  EXPECT_EQ(sink->detail(), "Stopped");
}

}  // namespace
}  // namespace tarvel::nditest

namespace tarvel::nditest {
namespace {

// What GET /ndi/sources answers, through the engine's NDI seam, with and without a runtime.
TEST_F(NDISupportTest, SourcesReportThroughTheEngineSeam) {
  // Held through the engine's interface, so the calls below go the way the engine's do and get
  // JSON instead of the record.
  std::shared_ptr<NDIOutputs> seam = simSupport();
  // This sender belongs to a second backend, yet the support finds it: both load the same library,
  // which a process maps only once, so they share one simulated network.
  auto sender = simBackend()->makeSender("Stage");
  Json started = seam->sourcesReport(true);
  EXPECT_EQ(started["status"], "ready");
  EXPECT_EQ(started["looking"], true);
  EXPECT_FALSE(started.contains("detail"));
  ASSERT_TRUE(eventually([&] { return seam->sourcesReport(false)["sources"].size() == 1; }));
  EXPECT_EQ(seam->sourcesReport(false)["sources"][0],
            (Json{{"name", "SIMHOST (Stage)"}, {"machine", "SIMHOST"}, {"source", "Stage"}, {"ours", false}}));

  // A build without NDI answers the same record whether a support exists or not.
  std::shared_ptr<NDIOutputs> notBuilt = NDISupport::notBuilt();
  EXPECT_EQ(notBuilt->sourcesReport(true), NDIOutputs::notBuiltReport());
  // The fixed report must also pass the strict decoder, which needs all four required keys.
  EXPECT_TRUE(NDISourceList::decode(NDIOutputs::notBuiltReport()));
  auto unavailable = std::make_shared<NDISupport>([] { return NDIRuntime::load({{"/nowhere/libndi.so.6", "x"}}); });
  Json report = unavailable->sourcesReport(true);
  EXPECT_EQ(report["status"], "unavailable");
  EXPECT_EQ(report["looking"], false);
}

}  // namespace
// No runtime is a normal set-up and says so as a notice; one that is there and won't load is a
// fault the journal marks as an error.
TEST_F(NDISupportTest, AnAbsentRuntimeIsANoticeABrokenOneAnError) {
  const std::string missing =
      "it isn’t installed. Get NDI Tools or the NDI runtime from " + std::string(NDIRuntime::kDownloadPage);
  // The level follows from how the status was made: notInstalled gives a notice and unavailable an
  // error, whatever the text says.
  const std::pair<NDIStatus, LogLevel> cases[] = {
      {NDIStatus::notInstalled(missing), LogLevel::notice},
      {NDIStatus::unavailable("from NDI_RUNTIME_DIR_V6: it isn’t an NDI 6 runtime (no NDIlib_v6_load)"),
       LogLevel::error},
      {NDIStatus::ready("6", "here"), LogLevel::notice},
  };
  for (const auto& [status, level] : cases) {
    fixtures::LogCapture log;
    // The status is copied into a capture of its own, so the load function doesn't depend on the
    // loop's binding. The load runs, and logs, when the report below first needs it.
    auto support = std::make_shared<NDISupport>([status = status] { return Loaded{status, nullptr}; });
    (void)support->report(false);
    auto lines = log.lines();
    // Stops the test before lines[0] is read from an empty list.
    ASSERT_EQ(lines.size(), 1u) << status.reason;
    EXPECT_EQ(lines[0].level, level) << lines[0].message;
  }
}

}  // namespace tarvel::nditest
