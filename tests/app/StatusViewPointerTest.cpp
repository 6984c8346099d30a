// What stays under the pointer while cards come and go, in a real window on a private X server with
// the pointer moved there: the column scrolls for a card above the pointer, or holds the room until
// the pointer leaves, rests or the hold's longest time passes (on a manual clock); a control that
// came or moved under the pointer, however it came there, takes no press for a moment from when the
// press was made, however late the window gets to it (with the X server's stamps); the pairing
// card's rows hold still while the pointer is on the card; a tooltip goes with its control; and the
// window's changes ask the X server nothing about where the pointer is.
#include <dlfcn.h>
#include <gtest/gtest.h>
#include <xcb/xcb.h>

#include <QCursor>
#include <QHelpEvent>
#include <QPushButton>
#include <QScrollBar>
#include <QToolTip>
#include <QWindow>
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "StatusWindowFixture.hpp"
#include "app/ClickGuard.hpp"
#include "app/PointerAnchor.hpp"

namespace tarvel {
namespace {
int pointerQueries = 0;  // what the process asked the X server about the pointer
}  // namespace
}  // namespace tarvel

// Qt's X11 platform asks the X server where the pointer is, and which window is under it, through these; the test
// executable exports them, so they are called instead of libxcb's own, which they count and call.
extern "C" xcb_query_pointer_cookie_t xcb_query_pointer(xcb_connection_t* connection, xcb_window_t window) {
  using Query = xcb_query_pointer_cookie_t (*)(xcb_connection_t*, xcb_window_t);
  static const auto query = reinterpret_cast<Query>(dlsym(RTLD_NEXT, "xcb_query_pointer"));
  ++tarvel::pointerQueries;
  return query(connection, window);
}
extern "C" xcb_query_pointer_cookie_t xcb_query_pointer_unchecked(xcb_connection_t* connection, xcb_window_t window) {
  using Query = xcb_query_pointer_cookie_t (*)(xcb_connection_t*, xcb_window_t);
  static const auto query = reinterpret_cast<Query>(dlsym(RTLD_NEXT, "xcb_query_pointer_unchecked"));
  ++tarvel::pointerQueries;
  return query(connection, window);
}
// Which window is on top at a place: asked down the tree of windows, one trip a level.
extern "C" xcb_translate_coordinates_cookie_t xcb_translate_coordinates_unchecked(xcb_connection_t* connection,
                                                                                  xcb_window_t from, xcb_window_t to,
                                                                                  int16_t x, int16_t y) {
  using Query = xcb_translate_coordinates_cookie_t (*)(xcb_connection_t*, xcb_window_t, xcb_window_t, int16_t, int16_t);
  static const auto query = reinterpret_cast<Query>(dlsym(RTLD_NEXT, "xcb_translate_coordinates_unchecked"));
  ++tarvel::pointerQueries;
  return query(connection, from, to, x, y);
}

namespace tarvel {
namespace {

using namespace statustest;

// Counts the presses that reach the widgets it filters.
struct PressCount : QObject {
  int presses = 0;
  bool eventFilter(QObject*, QEvent* event) override {
    if (event->type() == QEvent::MouseButtonPress) ++presses;
    return false;
  }
};

class StatusViewPointerTest : public ::testing::Test {
 protected:
  void SetUp() override { TARVEL_NEED_QT(qttest::Platform::xcb); }

  static constexpr QPoint kOutside{900, 740};  // on the screen, beside the window

  // A view of 760 × `height` at the screen's corner, shown and exposed, the pointer beside it.
  std::unique_ptr<StatusView> makeView(int height) {
    auto view = std::make_unique<StatusView>(
        StatusView::Build{}, calls.actions(), [this] { return now; }, nullptr, clock);
    view->setGeometry(0, 0, 760, height);
    view->show();
    EXPECT_TRUE(qttest::runEventsUntil([&] { return view->windowHandle() && view->windowHandle()->isExposed(); }));
    EXPECT_TRUE(pointTo(*view, kOutside));
    return view;
  }

