// Output previews: each output's frame scaled down by a separable Lanczos-3 pass, with the textures
// each output keeps for it (the preview and its across pass), the scaling programs, the previews
// under way over several frames and the copies of the frames they are drawn from.
//
// A preview is drawn at once (preview()), or, on the engine's running frames, begun in a frame and
// drawn over the next ones within a share of work per frame (beginPreview, holdPreviewFrames,
// advancePreviews). Outputs that show the same frame share one preview, and a frame that differs
// from another of this frame only in some areas (a clean feed and its canvas, see noteDifference)
// has its preview copied from that one's and drawn again only where the areas reach.
//
// Thread rules: no lock and no thread of its own. The compositor owns it; only the engine's render
// queue calls it, with the GPU's context current.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "render/GPU.hpp"
#include "render/RenderLimits.hpp"
#include "render/Targets.hpp"

namespace tarvel {

class Previews {
 public:
  explicit Previews(GPU& gpu) : gpu_(gpu) {}
  // Deletes the programs with the context current (with the context elsewhere they go with it).
  ~Previews();
  Previews(const Previews&) = delete;
  Previews& operator=(const Previews&) = delete;

  // See Compositor::preview, beginPreview, holdPreviewFrames and advancePreviews; keys are idKey(id).
  GPUTextureRef preview(const GPUTexture& frame, const std::string& key, int maxWidth, int maxHeight);
  // `mayHold`: whether a new copy of the frame may be made to draw from; when not, and the output
  // has no copy of that size, a preview beyond the share is drawn at once.
  GPUTextureRef beginPreview(const GPUTextureRef& frame, std::string_view outputID, const std::string& key,
                             int maxWidth, int maxHeight, bool mayHold = true);
  void holdFrames();
  std::vector<std::pair<std::string, GPUTextureRef>> advance();
  void setShare(int64_t texels) { share_ = std::max<int64_t>(texels, 1); }
  // Builds the general program now (context current), so no frame waits for its compile.
  void prepare();
  // The preview size of a frame: the same aspect, at most max, never larger, each side at least 1.
  static std::pair<int, int> size(int frameWidth, int frameHeight, int maxWidth, int maxHeight);

  // A new frame's canvases are about to be drawn: the differences of the last one go.
  void beginFrame() { differences_.clear(); }
  // Picture `id` (at `version`) equals picture `fromID` (at `fromVersion`) but in `areas`.
  void noteDifference(uint64_t fromID, uint64_t fromVersion, uint64_t id, uint64_t version,
                      std::vector<PixelRect> areas) {
    differences_.push_back({fromID, fromVersion, id, version, std::move(areas)});
  }

  // Forgets the previews of outputs whose keys are not in `outputs`.
  void prune(const std::set<std::string>& outputs);

  const std::map<std::string, GPUTextureRef>& textures() const { return previews_; }
  // The bytes of the frame copies and across-pass scratch kept (by RenderLimits::textureBytes).
  int64_t scratchBytes() const;
  // Lets go of the frame copies of outputs with no preview under way; answers the bytes let go.
  int64_t releaseIdleHeld();
  // Whether the output's preview is under way and draws from a copy of its own.
  bool holds(const std::string& key) const;

 private:
  // One direction of the scaling into all of `target`, or only into `within`.
  bool lanczosPass(const GPUTexture& source, GPUTexture& target, bool across,
                   std::optional<PixelRect> within = std::nullopt);
  // The preview's textures of an output (the preview and its across pass's scratch), made or made
  // again at the sizes for the frame; false when one cannot be made.
  bool targets(const GPUTexture& frame, const std::string& key, int width, int height);
  // The output's preview when it needs no drawing: the frame is unchanged since the output's last
  // preview, or another output's preview of the same frame is copied; null otherwise.
  GPUTextureRef asIs(const GPUTexture& frame, const std::string& key);
  // Draws the whole preview of a frame into the output's textures in this frame's GL work.
  GPUTextureRef draw(const GPUTexture& frame, const std::string& key);
  // The preview of a frame that differs from one whose preview was drawn whole in this frame only in
  // some areas: that preview and its across pass copied, and only what the areas reach drawn again.
  bool fromAnother(const GPUTexture& frame, GPUTexture& scratch, GPUTexture& preview);

  GPU& gpu_;
  std::map<std::string, GPUTextureRef> previews_;
  std::map<std::string, GPUTextureRef> scratch_;  // the across pass of each preview
  // Each preview's frame (texture id and version) and the preview's version when it was drawn; and
  // the scratch's version after the across pass of that frame, when it was drawn whole from it.
  struct Source {
    uint64_t frameID = 0;
    uint64_t frameVersion = 0;
    uint64_t version = 0;
    std::optional<uint64_t> scratchVersion;
  };
  std::map<std::string, Source> sources_;
  // Previews under way (beginPreview), oldest first: the output drawing it and those sharing it (as
  // named and by key), the frame until its picture is copied aside, the copy, that frame's id and
  // version, the preview's size and the rows of the across pass drawn so far.
  struct Pending {
    std::string id;
    std::string key;
    std::vector<std::pair<std::string, std::string>> sharers;
    GPUTextureRef frame;
    GPUTextureRef held;
    uint64_t frameID = 0;
    uint64_t frameVersion = 0;
    int width = 0;
    int height = 0;
    int rowsDone = 0;
  };
  std::vector<Pending> pending_;
  // The copy each output's previews under way draw from, kept for its next one.
  std::map<std::string, GPUTextureRef> held_;
  int64_t share_ = RenderLimits::kPreviewShare;
  // Pictures of this frame that equal another but for some areas (a clean feed and its canvas).
  struct Difference {
    uint64_t fromID = 0;
    uint64_t fromVersion = 0;
    uint64_t id = 0;
    uint64_t version = 0;
    std::vector<PixelRect> areas;
  };
  std::vector<Difference> differences_;
  unsigned lanczosProgram_ = 0;
  int lanczosParams_ = -1;
  // The builds for whole shrink factors, weights in a table: by direction (across) and tap count.
  struct LanczosTable {
    unsigned program = 0;
    int params = -1;
    int weights = -1;
    bool failed = false;
  };
  std::map<std::pair<bool, int>, LanczosTable> lanczosTables_;
  unsigned lanczosVertexArray_ = 0;
  bool lanczosFailed_ = false;
};

}  // namespace tarvel
