// Applying layouts and looks, and reading the engine's state files back while an engine is made
// (StateFiles writes them).
#include <algorithm>
#include <filesystem>
#include <system_error>
#include <utility>

#include "engine/DisplayEngine.hpp"
#include "engine/SenderTexts.hpp"
#include "media/MediaStore.hpp"
#include "model/Json.hpp"
#include "model/StateFile.hpp"
#include "runtime/Log.hpp"
#include "runtime/SerialQueue.hpp"

namespace tarvel {

namespace {

constexpr const char* kLayoutFile = "layout.json";
constexpr const char* kLooksFile = "looks.json";
constexpr const char* kMediaFile = "media.json";
constexpr const char* kMessagesFile = "messages.json";
constexpr const char* kUnreadableLayoutFile = "layout.unreadable.json";

}  // namespace

// --- Reading at creation ------------------------------------------------------------------------

std::optional<ScreenLayout> DisplayEngine::loadLayout(const std::filesystem::path& file) {
  auto text = readFileText(file);
  if (!text) return std::nullopt;
  if (auto json = parseJson(*text)) {
    if (auto layout = ScreenLayout::decode(*json)) {
      // A layout the engine would refuse now is set aside like one that does not read.
      if (!layoutRefusal(*layout)) {
        boundNames(*layout);
        return layout;
      }
    }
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

EngineState::Restored DisplayEngine::readState() {
  const std::filesystem::path& folder = *options_.stateFolder;
  std::error_code ignored;
  std::filesystem::create_directories(folder, ignored);
  if (int removed = removeLeftoverTemporaries(folder))
    Logger::engine().notice("removed " + std::to_string(removed) + " unfinished state writes of an earlier run");
  EngineState::Restored restored;
  restored.layout = loadLayout(folder / kLayoutFile);
  restored.looks = loadLooks(folder / kLooksFile);
  if (auto json = readStateFile(folder / kMediaFile)) restored.keeper = MediaKeeper::decode(*json);
  if (auto json = readStateFile(folder / kMessagesFile)) restored.messages = StageMessages::decode(*json);
  return restored;
}

// --- Applying -----------------------------------------------------------------------------------

std::optional<std::string> DisplayEngine::applyLayout(const ScreenLayout& given) {
  if (auto refused = layoutRefusal(given)) {
    Logger::engine().notice("a layout was refused: " + logText(*refused));
    return refused;
  }
  ScreenLayout layout = given;
  boundNames(layout);
  const EngineState::LayoutChange change = state_->applyLayout(layout);
  if (options_.deckLink) {
    std::lock_guard telling(deckLinkLock_);
    if (change.serial > deckLinkSerial_) {
      deckLinkSerial_ = change.serial;
      options_.deckLink->setLayout(layout);
    }
  }
  rebuildSinks();
  tellBudget();
  if (!change.unchanged) events_.send(DisplayEvent::layout(layout.revision));
  publishHealth();
  publishMessages();
  // The render loop settles on whatever layout is current when it runs.
  if (RenderLoop* loop = this->loop()) loop->settleSoon();
  return std::nullopt;
}

std::vector<std::string> DisplayEngine::applyLook(const ScreenLook& look, std::optional<double> start) {
  const double now = options_.clock->now();
  const EngineState::LookChange change = state_->applyLook(look, start ? *start : now, now);
  if (change.drawnChanged) {
    // What the look shows took the budget from something nobody sees now, or gave it back.
    rebuildSinks();
    tellBudget();
    if (RenderLoop* loop = this->loop()) loop->settleSoon();
  }
  publishHealth();
  publishMessages();
  const std::set<std::string>& going = change.going;

  std::vector<std::string> missing;
  for (const ScreenLayer& layer : look.layers) {
    const auto kind = layer.media.kind;
    if (kind != ScreenMedia::Kind::image && kind != ScreenMedia::Kind::video) continue;
    if (!layer.media.asset) continue;
    const std::string& hash = *layer.media.asset;
    if (std::find(missing.begin(), missing.end(), hash) != missing.end()) continue;
    // A file being removed right now counts as missing, so its sender sends it again.
    if (going.count(hash) || !store_->url(hash)) missing.push_back(hash);
  }
  return missing;
}

}  // namespace tarvel
