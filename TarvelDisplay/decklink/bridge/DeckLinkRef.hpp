// DLRef<T>: the owner of one reference to a DeckLink object, so that no path through the bridge
// forgets a Release. put() hands out the out-parameter slot of a driver call (releasing what was
// held), and tryQuery<U>() asks for another interface and is empty when the object has none
// (queryRef<U>(object) does the same for an object the caller holds by a plain pointer). There is
// no implicit conversion from or to a raw pointer: adopting one is spelled DLRef<T>::adopt.
//
// Thread rules: like a plain pointer; the object's own count is atomic in the driver.
#pragma once

#include <utility>

#include "decklink/bridge/DeckLinkAPI.hpp"

namespace tarvel::dl {

template <class T>
class DLRef {
 public:
  DLRef() = default;
  DLRef(const DLRef&) = delete;
  DLRef& operator=(const DLRef&) = delete;
  DLRef(DLRef&& other) noexcept : object_(std::exchange(other.object_, nullptr)) {}
  DLRef& operator=(DLRef&& other) noexcept {
    if (this != &other) {
      reset();
      object_ = std::exchange(other.object_, nullptr);
    }
    return *this;
  }
  ~DLRef() { reset(); }

  // Takes over a reference the caller already owns (a factory's result).
  static DLRef adopt(T* object) {
    DLRef ref;
    ref.object_ = object;
    return ref;
  }

  T* get() const { return object_; }
  T* operator->() const { return object_; }
  explicit operator bool() const { return object_ != nullptr; }

  void reset() {
    if (object_) std::exchange(object_, nullptr)->Release();
  }
  T** put() {
    reset();
    return &object_;
  }
  template <class U>
  DLRef<U> tryQuery() const;

 private:
  T* object_ = nullptr;
};

// A new reference to `object`'s interface U; empty when the object is null or has no U.
template <class U, class T>
DLRef<U> queryRef(T* object) {
  void* found = nullptr;
  if (object && object->QueryInterface(iidOf<U>(), &found) == kOk && found)
    return DLRef<U>::adopt(static_cast<U*>(found));
  return {};
}

template <class T>
template <class U>
DLRef<U> DLRef<T>::tryQuery() const {
  return queryRef<U>(object_);
}

}  // namespace tarvel::dl
