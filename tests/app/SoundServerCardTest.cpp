// The status window's sound card over the application's real sound listing, with a PulseAudio
// daemon of the test's own: while no server answers the card says so, and it is ready again with
// the server's outputs once one does.
#include <gtest/gtest.h>

#include <QComboBox>
#include <QLabel>
#include <chrono>

#include "AppFixture.hpp"
#include "QtFixture.hpp"
#include "app/AppController.hpp"
#include "app/StatusView.hpp"
#include "fixtures/PrivatePulse.hpp"
#include "media/SoundOutputs.hpp"

namespace tarvel {
namespace {

using qttest::Platform;

bool showsLabel(QWidget* widget, const std::string& text) {
  for (QLabel* label : widget->findChildren<QLabel*>())
    if (label->isVisibleTo(widget) && label->text().toStdString() == text) return true;
  return false;
}

std::vector<std::string> pickerItems(QComboBox* picker) {
  std::vector<std::string> items;
  for (int i = 0; i < picker->count(); ++i) items.push_back(picker->itemText(i).toStdString());
  return items;
}

TEST(SoundServerCard, NoServerIsNotHereUntilOneAnswers) {
  TARVEL_NEED_QT(Platform::offscreen);
  if (!fixtures::PrivatePulse::available()) GTEST_SKIP() << "no pulseaudio program to run a private server";
  fixtures::PrivatePulse server;  // not started: nothing answers at its address
  apptest::AppFolders folders;
  AppController::Setup setup = apptest::controllerSetup();
  setup.soundOutputs = PulseSoundOutputs::create({server.address(), std::chrono::milliseconds(20)});
  AppController app(std::move(setup));
  ASSERT_TRUE(app.engine());
  StatusView view({false, true, "https://ndi.video/tools/"}, statusActions(app), [] { return 0.0; });
  bindStatusView(view, app);

  QWidget* place = view.place("sound");
  ASSERT_TRUE(place->isVisibleTo(&view));
  auto* card = view.findChild<SoundCard*>();
  auto* pill = card->findChild<StatusPill*>();
  const std::string noServer = "No sound server answers on Tarvel Display\u2019s computer now.";
  EXPECT_EQ(pill->text().toStdString(), "Not here");
  EXPECT_EQ(pill->level(), StatusLevel::warning);
  // Until the listing's first attempt ends the sentence says it is still reaching the server.
  EXPECT_TRUE(qttest::runEventsUntil([&] { return showsLabel(card, noServer); }, 200));
  EXPECT_EQ(pill->text().toStdString(), "Not here");
  // The one item left is the selection already: the picker offers no choice it doesn't have.
  EXPECT_EQ(pickerItems(card->picker()), std::vector<std::string>{"This computer\u2019s own output"});
  EXPECT_FALSE(card->picker()->isEnabled());

  ASSERT_TRUE(server.start());
  // The controller's own refresh brings the report to the window.
  EXPECT_TRUE(qttest::runEventsUntil([&] { return pill->text().toStdString() == "Ready"; }, 200));
  EXPECT_EQ(pill->level(), StatusLevel::ok);
  EXPECT_FALSE(showsLabel(card, noServer));
  EXPECT_EQ(pickerItems(card->picker()),
            (std::vector<std::string>{"This computer\u2019s own output", "Tarvel-Private"}));
  EXPECT_TRUE(card->picker()->isEnabled());

  ASSERT_TRUE(server.stop(SIGKILL));
  EXPECT_TRUE(qttest::runEventsUntil([&] { return pill->text().toStdString() == "Not here"; }, 200));
  EXPECT_TRUE(showsLabel(card, noServer));
}

}  // namespace
}  // namespace tarvel
