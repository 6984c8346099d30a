// The five process-wide loggers ("Engine", "Render", "Media", "Output", "Control").
//
// Messages go to journald with SYSLOG_IDENTIFIER=com.quenfold.display and a TARVEL_CATEGORY
// field, and are mirrored to standard error as "<category> <level> <message>" when journald is not
// reachable or TARVEL_LOG=stderr. Tests capture lines through setLogSinkForTesting.
//
// Thread rules: every logger is made once, on first use, and may be used from any thread.
#pragma once

#include <functional>
#include <string_view>

namespace tarvel {

enum class LogLevel { debug, info, notice, error, fault };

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
  void error(std::string_view message) const { log(LogLevel::error, message); }
  void fault(std::string_view message) const { log(LogLevel::fault, message); }

  explicit Logger(std::string_view category) : category_(category) {}

 private:
  std::string_view category_;
};

std::string_view logLevelName(LogLevel level);

// Whether lines are mirrored to standard error (journald unreachable, or TARVEL_LOG=stderr).
bool logsToStderr();

// Every line also goes to this sink while one is set (tests); pass an empty function to remove it.
using LogSink = std::function<void(std::string_view category, LogLevel level, std::string_view message)>;
void setLogSinkForTesting(LogSink sink);

}  // namespace tarvel
