// Who holds the trial places: one per peer, at most the limit, and a place held until it is given
// back, whoever comes after.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "control/TrialPlaces.hpp"

namespace tarvel {
namespace {

// The tests only compare ids, so a plain number stands in for one. It is never dereferenced here.
TrialPlaces::Id id(uintptr_t n) {
  return reinterpret_cast<TrialPlaces::Id>(n);
}

TEST(TrialPlacesTest, APlaceIsHeldUntilGivenBackWhoeverComesAfter) {
  struct Step {
    std::string name;
    std::string peer;
    uintptr_t id;
    bool entered;
    // 0 means nobody leaves, so no step may use 0 as a real id.
    uintptr_t leaves = 0;  // given back before the step
  };
  // Two places.
  TrialPlaces places(2);
  // All steps share one object, so their order matters. Ids 1 and 2 fill both places; 1 leaves and
  // 5 enters, so 6 is refused; 2 leaves and 7 enters. The last step gives back 2 again, which
  // frees nothing, so 8 stays out.
  const std::vector<Step> steps = {
      {"a free place", "10.0.0.1", 1, true},
      {"one per peer", "10.0.0.1", 9, false},
      {"the last free place", "10.0.0.2", 2, true},
      {"a newcomer never takes the place of one on trial", "10.0.0.3", 3, false},
      {"nor does a burst of them", "10.0.0.4", 4, false},
      {"a place given back is free again", "10.0.0.3", 5, true, 1},
      {"and its peer may come again", "10.0.0.1", 6, false},
      {"once a place is free", "10.0.0.1", 7, true, 2},
      {"a place given away twice is given back once", "10.0.0.5", 8, false, 2},
  };
  for (const Step& step : steps) {
    SCOPED_TRACE(step.name);
    if (step.leaves) places.leave(id(step.leaves));
    EXPECT_EQ(places.enter(step.peer, id(step.id)), step.entered);
    EXPECT_LE(places.size(), 2u);
  }
}

TEST(TrialPlacesTest, APeerHoldsUpToItsBound) {
  // Three places, at most two per peer: id 3 is refused while a place is still free, and id 4 of
  // another peer takes it.
  TrialPlaces places(3, 2);
  EXPECT_TRUE(places.enter("fd00::/64", id(1)));
  EXPECT_TRUE(places.enter("fd00::/64", id(2)));
  EXPECT_FALSE(places.enter("fd00::/64", id(3)));
  EXPECT_TRUE(places.enter("10.0.0.1", id(4)));
  places.leave(id(1));
  EXPECT_TRUE(places.enter("fd00::/64", id(5)));
  EXPECT_EQ(places.size(), 3u);
}

TEST(TrialPlacesTest, NoPlacesLetsNobodyIn) {
  TrialPlaces places(0);
  EXPECT_FALSE(places.enter("fd00::1", id(1)));
  EXPECT_EQ(places.size(), 0u);
}

}  // namespace
}  // namespace tarvel
