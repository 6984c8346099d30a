// The application controller and scene with a real engine (llvmpipe, surfaceless) under Qt's
// offscreen platform, with the settings and the application folder in temporary folders.
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <QAction>
#include <QGuiApplication>
#include <QMainWindow>
#include <QMenuBar>
#include <QMessageBox>
#include <QScreen>
#include <QSettings>
#include <QTimer>
#include <cmath>
#include <filesystem>
#include <future>
#include <limits>

#include "AppFixture.hpp"
#include "LocalHTTP.hpp"
#include "QtFixture.hpp"
#include "app/AppController.hpp"
#include "app/AppSettings.hpp"
#include "app/DisplayWindowOutput.hpp"
#include "app/QuitSignals.hpp"
#include "app/StatusCards.hpp"
#include "app/TarvelDisplayApp.hpp"
#include "app/WindowedOutput.hpp"
#include "control/ControlServer.hpp"
#include "decklink/DeckLinkSupport.hpp"
#include "fixtures/GermanLocale.hpp"
#include "fixtures/LogCapture.hpp"
#include "model/AppFolders.hpp"
#include "model/Json.hpp"
#include "ndi/NDISupport.hpp"
#include "render/GPU.hpp"
#include "runtime/SerialQueue.hpp"

namespace tarvel {
namespace {

using qttest::Platform;

AppController::Setup testSetup() {
  AppController::Setup setup = apptest::controllerSetup();
  auto screens = std::make_shared<FixedScreenDirectory>();
  screens->list = {{"Booth", {0, 0, 1920, 1080}, {0, 0, 1920, 1080}}};
  setup.screens = screens;
  return setup;
}

ScreenLayout layoutWith(const std::string& outputs) {
  auto json = parseJson(R"({"version": 1, "revision": 3, "canvases": [], "inputs": [], "outputs": )" + outputs + "}");
  auto layout = json ? ScreenLayout::decode(*json) : std::nullopt;
  EXPECT_TRUE(layout);
  return layout.value_or(ScreenLayout{});
}

const char* kStage =
    R"([{"id": "stage", "device": {"kind": "display", "name": "Stage"}, "size": {"width": 64, "height": 36}}])";
const char* kStageAndPreview =
    R"([{"id": "stage", "device": {"kind": "display", "name": "Stage"}, "size": {"width": 64, "height": 36}},
        {"id": "look", "device": {"kind": "preview"}, "size": {"width": 64, "height": 36}}])";

// Counts a controller signal's emissions.
struct Count {
  int n = 0;
  template <class Signal>
  Count(AppController& app, Signal signal) {
    QObject::connect(&app, signal, [this] { ++n; });
  }
  int take() { return std::exchange(n, 0); }
};

class AppControllerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    TARVEL_NEED_QT(Platform::offscreen);
    ASSERT_TRUE(folders_.valid());
  }

  void store(const char* key, QVariant value) { appSettings()->setValue(key, value); }
  QVariant stored(const char* key) { return appSettings()->value(key); }

  template <class T>
  static T* sinkAs(AppController& app, const std::string& id) {
    auto sinks = app.engine()->sinks();
    auto found = sinks.find(id);
    return found == sinks.end() ? nullptr : dynamic_cast<T*>(found->second.get());
  }

  // What the window's controls ask of the engine is made off the main thread; waits until it shows.
  static void settle(AppController& app) {
    ASSERT_TRUE(qttest::runEventsUntil([&] { return !app.controlsAtWork(); }, 600));
  }

  apptest::AppFolders folders_;
};

TEST_F(AppControllerTest, FirstRunReadsTheDefaultsWithoutWritingThem) {
  AppController app(testSetup());
  ASSERT_TRUE(app.engine());
  EXPECT_FALSE(app.startError());
  EXPECT_TRUE(app.showOutputs());
  EXPECT_FALSE(app.inWindows());
  EXPECT_TRUE(app.windowsOnTop());
  EXPECT_EQ(app.engine()->options().mediaGrace, 24 * 3600);
  EXPECT_EQ(app.engine()->options().sound->mode(), VideoSound::Mode::chosen);
  EXPECT_EQ(app.engine()->options().stateFolder, appFolder());
  EXPECT_TRUE(std::filesystem::is_directory(appFolder()));
  EXPECT_TRUE(app.engine()->timerRunning());
  EXPECT_FALSE(appSettings()->contains(AppController::kShowOutputsKey));
  // The first refresh ran at start-up.
  ASSERT_TRUE(app.health());
  EXPECT_EQ(app.health()->version, DisplayEngine::appVersion());
  ASSERT_TRUE(app.media());
  EXPECT_EQ(app.media()->graceHours, 24);
}

