#include "app/QtMainQueue.hpp"

#include <QCoreApplication>
#include <QMetaObject>
#include <QObject>
#include <deque>
#include <memory>
#include <mutex>

#include "runtime/MainQueue.hpp"

namespace tarvel {

namespace {

// Posted work waits here, under a lock of our own, and Qt's event loop carries only the nudge that
// runs it, one nudge per item. Qt's posted-event lists do order a poster's writes before the
// application's thread reads them, but under futex-based locks that ThreadSanitizer can't see; the
// work never travels through them, so the lock that orders it is one ThreadSanitizer checks.
struct Waiting {
  std::mutex lock;
  std::deque<std::function<void()>> work;
  bool open = true;  // the receiver is there; posting under the lock keeps it there meanwhile
};

// Lives on the application's thread, a child of the application: work still waiting when the
// application goes is dropped with it.
class WorkReceiver : public QObject {
  Q_OBJECT

 public:
  WorkReceiver(std::shared_ptr<Waiting> waiting, QObject* parent) : QObject(parent), waiting_(std::move(waiting)) {}

  ~WorkReceiver() override {
    std::deque<std::function<void()>> dropped;  // destroyed after the lock is let go
    std::lock_guard guard(waiting_->lock);
    waiting_->open = false;
    dropped.swap(waiting_->work);
  }

  Q_INVOKABLE void runOne() {
    std::function<void()> next;
    {
      std::lock_guard guard(waiting_->lock);
      if (waiting_->work.empty()) return;
      next = std::move(waiting_->work.front());
      waiting_->work.pop_front();
    }
    next();
  }

 private:
  std::shared_ptr<Waiting> waiting_;
};

}  // namespace

void installQtMainQueue() {
  auto waiting = std::make_shared<Waiting>();
  auto* receiver = new WorkReceiver(waiting, QCoreApplication::instance());
  MainQueue::install([waiting, receiver](std::function<void()> work) {
    // Work posted after the application object is gone has nowhere to run; it is dropped.
    // So is work posted once the receiver went with its application, even if another one came.
    if (!QCoreApplication::instance()) return;
    std::lock_guard guard(waiting->lock);
    if (!waiting->open) return;
    waiting->work.push_back(std::move(work));
    QMetaObject::invokeMethod(receiver, "runOne", Qt::QueuedConnection);
  });
}

}  // namespace tarvel

#include "QtMainQueue.moc"
