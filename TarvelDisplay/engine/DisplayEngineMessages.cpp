// The engine's stage-message and facts operations: the rules live in StageMessages, InfoStore and
// EngineState; here they are logged, and every change is published (EngineState saves it).
#include <utility>

#include "engine/DisplayEngine.hpp"
#include "engine/SenderTexts.hpp"
#include "model/Json.hpp"
#include "runtime/Log.hpp"
#include "runtime/SerialQueue.hpp"

namespace tarvel {

// The sender's name is cut before the rules see it, so the stored message, the log and the screens
// carry the same bounded text. When the state posts nothing, nothing is logged or published.
// Publishing comes before the tick, and the returned state is read last, so it shows the message
// already gone if that tick took it down.
std::optional<ScreenMessageState> DisplayEngine::postMessage(const ScreenMessageRequest& request) {
  const double now = options_.clock->now();
  ScreenMessageRequest kept = request;
  kept.by = boundedName(request.by);
  std::optional<ScreenMessage> posted = state_->postMessage(kept, newUUIDString(), now);
  if (!posted) return std::nullopt;
  Logger::control().notice("message for the stage up, from " + logText(posted->by));
  messagesChanged();
  tickMessages();
  return messageState();
}

// `name` serves the log line alone. An outcome other than cleared changed nothing, so it goes back
// to the caller without a publication.
StageMessages::ClearOutcome DisplayEngine::takeDownMessage(const std::optional<std::string>& id,
                                                           const std::string& name) {
  const StageMessages::ClearOutcome outcome = state_->takeDownMessage(id);
  if (outcome == StageMessages::ClearOutcome::cleared) {
    Logger::control().notice("message for the stage cleared by " + logText(name));
    messagesChanged();
  }
  return outcome;
}

ScreenMessageState DisplayEngine::saveMessages(const std::vector<ScreenSavedMessage>& list) {
  state_->saveMessages(list);
  messagesChanged();
  tickMessages();
  return messageState();
}

// The state returns a line only when a message came down, so the usual tick ends here without
// logging or publishing.
void DisplayEngine::tickMessages() {
  const std::optional<std::string> line = state_->tickMessages(options_.clock->now());
  if (!line) return;
  Logger::control().notice("message for the stage came down: " + logText(*line));
  messagesChanged();
}

// The returned text is both the log line and the sign that the fact changed something; without it
// nothing is published.
void DisplayEngine::messageFromFact(const std::string& text, const std::string& source) {
  const std::optional<std::string> line = state_->messageFromFact(text, source, options_.clock->now());
  if (!line) return;
  Logger::control().notice("message for the stage " + logText(*line));
  messagesChanged();
}

// --- Facts ---------------------------------------------------------------------------------------

namespace {

void logForgotten(const std::vector<std::string>& names) {
  for (const std::string& name : names)
    Logger::control().notice("forgot " + logText(name) + "'s facts for live text: nothing from it for 10 minutes");
}

}  // namespace

DisplayEngine::InfoOutcome DisplayEngine::applyInfo(const ScreenInfoUpdate& update) {
  const double now = options_.clock->now();
  InfoStore::Facts values = update.values;
  std::optional<ScreenInfoValue> message;
  // The stage message's key is taken out before the store sees the values, because factsLocked()
  // puts the posted message's text under that key.
  if (auto found = values.find(std::string(kStageMessageFact)); found != values.end()) {
    message = found->second;
    values.erase(found);
  }
  // An empty text still reaches messageFromFact() below, but it doesn't count as posting, so it
  // needs no sender place. A value of another kind is dropped.
  const bool postsMessage = message && message->kind == ScreenInfoValue::Kind::text && !message->text.empty();
  const EngineState::InfoChange change = state_->applyInfo(values, update.source, update.replace, postsMessage, now);
  if (change.refused) {
    // Senders are forgotten before the refusal is decided, so they are logged on this path too.
    logForgotten(change.forgotten);
    EngineState::FactsView view = state_->facts();
    return {std::move(view.facts), std::move(view.text), change.refused};
  }
  // The message and the tick come before facts() is read, so the view published and returned holds
  // their result.
  if (message && message->kind == ScreenInfoValue::Kind::text) messageFromFact(message->text, update.source);
  tickMessages();
  const EngineState::FactsView view = state_->facts();
  logForgotten(change.forgotten);
  if (change.changed) {
    Logger::control().debug("info from " + logText(update.source) + ": " + std::to_string(values.size()) + " values" +
                            (update.replace ? ", replacing" : ""));
  }
  events_.publishInfo(view.revision, view.facts, view.text);
  return {view.facts, view.text, std::nullopt};
}

InfoStore::Facts DisplayEngine::infoWithMessage() {
  return *state_->facts().facts;
}

FactsText DisplayEngine::infoText() {
  return state_->facts().text;
}

void DisplayEngine::expireInfo() {
  auto expired = state_->expireInfo(options_.clock->now());
  if (!expired) return;
  logForgotten(expired->first);
  events_.publishInfo(expired->second.revision, expired->second.facts, expired->second.text);
}

ScreenMessageState DisplayEngine::messageState() {
  return state_->messageState();
}

// The view is taken first and the state lock released before the hub's lock is taken; the two are
// never nested.
void DisplayEngine::messagesChanged() {
  const EngineState::FactsView view = state_->messagesChanged();
  events_.publishInfo(view.revision, view.facts, view.text);
  publishMessages();
}

// changedMessageState() marks the state as told, so it is asked only while someone listens. Asked
// earlier, it would swallow a change nobody heard.
void DisplayEngine::publishMessages() {
  if (!events_.hasListeners()) return;
  if (auto state = state_->changedMessageState()) events_.send(DisplayEvent::message(std::move(*state)));
}

}  // namespace tarvel
