// The display engine: the one object the rest of the program uses for everything the screens
// show (the layout, one look crossfade per sender, tempo, sample points and samples, the claim on
// the display, facts, stage messages, the media keeper and one output sink per layout output). It
// is a thin facade over its owners:
// - EngineState: all of that state behind one lock; its methods are the rules, reads are copies.
// - RenderLoop: the render queue's own work (GL context, compositor, media library, render timer
//   and pacing, each output's previews and frame counter).
// - StateFiles: the state files on the persist queue, the latest write of each file winning.
// - Media keeping (here, DisplayEngineMedia.cpp): decisions in EngineState under its lock, files
//   touched through the media store only after it is released.
//
// Made with make() (two phases: the callbacks it hands out hold it through a weak_ptr and do
// nothing once it is gone), or with its GPU still being made (the GPU's half of the set-up then
// runs on a set-up thread of the engine once the GPU is there); started once with start(); stopped with stop() before
// the process ends, after which the owner runs an empty block synchronously on persistQueue() so every queued state
// file is written.
//
// Thread rules: every public method may be called from any thread unless its comment says
// otherwise. No lock is handed out. `sinkLock_` makes the sink phases (rebuild, factory change,
// stop) take turns, so a sink made by one layout is never stopped by a second layout before the
// first has started it; it is taken before the state lock, never while it is held. A sink's
// start() and stop() run under it, so they must not wait for a thread that may itself be starting
// a sink phase (the application's controls queue changes the factory); handing work to the main thread
// asynchronously is fine. While the GPU is being made, whatever needs the render loop (frames,
// previews, video commands, sinks) waits for the GPU's half of the set-up, and does nothing once
// that has failed; health, layout, looks, claims and the other state never wait. `setUpLock_`
// guards the set-up phase and the start asked for before it ended; it is a leaf lock. `pruneLock_` makes prunes and
// deletes take turns. The media queue owns the prune timer.
//
// The kept health view (healthView()) is swapped atomically; each thread keeps its own copy of the
// pointer, so a request reads it without a lock and without a write to memory other threads read.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <future>
#include <limits>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "engine/DisplayEventHub.hpp"
#include "engine/EngineLimits.hpp"
#include "engine/EngineState.hpp"
#include "engine/InfoStore.hpp"
#include "engine/OutputSink.hpp"
#include "engine/RenderLoop.hpp"
#include "engine/RenderTimer.hpp"
#include "engine/ShownPreviews.hpp"
#include "engine/StageMessages.hpp"
#include "media/MediaKeeper.hpp"
#include "media/MediaLibrary.hpp"
#include "model/DisplayHealth.hpp"
#include "model/JsonFwd.hpp"
#include "model/LiveFacts.hpp"
#include "model/ScreenLayout.hpp"
#include "model/ScreenLook.hpp"
#include "model/ScreenMessage.hpp"
#include "model/ScreenVideo.hpp"
#include "render/Bitmap.hpp"
#include "render/SourceMix.hpp"
#include "runtime/Clock.hpp"
#include "runtime/Heartbeat.hpp"
#include "runtime/SharedSlot.hpp"

namespace tarvel {

class GPU;
class LiveInputProvider;
class MediaStore;
class RepeatingTimer;
class SerialQueue;
class StateFiles;
class VideoSound;
class VideoSoundOutputs;
class VideoSoundPlaying;

class DisplayEngine : public std::enable_shared_from_this<DisplayEngine> {
 public:
  using SinkKey = tarvel::SinkKey;

  // live: videos play in real time and every frame step re-plans the plays; exact: video frames
  // are taken at the requested time (off-line renders).
  using VideoMode = MediaLibrary::VideoMode;

