// The address slots of the control server: who a peer is, and how many connections the peers
// other than this computer that showed no token may hold, each and together.
//
// A peer is an IPv4 address (also when mapped into IPv6) as it stands, an IPv6 address by its
// /64, which one machine can fill with addresses of its own. A peer holds at most `perPeer`
// connections; when all `total` places are taken, a newcomer takes the place of the oldest
// connection of the peer holding most, when that peer holds more than the newcomer's would.
//
// Thread rules: plain state, no lock of its own; the server keeps it under its open lock.
#pragma once

#include <cstddef>
#include <deque>
#include <map>
#include <optional>
#include <string>
#include <string_view>

namespace tarvel {

class PeerSlots {
 public:
  // A connection, as the caller tells them apart; never dereferenced.
  using Id = const void*;

  PeerSlots(std::size_t perPeer, std::size_t total) : perPeer_(perPeer), total_(total) {}

  // The peer an address (as text, an IPv6 one with or without its zone) counts for; the text
  // itself when it is no address.
  static std::string peerKey(std::string_view address);

  struct Admission {
    enum class Outcome {
      admitted,  // `id` holds a slot of its peer
      peerFull,  // the peer holds `perPeer` already: refused
      allFull,   // every place is taken and nobody gives way: refused
    } outcome = Outcome::admitted;
    std::size_t held = 0;       // connections the peer held before
    std::optional<Id> evicted;  // the connection that gave its place to `id` (admitted only)
  };
  Admission admit(const std::string& peer, Id id);

  // Gives a slot back; false when `id` holds none (it gave its place away, or never had one).
  bool release(Id id);

  std::size_t size() const { return count_; }
  std::size_t held(const std::string& peer) const;

 private:
  const std::size_t perPeer_;
  const std::size_t total_;
  std::map<std::string, std::deque<Id>> byPeer_;  // oldest first
  std::map<Id, std::string> peerOf_;
  std::size_t count_ = 0;
};

}  // namespace tarvel
