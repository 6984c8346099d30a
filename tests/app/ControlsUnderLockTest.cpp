// The window's controls while a change holds the engine's locks, in the application's own window and
// menus with a real engine (llvmpipe, surfaceless) under Qt's offscreen platform: the click shows at
// once, the window's thread goes on answering while the lock is held, and the result shows once the
// lock is let go. A control that needs no sinks never waits behind an output setting that waits for
// them, and one made late acts on what the window showed at the click, beside a sibling's requests
// over the real control API. A quit that begins meanwhile waits for the control being made and makes
// none of those still waiting.
#include <gtest/gtest.h>

#include <QAction>
#include <QLabel>
#include <QMainWindow>
#include <QPushButton>
#include <QSlider>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "AppFixture.hpp"
#include "LocalHTTP.hpp"
#include "QtFixture.hpp"
#include "app/AppController.hpp"
#include "app/DisplayWindowOutput.hpp"
#include "app/StatusCards.hpp"
#include "app/StatusView.hpp"
#include "app/TarvelDisplayApp.hpp"
#include "app/WindowedOutput.hpp"
#include "control/ChangeGate.hpp"
#include "control/ControlRoutes.hpp"
#include "control/ControlServer.hpp"
#include "media/SoundOutputs.hpp"
#include "media/VideoSound.hpp"
#include "model/Json.hpp"
#include "runtime/MainQueue.hpp"

namespace tarvel {
namespace {

using qttest::Platform;

// How long a hold lasts at most: a window thread that waits for the lock still ends the test, failed.
constexpr auto kHoldAtMost = std::chrono::seconds(10);

// One of the engine's locks held on a thread of its own by the engine's own work, as a long change
// holds it: a factory whose sink takes its time to be made holds the state lock (sinks are made
// under it) inside the sink lock; a sink that takes its time to start holds the sink lock alone.
// The hold ends when the test lets go, or after kHoldAtMost.
class LockHolder {
 public:
  enum class Lock { state, sinks };

  LockHolder(std::shared_ptr<DisplayEngine> engine, Lock lock) : gate_(std::make_shared<Gate>()) {
    auto factory = std::make_shared<GatedFactory>(gate_, lock);
    thread_ = std::thread([engine = std::move(engine), factory] { engine->setOutputFactory(factory); });
  }
  ~LockHolder() {
    letGo();
    thread_.join();
  }

  // Waits until the lock is held.
  bool held() { return gate_->entered.get_future().wait_for(std::chrono::seconds(60)) == std::future_status::ready; }
  bool stillHeld() {
    std::lock_guard hold(gate_->lock);
    return !gate_->released;
  }
  void letGo() {
    {
      std::lock_guard hold(gate_->lock);
      gate_->released = true;
    }
    gate_->changed.notify_all();
  }

 private:
  struct Gate {
    std::promise<void> entered;
    std::once_flag enteredOnce;
    std::mutex lock;
    std::condition_variable changed;
    bool released = false;  // lock

    // Holds the calling thread here until let go (once: later sinks pass at once).
    void hold() {
      std::call_once(enteredOnce, [this] { entered.set_value(); });
      std::unique_lock held(lock);
      changed.wait_for(held, kHoldAtMost, [this] { return released; });
      released = true;
    }
  };
  class GatedSink final : public OutputSink {
   public:
    GatedSink(std::string id, std::shared_ptr<Gate> gate) : id_(std::move(id)), gate_(std::move(gate)) {}
    const std::string& outputID() const override { return id_; }
    State state() const override { return State::missing; }
    std::optional<std::string> detail() const override { return std::nullopt; }
    void start() override { gate_->hold(); }

   private:
    const std::string id_;
    const std::shared_ptr<Gate> gate_;
  };
  class GatedFactory final : public OutputFactory {
   public:
    GatedFactory(std::shared_ptr<Gate> gate, Lock lock) : gate_(std::move(gate)), lock_(lock) {}
    OutputSinkRef makeSink(const ScreenOutput& output, GPU&) override {
      if (lock_ == Lock::sinks) return std::make_shared<GatedSink>(output.id, gate_);
      gate_->hold();
      return std::make_shared<UnbuiltOutput>(output.id, std::nullopt);
    }

   private:
    const std::shared_ptr<Gate> gate_;
    const Lock lock_;
  };

