// The claim by which a sender says it runs the display, video transport commands, and the first
// events of a new event-stream listener.
#include <utility>

#include "engine/DisplayEngine.hpp"
#include "media/VideoPlays.hpp"
#include "model/Json.hpp"
#include "runtime/Log.hpp"
#include "runtime/SerialQueue.hpp"

namespace tarvel {

namespace {

constexpr double kClaimLapseSeconds = 60;

std::string productName(ScreenSource app) {
  return app == ScreenSource::lights ? "Tarvel Lights" : "Tarvel Content";
}

}  // namespace

std::optional<DisplayClaim> DisplayEngine::currentOwner(double now) {
  if (!owner_ || !ownerHeardAt_) return std::nullopt;
  if (now - *ownerHeardAt_ < kClaimLapseSeconds) return owner_;
  Logger::control().notice("claim by " + std::string(enumName(owner_->app)) + " on " + owner_->host + " lapsed");
  owner_.reset();
  ownerHeardAt_.reset();
  return std::nullopt;
}

DisplayEngine::ClaimOutcome DisplayEngine::claim(const DisplayClaim& claimant) {
  const double now = options_.clock->now();
  ClaimOutcome outcome;
  {
    std::lock_guard hold(lock_);
    auto current = currentOwner(now);
    if (current && current->app == ScreenSource::lights && claimant.app != ScreenSource::lights) {
      outcome = {ClaimOutcome::Kind::refused, current, false};
    } else {
      owner_ = claimant;
      ownerHeardAt_ = now;
      outcome = {ClaimOutcome::Kind::granted, claimant, false};
    }
  }
  publishHealth();
  return outcome;
}

DisplayEngine::ClaimOutcome DisplayEngine::letGo(const DisplayClaim& claimant) {
  const double now = options_.clock->now();
  ClaimOutcome outcome;
  {
    std::lock_guard hold(lock_);
    auto current = currentOwner(now);
    if (current && (current->app != claimant.app || current->host != claimant.host)) {
      outcome = {ClaimOutcome::Kind::refused, current, true};
    } else {
      owner_.reset();
      ownerHeardAt_.reset();
      outcome = {ClaimOutcome::Kind::granted, std::nullopt, false};
    }
  }
  publishHealth();
  return outcome;
}

std::string DisplayEngine::claimRefusal(const DisplayClaim& owner, bool lettingGo) {
  if (lettingGo) return productName(owner.app) + " on " + owner.host + " runs Tarvel Display, so only it can let go.";
  return "Tarvel Lights runs Tarvel Display on " + owner.host + ". Tarvel Content connects to it without claiming.";
}

std::optional<ScreenVideoState> DisplayEngine::videoCommand(const ScreenVideoCommand& command, double now) {
  // The plays live on the render queue; a caller elsewhere waits for its turn there.
  if (renderQueue_->isCurrent()) return library_->plays().apply(command, now);
  std::optional<ScreenVideoState> state;
  renderQueue_->sync([&] { state = library_->plays().apply(command, now); });
  return state;
}

std::vector<DisplayEvent> DisplayEngine::currentEvents() {
  std::vector<DisplayEvent> events;
  const double now = options_.clock->now();
  {
    std::lock_guard hold(lock_);
    events.push_back(DisplayEvent::health(healthLocked(now)));
  }
  {
    std::lock_guard hold(lock_);
    events.push_back(DisplayEvent::layout(layout_.revision));
  }
  {
    std::lock_guard hold(lock_);
    if (!samplePoints_.empty() && !samples_.empty()) events.push_back(DisplayEvent::samples(samples_));
  }
  {
    std::lock_guard hold(lock_);
    for (const ScreenVideoState& state : videoStates_) events.push_back(DisplayEvent::video(state));
  }
  tickMessages();
  std::lock_guard hold(lock_);
  events.push_back(DisplayEvent::message(messageState()));
  return events;
}

}  // namespace tarvel
