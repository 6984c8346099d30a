// The status window bound to an application controller with a real engine: its buttons reach the
// engine, the pairing and the NDI support.
#include <gtest/gtest.h>

#include <QPushButton>
#include <chrono>
#include <thread>

#include "AppFixture.hpp"
#include "StatusWindowFixture.hpp"
#include "app/AppController.hpp"
#include "control/ControlPairing.hpp"
#include "fixtures/LogCapture.hpp"
#include "ndi/NDISupport.hpp"

namespace tarvel {
namespace {

using namespace statustest;

class StatusViewBindingTest : public StatusWindowTest {};

// The button bound to the controller: strangers on three addresses pause pairing with wrong codes;
// the card says since when and who, and Resume pairing lets others pair at once, which is logged.
// The computers that asked meanwhile stay listed after the resume, each with its Let in.
TEST_F(StatusViewBindingTest, ResumePairingEndsThePause) {
  fixtures::LogCapture log;
  apptest::AppFolders folders;
  AppController app(apptest::controllerSetup());
  ASSERT_TRUE(app.engine());
  StatusView view({}, statusActions(app), [] { return 0.0; });
  bindStatusView(view, app);
  ControlPairing& pairing = *app.pairing();
  const double now = app.engine()->options().clock->now();
  ASSERT_EQ(pairing.requestCode("Booth", now, {"", true}).kind, ControlPairing::RequestOutcome::Kind::showing);
  const ControlLimits limits;
  for (int wrong = 0; wrong < limits.pairingWrongFromAll; ++wrong)
    ASSERT_EQ(pairing.pair("000000", "x", "X", now, {"10.0.0." + std::to_string(10 + wrong % 3), false}).kind,
              ControlPairing::PairOutcome::Kind::wrongCode);
  app.refresh();
  QWidget* card = view.place("pairing");
  ASSERT_TRUE(card->isVisibleTo(&view));
  EXPECT_TRUE(app.pairingPaused());
  EXPECT_NE(app.pairingNote().value_or("").find("30 wrong codes from 3 addresses: 10.0.0.10, 10.0.0.11, 10.0.0.12."),
            std::string::npos)
      << app.pairingNote().value_or("");
  EXPECT_TRUE(shows(card, *app.pairingNote()));
  auto* resume = card->findChild<QPushButton*>("resumePairing");
  ASSERT_TRUE(resume && resume->isVisibleTo(&view));
  const std::vector<std::string> askers = {"", "10.0.2.1", "10.0.2.2", "10.0.2.3", "10.0.2.4"};
  for (std::size_t i = 1; i < askers.size(); ++i)
    ASSERT_EQ(pairing.requestCode("Laptop " + std::to_string(i), now, {askers[i], false}).kind,
              ControlPairing::RequestOutcome::Kind::paused);
  app.refresh();

  resume->click();
  EXPECT_FALSE(pairing.standing(now).paused);
  EXPECT_EQ(log.count("pairing resumed by hand after 30 wrong pairing codes from 3 addresses"), 1);
  EXPECT_FALSE(app.pairingPaused());
  EXPECT_FALSE(resume->isVisibleTo(&view));
  ASSERT_TRUE(card->isVisibleTo(&view));
  for (const std::string& address : askers) {
    auto* letIn = card->findChild<QPushButton*>(QString::fromStdString("letIn:" + address));
    EXPECT_TRUE(letIn && letIn->isVisibleTo(&view)) << address;
  }
  EXPECT_EQ(pairing.requestCode("New", now, {"10.0.1.1", false}).kind, ControlPairing::RequestOutcome::Kind::showing);
  app.refresh();
  auto* letIn = card->findChild<QPushButton*>("letIn:10.0.2.3");
  ASSERT_TRUE(letIn);
  letIn->click();
  ASSERT_TRUE(app.code() && app.code()->forAsker);
  EXPECT_EQ(app.code()->forAsker->address, "10.0.2.3");
}

// An NDI runtime with one source on the network and nothing else.
class OneSourceNDI final : public NDIBackend {
 public:
  const std::string& version() const override { return version_; }
  std::shared_ptr<NDISending> makeSender(const std::string&) override { return nullptr; }
  std::shared_ptr<NDIReceiving> makeReceiver(const NDISource&, const std::string&) override { return nullptr; }
  std::shared_ptr<NDIFinding> makeFinder() override {
    struct Finder final : NDIFinding {
      // The runtime's wait, kept short so the search's thread ends quickly.
      void wait(uint32_t) override { std::this_thread::sleep_for(std::chrono::milliseconds(2)); }
      std::vector<NDISource> sources() override { return {{"STUDIO (Cam 1)", std::nullopt}}; }
    };
    return std::make_shared<Finder>();
  }

