/*
 * Keeps two views of the facts and decides which of them live text may read. setInfo derives the
 * view without the stage message from the full one, and shown picks between them with a flag of
 * the kind isStageArea answers. The canvas form of isStageArea settles on one area, or on all open
 * areas, and leaves the verdict on each to the single-area form.
 */
#include "model/LiveFacts.hpp"

#include <algorithm>

#include "model/ScreenLayout.hpp"
#include "model/Text.hpp"

namespace tarvel {

const LiveFacts::Facts& LiveFacts::shown(bool stageArea) const {
  static const Facts none;
  const std::shared_ptr<const Facts>& facts = stageArea ? info : senders;
  return facts ? *facts : none;
}

void LiveFacts::setInfo(Facts facts) {
  auto all = std::make_shared<const Facts>(std::move(facts));
  info = all;
  // Without a stage message both pointers share one map, so the second map is only built when the
  // two differ.
  if (all->count(std::string(kStageMessageFact))) {
    Facts others = *all;
    others.erase(std::string(kStageMessageFact));
    senders = std::make_shared<const Facts>(std::move(others));
  } else {
    senders = all;
  }
}

bool isStageArea(const ScreenArea& area) {
  if (area.content != ScreenArea::Content::allowed) return false;
  return std::any_of(area.uses.begin(), area.uses.end(),
                     [](const std::string& use) { return use == "confidence" || use == "stage"; });
}

bool isStageArea(std::string_view canvasID, const std::optional<std::string>& areaID,
                 const std::vector<ScreenCanvas>& canvases) {
  const ScreenCanvas* canvas = nullptr;
  for (const ScreenCanvas& candidate : canvases)
    if (textEqual(candidate.id, canvasID)) {
      canvas = &candidate;
      break;
    }
  if (!canvas) return false;
  if (areaID) {
    const ScreenArea* area = canvas->area(*areaID);
    return area && isStageArea(*area);
  }
  // Closed areas are skipped: one stage area beside a closed one gives true, while a canvas with
  // no open area gives false.
  bool anyOpen = false;
  for (const ScreenArea& area : canvas->areas) {
    if (area.content != ScreenArea::Content::allowed) continue;
    anyOpen = true;
    if (!isStageArea(area)) return false;
  }
  return anyOpen;
}

}  // namespace tarvel
