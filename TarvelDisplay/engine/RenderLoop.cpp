// The render loop: the render timer and frame step, one frame drawn from a snapshot of the
// engine's state into every canvas and each due output's frame, handed to the sinks, and read back
// for previews, sample colours and, for off-line renders, whole pictures. One frame is one run of
// GL work ended by one fence.
#include "engine/RenderLoop.hpp"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <utility>

#include "engine/DisplayEventHub.hpp"
#include "engine/EngineLimits.hpp"
#include "media/ExactVideo.hpp"
#include "media/VideoPlays.hpp"
#include "model/Text.hpp"
#include "render/Compositor.hpp"
#include "render/GPU.hpp"
#include "runtime/Clock.hpp"
#include "runtime/Log.hpp"
#include "runtime/RepeatingTimer.hpp"
#include "runtime/SerialQueue.hpp"

namespace tarvel {

namespace {

std::map<std::string, std::vector<LiveVideoLayer>> videosByCanvas(const ScreenLayout& layout,
                                                                  const SourceEntries& entries) {
  std::map<std::string, std::vector<LiveVideoLayer>> videos;
  std::set<std::string> seen;
  for (const ScreenCanvas& canvas : layout.canvases) {
    if (!seen.insert(Compositor::idKey(canvas.id)).second) continue;
    std::vector<LiveVideoLayer> found;
    for (const auto* list : Compositor::canvasLists(canvas, entries)) {
      for (const ResolvedEntry& entry : *list) {
        for (const ResolvedLayer& resolved : entry.layers) {
          const ScreenLayer& layer = resolved.layer;
          if (!textEqual(layer.canvas, canvas.id)) continue;
          if (layer.media.kind != ScreenMedia::Kind::video || !layer.media.asset) continue;
          if (!(layer.opacity > 0)) continue;
          if (layer.area && !canvas.area(*layer.area)) continue;
          found.push_back({layer, resolved.source, resolved.since});
        }
      }
    }
    if (!found.empty()) videos[canvas.id] = std::move(found);
  }
  return videos;
}

// The canvases and outputs an off-line frame read back.
RenderedFrame picturesOf(const ScreenLayout& layout, std::map<std::string, std::unique_ptr<GPUReadback>>& canvasReads,
                         std::map<std::string, std::unique_ptr<GPUReadback>>& outputReads) {
  RenderedFrame result;
  // Canvas textures are keyed by their id's canonical form; report them under the layout's ids.
  for (const ScreenCanvas& canvas : layout.canvases) {
    auto read = canvasReads.find(Compositor::idKey(canvas.id));
    if (read == canvasReads.end() || result.canvases.count(canvas.id)) continue;
    if (auto bitmap = read->second->takeBitmap()) result.canvases[canvas.id] = std::move(*bitmap);
  }
  for (auto& [id, read] : outputReads) {
    if (auto bitmap = read->takeBitmap()) result.outputs[id] = std::move(*bitmap);
  }
  return result;
}

}  // namespace

RenderLoop::RenderLoop(std::shared_ptr<SerialQueue> queue, std::shared_ptr<GPU> gpu,
                       std::shared_ptr<MediaLibrary> library, std::shared_ptr<EngineState> state,
                       DisplayEventHub& events, std::shared_ptr<Clock> clock, MediaLibrary::VideoMode videoMode,
                       Hooks hooks, Shown shown)
    : queue_(std::move(queue)),
      gpu_(std::move(gpu)),
      state_(std::move(state)),
      events_(events),
      clock_(std::move(clock)),
      videoMode_(videoMode),
      hooks_(std::move(hooks)),
      shown_(std::move(shown)),
      library_(std::move(library)),
      compositor_(std::make_unique<Compositor>(*gpu_)) {}

RenderLoop::~RenderLoop() = default;

void RenderLoop::onQueue(const std::function<void()>& work, const Heartbeat& heartbeat) {
  if (queue_->isCurrent()) {
    work();
  } else {
    queue_->sync(work, heartbeat);
  }
}

// --- Wake-ups ------------------------------------------------------------------------------------

void RenderLoop::poke(unsigned wakes) {
  if (pending_.fetch_or(wakes) != 0) {
    coalesced_.fetch_add(1);
    return;
  }
  posted_.fetch_add(1);
  hooks_.post([](RenderLoop& loop) { loop.runPending(); });
}

void RenderLoop::settleSoon() {
  poke(kSettle);
}

void RenderLoop::rearmSoon() {
  poke(kRearm);
}

void RenderLoop::stepSoon() {
  poke(kStep);
}

RenderLoop::WakeCounts RenderLoop::wakeCounts() const {
  return {posted_.load(), coalesced_.load()};
}

void RenderLoop::runPending() {
  // Taken before the work, so a wake-up that arrives while it runs queues one more block.
  const unsigned wakes = pending_.exchange(0);
  if (wakes & kSettle) settle();
  if (wakes & kRearm) rearmTimer();
  if ((wakes & kStep) && timer_) hooks_.frameStep();
}

// --- Layout --------------------------------------------------------------------------------------

void RenderLoop::settle() {
  // Settles on whatever layout is current when it runs, so two layouts applied at once never leave
  // the inputs, pools and output state of the older one.
  const LayoutBudget budget = state_->budget();
  const ScreenLayout& layout = budget.drawn;
  std::vector<std::string> canvasIDs, outputIDs;
  for (const auto& canvas : layout.canvases) canvasIDs.push_back(canvas.id);
  for (const auto& output : layout.outputs) outputIDs.push_back(output.id);
  forgetOutputsNotIn(std::set<std::string>(outputIDs.begin(), outputIDs.end()));
  if (!ensureCurrent()) return;
  // A stopped engine keeps its live inputs shut until it starts again.
  if (!stopped_) syncInputs(budget);
  compositor_->prune(canvasIDs, outputIDs);
  rearmTimer();
}

void RenderLoop::syncInputs(const LayoutBudget& budget) {
  library_->syncInputs(budget.drawn.inputs, budget.inputsLeftOut, LayoutBudget::inputDetail(), budget.inputsMeasured);
}

namespace {

// Logs what the count of a picture of `size` from the input `inputID` did, as the state says.
void tellCount(const std::string& inputID, ScreenSize size, const EngineState::PictureCount& count) {
  // Every picture of a live input comes through here: words are made only for what is logged.
  auto pictures = [&size] { return std::to_string(size.width) + "×" + std::to_string(size.height); };
  // The interval that ended first, then what this picture did.
  if (count.flaps > 0) {
    static_assert(EngineLimits::kInputFlapLogSeconds == 60, "the line says a minute");
    static_assert(EngineLimits::kInputFitSeconds == int(EngineLimits::kInputFitSeconds), "the line says whole seconds");
    Logger::engine().warning("Input " + logText(inputID) +
                             " went past what is left of the layout’s pixel budget and back " +
                             (count.flaps == 1 ? std::string("once") : std::to_string(count.flaps) + " times") +
                             " in the last minute, so it is drawn again only once its pictures have fit for " +
                             std::to_string(int(EngineLimits::kInputFitSeconds)) + " s");
  }
  if (count.wentPast) {
    Logger::engine().error("Input " + logText(inputID) + " now sends pictures of " + pictures() +
                           ", past what is left of the layout’s pixel budget, so it isn’t drawn");
  }
  for (const std::string& id : count.cameBack) {
    if (id == inputID) {
      Logger::engine().notice("Input " + logText(id) + " now sends pictures of " + pictures() +
                              ", within what is left of the layout’s pixel budget, so it is drawn again");
    } else {
      Logger::engine().notice("Input " + logText(id) +
                              " fits what is left of the layout’s pixel budget again, so it is drawn again");
    }
  }
}

}  // namespace

CountPicture RenderLoop::pictureCount(const std::shared_ptr<EngineState>& state, std::shared_ptr<Clock> clock,
                                      Post post) {
  return [weak = std::weak_ptr<EngineState>(state), clock = std::move(clock), post = std::move(post)](
             const ScreenInput& input, ScreenSize size) {
    const std::shared_ptr<EngineState> state = weak.lock();
    if (!state) return false;
    const EngineState::PictureCount count = state->countInputPicture(input, size, clock->uptime());
    tellCount(input.id, size, count);
    // The inputs left out show their cards, and those drawn again their pictures, from the settle on.
    if (count.settle) post([](RenderLoop& loop) { loop.settleSoon(); });
    return count.drawn || count.kept;
  };
}

void RenderLoop::countQuietInputs() {
  bool settle = false;
  for (const EngineState::QuietCount& quiet : state_->countQuietInputs(clock_->uptime())) {
    tellCount(quiet.input, quiet.size, quiet.count);
    settle = settle || quiet.count.settle;
  }
  if (settle) settleSoon();
}

void RenderLoop::forgetOutputsNotIn(const std::set<std::string>& outputIDs) {
  auto gone = [&](const auto& entry) { return !outputIDs.count(entry.first); };
  std::erase_if(outputs_, gone);
  std::erase_if(nextDue_, gone);
  if (std::erase_if(toldFps_, gone) > 0) state_->noteFramesPerSecond(toldFps_);
  if (shown_.previews) shown_.previews->keepOnly(outputIDs);
}

// --- Timer ---------------------------------------------------------------------------------------

bool RenderLoop::ensureCurrent() {
  return gpu_ && gpu_->makeCurrent();
}

void RenderLoop::releaseGL() {
  // Lets the next owner of the context (another engine in the same process) make it current.
  if (gpu_ && gpu_->isCurrent()) gpu_->releaseCurrent();
}

void RenderLoop::makeTimer(double interval) {
  auto frameStep = hooks_.frameStep;
  timer_ = std::make_unique<RepeatingTimer>(queue_, interval, [frameStep] { frameStep(); });
}

void RenderLoop::start() {
  if (timer_) return;
  if (ensureCurrent()) {
    compositor_->prepare(shown_.width > 0);
    if (stopped_) syncInputs(state_->budget());
  }
  stopped_ = false;
  makeTimer(pacing::timerInterval(0));
  lastInterval_ = 0;
  rearmTimer();
}

void RenderLoop::stop() {
  if (timer_) timer_->cancel();
  timer_.reset();
  stopped_ = true;
  if (ensureCurrent()) library_->stopAll();
  releaseGL();
}

void RenderLoop::rearmTimer() {
  if (!timer_) return;
  const double interval = pacing::timerInterval(state_->fastestRate());
  if (!pacing::intervalMoved(interval, lastInterval_)) return;
  lastInterval_ = interval;
  // A strict timer keeps its interval for life: a new interval is a new timer, due at once.
  timer_->cancel();
  makeTimer(interval);
  timer_->start(0);
}

bool RenderLoop::healthDue() {
  const double uptime = clock_->uptime();
  if (uptime - lastHealthCheck_ >= pacing::kHealthInterval || uptime < lastHealthCheck_) {
    lastHealthCheck_ = uptime;
    return true;
  }
  return false;
}

void RenderLoop::step() {
  const double now = clock_->now();
  const EngineState::Snapshot snapshot = state_->snapshot(now);

  if (videoMode_ == MediaLibrary::VideoMode::live) {
    library_->plays().update(VideoPlays::wanted(snapshot.entries, snapshot.layout), now);
  }

  std::vector<ScreenOutput> due = pacing::dueOutputs(snapshot.layout.outputs, snapshot.sinks, nextDue_, now);

  // A wall clock that stepped back leaves these in the future; they then count from now.
  if (lastSampled_ > now) lastSampled_ = -std::numeric_limits<double>::infinity();
  // Samples keep their own rate whatever the outputs' rates: a sample is read with a frame at most
  // every kSamplesInterval, and collected on a later step.
  const bool sample = !snapshot.points.empty() && now - lastSampled_ >= pacing::kSamplesInterval;
  if (due.empty() && !sample) {
    collectSampleInFlight();
    return;
  }

  // Previews of different outputs go in different frames: one a frame, the one waiting longest,
  // and besides it only outputs without a preview yet and those kept waiting twice the interval.
  std::set<std::string> previews;
  const ScreenOutput* longest = nullptr;
  double longestSince = 0;
  for (const ScreenOutput& output : due) {
    std::optional<double>& last = outputs_[output.id].lastPreview;
    if (last && *last > now) last.reset();
    const double since = last ? now - *last : std::numeric_limits<double>::infinity();
    if (since < pacing::kPreviewInterval) continue;
    if (since >= 2 * pacing::kPreviewInterval) previews.insert(output.id);
    if (!longest || since > longestSince) {
      longest = &output;
      longestSince = since;
    }
  }
  if (longest) previews.insert(longest->id);
  for (const std::string& id : previews) outputs_[id].lastPreview = now;
  if (sample) lastSampled_ = now;

  render(snapshot, {FrameRequest::Use::live, std::move(due), std::move(previews), sample, now});
  collectSampleInFlight();
  sampleInFlight_ = std::move(sampleJustStarted_);
  sampleJustStarted_.reset();
  rearmTimer();
}

// --- Frames --------------------------------------------------------------------------------------

std::optional<RenderedFrame> RenderLoop::render(const EngineState::Snapshot& snapshot, const FrameRequest& request) {
  // Without the context there is no frame at all: nothing drawn, read, recorded or published.
  if (!ensureCurrent()) return std::nullopt;
  const bool offline = request.use == FrameRequest::Use::offline;
  const double now = request.now;
  const auto started = std::chrono::steady_clock::now();
  library_->beginFrame();

  LiveFacts facts;
  facts.now = now;
  facts.info = snapshot.info;  // shared, not copied: the facts stay as they are for their revision
  facts.senders = snapshot.senders;
  facts.revision = snapshot.infoRevision;
  facts.videos = videosByCanvas(snapshot.layout, snapshot.entries);

  Compositor::Context context;
  context.time = now;
  context.tempo = snapshot.tempo;
  context.layout = &snapshot.layout;
  context.media = library_.get();
  context.facts = &facts;
  compositor_->drawCanvases(snapshot.entries, context);

  std::map<std::string, GPUTextureRef> frames;
  std::vector<std::pair<OutputSinkRef, GPUTextureRef>> encoded;
  Compositor::FrameVariants variants;
  for (const ScreenOutput& output : request.due) {
    // Every sink reads its frame within the frame's GL work (present, pack, read back), so an output
    // whose frame would be a copy of a canvas picture takes the picture itself.
    GPUTextureRef frame = compositor_->drawOutput(output, snapshot.entries, context, variants, true);
    if (!frame) continue;
    frames[output.id] = frame;
    if (offline || !output.enabled) continue;
    auto sink = snapshot.sinks.find(output.id);
    if (sink == snapshot.sinks.end() || !sink->second->isRunning()) continue;
    sink->second->encode(frame, *compositor_);
    encoded.emplace_back(sink->second, frame);
  }
  noteCompositorMemory();

  PreviewReads previewReads = queuePreviewReads(frames, request.previews, offline, now);
  std::optional<PendingSample> startedSample;
  if (request.sample) {
    std::vector<GPUTextureRef> canvases;
    canvases.reserve(snapshot.points.size());
    for (const ScreenSamplePoint& point : snapshot.points) canvases.push_back(context.drawnTexture(point.canvas));
    startedSample = sampleReads_.start(*gpu_, snapshot.points, snapshot.pointsGeneration, canvases);
  }
  Reads canvasReads, outputReads;
  if (offline) {
    canvasReads = queueReads(context.drawn);
    outputReads = queueReads(frames);
  }

  endFrame();
  const double gpuSeconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();

  for (auto& [sink, frame] : encoded) sink->deliver(frame, now);
  if (!offline) compositor_->holdPreviewFrames();

  std::map<std::string, Bitmap> previewBitmaps = takePreviews(previewReads.previews, false);
  std::map<std::string, Bitmap> shownBitmaps = takePreviews(previewReads.shown, true);
  // An off-line render takes its samples now; a sample started by an earlier step is older, and
  // is dropped.
  std::optional<std::vector<ScreenSample>> samples;
  if (startedSample && offline) {
    sampleInFlight_.reset();
    samples = collectSample(*startedSample);
  } else if (startedSample) {
    sampleJustStarted_ = std::move(startedSample);
  }
  std::vector<std::string> delivered;
  for (auto& [sink, frame] : encoded) delivered.push_back(sink->outputID());

  const std::set<std::string> changed = recordFrame(std::move(previewBitmaps), std::move(shownBitmaps), delivered, now);
  if (!changed.empty()) events_.send(DisplayEvent::preview(std::vector<std::string>(changed.begin(), changed.end())));

  std::optional<RenderedFrame> result;
  if (offline) {
    result = picturesOf(snapshot.layout, canvasReads, outputReads);
    if (samples) result->samples = *samples;
    result->gpuSeconds = gpuSeconds;
  }
  return result;
}

void RenderLoop::noteCompositorMemory() {
  // Crossfades whose looks could not be kept (their memory is capped) draw every look each frame.
  if (compositor_->keptLooksRefused() > 0 && !keptLooksCapLogged_) {
    keptLooksCapLogged_ = true;
    Logger::render().notice("Crossfade pictures reached their memory cap of " +
                            std::to_string(compositor_->keptLookCap() >> 20) +
                            " MiB; crossfades beyond it draw each look every frame");
  }
  // Scratch past its cap is given back after each draw and made again: slower, never wrong.
  if (compositor_->scratchReleases() > 0 && !scratchCapLogged_) {
    scratchCapLogged_ = true;
    Logger::render().notice("The compositor's scratch reached its memory cap of " +
                            std::to_string(compositor_->scratchCap() >> 20) +
                            " MiB; what is beyond it is made again each frame");
  }
  if (const int64_t kept = compositor_->keptLookBytes(); kept != toldKeptLookBytes_) {
    toldKeptLookBytes_ = kept;
    state_->noteKeptLookBytes(kept);
  }
}

RenderLoop::PreviewReads RenderLoop::queuePreviewReads(const std::map<std::string, GPUTextureRef>& frames,
                                                       const std::set<std::string>& previews, bool offline,
                                                       double now) {
  // An output showing the very picture whose preview is taken gets its preview too (the compositor
  // copies it): previews spread over frames never scale one picture twice.
  std::set<std::string> withPreview = previews;
  for (const std::string& id : previews) {
    auto frame = frames.find(id);
    if (frame == frames.end()) continue;
    for (const auto& [other, texture] : frames)
      if (texture == frame->second && withPreview.insert(other).second) outputs_[other].lastPreview = now;
  }
  // A running frame takes only its share of preview work: a large frame's preview is drawn over the
  // next frames from a copy of its picture, made once the frame is delivered. Off-line renders take
  // theirs at once.
  PreviewReads reads;
  auto queue = [&](const std::string& id, const GPUTexture& scaled) {
    auto read = gpu_->queueRead(scaled);
    if (!read) return;
    reads.previews[id] = std::move(read);
    queueShownRead(id, scaled, reads.shown);
  };
  for (const std::string& id : withPreview) {
    auto frame = frames.find(id);
    if (frame == frames.end()) continue;
    GPUTextureRef scaled =
        offline ? compositor_->preview(*frame->second, id) : compositor_->beginPreview(frame->second, id);
    if (scaled) queue(id, *scaled);
  }
  if (!offline) {
    for (const auto& [id, scaled] : compositor_->advancePreviews()) {
      // An output that left the layout while its preview was under way has no state to take it.
      if (!outputs_.count(id)) continue;
      queue(id, *scaled);
    }
  }
  return reads;
}

void RenderLoop::queueShownRead(const std::string& outputID, const GPUTexture& preview, Reads& reads) {
  if (!shown_.previews || shown_.width <= 0) return;
  // Scaled from the preview, a few hundred thousand texels at most, in the frame's own work; a
  // preview no wider than the window draws it is read as it is.
  GPUTextureRef scaled;
  if (preview.width() > shown_.width && !(scaled = compositor_->shownPreview(preview, outputID, shown_.width))) return;
  if (auto read = gpu_->queueRead(scaled ? *scaled : preview)) reads[outputID] = std::move(read);
}

RenderLoop::Reads RenderLoop::queueReads(const std::map<std::string, GPUTextureRef>& textures) {
  Reads reads;
  for (const auto& [id, texture] : textures) {
    if (auto read = gpu_->queueRead(*texture)) reads[id] = std::move(read);
  }
  return reads;
}

void RenderLoop::endFrame() {
  if (finishForTesting_ ? finishForTesting_(*gpu_) : gpu_->finishFrame()) {
    gpuLate_.end();
  } else {
    gpuLate_.note("frame failed: the GPU did not finish the frame in time", clock_->uptime());
  }
  library_->endFrame();
}

std::map<std::string, Bitmap> RenderLoop::takePreviews(Reads& reads, bool shown) {
  std::map<std::string, Bitmap> previews;
  // Each preview is read into the memory of the one it replaces.
  for (auto& [id, read] : reads) {
    Bitmap spare;
    if (auto output = outputs_.find(id); output != outputs_.end())
      spare = std::move(shown ? output->second.shownSpare : output->second.spare);
    if (auto bitmap = read->takeBitmap(std::move(spare))) previews[id] = std::move(*bitmap);
  }
  return previews;
}

std::vector<ScreenSample> RenderLoop::collectSample(PendingSample& pending) {
  std::vector<ScreenSample> samples = sampleReads_.average(pending);
  if (state_->recordSamples(samples, pending.pointsGeneration) && !pending.ids.empty()) events_.publish(samples);
  return samples;
}

void RenderLoop::collectSampleInFlight() {
  if (!sampleInFlight_) return;
  PendingSample pending = std::move(*sampleInFlight_);
  sampleInFlight_.reset();
  collectSample(pending);
}

std::set<std::string> RenderLoop::recordFrame(std::map<std::string, Bitmap> previews,
                                              std::map<std::string, Bitmap> shown,
                                              const std::vector<std::string>& delivered, double now) {
  std::set<std::string> changed;
  for (auto& [id, bitmap] : previews) {
    OutputState& output = outputs_[id];
    const bool moved = !output.preview || !(*output.preview == bitmap);
    if (moved) changed.insert(id);
    if (output.preview) output.spare = std::move(*output.preview);
    output.preview = std::move(bitmap);
    output.previewJPEG.reset();
    output.previewGeneration += 1;
    // The window is handed only a picture that changed: an unchanged one would cost it a compare.
    auto picture = shown.find(id);
    if (picture == shown.end()) {
      output.shownCurrent = output.shownCurrent && !moved;
    } else if (moved || !output.shownCurrent) {
      output.shownSpare = shown_.previews->put(id, std::move(picture->second));
      output.shownCurrent = true;
    } else {
      output.shownSpare = std::move(picture->second);
    }
  }
  bool fpsMoved = false;
  for (const std::string& id : delivered) {
    OutputState& output = outputs_[id];
    output.rate.tick(now);
    output.delivered = true;
    auto [told, added] = toldFps_.try_emplace(id, output.rate.value);
    if (added || told->second != output.rate.value) {
      told->second = output.rate.value;
      fpsMoved = true;
    }
  }
  // The health report reads the rates from the state; they move about once a second.
  if (fpsMoved) state_->noteFramesPerSecond(toldFps_);
  return changed;
}

RenderedFrame RenderLoop::renderOnce(const EngineState::Snapshot& snapshot, double at) {
  std::vector<ResolvedLayer> layers;
  for (const auto& [source, entries] : snapshot.entries) {
    for (const ResolvedEntry& entry : entries) layers.insert(layers.end(), entry.layers.begin(), entry.layers.end());
  }
  std::vector<std::pair<std::shared_ptr<ExactVideo>, double>> exact;
  queue_->sync([&] { exact = library_->exactVideos(layers, at); });
  // One after the other, off the render queue, so the frame draws every exact picture.
  for (auto& [video, elapsed] : exact) video->prepare(elapsed);

  std::set<std::string> previews;
  for (const ScreenOutput& output : snapshot.layout.outputs) previews.insert(output.id);
  std::optional<RenderedFrame> frame;
  queue_->sync([&] {
    frame = render(snapshot, {FrameRequest::Use::offline, snapshot.layout.outputs, std::move(previews), true, at});
    // The caller owns the engine between frames; leave the context free for it.
    releaseGL();
  });
  return frame ? std::move(*frame) : RenderedFrame{};
}

// --- Per-output state ----------------------------------------------------------------------------

std::optional<Bitmap> RenderLoop::previewBitmap(const std::string& outputID, const Heartbeat& heartbeat) {
  std::optional<Bitmap> bitmap;
  onQueue(
      [&] {
        auto found = outputs_.find(outputID);
        if (found != outputs_.end()) bitmap = found->second.preview;
      },
      heartbeat);
  return bitmap;
}

std::optional<std::vector<uint8_t>> RenderLoop::previewJPEG(const std::string& outputID) {
  std::optional<std::vector<uint8_t>> cached;
  std::optional<Bitmap> bitmap;
  uint64_t generation = 0;
  onQueue([&] {
    auto found = outputs_.find(outputID);
    if (found == outputs_.end()) return;
    cached = found->second.previewJPEG;
    if (!cached) bitmap = found->second.preview;
    generation = found->second.previewGeneration;
  });
  if (cached) return cached;
  if (!bitmap) return std::nullopt;
  // Encoded on the caller's thread: nothing slow runs on the render queue.
  auto jpeg = bitmap->encodedImage("public.jpeg", 0.7);
  if (!jpeg) return std::nullopt;
  hooks_.post([outputID, generation, jpeg = *jpeg](RenderLoop& loop) {
    auto found = loop.outputs_.find(outputID);
    // A newer preview recorded while this one was encoded must not be cached under the older JPEG.
    if (found != loop.outputs_.end() && found->second.previewGeneration == generation) found->second.previewJPEG = jpeg;
  });
  return jpeg;
}

RenderLoop::SampleCounts RenderLoop::lastSampleCounts() {
  SampleCounts counts;
  onQueue([&] { counts = sampleReads_.lastCounts(); });
  return counts;
}

void RenderLoop::setFinishForTesting(std::function<bool(GPU&)> finish) {
  onQueue([&] { finishForTesting_ = std::move(finish); });
}

void RenderLoop::setPreviewShareForTesting(int64_t texels) {
  onQueue([&] {
    if (compositor_) compositor_->setPreviewShare(texels);
  });
}

std::optional<FrameRate> RenderLoop::rate(const std::string& outputID) {
  std::optional<FrameRate> rate;
  onQueue([&] {
    auto found = outputs_.find(outputID);
    if (found != outputs_.end() && found->second.delivered) rate = found->second.rate;
  });
  return rate;
}

std::set<std::string> RenderLoop::mediaInUse() {
  std::set<std::string> used = library_->videoHashes();
  used.insert(library_->loadingStills().begin(), library_->loadingStills().end());
  used.merge(library_->plays().openAssets());
  return used;
}

void RenderLoop::tearDown() {
  if (timer_) timer_->cancel();
  timer_.reset();
  // GL objects belong to the render thread: they go with the context current.
  if (ensureCurrent()) {
    if (library_) library_->stopAll();
    library_.reset();
    sampleInFlight_.reset();
    sampleJustStarted_.reset();
    sampleReads_.releaseGL();
    compositor_.reset();
    gpu_->finishFrame();
    gpu_->releaseCurrent();
  }
  library_.reset();
  compositor_.reset();
  outputs_.clear();
  if (shown_.previews) shown_.previews->keepOnly({});
}

}  // namespace tarvel
