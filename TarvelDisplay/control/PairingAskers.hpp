// The computers that asked for a pairing code, as the status window lists them: each by the name
// it first asked under and the address it asked from, since any of them may call itself by a
// sibling's name, and a host behind the same address may give another name later.
//
// The list's contract, which the window relies on:
// - Every kept asker is listed, in the order each first asked: a newcomer is appended at the end,
//   and asking again (under any name) moves no line. A row only ever goes (its lines below move up);
//   it is never taken by another computer.
// - At most `ControlLimits::pairingAskersKept` are kept, and a newcomer is always kept: a sibling
//   that keeps asking is on the list from each request on, whatever crowd asked before it. When the
//   list is full, one kept asker gives way (its row goes, and it is counted as "and N more" until it
//   asks again): one of the newcomer's own IPv6 /64 network when that network already holds
//   `pairingAskersPerNetwork` rows (a machine that takes addresses by the thousand takes rows from
//   itself, never from others); else one whose address made a wrong entry; else the one heard from
//   least recently, of a network holding more than that share first. So a crowd of addresses keeps
//   a sibling off the list only while more than the kept number of other addresses (or /64s) ask
//   between two of the sibling's requests.
//   The asker `held` (its row under the operator's pointer) never gives way; with nobody else kept,
//   the newcomer is only counted. One that gave way is told apart from the rest counted
//   (`gaveWay`) for as long as it is counted: it still asks, and its row went only to make room.
// - Counted askers are bounded by `pairingPeersKept` addresses (past it the stalest counted one
//   goes).
// - An asker (kept or counted) stays from its first request until `listedSeconds` after its last
//   one, or while the general code shows (everyone who asked for it may still enter it); a new code
//   after a pairing starts a new list.
//
// Askers are kept by owner: "peer:" and the peer's address, or "" for this computer.
//
// Times are seconds given by the caller, never read from a clock here, so tests drive them.
//
// Thread rules: no lock of its own. Its one owner, ControlPairing, calls every member with its
// `lock_` held.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "control/ControlLimits.hpp"

namespace tarvel {

class PairingAskers {
 public:
  // One computer that asked, as the window names it: "name · address".
  struct Asker {
    std::string name;     // the name the address first asked under; a later one never replaces it
    std::string address;  // the peer's key; empty for this computer
    // Anyone may give any name: how many other listed addresses ask under this one, and whether a
    // paired computer has it.
    std::size_t sameNameElsewhere = 0;
    bool namePaired = false;
    // The last name this address gave that differs from `name`; none while it gave no other.
    std::optional<std::string> laterName;
    // How many other listed addresses of its IPv6 /64 network ask: the hosts of a LAN share one, so
    // a few are neighbours, and thousands one machine that took them. 0 for IPv4 and this computer.
    std::size_t sameNetwork = 0;
    // When it last asked, in the caller's seconds: its row lapses `listedSeconds` later. Not part
    // of what a row is: a row says its lapse against the clock whether or not the list changed.
    double lastAskedAt = 0;
    bool operator==(const Asker& other) const {
      return name == other.name && address == other.address && sameNameElsewhere == other.sameNameElsewhere &&
             namePaired == other.namePaired && laterName == other.laterName && sameNetwork == other.sameNetwork;
    }
  };

  PairingAskers(ControlLimits limits, double listedSeconds) : limits_(limits), listedSeconds_(listedSeconds) {}

  // Notes a request from `owner` under `asker.name`: a newcomer is listed at the end (another gives
  // way when the list is full), a known one keeps its line and its first name. True when that is
  // news for the log: a newcomer not counted before, or a name other than the one it gave last.
  bool note(const std::string& owner, const Asker& asker, double now);
  // `owner`'s address made a wrong entry: it gives way before the others when the list is full.
  void noteWrongEntry(const std::string& owner);
  // The asker whose row is under the operator's pointer, which never gives way; `held` false lets
  // it go again (unless another is held by then).
  void hold(const std::string& owner, bool held);
  // Forgets the askers whose time has passed, unless the general code shows.
  void dropExpired(double now, bool generalCodeShows);
  // The asker listed under `owner`, without its flags; null when none is.
  const Asker* find(const std::string& owner) const;
  // Whether `owner` asked: listed, or counted past the bound.
  bool asked(const std::string& owner) const;
  void forget(const std::string& owner);
  // A new code starts a new list.
  void clear();
  // Every listed asker with its flags, in the order each first asked, and how many more asked past
  // the bound. `paired`: whether a paired computer has a name.
  std::pair<std::vector<Asker>, std::size_t> listed(const std::function<bool(const std::string& name)>& paired) const;
  // The addresses ("" for this computer) whose rows gave way to a newcomer on a full list and that
  // are counted since, sorted: they still ask, and are listed again when they next do.
  std::vector<std::string> gaveWay() const;
  // Goes up with every change of what listed() or gaveWay() say (an asker asking again is one: its
  // row says when it last asked), so a reader may keep what it made of them until it moves.
  uint64_t version() const { return version_; }

 private:
  struct Asked {
    std::string owner;
    Asker asker;           // without its flags, which are worked out when read
    std::string lastName;  // the name it gave last, for the log
    std::string network;   // its IPv6 /64 network; empty for an IPv4 address and this computer
    bool wrongEntries = false;
  };
  struct Counted {
    double lastAskedAt = 0;
    std::string lastName;
    std::optional<std::string> gaveWayFrom;  // the address of the row it gave way from
  };

  // The IPv6 /64 network of a peer's address; empty for any other.
  static std::string networkOf(const std::string& address);
  // Counts a network's row; drops a row and its count; drops the count alone.
  void addRow(Asked asked);
  void dropRow(std::vector<Asked>::iterator row);
  void uncount(const Asked& asked);
  // The kept asker that gives way to a newcomer of `network` (none: the list isn't full, or only the
  // held one is kept).
  std::vector<Asked>::iterator givesWay(const std::string& network);

  const ControlLimits limits_;
  const double listedSeconds_;
  std::vector<Asked> askers_;                   // in the order they first asked, at most pairingAskersKept
  std::map<std::string, std::size_t> rowsOf_;  // kept rows per IPv6 /64 network, only networks holding some
  std::map<std::string, Counted> past_;        // owners counted, not kept
  std::optional<std::string> held_;            // the owner under the operator's pointer
  uint64_t version_ = 0;
};

}  // namespace tarvel
