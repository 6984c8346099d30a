// The status window's pairing card: its heading and the flags on askers' names, the paused card
// (no code, the alert colour, buttons that stay where they are while lines come and go), Let in
// clicked on the real controller with a sibling on a real socket from this computer's own address,
// every kept asker within two clicks (the card, or the whole list it opens), the row under a resting
// pointer as askers arrive, what each Let in says it does, and the click that shows at once.
#include <gtest/gtest.h>

#include <QApplication>
#include <QCoreApplication>
#include <QCursor>
#include <QKeyEvent>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <functional>
#include <future>
#include <optional>
#include <string>
#include <vector>

#include "AppFixture.hpp"
#include "QtFixture.hpp"
#include "StatusWindowFixture.hpp"
#include "app/AppController.hpp"
#include "app/StatusPairing.hpp"
#include "app/StatusTexts.hpp"
#include "app/StatusView.hpp"
#include "control/ControlFixture.hpp"
#include "control/ControlPairing.hpp"
#include "engine/DisplayEngine.hpp"
#include "fixtures/LogCapture.hpp"
#include "model/Json.hpp"
#include "runtime/SerialQueue.hpp"

namespace tarvel {
namespace {

using Asker = ControlPairing::Asker;
using qttest::Platform;
using statustest::askerRowsShown;
using statustest::openAskerList;

std::vector<std::string> labelsOf(QWidget* widget) {
  std::vector<std::string> texts;
  for (QLabel* label : widget->findChildren<QLabel*>())
    if (label->isVisibleTo(widget) && !label->text().isEmpty()) texts.push_back(label->text().toStdString());
  return texts;
}

bool showsText(QWidget* widget, const std::string& text) {
  auto texts = labelsOf(widget);
  return std::find(texts.begin(), texts.end(), text) != texts.end();
}

QLabel* labelShowing(QWidget* widget, const std::string& text) {
  for (QLabel* label : widget->findChildren<QLabel*>())
    if (label->isVisibleTo(widget) && label->text().toStdString() == text) return label;
  return nullptr;
}

// Types `text` into `field` key by key, as the operator would.
void type(QWidget* field, const std::string& text) {
  for (const QChar c : QString::fromStdString(text)) {
    QKeyEvent press(QEvent::KeyPress, 0, Qt::NoModifier, QString(c));
    QApplication::sendEvent(field, &press);
    QKeyEvent release(QEvent::KeyRelease, 0, Qt::NoModifier, QString(c));
    QApplication::sendEvent(field, &release);
  }
}

// What the operator sees of the whole list on opening it, and after typing into its search.
struct ListSeen {
  std::vector<std::string> opened, searched;  // the rows, top to bottom
  std::vector<std::string> openedText, searchedText;
};

// The operator's way to the Let in of the computer at `address`: its row on the card, else "and N
// more computers" and its row in the whole list that opens, else the same row once `search` is
// typed into the list's search. The clicks it took (typing is not one); 0 when the window offers
// no way to it.
int letInFromWindow(StatusView& view, const std::string& address, const std::string& search = "",
                    ListSeen* seen = nullptr) {
  QWidget* card = view.place("pairing");
  if (!card || !card->isVisibleTo(&view)) return 0;
  const QString name = QString::fromStdString("letIn:" + address);
  if (auto* onCard = card->findChild<QPushButton*>(name); onCard && onCard->isVisibleTo(&view)) {
    statustest::click(onCard);
    return 1;
  }
  auto* more = card->findChild<QPushButton*>("moreAskers");
  if (!more || !more->isVisibleTo(&view)) return 0;
  statustest::click(more);
  QCoreApplication::processEvents();
  QWidget* list = openAskerList();
  if (!list) return 0;
  if (seen) {
    seen->opened = askerRowsShown(list);
    seen->openedText = labelsOf(list);
  }
  auto* inList = list->findChild<QPushButton*>(name);
  if ((!inList || !inList->isVisibleTo(list)) && !search.empty()) {
    // Typing goes to the search at once.
    QWidget* field = list->focusWidget();
    if (!field || field->objectName() != "askerSearch") return 0;
    type(field, search);
    QCoreApplication::processEvents();
    if (seen) {
      seen->searched = askerRowsShown(list);
      seen->searchedText = labelsOf(list);
    }
    inList = list->findChild<QPushButton*>(name);
  }
  if (!inList || !inList->isVisibleTo(list)) return 0;
  statustest::click(inList);
  QCoreApplication::processEvents();
  return 2;
}

// Pauses pairing until it is resumed, as hours of slow guessing long over before `now` do: under the
// window's bound, but 100 wrong codes in the run.
void pauseUntilResumed(ControlPairing& pairing, double now) {
  for (int guess = 0; guess < 100; ++guess) {
    const double at = now - 100 * 61 + guess * 61;
    if (guess % 2 == 0) pairing.requestCode("Stranger", at, {"10.0.9.1", false});
    ASSERT_EQ(pairing.pair("000000", "x", "X", at, {"10.0.8." + std::to_string(guess % 9), false}).kind,
              ControlPairing::PairOutcome::Kind::wrongCode);
  }
}

// The heading counts the askers once two or more ask, so a stranger giving a sibling's name never
// heads the card; one asker keeps the requester's own title. Names that ask from elsewhere too, or
// that a paired Mac has, are flagged on their rows.
TEST(PairingCardTest, TheHeadingAndTheFlagsNameTheAskersTruthfully) {
  struct {
    const char* what;
    std::optional<std::string> requestedBy;
    std::size_t askers;
    std::string heading;
  } headings[] = {
      {"nobody listed", std::nullopt, 0, "Pairing"},
      {"one asker", std::string("Stage Left laptop"), 1, "Stage Left laptop wants to pair"},
      {"two", std::string("Stage Left laptop"), 2, "2 computers want to pair"},
      {"three listed and two more", std::string("Stage Left laptop"), 5, "5 computers want to pair"},
  };
  for (const auto& c : headings) EXPECT_EQ(StatusText::pairingHeading(c.requestedBy, c.askers), c.heading) << c.what;

  struct {
    Asker asker;
    std::optional<std::string> flag;
  } flags[] = {
      {{"Booth", ""}, std::nullopt},
      {{"Stage Left laptop", "10.0.0.9", 1}, "this name also asks from 1 other address"},
      {{"Stage Left laptop", "10.0.0.9", 3}, "this name also asks from 3 other addresses"},
      {{"FOH laptop", "10.0.0.7", 0, true}, "a paired Mac has this name"},
      {{"FOH laptop", "10.0.0.7", 2, true}, "this name also asks from 2 other addresses; a paired Mac has this name"},
      {{"FOH laptop", "10.0.0.7", 0, false, "Front of house"}, "later asked as \u201cFront of house\u201d"},
      {{"FOH laptop", "10.0.0.7", 1, false, "Lighting\u202e desk"},
       "later asked as \u201cLighting\\xE2\\x80\\xAE desk\u201d; this name also asks from 1 other address"},
      {{"Laptop", "fd00::7", 0, false, std::nullopt, 1}, "its /64 network also asks from 1 other address"},
      {{"Laptop", "fd00::7", 1, false, std::nullopt, 4095},
       "this name also asks from 1 other address; its /64 network also asks from 4095 other addresses"},
  };
  for (const auto& c : flags) EXPECT_EQ(StatusText::pairingAskerFlag(c.asker), c.flag) << c.asker.address;
  EXPECT_EQ(StatusText::pairingCodeFor({"Stage Left laptop", "10.0.0.2"}),
            "Let in by hand: this code is for Stage Left laptop \u00b7 10.0.0.2 alone.");
}

class PairingCardViewTest : public ::testing::Test {
 protected:
  void SetUp() override { TARVEL_NEED_QT(Platform::offscreen); }

