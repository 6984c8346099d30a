// What the status window tells of a layout past the pixel budget, under Qt's offscreen platform:
// the budget's line at the top, an alert or a notice, and DeckLink devices whose outputs aren't drawn.
#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QLabel>
#include <memory>
#include <string>
#include <vector>

#include "QtFixture.hpp"
#include "StatusWindowFixture.hpp"
#include "app/StatusTexts.hpp"
#include "app/StatusView.hpp"
#include "app/UserLocale.hpp"
#include "engine/LayoutBudget.hpp"
#include "fixtures/ScopedEnv.hpp"

namespace tarvel {
namespace {

using qttest::Platform;
using statustest::boxIn;
using statustest::labelWith;
using statustest::shownTexts;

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

// The line stands under the header, above the pairing code and every card, whole at the window's
// narrowest; it goes with the budget that carried it.
TEST_F(PixelBudgetViewTest, TheBudgetLineStandsAtTheTop) {
  auto view = makeView();
  StatusState state;
  state.health = DisplayHealth{};
  state.health->host = "stage-pc";
  view->setState(state);
  QWidget* line = view->place("pixelBudget");
  ASSERT_TRUE(line);
  EXPECT_FALSE(line->isVisibleTo(view.get()));

  LayoutBudget::Past past;
  past.pixels = 80'519'168;
  past.canvases = 83;
  past.outputs = {"LED wall"};
  past.seen = true;
  state.budgetPast = past;
  state.code = StatusState::PairingCode{"482913", 10, std::string("Stage Left")};
  view->setState(state);
  const std::string text = StatusText::budgetLine(past, userNumberLocale());
  for (int width : {760, 560}) {
    SCOPED_TRACE(width);
    view->resize(width, 720);
    QCoreApplication::processEvents();
    ASSERT_TRUE(line->isVisibleTo(view.get()));
    QLabel* label = nullptr;
    for (QLabel* shown : line->findChildren<QLabel*>())
      if (shown->text().toStdString() == text) label = shown;
    ASSERT_TRUE(label);
    EXPECT_GE(label->height(), label->heightForWidth(label->width())) << "every line has its room";
    QWidget* viewport = view->viewport();
    EXPECT_LT(boxIn(viewport, line).bottom(), boxIn(viewport, view->place("pairing")).top());
    EXPECT_LT(boxIn(viewport, line).bottom(), boxIn(viewport, view->place("looks")).top());
  }

  state.budgetPast.reset();
  view->setState(state);
  EXPECT_FALSE(line->isVisibleTo(view.get()));
}

// The line names what is past in the user's number style, and speaks in the alert colour, bold and
// with the alert symbol, only when the audience misses something; canvases no output shows are a
// notice in the explanations' colour.
TEST_F(PixelBudgetViewTest, TheBudgetLineNamesWhatIsPastAndAlertsOnlyForWhatIsSeen) {
  struct Case {
    const char* name;
    LayoutBudget::Past past;
    std::string text;
    bool alert;
  };
  const std::string asked =
      "This layout asks for 87,922,688 pixels of canvases, outputs and inputs (each at least "
      "512×512, an NDI® input as large as the pictures it receives); Tarvel Display draws at "
      "most 67,108,864, so ";
  const Case cases[] = {
      {"300 canvases nobody sees",
       {{}, {}, 300, 87'922'688, false},
       asked + "300 canvases past that aren’t drawn.",
       false},
      {"a camera on the wall",
       {{}, {"Camera 2"}, 0, 87'922'688, true},
       asked + "1 input past that isn’t drawn. Left out: the input “Camera 2”.",
       true},
      {"an output turned off, and canvases",
       {{"Spare"}, {}, 2, 87'922'688, false},
       asked + "2 canvases and 1 output past that aren’t drawn. Left out: the output “Spare”.",
       false},
  };
  // The view reads the locale as it is made; the run's own LC_ALL comes back after.
  auto view = [&] {
    fixtures::ScopedEnv locale("LC_ALL", "en_US.UTF-8");
    return makeView();
  }();
  QWidget* line = view->place("pixelBudget");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    StatusState state;
    state.budgetPast = c.past;
    view->setState(state);
    ASSERT_TRUE(line->isVisibleTo(view.get()));
    QLabel* label = labelWith(line, c.text);
    ASSERT_TRUE(label) << (shownTexts(line).empty() ? std::string() : shownTexts(line).front());
    EXPECT_EQ(label->palette().color(QPalette::WindowText), c.alert ? Palette::alert : Palette::muted);
    EXPECT_EQ(label->font().weight(), c.alert ? QFont::DemiBold : QFont::Normal);
    auto* symbol = line->findChild<SymbolGlyph*>();
    ASSERT_TRUE(symbol);
    EXPECT_EQ(symbol->isVisibleTo(view.get()), c.alert);
  }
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
