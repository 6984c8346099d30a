/*
 * Ties the screen state, media store, GPU render loop and output sinks into one engine and moves
 * work between their threads. State is set up first without a GPU, and the render loop and sinks
 * follow once the GPU is there, on the caller's thread or on one of the engine's own. Frames are
 * drawn on the render queue, which also owns the video plays, while the prune timer is made and
 * ended on the media queue. setUpLock_ guards the progress of the set-up, sinkLock_ the starting
 * and stopping of sinks. Callbacks hold the engine weakly, so none of them keeps it alive.
 */
#include "engine/DisplayEngine.hpp"

#include <algorithm>
#include <chrono>
#include <utility>

#include "engine/SenderTexts.hpp"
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

// Falls back to "?" both when TARVEL_VERSION is undefined and when it is defined as an empty
// string, so the result is never empty.
std::string DisplayEngine::appVersion() {
#ifdef TARVEL_VERSION
  std::string version = TARVEL_VERSION;
  if (!version.empty()) return version;
#endif
  return "?";
}

// Only stores options and makes queues. Anything needing weak_from_this() waits for the set-up
// calls in make(), because no shared pointer owns the engine yet while its constructor runs.
DisplayEngine::DisplayEngine(Passkey, Options options)
    : options_(std::move(options)),
      // The hub's de-duplication runs on the clock's uptime, so a test clock drives it too.
      events_([clock = options_.clock] { return clock ? clock->uptime() : DisplayEventHub::uptimeClock(); }),
      mediaQueue_(std::make_shared<SerialQueue>("com.quenfold.display.media")),
      renderQueue_(std::make_shared<SerialQueue>("com.quenfold.display.render")),
      persistQueue_(std::make_shared<SerialQueue>("com.quenfold.display.persist")),
      healthViewOwner_([] {
        // Numbers start at 1, so the 0 in a thread's unused copy in healthView() matches no
        // engine. A number also differs from that of an earlier engine that lived at the same
        // address, which a pointer would not.
        static std::atomic<uint64_t> engines{0};
        return ++engines;
      }()) {}

// Does the whole set-up on the caller's thread, so whatever it throws comes out of here. A null
// GPU means the system's default device.
std::shared_ptr<DisplayEngine> DisplayEngine::make(Options options, std::shared_ptr<GPU> gpu) {
  if (!options.clock) options.clock = SystemClock::shared();
  if (!options.outputs) options.outputs = std::make_shared<StandardOutputFactory>(false, false, nullptr, nullptr);
  auto engine = std::make_shared<DisplayEngine>(Passkey{}, std::move(options));
  engine->setUp(std::move(gpu));
  return engine;
}

// Returns before the GPU is there. Layout, looks and other state can be read at once, while calls
// that go through loop() wait until the future has brought a GPU or a failure.
std::shared_ptr<DisplayEngine> DisplayEngine::make(Options options, std::shared_future<std::shared_ptr<GPU>> gpu) {
  if (!options.clock) options.clock = SystemClock::shared();
  if (!options.outputs) options.outputs = std::make_shared<StandardOutputFactory>(false, false, nullptr, nullptr);
  auto engine = std::make_shared<DisplayEngine>(Passkey{}, std::move(options));
  // Written without setUpLock_ because no other thread has the engine yet. Both must be set before
  // the thread below starts, since that thread reads and changes them.
  engine->setUpPhase_ = SetUpPhase::starting;
  engine->sinksBuilt_ = false;
  engine->setUpState();
  // The thread holds no engine while it waits, so dropping the engine meanwhile ends it.
  engine->setUpThread_ = std::thread([weak = std::weak_ptr<DisplayEngine>(engine), gpu = std::move(gpu)] {
    // A null GPU, a GPU::Failure and any other standard exception all end as one text in failure.
    // It is kept until the engine has been locked, because only a living engine has anyone to
    // tell.
    std::shared_ptr<GPU> made;
    std::optional<std::string> failure;
    try {
      made = gpu.get();
      if (!made) failure = GPU::Failure::noDevice().description();
    } catch (const GPU::Failure& error) {
      failure = error.description();
    } catch (const std::exception& error) {
      failure = error.what();
    }
    auto engine = weak.lock();
    if (!engine) return;
    if (failure) {
      {
        // sinksBuilt_ stays false here. gpuStarting() and the wait in stop() therefore test for
        // the failed phase as well.
        std::lock_guard hold(engine->setUpLock_);
        engine->setUpPhase_ = SetUpPhase::failed;
      }
      engine->setUpEnded_.notify_all();
      if (engine->options_.onGPUFailure) engine->options_.onGPUFailure(*failure);
    } else {
      try {
        engine->setUpWithGPU(std::move(made));
      } catch (const std::exception& error) {
        // Out of memory while the set-up ran; made synchronously it would have come out of make().
        bool beforeTheLoop = false;
        {
          // Two cases: still starting, there is no usable loop, so the phase becomes failed and
          // loop() returns null from then on. Already ready, the loop stays in use and only the
          // rest of the set-up is lost. sinksBuilt_ is set in both, or stop() would wait out its
          // full time and gpuStarting() would stay true in the second.
          std::lock_guard hold(engine->setUpLock_);
          beforeTheLoop = engine->setUpPhase_ == SetUpPhase::starting;
          if (beforeTheLoop) engine->setUpPhase_ = SetUpPhase::failed;
          engine->sinksBuilt_ = true;
        }
        engine->setUpEnded_.notify_all();
        if (beforeTheLoop && engine->options_.onGPUFailure) engine->options_.onGPUFailure(error.what());
        if (!beforeTheLoop) Logger::engine().fault(std::string("the engine's set-up stopped: ") + error.what());
      }
      // Reached after success and failure alike, so listeners learn that the start is over.
      engine->publishHealth();
    }
    // The last owner may let go here: the destructor then leaves this thread to end by itself.
  });
  return engine;
}

