// Who holds the trial places: one per peer, at most the limit, and a newcomer takes the place of
// the one on trial longest whatever that one has sent.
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

TEST(TrialPlacesTest, ANewcomerTakesThePlaceOfTheOneOnTrialLongest) {
  struct Step {
    std::string name;
    std::string peer;
    uintptr_t id;
    bool entered;
    std::optional<uintptr_t> evicted;
  };
  // Two places. What a holder has sent is not the places' business: a byte, a half head or
  // nothing, the one on trial longest gives way.
  TrialPlaces places(2);
  const std::vector<Step> steps = {
      {"a free place", "10.0.0.1", 1, true, std::nullopt},
      {"one per peer", "10.0.0.1", 9, false, std::nullopt},
      {"the last free place", "10.0.0.2", 2, true, std::nullopt},
      {"the first in gives way", "10.0.0.3", 3, true, 1},
      {"then the next", "10.0.0.4", 4, true, 2},
      {"its peer's place went with it", "10.0.0.1", 5, true, 3},
      {"a newcomer of a peer on trial is still refused", "10.0.0.4", 6, false, std::nullopt},
  };
  for (const Step& step : steps) {
    SCOPED_TRACE(step.name);
    const TrialPlaces::Entry entry = places.enter(step.peer, id(step.id));
    EXPECT_EQ(entry.entered, step.entered);
    EXPECT_EQ(entry.evicted, step.evicted ? std::optional(id(*step.evicted)) : std::nullopt);
    EXPECT_LE(places.size(), 2u);
  }
  // A place given away is not given back twice.
  places.leave(id(1));
  EXPECT_EQ(places.size(), 2u);
  places.leave(id(5));
  EXPECT_EQ(places.size(), 1u);
  EXPECT_TRUE(places.enter("10.0.0.1", id(7)).entered);
}

TEST(TrialPlacesTest, NoPlacesLetsNobodyIn) {
  TrialPlaces places(0);
  EXPECT_FALSE(places.enter("fd00::1", id(1)).entered);
  EXPECT_EQ(places.size(), 0u);
}

}  // namespace
}  // namespace tarvel
