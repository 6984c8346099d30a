// Who holds the trial places: one per peer, at most the limit, and a silent holder gives way to a
// newcomer while one that has sent bytes keeps its place.
#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "control/TrialPlaces.hpp"

namespace tarvel {
namespace {

TrialPlaces::Id id(uintptr_t n) {
  return reinterpret_cast<TrialPlaces::Id>(n);
}

TEST(TrialPlacesTest, ASilentHolderGivesWayAndAHeardOneKeepsItsPlace) {
  struct Step {
    std::string name;
    std::string peer;
    uintptr_t id;
    bool heard;
    bool entered;
    std::optional<uintptr_t> evicted;
  };
  // Two places. 1 is heard once it is in; 2 stays silent.
  TrialPlaces places(2);
  const std::vector<Step> steps = {
      {"a free place", "10.0.0.1", 1, false, true, std::nullopt},
      {"one per peer", "10.0.0.1", 9, true, false, std::nullopt},
      {"the last free place", "10.0.0.2", 2, false, true, std::nullopt},
      {"a newcomer with its head there takes the silent one's", "10.0.0.3", 3, true, true, 2},
      {"a silent newcomer finds nobody silent to take from", "10.0.0.4", 4, false, false, std::nullopt},
  };
  for (const Step& step : steps) {
    SCOPED_TRACE(step.name);
    const TrialPlaces::Entry entry = places.enter(step.peer, id(step.id), step.heard);
    EXPECT_EQ(entry.entered, step.entered);
    EXPECT_EQ(entry.evicted, step.evicted ? std::optional(id(*step.evicted)) : std::nullopt);
    if (step.id == 1) places.heard(id(1));
  }
  EXPECT_EQ(places.size(), 2u);
  // A place given away is not given back twice, and its peer may try again.
  places.leave(id(2));
  EXPECT_EQ(places.size(), 2u);
  places.leave(id(3));
  EXPECT_TRUE(places.enter("10.0.0.2", id(5), false).entered);
}

TEST(TrialPlacesTest, OfTheSilentTheOneOnTrialLongestGivesWay) {
  TrialPlaces places(3);
  for (uintptr_t i = 1; i <= 3; ++i) ASSERT_TRUE(places.enter("fd00::" + std::to_string(i), id(i), false).entered);
  places.heard(id(1));
  EXPECT_EQ(places.enter("fd00::10", id(10), false).evicted, id(2));
  EXPECT_EQ(places.enter("fd00::11", id(11), false).evicted, id(3));
  EXPECT_EQ(places.enter("fd00::12", id(12), false).evicted, id(10));
}

}  // namespace
}  // namespace tarvel
