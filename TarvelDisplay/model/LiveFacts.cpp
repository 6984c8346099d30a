#include "model/LiveFacts.hpp"

#include <algorithm>

#include "model/ScreenLayout.hpp"
#include "model/Text.hpp"

namespace tarvel {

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
  bool anyOpen = false;
  for (const ScreenArea& area : canvas->areas) {
    if (area.content != ScreenArea::Content::allowed) continue;
    anyOpen = true;
    if (!isStageArea(area)) return false;
  }
  return anyOpen;
}

}  // namespace tarvel
