// What the status window's tests share: finding shown texts and their pixels in grabs, the pointer's
// clicks and wheel as the platform gives them, the rows of askers and their whole list, a few states,
// and a view whose actions are counted.
//
// Thread rules: the main thread, like the widgets.
#pragma once

#include <QtTest/qtestspontaneevent.h>
#include <gtest/gtest.h>

#include <QApplication>
#include <QCursor>
#include <QImage>
#include <QLabel>
#include <QMessageBox>
#include <QMouseEvent>
#include <QPushButton>
#include <QWheelEvent>
#include <algorithm>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "QtFixture.hpp"
#include "app/ClickGuard.hpp"
#include "app/PointerPlace.hpp"
#include "app/StatusView.hpp"
#include "model/Json.hpp"

namespace tarvel::statustest {

// Every label text under `widget` that is shown, in order.
inline std::vector<std::string> shownTexts(QWidget* widget) {
  std::vector<std::string> texts;
  for (QLabel* label : widget->findChildren<QLabel*>())
    if (label->isVisibleTo(widget) && !label->text().isEmpty()) texts.push_back(label->text().toStdString());
  return texts;
}

inline bool shows(QWidget* widget, const std::string& text) {
  auto texts = shownTexts(widget);
  return std::find(texts.begin(), texts.end(), text) != texts.end();
}

inline QLabel* labelWith(QWidget* widget, const std::string& text) {
  for (QLabel* label : widget->findChildren<QLabel*>())
    if (label->text().toStdString() == text) return label;
  return nullptr;
}

// Whether some pixel of `image` inside `box` is within `tolerance` per channel of `color`.
inline bool hasColorNear(const QImage& image, const QRect& box, const QColor& color, int tolerance) {
  for (int y = std::max(0, box.top()); y <= std::min(image.height() - 1, box.bottom()); ++y)
    for (int x = std::max(0, box.left()); x <= std::min(image.width() - 1, box.right()); ++x) {
      QColor c = image.pixelColor(x, y);
      if (std::abs(c.red() - color.red()) <= tolerance && std::abs(c.green() - color.green()) <= tolerance &&
          std::abs(c.blue() - color.blue()) <= tolerance)
        return true;
    }
  return false;
}

// Whether some pixel of `image` inside `box` is within 8 per channel of `color`.
inline bool hasColor(const QImage& image, const QRect& box, const QColor& color) {
  return hasColorNear(image, box, color, 8);
}

// Whether some pixel inside `box` stands at least `contrast` apart from `color` on some channel.
inline bool standsApart(const QImage& image, const QRect& box, const QColor& color, int contrast) {
  for (int y = std::max(0, box.top()); y <= std::min(image.height() - 1, box.bottom()); ++y)
    for (int x = std::max(0, box.left()); x <= std::min(image.width() - 1, box.right()); ++x) {
      QColor c = image.pixelColor(x, y);
      if (std::max({std::abs(c.red() - color.red()), std::abs(c.green() - color.green()),
                    std::abs(c.blue() - color.blue())}) >= contrast)
        return true;
    }
  return false;
}

// `widget`'s box in `top`'s coordinates.
inline QRect boxIn(QWidget* top, QWidget* widget) {
  return QRect(widget->mapTo(top, QPoint(0, 0)), widget->size());
}

// A mouse wheel turned one notch over the middle of `widget`; whether the widget took it (an event it
// leaves goes on to its parents, up to the scrolling window). Qt hands a wheel on to the parents only
// when it comes from the platform: `fromPlatform` makes it such an event, so the window can scroll.
inline bool turnWheel(QWidget* widget, int notch = 120, bool fromPlatform = false) {
  QPointF at(widget->width() / 2.0, widget->height() / 2.0);
  QWheelEvent wheel(at, widget->mapToGlobal(at), QPoint(), QPoint(0, notch), Qt::NoButton, Qt::NoModifier,
                    Qt::NoScrollPhase, false);
  if (fromPlatform) {
    // sendEvent() would mark it as not from the platform again.
    QSpontaneKeyEvent::setSpontaneous(&wheel);
    qApp->notify(widget, &wheel);
  } else {
    QApplication::sendEvent(widget, &wheel);
  }
  return wheel.isAccepted();
}

// A click of the left button at `at` in `widget` (the middle when not given), as the pointer gives it,
// stamped `stamp` (milliseconds of the window system's clock; 0 as Qt stamps what it makes up).
inline void click(QWidget* widget, std::optional<QPointF> at = std::nullopt, quint64 stamp = 0) {
  const QPointF point = at.value_or(QPointF(widget->width() / 2.0, widget->height() / 2.0));
  // Qt gives focus on a click only for events from the platform; a sent one gets it here, as a real
  // click would.
  if (widget->focusPolicy() & Qt::ClickFocus) widget->setFocus(Qt::MouseFocusReason);
  QMouseEvent press(QEvent::MouseButtonPress, point, widget->mapToGlobal(point), Qt::LeftButton, Qt::LeftButton,
                    Qt::NoModifier);
  press.setTimestamp(stamp);
  QApplication::sendEvent(widget, &press);
  QMouseEvent release(QEvent::MouseButtonRelease, point, widget->mapToGlobal(point), Qt::LeftButton, Qt::NoButton,
                      Qt::NoModifier);
  release.setTimestamp(stamp);
  QApplication::sendEvent(widget, &release);
}

// Whether the application's windows were told by their own events that the pointer is at `at` on the
// screen (`inside` one of them), or else that it is outside them.
inline bool heardPointerAt(QPoint at, bool inside) {
  const std::optional<QPoint> where = PointerPlace::ofApplication().where();
  return inside ? where == at : !where || *where == at;
}

// A press and release where the pointer is, on whatever Qt finds there, as the pointer gives it.
inline void clickAtPointer() {
  const QPoint at = QCursor::pos();
  QWidget* under = QApplication::widgetAt(at);
  ASSERT_TRUE(under);
  click(under, QPointF(under->mapFromGlobal(at)));
  QCoreApplication::processEvents();
}

// Presses where the pointer is at once, before the click guard's time is up and as it is up, on the
// guard's `clock`: only the last is taken (`taken()` says whether a press was taken so far).
inline void pressAsTheGuardRunsOut(ManualClock& clock, const std::function<bool()>& taken) {
  clickAtPointer();
  EXPECT_FALSE(taken()) << "a press at once";
  clock.advance(ClickGuard::kGuardSeconds - 0.125);
  clickAtPointer();
  EXPECT_FALSE(taken()) << "a press before half a second";
  clock.advance(0.125);
  clickAtPointer();
  EXPECT_TRUE(taken()) << "a press half a second after";
}

// The pointer leaves `widget`.
inline void leave(QWidget* widget) {
  QEvent leaving(QEvent::Leave);
  QApplication::sendEvent(widget, &leaving);
}

// Sound through "WING USB" (one of two outputs) at `levelDecibels`, 100 ms later than the picture.
inline DisplaySound wingSound(double levelDecibels) {
  DisplaySound sound;
  sound.outputs = {{"1", "WING USB", false}, {"2", "Speakers", true}};
  sound.output = "WING USB";
  sound.level = levelDecibels;
  sound.offset = 100;
  return sound;
}

inline QImage grabbed(QWidget* widget, int width) {
  widget->setFixedWidth(width);
  widget->adjustSize();
  widget->show();
  QCoreApplication::processEvents();
  return widget->grab().toImage();
}

inline ScreenLayout layoutFrom(const std::string& outputs, const std::string& inputs = "[]") {
  auto json = parseJson(R"({"version": 1, "revision": 1, "canvases": [], "inputs": )" + inputs + R"(, "outputs": )" +
                        outputs + "}");
  auto layout = json ? ScreenLayout::decode(*json) : std::nullopt;
  EXPECT_TRUE(layout);
  return layout.value_or(ScreenLayout{});
}

// Answers the question that Forget asks in `view` with its "Forget" button; false when none asks.
inline bool answerForget(QWidget* view) {
  auto* question = view->findChild<QMessageBox*>("forgetQuestion");
  if (!question || !question->isVisible()) return false;
  auto* forget = question->findChild<QPushButton*>("forget");
  if (!forget) return false;
  forget->click();
  QCoreApplication::processEvents();
  return true;
}

// The whole list of computers that ask to pair, while it is open.
inline QWidget* openAskerList() {
  for (QWidget* window : QApplication::topLevelWidgets())
    if (window->objectName() == "askerList" && window->isVisible()) return window;
  return nullptr;
}

// The addresses of the asker rows shown in `widget` (the pairing card, or the whole list), top to
// bottom.
inline std::vector<std::string> askerRowsShown(QWidget* widget) {
  std::vector<std::pair<int, std::string>> rows;
  for (QWidget* row : widget->findChildren<QWidget*>())
    if (row->objectName().startsWith("asker:") && row->isVisibleTo(widget))
      rows.emplace_back(row->mapTo(widget, QPoint(0, 0)).y(), row->objectName().mid(6).toStdString());
  std::sort(rows.begin(), rows.end());
  std::vector<std::string> addresses;
  for (const auto& [y, address] : rows) addresses.push_back(address);
  return addresses;
}

struct Calls {
  std::vector<bool> showOutputs, inWindows;
  int clears = 0, prunes = 0, looks = 0, resumes = 0;
  std::vector<DisplaySoundChange> sound;
  std::vector<std::string> forgotten;
  std::vector<std::string> letIns;

