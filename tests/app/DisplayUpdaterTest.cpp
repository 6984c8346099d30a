// The update prompt with a fake driver, under Qt's offscreen platform.
#include <gtest/gtest.h>

#include <QApplication>
#include <QKeyEvent>
#include <QMessageBox>
#include <QPushButton>
#include <QTimer>

#include "QtFixture.hpp"
#include "app/DisplayUpdater.hpp"
#include "fixtures/LogCapture.hpp"

namespace tarvel {
namespace {

using qttest::Platform;

// A driver that does what an installing driver would: calls its delegate before a relaunch.
class FakeDriver final : public UpdateDriver {
 public:
  void start(UpdateDelegate& delegate) override { delegate_ = &delegate; }
  void checkForUpdates() override { ++checks; }
  // The driver's relaunch step: true when it was held back.
  bool relaunch() {
    return delegate_->postponeRelaunch([this] { ++relaunched; });
  }
  UpdateDelegate* delegate_ = nullptr;
  int checks = 0;
  int relaunched = 0;
};

struct Rig {
  bool showing = false;
  int activated = 0;
  int asked = 0;
  bool answer = false;
  FakeDriver* driver = nullptr;
  std::shared_ptr<DisplayUpdater> updater;

  Rig() {
    auto fake = std::make_unique<FakeDriver>();
    driver = fake.get();
    updater = DisplayUpdater::make([this] { return showing; }, std::move(fake),
                                   {.activate = [this] { ++activated; },
                                    .askInstall =
                                        [this] {
                                          ++asked;
                                          return answer;
                                        }});
  }
};

TEST(DisplayUpdaterTest, RelaunchWaitsForThePromptOnlyWhileScreensShow) {
  TARVEL_NEED_QT(Platform::offscreen);
  Rig rig;
  ASSERT_EQ(rig.driver->delegate_, rig.updater.get());

  // Nothing showing: the relaunch goes ahead without a prompt.
  EXPECT_FALSE(rig.driver->relaunch());
  QCoreApplication::processEvents();
  EXPECT_EQ(rig.asked, 0);

  // Showing: held back, and the prompt comes later on the main thread.
  rig.showing = true;
  EXPECT_TRUE(rig.driver->relaunch());
  EXPECT_EQ(rig.asked, 0);
  QCoreApplication::processEvents();
  EXPECT_EQ(rig.asked, 1);
  EXPECT_EQ(rig.activated, 1);
  EXPECT_EQ(rig.driver->relaunched, 0);  // "Later": never resumed by the program

  // Two postponed relaunches give two prompts, each with its own resume.
  rig.answer = true;
  EXPECT_TRUE(rig.driver->relaunch());
  EXPECT_TRUE(rig.driver->relaunch());
  QCoreApplication::processEvents();
  EXPECT_EQ(rig.asked, 3);
  EXPECT_EQ(rig.driver->relaunched, 2);
}

TEST(DisplayUpdaterTest, ChecksAndAbortsAreLogged) {
  TARVEL_NEED_QT(Platform::offscreen);
  fixtures::LogCapture log;
  Rig rig;
  rig.updater->checkForUpdates();
  EXPECT_EQ(rig.driver->checks, 1);
  EXPECT_EQ(rig.activated, 1);
  EXPECT_EQ(log.count("update: checking for a newer Tarvel Display"), 1);
  rig.updater->updateAborted("The signature didn\u2019t match.");
  auto lines = log.lines();
  ASSERT_FALSE(lines.empty());
  EXPECT_EQ(lines.back().category, "Control");
  EXPECT_EQ(lines.back().level, LogLevel::error);
  EXPECT_EQ(lines.back().message, "update: The signature didn\u2019t match.");

  // The Linux driver downloads and runs nothing; its check only says where updates come from.
  std::vector<std::string> told;
  auto updater = DisplayUpdater::make([] { return true; }, std::make_unique<PackageManagerUpdates>(
                                                               [&](const std::string& text) { told.push_back(text); }));
  updater->checkForUpdates();
  EXPECT_EQ(told, std::vector<std::string>{PackageManagerUpdates::kMessage});
}

// Runs the real prompt; `keys` go to the prompt's focused widget once it is up, then `finish` acts.
bool runPrompt(const std::vector<int>& keys, const std::function<void(QMessageBox&)>& finish, bool* stayedOpen) {
  QTimer::singleShot(0, [&] {
    auto* box = qobject_cast<QMessageBox*>(QApplication::activeModalWidget());
    ASSERT_NE(box, nullptr);
    EXPECT_EQ(box->text().toStdString(), DisplayUpdater::kQuestion);
    EXPECT_EQ(box->informativeText().toStdString(), DisplayUpdater::kExplanation);
    for (int key : keys) {
      QWidget* target = QApplication::focusWidget() ? QApplication::focusWidget() : box;
      QKeyEvent press(QEvent::KeyPress, key, Qt::NoModifier);
      QKeyEvent release(QEvent::KeyRelease, key, Qt::NoModifier);
      QApplication::sendEvent(target, &press);
      QApplication::sendEvent(target, &release);
      QApplication::sendEvent(box, &press);
    }
    *stayedOpen = box->isVisible();
    finish(*box);
  });
  return DisplayUpdater::installPrompt();
}

TEST(DisplayUpdaterTest, ReturnNeverPressesInstallNow) {
  TARVEL_NEED_QT(Platform::offscreen);
  bool open = false;
  // Return (either key) does nothing; Escape is "Later".
  bool answered = runPrompt(
      {Qt::Key_Return, Qt::Key_Enter},
      [](QMessageBox& box) {
        QKeyEvent escape(QEvent::KeyPress, Qt::Key_Escape, Qt::NoModifier);
        QApplication::sendEvent(&box, &escape);
      },
      &open);
  EXPECT_TRUE(open);
  EXPECT_FALSE(answered);
  // Only "Install Now" itself installs.
  answered = runPrompt(
      {Qt::Key_Return}, [](QMessageBox& box) { box.findChild<QPushButton*>(QStringLiteral("installNow"))->click(); },
      &open);
  EXPECT_TRUE(open);
  EXPECT_TRUE(answered);
}

}  // namespace
}  // namespace tarvel
