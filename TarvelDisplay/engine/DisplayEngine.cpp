#include "engine/DisplayEngine.hpp"

#include <utility>

#include "media/MediaStore.hpp"
#include "media/VideoPlays.hpp"
#include "media/VideoSound.hpp"
#include "model/Json.hpp"
#include "render/Compositor.hpp"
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
  factory_ = options_.outputs;
  compositor_ = std::make_unique<Compositor>(*gpu_);
  MediaLibrary::Options media;
  media.videoMode = options_.videoMode;
  media.renderQueue = renderQueue_;
  media.sound = options_.sound;
  media.soundDriver = options_.soundDriver;
  media.soundOutputs = options_.soundOutputs;
  library_ = MediaLibrary::make(*gpu_, store_, options_.inputs, std::move(media));
  mixes_.emplace(ScreenSource::lights, SourceMix(ScreenSource::lights));
  mixes_.emplace(ScreenSource::content, SourceMix(ScreenSource::content));

  if (options_.stateFolder) restoreState();

  {
    std::lock_guard hold(lock_);
    keeper_.noteStored(store_->storedHashes(), options_.clock->now());
  }
  if (options_.deckLink) options_.deckLink->setLayout(layout());
  rebuildSinks();

  // Live inputs are opened on the render queue, never on the caller's thread.
  std::weak_ptr<DisplayEngine> weak = weak_from_this();
  renderQueue_->async([weak] {
    if (auto engine = weak.lock()) {
      if (engine->ensureCurrent()) engine->library_->syncInputs(engine->layout().inputs);
    }
  });
  store_->setOnLanded([weak](const std::string& hash) {
    if (auto engine = weak.lock()) engine->noteLanded(hash);
  });
  library_->plays().onState = [weak](const ScreenVideoState& state) {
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
  auto teardown = [this] {
    if (timer_) timer_->cancel();
    timer_.reset();
    if (gpu_ && gpu_->makeCurrent()) {
      if (library_) library_->stopAll();
      library_.reset();
      compositor_.reset();
      gpu_->finishFrame();
      gpu_->releaseCurrent();
    }
    library_.reset();
    compositor_.reset();
  };
  if (renderQueue_->isCurrent()) {
    teardown();
  } else {
    renderQueue_->sync(teardown);
  }
  if (pruneTimer_) pruneTimer_->cancel();
  // A queued "media.json" write holds the engine weakly and finds it gone, so the keeper's last
  // changes are queued once more with their own copy.
  {
    std::lock_guard hold(lock_);
    if (options_.stateFolder && keeperDirty_) {
      persistQueue_->async(
          [file = *options_.stateFolder / "media.json", copy = keeper_.encode()] { writeStateFile(copy, file); });
    }
  }
  // Queued state files are written before the engine's folder may go away with it.
  if (!persistQueue_->isCurrent()) persistQueue_->sync([] {});
}

void DisplayEngine::start() {
  std::weak_ptr<DisplayEngine> weak = weak_from_this();
  renderQueue_->async([weak] {
    if (auto engine = weak.lock()) engine->makeRenderTimer();
  });
  if (options_.autoPrune) mediaQueue_->sync([this] { makePruneTimer(); });
}

void DisplayEngine::stop() {
  mediaQueue_->sync([this] {
    if (pruneTimer_) pruneTimer_->cancel();
    pruneTimer_.reset();
  });
  renderQueue_->sync([this] { cancelRenderTimer(); });
  std::lock_guard phase(sinkLock_);
  std::vector<OutputSinkRef> running;
  {
    std::lock_guard hold(lock_);
    for (auto& [id, sink] : sinks_) running.push_back(sink);
  }
  for (auto& sink : running) sink->stop();
}

// --- Sinks -------------------------------------------------------------------------------------

void DisplayEngine::reconcileSinks(std::vector<OutputSinkRef>& stop, std::vector<OutputSinkRef>& start) {
  std::map<std::string, OutputSinkRef> next;
  for (const ScreenOutput& output : layout_.outputs) {
    // One sink per id: a repeated id keeps the sink of its first output.
    if (next.count(output.id)) continue;
    const SinkKey key = SinkKey::of(output);
    auto sink = sinks_.find(output.id);
    auto made = madeFor_.find(output.id);
    if (sink != sinks_.end() && made != madeFor_.end() && made->second == key) {
      next[output.id] = sink->second;
      continue;
    }
    if (sink != sinks_.end()) stop.push_back(sink->second);
    OutputSinkRef fresh = factory_->makeSink(output, *gpu_);
    if (!fresh) fresh = std::make_shared<UnbuiltOutput>(output.id, std::nullopt);
    next[output.id] = fresh;
    madeFor_[output.id] = key;
    start.push_back(fresh);
  }
  for (auto& [id, sink] : sinks_) {
    if (next.count(id)) continue;
    stop.push_back(sink);
    madeFor_.erase(id);
  }
  sinks_ = std::move(next);
}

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
  std::vector<OutputSinkRef> stopping, starting;
  {
    std::lock_guard hold(lock_);
    reconcileSinks(stopping, starting);
  }
  for (auto& sink : stopping) sink->stop();
  startSinks(starting);
}