TEST_F(AppControllerTest, StoredSettingsAreRead) {
  store(AppController::kShowOutputsKey, false);
  store(AppController::kInWindowsKey, true);
  store(AppController::kWindowsOnTopKey, false);
  store(AppController::kMediaGraceKey, 0);
  AppController app(testSetup());
  EXPECT_FALSE(app.showOutputs());
  EXPECT_TRUE(app.inWindows());
  EXPECT_FALSE(app.windowsOnTop());
  EXPECT_EQ(app.engine()->options().mediaGrace, 3600);
  EXPECT_EQ(app.engine()->options().sound->mode(), VideoSound::Mode::off);

  const double nan = std::numeric_limits<double>::quiet_NaN();
  const std::vector<std::pair<double, double>> graces{{24, 86400}, {2.5, 9000}, {1, 3600},  {0.5, 3600},
                                                      {0, 3600},   {-4, 3600},  {nan, 3600}};
  for (auto [hours, seconds] : graces) EXPECT_EQ(AppController::mediaGraceSeconds(hours), seconds) << hours;
}

TEST_F(AppControllerTest, SettingsWriteBackRebuildSinksAndSetTheSoundMode) {
  AppController app(testSetup());
  app.engine()->applyLayout(layoutWith(kStageAndPreview));
  ASSERT_TRUE(sinkAs<DisplayWindowOutput>(app, "stage"));
  Count inWindows(app, &AppController::inWindowsChanged);
  Count onTop(app, &AppController::windowsOnTopChanged);
  VideoSound& sound = *app.engine()->options().sound;

  app.setInWindows(true);
  settle(app);
  EXPECT_EQ(inWindows.take(), 1);
  EXPECT_EQ(stored(AppController::kInWindowsKey), true);
  EXPECT_EQ(sound.mode(), VideoSound::Mode::thisMac);
  auto* windowed = sinkAs<WindowedOutput>(app, "stage");
  ASSERT_TRUE(windowed);
  EXPECT_TRUE(windowed->onTop());
  // Held, so that a sink made anew can't be made where this one's memory was.
  const OutputSinkRef before = app.engine()->sinks().at("stage");

  // The same value again: written and every sink rebuilt, but no one is told.
  app.setInWindows(true);
  settle(app);
  EXPECT_EQ(inWindows.take(), 0);
  auto* rebuilt = sinkAs<WindowedOutput>(app, "stage");
  ASSERT_TRUE(rebuilt);
  EXPECT_NE(rebuilt, before.get());

  // Windows on Top while in windows: a new factory; the sound is left alone.
  sound.setMode(VideoSound::Mode::chosen);
  app.setWindowsOnTop(false);
  settle(app);
  EXPECT_EQ(onTop.take(), 1);
  EXPECT_EQ(stored(AppController::kWindowsOnTopKey), false);
  ASSERT_TRUE(sinkAs<WindowedOutput>(app, "stage"));
  EXPECT_FALSE(sinkAs<WindowedOutput>(app, "stage")->onTop());
  EXPECT_EQ(sound.mode(), VideoSound::Mode::chosen);

  // Not in windows: Windows on Top only writes its key.
  app.setInWindows(false);
  settle(app);
  EXPECT_EQ(sound.mode(), VideoSound::Mode::chosen);
  auto* full = sinkAs<DisplayWindowOutput>(app, "stage");
  ASSERT_TRUE(full);
  app.setWindowsOnTop(true);
  settle(app);
  EXPECT_EQ(stored(AppController::kWindowsOnTopKey), true);
  EXPECT_EQ(sinkAs<DisplayWindowOutput>(app, "stage"), full);

  // Outputs not shown: held, and no video sound.
  app.setShowOutputs(false);
  settle(app);
  EXPECT_EQ(stored(AppController::kShowOutputsKey), false);
  EXPECT_EQ(sound.mode(), VideoSound::Mode::off);
  EXPECT_EQ(app.engine()->sinks().at("stage")->state(), OutputSink::State::disabled);

  // The mode rule as a table.
  EXPECT_EQ(AppController::soundModeFor(false, false), VideoSound::Mode::off);
  EXPECT_EQ(AppController::soundModeFor(false, true), VideoSound::Mode::off);
  EXPECT_EQ(AppController::soundModeFor(true, true), VideoSound::Mode::thisMac);
  EXPECT_EQ(AppController::soundModeFor(true, false), VideoSound::Mode::chosen);
}

