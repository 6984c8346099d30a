// The displays attached to this computer, as the output windows see them: each display's name,
// its frame and usable frame in desktop pixels (origin top left, y downwards), in the system's
// order (the primary display first), and a watch that fires whenever a display comes, goes, moves
// or changes size.
//
// A display's name is its model name when the monitor gives one (EDID), else its connector name
// ("HDMI-1"); layouts name displays by it and the missing-display sentence lists it.
//
// Thread rules: main thread only. The Qt directory lists screens only under Qt's X11 platform,
// since output windows can be drawn only there; under the offscreen platform there are none.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace tarvel {

struct DesktopRect {
  int x = 0, y = 0, width = 0, height = 0;
  int right() const { return x + width; }
  int bottom() const { return y + height; }
  bool operator==(const DesktopRect&) const = default;
};

struct DisplayScreen {
  std::string name;
  DesktopRect frame;
  DesktopRect visibleFrame;  // without panels and docks
};

class ScreenDirectory {
 public:
  virtual ~ScreenDirectory() = default;
  // The displays now, primary first.
  virtual std::vector<DisplayScreen> screens() = 0;
  // Calls `changed` after every change of the displays until the returned token is released.
  virtual std::shared_ptr<void> watch(std::function<void()> changed) = 0;

  // The process's directory over Qt's screens (needs the QGuiApplication).
  static std::shared_ptr<ScreenDirectory> qt();
};

// A directory whose displays a test sets; notify() fires the watches.
class FixedScreenDirectory final : public ScreenDirectory {
 public:
  std::vector<DisplayScreen> list;

  std::vector<DisplayScreen> screens() override { return list; }
  std::shared_ptr<void> watch(std::function<void()> changed) override;
  void notify();

 private:
  std::vector<std::weak_ptr<std::function<void()>>> watches_;
};

}  // namespace tarvel
