#include "control/ReplyBytes.hpp"

namespace tarvel {

ReplyBytes::Room ReplyBytes::room(const std::string& client) const {
  std::lock_guard hold(lock_);
  if (auto mine = byClient_.find(client); mine != byClient_.end() && mine->second > perClient_) return Room::clientFull;
  if (held_ > total_) return Room::allFull;
  return Room::fits;
}

void ReplyBytes::hold(const std::string& client, std::size_t own, const std::shared_ptr<const std::string>& tail) {
  std::lock_guard hold(lock_);
  byClient_[client] += own + (tail ? tail->size() : 0);
  held_ += own;
  if (tail && tails_[tail.get()]++ == 0) held_ += tail->size();
}

void ReplyBytes::release(const std::string& client, std::size_t own, const std::shared_ptr<const std::string>& tail) {
  std::lock_guard hold(lock_);
  if (auto mine = byClient_.find(client); mine != byClient_.end()) {
    mine->second -= own + (tail ? tail->size() : 0);
    if (mine->second == 0) byClient_.erase(mine);
  }
  held_ -= own;
  if (!tail) return;
  if (auto found = tails_.find(tail.get()); found != tails_.end() && --found->second == 0) {
    held_ -= tail->size();
    tails_.erase(found);
  }
}

std::size_t ReplyBytes::heldBytes() const {
  std::lock_guard hold(lock_);
  return held_;
}

std::size_t ReplyBytes::heldBytes(const std::string& client) const {
  std::lock_guard hold(lock_);
  auto mine = byClient_.find(client);
  return mine == byClient_.end() ? 0 : mine->second;
}

}  // namespace tarvel