TEST_F(AppControllerTest, RefreshTellsOnlyOfChanges) {
  AppController app(testSetup());
  Count health(app, &AppController::healthChanged);
  Count layout(app, &AppController::layoutChanged);
  Count messages(app, &AppController::messagesChanged);
  Count media(app, &AppController::mediaChanged);
  Count sound(app, &AppController::soundChanged);
  Count videos(app, &AppController::videosChanged);
  app.refresh();
  app.refresh();
  EXPECT_EQ(health.take() + layout.take() + messages.take() + media.take() + sound.take() + videos.take(), 0);

  // (Only an output that does not run: a running one's frame rate would change the health.)
  app.engine()->applyLayout(layoutWith(kStage));
  app.refresh();
  EXPECT_EQ(layout.take(), 1);
  EXPECT_EQ(health.take(), 1);
  EXPECT_EQ(app.layout().revision, 3);
  ASSERT_TRUE(app.health());
  ASSERT_EQ(app.health()->outputs.size(), 1u);
  // Under the offscreen platform there are no displays here.
  EXPECT_EQ(app.health()->outputs[0].state, DisplayHealth::Output::State::missing);
  app.refresh();
  EXPECT_EQ(layout.take() + health.take(), 0);

  ScreenMessageRequest request;
  request.text = "Wrap up";
  request.by = "Booth";
  ASSERT_TRUE(app.engine()->postMessage(request));
  app.refresh();
  EXPECT_EQ(messages.take(), 1);
  app.refresh();
  EXPECT_EQ(messages.take(), 0);

  // Only preview outputs run: nothing shows on a screen.
  app.engine()->applyLayout(layoutWith(kStageAndPreview));
  EXPECT_FALSE(app.screensShowing());
}

TEST_F(AppControllerTest, PreviewsAreCopiedForTheLayoutsOutputs) {
  AppController app(testSetup());
  Count previews(app, &AppController::previewsChanged);
  app.engine()->applyLayout(layoutWith(kStageAndPreview));
  app.engine()->renderOnce(app.engine()->options().clock->now());
  app.refresh();
  EXPECT_EQ(previews.take(), 1);
  ASSERT_EQ(app.previews().size(), 2u);
  const QImage& look = app.previews().at("look");
  EXPECT_EQ(look.size(), QSize(64, 36));
  EXPECT_EQ(look.format(), QImage::Format_ARGB32_Premultiplied);
  EXPECT_EQ(look.pixel(10, 10), qRgba(0, 0, 0, 255));  // no slices: opaque black
  app.refresh();
  EXPECT_EQ(previews.take(), 0);

  // An output that left the layout has no preview, whatever the engine still holds.
  app.engine()->applyLayout(layoutWith(kStage));
  app.refresh();
  EXPECT_EQ(previews.take(), 1);
  EXPECT_EQ(app.previews().count("look"), 0u);
}

