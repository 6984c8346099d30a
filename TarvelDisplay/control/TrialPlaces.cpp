#include "control/TrialPlaces.hpp"

namespace tarvel {

bool TrialPlaces::enter(const std::string& peer, Id id) {
  if (places_.size() >= limit_ || peers_.contains(peer)) return false;
  places_[id] = peer;
  peers_.insert(peer);
  return true;
}

void TrialPlaces::leave(Id id) {
  auto found = places_.find(id);
  if (found == places_.end()) return;
  peers_.erase(found->second);
  places_.erase(found);
}

}  // namespace tarvel
