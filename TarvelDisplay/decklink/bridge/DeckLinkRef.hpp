// DLRef<T>: the owner of one reference to a DeckLink object, so that no path through the bridge
// forgets a Release. put() hands out the out-parameter slot of a driver call (releasing what was
// held), tryQuery<U>() asks for another interface and is empty when the object has none, and
// detach() gives the reference away (to a handle cell the caller releases later). There is no
// implicit conversion from or to a raw pointer: adopting one is spelled DLRef<T>::adopt.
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
  [[nodiscard]] T* detach() { return std::exchange(object_, nullptr); }

  template <class U>
  DLRef<U> tryQuery() const {
    DLRef<U> other;
    if (!object_) return other;
    void* found = nullptr;
    if (object_->QueryInterface(iidOf<U>(), &found) == kOk && found) return DLRef<U>::adopt(static_cast<U*>(found));
    return other;
  }

 private:
  T* object_ = nullptr;
};

}  // namespace tarvel::dl
