// The address slots of the control server: who a peer is, how many connections the peers other
// than this computer that showed no token may hold, each and together, and who gives way to a
// newcomer when every place is taken.
//
// A peer is one address: an IPv4 address (also when mapped into IPv6) as a /32, an IPv6 address
// as a /128, a link-local one with its zone. Never a /64: on the show network every host of the
// LAN, and every host's link-local address, shares one /64, so counting by it made neighbours one
// peer. A machine that takes many addresses is bounded by the places in all, not per address.
//
// A connection that waits on its peer (from its opening or from its last reply, until its next
// request is complete) is what a slow or idle stranger holds; one whose request is being answered
// is busy. When all `total` places are taken, a newcomer takes the place of a waiting connection of
// another peer: of the peer holding most, the one waiting longest. That peer must hold at least two
// places more than the newcomer's, or the connection must have waited for `giveWaySeconds`. So a
// stranger holding places while sending nothing never keeps a sibling out, nor does a machine
// that spreads kept-alive connections over a few addresses; and a stranger that reconnects again
// and again only levels the others down to its own share plus one and moves the slow out: never a
// connection being answered; it holds `perPeer` places at most itself. (Many addresses holding one
// busy connection each can still fill every place: that is a flood, not a peer.) The server reads
// what a connection that gives way has sent before it goes (ServerConnection::giveWay), so a
// sibling's head already here is still judged.
//
// Thread rules: plain state, no lock of its own; the server keeps it under its open lock.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>

namespace tarvel {

class PeerSlots {
 public:
  // A connection, as the caller tells them apart; never dereferenced.
  using Id = const void*;

  PeerSlots(std::size_t perPeer, std::size_t total, double giveWaySeconds)
      : perPeer_(perPeer), total_(total), giveWaySeconds_(giveWaySeconds) {}

  // The peer an address (as text) counts for; the text itself when it is no address.
  static std::string peerKey(std::string_view address);

  // Where a newcomer stands among the places (the pairing gate's word on its requests is another
  // matter: ControlRoutes::Admission).
  struct Placement {
    enum class Outcome {
      admitted,  // `id` holds a slot of its peer and waits on it from now
      peerFull,  // the peer holds `perPeer` already: refused
      allFull,   // every place is taken and nobody has waited long enough to give way: refused
    } outcome = Outcome::admitted;
    std::size_t held = 0;       // connections the peer held before
    std::optional<Id> evicted;  // the connection that gave its place to `id` (admitted only)
  };
  Placement place(const std::string& peer, Id id, double now);

  // The connection waits on its peer again from `now` (its reply went out), or is busy (its
  // request is complete and being answered). Nothing for an id without a slot.
  void waiting(Id id, double now);
  void busy(Id id);

  // Gives a slot back; false when `id` holds none (it gave its place away, or never had one).
  bool release(Id id);

  std::size_t size() const { return slots_.size(); }
  std::size_t held(const std::string& peer) const;

 private:
  struct Slot {
    std::string peer;
    std::optional<double> waitingSince;  // none: busy
    uint64_t admitted = 0;               // order of admission: of two that waited as long, the older
  };

  const std::size_t perPeer_;
  const std::size_t total_;
  const double giveWaySeconds_;
  std::map<Id, Slot> slots_;
  std::map<std::string, std::size_t> heldBy_;
  uint64_t admissions_ = 0;
};

}  // namespace tarvel
