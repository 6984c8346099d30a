#include "media/MediaLibrary.hpp"

#include <cairo.h>

#include <algorithm>
#include <cmath>
#include <new>

#include "media/ExactVideo.hpp"
#include "media/LoopingVideo.hpp"
#include "media/MediaStore.hpp"
#include "media/PlayerVideo.hpp"
#include "media/VideoPlays.hpp"
#include "model/Json.hpp"
#include "model/Text.hpp"
#include "render/TextRenderer.hpp"
#include "runtime/LocaleFree.hpp"
#include "runtime/Log.hpp"
#include "runtime/MainQueue.hpp"
#include "runtime/SerialQueue.hpp"

namespace tarvel {
namespace {

const char* boolKey(bool value) {
  return value ? "true" : "false";
}

std::string_view sourceKey(ScreenSource source) {
  return source == ScreenSource::lights ? "lights" : "content";
}

std::optional<LayerContent> textureContent(const GPUTextureRef& texture) {
  if (!texture) return std::nullopt;
  return LayerContent{LayerTexture{texture, double(texture->width()), double(texture->height())}};
}

std::string describeCurrentException() {
  try {
    throw;
  } catch (const std::bad_alloc&) {
    return "out of memory";
  } catch (const std::exception& e) {
    return e.what();
  } catch (...) {
    return "an unknown error";
  }
}

const ScreenInput* layoutInput(const std::vector<ScreenInput>& inputs, std::string_view id) {
  for (const auto& input : inputs)
    if (textEqual(input.id, id)) return &input;
  return nullptr;
}

}  // namespace

// ---- Keys.

std::string MediaLibrary::numberKey(double value) {
  std::string text = shortestDecimal(value);
  if (text.find_first_of(".en") == std::string::npos) text += ".0";  // "e", "inf", "nan" stay as they are
  return text;
}

std::string MediaLibrary::colorKey(const std::optional<ScreenColor>& color) {
  if (!color) return "-";
  auto component = [](double c) -> long {
    if (!(c >= 0)) return 0;  // negative or not a number
    return std::lround(std::min(c, 1.0) * 255.0);
  };
  return std::to_string(component(color->r)) + "," + std::to_string(component(color->g)) + "," +
         std::to_string(component(color->b)) + "," + std::to_string(component(color->a));
}

std::string MediaLibrary::textKey(const ScreenText& text, int pixelWidth, int pixelHeight) {
  std::string lines;
  for (size_t i = 0; i < text.lines.size(); ++i) {
    if (i > 0) lines += '\x01';
    lines += text.lines[i];
  }
  std::vector<std::string> parts{
      lines,
      text.font.value_or(""),
      numberKey(text.size),
      numberKey(text.weight),
      colorKey(text.color),
      std::string(enumName(text.align)),
      std::string(enumName(text.vertical)),
      numberKey(text.padding),
      boolKey(text.shadow),
      colorKey(text.box),
      numberKey(text.lineHeight),
      boolKey(text.wrap),
      boolKey(text.shrinkToFit),
      std::to_string(pixelWidth) + "x" + std::to_string(pixelHeight),
      text.outline ? numberKey(text.outline->width) + " " + colorKey(text.outline->color) : "-",
      numberKey(text.letterSpacing.value_or(0)),
      text.shadowStyle ? numberKey(text.shadowStyle->blur) + " " + numberKey(text.shadowStyle->distance) + " " +
                             colorKey(text.shadowStyle->color)
                       : "-",
      numberKey(text.boxPadding.value_or(-1)),
      numberKey(text.boxCorner.value_or(-1)),
      boolKey(text.tabular.value_or(false)),
  };
  std::string key;
  for (size_t i = 0; i < parts.size(); ++i) {
    if (i > 0) key += '|';
    key += parts[i];
  }
  return key;
}

std::string MediaLibrary::videoKey(const ResolvedLayer& layer, const std::string& hash) {
  return std::string(sourceKey(layer.source)) + "/" + layer.layer.id + "/" + hash + "/" + numberKey(layer.since);
}

std::string MediaLibrary::liveSlotKey(const ResolvedLayer& layer) {
  return std::string(sourceKey(layer.source)) + "/" + layer.layer.id + "/" + numberKey(layer.since);
}

std::string MediaLibrary::cardKey(const std::string& name, const std::optional<std::string>& detail, int pixelWidth,
                                  int pixelHeight) {
  return "nosignal|" + name + "|" + detail.value_or("") + "|" + std::to_string(pixelWidth) + "x" +
         std::to_string(pixelHeight);
}

std::optional<std::pair<int, int>> MediaLibrary::pixelSize(double width, double height) {
  // Limited before the conversion, so a huge or infinite side never reaches an integer unchecked.
  auto side = [](double value) -> int {
    if (!(value > 0)) return 0;
    return int(std::ceil(std::min(value, double(kMaxSide))));
  };
  int w = side(width), h = side(height);
  if (w <= 0 || h <= 0) return std::nullopt;
  return std::pair{w, h};
}

// ---- Pictures.

std::optional<Bitmap> MediaLibrary::drawText(const ScreenText& text, int pixelWidth, int pixelHeight) {
  try {
    Bitmap bitmap = Bitmap::blank(pixelWidth, pixelHeight);
    if (!bitmap.isValid()) return std::nullopt;
    TextRenderer::draw(text, bitmap);
    return bitmap;
  } catch (const std::bad_alloc&) {
    return std::nullopt;
  }
}

ScreenText MediaLibrary::cardText(const std::string& name, const std::optional<std::string>& detail, int pixelWidth,
                                  int pixelHeight) {
  const double size = std::max(std::min(pixelWidth * 0.055, pixelHeight * 0.13), 10.0);
  ScreenText text;
  text.lines = {"No signal", name};
  if (detail && !detail->empty()) text.lines.push_back(*detail);
  text.font.reset();
  text.size = size;
  text.weight = 600;
  text.color = ScreenColor{0.85, 0.87, 0.9, 1};
  text.align = ScreenText::Align::center;
  text.vertical = ScreenText::Vertical::middle;
  text.padding = 0.6 * size;
  text.shadow = false;
  text.lineHeight = 1.2;
  text.wrap = false;
  text.shrinkToFit = true;
  text.live = false;
  return text;
}

std::optional<Bitmap> MediaLibrary::drawCard(const std::string& name, const std::optional<std::string>& detail,
                                             int pixelWidth, int pixelHeight) {
  std::optional<Bitmap> bitmap;
  try {
    bitmap = Bitmap::blank(pixelWidth, pixelHeight);
  } catch (const std::bad_alloc&) {
    return std::nullopt;
  }
  if (!bitmap->isValid()) return std::nullopt;
  const double w = pixelWidth, h = pixelHeight;
  cairo_surface_t* surface = cairo_image_surface_create_for_data(bitmap->bytes.data(), CAIRO_FORMAT_ARGB32, pixelWidth,
                                                                 pixelHeight, pixelWidth * 4);
  if (cairo_surface_status(surface) != CAIRO_STATUS_SUCCESS) {
    cairo_surface_destroy(surface);
    return std::nullopt;
  }
  cairo_t* cr = cairo_create(surface);
  cairo_set_source_rgba(cr, 0.09, 0.1, 0.11, 1);
  cairo_rectangle(cr, 0, 0, w, h);
  cairo_fill(cr);
  const double line = std::max(std::min(w, h) * 0.006, 2.0);
  cairo_set_line_width(cr, line);
  cairo_set_source_rgba(cr, 0.35, 0.37, 0.4, 1);
  cairo_rectangle(cr, line, line, w - 2 * line, h - 2 * line);
  cairo_stroke(cr);
  bool drawn = cairo_status(cr) == CAIRO_STATUS_SUCCESS;
  cairo_destroy(cr);
  cairo_surface_flush(surface);
  cairo_surface_destroy(surface);
  if (!drawn) return std::nullopt;
  TextRenderer::draw(cardText(name, detail, pixelWidth, pixelHeight), *bitmap);
  return bitmap;
}

// ---- Life.

std::shared_ptr<MediaLibrary> MediaLibrary::make(GPU& gpu, std::shared_ptr<MediaStore> store,
                                                 std::shared_ptr<LiveInputProvider> inputs, Options options) {
  return std::shared_ptr<MediaLibrary>(new MediaLibrary(gpu, std::move(store), std::move(inputs), std::move(options)));
}

MediaLibrary::MediaLibrary(GPU& gpu, std::shared_ptr<MediaStore> store, std::shared_ptr<LiveInputProvider> inputs,
                           Options options)
    : gpu_(gpu),
      store_(std::move(store)),
      inputs_(std::move(inputs)),
      options_(std::move(options)),
      decodeQueue_(std::make_unique<SerialQueue>("com.quenfold.display.decode")) {
  GPU* gpuPointer = &gpu_;
  VideoRuntime runtime = options_.videoRuntime;
  std::shared_ptr<VideoSoundOutputs> outputs = options_.soundOutputs;
  VideoPlays::Open open = [gpuPointer, runtime, outputs](const std::filesystem::path& file,
                                                         VideoPlays::Playback playback, bool startsPaused,
                                                         const std::optional<ScreenVideoTrim>& trim) {
    return PlayerVideo::make(file.string(), playback, gpuPointer, trim, startsPaused, true, runtime, outputs);
  };
  plays_ = std::make_unique<VideoPlays>(store_, options_.sound, options_.soundDriver, std::move(open));
}

MediaLibrary::~MediaLibrary() {
  // Pending decodes finish first; their results find no library and are dropped.
  decodeQueue_.reset();
}

template <typename Result>
void MediaLibrary::offload(std::function<Result()> work, std::function<void(MediaLibrary&, Result)> apply,
                           Result failed) {
  std::weak_ptr<MediaLibrary> weak = weak_from_this();
  std::shared_ptr<SerialQueue> renderQueue = options_.renderQueue;
  // The result's place is made here, before the work may run out of memory.
  auto result = std::make_shared<Result>(failed);
  decodeQueue_->async(
      [work = std::move(work), apply = std::move(apply), weak, renderQueue, result, failed = std::move(failed)] {
        try {
          *result = work();
        } catch (...) {
          *result = failed;
          try {
            Logger::media().error("a picture could not be made: " + describeCurrentException());
          } catch (...) {
          }
        }
        std::function<void()> step = [apply, weak, result] {
          if (auto library = weak.lock()) apply(*library, std::move(*result));
        };
        if (renderQueue) {
          renderQueue->async(std::move(step));
        } else {
          MainQueue::post(std::move(step));
        }
      });
}

void MediaLibrary::settleForTesting() {
  decodeQueue_->sync([] {});
  if (options_.renderQueue) {
    options_.renderQueue->sync([] {});
  } else {
    MainQueue::drain();
  }
}

// ---- The frame cycle.

void MediaLibrary::beginFrame() {
  ++frameNumber_;
  missing_.clear();
  liveShown_.clear();
  videosShown_.clear();
}

void MediaLibrary::trim(std::map<std::string, Cached>& cache, size_t limit) {
  if (cache.size() <= limit) return;
  std::vector<std::map<std::string, Cached>::iterator> order;
  order.reserve(cache.size());
  for (auto it = cache.begin(); it != cache.end(); ++it) order.push_back(it);
  std::stable_sort(order.begin(), order.end(), [](auto a, auto b) { return a->second.used < b->second.used; });
  size_t excess = cache.size() - limit;
  for (auto it : order) {
    if (excess == 0) break;
    // What this frame drew stays, or the next frame would have to make it again (and a still
    // would vanish until its decode lands).
    if (it->second.used == frameNumber_) break;
    cache.erase(it);
    --excess;
  }
}

void MediaLibrary::endFrame() {
  for (auto it = videos_.begin(); it != videos_.end();) {
    if (frameNumber_ - it->second.used >= kVideoFrames) {
      if (it->second.frames) it->second.frames->stop();
      it = videos_.erase(it);
    } else {
      ++it;
    }
  }
  trim(stills_, kStillLimit);
  trim(texts_, kTextLimit);
  std::erase_if(liveTexts_, [this](const auto& entry) { return frameNumber_ - entry.second.used > kLiveSlotFrames; });
}

std::optional<LayerContent> MediaLibrary::texture(const ResolvedLayer& layer, std::string_view canvasID,
                                                  const std::vector<ScreenCanvas>& canvases,
                                                  const std::vector<ScreenInput>& inputs, const ScreenRect& rect,
                                                  const LiveFacts* facts, double time) {
  const ScreenMedia& media = layer.layer.media;
  switch (media.kind) {
    case ScreenMedia::Kind::color:
      return LayerContent{media.color.value_or(ScreenColor{0, 0, 0, 1})};
    case ScreenMedia::Kind::gradient: {
      if (!media.colors || media.colors->empty()) return std::nullopt;
      return LayerContent{LayerGradient{*media.colors, media.angle.value_or(0)}};
    }
    case ScreenMedia::Kind::image:
      if (!media.asset) return std::nullopt;
      return textureContent(still(*media.asset));
    case ScreenMedia::Kind::video: {
      if (!media.asset) return std::nullopt;
      auto frames = video(layer, *media.asset);
      if (!frames) return std::nullopt;
      const double elapsed = time - layer.since;
      auto [shown, first] = videosShown_.try_emplace({frames.get(), elapsed});
      if (first) shown->second = frames->texture(elapsed);
      return textureContent(shown->second);
    }
    case ScreenMedia::Kind::input:
      if (!media.input) return std::nullopt;
      return inputContent(layer, inputs, rect);
    case ScreenMedia::Kind::text: {
      if (!media.text) return std::nullopt;
      GPUTextureRef made;
      if (media.text->live) {
        LiveFacts none;
        none.now = time;
        made = liveText(layer, canvasID, canvases, rect, facts ? *facts : none, time);
      } else {
        made = textTexture(*media.text, rect.width, rect.height);
      }
      if (!made) return std::nullopt;
      return LayerContent{LayerTexture{made, rect.width, rect.height}};
    }
    case ScreenMedia::Kind::canvas:
      return std::nullopt;
  }
  return std::nullopt;
}

double MediaLibrary::videoFade(const ResolvedLayer& layer, double time) {
  const ScreenMedia& media = layer.layer.media;
  if (media.kind != ScreenMedia::Kind::video || !media.asset) return 1;
  const double elapsed = time - layer.since;
  if (options_.videoMode == VideoMode::live && media.play && !media.play->token.empty()) {
    auto player = plays_->video(layer);
    return player ? player->fade(elapsed) : 1;
  }
  auto it = videos_.find(videoKey(layer, *media.asset));
  if (it == videos_.end() || !it->second.frames) return 1;
  return it->second.frames->fade(elapsed);
}

// ---- Stills.

GPUTextureRef MediaLibrary::upload(GPUTextureRef& texture, std::shared_ptr<const Bitmap>& waiting) {
  if (waiting) {
    auto made = gpu_.texture(*waiting);
    if (!made) return nullptr;  // tried again next frame
    texture = std::move(made);
    waiting.reset();
  }
  return texture;
}

void MediaLibrary::noteUnreadable(const std::string& hash, const std::string& fileName) {
  // Logged once per file: a still that never decodes is asked for every frame.
  if (unreadableStills_.insert(hash).second) Logger::media().error("can't read image " + fileName);
}

void MediaLibrary::landStill(const std::string& hash, const std::string& fileName, StillDecode result) {
  loadingStills_.erase(hash);
  if (!result.bitmap) {
    noteUnreadable(hash, fileName);
    return;
  }
  Cached& entry = stills_[hash];
  entry.texture.reset();
  entry.waiting = std::make_shared<const Bitmap>(std::move(*result.bitmap));
  entry.used = frameNumber_;
}

GPUTextureRef MediaLibrary::still(const std::string& hash) {
  if (auto it = stills_.find(hash); it != stills_.end()) {
    it->second.used = frameNumber_;
    return upload(it->second.texture, it->second.waiting);
  }
  auto file = store_ ? store_->url(hash) : std::nullopt;
  if (!file) {
    missing_.insert(hash);
    return nullptr;
  }
  const std::string fileName = file->filename().string();
  auto decode = options_.stillDecoder;
  if (!decode) decode = [](const std::filesystem::path& path) { return decodeStill(path); };
  if (options_.videoMode == VideoMode::exact) {
    StillDecode decoded;
    try {
      decoded = decode(*file);
    } catch (...) {
      Logger::media().error("a picture could not be made: " + describeCurrentException());
      decoded = StillDecode{std::nullopt, StillDecode::Problem::undecodable};
    }
    if (!decoded.bitmap) {
      noteUnreadable(hash, fileName);
      return nullptr;
    }
    auto made = gpu_.texture(*decoded.bitmap);
    if (!made) return nullptr;
    stills_[hash] = Cached{made, nullptr, frameNumber_};
    return made;
  }
  if (!loadingStills_.insert(hash).second) return nullptr;
  std::filesystem::path path = *file;
  offload<StillDecode>([path, decode] { return decode(path); },
                       [hash, fileName](MediaLibrary& library, StillDecode result) {
                         library.landStill(hash, fileName, std::move(result));
                       },
                       StillDecode{std::nullopt, StillDecode::Problem::undecodable});
  return nullptr;
}

// ---- Texts and cards.

GPUTextureRef MediaLibrary::cachedText(const std::string& key, std::function<std::optional<Bitmap>()> draw) {
  if (auto it = texts_.find(key); it != texts_.end()) {
    it->second.used = frameNumber_;
    return upload(it->second.texture, it->second.waiting);
  }
  if (options_.videoMode == VideoMode::exact) {
    auto bitmap = draw();
    if (!bitmap) return nullptr;
    auto made = gpu_.texture(*bitmap);
    if (!made) return nullptr;
    texts_[key] = Cached{made, nullptr, frameNumber_};
    return made;
  }
  if (!drawingTexts_.insert(key).second) return nullptr;
  offload<std::optional<Bitmap>>(
      std::move(draw),
      [key](MediaLibrary& library, std::optional<Bitmap> bitmap) {
        library.drawingTexts_.erase(key);
        if (!bitmap) return;
        library.texts_[key] = Cached{nullptr, std::make_shared<const Bitmap>(std::move(*bitmap)), library.frameNumber_};
      },
      std::nullopt);
  return nullptr;
}

GPUTextureRef MediaLibrary::textTexture(const ScreenText& text, double width, double height) {
  auto size = pixelSize(width, height);
  if (!size) return nullptr;
  const int w = size->first, h = size->second;  // named, not bound: lambdas capture them
  return cachedText(textKey(text, w, h), [text, w, h] { return drawText(text, w, h); });
}

GPUTextureRef MediaLibrary::noSignalCard(const std::string& name, const std::optional<std::string>& detail,
                                         double width, double height) {
  auto size = pixelSize(width, height);
  if (!size) return nullptr;
  const int w = size->first, h = size->second;  // named, not bound: lambdas capture them
  return cachedText(cardKey(name, detail, w, h), [name, detail, w, h] { return drawCard(name, detail, w, h); });
}

// ---- Live text.

GPUTextureRef MediaLibrary::liveText(const ResolvedLayer& layer, std::string_view canvasID,
                                     const std::vector<ScreenCanvas>& canvases, const ScreenRect& rect,
                                     const LiveFacts& facts, double time) {
  const ScreenText& text = *layer.layer.media.text;
  // The stage message reaches only live text in stage areas. The facts are shared, not copied.
  const ScreenLiveText::Facts& shown = facts.shown(isStageArea(canvasID, layer.layer.area, canvases));
  auto size = pixelSize(rect.width, rect.height);
  if (!size) return nullptr;
  const int w = size->first, h = size->second;  // named, not bound: lambdas capture them

  ScreenLiveText::VideoCallback videoLeft = [&](const ScreenLiveText::VideoQuery& query) {
    return videoTimeLeft(query, canvasID, facts, time);
  };
  ScreenLiveText::Result result = ScreenLiveText::evaluate(
      text.lines, shown, facts.now, videoLeft, ScreenLiveText::Calendar::current(), ScreenLiveText::currentLocale());
  ScreenText drawn = text;
  drawn.lines = result.lines;
  drawn.color = text.colorAt(facts.now);
  if (result.over && text.overColor) drawn.color = *text.overColor;
  const std::string drawKey = textKey(drawn, w, h);
  const std::string templateKey = textKey(text, w, h) + "|" + colorKey(text.overColor);
  const std::string slotKey = liveSlotKey(layer);

  auto it = liveTexts_.find(slotKey);
  bool keep = false;
  if (it != liveTexts_.end()) {
    const LiveSlot& slot = it->second;
    if (slot.revision == facts.revision && slot.templateKey == templateKey && time >= slot.drawnAt) {
      // A changed text waits 0.2 s while facts and template stay the same (a clock ticking).
      keep = slot.key == drawKey || time - slot.drawnAt < 0.2;
    } else {
      keep = slot.key == drawKey;
    }
  }
  auto showSlot = [&](LiveSlot& slot) {
    slot.used = frameNumber_;
    liveShown_[layer.layer.id] = slot.shown;
    return upload(slot.texture, slot.waiting);
  };
  if (keep) return showSlot(it->second);

  const int64_t revision = facts.revision;
  if (options_.videoMode == VideoMode::exact) {
    auto bitmap = drawText(drawn, w, h);
    if (!bitmap) return nullptr;
    auto made = gpu_.texture(*bitmap);
    if (!made) return nullptr;
    ++liveDraws_;
    liveTexts_[slotKey] = LiveSlot{drawKey, templateKey, revision, time, result, made, nullptr, frameNumber_};
    liveShown_[layer.layer.id] = result;
    return made;
  }
  if (drawingSlots_.insert(slotKey).second) {
    offload<std::optional<Bitmap>>(
        [drawn, w, h] { return drawText(drawn, w, h); },
        [slotKey, drawKey, templateKey, revision, time, result](MediaLibrary& library, std::optional<Bitmap> bitmap) {
          library.drawingSlots_.erase(slotKey);
          if (!bitmap) return;
          ++library.liveDraws_;
          library.liveTexts_[slotKey] = LiveSlot{drawKey,
                                                 templateKey,
                                                 revision,
                                                 time,
                                                 result,
                                                 nullptr,
                                                 std::make_shared<const Bitmap>(std::move(*bitmap)),
                                                 library.frameNumber_};
        },
        std::nullopt);
  }
  // Until the new picture lands the slot goes on showing what it drew before.
  if (it != liveTexts_.end()) return showSlot(it->second);
  return nullptr;
}

// ---- Videos.

std::shared_ptr<VideoFrames> MediaLibrary::video(const ResolvedLayer& layer, const std::string& hash) {
  const ScreenMedia& media = layer.layer.media;
  if (options_.videoMode == VideoMode::live && media.play && !media.play->token.empty()) {
    // Its player belongs to the video plays.
    if (auto player = plays_->video(layer)) return player;
    if (!store_ || !store_->has(hash)) missing_.insert(hash);
    return nullptr;
  }
  const std::string key = videoKey(layer, hash);
  if (auto it = videos_.find(key); it != videos_.end()) {
    it->second.used = frameNumber_;
    return it->second.frames;
  }
  auto file = store_ ? store_->url(hash) : std::nullopt;
  if (!file) {
    missing_.insert(hash);
    return nullptr;
  }
  std::shared_ptr<VideoFrames> frames;
  if (options_.videoMode == VideoMode::exact) {
    frames = std::make_shared<ExactVideo>(file->string(), &gpu_, media.playback, media.trim);
  } else {
    auto playback = media.playback.value_or(ScreenMedia::Playback::loop);
    if (playback == ScreenMedia::Playback::loop) {
      frames = LoopingVideo::make(file->string(), &gpu_, media.trim, options_.videoRuntime);
    } else {
      // Never given a sound order: a layer's own player stays silent.
      frames = PlayerVideo::make(file->string(), playback, &gpu_, media.trim, false, true, options_.videoRuntime);
    }
  }
  if (!frames) return nullptr;
  videos_[key] = VideoRecord{frames, frameNumber_, hash};
  return frames;
}

std::set<std::string> MediaLibrary::videoHashes() const {
  std::set<std::string> hashes;
  for (const auto& [key, record] : videos_) hashes.insert(record.hash);
  return hashes;
}

std::optional<double> MediaLibrary::videoTimeLeft(const ScreenLiveText::VideoQuery& query, std::string_view canvasID,
                                                  const LiveFacts& facts, double time) {
  std::vector<LiveVideoLayer> list;
  const std::string canvas = query.canvas ? *query.canvas : std::string(canvasID);
  for (const auto& [id, layers] : facts.videos) {
    if (textEqual(id, canvas)) {
      list = layers;
      break;
    }
  }
  if (query.layer) {
    std::erase_if(list, [&](const LiveVideoLayer& v) { return !textEqual(v.layer.id, *query.layer); });
    if (!query.canvas && list.empty()) {
      // Any canvas, in ascending order of canvas id (the map's order).
      for (const auto& [id, layers] : facts.videos)
        for (const auto& v : layers)
          if (textEqual(v.layer.id, *query.layer)) list.push_back(v);
    }
  }
  if (!query.loops) {
    std::erase_if(list, [](const LiveVideoLayer& v) {
      return v.layer.media.playback.value_or(ScreenMedia::Playback::loop) == ScreenMedia::Playback::loop;
    });
  }
  for (auto it = list.rbegin(); it != list.rend(); ++it) {
    if (!it->layer.media.asset) continue;
    ResolvedLayer resolved;
    resolved.layer = it->layer;
    resolved.source = it->source;
    resolved.since = it->since;
    auto frames = video(resolved, *it->layer.media.asset);
    if (!frames) continue;
    return frames->remaining(time - it->since);
  }
  return std::nullopt;
}

std::vector<std::pair<std::shared_ptr<ExactVideo>, double>> MediaLibrary::exactVideos(
    const std::vector<ResolvedLayer>& layers, double time) {
  std::vector<std::pair<std::shared_ptr<ExactVideo>, double>> sources;
  if (options_.videoMode != VideoMode::exact) return sources;
  for (const auto& layer : layers) {
    const ScreenMedia& media = layer.layer.media;
    if (media.kind != ScreenMedia::Kind::video || !media.asset) continue;
    if (auto exact = std::dynamic_pointer_cast<ExactVideo>(video(layer, *media.asset)))
      sources.emplace_back(std::move(exact), time - layer.since);
  }
  return sources;
}

// ---- Live inputs.

std::optional<LayerContent> MediaLibrary::inputContent(const ResolvedLayer& layer,
                                                       const std::vector<ScreenInput>& inputs, const ScreenRect& rect) {
  const std::string& id = *layer.layer.media.input;
  std::optional<std::string> detail = "Not in the layout";
  const ScreenInput* input = layoutInput(inputs, id);
  if (auto it = inputsByID_.find(nfc(id)); it != inputsByID_.end() && it->second.live) {
    InputRecord& record = it->second;
    if (record.leftOut) {
      detail = record.leftOut;
    } else if (auto picture = record.live->texture()) {
      return textureContent(picture);
    } else {
      detail = record.live->detail();
    }
    // An input left out of what is drawn is still the layout's: its card says its name.
    if (!input) input = &record.input;
  }
  auto card = noSignalCard(input ? input->name : id, detail, rect.width, rect.height);
  if (!card) return std::nullopt;
  return textureContent(card);
}

void MediaLibrary::syncInputs(const std::vector<ScreenInput>& inputs, const std::vector<ScreenInput>& leftOut,
                              const std::string& leftOutDetail, const std::set<std::string>& measured) {
  std::map<std::string, InputRecord> next;
  // An input stays as it runs (drawn, or measured while past the budget) while it is unchanged.
  auto open = [&](const std::string& key, const ScreenInput& input, std::optional<std::string> card) {
    auto current = inputsByID_.find(key);
    std::shared_ptr<LiveInput> live;
    if (current != inputsByID_.end() && current->second.opened && current->second.input == input) {
      live = current->second.live;
    } else {
      live = inputs_ ? inputs_->makeInput(input, gpu_, options_.countPicture) : nullptr;
      if (!live) live = std::make_shared<NoSignalInput>(std::nullopt);
    }
    next.emplace(key, InputRecord{input, std::move(live), std::move(card), true});
  };
  for (const auto& input : inputs) {
    const std::string key = nfc(input.id);
    if (!next.contains(key)) open(key, input, std::nullopt);  // the first input with an id wins
  }
  for (const auto& input : leftOut) {
    const std::string key = nfc(input.id);
    if (next.contains(key)) continue;
    if (measured.contains(input.id))
      open(key, input, leftOutDetail);
    else
      next.emplace(key, InputRecord{input, std::make_shared<NoSignalInput>(leftOutDetail), leftOutDetail, false});
  }
  // The replacements exist before what they replace is stopped.
  for (auto& [key, record] : inputsByID_) {
    auto kept = next.find(key);
    if (kept == next.end() || kept->second.live != record.live) {
      if (record.live) record.live->stop();
    }
  }
  inputsByID_ = std::move(next);
}

void MediaLibrary::stopAll() {
  plays_->stopAll();
  for (auto& [key, record] : videos_)
    if (record.frames) record.frames->stop();
  videos_.clear();
  liveTexts_.clear();
  for (auto& [key, record] : inputsByID_)
    if (record.live) record.live->stop();
  inputsByID_.clear();
}

}  // namespace tarvel
