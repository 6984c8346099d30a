// Turns each resolved layer into what the compositor draws: a GPU texture with its content size,
// a flat colour, a gradient, or nothing. It owns the caches that make this cheap from frame to
// frame: decoded stills, drawn texts and "No signal" cards, live-text slots, the video sources of
// video layers, and the live inputs of the layout. One per display engine.
//
// The engine drives it each rendered frame: beginFrame(), then the compositor's texture() and
// videoFade() for each layer, then endFrame(), which trims the caches. syncInputs() follows every
// applied layout; stopAll() runs at shutdown.
//
// Nothing slow runs on the render queue: in live mode still decoding and text drawing (layout and
// rasterising) run on the decode queue "com.quenfold.display.decode", which hands back processor
// pictures; the render queue only uploads what is ready, so a still or text shows from the first
// frame after its picture lands. At most one decode per still and one drawing per text or live
// slot is in flight. Exact mode (one-off renders) makes every picture at once instead.
//
// The stills and texts caches keep at most 24 stills and 32 texts (and cards), dropping the least
// recently used first, but never one that the current frame drew: a look with more stills or texts
// than that keeps them all instead of blinking while they are made again.
//
// Thread rules: every member runs on the engine's render queue with the GPU context current; the
// library has no lock. The decode queue only reads files and draws into its own bitmaps; its
// results are applied on the render queue (the main queue without one) by a step that holds the
// library weakly. Video sources, live inputs and video plays guard their own state.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "media/LiveInput.hpp"
#include "media/StillDecoder.hpp"
#include "media/VideoFrames.hpp"
#include "model/LiveFacts.hpp"
#include "model/ScreenLiveText.hpp"
#include "model/ScreenText.hpp"
#include "render/Bitmap.hpp"
#include "render/LayerMedia.hpp"
#include "render/SourceMix.hpp"

namespace tarvel {

class ExactVideo;
class MediaStore;
class SerialQueue;
class VideoPlays;
class VideoSound;
class VideoSoundPlaying;
class VideoSoundOutputs;

class MediaLibrary final : public LayerMedia, public std::enable_shared_from_this<MediaLibrary> {
 public:
  enum class VideoMode {
    live,   // videos play in real time through players
    exact,  // every video frame is made exactly for the frame's time (one-off renders)
  };

  static constexpr size_t kStillLimit = 24;
  static constexpr size_t kTextLimit = 32;
  static constexpr uint64_t kVideoFrames = 91;     // a video unused this many frames is stopped
  static constexpr uint64_t kLiveSlotFrames = 90;  // a live slot unused longer is forgotten
  static constexpr int kMaxSide = 8192;

  struct Options {
    VideoMode videoMode = VideoMode::live;
    // Where decode results are applied: the engine's render queue; null: the main queue.
    std::shared_ptr<SerialQueue> renderQueue;
    // The video plays' sound routing; null: the plays are never heard.
    std::shared_ptr<VideoSound> sound;
    std::shared_ptr<VideoSoundPlaying> soundDriver;
    // Makes the sound streams of heard plays; null: no play is heard.
    std::shared_ptr<VideoSoundOutputs> soundOutputs;
    // How video sources run (tests: an injected clock and pumped decoding).
    VideoRuntime videoRuntime;
    // Decodes a still file (null: decodeStill); tests give one that fails their way.
    std::function<StillDecode(const std::filesystem::path&)> stillDecoder;
    // How live inputs count their pictures against the layout's pixel budget (empty: all drawn).
    CountPicture countPicture;
  };

  // A picture and when a frame last asked for it. A landed picture waits as a bitmap until a
  // frame uploads it.
  struct Cached {
    GPUTextureRef texture;
    std::shared_ptr<const Bitmap> waiting;
    uint64_t used = 0;
  };

  // One live-text layer's picture.
  struct LiveSlot {
    std::string key;  // the text key of what the picture shows
    std::string templateKey;
    int64_t revision = 0;  // the facts' revision when drawn
    double drawnAt = 0;    // the frame time when drawn
    ScreenLiveText::Result shown;
    GPUTextureRef texture;
    std::shared_ptr<const Bitmap> waiting;
    uint64_t used = 0;
  };

