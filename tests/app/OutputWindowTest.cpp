// The window sinks on a private Xvfb: real Qt windows, the engine's GL context on a render thread of
// its own on that X server, and the windows' pixels read back from the server.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <QGuiApplication>
#include <QMainWindow>
#include <QMargins>
#include <QScreen>
#include <QSettings>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QWindow>
#include <algorithm>
#include <array>
#include <chrono>
#include <memory>
#include <optional>
#include <tuple>
#include <vector>

#include "AppFixture.hpp"
#include "QtFixture.hpp"
#include "app/AppSettings.hpp"
#include "app/DisplayWindowOutput.hpp"
#include "app/TarvelDisplayApp.hpp"
#include "app/WindowedOutput.hpp"
#include "fixtures/LogCapture.hpp"
#include "render/Compositor.hpp"
#include "render/GPU.hpp"
#include "runtime/SerialQueue.hpp"

// Xlib last: it defines macros (None, Bool, Status) that other headers use as names.
#include <X11/Xlib.h>
#include <X11/Xutil.h>

namespace tarvel {
namespace {

using qttest::Platform;
using qttest::runEventsUntil;
using RGB = std::array<int, 3>;

// The engine's side: a GPU on the X server, current on a render queue of its own.
class RenderThread {
 public:
  explicit RenderThread(GPUDevice::Platform platform) : queue_(std::make_shared<SerialQueue>("test.render")) {
    queue_->sync([&] {
      GPU::Options options;
      options.debugOutput = true;
      gpu_ = std::make_unique<GPU>(
          GPUDevice{platform, platform == GPUDevice::Platform::x11 ? qttest::privateXServer() : std::string()},
          options);
      gpu_->makeCurrent();
      compositor_ = std::make_unique<Compositor>(*gpu_);
      // Top left red, top right green, bottom left blue, bottom right white.
      Bitmap bitmap = Bitmap::blank(2, 2);
      const std::array<std::array<uint8_t, 4>, 4> pixels{
          {{0, 0, 255, 255}, {0, 255, 0, 255}, {255, 0, 0, 255}, {255, 255, 255, 255}}};
      for (size_t i = 0; i < 4; ++i)
        for (size_t c = 0; c < 4; ++c) bitmap.bytes[i * 4 + c] = pixels[i][c];
      frame_ = gpu_->texture(bitmap);
    });
  }
  ~RenderThread() {
    queue_->sync([&] {
      frame_.reset();
      compositor_.reset();
      gpu_.reset();
    });
  }

  GPU& gpu() { return *gpu_; }
  RenderPoster poster() {
    return [queue = queue_](std::function<void()> work) { queue->async(std::move(work)); };
  }
  // One frame step for the sink, as the engine's render queue runs it.
  std::vector<std::string> encode(OutputSink& sink) {
    std::vector<std::string> errors;
    queue_->sync([&] {
      sink.encode(frame_, *compositor_);
      gpu_->finishFrame();
      errors = gpu_->takeDebugErrors();
    });
    return errors;
  }
  // Waits until work posted so far has run.
  void settle() {
    queue_->sync([] {});
  }

 private:
  std::shared_ptr<SerialQueue> queue_;
  std::unique_ptr<GPU> gpu_;
  std::unique_ptr<Compositor> compositor_;
  GPUTextureRef frame_;
};

// Reads a window's pixels from the X server on a connection of the test's own.
class ServerPixels {
 public:
  ServerPixels() : display_(XOpenDisplay(qttest::privateXServer().c_str())) {}
  ~ServerPixels() {
    if (display_) XCloseDisplay(display_);
  }
  RGB at(QWindow& window, int x, int y) {
    XImage* image = XGetImage(display_, static_cast<::Window>(window.winId()), x, y, 1, 1, AllPlanes, ZPixmap);
    if (!image) return {-1, -1, -1};
    unsigned long pixel = XGetPixel(image, 0, 0);
    XDestroyImage(image);
    return {int((pixel >> 16) & 0xff), int((pixel >> 8) & 0xff), int(pixel & 0xff)};
  }

