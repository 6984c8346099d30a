// How long the window's thread is away from its event loop in a show of six outputs: the real
// application controller with its engine (a surfaceless GPU of its own, llvmpipe) and the status
// window bound to it, under Qt's offscreen platform, six 1920x1080 preview outputs at 60 fps, each
// a different part of one canvas whose looks crossfade throughout, so every frame and every preview
// is new. A 10 ms timer on the window's thread notes how late each of its firings comes: the time
// away is what the gaps between firings take beyond the interval. Run it on a quiet machine and
// beside busy loops (`for i in $(seq 12); do (while :; do :; done) & done`).
//   build/bench_window_previews [seconds (default 60)] [outputs (default 6)]
#include <QApplication>
#include <QElapsedTimer>
#include <QTimer>
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "ReferenceScene.hpp"
#include "app/AppController.hpp"
#include "app/AppFixture.hpp"
#include "app/QtMainQueue.hpp"
#include "app/StatusView.hpp"
#include "model/AppFolders.hpp"

using namespace tarvel;

namespace {

constexpr int kTickMs = 10;
constexpr int kWidth = 1920, kHeight = 1080;

// The reference canvas, and `count` outputs each showing a different half of it.
ScreenLayout showLayout(int count) {
  ScreenLayout layout = bench::referenceLayout(kWidth, kHeight);
  layout.outputs.clear();
  for (int i = 0; i < count; ++i) {
    ScreenOutput output;
    output.id = output.name = "out" + std::to_string(i + 1);
    output.device = {ScreenDevice::Kind::preview, std::nullopt, std::nullopt};
    output.size = {kWidth, kHeight};
    output.frameRate = 60;
    const double x = (i % 3) * kWidth / 4.0, y = (i / 3) * kHeight / 2.0;
    output.slices = {ScreenSlice{"main", ScreenRect{x, y, kWidth / 2.0, kHeight / 2.0}, std::nullopt, ScreenFit::fill}};
    output.enabled = true;
    layout.outputs.push_back(output);
  }
  return layout;
}

double percentile(std::vector<double> values, double share) {
  if (values.empty()) return 0;
  std::sort(values.begin(), values.end());
  return values[std::min(values.size() - 1, size_t(share * double(values.size() - 1) + 0.5))];
}

}  // namespace

int main(int argc, char** argv) {
  const double seconds = argc > 1 ? std::max(5.0, std::atof(argv[1])) : 60;
  const int outputs = argc > 2 ? std::max(1, std::atoi(argv[2])) : 6;
  setenv("QT_QPA_PLATFORM", "offscreen", 1);
  setenv("TARVEL_LOG", "fault", 1);
  QApplication application(argc, argv);
  installQtMainQueue();
  apptest::AppFolders folders;

  // Written before the engine is made, so its media store finds the still.
  const std::string still = bench::storeStill(appMediaFolder(), kWidth, kHeight, 3);
  AppController app(apptest::controllerSetup());
  if (!app.engine() || still.empty()) {
    std::fprintf(stderr, "no engine or no still\n");
    return 1;
  }
  StatusView* view = makeStatusView(app);
  view->resize(760, 900);
  view->show();
  app.engine()->applyLayout(showLayout(outputs));
  app.engine()->applyLook(bench::referenceLook(still, "First look", 30, 0));
  // A fade far longer than the run keeps the crossfade, and so every frame, moving.
  app.engine()->applyLook(bench::referenceLook(still, "Second look", 90, 3600));

  int previewNews = 0;
  QObject::connect(&app, &AppController::previewsChanged, [&previewNews] { ++previewNews; });

  std::vector<double> gaps;  // ms between firings, once measuring
  QElapsedTimer clock;
  clock.start();
  const double warmUp = 3;
  double last = 0, measuringFrom = -1;
  QTimer tick;
  tick.setTimerType(Qt::PreciseTimer);
  tick.setInterval(kTickMs);
  QObject::connect(&tick, &QTimer::timeout, [&] {
    const double now = double(clock.nsecsElapsed()) / 1e6;
    if (measuringFrom < 0 && now >= warmUp * 1000) {
      measuringFrom = now;
      previewNews = 0;
    } else if (measuringFrom >= 0) {
      gaps.push_back(now - last);
    }
    last = now;
    if (measuringFrom >= 0 && now - measuringFrom >= seconds * 1000) QCoreApplication::quit();
  });
  tick.start();
  QCoreApplication::exec();

  double away = 0;
  int over50 = 0, over100 = 0, over200 = 0;
  for (double gap : gaps) {
    away += std::max(0.0, gap - kTickMs);
    over50 += gap > 50;
    over100 += gap > 100;
    over200 += gap > 200;
  }
  const double measured = (last - measuringFrom) / 1000;
  double fps = 0;
  int running = 0;
  if (app.health())
    for (const DisplayHealth::Output& output : app.health()->outputs)
      if (output.fps) {
        fps += *output.fps;
        ++running;
      }
  std::printf("window in a show of %d outputs (%dx%d at 60 fps, crossfading), %.0f s measured\n", outputs, kWidth,
              kHeight, measured);
  std::printf(
      "  away %.2f s a minute; gaps ms: median %.1f, p99 %.1f, worst %.1f; over 50 ms %d, over 100 ms %d, "
      "over 200 ms %d\n",
      away / 1000 / measured * 60, percentile(gaps, 0.5), percentile(gaps, 0.99),
      gaps.empty() ? 0.0 : *std::max_element(gaps.begin(), gaps.end()), over50, over100, over200);
  std::printf("  previews shown anew %.1f times a second; outputs sending %.1f fps each\n", previewNews / measured,
              running ? fps / running : 0.0);
  delete view;
  return 0;
}
