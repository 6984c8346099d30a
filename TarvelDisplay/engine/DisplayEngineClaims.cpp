// The claim by which a sender says it runs the display.
#include <utility>

#include "engine/DisplayEngine.hpp"
#include "engine/SenderTexts.hpp"

namespace tarvel {

namespace {

std::string productName(ScreenSource app) {
  return app == ScreenSource::lights ? "Tarvel Lights" : "Tarvel Content";
}

DisplayEngine::ClaimOutcome outcomeOf(const EngineState::ClaimResult& result) {
  using Kind = DisplayEngine::ClaimOutcome::Kind;
  return {result.granted ? Kind::granted : Kind::refused, result.claim, result.lettingGo};
}

// The claim as it is kept, shown and compared: a claim and its let-go with the same host match
// however long the host was.
DisplayClaim bounded(const DisplayClaim& claim) {
  return {claim.app, boundedName(claim.host)};
}

}  // namespace

std::optional<DisplayClaim> DisplayEngine::currentOwner(double now) {
  return state_->currentOwner(now);
}

DisplayEngine::ClaimOutcome DisplayEngine::claim(const DisplayClaim& claimant) {
  const ClaimOutcome outcome = outcomeOf(state_->claim(bounded(claimant), options_.clock->now()));
  publishHealth();
  return outcome;
}

DisplayEngine::ClaimOutcome DisplayEngine::letGo(const DisplayClaim& claimant) {
  const ClaimOutcome outcome = outcomeOf(state_->letGo(bounded(claimant), options_.clock->now()));
  publishHealth();
  return outcome;
}

std::string DisplayEngine::claimRefusal(const DisplayClaim& owner, bool lettingGo) {
  if (lettingGo) return productName(owner.app) + " on " + owner.host + " runs Tarvel Display, so only it can let go.";
  return "Tarvel Lights runs Tarvel Display on " + owner.host + ". Tarvel Content connects to it without claiming.";
}

}  // namespace tarvel
