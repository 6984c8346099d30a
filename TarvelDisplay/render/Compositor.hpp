// The compositor: turns both senders' resolved layers into pictures on the GPU once per rendered
// frame. It keeps its textures from frame to frame: a pool per canvas, a pool per clean-feed
// variant of a canvas ("canvas>output"), a pool wrapping each output's frame for its video fill,
// and each output's frame. Crossfades keep their scratch and looks in each pool (Crossfades.hpp);
// previews are drawn by the compositor's Previews (Previews.hpp).
//
// A frame, as the engine drives it (GL context current, between MediaLibrary begin/end):
//   Compositor::Context context{...};
//   compositor.drawCanvases(entries, context);              // every canvas, in drawing order
//   Compositor::FrameVariants variants;                    // shared by the frame's outputs
//   auto frame = compositor.drawOutput(output, entries, context, variants);  // per output
//   compositor.preview(*frame, output.id);                 // per wanted preview
//   gpu.finishFrame();                                     // one fence and wait
// and compositor.prune(...) after every layout change.
//
// Every texture has at least 1×1 pixel; a size above GPU::maxTextureSize() cannot be made, and a
// texture, pool or pass that cannot be made skips its drawing for that frame: nothing here throws,
// reports or logs (except a preview shader that fails to build, once).
//
// Thread rules: no lock and no thread of its own. Only the engine's render queue calls it, one frame
// at a time, with the GPU's context current; pruning runs there between frames.
#pragma once

#include <algorithm>
#include <array>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "model/ScreenLayout.hpp"
#include "model/ScreenLook.hpp"
#include "render/Crossfades.hpp"
#include "render/GPU.hpp"
#include "render/LayerItem.hpp"
#include "render/LayerMedia.hpp"
#include "render/OutputFrames.hpp"
#include "render/Previews.hpp"
#include "render/RenderLimits.hpp"
#include "render/SourceMix.hpp"

namespace tarvel {

class Compositor {
 public:
  // The textures of one drawing target. Scratch textures have the pool's size, are made when first
  // needed and live as long as the pool.
  struct Pool {
    int width = 1;
    int height = 1;
    GPUTextureRef main;
    std::vector<GPUTextureRef> blur;  // the scratch pair of blurred items: the pool's width, a band of rows
    GPUTextureRef group;              // scratch of group draws

    // What the main texture shows: the key of its last drawing and the texture's version right
    // after it. While both hold, the picture is kept instead of drawn again.
    std::string drawnKey;
    uint64_t drawnVersion = 0;
    // The crossfade drawn on the main texture, and what it keeps for the next one.
    Crossfade crossfade;
    // When the main texture's last drawing was one look's items on the cleared background: each
    // item's key (appendKey) and scissor, the background and the main texture's version after them.
    // A variant of the canvas (a clean feed) that leaves some of them out starts from that picture.
    // Keys, not items: an item would hold its texture, which a video source then could not reuse.
    std::vector<std::pair<std::string, PixelRect>> drawnItems;
    Float4 drawnBackground{};  // of the last drawing
    uint64_t drawnItemsVersion = 0;
    // Each entry of the last drawing, by sender list: its weight and its items' keys and scissors.
    // A variant that draws the same entries with some items left out differs from the main texture
    // (while at drawnVersion) only in those items' areas; its previews are drawn again only there.
    struct DrawnEntry {
      double weight = 0;
      std::vector<std::pair<std::string, PixelRect>> items;
    };
    std::vector<std::vector<DrawnEntry>> drawnEntries;
    // The items laid normally over an opaque full-target texture (a playing video under still
    // layers), drawn once on transparent into `over` when they hold still for a second frame, and
    // then laid in the texture's own pass (GPU::drawLayerUnder) instead of a pass each.
    GPUTextureRef over;
    std::string overKey;  // what `over` holds
    uint64_t overVersion = 0;
    std::string lastOverKey;  // the items over the opaque texture in the last such drawing

