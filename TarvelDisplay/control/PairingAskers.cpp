#include "control/PairingAskers.hpp"

#include "control/DoorPenalties.hpp"

#include <algorithm>
#include <string_view>

namespace tarvel {

std::string PairingAskers::networkOf(const std::string& address) {
  // The askers count an IPv6 /64 as one computer's network, as the door counts a /64's strikes.
  std::string network = DoorPenalties::networkOf(address);
  return network == address ? std::string{} : network;
}

void PairingAskers::addRow(Asked asked) {
  if (!asked.network.empty()) ++rowsOf_[asked.network];
  askers_.push_back(std::move(asked));
}

void PairingAskers::uncount(const Asked& asked) {
  if (auto network = rowsOf_.find(asked.network); network != rowsOf_.end() && --network->second == 0)
    rowsOf_.erase(network);
}

void PairingAskers::dropRow(std::vector<Asked>::iterator row) {
  uncount(*row);
  askers_.erase(row);
}

std::vector<PairingAskers::Asked>::iterator PairingAskers::givesWay(const std::string& network) {
  if (askers_.size() < std::max<std::size_t>(limits_.pairingAskersKept, 1)) return askers_.end();
  const std::size_t share = std::max<std::size_t>(limits_.pairingAskersPerNetwork, 1);
  // The one heard from least recently among those `which` picks (of two, the one listed first); never
  // the row under the operator's pointer.
  auto stalest = [&](const auto& which) {
    auto out = askers_.end();
    for (auto a = askers_.begin(); a != askers_.end(); ++a)
      if ((!held_ || a->owner != *held_) && which(*a) &&
          (out == askers_.end() || a->asker.lastAskedAt < out->asker.lastAskedAt))
        out = a;
    return out;
  };
  auto rows = [&](const std::string& of) {
    auto found = rowsOf_.find(of);
    return found == rowsOf_.end() ? std::size_t(0) : found->second;
  };
  if (!network.empty() && rows(network) >= share)
    if (auto own = stalest([&](const Asked& a) { return a.network == network; }); own != askers_.end()) return own;
  if (auto wrong = stalest([](const Asked& a) { return a.wrongEntries; }); wrong != askers_.end()) return wrong;
  if (std::any_of(rowsOf_.begin(), rowsOf_.end(), [&](const auto& n) { return n.second > share; }))
    if (auto crowded = stalest([&](const Asked& a) { return rows(a.network) > share; }); crowded != askers_.end())
      return crowded;
  return stalest([](const Asked&) { return true; });
}

bool PairingAskers::note(const std::string& owner, const Asker& asker, double now) {
  ++version_;  // a newcomer, a name, or at least when it last asked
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
  // One that was counted was told when it first asked: only another name is news.
  auto counted = past_.find(owner);
  const bool news = counted == past_.end() || counted->second.lastName != asker.name;
  auto countPast = [&](const std::string& who, Counted what) {
    // One that gave way and asks again while nobody else may give way gave way all the same.
    if (auto before = past_.find(who); before != past_.end() && !what.gaveWayFrom)
      what.gaveWayFrom = std::move(before->second.gaveWayFrom);
    auto [at, isNew] = past_.insert_or_assign(who, std::move(what));
    if (isNew && past_.size() > std::max<std::size_t>(limits_.pairingPeersKept, 1)) {
      auto stalest = std::min_element(past_.begin(), past_.end(), [](const auto& a, const auto& b) {
        return a.second.lastAskedAt < b.second.lastAskedAt;
      });
      past_.erase(stalest);
    }
  };
  std::string network = networkOf(asker.address);
  if (askers_.size() >= std::max<std::size_t>(limits_.pairingAskersKept, 1)) {
    auto out = givesWay(network);
    if (out == askers_.end()) {
      countPast(owner, {now, asker.name});
      return news;
    }
    // It asked all the same: counted until it asks again, when it is listed at the end.
    countPast(out->owner, {out->asker.lastAskedAt, out->lastName, out->asker.address});
    dropRow(out);
  }
  past_.erase(owner);
  Asker kept{asker.name, asker.address};
  kept.lastAskedAt = now;
  addRow({owner, std::move(kept), asker.name, std::move(network)});
  return news;
}

void PairingAskers::noteWrongEntry(const std::string& owner) {
  auto known = std::find_if(askers_.begin(), askers_.end(), [&](const Asked& a) { return a.owner == owner; });
  if (known != askers_.end()) known->wrongEntries = true;
}

void PairingAskers::hold(const std::string& owner, bool held) {
  if (held)
    held_ = owner;
  else if (held_ == owner)
    held_.reset();
}

void PairingAskers::dropExpired(double now, bool generalCodeShows) {
  // While the general code shows, everyone who asked for it stays listed (and wears it out).
  if (generalCodeShows) return;
  auto expired = [&](const Asked& a) { return a.asker.lastAskedAt + listedSeconds_ <= now; };
  for (const Asked& asked : askers_)
    if (expired(asked)) uncount(asked);
  const std::size_t listed = std::erase_if(askers_, expired);
  const std::size_t counted =
      std::erase_if(past_, [&](const auto& entry) { return entry.second.lastAskedAt + listedSeconds_ <= now; });
  if (listed + counted > 0) ++version_;
}

const PairingAskers::Asker* PairingAskers::find(const std::string& owner) const {
  auto found = std::find_if(askers_.begin(), askers_.end(), [&](const Asked& a) { return a.owner == owner; });
  return found == askers_.end() ? nullptr : &found->asker;
}

bool PairingAskers::asked(const std::string& owner) const {
  return find(owner) || past_.contains(owner);
}

void PairingAskers::forget(const std::string& owner) {
  if (auto found = std::find_if(askers_.begin(), askers_.end(), [&](const Asked& a) { return a.owner == owner; });
      found != askers_.end())
    dropRow(found);
  past_.erase(owner);
  ++version_;
}

void PairingAskers::clear() {
  ++version_;
  askers_.clear();
  rowsOf_.clear();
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
    if (auto network = rowsOf_.find(asked.network); network != rowsOf_.end()) asker.sameNetwork = network->second - 1;
    out.push_back(std::move(asker));
  }
  return {std::move(out), past_.size()};
}

std::vector<std::string> PairingAskers::gaveWay() const {
  std::vector<std::string> out;
  for (const auto& [owner, counted] : past_)
    if (counted.gaveWayFrom) out.push_back(*counted.gaveWayFrom);
  std::sort(out.begin(), out.end());
  return out;
}

}  // namespace tarvel
