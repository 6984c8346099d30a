// CPU time of the window's thread to update the status window when the layout's outputs change: a
// 1080p output, then a layout of many tiny outputs (those past the pixel budget failed, with their
// detail line), then the 1080p output again, as a show's operator saw it. Each step is the view's
// update and the layout and painting Qt does after it, under Qt's offscreen platform. Also one
// refresh of the many cards where every card's text changes (new health).
//   build/bench_status_window [outputs (default 2000)] [rounds (default 3)]
#include <QApplication>
#include <QImage>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "ProcessStats.hpp"
#include "app/QtMainQueue.hpp"
#include "app/StatusView.hpp"
#include "engine/LayoutBudget.hpp"

using namespace tarvel;

namespace {

ScreenOutput output(const std::string& id, int64_t width, int64_t height) {
  ScreenOutput out;
  out.id = id;
  out.name = id;
  out.device.kind = ScreenDevice::Kind::preview;
  out.size = {width, height};
  return out;
}

StatusState oneBig() {
  StatusState state;
  state.layout.outputs.push_back(output("wall", 1920, 1080));
  DisplayHealth health;
  health.host = "stage";
  health.outputs.push_back({"wall", DisplayHealth::Output::State::running, std::nullopt, 60.0});
  state.health = health;
  QImage preview(220, 124, QImage::Format_ARGB32_Premultiplied);
  preview.fill(Qt::darkCyan);
  state.previews["wall"] = preview;
  return state;
}

StatusState manyTiny(int count, double fps) {
  StatusState state;
  DisplayHealth health;
  health.host = "stage";
  for (int i = 0; i < count; ++i) {
    std::string id = "tiny-" + std::to_string(i);
    state.layout.outputs.push_back(output(id, 8, 8));
    // The first few fit the budget and run; the rest are refused with the budget's line.
    if (i < 16)
      health.outputs.push_back({id, DisplayHealth::Output::State::running, std::nullopt, fps});
    else
      health.outputs.push_back({id, DisplayHealth::Output::State::failed, LayoutBudget::outputDetail(), std::nullopt});
  }
  state.health = health;
  return state;
}

// Milliseconds of this thread's CPU for one update and the event processing it leaves.
double timed(StatusView& view, const StatusState& state) {
  const double start = bench::threadCPUSeconds();
  view.setState(state);
  QCoreApplication::processEvents();
  view.viewport()->repaint();
  return (bench::threadCPUSeconds() - start) * 1000;
}

}  // namespace

int main(int argc, char** argv) {
  const int count = argc > 1 ? std::max(1, std::atoi(argv[1])) : 2000;
  const int rounds = argc > 2 ? std::max(1, std::atoi(argv[2])) : 3;
  setenv("QT_QPA_PLATFORM", "offscreen", 1);
  QApplication application(argc, argv);
  installQtMainQueue();

  StatusView view(StatusView::Build{}, StatusView::Actions{}, [] { return 0.0; });
  view.resize(760, 720);
  view.show();
  QCoreApplication::processEvents();

  const StatusState big = oneBig();
  const StatusState many = manyTiny(count, 60), manyAgain = manyTiny(count, 59);
  std::printf("status window, %d outputs, window thread CPU ms\n", count);
  std::printf("%-6s %14s %14s %14s\n", "round", "1 -> N", "N refreshed", "N -> 1");
  for (int round = 1; round <= rounds; ++round) {
    timed(view, big);
    const double toMany = timed(view, many);
    const double refreshed = timed(view, manyAgain);
    const double toOne = timed(view, big);
    std::printf("%-6d %14.1f %14.1f %14.1f\n", round, toMany, refreshed, toOne);
    std::fflush(stdout);
  }
  return 0;
}
