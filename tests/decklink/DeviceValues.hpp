// DeckLink device values for the tests that need no driver.
#pragma once

#include <optional>
#include <string>

#include "decklink/DeckLinkDevice.hpp"

namespace tarvel::testing {

inline DeckLinkDevice deviceValue(std::string model, std::string name, int64_t index, int64_t count,
                                  std::optional<DeckLinkDuplex> duplex, bool plays, bool captures,
                                  std::optional<int64_t> group = std::nullopt,
                                  std::optional<int64_t> persistentID = std::nullopt) {
  DeckLinkDevice d;
  d.modelName = std::move(model);
  d.displayName = std::move(name);
  d.subDeviceIndex = index;
  d.subDeviceCount = count;
  d.duplex = duplex;
  d.canPlay = plays;
  d.canCapture = captures;
  d.groupID = group;
  d.persistentID = persistentID;
  return d;
}

// Sub-device `index` of a Duo 2 in "two sub-devices, full duplex": the first two full duplex, the
// last two off.
inline DeckLinkDevice duoFull(int64_t index, int64_t group = 0xC0FFEE) {
  bool active = index < 2;
  auto d = deviceValue("DeckLink Duo 2", "DeckLink Duo 2 (" + std::to_string(index + 1) + ")", index, 4,
                       active ? DeckLinkDuplex::full : DeckLinkDuplex::inactive, active, active, group,
                       active ? std::optional<int64_t>(0x1A2B + index) : std::nullopt);
  d.profileID = 0x32646664;  // '2dfd'
  d.profiles = {{0x32646664, true}, {0x34646864, false}};
  return d;
}

}  // namespace tarvel::testing
