// Keeping the media folder in bounds: senders' keep lists, the prune and single deletes, presence
// checks that restart a file's grace, and the media summary.
#include <algorithm>
#include <chrono>
#include <cmath>
#include <utility>

#include "engine/DisplayEngine.hpp"
#include "media/MediaStore.hpp"
#include "media/VideoPlays.hpp"
#include "model/Json.hpp"
#include "runtime/Log.hpp"
#include "runtime/RepeatingTimer.hpp"
#include "runtime/SerialQueue.hpp"

namespace tarvel {

namespace {

// A "media.json" from elsewhere may name any time; the log line's hours stay a sane integer.
constexpr int64_t kMaxHours = int64_t(1) << 52;

std::string joined(const std::vector<std::string>& texts, const char* separator) {
  std::string out;
  for (const auto& text : texts) {
    if (!out.empty()) out += separator;
    out += text;
  }
  return out;
}

}  // namespace

std::vector<std::string> DisplayEngine::keepListSenders() {
  std::vector<std::string> senders;
  for (ScreenSource source : {ScreenSource::lights, ScreenSource::content}) {
    auto mix = mixes_.find(source);
    if (mix != mixes_.end() && mix->second.look) senders.emplace_back(enumName(source));
  }
  return senders;
}

std::set<std::string> DisplayEngine::mediaInUseByLibrary() {
  std::set<std::string> used = library_->videoHashes();
  used.insert(library_->loadingStills().begin(), library_->loadingStills().end());
  used.merge(library_->plays().openAssets());
  return used;
}

std::set<std::string> DisplayEngine::inUseLocked(const std::set<std::string>& library) {
  std::set<std::string> used = library;
  for (const auto& [source, mix] : mixes_) used.merge(mix.assetsInUse());
  for (const auto& [sender, list] : keeper_.keep) used.insert(list.hashes.begin(), list.hashes.end());
  return used;
}

DisplayEngine::KeepListOutcome DisplayEngine::applyKeepList(const std::string& sender,
                                                            const std::vector<std::string>& hashes) {
  KeepListOutcome outcome;
  for (const std::string& hash : hashes) {
    if (!MediaStore::isHash(hash)) continue;
    if (std::find(outcome.kept.begin(), outcome.kept.end(), hash) != outcome.kept.end()) continue;
    outcome.kept.push_back(hash);
  }
  const double now = options_.clock->now();
  {
    std::lock_guard hold(lock_);
    std::set<std::string> named(outcome.kept.begin(), outcome.kept.end());
    if (auto old = keeper_.keep.find(sender); old != keeper_.keep.end())
      named.insert(old->second.hashes.begin(), old->second.hashes.end());
    keeper_.keep[sender] = {outcome.kept, now};
    noteNamed(keeper_, named, now);
  }
  persistKeeper();
  Logger::media().notice(sender + " keeps " + std::to_string(outcome.kept.size()) + " media files");
  for (const std::string& hash : outcome.kept) {
    if (!store_->url(hash)) outcome.missing.push_back(hash);
  }
  return outcome;
}

DisplayEngine::PruneOutcome DisplayEngine::prune(const std::string& reason) {
  std::lock_guard pruning(pruneLock_);
  std::set<std::string> library;
  renderQueue_->sync([&] { library = mediaInUseByLibrary(); });
  const double now = options_.clock->now();
  const double grace = options_.mediaGrace;
  const std::vector<std::string> stored = store_->storedHashes();
  // Read under the store's own lock before the state lock is taken, so the two never nest here.
  std::set<std::string> uploading;
  for (const std::string& hash : stored)
    if (store_->isUploading(hash)) uploading.insert(hash);

  PruneOutcome outcome;
  std::vector<std::string> candidates;
  {
    std::lock_guard hold(lock_);
    const std::set<std::string> used = inUseLocked(library);
    keeper_.noteStored(stored, now);
    std::set<std::string> usedStored;
    for (const std::string& hash : stored)
      if (used.count(hash)) usedStored.insert(hash);
    noteNamed(keeper_, usedStored, now);
    for (const std::string& sender : keepListSenders())
      if (!keeper_.keep.count(sender)) outcome.waitingFor.push_back(sender);
    std::sort(outcome.waitingFor.begin(), outcome.waitingFor.end());
    if (outcome.waitingFor.empty()) {
      for (const std::string& hash : stored) {
        if (used.count(hash) || uploading.count(hash)) continue;
        auto named = keeper_.lastNamed.find(hash);
        if (named != keeper_.lastNamed.end() && now - named->second >= grace) candidates.push_back(hash);
      }
      std::sort(candidates.begin(), candidates.end());
    }
  }
  persistKeeper();
  if (!outcome.waitingFor.empty()) {
    Logger::media().notice("media prune (" + reason + ") waits for " + joined(outcome.waitingFor, ", ") +
                           " to send a keep list");
    return outcome;
  }

  for (const std::string& hash : candidates) {
    double namedAt = 0;
    MediaStore::Removal removal;
    {
      // The check and the removal under one hold, so no look or keep list names the file between.
      std::lock_guard hold(lock_);
      if (inUseLocked(library).count(hash)) continue;
      auto named = keeper_.lastNamed.find(hash);
      if (named == keeper_.lastNamed.end() || !(now - named->second >= grace)) continue;
      namedAt = named->second;
      removal = store_->remove(hash);
      if (removal.kind != MediaStore::Removal::Kind::removed) continue;
      keeper_.lastNamed.erase(named);
    }
    outcome.removed.push_back(hash);
    outcome.bytes += removal.bytes;
    Logger::media().notice("pruned " + hash + " (" + std::to_string(removal.bytes) + " bytes): nothing named it for " +
                           std::to_string(clampToInt(std::trunc((now - namedAt) / 3600), 0, kMaxHours)) + " h");
  }

  const double hourAgo =
      std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count() - 3600;
  store_->sweepIncoming(hourAgo);
  {
    std::lock_guard hold(lock_);
    keeper_.lastPrune = MediaPrune{now, reason, outcome.removed, outcome.bytes};
  }
  persistKeeper();
  Logger::media().notice("media prune (" + reason + "): removed " + std::to_string(outcome.removed.size()) +
                         " files, " + std::to_string(outcome.bytes) + " bytes; " + std::to_string(store_->fileCount()) +
                         " left");
  return outcome;
}

DisplayEngine::DeleteOutcome DisplayEngine::deleteMedia(const std::string& hash) {
  if (!MediaStore::isHash(hash)) return {};
  std::lock_guard pruning(pruneLock_);
  std::set<std::string> library;
  renderQueue_->sync([&] { library = mediaInUseByLibrary(); });
  DeleteOutcome outcome;
  {
    std::lock_guard hold(lock_);
    for (ScreenSource source : {ScreenSource::lights, ScreenSource::content}) {
      auto mix = mixes_.find(source);
      if (mix != mixes_.end() && mix->second.assetsInUse().count(hash))
        outcome.namedBy.push_back("look:" + std::string(enumName(source)));
    }
    for (const auto& [sender, list] : keeper_.keep) {
      if (std::find(list.hashes.begin(), list.hashes.end(), hash) != list.hashes.end())
        outcome.namedBy.push_back("keep:" + sender);
    }
    if (library.count(hash)) outcome.namedBy.push_back("playing");
    if (!outcome.namedBy.empty()) {
      outcome.kind = DeleteOutcome::Kind::inUse;
      return outcome;
    }
    MediaStore::Removal removal = store_->remove(hash);
    switch (removal.kind) {
      case MediaStore::Removal::Kind::notFound:
        return outcome;
      case MediaStore::Removal::Kind::busy:
        outcome.kind = DeleteOutcome::Kind::busy;
        return outcome;
      case MediaStore::Removal::Kind::removed:
        keeper_.lastNamed.erase(hash);
        outcome.kind = DeleteOutcome::Kind::removed;
        outcome.bytes = removal.bytes;
        break;
    }
  }
  Logger::media().notice("deleted " + hash + " (" + std::to_string(outcome.bytes) + " bytes), as asked");
  persistKeeper();
  return outcome;
}

bool DisplayEngine::hasMedia(const std::string& hash) {
  if (!store_->has(hash)) return false;
  const double now = options_.clock->now();
  {
    std::lock_guard hold(lock_);
    noteNamed(keeper_, {hash}, now);
  }
  persistKeeper();
  return true;
}

void DisplayEngine::noteLanded(const std::string& hash) {
  const double now = options_.clock->now();
  {
    std::lock_guard hold(lock_);
    noteNamed(keeper_, {hash}, now);
  }
  persistKeeper();
}

MediaSummary DisplayEngine::mediaSummary() {
  MediaSummary summary;
  summary.files = int64_t(store_->fileCount());
  summary.bytes = store_->totalBytes();
  summary.uploading = int64_t(store_->uploadingCount());
  std::lock_guard hold(lock_);
  summary.graceHours = options_.mediaGrace / 3600;
  summary.autoPrune = options_.autoPrune;
  for (const std::string& sender : keepListSenders())
    if (!keeper_.keep.count(sender)) summary.waitingFor.push_back(sender);
  std::sort(summary.waitingFor.begin(), summary.waitingFor.end());
  for (const auto& [sender, list] : keeper_.keep) summary.keepLists[sender] = int64_t(list.hashes.size());
  summary.lastPrune = keeper_.lastPrune;
  return summary;
}

void DisplayEngine::makePruneTimer() {
  if (pruneTimer_) return;
  std::weak_ptr<DisplayEngine> weak = weak_from_this();
  pruneTimer_ = std::make_unique<RepeatingTimer>(mediaQueue_, options_.pruneEvery, [weak] {
    if (auto engine = weak.lock()) engine->prune("auto");
  });
  pruneTimer_->start(options_.pruneFirstAfter);
}

}  // namespace tarvel