  struct VideoRecord {
    std::shared_ptr<VideoFrames> frames;
    uint64_t used = 0;
    std::string hash;
  };

  struct InputRecord {
    ScreenInput input;
    std::shared_ptr<LiveInput> live;
    // Left out (past the budget): a card with this detail stands in its place, and `live` is never
    // asked for a picture.
    std::optional<std::string> leftOut;
    bool opened = true;  // false: `live` is a placeholder; true: from the provider (drawn or measured)
  };

  static std::shared_ptr<MediaLibrary> make(GPU& gpu, std::shared_ptr<MediaStore> store,
                                            std::shared_ptr<LiveInputProvider> inputs, Options options);
  ~MediaLibrary() override;
  MediaLibrary(const MediaLibrary&) = delete;
  MediaLibrary& operator=(const MediaLibrary&) = delete;

  // --- The frame cycle (render queue).
  void beginFrame();
  std::optional<LayerContent> texture(const ResolvedLayer& layer, std::string_view canvasID,
                                      const std::vector<ScreenCanvas>& canvases, const std::vector<ScreenInput>& inputs,
                                      const ScreenRect& rect, const LiveFacts* facts, double time) override;
  double videoFade(const ResolvedLayer& layer, double time) override;
  void endFrame();

  // Exact mode: the exact sources of the video layers, with their elapsed times, for the engine
  // to prepare before a one-off render. Empty in live mode.
  std::vector<std::pair<std::shared_ptr<ExactVideo>, double>> exactVideos(const std::vector<ResolvedLayer>& layers,
                                                                          double time);
  // Keeps the live inputs in step with the layout's inputs: unchanged inputs keep running, new
  // or changed ones are made (before the input they replace is stopped), departed ones stop.
  // `leftOut` are inputs of the layout that the engine doesn't draw (past its pixel budget): each
  // stands as a card with its own name and `leftOutDetail`. Those whose ids are in `measured` stay
  // open (or are opened), so their pictures go on being counted, and are drawn as they were once the
  // engine draws them again; the others are not opened, and one that was open stops.
  void syncInputs(const std::vector<ScreenInput>& inputs, const std::vector<ScreenInput>& leftOut = {},
                  const std::string& leftOutDetail = {}, const std::set<std::string>& measured = {});
  void stopAll();

  // --- The pieces.
  GPUTextureRef still(const std::string& hash);
  std::shared_ptr<VideoFrames> video(const ResolvedLayer& layer, const std::string& hash);
  std::optional<double> videoTimeLeft(const ScreenLiveText::VideoQuery& query, std::string_view canvasID,
                                      const LiveFacts& facts, double time);
  GPUTextureRef textTexture(const ScreenText& text, double width, double height);
  GPUTextureRef noSignalCard(const std::string& name, const std::optional<std::string>& detail, double width,
                             double height);

  // --- What the engine reads after a frame.
  const std::set<std::string>& missing() const { return missing_; }
  int64_t liveDraws() const { return liveDraws_; }
  const std::map<std::string, ScreenLiveText::Result>& liveShown() const { return liveShown_; }
  const std::set<std::string>& loadingStills() const { return loadingStills_; }
  std::set<std::string> videoHashes() const;
  VideoPlays& plays() { return *plays_; }
  VideoMode videoMode() const { return options_.videoMode; }

  // For tests and the engine's views.
  uint64_t frameNumber() const { return frameNumber_; }
  const std::map<std::string, Cached>& stills() const { return stills_; }
  const std::map<std::string, Cached>& texts() const { return texts_; }
  const std::map<std::string, LiveSlot>& liveTexts() const { return liveTexts_; }
  const std::map<std::string, VideoRecord>& videos() const { return videos_; }
  const std::map<std::string, InputRecord>& inputsByID() const { return inputsByID_; }
  // Waits for every queued decode and drawing and applies the results (on the calling thread when
  // the results go to the main queue). Tests only: never from the render queue.
  void settleForTesting();

