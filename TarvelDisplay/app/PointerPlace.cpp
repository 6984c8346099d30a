#include "app/PointerPlace.hpp"

#include <QApplication>
#include <QCoreApplication>
#include <QCursor>
#include <QEnterEvent>
#include <QEvent>
#include <QMouseEvent>
#include <QWidget>
#include <QWindow>

namespace tarvel {

PointerPlace& PointerPlace::ofApplication() {
  // A test process may make its application anew: the place goes with the one it was made for.
  static QPointer<PointerPlace> place;
  if (!place) place = new PointerPlace(QCoreApplication::instance());
  return *place;
}

PointerPlace::PointerPlace(QObject* application) : QObject(application) {
  application->installEventFilter(this);
}

std::optional<QPoint> PointerPlace::where() {
  if (!told_) {
    // On X11 a trip to the server, once. Where the pointer then goes, outside the application's
    // windows, matters to none of them; into one, that window is told.
    where_ = QCursor::pos();
    told_ = true;
  }
  return where_;
}

QWidget* PointerPlace::widgetUnder() {
  const std::optional<QPoint> pointer = where();
  if (!pointer) return nullptr;
  // Read from the platform, it names no window yet.
  if (!in_) return QApplication::widgetAt(*pointer);
  for (QWidget* window : QApplication::topLevelWidgets()) {
    if (window->windowHandle() != in_ || !window->isVisible()) continue;
    const QPoint at = window->mapFromGlobal(*pointer);
    if (QWidget* child = window->childAt(at)) return child;
    return window->rect().contains(at) ? window : nullptr;
  }
  return nullptr;
}

void PointerPlace::heard(QWindow* window, QPoint where) {
  where_ = where;
  in_ = window;
  told_ = true;
}

bool PointerPlace::eventFilter(QObject* watched, QEvent* event) {
  // The window system's events reach a window first, then the widget under the pointer; a widget's
  // own enter or leave may be one Qt makes up as widgets come and go, and a test's sent event never
  // reaches a window.
  if (!watched->isWindowType()) return false;
  auto* window = static_cast<QWindow*>(watched);
  switch (event->type()) {
    case QEvent::Enter:
      heard(window, static_cast<QEnterEvent*>(event)->globalPosition().toPoint());
      break;
    case QEvent::MouseMove:
    case QEvent::MouseButtonPress:
    case QEvent::MouseButtonRelease:
    case QEvent::MouseButtonDblClick:
      heard(window, static_cast<QMouseEvent*>(event)->globalPosition().toPoint());
      break;
    case QEvent::Leave:
      // A leave of a window it is no longer in (it went into another of ours first) tells nothing.
      if (!in_ || window == in_) {
        where_.reset();
        in_.clear();
        told_ = true;
      }
      break;
    default:
      break;
  }
  return false;
}

}  // namespace tarvel
