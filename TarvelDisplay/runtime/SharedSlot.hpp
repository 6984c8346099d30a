// One shared pointer that many threads read and replace: a reader takes a copy of the pointer,
// a writer puts a new one in, and neither ever sees a half-made value.
//
// Thread rules: load() and store() are safe from any thread. The lock is held only while a pointer
// is copied or swapped, never while what it points to is made, read or freed (the replaced value is
// released after the lock is let go), so a caller waits at most for another's pointer copy.
//
// Not std::atomic<std::shared_ptr>: GCC 12's library guards that with a spin lock in the low bit of
// the control block's pointer, which ThreadSanitizer does not understand, so every pair of uses on
// two threads reads to it as a data race and hides the races that are real.
#pragma once

#include <memory>
#include <mutex>
#include <utility>

namespace tarvel {

template <class T>
class SharedSlot {
 public:
  std::shared_ptr<T> load() const {
    std::lock_guard<std::mutex> l(lock_);
    return value_;
  }
  void store(std::shared_ptr<T> value) {
    {
      std::lock_guard<std::mutex> l(lock_);
      value_.swap(value);
    }
    // `value` now holds the replaced pointer; it may be the last owner, so it goes out here.
  }

 private:
  mutable std::mutex lock_;
  std::shared_ptr<T> value_;
};

}  // namespace tarvel
