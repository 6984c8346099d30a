#include "control/ControlPairing.hpp"

#include <openssl/evp.h>
#include <openssl/rand.h>
#include <unicode/uchar.h>
#include <unicode/utf8.h>

#include <algorithm>
#include <climits>
#include <cmath>
#include <cstdio>
#include <limits>
#include <set>
#include <string_view>
#include <tuple>
#include <utility>

#include "media/Sha256.hpp"
#include "model/Json.hpp"
#include "model/StateFile.hpp"
#include "runtime/Log.hpp"
#include "runtime/SerialQueue.hpp"

namespace tarvel {

namespace {

std::optional<std::vector<ControlPairing::Client>> decodeClients(const Json& json) {
  if (!json.is_array()) return std::nullopt;
  std::vector<ControlPairing::Client> out;
  for (const Json& element : json) {
    auto object = JsonObject::of(element);
    if (!object) return std::nullopt;
    auto id = object->string("id");
    auto name = object->string("name");
    auto hash = object->string("tokenHash");
    auto pairedAt = object->number("pairedAt");
    if (!id || !name || !hash || !pairedAt) return std::nullopt;
    ControlPairing::Client client{*id, *name, *hash, *pairedAt + ControlPairing::kFileEpoch, std::nullopt};
    if (const Json* seen = object->find("lastSeen")) {
      auto value = jsonNumber(*seen);
      if (!value) return std::nullopt;
      client.lastSeen = *value + ControlPairing::kFileEpoch;
    }
    out.push_back(std::move(client));
  }
  return out;
}

// A write failure as the peer may read it: the file by its name, not by the folder it is in.
std::string withoutFolder(std::string text, const std::filesystem::path& file) {
  for (const std::string& path : {file.string(), file.parent_path().string()}) {
    if (path.empty()) continue;
    for (std::size_t at = text.find(path); at != std::string::npos; at = text.find(path, at))
      text.replace(at, path.size(), path == file.string() ? file.filename().string() : "its folder");
  }
  return text;
}

Json encodeClients(const std::vector<ControlPairing::Client>& clients) {
  Json out = Json::array();
  for (const auto& client : clients) {
    Json object = {{"id", client.id},
                   {"name", client.name},
                   {"tokenHash", client.tokenHash},
                   {"pairedAt", client.pairedAt - ControlPairing::kFileEpoch}};
    if (client.lastSeen) object["lastSeen"] = *client.lastSeen - ControlPairing::kFileEpoch;
    out.push_back(std::move(object));
  }
  return out;
}

}  // namespace

ControlPairing::RandomBytes ControlPairing::systemRandom() {
  return
      [](uint8_t* out, std::size_t count) { return count <= INT_MAX && RAND_bytes(out, static_cast<int>(count)) == 1; };
}

ControlPairing::ControlPairing(std::optional<std::filesystem::path> file, RandomBytes random, ControlLimits limits)
    : file_(std::move(file)),
      random_(std::move(random)),
      limits_(limits),
      askers_(limits, kCodeSeconds),
      bounds_(limits) {
  if (!file_) return;
  if (auto json = readStateFile(*file_))
    if (auto clients = decodeClients(*json)) clients_ = std::move(*clients);
  // One write waits at most (saveSoonLocked), and a pairing's own write besides from each thread.
  writer_ = std::make_shared<SerialQueue>("pairing file", QueueLimit{64, QueueOverflow::keepAll});
}

ControlPairing::~ControlPairing() {
  waitForWrites();
}

void ControlPairing::dropExpiredLocked(double now) {
  if (shown_ && shown_->code.expiresAt <= now) shown_.reset();
  if (letIn_ && letIn_->code.expiresAt <= now) letIn_.reset();
  if (wornOut_ && wornOut_->until <= now) wornOut_.reset();
  // While the general code shows, everyone who asked for it stays listed (and wears it out).
  askers_.dropExpired(now, shown_.has_value());
}

std::shared_ptr<const ControlPairing::Askers> ControlPairing::askersLocked() {
  // The window looks 4 times a second at thousands of askers while more arrive: it shares what the
  // last change made, and only a change makes it again (once, whoever reads first).
  const std::pair<uint64_t, uint64_t> at{askers_.version(), changes_};
  if (asked_ && askedAt_ == at) return asked_;
  // Each name is looked up among the paired ones, not compared with each.
  std::set<std::string_view> paired;
  for (const Client& client : clients_) paired.insert(client.name);
  auto made = std::make_shared<Askers>();
  std::tie(made->listed, made->more) = askers_.listed([&](const std::string& name) { return paired.contains(name); });
  made->gaveWay = askers_.gaveWay();
  asked_ = std::move(made);
  askedAt_ = at;
  return asked_;
}

std::optional<ControlPairing::Code> ControlPairing::currentCode(double now) {
  Code out;
  std::shared_ptr<const Askers> asked;
  {
    auto hold = lock_.takeForLook();
    dropExpiredLocked(now);
    if (letIn_) {
      out = letIn_->code;
    } else if (shown_ && bounds_.pausedFor(now) <= 0) {
      out = shown_->code;
    } else {
      return std::nullopt;  // while paused no code is on show but one the operator let an asker in with
    }
    asked = askersLocked();
  }
  out.askers = asked->listed;
  out.moreAskers = asked->more;
  return out;
}

std::vector<ControlPairing::Client> ControlPairing::clients() {
  auto hold = lock_.takeForLook();
  return clients_;
}

ControlPairing::Standing ControlPairing::standing(double now) {
  Standing out;
  std::shared_ptr<const Askers> asked;
  {
    auto hold = lock_.takeForLook();
    dropExpiredLocked(now);
    out.paused = bounds_.pause(now);
    out.notSaved = notSaved_;
    asked = askersLocked();
  }
  out.askers = asked->listed;
  out.moreAskers = asked->more;
  out.gaveWay = asked->gaveWay;
  return out;
}

std::shared_ptr<const ControlPairing::Askers> ControlPairing::askers(double now) {
  auto hold = lock_.takeForLook();
  dropExpiredLocked(now);
  return askersLocked();
}

bool ControlPairing::resumePairing(double now) {
  std::optional<Pause> pause;
  {
    std::lock_guard hold(lock_);
    pause = bounds_.resume(now);
    if (!pause) return false;
  }
  Logger::control().notice("pairing resumed by hand after " + std::to_string(pause->wrongCodes) +
                           " wrong pairing codes from " + std::to_string(pause->addresses.size()) +
                           (pause->addresses.size() == 1 ? " address" : " addresses"));
  return true;
}

bool ControlPairing::letIn(const std::string& address, double now) {
  Asker asker;
  {
    std::lock_guard hold(lock_);
    dropExpiredLocked(now);
    const std::string owner = ownerOf({address, address.empty()});
    const Asker* found = askers_.find(owner);
    if (!found) return false;
    std::optional<std::string> digits = drawCode(random_);
    if (!digits) {
      Logger::control().error("no pairing code: the system's random source failed");
      return false;
    }
    asker = *found;
    // The operator has picked who pairs: the code everyone could read goes.
    shown_.reset();
    letIn_ = LetIn{owner, Code{std::move(*digits), now + kCodeSeconds, asker.name, 0, {}, 0, asker}};
    wornOut_.reset();
  }
  Logger::control().notice("pairing code shown by hand for " + logText(asker.name) +
                           (address.empty() ? std::string(" on this computer") : " from " + logText(address)) +
                           " alone");
  return true;
}

void ControlPairing::holdAsker(const std::string& address, bool held) {
  std::lock_guard hold(lock_);
  askers_.hold(ownerOf({address, address.empty()}), held);
}

ControlPairing::RequestOutcome ControlPairing::requestCode(const std::optional<std::string>& by, double now,
                                                           const Peer& peer) {
  const Asker asker{by.value_or("Another Mac"), peer.local ? std::string() : peer.key};
  const std::string owner = ownerOf(peer);
  bool told = false;
  RequestOutcome outcome;
  {
    std::lock_guard hold(lock_);
    dropExpiredLocked(now);
    // The asker the operator let in reads its code off the screen; asking again changes nothing.
    if (letIn_ && letIn_->owner == owner) return {};
    if (double wait = peer.local ? 0 : bounds_.lockedFor(peer.key, now); wait > 0)
      return {RequestOutcome::Kind::lockedOut, wait};
    if (!peer.local)
      if (std::optional<double> wait = bounds_.noteRequest(peer.key, now))
        return {RequestOutcome::Kind::tooOften, *wait};
    const double pausedFor = bounds_.pausedFor(now);
    if (pausedFor > 0 && !peer.local) {
      // Refused, but listed: the operator may let in the one it knows.
      outcome = {RequestOutcome::Kind::paused, pausedFor};
    } else if (letIn_) {
      outcome = {RequestOutcome::Kind::forAnother, letIn_->code.expiresAt - now};
    } else if (pausedFor > 0) {
      // This computer is never refused; while paused the code it gets is for itself alone.
      std::optional<std::string> digits = drawCode(random_);
      if (!digits) {
        Logger::control().error("no pairing code: the system's random source failed");
        return {RequestOutcome::Kind::noRandom, 0};
      }
      letIn_ = LetIn{owner, Code{std::move(*digits), now + kCodeSeconds, by, 0, {}, 0, asker}};
      wornOut_.reset();
    } else if (shown_) {
      shown_->code.expiresAt = now + kCodeSeconds;
      if (by) shown_->code.requestedBy = by;
    } else {
      std::optional<std::string> digits = drawCode(random_);
      if (!digits) {
        Logger::control().error("no pairing code: the system's random source failed");
        return {RequestOutcome::Kind::noRandom, 0};
      }
      shown_ = Shown{Code{std::move(*digits), now + kCodeSeconds, by, 0, {}, 0, std::nullopt}};
    }
    told = askers_.note(owner, asker, now);
  }
  if (told)
    Logger::control().notice("pairing code asked for by " + logText(asker.name) +
                             (peer.local ? std::string(" on this computer") : " from " + logText(peer.key)));
  return outcome;
}

PairingBounds::Counted ControlPairing::countWrongLocked(const Peer& peer, double now) {
  if (peer.local) return {};
  askers_.noteWrongEntry(ownerOf(peer));
  const PairingBounds::Counted counted = bounds_.countWrong(peer.key, now);
  // While paused no code is on show, and none comes back when it ends.
  if (counted.pausedForRun || counted.pausedForWindow) shown_.reset();
  return counted;
}

ControlPairing::PairOutcome ControlPairing::pairedLocked(const std::string& id, const std::string& name, double now,
                                                         std::vector<Client>& replaced) {
  std::optional<std::string> token = makeToken(random_);
  if (!token) {
    Logger::control().error("couldn’t pair: the system's random source failed");
    return {PairOutcome::Kind::noCode, {}};
  }
  for (const Client& client : clients_)
    if (client.id == id) replaced.push_back(client);
  std::erase_if(clients_, [&](const Client& client) { return client.id == id; });
  clients_.push_back(Client{id, name.empty() ? "Another Mac" : name, tokenHash(*token), now, now});
  ++changes_;
  return {PairOutcome::Kind::paired, std::move(*token)};
}

ControlPairing::PairOutcome ControlPairing::pair(std::string_view entered, const std::string& id,
                                                 const std::string& name, double now, const Peer& peer) {
  PairOutcome outcome;
  PairingBounds::Counted counted;
  std::vector<Client> replaced;  // put back when the file can't be saved
  {
    std::lock_guard hold(lock_);
    const std::string owner = ownerOf(peer);
    if (letIn_ && letIn_->owner == owner) {
      // The operator chose this address: neither the pause nor its own lock-out refuses it, and
      // only its own entries are judged against the code.
      Code& code = letIn_->code;
      if (code.expiresAt <= now) {
        letIn_.reset();
        return {PairOutcome::Kind::ranOut, {}};
      }
      if (numbersOf(entered) != code.code) {
        if (++code.failures >= kWrongPerCode) {
          // Whoever shares the address (a host behind the same NAT) may have made them: the owner is
          // told what ended its code for the rest of its time, not that pairing is paused.
          wornOut_ = WornOut{owner, code.expiresAt};
          letIn_.reset();
        }
        counted = countWrongLocked(peer, now);
        outcome.kind = PairOutcome::Kind::wrongCode;
      } else {
        outcome = pairedLocked(id, name, now, replaced);
        if (outcome.kind == PairOutcome::Kind::paired) {
          letIn_.reset();
          askers_.forget(owner);
        }
      }
    } else {
      if (double wait = peer.local ? 0 : bounds_.lockedFor(peer.key, now); wait > 0) {
        PairOutcome locked{PairOutcome::Kind::lockedOut, {}};
        locked.waitSeconds = wait;
        return locked;
      }
      const bool letInShows = letIn_ && letIn_->code.expiresAt > now;
      if (!shown_ && wornOut_ && wornOut_->owner == owner && wornOut_->until > now)
        return {PairOutcome::Kind::endedByWrong, {}};
      // A let-in code is for one address: its asker's name entering it from another address is most
      // likely that computer over its other address family (asked over IPv6, entered over IPv4).
      // The name decides only which refusal is told, never whether the entry pairs, and the digits
      // play no part, so the reply tells nobody whether they had the code right.
      if (letInShows && letIn_->code.forAsker && name == letIn_->code.forAsker->name)
        return {PairOutcome::Kind::forAddressAsked, {}};
      if (double wait = peer.local ? 0 : bounds_.pausedFor(now); wait > 0) {
        PairOutcome paused{PairOutcome::Kind::paused, {}};
        paused.waitSeconds = wait;
        return paused;
      }
      if (letInShows) {
        PairOutcome forAnother{PairOutcome::Kind::forAnother, {}};
        forAnother.waitSeconds = letIn_->code.expiresAt - now;
        return forAnother;
      }
      if (!shown_) return {PairOutcome::Kind::noCode, {}};
      Code& code = shown_->code;
      if (code.expiresAt <= now) {
        shown_.reset();
        return {PairOutcome::Kind::ranOut, {}};
      }
      if (numbersOf(entered) != code.code) {
        // Only the computers that asked for this code wear it out: a stranger's guesses never end a
        // code that somebody else is reading off the screen.
        const bool asked = askers_.asked(owner);
        // The askers stay listed: a stranger wearing codes out never takes a waiting sibling's row.
        if (asked && ++code.failures >= kWrongPerCode) shown_.reset();
        counted = countWrongLocked(peer, now);
        outcome.kind = PairOutcome::Kind::wrongCode;
      } else {
        outcome = pairedLocked(id, name, now, replaced);
        if (outcome.kind == PairOutcome::Kind::paired) {
          // A new code starts a new list.
          shown_.reset();
          askers_.clear();
          if (wornOut_ && wornOut_->owner == owner) wornOut_.reset();
        }
      }
    }
  }
  const std::string minutes = std::to_string(static_cast<long>(std::lround(limits_.pairingWrongWindowSeconds / 60)));
  if (counted.peerLockedOut)
    Logger::control().notice(std::to_string(limits_.pairingWrongPerPeer) + " wrong pairing codes within " + minutes +
                             " minutes from " + logText(peer.key) + "; it can't pair until that passes");
  if (counted.pausedForWindow)
    Logger::control().notice(std::to_string(limits_.pairingWrongFromAll) + " wrong pairing codes within " + minutes +
                             " minutes from other computers; pairing is paused for them until that passes");
  if (counted.pausedForRun)
    Logger::control().notice(std::to_string(limits_.pairingWrongPerRun) +
                             " wrong pairing codes from other computers since the start or the last resume; pairing "
                             "is paused for them until it is resumed in the window");
  if (outcome.kind == PairOutcome::Kind::paired) {
    std::optional<std::string> failed;
    if (writer_) writer_->sync([&] { failed = save(false); });
    if (failed) {
      // A token the file doesn't know would be lost at the next start: the pairing is undone.
      const std::string hash = tokenHash(outcome.token);
      {
        std::lock_guard hold(lock_);
        const auto before = clients_.size();
        std::erase_if(clients_, [&](const Client& client) { return client.tokenHash == hash; });
        if (clients_.size() != before) {
          clients_.insert(clients_.end(), replaced.begin(), replaced.end());
          ++changes_;
        }
      }
      Logger::control().error("couldn’t save pairing.json: " + *failed);
      PairOutcome notSaved{PairOutcome::Kind::notSaved, {}};
      // The peer learns why, not where this computer keeps its files.
      notSaved.whyNot = withoutFolder(*failed, *file_);
      return notSaved;
    }
    Logger::control().notice("paired with " + logText(name));
  }
  return outcome;
}

bool ControlPairing::authorize(const std::optional<std::string>& token, double now) {
  return authorizedClient(token, now).has_value();
}

std::optional<std::string> ControlPairing::authorizedClient(const std::optional<std::string>& token, double now) {
  if (!token || token->empty()) return std::nullopt;
  const std::string hash = tokenHash(*token);
  std::lock_guard hold(lock_);
  auto found = std::find_if(clients_.begin(), clients_.end(), [&](const Client& c) { return c.tokenHash == hash; });
  if (found == clients_.end()) return std::nullopt;
  const bool write = !found->lastSeen || now - *found->lastSeen > kLastSeenSaveAfter;
  found->lastSeen = now;
  ++changes_;
  if (write) saveSoonLocked();
  return found->id;
}

void ControlPairing::forget(const std::string& id) {
  std::vector<Forgotten> listeners;
  {
    std::lock_guard hold(lock_);
    std::erase_if(clients_, [&](const Client& client) { return client.id == id; });
    ++changes_;
    saveSoonLocked();
    for (auto& [key, listener] : forgetListeners_) listeners.push_back(listener);
  }
  for (auto& listener : listeners) listener(id);
}

uint64_t ControlPairing::addForgetListener(Forgotten listener) {
  std::lock_guard hold(lock_);
  forgetListeners_.emplace(++nextForgetListener_, std::move(listener));
  return nextForgetListener_;
}

void ControlPairing::removeForgetListener(uint64_t id) {
  std::lock_guard hold(lock_);
  forgetListeners_.erase(id);
}

void ControlPairing::keepSaving(double now) {
  auto hold = lock_.takeForLook();
  if (!notSaved_ || writeQueued_ || now < retryAt_) return;
  retryAt_ = now + kSaveRetrySeconds;
  saveSoonLocked();
}

void ControlPairing::waitForWrites(const Heartbeat& heartbeat) {
  if (writer_) writer_->sync([] {}, heartbeat);
}

void ControlPairing::saveSoonLocked() {
  if (!writer_ || writeQueued_) return;
  writeQueued_ = true;
  writer_->async([this] {
    {
      std::lock_guard hold(lock_);
      writeQueued_ = false;  // a change from here on needs a write of its own
    }
    save(true);
  });
}

std::optional<std::string> ControlPairing::save(bool tell) {
  if (!file_) return std::nullopt;
  std::vector<Client> copy;
  uint64_t change;
  {
    std::lock_guard hold(lock_);
    copy = clients_;
    change = changes_;
  }
  std::optional<std::string> failed;
  {
    std::lock_guard ordered(saveLock_);
    if (change <= saved_) return std::nullopt;  // this list, or a newer one, is already in the file
    // On a failed write the list in memory stays and the next save tries again.
    failed = writeStateFile(*file_, encodeClients(copy), 0600);
    if (!failed) saved_ = change;
  }
  bool wasFailing;
  {
    std::lock_guard hold(lock_);
    wasFailing = notSaved_.has_value();
    notSaved_ = failed;
  }
  if (failed && !wasFailing && tell)
    Logger::control().error("couldn’t save pairing.json: " + *failed + "; trying again");
  if (!failed && wasFailing) Logger::control().notice("pairing.json is saved again");
  return failed;
}

std::string ControlPairing::numbersOf(std::string_view entry) {
  std::string out;
  int32_t i = 0;
  const auto length = static_cast<int32_t>(entry.size());
  const auto* bytes = reinterpret_cast<const uint8_t*>(entry.data());
  while (i < length) {
    const int32_t start = i;
    UChar32 c;
    U8_NEXT(bytes, i, length, c);
    if (c < 0) continue;  // an ill-formed sequence is no number
    const int8_t type = u_charType(c);
    if (type == U_DECIMAL_DIGIT_NUMBER || type == U_LETTER_NUMBER || type == U_OTHER_NUMBER)
      out.append(entry.substr(start, i - start));
  }
  return out;
}

std::optional<std::string> ControlPairing::drawCode(const RandomBytes& random) {
  constexpr uint64_t range = 900'000;
  constexpr uint64_t threshold = (0 - range) % range;  // 2^64 mod range
  for (int attempt = 0; attempt < 64; ++attempt) {
    uint64_t x = 0;
    if (!random || !random(reinterpret_cast<uint8_t*>(&x), sizeof x)) return std::nullopt;
    const unsigned __int128 product = static_cast<unsigned __int128>(x) * range;
    if (static_cast<uint64_t>(product) < threshold) continue;
    char text[8];
    std::snprintf(text, sizeof text, "%06u", static_cast<unsigned>(100'000 + static_cast<uint64_t>(product >> 64)));
    return std::string(text);
  }
  return std::nullopt;  // a source that keeps landing in the rejected sliver is broken
}

std::optional<std::string> ControlPairing::makeToken(const RandomBytes& random) {
  uint8_t bytes[32];
  if (!random || !random(bytes, sizeof bytes)) return std::nullopt;
  unsigned char encoded[45];
  const int length = EVP_EncodeBlock(encoded, bytes, sizeof bytes);
  std::string token;
  for (int i = 0; i < length; ++i) {
    const char c = static_cast<char>(encoded[i]);
    if (c == '=') continue;
    token += c == '+' ? '-' : c == '/' ? '_' : c;
  }
  return token;
}

std::string ControlPairing::tokenHash(std::string_view token) {
  return sha256Hex(Sha256::of(token));
}

}  // namespace tarvel