  StatusState showState(bool code) {
    StatusState state;
    state.layout = layoutFrom(R"([{"id": "a", "name": "Stage left", "device": {"kind": "display"}},
                                  {"id": "b", "name": "Stage right", "device": {"kind": "display"}},
                                  {"id": "c", "name": "Stream", "device": {"kind": "preview"}}])");
    state.messages.message = ScreenMessage{"m", "Wrap up", "Booth", now, ScreenMessage::Clears::byHand, std::nullopt};
    state.sound = wingSound(-9);
    state.media = MediaSummary{};
    if (code) state.code = StatusState::PairingCode{"482913", now + 60, std::string("FOH laptop")};
    return state;
  }

  // Moves the pointer to `at` on the screen and waits until the window has heard of it.
  static bool pointTo(StatusView& view, QPoint at) {
    QCursor::setPos(at);
    const bool inside = QRect(view.mapToGlobal(QPoint(0, 0)), view.size()).contains(at);
    return qttest::runEventsUntil([&] { return view.underMouse() == inside && heardPointerAt(at, inside); });
  }

  static QPushButton* clearOf(StatusView& view) { return view.findChild<MessageCard*>()->clearButton(); }
  // Where Clear stands in the window at its top, with the pairing card above it and without.
  std::pair<int, int> clearTops() {
    auto view = makeView(720);
    view->setState(showState(false));
    const int withoutCard = topOf(*view, clearOf(*view));
    view->setState(showState(true));
    return {topOf(*view, clearOf(*view)), withoutCard};
  }
  static int topOf(StatusView& view, QWidget* widget) { return boxIn(view.viewport(), widget).top(); }

  static std::string address(int computer) { return "10.9.9." + std::to_string(computer); }
  // The show, with these computers asking on the pairing card: while the code shows, or while pairing
  // is paused.
  StatusState asking(const std::vector<int>& computers, bool code = true) {
    StatusState state = showState(false);
    std::vector<ControlPairing::Asker> askers;
    for (int n : computers) {
      ControlPairing::Asker asker{n == 3 ? "Cue laptop" : "Laptop " + std::to_string(n), address(n)};
      asker.lastAskedAt = now;
      askers.push_back(asker);
    }
    if (code) {
      state.code = StatusState::PairingCode{"482913", now + 120, std::nullopt, askers};
    } else {
      state.pairingPaused = true;
      state.pairingNote = "Pairing from other computers is paused until you resume it.";
      state.pairingAskers = askers;
    }
    return state;
  }
  static QPushButton* letInOf(StatusView& view, int computer) {
    return view.place("pairing")->findChild<QPushButton*>(QString::fromStdString("letIn:" + address(computer)));
  }