  StatusView::Actions actions() {
    StatusView::Actions a;
    a.setShowOutputs = [this](bool on) { showOutputs.push_back(on); };
    a.setInWindows = [this](bool on) { inWindows.push_back(on); };
    a.clearMessage = [this] { ++clears; };
    a.changeSound = [this](const DisplaySoundChange& c) { sound.push_back(c); };
    a.pruneNow = [this] { ++prunes; };
    a.lookForSources = [this] { ++looks; };
    a.forget = [this](const std::string& id) { forgotten.push_back(id); };
    a.resumePairing = [this] { ++resumes; };
    a.letIn = [this](const std::string& address) { letIns.push_back(address); };
    return a;
  }
  bool none() const {
    return showOutputs.empty() && inWindows.empty() && !clears && !prunes && !looks && !resumes && sound.empty() &&
           forgotten.empty() && letIns.empty();
  }
};

// A status view at the window's default size under the offscreen platform, its actions counted in
// `calls`, its countdown on the clock `now`.
class StatusWindowTest : public ::testing::Test {
 protected:
  void SetUp() override { TARVEL_NEED_QT(qttest::Platform::offscreen); }

  std::unique_ptr<StatusView> makeView(StatusView::Build build = {}) {
    // The platform's pointer starts at the screen's corner, in the window, where it would hold what is
    // under it in place: these tests keep it away, from before the window shows (the offscreen
    // platform tells a window shown over the pointer it came, and never that it went).
    QCursor::setPos(5000, 5000);
    auto view = std::make_unique<StatusView>(build, calls.actions(), [this] { return now; });
    view->resize(760, 720);
    view->show();
    return view;
  }

  bool visible(StatusView& view, const char* place) {
    QWidget* widget = view.place(place);
    return widget && widget->isVisibleTo(&view);
  }

  Calls calls;
  double now = 1'000'000;
};

}  // namespace tarvel::statustest
