#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include "runtime/Log.hpp"

namespace tarvel {
namespace {

struct CapturedLine {
  std::string category;
  LogLevel level;
  std::string message;
  bool operator==(const CapturedLine&) const = default;
};

TEST(Log, SinkSeesEveryLoggerWithItsCategoryAndLevel) {
  std::vector<CapturedLine> lines;
  setLogSinkForTesting([&](std::string_view category, LogLevel level, std::string_view message) {
    lines.push_back({std::string(category), level, std::string(message)});
  });
  // Printf directives in a message are text, never formatting.
  Logger::engine().info("engine %s %n %d");
  Logger::render().notice("render");
  Logger::media().error("media");
  Logger::output().fault("output");
  Logger::control().debug("control");
  setLogSinkForTesting({});
  Logger::engine().info("after the sink was removed");

  std::vector<CapturedLine> expected = {
      {"Engine", LogLevel::info, "engine %s %n %d"}, {"Render", LogLevel::notice, "render"},
      {"Media", LogLevel::error, "media"},           {"Output", LogLevel::fault, "output"},
      {"Control", LogLevel::debug, "control"},
  };
  EXPECT_EQ(lines, expected);
}

TEST(Log, StandardErrorMirrorWritesCategoryLevelMessage) {
  if (!logsToStderr()) GTEST_SKIP() << "journald is reachable and TARVEL_LOG is not stderr";
  testing::internal::CaptureStderr();
  Logger::output().error("Output 2 lost its device");
  Logger::control().notice("100% done");
  std::string text = testing::internal::GetCapturedStderr();
  EXPECT_EQ(text, "Output error Output 2 lost its device\nControl notice 100% done\n");
}


// A fixture's sink captures `this`: once the sink is removed, the fixture may go. Removing it while
// another thread is inside it waits for that call to return.
TEST(Log, RemovingASinkWaitsForItsRunningCallsToReturn) {
  std::promise<void> entered;
  std::promise<void> release;
  auto mayLeave = release.get_future().share();
  std::atomic<bool> sinkLeft{false};
  setLogSinkForTesting([&, mayLeave](std::string_view, LogLevel, std::string_view message) {
    if (message != "held") return;
    entered.set_value();
    mayLeave.wait();
    sinkLeft = true;
  });
  std::thread logging([] { Logger::engine().info("held"); });
  entered.get_future().wait();

  std::atomic<bool> removed{false};
  bool sinkLeftBeforeRemoval = false;
  std::thread removing([&] {
    setLogSinkForTesting({});
    sinkLeftBeforeRemoval = sinkLeft;
    removed = true;
  });
  // Either the removal returns at once (the sink may then run on after its captures are gone) or
  // it waits for the running call.
  while (!removed && logSinkRemovalsWaitingForTesting() == 0) std::this_thread::yield();
  EXPECT_FALSE(removed) << "the sink was removed while a call into it was still running";
  release.set_value();
  removing.join();
  logging.join();
  EXPECT_TRUE(sinkLeftBeforeRemoval);
}

TEST(Log, ASinkMayRemoveItselfAndItsOwnLinesDoNotComeBack) {
  int calls = 0;
  setLogSinkForTesting([&](std::string_view, LogLevel, std::string_view) {
    ++calls;
    Logger::media().debug("from inside the sink");
    setLogSinkForTesting({});
  });
  Logger::engine().info("first");
  Logger::engine().info("second");
  EXPECT_EQ(calls, 1);
}

TEST(Log, DestinationFollowsTarvelLogAndTheJournal) {
  struct Case {
    const char* tarvelLog;
    bool journalReachable;
    LogDestination expected;
  };
  const Case cases[] = {
      // Journald reachable: nothing mirrored unless standard error is asked for.
      {nullptr, true, {.journal = true, .stderrMirror = false, .stderrLevel = LogLevel::notice}},
      // Unreachable: notice and above, not the debug chatter.
      {nullptr, false, {.journal = false, .stderrMirror = true, .stderrLevel = LogLevel::notice}},
      {"", false, {.journal = false, .stderrMirror = true, .stderrLevel = LogLevel::notice}},
      {"debug", false, {.journal = false, .stderrMirror = true, .stderrLevel = LogLevel::debug}},
      {"info", false, {.journal = false, .stderrMirror = true, .stderrLevel = LogLevel::info}},
      {"error", false, {.journal = false, .stderrMirror = true, .stderrLevel = LogLevel::error}},
      {"debug", true, {.journal = true, .stderrMirror = false, .stderrLevel = LogLevel::debug}},
      {"stderr", true, {.journal = false, .stderrMirror = true, .stderrLevel = LogLevel::debug}},
      {"loud", false, {.journal = false, .stderrMirror = true, .stderrLevel = LogLevel::notice}},
  };
  for (const Case& c : cases) {
    LogDestination d = logDestination(c.tarvelLog, c.journalReachable);
    SCOPED_TRACE(std::string(c.tarvelLog ? c.tarvelLog : "(unset)") + (c.journalReachable ? " journal" : ""));
    EXPECT_EQ(d.journal, c.expected.journal);
    EXPECT_EQ(d.stderrMirror, c.expected.stderrMirror);
    EXPECT_EQ(d.stderrLevel, c.expected.stderrLevel);
  }
}

}  // namespace
}  // namespace tarvel
