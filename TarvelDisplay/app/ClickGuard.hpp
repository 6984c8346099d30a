// Refuses a press on a control that came under the pointer a moment before: the operator aimed at
// what was there, not at what a change of the window put there (a browser's delay on a button that
// just appeared). It is judged when the press arrives, on the widget Qt hands the press to then,
// however and whenever that widget came there: appeared, moved, changed whom it acts for (its
// accessible name), became enabled, or showed in a window that opened over the pointer.
//
// A press is timed by the moment it was made, its own stamp, not by when the window's thread gets to
// it: a press made as a new control was painted may wait in the queue while the thread is busy, and is
// still one the operator aimed at what was there before. Under X11 the stamp is the server's
// milliseconds on the same monotonic clock as the application's uptime, in 32 bits that wrap (as Qt
// itself times double clicks). A stamp not on that clock (none, from Qt or a test; one ahead of the
// clock; one further back than a press waits, from a remote server) times the press when it is handled.
//
// The guard keeps what stood under the pointer at its last look, and since when: the control, its
// name, its accessible name, whether it took presses, and its box on the screen. It looks again soon
// after any widget changes (shows, hides, moves, resizes, is enabled or disabled), where the windows'
// own events last told the pointer is (PointerPlace); and when the pointer moves, and at each press.
// When what is under a pointer that stayed where it was differs from what it saw, it came there by a
// change of the window: since the latest change it heard of, which is no earlier than the change that
// put it there. What the operator moves the pointer onto, or scrolls or
// types under it, is theirs: taken at once.
//
// A tooltip goes when its control moves away or changes under the pointer, as desktop tooltips do,
// rather than stay over whatever came in its place.
//
// Thread rules: main thread only, like the widgets. One guard filters the application's events; it
// judges only presses on the widgets of the roots it watches.
#pragma once

#include <QObject>
#include <QPoint>
#include <QPointer>
#include <QRect>
#include <QString>
#include <memory>
#include <optional>
#include <vector>

#include "runtime/Clock.hpp"

class QInputEvent;
class QWidget;

namespace tarvel {

class PointerPlace;

class ClickGuard : public QObject {
  Q_OBJECT

 public:
  static constexpr double kGuardSeconds = 0.5;  // a control that came under the pointer takes no press this long
  static constexpr int kSamePlacePixels = 2;    // a pointer that moved no further stayed where it was
  // The longest a stamped press is taken to have waited for the window's thread; a stamp further back
  // is on another clock. Well past the thread's longest stalls under load (under 2 s).
  static constexpr double kLongestPressWaitSeconds = 10;

  // `clock`'s uptime() times the guard; a press's stamp is read on it.
  explicit ClickGuard(std::shared_ptr<const Clock> clock, QObject* parent = nullptr);
  ~ClickGuard() override;

  // Judges presses on `root` and the widgets inside it (in its window), for as long as it lives.
  void watch(QWidget* root);

 protected:
  bool eventFilter(QObject* watched, QEvent* event) override;

 private:
  // What stands under the pointer, as far as a press goes.
  struct Seen {
    QPointer<QWidget> widget;
    QString name, accessibleName;
    bool enabled = false;
    QRect box;  // on the screen
    bool operator==(const Seen& other) const;
  };

  bool watches(const QWidget* widget) const;
  Seen seenOf(QWidget* widget) const;
  // Looks at what is under `pointer` (on the screen) now, and notes since when it is there.
  void look(QPoint pointer);
  // The same, with the widget under the pointer found already (none outside the application's windows).
  void look(std::optional<QPoint> pointer, QWidget* under);
  // Looks once Qt's current events are done, where the pointer is then.
  void lookSoon();
  // When `event` was made, on the clock's uptime.
  double madeAt(const QInputEvent& event) const;
  void noteTip(QWidget* widget);
  void hideTipIfMoved(const Seen& seen);

  std::shared_ptr<const Clock> clock_;
  PointerPlace& pointerPlace_;
  std::vector<QPointer<QWidget>> roots_;
  std::optional<QPoint> pointer_;    // where it was at the last look (none: outside the windows)
  Seen under_;                       // what was under it then
  double since_;                     // when that came under it
  std::optional<double> changedAt_;  // the latest change of a widget since the last look
  bool operatorActed_ = false;       // a wheel turned or a key typed since the last look
  bool lookPending_ = false;
  QPointer<QWidget> swallowRelease_;  // a press it didn't let through, whose release it takes too
  QPointer<QWidget> tipFor_;          // the control whose tooltip shows, and its box then
  QRect tipBox_;
};

}  // namespace tarvel
