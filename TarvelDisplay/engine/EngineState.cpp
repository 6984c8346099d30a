/*
 * Holds what the engine knows under one lock: the layout and its pixel budget, the two sources'
 * looks, facts, the stage message, the claim, samples, video states and the media keep lists.
 * Senders' changes come in through the apply, note and claim methods, are written to state files
 * when there are any, and reach the render loop through snapshot(). Methods whose names end in
 * Locked expect the lock to be held. Paths that run with each frame or picture take a ReadHold and
 * call noteChange() themselves when something others report has changed. Media removal goes in
 * steps: planPrune() or a delete request, a claim, then finishRemoval().
 */
#include "engine/EngineState.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <span>
#include <string_view>
#include <unordered_set>
#include <utility>

#include "engine/EngineLimits.hpp"
#include "engine/SenderTexts.hpp"
#include "engine/StateFiles.hpp"
#include "media/MediaStore.hpp"
#include "model/Json.hpp"
#include "runtime/Log.hpp"

namespace tarvel {

namespace {

// A claim heard less than this long ago stands: heard at 100, it holds at 159.9 and is gone at
// 160.
constexpr double kClaimLapseSeconds = 60;

std::set<std::string> assetsInUse(const std::map<ScreenSource, SourceMix>& mixes) {
  std::set<std::string> all;
  for (const auto& [source, mix] : mixes) all.merge(mix.assetsInUse());
  return all;
}

// A prune waits for the apps' keep lists, so an app's empty list is an answer that is kept; any
// other source's empty list says nothing a prune needs.
bool answersForPrune(const std::string& sender) {
  return sender == enumName(ScreenSource::lights) || sender == enumName(ScreenSource::content);
}

// Keep lists that hold no place: an empty list of a source the prune doesn't wait for (earlier
// runs kept them) and a source named past the name bounds.
void dropIdleKeepLists(MediaKeeper& keeper) {
  std::erase_if(keeper.keep, [](const auto& entry) {
    const auto& [sender, list] = entry;
    return (list.hashes.empty() && !answersForPrune(sender)) || boundedName(sender) != sender;
  });
}

// Whether `budget` draws the input `id`.
bool draws(const LayoutBudget& budget, const std::string& id) {
  const auto& inputs = budget.drawn.inputs;
  return std::any_of(inputs.begin(), inputs.end(), [&](const ScreenInput& each) { return each.id == id; });
}

}  // namespace

EngineState::EngineState(std::shared_ptr<StateFiles> files)
    : files_(std::move(files)), budget_(LayoutBudget::of(layout_)) {
  // Both sources get a mix here, and the mixes_.at() calls in restore() and applyLook() rely on
  // that. `files` may be null; the state then lives in memory only.
  mixes_.emplace(ScreenSource::lights, SourceMix(ScreenSource::lights));
  mixes_.emplace(ScreenSource::content, SourceMix(ScreenSource::content));
}

// Takes over what was read from disk, without writing anything back. Each part is optional, and a
// missing one leaves the fresh state in place.
void EngineState::restore(Restored restored, double now) {
  std::lock_guard hold(lock_);
  if (restored.layout) {
    layout_ = std::move(*restored.layout);
    inputPictures_.clear();
    fitSince_.clear();
    flapLogs_.clear();
    layoutsChanged_ += 1;
  }
  for (ScreenLook& look : restored.looks) {
    for (ScreenLayer& layer : look.layers) {
      // Videos come back paused, so none starts to run by itself when the engine does.
      if (layer.media.play) layer.media.play->paused = true;
    }
    // Without a fade the restored look stands at once instead of crossfading in from nothing.
    look.fade = 0;
    mixes_.at(look.source).apply(look, now);
  }
  // Counted after the looks are in, because the budget depends on what they show as well as on the
  // layout.
  countBudgetLocked();
  if (restored.keeper) {
    keeper_ = std::move(*restored.keeper);
    dropIdleKeepLists(keeper_);
  }
  if (restored.messages) messages_ = std::move(*restored.messages);
  messages_.dropStale(now);
}

// --- Layout and looks ----------------------------------------------------------------------------

EngineState::LayoutChange EngineState::applyLayout(const ScreenLayout& layout) {
  std::lock_guard hold(lock_);
  LayoutChange change;
  // Taken under the lock, so serials follow the order in which layouts took effect.
  // DisplayEngine::applyLayout() uses them to skip telling DeckLink a layout when a later one was
  // told already.
  change.serial = ++layoutSerial_;
  // An unchanged layout is still stored, counted and written. The flag spares the layout event,
  // and layoutsChanged_ staying put keeps budgetToTell() from repeating its sentence.
  change.unchanged = layout_.version == layout.version && layout_.revision == layout.revision &&
                     layout_.canvases == layout.canvases && layout_.outputs == layout.outputs &&
                     layout_.inputs == layout.inputs;
  if (!change.unchanged) layoutsChanged_ += 1;
  // An input that stays as it was keeps its pictures' size (and whether they grew past the budget),
  // its wait to come back and its log.
  auto changedOrGone = [&](const auto& entry) {
    auto same = [&](const ScreenInput& input) { return input.id == entry.first; };
    auto before = std::find_if(layout_.inputs.begin(), layout_.inputs.end(), same);
    auto after = std::find_if(layout.inputs.begin(), layout.inputs.end(), same);
    // The whole input is compared, so one that keeps its id but changes anything else starts
    // afresh, as does one that was added or removed.
    return before == layout_.inputs.end() || after == layout.inputs.end() || !(*before == *after);
  };
  // These run while layout_ is still the old layout; once it is replaced below, every input would
  // look unchanged.
  std::erase_if(inputPictures_, changedOrGone);
  std::erase_if(fitSince_, changedOrGone);
  std::erase_if(flapLogs_, changedOrGone);
  layout_ = layout;
  countBudgetLocked();
  if (files_) files_->write("layout.json", layout.encode());
  return change;
}

ScreenLayout EngineState::layout() {
  ReadHold hold(lock_);
  return layout_;
}

// The part of the layout that fits the budget, which is what gets drawn; layout() returns the
// whole of it as given.
ScreenLayout EngineState::drawnLayout() {
  ReadHold hold(lock_);
  return budget_.drawn;
}

// Called with the size of a picture an input received. It answers whether the input is drawn,
// whether the picture is kept for its return, what went past or came back, and whether the sinks
// must settle. A size that was counted before costs only the lookups.
EngineState::PictureCount EngineState::countInputPicture(const ScreenInput& input, ScreenSize size, double uptime) {
  ReadHold hold(lock_);
  PictureCount count;
  // Matched as a whole, not by id: a picture from an input the layout has since changed or dropped
  // counts for nothing.
  if (std::find(layout_.inputs.begin(), layout_.inputs.end(), input) == layout_.inputs.end()) return count;
  // Collected before this picture is judged, so an interval that is over is told without the flap
  // this picture may add.
  count.flaps = flapsToTellLocked(input.id, uptime);
  std::optional<LayoutBudget::InputPicture> before;
  if (auto it = inputPictures_.find(input.id); it != inputPictures_.end()) before = it->second;
  const bool drawnNow = draws(budget_, input.id);
  // Past the budget, pictures that fit bring the input back only once they have fit a while, and a
  // picture that doesn't starts the wait over: a source that flips sizes stays behind its card
  // rather than coming back with each picture that fits. The budget counts it as it was till then.
  // A picture that fits is kept all the same: the input comes back with its latest picture, which
  // may be the last it sends for a while.
  if (before && !drawnNow) {
    // The counted size is the one that went past, so the same size again doesn't fit and ends the
    // wait.
    const bool fits = before->size != size && budget_.fitsWhatIsLeft(input, {size, false});
    if (!fits && fitSince_.erase(input.id)) notePastLocked(input.id, uptime, false);
    if (fits) {
      // try_emplace keeps the time of the first picture that fit, while the size follows the
      // latest. With a first fit at 10.0, a picture at 10.5 is only kept and one at 11.0 goes on
      // to the recount. If one at 10.6 doesn't fit, the next fit starts a new second.
      FitWait& wait = fitSince_.try_emplace(input.id, FitWait{uptime, size}).first->second;
      wait.size = size;
      if (uptime - wait.since < EngineLimits::kInputFitSeconds) {
        count.kept = true;
        return count;
      }
    }
  }
  // Every picture of a steady source ends here.
  if (before && before->size == size) {
    count.drawn = drawnNow;
    return count;
  }
  // The recount returns a fresh PictureCount, so the flaps collected above are carried over it.
  const int64_t flaps = count.flaps;
  count = recountInputLocked(input, size, before, uptime);
  count.flaps = flaps;
  return count;
}

// Brings back inputs whose wait ended without a further picture, such as a source that sends only
// on change. countInputPicture() can't do that, since it runs only when a picture arrives.
std::vector<EngineState::QuietCount> EngineState::countQuietInputs(double uptime) {
  // Every frame: a change only when an input is drawn again.
  ReadHold hold(lock_);
  std::vector<QuietCount> counts;
  if (fitSince_.empty()) return counts;
  for (const ScreenInput& input : layout_.inputs) {
    auto wait = fitSince_.find(input.id);
    if (wait == fitSince_.end() || uptime - wait->second.since < EngineLimits::kInputFitSeconds) continue;
    auto before = inputPictures_.find(input.id);
    // Copied, because the recount erases the wait it comes from.
    const ScreenSize size = wait->second.size;
    // Waits are kept only for inputs past the budget with a picture counted; an earlier count in
    // this loop may have drawn this one again already.
    if (before == inputPictures_.end() || draws(budget_, input.id) || !budget_.fitsWhatIsLeft(input, {size, false})) {
      // The wait no longer holds: the room may have gone to another input in the meantime. The
      // input's next picture that fits starts a new one.
      fitSince_.erase(wait);
      continue;
    }
    counts.push_back({input.id, size, recountInputLocked(input, size, before->second, uptime)});
  }
  return counts;
}

EngineState::PictureCount EngineState::recountInputLocked(const ScreenInput& input, ScreenSize size,
                                                          std::optional<LayoutBudget::InputPicture> before,
                                                          double uptime) {
  // Counts the input at its new size and works out who gained or lost a place. One input's size
  // can move others: when it shrinks, a different input may fit again and is reported as back.
  PictureCount count;
  fitSince_.erase(input.id);
  // Copies of the old outcome, since recount() changes the budget in place and the comparisons
  // below need both.
  const std::vector<ScreenInput> drawnBefore = budget_.drawn.inputs;
  const std::set<std::string> measuredBefore = budget_.inputsMeasured;
  // Entered as not grown past, so the recount judges the new size on its own; the mark is set
  // afterwards if the input isn't drawn.
  inputPictures_[input.id] = {size, false};
  lock_.noteChange();
  const bool drawnChanged = budget_.recount(layout_, inputPictures_, input.id, before);
  count.drawn = draws(budget_, input.id);
  // Past for its pictures: later counts of the layout take it after the others.
  if (!count.drawn) inputPictures_[input.id].grewPast = true;
  if (drawnChanged) {
    auto wasDrawn = [&](const ScreenInput& each) {
      return std::find(drawnBefore.begin(), drawnBefore.end(), each) != drawnBefore.end();
    };
    // The flap is noted only if the input was on air until now. One that was already behind its
    // card has nothing new to tell.
    if (!count.drawn && wasDrawn(input)) count.wentPast = notePastLocked(input.id, uptime, true);
    for (const ScreenInput& each : budget_.drawn.inputs)
      if (!wasDrawn(each) && noteBackLocked(each.id)) count.cameBack.push_back(each.id);
  }
  // Settling is also needed when the same inputs are drawn but the set of measured ones moved.
  count.settle = drawnChanged || budget_.inputsMeasured != measuredBefore;
  return count;
}

// Answers whether the line should be logged now. The first time off air in an interval is told.
// Later times, and pictures that broke a wait while the input was already off air, are counted as
// held back.
bool EngineState::notePastLocked(const std::string& id, double uptime, bool offAir) {
  FlapLog& log = flapLogs_.try_emplace(id, FlapLog{uptime}).first->second;
  log.wentPast += 1;
  if (offAir && !std::exchange(log.pastTold, true)) return true;
  log.held += 1;
  return false;
}

// The first return in an interval is told and later ones are held back. An input without a log,
// for instance one pushed out by another's size, is told each time.
bool EngineState::noteBackLocked(const std::string& id) {
  auto log = flapLogs_.find(id);
  if (log == flapLogs_.end() || !std::exchange(log->second.backTold, true)) return true;
  log->second.held += 1;
  return false;
}

// With a log begun at 0 and five flaps of which some were held back, a picture at 59 gets 0 and
// one at 60 gets 5, and a new interval begins at 60. If nothing was held back, the log is erased
// and the next flap is told at once.
int64_t EngineState::flapsToTellLocked(const std::string& id, double uptime) {
  auto log = flapLogs_.find(id);
  if (log == flapLogs_.end() || uptime - log->second.since < EngineLimits::kInputFlapLogSeconds) return 0;
  // An interval that held a line back tells its flaps; one that told all it had ends the run.
  const int64_t flaps = log->second.held > 0 ? log->second.wentPast : 0;
  if (flaps > 0)
    log->second = FlapLog{uptime};
  else
    flapLogs_.erase(log);
  return flaps;
}

// Counts everything afresh, then drops the waits of inputs that are drawn again, so that a wait
// belongs only to an input past the budget.
void EngineState::countBudgetLocked() {
  budget_ = LayoutBudget::of(layout_, mixes_, inputPictures_);
  std::erase_if(fitSince_, [&](const auto& entry) { return draws(budget_, entry.first); });
}

LayoutBudget EngineState::budget() {
  ReadHold hold(lock_);
  return budget_;
}

std::optional<LayoutBudget::Past> EngineState::budgetPast() {
  ReadHold hold(lock_);
  return budget_.past(layout_, mixes_);
}

// Gives the sentence once for each changed layout and marks it as told, so asking again, or
// applying the same layout again, yields nothing.
std::optional<std::string> EngineState::budgetToTell() {
  std::lock_guard hold(lock_);
  if (!budget_.sentence || budgetToldFor_ == layoutsChanged_) return std::nullopt;
  budgetToldFor_ = layoutsChanged_;
  return budget_.sentence;
}

EngineState::LookChange EngineState::applyLook(const ScreenLook& look, double start, double now) {
  std::lock_guard hold(lock_);
  LookChange change;
  // Collected before and after the look is applied, so files the look stops showing are named now
  // as well and their grace starts here.
  std::set<std::string> named = assetsInUse(mixes_);
  mixes_.at(look.source).apply(look, start);
  // A layout within the budget draws all of itself whatever the looks show.
  if (budget_.pixels > LayoutBudget::kLayoutPixels) {
    // The old budget is moved out for the comparison; countBudgetLocked() then assigns budget_
    // anew before anything reads it.
    const LayoutBudget before = std::move(budget_);
    countBudgetLocked();
    change.drawnChanged = before.drawn != budget_.drawn || before.inputsLeftOut != budget_.inputsLeftOut ||
                          before.inputsMeasured != budget_.inputsMeasured;
  }
  std::set<std::string> showing = assetsInUse(mixes_);
  named.insert(showing.begin(), showing.end());
  noteNamedLocked(named, now);
  const std::string sender(enumName(look.source));
  // A look is a sign of life for a sender that already has facts. It makes no entry for one that
  // has none.
  if (info_.sources.count(sender)) info_.hear(sender, now);
  saveLooksLocked();
  keeperChangedLocked();
  for (const ScreenLayer& layer : look.layers) {
    // The look may name a file whose removal has been claimed already. DisplayEngine::applyLook()
    // reports these as missing so they are sent again.
    if (layer.media.asset && removing_.count(*layer.media.asset)) change.going.insert(*layer.media.asset);
  }
  return change;
}

std::map<std::string, ScreenLook> EngineState::looks() {
  std::lock_guard hold(lock_);
  std::map<std::string, ScreenLook> looks;
  for (const auto& [source, mix] : mixes_) {
    if (mix.look) looks.emplace(std::string(enumName(source)), *mix.look);
  }
  return looks;
}

void EngineState::saveLooksLocked() {
  if (!files_) return;
  Json file = Json::object();
  for (const auto& [source, mix] : mixes_) {
    if (mix.look) file[std::string(enumName(source))] = mix.look->encode();
  }
  files_->write("looks.json", std::move(file));
}

void EngineState::setTempo(std::optional<ScreenTempo> tempo) {
  std::lock_guard hold(lock_);
  tempo_ = std::move(tempo);
}

std::optional<ScreenTempo> EngineState::tempo() {
  std::lock_guard hold(lock_);
  return tempo_;
}

// --- Samples -------------------------------------------------------------------------------------

void EngineState::setSamplePoints(std::vector<ScreenSamplePoint> points) {
  std::lock_guard hold(lock_);
  samplePoints_ = std::move(points);
  // Moves on with each new set of points, even an equal one, so samples still being measured for
  // the earlier set are turned away.
  samplePointsGeneration_ += 1;
  // Samples whose point is still in the new set stay until the next measurement replaces them.
  std::erase_if(samples_, [&](const ScreenSample& sample) {
    return std::none_of(samplePoints_.begin(), samplePoints_.end(),
                        [&](const ScreenSamplePoint& point) { return point.id == sample.id; });
  });
}

bool EngineState::recordSamples(std::vector<ScreenSample> samples, uint64_t pointsGeneration) {
  std::lock_guard hold(lock_);
  // Samples measured for generation 3 are refused once new points made it 4; they would be
  // reported for points nobody asks about any more.
  if (pointsGeneration != samplePointsGeneration_) return false;
  samples_ = std::move(samples);
  return true;
}

std::vector<ScreenSample> EngineState::samples() {
  std::lock_guard hold(lock_);
  return samples_;
}

// --- The claim -----------------------------------------------------------------------------------

double EngineState::steadyUntil(double now) {
  // The earliest moment at which time alone changes the claim or the message; infinity when
  // nothing is waiting to run out. It can lie in the past when a lapse hasn't been noticed yet.
  ReadHold hold(lock_);
  // The rules measure elapsed times (now - start < length): a microsecond early, so no rounding
  // of start + length ever answers "steady" at a moment the rule already acts.
  constexpr double kEarly = 1e-6;
  double until = std::numeric_limits<double>::infinity();
  // A claim heard at 100 gives 159.999999, just before currentOwnerLocked() would call it lapsed.
  if (owner_ && ownerHeardAt_) until = std::min(until, *ownerHeardAt_ + kClaimLapseSeconds - kEarly);
  if (const std::optional<ScreenMessage>& message = messages_.message) {
    if (message->until) until = std::min(until, *message->until);
    // Until the settle time an item change only moves the baseline; from then on it takes the message down.
    const double settled = message->at + StageMessages::kWatchSettleSeconds - kEarly;
    // Once the settle time is over this moment no longer matters, so it is left out rather than
    // holding the answer in the past.
    if (message->clears == ScreenMessage::Clears::atNextItem && now - message->at < StageMessages::kWatchSettleSeconds)
      until = std::min(until, settled);
  }
  return until;
}

// No timer ends a claim: the lapse is noticed, logged and cleared by the first call after the 60
// seconds, so the log line can come late.
std::optional<DisplayClaim> EngineState::currentOwnerLocked(double now) {
  if (!owner_ || !ownerHeardAt_) return std::nullopt;
  if (now - *ownerHeardAt_ < kClaimLapseSeconds) return owner_;
  Logger::control().notice("claim by " + std::string(enumName(owner_->app)) + " on " + logText(owner_->host) +
                           " lapsed");
  owner_.reset();
  ownerHeardAt_.reset();
  return std::nullopt;
}

std::optional<DisplayClaim> EngineState::currentOwner(double now) {
  std::lock_guard hold(lock_);
  return currentOwnerLocked(now);
}

EngineState::ClaimResult EngineState::claim(const DisplayClaim& claimant, double now) {
  std::lock_guard hold(lock_);
  auto current = currentOwnerLocked(now);
  // Lights can't be displaced by another app, but it takes over from any claim, including another
  // lights host's. A claim by the present owner lands below too and renews its time.
  if (current && current->app == ScreenSource::lights && claimant.app != ScreenSource::lights)
    return {false, current, false};
  owner_ = claimant;
  ownerHeardAt_ = now;
  return {true, claimant, false};
}

// Only the same app on the same host can let go of a standing claim; another claimant gets the
// current owner back. With no claim standing, letting go succeeds.
EngineState::ClaimResult EngineState::letGo(const DisplayClaim& claimant, double now) {
  std::lock_guard hold(lock_);
  auto current = currentOwnerLocked(now);
  if (current && (current->app != claimant.app || current->host != claimant.host)) return {false, current, true};
  owner_.reset();
  ownerHeardAt_.reset();
  return {true, std::nullopt, false};
}

// --- Video states --------------------------------------------------------------------------------

void EngineState::noteVideoState(const ScreenVideoState& state) {
  std::lock_guard hold(lock_);
  // A state replaces the one known for the same play, asset and source, so each appears once and
  // the latest is last. A state that says gone is only taken out.
  std::erase_if(videoStates_, [&](const ScreenVideoState& known) {
    return known.play == state.play && known.asset == state.asset && known.source == state.source;
  });
  if (state.phase != ScreenVideoState::Phase::gone) videoStates_.push_back(state);
}

std::vector<ScreenVideoState> EngineState::videoStates() {
  std::lock_guard hold(lock_);
  return videoStates_;
}

// --- Facts and stage messages --------------------------------------------------------------------

const InfoStore::Facts& EngineState::mergedFactsLocked() {
  // Senders can't set "stage.message" (applyInfo takes it out), so the merged facts are the
  // senders' facts as they stand.
  return *info_.merged;
}

// Builds the view of facts and stage message once for each pair of revisions and hands out the
// cached one until either moves. With facts at 7 and messages at 3 the view is revision 10; one
// step of either makes it 11, which the hub takes as newer.
EngineState::FactsView EngineState::factsLocked() {
  const std::pair<int64_t, int64_t> revisions{info_.revision, messages_.revision};
  if (revisions != viewMadeAt_ || !view_.facts) {
    viewMadeAt_ = revisions;
    view_.revision = info_.revision + messages_.revision;
    // The pieces are already encoded JSON, shared with the store; the stage message's piece goes
    // beside them in `extra`.
    view_.text.pieces = info_.pieces.map;
    view_.text.extra.reset();
    if (messages_.message) {
      // The one copy of the facts: made when the facts or the message change, not per frame.
      InfoStore::Facts facts = *info_.merged;
      const std::string key(kStageMessageFact);
      ScreenInfoValue message = ScreenInfoValue::ofText(messages_.message->text);
      // The message's own piece is encoded once for each message revision, so facts that change
      // while a message is up don't encode it again.
      if (messagePieceAt_ != messages_.revision || !messagePiece_) {
        messagePiece_ = info_.pieces.make(key, message);
        messagePieceAt_ = messages_.revision;
      }
      view_.text.extra.emplace(key, messagePiece_);
      facts.insert_or_assign(key, std::move(message));
      view_.facts = std::make_shared<const InfoStore::Facts>(std::move(facts));
    } else {
      messagePiece_.reset();
      // Without a message the store's own map is shared, with no copy.
      view_.facts = info_.merged;
    }
  }
  return view_;
}

EngineState::FactsView EngineState::facts() {
  std::lock_guard hold(lock_);
  return factsLocked();
}

std::uint64_t EngineState::factPiecesMade() {
  ReadHold hold(lock_);
  return info_.pieces.encodes;
}

EngineState::InfoChange EngineState::applyInfo(const InfoStore::Facts& values, const std::string& source, bool replace,
                                               bool postsMessage, double now) {
  std::lock_guard hold(lock_);
  InfoChange change;
  // Expiry comes first, so a sender that has gone quiet gives up its place before the limit is
  // checked. It stands even if the update is then refused.
  change.forgotten = info_.expire(now);
  // Senders are those with facts or a stage message text kept for them.
  const bool known = info_.sources.count(source) || messages_.facts.count(source);
  std::size_t senders = 0;
  // A sender with both facts and a message text is counted once: 60 with facts and 5 with texts,
  // of whom 2 have facts too, make 63. A known sender takes no new place, so nothing is counted
  // for it.
  if (!known) {
    senders = info_.sources.size();
    for (const auto& [name, text] : messages_.facts) senders += info_.sources.count(name) ? 0 : 1;
  }
  change.refused = info_.refusal(values, source, replace, senders);
  // An update may carry nothing but a stage message, which was taken out of `values`; its sender
  // still needs a place.
  if (!change.refused && postsMessage && !known && senders >= InfoStore::kMaxSenders)
    change.refused = InfoStore::tooManySenders();
  if (change.refused) return change;
  change.changed = info_.apply(values, source, replace, now);
  return change;
}

std::optional<std::pair<std::vector<std::string>, EngineState::FactsView>> EngineState::expireInfo(double now) {
  // Every frame: a change only when a sender was forgotten.
  ReadHold hold(lock_);
  std::vector<std::string> forgotten = info_.expire(now);
  if (forgotten.empty()) return std::nullopt;
  // Forgetting and building the view share one hold, so the revision published belongs to the
  // facts without the forgotten senders.
  lock_.noteChange();
  return std::make_pair(std::move(forgotten), factsLocked());
}

std::optional<ScreenMessage> EngineState::postMessage(const ScreenMessageRequest& request, const std::string& id,
                                                      double now) {
  std::lock_guard hold(lock_);
  return messages_.post(request, mergedFactsLocked(), id, now);
}

StageMessages::ClearOutcome EngineState::takeDownMessage(const std::optional<std::string>& id) {
  std::lock_guard hold(lock_);
  return messages_.clear(id);
}

void EngineState::saveMessages(const std::vector<ScreenSavedMessage>& list) {
  std::lock_guard hold(lock_);
  messages_.setSaved(list);
}

std::optional<std::string> EngineState::tickMessages(double now) {
  ReadHold hold(lock_);
  if (!messages_.message) return std::nullopt;
  // A tick can move the watch without producing a line. Comparing with this copy lets a tick that
  // did nothing count as no change.
  const std::optional<StageMessages::Watch> watched = messages_.watch;
  std::optional<std::string> line = messages_.tick(mergedFactsLocked(), now);
  if (line || messages_.watch != watched) lock_.noteChange();
  return line;
}

std::optional<std::string> EngineState::messageFromFact(const std::string& text, const std::string& source,
                                                        double now) {
  std::lock_guard hold(lock_);
  return messages_.take(text, source, mergedFactsLocked(), now);
}

ScreenMessageState EngineState::messageStateLocked() {
  // The pointers lead into the mixes, so they are good only while the lock is held. Lights comes
  // first, and a source without a look is left out.
  std::vector<const ScreenLook*> looks;
  for (ScreenSource source : {ScreenSource::lights, ScreenSource::content}) {
    auto mix = mixes_.find(source);
    if (mix != mixes_.end() && mix->second.look) looks.push_back(&*mix->second.look);
  }
  return messages_.state(layout_, looks);
}

ScreenMessageState EngineState::messageState() {
  ReadHold hold(lock_);
  return messageStateLocked();
}

EngineState::FactsView EngineState::messagesChanged() {
  std::lock_guard hold(lock_);
  if (files_) files_->write("messages.json", messages_.encode());
  return factsLocked();
}

// Comparing and remembering happen in one hold, so of two threads that ask after the same change
// only one gets the state to send.
std::optional<ScreenMessageState> EngineState::changedMessageState() {
  std::lock_guard hold(lock_);
  ScreenMessageState state = messageStateLocked();
  if (toldMessages_ && *toldMessages_ == state) return std::nullopt;
  toldMessages_ = state;
  return state;
}

// --- Media keeping -------------------------------------------------------------------------------

namespace {

// Hashes of a keep list named in one hold of the lock: well under a millisecond's work.
constexpr std::size_t kKeepListStep = 4'096;

}  // namespace

MediaKeeper EngineState::keeper() {
  std::lock_guard hold(lock_);
  return keeper_;
}

void EngineState::keeperChangedLocked() {
  // The producer holds a shared pointer, so this object lives until the write has run, and it must
  // itself be owned by a shared_ptr. Since the producer takes the lock, it must not run inside
  // this call.
  if (!files_) return;
  // Encoded when the write runs, so a burst of changes is encoded once; copied under the lock and
  // encoded after it, since long keep lists take far longer to encode than to copy.
  files_->write("media.json", StateFiles::Producer([self = shared_from_this()] {
                  MediaKeeper copy;
                  {
                    std::lock_guard hold(self->lock_);
                    copy = self->keeper_;
                  }
                  return copy.encode();
                }));
}

void EngineState::noteNamedLocked(const std::string& hash, double now) {
  auto [entry, added] = keeper_.lastNamed.try_emplace(hash, now);
  // A date only moves forward: named at 200, a call with 150 leaves 200. Written as a negation so
  // that a stored date that is not a number is replaced too.
  if (!added && !(entry->second >= now)) entry->second = now;
}

void EngineState::noteNamedLocked(const std::set<std::string>& hashes, double now) {
  for (const std::string& hash : hashes) noteNamedLocked(hash, now);
}

void EngineState::noteNamed(const std::set<std::string>& hashes, double now) {
  std::lock_guard hold(lock_);
  noteNamedLocked(hashes, now);
  keeperChangedLocked();
}

void EngineState::noteStored(const std::vector<std::string>& stored, double now) {
  std::lock_guard hold(lock_);
  keeper_.noteStored(stored, now);
}

// A source whose list already keeps something may replace it even at the limit. Any other needs
// fewer than 64 sources with a list that isn't empty.
bool EngineState::keepListPlace(const std::string& sender) {
  ReadHold hold(lock_);
  const auto old = keeper_.keep.find(sender);
  if (old != keeper_.keep.end() && !old->second.hashes.empty()) return true;
  const auto places = std::count_if(keeper_.keep.begin(), keeper_.keep.end(),
                                    [](const auto& entry) { return !entry.second.hashes.empty(); });
  return std::size_t(places) < EngineLimits::kMaxKeepSources;
}

// Names one stretch of the list and returns how many it did; 0 means the end and stops the
// caller's loop. The list is looked up anew each time because the lock is released between
// stretches.
std::size_t EngineState::nameKeptHashes(const std::string& sender, std::size_t from, std::size_t count, double now) {
  std::lock_guard hold(lock_);
  const auto list = keeper_.keep.find(sender);
  if (list == keeper_.keep.end() || from >= list->second.hashes.size()) return 0;
  const std::size_t named = std::min(count, list->second.hashes.size() - from);
  for (std::size_t i = from; i < from + named; ++i) noteNamedLocked(list->second.hashes[i], now);
  return named;
}

void EngineState::nameHashes(std::span<const std::string> hashes, double now) {
  std::lock_guard hold(lock_);
  for (const std::string& hash : hashes) noteNamedLocked(hash, now);
}

std::optional<std::set<std::string>> EngineState::applyKeepList(const std::string& sender,
                                                                const std::vector<std::string>& kept, double now) {
  // The state lock is released between the steps below, so this second lock keeps two keep lists
  // from interleaving, and the place found free here can't be taken by another list before it is
  // used.
  std::lock_guard oneAtATime(keepListLock_);
  if (!kept.empty() && !keepListPlace(sender)) return std::nullopt;
  // The hashes leaving the list are named while the list still holds them, so no prune takes one
  // meanwhile; their grace then starts now, when the sender stopped keeping them.
  for (std::size_t from = 0, named; (named = nameKeptHashes(sender, from, kKeepListStep, now)) > 0;) from += named;
  // A list of 10,000 hashes is named in holds of 4,096, 4,096 and 1,808, so that the render loop
  // can get the lock in between. The new hashes get their date before the list replaces the old
  // one.
  for (std::size_t from = 0; from < kept.size(); from += kKeepListStep)
    nameHashes(std::span(kept).subspan(from, std::min(kKeepListStep, kept.size() - from)), now);
  std::set<std::string> removing;
  // The old list is handed out so that its strings are freed after the lock is released; `kept` is
  // likewise copied before the lock is taken.
  const std::vector<std::string> replaced = replaceKeepList(sender, kept, now, removing);
  std::set<std::string> going;
  if (!removing.empty()) {
    // The lookup set is built only when some removal is under way, which spares it for most lists.
    // It views the strings in `kept` without copying them.
    const std::unordered_set<std::string_view> keeps(kept.begin(), kept.end());
    for (const std::string& hash : removing)
      if (keeps.contains(hash)) going.insert(hash);
  }
  return going;
}

std::vector<std::string> EngineState::replaceKeepList(const std::string& sender, std::vector<std::string> kept,
                                                      double now, std::set<std::string>& removing) {
  std::lock_guard hold(lock_);
  std::vector<std::string> old;
  const auto found = keeper_.keep.find(sender);
  if (found != keeper_.keep.end()) old = std::move(found->second.hashes);
  // An empty list from lights or content is stored, since its presence is the answer
  // waitingForLocked() looks for. From another source it gives up the place instead.
  if (!kept.empty() || answersForPrune(sender))
    keeper_.keep[sender] = {std::move(kept), now};
  else if (found != keeper_.keep.end())
    keeper_.keep.erase(found);
  keeperChangedLocked();
  // Copied in the same hold that puts the new list in place. A removal claimed earlier is
  // therefore seen here, and one claimed later finds the new list and is refused.
  removing = removing_;
  return old;
}

// An app with a look but no keep list yet may keep files nobody has heard of, so pruning waits for
// it. An app without a look isn't waited for.
std::vector<std::string> EngineState::waitingForLocked() {
  std::vector<std::string> senders;
  for (ScreenSource source : {ScreenSource::lights, ScreenSource::content}) {
    auto mix = mixes_.find(source);
    if (mix == mixes_.end() || !mix->second.look) continue;
    std::string sender(enumName(source));
    if (!keeper_.keep.count(sender)) senders.push_back(std::move(sender));
  }
  std::sort(senders.begin(), senders.end());
  return senders;
}

std::vector<std::string> EngineState::waitingForKeepLists() {
  std::lock_guard hold(lock_);
  return waitingForLocked();
}

// What must not be removed: the library's files, those the looks use (what is still fading out
// included, as far as the mix reports it) and the hashes on the keep lists.
std::set<std::string> EngineState::inUseLocked(const std::set<std::string>& library) {
  std::set<std::string> used = library;
  for (const auto& [source, mix] : mixes_) used.merge(mix.assetsInUse());
  for (const auto& [sender, list] : keeper_.keep) used.insert(list.hashes.begin(), list.hashes.end());
  return used;
}

// Lists the stored files that may go, without claiming any. The caller must still get each one
// through claimForPrune(), since looks and lists can change in between.
EngineState::PrunePlan EngineState::planPrune(const std::vector<std::string>& stored,
                                              const std::set<std::string>& uploading,
                                              const std::set<std::string>& library, double now, double grace) {
  std::lock_guard hold(lock_);
  PrunePlan plan;
  const std::set<std::string> used = inUseLocked(library);
  keeper_.noteStored(stored, now);
  std::set<std::string> usedStored;
  for (const std::string& hash : stored)
    if (used.count(hash)) usedStored.insert(hash);
  // Files in use are named with each plan, so their grace starts about when their use ends, not
  // when they were first shown.
  noteNamedLocked(usedStored, now);
  keeperChangedLocked();
  plan.waitingFor = waitingForLocked();
  // The dates are noted and saved even so, but no file is offered while an app's list is
  // outstanding.
  if (!plan.waitingFor.empty()) return plan;
  for (const std::string& hash : stored) {
    if (used.count(hash) || uploading.count(hash)) continue;
    auto named = keeper_.lastNamed.find(hash);
    // With a grace of 100, a file named at 500 is offered at 600 but not at 599. One without a
    // date is left alone.
    if (named != keeper_.lastNamed.end() && now - named->second >= grace) plan.candidates.push_back(hash);
  }
  std::sort(plan.candidates.begin(), plan.candidates.end());
  return plan;
}

// Checks use and grace again under the lock, then marks the hash as being removed in the same
// hold. The date returned goes back to finishRemoval(), which uses it to tell whether the file was
// named meanwhile.
std::optional<double> EngineState::claimForPrune(const std::string& hash, const std::set<std::string>& library,
                                                 double now, double grace) {
  std::lock_guard hold(lock_);
  if (inUseLocked(library).count(hash)) return std::nullopt;
  auto named = keeper_.lastNamed.find(hash);
  if (named == keeper_.lastNamed.end() || !(now - named->second >= grace)) return std::nullopt;
  removing_.insert(hash);
  return named->second;
}

// For a removal someone asked for, so no grace applies. It returns who still needs the file, such
// as "look:lights" or "playing"; an empty answer means the hash is now claimed, and
// finishRemoval() must follow.
std::vector<std::string> EngineState::claimForDelete(const std::string& hash, const std::set<std::string>& library) {
  std::lock_guard hold(lock_);
  std::vector<std::string> namedBy;
  for (ScreenSource source : {ScreenSource::lights, ScreenSource::content}) {
    auto mix = mixes_.find(source);
    if (mix != mixes_.end() && mix->second.assetsInUse().count(hash))
      namedBy.push_back("look:" + std::string(enumName(source)));
  }
  for (const auto& [sender, list] : keeper_.keep) {
    if (std::find(list.hashes.begin(), list.hashes.end(), hash) != list.hashes.end())
      namedBy.push_back("keep:" + sender);
  }
  if (library.count(hash)) namedBy.push_back("playing");
  if (namedBy.empty()) removing_.insert(hash);
  return namedBy;
}

void EngineState::finishRemoval(const std::string& hash, bool removed, std::optional<double> namedAt) {
  std::lock_guard hold(lock_);
  // The claim ends even when the removal failed; otherwise each later look would report the file
  // as missing.
  removing_.erase(hash);
  if (!removed) return;
  // Claimed with date 500 and named again at 620, the file keeps its 620. Without `namedAt` the
  // date goes whatever it is.
  auto named = keeper_.lastNamed.find(hash);
  // A look or keep list that named the file while it went keeps its date, so its new upload counts.
  if (named != keeper_.lastNamed.end() && (!namedAt || named->second == *namedAt)) keeper_.lastNamed.erase(named);
  keeperChangedLocked();
}

void EngineState::notePrune(MediaPrune prune) {
  std::lock_guard hold(lock_);
  keeper_.lastPrune = std::move(prune);
  keeperChangedLocked();
}

void EngineState::fillSummary(MediaSummary& summary) {
  ReadHold hold(lock_);
  fillSummaryLocked(summary);
}

void EngineState::fillSummaryLocked(MediaSummary& summary) {
  summary.waitingFor = waitingForLocked();
  // An empty list shows up with 0, which tells an app that answered from one still waited for.
  for (const auto& [sender, list] : keeper_.keep) summary.keepLists[sender] = int64_t(list.hashes.size());
  summary.lastPrune = keeper_.lastPrune;
}

// --- Frames --------------------------------------------------------------------------------------

EngineState::Snapshot EngineState::snapshot(double now) {
  // Every frame: counts no change, since a crossfade that ends here lets go of nothing health, the
  // media summary or the messages report (the looks stay), and the facts view is a cache.
  ReadHold hold(lock_);
  Snapshot snapshot;
  for (ScreenSource source : {ScreenSource::lights, ScreenSource::content}) {
    auto found = mixes_.find(source);
    if (found == mixes_.end()) {
      snapshot.entries[source] = {};
      continue;
    }
    // A reference, so a crossfade that ends below is ended in the state itself and not worked out
    // again for the next frame.
    SourceMix& mix = found->second;
    if (mix.fadeLength > 0) {
      // The share of the fade that has passed, held to 0 before its start and to 1 after its end.
      // The eased value p·p·(3 − 2p) is 0.5 at p = 0.5 and reaches 1 at p = 1, which is when the
      // outgoing look is let go.
      double p = (now - mix.fadeStart) / mix.fadeLength;
      p = std::isnan(p) ? 0 : std::clamp(p, 0.0, 1.0);
      // A finished crossfade lets go of what faded out.
      if (p * p * (3 - 2 * p) >= 1) {
        mix.outgoing.clear();
        mix.eased.clear();
        mix.fadeLength = 0;
      }
    }
    snapshot.entries[source] = mix.entries(now);
  }
  // The frame draws the layout within the budget, not the one the sender gave.
  snapshot.layout = budget_.drawn;
  snapshot.tempo = tempo_;
  snapshot.sinks = sinks_;
  snapshot.points = samplePoints_;
  snapshot.pointsGeneration = samplePointsGeneration_;
  // Facts, revision and senders' facts come from one hold and belong together. `info` includes the
  // stage message, while `senders` is the map without it.
  const FactsView view = factsLocked();
  snapshot.info = view.facts;
  snapshot.senders = info_.merged;
  snapshot.infoRevision = view.revision;
  return snapshot;
}

// The state as events, for someone who has heard none yet. Facts are not among them, because
// DisplayEventHub::addListener() sends those itself.
std::vector<DisplayEvent> EngineState::currentEvents() {
  std::lock_guard hold(lock_);
  std::vector<DisplayEvent> events;
  events.push_back(DisplayEvent::layout(layout_.revision));
  if (!samplePoints_.empty() && !samples_.empty()) events.push_back(DisplayEvent::samples(samples_));
  for (const ScreenVideoState& state : videoStates_) events.push_back(DisplayEvent::video(state));
  events.push_back(DisplayEvent::message(messageStateLocked()));
  return events;
}

}  // namespace tarvel
