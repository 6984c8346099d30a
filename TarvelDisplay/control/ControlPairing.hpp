// The paired sibling computers and the six-digit code on show, kept in "pairing.json".
//
// A sibling asks for a code (shown in the status window for 120 s), the user types it into the
// sibling, and a matching entry is answered with a random bearer token of which only the SHA-256
// is kept. One code shows at a time: asking again while it shows keeps its digits and shows it
// 120 s more, and whoever enters it pairs, from whichever of its addresses (a dual-stack computer
// may ask over IPv6 and answer over IPv4). The window lists the computers that asked for it by
// name and address, since any of them may call itself by a sibling's name. Only the wrong entries
// of computers that asked for the code on show count toward the five that end it, so a stranger's
// guesses never end a code somebody else is reading off the screen.
// Every wrong entry from a peer other than this computer counts toward that peer's bound and the
// bound of all peers together (ControlLimits' pairing numbers): a peer past its own bound is
// refused with the minutes left and keeps nobody else from pairing; past the bound of all, pairing
// is paused for every peer but this computer until enough entries have left the window, or until
// the operator resumes it. So that slow guessing over a show of many days gets nowhere either, the
// wrong entries of a whole run are bounded too: past that bound pairing stays paused until the
// operator resumes it. While paused no code is on show, but whoever asks is still listed, and the
// operator may let one listed asker in: a code for that address alone for 120 s, judged only
// against that address's entries, which the pause doesn't refuse; the general code goes, and nobody
// else's request or entry replaces or ends it. Whoever else enters it is told that the code is for
// another computer, or, under its asker's name, for the address it asked from; once its own fifth
// wrong entry ended it, its address is told so for the rest of its 120 s. Code requests are limited
// per peer. This computer is never refused, except while a let-in code is for another computer. A
// pairing whose file could not be saved is undone and told as a failure. Tokens and codes are never
// logged.
//
// The file is written on a writer thread of its own: a forgotten client and the last-seen times
// are saved there (one write waiting at most: it writes the newest list), a pairing waits for its
// write. A write that fails is told by `standing()` and tried again on the next change or
// `keepSaving` call (the owner's refresh), until the file holds the list.
//
// Times are wall-clock Unix seconds given by the caller; the file holds them as seconds since
// 2001-01-01. The file is written pretty with sorted keys, atomically, mode 0600.
//
// Thread rules: `lock_` guards the clients, the code, the askers and the bounds (PairingAskers and
// PairingBounds, which have no lock of their own), the askers as last made (`asked_`), the save
// state and the forget listeners (called without it); every public member takes it itself, and no
// file is touched while it is held. The window's thread reads (currentCode, standing, askers,
// clients, keepSaving) 4 times a second while crowds of peers may ask back to back: a read waiting
// for `lock_` goes before every other call that comes for it meanwhile (LookFirstLock), and a
// request holds it for a few passes over the askers at most, so a read waits for one of them. Files
// are written only on `writer_`, which `saveLock_` orders against a pairing's own write (a newer list
// is never overwritten by an older one); `saveLock_` is never held together with `lock_`.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "control/ControlLimits.hpp"
#include "control/PairingAskers.hpp"
#include "control/PairingBounds.hpp"
#include "runtime/Heartbeat.hpp"

namespace tarvel {

class SerialQueue;

class ControlPairing {
 public:
  // Fills `count` bytes from a cryptographically secure source; false when it could not.
  using RandomBytes = std::function<bool(uint8_t* out, std::size_t count)>;
  static RandomBytes systemRandom();  // OpenSSL's RAND_bytes

  static constexpr double kCodeSeconds = 120;
  static constexpr int kWrongPerCode = 5;
  static constexpr double kLastSeenSaveAfter = 300;
  static constexpr double kSaveRetrySeconds = 5;
  // Unix seconds of 2001-01-01 00:00:00 UTC, the file's epoch.
  static constexpr double kFileEpoch = 978'307'200;

  struct Client {
    std::string id;
    std::string name;
    std::string tokenHash;
    double pairedAt = 0;
    std::optional<double> lastSeen;
    bool operator==(const Client&) const = default;
  };

  // A computer that asked for a code within the last 120 s (or for the code on show): "name ·
  // address", its first name kept (PairingAskers).
  using Asker = PairingAskers::Asker;

  struct Code {
    std::string code;  // "100000" to "999999"
    double expiresAt = 0;
    std::optional<std::string> requestedBy;
    int failures = 0;               // wrong entries of the computers that asked for it
    std::vector<Asker> askers;      // as Standing's below
    std::size_t moreAskers = 0;     // as Standing's below
    std::optional<Asker> forAsker;  // a code the operator let this asker in with: for it alone
    bool operator==(const Code&) const = default;
  };