  // --- Keys and pictures, pure.
  // The shortest decimal text that reads back to the same double; whole numbers end in ".0".
  static std::string numberKey(double value);
  static std::string colorKey(const std::optional<ScreenColor>& color);
  static std::string textKey(const ScreenText& text, int pixelWidth, int pixelHeight);
  static std::string videoKey(const ResolvedLayer& layer, const std::string& hash);
  static std::string liveSlotKey(const ResolvedLayer& layer);
  static std::string cardKey(const std::string& name, const std::optional<std::string>& detail, int pixelWidth,
                             int pixelHeight);
  // Each side rounded up and limited to 8192; nothing when a side is not above 0 (or not finite).
  static std::optional<std::pair<int, int>> pixelSize(double width, double height);
  // The card's text: "No signal", the name, and the detail when it is present and not empty.
  static ScreenText cardText(const std::string& name, const std::optional<std::string>& detail, int pixelWidth,
                             int pixelHeight);
  static std::optional<Bitmap> drawCard(const std::string& name, const std::optional<std::string>& detail,
                                        int pixelWidth, int pixelHeight);
  static std::optional<Bitmap> drawText(const ScreenText& text, int pixelWidth, int pixelHeight);

 private:
  MediaLibrary(GPU& gpu, std::shared_ptr<MediaStore> store, std::shared_ptr<LiveInputProvider> inputs, Options options);

  std::optional<LayerContent> inputContent(const ResolvedLayer& layer, const std::vector<ScreenInput>& inputs,
                                           const ScreenRect& rect);
  GPUTextureRef liveText(const ResolvedLayer& layer, std::string_view canvasID,
                         const std::vector<ScreenCanvas>& canvases, const ScreenRect& rect, const LiveFacts& facts,
                         double time);
  // A texts-cache picture under `key`, drawn by `draw` (at once in exact mode, else on the decode queue).
  GPUTextureRef cachedText(const std::string& key, std::function<std::optional<Bitmap>()> draw);
  GPUTextureRef upload(GPUTextureRef& texture, std::shared_ptr<const Bitmap>& waiting);
  // Runs `work` on the decode queue and `apply` with its result where results are applied. Work
  // that throws (out of memory, say) lands as `failed`, so nothing waits for a result forever.
  template <typename Result>
  void offload(std::function<Result()> work, std::function<void(MediaLibrary&, Result)> apply, Result failed);
  void landStill(const std::string& hash, const std::string& fileName, StillDecode result);
  void noteUnreadable(const std::string& hash, const std::string& fileName);
  void trim(std::map<std::string, Cached>& cache, size_t limit);

  GPU& gpu_;
  std::shared_ptr<MediaStore> store_;
  std::shared_ptr<LiveInputProvider> inputs_;
  Options options_;
  std::unique_ptr<VideoPlays> plays_;
  std::unique_ptr<SerialQueue> decodeQueue_;

  std::map<std::string, Cached> stills_;
  std::set<std::string> loadingStills_;
  std::set<std::string> unreadableStills_;  // logged once each
  std::map<std::string, Cached> texts_;
  std::set<std::string> drawingTexts_;
  std::map<std::string, LiveSlot> liveTexts_;
  std::set<std::string> drawingSlots_;
  std::map<std::string, VideoRecord> videos_;
  std::map<std::string, InputRecord> inputsByID_;  // by the input id's NFC form
  uint64_t frameNumber_ = 0;
  std::set<std::string> missing_;
  int64_t liveDraws_ = 0;
  std::map<std::string, ScreenLiveText::Result> liveShown_;
  // The picture each video source gave in this frame (by source and its elapsed time): a source
  // moves on as its clock runs, and every draw of the frame (a canvas and its clean feeds) must
  // show the same picture, or outputs of one frame differ and a variant cannot start from the canvas.
  std::map<std::pair<const VideoFrames*, double>, GPUTextureRef> videosShown_;
};

}  // namespace tarvel
