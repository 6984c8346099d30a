// The whole list of computers that ask to pair, in a real window on a private X server with the pointer
// moved there: while the operator aims at a sibling's Let in, the computers above it stop asking
// (their time ran out, or they paired), and the click still lets the sibling in, never the computer
// whose row would have closed up under the pointer. A gone computer's row stays where it was,
// disabled, saying it no longer asks, until the pointer leaves the list; a row that comes under the
// resting pointer takes no click for a moment (on a manual clock).
#include <gtest/gtest.h>

#include <QApplication>
#include <QCursor>
#include <QLineEdit>
#include <QPushButton>
#include <QScrollArea>
#include <QWindow>
#include <algorithm>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "StatusWindowFixture.hpp"
#include "app/ClickGuard.hpp"
#include "app/PointerAnchor.hpp"
#include "app/StatusPairing.hpp"
#include "app/StatusTexts.hpp"

namespace tarvel {
namespace {

using namespace statustest;

class AskerListPointerTest : public ::testing::Test {
 protected:
  void SetUp() override { TARVEL_NEED_QT(qttest::Platform::xcb); }

  static constexpr QPoint kOutside{900, 740};  // on the screen, beside the window and the list
  static constexpr const char* kSibling = "10.1.0.7";

  static std::string address(int i) { return "10.1.0." + std::to_string(i); }

  // Pairing paused, and these computers asking: the sibling ("Stage Left laptop") at kSibling, the
  // others strangers.
  StatusState asking(const std::vector<int>& computers) {
    StatusState state;
    state.pairingPaused = true;
    state.pairingNote = "Pairing from other computers is paused.";
    for (int i : computers) {
      ControlPairing::Asker asker{address(i) == kSibling ? "Stage Left laptop"
                                  : i >= 9               ? "Stage laptop " + std::to_string(i)
                                                         : "Stranger " + std::to_string(i),
                                  address(i)};
      asker.lastAskedAt = now;
      state.pairingAskers.push_back(asker);
    }
    return state;
  }

  // The window with eight computers asking, the sibling seventh, and the whole list opened from "and
  // N more computers", shown and exposed; the pointer beside them.
  QWidget* openList(const std::vector<int>& computers) {
    view = std::make_unique<StatusView>(
        StatusView::Build{}, actions(), [this] { return now; }, nullptr, clock);
    view->setGeometry(0, 0, 760, 720);
    view->show();
    EXPECT_TRUE(qttest::runEventsUntil([&] { return view->windowHandle() && view->windowHandle()->isExposed(); }));
    EXPECT_TRUE(pointTo(nullptr, kOutside));
    view->setState(asking(computers));
    auto* more = view->place("pairing")->findChild<QPushButton*>("moreAskers");
    EXPECT_TRUE(more && more->isVisibleTo(view.get()));
    if (!more) return nullptr;
    click(more);
    QWidget* list = nullptr;
    EXPECT_TRUE(qttest::runEventsUntil([&] {
      list = openAskerList();
      return list && list->windowHandle() && list->windowHandle()->isExposed();
    }));
    return list;
  }

  StatusView::Actions actions() {
    StatusView::Actions a;
    a.letIn = [this](const std::string& address) { letIns.push_back(address); };
    return a;
  }

  // Moves the pointer to `at` on the screen and waits until the window has heard of it: `under` (when
  // given) is under the pointer, else the list isn't.
  static bool pointTo(QWidget* under, QPoint at) {
    QCursor::setPos(at);
    return qttest::runEventsUntil([&] {
      if (!heardPointerAt(at, under != nullptr)) return false;
      if (under) return under->underMouse();
      for (QWidget* window : QApplication::topLevelWidgets())
        if (window->isVisible() && window->underMouse()) return false;
      return true;
    });
  }

  static QPushButton* letInOf(QWidget* list, int computer) {
    return list->findChild<QPushButton*>(QString::fromStdString("letIn:" + address(computer)));
  }

  static std::vector<std::string> addresses(const std::vector<int>& computers) {
    std::vector<std::string> out;
    for (int i : computers) out.push_back(address(i));
    return out;
  }

