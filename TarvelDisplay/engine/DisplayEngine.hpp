// The display engine: the one object that holds everything the screens show (the layout, one look
// crossfade per sender, tempo, sample points and samples, the claim on the display, facts, the
// media keeper and one output sink per layout output), draws the frames on its render timer, hands
// them to the sinks, keeps its state files and publishes events through its hub.
//
// Made with make() (two phases: the callbacks it hands out hold it through a weak_ptr and do
// nothing once it is gone); started once with start(); stopped with stop() before the process
// ends, after which the owner runs an empty block synchronously on persistQueue() so every queued
// state file is written.
//
// Thread rules:
// - `lock_` (the state lock) guards the layout, mixes, tempo, sample points and samples, the
//   claim, sinks, factory, rates, previews, facts, video states, keeper and `madeFor`. It is never
//   held together with the event hub's lock, never while a state file is written, and never while
//   a sink is started or stopped.
// - The render queue owns the GL context, the compositor, the render timer and every pacing field
//   (`nextDue_`, `lastPreview_`, `lastSampled_`, `lastInterval_`, `lastHealthCheck_`).
// - `sinkLock_` makes the sink phases (rebuild, factory change, stop) take turns, so a sink made
//   by one layout is never stopped by a second layout before the first has started it. It is taken
//   before the state lock, never while it is held. A sink's start() and stop() run under it, so
//   they must not wait for a thread that may itself be starting a sink phase (the main thread
//   changes the factory); handing work to the main thread asynchronously is fine.
// - `wakeLock_` guards `wakePending_` only. The media queue owns the prune timer.
// - Every state file is written on the persist queue, queued while the state lock is still held,
//   so files are written in the order of the changes they carry.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <limits>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "engine/DisplayEventHub.hpp"
#include "engine/InfoStore.hpp"
#include "engine/OutputSink.hpp"
#include "engine/RenderTimer.hpp"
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

