#include "app/AppController.hpp"

#include <unistd.h>

#include <QGuiApplication>
#include <QPointer>
#include <QSettings>
#include <cmath>
#include <filesystem>
#include <fstream>

#include "app/AppControllerRequests.hpp"
#include "app/AppSettings.hpp"
#include "app/DisplayWindowOutput.hpp"
#include "app/StatusCards.hpp"
#include "app/StatusTexts.hpp"
#include "app/WindowedOutput.hpp"
#include "control/ChangeGate.hpp"
#include "control/ControlRoutes.hpp"
#include "control/ControlServer.hpp"
#include "decklink/DeckLinkSupport.hpp"
#include "decklink/bridge/DeckLinkBridge.h"
#include "media/LiveInput.hpp"
#include "media/PlayerSound.hpp"
#include "media/SoundOutputs.hpp"
#include "model/AppFolders.hpp"
#include "ndi/NDISupport.hpp"
#include "render/GPU.hpp"
#include "runtime/Log.hpp"
#include "runtime/MainQueue.hpp"
#include "runtime/SerialQueue.hpp"

namespace tarvel {

namespace {

// The computer's name as people set it (systemd's PRETTY_HOSTNAME), else the host name.
std::string computerName() {
  std::ifstream info("/etc/machine-info");
  std::string line;
  while (std::getline(info, line)) {
    if (line.rfind("PRETTY_HOSTNAME=", 0) != 0) continue;
    std::string value = line.substr(16);
    if (value.size() >= 2 && (value.front() == '"' || value.front() == '\'') && value.back() == value.front())
      value = value.substr(1, value.size() - 2);
    if (!value.empty()) return value;
  }
  char name[256] = {};
  if (gethostname(name, sizeof name - 1) != 0) return "localhost";
  return name;
}

// The preview as an image (the engine's bytes are B, G, R, A, premultiplied) over the engine's own
// bytes, uncopied: the engine never writes a picture it handed out, and the image holds it.
QImage previewImage(const ShownPreviews::Picture& picture) {
  if (!picture || picture->width < 1 || picture->height < 1 ||
      picture->bytes.size() < size_t(picture->width) * size_t(picture->height) * 4)
    return {};
  auto* held = new ShownPreviews::Picture(picture);
  return QImage(
      picture->bytes.data(), picture->width, picture->height, picture->width * 4, QImage::Format_ARGB32_Premultiplied,
      [](void* holder) { delete static_cast<ShownPreviews::Picture*>(holder); }, held);
}

// How wide the cards draw previews, in the pixels of the sharpest screen.
int shownPreviewWidth() {
  const double ratio = qGuiApp ? std::max(qGuiApp->devicePixelRatio(), 1.0) : 1.0;
  return int(std::ceil(OutputPicture::kTileWidth * ratio));
}

// A display, SDI or NDI output running (or a running sink whose output left the layout).
bool showingOn(DisplayEngine& engine) {
  ScreenLayout layout = engine.layout();
  DisplayHealth health = engine.health();
  for (const DisplayHealth::Output& output : health.outputs) {
    if (output.state != DisplayHealth::Output::State::running) continue;
    auto found = std::find_if(layout.outputs.begin(), layout.outputs.end(),
                              [&](const ScreenOutput& o) { return o.id == output.id; });
    if (found == layout.outputs.end() || found->device.kind != ScreenDevice::Kind::preview) return true;
  }
  return false;
}

}  // namespace

VideoSound::Mode AppController::soundModeFor(bool showOutputs, bool inWindows) {
  if (!showOutputs) return VideoSound::Mode::off;
  return inWindows ? VideoSound::Mode::thisMac : VideoSound::Mode::chosen;
}

double AppController::mediaGraceSeconds(double hours) {
  return (std::isnan(hours) || hours < 1 ? 1 : std::min(hours, 1e9)) * 3600;
}

AppController::AppController() : AppController(Setup{}) {}

AppController::AppController(Setup setup)
    : work_(std::make_shared<SerialQueue>("com.quenfold.display.app")),
      deckLinkWork_(std::make_shared<SerialQueue>("com.quenfold.display.decklink-poll")),
      controlLanes_{ControlLane{std::make_shared<ControlRequests>(),
                                std::make_shared<SerialQueue>("com.quenfold.display.output-controls")},
                    ControlLane{std::make_shared<ControlRequests>(),
                                std::make_shared<SerialQueue>("com.quenfold.display.controls")}} {
  screens_ = setup.screens ? setup.screens : ScreenDirectory::qt();
  quitBeat_ = setup.quitHeartbeat;
  ndi_ = setup.ndi ? setup.ndi : NDISupport::shared();
  deckLink_ = setup.deckLink ? setup.deckLink : DeckLinkSupport::shared();

  // The stored output settings go straight into their fields: no change steps, no signals.
  auto settings = appSettings();
  showOutputs_ = settings->value(kShowOutputsKey, true).toBool();
  inWindows_ = settings->value(kInWindowsKey, false).toBool();
  windowsOnTop_ = settings->value(kWindowsOnTopKey, true).toBool();
  bool isNumber = false;
  double graceHours = settings->value(kMediaGraceKey, 24.0).toDouble(&isNumber);
  if (!isNumber) graceHours = 1;

  std::error_code ignored;
  std::filesystem::create_directories(appFolder(), ignored);
  pairing_ = std::make_shared<ControlPairing>(pairingFileURL());

  auto soundOutputs = setup.soundOutputs ? setup.soundOutputs : PulseSoundOutputs::create();
  auto sound = VideoSound::create(soundOutputs, soundFileURL());
  sound->setMode(soundModeFor(showOutputs_, inWindows_));

  DisplayEngine::Options options;
  options.stateFolder = appFolder();
  options.mediaFolder = appMediaFolder();
  options.videoMode = DisplayEngine::VideoMode::live;
  options.outputs = outputFactory(showOutputs_, inWindows_, windowsOnTop_);
  options.inputs = std::make_shared<StandardLiveInputs>(ndi_, deckLink_);
  options.ndi = ndi_;
  options.deckLink = deckLink_;
  options.sound = sound;
  options.soundDriver = std::make_shared<PlayerSound>();
  options.soundOutputs = PulseVideoSoundOutputs::create();
  options.host = computerName();
  options.version = DisplayEngine::appVersion();
  options.mediaGrace = mediaGraceSeconds(graceHours);
  options.autoPrune = true;
  options.pruneEvery = 3600;
  options.pruneFirstAfter = 600;
  options.shownPreviewWidth = shownPreviewWidth();
  options.onGPUFailure = [self = QPointer<AppController>(this)](const std::string& description) {
    MainQueue::post([self, description] {
      if (self) self->gpuFailed(description);
    });
  };
  try {
    engine_ = setup.makeEngine ? setup.makeEngine(std::move(options)) : DisplayEngine::make(std::move(options));
  } catch (const GPU::Failure& failure) {
    startError_ = failure.description();
  } catch (const std::exception& failure) {
    startError_ = failure.what();
  }
  if (startError_) Logger::engine().error("couldn't start: " + *startError_);
  *engineRef_ = engine_;

  std::weak_ptr<DisplayEngine> weakEngine = engine_;
  updater_ = DisplayUpdater::make(
      [weakEngine] {
        auto engine = weakEngine.lock();
        return engine && showingOn(*engine);
      },
      std::move(setup.updates), std::move(setup.updaterHooks));

  if (engine_) {
    ControlServer::Options serverOptions;
    serverOptions.stateFolder = appFolder();
    serverOptions.pairing = pairing_;
    serverOptions.port = setup.port;
    serverOptions.advertise = setup.advertise;
    // No check-for-updates action: this build is updated by the package manager, so
    // POST "/update/check" answers that it can't update itself.
    serverOptions.mainQueue = [](std::function<void()> work) { MainQueue::post(std::move(work)); };
    server_ = std::make_unique<ControlServer>(engine_, std::move(serverOptions));
    if (setup.quitSignalled) server_->routes().changes()->closeWhile(setup.quitSignalled);
    if (setup.wireQuit) std::exchange(setup.wireQuit, nullptr)(*this);
    engine_->start();
    server_->start();
  }
  if (setup.wireQuit) setup.wireQuit(*this);

  timer_.setInterval(250);
  connect(&timer_, &QTimer::timeout, this, &AppController::refresh);
  timer_.start();
  refresh();
}

AppController::~AppController() {
  stop();
  // The server and then the engine go here, on the window's thread, each a step of the quit.
  server_.reset();
  quitBeat_();
  engine_.reset();
  *engineRef_ = engine_;
  quitBeat_();
}

void AppController::gpuFailed(const std::string& description) {
  if (!engine_ || startError_) return;
  startError_ = description;
  Logger::engine().error("couldn't start: " + description);
  if (server_) server_->stop();
  server_.reset();
  stopEngine(engine_);
  engine_.reset();
  *engineRef_ = engine_;
  // What the window shows without an engine: nothing refresh() would have copied out of one.
  assign(health_, std::optional<DisplayHealth>(), &AppController::healthChanged);
  assign(budgetPast_, std::optional<LayoutBudget::Past>(), &AppController::healthChanged);
  assign(layout_, ScreenLayout(), &AppController::layoutChanged);
  previewPictures_.clear();
  assign(previews_, std::map<std::string, QImage>(), &AppController::previewsChanged);
  assign(media_, std::optional<MediaSummary>(), &AppController::mediaChanged);
  assign(sound_, std::optional<DisplaySound>(), &AppController::soundChanged);
  assign(videos_, std::vector<ScreenVideoState>(), &AppController::videosChanged);
  assign(messages_, ScreenMessageState(), &AppController::messagesChanged);
  assign(code_, std::optional<ControlPairing::Code>(), &AppController::codeChanged);
  assign(clients_, std::vector<ControlPairing::Client>(), &AppController::clientsChanged);
  assign(listening_, std::optional<std::string>(), &AppController::listeningChanged);
  assign(controlFailure_, std::optional<std::string>(), &AppController::listeningChanged);
  assign(ndiSources_, std::optional<NDISourceList>(), &AppController::ndiSourcesChanged);
  assign(deckLinkDevices_, std::optional<DeckLinkDeviceList>(), &AppController::deckLinkDevicesChanged);
  emit startErrorChanged();
}

void AppController::refresh() {
  // Once the quit began, what a refresh copies would only keep the window's thread from the quit.
  if (!engine_ || quitting_->load()) return;
  DisplayEngine& engine = *engine_;
  // A change that holds the engine's state (a keep list of many hashes) is never waited for: the
  // window keeps what it showed until a later refresh finds the state free. Nor are the previews
  // then, since each frame they wait for needs that state first.
  if (std::optional<DisplayEngine::StatusRead> read = engine.statusIfFree()) {
    assign(health_, std::optional<DisplayHealth>(std::move(read->health)), &AppController::healthChanged);
    assign(budgetPast_, std::move(read->budgetPast), &AppController::healthChanged);
    assign(layout_, std::move(read->layout), &AppController::layoutChanged);

    // The pictures the render queue left, taken without waiting for the frame it draws; a picture
    // the window already shows keeps its image, so only new ones are compared.
    std::vector<std::string> ids;
    ids.reserve(layout_.outputs.size());
    for (const ScreenOutput& output : layout_.outputs) ids.push_back(output.id);
    std::map<std::string, ShownPreviews::Picture> pictures = engine.shownPreviews(ids);
    std::map<std::string, QImage> previews;
    for (auto it = pictures.begin(); it != pictures.end();) {
      auto shown = previews_.find(it->first);
      auto was = previewPictures_.find(it->first);
      QImage image = shown != previews_.end() && was != previewPictures_.end() && was->second == it->second
                         ? shown->second
                         : previewImage(it->second);
      if (image.isNull()) {
        it = pictures.erase(it);
        continue;
      }
      previews[it->first] = std::move(image);
      ++it;
    }
    previewPictures_ = std::move(pictures);
    assign(previews_, std::move(previews), &AppController::previewsChanged);

    assign(media_, std::optional<MediaSummary>(std::move(read->media)), &AppController::mediaChanged);
    assign(videos_, std::move(read->videos), &AppController::videosChanged);
    assign(messages_, std::move(read->messages), &AppController::messagesChanged);
  }
  // A sound change being made would show the setting it replaces, and move the slider back.
  if (engine.options().sound && controlsWaiting_[size_t(Control::sound)] == 0)
    assign(sound_, std::optional<DisplaySound>(engine.options().sound->describe(true)), &AppController::soundChanged);

  refreshPairing();
  if (server_) {
    // A control API that didn't start is told as a failure of its own, apart from the subtitle.
    std::optional<std::string> line, failure;
    if (auto error = server_->lastError())
      failure = "The control API didn\u2019t start: " + *error;
    else if (server_->isReady())
      line = "Listening on port " + std::to_string(server_->listeningPort() ? server_->listeningPort() : 51771);
    else
      line = "Starting\u2026";
    assign(controlFailure_, std::move(failure), &AppController::listeningChanged);
    assign(listening_, std::move(line), &AppController::listeningChanged);
  }
  // The NDI report never starts the source search; the window's button and GET /ndi/sources do.
  assign(ndiSources_, std::optional<NDISourceList>(ndi_->report(false)), &AppController::ndiSourcesChanged);
  refreshDeckLink(engine.options().clock->uptime());
}

void AppController::refreshPairing() {
  if (!engine_ || quitting_->load()) return;
  const double wallNow = engine_->options().clock->now();
  // The askers' equality leaves out when each last asked (no news for a list of them), yet each
  // asker's row says how long ago it asked: a time that moved is kept, and told, all the same.
  bool askedAgain = false;
  auto keepLastAsked = [&askedAgain](std::vector<ControlPairing::Asker>& kept,
                                     const std::vector<ControlPairing::Asker>& fresh) {
    if (kept != fresh) return;  // assign() takes the whole list
    for (std::size_t i = 0; i < kept.size(); ++i) {
      if (kept[i].lastAskedAt == fresh[i].lastAskedAt) continue;
      kept[i].lastAskedAt = fresh[i].lastAskedAt;
      askedAgain = true;
    }
  };
  // The pairing's fields change together (a code that ends hands its askers to the list), so the
  // window hears of them once all are set: a redraw between two of them would see the code gone and
  // its askers not yet listed, and close the whole list under the operator's pointer.
  bool codeNews = false, clientsNews = false;
  auto set = [](auto& field, auto value, bool& news) {
    if (field == value) return;
    field = std::move(value);
    news = true;
  };
  std::optional<ControlPairing::Code> code = pairing_->currentCode(wallNow);
  if (code_ && code) keepLastAsked(code_->askers, code->askers);
  set(code_, std::move(code), codeNews);
  set(clients_, pairing_->clients(), clientsNews);
  pairing_->keepSaving(wallNow);
  const ControlPairing::Standing standing = pairing_->standing(wallNow);
  set(pairingNote_, StatusText::pairingNote(standing, wallNow), codeNews);
  set(pairingPaused_, standing.paused.has_value(), codeNews);
  // With a code on show, it carries the askers.
  std::vector<ControlPairing::Asker> askers = code_ ? std::vector<ControlPairing::Asker>() : standing.askers;
  keepLastAsked(pairingAskers_, askers);
  set(pairingAskers_, std::move(askers), codeNews);
  set(pairingMoreAskers_, code_ ? std::size_t{0} : standing.moreAskers, codeNews);
  set(pairingGaveWay_, standing.gaveWay, codeNews);
  if (codeNews || askedAgain) emit codeChanged();
  if (clientsNews) emit clientsChanged();
}

void AppController::refreshDeckLink(double uptime) {
  if (!QXDeckLinkIsBuilt()) {
    // Nothing to enumerate: the support's report says it isn't in this build, once.
    if (!deckLinkDevices_)
      assign(deckLinkDevices_, std::optional<DeckLinkDeviceList>(deckLink_->report(false)),
             &AppController::deckLinkDevicesChanged);
    return;
  }
  if (deckLinkReading_ || !(uptime - deckLinkReadAt_ >= 2)) return;
  deckLinkReading_ = true;
  deckLinkReadAt_ = uptime;
  QPointer<AppController> self(this);
  // The device cache of the support may answer; the driver is never asked on the main thread.
  deckLinkWork_->async([deckLink = deckLink_, self] {
    DeckLinkDeviceList report = deckLink->report(false);
    MainQueue::post([self, report = std::move(report)]() mutable {
      if (!self) return;
      self->deckLinkReading_ = false;
      self->assign(self->deckLinkDevices_, std::optional<DeckLinkDeviceList>(std::move(report)),
                   &AppController::deckLinkDevicesChanged);
    });
  });
}

void AppController::setShowOutputs(bool value) {
  assign(showOutputs_, value, &AppController::showOutputsChanged);
  outputSettingChanged(kShowOutputsKey, value, true, true);
}

void AppController::setInWindows(bool value) {
  assign(inWindows_, value, &AppController::inWindowsChanged);
  outputSettingChanged(kInWindowsKey, value, true, true);
}

void AppController::setWindowsOnTop(bool value) {
  assign(windowsOnTop_, value, &AppController::windowsOnTopChanged);
  outputSettingChanged(kWindowsOnTopKey, value, inWindows_, false);
}

void AppController::outputSettingChanged(const char* key, bool value, bool rebuild, bool touchSound) {
  appSettings()->setValue(key, value);
  if (!engine_ || !(rebuild || touchSound)) return;
  ControlRequest request{.control = Control::outputs};
  if (touchSound) request.soundMode = soundModeFor(showOutputs_, inWindows_);
  // A new factory stops every sink under the engine's sink lock, which a layout's sinks being made
  // hold for as long as they take.
  if (rebuild) request.factory = outputFactory(showOutputs_, inWindows_, windowsOnTop_);
  this->request(std::move(request));
}

std::shared_ptr<OutputFactory> AppController::outputFactory(bool showOutputs, bool inWindows, bool onTop) {
  // Window sinks drop their surfaces on the engine's render queue, where they were drawn.
  RenderPoster toRender = [engineRef = engineRef_](std::function<void()> work) {
    if (auto engine = engineRef->lock())
      engine->renderQueue().async(std::move(work));
    else
      work();
  };
  auto screens = screens_;
  StandardOutputFactory::Maker makeWindow = [toRender, screens](const ScreenOutput& output, GPU& gpu) {
    return OutputSinkRef(DisplayWindowOutput::make(output, gpu, toRender, screens));
  };
  StandardOutputFactory::Maker makeWindowed = [toRender, screens, onTop](const ScreenOutput& output, GPU& gpu) {
    return OutputSinkRef(WindowedOutput::make(output, gpu, toRender, onTop, screens));
  };
  return std::make_shared<StandardOutputFactory>(showOutputs, inWindows, ndi_, deckLink_, std::move(makeWindow),
                                                 std::move(makeWindowed));
}

bool AppController::screensShowing() const {
  return engine_ && showingOn(*engine_);
}

void AppController::pruneNow() {
  if (!engine_ || pruning_) return;
  assign(pruning_, true, &AppController::pruningChanged);
  QPointer<AppController> self(this);
  work_->async([engine = engine_, self] {
    engine->prune("window");
    MainQueue::post([self] {
      if (!self) return;
      self->assign(self->pruning_, false, &AppController::pruningChanged);
      self->refresh();
    });
  });
}

void AppController::stop() {
  if (stopped_) return;
  stopped_ = true;
  *quitting_ = true;
  timer_.stop();
  // A change from now on is refused, or answered once written: none is lost with the process. One
  // being made goes on to its end first, and the quit's heartbeat hears it as steps, for up to
  // ControlLimits::changesEndSeconds; past that it only still waits, which the backstop bounds.
  if (server_) {
    const std::shared_ptr<ChangeGate>& changes = server_->routes().changes();
    changes->close();
    const auto stepsUntil = std::chrono::steady_clock::now() +
                            std::chrono::duration_cast<std::chrono::steady_clock::duration>(
                                std::chrono::duration<double>(ControlLimits().changesEndSeconds));
    quitBeat_.wait([&](std::chrono::nanoseconds span) {
      if (changes->settled(std::chrono::steady_clock::now() + span)) return true;
      if (std::chrono::steady_clock::now() < stepsUntil) quitBeat_();
      return false;
    });
    quitBeat_();
  }
  stopEngine(engine_, quitBeat_);
  if (pairing_) pairing_->waitForWrites(quitBeat_);
}

void AppController::stopEngine(const std::shared_ptr<DisplayEngine>& engine, const Heartbeat& heartbeat) {
  if (!engine) return;
  engine->stop(heartbeat);
  // The state files queued so far, however large.
  engine->persistQueue().sync([] {}, heartbeat);
}

}  // namespace tarvel
