// The display engine's render loop: everything a frame needs that belongs to the render queue. It
// owns the GL context's use, the compositor, the media library, the render timer and its pacing,
// and every output's render state (the last preview, its JPEG and generation, the frame counter,
// the due time, when the last preview was taken). Taking a new layout drops the state of every
// output that left it, so outputs that come and go cost nothing once gone. With a width for shown
// previews, each new preview is also scaled on the GPU to that width, read back with the frame's
// other reads and left in `shown_` for a window to take without waiting for a frame.
//
// Thread rules: every member belongs to the render queue and is touched only there, except
// `pending_` and the wake counters (atomics), which any thread pokes, and `shown_` (its own lock).
// Methods run on the render queue unless their comment says otherwise; those that say "any thread"
// hop there (running at once when already on it) and must not be called while holding a lock the
// render queue may wait for. Work the loop posts to itself goes through `Hooks::post`, which drops
// it once the engine is gone.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <limits>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "engine/EngineState.hpp"
#include "engine/RenderTimer.hpp"
#include "engine/SampleReads.hpp"
#include "engine/ShownPreviews.hpp"
#include "media/MediaLibrary.hpp"
#include "render/Bitmap.hpp"
#include "render/GPU.hpp"
#include "runtime/Heartbeat.hpp"
#include "runtime/Log.hpp"

namespace tarvel {

class Clock;
class Compositor;
class DisplayEventHub;
class GPU;
class RepeatingTimer;
class SerialQueue;

// The pictures of an off-line render.
struct RenderedFrame {
  std::map<std::string, Bitmap> canvases;  // every canvas drawn, by canvas id
  std::map<std::string, Bitmap> outputs;   // every output frame drawn, by output id
  std::vector<ScreenSample> samples;       // in the order of the sample points
  double gpuSeconds = 0;
};

class RenderLoop {
 public:
  // Queues work on the render queue that runs only while the engine lives (any thread).
  using Post = std::function<void(std::function<void(RenderLoop&)>)>;
  struct Hooks {
    Post post;
    // One frame step of the engine (health, facts, messages and live inputs' clock step, then
    // step()); the timer fires it.
    std::function<void()> frameStep;
  };

  // How the library's live inputs count each picture they receive (see CountPicture), on their own
  // threads: against the state's budget at once, before the picture is read, at `clock`'s uptime. A
  // count that moves an input past the budget or back settles the loop through `post`, and is
  // logged as the state says (an input that flaps, once an interval with a count). Holds the state
  // weakly, so an input that outlives the engine draws nothing.
  static CountPicture pictureCount(const std::shared_ptr<EngineState>& state, std::shared_ptr<Clock> clock, Post post);
  // The live inputs' clock step (any thread): an input past the budget whose pictures have fit what
  // is left a while is drawn again though no picture came since (EngineState::countQuietInputs),
  // logged and settled as a picture's count is.
  void countQuietInputs();

  // Where the previews a window shows go: `previews`, each scaled to fit `width` (0: none are made).
  struct Shown {
    std::shared_ptr<ShownPreviews> previews;
    int width = 0;
  };

  // Made on any thread; nothing GL happens until the render queue uses it.
  RenderLoop(std::shared_ptr<SerialQueue> queue, std::shared_ptr<GPU> gpu, std::shared_ptr<MediaLibrary> library,
             std::shared_ptr<EngineState> state, DisplayEventHub& events, std::shared_ptr<Clock> clock,
             MediaLibrary::VideoMode videoMode, Hooks hooks, Shown shown);
  ~RenderLoop();
  RenderLoop(const RenderLoop&) = delete;
  RenderLoop& operator=(const RenderLoop&) = delete;

  GPU& gpu() { return *gpu_; }
  MediaLibrary& library() { return *library_; }
  SerialQueue& queue() { return *queue_; }

  // --- Wake-ups (any thread). Each asks for work on the render queue; a burst of them while one
  // is waiting costs one queued block, which does each kind of work once.
  void settleSoon();  // take the current layout: inputs, compositor pools, per-output state, timer
  void rearmSoon();   // recompute the timer's interval
  void stepSoon();    // one extra frame step while the timer runs
  struct WakeCounts {
    int64_t posted = 0;     // blocks queued
    int64_t coalesced = 0;  // wake-ups folded into a block already waiting
  };
  WakeCounts wakeCounts() const;

  // --- Timer.
  // Starts the timer (a second call changes nothing) and builds the compositor's programs, so the
  // first frame compiles nothing. After stop(), opens the live inputs again.
  void start();
  // Cancels the timer, stops players and live inputs and frees the context; live inputs stay shut
  // until start().
  void stop();
  bool timerRunning() const { return timer_ != nullptr; }
  // Whether a periodic health event is due (paced on the clock's uptime).
  bool healthDue();
  // The frame step after the facade's part: snapshot, plays, due outputs, render, deliver.
  void step();

  // Renders every output of `snapshot` at `at` and returns the pictures. Any thread but the render
  // queue: exact video frames are prepared off it, then the frame is drawn on it.
  RenderedFrame renderOnce(const EngineState::Snapshot& snapshot, double at);

  // --- Per-output state (any thread).
  std::optional<Bitmap> previewBitmap(const std::string& outputID, const Heartbeat& heartbeat = {});
  std::optional<std::vector<uint8_t>> previewJPEG(const std::string& outputID);
  std::optional<FrameRate> rate(const std::string& outputID);

  // What the last sampling frame cost (any thread).
  using SampleCounts = SampleReads::Counts;
  SampleCounts lastSampleCounts();