namespace tarvel {

class Compositor;
class GPU;
class LiveInputProvider;
class MediaStore;
class RepeatingTimer;
class SerialQueue;
class VideoSound;
class VideoSoundOutputs;
class VideoSoundPlaying;

// The pictures of an off-line render.
struct RenderedFrame {
  std::map<std::string, Bitmap> canvases;  // every canvas drawn, by canvas id
  std::map<std::string, Bitmap> outputs;   // every output frame drawn, by output id
  std::vector<ScreenSample> samples;       // in the order of the sample points
  double gpuSeconds = 0;
};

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
  };

  // What one frame step reads, taken under the state lock.
  struct Snapshot {
    ScreenLayout layout;
    SourceEntries entries;  // both senders, each possibly empty
    std::optional<ScreenTempo> tempo;
    std::map<std::string, OutputSinkRef> sinks;
    std::vector<ScreenSamplePoint> points;
    InfoStore::Facts info;
    int64_t infoRevision = 0;
  };

  // Makes the engine: restores the state files, builds and starts every sink and queues the
  // opening of live inputs; renders nothing before start(). Throws GPU::Failure when no GPU was
  // given and none can be made.
  static std::shared_ptr<DisplayEngine> make(Options options, std::shared_ptr<GPU> gpu = nullptr);
  ~DisplayEngine();
  DisplayEngine(const DisplayEngine&) = delete;
  DisplayEngine& operator=(const DisplayEngine&) = delete;

  // The application's version ("?" when the build has none).
  static std::string appVersion();

  // Starts the render timer and, with autoPrune, the prune timer. A second call changes nothing.
  void start();
  // Cancels both timers, stops players and live inputs, then stops every sink outside the state
  // lock (the sinks stay). Blocks on the media and render queues: never call it from them.
  void stop();

  // --- Layouts, looks and the state files (any thread).
  void applyLayout(const ScreenLayout& layout);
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
  void setSamplePoints(std::vector<ScreenSamplePoint> points);
  std::optional<std::vector<uint8_t>> previewJPEG(const std::string& outputID);
  std::optional<Bitmap> previewBitmap(const std::string& outputID);

  // --- Health (any thread; the *Locked forms with the state lock held).
  DisplayHealth health();
  DisplayHealth healthLocked(double now);
  DisplayHealth::Output outputHealth(const ScreenOutput& output);  // state lock held
  void publishHealth();

  // --- Media keep lists, pruning and the media summary (any thread but the render queue).
  struct KeepListOutcome {
    std::vector<std::string> kept;     // valid hashes, each once, in their first order
    std::vector<std::string> missing;  // those of `kept` the media folder lacks
  };
  struct PruneOutcome {
    std::vector<std::string> removed;  // ascending
    int64_t bytes = 0;
    std::vector<std::string> waitingFor;  // senders owing a keep list; non-empty only when nothing was done
  };
  struct DeleteOutcome {
    enum class Kind { removed, inUse, notFound, busy };
    Kind kind = Kind::notFound;
    int64_t bytes = 0;                 // removed
    std::vector<std::string> namedBy;  // inUse: "look:<sender>", "keep:<sender>", "playing"
  };
  KeepListOutcome applyKeepList(const std::string& sender, const std::vector<std::string>& hashes);
  PruneOutcome prune(const std::string& reason);
  DeleteOutcome deleteMedia(const std::string& hash);
  bool hasMedia(const std::string& hash);
  MediaSummary mediaSummary();

  // --- The claim on the display (any thread; currentOwner with the state lock held).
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

  // --- Facts for live text (any thread; infoWithMessage with the state lock held).
  // Merges a sender's facts; its "stage.message" text goes to the stage message. The facts view after.
  InfoStore::Facts applyInfo(const ScreenInfoUpdate& update);
  InfoStore::Facts infoWithMessage();
  // Forgets senders silent for ten minutes and, when any was forgotten, publishes the facts.
  void expireInfo();

  // --- Stage messages (any thread; messageState() with the state lock held).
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
  std::mutex& stateLock() { return lock_; }
  const Options& options() const { return options_; }
  GPU& gpu() { return *gpu_; }
  MediaStore& store() { return *store_; }
  MediaLibrary& library() { return *library_; }
  DisplayEventHub& events() { return events_; }
  SerialQueue& renderQueue() { return *renderQueue_; }
  SerialQueue& persistQueue() { return *persistQueue_; }
  SerialQueue& mediaQueue() { return *mediaQueue_; }
  ScreenLayout layout();
  std::map<std::string, OutputSinkRef> sinks();
  std::map<std::string, ScreenLook> looks();
  MediaKeeper keeper();
  std::vector<ScreenSample> samples();
  std::optional<FrameRate> rate(const std::string& outputID);
  // Whether the render timer runs (render queue state, read there).
  bool timerRunning();

 private:
  struct Passkey {};

 public:
  DisplayEngine(Passkey, Options options);

 private:
  // Construction's second half, once the engine is shared: restores state, builds sinks, installs
  // the weak callbacks.
  void setUp(std::shared_ptr<GPU> gpu);
  void restoreState();

  // Sinks.
  void rebuildSinks();
  void rebuildSinksHeld();                                                                   // sinkLock_ held
  void reconcileSinks(std::vector<OutputSinkRef>& stop, std::vector<OutputSinkRef>& start);  // lock held
  void startSinks(const std::vector<OutputSinkRef>& sinks);
  double fastestRate();  // lock held

  // State files.
  void persistLayoutLocked(const ScreenLayout& layout);  // lock held
  void persistLooksLocked();                             // lock held
  void persistKeeper();
  std::map<std::string, ScreenLook> looksForFile();  // lock held
  void queueWrite(std::string name, Json value);     // lock held
  static void writeStateFile(const Json& value, const std::filesystem::path& file);
  void settleLayout();
  static void noteNamed(MediaKeeper& keeper, const std::set<std::string>& hashes, double now);

  // Media.
  std::vector<std::string> keepListSenders();                               // lock held: senders showing a look
  std::set<std::string> mediaInUseByLibrary();                              // render queue
  std::set<std::string> inUseLocked(const std::set<std::string>& library);  // lock held
  void noteLanded(const std::string& hash);
  void makePruneTimer();  // media queue

  // Render queue.
  void makeRenderTimer();
  void rearmTimer();
  void cancelRenderTimer();
  void tick();
  Snapshot makeSnapshot(double now);  // lock held
  std::optional<RenderedFrame> render(const Snapshot& snapshot, const std::vector<ScreenOutput>& due, bool deliver,
                                      bool sample, const std::set<std::string>& previews, bool capture, double now);
  std::set<std::string> recordFrame(std::map<std::string, Bitmap> previews,
                                    const std::optional<std::vector<ScreenSample>>& samples,
                                    const std::vector<std::string>& encoded, double now);  // lock held
  std::optional<ScreenMessageState> changedMessageState();                                 // lock held
  InfoStore::Facts mergedFactsLocked();  // lock held: the senders' facts without "stage.message"
  InfoStore::Facts factsViewLocked();    // lock held: the same with the stage message while one is up
  int64_t factsRevisionLocked();         // lock held
  static std::map<std::string, std::vector<LiveVideoLayer>> videosByCanvas(const ScreenLayout& layout,
                                                                           const SourceEntries& entries);
  bool ensureCurrent();
  void releaseGL();

  const Options options_;
  DisplayEventHub events_;
  std::mutex lock_;

  // Under lock_.
  ScreenLayout layout_;
  std::map<ScreenSource, SourceMix> mixes_;
  std::optional<ScreenTempo> tempo_;
  std::vector<ScreenSamplePoint> samplePoints_;
  std::vector<ScreenSample> samples_;
  std::optional<DisplayClaim> owner_;
  std::optional<double> ownerHeardAt_;
  std::map<std::string, OutputSinkRef> sinks_;
  std::shared_ptr<OutputFactory> factory_;
  std::map<std::string, FrameRate> rates_;
  std::map<std::string, Bitmap> previews_;
  std::map<std::string, std::vector<uint8_t>> previewJPEGs_;
  std::map<std::string, uint64_t> previewGenerations_;
  InfoStore info_;
  std::vector<ScreenVideoState> videoStates_;
  StageMessages messages_;
  std::optional<ScreenMessageState> toldMessages_;
  MediaKeeper keeper_;
  bool keeperDirty_ = false;
  std::map<std::string, SinkKey> madeFor_;

  uint64_t layoutSerial_ = 0;  // under lock_: counts applied layouts

  // Held across a sink phase: reconciling (with lock_ inside it), stopping and starting.
  std::mutex sinkLock_;

  // Guards deckLinkSerial_ and is held around telling the DeckLink support the layout, so two
  // layouts applied at once never leave it with the older one.
  std::mutex deckLinkLock_;
  uint64_t deckLinkSerial_ = 0;

  std::mutex pruneLock_;
  std::shared_ptr<SerialQueue> mediaQueue_;
  std::shared_ptr<SerialQueue> renderQueue_;
  std::shared_ptr<SerialQueue> persistQueue_;

  // Fixed after make().
  std::shared_ptr<GPU> gpu_;
  std::shared_ptr<MediaStore> store_;
  std::unique_ptr<Compositor> compositor_;
  std::shared_ptr<MediaLibrary> library_;

  // Media queue only.
  std::unique_ptr<RepeatingTimer> pruneTimer_;

  // Render queue only.
  std::unique_ptr<RepeatingTimer> timer_;
  std::map<std::string, double> nextDue_;
  std::map<std::string, double> lastPreview_;
  double lastSampled_ = -std::numeric_limits<double>::infinity();
  double lastInterval_ = 0;
  double lastHealthCheck_ = -std::numeric_limits<double>::infinity();

  std::mutex wakeLock_;
  bool wakePending_ = false;
};

}  // namespace tarvel
