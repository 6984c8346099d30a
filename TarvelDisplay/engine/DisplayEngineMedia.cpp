// Keeping the media folder in bounds: senders' keep lists, the prune and single deletes, presence
// checks that restart a file's grace, and the media summary. Every decision is EngineState's,
// under its lock; the media store's files are read and removed only after it is released (a file
// being removed counts as missing to a look or keep list that names it meanwhile).
#include <algorithm>
#include <chrono>
#include <cmath>
#include <string_view>
#include <unordered_set>
#include <utility>

#include "engine/DisplayEngine.hpp"
#include "engine/EngineLimits.hpp"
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

// Separators depend on `out` being non-empty, so an empty list gives an empty string and one text
// gets none.
std::string joined(const std::vector<std::string>& texts, const char* separator) {
  std::string out;
  for (const auto& text : texts) {
    if (!out.empty()) out += separator;
    out += text;
  }
  return out;
}

// 100000 as "100,000".
std::string grouped(std::size_t number) {
  std::string digits = std::to_string(number);
  // Works from the right, so an insertion never shifts a position still to come: 1234567 gets a
  // comma at 4 ("1234,567"), then at 1 ("1,234,567"). A number of three digits or fewer skips the
  // loop.
  for (std::size_t at = digits.size(); at > 3; at -= 3) digits.insert(at - 3, ",");
  return digits;
}

std::string keepListTooLong(std::size_t hashes) {
  return "A keep list holds at most " + grouped(EngineLimits::kMaxKeepListHashes) + " hashes; this one has " +
         grouped(hashes) + ".";
}

}  // namespace

// Waits twice: in loop() until the GPU's half of the set-up has ended, then for the render queue.
// So it must be called neither on that queue nor with the state lock held. When the set-up failed
// the set is empty, as no library exists to read a file.
std::set<std::string> DisplayEngine::mediaInUseByLibrary() {
  std::set<std::string> library;
  RenderLoop* loop = this->loop();
  if (!loop) return library;
  renderQueue_->sync([&] { library = loop->mediaInUse(); });
  return library;
}

DisplayEngine::KeepListOutcome DisplayEngine::applyKeepList(const std::string& sender,
                                                            const std::vector<std::string>& hashes) {
  KeepListOutcome outcome;
  // Linear in the list, and outside the state lock.
  std::unordered_set<std::string_view> seen;
  // The views in `seen` point into `hashes`, which outlives them, so no text is copied to find
  // duplicates.
  seen.reserve(hashes.size());
  outcome.kept.reserve(hashes.size());
  // The hash test comes first, so malformed entries are dropped without a word to the sender: A,
  // "x", A, B keeps A, B.
  for (const std::string& hash : hashes)
    if (MediaStore::isHash(hash) && seen.insert(hash).second) outcome.kept.push_back(hash);
  // The bound is on what the list keeps: a sender that names a file twice asks for no more.
  if (outcome.kept.size() > EngineLimits::kMaxKeepListHashes) {
    // Returns before the state is touched, so a list refused for its length leaves the sender's
    // earlier one in force.
    outcome.refused = keepListTooLong(outcome.kept.size());
    outcome.kept.clear();
    return outcome;
  }
  const double now = options_.clock->now();

  // On success this is the set of hashes whose files are being removed right now; none means the
  // sender would be one source too many.
  const std::optional<std::set<std::string>> going = state_->applyKeepList(sender, outcome.kept, now);
  if (!going) {
    outcome.kept.clear();
    outcome.refused = "Tarvel Display keeps media lists from at most " + std::to_string(EngineLimits::kMaxKeepSources) +
                      " sources; send this list under a source name already in use.";
    Logger::media().notice("a keep list from " + logText(sender) + " was refused: too many sources");
    return outcome;
  }
  Logger::media().notice(logText(sender) + " keeps " + std::to_string(outcome.kept.size()) + " media files");
  for (const std::string& hash : outcome.kept) {
    // A file in `going` may still be on disk, so asking the store alone could call it present just
    // before it goes.
    if (going->count(hash) || !store_->url(hash)) outcome.missing.push_back(hash);
  }
  return outcome;
}

