// Holds our DeckLink declarations to the slot numbers in DeckLinkAPISlots.hpp. The bridge and the
// simulated driver share DeckLinkAPI.hpp, so a method declared one place too early or too late
// passes every loopback test and still calls the wrong entry of a real card's object: only a check
// of the compiled tables themselves catches it.
//
// How a slot is read: with GCC and Clang on Linux, a member pointer to a virtual function is two
// words, the first being one more than the entry's byte offset in the table and the second the
// adjustment of `this` (zero for a single chain of bases). An interface's end is the slot the first
// function of a class derived from it gets.

#include <gtest/gtest.h>

#include <cstddef>
#include <cstring>

#include "decklink/bridge/DeckLinkAPI.hpp"
#include "decklink/bridge/DeckLinkAPISlots.hpp"

namespace tarvel::dl {
namespace {

constexpr std::ptrdiff_t kWord = std::ptrdiff_t(sizeof(void*));

template <class MemberPointer>
std::ptrdiff_t tableIndex(MemberPointer pointer) {
  static_assert(sizeof(MemberPointer) == 2 * sizeof(std::ptrdiff_t), "two words: entry and adjustment");
  std::ptrdiff_t words[2];
  std::memcpy(words, &pointer, sizeof words);
  EXPECT_EQ(words[0] % 2, 1) << "the pointer names a function that isn't virtual";
  EXPECT_EQ(words[1], 0) << "the object is reached through a base that isn't its first";
  return (words[0] - 1) / kWord;
}

template <class Base>
struct FirstAfter : Base {
  virtual void marker() {}
};

template <class Base>
std::ptrdiff_t firstIndexAfter() {
  return tableIndex(&FirstAfter<Base>::marker);
}

TEST(DeckLinkSlotsLayoutTest, EveryCalledMethodAndEveryInterfaceEndStandWhereTheDriverLooks) {
  struct Place {
    const char* what;
    std::ptrdiff_t wanted, compiled;
  };

#define TARVEL_CHECK_SLOT(Type, method, slot) Place{#Type "::" #method, slot, tableIndex(&Type::method)},
  const Place methods[] = {TARVEL_DL_CALLED_SLOTS(TARVEL_CHECK_SLOT)};
#undef TARVEL_CHECK_SLOT
  for (const Place& place : methods) EXPECT_EQ(place.compiled, place.wanted) << place.what;

    // An interface's own entries (its destructor pair included, where it has one) end where the
    // slots file says: first entry plus how many it adds.
#define TARVEL_CHECK_END(Type, first, count) Place{#Type, (first) + (count), firstIndexAfter<Type>()},
  const Place ends[] = {TARVEL_DL_INTERFACE_EXTENTS(TARVEL_CHECK_END)};
#undef TARVEL_CHECK_END
  for (const Place& place : ends) EXPECT_EQ(place.compiled, place.wanted) << place.what << " ends elsewhere";
}

}  // namespace
}  // namespace tarvel::dl
