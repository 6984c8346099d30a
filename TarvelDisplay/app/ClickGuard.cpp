#include "app/ClickGuard.hpp"

#include <QApplication>
#include <QEnterEvent>
#include <QEvent>
#include <QMouseEvent>
#include <QToolTip>
#include <QWidget>
#include <cmath>
#include <cstdint>
#include <limits>
#include <utility>

#include "app/PointerPlace.hpp"

namespace tarvel {

namespace {

QRect screenBox(const QWidget* widget) {
  return QRect(widget->mapToGlobal(QPoint(0, 0)), widget->size());
}

// Hides the tooltip on show now: QToolTip::hideText() alone lets it linger a moment.
void hideTipNow() {
  QToolTip::hideText();
  for (QWidget* window : QApplication::topLevelWidgets())
    if (window->isVisible() && window->inherits("QTipLabel")) window->hide();
}

}  // namespace

bool ClickGuard::Seen::operator==(const Seen& other) const {
  return widget == other.widget && name == other.name && accessibleName == other.accessibleName &&
         enabled == other.enabled && box == other.box;
}

ClickGuard::ClickGuard(std::shared_ptr<const Clock> clock, QObject* parent)
    : QObject(parent),
      clock_(std::move(clock)),
      pointerPlace_(PointerPlace::ofApplication()),
      since_(-std::numeric_limits<double>::infinity()) {
  // Presses reach the control under the pointer first; only the application sees them before it.
  QCoreApplication::instance()->installEventFilter(this);
}

ClickGuard::~ClickGuard() {
  QCoreApplication::instance()->removeEventFilter(this);
}

void ClickGuard::watch(QWidget* root) {
  std::erase_if(roots_, [](const QPointer<QWidget>& watched) { return !watched; });
  roots_.emplace_back(root);
}

bool ClickGuard::watches(const QWidget* widget) const {
  for (const QPointer<QWidget>& root : roots_)
    if (root && (root == widget || root->isAncestorOf(widget))) return true;
  return false;
}

ClickGuard::Seen ClickGuard::seenOf(QWidget* widget) const {
  Seen seen;
  if (!widget || !watches(widget)) return seen;
  seen.widget = widget;
  seen.name = widget->objectName();
  seen.accessibleName = widget->accessibleName();
  seen.enabled = widget->isEnabled();
  seen.box = screenBox(widget);
  return seen;
}

void ClickGuard::look(QPoint pointer) {
  // On X11 finding the window on top there is a trip to the server; at the operator's own events.
  look(pointer, QApplication::widgetAt(pointer));
}

void ClickGuard::look(std::optional<QPoint> pointer, QWidget* under) {
  Seen seen = seenOf(pointer ? under : nullptr);
  hideTipIfMoved(seen);
  // A pixel or two is the same place: a press's position is rounded differently from the pointer's
  // on a scaled screen.
  const bool moved =
      !pointer_ || !pointer || (*pointer_ - *pointer).manhattanLength() > kSamePlacePixels || operatorActed_;
  pointer_ = pointer;
  operatorActed_ = false;
  const std::optional<double> changedAt = std::exchange(changedAt_, std::nullopt);
  if (seen == under_) return;
  // Under a pointer that stayed, it came with a change of the window: at the latest change heard of,
  // or now when none was (a change that sends no event, seen only now). What the pointer moved onto,
  // the operator chose.
  since_ = moved ? -std::numeric_limits<double>::infinity() : changedAt.value_or(clock_->uptime());
  under_ = std::move(seen);
}

void ClickGuard::lookSoon() {
  if (lookPending_) return;
  lookPending_ = true;
  QMetaObject::invokeMethod(
      this,
      [this] {
        lookPending_ = false;
        look(pointerPlace_.where(), pointerPlace_.widgetUnder());
      },
      Qt::QueuedConnection);
}

double ClickGuard::madeAt(const QInputEvent& event) const {
  const double handledAt = clock_->uptime();
  // Qt stamps what it makes up itself with 0.
  if (event.timestamp() == 0) return handledAt;
  // Compared in 32 bits, the difference holds across the stamp's wrap.
  const auto handledMs = static_cast<std::uint32_t>(std::llround(handledAt * 1000));
  const auto waitedMs = static_cast<std::int32_t>(handledMs - static_cast<std::uint32_t>(event.timestamp()));
  if (waitedMs < 0 || waitedMs > kLongestPressWaitSeconds * 1000) return handledAt;
  return handledAt - waitedMs / 1000.0;
}

void ClickGuard::noteTip(QWidget* widget) {
  // The tooltip is the first one up from the widget under the pointer.
  while (widget && widget->toolTip().isEmpty()) widget = widget->parentWidget();
  tipFor_ = widget;
  if (widget) tipBox_ = screenBox(widget);
}

void ClickGuard::hideTipIfMoved(const Seen& seen) {
  if (!tipFor_ || !QToolTip::isVisible()) return;
  const bool stillThere = tipFor_->isVisible() && screenBox(tipFor_) == tipBox_ && seen.widget &&
                          (seen.widget == tipFor_ || tipFor_->isAncestorOf(seen.widget));
  if (stillThere) return;
  tipFor_.clear();
  hideTipNow();
}

bool ClickGuard::eventFilter(QObject* watched, QEvent* event) {
  switch (event->type()) {
    case QEvent::Show:
    case QEvent::Hide:
    case QEvent::Move:
    case QEvent::Resize:
    case QEvent::EnabledChange:
    case QEvent::ParentChange:
    case QEvent::ZOrderChange:
      // Any widget: what changes in another window may uncover or cover one of ours.
      if (watched->isWidgetType()) {
        changedAt_ = clock_->uptime();
        lookSoon();
      }
      break;
    case QEvent::Wheel:
    case QEvent::KeyPress:
      // What the operator scrolls or tabs under the pointer is theirs.
      operatorActed_ = true;
      lookSoon();
      break;
    case QEvent::Leave:
      // Where the pointer went, perhaps out of every window: it may come back to the same place.
      if (watched->isWidgetType()) lookSoon();
      break;
    case QEvent::Enter:
      if (watched->isWidgetType()) look(static_cast<QEnterEvent*>(event)->globalPosition().toPoint());
      break;
    case QEvent::MouseMove:
      if (watched->isWidgetType()) look(static_cast<QMouseEvent*>(event)->globalPosition().toPoint());
      break;
    case QEvent::ToolTip:
      if (auto* widget = qobject_cast<QWidget*>(watched); widget && watches(widget)) noteTip(widget);
      break;
    case QEvent::MouseButtonPress:
    case QEvent::MouseButtonDblClick: {
      auto* widget = qobject_cast<QWidget*>(watched);
      if (!widget || !watches(widget)) break;
      look(static_cast<QMouseEvent*>(event)->globalPosition().toPoint());
      // A press Qt hands elsewhere (a widget that grabbed the mouse) is not the one under the pointer.
      if (!under_.widget || (widget != under_.widget && !widget->isAncestorOf(under_.widget))) break;
      if (madeAt(*static_cast<QMouseEvent*>(event)) - since_ >= kGuardSeconds) break;
      swallowRelease_ = widget;
      return true;
    }
    case QEvent::MouseButtonRelease:
      if (swallowRelease_ && watched == swallowRelease_.data()) {
        swallowRelease_.clear();
        return true;
      }
      break;
    default:
      break;
  }
  return QObject::eventFilter(watched, event);
}

}  // namespace tarvel
