#include "app/TarvelDisplayApp.hpp"

#include <QAction>
#include <QApplication>
#include <QCloseEvent>
#include <QGuiApplication>
#include <QKeySequence>
#include <QMainWindow>
#include <QMenuBar>
#include <QMessageBox>
#include <QPalette>
#include <QPointer>
#include <QScreen>
#include <QStyleFactory>
#include <QWindow>
#include <algorithm>
#include <clocale>
#include <cstdio>
#include <cstdlib>
#include <future>
#include <memory>
#include <string_view>
#include <vector>

#include "app/AppLogging.hpp"
#include "app/QtMainQueue.hpp"
#include "app/QuitSignals.hpp"
#include "app/StatusView.hpp"
#include "app/WindowedOutput.hpp"
#include "control/ControlRoutes.hpp"
#include "control/ControlServer.hpp"
#include "engine/DisplayEngine.hpp"
#include "ndi/NDIRuntime.hpp"
#include "ndi/bridge/NDIBridge.h"
#include "render/GPU.hpp"
#include "runtime/SerialQueue.hpp"

// Xlib last: it defines macros (None, Bool, Status) that other headers use as names.
#include <X11/Xlib.h>

namespace tarvel {

namespace {

// Closing the main window quits the application (output windows never keep it running).
class MainWindow final : public QMainWindow {
 protected:
  void closeEvent(QCloseEvent* event) override {
    event->accept();
    QCoreApplication::quit();
  }
};

// Whether the work queued on `queue` so far has run by `until`.
bool drained(SerialQueue& queue, std::chrono::steady_clock::time_point until) {
  auto done = std::make_shared<std::promise<void>>();
  std::future<void> ran = done->get_future();
  queue.async([done] { done->set_value(); });
  return ran.wait_until(until) == std::future_status::ready;
}

QString escaped(const std::string& text) {
  return QString::fromStdString(text).toHtmlEscaped();
}

}  // namespace

void useDarkScheme(QApplication& app) {
  app.setStyle(QStyleFactory::create(QStringLiteral("Fusion")));
  QPalette dark;
  dark.setColor(QPalette::Window, QColor(0x1e, 0x1e, 0x1e));
  dark.setColor(QPalette::WindowText, Qt::white);
  dark.setColor(QPalette::Base, QColor(0x14, 0x14, 0x14));
  dark.setColor(QPalette::AlternateBase, QColor(0x26, 0x26, 0x26));
  dark.setColor(QPalette::Text, Qt::white);
  dark.setColor(QPalette::Button, QColor(0x2d, 0x2d, 0x2d));
  dark.setColor(QPalette::ButtonText, Qt::white);
  dark.setColor(QPalette::ToolTipBase, QColor(0x2d, 0x2d, 0x2d));
  dark.setColor(QPalette::ToolTipText, Qt::white);
  dark.setColor(QPalette::Highlight, QColor(0x2f, 0x6f, 0xeb));
  dark.setColor(QPalette::HighlightedText, Qt::white);
  dark.setColor(QPalette::Link, QColor(0x4c, 0x9c, 0xff));
  dark.setColor(QPalette::Disabled, QPalette::Text, QColor(0x80, 0x80, 0x80));
  dark.setColor(QPalette::Disabled, QPalette::WindowText, QColor(0x80, 0x80, 0x80));
  dark.setColor(QPalette::Disabled, QPalette::ButtonText, QColor(0x80, 0x80, 0x80));
  app.setPalette(dark);
}

TarvelDisplayApp::TarvelDisplayApp(Setup setup) : setup_(std::move(setup)), window_(std::make_unique<MainWindow>()) {
  window_->setObjectName(QStringLiteral("main"));
  window_->setWindowTitle(QStringLiteral("Tarvel Display"));
  window_->setMinimumSize(560, 420);
  window_->resize(760, 720);
  // The status view takes this place once the controller exists.
  auto* status = new QWidget(window_.get());
  status->setObjectName(QStringLiteral("status"));
  window_->setCentralWidget(status);
  buildMenus();
}

TarvelDisplayApp::~TarvelDisplayApp() = default;

AppController& TarvelDisplayApp::app() {
  if (!app_) {
    AppController::Setup setup = std::move(setup_.controller);
    if (!setup.updates) {
      QPointer<QMainWindow> window(window_.get());
      setup.updates = std::make_unique<PackageManagerUpdates>([window](const std::string& text) {
        QMessageBox::information(window, QStringLiteral("Check for Updates\u2026"), QString::fromStdString(text));
      });
    }
    if (!setup.updaterHooks.activate) {
      QPointer<QMainWindow> window(window_.get());
      setup.updaterHooks.activate = [window] {
        if (!window) return;
        window->raise();
        window->activateWindow();
      };
    }
    app_ = std::make_unique<AppController>(std::move(setup));
    bindOutputs();
    window_->setCentralWidget(makeStatusView(*app_));
  }
  return *app_;
}

void TarvelDisplayApp::show() {
  app();
  // Placed here rather than by the window manager: output windows that open as the program starts,
  // before the window manager would have placed this one, know where it is and keep clear of it. It
  // fits the usable area on a small screen, title bar included once the window manager has drawn it.
  QPointer<QScreen> screen = QGuiApplication::primaryScreen();
  auto fit = [this, screen] {
    if (!screen) return;
    const QRect available = screen->availableGeometry();
    const DesktopRect visible{available.x(), available.y(), available.width(), available.height()};
    const QMargins frame = window_->windowHandle() ? window_->windowHandle()->frameMargins() : QMargins();
    const QSize size = WindowPlacement::statusWindowSize(visible, frame);
    if (window_->height() > size.height() || window_->width() > size.width())
      window_->resize(std::min(window_->width(), size.width()), std::min(window_->height(), size.height()));
  };
  if (screen) {
    window_->move(screen->availableGeometry().topLeft() + QPoint(16, 16));
    fit();
  }
  window_->show();
  QWindow* handle = window_->windowHandle();
  WindowedOutput::placement().statusWindow = handle;
  if (!screen || !handle) return;
  // The title bar's height is known once the window manager has framed the window, which moves its
  // content down by it; that first time only (afterwards the size is the operator's).
  auto framed = std::make_shared<QMetaObject::Connection>();
  *framed = connect(handle, &QWindow::yChanged, this, [handle, framed, fit] {
    if (handle->frameMargins().isNull()) return;
    QObject::disconnect(*framed);
    fit();
  });
}

void TarvelDisplayApp::buildMenus() {
  QMenuBar* bar = window_->menuBar();

  QMenu* file = bar->addMenu(QStringLiteral("&File"));
  actions_.quit = file->addAction(QStringLiteral("Quit Tarvel Display"));
  actions_.quit->setShortcut(QKeySequence::Quit);
  actions_.quit->setMenuRole(QAction::QuitRole);
  connect(actions_.quit, &QAction::triggered, [] { QCoreApplication::quit(); });

  QMenu* outputs = bar->addMenu(QStringLiteral("Outputs"));
  actions_.showOutputs = outputs->addAction(QStringLiteral("Show Outputs"));
  actions_.showOutputs->setShortcut(QKeySequence(Qt::CTRL | Qt::SHIFT | Qt::Key_O));
  outputs->addSeparator();
  actions_.inWindows = outputs->addAction(QStringLiteral("In Windows"));
  actions_.inWindows->setShortcut(QKeySequence(Qt::CTRL | Qt::ALT | Qt::Key_O));
  actions_.windowsOnTop = outputs->addAction(QStringLiteral("Windows on Top"));
  for (QAction* toggle : {actions_.showOutputs, actions_.inWindows, actions_.windowsOnTop}) toggle->setCheckable(true);
  // Each toggle assigns the opposite of the controller's value, so its change steps run.
  connect(actions_.showOutputs, &QAction::triggered, this, [this] { app().setShowOutputs(!app().showOutputs()); });
  connect(actions_.inWindows, &QAction::triggered, this, [this] { app().setInWindows(!app().inWindows()); });
  connect(actions_.windowsOnTop, &QAction::triggered, this, [this] { app().setWindowsOnTop(!app().windowsOnTop()); });
  // The menu shows the controller's values, so opening it first makes the controller.
  connect(outputs, &QMenu::aboutToShow, this, [this] { app(); });

  QMenu* help = bar->addMenu(QStringLiteral("&Help"));
  actions_.about = help->addAction(QStringLiteral("About Tarvel Display"));
  actions_.about->setMenuRole(QAction::AboutRole);
  connect(actions_.about, &QAction::triggered, this, &TarvelDisplayApp::showAboutPanel);
  actions_.checkForUpdates = help->addAction(QStringLiteral("Check for Updates\u2026"));
  connect(actions_.checkForUpdates, &QAction::triggered, this, &TarvelDisplayApp::checkForUpdates);
}

void TarvelDisplayApp::bindOutputs() {
  if (bound_ || !app_) return;
  bound_ = true;
  AppController* controller = app_.get();
  auto update = [this, controller] {
    actions_.showOutputs->setChecked(controller->showOutputs());
    actions_.inWindows->setChecked(controller->inWindows());
    actions_.windowsOnTop->setChecked(controller->windowsOnTop());
    actions_.windowsOnTop->setEnabled(controller->inWindows());
  };
  connect(controller, &AppController::showOutputsChanged, this, update);
  connect(controller, &AppController::inWindowsChanged, this, update);
  connect(controller, &AppController::windowsOnTopChanged, this, update);
  update();
  // A triggered toggle flips its own check mark before the controller decides; show the
  // controller's value again even when nothing changed.
  for (QAction* toggle : {actions_.showOutputs, actions_.inWindows, actions_.windowsOnTop})
    connect(toggle, &QAction::triggered, this, update);
}

std::optional<TarvelDisplayApp::Credits> TarvelDisplayApp::buildCredits() {
  if (!QXNDIIsBuilt()) return std::nullopt;
  return Credits{" from Vizrt NDI AB", NDIRuntime::kDownloadPage};
}

QString TarvelDisplayApp::aboutText() const {
  QString text = QStringLiteral("<p><b>Tarvel Display</b><br>Version %1</p>")
                     .arg(QString::fromStdString(DisplayEngine::appVersion()).toHtmlEscaped());
  if (const auto& credits = setup_.ndiCredits) {
    text += QStringLiteral(
                "<p align=\"center\" style=\"font-size: 11px\">Sends and receives NDI\u00ae video, using the NDI\u00ae "
                "SDK%1.<br>NDI\u00ae is a registered trademark of Vizrt NDI AB.<br><a href=\"%2\">%3</a></p>")
                .arg(escaped(credits->makerNotice), escaped(credits->downloadURL), escaped(credits->downloadURL));
  }
  return text;
}

void TarvelDisplayApp::showAboutPanel() {
  window_->raise();
  window_->activateWindow();
  QMessageBox::about(window_.get(), QStringLiteral("About Tarvel Display"), aboutText());
}

void TarvelDisplayApp::checkForUpdates() {
  if (auto& updater = app().updater()) updater->checkForUpdates();
}

void wireQuit(QuitSignals& quit, AppController& app) {
  std::shared_ptr<ChangeGate> changes;
  if (ControlServer* server = app.server()) changes = server->routes().changes();
  quit.setOnQuit([changes, quitting = app.quitting()] {
    if (changes) changes->close();
    *quitting = true;
  });
  std::vector<std::shared_ptr<SerialQueue>> files;
  if (auto& engine = app.engine()) files.push_back(engine->sharedPersistQueue());
  if (auto& pairing = app.pairing())
    if (auto writer = pairing->writer()) files.push_back(std::move(writer));
  // What the answered changes queued is written first, so a change still being made (one stuck
  // behind a driver) can't keep it from the disk; then those changes queue theirs, written in turn.
  quit.setFlush([changes, files](QuitSignals::Clock::time_point until) {
    auto writeQueued = [&files, until] {
      for (const auto& queue : files)
        if (!drained(*queue, until)) return false;
      return true;
    };
    if (!writeQueued()) return false;
    if (changes && !changes->settled(until)) return false;
    return writeQueued();
  });
  QObject::connect(QCoreApplication::instance(), &QCoreApplication::aboutToQuit, &app, [&quit, &app] {
    quit.arm();
    app.stop();
  });
}

std::optional<std::string> missingDisplay(int argc, char** argv) {
  const char* platform = std::getenv("QT_QPA_PLATFORM");
  if (platform && *platform && std::string_view(platform) != "xcb") return std::nullopt;
  for (int i = 1; i < argc; ++i)
    if (std::string_view(argv[i]) == "-platform") return std::nullopt;
  const char* display = std::getenv("DISPLAY");
  std::string where = display && *display ? "the display \u201c" + std::string(display) + "\u201d can\u2019t be reached"
                                          : "DISPLAY isn\u2019t set";
  if (display && *display) {
    if (::Display* connection = XOpenDisplay(display)) {
      XCloseDisplay(connection);
      return std::nullopt;
    }
  }
  return "Tarvel Display has no display to open its window on (" + where +
         "). To run it without one: QT_QPA_PLATFORM=offscreen tarvel-display";
}

int runApplication(int argc, char** argv) {
  // Before any thread: a quit signal then waits where every thread sees it until QuitSignals takes it.
  QuitSignals::holdSignals();
  // Outputs are drawn through X11: under a Wayland session, Qt runs on XWayland.
  if (!std::getenv("QT_QPA_PLATFORM") && std::getenv("DISPLAY") && std::getenv("WAYLAND_DISPLAY"))
    setenv("QT_QPA_PLATFORM", "xcb", 1);
  // Qt's X11 platform without a display ends the process with a page of advice; one line instead.
  if (auto missing = missingDisplay(argc, argv)) {
    std::fprintf(stderr, "%s\n", missing->c_str());
    return 1;
  }
  routeLibraryMessagesToLog();
  // The GPU is the longest step of a start (the software rasteriser loads, the layer programs
  // compile) and needs nothing of Qt: it is made on a thread of its own while Qt, the window and the
  // controller get ready. The engine is made without waiting for it (its state, health and the
  // control API come up at once) and takes it when it is there; a failure to make it reaches the
  // controller through the engine's onGPUFailure. On X11 it waits for Qt's own connection to the
  // display first, so the two never set up Xlib at the same time.
  std::shared_future<std::shared_ptr<GPU>> gpu;
  auto makeGPU = [&gpu] {
    gpu = std::async(std::launch::async, [] { return std::make_shared<GPU>(GPUDevice::systemDefault()); }).share();
  };
  const bool onX11 = GPUDevice::systemDefault().platform == GPUDevice::Platform::x11;
  if (!onX11) makeGPU();
  QApplication application(argc, argv);
  // Qt set every category of the C library's locale from the environment. Our own numbers are
  // written without it; this keeps libraries that format or parse with printf and strtod (FFmpeg's
  // options, the vendors' drivers) to a full stop too, as Qt advises.
  std::setlocale(LC_NUMERIC, "C");
  if (onX11) makeGPU();
  QApplication::setApplicationName(QStringLiteral("Tarvel Display"));
  QApplication::setApplicationVersion(QString::fromStdString(DisplayEngine::appVersion()));
  application.setQuitOnLastWindowClosed(false);
  installQtMainQueue();
  useDarkScheme(application);
  // Made before the application object, so it still bounds the quit while that object goes.
  QuitSignals quitSignals{QuitSignals::Deadline{}};

  AppController::Setup controller;
  controller.quitSignalled = &QuitSignals::signalled;
  controller.quitHeartbeat = quitSignals.heartbeat();
  controller.makeEngine = [gpu](DisplayEngine::Options options) {
    return DisplayEngine::make(std::move(options), gpu);
  };
  // Wired as the controller is made, before its control API takes a change.
  controller.wireQuit = [&quitSignals](AppController& app) { wireQuit(quitSignals, app); };
  TarvelDisplayApp app({.controller = std::move(controller), .ndiCredits = TarvelDisplayApp::buildCredits()});
  app.show();
  int status = application.exec();
  app.app().stop();
  // The window, the server and the engine go here, on the window's thread.
  quitSignals.beat();
  return status;
}

}  // namespace tarvel
