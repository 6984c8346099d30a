#include "app/AppLogging.hpp"

#include <epoxy/egl.h>

#include <QString>
#include <QtGlobal>
#include <cstdarg>
#include <cstdio>
#include <string>

#include "runtime/Log.hpp"

extern "C" {
#include <libavutil/log.h>
}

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
    case QtWarningMsg:
      level = LogLevel::notice;
      break;
    case QtCriticalMsg:
      level = LogLevel::error;
      break;
    case QtFatalMsg:
      level = LogLevel::fault;
      break;
  }
  Logger::engine().log(level, "Qt: " + message.toStdString());
}

void ffmpegMessage(void* context, int level, const char* format, va_list arguments) {
  if (level > av_log_get_level()) return;
  char line[1024];
  int prefix = 1;
  av_log_format_line2(context, level, format, arguments, line, sizeof line, &prefix);
  std::string text(line);
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
  if (text.empty()) return;
  Logger::media().log(level <= AV_LOG_ERROR ? LogLevel::error : LogLevel::debug, "FFmpeg: " + text);
}

void EGLAPIENTRY eglMessage(EGLenum, const char* command, EGLint type, EGLLabelKHR, EGLLabelKHR, const char* message) {
  // Mesa reports the drivers it tries before the one that works as errors; a GPU that cannot be
  // made says so itself, so only critical messages are errors here.
  LogLevel level = type == EGL_DEBUG_MSG_CRITICAL_KHR ? LogLevel::error
                   : type == EGL_DEBUG_MSG_ERROR_KHR  ? LogLevel::notice
                                                      : LogLevel::debug;
  Logger::render().log(level, std::string("EGL: ") + (command ? command : "") + ": " + (message ? message : ""));
}

}  // namespace

void routeLibraryMessagesToLog() {
  qInstallMessageHandler(qtMessage);
  av_log_set_level(AV_LOG_WARNING);
  av_log_set_callback(ffmpegMessage);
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
