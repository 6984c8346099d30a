/*
 * Keeps the peer of each connection and the count per peer in step, testing both limits before
 * changing either.
 */
#include "control/TrialPlaces.hpp"

namespace tarvel {

bool TrialPlaces::enter(const std::string& peer, Id id) {
  // An `id` that already has a place is refused, so its peer isn't counted twice.
  if (places_.size() >= limit_ || places_.contains(id)) return false;
  auto held = peers_.find(peer);
  if (held != peers_.end() && held->second >= perPeer_) return false;
  places_[id] = peer;
  ++peers_[peer];
  return true;
}

void TrialPlaces::leave(Id id) {
  auto found = places_.find(id);
  if (found == places_.end()) return;
  if (auto held = peers_.find(found->second); held != peers_.end() && --held->second == 0) peers_.erase(held);
  places_.erase(found);
}

}  // namespace tarvel
