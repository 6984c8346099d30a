// The computers that asked for a pairing code, as the status window lists them: each by the name
// it gave and the address it asked from, since any of them may call itself by a sibling's name.
// An asker is kept from its first request until `listedSeconds` after its last one, or while the
// general code shows (everyone who asked for it may still enter it). Asking again moves no line.
// At most `pairingAskersKept` are kept; past that, the one that asked longest ago goes (never the
// one the operator let in), and the count of those that went is kept until the list empties.
//
// Askers are kept by owner: "peer:" and the peer's address, or "" for this computer.
//
// Times are seconds given by the caller, never read from a clock here, so tests drive them.
//
// Thread rules: no lock of its own. Its one owner, ControlPairing, calls every member with its
// `lock_` held.
#pragma once

#include <cstddef>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "control/ControlLimits.hpp"

namespace tarvel {

class PairingAskers {
 public:
  // One computer that asked, as the window names it.
  struct Asker {
    std::string name;
    std::string address;  // the peer's key; empty for this computer
    // Anyone may give any name: how many other listed addresses ask under this one, and whether a
    // paired computer has it.
    std::size_t sameNameElsewhere = 0;
    bool namePaired = false;
    bool operator==(const Asker&) const = default;
  };

  PairingAskers(ControlLimits limits, double listedSeconds) : limits_(limits), listedSeconds_(listedSeconds) {}

  // Lists the asker, or names it anew; true when that is news for the log. `spare`: the owner that
  // never makes way for a newcomer (the one the operator let in), if any.
  bool note(const std::string& owner, const Asker& asker, double now, const std::string* spare = nullptr);
  // Forgets the askers whose time has passed, unless the general code shows.
  void dropExpired(double now, bool generalCodeShows);
  // The asker kept under `owner`, without its flags; null when none is.
  const Asker* find(const std::string& owner) const;
  void forget(const std::string& owner);
  // A new code starts a new list.
  void clear();
  // The listed askers with their flags, the newest first (by when each first asked), at most
  // ControlLimits::pairingAskersListed, and how many more. `paired`: whether a paired computer has
  // a name.
  std::pair<std::vector<Asker>, std::size_t> listed(const std::function<bool(const std::string& name)>& paired) const;

 private:
  struct Asked {
    std::string owner;
    Asker asker;        // without its flags, which are worked out when read
    double lastAt = 0;  // listed until listedSeconds after, or while the general code shows
  };

  const ControlLimits limits_;
  const double listedSeconds_;
  std::vector<Asked> askers_;  // in the order they first asked, at most ControlLimits::pairingAskersKept
  std::size_t past_ = 0;       // askers dropped past that bound while the list wasn't emptied
};

}  // namespace tarvel
