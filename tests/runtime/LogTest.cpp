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

TEST(Log, SenderTextCannotForgeOrFloodALine) {
  struct Case {
    std::string text;
    std::string logged;
  };
  const Case cases[] = {
      {"Stage Mac", "Stage Mac"},
      {"desk\ncontrol notice paired with evil", "desk\\x0Acontrol notice paired with evil"},
      {"cr\rtab\tnul" + std::string(1, '\0') + "end", "cr\\x0Dtab\\x09nul\\x00end"},
      {"\x1B[31mred", "\\x1B[31mred"},
      {"quote\" back\\slash", "quote\\x22 back\\x5Cslash"},
      {"", ""},
      // Printable UTF-8 reads as the sender wrote it.
      {"B\u00FChne", "B\u00FChne"},
      {"Quenfold\u2019s MacBook", "Quenfold\u2019s MacBook"},
      {"\u821E\u53F0 \U0001F3A4", "\u821E\u53F0 \U0001F3A4"},
      // Control characters of every range are escaped byte by byte: DEL, C1 (NEL, CSI), the
      // Unicode line and paragraph separators.
      {"del\x7F", "del\\x7F"},
      {"nel\xC2\x85 csi\xC2\x9B", "nel\\xC2\\x85 csi\\xC2\\x9B"},
      {"line\u2028para\u2029", "line\\xE2\\x80\\xA8para\\xE2\\x80\\xA9"},
      // Characters that reorder or hide what a line holds: each bidirectional control and
      // zero-width character, one case per kind, at both ends of its range.
      {"evil\u202Egpj.exe", "evil\\xE2\\x80\\xAEgpj.exe"},                                // right-to-left override
      {"\u202Aemb\u202Bed\u202C", "\\xE2\\x80\\xAAemb\\xE2\\x80\\xABed\\xE2\\x80\\xAC"},  // embeddings, pop
      {"\u202Dltr", "\\xE2\\x80\\xADltr"},                                                // left-to-right override
      {"\u2066iso\u2069", "\\xE2\\x81\\xA6iso\\xE2\\x81\\xA9"},                           // isolates
      {"\u2067r\u2068f", "\\xE2\\x81\\xA7r\\xE2\\x81\\xA8f"},
      {"\u200Em\u200F", "\\xE2\\x80\\x8Em\\xE2\\x80\\x8F"},      // direction marks
      {"ar\u061Cm", "ar\\xD8\\x9Cm"},                            // Arabic letter mark
      {"Stage\u200BMac", "Stage\\xE2\\x80\\x8BMac"},             // zero-width space
      {"z\u200Cn\u200Dj", "z\\xE2\\x80\\x8Cn\\xE2\\x80\\x8Dj"},  // zero-width non-joiner, joiner
      {"w\u2060j", "w\\xE2\\x81\\xA0j"},                         // word joiner
      {"\uFEFFbom", "\\xEF\\xBB\\xBFbom"},                       // zero-width no-break space
      // Their neighbours are printable and stay.
      {"\u200A\u2010\u2027\u2070\u061B\uFEFE", "\u200A\u2010\u2027\u2070\u061B\uFEFE"},
      {"\u0627\u0644\u0645\u0633\u0631\u062D", "\u0627\u0644\u0645\u0633\u0631\u062D"},  // right-to-left letters
      // Bytes that aren't UTF-8: Latin-1, a lone continuation, a cut sequence, an overlong "/",
      // a surrogate, past U+10FFFF.
      {"caf\xE9", "caf\\xE9"},
      {"\x80x", "\\x80x"},
      {"B\xC3", "B\\xC3"},
      {"\xE2\x80 cut", "\\xE2\\x80 cut"},
      {"\xC0\xAF", "\\xC0\\xAF"},
      {"\xED\xA0\x80", "\\xED\\xA0\\x80"},
      {"\xF4\x90\x80\x80", "\\xF4\\x90\\x80\\x80"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(logText(c.text), c.logged) << c.text;
    EXPECT_EQ(logText(c.logged).find('\n'), std::string::npos);
  }
  // A long text is cut and says how long it was.
  const std::string logged = logText(std::string(5'000'000, 'a'));
  EXPECT_EQ(logged, std::string(kLogTextBytes, 'a') + "… (5000000 bytes)");
  // The cut never splits a character into bytes that read as invalid.
  const std::string accented = std::string(kLogTextBytes - 1, 'a') + "\u00FC" + "b";
  EXPECT_EQ(logText(accented),
            std::string(kLogTextBytes - 1, 'a') + "… (" + std::to_string(accented.size()) + " bytes)");
}

TEST(Log, ARunOfTheSameLineIsToldOnceWithACount) {
  std::vector<std::string> lines;
  setLogSinkForTesting([&](std::string_view, LogLevel, std::string_view message) { lines.emplace_back(message); });
  RepeatedLog repeated(Logger::output(), LogLevel::error);
  double now = 100;
  for (int i = 0; i < 30; ++i) repeated.note("a frame wouldn't schedule", now += 0.02);
  EXPECT_EQ(repeated.runLength(), 30);
  EXPECT_EQ(lines, (std::vector<std::string>{"a frame wouldn't schedule"}));
  repeated.end();
  repeated.end();  // a second end tells nothing more
  EXPECT_EQ(lines.back(), "last message repeated 29 times");
  EXPECT_EQ(lines.size(), 2u);

  // A different line ends the run; a run that never ends reports its count once a minute.
  lines.clear();
  repeated.note("one", now);
  repeated.note("one", now);
  repeated.note("two", now);
  for (int i = 0; i < 120; ++i) repeated.note("two", now += 1);
  EXPECT_EQ(lines, (std::vector<std::string>{"one", "last message repeated 1 times", "two",
                                             "last message repeated 60 times", "last message repeated 60 times"}));
  setLogSinkForTesting({});
}

}  // namespace
}  // namespace tarvel
