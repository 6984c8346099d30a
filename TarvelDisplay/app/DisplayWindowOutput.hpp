// The sink of an output whose device is a display attached to this computer: a frameless, black
// window that covers the display the layout names and takes no input, showing the output's frames
// stretched over the whole display. A display that is not there is the `missing` state with a
// sentence listing the displays that are; the sink follows displays as they come, go, move and
// change size, and opens its window by itself when the display appears.
//
// On the primary display the window is an ordinary one; on any other it stays above everything
// (and outside the window manager), as a screen saver would.
//
// Thread rules: those of OutputWindowSink; `screens_` and `watch_` are main-thread only.
#pragma once

#include <memory>

#include "app/OutputWindowSink.hpp"
#include "app/ScreenDirectory.hpp"

namespace tarvel {

class DisplayWindowOutput final : public OutputWindowSink {
 public:
  DisplayWindowOutput(const ScreenOutput& output, GPU& gpu, RenderPoster toRender,
                      std::shared_ptr<ScreenDirectory> screens);

  static std::shared_ptr<DisplayWindowOutput> make(const ScreenOutput& output, GPU& gpu, RenderPoster toRender,
                                                   std::shared_ptr<ScreenDirectory> screens) {
    return std::make_shared<DisplayWindowOutput>(output, gpu, std::move(toRender), std::move(screens));
  }

  // The missing-display sentence for the wanted name and the displays here.
  static std::string missingDetail(const std::string& wanted, const std::vector<DisplayScreen>& screens);
  // In place of the list when there is no display at all.
  static constexpr const char* kNoDisplays = "This computer has no display now.";

 private:
  void opening() override;
  void stopping() override;
  void open();

  const std::shared_ptr<ScreenDirectory> screens_;
  std::shared_ptr<void> watch_;  // main thread
};

}  // namespace tarvel