  // Who asks or enters: per-peer records are kept by `key`; this computer has none.
  struct Peer {
    std::string key;
    bool local = false;
  };

  struct PairOutcome {
    // forAnother: a code the operator let another computer in with shows; forAddressAsked: the
    // let-in code's own asker (by its name) entered it from another of its addresses;
    // endedByWrong: the let-in code of this address ended after its fifth wrong entry.
    enum class Kind {
      paired,
      noCode,
      ranOut,
      wrongCode,
      lockedOut,
      paused,
      notSaved,
      forAnother,
      forAddressAsked,
      endedByWrong
    };
    Kind kind = Kind::noCode;
    std::string token;       // paired only
    double waitSeconds = 0;  // lockedOut, paused: until the peer may try again; forAnother: until it runs out
    std::string whyNot;      // notSaved: what went wrong with the file, without its folder
  };

  struct RequestOutcome {
    enum class Kind { showing, lockedOut, paused, tooOften, noRandom, forAnother };
    Kind kind = Kind::showing;
    // lockedOut, paused, tooOften, forAnother (the other's code runs out); infinite while paused
    // until the operator resumes
    double waitSeconds = 0;
  };

  // Pairing paused for every peer but this computer: since when, until when, and by whom.
  using Pause = PairingBounds::Pause;

  // What the status window says about pairing besides the code.
  struct Standing {
    std::optional<Pause> paused;
    std::optional<std::string> notSaved;  // the file is behind the list: why the last write failed
    // Who asks, whether or not a code shows (the code on show carries the same list): every asker
    // kept (at most ControlLimits::pairingAskersKept), in the order each first asked. A newcomer is
    // appended at the end and asking again moves no line, so no asker ever comes before one already
    // listed; a listed one goes after its 120 s, when it pairs, when a pairing starts a new list, or
    // when it gives way to a newcomer on a full list (never the one held: holdAsker). Each may be
    // let in by its `address`.
    std::vector<Asker> askers;
    // How many other computers asked and aren't kept: listed again when they ask again.
    std::size_t moreAskers = 0;
    // The addresses whose rows gave way to a newcomer on a full list, sorted: they still ask, and are
    // listed again when they next do (a row that went for any other reason no longer asks).
    std::vector<std::string> gaveWay;
    bool operator==(const Standing&) const = default;
  };

  // Who asks, as one change of the list left them: Standing's askers, moreAskers and gaveWay. Made
  // when first read after the askers or the paired names (which flag them) changed, then shared by
  // every reader until the next change, so a look at an unchanged list makes nothing again, and a
  // reader copies it without holding the pairing.
  struct Askers {
    std::vector<Asker> listed;
    std::size_t more = 0;
    std::vector<std::string> gaveWay;
  };

  // Reads the clients from `file` when it reads; none: nothing is ever read or saved.
  ControlPairing(std::optional<std::filesystem::path> file, RandomBytes random = systemRandom(),
                 ControlLimits limits = {});
  ~ControlPairing();

  // The code on show at `now`; an expired one is dropped.
  std::optional<Code> currentCode(double now);
  std::vector<Client> clients();
  Standing standing(double now);
  // The askers alone, as standing() gives them; the same object while nothing changed.
  std::shared_ptr<const Askers> askers(double now);

  // Shows a code for 120 s, or keeps the live one on show for 120 s more, and notes the peer among
  // those that asked for it; refused for a peer locked out or asking too often, or while pairing
  // is paused.
  RequestOutcome requestCode(const std::optional<std::string>& by, double now, const Peer& peer = {"", true});
  // Judges the entry against the code on show, whoever asked for it.
  PairOutcome pair(std::string_view entered, const std::string& id, const std::string& name, double now,
                   const Peer& peer = {"", true});
  // Ends a pause at once (the operator's way out): every peer gets the whole bound of all again;
  // the peers' own bounds stay. Logged; false when pairing wasn't paused.
  bool resumePairing(double now);
  // The operator lets the listed asker at `address` ("" for this computer) in: a code for it alone
  // for 120 s. Logged; false when no such asker is listed or no code could be drawn.
  bool letIn(const std::string& address, double now);
  // The window's pointer is on the row of the asker at `address` ("" for this computer): it never
  // gives way to a newcomer while `held`; false lets it go (unless another row was held since).
  void holdAsker(const std::string& address, bool held);
  // Whether the token belongs to a paired client; notes when it was seen.
  bool authorize(const std::optional<std::string>& token, double now);
  // The same check, answering the id of the client the token belongs to.
  std::optional<std::string> authorizedClient(const std::optional<std::string>& token, double now);
  // Removes every client with that id at once; the file is written on the writer thread. Then
  // tells the forget listeners, on the caller's thread.
  void forget(const std::string& id);
  // Who must hear at once that a client is forgotten (the server, which closes its connections);
  // the id removes it again.
  using Forgotten = std::function<void(const std::string& id)>;
  uint64_t addForgetListener(Forgotten listener);
  void removeForgetListener(uint64_t id);
  // Writes the file again when the last write failed, at most once per kSaveRetrySeconds.
  void keepSaving(double now);
  // Waits for the writes queued so far (tests, and the owner before it quits), telling `heartbeat`
  // while it waits.
  void waitForWrites(const Heartbeat& heartbeat = {});
  // The writer's queue, for a quit that waits for the writes queued so far without holding the
  // pairing; null without a file. The pairing writes what waits before it goes, so the queue never
  // holds work of a pairing that is gone.
  std::shared_ptr<SerialQueue> writer() const { return writer_; }

