// What the two window sinks share: an output shown in a Qt window on this computer's X11 display,
// drawn by the engine's render thread through an EGL window surface on that window.
//
// The main thread makes, moves and closes the window; it hands the window's X id to the render
// thread under `lock_`. The render thread makes the surface on first use, draws each frame scaled
// over the whole window (the default framebuffer is bottom-up, which the GPU's window pass flips),
// swaps with interval 0, and drops the surface when the window id changes. A closed window is only
// hidden at first: it is deleted on the main thread after the render thread has dropped the surface
// on it, so no frame ever goes to an X window that no longer exists.
//
// Thread rules: start() and stop() only post to the main thread (holding the sink weakly) and
// return at once, whatever thread calls them; `window_` and everything Qt is main-thread only;
// `lock_` guards `state_`, `detail_` and `xWindow_` and is held for field reads and writes only;
// encode() runs on the render queue. A sink is made with make_shared (it posts weak references to
// itself).
//
// A window destroyed by another X client (the window manager, a tool) is noticed on the main thread
// from the X events Qt reads: the render thread stops drawing to it and the output turns `missing`
// with kClosedOutside until a new sink opens a new window.
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "engine/OutputSink.hpp"
#include "model/ScreenLayout.hpp"

class QWindow;

namespace tarvel {

class GPUTexture;
class GPUWindowSurface;

// Runs work on the engine's render queue (the thread whose context drew the surfaces).
using RenderPoster = std::function<void(std::function<void()>)>;

// The render side of one sink's windows: the surface on the current window. Shared by the sink and
// the work it posts, so a surface outlives the sink until the render thread drops it.
class WindowPresenter : public std::enable_shared_from_this<WindowPresenter> {
 public:
  enum class Result { drawn, skipped, refused };

  explicit WindowPresenter(RenderPoster toRender) : toRender_(std::move(toRender)) {}
  ~WindowPresenter();

  // Render thread: draws `frame` over the whole X window and shows it. refused: EGL would not make a
  // surface on that window (asked once per window).
  Result present(unsigned long xWindow, const GPUTexture& frame, Compositor& compositor);
  // Main thread: the hidden window is deleted on the main thread once the render thread has dropped
  // any surface on it. Takes ownership.
  void retire(QWindow* window, unsigned long xWindow);

 private:
  const RenderPoster toRender_;
  std::unique_ptr<GPUWindowSurface> surface_;  // render thread
  unsigned long refused_ = 0;                  // render thread: the window EGL refused last
};

class OutputWindowSink : public OutputSink, public std::enable_shared_from_this<OutputWindowSink> {
 public:
  ~OutputWindowSink() override;

  const std::string& outputID() const override { return outputID_; }
  State state() const override;
  std::optional<std::string> detail() const override;
  void start() override;
  void stop() override;
  void encode(const GPUTextureRef& frame, Compositor& compositor) override;

  // Main thread: the open window, or null (tests look at it).
  QWindow* window() const { return window_; }
  // Main thread: the X window was destroyed by another client.
  void closedOutside();

  // The failure details when the window cannot be drawn.
  static constexpr const char* kNoX11 =
      "The output\u2019s window can\u2019t be drawn: OpenGL runs without an X11 display here.";
  static constexpr const char* kRefused = "The output\u2019s window can\u2019t be drawn: OpenGL refused its surface.";
  static constexpr const char* kClosedOutside =
      "Its window was closed outside Tarvel Display. Turning \u201cShow outputs\u201d off and on opens it again.";

 protected:
  OutputWindowSink(const ScreenOutput& output, GPU& gpu, RenderPoster toRender);

  // Main thread.
  virtual void opening() = 0;
  virtual void stopping() {}
  // Shows the window (owned by the sink from here) and hands its X id to the render thread; then
  // under the lock sets the state and detail. A window that cannot be drawn gives `failed`.
  void showWindow(QWindow* window, State state, std::optional<std::string> detail);
  // Hides the window and retires it; the state and detail stay.
  void closeWindow();
  void setState(State state, std::optional<std::string> detail);

  const std::string outputID_;
  const ScreenOutput output_;
  QWindow* window_ = nullptr;  // main thread

 private:
  const bool gpuDrawsWindows_;  // the engine's GPU is on X11
  const std::shared_ptr<WindowPresenter> presenter_;
  mutable std::mutex lock_;
  State state_ = State::missing;
  std::optional<std::string> detail_ = "Opening\u2026";
  unsigned long xWindow_ = 0;
};

}  // namespace tarvel
