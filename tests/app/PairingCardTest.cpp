// The status window's pairing card: its heading and the flags on askers' names, the paused card
// (no code, the alert colour, buttons that stay where they are while lines come and go), and Let in
// clicked on the real controller with a sibling on a real socket from this computer's own address.
#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QLabel>
#include <QPushButton>
#include <algorithm>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "AppFixture.hpp"
#include "QtFixture.hpp"
#include "app/AppController.hpp"
#include "app/StatusTexts.hpp"
#include "app/StatusView.hpp"
#include "control/ControlFixture.hpp"
#include "control/ControlPairing.hpp"
#include "fixtures/LogCapture.hpp"
#include "model/Json.hpp"

namespace tarvel {
namespace {

using Asker = ControlPairing::Asker;
using qttest::Platform;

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
  EXPECT_TRUE(showsText(card, "and 12 more computers"));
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
  // Hours of slow guessing, long over: under the window's bound, but 100 in the run.
  for (int guess = 0; guess < 100; ++guess) {
    const double at = now - 100 * 61 + guess * 61;
    if (guess % 2 == 0) pairing.requestCode("Stranger", at, {"10.0.9.1", false});
    ASSERT_EQ(pairing.pair("000000", "x", "X", at, {"10.0.8." + std::to_string(guess % 9), false}).kind,
              ControlPairing::PairOutcome::Kind::wrongCode);
  }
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

}  // namespace
}  // namespace tarvel
