// Messages of the libraries under the application (Qt, FFmpeg, EGL) go to the program's log
// instead of the terminal: Qt's under "Engine", FFmpeg's under "Media" (the media library's route),
// EGL's under "Render".
//
// Thread rules: call once, on the main thread, before the QApplication is made; the handlers then
// run on whatever thread the library reports from.
#pragma once

namespace tarvel {

void routeLibraryMessagesToLog();

}  // namespace tarvel