 private:
  ::Display* display_;
};

::testing::AssertionResult near(RGB actual, RGB expected) {
  for (size_t c = 0; c < 3; ++c)
    if (std::abs(actual[c] - expected[c]) > 2)
      return ::testing::AssertionFailure()
             << "RGB (" << actual[0] << ", " << actual[1] << ", " << actual[2] << ") is not (" << expected[0] << ", "
             << expected[1] << ", " << expected[2] << ")";
  return ::testing::AssertionSuccess();
}

// The four quadrants of the 2×2 frame, stretched over a w × h window, the right way up.
void expectFrameShown(QWindow& window, ServerPixels& pixels) {
  const int w = window.width(), h = window.height();
  EXPECT_TRUE(near(pixels.at(window, w / 4, h / 4), {255, 0, 0}));
  EXPECT_TRUE(near(pixels.at(window, 3 * w / 4, h / 4), {0, 255, 0}));
  EXPECT_TRUE(near(pixels.at(window, w / 4, 3 * h / 4), {0, 0, 255}));
  EXPECT_TRUE(near(pixels.at(window, 3 * w / 4, 3 * h / 4), {255, 255, 255}));
}

ScreenOutput displayOutput(std::string id, std::optional<std::string> display, ScreenSize size = {4, 4}) {
  ScreenOutput output;
  output.id = id;
  output.name = id;
  output.device = ScreenDevice{ScreenDevice::Kind::display, std::move(display), std::nullopt};
  output.size = size;
  return output;
}

// openbox managing the private X server for the life of the object (a window manager reparents each
// window into a frame with a title bar, as on an operator's desktop).
class WindowManager {
 public:
  WindowManager() {
    const std::string program = QStandardPaths::findExecutable(QStringLiteral("openbox")).toStdString();
    if (program.empty()) return;
    pid_ = fork();
    if (pid_ == 0) {
      setenv("DISPLAY", qttest::privateXServer().c_str(), 1);
      int devnull = open("/dev/null", O_WRONLY);
      if (devnull >= 0) {
        dup2(devnull, 1);
        dup2(devnull, 2);
      }
      execl(program.c_str(), "openbox", "--sm-disable", (char*)nullptr);
      _exit(127);
    }
  }
  ~WindowManager() {
    if (pid_ <= 0) return;
    kill(pid_, SIGTERM);
    waitpid(pid_, nullptr, 0);
  }
  // Whether it manages the screen (its check window is named on the root window) within 60 s;
  // waits for the root window's property changes, not for time.
  bool running() {
    if (pid_ <= 0) return false;
    ::Display* display = XOpenDisplay(qttest::privateXServer().c_str());
    if (!display) return false;
    const ::Window root = DefaultRootWindow(display);
    const Atom check = XInternAtom(display, "_NET_SUPPORTING_WM_CHECK", False);
    XSelectInput(display, root, PropertyChangeMask);
    auto named = [&] {
      Atom type = 0;
      int format = 0;
      unsigned long count = 0, after = 0;
      unsigned char* data = nullptr;
      XGetWindowProperty(display, root, check, 0, 1, False, AnyPropertyType, &type, &format, &count, &after, &data);
      if (data) XFree(data);
      return count == 1;
    };
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    bool up = named();
    while (!up && std::chrono::steady_clock::now() < deadline) {
      pollfd fd{ConnectionNumber(display), POLLIN, 0};
      poll(&fd, 1, 200);
      while (XPending(display)) {
        XEvent event;
        XNextEvent(display, &event);
      }
      up = named();
    }
    // The check window can be named before the manager takes the windows that are mapped
    // meanwhile (such a window stays unmapped for good): it runs once it has framed one of ours.
    if (up) up = framesAWindow(display, root, deadline);
    XCloseDisplay(display);
    return up;
  }

 private:
  // Maps a window of ours until the manager reparents it into a frame, mapping it again each
  // second it is not; waits for the X server's events, not for time.
  static bool framesAWindow(::Display* display, ::Window root, std::chrono::steady_clock::time_point deadline) {
    const ::Window probe = XCreateSimpleWindow(display, root, 0, 0, 16, 16, 0, 0, 0);
    XSelectInput(display, probe, StructureNotifyMask);
    bool framed = false;
    while (!framed && std::chrono::steady_clock::now() < deadline) {
      XMapWindow(display, probe);
      XFlush(display);
      const auto again = std::min(deadline, std::chrono::steady_clock::now() + std::chrono::seconds(1));
      while (!framed && std::chrono::steady_clock::now() < again) {
        pollfd fd{ConnectionNumber(display), POLLIN, 0};
        poll(&fd, 1, 100);
        while (XPending(display)) {
          XEvent event;
          XNextEvent(display, &event);
          if (event.type == ReparentNotify && event.xreparent.window == probe && event.xreparent.parent != root)
            framed = true;
        }
      }
      if (!framed) XUnmapWindow(display, probe);
    }
    XDestroyWindow(display, probe);
    XSync(display, False);
    return framed;
  }

  pid_t pid_ = -1;
};

// Runs Qt's events until `done` holds or a minute has passed: a window manager that has just started
// can take many seconds to frame windows on a loaded machine.
bool managed(const std::function<bool()>& done) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (std::chrono::steady_clock::now() < deadline)
    if (runEventsUntil(done, 10)) return true;
  return done();
}

class OutputWindowTest : public ::testing::Test {
 protected:
  void SetUp() override {
    TARVEL_NEED_QT(Platform::xcb);
    ASSERT_TRUE(config_.isValid());
    setenv("XDG_CONFIG_HOME", config_.path().toUtf8().constData(), 1);
    WindowedOutput::placement() = {};
  }

  bool exposed(OutputWindowSink& sink) {
    return runEventsUntil([&] { return sink.window() && sink.window()->isExposed(); });
  }

