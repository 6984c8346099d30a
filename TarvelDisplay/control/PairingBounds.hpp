// What peers other than this computer may try at pairing, over the caller's clock: the wrong codes
// of one peer and of every peer together within a window, the wrong codes of a whole run, and the
// code requests of one peer (ControlLimits' pairing numbers). Past a peer's own bound that peer is
// refused with the time left; past the bound of all, pairing is paused for every peer until enough
// entries have left the window; past the run's bound it stays paused until the operator resumes
// it, however slowly the entries came. Resuming gives every peer the whole bound of all again; the
// peers' own bounds stay.
//
// This computer is never counted: its owner doesn't hand it in. Keys are the peers' addresses, as
// the owner names them. The peers' records are bounded: past `pairingPeersKept` the records whose
// windows have passed go, then the stalest.
//
// Times are seconds given by the caller, never read from a clock here, so tests drive them.
//
// Thread rules: no lock of its own. Its one owner, ControlPairing, calls every member with its
// `lock_` held.
#pragma once

#include <cstddef>
#include <deque>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "control/ControlLimits.hpp"

namespace tarvel {

class PairingBounds {
 public:
  // Pairing paused for every peer but this computer: since when, until when, and by whom.
  struct Pause {
    double since = 0;
    double until = 0;
    std::size_t wrongCodes = 0;          // the wrong entries of the window (or the run) that paused it
    std::vector<std::string> addresses;  // the peers that made them, each once, in the order they came
    bool untilResumed = false;           // the run's bound: `until` is infinite
    bool operator==(const Pause&) const = default;
  };

  // Which bounds a wrong entry reached, each told once by the owner's log.
  struct Counted {
    bool peerLockedOut = false, pausedForWindow = false, pausedForRun = false;
  };

  explicit PairingBounds(ControlLimits limits) : limits_(limits) {}

  // Seconds until the peer may enter a code again, 0 when it may now.
  double lockedFor(const std::string& key, double now);
  // Seconds until pairing is open again for every peer; infinite until the operator resumes it.
  double pausedFor(double now);
  std::optional<Pause> pause(double now);
  // Notes a code request of the peer; refused (nothing noted) with the seconds until it may ask
  // again when it asked too often.
  std::optional<double> noteRequest(const std::string& key, double now);
  // Counts a wrong entry of the peer everywhere it counts.
  Counted countWrong(const std::string& key, double now);
  // Ends a pause at once; the pause it ended, none when pairing wasn't paused.
  std::optional<Pause> resume(double now);

 private:
  struct PeerRecord {
    std::deque<double> wrongAt;      // within the last window, oldest first
    std::deque<double> requestedAt;  // within the last window, oldest first
  };
  struct WrongEntry {
    double at = 0;
    std::string key;
  };
  // The record of a peer, made when missing.
  PeerRecord& record(const std::string& key, double now);
  // Wrong codes in a run before pairing waits for the operator; at least one.
  std::size_t perRun() const;

  const ControlLimits limits_;
  std::map<std::string, PeerRecord> peers_;
  std::deque<WrongEntry> wrongFromAll_;  // every peer's wrong entries within the window, oldest first
  // Every peer's wrong entries since the start or the last resume: the first pairingWrongPerRun of
  // them (which paused it), and how many in all.
  std::vector<WrongEntry> wrongInRun_;
  std::size_t wrongInRunCount_ = 0;
};

}  // namespace tarvel
