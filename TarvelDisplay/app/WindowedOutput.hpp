// The sink that shows an output in an ordinary, movable window on this computer instead of on its
// device, while outputs are shown in windows. The window keeps the output's shape (480 wide at
// first, never smaller than 160 wide), has no close button, floats above other windows when asked,
// and remembers its place across launches in the settings under "output-window-v2-" and the output
// id: the corner of the frame the window manager draws (title bar included) and the content's size,
// so it comes back with its title bar where it was. A window with no remembered frame is placed by the process's
// WindowPlacement: windows stack downwards from the top-right corner of the primary display's usable area, in columns,
// by the frames the window manager draws around them (title bars included), so each keeps its gap, and clear of the
// status window where the area has room. A close asked by the window manager is refused, since the output's setting
// closes the window.
//
// Thread rules: those of OutputWindowSink; the placement memory is main-thread only.
#pragma once

#include <QMargins>
#include <QPointer>
#include <QRect>
#include <QWindow>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "app/OutputWindowSink.hpp"
#include "app/ScreenDirectory.hpp"

namespace tarvel {

// Where windows without a remembered frame go, in desktop pixels (y downwards): 16 px inside the
// usable area, 12 px apart, a new column to the left of the widest window of the last one when a
// window would reach below the area, and a new column (or one left of it) where a window would lie
// over the status window. Sizes are the windows' frames, title bar included.
struct WindowPlacement {
  DesktopRect area;
  int right = 0;
  int top = 0;
  int columnWidth = 0;
  bool used = false;
  // The last window placed and the frame height reserved for it: a frame guessed before the window
  // manager decorated it is corrected from its real frame before the next window is placed.
  QPointer<QWindow> last;
  int lastHeight = 0;
  // The status window, which new windows keep clear of while it is shown.
  QPointer<QWindow> statusWindow;

  // The top-left frame corner of a width × height frame on a display with this usable frame, clear of
  // `keepClear` (the status window's frame) where the area has room; remembers it for the next window.
  std::pair<int, int> place(const DesktopRect& visibleFrame, int width, int height,
                            std::optional<DesktopRect> keepClear = std::nullopt);
  // Moves the next window's top by what the last window's real frame adds to the reserved height.
  void settle();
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
  void stopping() override;

  const bool onTop_;
  const std::shared_ptr<ScreenDirectory> screens_;
};

}  // namespace tarvel