void DisplayEngine::setUp(std::shared_ptr<GPU> gpu) {
  setUpState();
  setUpWithGPU(gpu ? std::move(gpu) : std::make_shared<GPU>(GPUDevice::systemDefault()));
}

// The part of the set-up that needs no GPU. Without a state folder files_ stays null, nothing is
// restored, and supersededStateWrites() reports 0.
void DisplayEngine::setUpState() {
  store_ = MediaStore::create(options_.mediaFolder);
  if (options_.stateFolder) files_ = std::make_shared<StateFiles>(*options_.stateFolder, persistQueue_);
  state_ = std::make_shared<EngineState>(files_);
  state_->replaceFactory(options_.outputs);
  if (options_.stateFolder) state_->restore(readState(), options_.clock->now());
  tellBudget();
  state_->noteStored(store_->storedHashes(), options_.clock->now());
  std::weak_ptr<DisplayEngine> weak = weak_from_this();
  // The engine owns the store, so a strong pointer in this callback would make a cycle and neither
  // would ever be freed.
  store_->setOnLanded([weak](const std::string& hash) {
    if (auto engine = weak.lock()) engine->noteLanded(hash);
  });
  if (options_.sound) {
    options_.sound->setOnChange([weak] {
      if (auto engine = weak.lock()) {
        engine->soundChanges_.fetch_add(1);
        engine->publishHealth();
      }
    });
  }
}

// Builds the loop, declares the phase ready, then builds the sinks. The order matters:
// rebuildSinks() calls loop(), which waits while the phase is starting, so building sinks earlier
// would make this thread wait for itself.
void DisplayEngine::setUpWithGPU(std::shared_ptr<GPU> gpu) {
  gpu_ = std::move(gpu);
  MediaLibrary::Options media;
  media.videoMode = options_.videoMode;
  media.renderQueue = renderQueue_;
  media.sound = options_.sound;
  media.soundDriver = options_.soundDriver;
  media.soundOutputs = options_.soundOutputs;

  std::weak_ptr<DisplayEngine> weak = weak_from_this();
  RenderLoop::Hooks hooks;
  // The engine is looked up when the work runs, not when it is posted, so work still queued after
  // the engine has gone does nothing. loop_ is likewise read only then, which lets the hook be
  // made before the loop exists.
  hooks.post = [weak, queue = renderQueue_](std::function<void(RenderLoop&)> work) {
    queue->async([weak, work = std::move(work)] {
      if (auto engine = weak.lock()) work(*engine->loop_);
    });
  };
  hooks.frameStep = [weak] {
    if (auto engine = weak.lock()) engine->frameStep();
  };
  // Copies hooks.post, so it has to come before hooks is moved into the loop below.
  media.countPicture = RenderLoop::pictureCount(state_, options_.clock, hooks.post);
  auto library = MediaLibrary::make(*gpu_, store_, options_.inputs, std::move(media));
  loop_ = std::make_unique<RenderLoop>(renderQueue_, gpu_, std::move(library), state_, events_, options_.clock,
                                       options_.videoMode, std::move(hooks),
                                       RenderLoop::Shown{shownPreviews_, options_.shownPreviewWidth});
  loop_->library().plays().onState = [weak](const ScreenVideoState& state) {
    if (auto engine = weak.lock()) engine->noteVideoState(state);
  };
  bool startNow = false;
  {
    std::lock_guard hold(setUpLock_);
    // Taken under the same lock as the change to ready. A start() that came earlier has left
    // startPending_ for this line, and one that comes later sees ready and starts rendering
    // itself, so a start is neither lost nor made twice.
    startNow = std::exchange(startPending_, false);
    setUpPhase_ = SetUpPhase::ready;
  }
  setUpEnded_.notify_all();
  if (startNow) startRendering();

  if (options_.deckLink) options_.deckLink->setLayout(layout());
  rebuildSinks();
  bool stopped = false;
  {
    // Pairs with the end of the wait in stop(). Under this one lock, either stop() sees
    // sinksBuilt_ and stops the sinks itself, or this thread sees stoppedStarting_ and stops them
    // below.
    std::lock_guard hold(setUpLock_);
    sinksBuilt_ = true;
    stopped = stoppedStarting_;
  }
  setUpEnded_.notify_all();
  if (stopped) {
    std::lock_guard phase(sinkLock_);
    for (auto& [id, sink] : state_->sinks()) sink->stop();
  }

  // Live inputs are opened on the render queue, never on the caller's thread.
  loop_->settleSoon();
}

