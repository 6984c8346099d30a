#include "app/OutputWindowSink.hpp"

#include <QGuiApplication>
#include <QWindow>

#include "render/Compositor.hpp"
#include "render/GPU.hpp"
#include "runtime/Log.hpp"
#include "runtime/MainQueue.hpp"

namespace tarvel {

// --- WindowPresenter ---------------------------------------------------------------------------

WindowPresenter::~WindowPresenter() = default;

WindowPresenter::Result WindowPresenter::present(unsigned long xWindow, const GPUTexture& frame,
                                                 Compositor& compositor) {
  if (surface_ && surface_->window() != xWindow) surface_.reset();
  if (!xWindow) return Result::skipped;
  if (!surface_) {
    if (refused_ == xWindow) return Result::refused;
    surface_ = compositor.gpu().makeWindowSurface(xWindow);
    if (!surface_) {
      refused_ = xWindow;
      return Result::refused;
    }
  }
  if (!compositor.drawScaled(frame, *surface_) || !compositor.gpu().present(*surface_)) return Result::skipped;
  return Result::drawn;
}

void WindowPresenter::retire(QWindow* window, unsigned long xWindow) {
  auto drop = [self = shared_from_this(), window, xWindow] {
    if (self->surface_ && self->surface_->window() == xWindow) self->surface_.reset();
    if (window) MainQueue::post([window] { delete window; });
  };
  if (toRender_)
    toRender_(std::move(drop));
  else
    drop();
}

// --- OutputWindowSink --------------------------------------------------------------------------

OutputWindowSink::OutputWindowSink(const ScreenOutput& output, GPU& gpu, RenderPoster toRender)
    : outputID_(output.id),
      output_(output),
      gpuDrawsWindows_(gpu.device().platform == GPUDevice::Platform::x11),
      presenter_(std::make_shared<WindowPresenter>(std::move(toRender))) {}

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
  MainQueue::post([weak = weak_from_this()] {
    if (auto self = weak.lock()) self->opening();
  });
}

void OutputWindowSink::stop() {
  MainQueue::post([weak = weak_from_this()] {
    if (auto self = weak.lock()) {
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
  unsigned long xWindow = gpuDrawsWindows_ && x11 ? static_cast<unsigned long>(window->winId()) : 0;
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
    std::lock_guard guard(lock_);
    xWindow = xWindow_;
    xWindow_ = 0;
  }
  if (!window_) return;
  window_->hide();
  presenter_->retire(window_, xWindow);
  window_ = nullptr;
}

void OutputWindowSink::encode(const GPUTextureRef& frame, Compositor& compositor) {
  unsigned long xWindow = 0;
  {
    std::lock_guard guard(lock_);
    xWindow = xWindow_;
  }
  if (!frame) return;
  if (presenter_->present(xWindow, *frame, compositor) != WindowPresenter::Result::refused) return;
  {
    std::lock_guard guard(lock_);
    if (xWindow_ != xWindow || state_ == State::failed) return;
    state_ = State::failed;
    detail_ = kRefused;
  }
  Logger::output().error("output " + outputID_ + ": OpenGL refused a surface on its window");
}

}  // namespace tarvel
