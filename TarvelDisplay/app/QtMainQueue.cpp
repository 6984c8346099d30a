#include "app/QtMainQueue.hpp"

#include <QCoreApplication>
#include <QEvent>
#include <QObject>

#include "runtime/MainQueue.hpp"

#if defined(__SANITIZE_THREAD__)
#include <sanitizer/tsan_interface.h>
#endif

namespace tarvel {

namespace {

// Qt's posted-event lists order a posting thread's writes before the window's thread reads them,
// but under futex-based locks that ThreadSanitizer can't see. Each work item says so itself: its
// poster releases the event once the work is in it, and the window's thread acquires it before it
// touches the work, so ThreadSanitizer sees the order and still checks everything around it.
void handedOver(void* event) {
#if defined(__SANITIZE_THREAD__)
  __tsan_release(event);
#else
  (void)event;
#endif
}

void takenOver(void* event) {
#if defined(__SANITIZE_THREAD__)
  __tsan_acquire(event);
#else
  (void)event;
#endif
}

class WorkEvent : public QEvent {
 public:
  static Type type() {
    static const auto registered = static_cast<Type>(QEvent::registerEventType());
    return registered;
  }

  explicit WorkEvent(std::function<void()> work) : QEvent(type()), work_(std::move(work)) { handedOver(this); }
  // Qt deletes an event on the receiver's thread, run or not (an event left when the loop ends).
  ~WorkEvent() override { takenOver(this); }

  void run() { work_(); }

 private:
  std::function<void()> work_;
};

// Runs each work event it receives, on the application's thread.
class WorkReceiver : public QObject {
 public:
  using QObject::QObject;
  bool event(QEvent* event) override {
    takenOver(event);  // before even its type is read
    if (event->type() != WorkEvent::type()) return QObject::event(event);
    static_cast<WorkEvent*>(event)->run();
    return true;
  }
};

}  // namespace

void installQtMainQueue() {
  // A child of the application: work still waiting when the application goes is dropped with it.
  auto* receiver = new WorkReceiver(QCoreApplication::instance());
  MainQueue::install([receiver](std::function<void()> work) {
    // Work posted after the application object is gone has nowhere to run; it is dropped.
    if (QCoreApplication::instance()) QCoreApplication::postEvent(receiver, new WorkEvent(std::move(work)));
  });
}

}  // namespace tarvel
