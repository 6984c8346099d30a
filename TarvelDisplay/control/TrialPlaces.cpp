#include "control/TrialPlaces.hpp"

namespace tarvel {

TrialPlaces::Entry TrialPlaces::enter(const std::string& peer, Id id, bool heard) {
  Entry out;
  if (peers_.contains(peer)) return out;
  if (places_.size() >= limit_) {
    auto chosen = places_.end();
    for (auto at = places_.begin(); at != places_.end(); ++at)
      if (!at->second.heard && (chosen == places_.end() || at->second.entered < chosen->second.entered)) chosen = at;
    if (chosen == places_.end()) return out;
    out.evicted = chosen->first;
    leave(chosen->first);
  }
  places_[id] = Place{peer, heard, entries_++};
  peers_.insert(peer);
  out.entered = true;
  return out;
}

void TrialPlaces::heard(Id id) {
  if (auto found = places_.find(id); found != places_.end()) found->second.heard = true;
}

void TrialPlaces::leave(Id id) {
  auto found = places_.find(id);
  if (found == places_.end()) return;
  peers_.erase(found->second.peer);
  places_.erase(found);
}

}  // namespace tarvel
