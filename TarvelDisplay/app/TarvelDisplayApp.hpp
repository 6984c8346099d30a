// The windowed application: one main window ("Tarvel Display", dark, 760 × 720 at first, at least
// 560 × 420) that holds the status view, and the menus beside it: File (Quit), Outputs (the three
// output settings with their shortcuts) and Help (About and the update check, which on a Mac sit in
// the application menu). It holds the one AppController, made on first use by the window, the menus
// or the update command, and kept until the process ends.
//
// The application stops the engine and writes every queued state file when it quits, when the
// window closes and on SIGTERM or SIGINT (each of which quits the event loop).
//
// Thread rules: main thread only.
#pragma once

#include <QObject>
#include <memory>
#include <optional>
#include <string>

#include "app/AppController.hpp"

class QAction;
class QApplication;
class QMainWindow;
class QWidget;

namespace tarvel {

class QuitSignals;

class TarvelDisplayApp final : public QObject {
  Q_OBJECT

 public:
  // Words of the NDI SDK's maker for the About panel, shown only in builds with NDI.
  struct Credits {
    std::string makerNotice;
    std::string downloadURL;
  };

  struct Setup {
    AppController::Setup controller;
    std::optional<Credits> ndiCredits;  // none: a build without NDI shows no credits
  };

  // This build's credits: the NDI SDK's when NDI support is built in.
  static std::optional<Credits> buildCredits();

  explicit TarvelDisplayApp(Setup setup = {});
  ~TarvelDisplayApp() override;

  // The controller, made on first use.
  AppController& app();
  QMainWindow& window() { return *window_; }
  // Shows the window; the event loop is the caller's.
  void show();

  void showAboutPanel();
  // The About panel's text (rich text), with the credits when the build has NDI.
  QString aboutText() const;
  // "Check for Updates…": the updater's check, whose package-manager driver says where updates come from.
  void checkForUpdates();

  struct Actions {
    QAction* about = nullptr;
    QAction* checkForUpdates = nullptr;
    QAction* quit = nullptr;
    QAction* showOutputs = nullptr;
    QAction* inWindows = nullptr;
    QAction* windowsOnTop = nullptr;
  };
  const Actions& actions() const { return actions_; }

 private:
  void buildMenus();
  void bindOutputs();

  Setup setup_;
  std::unique_ptr<AppController> app_;
  std::unique_ptr<QMainWindow> window_;
  Actions actions_;
  bool bound_ = false;
};

// The window's dark look: the Fusion style with a dark palette (also the snapshot mode's).
void useDarkScheme(QApplication& app);

// Why the application can't open its window, as one line for the terminal: Qt's X11 platform is
// asked for (or chosen by default) and there is no display to reach. None when there is one or
// another platform is asked for.
std::optional<std::string> missingDisplay(int argc, char** argv);

// The quit as the application wires it to the controller. As the quit begins (on the quit's watching
// thread) the control API is closed to changes; the event loop's quit stops the controller, whose
// steps tell `quit` that they move, and that they still wait; a forced end waits for the changes
// being made, the state files and the pairing file, holding none of the engine, the server or the
// pairing, so none of them ever goes on the watching thread.
void wireQuit(QuitSignals& quit, AppController& app);

// The application run: Qt on X11 (or offscreen), the window, the event loop until Quit, SIGTERM or
// SIGINT; then the engine stopped and its state files written. Returns the exit status. A quit whose
// window thread stops answering for QuitSignals' grace is ended from another thread, with the
// queued files written.
int runApplication(int argc, char** argv);

}  // namespace tarvel
