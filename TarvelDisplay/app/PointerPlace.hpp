// Where the pointer is on the screen, as the application's own windows were told by their pointer
// events: the latest move, press, release or enter a window of the application had, and none once
// it left the window it was in; and so which window it is in. Reading it costs nothing, where
// QCursor::pos() and QApplication::widgetAt() are trips to the X server each time; the window reads
// the pointer at every change of its column and every look of the click guard. The platform is asked
// only before any event has told where the pointer is (at start), once: from then on every crossing
// into or out of a window of the application is an event.
//
// Thread rules: main thread only, like the widgets. One for the application, made at its first use;
// it filters the application's events for as long as the application lives.
#pragma once

#include <QObject>
#include <QPoint>
#include <QPointer>
#include <optional>

class QWidget;
class QWindow;

namespace tarvel {

class PointerPlace : public QObject {
  Q_OBJECT

 public:
  // The application's, made (and filtering its events) on the first call.
  static PointerPlace& ofApplication();

  // Where the pointer is on the screen; none while it is outside the application's windows.
  std::optional<QPoint> where();
  // The widget under the pointer, in the window its events came to (the one on top there), as
  // QApplication::widgetAt() finds it without asking the X server which window is on top; none while
  // it is outside the application's windows.
  QWidget* widgetUnder();

 protected:
  bool eventFilter(QObject* watched, QEvent* event) override;

 private:
  explicit PointerPlace(QObject* application);
  void heard(QWindow* window, QPoint where);

  bool told_ = false;  // some event (or, at start, the platform) told where the pointer is
  std::optional<QPoint> where_;
  QPointer<QWindow> in_;  // the window it was in, whose leave takes it out
};

}  // namespace tarvel
