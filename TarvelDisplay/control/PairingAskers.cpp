#include "control/PairingAskers.hpp"

#include <algorithm>

namespace tarvel {

bool PairingAskers::note(const std::string& owner, const Asker& asker, double now, const std::string* spare) {
  auto known = std::find_if(askers_.begin(), askers_.end(), [&](const Asked& a) { return a.owner == owner; });
  if (known != askers_.end()) {
    const bool renamed = known->asker.name != asker.name;
    known->asker = asker;
    known->lastAt = now;
    return renamed;
  }
  if (askers_.size() >= std::max<std::size_t>(limits_.pairingAskersKept, 1)) {
    // Past the bound the one that asked longest ago goes, never the asker the operator let in.
    auto oldest = std::min_element(askers_.begin(), askers_.end(), [&](const Asked& a, const Asked& b) {
      const bool aSpared = spare && a.owner == *spare, bSpared = spare && b.owner == *spare;
      return aSpared != bSpared ? bSpared : a.lastAt < b.lastAt;
    });
    askers_.erase(oldest);
    ++past_;
  }
  askers_.push_back({owner, asker, now});
  return true;
}

void PairingAskers::dropExpired(double now, bool generalCodeShows) {
  // While the general code shows, everyone who asked for it stays listed (and wears it out).
  if (!generalCodeShows) std::erase_if(askers_, [&](const Asked& a) { return a.lastAt + listedSeconds_ <= now; });
  if (askers_.empty()) past_ = 0;
}

const PairingAskers::Asker* PairingAskers::find(const std::string& owner) const {
  auto found = std::find_if(askers_.begin(), askers_.end(), [&](const Asked& a) { return a.owner == owner; });
  return found == askers_.end() ? nullptr : &found->asker;
}

void PairingAskers::forget(const std::string& owner) {
  std::erase_if(askers_, [&](const Asked& a) { return a.owner == owner; });
}

void PairingAskers::clear() {
  askers_.clear();
}

std::pair<std::vector<PairingAskers::Asker>, std::size_t> PairingAskers::listed(
    const std::function<bool(const std::string& name)>& paired) const {
  // Newest first by when each first asked: asking again doesn't move a line, so the operator's
  // pointer stays on the asker it was aimed at.
  const std::size_t listed = std::min(limits_.pairingAskersListed, askers_.size());
  std::vector<Asker> out;
  for (auto asked = askers_.rbegin(); out.size() < listed; ++asked) {
    Asker asker = asked->asker;
    for (const Asked& other : askers_)
      if (other.owner != asked->owner && other.asker.name == asker.name) ++asker.sameNameElsewhere;
    asker.namePaired = paired && paired(asker.name);
    out.push_back(std::move(asker));
  }
  return {std::move(out), askers_.size() + past_ - listed};
}

}  // namespace tarvel