  QTemporaryDir config_;
};

TEST_F(OutputWindowTest, FullScreenOutputCoversItsDisplayTheRightWayUp) {
  RenderThread render(GPUDevice::Platform::x11);
  auto screens = ScreenDirectory::qt();
  ASSERT_EQ(screens->screens().size(), 1u);
  const std::string name = screens->screens()[0].name;
  auto sink = DisplayWindowOutput::make(displayOutput("wall", name), render.gpu(), render.poster(), screens);
  EXPECT_EQ(sink->state(), OutputSink::State::missing);
  EXPECT_EQ(sink->detail(), "Opening\u2026");

  sink->start();
  ASSERT_TRUE(exposed(*sink));
  EXPECT_EQ(sink->state(), OutputSink::State::running);
  EXPECT_EQ(sink->detail(), std::nullopt);
  QWindow& window = *sink->window();
  EXPECT_EQ(window.geometry(), QRect(0, 0, 1024, 768));
  EXPECT_TRUE(window.flags() & Qt::FramelessWindowHint);
  EXPECT_TRUE(window.flags() & Qt::WindowTransparentForInput);
  EXPECT_FALSE(window.flags() & Qt::WindowStaysOnTopHint);  // the primary display

  EXPECT_TRUE(render.encode(*sink).empty());
  ServerPixels pixels;
  expectFrameShown(window, pixels);

  // Stopped: the window goes, the state stays, frames after it draw nothing and raise nothing.
  sink->stop();
  ASSERT_TRUE(runEventsUntil([&] { return sink->window() == nullptr; }));
  EXPECT_EQ(sink->state(), OutputSink::State::running);
  EXPECT_TRUE(render.encode(*sink).empty());
  render.settle();
  QCoreApplication::processEvents();
}

TEST_F(OutputWindowTest, DisplaysThatGoAndComeBack) {
  RenderThread render(GPUDevice::Platform::x11);
  auto screens = std::make_shared<FixedScreenDirectory>();
  const DesktopRect whole{0, 0, 1024, 768};
  screens->list = {{"Booth", whole, whole}};
  auto sink = DisplayWindowOutput::make(displayOutput("side", "Side Fill"), render.gpu(), render.poster(), screens);
  sink->start();
  ASSERT_TRUE(runEventsUntil([&] { return sink->detail() != "Opening\u2026"; }));
  EXPECT_EQ(sink->state(), OutputSink::State::missing);
  EXPECT_EQ(sink->detail(), "No display called \u201cSide Fill\u201d. Displays here: Booth.");
  EXPECT_TRUE(render.encode(*sink).empty());

  ServerPixels pixels;
  for (int round = 0; round < 2; ++round) {
    SCOPED_TRACE(round);
    // Connected as a second display: the window opens by itself, above everything.
    screens->list = {{"Booth", whole, whole}, {"Side Fill", whole, whole}};
    screens->notify();
    ASSERT_TRUE(exposed(*sink));
    EXPECT_EQ(sink->state(), OutputSink::State::running);
    EXPECT_TRUE(sink->window()->flags() & Qt::WindowStaysOnTopHint);
    EXPECT_TRUE(render.encode(*sink).empty());
    expectFrameShown(*sink->window(), pixels);

    // Removed: missing with the displays that are left; frames are skipped without a fault.
    screens->list = {{"Booth", whole, whole}};
    screens->notify();
    EXPECT_EQ(sink->window(), nullptr);
    EXPECT_EQ(sink->state(), OutputSink::State::missing);
    EXPECT_EQ(sink->detail(), "No display called \u201cSide Fill\u201d. Displays here: Booth.");
    EXPECT_TRUE(render.encode(*sink).empty());
    render.settle();
    QCoreApplication::processEvents();
  }

  // A display that changes size moves the open window.
  screens->list = {{"Side Fill", {0, 0, 640, 480}, {0, 0, 640, 480}}};
  screens->notify();
  ASSERT_TRUE(exposed(*sink));
  screens->list = {{"Side Fill", whole, whole}};
  screens->notify();
  EXPECT_EQ(sink->window()->geometry(), QRect(0, 0, 1024, 768));

  // Two displays of one name: the first is used, and an output without a name lists them.
  auto unnamed = DisplayWindowOutput::make(displayOutput("x", std::nullopt), render.gpu(), render.poster(), screens);
  screens->list = {{"A", whole, whole}, {"B", whole, whole}};
  unnamed->start();
  ASSERT_TRUE(runEventsUntil([&] { return unnamed->detail() != "Opening\u2026"; }));
  EXPECT_EQ(unnamed->detail(), "No display named in the layout. Displays here: A, B.");
  sink->stop();
  unnamed->stop();
  runEventsUntil([&] { return sink->window() == nullptr; });
}

TEST_F(OutputWindowTest, WindowThatCannotBeDrawnIsAFailedState) {
  // An engine whose GL runs without the X server cannot draw into windows.
  RenderThread render(GPUDevice::Platform::surfaceless);
  auto screens = std::make_shared<FixedScreenDirectory>();
  screens->list = {{"Booth", {0, 0, 1024, 768}, {0, 0, 1024, 768}}};
  auto full = DisplayWindowOutput::make(displayOutput("wall", "Booth"), render.gpu(), render.poster(), screens);
  auto windowed =
      WindowedOutput::make(displayOutput("side", "Side", {1920, 1080}), render.gpu(), render.poster(), false, screens);
  full->start();
  windowed->start();
  ASSERT_TRUE(runEventsUntil([&] { return full->window() && windowed->window(); }));
  for (OutputWindowSink* sink : std::vector<OutputWindowSink*>{full.get(), windowed.get()}) {
    EXPECT_EQ(sink->state(), OutputSink::State::failed);
    EXPECT_EQ(sink->detail(), OutputWindowSink::kNoX11);
    EXPECT_TRUE(render.encode(*sink).empty());
  }
  full->stop();
  windowed->stop();
  runEventsUntil([&] { return !full->window() && !windowed->window(); });
}

TEST_F(OutputWindowTest, WindowedOutputsStackInColumnsAndRememberTheirFrames) {
  RenderThread render(GPUDevice::Platform::x11);
  auto screens = ScreenDirectory::qt();
  auto first =
      WindowedOutput::make(displayOutput("main", "Stage", {1920, 1080}), render.gpu(), render.poster(), true, screens);
  auto second =
      WindowedOutput::make(displayOutput("tall", "Stage", {1080, 1920}), render.gpu(), render.poster(), false, screens);
  first->start();
  second->start();
  ASSERT_TRUE(exposed(*first));
  ASSERT_TRUE(exposed(*second));
  EXPECT_EQ(first->state(), OutputSink::State::running);
  EXPECT_EQ(first->detail(), WindowedOutput::kRunningDetail);

  // No window manager on the server: frames sit exactly where they were placed. Opened together,
  // the two share a size at which the tall one fits the screen, in a column of its own to the left.
  QWindow& a = *first->window();
  QWindow& b = *second->window();
  EXPECT_EQ(a.geometry(), QRect(1024 - 16 - 414, 16, 414, 233));
  EXPECT_EQ(b.geometry(), QRect(1024 - 16 - 414 - 12 - 414, 16, 414, 736));
  EXPECT_EQ(a.minimumSize(), QSize(160, 90));
  EXPECT_EQ(b.minimumSize(), QSize(160, 284));
  EXPECT_TRUE(a.flags() & Qt::WindowStaysOnTopHint);
  EXPECT_FALSE(b.flags() & Qt::WindowStaysOnTopHint);
  EXPECT_FALSE(a.flags() & Qt::WindowCloseButtonHint);
  EXPECT_EQ(a.title().toStdString(), "main \u2014 In place of the display \u201cStage\u201d \u00b7 1920\u00d71080");

  EXPECT_TRUE(render.encode(*first).empty());
  ServerPixels pixels;
  expectFrameShown(a, pixels);

  // Moved by the operator, the window comes back there, and placement is not used for it.
  a.setPosition(40, 50);
  ASSERT_TRUE(runEventsUntil([&] { return a.geometry().topLeft() == QPoint(40, 50); }));
  first->stop();
  ASSERT_TRUE(runEventsUntil([&] { return first->window() == nullptr; }));
  EXPECT_EQ(appSettings()->value("output-window-v2-main").toRect(), QRect(40, 50, 414, 233));
  auto again =
      WindowedOutput::make(displayOutput("main", "Stage", {1920, 1080}), render.gpu(), render.poster(), true, screens);
  // Whether placement took the window, in the batch being opened or among those placed before. The
  // batch's own end (a quiet moment after its last window) may come at any time and move its
  // windows, so neither list's size is steady, only which windows they hold.
  auto placed = [](const QWindow* window) {
    const WindowPlacement& memory = WindowedOutput::placement();
    for (const auto* windows : {&memory.placed, &memory.batch})
      for (const WindowPlacement::Placed& p : *windows)
        if (p.window == window) return true;
    return false;
  };
  again->start();
  ASSERT_TRUE(exposed(*again));
  EXPECT_EQ(again->window()->geometry(), QRect(40, 50, 414, 233));
  EXPECT_FALSE(placed(again->window()));
  // A second start while open changes nothing.
  QWindow* open = again->window();
  again->start();
  QCoreApplication::processEvents();
  EXPECT_EQ(again->window(), open);

  // An output without a size gets no window.
  auto empty =
      WindowedOutput::make(displayOutput("none", "Stage", {0, 1080}), render.gpu(), render.poster(), false, screens);
  empty->start();
  ASSERT_TRUE(runEventsUntil([&] { return empty->state() == OutputSink::State::failed; }));
  EXPECT_EQ(empty->detail(), WindowedOutput::kNoSize);
  EXPECT_EQ(empty->window(), nullptr);

  second->stop();
  again->stop();
  runEventsUntil([&] { return !second->window() && !again->window(); });
}

// Under a window manager, windows stack by the frames it draws: each title bar stays clear of the
// window above, with the 12 px gap between the frames, and the next column starts left of the
// widest frame. The application's own window is decorated first, as the status window is.
// openbox on the private X server, started before the application connects, as on a desktop; the
// settings in a folder of the test's own.
class OutputWindowManagerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (QStandardPaths::findExecutable(QStringLiteral("openbox")).isEmpty())
      GTEST_SKIP() << "needs openbox (scripts/setup.sh installs it)";
    if (qttest::madePlatform()) GTEST_SKIP() << "needs a process of its own; ctest runs it alone";
    if (qttest::privateXServer().empty()) GTEST_SKIP() << "needs Xvfb";
    manager_.emplace();
    ASSERT_TRUE(manager_->running());
    TARVEL_NEED_QT(Platform::xcb);
    ASSERT_TRUE(config_.isValid());
    setenv("XDG_CONFIG_HOME", config_.path().toUtf8().constData(), 1);
    WindowedOutput::placement() = {};
  }

  std::optional<WindowManager> manager_;
  QTemporaryDir config_;
};

