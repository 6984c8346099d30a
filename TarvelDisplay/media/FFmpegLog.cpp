#include "media/FFmpegLog.hpp"

extern "C" {
#include <libavutil/log.h>
}

#include <algorithm>
#include <cstdarg>
#include <cstdio>
#include <mutex>
#include <string>

namespace tarvel {

namespace {

// A line longer than this is cut: a damaged file can make FFmpeg quote a lot of it.
constexpr size_t kLongestLine = 1000;

struct Pending {
  std::string text;
  LogLevel level = LogLevel::info;
};

void send(Pending& pending) {
  std::string& text = pending.text;
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
  // Quoted file contents may hold control characters; a log line holds none.
  for (char& c : text)
    if (static_cast<unsigned char>(c) < 0x20 && c != '\t') c = '?';
  if (text.size() > kLongestLine) text.resize(kLongestLine);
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
  const int written = std::vsnprintf(piece, sizeof piece, format, copy);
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
  if (level <= AV_LOG_ERROR) return LogLevel::error;
  if (level <= AV_LOG_WARNING) return LogLevel::notice;
  if (level <= AV_LOG_INFO) return LogLevel::info;
  if (level <= AV_LOG_VERBOSE) return LogLevel::debug;
  return std::nullopt;
}

void routeFFmpegLog() {
  static std::once_flag once;
  std::call_once(once, [] { av_log_set_callback(&onLog); });
}

}  // namespace tarvel
