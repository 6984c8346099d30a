// The engine's one place where texts that senders give are bounded as they come in: names are cut
// for showing, ids are checked, never cut (see EngineLimits). The engine calls these where it takes
// a layout, a claim or a stage message, so whatever reads them later (health, the status window,
// state files, events) gets bounded text.
//
// Thread rules: pure functions; safe from any thread.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "model/ScreenLayout.hpp"

namespace tarvel {

// `text` as a name is kept and shown: within EngineLimits' name bounds, "…" marking a cut.
std::string boundedName(std::string_view text);

// The sentence for an id past EngineLimits::kIdBytes (`what` names it: "output id"), or nothing.
std::optional<std::string> idRefusal(std::string_view what, std::string_view id);

// The sentence for the first id of the layout (of a canvas, area, output, slice's canvas or input)
// past the bound, or nothing.
std::optional<std::string> layoutRefusal(const ScreenLayout& layout);

// The layout with every name (canvases, areas, outputs, inputs, devices) bounded.
void boundNames(ScreenLayout& layout);

}  // namespace tarvel
