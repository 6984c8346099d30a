// The trial places of the control server: newcomers let in while every stranger's place is taken
// and nobody gives way, of which only the first head is read (ControlLimits::trialConnections and
// trialSeconds). At most `limit` at once and one per peer, so busy strangers on many addresses
// never keep a sibling out.
//
// A newcomer finding every trial place taken takes the place of the one on trial longest, whatever
// that one has sent. One machine may hold as many IPv6 addresses as it likes, and a byte or a
// half-sent head costs it no more than silence: a place that anything short of a whole head could
// keep would let such connections keep out a sibling that sends its head at once. The one that
// gives way is read before it goes (ServerConnection::giveWay): a head that has arrived whole is
// judged all the same, so newcomers however many and fast never push out a sibling that asked,
// only connections that had not finished a head.
//
// Thread rules: plain state, no lock of its own; the server keeps it under its open lock.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>

namespace tarvel {

class TrialPlaces {
 public:
  // A connection, as the caller tells them apart; never dereferenced.
  using Id = const void*;

  explicit TrialPlaces(std::size_t limit) : limit_(limit) {}

  struct Entry {
    bool entered = false;       // false: refused (its peer has a newcomer on trial already)
    std::optional<Id> evicted;  // the connection that gave its place to `id`
  };
  Entry enter(const std::string& peer, Id id);
  // Gives a place back; nothing when `id` holds none (it gave its place away, or never had one).
  void leave(Id id);

  std::size_t size() const { return places_.size(); }

 private:
  struct Place {
    std::string peer;
    uint64_t entered = 0;  // order of entry: the earliest gives way
  };

  const std::size_t limit_;
  std::map<Id, Place> places_;
  std::set<std::string> peers_;
  uint64_t entries_ = 0;
};

}  // namespace tarvel
