#include "app/PointerAnchor.hpp"

#include <QBoxLayout>
#include <QCoreApplication>
#include <QEvent>
#include <QScrollArea>
#include <QScrollBar>
#include <QSpacerItem>
#include <QWidget>
#include <algorithm>

#include "app/PointerPlace.hpp"

namespace tarvel {

namespace {

bool holds(QLayout* layout, QWidget* widget) {
  for (int i = 0; i < layout->count(); ++i) {
    QLayoutItem* item = layout->itemAt(i);
    if (item->widget() == widget || (item->layout() && holds(item->layout(), widget))) return true;
  }
  return false;
}

QWidget* firstWidget(QLayout* layout) {
  for (int i = 0; i < layout->count(); ++i) {
    QLayoutItem* item = layout->itemAt(i);
    if (item->widget()) return item->widget();
    if (item->layout())
      if (QWidget* widget = firstWidget(item->layout())) return widget;
  }
  return nullptr;
}

}  // namespace

void layOutColumnNow(QScrollArea& area) {
  // Each layout that changed asked for a pass: they run now, inner ones first. The scroll area is
  // asked last for the column's size, which it would otherwise give only after the column ran in
  // its old one.
  QCoreApplication::sendPostedEvents(nullptr, QEvent::LayoutRequest);
  QEvent asked(QEvent::LayoutRequest);
  QCoreApplication::sendEvent(&area, &asked);
}

PointerAnchor::PointerAnchor(QScrollArea& area, QBoxLayout& places, std::shared_ptr<const Clock> clock)
    : area_(area),
      places_(places),
      clock_(std::move(clock)),
      pointerPlace_(PointerPlace::ofApplication()),
      room_(new QSpacerItem(0, 0, QSizePolicy::Minimum, QSizePolicy::Fixed)) {
  // A spacer takes no spacing of the layout around it: the room it holds is exactly its height.
  places_.insertItem(0, room_);
  settling_.setInterval(kSettleEveryMs);
  connect(&settling_, &QTimer::timeout, this, &PointerAnchor::settle);
  area_.installEventFilter(this);
}

PointerAnchor::~PointerAnchor() = default;

bool PointerAnchor::holding() const {
  return roomAbove_ > 0 || columnHeight_ > 0;
}

std::optional<QPoint> PointerAnchor::pointerInArea(std::optional<QPoint> pointer) const {
  if (!pointer || !area_.isVisible() || !area_.underMouse()) return std::nullopt;
  if (!area_.viewport()->rect().contains(area_.viewport()->mapFromGlobal(*pointer))) return std::nullopt;
  return pointer;
}

std::optional<QPoint> PointerAnchor::notePointer() {
  const std::optional<QPoint> pointer = pointerPlace_.where();
  if (lastPointer_ != pointer) {
    lastPointer_ = pointer;
    movedAt_ = clock_->uptime();
  }
  return pointer;
}

int PointerAnchor::placeIndexOf(QWidget* widget) const {
  QWidget* column = area_.widget();
  while (widget && widget->parentWidget() != column) widget = widget->parentWidget();
  if (!widget) return -1;
  for (int i = 0; i < places_.count(); ++i) {
    QLayoutItem* item = places_.itemAt(i);
    if (item->widget() == widget || (item->layout() && holds(item->layout(), widget))) return i;
  }
  return -1;
}

void PointerAnchor::setRoom(int above, int columnHeight, QWidget* before) {
  if (before) {
    places_.removeItem(room_);
    places_.insertItem(std::max(placeIndexOf(before), 0), room_);
  }
  room_->changeSize(0, above, QSizePolicy::Minimum, QSizePolicy::Fixed);
  places_.invalidate();
  area_.widget()->setMinimumHeight(columnHeight);
  roomAbove_ = above;
  columnHeight_ = columnHeight;
}

PointerAnchor::Mark PointerAnchor::before() {
  Mark mark;
  mark.scroll = area_.verticalScrollBar()->value();
  const std::optional<QPoint> seen = notePointer();
  QWidget* column = area_.widget();
  if (const std::optional<QPoint> pointer = pointerInArea(seen)) {
    mark.pointerIn = true;
    mark.pointer = *pointer;
    const QPoint at = column->mapFromGlobal(*pointer);
    QWidget* under = column->childAt(at);
    for (QWidget* widget = under; widget && widget != column; widget = widget->parentWidget())
      mark.anchors.emplace_back(widget, widget->mapTo(column, QPoint(0, 0)).y());
    // Then the rows of the column from the pointer down (the one it is on, when it rests in a margin):
    // when the place under the pointer goes, the next one down takes its spot and stays there. A row
    // of a layout stands for itself by its first widget.
    for (int i = 0; i < places_.count(); ++i) {
      QLayoutItem* item = places_.itemAt(i);
      QWidget* row = item->widget() ? item->widget() : item->layout() ? firstWidget(item->layout()) : nullptr;
      if (row && row->isVisible() && item->geometry().bottom() >= at.y())
        mark.anchors.emplace_back(row, row->mapTo(column, QPoint(0, 0)).y());
    }
  }
  if (holding()) setRoom(0, 0, nullptr);
  return mark;
}

void PointerAnchor::after(const Mark& mark) {
  QScrollBar* scroll = area_.verticalScrollBar();
  QWidget* column = area_.widget();
  // The column changes several times a second, and under load more often than the timer runs: the
  // rest and the longest hold are judged here too, so room whose time is up isn't held again.
  const bool mayHold = !heldAt_ || !holdIsUp(clock_->uptime(), mark.pointerIn);
  QWidget* anchor = nullptr;
  int was = 0;
  for (const auto& [widget, top] : mark.anchors) {
    if (widget && widget->isVisibleTo(column)) {
      anchor = widget;
      was = top;
      break;
    }
  }
  int target = mark.scroll;
  if (anchor) {
    const int moved = anchor->mapTo(column, QPoint(0, 0)).y() - was;
    // A column at its top stays there, so what comes at the top is seen; the guard below keeps a click
    // off whatever that moves under the pointer. What goes above the pointer still leaves its room.
    if (mark.scroll > 0 || moved < 0) target += moved;
    // Room where the column can't scroll for it: above the anchor when the column would have to
    // scroll above its top, or a longer column when past its end.
    int above = 0, columnHeight = 0;
    if (target < 0) {
      above = -target;
      target = 0;
    } else if (target > scroll->maximum()) {
      columnHeight = target + area_.viewport()->height();
      if (!mayHold) target = scroll->maximum();
    }
    if (mayHold && (above > 0 || columnHeight > 0)) {
      setRoom(above, columnHeight, anchor);
      layOutColumnNow(area_);
    }
  }
  if (scroll->value() != target) scroll->setValue(target);
  if (holding()) {
    if (!heldAt_) heldAt_ = clock_->uptime();
    // Started once per hold: a change must not put off the next look.
    if (!settling_.isActive()) settling_.start();
  } else {
    heldAt_.reset();
    settling_.stop();
  }
}

bool PointerAnchor::holdIsUp(double now, bool pointerIn) const {
  const double heldAt = heldAt_.value_or(now);
  return !pointerIn || now - std::max(heldAt, movedAt_) >= kRest || now - heldAt >= kLongestHold;
}

void PointerAnchor::settle() {
  const std::optional<QPoint> pointer = notePointer();
  if (!holding()) {
    heldAt_.reset();
    settling_.stop();
    return;
  }
  if (holdIsUp(clock_->uptime(), pointerInArea(pointer).has_value())) release();
}

void PointerAnchor::release() {
  // What this moves under the pointer takes no press for a moment: the application's ClickGuard sees
  // it move.
  setRoom(0, 0, nullptr);
  layOutColumnNow(area_);
  heldAt_.reset();
  settling_.stop();
}

bool PointerAnchor::eventFilter(QObject* watched, QEvent* event) {
  if (watched == &area_ && event->type() == QEvent::Leave && holding()) release();
  return QObject::eventFilter(watched, event);
}

}  // namespace tarvel
