// The trial places of the control server: newcomers let in while every stranger's place is taken
// and nobody gives way, of which only the first head is read (ControlLimits::trialConnections and
// trialSeconds). At most `limit` at once and one per peer, so busy strangers on many addresses
// never keep a sibling out.
//
// A newcomer finding every trial place taken takes the place of one that has sent nothing yet
// (the one on trial longest). One machine may hold as many IPv6 addresses as it likes, so silent
// connections from many of them must never keep out a newcomer that sends its head; a place whose
// peer has begun its head is kept until the head is read or the trial's time runs out.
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
    bool entered = false;       // false: refused (its peer has a newcomer on trial, or nobody gives way)
    std::optional<Id> evicted;  // the silent connection that gave its place to `id`
  };
  // `heard`: the newcomer's first bytes are there already.
  Entry enter(const std::string& peer, Id id, bool heard);
  // The connection's first bytes came: it keeps its place from now on.
  void heard(Id id);
  // Gives a place back; nothing when `id` holds none (it gave its place away, or never had one).
  void leave(Id id);

  std::size_t size() const { return places_.size(); }

 private:
  struct Place {
    std::string peer;
    bool heard = false;
    uint64_t entered = 0;  // order of entry: of the silent ones, the earliest gives way
  };

  const std::size_t limit_;
  std::map<Id, Place> places_;
  std::set<std::string> peers_;
  uint64_t entries_ = 0;
};

}  // namespace tarvel