  std::shared_ptr<Gate> gate_;
  std::thread thread_;
};

// Whether the window's thread, once the click has given it back, runs work posted to it while the
// lock is still held (were it waiting for the lock, it would run it only after the hold ended).
bool answersWhileHeld(LockHolder& holder) {
  bool ran = false, held = false;
  MainQueue::post([&] {
    ran = true;
    held = holder.stillHeld();
  });
  EXPECT_TRUE(qttest::runEventsUntil([&] { return ran; }, 600));
  return held;
}

// Whether the window comes to show the message with this text. A refresh copies the engine's state only
// when no change holds it, and the engine's own work (a frame, a tick) holds it now and then: the
// window shows the message by a later refresh, not necessarily the first.
bool showsMessage(StatusView& view, const std::string& text) {
  return qttest::runEventsUntil(
      [&] {
        auto* card = view.findChild<MessageCard*>();
        if (!card || !view.place("message")->isVisibleTo(&view)) return false;
        for (const QLabel* label : card->findChildren<QLabel*>())
          if (label->text().toStdString() == text) return true;
        return false;
      },
      600);
}

const char* kStage = R"({"version": 1, "revision": 3, "canvases": [], "inputs": [], "outputs": [
  {"id": "stage", "device": {"kind": "display", "name": "Stage"}, "size": {"width": 64, "height": 36}}]})";

class ControlsUnderLockTest : public ::testing::Test {
 protected:
  void SetUp() override {
    TARVEL_NEED_QT(Platform::offscreen);
    ASSERT_TRUE(folders_.valid());
  }

  static AppController::Setup controllerSetup() {
    AppController::Setup setup = apptest::controllerSetup();
    auto screens = std::make_shared<FixedScreenDirectory>();
    screens->list = {{"Booth", {0, 0, 1920, 1080}, {0, 0, 1920, 1080}}};
    setup.screens = screens;
    return setup;
  }

  // The layout of kStage, applied.
  static bool applyStage(DisplayEngine& engine) {
    std::optional<Json> layout = parseJson(kStage);
    std::optional<ScreenLayout> decoded = layout ? ScreenLayout::decode(*layout) : std::nullopt;
    return decoded && !engine.applyLayout(*decoded);
  }
  // Puts a message up and waits until the window shows it.
  static bool putUp(DisplayEngine& engine, StatusView& view, const std::string& text, const std::string& by = {}) {
    ScreenMessageRequest message;
    message.text = text;
    message.by = by;
    return engine.postMessage(message) && showsMessage(view, text);
  }

  template <class T>
  static T* stageSink(DisplayEngine& engine) {
    auto sinks = engine.sinks();
    auto found = sinks.find("stage");
    return found == sinks.end() ? nullptr : dynamic_cast<T*>(found->second.get());
  }
  template <class T>
  static T* stageSink(AppController& app) {
    return stageSink<T>(*app.engine());
  }

  apptest::AppFolders folders_;
};

