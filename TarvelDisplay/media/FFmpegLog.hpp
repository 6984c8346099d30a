// FFmpeg's own log lines (a damaged packet, a format guessed from few bytes) go to the "Media"
// logger instead of standard error, one line each, named by the FFmpeg part that wrote it:
// FFmpeg's errors (and worse) are errors, its warnings notices, its information info, its verbose
// lines debug; its debug and trace lines are dropped, as are lines above FFmpeg's own level
// (av_log_set_level, information by default).
//
// Thread rules: routeFFmpegLog() may be called from any thread, any number of times; it installs the
// route once. FFmpeg calls the route on whichever thread logs; a line written in pieces is gathered
// per thread until it ends.
#pragma once

#include <optional>

#include "runtime/Log.hpp"

namespace tarvel {

void routeFFmpegLog();

// Our level for an FFmpeg level (AV_LOG_*); nothing for the lines that are dropped.
std::optional<LogLevel> ffmpegLogLevel(int ffmpegLevel);

}  // namespace tarvel