    // A pool whose main texture is width × height (each at least 1), or nothing.
    static std::shared_ptr<Pool> make(GPU& gpu, int64_t width, int64_t height);
    // A pool drawing into an existing texture (an output's frame).
    static std::shared_ptr<Pool> wrapping(GPUTextureRef main);
    // The two blur scratch textures, the pool's width and at least `rows` high (made again only
    // for more rows); nothing when one cannot be made.
    std::optional<std::array<GPUTexture*, 2>> blurTextures(Compositor& compositor, int rows);
    // The bytes of the pool's scratch (all but its main texture), by RenderLimits::textureBytes.
    int64_t scratchBytes() const;
    // Lets go of its scratch: it is made again when next needed. Answers the bytes let go.
    int64_t releaseScratch();
  };
  using PoolRef = std::shared_ptr<Pool>;

  // One quad to draw.
  struct Item {
    QuadVertices vertices{};   // top left, top right, bottom left, bottom right; target pixels
    LayerUniforms uniforms{};  // the layer_fragment block
    GPUTextureRef texture;     // null: the GPU's blank texture
    ScreenLayer::Blend blend = ScreenLayer::Blend::normal;
    PixelRect scissor;  // the only pixels the draw may touch
    double blur = 0;    // radius in pixels; 0.5 or more draws through the blur passes
  };
  // Whether two items draw the same pixels (the same texture object, every field equal).
  static bool sameItem(const Item& a, const Item& b);

  // The caps of kept looks and of scratch (see RenderLimits.hpp).
  static constexpr int64_t kDefaultKeptLookBytes = RenderLimits::kKeptLookBytes;
  static constexpr int64_t kDefaultScratchBytes = RenderLimits::kScratchBytes;

  // One step of drawing onto a target: items straight onto it, or a group drawn into a cleared
  // scratch texture and laid onto the target at an opacity.
  struct Draw {
    enum class Kind { items, group };
    Kind kind = Kind::items;
    std::vector<Item> items;
    double opacity = 1;  // group only

    static Draw ofItems(std::vector<Item> items) { return {Kind::items, std::move(items), 1}; }
    static Draw ofGroup(std::vector<Item> items, double opacity) { return {Kind::group, std::move(items), opacity}; }
  };

  // The video-fill state of one fill entry of an output in this frame.
  struct Look {
    bool fills = false;           // the entry's backed layer has an opacity above 0
    bool showing = false;         // a backed layer's item could be made (its video has a picture)
    std::optional<Item> backing;  // an opaque black quad over the whole output
    std::vector<Item> items;      // the fill layers' items, in order
    double shown = 1;             // the fill's strength
  };

  // An output's video fill for one frame: one draw list per merged fill entry, their weights, and
  // whether it covers the output at full strength (then the output needs no variants).
  struct FillPlan {
    std::vector<std::vector<Draw>> draws;
    std::vector<double> weights;
    bool covers = false;
  };

  // What drawing a layer reads in one frame.
  struct Context {
    double time = 0;  // the frame time, seconds since 1970
    std::optional<ScreenTempo> tempo;
    const ScreenLayout* layout = nullptr;
    LayerMedia* media = nullptr;
    const LiveFacts* facts = nullptr;
    // The main texture of each canvas drawn so far in this frame, keyed by idKey(canvas id).
    std::map<std::string, GPUTextureRef> drawn;

    GPUTextureRef drawnTexture(std::string_view canvasID) const;
  };

  // Variants drawn so far in a frame, shared by later outputs that need an equal one; and output
  // frames drawn from their slices alone, shared by later outputs (with `shareCanvas`) whose slices
  // of the same pictures at the same size would draw the same frame.
  struct FrameVariants {
    struct Variant {
      std::string canvasID;
      EntryLists lists;
      GPUTextureRef texture;
    };
    std::vector<Variant> drawn;
    struct SlicedFrame {
      std::string drawnFrom;  // sliceSources() and the frame's size
      GPUTextureRef texture;
    };
    std::vector<SlicedFrame> frames;
  };

  explicit Compositor(GPU& gpu);
  ~Compositor();
  Compositor(const Compositor&) = delete;
  Compositor& operator=(const Compositor&) = delete;

