// The pictures that NDI inputs hold in memory, for all the inputs of one support together, bounded
// in bytes (NDILimits::queuedPictureBytes).
//
// Each input has a place here for its newest received picture, which waits there until the render
// queue collects it for upload (a newer one replaces it). A picture is taken from here before the
// receive loop fills it, and comes back when it is let go; pictures that came back are kept for
// reuse (two for each open place), so a steady source allocates nothing per frame. When a picture
// is asked for and the bytes held would pass the bound, the kept ones are freed first, then the
// oldest waiting picture of any input gives way (counted in gaveWay(), and logged the first time); a
// picture that still has no room is refused (counted in refused()): the receiving input drops that
// frame and tells why, and a renderer that stalls never lets pictures pile up.
//
// Thread rules: any thread. lock_ guards every member; it is never held while memory is allocated or
// freed, nor while anything outside is called. Pictures handed out are owned by their taker
// (the receive loop while it fills one or lets go of one no longer the newest, the render queue
// while it uploads one).
#pragma once

#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <vector>

namespace tarvel {

class NDIPictures : public std::enable_shared_from_this<NDIPictures> {
 public:
  // A received picture in memory: 4 bytes a pixel (B, G, R, A premultiplied), rows packed.
  struct Picture {
    std::unique_ptr<uint8_t[]> bytes;
    int64_t capacity = 0;  // bytes allocated
    int width = 0;
    int height = 0;
    bool opaque = false;  // every alpha byte is 255
  };
  // Hands the picture back to its store when let go (or frees it when the store is gone).
  struct GiveBack {
    std::weak_ptr<NDIPictures> store;
    void operator()(Picture* picture) const;
  };
  using PictureRef = std::unique_ptr<Picture, GiveBack>;

  static std::shared_ptr<NDIPictures> make(int64_t boundBytes);
  NDIPictures(const NDIPictures&) = delete;
  NDIPictures& operator=(const NDIPictures&) = delete;

  // An input's place for its waiting picture; close() frees what waits there.
  uint64_t open();
  void close(uint64_t place);

  // A picture of width × height (both above 0) to fill, or nothing when the bound leaves no room.
  PictureRef take(int width, int height);
  // Makes `picture` the newest of `place`; one that waited there is kept for reuse.
  void publish(uint64_t place, PictureRef picture);
  // The picture waiting in `place`, now the caller's; nothing when none waits.
  PictureRef collect(uint64_t place);

  int64_t boundBytes() const { return bound_; }
  int64_t bytesHeld();
  uint64_t gaveWay();  // waiting pictures dropped for room
  uint64_t refused();  // pictures asked for that found no room
  size_t kept();       // pictures kept for reuse

 private:
  using Owned = std::unique_ptr<Picture>;
  static constexpr size_t kKeptPerPlace = 2;

  explicit NDIPictures(int64_t boundBytes) : bound_(boundBytes) {}
  void giveBack(Owned picture);
  // Moves what is kept past two a place into `freed` (to be freed once the lock is released).
  void trimLocked(std::vector<Owned>& freed);

  const int64_t bound_;
  std::mutex lock_;
  int64_t held_ = 0;  // bytes of every picture made and not yet freed
  uint64_t nextPlace_ = 0;
  uint64_t serial_ = 0;  // orders waiting pictures, oldest first
  struct Waiting {
    Owned picture;
    uint64_t serial = 0;
  };
  std::map<uint64_t, Waiting> places_;
  std::deque<Owned> kept_;  // oldest first
  uint64_t gaveWay_ = 0;
  uint64_t refused_ = 0;
  bool toldBound_ = false;
};

}  // namespace tarvel
