// Races of our own that the suppressions must never hide, one under each library whose threads or
// event loops run our code: a thread of ours writes a number, and then code of ours that a library
// calls writes it again, with nothing ordering the two.
//   timerShared  a slot of a timer, under Qt's event loop (QtCore, and QApplication's notify in
//                QtWidgets, and the platform's event dispatcher in QtGui, below it)
//   paintShared  a widget's paint handler, under QtWidgets' QWidget::event
//   exposeShared a window's expose handler, under QtGui's QWindow::event
//   pulseShared  a callback on PulseAudio's threaded main loop, under libpulse's dispatch
// A suppression that matches any frame of these libraries (`race:libQt6Widgets.so`) hides the race
// under it, and with it every race between our code on that thread and our other threads.
// sanitize.sh builds this with ThreadSanitizer and runs it under the suppressions before the tests:
// each of the four must be reported once. The main loop needs no sound server; Qt runs offscreen.
#include <pulse/thread-mainloop.h>

#include <QApplication>
#include <QTimer>
#include <QWidget>
#include <QWindow>
#include <atomic>
#include <thread>

namespace {

int timerShared = 0;
int paintShared = 0;
int exposeShared = 0;
int pulseShared = 0;
// Relaxed, so they order nothing for ThreadSanitizer: they only make the library's write come second.
std::atomic<bool> timerWritten{false};
std::atomic<bool> paintWritten{false};
std::atomic<bool> exposeWritten{false};
std::atomic<bool> pulseWritten{false};
std::atomic<bool> pulseWaiting{false};
// The handlers on the window's thread that have written; the application quits after the last.
int handled = 0;

void waitFor(const std::atomic<bool>& written) {
  while (!written.load(std::memory_order_relaxed)) std::this_thread::yield();
}

class PaintingWidget : public QWidget {
 protected:
  void paintEvent(QPaintEvent*) override {
    if (painted_) return;
    painted_ = true;
    waitFor(paintWritten);
    paintShared = 2;
    if (++handled == 2) QTimer::singleShot(0, qApp, [] { QCoreApplication::quit(); });
  }

 private:
  bool painted_ = false;
};

class ExposedWindow : public QWindow {
 protected:
  void exposeEvent(QExposeEvent*) override {
    if (exposed_) return;
    exposed_ = true;
    waitFor(exposeWritten);
    exposeShared = 2;
    if (++handled == 2) QTimer::singleShot(0, qApp, [] { QCoreApplication::quit(); });
  }

 private:
  bool exposed_ = false;
};

struct PulseCall {
  pa_threaded_mainloop* loop = nullptr;
  bool done = false;
};

void pulseCallback(pa_mainloop_api* api, pa_defer_event* event, void* data) {
  auto* call = static_cast<PulseCall*>(data);
  api->defer_enable(event, 0);
  pulseWaiting.store(true, std::memory_order_relaxed);
  waitFor(pulseWritten);
  pulseShared = 2;
  call->done = true;
  pa_threaded_mainloop_signal(call->loop, 0);
}

}  // namespace

int main(int argc, char** argv) {
  // PulseAudio: the callback is queued, and waits on the loop's thread, before our thread starts.
  PulseCall call;
  call.loop = pa_threaded_mainloop_new();
  pa_threaded_mainloop_start(call.loop);
  pa_threaded_mainloop_lock(call.loop);
  pa_mainloop_api* api = pa_threaded_mainloop_get_api(call.loop);
  pa_defer_event* event = api->defer_new(api, pulseCallback, &call);
  pa_threaded_mainloop_unlock(call.loop);

  qputenv("QT_QPA_PLATFORM", "offscreen");
  QApplication app(argc, argv);
  PaintingWidget widget;
  widget.resize(64, 64);
  ExposedWindow window;
  window.resize(64, 64);
  QTimer::singleShot(0, &app, [&widget, &window] {
    waitFor(timerWritten);
    timerShared = 2;
    widget.show();
    window.show();
  });

  // Our thread must write before the main thread takes the loop's lock again (after the join),
  // which would order the two writes.
  waitFor(pulseWaiting);
  std::thread other([] {
    timerShared = 1;
    timerWritten.store(true, std::memory_order_relaxed);
    paintShared = 1;
    paintWritten.store(true, std::memory_order_relaxed);
    exposeShared = 1;
    exposeWritten.store(true, std::memory_order_relaxed);
    pulseShared = 1;
    pulseWritten.store(true, std::memory_order_relaxed);
  });
  const int status = app.exec();
  other.join();

  pa_threaded_mainloop_lock(call.loop);
  while (!call.done) pa_threaded_mainloop_wait(call.loop);
  api->defer_free(event);
  pa_threaded_mainloop_unlock(call.loop);
  pa_threaded_mainloop_stop(call.loop);
  pa_threaded_mainloop_free(call.loop);
  return timerShared == 2 && paintShared == 2 && exposeShared == 2 && pulseShared == 2 ? status : 1;
}
