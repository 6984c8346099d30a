// What the status window tells of a layout past the pixel budget, under Qt's offscreen platform:
// the budget's sentence as an alert line at the top, and DeckLink devices whose outputs aren't drawn.
#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QLabel>
#include <memory>
#include <string>
#include <vector>

#include "QtFixture.hpp"
#include "app/StatusView.hpp"
#include "engine/LayoutBudget.hpp"

namespace tarvel {
namespace {

using qttest::Platform;

QRect boxIn(QWidget* top, QWidget* widget) {
  return QRect(widget->mapTo(top, QPoint(0, 0)), widget->size());
}

bool showsText(QWidget* widget, QWidget* top, const std::string& text) {
  for (QLabel* label : widget->findChildren<QLabel*>())
    if (label->isVisibleTo(top) && label->text().toStdString() == text) return true;
  return false;
}

class PixelBudgetViewTest : public ::testing::Test {
 protected:
  void SetUp() override { TARVEL_NEED_QT(Platform::offscreen); }

  std::unique_ptr<StatusView> makeView(StatusView::Build build = {}) {
    auto view = std::make_unique<StatusView>(build, StatusView::Actions{}, [] { return 0.0; });
    view->resize(760, 720);
    view->show();
    return view;
  }
};

// The sentence stands under the header, above the pairing code and every card, in the alert
// colour, whole at the window's narrowest; it goes with the health that carried it.
TEST_F(PixelBudgetViewTest, TheBudgetSentenceIsAnAlertLineAtTheTop) {
  auto view = makeView();
  const std::string sentence =
      "This layout asks for 80519168 pixels of canvases, outputs and inputs (each at least 512×512, an NDI® input as "
      "large as the pictures it receives); Tarvel Display draws at most 67108864, so 83 canvases past that aren’t "
      "drawn.";
  StatusState state;
  state.health = DisplayHealth{};
  state.health->host = "stage-pc";
  view->setState(state);
  QWidget* line = view->place("pixelBudget");
  ASSERT_TRUE(line);
  EXPECT_FALSE(line->isVisibleTo(view.get()));

  state.health->pixelBudget = sentence;
  state.code = StatusState::PairingCode{"482913", 10, std::string("Stage Left")};
  view->setState(state);
  for (int width : {760, 560}) {
    SCOPED_TRACE(width);
    view->resize(width, 720);
    QCoreApplication::processEvents();
    ASSERT_TRUE(line->isVisibleTo(view.get()));
    QLabel* text = nullptr;
    for (QLabel* label : line->findChildren<QLabel*>())
      if (label->text().toStdString() == sentence) text = label;
    ASSERT_TRUE(text);
    EXPECT_EQ(text->palette().color(QPalette::WindowText), Palette::alert);
    EXPECT_GE(text->height(), text->heightForWidth(text->width())) << "every line has its room";
    QWidget* viewport = view->viewport();
    EXPECT_LT(boxIn(viewport, line).bottom(), boxIn(viewport, view->place("pairing")).top());
    EXPECT_LT(boxIn(viewport, line).bottom(), boxIn(viewport, view->place("looks")).top());
  }

  state.health->pixelBudget.reset();
  view->setState(state);
  EXPECT_FALSE(line->isVisibleTo(view.get()));
}

// A device whose output health reports past the budget says that output isn't drawn instead of
// naming it as a user; once the output is drawn again the device reads "used by" it.
TEST_F(PixelBudgetViewTest, TheDeckLinkSectionSaysAnOutputPastTheBudgetIsntDrawn) {
  auto view = makeView({true, false, ""});
  StatusState state;
  DeckLinkDeviceList report;
  report.status = "ready";
  DeckLinkDeviceList::Device device;
  device.name = "DeckLink Duo 2 (1)";
  device.model = "DeckLink Duo 2";
  device.ports = {1};
  device.plays = true;
  device.usedBy = {"sdi-a", "sdi-b"};
  report.devices = {device};
  state.deckLinkDevices = report;
  state.health = DisplayHealth{};
  state.health->outputs = {{"sdi-a", DisplayHealth::Output::State::running, std::nullopt, 50.0},
                           {"sdi-b", DisplayHealth::Output::State::failed, LayoutBudget::outputDetail(), std::nullopt}};
  view->setState(state);
  QWidget* section = view->place("deckLink");
  ASSERT_TRUE(section);
  EXPECT_TRUE(showsText(section, view.get(),
                        "SDI 1 · sends · used by sdi-a · sdi-b isn’t drawn (past the layout’s pixel budget)"));

  state.health->outputs[1] = {"sdi-b", DisplayHealth::Output::State::running, std::nullopt, 50.0};
  view->setState(state);
  EXPECT_TRUE(showsText(section, view.get(), "SDI 1 · sends · used by sdi-a, sdi-b"));
}

}  // namespace
}  // namespace tarvel
