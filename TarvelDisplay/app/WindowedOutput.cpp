#include "app/WindowedOutput.hpp"

#include <QtGui/qguiapplication_platform.h>

#include <QEvent>
#include <QGuiApplication>
#include <QRect>
#include <QSettings>
#include <QTimer>
#include <QWindow>
#include <algorithm>
#include <cmath>
#include <vector>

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

constexpr int kInset = 16;          // from the usable area's edges
constexpr int kGap = 12;            // between windows, and around the status window
constexpr int kStackStep = 24;      // between windows stacked over each other
constexpr int kStackLayers = 8;     // then the stack starts again at the room's corner
constexpr int kStatusHeader = 300;  // of a status window that leaves no room beside it
constexpr int kFirstSide = 480, kSmallestSide = 160;

// The height of a window `side` wide with the output's shape, half away from zero, kept within
// what X11 windows can be.
int heightFor(int side, int64_t width, int64_t height) {
  return int(std::lround(std::clamp(double(side) * double(height) / double(width), 1.0, 32767.0)));
}

// Frames of the windows placed before (their frames' sizes) and of `side`-wide windows of these
// shapes, in columns downwards from the room's top-right corner, a new column to the left of the
// widest window of the last one. With `stack`, a window that finds no column left starts a layer
// over the others, 24 px further in; without, it fails. Whether every frame lies inside the room
// (a window wider or taller than the room is kept at its top-right corner).
bool stackInColumns(const DesktopRect& room, const std::vector<QSize>& before, const std::vector<ScreenSize>& shapes,
                    const QMargins& margins, int side, bool stack, std::vector<DesktopRect>& frames) {
  frames.clear();
  bool inside = true;
  int layer = 0;
  auto layerRight = [&] { return room.right() - layer * kStackStep; };
  auto layerTop = [&] { return room.y + layer * kStackStep; };
  int right = layerRight(), top = layerTop(), columnWidth = 0;
  for (size_t i = 0; i < before.size() + shapes.size(); ++i) {
    const bool earlier = i < before.size();
    const int width = earlier ? before[i].width() : side + margins.left() + margins.right();
    const int height = earlier ? before[i].height()
                               : heightFor(side, shapes[i - before.size()].width, shapes[i - before.size()].height) +
                                     margins.top() + margins.bottom();
    if (top + height > room.bottom() && columnWidth > 0) {
      right -= columnWidth + kGap;
      columnWidth = 0;
      top = layerTop();
    }
    if (right - width < room.x && right != layerRight()) {
      if (!stack) return false;
      layer = (layer + 1) % kStackLayers;
      right = layerRight();
      top = layerTop();
      columnWidth = 0;
    }
    const DesktopRect frame{std::max(right - width, room.x), top, width, height};
    inside = inside && right - width >= room.x && frame.bottom() <= room.bottom();
    frames.push_back(frame);
    top += height + kGap;
    columnWidth = std::max(columnWidth, width);
  }
  return inside;
}

// The largest side at which all windows fit the room, or 0.
int largestSide(const DesktopRect& room, const std::vector<QSize>& before, const std::vector<ScreenSize>& shapes,
                const QMargins& margins) {
  std::vector<DesktopRect> frames;
  for (int side = kFirstSide; side >= kSmallestSide; side -= 2)
    if (stackInColumns(room, before, shapes, margins, side, false, frames)) return side;
  return 0;
}

bool holdsOne(const DesktopRect& room, const QMargins& margins) {
  return room.width >= kSmallestSide + margins.left() + margins.right() &&
         room.height >= heightFor(kSmallestSide, 16, 9) + margins.top() + margins.bottom();
}

}  // namespace

