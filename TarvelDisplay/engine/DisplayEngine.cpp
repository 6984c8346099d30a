#include "engine/DisplayEngine.hpp"

#include <utility>

#include "engine/StateFiles.hpp"
#include "media/MediaStore.hpp"
#include "media/VideoPlays.hpp"
#include "media/VideoSound.hpp"
#include "model/Json.hpp"
#include "render/GPU.hpp"
#include "runtime/Log.hpp"
#include "runtime/RepeatingTimer.hpp"
#include "runtime/SerialQueue.hpp"

namespace tarvel {

std::string DisplayEngine::appVersion() {
#ifdef TARVEL_VERSION
  std::string version = TARVEL_VERSION;
  if (!version.empty()) return version;
#endif
  return "?";
}

DisplayEngine::DisplayEngine(Passkey, Options options)
    : options_(std::move(options)),
      // The hub's de-duplication runs on the clock's uptime, so a test clock drives it too.
      events_([clock = options_.clock] { return clock ? clock->uptime() : DisplayEventHub::uptimeClock(); }),
      mediaQueue_(std::make_shared<SerialQueue>("com.quenfold.display.media")),
      renderQueue_(std::make_shared<SerialQueue>("com.quenfold.display.render")),
      persistQueue_(std::make_shared<SerialQueue>("com.quenfold.display.persist")) {}

std::shared_ptr<DisplayEngine> DisplayEngine::make(Options options, std::shared_ptr<GPU> gpu) {
  if (!options.clock) options.clock = SystemClock::shared();
  if (!options.outputs) options.outputs = std::make_shared<StandardOutputFactory>(false, false, nullptr, nullptr);
  auto engine = std::make_shared<DisplayEngine>(Passkey{}, std::move(options));
  engine->setUp(std::move(gpu));
  return engine;
}

void DisplayEngine::setUp(std::shared_ptr<GPU> gpu) {
  gpu_ = gpu ? std::move(gpu) : std::make_shared<GPU>(GPUDevice::systemDefault());
  store_ = MediaStore::create(options_.mediaFolder);
  MediaLibrary::Options media;
  media.videoMode = options_.videoMode;
  media.renderQueue = renderQueue_;
  media.sound = options_.sound;
  media.soundDriver = options_.soundDriver;
  media.soundOutputs = options_.soundOutputs;
  auto library = MediaLibrary::make(*gpu_, store_, options_.inputs, std::move(media));

  if (options_.stateFolder) files_ = std::make_shared<StateFiles>(*options_.stateFolder, persistQueue_);
  state_ = std::make_shared<EngineState>(files_);
  state_->replaceFactory(options_.outputs);
  if (options_.stateFolder) state_->restore(readState(), options_.clock->now());
  state_->noteStored(store_->storedHashes(), options_.clock->now());

  std::weak_ptr<DisplayEngine> weak = weak_from_this();
  RenderLoop::Hooks hooks;
  hooks.post = [weak, queue = renderQueue_](std::function<void(RenderLoop&)> work) {
    queue->async([weak, work = std::move(work)] {
      if (auto engine = weak.lock()) work(*engine->loop_);
    });
  };
  hooks.frameStep = [weak] {
    if (auto engine = weak.lock()) engine->frameStep();
  };
  loop_ = std::make_unique<RenderLoop>(renderQueue_, gpu_, std::move(library), state_, events_, options_.clock,
                                       options_.videoMode, std::move(hooks));

  if (options_.deckLink) options_.deckLink->setLayout(layout());
  rebuildSinks();

  // Live inputs are opened on the render queue, never on the caller's thread.
  loop_->settleSoon();
  store_->setOnLanded([weak](const std::string& hash) {
    if (auto engine = weak.lock()) engine->noteLanded(hash);
  });
  loop_->library().plays().onState = [weak](const ScreenVideoState& state) {
    if (auto engine = weak.lock()) engine->noteVideoState(state);
  };
  if (options_.sound) {
    options_.sound->setOnChange([weak] {
      if (auto engine = weak.lock()) engine->publishHealth();
    });
  }
}

DisplayEngine::~DisplayEngine() {
  // GL objects belong to the render thread; when the last owner lets go elsewhere, hand them back.
  if (loop_) {
    if (renderQueue_->isCurrent()) {
      loop_->tearDown();
    } else {
      renderQueue_->sync([this] { loop_->tearDown(); });
    }
  }
  if (pruneTimer_) pruneTimer_->cancel();
  // Queued state files are written before the engine's folder may go away with it.
  if (!persistQueue_->isCurrent()) persistQueue_->sync([] {});
}

void DisplayEngine::start() {
  std::weak_ptr<DisplayEngine> weak = weak_from_this();
  renderQueue_->async([weak] {
    if (auto engine = weak.lock()) engine->loop_->start();
  });
  if (options_.autoPrune) mediaQueue_->sync([this] { makePruneTimer(); });
}

void DisplayEngine::stop() {
  mediaQueue_->sync([this] {
    if (pruneTimer_) pruneTimer_->cancel();
    pruneTimer_.reset();
  });
  renderQueue_->sync([this] { loop_->stop(); });
  std::lock_guard phase(sinkLock_);
  for (auto& [id, sink] : state_->sinks()) sink->stop();
}

void DisplayEngine::frameStep() {
  if (loop_->healthDue()) publishHealth();
  expireInfo();
  tickMessages();
  loop_->step();
}

// --- Sinks -------------------------------------------------------------------------------------

void DisplayEngine::startSinks(const std::vector<OutputSinkRef>& sinks) {
  std::weak_ptr<DisplayEngine> weak = weak_from_this();
  for (const auto& sink : sinks) {
    sink->setRequest([weak] {
      if (auto engine = weak.lock()) engine->wake();
    });
    sink->start();
  }
}

void DisplayEngine::rebuildSinks() {
  std::lock_guard phase(sinkLock_);
  rebuildSinksHeld();
}

void DisplayEngine::rebuildSinksHeld() {
  EngineState::SinkChanges changes = state_->reconcileSinks(*gpu_);
  for (auto& sink : changes.stop) sink->stop();
  startSinks(changes.start);
}

void DisplayEngine::setOutputFactory(std::shared_ptr<OutputFactory> factory) {
  if (!factory) factory = std::make_shared<StandardOutputFactory>(false, false, nullptr, nullptr);
  {
    std::lock_guard phase(sinkLock_);
    for (auto& sink : state_->replaceFactory(std::move(factory))) sink->stop();
    rebuildSinksHeld();
  }
  loop_->rearmSoon();
  publishHealth();
}

void DisplayEngine::wake() {
  loop_->stepSoon();
}

// --- Health ------------------------------------------------------------------------------------

DisplayHealth DisplayEngine::health() {
  DisplayHealth report = state_->health(options_.clock->now(), options_.version, options_.host);
  if (options_.sound) report.sound = options_.sound->describe(false);
  return report;
}

void DisplayEngine::publishHealth() {
  if (!events_.hasListeners()) return;
  events_.publish(health());
}

// --- Video plays --------------------------------------------------------------------------------

void DisplayEngine::noteVideoState(const ScreenVideoState& state) {
  state_->noteVideoState(state);
  events_.send(DisplayEvent::video(state));
}

std::vector<ScreenVideoState> DisplayEngine::videoStates() {
  return state_->videoStates();
}

std::optional<ScreenVideoState> DisplayEngine::videoCommand(const ScreenVideoCommand& command, double now) {
  // The plays live on the render queue; a caller elsewhere waits for its turn there.
  if (renderQueue_->isCurrent()) return loop_->library().plays().apply(command, now);
  std::optional<ScreenVideoState> state;
  renderQueue_->sync([&] { state = loop_->library().plays().apply(command, now); });
  return state;
}

std::vector<DisplayEvent> DisplayEngine::currentEvents() {
  std::vector<DisplayEvent> events{DisplayEvent::health(health())};
  tickMessages();
  for (DisplayEvent& event : state_->currentEvents()) events.push_back(std::move(event));
  return events;
}

// --- Frames ------------------------------------------------------------------------------------

RenderedFrame DisplayEngine::renderOnce(double at) {
  expireInfo();
  tickMessages();
  return loop_->renderOnce(state_->snapshot(at), at);
}

void DisplayEngine::setSamplePoints(std::vector<ScreenSamplePoint> points) {
  state_->setSamplePoints(std::move(points));
  loop_->rearmSoon();
}

std::optional<Bitmap> DisplayEngine::previewBitmap(const std::string& outputID) {
  return loop_->previewBitmap(outputID);
}

std::optional<std::vector<uint8_t>> DisplayEngine::previewJPEG(const std::string& outputID) {
  return loop_->previewJPEG(outputID);
}

// --- Reads -------------------------------------------------------------------------------------

ScreenLayout DisplayEngine::layout() {
  return state_->layout();
}

std::map<std::string, OutputSinkRef> DisplayEngine::sinks() {
  return state_->sinks();
}

std::map<std::string, ScreenLook> DisplayEngine::looks() {
  return state_->looks();
}

MediaKeeper DisplayEngine::keeper() {
  return state_->keeper();
}

std::vector<ScreenSample> DisplayEngine::samples() {
  return state_->samples();
}

std::optional<FrameRate> DisplayEngine::rate(const std::string& outputID) {
  return loop_->rate(outputID);
}

bool DisplayEngine::timerRunning() {
  bool running = false;
  if (renderQueue_->isCurrent()) return loop_->timerRunning();
  renderQueue_->sync([&] { running = loop_->timerRunning(); });
  return running;
}

int64_t DisplayEngine::supersededStateWrites() {
  return files_ ? files_->superseded() : 0;
}

RenderLoop::WakeCounts DisplayEngine::renderWakeCounts() {
  return loop_->wakeCounts();
}

RenderLoop::SampleCounts DisplayEngine::sampleCounts() {
  return loop_->lastSampleCounts();
}

void DisplayEngine::setFrameFinishForTesting(std::function<bool(GPU&)> finish) {
  loop_->setFinishForTesting(std::move(finish));
}

void DisplayEngine::setTempo(std::optional<ScreenTempo> tempo) {
  state_->setTempo(std::move(tempo));
}

std::optional<ScreenTempo> DisplayEngine::tempo() {
  return state_->tempo();
}

}  // namespace tarvel
