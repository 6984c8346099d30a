// A race of our own that the suppressions must never hide: a thread of ours writes a number, and
// the window's thread writes it again from a slot, with nothing ordering the two. Every stack of
// the window's thread has Qt's event loop below our code, so a suppression that matches any frame
// of a library (`race:libQt6Core.so`) hides this report, and with it every race between the
// window's thread and our other threads. sanitize.sh builds this with ThreadSanitizer and runs it
// under the suppressions before the tests: it must report exactly this one race.
#include <QCoreApplication>
#include <QTimer>
#include <atomic>
#include <thread>

namespace {

int shared = 0;
// Relaxed, so it orders nothing for ThreadSanitizer: it only makes the slot's write come second.
std::atomic<bool> written{false};

}  // namespace

int main(int argc, char** argv) {
  QCoreApplication app(argc, argv);
  std::thread other([] {
    shared = 1;
    written.store(true, std::memory_order_relaxed);
  });
  QTimer::singleShot(0, &app, [] {
    while (!written.load(std::memory_order_relaxed)) std::this_thread::yield();
    shared = 2;
    QCoreApplication::quit();
  });
  const int status = app.exec();
  other.join();
  return shared == 2 ? status : 1;
}