  std::unique_ptr<StatusView> makeView() {
    StatusView::Actions actions;
    actions.resumePairing = [this] { ++resumes; };
    actions.letIn = [this](const std::string& address) { letIns.push_back(address); };
    auto view = std::make_unique<StatusView>(StatusView::Build{}, std::move(actions), [this] { return now; });
    view->resize(760, 720);
    view->show();
    return view;
  }

  int resumes = 0;
  std::vector<std::string> letIns;
  double now = 1'000'000;
};

// Paused, the card shows no code: it says it is paused in the alert colour, lists who asks, each with
// Let in, and offers Resume pairing. The buttons keep their places while lines come and go: the
// note grows, a let-in code and its countdown appear, more askers arrive past the list, the pause ends.
TEST_F(PairingCardViewTest, WhilePausedNoCodeShowsAndTheButtonsStayPut) {
  auto view = makeView();
  const std::string pausedNote =
      "Pairing from other computers is paused until you resume it: too many wrong codes were typed since Tarvel "
      "Display started or pairing was last resumed.";
  StatusState state;
  state.pairingPaused = true;
  state.pairingNote = pausedNote;
  state.pairingAskers = {{"Stage Left laptop", "10.0.0.2", 1}, {"Stage Left laptop", "10.0.0.9", 1}, {"Booth", ""}};
  view->setState(state);
  QCoreApplication::processEvents();
  QWidget* card = view->place("pairing");
  ASSERT_TRUE(card && card->isVisibleTo(view.get()));
  EXPECT_TRUE(showsText(card, "3 computers want to pair"));
  for (const char* line : {"Stage Left laptop \u00b7 10.0.0.2", "Stage Left laptop \u00b7 10.0.0.9",
                           "Booth \u00b7 this computer", "this name also asks from 1 other address"})
    EXPECT_TRUE(showsText(card, line)) << line;
  QLabel* note = labelShowing(card, pausedNote);
  ASSERT_TRUE(note);
  EXPECT_EQ(note->palette().color(QPalette::WindowText), Palette::alert);
  for (const std::string& text : labelsOf(card)) EXPECT_EQ(text.find("Type this code there"), std::string::npos);

  auto* resume = card->findChild<QPushButton*>("resumePairing");
  ASSERT_TRUE(resume && resume->isVisibleTo(view.get()));
  const std::vector<std::string> addresses = {"10.0.0.2", "10.0.0.9", ""};
  auto buttons = [&] {
    std::vector<QPushButton*> out;
    for (const std::string& address : addresses)
      out.push_back(card->findChild<QPushButton*>(QString::fromStdString("letIn:" + address)));
    return out;
  };
  auto where = [&](QPushButton* button) { return button->mapTo(view.get(), QPoint(0, 0)); };
  std::vector<QPoint> places;
  for (QPushButton* button : buttons()) {
    ASSERT_TRUE(button && button->isVisibleTo(view.get()));
    EXPECT_EQ(button->text().toStdString(), "Let in");
    places.push_back(where(button));
  }
  const QPoint resumeAt = where(resume);
  buttons()[0]->click();
  resume->click();
  EXPECT_EQ(letIns, std::vector<std::string>{"10.0.0.2"});
  EXPECT_EQ(resumes, 1);

  struct Change {
    const char* what;
    std::function<void(StatusState&)> apply;
  };
  const Change changes[] = {
      {"the paired list isn't saved either",
       [&](StatusState& s) {
         s.pairingNote = pausedNote +
                         " The paired Macs couldn\u2019t be saved (No space left on device), so a forgotten one "
                         "would be paired again after a restart. Tarvel Display keeps trying.";
       }},
      {"a code for one asker alone",
       [&](StatusState& s) {
         s.code = StatusState::PairingCode{"482913",        now + 120, std::string("Stage Left laptop"),
                                           s.pairingAskers, 0,         Asker{"Stage Left laptop", "10.0.0.2"}};
       }},
      {"more ask than are listed",
       [](StatusState& s) {
         s.pairingMoreAskers = 12;
         s.code->moreAskers = 12;
       }},
      {"the pause ends",
       [](StatusState& s) {
         s.pairingPaused = false;
         s.pairingNote.reset();
       }},
  };
  for (const Change& change : changes) {
    SCOPED_TRACE(change.what);
    change.apply(state);
    view->setState(state);
    // What paints: the card's own layout settles on the next turn of the event loop.
    QCoreApplication::processEvents();
    const std::vector<QPushButton*> after = buttons();
    for (std::size_t i = 0; i < after.size(); ++i) {
      ASSERT_TRUE(after[i]);
      EXPECT_EQ(where(after[i]), places[i]) << addresses[i];
    }
    EXPECT_EQ(where(resume), resumeAt);
  }
  // The let-in code says whom it is for, and the heading still counts.
  EXPECT_TRUE(showsText(card, "482 913"));
  EXPECT_TRUE(showsText(card, "Let in by hand: this code is for Stage Left laptop \u00b7 10.0.0.2 alone."));
  EXPECT_TRUE(showsText(card, "15 computers want to pair"));
  auto* more = card->findChild<QPushButton*>("moreAskers");
  ASSERT_TRUE(more && more->isVisibleTo(view.get()));
  EXPECT_EQ(more->text().toStdString(), "and 12 more computers");
  EXPECT_FALSE(resume->isVisibleTo(view.get()));
}

// The whole way through on the real controller: strangers make 100 slow wrong codes (pairing stays
// paused until resumed), a sibling on this computer's own address asks over a real socket and is
// refused but listed, the operator clicks its Let in, and the sibling pairs with the code the card
// shows while pairing stays paused for everyone else.
TEST_F(PairingCardViewTest, LetInOnTheRealControllerPairsThroughThePause) {
  const auto address = controltest::ownAddress();
  if (!address) GTEST_SKIP() << "this computer has no address but loopback";
  fixtures::LogCapture log;
  apptest::AppFolders folders;
  AppController app(apptest::controllerSetup());
  ASSERT_TRUE(app.engine());
  StatusView view({}, statusActions(app), [&] { return app.engine()->options().clock->now(); });
  view.resize(760, 720);
  view.show();
  bindStatusView(view, app);
  ControlPairing& pairing = *app.pairing();
  const double now = app.engine()->options().clock->now();
  ASSERT_NO_FATAL_FAILURE(pauseUntilResumed(pairing, now));
  ASSERT_TRUE(app.server());
  const uint16_t port = app.server()->listeningPort();
  auto sibling = [&](const std::string& path, const Json& body) {
    controltest::Client client(*address, port);
    return client.request(controltest::request("POST", path, body.dump()));
  };
  auto asked = sibling("/pair/request", Json{{"name", "Stage Left laptop"}});
  ASSERT_TRUE(asked);
  EXPECT_EQ(asked->status, 429);
  EXPECT_EQ(asked->json()["error"],
            "Pairing is paused after too many wrong codes from the network, until it is resumed on Tarvel Display.");
  app.refresh();
  QWidget* card = view.place("pairing");
  ASSERT_TRUE(card && card->isVisibleTo(&view));
  EXPECT_FALSE(app.code());
  EXPECT_TRUE(showsText(card, "Stage Left laptop wants to pair"));
  auto* letIn = card->findChild<QPushButton*>(QString::fromStdString("letIn:" + *address));
  ASSERT_TRUE(letIn && letIn->isVisibleTo(&view));

  letIn->click();
  ASSERT_TRUE(app.code());
  const std::string shown = StatusText::pairingCode(app.code()->code);
  ASSERT_TRUE(showsText(card, shown));
  EXPECT_TRUE(showsText(card, "Let in by hand: this code is for Stage Left laptop \u00b7 " + *address + " alone."));
  // Anybody else is still refused, even with the digits on the screen.
  const double later = app.engine()->options().clock->now();
  EXPECT_EQ(pairing.pair(app.code()->code, "x", "X", later, {"10.0.0.66", false}).kind,
            ControlPairing::PairOutcome::Kind::paused);
  EXPECT_EQ(pairing.requestCode("Stage Left laptop", later, {"10.0.0.66", false}).kind,
            ControlPairing::RequestOutcome::Kind::paused);

  std::string digits = shown;
  std::erase(digits, ' ');
  auto paired = sibling("/pair", Json{{"code", digits}, {"id", "mac-1"}, {"name", "Stage Left laptop"}});
  ASSERT_TRUE(paired);
  EXPECT_EQ(paired->status, 200) << paired->body;
  ASSERT_EQ(pairing.clients().size(), 1u);
  EXPECT_EQ(pairing.clients()[0].id, "mac-1");
  app.refresh();
  EXPECT_FALSE(app.code());
  EXPECT_TRUE(app.pairingPaused());
  EXPECT_EQ(log.count("pairing code shown by hand for Stage Left laptop from " + *address + " alone"), 1);
}

// A view bound to a real controller (its control API on a free port), for the operator's clicks.
struct BoundWindow {
  BoundWindow() : view({}, statusActions(app), [this] { return now(); }) {
    view.resize(760, 720);
    view.show();
    bindStatusView(view, app);
  }
  double now() const { return app.engine() ? app.engine()->options().clock->now() : 0; }
  ControlPairing::RequestOutcome::Kind ask(const std::string& name, const std::string& address) {
    return app.pairing()->requestCode(name, now(), {address, address.empty()}).kind;
  }
  void look() {
    app.refresh();
    QCoreApplication::processEvents();
  }

