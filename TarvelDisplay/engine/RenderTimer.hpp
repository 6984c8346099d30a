// Frame pacing: the one-second frame counter that the engine and the SDI and NDI outputs share,
// and the pure rules the engine's frame step paces by (the render timer's interval, which outputs
// are due, when previews and samples are due). Kept apart from the engine so the rules can be
// checked with plain numbers.
//
// Thread rules: plain values and pure functions; the engine uses them on its render queue only.
#pragma once

#include <cmath>
#include <cstdint>
#include <limits>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "engine/OutputSink.hpp"
#include "model/ScreenLayout.hpp"

namespace tarvel {

// Counts frames and measures the rate over windows of at least one second.
struct FrameRate {
  double windowStart = -std::numeric_limits<double>::infinity();
  int64_t frames = 0;
  double value = 0;  // frames per second over the last closed window

  // Counts one frame at `now` (seconds). A clock that went back restarts the window without
  // changing `value`.
  void tick(double now);
};

namespace pacing {

// Shortest time between two frames rendered for samples alone, and between two samples events:
// samples read faster than they are published would only be dropped.
inline constexpr double kSamplesInterval = 0.097 / 3;
// Shortest time between two previews of one output.
inline constexpr double kPreviewInterval = 0.199;
// How early an output may render before its due time.
inline constexpr double kEarly = 0.0015;
// The pace of outputs that are off or whose sink is not running (their previews still update).
inline constexpr double kIdleRate = 5;
// Uptime between two periodic health events.
inline constexpr double kHealthInterval = 0.25;

// The render timer's interval for the fastest running output's rate: 1 / min(rate, 240) from 30
// frames a second up, else 1/30 s (also for a rate that is not a number).
double timerInterval(double fastestRate);

// Whether an interval moved enough to reschedule the timer.
inline bool intervalMoved(double interval, double lastInterval) {
  return std::abs(interval - lastInterval) > 0.000001;
}

// Paces one clock-paced output at `rate` frames a second: true when it is due at `now`, moving its
// entry in `nextDue`. An output that fell more than one step behind is next due one step after
// `now`, so missed frames are dropped instead of rendered in a burst. A due time far ahead of `now`
// (the wall clock stepped back) counts as `now`, so a clock step never freezes an output.
bool paceByClock(std::map<std::string, double>& nextDue, const std::string& outputID, double rate, double now);

// The outputs due at `now`, in layout order: outputs without a sink are skipped; outputs that are
// off or whose sink is not running are paced at kIdleRate; a running sink that answers
// framesWanted is due exactly when it wants one or more (its due time untouched); the others are
// paced by their frame rate (at least 1 frame a second).
std::vector<ScreenOutput> dueOutputs(const std::vector<ScreenOutput>& outputs,
                                     const std::map<std::string, OutputSinkRef>& sinks,
                                     std::map<std::string, double>& nextDue, double now);

}  // namespace pacing

}  // namespace tarvel