  // The digits of an entry: its characters that are numbers in the Unicode sense.
  static std::string numbersOf(std::string_view entry);
  // A six-digit code from the random source without modulo bias; nothing when it failed.
  static std::optional<std::string> drawCode(const RandomBytes& random);
  // 32 random bytes in URL-safe Base64 without padding (43 characters); nothing when it failed.
  static std::optional<std::string> makeToken(const RandomBytes& random);
  static std::string tokenHash(std::string_view token);

 private:
  struct Shown {
    Code code;  // askers and moreAskers are filled in by currentCode
  };
  // A code for one asker alone.
  struct LetIn {
    std::string owner;
    Code code;
  };
  // A let-in code that its fifth wrong entry ended, until it would have run out.
  struct WornOut {
    std::string owner;
    double until = 0;
  };
  void dropExpiredLocked(double now);
  // The askers as they stand, made again only when they changed since the last; lock_ held.
  std::shared_ptr<const Askers> askersLocked();
  // Counts a wrong entry of a peer other than this computer everywhere it counts, and ends the
  // code on show when that paused pairing; lock_ held.
  PairingBounds::Counted countWrongLocked(const Peer& peer, double now);
  // Makes a paired client of the entry's id and name; lock_ held.
  PairOutcome pairedLocked(const std::string& id, const std::string& name, double now, std::vector<Client>& replaced);
  static std::string ownerOf(const Peer& peer) { return peer.local ? std::string() : "peer:" + peer.key; }
  // Queues a write of the newest list unless one waits already; lock_ held.
  void saveSoonLocked();
  // Writes the newest list unless the file holds it; nothing when it did, otherwise what went wrong
  // (logged when `tell` and the write before had not failed). Writer thread only.
  std::optional<std::string> save(bool tell);

  const std::optional<std::filesystem::path> file_;
  const RandomBytes random_;
  const ControlLimits limits_;

  // A mutex that a read of the window's thread (takeForLook) takes before any call that comes for it
  // while the read waits: those wait for the read (they yield until it has the mutex), so a crowd
  // of requests taking it back to back never keeps the window waiting more than one of them.
  class LookFirstLock {
   public:
    void lock() {
      while (looks_.load(std::memory_order_acquire) > 0) std::this_thread::yield();
      mutex_.lock();
    }
    void unlock() { mutex_.unlock(); }
    std::unique_lock<LookFirstLock> takeForLook() {
      looks_.fetch_add(1, std::memory_order_acq_rel);
      mutex_.lock();
      looks_.fetch_sub(1, std::memory_order_acq_rel);
      return std::unique_lock<LookFirstLock>(*this, std::adopt_lock);
    }

   private:
    std::mutex mutex_;
    std::atomic<int> looks_{0};
  };

  LookFirstLock lock_;
  std::vector<Client> clients_;
  std::optional<Shown> shown_;
  std::optional<LetIn> letIn_;
  std::optional<WornOut> wornOut_;
  PairingAskers askers_;  // who asked, for the window and for the wrong entries that end the code
  // askersLocked's last, and the changes of askers_ and of clients_ it was made at.
  std::shared_ptr<const Askers> asked_;
  std::pair<uint64_t, uint64_t> askedAt_;
  PairingBounds bounds_;  // the peers' records and every bound of wrong codes and requests
  uint64_t changes_ = 0;  // counts changes of clients_
  bool writeQueued_ = false;
  std::optional<std::string> notSaved_;
  double retryAt_ = 0;  // keepSaving's next try
  std::map<uint64_t, Forgotten> forgetListeners_;
  uint64_t nextForgetListener_ = 0;

  std::mutex saveLock_;
  uint64_t saved_ = 0;  // the change count last written; under saveLock_

  // Last, so it ends (running what waits in it) before anything its work reads.
  std::shared_ptr<SerialQueue> writer_;
};

}  // namespace tarvel
