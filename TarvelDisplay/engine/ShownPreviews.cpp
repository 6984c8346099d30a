#include "engine/ShownPreviews.hpp"

#include <utility>

namespace tarvel {

Bitmap ShownPreviews::put(const std::string& outputID, Bitmap picture) {
  auto fresh = std::make_shared<Bitmap>(std::move(picture));
  std::shared_ptr<Bitmap> oldest;
  bool unheld = false;
  {
    std::lock_guard hold(lock_);
    Kept& kept = pictures_[outputID];
    oldest = std::exchange(kept.before, std::exchange(kept.latest, std::move(fresh)));
    // Copies are made only under the lock, so a count of one here stays one: nobody reads it.
    unheld = oldest && oldest.use_count() == 1;
  }
  // One still held goes with its last holder.
  return unheld ? std::move(*oldest) : Bitmap{};
}

std::map<std::string, ShownPreviews::Picture> ShownPreviews::latest(const std::vector<std::string>& outputIDs) const {
  std::map<std::string, Picture> found;
  std::lock_guard hold(lock_);
  for (const std::string& id : outputIDs)
    if (auto kept = pictures_.find(id); kept != pictures_.end()) found.emplace(id, kept->second.latest);
  return found;
}

void ShownPreviews::keepOnly(const std::set<std::string>& outputIDs) {
  std::vector<Kept> gone;
  {
    std::lock_guard hold(lock_);
    for (auto it = pictures_.begin(); it != pictures_.end();) {
      if (outputIDs.count(it->first)) {
        ++it;
        continue;
      }
      gone.push_back(std::move(it->second));
      it = pictures_.erase(it);
    }
  }
  // Freed, when they are the last holders, after the lock is let go.
}

}  // namespace tarvel
