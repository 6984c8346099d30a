#include "control/TrialPlaces.hpp"

namespace tarvel {

TrialPlaces::Entry TrialPlaces::enter(const std::string& peer, Id id) {
  Entry out;
  if (peers_.contains(peer) || limit_ == 0) return out;
  if (places_.size() >= limit_) {
    auto chosen = places_.begin();
    for (auto at = places_.begin(); at != places_.end(); ++at)
      if (at->second.entered < chosen->second.entered) chosen = at;
    out.evicted = chosen->first;
    leave(chosen->first);
  }
  places_[id] = Place{peer, entries_++};
  peers_.insert(peer);
  out.entered = true;
  return out;
}

void TrialPlaces::leave(Id id) {
  auto found = places_.find(id);
  if (found == places_.end()) return;
  peers_.erase(found->second.peer);
  places_.erase(found);
}

}  // namespace tarvel
