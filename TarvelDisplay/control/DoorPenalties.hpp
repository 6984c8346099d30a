// The addresses refused at the control server's door: an address whose connections keep ending
// without a whole head (a churner: it connects, sends a byte or nothing, and connects again) is
// refused for a while, longer each time, so it stops costing places and reads; a paired client's
// token forgets it (ControlLimits' door numbers).
//
// Keys are the peers' keys (PeerSlots::peerKey). Times are seconds given by the caller, never read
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

  // Whether `peer`'s connections are refused at `now`.
  bool refused(const std::string& peer, double now);
  // A connection of `peer` ended at `now` without a whole head. The seconds it is refused from now
  // when this strike starts a refusal; nothing otherwise.
  std::optional<double> struck(const std::string& peer, double now);
  // A head from `peer` showed a paired client's token.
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
