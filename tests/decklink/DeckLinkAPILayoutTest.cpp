// Our declaration of the DeckLink API against where the driver looks for each method. The simulated
// driver is built from the same header, so a method in the wrong slot would work in every other
// test and call the wrong function on a real card; this test pins the slot of every method the
// bridge calls or implements, and the number of entries each interface adds, as plain numbers.
//
// Under the Itanium C++ ABI a pointer to a virtual member function holds 1 + the method's byte
// offset in the vtable (and a this-adjustment of 0 here), so each method's slot can be read off
// its member pointer. A virtual destructor takes two slots (complete and deleting) where it is
// declared; a probe class deriving from an interface shows where the interface's own entries end.

#include <gtest/gtest.h>

#include <cstddef>
#include <cstring>

#include "decklink/bridge/DeckLinkAPI.hpp"

namespace tarvel::dl {
namespace {

template <class Member>
std::ptrdiff_t slotOf(Member member) {
  static_assert(sizeof(Member) == 2 * sizeof(std::ptrdiff_t), "an Itanium member function pointer");
  std::ptrdiff_t raw[2];
  std::memcpy(raw, &member, sizeof raw);
  EXPECT_EQ(raw[0] & 1, 1) << "not a virtual member";
  EXPECT_EQ(raw[1], 0) << "a this-adjustment: the interface isn't a primary base";
  return (raw[0] - 1) / std::ptrdiff_t(sizeof(void*));
}

// The first entry after everything `Interface` puts in its vtable.
template <class Interface>
struct After : Interface {
  virtual void probe() {}
};
template <class Interface>
std::ptrdiff_t endOf() {
  return slotOf(&After<Interface>::probe);
}

struct Expected {
  const char* interface;
  std::ptrdiff_t slot;  // counted from the start of the vtable
  std::ptrdiff_t found;
};

// The entries an interface adds to its vtable (its methods and any destructor pair), from the slot
// after its base's.
struct Extent {
  const char* interface;
  std::ptrdiff_t from, entries, end;
};

TEST(DeckLinkAPILayoutTest, EveryCalledMethodAndEveryInterfaceEndStandWhereTheDriverLooks) {
  // After IUnknown's three; IDeckLinkVideoFrame's twelve entries come before the derived frames'.
  constexpr std::ptrdiff_t kBase = 3;
  constexpr std::ptrdiff_t kFrameEnd = 12;
#define AT(Type, method, slot)                      \
  Expected {                                        \
#Type "::" #method, slot, slotOf(&Type::method) \
  }
  const Expected methods[] = {
      AT(IUnknown, QueryInterface, 0),
      AT(IUnknown, AddRef, 1),
      AT(IUnknown, Release, 2),
      AT(IDeckLinkIterator, Next, 3),
      AT(IDeckLinkAPIInformation, GetInt, 4),
      AT(IDeckLinkAPIInformation, GetString, 6),
      AT(IDeckLink, GetModelName, 3),
      AT(IDeckLink, GetDisplayName, 4),
      AT(IDeckLinkProfileAttributes, GetFlag, 3),
      AT(IDeckLinkProfileAttributes, GetInt, 4),
      AT(IDeckLinkProfileAttributes, GetString, 6),
      AT(IDeckLinkProfileIterator, Next, 3),
      AT(IDeckLinkProfile, IsActive, 4),
      AT(IDeckLinkProfileManager, GetProfiles, 3),
      AT(IDeckLinkStatus, GetInt, 4),
      AT(IDeckLinkDisplayMode, GetDisplayMode, 4),
      AT(IDeckLinkDisplayMode, GetWidth, 5),
      AT(IDeckLinkDisplayMode, GetHeight, 6),
      AT(IDeckLinkDisplayMode, GetFrameRate, 7),
      AT(IDeckLinkDisplayMode, GetFieldDominance, 8),
      AT(IDeckLinkVideoBuffer, GetBytes, 3),
      AT(IDeckLinkVideoBuffer, StartAccess, 4),
      AT(IDeckLinkVideoBuffer, EndAccess, 5),
      AT(IDeckLinkVideoFrame, GetWidth, 3),
      AT(IDeckLinkVideoFrame, GetHeight, 4),
      AT(IDeckLinkVideoFrame, GetRowBytes, 5),
      AT(IDeckLinkVideoFrame, GetPixelFormat, 6),
      AT(IDeckLinkVideoFrame, GetFlags, 7),
      AT(IDeckLinkOutput, DoesSupportVideoMode, 3),
      AT(IDeckLinkOutput, EnableVideoOutput, 7),
      AT(IDeckLinkOutput, DisableVideoOutput, 8),
      AT(IDeckLinkOutput, CreateVideoFrame, 9),
      AT(IDeckLinkOutput, RowBytesForPixelFormat, 11),
      AT(IDeckLinkOutput, ScheduleVideoFrame, 14),
      AT(IDeckLinkOutput, SetScheduledFrameCompletionCallback, 15),
      AT(IDeckLinkOutput, StartScheduledPlayback, 26),
      AT(IDeckLinkOutput, StopScheduledPlayback, 27),
      AT(IDeckLinkOutput, GetScheduledStreamTime, 29),
      AT(IDeckLinkInput, DoesSupportVideoMode, 3),
      AT(IDeckLinkInput, EnableVideoInput, 7),
      AT(IDeckLinkInput, DisableVideoInput, 9),
      AT(IDeckLinkInput, StartStreams, 14),
      AT(IDeckLinkInput, StopStreams, 15),
      AT(IDeckLinkInput, PauseStreams, 16),
      AT(IDeckLinkInput, FlushStreams, 17),
      AT(IDeckLinkInput, SetCallback, 18),
      // The two the bridge implements: the driver calls into our vtables.
      AT(IDeckLinkVideoOutputCallback, ScheduledFrameCompleted, 3),
      AT(IDeckLinkVideoOutputCallback, ScheduledPlaybackHasStopped, 4),
      AT(IDeckLinkInputCallback, VideoInputFormatChanged, 3),
      AT(IDeckLinkInputCallback, VideoInputFrameArrived, 4),
  };
#undef AT
  for (const Expected& m : methods) EXPECT_EQ(m.found, m.slot) << m.interface;

    // Entries include the destructor pair where the driver's interface declares one; IUnknown, the
    // iterator and the two derived frames (whose destructor overrides the frame's) have none of
    // their own.
#define EXTENT(Type, from, entries)       \
  Extent {                                \
#Type, from, entries, endOf < Type>() \
  }
  const Extent extents[] = {
      EXTENT(IUnknown, 0, 3),
      EXTENT(IDeckLinkIterator, kBase, 1),
      EXTENT(IDeckLinkAPIInformation, kBase, 6),
      EXTENT(IDeckLink, kBase, 4),
      EXTENT(IDeckLinkProfileAttributes, kBase, 6),
      EXTENT(IDeckLinkProfileIterator, kBase, 3),
      EXTENT(IDeckLinkProfile, kBase, 6),
      EXTENT(IDeckLinkProfileManager, kBase, 5),
      EXTENT(IDeckLinkStatus, kBase, 7),
      EXTENT(IDeckLinkDisplayMode, kBase, 9),
      EXTENT(IDeckLinkVideoBuffer, kBase, 5),
      EXTENT(IDeckLinkVideoFrame, kBase, 9),
      EXTENT(IDeckLinkMutableVideoFrame, kFrameEnd, 6),
      EXTENT(IDeckLinkVideoInputFrame, kFrameEnd, 2),
      EXTENT(IDeckLinkOutput, kBase, 32),
      EXTENT(IDeckLinkInput, kBase, 19),
      EXTENT(IDeckLinkVideoOutputCallback, kBase, 4),
      EXTENT(IDeckLinkInputCallback, kBase, 4),
  };
#undef EXTENT
  for (const Extent& e : extents) EXPECT_EQ(e.end, e.from + e.entries) << e.interface;
}

}  // namespace
}  // namespace tarvel::dl