  struct Options {
    std::optional<std::filesystem::path> stateFolder;  // none: no state is read or written
    std::filesystem::path mediaFolder;
    VideoMode videoMode = VideoMode::live;
    std::shared_ptr<OutputFactory> outputs;  // null: showing outputs off, no makers, no supports
    std::shared_ptr<LiveInputProvider> inputs;
    std::shared_ptr<NDIOutputs> ndi;
    std::shared_ptr<DeckLinkOutputs> deckLink;
    std::shared_ptr<VideoSound> sound;
    std::shared_ptr<VideoSoundPlaying> soundDriver;
    std::shared_ptr<VideoSoundOutputs> soundOutputs;       // the sound streams of heard plays
    std::shared_ptr<Clock> clock = SystemClock::shared();  // now(): the engine's time; uptime(): health pacing
    std::string host;
    std::string version = DisplayEngine::appVersion();
    double mediaGrace = 86'400;  // seconds
    bool autoPrune = true;
    double pruneEvery = 3'600;     // seconds
    double pruneFirstAfter = 600;  // seconds
    // With a GPU still being made: called once, on the set-up thread, with the failure's
    // description when making it failed (the engine then never renders and makes no sinks).
    std::function<void(const std::string&)> onGPUFailure;
    // How long stop() waits for a GPU still being made (EngineLimits::kStopWaitSeconds).
    double stopWaitSeconds = EngineLimits::kStopWaitSeconds;
    // How wide a window draws the outputs' previews, in pixels (0: no window does): each new preview
    // is also scaled to that width on the GPU (never wider than itself) for shownPreviews().
    int shownPreviewWidth = 0;
  };

  // What one frame step reads.
  using Snapshot = EngineState::Snapshot;

  // Makes the engine: restores the state files, builds and starts every sink and queues the
  // opening of live inputs; renders nothing before start(). Throws GPU::Failure when no GPU was
  // given and none can be made. The process's allocator policy is the program's to set
  // (keepLargeBlocksInOwnMappings, in main), not the engine's.
  static std::shared_ptr<DisplayEngine> make(Options options, std::shared_ptr<GPU> gpu = nullptr);
  // Makes the engine while its GPU is still being made: the state is restored and health answers
  // at once (each output that would have a sink is `missing`, kStartingDetail); the media library,
  // the render loop and the sinks are made on the set-up thread once `gpu` is ready. A start()
  // before then takes effect when they are. A GPU that fails reaches options.onGPUFailure.
  static std::shared_ptr<DisplayEngine> make(Options options, std::shared_future<std::shared_ptr<GPU>> gpu);
  static constexpr const char* kStartingDetail = EngineState::kStartingDetail;
  ~DisplayEngine();
  DisplayEngine(const DisplayEngine&) = delete;
  DisplayEngine& operator=(const DisplayEngine&) = delete;

  // The application's version ("?" when the build has none).
  static std::string appVersion();

  // Starts the render timer and, with autoPrune, the prune timer. A second call changes nothing.
  void start();
  // Cancels both timers, stops players and live inputs, then stops every sink outside the state
  // lock (the sinks stay). Live inputs stay shut, even through a new layout, until start().
  // Blocks on the media and render queues: never call it from them. `heartbeat` hears on the caller's
  // thread after each step (the timers, the render loop, each sink) and while it waits for the queues,
  // the GPU, a sink phase and the state's lock (a change may hold them for long), for a caller whose
  // quit is watched for signs of life; the destructor's waits (the GPU objects handed back, the last
  // state files) tell it too.
  void stop(const Heartbeat& heartbeat = {});

  // --- Layouts, looks and the state files (any thread).
  // Applies the layout with its names bounded, or refuses it whole (nothing changes) with the
  // sentence why: an id past EngineLimits::kIdBytes.
  std::optional<std::string> applyLayout(const ScreenLayout& layout);
  // Shows the look from `start` (engine clock; none: now). Returns the image and video hashes the
  // look names that the media store lacks, each once, in layer order.
  std::vector<std::string> applyLook(const ScreenLook& look, std::optional<double> start = std::nullopt);
  // Readers of the state files, used while an engine is made.
  static std::optional<ScreenLayout> loadLayout(const std::filesystem::path& file);
  static std::vector<ScreenLook> loadLooks(const std::filesystem::path& file);

  // --- Sinks (any thread but the render queue).
  void setOutputFactory(std::shared_ptr<OutputFactory> factory);
  // Asks for one extra frame step as soon as possible; a burst of wakes costs one step.
  void wake();

