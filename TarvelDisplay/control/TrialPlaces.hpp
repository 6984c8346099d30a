// The trial places of the control server: newcomers let in while every stranger's place is taken
// and nobody gives way, of which only the first head is read (ControlLimits::trialConnections and
// trialSeconds). At most `limit` at once and one per peer, so busy strangers on many addresses
// never keep a sibling out.
//
// A connection on trial keeps its place for its whole time, whoever comes after it: a newcomer
// never cuts short an older connection's time to speak. A newcomer finding every trial place
// taken (or its peer on trial already) gets none; the server judges it at the door on what it has
// sent, which the kernel has let in before handing it over (ControlLimits::deferAcceptSeconds), so
// newcomers however many and fast never push out a sibling, and one that has asked is answered.
// Connections from many addresses that hold trial places without finishing a head end with their
// time, and their addresses are refused for a while (DoorPenalties).
//
// Thread rules: plain state, no lock of its own; the server keeps it under its open lock.
#pragma once

#include <cstddef>
#include <map>
#include <string>

namespace tarvel {

class TrialPlaces {
 public:
  // A connection, as the caller tells them apart; never dereferenced.
  using Id = const void*;

  explicit TrialPlaces(std::size_t limit, std::size_t perPeer = 1) : limit_(limit), perPeer_(perPeer) {}

  // Whether `id` has a place: false when every place is taken or its peer holds `perPeer` already.
  bool enter(const std::string& peer, Id id);
  // Gives a place back; nothing when `id` holds none.
  void leave(Id id);

  std::size_t size() const { return places_.size(); }

 private:
  const std::size_t limit_;
  const std::size_t perPeer_;
  std::map<Id, std::string> places_;          // the peer of each
  std::map<std::string, std::size_t> peers_;  // places held, only peers holding some
};

}  // namespace tarvel
