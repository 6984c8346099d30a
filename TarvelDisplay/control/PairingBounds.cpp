/*
 * Counts wrong pairing codes in three tallies: per peer, for all peers within a window, and for a
 * whole run, which time doesn't shrink. countWrong writes to all three, then asks lockedFor and
 * pausedFor which bounds now stand; pause and resume build on pausedFor. Code requests have a
 * window of their own per peer. Old entries are dropped from the front as a tally is read, so the
 * caller's `now` must not run backwards between calls.
 */
#include "control/PairingBounds.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

namespace tarvel {

// At least one: a bound of zero would count as reached before any wrong entry and leave pause()
// indexing an empty list.
std::size_t PairingBounds::perRun() const {
  return static_cast<std::size_t>(std::max(limits_.pairingWrongPerRun, 1));
}

PairingBounds::PeerRecord& PairingBounds::record(const std::string& key, double now) {
  auto found = peers_.find(key);
  if (found != peers_.end()) return found->second;
  if (peers_.size() >= limits_.pairingPeersKept) {
    // Records whose windows have passed say nothing any more; past that, the stalest go.
    std::erase_if(peers_, [&](const auto& entry) {
      const PeerRecord& record = entry.second;
      return (record.wrongAt.empty() || record.wrongAt.back() <= now - limits_.pairingWrongWindowSeconds) &&
             (record.requestedAt.empty() || record.requestedAt.back() <= now - limits_.pairingRequestWindowSeconds);
    });
    // With a bound of zero the emptiness test ends the loop, and the one record made below is
    // still kept.
    while (!peers_.empty() && peers_.size() >= limits_.pairingPeersKept) {
      auto stalest = std::min_element(peers_.begin(), peers_.end(), [](const auto& a, const auto& b) {
        auto last = [](const PeerRecord& r) {
          return std::max(r.wrongAt.empty() ? 0.0 : r.wrongAt.back(),
                          r.requestedAt.empty() ? 0.0 : r.requestedAt.back());
        };
        return last(a.second) < last(b.second);
      });
      peers_.erase(stalest);
    }
  }
  return peers_[key];
}

double PairingBounds::lockedFor(const std::string& key, double now) {
  auto found = peers_.find(key);
  if (found == peers_.end()) return 0;
  std::deque<double>& wrongAt = found->second.wrongAt;
  while (!wrongAt.empty() && wrongAt.front() <= now - limits_.pairingWrongWindowSeconds) wrongAt.pop_front();
  const auto bound = static_cast<std::size_t>(std::max(limits_.pairingWrongPerPeer, 1));
  // Reopening hangs on the entry `bound` places from the end. With a bound of 3, a window of 60
  // and entries at 0, 10, 20 and 30, the wait at 35 is 10 + 60 - 35 = 35: at 70 the entry from 10
  // leaves and two remain.
  if (wrongAt.size() < bound) return 0;
  // Open again once enough of the entries have left the window.
  return wrongAt[wrongAt.size() - bound] + limits_.pairingWrongWindowSeconds - now;
}

double PairingBounds::pausedFor(double now) {
  if (wrongInRunCount_ >= perRun()) return std::numeric_limits<double>::infinity();
  while (!wrongFromAll_.empty() && wrongFromAll_.front().at <= now - limits_.pairingWrongWindowSeconds)
    wrongFromAll_.pop_front();
  const auto bound = static_cast<std::size_t>(std::max(limits_.pairingWrongFromAll, 1));
  if (wrongFromAll_.size() < bound) return 0;
  return wrongFromAll_[wrongFromAll_.size() - bound].at + limits_.pairingWrongWindowSeconds - now;
}

std::optional<PairingBounds::Pause> PairingBounds::pause(double now) {
  const double wait = pausedFor(now);
  if (wait <= 0) return std::nullopt;
  auto byWhom = [](Pause pause, const auto& entries) {
    for (const WrongEntry& entry : entries)
      if (std::find(pause.addresses.begin(), pause.addresses.end(), entry.key) == pause.addresses.end())
        pause.addresses.push_back(entry.key);
    return pause;
  };
  // An infinite wait means countWrong has stored perRun() entries, so the index below is in range.
  if (std::isinf(wait))
    return byWhom(Pause{wrongInRun_[perRun() - 1].at, wait, wrongInRunCount_, {}, true}, wrongInRun_);
  // No entry of another computer is judged while paused, so the entry that reached the bound is
  // the one that paused it.
  const auto bound = static_cast<std::size_t>(std::max(limits_.pairingWrongFromAll, 1));
  return byWhom(Pause{wrongFromAll_[bound - 1].at, now + wait, wrongFromAll_.size(), {}}, wrongFromAll_);
}

std::optional<double> PairingBounds::noteRequest(const std::string& key, double now) {
  std::deque<double>& requestedAt = record(key, now).requestedAt;
  while (!requestedAt.empty() && requestedAt.front() <= now - limits_.pairingRequestWindowSeconds)
    requestedAt.pop_front();
  // A refused request isn't recorded, so asking again while refused doesn't push the reopening
  // back.
  if (requestedAt.size() >= static_cast<std::size_t>(limits_.pairingRequestsPerPeer))
    return requestedAt.front() + limits_.pairingRequestWindowSeconds - now;
  requestedAt.push_back(now);
  return std::nullopt;
}

PairingBounds::Counted PairingBounds::countWrong(const std::string& key, double now) {
  Counted counted;
  record(key, now).wrongAt.push_back(now);
  wrongFromAll_.push_back({now, key});
  if (wrongInRun_.size() < perRun()) wrongInRun_.push_back({now, key});
  counted.pausedForRun = ++wrongInRunCount_ == perRun();
  counted.peerLockedOut = lockedFor(key, now) > 0;
  counted.pausedForWindow = !counted.pausedForRun && pausedFor(now) > 0;
  return counted;
}

std::optional<PairingBounds::Pause> PairingBounds::resume(double now) {
  // Taken before the clearing below, because the pause is built from these same lists.
  std::optional<Pause> ended = pause(now);
  if (!ended) return std::nullopt;
  wrongFromAll_.clear();
  wrongInRun_.clear();
  wrongInRunCount_ = 0;
  return ended;
}

}  // namespace tarvel
