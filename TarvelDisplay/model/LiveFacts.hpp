// What live text may show in one frame, and where the stage message may reach it.
//
// The engine makes one LiveFacts per frame from its snapshot (the facts view with "stage.message"
// while a message is up, the facts revision, and the video layers each canvas draws); the media
// library reads it when it fills in live-text layers. The compositor only passes it through.
//
// Thread rules: plain values and pure functions; safe from any thread.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "model/ScreenInfo.hpp"
#include "model/ScreenLook.hpp"

namespace tarvel {

struct ScreenArea;
struct ScreenCanvas;

// One video layer that the frame draws on a canvas, with what tells its showing apart: the sender
// and the moment it came up (a layer shown anew has a new `since`, so a new video source).
struct LiveVideoLayer {
  ScreenLayer layer;
  ScreenSource source = ScreenSource::content;
  double since = 0;  // seconds since 1970

  bool operator==(const LiveVideoLayer&) const = default;
};

struct LiveFacts {
  using Facts = std::map<std::string, ScreenInfoValue>;

  double now = 0;  // the frame time, seconds since 1970
  // The facts view, and the senders' facts without the stage message. Both are shared with the
  // engine, never copied for a frame: the maps behind them never change once made (a change of
  // facts is a new map and a new revision). Either may be null, meaning no facts.
  std::shared_ptr<const Facts> info;
  std::shared_ptr<const Facts> senders;
  int64_t revision = 0;  // changes whenever `info` changes
  // Canvas id -> the video layers drawn on it (asset present, opacity above 0, area present), in
  // drawing order, topmost last.
  std::map<std::string, std::vector<LiveVideoLayer>> videos;

  // What live text sees: the facts view in a stage area, the senders' facts elsewhere.
  const Facts& shown(bool stageArea) const;
  // Sets both from one map (tests and one-off callers).
  void setInfo(Facts facts);
};

// The fact key that mirrors the stage message into the facts view.
inline constexpr std::string_view kStageMessageFact = "stage.message";

// An area that is open to content and used for "confidence" or "stage" screens.
bool isStageArea(const ScreenArea& area);

// Whether live text on canvas `canvasID`, in area `areaID` (or on the whole canvas when absent),
// may show the stage message. A layer without an area counts only when every area of its canvas
// that is open to content is a stage area (and there is at least one). An unknown canvas or area
// gives no.
bool isStageArea(std::string_view canvasID, const std::optional<std::string>& areaID,
                 const std::vector<ScreenCanvas>& canvases);

}  // namespace tarvel