  // --- Frames.
  // Renders every output once at `at` (engine clock) and returns the pictures; never from the
  // render queue.
  RenderedFrame renderOnce(double at);
  // Refuses the points whole (nothing changes) with the sentence why: an id past EngineLimits::kIdBytes.
  std::optional<std::string> setSamplePoints(std::vector<ScreenSamplePoint> points);
  // The last preview of an output of the current layout. These read the render loop's state on the
  // render queue and wait for it (at most one frame step); never call them from work the render
  // queue waits for. The JPEG is encoded on the caller's thread and kept until the next preview.
  // `heartbeat` hears while the bitmap waits behind a frame.
  std::optional<std::vector<uint8_t>> previewJPEG(const std::string& outputID);
  std::optional<Bitmap> previewBitmap(const std::string& outputID, const Heartbeat& heartbeat = {});
  // The latest preview of each of `outputIDs` that has one, at the shown width, as the render queue
  // left it: waits for no frame and no GPU being made, so a window's thread may call it. Shared, not
  // copied; never written again. None without Options::shownPreviewWidth.
  std::map<std::string, ShownPreviews::Picture> shownPreviews(const std::vector<std::string>& outputIDs) const;

  // --- Health.
  DisplayHealth health();
  void publishHealth();
  // What GET "/health" reports of the engine, taken together: the health, the media summary and
  // the message state (after the clock step of the messages). Senders poll it on every connection,
  // so the view is kept and handed out again, without taking a lock, while nothing it was made
  // from has changed: the state, the store's counts, the sound, the sinks' readings, the set-up
  // phase, and the time (a claim that lapses, a message whose time is up). A new view is made at
  // the first call after a change, so each change shows at once. The view stays valid on the
  // calling thread until its next call of healthView() (of any engine).
  struct HealthView {
    uint64_t serial = 0;  // a new number for every view made in the process
    DisplayHealth health;
    MediaSummary media;
    ScreenMessageState messages;
  };
  const HealthView& healthView();
  // What the status window shows (EngineState::StatusRead, with the store's counts and the sound),
  // taken without waiting for the state: none while a change holds it (a keep list of many hashes,
  // a layout's sinks being made), and the window keeps what it showed.
  using StatusRead = EngineState::StatusRead;
  std::optional<StatusRead> statusIfFree();

  // --- Media keep lists, pruning and the media summary (any thread but the render queue).
  struct KeepListOutcome {
    std::vector<std::string> kept;     // valid hashes, each once, in their first order
    std::vector<std::string> missing;  // those of `kept` the media folder lacks
    // Why nothing was kept: the list came from a further source past EngineLimits::kMaxKeepSources,
    // or would keep more than EngineLimits::kMaxKeepListHashes hashes.
    std::optional<std::string> refused;
  };
  struct PruneOutcome {
    std::vector<std::string> removed;  // ascending
    int64_t bytes = 0;
    std::vector<std::string> waitingFor;  // senders owing a keep list; non-empty only when nothing was done
  };
  struct DeleteOutcome {
    enum class Kind { removed, inUse, notFound, busy, failed };
    Kind kind = Kind::notFound;
    int64_t bytes = 0;                 // removed
    std::vector<std::string> namedBy;  // inUse: "look:<sender>", "keep:<sender>", "playing"
    std::string error;                 // failed: why a file could not be removed, for people
  };
  KeepListOutcome applyKeepList(const std::string& sender, const std::vector<std::string>& hashes);
  PruneOutcome prune(const std::string& reason);
  DeleteOutcome deleteMedia(const std::string& hash);
  bool hasMedia(const std::string& hash);
  MediaSummary mediaSummary();

  // --- The claim on the display.
  struct ClaimOutcome {
    enum class Kind { granted, refused };
    Kind kind = Kind::granted;
    std::optional<DisplayClaim> claim;  // granted: the claim in force (none after a let-go); refused: the owner
    bool lettingGo = false;             // refused: whether a let-go was refused
    bool operator==(const ClaimOutcome&) const = default;
  };
  ClaimOutcome claim(const DisplayClaim& claimant);
  ClaimOutcome letGo(const DisplayClaim& claimant);
  // The sentence for the sender's user when a claim or let-go is refused.
  static std::string claimRefusal(const DisplayClaim& owner, bool lettingGo);
  std::optional<DisplayClaim> currentOwner(double now);

