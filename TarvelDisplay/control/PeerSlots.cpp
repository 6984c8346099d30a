#include "control/PeerSlots.hpp"

#include <algorithm>
#include <asio/ip/address.hpp>

namespace tarvel {

std::string PeerSlots::peerKey(std::string_view text) {
  asio::error_code error;
  const asio::ip::address address = asio::ip::make_address(std::string(text), error);
  if (error) return std::string(text);
  if (address.is_v6()) {
    const asio::ip::address_v6 six = address.to_v6();
    if (six.is_v4_mapped()) return asio::ip::make_address_v4(asio::ip::v4_mapped, six).to_string();
    asio::ip::address_v6::bytes_type bytes = six.to_bytes();
    std::fill(bytes.begin() + 8, bytes.end(), 0);
    return asio::ip::address_v6(bytes).to_string() + "/64";
  }
  return address.to_string();
}

PeerSlots::Admission PeerSlots::admit(const std::string& peer, Id id) {
  Admission out;
  auto mine = byPeer_.find(peer);
  out.held = mine == byPeer_.end() ? 0 : mine->second.size();
  if (out.held >= perPeer_) {
    out.outcome = Admission::Outcome::peerFull;
    return out;
  }
  if (count_ >= total_) {
    // The newcomer takes the place of the oldest connection of the peer holding most, when that
    // peer holds more than the newcomer's would; so every peer keeps its share.
    auto most = std::max_element(byPeer_.begin(), byPeer_.end(),
                                 [](const auto& a, const auto& b) { return a.second.size() < b.second.size(); });
    if (most == byPeer_.end() || most->second.size() <= out.held + 1) {
      out.outcome = Admission::Outcome::allFull;
      return out;
    }
    out.evicted = most->second.front();
    release(most->second.front());
  }
  byPeer_[peer].push_back(id);
  peerOf_[id] = peer;
  ++count_;
  return out;
}

bool PeerSlots::release(Id id) {
  auto owner = peerOf_.find(id);
  if (owner == peerOf_.end()) return false;
  auto peer = byPeer_.find(owner->second);
  auto& held = peer->second;
  held.erase(std::find(held.begin(), held.end(), id));
  if (held.empty()) byPeer_.erase(peer);
  peerOf_.erase(owner);
  --count_;
  return true;
}

std::size_t PeerSlots::held(const std::string& peer) const {
  auto found = byPeer_.find(peer);
  return found == byPeer_.end() ? 0 : found->second.size();
}

}  // namespace tarvel
