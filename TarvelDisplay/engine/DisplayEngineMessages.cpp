// The engine's stage-message operations: the rules live in StageMessages; here they run under the
// state lock, are logged after it is released, and every change is published and saved.
#include <utility>

#include "engine/DisplayEngine.hpp"
#include "model/Json.hpp"
#include "runtime/Log.hpp"
#include "runtime/SerialQueue.hpp"

namespace tarvel {

std::optional<ScreenMessageState> DisplayEngine::postMessage(const ScreenMessageRequest& request) {
  const double now = options_.clock->now();
  std::optional<ScreenMessage> posted;
  {
    std::lock_guard hold(lock_);
    posted = messages_.post(request, mergedFactsLocked(), newUUIDString(), now);
  }
  if (!posted) return std::nullopt;
  Logger::control().notice("message for the stage up, from " + posted->by);
  messagesChanged();
  tickMessages();
  std::lock_guard hold(lock_);
  return messageState();
}

StageMessages::ClearOutcome DisplayEngine::takeDownMessage(const std::optional<std::string>& id,
                                                           const std::string& name) {
  StageMessages::ClearOutcome outcome;
  {
    std::lock_guard hold(lock_);
    outcome = messages_.clear(id);
  }
  if (outcome == StageMessages::ClearOutcome::cleared) {
    Logger::control().notice("message for the stage cleared by " + name);
    messagesChanged();
  }
  return outcome;
}

ScreenMessageState DisplayEngine::saveMessages(const std::vector<ScreenSavedMessage>& list) {
  {
    std::lock_guard hold(lock_);
    messages_.setSaved(list);
  }
  messagesChanged();
  tickMessages();
  std::lock_guard hold(lock_);
  return messageState();
}

void DisplayEngine::tickMessages() {
  const double now = options_.clock->now();
  std::optional<std::string> line;
  {
    std::lock_guard hold(lock_);
    line = messages_.tick(mergedFactsLocked(), now);
  }
  if (!line) return;
  Logger::control().notice("message for the stage came down: " + *line);
  messagesChanged();
}

void DisplayEngine::messageFromFact(const std::string& text, const std::string& source) {
  const double now = options_.clock->now();
  std::optional<std::string> line;
  {
    std::lock_guard hold(lock_);
    line = messages_.take(text, source, mergedFactsLocked(), now);
  }
  if (!line) return;
  Logger::control().notice("message for the stage " + *line);
  messagesChanged();
}

// --- Facts ---------------------------------------------------------------------------------------

namespace {

void logForgotten(const std::vector<std::string>& names) {
  for (const std::string& name : names)
    Logger::control().notice("forgot " + name + "'s facts for live text: nothing from it for 10 minutes");
}

}  // namespace

InfoStore::Facts DisplayEngine::applyInfo(const ScreenInfoUpdate& update) {
  const double now = options_.clock->now();
  InfoStore::Facts values = update.values;
  std::optional<ScreenInfoValue> message;
  if (auto found = values.find(std::string(kStageMessageFact)); found != values.end()) {
    message = found->second;
    values.erase(found);
  }
  std::vector<std::string> forgotten;
  bool changed;
  {
    std::lock_guard hold(lock_);
    forgotten = info_.expire(now);
    changed = info_.apply(values, update.source, update.replace, now);
  }
  if (message && message->kind == ScreenInfoValue::Kind::text) messageFromFact(message->text, update.source);
  tickMessages();
  InfoStore::Facts view;
  int64_t revision;
  {
    std::lock_guard hold(lock_);
    view = factsViewLocked();
    revision = factsRevisionLocked();
  }
  logForgotten(forgotten);
  if (changed) {
    Logger::control().debug("info from " + update.source + ": " + std::to_string(values.size()) + " values" +
                            (update.replace ? ", replacing" : ""));
  }
  events_.publishInfo(revision, view);
  return view;
}

InfoStore::Facts DisplayEngine::infoWithMessage() {
  return factsViewLocked();
}

void DisplayEngine::expireInfo() {
  const double now = options_.clock->now();
  std::vector<std::string> forgotten;
  InfoStore::Facts view;
  int64_t revision;
  {
    std::lock_guard hold(lock_);
    forgotten = info_.expire(now);
    if (forgotten.empty()) return;
    view = factsViewLocked();
    revision = factsRevisionLocked();
  }
  logForgotten(forgotten);
  events_.publishInfo(revision, view);
}

ScreenMessageState DisplayEngine::messageState() {
  std::vector<const ScreenLook*> looks;
  for (ScreenSource source : {ScreenSource::lights, ScreenSource::content}) {
    auto mix = mixes_.find(source);
    if (mix != mixes_.end() && mix->second.look) looks.push_back(&*mix->second.look);
  }
  return messages_.state(layout_, looks);
}

void DisplayEngine::messagesChanged() {
  int64_t revision;
  InfoStore::Facts facts;
  {
    std::lock_guard hold(lock_);
    facts = factsViewLocked();
    revision = factsRevisionLocked();
    // Queued while the lock is held, so the saved copies land in the order of the changes.
    if (options_.stateFolder) queueWrite("messages.json", messages_.encode());
  }
  events_.publishInfo(revision, facts);
  publishMessages();
}

std::optional<ScreenMessageState> DisplayEngine::changedMessageState() {
  ScreenMessageState state = messageState();
  if (toldMessages_ && *toldMessages_ == state) return std::nullopt;
  toldMessages_ = state;
  return state;
}

void DisplayEngine::publishMessages() {
  if (!events_.hasListeners()) return;
  std::optional<ScreenMessageState> state;
  {
    std::lock_guard hold(lock_);
    state = changedMessageState();
  }
  if (state) events_.send(DisplayEvent::message(std::move(*state)));
}

}  // namespace tarvel
