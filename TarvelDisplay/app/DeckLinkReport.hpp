// The --decklink report: whether this build has DeckLink, which SDK and interfaces it asks for,
// whether the driver library is there and loads, and each DeckLink device with its connectors,
// profiles, the modes it sends, whether it takes a signal in, and its keying. It only reads:
// nothing is turned on.
//
// Thread rules: runs once on the main thread; its DeckLinkSupport is its own and is released
// before the status is given.
#pragma once

#include <iosfwd>
#include <memory>

namespace tarvel {

class DeckLinkSupport;

// Writes the report to `out`; 0 when the driver loads (with or without devices), else 1.
int deckLinkReport(std::ostream& out);
// The same over a given support (tests).
int deckLinkReport(std::ostream& out, std::shared_ptr<DeckLinkSupport> support);

}  // namespace tarvel