// Every control of the window and the menus that reaches the engine, pressed while the lock it takes
// is held: Clear, the sound card's sliders (the sound tells the engine, whose health for the event
// stream takes the state lock) and the output settings (a new factory takes the sink lock).
TEST_F(ControlsUnderLockTest, TheWindowAnswersWhileAControlWaitsForTheEngine) {
  TarvelDisplayApp::Setup setup;
  setup.controller = controllerSetup();
  TarvelDisplayApp scene(std::move(setup));
  AppController& app = scene.app();
  ASSERT_TRUE(app.engine());
  auto* view = qobject_cast<StatusView*>(scene.window().centralWidget());
  ASSERT_TRUE(view);
  DisplayEngine& engine = *app.engine();
  ASSERT_TRUE(applyStage(engine));
  // A sibling listening to the event stream, to which every change of the sound sends the health.
  engine.events().addListener([](const DisplayEventHub::EventBytes&) {}, {});
  ASSERT_TRUE(app.showOutputs());
  ASSERT_FALSE(app.inWindows());

  auto* card = view->findChild<MessageCard*>();
  auto* sound = view->findChild<SoundCard*>();
  auto* showOutputs = view->findChild<QAbstractButton*>("showOutputs");
  auto* inWindows = view->findChild<QAbstractButton*>("inWindows");
  ASSERT_TRUE(card && sound && showOutputs && inWindows);
  ASSERT_TRUE(putUp(engine, *view, "Wrap up", "Booth"));
  const TarvelDisplayApp::Actions& menu = scene.actions();

  struct Case {
    const char* name;
    LockHolder::Lock lock;
    std::function<void()> press;
    std::function<bool()> shownAtOnce;
    std::function<bool()> done;
  };
  const std::vector<Case> cases = {
      {"Clear", LockHolder::Lock::state, [&] { card->clearButton()->click(); },
       [&] { return !card->clearButton()->isEnabled(); },
       [&] { return !view->place("message")->isVisibleTo(view) && !engine.messageState().message; }},
      {"the level slider", LockHolder::Lock::state, [&] { sound->levelSlider()->setValue(-20); },
       [&] { return sound->levelSlider()->value() == -20; },
       [&] { return app.sound() && app.sound()->level == -20 && sound->levelSlider()->value() == -20; }},
      {"the delay slider", LockHolder::Lock::state, [&] { sound->delaySlider()->setValue(120); },
       [&] { return sound->delaySlider()->value() == 120; },
       [&] { return app.sound() && app.sound()->offset == 120 && sound->delaySlider()->value() == 120; }},
      {"Show outputs", LockHolder::Lock::sinks, [&] { showOutputs->click(); },
       [&] { return !showOutputs->isChecked() && !app.showOutputs(); },
       [&] { return stageSink<HeldOutput>(app) != nullptr; }},
      {"the menu's Show Outputs", LockHolder::Lock::sinks, [&] { menu.showOutputs->trigger(); },
       [&] { return menu.showOutputs->isChecked() && showOutputs->isChecked(); },
       [&] { return stageSink<DisplayWindowOutput>(app) != nullptr; }},
      {"In windows on this computer", LockHolder::Lock::sinks, [&] { inWindows->click(); },
       [&] { return inWindows->isChecked() && menu.inWindows->isChecked(); },
       [&] { return stageSink<WindowedOutput>(app) && stageSink<WindowedOutput>(app)->onTop(); }},
      {"the menu's Windows on Top", LockHolder::Lock::sinks, [&] { menu.windowsOnTop->trigger(); },
       [&] { return !menu.windowsOnTop->isChecked() && !app.windowsOnTop(); },
       [&] { return stageSink<WindowedOutput>(app) && !stageSink<WindowedOutput>(app)->onTop(); }},
      {"the menu's In Windows", LockHolder::Lock::sinks, [&] { menu.inWindows->trigger(); },
       [&] { return !menu.inWindows->isChecked() && !inWindows->isChecked(); },
       [&] { return stageSink<DisplayWindowOutput>(app) != nullptr; }},
  };
  for (const Case& each : cases) {
    SCOPED_TRACE(each.name);
    LockHolder holder(app.engine(), each.lock);
    ASSERT_TRUE(holder.held());
    const auto pressed = std::chrono::steady_clock::now();
    each.press();
    EXPECT_TRUE(each.shownAtOnce());
    EXPECT_TRUE(answersWhileHeld(holder))
        << "the window's thread waited for the engine's lock; it answered after "
        << std::chrono::duration<double>(std::chrono::steady_clock::now() - pressed).count() << " s";
    EXPECT_TRUE(each.shownAtOnce()) << "a refresh while the lock is held undid what the click showed";
    holder.letGo();
    EXPECT_TRUE(qttest::runEventsUntil(each.done, 600));
    EXPECT_TRUE(qttest::runEventsUntil([&] { return !app.controlsAtWork(); }, 600));
  }
}

