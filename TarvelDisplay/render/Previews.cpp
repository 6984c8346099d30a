/*
 * Makes small pictures of output frames by scaling with a Lanczos kernel in two passes, first
 * across into a scratch texture and then down into the preview. A preview is either drawn at once
 * or, if it costs more than a share of work, queued by beginPreview, copied by holdFrames once the
 * frame is done and drawn in steps by advance over later calls. Recorded texture ids and versions
 * tell when a preview is still right, can be copied from another output or needs only its changed
 * areas redrawn. All maps are keyed by output key, and GL calls need the context current.
 */
#include "render/Previews.hpp"

#include <epoxy/gl.h>

#include <algorithm>
#include <cmath>
#include <numbers>

#include "runtime/Log.hpp"

namespace tarvel {

// GL objects can be deleted only with their context current, so otherwise the deletes are skipped.
Previews::~Previews() {
  if (!gpu_.isCurrent()) return;
  if (lanczosVertexArray_) glDeleteVertexArrays(1, &lanczosVertexArray_);
  if (lanczosProgram_) glDeleteProgram(lanczosProgram_);
  for (const auto& [build, table] : lanczosTables_)
    if (table.program) glDeleteProgram(table.program);
}

// One factor for both sides keeps the proportions, and the 1.0 prevents enlarging. A 1366x768
// frame within 320x180 gives a factor of about 0.2343, so 320 by 179.9, rounded to 320x180.
// Neither side falls below 1.
std::pair<int, int> Previews::size(int frameWidth, int frameHeight, int maxWidth, int maxHeight) {
  const double fw = std::max(frameWidth, 1), fh = std::max(frameHeight, 1);
  const double k = std::min({double(maxHeight) / fh, double(maxWidth) / fw, 1.0});
  // Halves round away from zero.
  const int w = std::max(int(std::round(fw * k)), 1);
  const int h = std::max(int(std::round(fh * k)), 1);
  return {w, h};
}

// Builds the general shader once, on first use. A failure is remembered, so it is logged once and
// not tried again at each pass.
void Previews::prepare() {
  if (lanczosProgram_ || lanczosFailed_ || !gpu_.isCurrent()) return;
  try {
    lanczosProgram_ = gpu_.linkProgram({{GL_VERTEX_SHADER, embeddedShader("lanczos_vertex")},
                                        {GL_FRAGMENT_SHADER, embeddedShader("lanczos_fragment")}});
  } catch (const GPU::Failure& failure) {
    lanczosFailed_ = true;
    Logger::render().fault(std::string("The preview shader didn’t build: ") + failure.text());
    return;
  }
  lanczosParams_ = glGetUniformLocation(lanczosProgram_, "u_lanczos");
  glCreateVertexArrays(1, &lanczosVertexArray_);
}

// Scales along one axis: across changes the width, otherwise the height. With a rectangle only
// that part of the target is drawn, which the bands and the changed areas rely on. False means
// that nothing was drawn.
bool Previews::lanczosPass(const GPUTexture& source, GPUTexture& target, bool across, std::optional<PixelRect> within) {
  prepare();
  if (!lanczosProgram_) return false;
  const int from = across ? source.width() : source.height(), to = across ? target.width() : target.height();
  // A whole shrink factor (2 or more; a frame the preview's size is not shrunk) puts every target
  // pixel at the same phase: one set of weights, worked out here as the shader would (the same taps,
  // normalised).
  constexpr int kMostTaps = 128;
  std::vector<float> weights;
  if (to > 0 && from >= 2 * int64_t(to) && from % to == 0) {
    // From 1920 to 320 the ratio is 6, the centre 2.5 and the reach 18, so the taps run from -15
    // to 20, which is 36. A ratio of 21 needs 127 taps and still fits; 22 needs 132 and goes to
    // the general shader.
    const double ratio = from / to, center = 0.5 * ratio - 0.5, support = 3 * ratio;
    const double first = std::ceil(center - support), last = std::floor(center + support);
    if (last - first + 1 <= kMostTaps) {
      std::vector<double> kernel;
      double sum = 0;
      for (double i = first; i <= last; ++i) {
        const double px = (i - center) * std::numbers::pi / ratio;
        // The formula divides by px squared, so the middle tap takes its limit, 1; from three
        // lobes outward the kernel is zero.
        const double w = std::abs(px) < 1e-4                    ? 1
                         : std::abs(px) >= 3 * std::numbers::pi ? 0
                                                                : 3 * std::sin(px) * std::sin(px / 3) / (px * px);
        kernel.push_back(w);
        sum += w;
      }
      // Symmetric about the middle tap (the shader adds the two texels of each pair first).
      if (sum != 0)
        for (size_t t = 0; t < kernel.size(); ++t)
          weights.push_back(float((kernel[t] + kernel[kernel.size() - 1 - t]) / 2 / sum));
    }
  }
  // The table builds, made when first needed; one that fails to build leaves the general one.
  const LanczosTable* table = nullptr;
  if (!weights.empty()) {
    // One build per direction and tap count, because both are compiled in. The weights themselves
    // are uniforms and are set again at each pass.
    auto& made = lanczosTables_[{across, int(weights.size())}];
    if (!made.program && !made.failed) {
      try {
        const std::string defines = "#define LANCZOS_TABLE 1\n#define LANCZOS_ACROSS " +
                                    std::to_string(across ? 1 : 0) + "\n#define LANCZOS_TAPS " +
                                    std::to_string(weights.size()) + "\n";
        made.program =
            gpu_.linkProgram({{GL_VERTEX_SHADER, embeddedShader("lanczos_vertex")},
                              {GL_FRAGMENT_SHADER, shaderWithDefines(embeddedShader("lanczos_fragment"), defines)}});
        made.params = glGetUniformLocation(made.program, "u_lanczos");
        made.weights = glGetUniformLocation(made.program, "u_weights");
      } catch (const GPU::Failure& failure) {
        made.failed = true;
        Logger::render().fault(std::string("The preview shader didn’t build: ") + failure.text());
      }
    }
    if (made.program) table = &made;
  }
  if (!gpu_.beginPass(target)) return false;
  // Parameter locations belong to a program, so from here on the program and its locations must be
  // picked together.
  const unsigned program = table ? table->program : lanczosProgram_;
  glUseProgram(program);
  // The pass replaces what the target holds, so blending left on by earlier drawing has to be off.
  glDisable(GL_BLEND);
  if (within) {
    // Texture targets count rows from the top, as scissors do here.
    glEnable(GL_SCISSOR_TEST);
    glScissor(within->x, within->y, within->width, within->height);
  } else {
    // Scissor state outlives a pass; one left from a band would cut a whole draw.
    glDisable(GL_SCISSOR_TEST);
  }
  glBindVertexArray(lanczosVertexArray_);
  gpu_.bindTexture(0, source);
  glProgramUniform4f(program, table ? table->params : lanczosParams_, float(from), float(to), across ? 0.0f : 1.0f, 0);
  if (table) glProgramUniform1fv(program, table->weights, GLsizei(weights.size()), weights.data());
  // The vertex array has no attributes set up, so the vertex shader itself has to place the three
  // corners.
  glDrawArrays(GL_TRIANGLES, 0, 3);
  return true;
}

// Makes sure of both textures for a key. The scratch has the preview's width but the frame's
// height, as the across pass comes first. asIs and draw use the map entries without a check, so
// this must have succeeded before them.
bool Previews::targets(const GPUTexture& frame, const std::string& key, int width, int height) {
  return keptTarget(gpu_, previews_, key, width, height) && keptTarget(gpu_, scratch_, key, width, frame.height());
}

GPUTextureRef Previews::asIs(const GPUTexture& frame, const std::string& key) {
  GPUTextureRef preview = previews_[key];
  // A frame with the same contents has the same preview.
  auto& known = sources_[key];
  // The preview's own version is compared as well, so one that was remade or drawn into since is
  // not taken for finished.
  if (known.frameID == frame.id() && known.frameVersion == frame.version() && known.version == preview->version())
    return preview;
  // Outputs that show the same frame share its preview.
  for (const auto& [other, source] : sources_) {
    auto made = previews_.find(other);
    if (other == key || made == previews_.end() || source.frameID != frame.id() ||
        source.frameVersion != frame.version() || made->second->version() != source.version ||
        !gpu_.copyTexture(*made->second, *preview))
      continue;
    // No scratch version is recorded, because this key's scratch does not hold the across pass of
    // this frame; fromAnother therefore passes over this entry.
    known = {frame.id(), frame.version(), preview->version(), std::nullopt};
    return preview;
  }
  return nullptr;
}

// Tries to redraw only what changed, and runs both full passes if that fails. The full passes
// overwrite whatever a half-done attempt left behind.
GPUTextureRef Previews::draw(const GPUTexture& frame, const std::string& key) {
  GPUTextureRef preview = previews_[key];
  GPUTexture& scratch = *scratch_[key];
  if (!fromAnother(frame, scratch, *preview) &&
      (!lanczosPass(frame, scratch, true) || !lanczosPass(scratch, *preview, false)))
    return nullptr;
  // With the scratch version recorded, fromAnother can later start from this scratch and preview
  // together.
  sources_[key] = {frame.id(), frame.version(), preview->version(), scratch.version()};
  return preview;
}

// Draws at once, whatever it costs. Work under way for this key is dropped first, both its own and
// its place as a sharer, or an older picture could later replace this one.
GPUTextureRef Previews::preview(const GPUTexture& frame, const std::string& key, int maxWidth, int maxHeight) {
  // What is drawn now is newer than any preview of this output under way.
  std::erase_if(pending_, [&](const Pending& pending) { return pending.key == key; });
  for (Pending& pending : pending_)
    std::erase_if(pending.sharers, [&](const auto& sharer) { return sharer.second == key; });
  const auto [w, h] = size(frame.width(), frame.height(), maxWidth, maxHeight);
  if (!targets(frame, key, w, h)) return nullptr;
  if (GPUTextureRef preview = asIs(frame, key)) return preview;
  return draw(frame, key);
}

namespace {

// About how many texels one target pixel of a scaling pass reads: the kernel's reach, widened by the
// shrink factor.
int64_t lanczosTaps(int from, int to) {
  // From 1920 to 320 the factor is 6, giving 2 * 18 + 1 = 37. Without shrinking the factor stays
  // at 1, giving 7.
  return 2 * int64_t(std::ceil(3 * std::max(double(from) / std::max(to, 1), 1.0))) + 1;
}

}  // namespace

// Returns the preview when it is ready now. Null covers the rest: no frame, a preview of this key
// still under way, one just queued or joined, or a failure; queued ones come out of advance.
GPUTextureRef Previews::beginPreview(const GPUTextureRef& frameRef, std::string_view outputID, const std::string& key,
                                     int maxWidth, int maxHeight, bool mayHold) {
  if (!frameRef) return nullptr;
  const GPUTexture& frame = *frameRef;
  const auto [w, h] = size(frame.width(), frame.height(), maxWidth, maxHeight);
  for (Pending& pending : pending_) {
    const bool busy = pending.key == key || std::any_of(pending.sharers.begin(), pending.sharers.end(),
                                                        [&](const auto& sharer) { return sharer.second == key; });
    // The preview under way is finished first; restarting it with each new frame could keep it
    // from ever ending.
    if (busy) return nullptr;
  }
  for (Pending& pending : pending_) {
    // The same picture at the same size is already queued, so this output joins it and gets a copy
    // at the end.
    if (pending.frameID != frame.id() || pending.frameVersion != frame.version() || pending.width != w ||
        pending.height != h)
      continue;
    pending.sharers.emplace_back(std::string(outputID), key);
    return nullptr;
  }
  if (!targets(frame, key, w, h)) return nullptr;
  if (GPUTextureRef preview = asIs(frame, key)) return preview;
  // Within a share the preview is drawn now; beyond it, from a copy made after the frame (see
  // Compositor::beginPreview). A 1280x720 frame's preview fits in a share; a 1920x1080 frame's takes two.
  const int64_t work =
      int64_t(w) * frame.height() * lanczosTaps(frame.width(), w) + int64_t(w) * h * lanczosTaps(frame.height(), h);
  // For a 320x180 preview, a 1280x720 frame costs 320 * 720 * 25 + 320 * 180 * 25 = 7,200,000
  // reads, and a 1920x1080 frame 320 * 1080 * 37 + 320 * 180 * 37 = 14,918,400.
  if (work <= share_) return draw(frame, key);
  // Without leave to hold, a frame is queued only if a matching held texture exists already;
  // otherwise it is drawn now, so that no new one has to be made.
  if (!mayHold) {
    auto held = held_.find(key);
    if (held == held_.end() || !held->second || held->second->width() != frame.width() ||
        held->second->height() != frame.height() || held->second->format() != frame.format())
      return draw(frame, key);
  }
  // Id and version are noted now, so holdFrames can tell whether the frame was drawn into in
  // between.
  pending_.push_back({std::string(outputID), key, {}, frameRef, nullptr, frame.id(), frame.version(), w, h, 0});
  return nullptr;
}

// Copies the frames queued since the last call, so that the steps in advance read a picture that
// later frames don't change. It has to run before advance can take up those entries.
void Previews::holdFrames() {
  std::erase_if(pending_, [&](Pending& pending) {
    // The frame reference is given up on the first visit, so entries already copied are left
    // alone.
    if (!pending.frame) return false;
    const GPUTextureRef frame = std::move(pending.frame);
    // The texture no longer holds the picture that was asked for, so the entry is dropped together
    // with its sharers.
    if (frame->id() != pending.frameID || frame->version() != pending.frameVersion) return true;
    GPUTextureRef& held = held_[pending.key];
    if (!held || held->width() != frame->width() || held->height() != frame->height() ||
        held->format() != frame->format())
      held = gpu_.makeTexture(frame->width(), frame->height(), frame->format());
    if (!held || !gpu_.copyTexture(*frame, *held)) {
      held_.erase(pending.key);
      return true;
    }
    pending.held = held;
    return false;
  });
}

// Spends up to one share on the queue in order and returns the previews finished by it, with the
// ids of their outputs. A preview may take several calls; rowsDone remembers how far its across
// pass has come.
std::vector<std::pair<std::string, GPUTextureRef>> Previews::advance() {
  std::vector<std::pair<std::string, GPUTextureRef>> done;
  int64_t left = share_;
  bool drew = false;  // the first step of a frame is drawn whatever it costs, so that every preview ends
  // Previews begun in this frame have no copy yet.
  while (!pending_.empty() && pending_.front().held) {
    Pending& pending = pending_.front();
    const GPUTexture& held = *pending.held;
    auto scratch = scratch_.find(pending.key);
    auto preview = previews_.find(pending.key);
    // The textures may have been remade at another size or pruned since the preview was queued;
    // the rows done so far would then be worthless.
    if (scratch == scratch_.end() || preview == previews_.end() || scratch->second->width() != pending.width ||
        scratch->second->height() != held.height() || preview->second->width() != pending.width ||
        preview->second->height() != pending.height) {
      pending_.erase(pending_.begin());
      continue;
    }
    // The across pass in bands of whole rows, as many as the share allows.
    const int64_t perRow = int64_t(pending.width) * lanczosTaps(held.width(), pending.width);
    while (pending.rowsDone < held.height()) {
      int64_t rows = held.height() - pending.rowsDone;
      // For a 1920 wide frame and a 320 wide preview a row costs 320 * 37 = 11,840, so with
      // 1,000,000 left 84 rows fit. The first step takes at least one row even when the share is
      // smaller than that.
      if (rows * perRow > left) rows = drew ? left / perRow : std::max<int64_t>(left / perRow, 1);
      if (rows <= 0) break;
      if (!lanczosPass(held, *scratch->second, true, PixelRect{0, pending.rowsDone, pending.width, int(rows)})) break;
      pending.rowsDone += int(rows);
      left -= rows * perRow;
      drew = true;
    }
    if (pending.rowsDone < held.height()) {
      // A pass that could not be drawn leaves the preview; otherwise the share is spent.
      if (!drew) pending_.erase(pending_.begin());
      break;
    }
    const int64_t down = int64_t(pending.width) * pending.height * lanczosTaps(held.height(), pending.height);
    // The down pass is not split. If it does not fit in what is left it waits for the next call,
    // where it comes first and is drawn at any cost.
    if (drew && down > left) break;
    // Moved out before the erase, because pending refers to an element of the queue. The scratch
    // and preview iterators point into maps and stay valid.
    Pending finished = std::move(pending);
    pending_.erase(pending_.begin());
    left -= down;
    drew = true;
    if (!lanczosPass(*scratch->second, *preview->second, false)) continue;
    const GPUTextureRef& made = preview->second;
    // Recorded without a scratch version, so fromAnother does not use previews that were drawn in
    // bands.
    sources_[finished.key] = {finished.frameID, finished.frameVersion, made->version(), std::nullopt};
    done.emplace_back(finished.id, made);
    for (const auto& [id, key] : finished.sharers) {
      // Sharers get a copy in a texture of their own. Their keys differ from the finished one, as
      // beginPreview turns away a key that is already under way, so this never erases the source
      // of the copies.
      GPUTextureRef theirs = keptTarget(gpu_, previews_, key, made->width(), made->height());
      if (!theirs || !gpu_.copyTexture(*made, *theirs)) {
        previews_.erase(key);
        continue;
      }
      sources_[key] = {finished.frameID, finished.frameVersion, theirs->version(), std::nullopt};
      done.emplace_back(id, theirs);
    }
  }
  return done;
}

// Builds a preview from that of a nearly equal picture: copies its scratch and preview, then
// redraws only the target pixels whose kernel reaches a changed area. Returns false when there is
// no listed difference, no usable preview or a step fails, and the caller then draws in full.
bool Previews::fromAnother(const GPUTexture& frame, GPUTexture& scratch, GPUTexture& preview) {
  auto difference = std::find_if(differences_.begin(), differences_.end(), [&](const Difference& d) {
    return d.id == frame.id() && d.version == frame.version();
  });
  if (difference == differences_.end()) return false;
  // A preview of the picture it differs from, drawn whole from it in this frame.
  const GPUTexture* theirScratch = nullptr;
  const GPUTexture* theirPreview = nullptr;
  for (const auto& [other, source] : sources_) {
    auto made = previews_.find(other);
    auto across = scratch_.find(other);
    // Both recorded versions must still match, for the preview and the scratch are each reused. An
    // entry recorded without a scratch version cannot match.
    if (made == previews_.end() || across == scratch_.end() || source.frameID != difference->fromID ||
        source.frameVersion != difference->fromVersion || made->second->version() != source.version ||
        across->second->version() != source.scratchVersion)
      continue;
    theirScratch = across->second.get();
    theirPreview = made->second.get();
    break;
  }
  if (!theirScratch || !gpu_.copyTexture(*theirScratch, scratch) || !gpu_.copyTexture(*theirPreview, preview))
    return false;
  // The target pixels whose taps reach source pixels first...last along an axis (a pixel more on
  // each side for the rounding of the shader's centre).
  auto reached = [](int first, int last, int from, int to) {
    // From 1920 to 320, source pixels 600 to 659 have a ratio of 6 and a reach of 18; low becomes
    // 95 and high 114, so the range is [95, 115).
    const double ratio = double(from) / std::max(to, 1), support = 3 * std::max(ratio, 1.0);
    const int low = int(std::floor((first + 0.5 - support) / ratio - 0.5)) - 1;
    const int high = int(std::ceil((last + 0.5 + support) / ratio - 0.5)) + 1;
    return std::pair{std::clamp(low, 0, to), std::clamp(high + 1, 0, to)};  // [low, high)
  };
  std::vector<PixelRect> down;
  for (const PixelRect& area : difference->areas) {
    const auto [left, right] = reached(area.x, area.x + area.width - 1, frame.width(), preview.width());
    const auto [top, bottom] = reached(area.y, area.y + area.height - 1, frame.height(), preview.height());
    if (right <= left || bottom <= top) continue;
    // The across pass does not mix rows, so in the scratch only the changed source rows need
    // redrawing, over the widened columns.
    if (!lanczosPass(frame, scratch, true, PixelRect{left, area.y, right - left, area.height})) return false;
    down.push_back(PixelRect{left, top, right - left, bottom - top});
  }
  // Runs after all across passes, because a target row may read scratch rows from more than one
  // area.
  for (const PixelRect& rect : down)
    if (!lanczosPass(scratch, preview, false, rect)) return false;
  return true;
}

// Counts the held copies and the scratch textures, but not the previews themselves.
int64_t Previews::scratchBytes() const {
  int64_t bytes = 0;
  for (const auto* textures : {&held_, &scratch_})
    for (const auto& [key, texture] : *textures)
      if (texture) bytes += RenderLimits::textureBytes(texture->width(), texture->height());
  return bytes;
}

// Drops the held copies that no queued preview needs and returns the bytes they took. A later
// preview over a share has to make its copy's texture anew.
int64_t Previews::releaseIdleHeld() {
  int64_t bytes = 0;
  for (auto it = held_.begin(); it != held_.end();) {
    if (holds(it->first)) {
      ++it;
      continue;
    }
    if (it->second) bytes += RenderLimits::textureBytes(it->second->width(), it->second->height());
    it = held_.erase(it);
  }
  return bytes;
}

// Counts an entry from the moment it is queued, even before its copy is made. Sharers don't count,
// since the copy is kept under the key of the first output.
bool Previews::holds(const std::string& key) const {
  return std::any_of(pending_.begin(), pending_.end(), [&](const Pending& pending) { return pending.key == key; });
}

// Forgets outputs that are not in the set. A queued preview whose own output is gone goes with its
// sharers, while one that stays loses only the sharers that are gone.
void Previews::prune(const std::set<std::string>& outputs) {
  auto inOutputs = [&](const std::string& key) { return outputs.count(key) > 0; };
  auto keep = [&](auto& map) {
    for (auto it = map.begin(); it != map.end();) it = inOutputs(it->first) ? std::next(it) : map.erase(it);
  };
  keep(previews_);
  keep(scratch_);
  keep(sources_);
  keep(held_);
  std::erase_if(pending_, [&](const Pending& pending) { return !inOutputs(pending.key); });
  for (Pending& pending : pending_)
    std::erase_if(pending.sharers, [&](const auto& sharer) { return !inOutputs(sharer.second); });
}

}  // namespace tarvel
