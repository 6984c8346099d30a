// The steps an SDI output and an SDI input take alike when they start on their own queue: resolve
// the layout's device reference through the registry (an input's skips the devices the layout's
// outputs use) and open the device it names. What went wrong comes back as a sentence for people,
// with whether the sink counts as missing and whether a later try may do better.
//
// Thread rules: runs on the sink's queue with the sink's `io` held and its `lock` released; calls
// the registry and the driver only.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "decklink/DeckLinkRegistry.hpp"

namespace tarvel {

template <class Opened>
struct DeckLinkOpening {
  std::unique_ptr<Opened> opened;  // set when the device opened
  DeckLinkDevice device;
  int64_t port = 0;
  // Without `opened`:
  std::string why;
  bool missing = false;  // no driver, or no such device: not a failure of a device that is there
  bool retry = false;    // the device may come or free up: try again later

  std::string sdi() const { return "SDI " + std::to_string(port); }
};

// `open` is the driver's openPlayback or openCapture; `cantOpen` ends the sentence told when it
// gives nothing, after "SDI <port> (<device>) ".
template <class Opened>
DeckLinkOpening<Opened> openDeckLink(DeckLinkRegistry& registry, const ScreenDevice& reference, bool input,
                                     std::unique_ptr<Opened> (DeckLinkDriver::*open)(const DeckLinkDevice&),
                                     const std::string& cantOpen) {
  DeckLinkOpening<Opened> opening;
  DeckLinkRegistry::Resolved resolved = registry.resolve(reference, input);
  if (!resolved.driver) {
    opening.why = resolved.noDriver;
    opening.missing = true;
    return opening;
  }
  const DeckLinkLookup& found = resolved.lookup;
  if (found.kind != DeckLinkLookup::Kind::found || !found.device) {
    opening.why = found.text;
    opening.missing = true;
    opening.retry = true;
    return opening;
  }
  opening.device = *found.device;
  opening.port = found.port;
  opening.opened = ((*resolved.driver).*open)(opening.device);
  if (!opening.opened) {
    opening.why = opening.sdi() + " (" + opening.device.displayName + ") " + cantOpen;
    opening.retry = true;
  }
  return opening;
}

}  // namespace tarvel