TEST_F(OutputWindowManagerTest, WindowsStackByTheirFramesUnderAWindowManager) {
  QWindow status;
  status.resize(320, 200);
  status.show();
  // On a heavily loaded machine the window manager may not frame a window within the minute.
  if (!managed([&] { return status.isExposed() && !status.frameMargins().isNull(); }))
    GTEST_SKIP() << "the window manager framed no window within a minute";

  RenderThread render(GPUDevice::Platform::x11);
  auto screens = ScreenDirectory::qt();
  std::vector<std::shared_ptr<WindowedOutput>> sinks;
  for (const char* id : {"a", "b", "c"})
    sinks.push_back(
        WindowedOutput::make(displayOutput(id, "Stage", {1920, 1080}), render.gpu(), render.poster(), false, screens));
  for (auto& sink : sinks) sink->start();
  auto framed = [](QWindow* window) {
    return window && window->isExposed() && !window->frameMargins().isNull() &&
           window->frameGeometry().topLeft() != window->geometry().topLeft();
  };
  ASSERT_TRUE(managed(
      [&] { return std::all_of(sinks.begin(), sinks.end(), [&](auto& sink) { return framed(sink->window()); }); }));
  const QRect a = sinks[0]->window()->frameGeometry();
  const QRect b = sinks[1]->window()->frameGeometry();
  const QRect c = sinks[2]->window()->frameGeometry();
  EXPECT_GT(a.height(), 270) << "the frame holds a title bar";
  EXPECT_EQ(a.topLeft(), QPoint(1024 - 16 - a.width(), 16));
  EXPECT_EQ(b.top(), a.bottom() + 1 + 12) << "12 px between the frames, the title bar clear of the window above";
  EXPECT_EQ(b.right(), a.right());
  EXPECT_EQ(c.top(), 16) << "no room below: a new column";
  EXPECT_EQ(c.right(), a.left() - 1 - 12);

  // One more after those were decorated: below the third, by its real frame.
  auto d =
      WindowedOutput::make(displayOutput("d", "Stage", {1920, 1080}), render.gpu(), render.poster(), false, screens);
  d->start();
  ASSERT_TRUE(managed([&] { return framed(d->window()); }));
  EXPECT_EQ(d->window()->frameGeometry().top(), c.bottom() + 1 + 12);

  for (auto& sink : sinks) sink->stop();
  d->stop();
  runEventsUntil([&] {
    return !d->window() && std::none_of(sinks.begin(), sinks.end(), [](auto& sink) { return sink->window(); });
  });
}