  GPU& gpu() const { return gpu_; }

  // --- A frame's canvases.
  // Draws every canvas of the layout in drawing order and records each in context.drawn.
  void drawCanvases(const SourceEntries& entries, Context& context);
  // The entry lists a canvas shows: lights (only on a backdrop canvas) then content, each when the
  // sender has entries.
  static std::vector<const std::vector<ResolvedEntry>*> canvasLists(const ScreenCanvas& canvas,
                                                                    const SourceEntries& entries);
  // Ids of the canvases that the canvas's layers show, distinct, first seen first.
  static std::vector<std::string> canvasesUsed(std::string_view canvasID,
                                               const std::vector<const std::vector<ResolvedEntry>*>& lists);
  // Canvas ids in drawing order: each after the canvases it shows; in a cycle the canvas reached
  // first is drawn last. `used` maps a canvas id to its canvasesUsed list.
  static std::vector<std::string> drawOrder(const std::vector<std::string>& canvasIDs,
                                            const std::map<std::string, std::vector<std::string>>& used);
  // Clears the pool's main texture to the canvas background (laid over opaque black) and draws the senders' entry lists
  // for the canvas over it, in order; keeps the picture instead when nothing it is drawn from changed since it was
  // drawn (the same layers, weights and texture versions). `from`: a pool of the same canvas drawn in this frame; when
  // this picture shows its items but for some left out, only the areas of those are drawn again on a copy of it.
  void drawCanvas(const std::vector<const std::vector<ResolvedEntry>*>& lists, const ScreenCanvas& canvas, Pool& pool,
                  Context& context, const Pool* from = nullptr);
  // Bytes that name everything an item's drawing reads: its fields and its texture's version.
  static void appendKey(std::string& key, const Item& item);
  // The entries narrowed to the canvas's layers, equal layer lists merged by adding their weights.
  static std::vector<ResolvedEntry> entriesForCanvas(const std::vector<ResolvedEntry>& entries,
                                                     std::string_view canvasID);
  // Draws the entries' draw lists onto the pool's main texture, crossfaded by their weights. Entries
  // at weight 0 are left out; items every entry starts with are drawn once, and those every entry
  // ends with (laid normally) once over the mix; the first entry draws on the main texture and each
  // other one on a copy of only the pixels that the entries change.
  // With `clearTo`, the main texture is cleared to that colour first, and the crossfade's base (the
  // cleared texture and the shared items) may be kept across frames: a kept base is copied instead.
  void encode(const std::vector<std::vector<Draw>>& draws, const std::vector<double>& weights, Pool& pool,
              std::optional<Float4> clearTo = std::nullopt);
  void drawDraws(std::span<const Draw> draws, GPUTexture& target, Pool& pool);
  // The same onto a target cleared to `clearTo` first. An opaque item over all of the target (see
  // coversOpaquely) hides the clear and every item before it: then it alone is drawn first, without
  // blending, and no clear is needed.
  void drawOnClear(const std::vector<Draw>& draws, GPUTexture& target, Pool& pool, Float4 clearTo);
  // Draws the opaque covering `under` and then `over` (items of normal blend), in one pass from the
  // second frame on which `over` is the same; false (nothing drawn) otherwise.
  bool drawUnderKept(const Item& under, std::span<const Item> over, GPUTexture& target, Pool& pool);
  // Whether the item, drawn normally, leaves nothing of what lies under it in a width × height
  // target: an upright quad over all of it at opacity 1, without effects or blur, of an opaque
  // texture or colour.
  static bool coversOpaquely(const Item& item, int width, int height);
  void drawItems(std::span<const Item> items, GPUTexture& target, Pool& pool);

