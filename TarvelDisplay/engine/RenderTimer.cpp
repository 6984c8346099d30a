/*
 * Measures frame rates and decides which outputs render on a step of the frame timer. dueOutputs
 * picks a rate for each output or asks its sink directly, and paceByClock holds that rate against
 * the due times in nextDue, which the caller must keep from one call to the next.
 */
#include "engine/RenderTimer.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <set>

namespace tarvel {

void FrameRate::tick(double now) {
  if (windowStart > now || now - windowStart >= 1) {
    // The first tick finds a start of minus infinity, so it opens a window without touching value.
    if (std::isfinite(windowStart) && windowStart < now) value = double(frames) / (now - windowStart);
    windowStart = now;
    frames = 0;
  }
  frames += 1;
}

namespace pacing {

double timerInterval(double fastestRate) {
  if (!(fastestRate >= 30)) return 1.0 / 30;
  return 1.0 / std::min(fastestRate, 240.0);
}

bool paceByClock(std::map<std::string, double>& nextDue, const std::string& outputID, double rate, double now) {
  auto found = nextDue.find(outputID);
  const double step = 1 / rate;
  double due = found == nextDue.end() ? now : found->second;
  if (due - now > step + 0.25) due = now;
  if (!(now + kEarly >= due)) return false;
  // At 50 frames a second with due 10.000, now 10.005 gives 10.020, keeping the grid, while now
  // 10.050 gives 10.070.
  nextDue[outputID] = step < now - due ? now + step : due + step;
  return true;
}

std::vector<ScreenOutput> dueOutputs(const std::vector<ScreenOutput>& outputs,
                                     const std::map<std::string, OutputSinkRef>& sinks,
                                     std::map<std::string, double>& nextDue, double now) {
  std::vector<ScreenOutput> due;
  for (const ScreenOutput& output : outputs) {
    auto sink = sinks.find(output.id);
    if (sink == sinks.end()) continue;
    double rate;
    if (!output.enabled || !sink->second->isRunning()) {
      rate = kIdleRate;
    } else if (auto wanted = sink->second->framesWanted()) {
      if (*wanted >= 1) due.push_back(output);
      continue;
    } else {
      rate = std::isnan(output.frameRate) ? 1 : std::max(output.frameRate, 1.0);
    }
    if (paceByClock(nextDue, output.id, rate, now)) due.push_back(output);
  }
  return due;
}

}  // namespace pacing

}  // namespace tarvel