  double now = 1'000'000;
  std::shared_ptr<ManualClock> clock = std::make_shared<ManualClock>();
  std::vector<std::string> letIns;
  std::unique_ptr<StatusView> view;
};

// The pointer rests on the sibling's Let in, seventh of eight, while the computers above it go, one
// refresh at a time. Each gone row stays in its place, its Let in disabled, saying it no longer asks,
// so the sibling's Let in stays under the pointer and the click lets the sibling in; had the rows
// closed up, the click would have let in 10.1.0.8. Once the pointer leaves the list, the gone rows go.
TEST_F(AskerListPointerTest, TheClickAimedAtTheSiblingLetsTheSiblingInAsOthersStopAsking) {
  const std::vector<int> eight = {1, 2, 3, 4, 5, 6, 7, 8};
  struct Case {
    const char* what;
    std::vector<std::vector<int>> refreshes;  // who still asks, at each refresh
    std::vector<std::string> letIns;          // what the click lets in
  };
  const Case cases[] = {
      {"the first stranger's time ran out", {{2, 3, 4, 5, 6, 7, 8}}, {kSibling}},
      {"the stranger right above it paired", {{1, 2, 3, 4, 5, 7, 8}}, {kSibling}},
      {"the crowd above it stops asking row by row",
       {{2, 3, 4, 5, 6, 7, 8}, {3, 4, 5, 6, 7, 8}, {4, 5, 6, 7, 8}, {5, 6, 7, 8}, {6, 7, 8}, {7, 8}},
       {kSibling}},
      {"two go and another asks", {{1, 3, 4, 6, 7, 8}, {1, 3, 4, 6, 7, 8, 9}}, {kSibling}},
      {"its own time ran out", {{1, 2, 3, 4, 5, 6, 8}}, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    letIns.clear();
    QWidget* list = openList(eight);
    ASSERT_TRUE(list);
    QPushButton* sibling = letInOf(list, 7);
    ASSERT_TRUE(sibling && sibling->isVisible());
    const QPoint aim = sibling->mapToGlobal(sibling->rect().center());
    ASSERT_TRUE(pointTo(sibling, aim));

    for (const std::vector<int>& asking : c.refreshes) view->setState(this->asking(asking));
    QCoreApplication::processEvents();
    EXPECT_EQ(QApplication::widgetAt(aim), sibling) << "the sibling's Let in stayed under the pointer";
    EXPECT_EQ(sibling->isEnabled(), !c.letIns.empty());
    for (int gone : eight) {
      if (std::find(c.refreshes.back().begin(), c.refreshes.back().end(), gone) != c.refreshes.back().end()) continue;
      QPushButton* letIn = letInOf(list, gone);
      EXPECT_TRUE(letIn && letIn->isVisible()) << address(gone) << ": a gone row stays in its place";
      if (!letIn) continue;
      EXPECT_FALSE(letIn->isEnabled()) << address(gone);
      EXPECT_TRUE(shows(letIn->parentWidget(), "no longer asks")) << address(gone);
    }

    clickAtPointer();
    EXPECT_EQ(letIns, c.letIns);
    if (c.letIns.empty()) {
      ASSERT_TRUE(list->isVisible());
      ASSERT_TRUE(pointTo(nullptr, kOutside));
      EXPECT_TRUE(qttest::runEventsUntil([&] { return askerRowsShown(list) == addresses(c.refreshes.back()); }))
          << "the gone rows went with the pointer";
    }
    view.reset();
    QCoreApplication::processEvents();
  }
}

// The pointer rests in the list's room under its last row, in the whole list or in what a search
// found, when another computer asks that the list shows: its row comes under the pointer, and its Let
// in takes no press at once or less than half a second after (the operator aimed at nothing there);
// half a second after, it does.
TEST_F(AskerListPointerTest, ARowThatCameUnderThePointerTakesNoClickForHalfASecond) {
  struct Case {
    const char* what;
    std::string search;
    std::pair<int, int> lastTwo;  // the last two rows shown before the newcomer, by computer
  };
  const Case cases[] = {{"the whole list", "", {8, 9}}, {"a search typed", "stage", {7, 9}}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    letIns.clear();
    QWidget* list = openList({1, 2, 3, 4, 5, 6, 7, 8, 9});
    ASSERT_TRUE(list);
    if (!c.search.empty()) {
      auto* search = list->findChild<QLineEdit*>("askerSearch");
      ASSERT_TRUE(search);
      search->setText(QString::fromStdString(c.search));
      // The search's own computers: the sibling and the first newcomer, both "Stage ...".
      ASSERT_TRUE(qttest::runEventsUntil([&] { return askerRowsShown(list) == addresses({7, 9}); }));
    }
    QPushButton* before = letInOf(list, c.lastTwo.first);
    QPushButton* last = letInOf(list, c.lastTwo.second);
    ASSERT_TRUE(before && last);
    const QPoint pitch(0, last->mapToGlobal(QPoint(0, 0)).y() - before->mapToGlobal(QPoint(0, 0)).y());
    const QPoint aim = last->mapToGlobal(last->rect().center()) + pitch;
    auto* area = list->findChild<QScrollArea*>();
    ASSERT_TRUE(area && area->viewport()->rect().contains(area->viewport()->mapFromGlobal(aim)));
    ASSERT_TRUE(pointTo(area->widget(), aim));
    ASSERT_EQ(qobject_cast<QPushButton*>(QApplication::widgetAt(aim)), nullptr);

    clock->advance(3);
    view->setState(asking({1, 2, 3, 4, 5, 6, 7, 8, 9, 10}));
    ASSERT_TRUE(qttest::runEventsUntil([&] { return QApplication::widgetAt(aim) == letInOf(list, 10); }))
        << "the newcomer's Let in came under the pointer";
    pressAsTheGuardRunsOut(*clock, [&] { return !letIns.empty(); });
    EXPECT_EQ(letIns, std::vector<std::string>{address(10)});
    view.reset();
    QCoreApplication::processEvents();
  }
}

// The pointer rests on the sibling's Let in when its time runs out: the row stays, greyed, its Let in
// disabled. The sibling asks again and the button takes presses again under the resting pointer: not
// at once, nor less than half a second after, as any control that came there.
TEST_F(AskerListPointerTest, AGoneRowWhoseComputerAsksAgainTakesNoPressForHalfASecond) {
  QWidget* list = openList({1, 2, 3, 4, 5, 6, 7, 8});
  ASSERT_TRUE(list);
  QPushButton* sibling = letInOf(list, 7);
  ASSERT_TRUE(sibling);
  const QPoint aim = sibling->mapToGlobal(sibling->rect().center());
  ASSERT_TRUE(pointTo(sibling, aim));
  clock->advance(3);
  view->setState(asking({1, 2, 3, 4, 5, 6, 8}));
  QCoreApplication::processEvents();
  ASSERT_EQ(QApplication::widgetAt(aim), sibling);
  ASSERT_FALSE(sibling->isEnabled());
  clock->advance(3);

  view->setState(asking({1, 2, 3, 4, 5, 6, 7, 8}));
  ASSERT_TRUE(qttest::runEventsUntil([&] { return sibling->isEnabled(); })) << "it asked again";
  ASSERT_EQ(QApplication::widgetAt(aim), sibling);
  pressAsTheGuardRunsOut(*clock, [&] { return !letIns.empty(); });
  EXPECT_EQ(letIns, std::vector<std::string>{kSibling});
}

// A crowd coming and going while the pointer rests would grow the list without end: once as many gone
// rows are kept as the list shows rows, the next change closes them up after all. Then the list's
// anchor keeps the sibling's Let in under the pointer, or else what came there takes no click for
// half a second: the click lets the sibling in or nobody.
TEST_F(AskerListPointerTest, PastAsManyGoneRowsAsTheListShowsItClosesUpAndGuardsThePress) {
  std::vector<int> crowd;
  for (int i = 1; i <= 120; ++i) crowd.push_back(i);
  QWidget* list = openList(crowd);
  ASSERT_TRUE(list);
  QPushButton* sibling = letInOf(list, 7);
  ASSERT_TRUE(sibling);
  const QPoint aim = sibling->mapToGlobal(sibling->rect().center());
  ASSERT_TRUE(pointTo(sibling, aim));

  std::vector<int> left = {7};
  for (int i = 101; i <= 120; ++i) left.push_back(i);
  view->setState(asking(left));  // 99 rows go, 20 come
  left.erase(left.begin() + 1);
  view->setState(asking(left));  // 100 gone
  QCoreApplication::processEvents();
  ASSERT_EQ(QApplication::widgetAt(aim), sibling) << "held so far";
  left.erase(left.begin() + 1);
  view->setState(asking(left));
  QCoreApplication::processEvents();
  EXPECT_EQ(askerRowsShown(list), addresses(left)) << "closed up";
  ASSERT_TRUE(QApplication::widgetAt(aim));
  clickAtPointer();
  EXPECT_TRUE(letIns.empty() || letIns == std::vector<std::string>{kSibling})
      << "whatever came under the pointer took no click: " << letIns.front();
}

// On a full list a row gives way to a newcomer while its computer still asks. Held in its place under
// the pointer, it says so, apart from a row whose computer stopped asking; once that computer stops
// too, it no longer asks; when it asks again its row is back, with its Let in.
TEST_F(AskerListPointerTest, ARowThatGaveWaySaysSoApartFromOneThatStoppedAsking) {
  QWidget* list = openList({1, 2, 3, 4, 5, 6, 7, 8});
  ASSERT_TRUE(list);
  QPushButton* sibling = letInOf(list, 7);
  ASSERT_TRUE(sibling);
  ASSERT_TRUE(pointTo(sibling, sibling->mapToGlobal(sibling->rect().center())));
  // What the row of `computer` says where its flags were (the words in full, however the row cuts them).
  auto says = [&](int computer) -> std::string {
    QPushButton* letIn = letInOf(list, computer);
    if (!letIn) return "no row";
    for (ElidedLabel* label : letIn->parentWidget()->findChildren<ElidedLabel*>()) {
      const std::string text = label->fullText().toStdString();
      if (label->isVisibleTo(list) &&
          (text == StatusText::pairingGaveWay() || text == StatusText::pairingNoLongerAsks()))
        return text;
    }
    return letIn->isEnabled() ? "asks" : "disabled, saying nothing";
  };
  auto look = [&](const std::vector<int>& computers, std::vector<int> gaveWay) {
    StatusState state = asking(computers);
    for (int computer : gaveWay) state.pairingGaveWay.push_back(address(computer));
    std::sort(state.pairingGaveWay.begin(), state.pairingGaveWay.end());
    view->setState(state);
    QCoreApplication::processEvents();
  };

  const std::string gaveWay = StatusText::pairingGaveWay(), stopped = StatusText::pairingNoLongerAsks();
  struct Step {
    const char* what;
    std::vector<int> asking, gaveWay;
    std::vector<std::string> says;  // what the rows of 10.1.0.1, 10.1.0.2 and 10.1.0.3 say
  };
  const Step steps[] = {
      {"10.1.0.1 gave way to 10.1.0.9, 10.1.0.2's time ran out",
       {3, 4, 5, 6, 7, 8, 9},
       {1},
       {gaveWay, stopped, "asks"}},
      {"10.1.0.1 stopped asking too", {3, 4, 5, 6, 7, 8, 9}, {}, {stopped, stopped, "asks"}},
      {"10.1.0.1 asks again, and 10.1.0.3 gave way to it", {4, 5, 6, 7, 8, 9, 1}, {3}, {"asks", stopped, gaveWay}},
  };
  for (const Step& step : steps) {
    SCOPED_TRACE(step.what);
    look(step.asking, step.gaveWay);
    EXPECT_EQ((std::vector<std::string>{says(1), says(2), says(3)}), step.says);
    EXPECT_EQ(QApplication::widgetAt(QCursor::pos()), sibling) << "the rows held still";
  }
}

}  // namespace
}  // namespace tarvel
