// Messages of the libraries under the application (Qt, FFmpeg, EGL) go to the program's log
// instead of the terminal: Qt's under "Engine", FFmpeg's under "Media" (the media library's route),
// EGL's under "Render".
//
// Thread rules: call once, on the main thread, before the QApplication is made; the handlers then
// run on whatever thread the library reports from.
#pragma once

#include <string_view>

#include "runtime/Log.hpp"

namespace tarvel {

void routeLibraryMessagesToLog();

// The level of an EGL debug message of `type` (EGL_DEBUG_MSG_*_KHR) from `command`: a driver that
// eglInitialize tried and passed over is not an error of ours.
LogLevel eglMessageLevel(std::string_view command, int type);

}  // namespace tarvel