// Blocks while the GPU is being made and returns null once that has failed. The pointer is the
// engine's own and is valid only as long as the engine lives.
RenderLoop* DisplayEngine::loop() {
  std::unique_lock hold(setUpLock_);
  setUpEnded_.wait(hold, [this] { return setUpPhase_ != SetUpPhase::starting; });
  return setUpPhase_ == SetUpPhase::ready ? loop_.get() : nullptr;
}

// Never waits. It stays true between the ready phase and the first sinks, so a health report in
// that gap can tell outputs still to come from missing ones.
bool DisplayEngine::gpuStarting() {
  std::lock_guard hold(setUpLock_);
  return setUpPhase_ != SetUpPhase::failed && !sinksBuilt_;
}

DisplayEngine::~DisplayEngine() {
  bool starting = false;
  {
    std::lock_guard hold(setUpLock_);
    starting = setUpPhase_ == SetUpPhase::starting;
  }
  if (setUpThread_.joinable()) {
    // A set-up thread still waiting for its GPU holds no engine: it finds none when the GPU comes
    // (or never, when the driver hangs), so it is left to end by itself.
    if (starting || setUpThread_.get_id() == std::this_thread::get_id()) {
      // A thread cannot join itself, which would happen when the set-up thread holds the last
      // reference.
      setUpThread_.detach();
    } else {
      setUpThread_.join();
    }
  }
  // GL objects belong to the render thread; when the last owner lets go elsewhere, hand them back.
  if (loop_) {
    // Already on the render queue, the tear-down runs directly, as waiting there for queued work
    // would mean waiting behind itself.
    if (renderQueue_->isCurrent()) {
      loop_->tearDown();
    } else {
      renderQueue_->sync([this] { loop_->tearDown(); }, endHeartbeat_);
    }
  }
  if (pruneTimer_) pruneTimer_->cancel();
  // Queued state files are written before the engine's folder may go away with it.
  if (!persistQueue_->isCurrent()) persistQueue_->sync([] {}, endHeartbeat_);
}

// During the set-up this only leaves a request, which stop() can still withdraw. After a failed
// set-up nothing is rendered, but the prune timer is made all the same if autoPrune is set.
void DisplayEngine::start() {
  bool now = false;
  {
    std::lock_guard hold(setUpLock_);
    now = setUpPhase_ == SetUpPhase::ready;
    if (setUpPhase_ == SetUpPhase::starting) startPending_ = true;
  }
  if (now) startRendering();
  if (options_.autoPrune) mediaQueue_->sync([this] { makePruneTimer(); });
}

void DisplayEngine::startRendering() {
  std::weak_ptr<DisplayEngine> weak = weak_from_this();
  renderQueue_->async([weak] {
    if (auto engine = weak.lock()) engine->loop_->start();
  });
}

