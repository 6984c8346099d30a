// FFmpeg's own log lines (a damaged packet, a format guessed from few bytes) go to the "Media"
// logger instead of standard error, one line each, named by the FFmpeg part that wrote it. They
// are details of what our own lines already say once in our words ("can't read image …", a play's
// problem), mostly about a sender's file, so they sit a level lower: FFmpeg's fatal lines are
// errors, its errors notices, its warnings info, its information debug; its verbose, debug and
// trace lines are dropped, as are lines above FFmpeg's own level (av_log_set_level). A line that
// repeats the one before it within 10 s is counted, not logged.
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
