#include "control/PairingAskers.hpp"

#include <algorithm>
#include <string_view>

namespace tarvel {

bool PairingAskers::note(const std::string& owner, const Asker& asker, double now) {
  auto known = std::find_if(askers_.begin(), askers_.end(), [&](const Asked& a) { return a.owner == owner; });
  if (known != askers_.end()) {
    // The row keeps the name the address first asked under: a host behind the same address can't
    // rename a waiting sibling's row before the operator's click. Another name shows as a flag.
    if (asker.name != known->asker.name) known->asker.laterName = asker.name;
    const bool renamed = asker.name != known->lastName;
    known->lastName = asker.name;
    known->asker.lastAskedAt = now;
    return renamed;
  }
  if (askers_.size() < std::max<std::size_t>(limits_.pairingAskersKept, 1)) {
    past_.erase(owner);
    Asker kept{asker.name, asker.address};
    kept.lastAskedAt = now;
    askers_.push_back({owner, std::move(kept), asker.name});
    return true;
  }
  // Past the bound a newcomer never takes a listed asker's place: it is counted, each address once.
  auto [counted, isNew] = past_.insert_or_assign(owner, now);
  if (isNew && past_.size() > std::max<std::size_t>(limits_.pairingPeersKept, 1)) {
    auto stalest =
        std::min_element(past_.begin(), past_.end(), [](const auto& a, const auto& b) { return a.second < b.second; });
    past_.erase(stalest);
  }
  return isNew;
}

void PairingAskers::dropExpired(double now, bool generalCodeShows) {
  // While the general code shows, everyone who asked for it stays listed (and wears it out).
  if (generalCodeShows) return;
  std::erase_if(askers_, [&](const Asked& a) { return a.asker.lastAskedAt + listedSeconds_ <= now; });
  std::erase_if(past_, [&](const auto& counted) { return counted.second + listedSeconds_ <= now; });
}

const PairingAskers::Asker* PairingAskers::find(const std::string& owner) const {
  auto found = std::find_if(askers_.begin(), askers_.end(), [&](const Asked& a) { return a.owner == owner; });
  return found == askers_.end() ? nullptr : &found->asker;
}

bool PairingAskers::asked(const std::string& owner) const {
  return find(owner) || past_.contains(owner);
}

void PairingAskers::forget(const std::string& owner) {
  std::erase_if(askers_, [&](const Asked& a) { return a.owner == owner; });
  past_.erase(owner);
}

void PairingAskers::clear() {
  askers_.clear();
  past_.clear();
}

std::pair<std::vector<PairingAskers::Asker>, std::size_t> PairingAskers::listed(
    const std::function<bool(const std::string& name)>& paired) const {
  std::map<std::string_view, std::size_t> byName;
  for (const Asked& asked : askers_) ++byName[asked.asker.name];
  std::vector<Asker> out;
  out.reserve(askers_.size());
  for (const Asked& asked : askers_) {
    Asker asker = asked.asker;
    asker.sameNameElsewhere = byName[asker.name] - 1;
    asker.namePaired = paired && paired(asker.name);
    out.push_back(std::move(asker));
  }
  return {std::move(out), past_.size()};
}

}  // namespace tarvel