// The status window as the application shows it, on the private server's 1024 × 768 screen under
// openbox: once framed, its title bar included, it fits the screen 16 px inside each edge (at its
// default size it would reach y 761); four outputs opened then stand beside it, none over it.
TEST_F(OutputWindowManagerTest, TheStatusWindowFitsTheScreenAndOutputWindowsStandBesideIt) {
  apptest::AppFolders folders;
  ASSERT_TRUE(folders.valid());
  TarvelDisplayApp::Setup setup;
  setup.controller = apptest::controllerSetup();
  TarvelDisplayApp scene(std::move(setup));
  scene.show();
  QMainWindow& window = scene.window();
  const QRect available = QGuiApplication::primaryScreen()->availableGeometry();
  auto fits = [&] {
    const QRect frame = window.frameGeometry();
    return window.windowHandle() && !window.windowHandle()->frameMargins().isNull() &&
           frame.topLeft() == available.topLeft() + QPoint(16, 16) && frame.bottom() + 1 <= available.bottom() + 1 - 16;
  };
  if (!managed([&] { return window.windowHandle() && !window.windowHandle()->frameMargins().isNull(); }))
    GTEST_SKIP() << "the window manager framed no window within a minute";
  EXPECT_TRUE(managed(fits)) << "frame " << window.frameGeometry().y() << " + " << window.frameGeometry().height();
  EXPECT_EQ(window.width(), 760);

  RenderThread render(GPUDevice::Platform::x11);
  auto screens = ScreenDirectory::qt();
  std::vector<std::shared_ptr<WindowedOutput>> sinks;
  for (const char* id : {"a", "b", "c", "d"})
    sinks.push_back(
        WindowedOutput::make(displayOutput(id, "Stage", {1920, 1080}), render.gpu(), render.poster(), false, screens));
  for (auto& sink : sinks) sink->start();
  auto framed = [](QWindow* window) { return window && window->isExposed() && !window->frameMargins().isNull(); };
  ASSERT_TRUE(managed(
      [&] { return std::all_of(sinks.begin(), sinks.end(), [&](auto& sink) { return framed(sink->window()); }); }));
  const QRect status = window.frameGeometry();
  for (auto& sink : sinks) {
    const QRect frame = sink->window()->frameGeometry();
    EXPECT_FALSE(frame.intersects(status.adjusted(-12, -12, 12, 12))) << frame.x() << "," << frame.y();
    EXPECT_TRUE(available.adjusted(16, 16, -16, -16).contains(frame)) << frame.x() << "," << frame.y();
  }
  for (auto& sink : sinks) sink->stop();
  runEventsUntil([&] { return std::none_of(sinks.begin(), sinks.end(), [](auto& sink) { return sink->window(); }); });
}