  // --- Video plays.
  // Runs a transport command on the render queue (hopping there when called elsewhere); none: no
  // such play.
  std::optional<ScreenVideoState> videoCommand(const ScreenVideoCommand& command, double now);
  // What a new listener of the event stream is sent first, before any live event.
  std::vector<DisplayEvent> currentEvents();

  // The video plays' state callback: records the state and sends a video event.
  void noteVideoState(const ScreenVideoState& state);
  std::vector<ScreenVideoState> videoStates();

  // --- Facts for live text.
  // Merges a sender's facts; its "stage.message" text goes to the stage message. The facts view
  // after, or, for an update that would leave the sender past a bound of InfoStore, the sentence
  // why it was refused (nothing changed then).
  struct InfoOutcome {
    std::shared_ptr<const InfoStore::Facts> view;  // never null
    FactsText text;                                // the view as JSON text
    std::optional<std::string> refused;
  };
  InfoOutcome applyInfo(const ScreenInfoUpdate& update);
  // The facts view: the senders' facts with the stage message while one is up.
  InfoStore::Facts infoWithMessage();
  // The same as JSON text, joined from pieces (see engine/FactsText.hpp).
  FactsText infoText();
  // Forgets senders silent for ten minutes and, when any was forgotten, publishes the facts.
  void expireInfo();

  // --- Stage messages.
  // The state after the message went up; nothing when its text was empty.
  std::optional<ScreenMessageState> postMessage(const ScreenMessageRequest& request);
  StageMessages::ClearOutcome takeDownMessage(const std::optional<std::string>& id, const std::string& name);
  ScreenMessageState saveMessages(const std::vector<ScreenSavedMessage>& list);
  void tickMessages();
  // A sender's "stage.message" fact: puts up, replaces or takes down that sender's message.
  void messageFromFact(const std::string& text, const std::string& source);
  ScreenMessageState messageState();
  // After every change of the message or the saved list: publishes facts and the message state,
  // and saves "messages.json".
  void messagesChanged();
  // Sends a message event when the state changed since the last one sent.
  void publishMessages();

  // --- Tempo for beat effects (any thread).
  void setTempo(std::optional<ScreenTempo> tempo);
  std::optional<ScreenTempo> tempo();

  // --- For the application shell, the control API and tests.
  const Options& options() const { return options_; }
  // These two: once the GPU's half of the set-up has ended well.
  GPU& gpu() { return *gpu_; }
  MediaStore& store() { return *store_; }
  // Render queue only.
  MediaLibrary& library() { return loop_->library(); }
  DisplayEventHub& events() { return events_; }
  SerialQueue& renderQueue() { return *renderQueue_; }
  SerialQueue& persistQueue() { return *persistQueue_; }
  // The same queue, for waiting on the state files without holding the engine (the quit's backstop).
  std::shared_ptr<SerialQueue> sharedPersistQueue() const { return persistQueue_; }
  SerialQueue& mediaQueue() { return *mediaQueue_; }
  ScreenLayout layout();
  // What of the layout is past its pixel budget, by name; none when nothing is.
  std::optional<LayoutBudget::Past> budgetPast();
  std::map<std::string, OutputSinkRef> sinks();
  std::map<std::string, ScreenLook> looks();
  MediaKeeper keeper();
  std::vector<ScreenSample> samples();
  // The frame counter of an output of the current layout that was delivered a frame (waits for the
  // render queue, like previewBitmap).
  std::optional<FrameRate> rate(const std::string& outputID);
  // Whether the render timer runs (render queue state, read there).
  bool timerRunning();
  // State file writes replaced by a newer value of the same file before they started.
  int64_t supersededStateWrites();
  // Render-queue wake-ups (layouts, sample points, factory changes, sinks asking for a frame):
  // blocks queued and wake-ups folded into one already waiting.
  RenderLoop::WakeCounts renderWakeCounts();
  // What the last frame that took samples read back and averaged (waits for the render queue).
  RenderLoop::SampleCounts sampleCounts();
  // Stands in for the GPU's end of every frame (tests: a GPU that misses its frames).
  void setFrameFinishForTesting(std::function<bool(GPU&)> finish);
  // A frame step's share of preview work (tests: small frames whose previews spread over steps).
  void setPreviewShareForTesting(int64_t texels);

