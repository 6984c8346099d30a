// The store of received NDI pictures: bounded in bytes for all inputs together, the oldest waiting
// picture giving way first, a picture in the render queue's hands never; reuse without new memory.
#include <gtest/gtest.h>

#include "fixtures/LogCapture.hpp"
#include "ndi/NDIPictures.hpp"

namespace tarvel {
namespace {

constexpr int64_t kPicture = 8 * 8 * 4;  // the bytes of one 8×8 picture

// Takes an 8×8 picture marked with `mark` and makes it the newest of `place`.
bool arrive(NDIPictures& store, uint64_t place, uint8_t mark) {
  NDIPictures::PictureRef picture = store.take(8, 8);
  if (!picture) return false;
  picture->bytes[0] = mark;
  store.publish(place, std::move(picture));
  return true;
}

uint8_t markOf(const NDIPictures::PictureRef& picture) {
  return picture ? picture->bytes[0] : 0;
}

TEST(NDIPicturesTest, TheOldestWaitingPictureGivesWayAndOnesBeingDrawnNever) {
  auto store = NDIPictures::make(3 * kPicture);
  const uint64_t a = store->open(), b = store->open(), c = store->open();
  ASSERT_TRUE(arrive(*store, a, 1));
  ASSERT_TRUE(arrive(*store, b, 2));
  ASSERT_TRUE(arrive(*store, c, 3));
  EXPECT_EQ(store->bytesHeld(), 3 * kPicture);
  EXPECT_EQ(store->gaveWay(), 0u);

  // A renderer that stalls: the next picture takes the room of the oldest waiting one (a's).
  ASSERT_TRUE(arrive(*store, b, 4));
  EXPECT_EQ(store->gaveWay(), 1u);
  EXPECT_EQ(store->bytesHeld(), 3 * kPicture);
  EXPECT_EQ(store->collect(a), nullptr);

  // What the render queue holds is never taken from it. a's next picture reuses b's replaced one;
  // the one after takes the room of c's, now the oldest waiting.
  NDIPictures::PictureRef drawing = store->collect(b);
  EXPECT_EQ(markOf(drawing), 4);
  ASSERT_TRUE(arrive(*store, a, 5));
  EXPECT_EQ(store->gaveWay(), 1u);
  ASSERT_TRUE(arrive(*store, a, 6));
  EXPECT_EQ(store->gaveWay(), 2u);
  EXPECT_EQ(store->collect(c), nullptr);
  EXPECT_EQ(markOf(drawing), 4);

  // With a's picture waiting and its last one kept, a picture that all of that couldn't make room
  // for is refused without anything giving way.
  EXPECT_EQ(store->take(16, 16), nullptr);
  EXPECT_EQ(store->refused(), 1u);
  EXPECT_EQ(store->gaveWay(), 2u);
  EXPECT_EQ(markOf(store->collect(a)), 6);
  EXPECT_LE(store->bytesHeld(), store->boundBytes());
}

// The store logs its bound once, when a waiting picture first gives way; a picture refused while
// nothing gave way is its input's to tell, with its source.
TEST(NDIPicturesTest, TheBoundIsLoggedOnceWhenAWaitingPictureGivesWay) {
  fixtures::LogCapture log;
  auto store = NDIPictures::make(2 * kPicture);
  const uint64_t a = store->open(), b = store->open();
  ASSERT_TRUE(arrive(*store, a, 1));
  NDIPictures::PictureRef drawing = store->collect(a);
  ASSERT_TRUE(arrive(*store, b, 2));
  EXPECT_EQ(store->take(16, 16), nullptr);
  EXPECT_EQ(store->refused(), 1u);
  EXPECT_EQ(store->gaveWay(), 0u);
  EXPECT_TRUE(log.lines().empty());

  ASSERT_TRUE(arrive(*store, a, 3));  // b's picture gives way
  ASSERT_TRUE(arrive(*store, b, 4));  // and a's
  EXPECT_EQ(store->gaveWay(), 2u);
  const std::vector<fixtures::LogCapture::Line> lines = log.lines();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_TRUE(lines[0].message.ends_with("; the oldest picture not yet drawn gives way")) << lines[0].message;
}

TEST(NDIPicturesTest, PicturesComeBackForReuseAndClosingFreesWhatWaits) {
  auto store = NDIPictures::make(64 * kPicture);
  const uint64_t place = store->open();
  for (uint8_t frame = 1; frame <= 20; ++frame) {
    ASSERT_TRUE(arrive(*store, place, frame));
    if (frame % 2 == 0) {
      EXPECT_EQ(markOf(store->collect(place)), frame);  // drawn, then let go
    }
  }
  // A steady source cycles through a few pictures: one waiting, at most two kept.
  EXPECT_LE(store->bytesHeld(), 3 * kPicture);
  EXPECT_LE(store->kept(), 2u);

  // A picture handed out when its place closes comes back and is freed with the rest.
  NDIPictures::PictureRef filling = store->take(8, 8);
  ASSERT_TRUE(filling);
  store->close(place);
  store->publish(place, std::move(filling));
  EXPECT_EQ(store->bytesHeld(), 0);
  EXPECT_EQ(store->kept(), 0u);
}

}  // namespace
}  // namespace tarvel
