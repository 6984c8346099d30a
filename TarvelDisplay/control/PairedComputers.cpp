/*
 * Keeps the first address given for each client until that client is forgotten.
 */
#include "control/PairedComputers.hpp"

namespace tarvel {

std::string PairedComputers::of(const std::string& client, const std::string& address) {
  std::lock_guard hold(lock_);
  // Copied out before the lock is released, so a concurrent forget() can't invalidate it.
  return byClient_.try_emplace(client, address).first->second;
}

void PairedComputers::forget(const std::string& client) {
  std::lock_guard hold(lock_);
  byClient_.erase(client);
}

}  // namespace tarvel
