// The application object of a test process, on one of two platforms: Qt's offscreen platform, or
// its X11 platform on a private Xvfb server started for the process (on a free display number that
// the server picks itself). One application per process: a test that wants the other platform than
// the one already made is skipped; ctest runs each test in a process of its own, so all of them run
// there. Work posted to the main queue runs in Qt's event loop.
#pragma once

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <QApplication>
#include <QCoreApplication>
#include <QEventLoop>
#include <QTimer>
#include <cstdlib>
#include <functional>
#include <optional>
#include <string>

#include "app/QtMainQueue.hpp"

namespace tarvel::qttest {

enum class Platform { offscreen, xcb };

// A private Xvfb for the life of the process (it also ends by itself when its last client goes, so
// a test that crashes leaves no server behind); its display name ("" when it did not start).
inline const std::string& privateXServer() {
  static const std::string name = [] {
    int fds[2];
    if (pipe(fds) != 0) return std::string();
    pid_t pid = fork();
    if (pid == 0) {
      close(fds[0]);
      std::string fd = std::to_string(fds[1]);
      int devnull = open("/dev/null", O_WRONLY);
      if (devnull >= 0) {
        dup2(devnull, 1);
        dup2(devnull, 2);
      }
      execlp("Xvfb", "Xvfb", "-displayfd", fd.c_str(), "-screen", "0", "1024x768x24", "-nolisten", "tcp", "-terminate",
             (char*)nullptr);
      _exit(127);
    }
    close(fds[1]);
    if (pid < 0) return std::string();
    // The server writes its display number once it accepts connections.
    std::string number;
    char c;
    while (read(fds[0], &c, 1) == 1 && c != '\n') number += c;
    close(fds[0]);
    if (number.empty()) return std::string();
    static pid_t server = pid;
    std::atexit([] {
      kill(server, SIGTERM);
      waitpid(server, nullptr, 0);
    });
    return ":" + number;
  }();
  return name;
}

inline std::optional<Platform>& madePlatform() {
  static std::optional<Platform> platform;
  return platform;
}

// The process's application on `platform`; null (and the test skipped) when another platform was
// made first or no X server could start.
inline QApplication* application(Platform platform) {
  if (madePlatform()) return *madePlatform() == platform ? qApp : nullptr;
  static int argc = 3;
  static std::string platformName = platform == Platform::xcb ? "xcb" : "offscreen";
  static char arg0[] = "tests", arg1[] = "-platform";
  static char* argv[] = {arg0, arg1, platformName.data(), nullptr};
  if (platform == Platform::xcb) {
    if (privateXServer().empty()) return nullptr;
    setenv("DISPLAY", privateXServer().c_str(), 1);
  }
  auto* app = new QApplication(argc, argv);  // kept to the end of the process
  app->setQuitOnLastWindowClosed(false);
  installQtMainQueue();
  madePlatform() = platform;
  return app;
}

#define TARVEL_NEED_QT(platform)                                                                        \
  do {                                                                                                  \
    if (!::tarvel::qttest::application(platform))                                                       \
      GTEST_SKIP() << "needs its own process (another Qt platform is up) or Xvfb; ctest runs it alone"; \
  } while (0)

// Runs Qt's events until `done` holds, waiting for events between checks; false when it does not
// hold after `rounds` waits of at most 100 ms each.
inline bool runEventsUntil(const std::function<bool()>& done, int rounds = 50) {
  for (int i = 0; i < rounds; ++i) {
    QCoreApplication::processEvents(QEventLoop::AllEvents);
    if (done()) return true;
    // Blocks until the next event; the timer bounds the wait when none comes.
    QTimer timer;
    timer.setSingleShot(true);
    timer.start(100);
    QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents);
  }
  QCoreApplication::processEvents(QEventLoop::AllEvents);
  return done();
}

}  // namespace tarvel::qttest
