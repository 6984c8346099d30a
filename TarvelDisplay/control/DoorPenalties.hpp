// The addresses refused at the control server's door: an address whose connections keep ending
// without a whole head (a churner: it connects, sends a byte or nothing, and connects again) is
// refused for a while, longer each time, so it stops costing places and reads; a paired client's
// token forgets it (ControlLimits' door numbers).
//
// Keys are the peers' keys (PeerSlots::peerKey), kept by their record's address (recordOf): an
// IPv6 address's /64, so a machine that takes a new address of its network for each connection is
// one record, as it is one asker to the pairing. Times are seconds given by the caller, never read
// from a clock here, so tests drive them. The records are bounded: past `doorAddressesKept` the
// stalest goes (its next strikes then start again).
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

  // What a peer's record is kept under: "fd00::/64" for an IPv6 address of fd00::/64 (a link-local
  // one keeps its zone: the same /64 on two links is two networks), the peer itself otherwise.
  static std::string recordOf(const std::string& peer);

  // Whether `peer`'s connections are refused at `now`.
  bool refused(const std::string& peer, double now);
  // A connection of `peer` ended at `now` having sent part of a head and no whole one. The seconds
  // its record is refused from now when this strike starts a refusal; nothing otherwise.
  std::optional<double> struck(const std::string& peer, double now);
  // A head from `peer` showed a paired client's token: its record is forgotten.
  void cleared(const std::string& peer);

  std::size_t size() const { return records_.size(); }

 private:
  struct Record {
    std::size_t strikes = 0;   // since its last refusal
    int refusals = 0;          // while remembered; each twice as long as the last
    double refusedUntil = 0;   // meaningful once refusals > 0
    double staleFrom = 0;      // its last strike or the end of its refusal, whichever is later
  };
  void forgetStale(double now);
  void setStaleFrom(const std::string& peer, Record& record, double at);

  const std::size_t strikes_;
  const double refusalSeconds_;
  const double refusalMaxSeconds_;
  const double forgetSeconds_;
  const std::size_t kept_;
  std::map<std::string, Record> records_;
  std::set<std::pair<double, std::string>> byStaleness_;  // (staleFrom, peer) of every record
};

}  // namespace tarvel