// Ends things in order: prune timer, a start still pending, the render loop, then the sinks. The
// loop goes before the sinks so that its frames are over when they stop.
void DisplayEngine::stop(const Heartbeat& heartbeat) {
  // The end's own waits (the GPU objects handed back, the last state files) tell the same listener.
  endHeartbeat_ = heartbeat;
  // Run on the queue that makes the timer, so it cannot overlap makePruneTimer() in start().
  mediaQueue_->sync(
      [this] {
        if (pruneTimer_) pruneTimer_->cancel();
        pruneTimer_.reset();
      },
      heartbeat);
  heartbeat();
  bool setUpEnded = true;
  {
    // A start still waiting for the GPU is called off; the first sinks are made before they stop.
    // A GPU that never comes (a driver that hangs) is waited for a bounded time only.
    std::unique_lock hold(setUpLock_);
    startPending_ = false;
    // A negative stopWaitSeconds counts as 0, which checks once and does not wait.
    const auto until = std::chrono::steady_clock::now() +
                       std::chrono::duration_cast<std::chrono::nanoseconds>(
                           std::chrono::duration<double>(std::max(options_.stopWaitSeconds, 0.0)));
    auto ended = [this] { return setUpPhase_ == SetUpPhase::failed || sinksBuilt_; };
    // Waits in spans so the listener hears from the engine in between, each span cut at the
    // deadline. With stopWaitSeconds at 2.5 and spans of 1 second, the waits end at 1, 2 and 2.5
    // seconds.
    heartbeat.wait([&](std::chrono::nanoseconds span) {
      const auto spanEnds = std::min(std::chrono::steady_clock::now() + span, until);
      return setUpEnded_.wait_until(hold, spanEnds, ended) || std::chrono::steady_clock::now() >= until;
    });
    // Asked again because the wait also ends at the deadline. The lock is still held, so the
    // set-up cannot finish between this answer and setting stoppedStarting_.
    setUpEnded = ended();
    if (!setUpEnded) stoppedStarting_ = true;
  }
  if (!setUpEnded) {
    Logger::engine().error("the GPU is still being made after " +
                           std::to_string(int64_t(options_.stopWaitSeconds * 1000)) +
                           " ms; the engine stops without it, and outputs made once it comes are stopped at once");
  } else if (RenderLoop* loop = this->loop()) {
    // Behind the frame being drawn, however long it takes.
    renderQueue_->sync([loop] { loop->stop(); }, heartbeat);
  }
  heartbeat();
  // The lock is taken through the heartbeat, so the listener is told during this wait too;
  // adopt_lock then only takes over releasing it.
  heartbeat.lock(sinkLock_);
  std::lock_guard phase(sinkLock_, std::adopt_lock);
  for (auto& [id, sink] : state_->sinks(heartbeat)) {
    sink->stop();
    heartbeat();
  }
}

// The loop's frameStep hook. Expired info and messages are dealt with before step(), so the frame
// is drawn from the state they leave behind. It uses loop_ directly, as the loop must exist to
// call it.
void DisplayEngine::frameStep() {
  if (loop_->healthDue()) publishHealth();
  expireInfo();
  tickMessages();
  loop_->countQuietInputs();
  loop_->step();
}

// --- Sinks -------------------------------------------------------------------------------------