  Calls calls;
  double now = 1'000'000;
  std::shared_ptr<ManualClock> clock = std::make_shared<ManualClock>();
};

// The pairing card runs out above "Clear" while the pointer rests on it: the window is at its top and
// can't scroll for it, so the card's room is held and Clear stays put (and takes a click). The room goes
// when the pointer leaves, once it rests 2 s, or after 10 s however it moves; only then does Clear rise.
TEST_F(StatusViewPointerTest, ARunOutCodesRoomIsHeldUnderTheRestingPointer) {
  const auto [withCard, withoutCard] = clearTops();
  ASSERT_GT(withCard, withoutCard);
  RecordProperty("ClearWithCard", withCard);
  RecordProperty("ClearWithoutCard", withoutCard);

  struct Case {
    const char* name;
    std::function<void(StatusView&, QPushButton* clear)> letGo;  // what makes the room go
    std::function<void(StatusView&)> notYet;                     // just short of it
  };
  const Case cases[] = {
      {"the pointer leaves", [](StatusView& view, QPushButton*) { ASSERT_TRUE(pointTo(view, kOutside)); },
       [](StatusView&) {}},
      {"the pointer rests 2 s",
       [this](StatusView& view, QPushButton*) {
         clock->advance(0.25);
         view.settle();
       },
       [this](StatusView& view) {
         clock->advance(PointerAnchor::kRest - 0.25);
         view.settle();
       }},
      {"10 s pass while the pointer keeps moving",
       [this](StatusView& view, QPushButton*) {
         ASSERT_TRUE(pointTo(view, QCursor::pos() + QPoint(1, 0)));
         clock->advance(1);
         view.settle();
       },
       [this](StatusView& view) {
         // Never 2 s at rest, 9 s in all.
         for (int step = 0; step < 6; ++step) {
           ASSERT_TRUE(pointTo(view, QCursor::pos() + QPoint(step % 2 ? 1 : -1, 0)));
           clock->advance(1.5);
           view.settle();
         }
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    calls = {};
    auto view = makeView(720);
    view->setState(showState(true));
    QPushButton* clear = clearOf(*view);
    ASSERT_EQ(topOf(*view, clear), withCard);
    ASSERT_TRUE(pointTo(*view, clear->mapToGlobal(clear->rect().center())));
    view->setState(showState(false));
    EXPECT_FALSE(view->place("pairing")->isVisibleTo(view.get()));
    EXPECT_EQ(topOf(*view, clear), withCard) << "held under the pointer";
    click(clear);
    EXPECT_EQ(calls.clears, 1) << "Clear didn't move, so it takes the click";
    c.notYet(*view);
    view->setState(showState(false));
    EXPECT_EQ(topOf(*view, clear), withCard) << "still held";
    c.letGo(*view, clear);
    EXPECT_EQ(topOf(*view, clear), withoutCard) << "the room went";
    EXPECT_EQ(view->verticalScrollBar()->value(), 0);
  }
}

// With the pointer where Clear will come to, the room held for a run-out code goes after 2 s and
// Clear rises under the pointer: a click within half a second isn't taken, one after it is.
TEST_F(StatusViewPointerTest, AControlThatMovedUnderThePointerTakesNoClickForHalfASecond) {
  auto view = makeView(720);
  view->setState(showState(false));
  QPushButton* clear = clearOf(*view);
  const QPoint clearAt = clear->mapToGlobal(clear->rect().center());
  view->setState(showState(true));
  ASSERT_TRUE(pointTo(*view, clearAt));
  ASSERT_NE(QApplication::widgetAt(clearAt), clear) << "the pairing card stands there";

  view->setState(showState(false));
  ASSERT_NE(QApplication::widgetAt(clearAt), clear) << "held";
  clock->advance(PointerAnchor::kRest);
  view->settle();
  ASSERT_EQ(QApplication::widgetAt(clearAt), clear) << "Clear came under the pointer";

  clock->advance(ClickGuard::kGuardSeconds - 0.125);
  click(clear);
  EXPECT_EQ(calls.clears, 0);
  EXPECT_FALSE(clear->isDown());
  clock->advance(0.125);
  click(clear);
  EXPECT_EQ(calls.clears, 1);
}

// Scrolled part way with the pointer on an output card, a card or line that comes or goes above it
// scrolls the window by as much: the card stays under the pointer, and the pointer's away, the
// scroll position stays instead.
TEST_F(StatusViewPointerTest, TheWindowScrollsForACardThatComesOrGoesAboveThePointer) {
  auto view = makeView(420);
  StatusState state = showState(false);
  view->setState(state);
  QScrollBar* scroll = view->verticalScrollBar();
  auto* card = view->findChild<OutputCard*>("output:b");
  ASSERT_TRUE(card);
  scroll->setValue(topOf(*view, card) - 40);
  QCoreApplication::processEvents();
  const int cardAt = topOf(*view, card);
  ASSERT_GT(scroll->value(), 0);
  ASSERT_TRUE(pointTo(*view, card->mapToGlobal(QPoint(card->width() / 2, 20))));

  LayoutBudget::Past past;
  past.canvases = 300;
  past.pixels = 87'922'688;
  const std::function<void(StatusState&)> steps[] = {
      [&](StatusState& s) {
        s.code = StatusState::PairingCode{"482913", now + 60, std::string("FOH laptop")};
      },
      [&](StatusState& s) { s.budgetPast = past; },
      [&](StatusState& s) { s.code.reset(); },
      [&](StatusState& s) { s.budgetPast.reset(); },
  };
  int step = 0;
  for (const auto& change : steps) {
    SCOPED_TRACE("step " + std::to_string(++step));
    change(state);
    view->setState(state);
    EXPECT_EQ(topOf(*view, card), cardAt) << "right after the update";
    QCoreApplication::processEvents();
    EXPECT_EQ(topOf(*view, card), cardAt) << "after Qt's events";
  }
  // Nothing was held: nothing moves when a hold's longest time passes.
  clock->advance(PointerAnchor::kLongestHold);
  view->settle();
  EXPECT_EQ(topOf(*view, card), cardAt);

  ASSERT_TRUE(pointTo(*view, kOutside));
  const int scrolled = scroll->value();
  state.code = StatusState::PairingCode{"482913", now + 60, std::string("FOH laptop")};
  view->setState(state);
  EXPECT_EQ(scroll->value(), scrolled);
}

// At its top the column stays at its top for what comes above the resting pointer, so it is seen: a
// pairing code above "Clear", four outputs a sibling adds above "Prune now". Whatever that moves under
// the pointer takes no press for half a second.
TEST_F(StatusViewPointerTest, AColumnAtItsTopStaysThereForWhatComesAboveThePointer) {
  StatusState bare = showState(false);  // no message or sound card: Prune now is in view
  bare.layout = {};
  bare.messages.message.reset();
  bare.sound.reset();
  StatusState walls = bare;
  walls.layout = layoutFrom(R"([{"id": "d", "name": "Wall 1", "device": {"kind": "display"}},
                                {"id": "e", "name": "Wall 2", "device": {"kind": "display"}},
                                {"id": "f", "name": "Wall 3", "device": {"kind": "display"}},
                                {"id": "g", "name": "Wall 4", "device": {"kind": "display"}}])");
  StatusState asked = showState(false);
  asked.code = StatusState::PairingCode{"482913", now + 60, std::string("Stage Left")};
  struct Case {
    const char* name;
    StatusState before, after;
    std::function<QPushButton*(StatusView&)> restsOn;  // where the pointer rests
    std::function<QWidget*(StatusView&)> comes;        // what comes above it
  };
  const Case cases[] = {
      {"a pairing code", showState(false), asked, clearOf, [](StatusView& view) { return view.place("pairing"); }},
      {"four outputs", bare, walls, [](StatusView& view) { return view.place("media")->findChild<QPushButton*>(); },
       [](StatusView& view) -> QWidget* { return view.findChild<OutputCard*>("output:d"); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto view = makeView(720);
    view->setState(c.before);
    QPushButton* button = c.restsOn(*view);
    ASSERT_TRUE(button && button->isVisibleTo(view.get()));
    const int buttonWas = topOf(*view, button);
    const QPoint pointer = button->mapToGlobal(button->rect().center());
    ASSERT_TRUE(pointTo(*view, pointer));

    view->setState(c.after);
    EXPECT_EQ(view->verticalScrollBar()->value(), 0) << "still at its top";
    EXPECT_GE(topOf(*view, c.comes(*view)), 0) << "what came is in view";
    EXPECT_GT(topOf(*view, button), buttonWas) << "what was under the pointer moved down";
    // The anchor sees a press before the widget does; a filter on the widget counts what gets through.
    QWidget* under = QApplication::widgetAt(pointer);
    ASSERT_TRUE(under);
    ASSERT_NE(under, button);
    PressCount reached;
    under->installEventFilter(&reached);
    clock->advance(ClickGuard::kGuardSeconds - 0.125);
    click(under, QPointF(under->mapFromGlobal(pointer)));
    EXPECT_EQ(reached.presses, 0) << "it moved under the pointer a moment ago";
    clock->advance(0.125);
    click(under, QPointF(under->mapFromGlobal(pointer)));
    EXPECT_EQ(reached.presses, 1);
  }
}

// The window changes several times a second, and under load it changes again before the anchor's
// timer looks: held room still goes once the pointer has rested 2 s, or after 10 s however it
// moves, with no look of the timer at all.
TEST_F(StatusViewPointerTest, HeldRoomGoesOnTimeWhileTheWindowChangesFasterThanTheTimerLooks) {
  constexpr double kStep = 0.0625;  // seconds between changes
  static_assert(kStep * 1000 < PointerAnchor::kSettleEveryMs);
  const auto [withCard, withoutCard] = clearTops();
  ASSERT_GT(withCard, withoutCard);

  struct Case {
    const char* name;
    bool moving;    // the pointer moves a pixel every second
    double goesAt;  // seconds after the room was held
  };
  const Case cases[] = {{"the pointer rests", false, PointerAnchor::kRest},
                        {"the pointer keeps moving", true, PointerAnchor::kLongestHold}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto view = makeView(720);
    StatusState state = showState(true);
    view->setState(state);
    QPushButton* clear = clearOf(*view);
    ASSERT_TRUE(pointTo(*view, clear->mapToGlobal(clear->rect().center())));
    state.code.reset();
    view->setState(state);
    ASSERT_EQ(topOf(*view, clear), withCard) << "held";
    // No event runs between the changes but while the window hears of the pointer's moves: the timer
    // seldom has a chance to look, and when it does it judges as the change does.
    const int steps = static_cast<int>(c.goesAt / kStep) + 4;
    for (int step = 1; step <= steps; ++step) {
      const double held = step * kStep;
      clock->advance(kStep);
      if (c.moving && step % 16 == 0) {
        ASSERT_TRUE(pointTo(*view, QCursor::pos() + QPoint(step % 32 ? 1 : -1, 0)));
      }
      state.sound->level = step % 2 ? -10 : -9;
      view->setState(state);
      ASSERT_EQ(topOf(*view, clear), held < c.goesAt ? withCard : withoutCard) << held << " s after the room was held";
    }
    EXPECT_EQ(view->verticalScrollBar()->value(), 0);
  }
}

// The pointer rests on the pairing card where a row's Let in comes: a computer asks (while the code
// shows, the pointer right of the code; while pairing is paused, over the pause's note), one that went
// asks again, or the computer whose row the pointer rests on stops asking and asks again (its Let in,
// disabled meanwhile, takes presses again). However the control came there, and whenever it was laid
// out or painted, a press on it at once or less than half a second after is not taken (the operator
// aimed at what was there); one half a second after is.
TEST_F(StatusViewPointerTest, ALetInThatCameUnderTheRestingPointerTakesNoPressForHalfASecond) {
  struct Case {
    const char* name;
    bool code;                             // the code shows, or pairing is paused
    std::vector<std::vector<int>> before;  // who asks, in turn
    std::vector<int> after;                // and then
    int target;                            // whose Let in comes under the pointer
    bool restsFirst;                       // the pointer rests on the target from the first state on
  };
  const Case cases[] = {
      {"a third computer asks while the code shows", true, {{1, 2}}, {1, 2, 3}, 3, false},
      {"a third computer asks while pairing is paused", false, {{1, 2}}, {1, 2, 3}, 3, false},
      {"a computer that went asks again", true, {{1, 2, 3}, {1, 2}}, {1, 2, 3}, 3, false},
      {"the computer under the pointer goes and asks again", false, {{1, 2, 3}, {1, 3}}, {1, 3, 2}, 2, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    calls = {};
    auto view = makeView(720);
    view->setState(asking(c.restsFirst ? c.before.front() : c.after, c.code));
    QPushButton* target = letInOf(*view, c.target);
    ASSERT_TRUE(target && target->isVisibleTo(view.get()));
    const QPoint aim = target->mapToGlobal(QPoint(target->width() - 6, target->height() / 2));
    if (c.restsFirst) {
      ASSERT_TRUE(pointTo(*view, aim));
    }
    for (const std::vector<int>& computers : c.before) {
      clock->advance(1);
      view->setState(asking(computers, c.code));
    }
    QCoreApplication::processEvents();
    if (!c.restsFirst) {
      ASSERT_FALSE(letInOf(*view, c.target) && letInOf(*view, c.target)->isVisibleTo(view.get()));
      ASSERT_TRUE(pointTo(*view, aim));
      QWidget* resting = QApplication::widgetAt(aim);
      ASSERT_TRUE(resting && view->place("pairing")->isAncestorOf(resting));
      EXPECT_TRUE(qobject_cast<QLabel*>(resting)) << resting->metaObject()->className();
    }
    clock->advance(3);

    view->setState(asking(c.after, c.code));
    ASSERT_TRUE(qttest::runEventsUntil([&] {
      QPushButton* letIn = letInOf(*view, c.target);
      return letIn && QApplication::widgetAt(aim) == letIn && letIn->isEnabled();
    })) << "its Let in came under the pointer";
    pressAsTheGuardRunsOut(*clock, [&] { return !calls.letIns.empty(); });
    EXPECT_EQ(calls.letIns, std::vector<std::string>{address(c.target)});
  }
}

// A third computer's Let in comes under the resting pointer while the window's thread is busy: the
// operator's press waits in the queue and is handed over 1.7 s later. It is judged by the moment it
// was made, its stamp (the window system's milliseconds on the application's clock, in 32 bits that
// wrap): made 10 ms after the row came it isn't taken, however late it is handed over; made 0.6 s
// after, it is. A stamp that is not on the application's clock (none, ahead of it, or further back
// than a press waits) times the press when it is handed over.
TEST_F(StatusViewPointerTest, APressIsJudgedByWhenItWasMadeNotWhenTheWindowGetsToIt) {
  constexpr double kWrapSeconds = 4'294'967.296;  // 2^32 ms
  struct Case {
    const char* name;
    double cameAt;                    // the clock's uptime when the Let in came under the pointer
    std::optional<double> madeAfter;  // seconds after that, as stamped; none: unstamped (0)
    double handedAfter;               // seconds after it came that the press is handed over
    bool taken;
  };
  const Case cases[] = {
      {"made 10 ms after it came", 1000, 0.010, 1.7, false},
      {"made 0.6 s after it came", 1000, 0.6, 1.7, true},
      {"made 10 ms after it came, as the stamp wraps", kWrapSeconds - 0.005, 0.010, 1.7, false},
      {"made 0.6 s after it came, as the stamp wraps", kWrapSeconds - 0.005, 0.6, 1.7, true},
      {"unstamped, soon after the clock started", 1, std::nullopt, 0.6, true},
      {"unstamped, at once", 1000, std::nullopt, 0.2, false},
      {"stamped ahead of the clock", 1000, 5, 0.2, false},
      {"stamped long before", 1000, -3600, 0.6, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    calls = {};
    auto view = makeView(720);
    clock->setUptime(c.cameAt - 4);
    view->setState(asking({1, 2, 3}));
    QPushButton* target = letInOf(*view, 3);
    ASSERT_TRUE(target);
    const QPoint aim = target->mapToGlobal(QPoint(target->width() - 6, target->height() / 2));
    clock->advance(1);
    view->setState(asking({1, 2}));
    ASSERT_TRUE(pointTo(*view, aim));
    clock->advance(3);
    view->setState(asking({1, 2, 3}));
    ASSERT_TRUE(qttest::runEventsUntil([&] { return QApplication::widgetAt(aim) == letInOf(*view, 3); }))
        << "its Let in came under the pointer";

    const quint64 stamp = c.madeAfter ? static_cast<std::uint32_t>(std::llround((c.cameAt + *c.madeAfter) * 1000)) : 0;
    clock->advance(c.handedAfter);
    QPushButton* letIn = letInOf(*view, 3);
    click(letIn, QPointF(letIn->mapFromGlobal(aim)), stamp);
    QCoreApplication::processEvents();
    EXPECT_EQ(calls.letIns, c.taken ? std::vector<std::string>{address(3)} : std::vector<std::string>{});
  }
}

// With the pointer resting on the window, its changes (a value, a message's text that moves the cards
// below) ask the X server
// nothing about the pointer, where it is or which window is on top there: the window's own events told
// both. (Qt itself asks where it is for a widget shown or hidden under it, to tell the widgets it came
// or went.)
TEST_F(StatusViewPointerTest, TheWindowsChangesAskTheXServerNothingAboutThePointer) {
  auto view = makeView(720);
  StatusState state = showState(false);
  view->setState(state);
  QPushButton* clear = clearOf(*view);
  ASSERT_TRUE(pointTo(*view, clear->mapToGlobal(clear->rect().center())));
  QCoreApplication::processEvents();
  int asked = pointerQueries;
  QCursor::pos();
  ASSERT_EQ(pointerQueries, ++asked) << "the count sees where the pointer is asked";
  QApplication::widgetAt(clear->mapToGlobal(QPoint(0, 0)));
  ASSERT_GT(pointerQueries, asked) << "the count sees which window is on top asked";
  asked = pointerQueries;
  for (int step = 0; step < 8; ++step) {
    clock->advance(0.25);
    state.sound->level = -10 - step;
    // A text of three lines moves the cards below.
    state.messages.message->text = step % 2 ? "Wrap up"
                                            : "Wrap up now, the doors open in five minutes and the room has to be "
                                              "cleared before then; the band plays again after the break, at nine";
    view->setState(state);
    QCoreApplication::processEvents();
  }
  view->settle();
  QCoreApplication::processEvents();
  EXPECT_EQ(pointerQueries - asked, 0);
}

// What the guard reads a press's stamp on: the X server stamps the pointer's events with milliseconds of
// the computer's monotonic clock, the application's uptime (the server may read a coarse clock, a tick
// behind).
TEST_F(StatusViewPointerTest, TheXServerStampsThePointersEventsOnTheApplicationsClock) {
  auto view = makeView(720);
  struct Stamps : QObject {
    std::vector<quint64> moves;
    bool eventFilter(QObject*, QEvent* event) override {
      if (event->type() == QEvent::MouseMove) moves.push_back(static_cast<QMouseEvent*>(event)->timestamp());
      return false;
    }
  } stamps;
  view->windowHandle()->installEventFilter(&stamps);
  const auto ms = [](double seconds) { return static_cast<std::uint32_t>(std::llround(seconds * 1000)); };
  const std::uint32_t before = ms(SystemClock::shared()->uptime());
  ASSERT_TRUE(pointTo(*view, QPoint(200, 200)));
  const std::uint32_t after = ms(SystemClock::shared()->uptime());
  ASSERT_FALSE(stamps.moves.empty());
  for (quint64 stamp : stamps.moves) {
    const auto sinceBefore = static_cast<std::int32_t>(static_cast<std::uint32_t>(stamp) - before);
    EXPECT_GE(sinceBefore, -10) << stamp << " ms, the clock " << before << " ms";
    EXPECT_LE(sinceBefore, static_cast<std::int32_t>(after - before)) << stamp << " ms, the clock " << before << " ms";
  }
}

// The pointer rests on the second row's Let in while the computers around it stop asking: the card's
// rows hold still as the whole list's do, a gone row greyed in its place with its Let in disabled, so
// however long the pointer rests there the click lets in the computer it was aimed at, or nobody. Once
// the pointer leaves the card, the gone rows go.
TEST_F(StatusViewPointerTest, TheCardsRowsHoldStillWhileThePointerIsOnTheCard) {
  struct Case {
    const char* what;
    std::vector<std::vector<int>> refreshes;  // who still asks, at each refresh
    std::vector<std::string> letIns;          // what the click lets in
  };
  const Case cases[] = {
      {"the row above lapses", {{2, 3}}, {address(2)}},
      {"the rows around it lapse and another asks", {{2, 3}, {2}, {2, 4}}, {address(2)}},
      {"its own row lapses", {{1, 3}}, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    calls = {};
    auto view = makeView(720);
    view->setState(asking({1, 2, 3}));
    QPushButton* second = letInOf(*view, 2);
    ASSERT_TRUE(second);
    const QPoint aim = second->mapToGlobal(second->rect().center());
    ASSERT_TRUE(pointTo(*view, aim));

    for (const std::vector<int>& computers : c.refreshes) {
      clock->advance(1);
      view->setState(asking(computers));
    }
    // Longer than any room is held for the pointer.
    clock->advance(PointerAnchor::kLongestHold + 1);
    view->settle();
    QCoreApplication::processEvents();
    EXPECT_EQ(QApplication::widgetAt(aim), second) << "the second row's Let in stayed under the pointer";
    EXPECT_EQ(second->isEnabled(), !c.letIns.empty());
    const std::vector<int>& still = c.refreshes.back();
    for (int gone : {1, 2, 3}) {
      if (std::find(still.begin(), still.end(), gone) != still.end()) continue;
      QPushButton* letIn = letInOf(*view, gone);
      ASSERT_TRUE(letIn && letIn->isVisibleTo(view.get())) << address(gone) << ": a gone row stays in its place";
      EXPECT_FALSE(letIn->isEnabled()) << address(gone);
    }
    clickAtPointer();
    EXPECT_EQ(calls.letIns, c.letIns);

    ASSERT_TRUE(pointTo(*view, kOutside));
    std::vector<std::string> left;
    for (int n : still) left.push_back(address(n));
    EXPECT_TRUE(qttest::runEventsUntil([&] { return askerRowsShown(view->place("pairing")) == left; }))
        << "the gone rows went with the pointer";
  }
}

// The pointer rests on "Clear" and its tooltip shows; a pairing card comes above and pushes Clear down:
// the tooltip goes with it instead of standing over the card. A refresh that moves nothing under the
// pointer leaves it.
TEST_F(StatusViewPointerTest, ATooltipGoesWhenItsControlMovesAway) {
  auto view = makeView(720);
  StatusState state = showState(false);
  view->setState(state);
  QPushButton* clear = clearOf(*view);
  const QPoint at = clear->mapToGlobal(clear->rect().center());
  ASSERT_TRUE(pointTo(*view, at));
  QHelpEvent help(QEvent::ToolTip, clear->rect().center(), at);
  QApplication::sendEvent(clear, &help);
  ASSERT_TRUE(qttest::runEventsUntil([] { return QToolTip::isVisible(); }));
  ASSERT_EQ(QToolTip::text(), clear->toolTip());

  state.sound->level = -12;
  view->setState(state);
  QCoreApplication::processEvents();
  EXPECT_TRUE(QToolTip::isVisible()) << "Clear stayed where it was";

  view->setState(asking({1, 2}));
  ASSERT_NE(QApplication::widgetAt(at), clear);
  EXPECT_TRUE(qttest::runEventsUntil([] { return !QToolTip::isVisible(); }, 8)) << "the tooltip went with Clear";
}

}  // namespace
}  // namespace tarvel
