#include "media/FFmpegLog.hpp"

extern "C" {
#include <libavutil/log.h>
}

#include <algorithm>
#include <chrono>
#include <cstdarg>
#include <cstdio>
#include <mutex>
#include <string>
#include <utility>

#include "runtime/LocaleFree.hpp"

namespace tarvel {

namespace {

// A line longer than this is cut: a damaged file can make FFmpeg quote a lot of it.
constexpr size_t kLongestLine = 1000;

struct Pending {
  std::string text;
  LogLevel level = LogLevel::info;
};

// A file that is read again and again (an unreadable still is tried at every frame) makes FFmpeg
// say the same thing again and again: a line that repeats the one before it within kQuietSeconds is
// counted instead of logged, and the count goes with the next line logged.
constexpr auto kQuietSeconds = std::chrono::seconds(10);

struct Repeats {
  std::mutex lock;
  std::string last;
  std::chrono::steady_clock::time_point loggedAt{};
  int dropped = 0;
};

Repeats& repeats() {
  static Repeats* shared = new Repeats();  // never destroyed: FFmpeg may log while the program ends
  return *shared;
}

void send(Pending& pending) {
  std::string& text = pending.text;
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
  // Quoted file contents may hold control characters; a log line holds none.
  for (char& c : text)
    if (static_cast<unsigned char>(c) < 0x20 && c != '\t') c = '?';
  if (text.size() > kLongestLine) text.resize(kLongestLine);
  int dropped = 0;
  {
    Repeats& r = repeats();
    std::lock_guard<std::mutex> l(r.lock);
    const auto now = std::chrono::steady_clock::now();
    if (text == r.last && now - r.loggedAt < kQuietSeconds) {
      ++r.dropped;
      text.clear();
      return;
    }
    dropped = std::exchange(r.dropped, 0);
    r.last = text;
    r.loggedAt = now;
  }
  if (dropped > 0) text += " (the line before came " + std::to_string(dropped) + " more times)";
  Logger::media().log(pending.level, text);
  text.clear();
}

void onLog(void* object, int level, const char* format, va_list arguments) {
  if (level > av_log_get_level()) return;
  const std::optional<LogLevel> ours = ffmpegLogLevel(level);
  if (!ours) return;
  char piece[1024];
  va_list copy;
  va_copy(copy, arguments);
  int written = 0;
  {
    // FFmpeg's own formats carry numbers ("%.2f fps"): the log writes them with a full stop.
    CLocaleScope c;
    written = std::vsnprintf(piece, sizeof piece, format, copy);
  }
  va_end(copy);
  if (written < 0) return;
  thread_local Pending pending;
  if (pending.text.empty()) {
    pending.level = *ours;
    const AVClass* kind = object ? *static_cast<AVClass**>(object) : nullptr;
    const char* name = kind && kind->item_name ? kind->item_name(object) : nullptr;
    pending.text = name && *name ? std::string("FFmpeg ") + name + ": " : std::string("FFmpeg: ");
  }
  pending.text.append(piece, std::min(size_t(written), sizeof piece - 1));
  if (pending.text.back() == '\n' || pending.text.size() > 4 * kLongestLine) send(pending);
}

}  // namespace

std::optional<LogLevel> ffmpegLogLevel(int level) {
  if (level <= AV_LOG_FATAL) return LogLevel::error;
  if (level <= AV_LOG_ERROR) return LogLevel::notice;
  if (level <= AV_LOG_WARNING) return LogLevel::info;
  if (level <= AV_LOG_INFO) return LogLevel::debug;
  return std::nullopt;
}

void routeFFmpegLog() {
  static std::once_flag once;
  std::call_once(once, [] { av_log_set_callback(&onLog); });
}

}  // namespace tarvel