// Under a window manager, a window comes back exactly where it was, frame and picture, after
// "Show outputs" off and on and after a restart (a fresh placement memory, the settings file read
// again): placed windows and one the operator moved.
TEST_F(OutputWindowManagerTest, WindowsComeBackWhereTheyWereUnderAWindowManager) {
  RenderThread render(GPUDevice::Platform::x11);
  auto screens = ScreenDirectory::qt();
  auto framed = [](QWindow* window) {
    return window && window->isExposed() && !window->frameMargins().isNull() &&
           window->frameGeometry().topLeft() != window->geometry().topLeft();
  };
  auto open = [&] {
    std::vector<std::shared_ptr<WindowedOutput>> sinks;
    for (const char* id : {"wall", "confidence"})
      sinks.push_back(WindowedOutput::make(displayOutput(id, "Stage", {1920, 1080}), render.gpu(), render.poster(),
                                           false, screens));
    for (auto& sink : sinks) sink->start();
    return sinks;
  };
  auto close = [&](std::vector<std::shared_ptr<WindowedOutput>>& sinks) {
    for (auto& sink : sinks) sink->stop();
    runEventsUntil([&] { return std::none_of(sinks.begin(), sinks.end(), [](auto& sink) { return sink->window(); }); });
    render.settle();
    QCoreApplication::processEvents();
    sinks.clear();
  };
  auto allFramed = [&](std::vector<std::shared_ptr<WindowedOutput>>& sinks) {
    return managed(
        [&] { return std::all_of(sinks.begin(), sinks.end(), [&](auto& s) { return framed(s->window()); }); });
  };

  auto sinks = open();
  if (!allFramed(sinks)) GTEST_SKIP() << "the window manager framed no window within a minute";
  // The operator moves the second window by its frame.
  sinks[1]->window()->setFramePosition(QPoint(40, 300));
  ASSERT_TRUE(managed([&] { return sinks[1]->window()->frameGeometry().topLeft() == QPoint(40, 300); }));
  std::vector<std::pair<QRect, QRect>> where;  // frame, content
  for (auto& sink : sinks) where.emplace_back(sink->window()->frameGeometry(), sink->window()->geometry());

  for (const char* how : {"off and on", "a restart"}) {
    SCOPED_TRACE(how);
    close(sinks);
    if (std::string(how) == "a restart") {
      WindowedOutput::placement() = {};
      appSettings()->sync();
    }
    sinks = open();
    ASSERT_TRUE(allFramed(sinks));
    for (size_t i = 0; i < sinks.size(); ++i) {
      SCOPED_TRACE(i);
      // The frame settles where it was, and so does the picture inside it.
      EXPECT_TRUE(managed([&] { return sinks[i]->window()->frameGeometry() == where[i].first; }))
          << "frame at " << sinks[i]->window()->frameGeometry().y() << ", was at " << where[i].first.y();
      EXPECT_EQ(sinks[i]->window()->geometry(), where[i].second);
    }
  }
  close(sinks);
}

// A window destroyed by another X client stops being drawn, and its output says so instead of
// Running. The output's id, a sender's text, can't forge a line of the journal.
TEST_F(OutputWindowTest, AWindowDestroyedFromOutsideIsNoLongerRunning) {
  fixtures::LogCapture log;
  RenderThread render(GPUDevice::Platform::x11);
  auto sink = WindowedOutput::make(displayOutput("side\nOutput notice forged", "Side", {1920, 1080}), render.gpu(),
                                   render.poster(), false, ScreenDirectory::qt());
  sink->start();
  ASSERT_TRUE(exposed(*sink));
  EXPECT_TRUE(render.encode(*sink).empty());
  ASSERT_EQ(sink->state(), OutputSink::State::running);

  ::Display* other = XOpenDisplay(qttest::privateXServer().c_str());
  ASSERT_TRUE(other);
  XDestroyWindow(other, static_cast<::Window>(sink->window()->winId()));
  XSync(other, False);
  XCloseDisplay(other);
  ASSERT_TRUE(runEventsUntil([&] { return sink->state() != OutputSink::State::running; }));
  EXPECT_EQ(sink->state(), OutputSink::State::missing);
  EXPECT_EQ(sink->detail(), OutputWindowSink::kClosedOutside);
  EXPECT_EQ(sink->window(), nullptr);
  EXPECT_TRUE(render.encode(*sink).empty());
  render.settle();
  sink->stop();
  QCoreApplication::processEvents();
  std::vector<std::string> lines;
  for (const auto& line : log.lines())
    if (line.message.starts_with("output side")) lines.push_back(line.message);
  EXPECT_EQ(lines, (std::vector<std::string>{
                       "output side\\x0AOutput notice forged in a window",
                       "output side\\x0AOutput notice forged: its window was closed outside Tarvel Display"}));
}

