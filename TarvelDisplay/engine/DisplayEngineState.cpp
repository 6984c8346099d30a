// Applying layouts and looks, and the engine's state files ("layout.json", "looks.json",
// "media.json"): how each write is queued, and how the files are read back while an engine is made.
#include <algorithm>
#include <filesystem>
#include <system_error>
#include <utility>

#include "engine/DisplayEngine.hpp"
#include "media/MediaStore.hpp"
#include "model/Json.hpp"
#include "model/StateFile.hpp"
#include "render/Compositor.hpp"
#include "render/GPU.hpp"
#include "runtime/Log.hpp"
#include "runtime/SerialQueue.hpp"

namespace tarvel {

namespace {

constexpr const char* kLayoutFile = "layout.json";
constexpr const char* kLooksFile = "looks.json";
constexpr const char* kMediaFile = "media.json";
constexpr const char* kMessagesFile = "messages.json";
constexpr const char* kUnreadableLayoutFile = "layout.unreadable.json";

std::set<std::string> assetsInUse(const std::map<ScreenSource, SourceMix>& mixes) {
  std::set<std::string> all;
  for (const auto& [source, mix] : mixes) all.merge(mix.assetsInUse());
  return all;
}

}  // namespace

// --- Reading at creation ------------------------------------------------------------------------

std::optional<ScreenLayout> DisplayEngine::loadLayout(const std::filesystem::path& file) {
  auto text = readFileText(file);
  if (!text) return std::nullopt;
  if (auto json = parseJson(*text)) {
    if (auto layout = ScreenLayout::decode(*json)) return layout;
  }
  // Keep the file for a person to look at, out of the way of the next write.
  const auto aside = file.parent_path() / kUnreadableLayoutFile;
  std::error_code ignored;
  std::filesystem::remove(aside, ignored);
  std::filesystem::rename(file, aside, ignored);
  Logger::engine().error("layout.json didn't read; moved to layout.unreadable.json");
  return std::nullopt;
}

std::vector<ScreenLook> DisplayEngine::loadLooks(const std::filesystem::path& file) {
  std::vector<ScreenLook> looks;
  auto json = readStateFile(file);
  if (!json || !json->is_object()) return looks;
  for (const char* sender : {"lights", "content"}) {
    auto found = json->find(sender);
    if (found == json->end()) continue;
    if (auto look = ScreensLenient<ScreenLook>::decode(*found).value) looks.push_back(std::move(*look));
  }
  return looks;
}

void DisplayEngine::restoreState() {
  const std::filesystem::path& folder = *options_.stateFolder;
  std::error_code ignored;
  std::filesystem::create_directories(folder, ignored);

  std::lock_guard hold(lock_);
  if (auto layout = loadLayout(folder / kLayoutFile)) layout_ = std::move(*layout);
  const double now = options_.clock->now();
  // Stored looks come back at once, with their videos waiting paused.
  for (ScreenLook look : loadLooks(folder / kLooksFile)) {
    for (ScreenLayer& layer : look.layers) {
      if (layer.media.play) layer.media.play->paused = true;
    }
    look.fade = 0;
    mixes_.at(look.source).apply(look, now);
  }
  if (auto json = readStateFile(folder / kMediaFile)) {
    if (auto keeper = MediaKeeper::decode(*json)) keeper_ = std::move(*keeper);
  }
  if (auto json = readStateFile(folder / kMessagesFile)) {
    if (auto messages = StageMessages::decode(*json)) messages_ = std::move(*messages);
  }
  messages_.dropStale(now);
}

// --- Writing ------------------------------------------------------------------------------------

void DisplayEngine::writeStateFile(const Json& value, const std::filesystem::path& file) {
  if (auto failure = tarvel::writeStateFile(file, value)) {
    Logger::engine().error("couldn't save " + file.filename().string() + ": " + *failure);
  }
}

void DisplayEngine::queueWrite(std::string name, Json value) {
  // Queued while the state lock is held, so two changes are written in the order they were made.
  persistQueue_->async(
      [file = *options_.stateFolder / name, value = std::move(value)] { writeStateFile(value, file); });
}

void DisplayEngine::persistLayoutLocked(const ScreenLayout& layout) {
  if (!options_.stateFolder) return;
  queueWrite(kLayoutFile, layout.encode());
}

std::map<std::string, ScreenLook> DisplayEngine::looksForFile() {
  std::map<std::string, ScreenLook> looks;
  for (const auto& [source, mix] : mixes_) {
    if (mix.look) looks.emplace(std::string(enumName(source)), *mix.look);
  }
  return looks;
}

void DisplayEngine::persistLooksLocked() {
  if (!options_.stateFolder) return;
  Json file = Json::object();
  for (const auto& [sender, look] : looksForFile()) file[sender] = look.encode();
  queueWrite(kLooksFile, std::move(file));
}

void DisplayEngine::persistKeeper() {
  if (!options_.stateFolder) return;
  {
    std::lock_guard hold(lock_);
    // A queued write that has not yet taken its copy carries this change too.
    if (keeperDirty_) return;
    keeperDirty_ = true;
  }
  std::weak_ptr<DisplayEngine> weak = weak_from_this();
  persistQueue_->async([weak, file = *options_.stateFolder / kMediaFile] {
    auto engine = weak.lock();
    if (!engine) return;
    Json copy;
    {
      std::lock_guard hold(engine->lock_);
      engine->keeperDirty_ = false;
      copy = engine->keeper_.encode();
    }
    writeStateFile(copy, file);
  });
}

void DisplayEngine::noteNamed(MediaKeeper& keeper, const std::set<std::string>& hashes, double now) {
  for (const std::string& hash : hashes) {
    auto [entry, added] = keeper.lastNamed.try_emplace(hash, now);
    if (!added && !(entry->second >= now)) entry->second = now;
  }
}

void DisplayEngine::setTempo(std::optional<ScreenTempo> tempo) {
  std::lock_guard hold(lock_);
  tempo_ = std::move(tempo);
}

std::optional<ScreenTempo> DisplayEngine::tempo() {
  std::lock_guard hold(lock_);
  return tempo_;
}

// --- Applying -----------------------------------------------------------------------------------

void DisplayEngine::applyLayout(const ScreenLayout& layout) {
  bool unchanged;
  uint64_t serial;
  {
    std::lock_guard hold(lock_);
    serial = ++layoutSerial_;
    unchanged = layout_.version == layout.version && layout_.revision == layout.revision &&
                layout_.canvases == layout.canvases && layout_.outputs == layout.outputs &&
                layout_.inputs == layout.inputs;
    layout_ = layout;
    persistLayoutLocked(layout);
  }
  if (options_.deckLink) {
    std::lock_guard telling(deckLinkLock_);
    if (serial > deckLinkSerial_) {
      deckLinkSerial_ = serial;
      options_.deckLink->setLayout(layout);
    }
  }
  rebuildSinks();
  if (!unchanged) events_.send(DisplayEvent::layout(layout.revision));
  publishHealth();
  publishMessages();

  // The render queue settles on whatever layout is current when it runs, so two layouts applied
  // at once never leave the inputs and pools of the older one.
  std::weak_ptr<DisplayEngine> weak = weak_from_this();
  renderQueue_->async([weak] {
    if (auto engine = weak.lock()) engine->settleLayout();
  });
}

void DisplayEngine::settleLayout() {
  const ScreenLayout layout = this->layout();
  std::vector<std::string> canvasIDs, outputIDs;
  for (const auto& canvas : layout.canvases) canvasIDs.push_back(canvas.id);
  for (const auto& output : layout.outputs) outputIDs.push_back(output.id);
  if (!ensureCurrent()) return;
  library_->syncInputs(layout.inputs);
  compositor_->prune(canvasIDs, outputIDs);
  rearmTimer();
}

std::vector<std::string> DisplayEngine::applyLook(const ScreenLook& look, std::optional<double> start) {
  const double begin = start ? *start : options_.clock->now();
  const double now = options_.clock->now();
  {
    std::lock_guard hold(lock_);
    std::set<std::string> named = assetsInUse(mixes_);
    mixes_.at(look.source).apply(look, begin);
    named.merge(assetsInUse(mixes_));
    noteNamed(keeper_, named, now);
    if (info_.sources.count(std::string(enumName(look.source)))) info_.hear(std::string(enumName(look.source)), now);
    persistLooksLocked();
  }
  persistKeeper();
  publishHealth();
  publishMessages();

  std::vector<std::string> missing;
  for (const ScreenLayer& layer : look.layers) {
    const auto kind = layer.media.kind;
    if (kind != ScreenMedia::Kind::image && kind != ScreenMedia::Kind::video) continue;
    if (!layer.media.asset) continue;
    const std::string& hash = *layer.media.asset;
    if (std::find(missing.begin(), missing.end(), hash) != missing.end()) continue;
    if (!store_->url(hash)) missing.push_back(hash);
  }
  return missing;
}

}  // namespace tarvel