  apptest::AppFolders folders;
  AppController app{apptest::controllerSetup()};
  StatusView view;
};

// Whoever asked before or after it, and under whichever name, the sibling is let in from the window
// with at most two clicks: its row on the card, or "and N more computers" and its row in the whole
// list, which holds every kept asker in the order each first asked. The list shows its first 100
// rows and says how many more ask; typing part of the sibling's name or address (in any case) into
// its search narrows it to the sibling's row. Then the sibling pairs with the code.
TEST_F(PairingCardViewTest, EveryKeptAskerIsLetInWithinTwoClicks) {
  const std::string sibling = "10.0.7.7";
  const char* names[] = {"Stage Left laptop", "Other laptop", "Second laptop", "Stranger"};
  struct {
    const char* what;
    int before, after;  // strangers asking before and after the sibling
    std::string name;   // the sibling's
    std::string search;  // what the operator types to find it; none when its row shows
    int clicks;
  } scenes[] = {
      {"three ask after it, one under its name", 0, 3, "Stage Left laptop", "", 1},
      {"five asked before it", 5, 0, "Stage Left laptop", "", 2},
      {"64 ask after it", 0, 64, "Stage Left laptop", "", 1},
      {"99 asked before it, the last row the list shows", 99, 3, "Stage Left laptop", "", 2},
      {"1,000 asked before it, found by its address", 1'000, 3, "Stage Left laptop", "0.7.7", 2},
      {"1,000 asked before it, found by its name", 1'000, 3, "FOH laptop", "foh LAPTOP", 2},
  };
  for (const auto& scene : scenes) {
    SCOPED_TRACE(scene.what);
    BoundWindow w;
    ASSERT_TRUE(w.app.engine());
    std::vector<std::string> asked;
    auto strangers = [&](int from, int count) {
      for (int i = from; i < from + count; ++i) {
        const std::string address = "10.1." + std::to_string(i / 250) + "." + std::to_string(1 + i % 250);
        ASSERT_EQ(w.ask(names[i % 4], address), ControlPairing::RequestOutcome::Kind::showing);
        asked.push_back(address);
      }
    };
    strangers(0, scene.before);
    ASSERT_EQ(w.ask(scene.name, sibling), ControlPairing::RequestOutcome::Kind::showing);
    asked.push_back(sibling);
    strangers(scene.before, scene.after);
    w.look();

    ListSeen seen;
    EXPECT_EQ(letInFromWindow(w.view, sibling, scene.search, &seen), scene.clicks);
    if (scene.clicks == 2) {
      const std::size_t rows = std::min(asked.size(), AskerList::kRowsShown);
      EXPECT_EQ(seen.opened, std::vector<std::string>(asked.begin(), asked.begin() + static_cast<long>(rows)));
      const std::optional<std::string> rest = StatusText::pairingListRest(asked.size(), rows, false);
      EXPECT_EQ(rest.has_value(), asked.size() > AskerList::kRowsShown);
      if (rest) {
        EXPECT_NE(std::find(seen.openedText.begin(), seen.openedText.end(), *rest), seen.openedText.end());
      }
      if (!scene.search.empty()) {
        EXPECT_EQ(seen.searched, std::vector<std::string>{sibling});
      }
      EXPECT_FALSE(openAskerList()) << "the list gives way to the card and its code";
    }
    ASSERT_TRUE(w.app.code() && w.app.code()->forAsker);
    EXPECT_EQ(w.app.code()->forAsker->address, sibling);
    EXPECT_TRUE(showsText(w.view.place("pairing"),
                          "Let in by hand: this code is for " + scene.name + " \u00b7 " + sibling + " alone."));
    EXPECT_EQ(w.app.pairing()->pair(w.app.code()->code, "mac-1", scene.name, w.now(), {sibling, false}).kind,
              ControlPairing::PairOutcome::Kind::paired);
  }
}

// Its askers' wrong codes end the code on show while they still ask: they stay listed without it, and
// the whole list the operator opened stays open with them (the window hears of the pairing's change
// once, all of it, never of the code gone while its askers aren't yet listed).
TEST_F(PairingCardViewTest, TheWholeListStaysOpenWhenTheCodeEndsAndItsComputersStillAsk) {
  BoundWindow w;
  ASSERT_TRUE(w.app.engine());
  for (int i = 1; i <= 8; ++i)
    ASSERT_EQ(w.ask("Laptop " + std::to_string(i), "10.1.0." + std::to_string(i)),
              ControlPairing::RequestOutcome::Kind::showing);
  w.look();
  QWidget* card = w.view.place("pairing");
  auto* more = card->findChild<QPushButton*>("moreAskers");
  ASSERT_TRUE(more && more->isVisibleTo(&w.view));
  statustest::click(more);
  ASSERT_TRUE(openAskerList());

  ASSERT_TRUE(w.app.code());
  const std::string wrong = w.app.code()->code == "000000" ? "111111" : "000000";
  // Only the computers that asked for the code wear it out.
  for (int guess = 0; guess < 20 && w.app.pairing()->currentCode(w.now()); ++guess)
    EXPECT_EQ(w.app.pairing()->pair(wrong, "x", "X", w.now(), {"10.1.0." + std::to_string(1 + guess % 8), false}).kind,
              ControlPairing::PairOutcome::Kind::wrongCode);
  ASSERT_FALSE(w.app.pairing()->currentCode(w.now())) << "the wrong codes ended the code";
  w.look();
  EXPECT_FALSE(w.app.code());
  EXPECT_EQ(w.app.pairingAskers().size(), 8u);
  QWidget* list = openAskerList();
  ASSERT_TRUE(list) << "the list closed while its computers still ask";
  EXPECT_EQ(askerRowsShown(list).size(), 8u);
}

// The list under a search while the window refreshes: more askers that match arrive, and the rows
// already shown keep their places and their widgets; past the rows it shows it counts the rest;
// a search nobody matches says so; clearing the search shows the first rows again.
TEST_F(PairingCardViewTest, TheSearchedListKeepsItsRowsAndCountsTheRest) {
  auto view = makeView();
  StatusState state;
  state.pairingPaused = true;
  state.pairingNote = "Pairing from other computers is paused.";
  auto address = [](int i) { return "10.1." + std::to_string(i / 250) + "." + std::to_string(1 + i % 250); };
  for (int i = 0; i < 300; ++i) state.pairingAskers.push_back({i % 3 ? "Stranger" : "Booth laptop", address(i)});
  view->setState(state);
  QCoreApplication::processEvents();
  statustest::click(view->place("pairing")->findChild<QPushButton*>("moreAskers"));
  QCoreApplication::processEvents();
  QWidget* list = openAskerList();
  ASSERT_TRUE(list);
  auto* search = list->findChild<QLineEdit*>("askerSearch");
  ASSERT_TRUE(search);
  type(search, "BOOTH");
  QCoreApplication::processEvents();
  std::vector<std::string> booths;
  for (int i = 0; i < 300; i += 3) booths.push_back(address(i));
  EXPECT_EQ(askerRowsShown(list), booths);
  EXPECT_FALSE(showsText(list, "1 more computer matches. Type more of the name or address to narrow the search."));
  EXPECT_TRUE(showsText(list, "100 of 300 computers")) << "the heading counts what the search finds";
  auto* first = list->findChild<QWidget*>(QString::fromStdString("asker:" + booths.front()));

  // One more Booth laptop: past the 100 rows, it is counted; the rows stay the same widgets.
  state.pairingAskers.push_back({"Booth laptop", address(300)});
  view->setState(state);
  QCoreApplication::processEvents();
  EXPECT_EQ(askerRowsShown(list), booths);
  EXPECT_EQ(list->findChild<QWidget*>(QString::fromStdString("asker:" + booths.front())), first);
  EXPECT_TRUE(showsText(list, "1 more computer matches. Type more of the name or address to narrow the search."));
  EXPECT_TRUE(showsText(list, "101 of 301 computers"));

  type(search, "x");
  QCoreApplication::processEvents();
  EXPECT_TRUE(askerRowsShown(list).empty());
  EXPECT_TRUE(showsText(list, "No computer that asks matches this name or address."));
  EXPECT_TRUE(showsText(list, "0 of 301 computers"));

  search->clear();
  QCoreApplication::processEvents();
  std::vector<std::string> firstRows;
  for (int i = 0; i < 100; ++i) firstRows.push_back(address(i));
  EXPECT_EQ(askerRowsShown(list), firstRows);
  EXPECT_TRUE(showsText(list, "201 more computers ask. Type part of a name or address above to find one."));
  EXPECT_TRUE(showsText(list, "301 computers want to pair"));
  list->close();
}

// With askers listed and no code on show, the card says what to do next unless pairing is paused
// (its note and Resume pairing say it): after Resume pairing with askers kept, after a let-in code
// was used, after the general code ran out with some still listed.
TEST_F(PairingCardViewTest, AskersWithoutACodeSayWhatToDoNext) {
  const std::string forOne = "No code is on show: let it in, or ask for a new code on that computer.";
  const std::string forMany = "No code is on show: let one of them in, or ask for a new code on that computer.";
  const std::vector<Asker> two = {{"Stage Left laptop", "10.0.0.2"}, {"Booth", "10.0.0.3"}};
  struct {
    const char* what;
    bool paused;
    std::vector<Asker> askers;
    bool code;
    std::optional<std::string> says;
  } cases[] = {
      {"paused, two ask", true, two, false, std::nullopt},
      {"resumed, two still listed", false, two, false, forMany},
      {"resumed, one still listed", false, {two[0]}, false, forOne},
      {"a code on show", false, two, true, std::nullopt},
  };
  auto view = makeView();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    StatusState state;
    state.pairingPaused = c.paused;
    if (c.paused) state.pairingNote = "Pairing from other computers is paused.";
    if (c.code)
      state.code = StatusState::PairingCode{"482913", now + 120, std::nullopt, c.askers};
    else
      state.pairingAskers = c.askers;
    view->setState(state);
    QCoreApplication::processEvents();
    QWidget* card = view->place("pairing");
    ASSERT_TRUE(card && card->isVisibleTo(view.get()));
    EXPECT_EQ(showsText(card, forMany), c.says == forMany);
    EXPECT_EQ(showsText(card, forOne), c.says == forOne);
  }
}

// Each asker's row says how long ago its computer last asked, on the pairing's own clock: redrawn
// every second though nothing else changes, and back to "just now" when the same computer asks again
// (which the askers' equality doesn't see), on the card and in the whole list.
TEST_F(PairingCardViewTest, EachRowSaysHowLongAgoItsComputerAsked) {
  const struct {
    double ago;
    const char* says;
  } steps[] = {{0, "just now"},   {9.9, "just now"},   {10, "10 s ago"},  {59.9, "50 s ago"},
               {60, "1 min ago"}, {119, "1 min ago"},  {125, "2 min ago"}, {-3, "just now"},
               {std::nan(""), "just now"}};
  for (const auto& step : steps) EXPECT_EQ(StatusText::pairingAskedAgo(1'000, 1'000 + step.ago), step.says) << step.ago;

  auto clock = std::make_shared<ManualClock>();
  apptest::AppFolders folders;
  AppController::Setup setup = apptest::controllerSetup();
  setup.makeEngine = [make = setup.makeEngine, clock](DisplayEngine::Options options) {
    options.clock = clock;
    return make(std::move(options));
  };
  AppController app(std::move(setup));
  ASSERT_TRUE(app.engine());
  StatusView view({}, statusActions(app), [&] { return clock->now(); });
  view.resize(760, 720);
  view.show();
  bindStatusView(view, app);
  // Paused, so that no code, whose time each request moves on, tells the window anything.
  ASSERT_NO_FATAL_FAILURE(pauseUntilResumed(*app.pairing(), clock->now()));
  auto ask = [&](int i) {
    const std::string address = "10.0.0." + std::to_string(i);
    ASSERT_EQ(app.pairing()->requestCode("Laptop " + std::to_string(i), clock->now(), {address, false}).kind,
              ControlPairing::RequestOutcome::Kind::paused);
  };
  auto look = [&] {
    app.refresh();
    QCoreApplication::processEvents();
  };
  for (int i = 1; i <= 6; ++i) ask(i);
  look();
  QWidget* card = view.place("pairing");
  statustest::click(card->findChild<QPushButton*>("moreAskers"));
  QCoreApplication::processEvents();
  QWidget* list = openAskerList();
  ASSERT_TRUE(list);
  auto says = [](QWidget* where, int i, const std::string& text) {
    auto* row = where->findChild<QWidget*>(QString::fromStdString("asker:10.0.0." + std::to_string(i)));
    return row && row->isVisibleTo(where) && showsText(row, text);
  };
  EXPECT_TRUE(says(card, 1, "just now"));
  EXPECT_TRUE(says(list, 6, "just now"));

  clock->advance(35);
  view.tick();
  EXPECT_TRUE(says(card, 1, "30 s ago")) << "redrawn on the clock alone";
  EXPECT_TRUE(says(list, 6, "30 s ago"));

  clock->advance(30);
  ask(1);
  ask(6);
  look();
  EXPECT_TRUE(says(card, 1, "just now")) << "it asked again";
  EXPECT_TRUE(says(card, 2, "1 min ago"));
  EXPECT_TRUE(says(list, 6, "just now"));
  EXPECT_TRUE(says(list, 5, "1 min ago"));
  list->close();
}

// The pointer rests on FOH laptop's Let in while others ask: another computer, another address under
// its name, its own address under another name (a flag on its row, not a new name), this computer,
// and more than the card shows. The same button stays under the pointer, saying whom it lets in, and
// the click, however late, lets FOH laptop in.
TEST_F(PairingCardViewTest, TheRowUnderARestingPointerStaysItsComputers) {
  BoundWindow w;
  ASSERT_TRUE(w.app.engine());
  ASSERT_EQ(w.ask("FOH laptop", "10.0.0.7"), ControlPairing::RequestOutcome::Kind::showing);
  w.look();
  QWidget* card = w.view.place("pairing");
  auto* foh = card->findChild<QPushButton*>("letIn:10.0.0.7");
  ASSERT_TRUE(foh && foh->isVisibleTo(&w.view));
  const QPoint pointer = foh->mapTo(&w.view, foh->rect().center());
  ASSERT_EQ(w.view.childAt(pointer), foh);

  const struct {
    const char* what;
    std::string name, address;
  } arrivals[] = {
      {"another computer", "Lighting desk", "10.0.0.8"},
      {"another address under its name", "FOH laptop", "10.0.0.9"},
      {"its own address under another name", "Front of house", "10.0.0.7"},
      {"this computer", "Booth", ""},
      {"a fifth row", "Stranger", "10.0.0.10"},
      {"past the rows the card shows", "Stranger", "10.0.0.11"},
  };
  for (const auto& arrival : arrivals) {
    SCOPED_TRACE(arrival.what);
    w.ask(arrival.name, arrival.address);
    w.look();
    QWidget* under = w.view.childAt(pointer);
    EXPECT_EQ(under, foh);
    ASSERT_TRUE(under);
    EXPECT_EQ(under->accessibleName().toStdString(), "Let in FOH laptop \u00b7 10.0.0.7");
  }
  // The flag comes first on FOH laptop's row (the rest of it may be cut to the row's width).
  const std::vector<std::string> shown = labelsOf(card->findChild<QWidget*>("asker:10.0.0.7"));
  EXPECT_TRUE(std::any_of(shown.begin(), shown.end(), [](const std::string& text) {
    return text.starts_with("later asked as \u201cFront of house\u201d");
  }));
  EXPECT_TRUE(card->findChild<QPushButton*>("moreAskers")->isVisibleTo(&w.view));
  statustest::click(w.view.childAt(pointer));
  ASSERT_TRUE(w.app.code() && w.app.code()->forAsker);
  EXPECT_EQ(w.app.code()->forAsker->address, "10.0.0.7");
  EXPECT_EQ(w.app.code()->forAsker->name, "FOH laptop");
}

// On a full list a newcomer takes the place of the asker heard from least recently, but never of the
// one whose row the operator's pointer is on: while the pointer rests on FOH laptop's row, as many
// newcomers as the list keeps ask after it; once the pointer leaves, the next one takes its place.
TEST_F(PairingCardViewTest, TheRowUnderThePointerNeverGivesWay) {
  BoundWindow w;
  ASSERT_TRUE(w.app.engine());
  const std::size_t kept = ControlLimits{}.pairingAskersKept;
  auto address = [](std::size_t i) { return "10.1." + std::to_string(i / 250) + "." + std::to_string(1 + i % 250); };
  auto listed = [&] {
    const auto askers = w.app.pairing()->standing(w.now()).askers;
    return std::any_of(askers.begin(), askers.end(), [](const Asker& a) { return a.address == "10.0.0.7"; });
  };
  ASSERT_EQ(w.ask("FOH laptop", "10.0.0.7"), ControlPairing::RequestOutcome::Kind::showing);
  for (std::size_t i = 1; i < kept; ++i) w.ask("Stranger", address(i));
  w.look();
  QWidget* row = w.view.place("pairing")->findChild<QWidget*>("asker:10.0.0.7");
  ASSERT_TRUE(row && row->isVisibleTo(&w.view));
  QCursor::setPos(row->mapToGlobal(row->rect().center()));
  ASSERT_TRUE(qttest::runEventsUntil([&] { return row->underMouse(); }));
  for (std::size_t i = kept; i < 2 * kept; ++i) w.ask("Stranger", address(i));
  EXPECT_TRUE(listed());

  QCursor::setPos(5000, 5000);
  ASSERT_TRUE(qttest::runEventsUntil([&] { return !row->underMouse(); }));
  w.ask("Stranger", address(2 * kept));
  EXPECT_FALSE(listed());
}

// Each Let in names the computer it lets in, to a screen reader and as its tooltip, on the card and
// in the whole list; a name that would reorder the text around it reads as escapes.
TEST_F(PairingCardViewTest, EachLetInSaysWhomItLetsIn) {
  auto view = makeView();
  StatusState state;
  state.pairingPaused = true;
  state.pairingNote = "Pairing from other computers is paused.";
  state.pairingAskers = {{"Stage Left laptop", "10.0.0.2"}, {"Booth", ""},          {"Booth\u202ekcab", "fd00::7"},
                         {"Laptop 4", "10.0.0.4"},          {"Laptop 5", "10.0.0.5"}, {"Stage Left laptop", "10.0.0.6", 1}};
  view->setState(state);
  QCoreApplication::processEvents();
  QWidget* card = view->place("pairing");
  ASSERT_TRUE(card);
  auto* more = card->findChild<QPushButton*>("moreAskers");
  ASSERT_TRUE(more && more->isVisibleTo(view.get()));
  EXPECT_EQ(more->text().toStdString(), "and 1 more computer");
  statustest::click(more);
  QCoreApplication::processEvents();
  QWidget* list = openAskerList();
  ASSERT_TRUE(list);
  EXPECT_EQ(askerRowsShown(list), (std::vector<std::string>{"10.0.0.2", "", "fd00::7", "10.0.0.4", "10.0.0.5", "10.0.0.6"}));
  const struct {
    std::string address, says;
    bool onCard;
  } buttons[] = {
      {"10.0.0.2", "Let in Stage Left laptop \u00b7 10.0.0.2", true},
      {"", "Let in Booth \u00b7 this computer", true},
      {"fd00::7", "Let in Booth\\xE2\\x80\\xAEkcab \u00b7 fd00::7", true},
      {"10.0.0.6", "Let in Stage Left laptop \u00b7 10.0.0.6", false},
  };
  for (const auto& b : buttons) {
    const QString name = QString::fromStdString("letIn:" + b.address);
    std::vector<QPushButton*> found = {list->findChild<QPushButton*>(name)};
    if (b.onCard) found.push_back(card->findChild<QPushButton*>(name));
    else EXPECT_FALSE(card->findChild<QPushButton*>(name) && card->findChild<QPushButton*>(name)->isVisibleTo(card));
    for (QPushButton* button : found) {
      ASSERT_TRUE(button) << b.address;
      EXPECT_EQ(button->text().toStdString(), "Let in");
      EXPECT_EQ(button->accessibleName().toStdString(), b.says);
      EXPECT_EQ(button->toolTip().toStdString(), b.says);
    }
  }
  list->close();
}

// The lapse on each row tells how long a computer stays listed, truthfully: while the general code
// shows, everyone who asked stays listed with it; without one (paused, or a code let in for one
// computer alone) a computer stays 2 minutes after it last asks. On the card and in the whole list.
TEST_F(PairingCardViewTest, EachLapseSaysHowLongItsComputerStaysListed) {
  const std::string whileCodeShows =
      "When this computer last asked. A computer stays listed while this code shows, or for 2 minutes after it "
      "last asks if that is longer.";
  const std::string afterLastAsk =
      "When this computer last asked. A computer stays listed for 2 minutes after it last asks.";
  std::vector<Asker> askers;
  for (int i = 1; i <= 6; ++i) {
    askers.push_back({"Laptop " + std::to_string(i), "10.0.0." + std::to_string(i)});
    askers.back().lastAskedAt = now;
  }
  struct {
    const char* what;
    StatusState state;
    std::string says;
  } cases[] = {
      {"the general code shows", {}, whileCodeShows},
      {"a code let in for one computer", {}, afterLastAsk},
      {"paused", {}, afterLastAsk},
  };
  cases[0].state.code = StatusState::PairingCode{"482913", now + 120, std::nullopt, askers};
  cases[1].state.code = StatusState::PairingCode{"482913", now + 120, std::nullopt, askers, 0, askers[0]};
  cases[2].state.pairingPaused = true;
  cases[2].state.pairingNote = "Pairing from other computers is paused.";
  cases[2].state.pairingAskers = askers;
  auto view = makeView();
  auto lapseTip = [](QWidget* where, const std::string& address) {
    auto* row = where->findChild<QWidget*>(QString::fromStdString("asker:" + address));
    if (!row) return std::string("(no row)");
    for (QLabel* label : row->findChildren<QLabel*>())
      if (label->text() == "just now") return label->toolTip().toStdString();
    return std::string("(no lapse)");
  };
  // Both ways round: the words follow the code as it comes and goes.
  for (const int round : {0, 1}) {
    for (const auto& c : cases) {
      SCOPED_TRACE(std::string(c.what) + (round ? ", again" : ""));
      view->setState(c.state);
      QCoreApplication::processEvents();
      QWidget* card = view->place("pairing");
      EXPECT_EQ(lapseTip(card, "10.0.0.1"), c.says);
      if (!openAskerList()) statustest::click(card->findChild<QPushButton*>("moreAskers"));
      QCoreApplication::processEvents();
      QWidget* list = openAskerList();
      ASSERT_TRUE(list);
      EXPECT_EQ(lapseTip(list, "10.0.0.6"), c.says);
    }
  }
  openAskerList()->close();
}

// The click shows at once: by the time letting in runs, the button was painted pressed and busy;
// once it is done, the button reads Let in again.
TEST_F(PairingCardViewTest, TheClickShowsBeforeLettingInRuns) {
  struct Paints : QObject {
    QPushButton* button = nullptr;
    std::vector<std::string> shown;
    bool eventFilter(QObject*, QEvent* event) override {
      if (event->type() == QEvent::Paint) shown.push_back(button->text().toStdString() + (button->isDown() ? " (down)" : ""));
      return false;
    }
  } paints;
  std::vector<std::string> atLetIn;
  StatusView::Actions actions;
  actions.letIn = [&](const std::string& address) {
    atLetIn = paints.shown;
    atLetIn.push_back("let in " + address);
  };
  StatusView view({}, std::move(actions), [this] { return now; });
  view.resize(760, 720);
  view.show();
  StatusState state;
  state.code = StatusState::PairingCode{"482913", now + 120, std::string("FOH laptop"), {{"FOH laptop", "10.0.0.7"}}};
  view.setState(state);
  QCoreApplication::processEvents();
  auto* button = view.place("pairing")->findChild<QPushButton*>("letIn:10.0.0.7");
  ASSERT_TRUE(button);
  const QRect before = button->geometry();
  paints.button = button;
  button->installEventFilter(&paints);
  statustest::click(button);
  ASSERT_FALSE(atLetIn.empty());
  EXPECT_EQ(atLetIn.back(), "let in 10.0.0.7");
  EXPECT_NE(std::find(atLetIn.begin(), atLetIn.end(), "Letting in\u2026 (down)"), atLetIn.end());
  EXPECT_EQ(button->text().toStdString(), "Let in");
  EXPECT_FALSE(button->isDown());
  EXPECT_EQ(button->geometry(), before);
  button->removeEventFilter(&paints);
}

// Letting in reads only the pairing: the code shows while the render thread is still busy with a
// frame, which nothing the window does waits for.
TEST_F(PairingCardViewTest, LetInAnswersWhileTheRenderThreadIsBusy) {
  BoundWindow w;
  ASSERT_TRUE(w.app.engine());
  // An output whose previews the render thread draws.
  EXPECT_FALSE(w.app.engine()->applyLayout(statustest::layoutFrom(
      R"([{"id": "look", "device": {"kind": "preview"}, "size": {"width": 64, "height": 36}}])")));
  ASSERT_EQ(w.ask("FOH laptop", "10.0.0.7"), ControlPairing::RequestOutcome::Kind::showing);
  w.look();
  auto* letIn = w.view.place("pairing")->findChild<QPushButton*>("letIn:10.0.0.7");
  ASSERT_TRUE(letIn);

  std::promise<void> running, release;
  std::shared_future<void> released = release.get_future().share();
  std::atomic<bool> busy{true};
  w.app.engine()->renderQueue().async([&running, released, &busy] {
    running.set_value();
    // Bounded, so that a click that waits for the render thread fails instead of hanging.
    released.wait_for(std::chrono::seconds(10));
    busy = false;
  });
  running.get_future().wait();
  statustest::click(letIn);
  const bool answeredWhileBusy = busy.load();
  release.set_value();
  w.app.engine()->renderQueue().sync([] {});
  EXPECT_TRUE(answeredWhileBusy);
  ASSERT_TRUE(w.app.code() && w.app.code()->forAsker);
  EXPECT_EQ(w.app.code()->forAsker->address, "10.0.0.7");
  EXPECT_TRUE(showsText(w.view.place("pairing"), StatusText::pairingCode(w.app.code()->code)));
}

}  // namespace
}  // namespace tarvel