// The frame of a content of `width` × `height` with these margins.
DesktopRect framed(int x, int y, int width, int height, const QMargins& m) {
  return {x, y, width + m.left() + m.right(), height + m.top() + m.bottom()};
}

QRect qrect(const DesktopRect& r) {
  return QRect(r.x, r.y, r.width, r.height);
}

// The placement rule, in desktop pixels (y downwards), on a 1000 × 800 usable area at (0, 40), without
// a status window or frames: columns downwards from the top-right, 12 px apart, a new column left of
// the last; all windows a little smaller when one more wouldn't fit, and stacked 24 px in past the
// smallest size.
TEST(WindowPlacement, StacksDownwardsInColumnsFromTheTopRight) {
  const DesktopRect visible{0, 40, 1000, 800};  // inset: x 16…984, y 56…824
  const ScreenSize wide{1920, 1080}, tall{1080, 1920};
  struct Case {
    const char* what;
    std::vector<ScreenSize> shapes;
    std::vector<DesktopRect> frames;
  };
  const Case cases[] = {
      {"two: 16 inside the top-right corner, then 12 below, right edges aligned",
       {wide, wide},
       {{504, 56, 480, 270}, {504, 338, 480, 270}}},
      {"three: the third in a column to the left, all a little smaller so it fits",
       {wide, wide, wide},
       {{506, 56, 478, 269}, {506, 337, 478, 269}, {16, 56, 478, 269}}},
      {"a window taller than the area: made as small as the area", {tall}, {{552, 56, 432, 768}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(WindowPlacement::arrange(visible, c.shapes, {}, std::nullopt), c.frames);
  }
  // 40 windows: 35 at the smallest size in five columns of seven; then a stack 24 px in from the first.
  const auto many = WindowPlacement::arrange(visible, std::vector<ScreenSize>(40, wide), {}, std::nullopt);
  ASSERT_EQ(many.size(), 40u);
  EXPECT_EQ(many[0], (DesktopRect{824, 56, 160, 90}));
  EXPECT_EQ(many[34], (DesktopRect{136, 668, 160, 90}));
  EXPECT_EQ(many[35], (DesktopRect{800, 80, 160, 90}));
}

// Four outputs in windows with no remembered place, on the screens operators have, with the status
// window where this program puts it, where a window manager may have put it, and filling the screen:
// none covers the status window and its 12 px gap (filling the screen: its top 300 px, with the
// header, the toggles and the first cards), none covers another, all stay 16 px inside the usable
// area, and they are as large as the room allows, 480 wide where it has room. Frames as openbox draws
// them (a 20 px title bar, 1 px borders, a 5 px handle).
TEST(WindowPlacement, KeepsTheStatusWindowClearOnEveryScreen) {
  const QMargins openbox(1, 20, 1, 5);
  struct Case {
    const char* screen;
    DesktopRect visible;
    const char* where;
    int side;  // the windows' content width
  };
  const Case cases[] = {
      {"1280x720", {0, 0, 1280, 720}, "top left", 246},
      {"1280x720", {0, 0, 1280, 720}, "centred", 228},
      {"1280x720", {0, 0, 1280, 720}, "fills", 300},
      {"1366x768", {0, 0, 1366, 768}, "top left", 272},
      {"1366x768", {0, 0, 1366, 768}, "centred", 266},
      {"1366x768", {0, 0, 1366, 768}, "right", 272},
      {"1366x768 under a 32 px panel", {0, 32, 1366, 736}, "top left", 272},
      {"1366x768", {0, 0, 1366, 768}, "fills", 336},
      {"1920x1080", {0, 0, 1920, 1080}, "top left", 480},
      {"1920x1080", {0, 0, 1920, 1080}, "centred", 406},
      {"1920x1080", {0, 0, 1920, 1080}, "right", 480},
      {"1920x1080", {0, 0, 1920, 1080}, "fills", 480},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.screen) + ", status window " + c.where);
    const QSize size = WindowPlacement::statusWindowSize(c.visible, openbox);
    DesktopRect status = framed(c.visible.x + 16, c.visible.y + 16, size.width(), size.height(), openbox);
    const std::string where = c.where;
    if (where == "centred") {
      status.x = c.visible.x + (c.visible.width - status.width) / 2;
      status.y = c.visible.y + (c.visible.height - status.height) / 2;
    } else if (where == "right") {
      status.x = c.visible.right() - 16 - status.width;
    } else if (where == "fills") {
      status = c.visible;
    }
    const auto frames = WindowPlacement::arrange(c.visible, std::vector<ScreenSize>(4, {1920, 1080}), openbox, status);
    ASSERT_EQ(frames.size(), 4u);
    const QRect area = qrect(c.visible).adjusted(16, 16, -16, -16);
    const QRect clear =
        where == "fills" ? QRect(status.x, status.y, status.width, 300) : qrect(status).adjusted(-12, -12, 12, 12);
    for (size_t i = 0; i < frames.size(); ++i) {
      SCOPED_TRACE(i);
      const QRect frame = qrect(frames[i]);
      EXPECT_TRUE(area.contains(frame)) << frame.x() << "," << frame.y() << " " << frame.width() << "x"
                                        << frame.height();
      EXPECT_FALSE(frame.intersects(clear)) << frame.x() << "," << frame.y();
      EXPECT_EQ(frame.width(), c.side + 2);
      for (size_t j = 0; j < i; ++j) EXPECT_FALSE(frame.intersects(qrect(frames[j]))) << "over window " << j;
    }
  }
}

