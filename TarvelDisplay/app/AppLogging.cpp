/*
 * Hooks Qt, FFmpeg and EGL in that order, EGL only where it has the debug extension. From then on
 * qtMessage and eglMessage run as callbacks, turn the library's severity into a log level and
 * write one line with the library's name in front. They keep no state of their own.
 */
#include "app/AppLogging.hpp"

#include <epoxy/egl.h>

#include <QString>
#include <QtGlobal>
#include <string>

#include "media/FFmpegLog.hpp"
#include "runtime/Log.hpp"

namespace tarvel {

namespace {

void qtMessage(QtMsgType type, const QMessageLogContext&, const QString& message) {
  LogLevel level = LogLevel::debug;
  switch (type) {
    case QtDebugMsg:
      level = LogLevel::debug;
      break;
    case QtInfoMsg:
      level = LogLevel::info;
      break;
    // A warning becomes a notice, the level plain EGL errors get too, which keeps error for
    // critical messages.
    case QtWarningMsg:
      level = LogLevel::notice;
      break;
    case QtCriticalMsg:
      level = LogLevel::error;
      break;
    // Qt aborts the program once the handler returns from a fatal message, so this line has to be
    // logged first.
    case QtFatalMsg:
      level = LogLevel::fault;
      break;
  }
  Logger::engine().log(level, "Qt: " + message.toStdString());
}

void EGLAPIENTRY eglMessage(EGLenum, const char* command, EGLint type, EGLLabelKHR, EGLLabelKHR, const char* message) {
  // Both strings may be null, and building a std::string from null is undefined, so each falls
  // back to empty.
  Logger::render().log(eglMessageLevel(command ? command : "", type),
                       std::string("EGL: ") + (command ? command : "") + ": " + (message ? message : ""));
}

}  // namespace

LogLevel eglMessageLevel(std::string_view command, int type) {
  if (type == EGL_DEBUG_MSG_CRITICAL_KHR) return LogLevel::error;
  // eglInitialize tries the drivers in turn and reports each one that doesn't load before the one
  // that does; a GPU that cannot be made at all says so itself.
  if (type == EGL_DEBUG_MSG_ERROR_KHR) return command == "eglInitialize" ? LogLevel::info : LogLevel::notice;
  return LogLevel::debug;
}

void routeLibraryMessagesToLog() {
  qInstallMessageHandler(qtMessage);
  routeFFmpegLog();
  // EGL_NO_DISPLAY asks for the client extensions, so no display need exist yet.
  if (epoxy_has_egl_extension(EGL_NO_DISPLAY, "EGL_KHR_debug")) {
    const EGLAttrib attributes[] = {EGL_DEBUG_MSG_CRITICAL_KHR,
                                    EGL_TRUE,
                                    EGL_DEBUG_MSG_ERROR_KHR,
                                    EGL_TRUE,
                                    EGL_DEBUG_MSG_WARN_KHR,
                                    EGL_TRUE,
                                    EGL_NONE};
    eglDebugMessageControlKHR(eglMessage, attributes);
  }
}

}  // namespace tarvel
