/*
 * Takes a Qt window through its life across two threads. showWindow() publishes the X id under the
 * lock, encode() copies it on the render thread and lets the presenter draw, and closing sets it
 * back to zero and retires the window: surface first, then the QWindow. Beside this, an event
 * filter looks up destroyed X windows in a main-thread map and tells the sink that owned them.
 */
#include "app/OutputWindowSink.hpp"

#include <xcb/xcb.h>

#include <QAbstractEventDispatcher>
#include <QAbstractNativeEventFilter>
#include <QGuiApplication>
#include <QWindow>
#include <map>
#include <utility>

#include "render/Compositor.hpp"
#include "render/GPU.hpp"
#include "runtime/Log.hpp"
#include "runtime/MainQueue.hpp"

namespace tarvel {

// --- WindowPresenter ---------------------------------------------------------------------------

WindowPresenter::~WindowPresenter() = default;

WindowPresenter::Result WindowPresenter::present(unsigned long xWindow, const GPUTexture& frame,
                                                 Compositor& compositor) {
  // Comes before the zero test so that the first frame after a close, when the id is 0, also drops
  // the old surface.
  if (surface_ && surface_->window() != xWindow) surface_.reset();
  if (!xWindow) return Result::skipped;
  if (!surface_) {
    // EGL would be asked again on every frame without this. Only the last refused id is kept, so a
    // different window gets its own try.
    if (refused_ == xWindow) return Result::refused;
    surface_ = compositor.gpu().makeWindowSurface(xWindow);
    if (!surface_) {
      refused_ = xWindow;
      return Result::refused;
    }
  }
  // A failed draw or swap keeps the surface, and the next frame tries again.
  if (!compositor.drawScaled(frame, *surface_) || !compositor.gpu().present(*surface_)) return Result::skipped;
  return Result::drawn;
}

void WindowPresenter::retire(QWindow* window, unsigned long xWindow) {
  // The work holds the presenter itself, so it can still run after the sink has gone.
  auto drop = [self = shared_from_this(), window, xWindow] {
    // By now the surface may already belong to a newer window, which must keep it.
    if (self->surface_ && self->surface_->window() == xWindow) self->surface_.reset();
    if (window) MainQueue::post([window] { delete window; });
  };
  // With no render poster the surface is dropped right here, on the caller's thread.
  if (toRender_)
    toRender_(std::move(drop));
  else
    drop();
}

// --- Windows destroyed from outside ------------------------------------------------------------

namespace {

// Main thread: the open windows' X ids and their sinks.
std::map<unsigned long, std::weak_ptr<OutputWindowSink>>& watchedWindows() {
  static std::map<unsigned long, std::weak_ptr<OutputWindowSink>> windows;
  return windows;
}

// Sees every X event Qt reads before Qt handles it, on the main thread.
class DestroyWatch final : public QAbstractNativeEventFilter {
 public:
  // Every path returns false, so Qt goes on to handle the event itself.
  bool nativeEventFilter(const QByteArray& type, void* message, qintptr*) override {
    if (type != "xcb_generic_event_t") return false;
    auto* event = static_cast<xcb_generic_event_t*>(message);
    // The top bit marks an event sent by a client through SendEvent. Masking it matches both
    // forms: 145 & 0x7f is 17, the code of DestroyNotify.
    if ((event->response_type & 0x7f) != XCB_DESTROY_NOTIFY) return false;
    auto found = watchedWindows().find(reinterpret_cast<xcb_destroy_notify_event_t*>(event)->window);
    if (found == watchedWindows().end()) return false;
    // Handled after Qt is done with this event, which may still name the window.
    MainQueue::post([weak = found->second] {
      if (auto sink = weak.lock()) sink->closedOutside();
    });
    // The posted work has its own copy of the weak pointer, so the entry can go now, and a
    // repeated event finds nothing.
    watchedWindows().erase(found);
    return false;
  }
};

// The filter is installed with the first window, so the application object must exist by then.
void watchWindow(unsigned long xWindow, const std::weak_ptr<OutputWindowSink>& sink) {
  static DestroyWatch* watch = nullptr;
  if (!watch) {
    watch = new DestroyWatch;  // kept for the life of the process
    QCoreApplication::instance()->installNativeEventFilter(watch);
  }
  // Assignment replaces an old entry if X hands out the same id again.
  watchedWindows()[xWindow] = sink;
}

}  // namespace

// --- OutputWindowSink --------------------------------------------------------------------------

OutputWindowSink::OutputWindowSink(const ScreenOutput& output, GPU& gpu, RenderPoster toRender)
    : outputID_(output.id),
      output_(output),
      gpuDrawsWindows_(gpu.device().platform == GPUDevice::Platform::x11),
      presenter_(std::make_shared<WindowPresenter>(std::move(toRender))) {}

// The last reference may be dropped on any thread, so the Qt work is posted. It captures the
// presenter and plain values, never `this`. After closeWindow() or closedOutside() `window_` is
// null and nothing is left to do.
OutputWindowSink::~OutputWindowSink() {
  // Only reached when no main-thread work holds the sink, so `window_` is not being touched.
  if (!window_) return;
  QWindow* window = window_;
  unsigned long xWindow = xWindow_;
  MainQueue::post([presenter = presenter_, window, xWindow] {
    window->hide();
    presenter->retire(window, xWindow);
  });
}

OutputSink::State OutputWindowSink::state() const {
  std::lock_guard guard(lock_);
  return state_;
}

std::optional<std::string> OutputWindowSink::detail() const {
  std::lock_guard guard(lock_);
  return detail_;
}

void OutputWindowSink::setState(State state, std::optional<std::string> detail) {
  std::lock_guard guard(lock_);
  state_ = state;
  detail_ = std::move(detail);
}

void OutputWindowSink::start() {
  // A sink released before this work runs is simply skipped.
  MainQueue::post([weak = weak_from_this()] {
    if (auto self = weak.lock()) self->opening();
  });
}

void OutputWindowSink::stop() {
  MainQueue::post([weak = weak_from_this()] {
    if (auto self = weak.lock()) {
      // The derived class lets go of whatever could reopen the window before the window is closed.
      self->stopping();
      self->closeWindow();
    }
  });
}

void OutputWindowSink::showWindow(QWindow* window, State state, std::optional<std::string> detail) {
  window_ = window;
  window->show();
  window->raise();
  // Only Qt's X11 platform gives X window ids; the offscreen platform's windows cannot be drawn.
  const bool x11 = QGuiApplication::platformName() == QLatin1String("xcb");
  // Watched even when the GPU can't draw on it, since another client can still destroy it.
  if (x11) watchWindow(static_cast<unsigned long>(window->winId()), weak_from_this());
  // Zero means there is nothing to draw on: present() then skips each frame.
  unsigned long xWindow = gpuDrawsWindows_ && x11 ? static_cast<unsigned long>(window->winId()) : 0;
  // The id is published after the window is shown, and together with its state, so encode() can't
  // pair the new id with the old state.
  std::lock_guard guard(lock_);
  xWindow_ = xWindow;
  if (xWindow) {
    state_ = state;
    detail_ = std::move(detail);
  } else {
    state_ = State::failed;
    detail_ = kNoX11;
  }
}

void OutputWindowSink::closeWindow() {
  unsigned long xWindow = 0;
  {
    // Cleared first, so frames that start after this skip the window. A frame already drawing has
    // its own copy of the id, which is why the window is retired through the render thread and not
    // deleted here.
    std::lock_guard guard(lock_);
    xWindow = xWindow_;
    xWindow_ = 0;
  }
  if (!window_) return;
  // Removed before the window is deleted; otherwise our own deletion would be reported as a close
  // from outside.
  watchedWindows().erase(static_cast<unsigned long>(window_->winId()));
  window_->hide();
  presenter_->retire(window_, xWindow);
  window_ = nullptr;
}

void OutputWindowSink::closedOutside() {
  // This runs from a posted call, so closeWindow() may have come first and left nothing to do.
  if (!window_) return;
  Logger::output().notice("output " + logText(outputID_) + ": its window was closed outside Tarvel Display");
  unsigned long xWindow = 0;
  {
    std::lock_guard guard(lock_);
    xWindow = std::exchange(xWindow_, 0);
    state_ = State::missing;
    detail_ = kClosedOutside;
  }
  // Qt still holds its side of the window: it goes once the render thread has dropped the surface.
  presenter_->retire(window_, xWindow);
  window_ = nullptr;
}

void OutputWindowSink::encode(const GPUTextureRef& frame, Compositor& compositor) {
  unsigned long xWindow = 0;
  {
    // The lock covers only the copy, so drawing never makes the main thread wait.
    std::lock_guard guard(lock_);
    xWindow = xWindow_;
  }
  if (!frame) return;
  // A skipped frame leaves the state alone; only a refused surface is a failure of the output.
  if (presenter_->present(xWindow, *frame, compositor) != WindowPresenter::Result::refused) return;
  {
    std::lock_guard guard(lock_);
    // The main thread may have closed or replaced the window during the draw, and the refusal then
    // says nothing about the present one. The second test keeps the error from being logged on
    // every frame, as present() goes on answering refused.
    if (xWindow_ != xWindow || state_ == State::failed) return;
    state_ = State::failed;
    detail_ = kRefused;
  }
  Logger::output().error("output " + logText(outputID_) + ": OpenGL refused a surface on its window");
}

}  // namespace tarvel
