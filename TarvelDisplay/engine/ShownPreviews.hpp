// Each output's latest preview at the size a window draws it, left by the render queue where a
// window's thread takes it without waiting for a frame: the render queue puts a new picture in as
// it records the frame's previews, and the window copies out pointers. A picture handed out is
// never written again (it is shared, not copied). Its memory goes back to the render queue, for a
// later read of that output, once nothing else holds it: a window keeps the picture it shows until
// it takes the next one, so the picture before the latest is kept here to be looked at again then.
//
// Thread rules: any thread. `lock_` is a leaf lock held only while pointers are swapped or copied,
// never while a picture is read, made or freed.
#pragma once

#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "render/Bitmap.hpp"

namespace tarvel {

class ShownPreviews {
 public:
  using Picture = std::shared_ptr<const Bitmap>;

  // Render queue: `picture` becomes the output's latest. Answers memory to read that output's next
  // picture into: the one before the picture it replaced, when nothing else holds that, else none.
  Bitmap put(const std::string& outputID, Bitmap picture);
  // The latest picture of each of `outputIDs` that has one.
  std::map<std::string, Picture> latest(const std::vector<std::string>& outputIDs) const;
  // Forgets the outputs not in `outputIDs` (all of them with an empty set).
  void keepOnly(const std::set<std::string>& outputIDs);

 private:
  struct Kept {
    std::shared_ptr<Bitmap> latest;
    std::shared_ptr<Bitmap> before;  // the one `latest` replaced, which a window may still show
  };
  mutable std::mutex lock_;
  std::map<std::string, Kept> pictures_;  // lock_
};

}  // namespace tarvel