DisplayEngine::PruneOutcome DisplayEngine::prune(const std::string& reason) {
  // Held to the end, file removals included, so a delete asked for meanwhile waits for the whole
  // prune.
  std::lock_guard pruning(pruneLock_);
  const std::set<std::string> library = mediaInUseByLibrary();
  // Read after the wait for the render queue, then used for the plan, every recheck and the
  // record, so one prune judges all files at one time.
  const double now = options_.clock->now();
  const double grace = options_.mediaGrace;
  const std::vector<std::string> stored = store_->storedHashes();
  std::set<std::string> uploading;
  for (const std::string& hash : stored)
    if (store_->isUploading(hash)) uploading.insert(hash);

  PruneOutcome outcome;
  EngineState::PrunePlan plan = state_->planPrune(stored, uploading, library, now, grace);
  // One sender owing a list stops the whole prune: no file goes, incoming files aren't swept and
  // no prune is recorded.
  if (!plan.waitingFor.empty()) {
    outcome.waitingFor = std::move(plan.waitingFor);
    Logger::media().notice("media prune (" + logText(reason) + ") waits for " + joined(outcome.waitingFor, ", ") +
                           " to send a keep list");
    return outcome;
  }

  for (const std::string& hash : plan.candidates) {
    // Checked again right before the file goes, since a look or keep list may have named it since;
    // the file itself is removed with the state lock free.
    const std::optional<double> namedAt = state_->claimForPrune(hash, library, now, grace);
    if (!namedAt) continue;
    const MediaStore::Removal removal = store_->remove(hash);
    const bool removed = removal.kind == MediaStore::Removal::Kind::removed;
    // Told for failed removals too, since until then the state counts the hash as going and
    // applyKeepList() would report it missing.
    state_->finishRemoval(hash, removed, namedAt);
    if (!removed) continue;
    outcome.removed.push_back(hash);
    outcome.bytes += removal.bytes;
    // Whole hours, rounded down: a file last named 90,000 seconds ago logs 25 h. A time in the
    // future logs 0.
    Logger::media().notice("pruned " + hash + " (" + std::to_string(removal.bytes) + " bytes): nothing named it for " +
                           std::to_string(clampToInt(std::trunc((now - *namedAt) / 3600), 0, kMaxHours)) + " h");
  }

  // Taken from the system clock in seconds since 1970, not from `options_.clock`, which the
  // options may replace.
  const double hourAgo =
      std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count() - 3600;
  store_->sweepIncoming(hourAgo);
  state_->notePrune(MediaPrune{now, reason, outcome.removed, outcome.bytes});
  Logger::media().notice("media prune (" + logText(reason) + "): removed " + std::to_string(outcome.removed.size()) +
                         " files, " + std::to_string(outcome.bytes) + " bytes; " + std::to_string(store_->fileCount()) +
                         " left");
  return outcome;
}

DisplayEngine::DeleteOutcome DisplayEngine::deleteMedia(const std::string& hash) {
  // A malformed hash answers notFound, the default kind, without waiting for a running prune.
  if (!MediaStore::isHash(hash)) return {};
  std::lock_guard pruning(pruneLock_);
  DeleteOutcome outcome;
  // The argument is evaluated before the call, so the wait for the render queue is over when the
  // state takes its lock. Unlike a prune, this passes no grace time and waits for no keep list.
  outcome.namedBy = state_->claimForDelete(hash, mediaInUseByLibrary());
  if (!outcome.namedBy.empty()) {
    outcome.kind = DeleteOutcome::Kind::inUse;
    return outcome;
  }
  const MediaStore::Removal removal = store_->remove(hash);
  // Comes before the switch so that every way out below ends the claim.
  state_->finishRemoval(hash, removal.kind == MediaStore::Removal::Kind::removed, std::nullopt);
  switch (removal.kind) {
    case MediaStore::Removal::Kind::notFound:
      return outcome;
    case MediaStore::Removal::Kind::busy:
      outcome.kind = DeleteOutcome::Kind::busy;
      return outcome;
    case MediaStore::Removal::Kind::failed:
      outcome.kind = DeleteOutcome::Kind::failed;
      outcome.error = removal.error;
      return outcome;
    case MediaStore::Removal::Kind::removed:
      outcome.kind = DeleteOutcome::Kind::removed;
      outcome.bytes = removal.bytes;
      break;
  }
  Logger::media().notice("deleted " + hash + " (" + std::to_string(outcome.bytes) + " bytes), as asked");
  return outcome;
}

bool DisplayEngine::hasMedia(const std::string& hash) {
  if (!store_->has(hash)) return false;
  // Only for a file that is there; asking after a missing hash leaves no trace in the state.
  state_->noteNamed({hash}, options_.clock->now());
  return true;
}

void DisplayEngine::noteLanded(const std::string& hash) {
  state_->noteNamed({hash}, options_.clock->now());
}

MediaSummary DisplayEngine::mediaSummary() {
  MediaSummary summary = storeSummary();
  state_->fillSummary(summary);
  return summary;
}

MediaSummary DisplayEngine::storeSummary() {
  MediaSummary summary;
  summary.files = int64_t(store_->fileCount());
  summary.bytes = store_->totalBytes();
  summary.uploading = int64_t(store_->uploadingCount());
  // Options hold seconds, the summary hours: 86,400 becomes 24.
  summary.graceHours = options_.mediaGrace / 3600;
  summary.autoPrune = options_.autoPrune;
  return summary;
}

void DisplayEngine::makePruneTimer() {
  // A repeated call keeps the running timer and its schedule.
  if (pruneTimer_) return;
  // The engine owns the timer, so a strong pointer in its callback would keep the engine alive for
  // good.
  std::weak_ptr<DisplayEngine> weak = weak_from_this();
  pruneTimer_ = std::make_unique<RepeatingTimer>(mediaQueue_, options_.pruneEvery, [weak] {
    if (auto engine = weak.lock()) engine->prune("auto");
  });
  pruneTimer_->start(options_.pruneFirstAfter);
}

}  // namespace tarvel