 private:
  std::string version_ = "6.0.0";
};

// The window bound to a controller with a real engine: Clear, Prune and the sound card reach the
// engine, Forget the pairing, Look for sources the NDI support.
TEST_F(StatusViewBindingTest, ButtonsReachTheEngine) {
  apptest::AppFolders folders;
  AppController::Setup setup = apptest::controllerSetup();
  setup.ndi = std::make_shared<NDISupport>([] {
    return std::pair<NDIStatus, std::shared_ptr<NDIBackend>>{NDIStatus::ready("6.0.0", "from the test"),
                                                             std::make_shared<OneSourceNDI>()};
  });
  AppController app(std::move(setup));
  ASSERT_TRUE(app.engine());
  ASSERT_TRUE(app.pairing());
  StatusView view({false, true, "https://ndi.video/tools/"}, statusActions(app), [] { return 0.0; });
  bindStatusView(view, app);

  // "Look for sources" starts the search of the controller's NDI support; its source shows.
  QWidget* ndi = view.place("ndi");
  ASSERT_TRUE(ndi->isVisibleTo(&view));
  QPushButton* look = ndi->findChild<QPushButton*>();
  ASSERT_TRUE(look && look->isVisibleTo(&view));
  look->click();
  EXPECT_TRUE(qttest::runEventsUntil([&] { return !look->isVisibleTo(&view); }));
  EXPECT_TRUE(qttest::runEventsUntil([&] { return shows(ndi, "STUDIO (Cam 1)"); }));

  ScreenMessageRequest request;
  request.text = "Wrap up";
  request.by = "Booth";
  ASSERT_TRUE(app.engine()->postMessage(request));
  app.refresh();
  ASSERT_TRUE(view.place("message")->isVisibleTo(&view));
  view.findChild<MessageCard*>()->clearButton()->click();
  EXPECT_TRUE(qttest::runEventsUntil([&] { return !view.place("message")->isVisibleTo(&view); }));
  EXPECT_FALSE(app.engine()->messageState().message);

  ASSERT_TRUE(view.place("media")->isVisibleTo(&view));
  QPushButton* prune = view.place("media")->findChild<QPushButton*>();
  ASSERT_TRUE(prune->isVisibleTo(&view));
  prune->click();
  EXPECT_TRUE(app.pruning());
  EXPECT_FALSE(prune->isEnabled());
  EXPECT_TRUE(qttest::runEventsUntil([&] { return !app.pruning(); }));
  EXPECT_TRUE(prune->isEnabled());
  ASSERT_TRUE(app.media());
  ASSERT_TRUE(app.media()->lastPrune);
  EXPECT_EQ(app.media()->lastPrune->by, "window");
  EXPECT_EQ(view.place("media")->findChildren<InfoRow*>()[1]->value().toStdString(),
            StatusText::lastPruneText(app.media()->lastPrune));

  // The sound card's change reaches the engine's sound settings.
  ASSERT_TRUE(view.place("sound")->isVisibleTo(&view));
  view.findChild<SoundCard*>()->levelSlider()->setValue(-20);
  ASSERT_TRUE(qttest::runEventsUntil([&] { return !app.controlsAtWork(); }));
  ASSERT_TRUE(app.sound());
  EXPECT_EQ(app.sound()->level, -20);
  EXPECT_EQ(view.findChild<SoundCard*>()->levelSlider()->value(), -20);

  // A code on show, then two Macs of the same name; Forget, answered, removes the one of its row.
  double now = std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
  ControlPairing& pairing = *app.pairing();
  for (const char* id : {"mac-a", "mac-b"}) {
    pairing.requestCode(std::string("Stage Left"), now);
    auto code = pairing.currentCode(now);
    ASSERT_TRUE(code);
    if (std::string(id) == "mac-a") {
      app.refresh();
      ASSERT_TRUE(view.place("pairing")->isVisibleTo(&view));
      EXPECT_TRUE(shows(view.place("pairing"), "Stage Left wants to pair"));
      EXPECT_TRUE(shows(view.place("pairing"), code->code.substr(0, 3) + " " + code->code.substr(3)));
    }
    ASSERT_EQ(pairing.pair(code->code, id, "Stage Left", now).kind, ControlPairing::PairOutcome::Kind::paired);
  }
  app.refresh();
  EXPECT_FALSE(view.place("pairing")->isVisibleTo(&view));
  ASSERT_TRUE(view.place("paired")->isVisibleTo(&view));
  QWidget* row = view.findChild<QWidget*>("client:mac-a");
  ASSERT_TRUE(row);
  row->findChild<QPushButton*>()->click();
  EXPECT_EQ(pairing.clients().size(), 2u) << "Forget asks first";
  ASSERT_TRUE(answerForget(&view));
  ASSERT_EQ(pairing.clients().size(), 1u);
  EXPECT_EQ(pairing.clients()[0].id, "mac-b");
  EXPECT_FALSE(view.findChild<QWidget*>("client:mac-a"));
  view.findChild<QWidget*>("client:mac-b")->findChild<QPushButton*>()->click();
  ASSERT_TRUE(answerForget(&view));
  EXPECT_TRUE(pairing.clients().empty());
  EXPECT_FALSE(view.place("paired")->isVisibleTo(&view));

  // The toggle writes the controller's setting.
  bool shown = app.showOutputs();
  auto* toggle = view.findChild<QAbstractButton*>("showOutputs");
  toggle->click();
  EXPECT_EQ(app.showOutputs(), !shown);
  EXPECT_EQ(toggle->isChecked(), !shown);
}

}  // namespace
}  // namespace tarvel