void DisplayEngine::startSinks(const std::vector<OutputSinkRef>& sinks) {
  std::weak_ptr<DisplayEngine> weak = weak_from_this();
  for (const auto& sink : sinks) {
    // Set before start(), so a sink that asks for a frame as soon as it runs already has someone
    // to ask.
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

// The caller must hold sinkLock_. loop() may wait here with that lock held, which does not
// deadlock because the set-up reaches ready before it takes sinkLock_ itself.
void DisplayEngine::rebuildSinksHeld() {
  // Sinks draw with the GPU: none before it is there, none when it failed.
  if (!loop()) return;
  EngineState::SinkChanges changes = state_->reconcileSinks(*gpu_);
  for (auto& sink : changes.stop) sink->stop();
  startSinks(changes.start);
}

void DisplayEngine::tellBudget() {
  if (auto sentence = state_->budgetToTell()) Logger::engine().warning(*sentence);
}

// A null factory means the standard one. The old sinks are stopped and the new ones made under one
// hold of sinkLock_, so no other rebuild can come in between.
void DisplayEngine::setOutputFactory(std::shared_ptr<OutputFactory> factory) {
  if (!factory) factory = std::make_shared<StandardOutputFactory>(false, false, nullptr, nullptr);
  {
    std::lock_guard phase(sinkLock_);
    for (auto& sink : state_->replaceFactory(std::move(factory))) sink->stop();
    rebuildSinksHeld();
  }
  if (RenderLoop* loop = this->loop()) loop->rearmSoon();
  publishHealth();
}

void DisplayEngine::wake() {
  if (RenderLoop* loop = this->loop()) loop->stepSoon();
}

// --- Health ------------------------------------------------------------------------------------

DisplayHealth DisplayEngine::health() {
  return healthAt(options_.clock->now(), gpuStarting(), nullptr);
}

// readings may be null when the caller does not want to check later whether the sinks still read
// the same, as health() does.
DisplayHealth DisplayEngine::healthAt(double now, bool sinksStarting, std::vector<EngineState::SinkReading>* readings) {
  DisplayHealth report = state_->health(now, options_.version, options_.host, sinksStarting, readings);
  if (options_.sound) report.sound = options_.sound->describe(false);
  return report;
}

// A finished view with everything needed to tell whether it still holds. It is shared between
// threads as const and is never changed once stored; a newer view replaces it whole.
struct DisplayEngine::KeptHealthView {
  HealthView view;
  uint64_t stateChanges = 0;
  uint64_t storeChanges = 0;
  uint64_t soundChanges = 0;
  bool gpuStarting = false;
  double steadyUntil = 0;
  std::vector<EngineState::SinkReading> sinks;
};

// True only if nothing counted has changed, the time is before steadyUntil and every sink reads as
// it did. The end is exclusive: with steadyUntil at 100, a view holds at 99.9 and is made anew at
// 100.
bool DisplayEngine::stillCurrent(const KeptHealthView& kept, double now) {
  if (state_->changes() != kept.stateChanges || store_->countsChanges() != kept.storeChanges ||
      soundChanges_.load() != kept.soundChanges || !(now < kept.steadyUntil))
    return false;
  // The set-up phase only ever ends.
  if (kept.gpuStarting && !gpuStarting()) return false;
  for (const EngineState::SinkReading& reading : kept.sinks)
    if (!reading.stillHolds()) return false;
  return true;
}

// The reference points into this thread's own copy. It is good until the same thread calls
// healthView() again, on this or any other engine, since that may replace the copy. Several
// threads may make a new view at once; each returns its own, and the last one stored is what
// others find.
const DisplayEngine::HealthView& DisplayEngine::healthView() {
  const double now = options_.clock->now();
  // This thread's copy first: reading it writes nothing other threads read (loading the shared
  // pointer takes its lock bit and count, which every request of every thread would contend for).
  thread_local struct {
    uint64_t owner = 0;
    std::shared_ptr<const KeptHealthView> kept;
  } mine;
  // kept needs no null check: owner and kept are set together, so a matching owner means there is
  // a view.
  if (mine.owner == healthViewOwner_ && stillCurrent(*mine.kept, now)) return mine.kept->view;
  std::shared_ptr<const KeptHealthView> kept = healthView_.load();
  if (kept && stillCurrent(*kept, now)) {
    mine = {healthViewOwner_, std::move(kept)};
    return mine.kept->view;
  }
  // The clock step first: a message it takes down is a change made before the counts are read.
  tickMessages();
  // Shared by all engines in the process, so no two views carry the same serial, even from
  // different engines.
  static std::atomic<uint64_t> serials{0};
  auto fresh = std::make_shared<KeptHealthView>();
  fresh->view.serial = ++serials;
  // Counts before what they count: a change from here on makes the next call look again.
  fresh->stateChanges = state_->changes();
  fresh->storeChanges = store_->countsChanges();
  fresh->soundChanges = soundChanges_.load();
  fresh->gpuStarting = gpuStarting();
  fresh->view.media = mediaSummary();
  fresh->view.messages = messageState();
  // Given the gpuStarting value kept above rather than a new reading, so the report and the later
  // check in stillCurrent() rest on the same answer.
  fresh->view.health = healthAt(now, fresh->gpuStarting, &fresh->sinks);
  fresh->steadyUntil = state_->steadyUntil(now);
  std::shared_ptr<const KeptHealthView> made = std::move(fresh);
  healthView_.store(made);
  mine = {healthViewOwner_, std::move(made)};
  return mine.kept->view;
}

// Empty when the state gives no reading, and the caller then has to do without or ask another way.
// The sound is added afterwards, as the state does not know it.
std::optional<DisplayEngine::StatusRead> DisplayEngine::statusIfFree() {
  std::optional<StatusRead> read =
      state_->statusIfFree(options_.clock->now(), options_.version, options_.host, gpuStarting(), storeSummary());
  if (!read) return std::nullopt;
  if (options_.sound) read->health.sound = options_.sound->describe(false);
  return read;
}

// The report is built only when someone listens, which spares the work on each call from
// frameStep().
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

// Empty when the GPU failed, and otherwise whatever the plays answer. The capture by reference is
// sound because sync() returns only after the command has run.
std::optional<ScreenVideoState> DisplayEngine::videoCommand(const ScreenVideoCommand& command, double now) {
  // The plays live on the render queue; a caller elsewhere waits for its turn there.
  RenderLoop* loop = this->loop();
  if (!loop) return std::nullopt;
  if (renderQueue_->isCurrent()) return loop->library().plays().apply(command, now);
  std::optional<ScreenVideoState> state;
  renderQueue_->sync([&] { state = loop->library().plays().apply(command, now); });
  return state;
}

// Health comes first in the list. Messages are ticked before the state's events are gathered, so
// those reflect the current time.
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
  RenderLoop* loop = this->loop();
  if (!loop) return {};
  loop->countQuietInputs();
  return loop->renderOnce(state_->snapshot(at), at);
}

// Every id is checked before anything is stored, so one refused point leaves the earlier set
// untouched. Returns the reason for the refusal, or nothing on success.
std::optional<std::string> DisplayEngine::setSamplePoints(std::vector<ScreenSamplePoint> points) {
  for (const ScreenSamplePoint& point : points) {
    if (auto refused = idRefusal("sample point id", point.id)) return refused;
    if (auto refused = idRefusal("canvas id", point.canvas)) return refused;
  }
  state_->setSamplePoints(std::move(points));
  if (RenderLoop* loop = this->loop()) loop->rearmSoon();
  return std::nullopt;
}

std::optional<Bitmap> DisplayEngine::previewBitmap(const std::string& outputID, const Heartbeat& heartbeat) {
  RenderLoop* loop = this->loop();
  return loop ? loop->previewBitmap(outputID, heartbeat) : std::nullopt;
}

// Reads the pictures already published and does not go through loop(), so unlike previewBitmap()
// it does not wait for the GPU.
std::map<std::string, ShownPreviews::Picture> DisplayEngine::shownPreviews(
    const std::vector<std::string>& outputIDs) const {
  return shownPreviews_->latest(outputIDs);
}

std::optional<std::vector<uint8_t>> DisplayEngine::previewJPEG(const std::string& outputID) {
  RenderLoop* loop = this->loop();
  return loop ? loop->previewJPEG(outputID) : std::nullopt;
}

// --- Reads -------------------------------------------------------------------------------------

ScreenLayout DisplayEngine::layout() {
  return state_->layout();
}

std::optional<LayoutBudget::Past> DisplayEngine::budgetPast() {
  return state_->budgetPast();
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
  RenderLoop* loop = this->loop();
  return loop ? loop->rate(outputID) : std::nullopt;
}

// The timer is read on the render queue, so from another thread the answer comes after the work
// queued before it. False when there is no loop.
bool DisplayEngine::timerRunning() {
  bool running = false;
  RenderLoop* loop = this->loop();
  if (!loop) return false;
  if (renderQueue_->isCurrent()) return loop->timerRunning();
  renderQueue_->sync([&] { running = loop->timerRunning(); });
  return running;
}

int64_t DisplayEngine::supersededStateWrites() {
  return files_ ? files_->superseded() : 0;
}

RenderLoop::WakeCounts DisplayEngine::renderWakeCounts() {
  RenderLoop* loop = this->loop();
  return loop ? loop->wakeCounts() : RenderLoop::WakeCounts{};
}

RenderLoop::SampleCounts DisplayEngine::sampleCounts() {
  RenderLoop* loop = this->loop();
  return loop ? loop->lastSampleCounts() : RenderLoop::SampleCounts{};
}

void DisplayEngine::setFrameFinishForTesting(std::function<bool(GPU&)> finish) {
  if (RenderLoop* loop = this->loop()) loop->setFinishForTesting(std::move(finish));
}

void DisplayEngine::setPreviewShareForTesting(int64_t texels) {
  if (RenderLoop* loop = this->loop()) loop->setPreviewShareForTesting(texels);
}

void DisplayEngine::setTempo(std::optional<ScreenTempo> tempo) {
  state_->setTempo(std::move(tempo));
}

std::optional<ScreenTempo> DisplayEngine::tempo() {
  return state_->tempo();
}

}  // namespace tarvel