// Clicks that come while an output setting waits for the sink lock end as the operator left them: the
// settings made after it in their order, each slider at its last value.
TEST_F(ControlsUnderLockTest, ClicksMadeWhileOneWaitsEndAsTheOperatorLeftThem) {
  TarvelDisplayApp::Setup setup;
  setup.controller = controllerSetup();
  TarvelDisplayApp scene(std::move(setup));
  AppController& app = scene.app();
  ASSERT_TRUE(app.engine());
  ASSERT_TRUE(applyStage(*app.engine()));
  auto* view = qobject_cast<StatusView*>(scene.window().centralWidget());
  ASSERT_TRUE(view);
  auto* sound = view->findChild<SoundCard*>();
  auto* showOutputs = view->findChild<QAbstractButton*>("showOutputs");
  auto* inWindows = view->findChild<QAbstractButton*>("inWindows");
  ASSERT_TRUE(sound && showOutputs && inWindows);

  {
    LockHolder holder(app.engine(), LockHolder::Lock::sinks);
    ASSERT_TRUE(holder.held());
    showOutputs->click();  // off: waits for the sink lock
    for (int level : {-10, -20, -30}) sound->levelSlider()->setValue(level);
    inWindows->click();
    sound->delaySlider()->setValue(100);
    showOutputs->click();  // on again
    sound->delaySlider()->setValue(150);
    EXPECT_TRUE(answersWhileHeld(holder));
    EXPECT_EQ(sound->levelSlider()->value(), -30);
    EXPECT_EQ(sound->delaySlider()->value(), 150);
    EXPECT_TRUE(showOutputs->isChecked() && inWindows->isChecked());
  }
  ASSERT_TRUE(qttest::runEventsUntil([&] { return !app.controlsAtWork(); }, 600));
  EXPECT_TRUE(stageSink<WindowedOutput>(app));
  EXPECT_EQ(app.engine()->options().sound->mode(), VideoSound::Mode::thisMac);
  ASSERT_TRUE(app.sound());
  EXPECT_EQ(app.sound()->level, -30);
  EXPECT_EQ(app.sound()->offset, 150);
  EXPECT_EQ(sound->levelSlider()->value(), -30);
  EXPECT_EQ(sound->delaySlider()->value(), 150);
}

// An output setting waits for the sink lock (a sink slow to start holds it). The controls that need no
// sinks are made meanwhile, each showing what is then in effect; the setting is made once the lock
// is let go.
TEST_F(ControlsUnderLockTest, ControlsThatNeedNoSinksNeverWaitBehindAnOutputSetting) {
  TarvelDisplayApp::Setup setup;
  setup.controller = controllerSetup();
  TarvelDisplayApp scene(std::move(setup));
  AppController& app = scene.app();
  ASSERT_TRUE(app.engine());
  DisplayEngine& engine = *app.engine();
  std::shared_ptr<ChangeGate> changes = app.server()->routes().changes();
  ASSERT_TRUE(applyStage(engine));
  auto* view = qobject_cast<StatusView*>(scene.window().centralWidget());
  ASSERT_TRUE(view);
  ASSERT_TRUE(putUp(engine, *view, "Wrap up"));
  auto* card = view->findChild<MessageCard*>();
  auto* sound = view->findChild<SoundCard*>();
  auto* showOutputs = view->findChild<QAbstractButton*>("showOutputs");
  ASSERT_TRUE(card && sound && showOutputs);
  const std::shared_ptr<VideoSound>& settings = engine.options().sound;

  LockHolder holder(app.engine(), LockHolder::Lock::sinks);
  ASSERT_TRUE(holder.held());
  showOutputs->click();
  // Show outputs has begun: it waits for the sink lock.
  ASSERT_TRUE(qttest::runEventsUntil([&] { return !changes->settled(std::chrono::steady_clock::now()); }, 600));
  card->clearButton()->click();
  sound->levelSlider()->setValue(-20);
  sound->delaySlider()->setValue(120);

  EXPECT_TRUE(qttest::runEventsUntil(
      [&] {
        const VideoSound::Settings now = settings->settings();
        return !app.clearing() && !engine.messageState().message && now.level == -20 &&
               now.offsets == std::map<std::string, double>{{"", 120}};
      },
      600));
  EXPECT_TRUE(holder.stillHeld()) << "a control that needs no sinks waited for the output setting";
  EXPECT_FALSE(view->place("message")->isVisibleTo(view));
  EXPECT_TRUE(qttest::runEventsUntil([&] { return app.sound() && app.sound()->level == -20; }, 600));
  EXPECT_EQ(sound->levelSlider()->value(), -20);
  EXPECT_EQ(sound->delaySlider()->value(), 120);
  EXPECT_TRUE(app.controlsAtWork()) << "the output setting is made only once the sink lock is let go";

  holder.letGo();
  EXPECT_TRUE(qttest::runEventsUntil([&] { return !app.controlsAtWork(); }, 600));
  EXPECT_TRUE(stageSink<HeldOutput>(app));
}

