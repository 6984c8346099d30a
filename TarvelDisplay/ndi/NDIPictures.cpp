/*
 * Every picture's bytes are counted in held_ from the moment take() reserves them until the
 * picture is queued for freeing, whether it is being filled, waiting in a place, being uploaded or
 * kept. A picture goes from take() to publish(), then to collect(), and its GiveBack deleter
 * returns it to kept_ for the next take(). Methods that drop pictures move them into a local
 * `freed` list under lock_, so the memory itself is released after the lock.
 */
#include "ndi/NDIPictures.hpp"

#include <new>
#include <string>

#include "runtime/Log.hpp"

namespace tarvel {

void NDIPictures::GiveBack::operator()(Picture* picture) const {
  Owned owned(picture);
  if (auto owner = store.lock()) owner->giveBack(std::move(owned));
}

// weak_from_this() in take() and collect() needs a shared_ptr owner, so this is the way to make a
// store. The constructor is private, which rules out std::make_shared.
std::shared_ptr<NDIPictures> NDIPictures::make(int64_t boundBytes) {
  return std::shared_ptr<NDIPictures>(new NDIPictures(boundBytes));
}

uint64_t NDIPictures::open() {
  std::lock_guard hold(lock_);
  // Numbers start at 1 and are not reused after close(), so a late publish() for a closed place
  // can't land in another input's place.
  const uint64_t place = ++nextPlace_;
  places_[place];
  return place;
}

void NDIPictures::close(uint64_t place) {
  std::vector<Owned> freed;
  std::lock_guard hold(lock_);
  if (auto it = places_.find(place); it != places_.end()) {
    if (it->second.picture) {
      held_ -= it->second.picture->capacity;
      freed.push_back(std::move(it->second.picture));
    }
    places_.erase(it);
  }
  // The place is erased first because the limit follows the number of places: closing the last one
  // makes it 0 and empties kept_.
  trimLocked(freed);
  // `freed` goes after the lock (declared before the hold, so destroyed after it).
}

NDIPictures::PictureRef NDIPictures::take(int width, int height) {
  // Widened before multiplying: 32768 × 32768 × 4 is 4,294,967,296, which doesn't fit in 32 bits.
  const int64_t bytes = int64_t(width) * int64_t(height) * 4;
  std::vector<Owned> freed;  // freed after the lock is released
  Owned picture;
  bool reserved = false;
  bool tellBound = false;
  {
    std::lock_guard hold(lock_);
    for (auto it = kept_.begin(); it != kept_.end(); ++it) {
      // Only an exact size match is reused. Its bytes are already in held_, so the count doesn't
      // change.
      if ((*it)->capacity == bytes) {
        picture = std::move(*it);
        kept_.erase(it);
        break;
      }
    }
    // Only what is kept or waiting can make room; when even all of it wouldn't, nothing gives way.
    int64_t yielding = 0;
    if (!picture) {
      for (const Owned& kept : kept_) yielding += kept->capacity;
      for (const auto& [place, waiting] : places_)
        if (waiting.picture) yielding += waiting.picture->capacity;
    }
    // With a bound of 20,000,000 and two 1920 × 1080 pictures handed out (16,588,800 bytes), a
    // third needs 24,883,200; nothing can yield, so it is refused.
    if (!picture && held_ - yielding + bytes <= bound_) {
      // Room comes first from what is kept for reuse, then from the oldest picture still waiting.
      while (held_ + bytes > bound_) {
        if (!kept_.empty()) {
          held_ -= kept_.front()->capacity;
          freed.push_back(std::move(kept_.front()));
          kept_.pop_front();
          continue;
        }
        Waiting* oldest = nullptr;
        for (auto& [place, waiting] : places_)
          if (waiting.picture && (!oldest || waiting.serial < oldest->serial)) oldest = &waiting;
        if (!oldest) break;
        held_ -= oldest->picture->capacity;
        freed.push_back(std::move(oldest->picture));
        ++gaveWay_;
      }
    }
    if (!picture) {
      // Reserving under the lock stops two concurrent calls from both counting on the same room.
      reserved = held_ + bytes <= bound_;
      if (reserved)
        held_ += bytes;  // allocated below, outside the lock
      else
        ++refused_;
      // A refused picture is told by its input, once per source; what gave way only here.
      if (gaveWay_ > 0 && !toldBound_) tellBound = toldBound_ = true;
    }
  }
  // Releases what gave way before the new picture is allocated, so both don't occupy memory at
  // once.
  freed.clear();
  if (tellBound) {
    Logger::output().notice("The pictures NDI® inputs hold reached their memory bound of " +
                            std::to_string(bound_ >> 20) + " MiB; the oldest picture not yet drawn gives way");
  }
  if (!picture && reserved) {
    try {
      picture = std::make_unique<Picture>();
      // The bytes start uninitialised, so the taker must write all of them.
      picture->bytes = std::make_unique_for_overwrite<uint8_t[]>(size_t(bytes));
      picture->capacity = bytes;
    } catch (const std::bad_alloc&) {
      picture.reset();
      std::lock_guard hold(lock_);
      held_ -= bytes;
      ++refused_;
    }
  }
  if (!picture) return PictureRef(nullptr, GiveBack{weak_from_this()});
  // Set again on reuse too: 1920 × 1080 and 1080 × 1920 have the same capacity, and `opaque` may
  // be left from the last frame.
  picture->width = width;
  picture->height = height;
  picture->opaque = false;
  return PictureRef(picture.release(), GiveBack{weak_from_this()});
}

void NDIPictures::publish(uint64_t place, PictureRef picture) {
  if (!picture) return;
  Owned owned(picture.release());
  std::vector<Owned> freed;
  std::lock_guard hold(lock_);
  auto it = places_.find(place);
  if (it == places_.end()) {
    // The input closed meanwhile: nothing will collect it.
    held_ -= owned->capacity;
    freed.push_back(std::move(owned));
    return;
  }
  if (it->second.picture) kept_.push_back(std::move(it->second.picture));
  it->second.picture = std::move(owned);
  it->second.serial = ++serial_;
  trimLocked(freed);
}

NDIPictures::PictureRef NDIPictures::collect(uint64_t place) {
  std::lock_guard hold(lock_);
  auto it = places_.find(place);
  Owned picture = it == places_.end() ? nullptr : std::move(it->second.picture);
  // The picture stays counted in held_; a second collect() before the next publish() gives
  // nothing.
  return PictureRef(picture.release(), GiveBack{weak_from_this()});
}

void NDIPictures::giveBack(Owned picture) {
  std::vector<Owned> freed;
  std::lock_guard hold(lock_);
  kept_.push_back(std::move(picture));
  trimLocked(freed);
}

// Call with lock_ held, and with a `freed` that outlives the hold.
void NDIPictures::trimLocked(std::vector<Owned>& freed) {
  while (kept_.size() > kKeptPerPlace * places_.size()) {
    held_ -= kept_.front()->capacity;
    freed.push_back(std::move(kept_.front()));
    kept_.pop_front();
  }
}

int64_t NDIPictures::bytesHeld() {
  std::lock_guard hold(lock_);
  return held_;
}

uint64_t NDIPictures::gaveWay() {
  std::lock_guard hold(lock_);
  return gaveWay_;
}

uint64_t NDIPictures::refused() {
  std::lock_guard hold(lock_);
  return refused_;
}

size_t NDIPictures::kept() {
  std::lock_guard hold(lock_);
  return kept_.size();
}

}  // namespace tarvel
