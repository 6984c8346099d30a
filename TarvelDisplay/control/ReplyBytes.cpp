/*
 * Tallies reply bytes per computer and in all, counting a text shared by several replies once in
 * each tally. hold() adds to both tallies under one lock, and release() must be given the same
 * computer, `own` and `tail` to undo it. Texts are told apart by pointer, so a tail must stay
 * alive until its release.
 */
#include "control/ReplyBytes.hpp"

namespace tarvel {

// With `own` 200 and a tail of 5000, the first reply adds 5200 and a second one sharing the tail
// adds 200.
std::size_t ReplyBytes::adds(const Held& held, std::size_t own, const std::shared_ptr<const std::string>& tail) {
  return own + (tail && !held.texts.contains(tail.get()) ? tail->size() : 0);
}

void ReplyBytes::add(Held& held, std::size_t own, const std::shared_ptr<const std::string>& tail) {
  held.bytes += adds(held, own, tail);
  if (tail) ++held.texts[tail.get()];
}

void ReplyBytes::remove(Held& held, std::size_t own, const std::shared_ptr<const std::string>& tail) {
  held.bytes -= own;
  if (!tail) return;
  if (auto found = held.texts.find(tail.get()); found != held.texts.end() && --found->second == 0) {
    held.bytes -= tail->size();
    held.texts.erase(found);
  }
}

ReplyBytes::Room ReplyBytes::hold(const std::string& computer, std::size_t own,
                                  const std::shared_ptr<const std::string>& tail, bool refusable) {
  std::lock_guard hold(lock_);
  auto mine = byComputer_.find(computer);
  if (refusable) {
    // The bound is tested against what is held already, so one reply may overshoot it; past it,
    // replies adding less than `large_` still fit.
    if (mine != byComputer_.end() && mine->second.bytes > perComputer_ && adds(mine->second, own, tail) >= large_)
      return Room::computerFull;
    if (all_.bytes > total_ && adds(all_, own, tail) >= large_) return Room::allFull;
  }
  if (mine == byComputer_.end()) mine = byComputer_.emplace(computer, Held{}).first;
  add(mine->second, own, tail);
  add(all_, own, tail);
  return Room::fits;
}

void ReplyBytes::release(const std::string& computer, std::size_t own, const std::shared_ptr<const std::string>& tail) {
  std::lock_guard hold(lock_);
  if (auto mine = byComputer_.find(computer); mine != byComputer_.end()) {
    remove(mine->second, own, tail);
    // Zero bytes alone isn't enough: an empty tail still in use has a reference count here.
    if (mine->second.bytes == 0 && mine->second.texts.empty()) byComputer_.erase(mine);
  }
  remove(all_, own, tail);
}

std::size_t ReplyBytes::heldBytes() const {
  std::lock_guard hold(lock_);
  return all_.bytes;
}

std::size_t ReplyBytes::heldBytes(const std::string& computer) const {
  std::lock_guard hold(lock_);
  auto mine = byComputer_.find(computer);
  return mine == byComputer_.end() ? 0 : mine->second.bytes;
}

}  // namespace tarvel
