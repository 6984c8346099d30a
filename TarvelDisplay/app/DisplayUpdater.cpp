/*
 * Stands between an update driver and the user. When the driver asks to relaunch,
 * postponeRelaunch() answers at once; if the screens are showing, it also posts confirmInstall()
 * to the main queue, which calls the driver's resume callback only after a yes. Hooks can replace
 * the prompt and bring the application forward; without an askInstall hook the message box built
 * here is used.
 */
#include "app/DisplayUpdater.hpp"

#include <QMessageBox>
#include <QPushButton>

#include "runtime/Log.hpp"
#include "runtime/MainQueue.hpp"

namespace tarvel {

DisplayUpdater::DisplayUpdater(Passkey, std::function<bool()> showing, std::unique_ptr<UpdateDriver> driver,
                               Hooks hooks)
    : showing_(std::move(showing)), driver_(std::move(driver)), hooks_(std::move(hooks)) {}

std::shared_ptr<DisplayUpdater> DisplayUpdater::make(std::function<bool()> showing,
                                                     std::unique_ptr<UpdateDriver> driver, Hooks hooks) {
  auto updater = std::make_shared<DisplayUpdater>(Passkey{}, std::move(showing), std::move(driver), std::move(hooks));
  // The driver starts only after make_shared has returned, because postponeRelaunch() calls
  // shared_from_this(), which needs an owner to exist. A null driver is allowed: checks then only
  // log and activate.
  if (updater->driver_) updater->driver_->start(*updater);
  return updater;
}

void DisplayUpdater::checkForUpdates() {
  Logger::control().notice("update: checking for a newer Tarvel Display");
  if (hooks_.activate) hooks_.activate();
  if (driver_) driver_->checkForUpdates();
}

bool DisplayUpdater::postponeRelaunch(std::function<void()> resume) {
  // With no showing test, or one that says no, the relaunch may go ahead and `resume` is dropped
  // uncalled.
  if (!showing_ || !showing_()) return false;
  // The posted work owns the updater and `resume`, so both last until the prompt has run;
  // `mutable` lets it move `resume` out.
  MainQueue::post(
      [self = shared_from_this(), resume = std::move(resume)]() mutable { self->confirmInstall(std::move(resume)); });
  return true;
}

void DisplayUpdater::updateAborted(const std::string& error) {
  Logger::control().error("update: " + error);
}

void DisplayUpdater::confirmInstall(std::function<void()> resume) {
  if (hooks_.activate) hooks_.activate();
  bool install = hooks_.askInstall ? hooks_.askInstall() : installPrompt();
  // Any other answer leaves the relaunch postponed: the program never resumes it by itself.
  if (install && resume) resume();
}

std::unique_ptr<QMessageBox> DisplayUpdater::makeInstallPrompt() {
  auto box = std::make_unique<QMessageBox>();
  box->setIcon(QMessageBox::Warning);
  box->setText(QString::fromUtf8(kQuestion));
  box->setInformativeText(QString::fromUtf8(kExplanation));
  // Not the accept role: a button box makes its first accept button the default, which Return presses.
  QPushButton* install = box->addButton(QStringLiteral("Install Now"), QMessageBox::ActionRole);
  QPushButton* later = box->addButton(QStringLiteral("Later"), QMessageBox::RejectRole);
  // Qt makes a dialog's push buttons auto-default, and Return presses such a button when it has
  // the focus, so both flags are cleared on both buttons.
  for (QPushButton* button : {install, later}) {
    button->setAutoDefault(false);
    button->setDefault(false);
  }
  box->setEscapeButton(later);
  later->setFocus();
  // installPrompt() gets only the box back, so it recognises the pressed button by this name.
  install->setObjectName(QStringLiteral("installNow"));
  later->setObjectName(QStringLiteral("later"));
  return box;
}

bool DisplayUpdater::installPrompt() {
  auto box = makeInstallPrompt();
  box->exec();
  // Null when the box ended without a button, which counts as not installing.
  QAbstractButton* clicked = box->clickedButton();
  return clicked && clicked->objectName() == QLatin1String("installNow");
}

}  // namespace tarvel