// A sound server slow to give its first list: a change of sound output waits on the controls' queue
// for the list to judge the name by (VideoSound waits for it, bounded by the listing), until the test
// lets the list come, so the controls clicked after it are made late.
class SlowFirstList final : public SoundOutputListing {
 public:
  std::vector<DisplaySoundOutput> outputs() override {
    std::lock_guard hold(lock_);
    return known_ ? std::vector<DisplaySoundOutput>{{"hall-sink", "Hall", true}} : std::vector<DisplaySoundOutput>{};
  }
  void setOnChange(std::function<void()>) override {}
  bool answers() override { return known(); }
  bool known() override {
    std::lock_guard hold(lock_);
    return known_;
  }
  bool waitUntilKnown(std::chrono::milliseconds) override {
    std::unique_lock hold(lock_);
    waiting_ = true;
    changed_.notify_all();
    changed_.wait_for(hold, kHoldAtMost, [this] { return known_; });
    return known_;
  }

  // Waits until a change waits for the list.
  bool waited() {
    std::unique_lock hold(lock_);
    return changed_.wait_for(hold, std::chrono::seconds(60), [this] { return waiting_; });
  }
  void answer() {
    {
      std::lock_guard hold(lock_);
      known_ = true;
    }
    changed_.notify_all();
  }

 private:
  std::mutex lock_;
  std::condition_variable changed_;
  bool known_ = false;    // lock_
  bool waiting_ = false;  // lock_
};

// Controls made later than they were clicked act on what the window showed at the click: a Clear
// takes down only the message the window showed, and a slider never undoes a sibling's newer change,
// while what the operator changed and nobody since is made. Then the window shows what is in effect.
TEST_F(ControlsUnderLockTest, AControlMadeLateActsOnWhatTheWindowShowedAtTheClick) {
  auto listing = std::make_shared<SlowFirstList>();
  TarvelDisplayApp::Setup setup;
  setup.controller = controllerSetup();
  setup.controller.soundOutputs = listing;
  TarvelDisplayApp scene(std::move(setup));
  AppController& app = scene.app();
  ASSERT_TRUE(app.engine());
  DisplayEngine& engine = *app.engine();
  auto* view = qobject_cast<StatusView*>(scene.window().centralWidget());
  ASSERT_TRUE(view);
  ASSERT_TRUE(putUp(engine, *view, "Wrap up", "Booth"));
  auto* card = view->findChild<MessageCard*>();
  auto* sound = view->findChild<SoundCard*>();
  ASSERT_TRUE(card && sound);
  const uint16_t port = app.server()->listeningPort();
  ASSERT_NE(port, 0);

  // The operator chooses the hall's output (what the sound card's picker asks), which waits for the
  // list; then clicks Clear and moves both sliders.
  app.changeSound(DisplaySoundChange{.output = "Hall"});
  ASSERT_TRUE(listing->waited());
  card->clearButton()->click();
  sound->levelSlider()->setValue(-20);
  sound->delaySlider()->setValue(120);
  EXPECT_TRUE(app.controlsAtWork());
  EXPECT_EQ(sound->levelSlider()->value(), -20);

  // Meanwhile a sibling puts up another message and sets the level, both answered at once.
  const std::string posted =
      httptest::localHTTP(port, "POST", "/message", R"({"text": "Doors open", "by": "Stage manager"})");
  EXPECT_EQ(posted.rfind("HTTP/1.1 200", 0), 0u) << posted;
  const std::string put = httptest::localHTTP(port, "PUT", "/sound", R"({"level": -5})");
  EXPECT_EQ(put.rfind("HTTP/1.1 200", 0), 0u) << put;

  listing->answer();
  ASSERT_TRUE(qttest::runEventsUntil([&] { return !app.controlsAtWork(); }, 600));
  ASSERT_TRUE(engine.messageState().message) << "the Clear took down a message put up after the click";
  EXPECT_EQ(engine.messageState().message->text, "Doors open");
  EXPECT_TRUE(showsMessage(*view, "Doors open"));
  EXPECT_TRUE(card->clearButton()->isEnabled());

  const VideoSound::Settings now = engine.options().sound->settings();
  EXPECT_EQ(now.level, -5) << "the slider moved before the sibling's change undid it";
  EXPECT_EQ(now.outputName, "Hall");
  EXPECT_EQ(now.offsets, (std::map<std::string, double>{{"Hall", 120}}));
  ASSERT_TRUE(app.sound());
  EXPECT_EQ(app.sound()->level, -5);
  EXPECT_EQ(app.sound()->output, "Hall");
  EXPECT_EQ(app.sound()->offset, 120);
  EXPECT_EQ(sound->levelSlider()->value(), -5);
  EXPECT_EQ(sound->delaySlider()->value(), 120);

  // The slider alone, behind a Clear that waits for the state lock (a sink being made holds it), and a
  // sibling that sets the level the window showed before the move: the window shows it again, not
  // where the operator left the slider.
  ASSERT_TRUE(applyStage(engine));
  {
    LockHolder holder(app.engine(), LockHolder::Lock::state);
    ASSERT_TRUE(holder.held());
    card->clearButton()->click();
    sound->levelSlider()->setValue(-30);
    const std::string again = httptest::localHTTP(port, "PUT", "/sound", R"({"level": -5})");
    EXPECT_EQ(again.rfind("HTTP/1.1 200", 0), 0u) << again;
    EXPECT_TRUE(holder.stillHeld());
  }
  ASSERT_TRUE(qttest::runEventsUntil([&] { return !app.controlsAtWork(); }, 600));
  EXPECT_FALSE(engine.messageState().message);
  EXPECT_EQ(engine.options().sound->settings().level, -5);
  ASSERT_TRUE(app.sound());
  EXPECT_EQ(app.sound()->level, -5);
  EXPECT_EQ(sound->levelSlider()->value(), -5) << "the window shows the slider where the operator left it";
}

