// Updates of the program. An UpdateDriver is the mechanism that finds and installs new versions;
// DisplayUpdater is its delegate, and decides whether the relaunch that finishes an update may
// happen at once or must first be confirmed, because relaunching blanks the screens for a few
// seconds. The decision rests on a showing test that the application controller supplies.
//
// On Linux the program is updated by the system's package manager, with the rest of the
// computer's software: PackageManagerUpdates downloads and runs nothing, and its check only tells
// the user so. The prompt stays for drivers that do install (and is tested with a fake one).
//
// Thread rules: checkForUpdates() and confirmInstall() run on the main thread;
// postponeRelaunch() and updateAborted() on whatever thread the driver calls them, and the prompt
// always runs later on the main queue. The resume callback is called on the main thread.
#pragma once

#include <functional>
#include <memory>
#include <string>

class QMessageBox;

namespace tarvel {

// What a driver calls back.
class UpdateDelegate {
 public:
  virtual ~UpdateDelegate() = default;
  // Asked before the relaunch that finishes an update; true holds it back until `resume` is called.
  virtual bool postponeRelaunch(std::function<void()> resume) = 0;
  // An update ended with an error, described for people.
  virtual void updateAborted(const std::string& error) = 0;
};

class UpdateDriver {
 public:
  virtual ~UpdateDriver() = default;
  // Starts the driver's own schedule; the delegate outlives the driver.
  virtual void start(UpdateDelegate& delegate) = 0;
  // A check the user asked for (main thread).
  virtual void checkForUpdates() = 0;
};

// Updates come from the package manager: nothing is downloaded or run; a check tells the user.
class PackageManagerUpdates final : public UpdateDriver {
 public:
  static constexpr const char* kMessage =
      "This computer\u2019s package manager updates Tarvel Display, along with the rest of its software.";

  explicit PackageManagerUpdates(std::function<void(const std::string&)> tell) : tell_(std::move(tell)) {}
  void start(UpdateDelegate&) override {}
  void checkForUpdates() override {
    if (tell_) tell_(kMessage);
  }

 private:
  const std::function<void(const std::string&)> tell_;
};

class DisplayUpdater final : public UpdateDelegate, public std::enable_shared_from_this<DisplayUpdater> {
 public:
  struct Hooks {
    std::function<void()> activate;    // brings the application to the front
    std::function<bool()> askInstall;  // the prompt; true only for "Install Now" (default: installPrompt)
  };

  static constexpr const char* kQuestion = "Install while the screens are showing?";
  static constexpr const char* kExplanation =
      "Tarvel Display is sending a picture to the screens. While it restarts, for a few seconds, they lose it. Then "
      "they show the last look again.";

  // Stores the showing test and starts the driver with this updater as its delegate.
  static std::shared_ptr<DisplayUpdater> make(std::function<bool()> showing, std::unique_ptr<UpdateDriver> driver,
                                              Hooks hooks = {});

  void checkForUpdates();
  bool postponeRelaunch(std::function<void()> resume) override;
  void updateAborted(const std::string& error) override;
  void confirmInstall(std::function<void()> resume);

  // The prompt as it is shown: "Install Now" is no default button and Return does not press it;
  // Escape means "Later", which has the focus.
  static std::unique_ptr<QMessageBox> makeInstallPrompt();
  // Runs the prompt modally; true when "Install Now" was pressed.
  static bool installPrompt();

  struct Passkey {};
  DisplayUpdater(Passkey, std::function<bool()> showing, std::unique_ptr<UpdateDriver> driver, Hooks hooks);

 private:
  const std::function<bool()> showing_;
  const std::unique_ptr<UpdateDriver> driver_;
  const Hooks hooks_;
};

}  // namespace tarvel
