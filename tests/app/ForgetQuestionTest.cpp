// Forget on a paired computer's row asks first, naming the computer, and a second click where the
// button was (a first that seemed not to take) never reaches the row that slides up after a forget.
#include <gtest/gtest.h>

#include <QApplication>
#include <QMessageBox>
#include <QMouseEvent>
#include <QPushButton>
#include <QScrollBar>
#include <chrono>
#include <string>
#include <vector>

#include "AppFixture.hpp"
#include "QtFixture.hpp"
#include "app/AppController.hpp"
#include "app/StatusView.hpp"
#include "control/ControlPairing.hpp"
#include "fixtures/LogCapture.hpp"

namespace tarvel {
namespace {

// A click of the left button at a place on the screen, delivered as the platform delivers it: to
// the widget under the pointer, unless a modal window holds the window that widget is in.
void clickAt(const QPoint& global) {
  QWidget* target = nullptr;
  QWidget* modal = QApplication::activeModalWidget();
  for (QWidget* top : QApplication::topLevelWidgets()) {
    if (!top->isVisible() || !top->frameGeometry().contains(global)) continue;
    if (modal && top != modal) continue;  // held by the modal window
    target = top->childAt(top->mapFromGlobal(global));
    if (!target) target = top;
    if (top == modal) break;
  }
  if (!target) return;
  const QPointF at = target->mapFromGlobal(QPointF(global));
  if (target->focusPolicy() & Qt::ClickFocus) target->setFocus(Qt::MouseFocusReason);
  QMouseEvent press(QEvent::MouseButtonPress, at, QPointF(global), Qt::LeftButton, Qt::LeftButton, Qt::NoModifier);
  QApplication::sendEvent(target, &press);
  QMouseEvent release(QEvent::MouseButtonRelease, at, QPointF(global), Qt::LeftButton, Qt::NoButton, Qt::NoModifier);
  QApplication::sendEvent(target, &release);
}

std::vector<std::string> ids(ControlPairing& pairing) {
  std::vector<std::string> found;
  for (const ControlPairing::Client& client : pairing.clients()) found.push_back(client.id);
  return found;
}

class ForgetQuestionTest : public ::testing::Test {
 protected:
  void SetUp() override {
    TARVEL_NEED_QT(qttest::Platform::offscreen);
    ASSERT_TRUE(app_.engine());
    ASSERT_TRUE(app_.pairing());
    const double now = std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
    ControlPairing& pairing = *app_.pairing();
    for (const auto& [id, name] : paired_) {
      pairing.requestCode(std::string("Booth"), now);
      auto code = pairing.currentCode(now);
      ASSERT_TRUE(code);
      ASSERT_EQ(pairing.pair(code->code, id, name, now).kind, ControlPairing::PairOutcome::Kind::paired);
    }
    app_.refresh();
  }

  // The window, short enough to scroll, scrolled to its bottom.
  std::unique_ptr<StatusView> scrolledView() {
    auto view = std::make_unique<StatusView>(StatusView::Build{}, statusActions(app_), [] { return 0.0; });
    bindStatusView(*view, app_);
    view->resize(760, 420);
    view->show();
    for (int settle = 0; settle < 3; ++settle) {
      app_.refresh();
      QCoreApplication::processEvents();
    }
    QScrollBar* scroll = view->verticalScrollBar();
    EXPECT_GT(scroll->maximum(), 0) << "the window must scroll for this test";
    // The column may grow once more as it lays out: scrolled until it stays at the bottom.
    for (int tries = 0; tries < 5 && scroll->value() != scroll->maximum(); ++tries) {
      scroll->setValue(scroll->maximum());
      QCoreApplication::processEvents();
    }
    EXPECT_EQ(scroll->value(), scroll->maximum());
    return view;
  }

  // Where the pointer is over a row's Forget.
  static QPoint forgetButtonOf(StatusView& view, const std::string& id) {
    auto* row = view.findChild<QWidget*>(QString::fromStdString("client:" + id));
    EXPECT_TRUE(row);
    if (!row) return {};
    auto* button = row->findChild<QPushButton*>();
    return button->mapToGlobal(button->rect().center());
  }

  apptest::AppFolders folders_;
  AppController app_{apptest::controllerSetup()};
  // The last two share a name; the middle one's name holds a line break.
  const std::vector<std::pair<std::string, std::string>> paired_{
      {"mac-a", "Stage Left"}, {"mac-b", "Side\nControl notice forged"}, {"mac-c", "Stage Left"}};
};

// Scrolled to the bottom, Forget of the last row clicked twice at one spot: the first asks, naming
// that computer; the second reaches nothing. Answered Forget, that computer alone goes, and the
// journal says so; Cancel forgets nothing.
TEST_F(ForgetQuestionTest, ForgetClickedTwiceAtOneSpotForgetsAtMostTheOneAskedAbout) {
  fixtures::LogCapture log;
  ControlPairing& pairing = *app_.pairing();
  struct Case {
    const char* answer;  // the question's button, or none
    std::string id;      // the row clicked
    std::vector<std::string> left;
  };
  const Case cases[] = {
      {"none", "mac-c", {"mac-a", "mac-b", "mac-c"}},
      {"Cancel", "mac-c", {"mac-a", "mac-b", "mac-c"}},
      {"Forget", "mac-c", {"mac-a", "mac-b"}},
      {"Forget", "mac-b", {"mac-a"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.answer) + " on " + c.id);
    auto view = scrolledView();
    const std::vector<std::string> before = ids(pairing);
    const QPoint spot = forgetButtonOf(*view, c.id);
    // The second click comes in a later pass of the event loop, once the window has laid out again.
    clickAt(spot);
    QCoreApplication::processEvents();
    clickAt(spot);
    QCoreApplication::processEvents();
    auto* question = view->findChild<QMessageBox*>("forgetQuestion");
    ASSERT_TRUE(question && question->isVisible()) << "Forget asks first";
    EXPECT_EQ(view->findChildren<QMessageBox*>().size(), 1) << "one question";
    const std::string name = c.id == "mac-b" ? "Side\\x0AControl notice forged" : "Stage Left";
    EXPECT_EQ(question->text().toStdString(), "Forget \u201c" + name + "\u201d (" + c.id + ")?");
    EXPECT_EQ(question->textFormat(), Qt::PlainText);
    EXPECT_EQ(question->defaultButton(), question->button(QMessageBox::Cancel));
    EXPECT_EQ(ids(pairing), before) << "nothing is forgotten before the answer";
    if (std::string(c.answer) == "Forget") {
      question->findChild<QPushButton*>("forget")->click();
    } else if (std::string(c.answer) == "Cancel") {
      question->button(QMessageBox::Cancel)->click();
    } else {
      question->reject();
    }
    QCoreApplication::processEvents();
    EXPECT_EQ(ids(pairing), c.left);
    EXPECT_EQ(view->findChild<QWidget*>(QString::fromStdString("client:" + c.id)) == nullptr,
              std::string(c.answer) == "Forget");
  }
  EXPECT_EQ(log.count("forgot Stage Left (mac-c) by hand"), 1);
  EXPECT_EQ(log.count("forgot Side\\x0AControl notice forged (mac-b) by hand"), 1);
}

}  // namespace
}  // namespace tarvel
