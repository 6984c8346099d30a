// How long the window's thread is away from its event loop in a show of six outputs: the real
// application controller with its engine (a surfaceless GPU of its own, llvmpipe) and the status
// window bound to it, under Qt's offscreen platform, six 1920x1080 preview outputs at 60 fps, each
// a different part of one canvas whose looks a sibling's thread keeps crossfading, so every frame
// and every preview is new. A 10 ms timer on the window's thread notes how late each of its firings
// comes: the time away is what the gaps between firings take beyond the interval (all of it, and
// that in gaps over two intervals). Beside it: the thread's time on a CPU and runnable but waiting
// for one (the kernel's schedstat: a loaded machine's share of the time away that is no work of the
// window's), and where the thread's time handling events went, by event type (1 timers, the
// refresh among them; 77 painting; 76 layout). Run it on a quiet machine and beside busy loops
// (`for i in $(seq 12); do (while :; do :; done) & done`).
//   build/bench_window_previews [seconds (default 60)] [outputs (default 6)]
#include <QApplication>
#include <QElapsedTimer>
#include <QTimer>
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>
#include <string>
#include <thread>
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
constexpr int kFadeSeconds = 4;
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

// The application, timing what the window's thread does with each event it handles (the outermost
// ones), by event type: where the time away goes.
class TimedApplication final : public QApplication {
 public:
  using QApplication::QApplication;
  bool notify(QObject* receiver, QEvent* event) override {
    if (depth_++ > 0 || !measuring) {
      const bool handled = QApplication::notify(receiver, event);
      --depth_;
      return handled;
    }
    QElapsedTimer timer;
    timer.start();
    const int type = event->type();
    const std::string what = receiver->metaObject()->className();
    const bool handled = QApplication::notify(receiver, event);
    --depth_;
    const double ms = double(timer.nsecsElapsed()) / 1e6;
    Spent& spent = spentOn[type];
    spent.totalMs += ms;
    if (ms > spent.longestMs) {
      spent.longestMs = ms;
      spent.longestOn = what;
    }
    return handled;
  }
  struct Spent {
    double totalMs = 0;
    double longestMs = 0;
    std::string longestOn;
  };
  std::map<int, Spent> spentOn;  // by QEvent::Type
  bool measuring = false;

 private:
  int depth_ = 0;
};

// Nanoseconds this thread has spent on the CPU and runnable but waiting for one (the kernel's
// schedstat); zeros when it cannot be read.
std::pair<double, double> threadSchedule() {
  std::ifstream stat("/proc/thread-self/schedstat");
  double onCPU = 0, waiting = 0;
  stat >> onCPU >> waiting;
  return {onCPU, waiting};
}

}  // namespace

int main(int argc, char** argv) {
  const double seconds = argc > 1 ? std::max(5.0, std::atof(argv[1])) : 60;
  const int outputs = argc > 2 ? std::max(1, std::atoi(argv[2])) : 6;
  setenv("QT_QPA_PLATFORM", "offscreen", 1);
  setenv("TARVEL_LOG", "fault", 1);
  TimedApplication application(argc, argv);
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
  // Each look fades in over the time until the next, so every frame, and every preview, is new; a
  // sibling's thread sends them, not the window's.
  std::atomic<bool> sending{true};
  std::thread sibling([engine = app.engine(), &still, &sending] {
    for (int n = 0; sending; ++n) {
      engine->applyLook(
          bench::referenceLook(still, n % 2 ? "First look" : "Second look", n % 2 ? 30 : 90, kFadeSeconds));
      for (int waited = 0; sending && waited < kFadeSeconds * 10; ++waited)
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
  });

  int previewNews = 0;
  QObject::connect(&app, &AppController::previewsChanged, [&previewNews] { ++previewNews; });

  std::vector<double> gaps;  // ms between firings, once measuring
  QElapsedTimer clock;
  clock.start();
  const double warmUp = 3;
  double last = 0, measuringFrom = -1;
  std::pair<double, double> scheduledFrom;
  double fps = 0;
  int rates = 0;
  QTimer tick;
  tick.setTimerType(Qt::PreciseTimer);
  tick.setInterval(kTickMs);
  QObject::connect(&tick, &QTimer::timeout, [&] {
    const double now = double(clock.nsecsElapsed()) / 1e6;
    if (measuringFrom < 0 && now >= warmUp * 1000) {
      measuringFrom = now;
      previewNews = 0;
      application.measuring = true;
      scheduledFrom = threadSchedule();
    } else if (measuringFrom >= 0) {
      gaps.push_back(now - last);
      // The outputs' rates as the window shows them, once a second.
      if (int(now / 1000) != int(last / 1000) && app.health())
        for (const DisplayHealth::Output& output : app.health()->outputs)
          if (output.fps) {
            fps += *output.fps;
            ++rates;
          }
    }
    last = now;
    if (measuringFrom >= 0 && now - measuringFrom >= seconds * 1000) QCoreApplication::quit();
  });
  tick.start();
  QCoreApplication::exec();
  application.measuring = false;
  const auto scheduled = threadSchedule();
  sending = false;
  sibling.join();

  double away = 0, awayInLongGaps = 0;
  int over50 = 0, over100 = 0, over200 = 0;
  for (double gap : gaps) {
    away += std::max(0.0, gap - kTickMs);
    if (gap > 2 * kTickMs) awayInLongGaps += gap - kTickMs;
    over50 += gap > 50;
    over100 += gap > 100;
    over200 += gap > 200;
  }
  const double measured = (last - measuringFrom) / 1000;
  std::printf("window in a show of %d outputs (%dx%d at 60 fps, crossfading), %.0f s measured\n", outputs, kWidth,
              kHeight, measured);
  std::printf(
      "  away %.2f s a minute (%.2f s in gaps over %d ms); gaps ms: median %.1f, p99 %.1f, worst %.1f; over 50 ms "
      "%d, over 100 ms %d, over 200 ms %d\n",
      away / 1000 / measured * 60, awayInLongGaps / 1000 / measured * 60, 2 * kTickMs, percentile(gaps, 0.5),
      percentile(gaps, 0.99), gaps.empty() ? 0.0 : *std::max_element(gaps.begin(), gaps.end()), over50, over100,
      over200);
  std::printf("  previews shown anew %.1f times a second; outputs sending %.1f fps each\n", previewNews / measured,
              rates ? fps / rates : 0.0);
  std::printf("  the window's thread on a CPU %.2f s a minute, runnable but waiting for a CPU %.2f s a minute\n",
              (scheduled.first - scheduledFrom.first) / 1e9 / measured * 60,
              (scheduled.second - scheduledFrom.second) / 1e9 / measured * 60);
  std::vector<std::pair<double, int>> busiest;
  for (const auto& [type, spent] : application.spentOn) busiest.emplace_back(spent.totalMs, type);
  std::sort(busiest.rbegin(), busiest.rend());
  std::printf("  the window's thread handling events, ms a minute (longest one, on):");
  for (size_t i = 0; i < std::min<size_t>(busiest.size(), 4); ++i) {
    const TimedApplication::Spent& spent = application.spentOn[busiest[i].second];
    std::printf(" type %d %.0f (%.1f, %s);", busiest[i].second, spent.totalMs / measured * 60, spent.longestMs,
                spent.longestOn.c_str());
  }
  std::printf("\n");
  delete view;
  return 0;
}