void DisplayEngine::setOutputFactory(std::shared_ptr<OutputFactory> factory) {
  if (!factory) factory = std::make_shared<StandardOutputFactory>(false, false, nullptr, nullptr);
  {
    std::lock_guard phase(sinkLock_);
    std::map<std::string, OutputSinkRef> old;
    {
      std::lock_guard hold(lock_);
      factory_ = std::move(factory);
      old.swap(sinks_);
    }
    for (auto& [id, sink] : old) sink->stop();
    rebuildSinksHeld();
  }
  std::weak_ptr<DisplayEngine> weak = weak_from_this();
  renderQueue_->async([weak] {
    if (auto engine = weak.lock()) engine->rearmTimer();
  });
  publishHealth();
}

double DisplayEngine::fastestRate() {
  double fastest = 0;
  for (const ScreenOutput& output : layout_.outputs) {
    if (!output.enabled) continue;
    auto sink = sinks_.find(output.id);
    if (sink == sinks_.end() || !sink->second->isRunning()) continue;
    if (output.frameRate > fastest) fastest = output.frameRate;
  }
  return fastest;
}

// --- Health ------------------------------------------------------------------------------------

DisplayHealth::Output DisplayEngine::outputHealth(const ScreenOutput& output) {
  DisplayHealth::Output health;
  health.id = output.id;
  if (!output.enabled) {
    health.state = DisplayHealth::Output::State::disabled;
    health.detail = "Turned off in the layout";
    return health;
  }
  auto sink = sinks_.find(output.id);
  if (sink == sinks_.end()) {
    health.state = DisplayHealth::Output::State::failed;
    health.detail = "Not started";
    return health;
  }
  health.state = sink->second->state();
  health.detail = sink->second->detail();
  if (health.state == DisplayHealth::Output::State::running) {
    if (auto own = sink->second->fps()) {
      health.fps = *own;
    } else if (auto rate = rates_.find(output.id); rate != rates_.end()) {
      health.fps = rate->second.value;
    } else {
      health.fps = 0;
    }
  }
  return health;
}

DisplayHealth DisplayEngine::healthLocked(double now) {
  DisplayHealth report;
  // First, so a lapsed claim ends before the rest of the report is built.
  report.owner = currentOwner(now);
  for (const ScreenOutput& output : layout_.outputs) report.outputs.push_back(outputHealth(output));
  for (const auto& [source, mix] : mixes_) {
    if (mix.look) report.looks[std::string(enumName(source))] = mix.look->name.value_or("");
  }
  report.app = "Tarvel Display";
  report.version = options_.version;
  report.host = options_.host;
  report.layoutRevision = layout_.revision;
  if (options_.sound) report.sound = options_.sound->describe(false);
  report.trims = true;
  return report;
}

DisplayHealth DisplayEngine::health() {
  const double now = options_.clock->now();
  std::lock_guard hold(lock_);
  return healthLocked(now);
}

void DisplayEngine::publishHealth() {
  if (!events_.hasListeners()) return;
  const DisplayHealth report = health();
  events_.publish(report);
}

// --- Video plays --------------------------------------------------------------------------------

void DisplayEngine::noteVideoState(const ScreenVideoState& state) {
  {
    std::lock_guard hold(lock_);
    auto same = [&](const ScreenVideoState& known) {
      return known.play == state.play && known.asset == state.asset && known.source == state.source;
    };
    std::erase_if(videoStates_, same);
    if (state.phase != ScreenVideoState::Phase::gone) videoStates_.push_back(state);
  }
  events_.send(DisplayEvent::video(state));
}

std::vector<ScreenVideoState> DisplayEngine::videoStates() {
  std::lock_guard hold(lock_);
  return videoStates_;
}

// --- Reads -------------------------------------------------------------------------------------

ScreenLayout DisplayEngine::layout() {
  std::lock_guard hold(lock_);
  return layout_;
}

std::map<std::string, OutputSinkRef> DisplayEngine::sinks() {
  std::lock_guard hold(lock_);
  return sinks_;
}

std::map<std::string, ScreenLook> DisplayEngine::looks() {
  std::lock_guard hold(lock_);
  return looksForFile();
}

MediaKeeper DisplayEngine::keeper() {
  std::lock_guard hold(lock_);
  return keeper_;
}

std::vector<ScreenSample> DisplayEngine::samples() {
  std::lock_guard hold(lock_);
  return samples_;
}

std::optional<FrameRate> DisplayEngine::rate(const std::string& outputID) {
  std::lock_guard hold(lock_);
  auto found = rates_.find(outputID);
  if (found == rates_.end()) return std::nullopt;
  return found->second;
}

bool DisplayEngine::timerRunning() {
  bool running = false;
  if (renderQueue_->isCurrent()) return timer_ != nullptr;
  renderQueue_->sync([&] { running = timer_ != nullptr; });
  return running;
}

}  // namespace tarvel