std::vector<DesktopRect> WindowPlacement::arrange(const DesktopRect& visibleFrame,
                                                  const std::vector<ScreenSize>& shapes, const QMargins& margins,
                                                  std::optional<DesktopRect> statusWindow,
                                                  const std::vector<QSize>& before) {
  const DesktopRect area{visibleFrame.x + kInset, visibleFrame.y + kInset, visibleFrame.width - 2 * kInset,
                         visibleFrame.height - 2 * kInset};
  // The rooms the status window leaves, in the order they are preferred: beside it (outputs stand
  // at the right, as without it), then below or above.
  std::vector<DesktopRect> rooms;
  const auto& s = statusWindow;
  if (s && s->x < area.right() && s->right() > area.x && s->y < area.bottom() && s->bottom() > area.y) {
    const int left = s->x - kGap, right = s->right() + kGap, top = s->y - kGap, bottom = s->bottom() + kGap;
    rooms = {{right, area.y, area.right() - right, area.height},
             {area.x, area.y, left - area.x, area.height},
             {area.x, bottom, area.width, area.bottom() - bottom},
             {area.x, area.y, area.width, top - area.y}};
    std::erase_if(rooms, [&](const DesktopRect& room) { return !holdsOne(room, margins); });
    if (rooms.empty()) {
      // It fills the screen: its header, toggles and first cards stay clear.
      const int below = std::max(area.y, s->y + kStatusHeader + kGap);
      rooms = {{area.x, below, area.width, area.bottom() - below}};
      if (!holdsOne(rooms[0], margins)) rooms = {area};
    }
  } else {
    rooms = {area};
  }
  // The room that holds every window largest; where none holds them all, the largest room, stacked.
  const DesktopRect* best = nullptr;
  int bestSide = 0;
  for (const DesktopRect& room : rooms) {
    const int side = largestSide(room, before, shapes, margins);
    if (side > bestSide) {
      best = &room;
      bestSide = side;
    }
  }
  std::vector<DesktopRect> frames;
  if (best) {
    stackInColumns(*best, before, shapes, margins, bestSide, false, frames);
  } else {
    best = &*std::max_element(rooms.begin(), rooms.end(), [](const DesktopRect& a, const DesktopRect& b) {
      return int64_t(a.width) * a.height < int64_t(b.width) * b.height;
    });
    stackInColumns(*best, before, shapes, margins, kSmallestSide, true, frames);
  }
  frames.erase(frames.begin(), frames.begin() + std::ptrdiff_t(before.size()));
  return frames;
}

QSize WindowPlacement::statusWindowSize(const DesktopRect& visibleFrame, const QMargins& margins) {
  const int width = visibleFrame.width - 2 * kInset - margins.left() - margins.right();
  const int height = visibleFrame.height - 2 * kInset - margins.top() - margins.bottom();
  return {std::clamp(width, 560, 760), std::clamp(height, 420, 720)};
}

QMargins WindowedOutput::frameMarginsGuess() {
  auto decorated = [](const QWindow* window) {
    return window && window->isVisible() && !window->frameMargins().isNull();
  };
  const WindowPlacement& memory = placement();
  for (const auto* windows : {&memory.batch, &memory.placed})
    for (auto placed = windows->rbegin(); placed != windows->rend(); ++placed)
      if (decorated(placed->window)) return placed->window->frameMargins();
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

std::pair<int, int> WindowedOutput::contentSize(int64_t width, int64_t height) {
  return {kFirstSide, heightFor(kFirstSide, width, height)};
}

std::pair<int, int> WindowedOutput::minimumSize(int64_t width, int64_t height) {
  return {kSmallestSide, heightFor(kSmallestSide, width, height)};
}

void WindowedOutput::place(QWindow* window, const DesktopRect& visibleFrame) {
  WindowPlacement& memory = placement();
  if (memory.area != visibleFrame) memory.placed.clear();
  memory.area = visibleFrame;
  std::erase_if(memory.placed, [](const WindowPlacement::Placed& p) { return !p.window || !p.window->isVisible(); });
  std::erase_if(memory.batch, [](const WindowPlacement::Placed& p) { return !p.window; });
  // The engine starts the windows of one layout or setting one after another from its own thread,
  // so the main thread may open some before the next is asked for: a batch ends once no window has
  // joined it for a moment.
  const uint64_t generation = ++memory.batchGeneration;
  QTimer::singleShot(WindowPlacement::kBatchQuietMs, qApp, [generation] {
    WindowPlacement& later = placement();
    if (later.batchGeneration != generation) return;
    for (auto& p : later.batch)
      if (p.window) later.placed.push_back(std::move(p));
    later.batch.clear();
  });
  memory.batch.push_back({window, output_.size});

  // By the frame: the window manager's title bar and borders are part of each window's room.
  const QMargins margins = frameMarginsGuess();
  std::vector<QSize> before;
  for (const auto& p : memory.placed) before.push_back(p.window->size().grownBy(margins));
  std::vector<ScreenSize> shapes;
  for (const auto& p : memory.batch) shapes.push_back(p.shape);
  std::optional<DesktopRect> status;
  if (memory.statusWindow && memory.statusWindow->isVisible()) {
    const QRect frame = memory.statusWindow->frameGeometry();
    status = DesktopRect{frame.x(), frame.y(), frame.width(), frame.height()};
  }
  const std::vector<DesktopRect> frames = WindowPlacement::arrange(visibleFrame, shapes, margins, status, before);
  // Only this batch's windows move: those placed earlier stay where they are, at their size.
  for (size_t i = 0; i < memory.batch.size(); ++i) {
    const DesktopRect& frame = frames[i];
    QWindow* w = memory.batch[i].window;
    w->resize(frame.width - margins.left() - margins.right(), frame.height - margins.top() - margins.bottom());
    w->setFramePosition(QPoint(frame.x, frame.y));
  }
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
    place(window, screens.front().visibleFrame);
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