  // --- Layer items.
  // The quad of one layer on a canvas, or nothing (see LayerItem.cpp for the rules).
  std::optional<Item> makeItem(const ResolvedLayer& layer, const ScreenCanvas& canvas, const Context& context,
                               bool applyFade);
  // Draws an item into the current pass of a target of the given size.
  void drawItem(const Item& item, int targetWidth, int targetHeight);
  // Draws an item through the pool's blur scratch pair; uses passes of its own. The blurred picture
  // is kept, and laid again while the item (but for its opacity) and its texture's version stay.
  void drawBlurred(const Item& item, GPUTexture& target, Pool& pool);
  // Pairs corner positions with texture coordinates, in the order top left, top right, bottom
  // left, bottom right.
  static QuadVertices quadVertices(const std::array<std::array<double, 2>, 4>& positions,
                                   const std::array<std::array<double, 2>, 4>& coordinates);

  // --- Output frames, clean feeds and previews.
  // The whole of one output in a frame: fill, variants, slices; its frame texture, or null. With
  // `shareCanvas`, an output whose frame would be a copy of one canvas picture (or clean-feed
  // variant) gets that picture itself, and one whose frame would equal the frame of an output drawn
  // before it in the frame gets that frame: the caller must then only read it, and be done with it
  // within the frame (a sink that keeps a frame past it needs the output's own copy).
  GPUTextureRef drawOutput(const ScreenOutput& output, const SourceEntries& entries, Context& context,
                           FrameVariants& variants, bool shareCanvas = false);
  FillPlan fillLook(const std::vector<ResolvedEntry>& fillEntries, const ScreenOutput& output, const Context& context);
  Look makeLook(const ResolvedEntry& fillEntry, const Context& context, const ScreenCanvas& feedCanvas);
  GPUTextureRef drawVariant(const ScreenCanvas& canvas, const EntryLists& lists, Context& context,
                            const std::string& key);
  // Whether the slice lays all of the canvas over all of a frame of the given size, pixel for pixel
  // (whatever its fit: the sizes agree). Canvas pictures are opaque, so such a frame is the canvas
  // picture itself.
  static bool coversOneToOne(const ScreenSlice& slice, const ScreenCanvas& canvas, int frameWidth, int frameHeight);
  // Bytes that name what the output's slices show: each slice's picture (texture and version), its
  // canvas size and its geometry.
  static std::string sliceSources(const ScreenOutput& output, const std::map<std::string, GPUTextureRef>& canvasMap,
                                  const std::vector<ScreenCanvas>& canvases);
  // The output's frame from its slices of the canvases in `canvasMap` (keyed by idKey), or null.
  GPUTextureRef drawSlices(const ScreenOutput& output, const std::map<std::string, GPUTextureRef>& canvasMap,
                           const std::vector<ScreenCanvas>& canvases);
  void drawFill(const FillPlan& plan, const ScreenOutput& output, const GPUTextureRef& frame);
  // The frame scaled to fit maxWidth × maxHeight (never larger than the frame), by a separable
  // Lanczos-3 pass; null when its texture cannot be made.
  GPUTextureRef preview(const GPUTexture& frame, std::string_view outputID, int maxWidth = 480, int maxHeight = 270) {
    return previews_.preview(frame, idKey(outputID), maxWidth, maxHeight);
  }
  // An output's preview scaled again to fit `maxWidth` (never larger than the preview), for a window
  // that draws previews that wide: a pass over the preview's pixels, not the frame's. Null when its
  // texture cannot be made.
  GPUTextureRef shownPreview(const GPUTexture& preview, std::string_view outputID, int maxWidth) {
    return shown_.preview(preview, idKey(outputID), maxWidth, preview.height());
  }
  // The same preview for a frame step that must keep its time (the engine's running frames): the
  // preview, when it is ready at once (the frame unchanged since this output's last preview, another
  // output's preview of the same frame, or a preview that fits in one frame's share, see
  // setPreviewShare); otherwise nothing, and the preview is drawn over the next frames from a copy of
  // the frame's picture (holdPreviewFrames, advancePreviews). A preview drawn at once reads the frame
  // in the frame's own work, so the driver finishes the frame's drawing first and the preview's
  // passes add to the step: at 1920x1080 that made frames that take a preview late while a video
  // played; from the copy, the passes wait for nothing. While an output's preview is under way,
  // a new one for it is not begun; an output showing the same frame as a preview under way gets that
  // preview when it is done. preview() for an output drops the one under way for it.
  GPUTextureRef beginPreview(const GPUTextureRef& frame, std::string_view outputID, int maxWidth = 480,
                             int maxHeight = 270) {
    return beginPreviewWithin(frame, outputID, maxWidth, maxHeight);
  }
  // Copies aside the pictures of the previews begun in this frame. Called once the frame's GL work is
  // done (after its fence), so that the copies wait for nothing and hold up no delivery; a picture
  // drawn over since it was begun leaves its preview.
  void holdPreviewFrames() { previews_.holdFrames(); }
  // Draws the next share of the previews under way, oldest first, in this frame's GL work (at least
  // one step of one of them); answers the outputs (as they were named to beginPreview) whose preview
  // is done, with its texture.
  std::vector<std::pair<std::string, GPUTextureRef>> advancePreviews() { return previews_.advance(); }
  // A frame's share of preview work, in texels read by the scaling passes (a 1920x1080 frame's
  // preview reads about 16 million, a 3840x2160 frame's about 57 million).
  static constexpr int64_t kDefaultPreviewShare = RenderLimits::kPreviewShare;
  void setPreviewShare(int64_t texels) { previews_.setShare(texels); }
  // Builds the general preview program now (context current), so no frame waits for its compile; a
  // preview drawn before builds it then. The table build of a whole shrink factor is made by the
  // first preview that uses it. `shown`: the shown previews' program too (see shownPreview).
  void prepare(bool shown = false) {
    previews_.prepare();
    if (shown) shown_.prepare();
  }
  // The preview size of a frame: the same aspect, at most max, never larger, each side at least 1.
  static std::pair<int, int> previewSize(int frameWidth, int frameHeight, int maxWidth, int maxHeight) {
    return Previews::size(frameWidth, frameHeight, maxWidth, maxHeight);
  }
  // Clears the target to opaque black and stretches the frame over all of it.
  void drawScaled(const GPUTexture& frame, GPUTexture& target);
  // The same over the whole of an output window (the caller presents it); false when the window
  // cannot be drawn into.
  bool drawScaled(const GPUTexture& frame, GPUWindowSurface& window);

