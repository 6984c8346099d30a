// Clean-feed rules of an output, as pure functions over a frame's entries: which layers an
// output's variant of a canvas leaves out, whether a look sends the output to black, and which
// content layers make up its video fill. The compositor's drawing of output frames, variants,
// fills and scaled draws lives in OutputFrames.cpp beside them (previews: Previews.hpp).
//
// Thread rules: pure functions; safe from any thread.
#pragma once

#include <optional>
#include <vector>

#include "model/ScreenLayout.hpp"
#include "render/SourceMix.hpp"

namespace tarvel {

// One list of entries per sender shown on a canvas or variant (lights first, then content).
using EntryLists = std::vector<std::vector<ResolvedEntry>>;

// Whether the output fills with video and some entry's idle map sends it to black.
bool outputIdlesBlack(const SourceEntries& entries, const ScreenOutput& output);

// The content sender's entries moved onto the output's feed canvas for its video fill (layers
// that show a video are marked backed); empty when the output does not fill with video or no
// entry has a fill layer.
std::vector<ResolvedEntry> videoFillEntries(const std::vector<ResolvedEntry>* contentEntries,
                                            const ScreenOutput& output, const std::vector<ScreenCanvas>& canvases);

// The canvas's entry lists with the output's feed rules applied, or nothing when they change
// nothing on this canvas (the output then shows the shared canvas texture).
std::optional<EntryLists> feedEntries(const SourceEntries& entries, const ScreenCanvas& canvas,
                                      const ScreenOutput& output);

}  // namespace tarvel
