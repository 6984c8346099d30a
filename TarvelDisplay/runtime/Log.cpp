#include "runtime/Log.hpp"

#include <sys/uio.h>
#include <syslog.h>
#include <systemd/sd-journal.h>
#include <unistd.h>

#include <algorithm>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <utility>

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
    case LogLevel::warning:
      return LOG_WARNING;
    case LogLevel::error:
      return LOG_ERR;
    case LogLevel::fault:
      return LOG_CRIT;
  }
  return LOG_INFO;
}

using Destination = LogDestination;

// Decided once: the journal socket does not come and go while the program runs, and checking it
// per line would cost a stat on every message.
const Destination& destination() {
  static const Destination d = [] {
    std::error_code ec;
    bool reachable = std::filesystem::exists("/run/systemd/journal/socket", ec);
    return logDestination(std::getenv("TARVEL_LOG"), reachable);
  }();
  return d;
}

// The installed sink and how many calls into it are running. Removing or replacing a sink waits
// until its running calls returned, so whatever the sink captured may be destroyed as soon as
// setLogSinkForTesting returns.
struct SinkSlot {
  LogSink sink;
  int running = 0;  // under sinkMutex
};

std::mutex sinkMutex;
std::condition_variable sinkIdle;
std::shared_ptr<SinkSlot> currentSink;  // under sinkMutex
int removalsWaiting = 0;                // under sinkMutex
// The slot whose sink this thread is running, so a sink that removes itself does not wait for itself.
thread_local const SinkSlot* runningHere = nullptr;

void callSink(std::string_view category, LogLevel level, std::string_view message) {
  std::shared_ptr<SinkSlot> slot;
  {
    std::lock_guard lock(sinkMutex);
    if (!currentSink || runningHere == currentSink.get()) return;  // none, or a sink logging itself
    slot = currentSink;
    slot->running += 1;
  }
  runningHere = slot.get();
  try {
    slot->sink(category, level, message);
  } catch (...) {
    // A sink that throws must not stop the line from reaching the journal.
  }
  runningHere = nullptr;
  std::lock_guard lock(sinkMutex);
  slot->running -= 1;
  if (slot->running == 0) sinkIdle.notify_all();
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
  callSink(category_, level, message);
  const Destination& d = destination();
  bool sent = d.journal && writeJournal(category_, level, message);
  // A line the journal refused still reaches standard error when it matters.
  bool mirror = d.stderrMirror ? level >= d.stderrLevel : !sent && level >= LogLevel::notice;
  if (mirror) writeStderr(category_, level, message);
}

std::string_view logLevelName(LogLevel level) {
  switch (level) {
    case LogLevel::debug:
      return "debug";
    case LogLevel::info:
      return "info";
    case LogLevel::notice:
      return "notice";
    case LogLevel::warning:
      return "warning";
    case LogLevel::error:
      return "error";
    case LogLevel::fault:
      return "fault";
  }
  return "info";
}

namespace {

// The length of the well-formed UTF-8 sequence that starts `text` (overlong forms, surrogates and
// code points past U+10FFFF are not well formed), or 0; `codePoint` gets its value.
std::size_t utf8Sequence(std::string_view text, char32_t& codePoint) {
  const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(text[i]); };
  const unsigned char lead = byte(0);
  std::size_t length = 0;
  char32_t minimum = 0;
  if (lead < 0x80) {
    codePoint = lead;
    return 1;
  } else if (lead >= 0xC2 && lead <= 0xDF) {
    length = 2, minimum = 0x80, codePoint = lead & 0x1F;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    length = 3, minimum = 0x800, codePoint = lead & 0x0F;
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    length = 4, minimum = 0x10000, codePoint = lead & 0x07;
  } else {
    return 0;
  }
  if (text.size() < length) return 0;
  for (std::size_t i = 1; i < length; ++i) {
    if ((byte(i) & 0xC0) != 0x80) return 0;
    codePoint = (codePoint << 6) | (byte(i) & 0x3F);
  }
  if (codePoint < minimum || codePoint > 0x10FFFF || (codePoint >= 0xD800 && codePoint <= 0xDFFF)) return 0;
  return length;
}

// Characters that move the cursor, end a line or drive a terminal, wherever they come from; and
// those that change how the text around them reads without showing themselves: bidirectional
// embeddings, overrides, isolates and marks reorder the rest of a line, and zero-width characters
// make two names that read alike hold different bytes.
bool isControl(char32_t c) {
  return c < 0x20 || (c >= 0x7F && c <= 0x9F) || c == 0x2028 || c == 0x2029 ||  // C0, DEL, C1, line breaks
         (c >= 0x202A && c <= 0x202E) || (c >= 0x2066 && c <= 0x2069) ||        // embeddings, overrides, isolates
         c == 0x200E || c == 0x200F || c == 0x061C ||                           // direction marks
         (c >= 0x200B && c <= 0x200D) || c == 0x2060 || c == 0xFEFF;            // zero-width characters
}

}  // namespace