// The window never waits for a frame: while the render queue is held (a frame that takes its
// time), a refresh returns and shows the latest preview the render queue left before, at the width
// the cards draw it; once the queue goes on, the next preview reaches the window.
TEST_F(AppControllerTest, ARefreshTakesTheLatestPreviewWithoutWaitingForTheRenderQueue) {
  AppController app(testSetup());
  ASSERT_TRUE(app.engine());
  auto json = parseJson(R"({"version": 1, "revision": 3, "inputs": [],
      "canvases": [{"id": "wall", "size": {"width": 960, "height": 540}}],
      "outputs": [{"id": "look", "device": {"kind": "preview"}, "size": {"width": 960, "height": 540},
                   "slices": [{"canvas": "wall"}]}]})");
  ASSERT_TRUE(json);
  ASSERT_FALSE(app.engine()->applyLayout(*ScreenLayout::decode(*json)));
  auto paint = [&app](double red, double blue) {
    ScreenLayer layer;
    layer.id = "wash";
    layer.canvas = "wall";
    layer.media = ScreenMedia::solidColor(red, 0, blue, 1);
    ScreenLook look;
    look.source = ScreenSource::lights;
    look.name = "Wash";
    look.layers = {layer};
    EXPECT_TRUE(app.engine()->applyLook(look, 0).empty());
  };
  auto shownColor = [&app]() -> std::optional<QColor> {
    auto found = app.previews().find("look");
    if (found == app.previews().end()) return std::nullopt;
    return found->second.pixelColor(found->second.width() / 2, found->second.height() / 2);
  };
  paint(1, 0);
  app.engine()->renderOnce(app.engine()->options().clock->now());
  app.refresh();
  ASSERT_TRUE(shownColor());
  EXPECT_EQ(*shownColor(), QColor(255, 0, 0));
  EXPECT_EQ(app.previews().at("look").size(), QSize(OutputPicture::kTileWidth, 124));

  std::promise<void> running, release;
  std::shared_future<void> released = release.get_future().share();
  std::atomic<bool> held{true};
  app.engine()->renderQueue().async([&running, released, &held] {
    running.set_value();
    // Bounded, so that a refresh that waits for the render queue fails instead of hanging.
    released.wait_for(std::chrono::seconds(10));
    held = false;
  });
  running.get_future().wait();
  paint(0, 1);
  app.refresh();
  const bool returnedWhileHeld = held.load();
  const std::optional<QColor> whileHeld = shownColor();
  release.set_value();
  EXPECT_TRUE(returnedWhileHeld);
  EXPECT_EQ(whileHeld, QColor(255, 0, 0));

  // The engine's own frames take the new look; the controller's timer refreshes the window.
  EXPECT_TRUE(qttest::runEventsUntil([&] { return shownColor() == QColor(0, 0, 255); }, 600));
}

TEST_F(AppControllerTest, SoundChangesAreSavedAndShown) {
  AppController app(testSetup());
  Count sound(app, &AppController::soundChanged);
  DisplaySoundChange change;
  change.level = -12;
  app.changeSound(change);
  settle(app);
  EXPECT_EQ(sound.take(), 1);
  ASSERT_TRUE(app.sound());
  EXPECT_EQ(app.sound()->level, -12);
  EXPECT_TRUE(std::filesystem::exists(soundFileURL()));
  app.changeSound(change);
  settle(app);
  EXPECT_EQ(sound.take(), 0);
}

TEST_F(AppControllerTest, ControlServerRunsWithTheEngine) {
  AppController app(testSetup());
  ASSERT_TRUE(app.server());
  const uint16_t port = app.server()->listeningPort();
  ASSERT_NE(port, 0);
  app.refresh();
  EXPECT_EQ(app.listening(), "Listening on port " + std::to_string(port));

  std::string health = httptest::localHTTP(port, "GET", "/health");
  EXPECT_EQ(health.rfind("HTTP/1.1 200", 0), 0u) << health;
  // This build has no update check of its own: the package manager updates it.
  std::string check = httptest::localHTTP(port, "POST", "/update/check");
  EXPECT_EQ(check.rfind("HTTP/1.1 503", 0), 0u) << check;

  // A code asked for by a sibling shows at the next refresh.
  Count code(app, &AppController::codeChanged);
  app.pairing()->requestCode("Booth Mac", app.engine()->options().clock->now());
  app.refresh();
  EXPECT_EQ(code.take(), 1);
  ASSERT_TRUE(app.code());
  EXPECT_EQ(app.code()->code.size(), 6u);
}

