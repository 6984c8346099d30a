#include "app/WindowedOutput.hpp"

#include <QtGui/qguiapplication_platform.h>

#include <QEvent>
#include <QGuiApplication>
#include <QRect>
#include <QSettings>
#include <QWindow>
#include <algorithm>
#include <cmath>
#include <tuple>

#include "app/AppSettings.hpp"
#include "runtime/Log.hpp"

// Xlib last: it defines macros (None, Bool, Status) that other headers use as names.
#include <X11/Xlib.h>
#include <X11/Xutil.h>

namespace tarvel {

namespace {

// An output window the operator cannot close: the output's setting closes it.
class UnclosableWindow final : public QWindow {
 protected:
  bool event(QEvent* event) override {
    if (event->type() == QEvent::Close) {
      event->ignore();
      return true;
    }
    return QWindow::event(event);
  }
};

// Asks the window manager to keep the window's content at the output's shape (X11 only).
void keepAspect(QWindow& window, int64_t width, int64_t height) {
  auto* x11 = qGuiApp ? qGuiApp->nativeInterface<QNativeInterface::QX11Application>() : nullptr;
  if (!x11 || !x11->display() || width > INT32_MAX || height > INT32_MAX) return;
  ::Display* display = x11->display();
  XSizeHints hints{};
  long supplied = 0;
  XGetWMNormalHints(display, static_cast<::Window>(window.winId()), &hints, &supplied);
  hints.flags |= PAspect;
  hints.min_aspect.x = hints.max_aspect.x = int(width);
  hints.min_aspect.y = hints.max_aspect.y = int(height);
  XSetWMNormalHints(display, static_cast<::Window>(window.winId()), &hints);
  XFlush(display);
}

std::string sizeText(const ScreenSize& size) {
  return std::to_string(size.width) + "\u00d7" + std::to_string(size.height);
}

bool onAnyScreen(const QRect& frame, const std::vector<DisplayScreen>& screens) {
  return std::any_of(screens.begin(), screens.end(), [&](const DisplayScreen& s) {
    return frame.intersects(QRect(s.frame.x, s.frame.y, s.frame.width, s.frame.height));
  });
}

}  // namespace

std::pair<int, int> WindowPlacement::place(const DesktopRect& visibleFrame, int width, int height,
                                           std::optional<DesktopRect> keepClear) {
  const DesktopRect inset{visibleFrame.x + 16, visibleFrame.y + 16, visibleFrame.width - 32, visibleFrame.height - 32};
  if (!used || inset != area) {
    right = inset.right();
    top = inset.y;
    columnWidth = 0;
  }
  auto newColumn = [&] {
    right = right - columnWidth - 12;
    columnWidth = 0;
    top = inset.y;
  };
  if (top + height > inset.bottom() && columnWidth > 0) newColumn();
  // The status window's switches stay reachable: a window that would lie over it (or within the gap
  // around it) goes to a new column, and a column that would go left of it instead, while the area
  // has room there. Without room it lies over, as anywhere else on a full screen.
  auto covers = [&] {
    return keepClear && right - width < keepClear->right() + 12 && right > keepClear->x - 12 &&
           top < keepClear->bottom() + 12 && top + height > keepClear->y - 12;
  };
  if (covers()) {
    const auto before = std::tuple(right, top, columnWidth);
    if (columnWidth > 0) newColumn();
    if (covers() && keepClear->x - 12 - width >= inset.x) right = keepClear->x - 12;
    if (covers()) std::tie(right, top, columnWidth) = before;
  }
  const std::pair<int, int> corner{std::max(right - width, inset.x), top};
  area = inset;
  used = true;
  top = top + height + 12;
  columnWidth = std::max(columnWidth, width);
  last = nullptr;
  lastHeight = height;
  return corner;
}

void WindowPlacement::settle() {
  if (!used || !last) return;
  const QRect frame = last->frameGeometry();
  // Undecorated yet (or never, without a window manager): the guess stands.
  if (frame == last->geometry()) return;
  top += frame.height() - lastHeight;
  lastHeight = frame.height();
}

QMargins WindowedOutput::frameMarginsGuess() {
  auto decorated = [](const QWindow* window) {
    return window && window->isVisible() && !window->frameMargins().isNull();
  };
  if (decorated(placement().last)) return placement().last->frameMargins();
  for (QWindow* window : QGuiApplication::topLevelWindows())
    if (decorated(window) && window->type() == Qt::Window) return window->frameMargins();
  return {};
}

WindowedOutput::WindowedOutput(const ScreenOutput& output, GPU& gpu, RenderPoster toRender, bool onTop,
                               std::shared_ptr<ScreenDirectory> screens)
    : OutputWindowSink(output, gpu, std::move(toRender)), onTop_(onTop), screens_(std::move(screens)) {}

WindowPlacement& WindowedOutput::placement() {
  static WindowPlacement memory;
  return memory;
}

std::string WindowedOutput::subtitle(const ScreenOutput& output) {
  const ScreenDevice& device = output.device;
  switch (device.kind) {
    case ScreenDevice::Kind::deckLink:
      return "In place of SDI " + (device.port ? std::to_string(*device.port) : std::string("?")) + " \u00b7 " +
             sizeText(output.size);
    case ScreenDevice::Kind::ndi:
      return "In place of NDI\u00ae \u201c" + device.name.value_or(output.name) + "\u201d \u00b7 " +
             sizeText(output.size);
    case ScreenDevice::Kind::display:
    case ScreenDevice::Kind::preview:
      break;
  }
  return "In place of the display \u201c" + device.name.value_or("") + "\u201d \u00b7 " + sizeText(output.size);
}

namespace {

// The height of a window `side` wide with the output's shape, half away from zero, kept within
// what X11 windows can be.
int heightFor(int side, int64_t width, int64_t height) {
  return int(std::lround(std::clamp(double(side) * double(height) / double(width), 1.0, 32767.0)));
}

}  // namespace

std::pair<int, int> WindowedOutput::contentSize(int64_t width, int64_t height) {
  return {480, heightFor(480, width, height)};
}

std::pair<int, int> WindowedOutput::minimumSize(int64_t width, int64_t height) {
  return {160, heightFor(160, width, height)};
}

void WindowedOutput::opening() {
  if (window_) return;
  const ScreenSize& size = output_.size;
  if (size.width < 1 || size.height < 1) {
    setState(State::failed, kNoSize);
    return;
  }
  const auto [contentWidth, contentHeight] = contentSize(size.width, size.height);
  const auto [minimumWidth, minimumHeight] = minimumSize(size.width, size.height);

  auto* window = new UnclosableWindow();
  Qt::WindowFlags flags = Qt::Window | Qt::CustomizeWindowHint | Qt::WindowTitleHint | Qt::WindowMinimizeButtonHint |
                          Qt::WindowMaximizeButtonHint;
  if (onTop_) flags |= Qt::WindowStaysOnTopHint;
  window->setFlags(flags);
  window->setTitle(QString::fromStdString(output_.name + " \u2014 " + subtitle(output_)));
  window->setMinimumSize(QSize(minimumWidth, minimumHeight));
  window->resize(contentWidth, contentHeight);

  const QString key = QString::fromStdString(frameName(outputID_));
  const std::vector<DisplayScreen> screens = screens_->screens();
  QRect saved = appSettings()->value(key).toRect();
  if (saved.isValid() && onAnyScreen(saved, screens)) {
    // Placed by its frame's corner, as it was kept: the window manager puts the title bar there.
    window->resize(saved.size());
    window->setFramePosition(saved.topLeft());
  } else if (!screens.empty()) {
    // By the frame: the window manager's title bar and borders are part of each window's room.
    WindowPlacement& memory = placement();
    memory.settle();
    const QMargins margins = frameMarginsGuess();
    std::optional<DesktopRect> status;
    if (memory.statusWindow && memory.statusWindow->isVisible()) {
      const QRect frame = memory.statusWindow->frameGeometry();
      status = DesktopRect{frame.x(), frame.y(), frame.width(), frame.height()};
    }
    const auto [left, top] = memory.place(screens.front().visibleFrame, contentWidth + margins.left() + margins.right(),
                                          contentHeight + margins.top() + margins.bottom(), status);
    memory.last = window;
    window->setFramePosition(QPoint(left, top));
  }

  showWindow(window, State::running, kRunningDetail);
  keepAspect(*window, size.width, size.height);
  // The frame is remembered now, whenever the operator moves or resizes the window, and at close.
  auto remember = [window, key] { appSettings()->setValue(key, keptFrame(*window)); };
  remember();
  QObject::connect(window, &QWindow::xChanged, window, remember);
  QObject::connect(window, &QWindow::yChanged, window, remember);
  QObject::connect(window, &QWindow::widthChanged, window, remember);
  QObject::connect(window, &QWindow::heightChanged, window, remember);
  Logger::output().notice("output " + logText(outputID_) + " in a window");
}

void WindowedOutput::stopping() {
  if (window_) appSettings()->setValue(QString::fromStdString(frameName(outputID_)), keptFrame(*window_));
}

QRect WindowedOutput::keptFrame(const QWindow& window) {
  return QRect(window.framePosition(), window.size());
}

}  // namespace tarvel