  // The bytes kept looks (and their spare textures) hold now over all pools (4 per pixel), and their
  // cap.
  int64_t keptLookBytes() const;
  void setKeptLookCap(int64_t bytes) { keptLookCap_ = bytes; }
  int64_t keptLookCap() const { return keptLookCap_; }
  // Kept looks refused by the cap so far.
  uint64_t keptLooksRefused() const { return keptLooksRefused_; }

  // The bytes of scratch kept now over all pools and previews (each texture counted at least
  // RenderLimits::kTextureFloorBytes), and their cap: past it nothing more is kept, and a pool's
  // scratch goes once it is drawn (see RenderLimits::kScratchBytes).
  int64_t scratchBytes() const;
  void setScratchCap(int64_t bytes) { scratchCap_ = bytes; }
  int64_t scratchCap() const { return scratchCap_; }
  // How many times a pool's scratch went, or a look, base or frame copy was not kept, for the cap.
  uint64_t scratchReleases() const { return scratchReleases_; }

  // Forgets the pools and textures of canvases and outputs that left the layout.
  void prune(const std::vector<std::string>& canvasIDs, const std::vector<std::string>& outputIDs);

  // Read-only views for tests and the engine's read-back (keys are ids in NFC).
  const std::map<std::string, PoolRef>& pools() const { return pools_; }
  const std::map<std::string, PoolRef>& variantPools() const { return variantPools_; }
  const std::map<std::string, PoolRef>& fillPools() const { return fillPools_; }
  const std::map<std::string, GPUTextureRef>& rasters() const { return rasters_; }
  const std::map<std::string, GPUTextureRef>& previews() const { return previews_.textures(); }

  // The key under which an id is stored: its NFC form.
  static std::string idKey(std::string_view id);

