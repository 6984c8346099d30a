#include "runtime/Log.hpp"

#include <sys/uio.h>
#include <syslog.h>
#include <systemd/sd-journal.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>

namespace tarvel {

namespace {

constexpr std::string_view kIdentifier = "SYSLOG_IDENTIFIER=com.quenfold.display";

int journalPriority(LogLevel level) {
  switch (level) {
    case LogLevel::debug:
      return LOG_DEBUG;
    case LogLevel::info:
      return LOG_INFO;
    case LogLevel::notice:
      return LOG_NOTICE;
    case LogLevel::error:
      return LOG_ERR;
    case LogLevel::fault:
      return LOG_CRIT;
  }
  return LOG_INFO;
}

// Decided once: the journal socket does not come and go while the program runs, and checking it
// per line would cost a stat on every message.
struct Destination {
  bool journal = false;
  bool stderrMirror = true;
};

const Destination& destination() {
  static const Destination d = [] {
    Destination out;
    const char* mode = std::getenv("TARVEL_LOG");
    bool forceStderr = mode && std::string_view(mode) == "stderr";
    std::error_code ec;
    bool reachable = std::filesystem::exists("/run/systemd/journal/socket", ec);
    out.journal = reachable && !forceStderr;
    out.stderrMirror = !out.journal;
    return out;
  }();
  return d;
}

std::mutex sinkMutex;
std::shared_ptr<const LogSink> currentSink;

std::shared_ptr<const LogSink> sink() {
  std::lock_guard lock(sinkMutex);
  return currentSink;
}

void writeStderr(std::string_view category, LogLevel level, std::string_view message) {
  std::string line;
  line.reserve(category.size() + message.size() + 16);
  line.append(category).append(" ").append(logLevelName(level)).append(" ").append(message).append("\n");
  // One write per line so lines from several threads never interleave.
  const char* p = line.data();
  size_t left = line.size();
  while (left > 0) {
    ssize_t n = ::write(STDERR_FILENO, p, left);
    if (n <= 0) return;
    p += n;
    left -= static_cast<size_t>(n);
  }
}

bool writeJournal(std::string_view category, LogLevel level, std::string_view message) {
  std::string text = "MESSAGE=";
  text.append(message);
  std::string priority = "PRIORITY=" + std::to_string(journalPriority(level));
  std::string categoryField = "TARVEL_CATEGORY=";
  categoryField.append(category);
  // sd_journal_sendv takes the fields as they are: no printf formatting of the message text.
  iovec fields[4] = {
      {text.data(), text.size()},
      {priority.data(), priority.size()},
      {const_cast<char*>(kIdentifier.data()), kIdentifier.size()},
      {categoryField.data(), categoryField.size()},
  };
  return sd_journal_sendv(fields, 4) >= 0;
}

}  // namespace

Logger& Logger::engine() {
  static Logger logger("Engine");
  return logger;
}
Logger& Logger::render() {
  static Logger logger("Render");
  return logger;
}
Logger& Logger::media() {
  static Logger logger("Media");
  return logger;
}
Logger& Logger::output() {
  static Logger logger("Output");
  return logger;
}
Logger& Logger::control() {
  static Logger logger("Control");
  return logger;
}

void Logger::log(LogLevel level, std::string_view message) const {
  if (auto s = sink(); s && *s) (*s)(category_, level, message);
  const Destination& d = destination();
  bool sent = d.journal && writeJournal(category_, level, message);
  if (d.stderrMirror || !sent) writeStderr(category_, level, message);
}

std::string_view logLevelName(LogLevel level) {
  switch (level) {
    case LogLevel::debug:
      return "debug";
    case LogLevel::info:
      return "info";
    case LogLevel::notice:
      return "notice";
    case LogLevel::error:
      return "error";
    case LogLevel::fault:
      return "fault";
  }
  return "info";
}

bool logsToStderr() {
  return destination().stderrMirror;
}

void setLogSinkForTesting(LogSink s) {
  std::shared_ptr<const LogSink> next;
  if (s) next = std::make_shared<const LogSink>(std::move(s));
  std::lock_guard lock(sinkMutex);
  currentSink = std::move(next);
}

}  // namespace tarvel
