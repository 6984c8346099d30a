// The five process-wide loggers ("Engine", "Render", "Media", "Output", "Control").
//
// Messages go to journald with SYSLOG_IDENTIFIER=com.quenfold.display and a TARVEL_CATEGORY
// field. When journald is not reachable they are mirrored to standard error as
// "<category> <level> <message>", from notice level up; the environment variable TARVEL_LOG asks
// for something else:
//   TARVEL_LOG=stderr                                     standard error only (no journald), every level
//   TARVEL_LOG=debug|info|notice|warning|error|fault      the lowest level mirrored when journald is not
//                                                         reachable (default notice)
// A line journald refuses goes to standard error when it is notice level or above.
// Tests capture lines through setLogSinkForTesting.
//
// Thread rules: every logger is made once, on first use, and may be used from any thread. A test
// sink is called from the logging thread, never after setLogSinkForTesting removed or replaced it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>

namespace tarvel {

enum class LogLevel { debug, info, notice, warning, error, fault };

class Logger {
 public:
  static Logger& engine();
  static Logger& render();
  static Logger& media();
  static Logger& output();
  static Logger& control();

  std::string_view category() const { return category_; }

  void log(LogLevel level, std::string_view message) const;
  void debug(std::string_view message) const { log(LogLevel::debug, message); }
  void info(std::string_view message) const { log(LogLevel::info, message); }
  void notice(std::string_view message) const { log(LogLevel::notice, message); }
  void warning(std::string_view message) const { log(LogLevel::warning, message); }
  void error(std::string_view message) const { log(LogLevel::error, message); }
  void fault(std::string_view message) const { log(LogLevel::fault, message); }

  explicit Logger(std::string_view category) : category_(category) {}

 private:
  std::string_view category_;
};

std::string_view logLevelName(LogLevel level);

// Text that came from a sender (a source name, a host, a name, an id, a fact) made safe for a log
// line. Every log line passes it through here, the one place that decides: printable UTF-8 stays as it is, so "Bühne"
// reads as the sender wrote it; `"`, `\`, control characters (C0 with NUL, DEL, C1, U+2028, U+2029), the characters
// that reorder or hide text (bidirectional embeddings, overrides and isolates U+202A-202E and
// U+2066-2069, the marks U+200E, U+200F and U+061C, the zero-width U+200B-200D, U+2060 and U+FEFF)
// and bytes that aren't UTF-8 become \xXX per byte, so a line break can't forge a line, a terminal
// escape can't reach the reader and a name can't make its line read as something it doesn't hold;
// text longer than kLogTextBytes is cut at a character boundary and says how long it was, so one
// field can't flood the journal.
inline constexpr std::size_t kLogTextBytes = 256;
std::string logText(std::string_view senderText);
// The same for the status window, where a line can't be forged and a label elides what doesn't
// fit: `"` and `\` stay as written and nothing is cut, so "Stage \"Left\"" reads as its sender
// typed it; what reorders, hides or isn't UTF-8 is escaped as in logText.
std::string shownText(std::string_view senderText);

// Folds a run of the same failure into one line and a count: the first line of a run is logged at
// once; repeats are only counted until the run ends (end(), or a different line), or, for a run
// that never ends, once a minute on the caller's clock, each time as "last message repeated N
// times". The clock is the caller's (seconds, any origin), so tests drive it.
//
// Thread rules: any thread; one mutex guards the run and is never held while logging.
class RepeatedLog {
 public:
  static constexpr double kReportEverySeconds = 60;

  RepeatedLog(const Logger& logger, LogLevel level) : logger_(logger), level_(level) {}

  // One occurrence of `message` at `now`.
  void note(std::string_view message, double now);
  // The run is over (the thing worked again): its repeats, if any, are told.
  void end();
  // Occurrences of the current run, the first included (0: no run).
  int64_t runLength() const;

 private:
  const Logger& logger_;
  const LogLevel level_;
  mutable std::mutex lock_;
  std::string message_;    // of the current run
  int64_t run_ = 0;        // occurrences in the run
  int64_t untold_ = 0;     // repeats not yet reported
  double reportedAt_ = 0;  // when the run last logged
};

// Where lines go, decided once per process from TARVEL_LOG and whether journald is reachable.
struct LogDestination {
  bool journal = false;
  bool stderrMirror = true;
  LogLevel stderrLevel = LogLevel::notice;  // the lowest level mirrored
};
LogDestination logDestination(const char* tarvelLog, bool journalReachable);

// Whether lines are mirrored to standard error (journald unreachable, or TARVEL_LOG=stderr), and
// whether lines of `level` are.
bool logsToStderr();
bool logsToStderr(LogLevel level);

// Every line also goes to this sink while one is set (tests); pass an empty function to remove it.
// Removing or replacing a sink waits until calls into it on other threads have returned, so a
// fixture may capture `this`. A sink's own log lines do not reach it again.
using LogSink = std::function<void(std::string_view category, LogLevel level, std::string_view message)>;
void setLogSinkForTesting(LogSink sink);
// How many setLogSinkForTesting calls wait for a sink's running calls to return (tests).
int logSinkRemovalsWaitingForTesting();

}  // namespace tarvel
