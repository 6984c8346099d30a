// Our declaration of the DeckLink API against where the driver looks for each method. The simulated
// driver is built from the same header, so a method in the wrong slot would work in every other
// test and call the wrong function on a real card; this test holds every method the bridge calls or
// implements, and the extent of each interface, to the slots DeckLinkAPISlots.hpp gives.
//
// Under the Itanium C++ ABI a pointer to a virtual member function holds 1 + the method's byte
// offset in the vtable (and a this-adjustment of 0 here), so each method's slot can be read off
// its member pointer. A virtual destructor takes two slots (complete and deleting) where it is
// declared; a probe class deriving from an interface shows where the interface's own entries end.

#include <gtest/gtest.h>

#include <cstddef>
#include <cstring>

#include "decklink/bridge/DeckLinkAPI.hpp"
#include "decklink/bridge/DeckLinkAPISlots.hpp"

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
#define AT(Type, method, slot) Expected{#Type "::" #method, slot, slotOf(&Type::method)},
  const Expected methods[] = {TARVEL_DL_CALLED_SLOTS(AT)};
#undef AT
  for (const Expected& m : methods) EXPECT_EQ(m.found, m.slot) << m.interface;

    // Entries include the destructor pair where the interface declares one.
#define EXTENT(Type, from, entries) Extent{#Type, from, entries, endOf<Type>()},
  const Extent extents[] = {TARVEL_DL_INTERFACE_EXTENTS(EXTENT)};
#undef EXTENT
  for (const Extent& e : extents) EXPECT_EQ(e.end, e.from + e.entries) << e.interface;
}

}  // namespace
}  // namespace tarvel::dl
