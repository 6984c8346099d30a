#include "control/SiblingAddresses.hpp"

namespace tarvel {

void SiblingAddresses::heard(const std::string& peer, double now) {
  if (kept_ == 0) return;
  // Those past their time go first, so a full list makes room without putting out a live one.
  while (!byAge_.empty() && now - byAge_.begin()->first >= seconds_) {
    heardAt_.erase(byAge_.begin()->second);
    byAge_.erase(byAge_.begin());
  }
  auto [found, made] = heardAt_.try_emplace(peer, now);
  if (!made) {
    byAge_.erase({found->second, peer});
    found->second = now;
  } else if (heardAt_.size() > kept_) {
    heardAt_.erase(byAge_.begin()->second);
    byAge_.erase(byAge_.begin());
  }
  byAge_.emplace(now, peer);
}

bool SiblingAddresses::known(const std::string& peer, double now) const {
  if (heardAt_.empty()) return false;
  auto found = heardAt_.find(peer);
  return found != heardAt_.end() && now - found->second < seconds_;
}

}  // namespace tarvel