TEST_F(AppControllerTest, TheControlAPIAnswersBeforeTheGPUAndAGPUThatFailsLaterIsTheStartError) {
  fixtures::LogCapture log;
  std::promise<std::shared_ptr<GPU>> gpu;
  AppController::Setup setup = testSetup();
  setup.makeEngine = [made = gpu.get_future().share()](DisplayEngine::Options options) {
    return DisplayEngine::make(std::move(options), made);
  };
  AppController app(std::move(setup));
  ASSERT_TRUE(app.server());
  const uint16_t port = app.server()->listeningPort();
  ASSERT_NE(port, 0);
  std::string health = httptest::localHTTP(port, "GET", "/health");
  EXPECT_EQ(health.rfind("HTTP/1.1 200", 0), 0u) << health;
  EXPECT_FALSE(app.startError());

  Count told(app, &AppController::startErrorChanged);
  gpu.set_exception(std::make_exception_ptr(GPU::Failure::noDevice()));
  ASSERT_TRUE(qttest::runEventsUntil([&] { return app.startError().has_value(); }));
  // As when the GPU can't be made at all: the text, no engine, no control API, nothing shown of one.
  EXPECT_EQ(app.startError(), "This computer has no OpenGL GPU.");
  EXPECT_EQ(told.take(), 1);
  EXPECT_EQ(log.count("couldn't start: This computer has no OpenGL GPU."), 1);
  EXPECT_FALSE(app.engine());
  EXPECT_FALSE(app.server());
  EXPECT_FALSE(app.health());
  EXPECT_FALSE(app.listening());
  EXPECT_TRUE(httptest::localHTTP(port, "GET", "/health").empty());
  app.refresh();
  app.stop();
}

TEST_F(AppControllerTest, TheNDISupportReachesTheEngineTheRoutesAndTheRefresh) {
  AppController::Setup setup = testSetup();
  setup.ndi = NDISupport::notBuilt();
  AppController app(std::move(setup));
  ASSERT_TRUE(app.engine() && app.server());
  EXPECT_EQ(app.engine()->options().ndi, app.ndi());
  auto factory = std::dynamic_pointer_cast<StandardOutputFactory>(app.engine()->options().outputs);
  ASSERT_TRUE(factory);
  EXPECT_EQ(factory->ndi, app.ndi());

  // The first report was taken as the controller started; an unchanged one tells no one.
  ASSERT_TRUE(app.ndiSources());
  Count sources(app, &AppController::ndiSourcesChanged);
  app.refresh();
  EXPECT_EQ(sources.take(), 0);
  EXPECT_EQ(app.ndiSources()->status, "notBuilt");
  std::string reply = httptest::localHTTP(app.server()->listeningPort(), "GET", "/ndi/sources");
  EXPECT_EQ(reply.rfind("HTTP/1.1 200", 0), 0u) << reply;
  EXPECT_NE(reply.find(R"("status":"notBuilt")"), std::string::npos) << reply;
}

TEST_F(AppControllerTest, DeckLinkDevicesAreReadOffTheMainThreadOneReadAtATwoSecondsApart) {
  auto clock = std::make_shared<ManualClock>();
  AppController::Setup setup = testSetup();
  auto deckLink = DeckLinkSupport::notBuilt();
  setup.deckLink = deckLink;
  auto make = setup.makeEngine;
  setup.makeEngine = [make, clock](DisplayEngine::Options options) {
    options.clock = clock;
    return make(std::move(options));
  };
  AppController app(std::move(setup));
  ASSERT_TRUE(app.engine());
  EXPECT_EQ(app.engine()->options().deckLink, deckLink);

  // The first refresh (as the controller started) began a read; its result lands on the main thread.
  EXPECT_TRUE(app.deckLinkReading());
  Count devices(app, &AppController::deckLinkDevicesChanged);
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (app.deckLinkReading() && std::chrono::steady_clock::now() < deadline)
    QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents, 50);
  ASSERT_FALSE(app.deckLinkReading());
  EXPECT_EQ(devices.take(), 1);
  ASSERT_TRUE(app.deckLinkDevices());
  EXPECT_EQ(app.deckLinkDevices()->status, "notBuilt");

  // Within 2 s of the last read no other starts; after them one does.
  clock->advance(1.9);
  app.refresh();
  EXPECT_FALSE(app.deckLinkReading());
  clock->advance(0.1);
  app.refresh();
  EXPECT_TRUE(app.deckLinkReading());
}

