/*
 * Admits connections against a bound per peer and one in all, keeping the slots by connection and
 * a count per peer that place() raises and release() lowers in step. A newcomer starts out
 * waiting; busy() shields its slot from eviction until waiting() exposes it again. place() frees
 * the evicted slot itself, so a later release() of that id returns false.
 */
#include "control/PeerSlots.hpp"

#include <asio/ip/address.hpp>

namespace tarvel {

std::string PeerSlots::peerKey(std::string_view text) {
  asio::error_code error;
  const asio::ip::address address = asio::ip::make_address(std::string(text), error);
  if (error) return std::string(text);
  if (address.is_v6() && address.to_v6().is_v4_mapped())
    return asio::ip::make_address_v4(asio::ip::v4_mapped, address.to_v6()).to_string();
  return address.to_string();
}

PeerSlots::Placement PeerSlots::place(const std::string& peer, Id id, double now) {
  Placement out;
  out.held = held(peer);
  if (out.held >= perPeer_) {
    out.outcome = Placement::Outcome::peerFull;
    return out;
  }
  if (slots_.size() >= total_) {
    const Slot* chosen = nullptr;
    Id chosenId = nullptr;
    std::size_t chosenHeld = 0;
    for (const auto& [candidate, slot] : slots_) {
      if (slot.peer == peer || !slot.waitingSince) continue;
      // With one place held by the newcomer's peer, a peer holding 3 gives way at once (3 > 2),
      // while one holding 2 does so only after `giveWaySeconds_`.
      const std::size_t peerHeld = heldBy_[slot.peer];
      // A peer holding more than the newcomer's share gives way at once, however lately it sent.
      if (peerHeld <= out.held + 1 && now - *slot.waitingSince < giveWaySeconds_) continue;
      const bool longer = !chosen || *slot.waitingSince < *chosen->waitingSince ||
                          (*slot.waitingSince == *chosen->waitingSince && slot.admitted < chosen->admitted);
      if (!chosen || peerHeld > chosenHeld || (peerHeld == chosenHeld && longer)) {
        chosen = &slot;
        chosenId = candidate;
        chosenHeld = peerHeld;
      }
    }
    if (!chosen) {
      out.outcome = Placement::Outcome::allFull;
      return out;
    }
    out.evicted = chosenId;
    // This erases the slot `chosen` points to, so only `chosenId` may be used from here on.
    release(chosenId);
  }
  // `id` must not hold a slot yet: overwriting one would raise the peer's count without adding a
  // slot.
  slots_[id] = Slot{peer, now, admissions_++};
  ++heldBy_[peer];
  return out;
}

void PeerSlots::waiting(Id id, double now) {
  if (auto found = slots_.find(id); found != slots_.end()) found->second.waitingSince = now;
}

void PeerSlots::busy(Id id) {
  if (auto found = slots_.find(id); found != slots_.end()) found->second.waitingSince.reset();
}

bool PeerSlots::release(Id id) {
  auto found = slots_.find(id);
  if (found == slots_.end()) return false;
  auto peer = heldBy_.find(found->second.peer);
  if (--peer->second == 0) heldBy_.erase(peer);
  slots_.erase(found);
  return true;
}

std::size_t PeerSlots::held(const std::string& peer) const {
  auto found = heldBy_.find(peer);
  return found == heldBy_.end() ? 0 : found->second;
}

}  // namespace tarvel