// The quit begins while Show outputs waits for the sink lock and a later output setting waits behind
// it: the quit waits for the one being made, as for a change of the control API, and the later one is
// never made; nor is a Clear clicked once the quit has begun. What comes back afterwards finds neither
// the controller nor the window.
TEST_F(ControlsUnderLockTest, AQuitWaitsForTheControlBeingMadeAndMakesNoneOfThoseWaiting) {
  std::shared_ptr<LockHolder> holder;
  bool quitBegan = false;
  AppController::Setup controller = controllerSetup();
  // The quit's wait says that it still waits; then the hold ends.
  controller.quitHeartbeat.every = std::chrono::milliseconds(10);
  controller.quitHeartbeat.waiting = [&holder, &quitBegan] {
    if (quitBegan && holder) holder->letGo();
  };
  TarvelDisplayApp::Setup setup;
  setup.controller = std::move(controller);
  auto scene = std::make_unique<TarvelDisplayApp>(std::move(setup));
  AppController& app = scene->app();
  ASSERT_TRUE(app.engine());
  std::shared_ptr<DisplayEngine> engine = app.engine();
  std::shared_ptr<ChangeGate> changes = app.server()->routes().changes();
  ASSERT_TRUE(applyStage(*engine));
  auto* view = qobject_cast<StatusView*>(scene->window().centralWidget());
  ASSERT_TRUE(view);
  ASSERT_TRUE(putUp(*engine, *view, "Wrap up"));
  auto* showOutputs = view->findChild<QAbstractButton*>("showOutputs");
  ASSERT_TRUE(showOutputs);

  holder = std::make_shared<LockHolder>(engine, LockHolder::Lock::sinks);
  ASSERT_TRUE(holder->held());
  showOutputs->click();
  // Show outputs has begun: it waits for the sink lock. Turned on again, it waits behind.
  ASSERT_TRUE(qttest::runEventsUntil([&] { return !changes->settled(std::chrono::steady_clock::now()); }, 600));
  showOutputs->click();
  EXPECT_TRUE(app.controlsAtWork());

  quitBegan = true;
  app.stop();
  EXPECT_TRUE(changes->settled(std::chrono::steady_clock::now()));
  EXPECT_FALSE(holder->stillHeld());
  // Show outputs was being made: the engine's sinks were rebuilt before it stopped.
  EXPECT_TRUE(stageSink<HeldOutput>(app));
  view->findChild<MessageCard*>()->clearButton()->click();

  // The controller's queues end with it, once what waits on them has had its turn.
  scene.reset();
  holder.reset();
  QCoreApplication::processEvents(QEventLoop::AllEvents);
  EXPECT_TRUE(stageSink<HeldOutput>(*engine)) << "an output setting waiting as the quit began was made";
  EXPECT_TRUE(engine->messageState().message) << "a Clear clicked once the quit had begun was made";
}

}  // namespace
}  // namespace tarvel