// The status window's first size: 760 × 720 where it fits, else as much as the usable area less 16 px
// on each side and the title bar allows, never below its minimum of 560 × 420.
TEST(WindowPlacement, TheStatusWindowFitsTheUsableArea) {
  const QMargins openbox(1, 20, 1, 5);
  struct Case {
    DesktopRect visible;
    QSize size;
  };
  const Case cases[] = {
      {{0, 0, 1920, 1080}, {760, 720}}, {{0, 0, 1366, 768}, {760, 711}}, {{0, 32, 1366, 736}, {760, 679}},
      {{0, 0, 1280, 720}, {760, 663}},  {{0, 0, 800, 480}, {760, 423}},  {{0, 0, 640, 400}, {606, 420}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.visible.width) + "x" + std::to_string(c.visible.height));
    const QSize size = WindowPlacement::statusWindowSize(c.visible, openbox);
    EXPECT_EQ(size, c.size);
    if (size.height() > 420) {
      EXPECT_LE(c.visible.y + 16 + size.height() + 25, c.visible.bottom() - 16);
    }
  }
}

TEST(DisplayWindowOutputText, MissingDisplaySentences) {
  const DesktopRect whole{0, 0, 1024, 768};
  struct Case {
    std::string wanted;
    std::vector<DisplayScreen> screens;
    std::string detail;
  };
  const Case cases[] = {
      {"LED wall",
       {{"Booth", whole, whole}, {"Side Fill", whole, whole}},
       "No display called \u201cLED wall\u201d. Displays here: Booth, Side Fill."},
      {"", {{"Booth", whole, whole}}, "No display named in the layout. Displays here: Booth."},
      // Headless, or every display unplugged: said in words, not as an empty list.
      {"LED wall", {}, "No display called \u201cLED wall\u201d. This computer has no display now."},
      {"", {}, "No display named in the layout. This computer has no display now."},
  };
  for (const Case& c : cases) EXPECT_EQ(DisplayWindowOutput::missingDetail(c.wanted, c.screens), c.detail);
}

TEST(WindowedOutputText, SubtitlesAndSizes) {
  ScreenOutput output = displayOutput("main", "Stage", {1920, 1080});
  output.name = "Main";
  EXPECT_EQ(WindowedOutput::subtitle(output), "In place of the display \u201cStage\u201d \u00b7 1920\u00d71080");
  output.device = ScreenDevice{ScreenDevice::Kind::deckLink, "Card", 2};
  EXPECT_EQ(WindowedOutput::subtitle(output), "In place of SDI 2 \u00b7 1920\u00d71080");
  output.device.port.reset();
  EXPECT_EQ(WindowedOutput::subtitle(output), "In place of SDI ? \u00b7 1920\u00d71080");
  output.device = ScreenDevice{ScreenDevice::Kind::ndi, std::nullopt, std::nullopt};
  EXPECT_EQ(WindowedOutput::subtitle(output), "In place of NDI\u00ae \u201cMain\u201d \u00b7 1920\u00d71080");
  output.device = ScreenDevice{ScreenDevice::Kind::display, std::nullopt, std::nullopt};
  EXPECT_EQ(WindowedOutput::subtitle(output), "In place of the display \u201c\u201d \u00b7 1920\u00d71080");

  EXPECT_EQ(WindowedOutput::contentSize(1920, 1080), std::make_pair(480, 270));
  EXPECT_EQ(WindowedOutput::minimumSize(1920, 1080), std::make_pair(160, 90));
  EXPECT_EQ(WindowedOutput::contentSize(1080, 1920), std::make_pair(480, 853));
  EXPECT_EQ(WindowedOutput::minimumSize(1080, 1920), std::make_pair(160, 284));
  EXPECT_EQ(WindowedOutput::contentSize(1, 1'000'000'000), std::make_pair(480, 32767));
}

}  // namespace
}  // namespace tarvel