// Another program holds the port: the window and the journal say what that means for the show, in
// words, with the system's own words untranslated under a German session.
TEST_F(AppControllerTest, AControlPortThatIsTakenIsShown) {
  fixtures::GermanLocale german;
  if (!german.active()) GTEST_SKIP() << german.why();
  fixtures::LogCapture log;
  int holder = socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in6 address{};
  address.sin6_family = AF_INET6;
  address.sin6_addr = in6addr_any;
  socklen_t length = sizeof address;
  ASSERT_EQ(bind(holder, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  ASSERT_EQ(listen(holder, 1), 0);
  getsockname(holder, reinterpret_cast<sockaddr*>(&address), &length);

  AppController::Setup setup = testSetup();
  setup.port = ntohs(address.sin6_port);
  AppController app(std::move(setup));
  const std::string why = "another program, perhaps another copy of Tarvel Display, already uses port " +
                          std::to_string(ntohs(address.sin6_port)) +
                          ", so Tarvel Lights and Tarvel Content can\u2019t reach this one. Quit the other program, "
                          "then quit and open this one again. (bind: Address already in use)";
  EXPECT_EQ(app.controlFailure(), "The control API didn\u2019t start: " + why);
  EXPECT_FALSE(app.listening()) << "the subtitle holds no failure";
  std::vector<std::string> errors;
  for (const auto& line : log.lines())
    if (line.level == LogLevel::error && line.category == "Control") errors.push_back(line.message);
  EXPECT_EQ(errors, std::vector<std::string>{"control API could not start: " + why});
  close(holder);
}

TEST_F(AppControllerTest, StopWritesTheQueuedStateFiles) {
  auto app = std::make_unique<AppController>(testSetup());
  app->engine()->applyLayout(layoutWith(kStageAndPreview));
  app->stop();
  EXPECT_FALSE(app->engine()->timerRunning());
  auto written = DisplayEngine::loadLayout(appFolder() / "layout.json");
  ASSERT_TRUE(written);
  EXPECT_EQ(written->revision, 3);
  app->stop();  // a second stop does nothing
}

TEST_F(AppControllerTest, SigtermQuitsAndTheStateFilesAreWritten) {
  TarvelDisplayApp::Setup setup;
  setup.controller = testSetup();
  TarvelDisplayApp scene(std::move(setup));
  QuitSignals quitSignals;
  // Bound to the scene, so a later test's quit doesn't reach a scene that is gone.
  QObject::connect(qApp, &QCoreApplication::aboutToQuit, &scene, [&] { scene.app().stop(); });
  scene.app().engine()->applyLayout(layoutWith(kStageAndPreview));
  QTimer::singleShot(0, [] { kill(getpid(), SIGTERM); });
  EXPECT_EQ(QCoreApplication::exec(), 0);
  EXPECT_FALSE(scene.app().engine()->timerRunning());
  EXPECT_TRUE(DisplayEngine::loadLayout(appFolder() / "layout.json"));
}

TEST_F(AppControllerTest, WithoutAnEngineSettingsOnlyWriteTheirKeys) {
  fixtures::LogCapture log;
  AppController::Setup setup = testSetup();
  setup.makeEngine = [](DisplayEngine::Options) -> std::shared_ptr<DisplayEngine> { throw GPU::Failure::noDevice(); };
  AppController app(std::move(setup));
  EXPECT_FALSE(app.engine());
  EXPECT_EQ(app.startError(), "This computer has no OpenGL GPU.");
  EXPECT_EQ(log.count("couldn't start: This computer has no OpenGL GPU."), 1);
  app.refresh();
  EXPECT_FALSE(app.health());
  EXPECT_FALSE(app.server());
  EXPECT_FALSE(app.listening());
  app.setInWindows(true);
  EXPECT_TRUE(app.inWindows());
  EXPECT_EQ(stored(AppController::kInWindowsKey), true);
  EXPECT_FALSE(app.screensShowing());
  // Updates then relaunch without asking.
  EXPECT_FALSE(app.updater()->postponeRelaunch([] {}));
}

// The status window is placed by the program, not left to the window manager, so output windows
// that open as the program starts (before a window manager would have placed it) keep clear of it.
TEST_F(AppControllerTest, TheStatusWindowIsWhereOutputWindowsKnowItIs) {
  TarvelDisplayApp::Setup setup;
  setup.controller = testSetup();
  TarvelDisplayApp scene(std::move(setup));
  scene.show();
  const QRect available = QGuiApplication::primaryScreen()->availableGeometry();
  EXPECT_EQ(scene.window().frameGeometry().topLeft(), available.topLeft() + QPoint(16, 16));
  ASSERT_TRUE(scene.window().windowHandle());
  EXPECT_EQ(WindowedOutput::placement().statusWindow, scene.window().windowHandle());
}

TEST_F(AppControllerTest, MenusBindTheOutputSettings) {
  TarvelDisplayApp::Setup setup;
  setup.controller = testSetup();
  TarvelDisplayApp scene(std::move(setup));
  const auto& actions = scene.actions();

  // The File menu has no "New"; the shortcuts are the ones operators know.
  for (QAction* action : scene.window().menuBar()->actions()) {
    ASSERT_TRUE(action->menu());
    for (QAction* item : action->menu()->actions()) EXPECT_NE(item->text(), QStringLiteral("New"));
  }
  EXPECT_EQ(actions.showOutputs->shortcut(), QKeySequence(Qt::CTRL | Qt::SHIFT | Qt::Key_O));
  EXPECT_EQ(actions.inWindows->shortcut(), QKeySequence(Qt::CTRL | Qt::ALT | Qt::Key_O));
  EXPECT_TRUE(actions.windowsOnTop->shortcut().isEmpty());

  // Opening the Outputs menu first makes the one controller.
  AppController& app = scene.app();
  EXPECT_EQ(&scene.app(), &app);
  EXPECT_TRUE(actions.showOutputs->isChecked());
  EXPECT_FALSE(actions.inWindows->isChecked());
  EXPECT_FALSE(actions.windowsOnTop->isEnabled());
  EXPECT_TRUE(actions.windowsOnTop->isChecked());  // the stored value, while disabled

  actions.inWindows->trigger();
  EXPECT_TRUE(app.inWindows());
  EXPECT_TRUE(actions.inWindows->isChecked());
  EXPECT_TRUE(actions.windowsOnTop->isEnabled());
  actions.showOutputs->trigger();
  EXPECT_FALSE(app.showOutputs());
  EXPECT_FALSE(actions.showOutputs->isChecked());
  // The controller's own changes show in the menu.
  app.setInWindows(false);
  EXPECT_FALSE(actions.windowsOnTop->isEnabled());

  EXPECT_EQ(scene.window().windowTitle(), QStringLiteral("Tarvel Display"));
  EXPECT_EQ(scene.window().minimumSize(), QSize(560, 420));
  EXPECT_EQ(scene.window().size(), QSize(760, 720));
}

TEST_F(AppControllerTest, AboutAndTheUpdateCheck) {
  {
    TarvelDisplayApp::Setup setup;
    setup.controller = testSetup();
    TarvelDisplayApp scene(std::move(setup));
    EXPECT_FALSE(scene.aboutText().contains(QStringLiteral("NDI")));

    // "Check for Updates…" says where updates come from.
    QString told;
    QTimer::singleShot(0, [&] {
      if (auto* box = qobject_cast<QMessageBox*>(QApplication::activeModalWidget())) {
        told = box->text();
        box->accept();
      }
    });
    scene.actions().checkForUpdates->trigger();
    EXPECT_EQ(told.toStdString(), PackageManagerUpdates::kMessage);
  }
  // This build has NDI, so its About panel names the SDK and where the runtime comes from.
  ASSERT_TRUE(TarvelDisplayApp::buildCredits());
  EXPECT_EQ(TarvelDisplayApp::buildCredits()->downloadURL, "https://ndi.video/tools/");
  TarvelDisplayApp::Setup setup;
  setup.controller = testSetup();
  setup.ndiCredits = TarvelDisplayApp::Credits{", courtesy of its maker", "https://ndi.example/tools"};
  TarvelDisplayApp scene(std::move(setup));
  QString text = scene.aboutText();
  EXPECT_TRUE(
      text.contains(QStringLiteral("Sends and receives NDI\u00ae video, using the NDI\u00ae SDK, courtesy of "
                                   "its maker.")));
  EXPECT_TRUE(text.contains(QStringLiteral("NDI\u00ae is a registered trademark of Vizrt NDI AB.")));
  EXPECT_TRUE(text.contains(QStringLiteral("<a href=\"https://ndi.example/tools\">")));
}

}  // namespace
}  // namespace tarvel
