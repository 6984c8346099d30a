// SIGTERM, SIGINT and Quit end the program even while the window's thread is busy: the signal's own
// thread asks the event loop to quit and, once the grace has passed, writes the queued state files and
// ends the process itself. The window's thread here is the test's, blocked waiting for that end (it
// never runs the event loop until the end came); the end is recorded instead of ending the process.
// The signals are sent to the process, as a service manager or a terminal sends them.
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <future>
#include <optional>
#include <thread>
#include <vector>

#include "QtFixture.hpp"
#include "app/QuitSignals.hpp"
#include "control/ControlLimits.hpp"

namespace tarvel {
namespace {

using qttest::Platform;
using namespace std::chrono_literals;

// What the forced end did, filled on the watching thread.
struct Ending {
  std::promise<int> status;
  std::optional<std::thread::id> flushedOn;
  std::optional<QuitSignals::Clock::time_point> flushUntil;

  QuitSignals::Deadline deadline(std::chrono::milliseconds grace) {
    QuitSignals::Deadline deadline;
    deadline.grace = grace;
    deadline.end = [this](int code) { status.set_value(code); };
    return deadline;
  }
  std::function<bool(QuitSignals::Clock::time_point)> flush(bool written) {
    return [this, written](QuitSignals::Clock::time_point until) {
      flushedOn = std::this_thread::get_id();
      flushUntil = until;
      return written;
    };
  }
};

// The test's thread stands for a blocked window thread: it only waits. The bound is a guard against
// hanging the run, not a measure.
int waitedStatus(Ending& ending) {
  std::future<int> ended = ending.status.get_future();
  if (ended.wait_for(60s) != std::future_status::ready) {
    ADD_FAILURE() << "the process was not ended while the window's thread was blocked";
    return -1;
  }
  return ended.get();
}

class QuitSignalsTest : public ::testing::Test {
 protected:
  void SetUp() override { TARVEL_NEED_QT(Platform::offscreen); }
};

TEST_F(QuitSignalsTest, ASignalEndsTheProcessWhileTheWindowsThreadIsBlocked) {
  Ending ending;
  QuitSignals quit(ending.deadline(0ms));
  quit.setFlush(ending.flush(true));
  const auto raisedAt = QuitSignals::Clock::now();
  kill(getpid(), SIGTERM);
  EXPECT_EQ(waitedStatus(ending), 0);
  ASSERT_TRUE(ending.flushedOn);
  EXPECT_NE(*ending.flushedOn, std::this_thread::get_id()) << "the state files were written off the window's thread";
  EXPECT_GT(*ending.flushUntil, raisedAt) << "the state files are waited for until a deadline";
  // The event loop was asked to quit too, by a posted event: the freed thread finds it at once.
  EXPECT_EQ(QCoreApplication::exec(), 0);
}

// A Quit the event loop began (the menu, the window closed) is bounded the same way; the status
// says whether the state files were written by the deadline.
TEST_F(QuitSignalsTest, AQuitTheWindowsThreadDoesNotFinishIsEnded) {
  const struct {
    std::optional<bool> written;  // none: nothing to write (no engine)
    int status;
  } cases[] = {{true, 0}, {false, 1}, {std::nullopt, 0}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.written ? (*c.written ? "written" : "not written") : "nothing to write");
    Ending ending;
    QuitSignals quit(ending.deadline(0ms));
    if (c.written) quit.setFlush(ending.flush(*c.written));
    quit.arm();
    EXPECT_EQ(waitedStatus(ending), c.status);
    EXPECT_EQ(ending.flushedOn.has_value(), c.written.has_value());
  }
}

TEST_F(QuitSignalsTest, AQuitThatFinishesInTimeIsNotForced) {
  bool ended = false, flushed = false;
  {
    QuitSignals::Deadline deadline;
    deadline.grace = 24h;
    deadline.end = [&](int) { ended = true; };
    QuitSignals quit(deadline);
    quit.setFlush([&](QuitSignals::Clock::time_point) { return flushed = true; });
    kill(getpid(), SIGINT);
    // The posted quit ends the event loop; the quit then finishes and the object goes, long before
    // the grace.
    EXPECT_EQ(QCoreApplication::exec(), 0);
  }
  EXPECT_FALSE(ended);
  EXPECT_FALSE(flushed);
}

// What a child process does, step by step, before it ends.
enum class Step { sigterm, sigint, quitFromTheMenu, objectGoes };

// How the files queued so far are written when a signal ends the quit: at once, or never (a disk
// that stopped answering: the flush takes all the time it is given).
enum class Flush { writes, stalls };

// Runs `steps` with a QuitSignals and ends the process with status 0 after them. A signal that the
// watching thread takes is waited for in the event loop, where the quit it asks for arrives; the
// bound only keeps a signal that nothing took from hanging the run. What a flush did is written to
// standard error, which the death test reads once the process ended.
[[noreturn]] void runThenExit(const std::vector<Step>& steps, Flush flush = Flush::writes) {
  QuitSignals::Deadline deadline;
  deadline.grace = 24h;
  deadline.end = [](int) { _exit(3); };
  std::optional<QuitSignals> quit(std::in_place, deadline);
  quit->setFlush([flush](QuitSignals::Clock::time_point until) {
    const auto given = until - QuitSignals::Clock::now();
    const std::chrono::duration<double> bound(ControlLimits().secondSignalWriteSeconds);
    const char* within = given > 0s && given <= bound ? "within the bound" : "without the bound";
    if (flush == Flush::stalls) {
      // The disk that stopped answering: the flush gives up when its time is out.
      std::this_thread::sleep_until(until);
      std::fprintf(stderr, "flush ran out of time %s\n", within);
      return false;
    }
    std::fprintf(stderr, "queued files written %s\n", within);
    return true;
  });
  for (Step step : steps) {
    switch (step) {
      case Step::sigterm:
      case Step::sigint:
        kill(getpid(), step == Step::sigterm ? SIGTERM : SIGINT);
        QTimer::singleShot(10s, [] { QCoreApplication::exit(2); });
        if (QCoreApplication::exec() != 0) _exit(2);
        break;
      case Step::quitFromTheMenu:
        quit->arm();
        break;
      case Step::objectGoes:
        quit.reset();
        break;
    }
  }
  _exit(0);
}

using QuitSignalsDeathTest = QuitSignalsTest;

// What standard error shows when the second signal ended the quit, in order.
constexpr const char* kWritten =
    "queued files written within the bound\n.*every queued file is written; ending the process now";
constexpr const char* kRanOut =
    "flush ran out of time within the bound\n.*the queued files weren't written in 2000 ms; ending the process now";

// The first quit signal quits as the application does. A second one during the quit ends the
// process by that signal, quickly but not at once: the files queued so far are written first, within
// a bound, so no change already answered is lost. Once the quit finished (the object went while Qt
// winds down) a quit signal has its default action; nothing is left to write then. Each case runs in
// a process of its own.
TEST_F(QuitSignalsDeathTest, ASecondSignalEndsTheQuitOnceTheQueuedFilesAreWritten) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  const struct {
    const char* name;
    std::vector<Step> steps;
    int endedBy;            // the signal that ends the process; 0: it ends by itself, with status 0
    const char* said = "";  // what the flush wrote, as the death test's pattern
    Flush flush = Flush::writes;
  } cases[] = {
      {"SIGTERM", {Step::sigterm}, 0},
      {"SIGTERM, then SIGTERM", {Step::sigterm, Step::sigterm}, SIGTERM, kWritten},
      {"SIGINT, then SIGTERM", {Step::sigint, Step::sigterm}, SIGTERM, kWritten},
      {"SIGTERM, then SIGINT", {Step::sigterm, Step::sigint}, SIGINT, kWritten},
      {"Quit, then SIGTERM", {Step::quitFromTheMenu, Step::sigterm}, 0},
      {"Quit, then SIGTERM twice", {Step::quitFromTheMenu, Step::sigterm, Step::sigterm}, SIGTERM, kWritten},
      {"SIGTERM twice, the disk stalls", {Step::sigterm, Step::sigterm}, SIGTERM, kRanOut, Flush::stalls},
      {"Quit finished, then SIGTERM", {Step::quitFromTheMenu, Step::objectGoes, Step::sigterm}, SIGTERM},
      {"SIGINT finished, then SIGINT", {Step::sigint, Step::objectGoes, Step::sigint}, SIGINT},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.endedBy)
      EXPECT_EXIT(runThenExit(c.steps, c.flush), ::testing::KilledBySignal(c.endedBy), c.said);
    else
      EXPECT_EXIT(runThenExit(c.steps, c.flush), ::testing::ExitedWithCode(0), "");
  }
}

}  // namespace
}  // namespace tarvel
