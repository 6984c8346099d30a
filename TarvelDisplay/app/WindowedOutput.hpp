// The sink that shows an output in an ordinary, movable window on this computer instead of on its
// device, while outputs are shown in windows. The window keeps the output's shape (480 wide at
// first, never smaller than 160 wide), has no close button, floats above other windows when asked,
// and remembers its place across launches in the settings under "output-window-v2-" and the output
// id: the corner of the frame the window manager draws (title bar included) and the content's size,
// so it comes back with its title bar where it was. A window with no remembered frame is placed by the
// process's WindowPlacement on the primary display: clear of the status window, in columns, by the
// frames the window manager draws around them (title bars included), made smaller or stacked where
// the screen has no room for them at their first size. A close asked by the window manager is
// refused, since the output's setting closes the window.
//
// Thread rules: those of OutputWindowSink; the placement memory is main-thread only.
#pragma once

#include <QMargins>
#include <QPointer>
#include <QRect>
#include <QSize>
#include <QWindow>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "app/OutputWindowSink.hpp"
#include "app/ScreenDirectory.hpp"

namespace tarvel {

// Where windows without a remembered frame go, in desktop pixels (y downwards). They keep out of the
// status window and a 12 px gap around it, so its header, toggles and cards stay clear and a click
// reaches them: they take the room of the usable area (inset 16 px) beside, below or above it that
// holds them largest, in columns downwards from the room's top-right corner, 12 px apart, after the
// windows placed earlier this run. Windows opened together share one size: the largest up to 480
// wide at which they fit the room, down to the smallest (160 wide); more than fit at that size are
// stacked over each other, 24 px apart, still inside the room. Where the status window leaves no such room (it fills
// the screen), they keep clear of its top 300 px. Sizes are frames, title bars included.
struct WindowPlacement {
  // The frames for windows whose content has these shapes (an output's width and height), in order,
  // each with the frame margins the window manager adds, on a display with this usable frame, after
  // windows placed before with frames of these sizes, which keep their size.
  static std::vector<DesktopRect> arrange(const DesktopRect& visibleFrame, const std::vector<ScreenSize>& shapes,
                                          const QMargins& margins, std::optional<DesktopRect> statusWindow,
                                          const std::vector<QSize>& before = {});
  // The status window's first size: its default size (760 × 720) within the usable area inset 16 px,
  // with the frame the window manager adds, never below its minimum (560 × 420).
  static QSize statusWindowSize(const DesktopRect& visibleFrame, const QMargins& margins);

  // A window placed this run, and its output's shape.
  struct Placed {
    QPointer<QWindow> window;
    ScreenSize shape;
  };
  DesktopRect area;  // the usable frame the windows below were placed on
  // Windows placed in earlier batches, kept where they are (the operator may have moved them); a new
  // window takes its place after them in the arrangement.
  std::vector<Placed> placed;
  // Windows opened together (a layout or a setting opens all its windows at once; the batch ends
  // kBatchQuietMs after the last one joined): arranged again with each one that joins, so all of
  // them are sized for their number.
  std::vector<Placed> batch;
  uint64_t batchGeneration = 0;
  static constexpr int kBatchQuietMs = 500;
  // The status window, which new windows keep clear of while it is shown.
  QPointer<QWindow> statusWindow;
};

class WindowedOutput final : public OutputWindowSink {
 public:
  WindowedOutput(const ScreenOutput& output, GPU& gpu, RenderPoster toRender, bool onTop,
                 std::shared_ptr<ScreenDirectory> screens);

  static std::shared_ptr<WindowedOutput> make(const ScreenOutput& output, GPU& gpu, RenderPoster toRender, bool onTop,
                                              std::shared_ptr<ScreenDirectory> screens) {
    return std::make_shared<WindowedOutput>(output, gpu, std::move(toRender), onTop, std::move(screens));
  }

  bool onTop() const { return onTop_; }

  // The line under the title: what the window stands in for, and the output's size.
  static std::string subtitle(const ScreenOutput& output);
  // The settings key of the window's remembered place, and what is kept there: the frame's top-left
  // corner with the content's size (the frame's own size is the window manager's to choose).
  static std::string frameName(const std::string& outputID) { return "output-window-v2-" + outputID; }
  static QRect keptFrame(const QWindow& window);
  // The first content size (480 wide) and the smallest (160 wide) of a width × height output.
  static std::pair<int, int> contentSize(int64_t width, int64_t height);
  static std::pair<int, int> minimumSize(int64_t width, int64_t height);
  // The process's placement memory (main thread).
  static WindowPlacement& placement();

  static constexpr const char* kRunningDetail = "In a window on this computer";
  static constexpr const char* kNoSize = "The output has no size.";
  // The frame the window manager puts around an output window: that of the last placed window or of
  // another decorated window of this process (all get the same title bar), else none.
  static QMargins frameMarginsGuess();

 private:
  void opening() override;
  // Places a window with no remembered frame, and the others opened in this turn with it.
  void place(QWindow* window, const DesktopRect& visibleFrame);
  void stopping() override;

  const bool onTop_;
  const std::shared_ptr<ScreenDirectory> screens_;
};

}  // namespace tarvel
