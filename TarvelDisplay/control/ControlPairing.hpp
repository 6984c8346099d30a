// The paired sibling computers and the six-digit code on show, kept in "pairing.json".
//
// A sibling asks for a code (shown in the status window for 120 s), the user types it into the
// sibling, and a matching entry is answered with a random bearer token of which only the SHA-256
// is kept. Five wrong entries end a code. Wrong entries are counted per peer (an address; an IPv6
// /64): a peer with ten in the last ten minutes is locked out until the window has passed: its
// entries and code requests are refused with the minutes left, and nobody else is kept from
// pairing. A peer may ask for a code at most ten times a minute. This computer is never locked out.
// A pairing whose file could not be saved is undone and told as a failure. Tokens and codes are
// never logged.
//
// Times are wall-clock Unix seconds given by the caller; the file holds them as seconds since
// 2001-01-01. The file is written pretty with sorted keys, atomically, mode 0600.
//
// Thread rules: `lock_` guards the clients, the code on show and the peers' records;
// every public member takes it itself, and no file is touched while it is held. `saveLock_`
// orders the writes of the file (a newer list is never overwritten by an older one) and is never
// held together with `lock_`.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tarvel {

class ControlPairing {
 public:
  // Fills `count` bytes from a cryptographically secure source; false when it could not.
  using RandomBytes = std::function<bool(uint8_t* out, std::size_t count)>;
  static RandomBytes systemRandom();  // OpenSSL's RAND_bytes

  static constexpr double kCodeSeconds = 120;
  static constexpr int kWrongPerCode = 5;
  static constexpr int kWrongPerWindow = 10;  // per peer
  static constexpr double kWrongWindowSeconds = 600;
  static constexpr int kRequestsPerWindow = 10;  // code requests per peer
  static constexpr double kRequestWindowSeconds = 60;
  static constexpr std::size_t kPeersKept = 4'096;  // peers with records; the stalest go first
  static constexpr double kLastSeenSaveAfter = 300;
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

  struct Code {
    std::string code;  // "100000" to "999999"
    double expiresAt = 0;
    std::optional<std::string> requestedBy;
    int failures = 0;
    bool operator==(const Code&) const = default;
  };

  // Who asks: per-peer records are kept by `key`; this computer has none.
  struct Peer {
    std::string key;
    bool local = false;
  };

  struct PairOutcome {
    enum class Kind { paired, noCode, ranOut, wrongCode, lockedOut, notSaved };
    Kind kind = Kind::noCode;
    std::string token;  // paired only
    double waitSeconds = 0;  // lockedOut: until the peer may try again
    std::string whyNot;      // notSaved: what went wrong with the file
  };

  struct RequestOutcome {
    enum class Kind { showing, lockedOut, tooOften, noRandom };
    Kind kind = Kind::showing;
    double waitSeconds = 0;  // lockedOut, tooOften
  };

  // Reads the clients from `file` when it reads; none: nothing is ever read or saved.
  explicit ControlPairing(std::optional<std::filesystem::path> file, RandomBytes random = systemRandom());

  // The code on show at `now`; an expired one is dropped.
  std::optional<Code> currentCode(double now);
  std::vector<Client> clients();

  // Shows a code for 120 s, or keeps the live one on show for 120 s more; nothing shows for a peer
  // locked out or asking too often.
  RequestOutcome requestCode(const std::optional<std::string>& by, double now, const Peer& peer = {"", true});
  PairOutcome pair(std::string_view entered, const std::string& id, const std::string& name, double now,
                   const Peer& peer = {"", true});
  // Whether the token belongs to a paired client; notes when it was seen.
  bool authorize(const std::optional<std::string>& token, double now);
  // Removes every client with that id, and saves.
  void forget(const std::string& id);

  // The digits of an entry: its characters that are numbers in the Unicode sense.
  static std::string numbersOf(std::string_view entry);
  // A six-digit code from the random source without modulo bias; nothing when it failed.
  static std::optional<std::string> drawCode(const RandomBytes& random);
  // 32 random bytes in URL-safe Base64 without padding (43 characters); nothing when it failed.
  static std::optional<std::string> makeToken(const RandomBytes& random);
  static std::string tokenHash(std::string_view token);

 private:
  struct PeerRecord {
    std::deque<double> wrongAt;      // within the last window, oldest first
    std::deque<double> requestedAt;  // within the last window, oldest first
  };
  // The record of a peer, made when missing; lock_ held.
  PeerRecord& recordLocked(const std::string& key, double now);
  // Seconds until the peer may enter a code again, 0 when it may now; lock_ held.
  double lockedForLocked(const Peer& peer, double now);
  // Nothing when the list reached the file (or there is none), otherwise what went wrong.
  std::optional<std::string> save();

  const std::optional<std::filesystem::path> file_;
  const RandomBytes random_;

  std::mutex lock_;
  std::vector<Client> clients_;
  std::optional<Code> code_;
  std::map<std::string, PeerRecord> peers_;
  uint64_t changes_ = 0;        // counts changes of clients_

  std::mutex saveLock_;
  uint64_t saved_ = 0;  // the change count last written; under saveLock_
};

}  // namespace tarvel
