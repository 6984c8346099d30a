#include "app/QtMainQueue.hpp"

#include <QCoreApplication>
#include <QMetaObject>

#include "runtime/MainQueue.hpp"

namespace tarvel {

void installQtMainQueue() {
  MainQueue::install([](std::function<void()> work) {
    // Work posted after the application object is gone has nowhere to run; it is dropped.
    if (auto* app = QCoreApplication::instance()) QMetaObject::invokeMethod(app, std::move(work), Qt::QueuedConnection);
  });
}

}  // namespace tarvel