 private:
  struct Passkey {};

 public:
  DisplayEngine(Passkey, Options options);

 private:
  // Construction's second half, once the engine is shared: restores state, builds sinks, installs
  // the weak callbacks.
  void setUp(std::shared_ptr<GPU> gpu);
  // The half of the set-up that needs no GPU, then the half that does (on the set-up thread when
  // the GPU is still being made).
  void setUpState();
  void setUpWithGPU(std::shared_ptr<GPU> gpu);
  // The render loop once the GPU's half of the set-up has ended (waiting for it); null when it failed.
  RenderLoop* loop();
  // The GPU's half of the set-up hasn't ended yet (health says so instead of "Not started").
  bool gpuStarting();
  EngineState::Restored readState();

  // Sinks.
  void rebuildSinks();
  void rebuildSinksHeld();  // sinkLock_ held
  // Logs the budget's sentence the first time a layout leaves something out.
  void tellBudget();
  void startSinks(const std::vector<OutputSinkRef>& sinks);

  // Posts the render loop's start to the render queue (the GPU's half of the set-up has ended well).
  void startRendering();
  // Render queue: the engine's part of a frame step, then the loop's.
  void frameStep();
  // Media queue.
  void makePruneTimer();
  void noteLanded(const std::string& hash);
  // The hashes the render queue's media library reads.
  std::set<std::string> mediaInUseByLibrary();
  // The media summary's part that is the store's (its own lock; mediaSummary() adds the state's).
  MediaSummary storeSummary();

  const Options options_;
  DisplayEventHub events_;

  std::shared_ptr<SerialQueue> mediaQueue_;
  std::shared_ptr<SerialQueue> renderQueue_;
  std::shared_ptr<SerialQueue> persistQueue_;

  // Fixed after make().
  std::shared_ptr<MediaStore> store_;
  std::shared_ptr<StateFiles> files_;  // null without a state folder
  std::shared_ptr<EngineState> state_;
  const std::shared_ptr<ShownPreviews> shownPreviews_ = std::make_shared<ShownPreviews>();
  // Fixed by the GPU's half of the set-up; read through loop(), which orders the reads after it.
  std::shared_ptr<GPU> gpu_;
  std::unique_ptr<RenderLoop> loop_;

  // The GPU's half of the set-up (setUpLock_): starting until it ends, then ready or failed.
  enum class SetUpPhase { starting, ready, failed };
  std::mutex setUpLock_;
  std::condition_variable setUpEnded_;
  SetUpPhase setUpPhase_ = SetUpPhase::ready;
  bool sinksBuilt_ = true;        // the first sinks are made (health reports them from then on)
  bool startPending_ = false;     // start() came while starting
  bool stoppedStarting_ = false;  // stop() gave up waiting: sinks made after it are stopped at once
  std::thread setUpThread_;       // waits for the GPU being made; joined by the destructor
  // stop()'s listener, for the destructor's waits too: set by stop() before the last owner lets go.
  Heartbeat endHeartbeat_;

  // Held across a sink phase: reconciling (with the state lock inside it), stopping and starting.
  // Timed, so that stop() says it still waits while a phase makes slow sinks.
  std::timed_mutex sinkLock_;

  // Guards deckLinkSerial_ and is held around telling the DeckLink support the layout, so two
  // layouts applied at once never leave it with the older one.
  std::mutex deckLinkLock_;
  uint64_t deckLinkSerial_ = 0;

  std::mutex pruneLock_;
  // Media queue only.
  std::unique_ptr<RepeatingTimer> pruneTimer_;

  // The health view and what it was made from (healthView()).
  struct KeptHealthView;
  bool stillCurrent(const KeptHealthView& kept, double now);
  // The state's report with the sound's at `now`; `readings` (when given) gets each sink's reading.
  DisplayHealth healthAt(double now, bool sinksStarting, std::vector<EngineState::SinkReading>* readings);
  SharedSlot<const KeptHealthView> healthView_;
  const uint64_t healthViewOwner_;         // tells this engine's views in a thread's copy from another's
  std::atomic<uint64_t> soundChanges_{0};  // moves on every change the sound announces
};

}  // namespace tarvel
