// The engine's frame render: one snapshot of its state drawn into every canvas and each due
// output's frame, handed to the sinks, and read back for previews, sample colours and, for
// off-line renders, whole pictures. One frame is one run of GL work ended by one fence.
#include <algorithm>
#include <chrono>
#include <cmath>
#include <utility>

#include "engine/DisplayEngine.hpp"
#include "media/ExactVideo.hpp"
#include "model/Text.hpp"
#include "render/Compositor.hpp"
#include "render/GPU.hpp"
#include "runtime/Log.hpp"
#include "runtime/SerialQueue.hpp"

namespace tarvel {

namespace {

// A coordinate made safe for pixel arithmetic: NaN counts as 0, and anything beyond any texture
// is held at a distance no texture reaches.
double saneCoordinate(double value) {
  // Tested first because std::clamp hands NaN straight back, and render() later casts values
  // derived from this to int. Infinities end at plus or minus 1e9.
  if (std::isnan(value)) return 0;
  return std::clamp(value, -1e9, 1e9);
}

}  // namespace

bool DisplayEngine::ensureCurrent() {
  return gpu_ && gpu_->makeCurrent();
}

void DisplayEngine::releaseGL() {
  // Lets the next owner of the context (another engine in the same process) make it current.
  if (gpu_ && gpu_->isCurrent()) gpu_->releaseCurrent();
}

// The caller holds lock_. A sender's own value under kStageMessageFact is dropped here, so only
// factsViewLocked() can fill that key, from the current message.
InfoStore::Facts DisplayEngine::mergedFactsLocked() {
  InfoStore::Facts facts = info_.merged;
  facts.erase(std::string(kStageMessageFact));
  return facts;
}

InfoStore::Facts DisplayEngine::factsViewLocked() {
  InfoStore::Facts facts = mergedFactsLocked();
  if (messages_.message)
    facts.insert_or_assign(std::string(kStageMessageFact), ScreenInfoValue::ofText(messages_.message->text));
  return facts;
}

// The sum moves when either part counts up: 7 + 2 becomes 7 + 3 when only the messages change, so
// a reader can compare one number.
int64_t DisplayEngine::factsRevisionLocked() {
  return info_.revision + messages_.revision;
}

// Call with lock_ held; render() then works from the copy without the lock. This is not a pure
// read: it also ends finished crossfades in mixes_.
DisplayEngine::Snapshot DisplayEngine::makeSnapshot(double now) {
  Snapshot snapshot;
  for (ScreenSource source : {ScreenSource::lights, ScreenSource::content}) {
    auto found = mixes_.find(source);
    if (found == mixes_.end()) {
      // An empty list keeps both sources present in the snapshot, even when one has no mix.
      snapshot.entries[source] = {};
      continue;
    }
    SourceMix& mix = found->second;
    if (mix.fadeLength > 0) {
      // With fadeStart 10 and fadeLength 4, now = 12 gives p = 0.5 and an eased value of 0.25 * 2
      // = 0.5, so the fade goes on. From now = 14 on, p is held at 1, the eased value is 1 and the
      // fade ends.
      double p = (now - mix.fadeStart) / mix.fadeLength;
      p = std::isnan(p) ? 0 : std::clamp(p, 0.0, 1.0);
      // A finished crossfade lets go of what faded out.
      if (p * p * (3 - 2 * p) >= 1) {
        mix.outgoing.clear();
        mix.eased.clear();
        // Zero length makes later snapshots skip this block.
        mix.fadeLength = 0;
      }
    }
    snapshot.entries[source] = mix.entries(now);
  }
  snapshot.layout = layout_;
  snapshot.tempo = tempo_;
  snapshot.sinks = sinks_;
  snapshot.points = samplePoints_;
  snapshot.info = factsViewLocked();
  snapshot.infoRevision = factsRevisionLocked();
  return snapshot;
}

// Gathers the video layers on each canvas for LiveFacts. A canvas without one gets no key, and
// keys are the layout's ids as written, not their idKey() form.
std::map<std::string, std::vector<LiveVideoLayer>> DisplayEngine::videosByCanvas(const ScreenLayout& layout,
                                                                                 const SourceEntries& entries) {
  std::map<std::string, std::vector<LiveVideoLayer>> videos;
  std::set<std::string> seen;
  for (const ScreenCanvas& canvas : layout.canvases) {
    // When several canvases share an id key, only the first is searched.
    if (!seen.insert(Compositor::idKey(canvas.id)).second) continue;
    std::vector<LiveVideoLayer> found;
    for (const auto* list : Compositor::canvasLists(canvas, entries)) {
      for (const ResolvedEntry& entry : *list) {
        for (const ResolvedLayer& resolved : entry.layers) {
          const ScreenLayer& layer = resolved.layer;
          if (!textEqual(layer.canvas, canvas.id)) continue;
          if (layer.media.kind != ScreenMedia::Kind::video || !layer.media.asset) continue;
          // Written as a negation so that a NaN opacity is turned away along with zero and
          // negative ones.
          if (!(layer.opacity > 0)) continue;
          // A layer that names an area this canvas doesn't have is left out; one that names no
          // area passes.
          if (layer.area && !canvas.area(*layer.area)) continue;
          found.push_back({layer, resolved.source, resolved.since});
        }
      }
    }
    if (!found.empty()) videos[canvas.id] = std::move(found);
  }
  return videos;
}

// Draws and queues every GL read first, waits once in finishFrame(), and only then takes pixels
// and tells others. An empty result does not mean failure: without `capture` it is always empty.
std::optional<RenderedFrame> DisplayEngine::render(const Snapshot& snapshot, const std::vector<ScreenOutput>& due,
                                                   bool deliver, bool sample, const std::set<std::string>& previews,
                                                   bool capture, double now) {
  // Without the context there is no frame at all: nothing drawn, read, recorded or published.
  if (!ensureCurrent()) return std::nullopt;
  const auto started = std::chrono::steady_clock::now();
  // Paired with endFrame() below. The only earlier return is above this line, so the pair can't be
  // split.
  library_->beginFrame();

  LiveFacts facts;
  facts.now = now;
  facts.info = snapshot.info;
  facts.revision = snapshot.infoRevision;
  facts.videos = videosByCanvas(snapshot.layout, snapshot.entries);

  Compositor::Context context;
  context.time = now;
  context.tempo = snapshot.tempo;
  // The context holds bare pointers to the snapshot's layout and to `facts`; both must outlive
  // every use of it in this frame.
  context.layout = &snapshot.layout;
  context.media = library_.get();
  context.facts = &facts;
  compositor_->drawCanvases(snapshot.entries, context);

  std::map<std::string, GPUTextureRef> frames;
  std::vector<std::pair<OutputSinkRef, GPUTextureRef>> encoded;
  Compositor::FrameVariants variants;
  for (const ScreenOutput& output : due) {
    GPUTextureRef frame = compositor_->drawOutput(output, snapshot.entries, context, variants);
    if (!frame) continue;
    // Noted before the delivery checks, so previews and captures also cover outputs that are
    // disabled or have no running sink.
    frames[output.id] = frame;
    if (!deliver || !output.enabled) continue;
    auto sink = snapshot.sinks.find(output.id);
    if (sink == snapshot.sinks.end() || !sink->second->isRunning()) continue;
    // Encoding belongs to this frame's GL work, so it comes before the fence; the matching
    // deliver() waits until after it.
    sink->second->encode(frame, *compositor_);
    encoded.emplace_back(sink->second, frame);
  }

  std::map<std::string, std::unique_ptr<GPUReadback>> previewReads;
  for (const std::string& id : previews) {
    auto frame = frames.find(id);
    if (frame == frames.end()) continue;
    if (GPUTextureRef scaled = compositor_->preview(*frame->second, id)) {
      if (auto read = gpu_->queueRead(*scaled)) previewReads[id] = std::move(read);
    }
  }

  // Each sample reads only the few pixels around its point, from the composited canvas.
  struct SampleRead {
    // Points into snapshot.points, which stays unchanged for the whole call.
    const ScreenSamplePoint* point;
    std::unique_ptr<GPUReadback> read;
    // The point's position counted from the corner of the region read, not of the canvas.
    double x, y, radius;
  };
  std::vector<SampleRead> sampleReads;
  if (sample) {
    for (const ScreenSamplePoint& point : snapshot.points) {
      GPUTextureRef canvas = context.drawnTexture(point.canvas);
      if (!canvas) continue;
      // A negative or NaN radius fails the comparison and becomes 0; a huge one is held at 1e9.
      double r = point.radius >= 0 ? std::min(point.radius, 1e9) : 0;
      const double x = saneCoordinate(point.x), y = saneCoordinate(point.y);
      const double w = canvas->width(), h = canvas->height();
      // On a canvas 100 wide, x = 10.5 with r = 2 gives x0 = 8 and x1 = 13: six columns, with the
      // point at 2.5 among them. A point at 150 gives 99 for both, so the edge column is read
      // instead.
      const double x0 = std::max(std::min(std::floor(x - r), w - 1), 0.0);
      const double x1 = std::max(std::min(std::ceil(x + r), w - 1), x0);
      const double y0 = std::max(std::min(std::floor(y - r), h - 1), 0.0);
      const double y1 = std::max(std::min(std::ceil(y + r), h - 1), y0);
      // Both ends are inclusive, hence the + 1. As x1 >= x0 and y1 >= y0, the region has at least
      // one pixel.
      PixelRect region{int(x0), int(y0), int(x1 - x0) + 1, int(y1 - y0) + 1};
      sampleReads.push_back({&point, gpu_->queueRead(*canvas, region), x - x0, y - y0, r});
    }
  }

  std::map<std::string, std::unique_ptr<GPUReadback>> canvasReads, outputReads;
  if (capture) {
    for (const auto& [id, texture] : context.drawn) {
      if (auto read = gpu_->queueRead(*texture)) canvasReads[id] = std::move(read);
    }
    for (const auto& [id, texture] : frames) {
      if (auto read = gpu_->queueRead(*texture)) outputReads[id] = std::move(read);
    }
  }

  // Every encode and queueRead() has to be issued above this line, and every takeBitmap() below
  // it.
  if (!gpu_->finishFrame()) Logger::render().error("frame failed: the GPU did not finish the frame in time");
  library_->endFrame();
  // Wall time from the start of drawing until the fence wait is over, so CPU work and waiting
  // count too.
  const double gpuSeconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();

  for (auto& [sink, frame] : encoded) sink->deliver(frame, now);

  std::map<std::string, Bitmap> previewBitmaps;
  for (auto& [id, read] : previewReads) {
    if (auto bitmap = read->takeBitmap()) previewBitmaps[id] = std::move(*bitmap);
  }
  // Unset means this frame took no samples, and recordFrame() then keeps the old ones; an empty
  // list replaces them.
  std::optional<std::vector<ScreenSample>> samples;
  if (sample) {
    samples.emplace();
    for (SampleRead& taken : sampleReads) {
      if (!taken.read) continue;
      auto region = taken.read->takeBitmap();
      if (!region || !region->isValid()) continue;
      BitmapColor color = region->averageColor(taken.x, taken.y, taken.radius);
      samples->push_back({taken.point->id, ScreenColor{color.r, color.g, color.b, 1}});
    }
  }
  std::vector<std::string> encodedIDs;
  for (auto& [sink, frame] : encoded) encodedIDs.push_back(sink->outputID());

  std::set<std::string> changed;
  {
    // Held only while recording. Events go out after it is released, so whoever reacts by calling
    // previewBitmap() doesn't find it held here.
    std::lock_guard hold(lock_);
    changed = recordFrame(std::move(previewBitmaps), samples, encodedIDs, now);
  }
  // If points exist but none could be read, an empty list is still published.
  if (samples && !snapshot.points.empty()) events_.publish(*samples);
  if (!changed.empty()) events_.send(DisplayEvent::preview(std::vector<std::string>(changed.begin(), changed.end())));

  if (!capture) return std::nullopt;
  RenderedFrame result;
  // Canvas textures are keyed by their id's canonical form; report them under the layout's ids.
  for (const ScreenCanvas& canvas : snapshot.layout.canvases) {
    auto read = canvasReads.find(Compositor::idKey(canvas.id));
    if (read == canvasReads.end() || result.canvases.count(canvas.id)) continue;
    if (auto bitmap = read->second->takeBitmap()) result.canvases[canvas.id] = std::move(*bitmap);
  }
  for (auto& [id, read] : outputReads) {
    if (auto bitmap = read->takeBitmap()) result.outputs[id] = std::move(*bitmap);
  }
  if (samples) result.samples = *samples;
  result.gpuSeconds = gpuSeconds;
  return result;
}

// Runs with lock_ held. Returns the ids whose picture is new or differs from the last one, which
// render() announces.
std::set<std::string> DisplayEngine::recordFrame(std::map<std::string, Bitmap> previews,
                                                 const std::optional<std::vector<ScreenSample>>& samples,
                                                 const std::vector<std::string>& encoded, double now) {
  std::set<std::string> changed;
  for (auto& [id, bitmap] : previews) {
    auto old = previews_.find(id);
    // Compared before the move below replaces the old picture.
    if (old == previews_.end() || !(old->second == bitmap)) changed.insert(id);
    previews_[id] = std::move(bitmap);
    previewJPEGs_.erase(id);
    // Goes up even for an identical picture, because it counts recordings; previewJPEG() uses it
    // to notice one made while it was encoding.
    previewGenerations_[id] += 1;
  }
  if (samples) samples_ = *samples;
  for (const std::string& id : encoded) rates_[id].tick(now);
  return changed;
}

RenderedFrame DisplayEngine::renderOnce(double at) {
  // Both run before the snapshot, so the frame shows the facts and message as they stand
  // afterwards.
  expireInfo();
  tickMessages();
  Snapshot snapshot;
  {
    std::lock_guard hold(lock_);
    snapshot = makeSnapshot(at);
  }
  std::vector<ResolvedLayer> layers;
  for (const auto& [source, entries] : snapshot.entries) {
    for (const ResolvedEntry& entry : entries) layers.insert(layers.end(), entry.layers.begin(), entry.layers.end());
  }
  std::vector<std::pair<std::shared_ptr<ExactVideo>, double>> exact;
  renderQueue_->sync([&] { exact = library_->exactVideos(layers, at); });
  // One after the other, off the render queue, so the frame draws every exact picture.
  for (auto& [video, elapsed] : exact) video->prepare(elapsed);

  std::set<std::string> previews;
  // All outputs, enabled or not, get a preview.
  for (const ScreenOutput& output : snapshot.layout.outputs) previews.insert(output.id);
  std::optional<RenderedFrame> frame;
  renderQueue_->sync([&] {
    // With `deliver` false no sink gets the frame and no rate ticks, but previews and samples are
    // still recorded and announced.
    frame = render(snapshot, snapshot.layout.outputs, false, true, previews, true, at);
    // The caller owns the engine between frames; leave the context free for it.
    releaseGL();
  });
  // A frame that couldn't be drawn comes back as an empty RenderedFrame.
  return frame ? std::move(*frame) : RenderedFrame{};
}

// Drops stored samples whose point is gone. A point that keeps its id keeps its old colour until
// the next sampled frame, even if it moved.
void DisplayEngine::setSamplePoints(std::vector<ScreenSamplePoint> points) {
  {
    std::lock_guard hold(lock_);
    samplePoints_ = std::move(points);
    std::erase_if(samples_, [&](const ScreenSample& sample) {
      return std::none_of(samplePoints_.begin(), samplePoints_.end(),
                          [&](const ScreenSamplePoint& point) { return point.id == sample.id; });
    });
  }
  // A weak reference, so the queued task doesn't keep the engine alive and does nothing once it is
  // gone.
  std::weak_ptr<DisplayEngine> weak = weak_from_this();
  renderQueue_->async([weak] {
    if (auto engine = weak.lock()) engine->rearmTimer();
  });
}

std::optional<Bitmap> DisplayEngine::previewBitmap(const std::string& outputID) {
  std::lock_guard hold(lock_);
  auto found = previews_.find(outputID);
  if (found == previews_.end()) return std::nullopt;
  return found->second;
}

// Copies the picture under the lock and encodes it outside, so a slow encode doesn't hold up
// recordFrame().
std::optional<std::vector<uint8_t>> DisplayEngine::previewJPEG(const std::string& outputID) {
  Bitmap bitmap;
  uint64_t generation;
  {
    std::lock_guard hold(lock_);
    if (auto cached = previewJPEGs_.find(outputID); cached != previewJPEGs_.end()) return cached->second;
    auto found = previews_.find(outputID);
    if (found == previews_.end()) return std::nullopt;
    bitmap = found->second;
    // If this is 5 and a new preview makes it 6 during the encode, the JPEG still goes to the
    // caller but is not cached.
    generation = previewGenerations_[outputID];
  }
  auto jpeg = bitmap.encodedImage("public.jpeg", 0.7);
  // A failed encode isn't remembered, so the next call tries again.
  if (!jpeg) return std::nullopt;
  std::lock_guard hold(lock_);
  // A newer preview recorded while this one was encoded must not be cached under the older JPEG.
  if (previewGenerations_[outputID] == generation) previewJPEGs_[outputID] = *jpeg;
  return jpeg;
}

}  // namespace tarvel
