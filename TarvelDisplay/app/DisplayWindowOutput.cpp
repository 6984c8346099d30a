/*
 * Keeps one output's window matched to the display its layout names. opening() subscribes to
 * display changes and calls open(), and each later change calls open() again, so open() compares
 * the present displays with the present window and then closes, moves or makes the window. The
 * base class does the showing and retiring.
 */
#include "app/DisplayWindowOutput.hpp"

#include <QWindow>

#include "runtime/Log.hpp"

namespace tarvel {

DisplayWindowOutput::DisplayWindowOutput(const ScreenOutput& output, GPU& gpu, RenderPoster toRender,
                                         std::shared_ptr<ScreenDirectory> screens)
    : OutputWindowSink(output, gpu, std::move(toRender)), screens_(std::move(screens)) {}

// Wanting "Left" with displays A and B gives: No display called “Left”. Displays here: A, B.
std::string DisplayWindowOutput::missingDetail(const std::string& wanted, const std::vector<DisplayScreen>& screens) {
  std::string names;
  for (const DisplayScreen& screen : screens) {
    if (!names.empty()) names += ", ";
    names += screen.name;
  }
  const std::string first =
      wanted.empty() ? "No display named in the layout." : "No display called \u201c" + wanted + "\u201d.";
  // Headless, or with every display unplugged, there are no names to list.
  if (screens.empty()) return first + " " + kNoDisplays;
  return first + " Displays here: " + names + ".";
}

void DisplayWindowOutput::opening() {
  // A second start() keeps the existing watch and only runs open() again. The callback holds the
  // sink weakly, because the sink owns the watch and a strong reference could keep it alive for
  // good.
  if (!watch_) {
    std::weak_ptr<OutputWindowSink> weak = weak_from_this();
    watch_ = screens_->watch([weak] {
      if (auto self = weak.lock()) static_cast<DisplayWindowOutput&>(*self).open();
    });
  }
  open();
}

void DisplayWindowOutput::stopping() {
  // The base's stop() calls this before closeWindow(), so the watch is let go while the window is
  // still open.
  watch_.reset();
}

void DisplayWindowOutput::open() {
  const std::string wanted = output_.device.name.value_or("");
  const std::vector<DisplayScreen> screens = screens_->screens();
  // The first display with the wanted name wins when names repeat; no match leaves `index` equal
  // to the size.
  size_t index = 0;
  while (index < screens.size() && screens[index].name != wanted) ++index;
  if (index == screens.size()) {
    // Also reached when a display in use goes away. The watch stays, so open() can make a new
    // window when the display returns.
    closeWindow();
    setState(State::missing, missingDetail(wanted, screens));
    return;
  }
  const DesktopRect& frame = screens[index].frame;
  const QRect geometry(frame.x, frame.y, frame.width, frame.height);
  // A window already open is only moved and resized, which keeps its X id and the surface drawn on
  // it.
  if (window_) {
    window_->setGeometry(geometry);
    return;
  }
  auto* window = new QWindow();
  Qt::WindowFlags flags =
      Qt::Window | Qt::FramelessWindowHint | Qt::WindowTransparentForInput | Qt::WindowDoesNotAcceptFocus;
  // Index 0 is taken as the primary display, where the window manager keeps control of the window.
  if (index != 0) flags |= Qt::WindowStaysOnTopHint | Qt::X11BypassWindowManagerHint;
  window->setFlags(flags);
  window->setTitle(QString::fromStdString(output_.name));
  window->setGeometry(geometry);
  showWindow(window, State::running, std::nullopt);
  Logger::output().notice("output " + logText(outputID_) + " on " + logText(screens[index].name));
}

}  // namespace tarvel
