/*
 * Counts reserved bytes in total and per peer under one lock; each successful reserve() needs one
 * release() of the same peer and bytes.
 */
#include "control/BodyBudget.hpp"

namespace tarvel {

BodyBudget::Reserve BodyBudget::reserve(const std::string& peer, int64_t bytes) {
  std::lock_guard hold(lock_);
  int64_t& mine = byPeer_[peer];
  const bool large = bytes >= large_;
  if (large && mine + bytes > perPeer_) {
    // The lookup above inserted a zero entry for an unknown peer, so a refusal takes it out again.
    if (mine == 0) byPeer_.erase(peer);
    return Reserve::peerFull;
  }
  if (large && used_ + bytes > limit_) {
    if (mine == 0) byPeer_.erase(peer);
    return Reserve::allFull;
  }
  mine += bytes;
  used_ += bytes;
  return Reserve::reserved;
}

void BodyBudget::release(const std::string& peer, int64_t bytes) {
  std::lock_guard hold(lock_);
  used_ -= bytes;
  if (auto found = byPeer_.find(peer); found != byPeer_.end() && (found->second -= bytes) <= 0) byPeer_.erase(found);
}

}  // namespace tarvel