namespace {

std::string escapedSenderText(std::string_view text, bool forLog) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  const std::size_t keep = forLog ? kLogTextBytes : text.size();
  std::string out;
  out.reserve(std::min(text.size(), keep) + 16);
  const auto escape = [&](std::string_view bytes) {
    for (const char c : bytes) {
      const auto byte = static_cast<unsigned char>(c);
      out.append("\\x").push_back(kHex[byte >> 4]);
      out.push_back(kHex[byte & 15]);
    }
  };
  std::size_t at = 0;
  while (at < text.size()) {
    char32_t codePoint = 0;
    const std::size_t length = utf8Sequence(text.substr(at), codePoint);
    // A character is cut whole: the kept part never ends inside a sequence.
    if (at + std::max<std::size_t>(length, 1) > keep) break;
    if (length == 0) {
      escape(text.substr(at, 1));  // not UTF-8: each byte on its own
      at += 1;
      continue;
    }
    const std::string_view character = text.substr(at, length);
    if (isControl(codePoint) || (forLog && (codePoint == '"' || codePoint == '\\'))) {
      escape(character);
    } else {
      out.append(character);
    }
    at += length;
  }
  if (at < text.size()) out.append("… (" + std::to_string(text.size()) + " bytes)");
  return out;
}

}  // namespace

std::string logText(std::string_view text) {
  return escapedSenderText(text, true);
}

std::string shownText(std::string_view text) {
  return escapedSenderText(text, false);
}

void RepeatedLog::note(std::string_view message, double now) {
  std::string first, repeats;
  {
    std::lock_guard hold(lock_);
    if (run_ > 0 && message == message_) {
      run_ += 1;
      untold_ += 1;
      // A run that never ends still says, now and then, that it goes on.
      if (!(now - reportedAt_ < kReportEverySeconds)) {
        repeats = "last message repeated " + std::to_string(std::exchange(untold_, 0)) + " times";
        reportedAt_ = now;
      }
    } else {
      if (untold_ > 0) repeats = "last message repeated " + std::to_string(untold_) + " times";
      message_ = std::string(message);
      first = message_;
      run_ = 1;
      untold_ = 0;
      reportedAt_ = now;
    }
  }
  if (!repeats.empty()) logger_.log(level_, repeats);
  if (!first.empty()) logger_.log(level_, first);
}

void RepeatedLog::end() {
  int64_t untold = 0;
  {
    std::lock_guard hold(lock_);
    untold = std::exchange(untold_, 0);
    run_ = 0;
    message_.clear();
  }
  if (untold > 0) logger_.log(level_, "last message repeated " + std::to_string(untold) + " times");
}

int64_t RepeatedLog::runLength() const {
  std::lock_guard hold(lock_);
  return run_;
}

bool logsToStderr() {
  return destination().stderrMirror;
}

bool logsToStderr(LogLevel level) {
  const Destination& d = destination();
  return d.stderrMirror && level >= d.stderrLevel;
}

LogDestination logDestination(const char* mode, bool journalReachable) {
  LogDestination out;
  std::string_view m = mode ? std::string_view(mode) : std::string_view();
  if (m == "stderr") {
    out.journal = false;
    out.stderrMirror = true;
    out.stderrLevel = LogLevel::debug;
    return out;
  }
  out.journal = journalReachable;
  out.stderrMirror = !journalReachable;
  out.stderrLevel = LogLevel::notice;
  for (LogLevel level :
       {LogLevel::debug, LogLevel::info, LogLevel::notice, LogLevel::warning, LogLevel::error, LogLevel::fault})
    if (m == logLevelName(level)) out.stderrLevel = level;
  return out;
}

void setLogSinkForTesting(LogSink s) {
  std::shared_ptr<SinkSlot> next;
  if (s) {
    next = std::make_shared<SinkSlot>();
    next->sink = std::move(s);
  }
  std::unique_lock lock(sinkMutex);
  std::shared_ptr<SinkSlot> previous = std::exchange(currentSink, std::move(next));
  if (!previous || runningHere == previous.get()) return;
  removalsWaiting += 1;
  sinkIdle.wait(lock, [&] { return previous->running == 0; });
  removalsWaiting -= 1;
  // `previous` (and what its sink captured) is released here, after its last call returned.
}

int logSinkRemovalsWaitingForTesting() {
  std::lock_guard lock(sinkMutex);
  return removalsWaiting;
}

}  // namespace tarvel