  // Stands in for the GPU's end of a frame (tests: a GPU that does not finish in time). Any thread.
  void setFinishForTesting(std::function<bool(GPU&)> finish);
  // A frame step's share of preview work (Compositor::setPreviewShare). Any thread.
  void setPreviewShareForTesting(int64_t texels);

  // Hashes the library reads (videos, stills loading, open plays).
  std::set<std::string> mediaInUse();

  // Lets go of every GL object with the context current; the loop draws nothing after.
  void tearDown();

 private:
  enum Wake : unsigned { kSettle = 1, kRearm = 2, kStep = 4 };
  void poke(unsigned wakes);
  void runPending();
  void settle();
  void rearmTimer();
  void makeTimer(double interval);
  bool ensureCurrent();
  void releaseGL();
  void forgetOutputsNotIn(const std::set<std::string>& outputIDs);
  // Opens the inputs the budget draws or measures; a card stands for each it leaves out.
  void syncInputs(const LayoutBudget& budget);
  // What one frame is drawn for. A live frame (a frame step) hands its frames to the running sinks,
  // takes its share of preview work and leaves its sample to a later step; an off-line frame
  // delivers nothing and reads back every canvas, output, preview and sample at once.
  struct FrameRequest {
    enum class Use { live, offline };
    Use use = Use::live;
    std::vector<ScreenOutput> due;   // the outputs drawn
    std::set<std::string> previews;  // the outputs whose preview is taken
    bool sample = false;             // whether a sample is read with the frame
    double now = 0;                  // the frame time
  };
  // Draws one frame; the pictures only for an off-line frame.
  std::optional<RenderedFrame> render(const EngineState::Snapshot& snapshot, const FrameRequest& request);
  using Reads = std::map<std::string, std::unique_ptr<GPUReadback>>;
  // Logs the compositor's memory caps the first time they are reached, and tells the state what
  // kept crossfade pictures hold.
  void noteCompositorMemory();
  // The reads of a frame's previews, and of the same previews at the shown width, by output id.
  struct PreviewReads {
    Reads previews;
    Reads shown;
  };
  // Queues the reads of the frame's previews (of `frames`, by output id).
  PreviewReads queuePreviewReads(const std::map<std::string, GPUTextureRef>& frames,
                                 const std::set<std::string>& previews, bool offline, double now);
  // Queues the read of a new preview at the shown width, when previews are shown.
  void queueShownRead(const std::string& outputID, const GPUTexture& preview, Reads& reads);
  Reads queueReads(const std::map<std::string, GPUTextureRef>& textures);
  // Ends the frame's GL work and the library's frame.
  void endFrame();
  // The previews read (or with `shown`, those read at the shown width), each into the memory of one
  // it replaces.
  std::map<std::string, Bitmap> takePreviews(Reads& reads, bool shown);
  using PendingSample = SampleReads::Pending;
  // Averages a sample whose frame has ended and records and publishes it; nothing when the points
  // were set again since.
  std::vector<ScreenSample> collectSample(PendingSample& pending);
  // The sample started by an earlier step, when there is one.
  void collectSampleInFlight();
  // Keeps a frame's previews, leaves the shown ones of those that changed for the window, and counts
  // the delivered frames; answers the outputs whose preview changed.
  std::set<std::string> recordFrame(std::map<std::string, Bitmap> previews, std::map<std::string, Bitmap> shown,
                                    const std::vector<std::string>& delivered, double now);
  // Runs `work` on the render queue and waits (at once when already there), telling `heartbeat`.
  void onQueue(const std::function<void()>& work, const Heartbeat& heartbeat = {});

  const std::shared_ptr<SerialQueue> queue_;
  const std::shared_ptr<GPU> gpu_;
  const std::shared_ptr<EngineState> state_;
  DisplayEventHub& events_;
  const std::shared_ptr<Clock> clock_;
  const MediaLibrary::VideoMode videoMode_;
  const Hooks hooks_;
  const Shown shown_;

  std::atomic<unsigned> pending_{0};
  std::atomic<int64_t> posted_{0};
  std::atomic<int64_t> coalesced_{0};

  // Render queue only.
  std::shared_ptr<MediaLibrary> library_;
  std::unique_ptr<Compositor> compositor_;
  std::unique_ptr<RepeatingTimer> timer_;
  bool stopped_ = false;
  bool keptLooksCapLogged_ = false;
  bool scratchCapLogged_ = false;
  int64_t toldKeptLookBytes_ = 0;  // what the state was last told
  double lastInterval_ = 0;
  double lastSampled_ = -std::numeric_limits<double>::infinity();
  double lastHealthCheck_ = -std::numeric_limits<double>::infinity();
  struct OutputState {
    std::optional<Bitmap> preview;
    Bitmap spare;               // the memory of the preview before, which the next one is read into
    Bitmap shownSpare;          // the same for the shown preview, when the window let go of it
    bool shownCurrent = false;  // whether `shown_` has this preview at the shown width
    std::optional<std::vector<uint8_t>> previewJPEG;  // of `preview`, once asked for
    uint64_t previewGeneration = 0;
    std::optional<double> lastPreview;
    FrameRate rate;
    bool delivered = false;  // whether `rate` counted a frame
  };
  std::map<std::string, OutputState> outputs_;
  std::map<std::string, double> nextDue_;  // the pacing rules' own map
  std::map<std::string, double> toldFps_;  // what the state was last told
  SampleReads sampleReads_;
  std::optional<PendingSample> sampleInFlight_;     // started by an earlier step, its frame ended
  std::optional<PendingSample> sampleJustStarted_;  // started by this step's frame
  // A GPU that keeps missing its frames is told once, with a count, not on every frame.
  RepeatedLog gpuLate_{Logger::render(), LogLevel::error};
  std::function<bool(GPU&)> finishForTesting_;
};

}  // namespace tarvel