 private:
  GPUTextureRef beginPreviewWithin(const GPUTextureRef& frame, std::string_view outputID, int maxWidth, int maxHeight);
  // A scratch texture of the pool's size, counted against the scratch cap; null when it cannot be made.
  GPUTextureRef makeScratch(int width, int height);
  // Whether a texture that may be left unkept fits under the scratch cap; counts a refusal when not.
  bool scratchFits(int64_t width, int64_t height);
  // After a pool's drawing: past the scratch cap, its scratch goes.
  void settleScratch(Pool& pool);
  void drawQuad(const QuadVertices& vertices, const LayerUniforms& uniforms, const GPUTexture* texture,
                ScreenLayer::Blend blend, PixelRect scissor, int targetWidth, int targetHeight);
  void drawFullQuad(const GPUTexture& source, int width, int height, float opacity, ScreenLayer::Blend blend,
                    PixelRect scissor);
  // The crossfade of `live` entries as one mix of kept looks (see Crossfade::looks; `looks[k]` is what
  // entry live[k] draws, keyed by lookKeys[k]) over the `changed` areas; false when a look is not
  // yet steady or cannot be kept (nothing is drawn on the main texture then).
  bool mixKeptLooks(const std::vector<std::vector<Draw>>& looks, const std::vector<double>& weights,
                    const std::vector<size_t>& live, const std::vector<std::string>& lookKeys,
                    const std::vector<PixelRect>& changed, Pool& pool, Float4 clearTo);
  // Draws `items` on the cleared background as a copy of `from`'s picture with the areas of the
  // items it has and `items` leave out drawn again; false (nothing drawn) when `from` does not hold
  // such a picture or an area cuts through a blurred item.
  bool drawFromPicture(const std::vector<Item>& items, Float4 background, const Pool& from, Pool& pool);
  // Where a picture of `pool`'s size drawing `ours` on the background differs from `from`'s picture
  // (while it is as its last drawing left it), when it draws the same entries with some items left
  // out: the areas of those items. Nothing otherwise.
  static std::optional<std::vector<PixelRect>> differenceFrom(const Pool& from,
                                                              const std::vector<std::vector<Pool::DrawnEntry>>& ours,
                                                              Float4 background, const Pool& pool);
  // A crossfade of plain items drawn as a copy of `from`'s picture with only `areas` (where they
  // differ) drawn again: each look on the cleared background there, mixed as encode mixes. False
  // (the main texture then holds anything) when a blurred item is cut by an area or a texture fails.
  bool drawCrossfadeOver(const std::vector<std::vector<Draw>>& draws, const std::vector<double>& weights,
                         const Pool& from, const std::vector<PixelRect>& areas, Float4 background, Pool& pool);
  // Draws `items` in the open pass, each clipped to its scissor and to `area` (a pool-sized target).
  void drawItemsWithin(std::span<const Item> items, PixelRect area, const Pool& pool);
  // Keeps the scissor's pixels of a blurred picture under the key.
  void keep(std::string key, const GPUTexture& blurred, PixelRect scissor);

  GPU& gpu_;
  std::map<std::string, PoolRef> pools_;
  std::map<std::string, PoolRef> variantPools_;
  std::map<std::string, PoolRef> fillPools_;
  std::map<std::string, GPUTextureRef> rasters_;
  // What each output's frame was last drawn from (slices and canvas versions) and its version then.
  std::map<std::string, std::pair<std::string, uint64_t>> rasterSources_;
  // Blurred pictures kept by drawBlurred, each the size of its item's scissor; those unused for 120
  // frames go.
  struct KeptBlur {
    std::string key;
    GPUTextureRef texture;
    uint64_t version = 0;
    uint64_t frame = 0;
  };
  std::vector<KeptBlur> keptBlurs_;
  uint64_t frame_ = 0;  // counts drawCanvases calls
  int64_t keptLookCap_ = kDefaultKeptLookBytes;
  uint64_t keptLooksRefused_ = 0;
  int64_t scratchCap_ = kDefaultScratchBytes;
  int64_t scratchUsed_ = 0;  // counted at each frame's first drawing, plus what was made since
  uint64_t scratchReleases_ = 0;
  Previews previews_;
  Previews shown_;  // the previews scaled again for a window (shownPreview)
};

}  // namespace tarvel
