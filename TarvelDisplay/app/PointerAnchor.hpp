// Keeps what is under the pointer in place while a scroll area's column changes. A card or line that
// comes or goes above the resting pointer scrolls the column by as much (a browser's scroll
// anchoring, on the widget under the pointer), so the control under it stays put. Where the column
// can't scroll for it (a card gone from the top of a column scrolled to its top, a line come where the
// column has nothing left to scroll) the room is held instead: blank room where the card was, or a
// column kept long enough to scroll. Held room goes once the pointer leaves the area or has rested
// kRest seconds since the room was held, and never later than kLongestHold seconds; then what it held
// moves. Both times are judged at each change as well as on the timer, so a column that changes
// faster than the timer runs still lets its room go.
// A column at its top is not scrolled for what comes above the pointer (as a browser doesn't anchor
// a scroller at offset zero): it stays at its top, so a card that comes there is seen. What that
// moves under the pointer takes no press for a moment (ClickGuard, judged at the press).
//
// With the pointer outside the area, a change keeps the scroll position. Where the pointer is comes
// from the windows' own events (PointerPlace), not from a trip to the X server at each change.
//
// Thread rules: main thread only, like the widgets.
#pragma once

#include <QObject>
#include <QPoint>
#include <QPointer>
#include <QRect>
#include <QTimer>
#include <functional>
#include <memory>
#include <optional>
#include <utility>
#include <vector>

#include "runtime/Clock.hpp"

class QBoxLayout;
class QScrollArea;
class QSpacerItem;
class QWidget;

namespace tarvel {

class PointerPlace;

// Lays out what changed in the area's column now, inner layouts first, then gives the column its
// new height: before anything paints or takes a click.
void layOutColumnNow(QScrollArea& area);

class PointerAnchor : public QObject {
  Q_OBJECT

 public:
  static constexpr double kRest = 2;          // seconds the pointer rests before held room goes
  static constexpr double kLongestHold = 10;  // seconds, at most, that room is held
  static constexpr int kSettleEveryMs = 100;  // how often held room is looked at between changes

  // `places`: the layout of the area's column, where held room stands. `clock`: its uptime() times
  // the rest and the hold.
  PointerAnchor(QScrollArea& area, QBoxLayout& places, std::shared_ptr<const Clock> clock);
  ~PointerAnchor() override;

  // Where things stood before a change.
  struct Mark {
    int scroll = 0;
    bool pointerIn = false;
    QPoint pointer;  // global
    // What should stay put, the first that is still shown after the change: the widget under the
    // pointer and its parents, then the places below the pointer; each with its top in the column.
    std::vector<std::pair<QPointer<QWidget>, int>> anchors;
  };
  // Before a change, while the column's layouts are held: marks what is under the pointer, and
  // lets held room go (after() holds it again where the change still needs it).
  Mark before();
  // Once the changed column is laid out: scrolls, or holds room, so the marked widget stands where
  // it stood.
  void after(const Mark& mark);
  // Lets held room go once its time is up or the pointer left (the timer calls it while room is held).
  void settle();
  bool holding() const;

 protected:
  bool eventFilter(QObject* watched, QEvent* event) override;

 private:
  // `pointer` (on the screen) when it is over the area's viewport.
  std::optional<QPoint> pointerInArea(std::optional<QPoint> pointer) const;
  // Reads where the pointer is (none outside the application's windows) and notes when it last moved.
  std::optional<QPoint> notePointer();
  int placeIndexOf(QWidget* widget) const;
  // Whether held room's time is up at `now`: the pointer is away, has rested kRest seconds since the
  // room was held, or the room was held kLongestHold seconds ago.
  bool holdIsUp(double now, bool pointerIn) const;
  // Holds `above` pixels of room right above the place of `before` (where it stood, when null), and
  // a column at least `columnHeight` high.
  void setRoom(int above, int columnHeight, QWidget* before);
  void release();

  QScrollArea& area_;
  QBoxLayout& places_;
  std::shared_ptr<const Clock> clock_;
  PointerPlace& pointerPlace_;
  QSpacerItem* room_;  // owned by places_
  int roomAbove_ = 0;
  int columnHeight_ = 0;  // the column's least height while room below is held
  std::optional<double> heldAt_;
  std::optional<QPoint> lastPointer_;
  double movedAt_ = 0;
  QTimer settling_;
};

}  // namespace tarvel
