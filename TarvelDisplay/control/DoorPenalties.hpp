// The addresses refused at the control server's door: an address whose connections keep ending
// without a whole head (a churner: it connects, sends a byte or nothing, and connects again) is
// refused for a while, longer each time, so it stops costing places and reads; a paired client's
// token forgets it (ControlLimits' door numbers).
//
// Keys are the peers' keys (PeerSlots::peerKey). Each address has its own record: the hosts of a
// LAN share one IPv6 /64, so one host's strikes never refuse another, and a sibling's token
// forgets only its own address's. An IPv6 /64 (never a link-local one) has a record of its own
// besides, which counts its addresses that struck: once a share of them has, the whole /64 is
// refused, so a machine that takes a new address of its network for each connection is refused
// as one address is. Times are seconds given by the caller, never read from a clock here, so
// tests drive them. The records are bounded: past `doorAddressesKept` the stalest goes (its next
// strikes then start again).
//
// Thread rules: plain state, no lock of its own; the server keeps it under its open lock.
#pragma once

#include <cstddef>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <utility>

#include "control/ControlLimits.hpp"

namespace tarvel {

class DoorPenalties {
 public:
  explicit DoorPenalties(const ControlLimits& limits);

  // The IPv6 /64 network of a peer's address: "fd00::/64" for an address of fd00::/64 (a
  // link-local one keeps its zone: the same /64 on two links is two networks); the peer itself for
  // any other (IPv4, IPv4 mapped into IPv6, not an address).
  static std::string networkOf(const std::string& peer);

  // A refusal that starts: of the address itself, or of its whole /64 ("fd00::/64").
  struct Refusal {
    std::string of;
    double seconds = 0;
    bool operator==(const Refusal&) const = default;
  };

  // Whether `peer`'s connections are refused at `now`: its address's or its /64's refusal.
  bool refused(const std::string& peer, double now) const { return refusedFor(peer, now).has_value(); }
  // The seconds left at `now` of `peer`'s refusal (of its address or its /64, whichever ends
  // later); nothing when it is not refused.
  std::optional<double> refusedFor(const std::string& peer, double now) const;
  // A connection of `peer` ended at `now` having sent part of a head and no whole one. The refusal
  // this strike starts (its /64's when it starts both); nothing when it starts none.
  std::optional<Refusal> struck(const std::string& peer, double now);
  // A head from `peer` showed a paired client's token: its address's record is forgotten.
  void cleared(const std::string& peer);

  std::size_t size() const { return records_.size(); }

 private:
  struct Record {
    std::size_t strikes = 0;   // since its last refusal: an address's strikes, a /64's addresses that struck
    int refusals = 0;          // while remembered; each twice as long as the last
    double refusedUntil = 0;   // meaningful once refusals > 0
    double staleFrom = 0;      // its last strike or the end of its refusal, whichever is later
  };
  // The /64 whose record counts `peer`'s strikes; empty for IPv4, a link-local address and the rest.
  static std::string countedNetworkOf(const std::string& peer);
  // `key`'s record, made (the stalest going past the bound) when there is none; `made` says so.
  Record& recordOf(const std::string& key, double now, bool& made);
  // A strike on `key`'s record, of at least `bound`: the seconds of the refusal it starts, if any.
  std::optional<double> strike(const std::string& key, Record& record, std::size_t bound, double now);
  void forgetStale(double now);
  void setStaleFrom(const std::string& key, Record& record, double at);

  const std::size_t strikes_;
  const std::size_t networkShare_;
  const double refusalSeconds_;
  const double refusalMaxSeconds_;
  const double forgetSeconds_;
  const std::size_t kept_;
  std::map<std::string, Record> records_;  // by address, and by /64 ("fd00::/64"; no address holds a "/")
  std::set<std::pair<double, std::string>> byStaleness_;  // (staleFrom, key) of every record
};

}  // namespace tarvel
