#include "engine/RenderTimer.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <set>

#include "engine/DisplayEngine.hpp"
#include "media/VideoPlays.hpp"
#include "runtime/RepeatingTimer.hpp"
#include "runtime/SerialQueue.hpp"

namespace tarvel {

void FrameRate::tick(double now) {
  if (windowStart > now || now - windowStart >= 1) {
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

// --- The engine's render timer and frame step ---------------------------------------------------

namespace tarvel {

void DisplayEngine::makeRenderTimer() {
  if (timer_) return;
  std::weak_ptr<DisplayEngine> weak = weak_from_this();
  timer_ = std::make_unique<RepeatingTimer>(renderQueue_, pacing::timerInterval(0), [weak] {
    if (auto engine = weak.lock()) engine->tick();
  });
  lastInterval_ = 0;
  rearmTimer();
}

void DisplayEngine::rearmTimer() {
  if (!timer_) return;
  double fastest;
  {
    std::lock_guard hold(lock_);
    fastest = fastestRate();
  }
  const double interval = pacing::timerInterval(fastest);
  if (!pacing::intervalMoved(interval, lastInterval_)) return;
  lastInterval_ = interval;
  // A strict timer keeps its interval for life: a new interval is a new timer, due at once.
  std::weak_ptr<DisplayEngine> weak = weak_from_this();
  timer_->cancel();
  timer_ = std::make_unique<RepeatingTimer>(renderQueue_, interval, [weak] {
    if (auto engine = weak.lock()) engine->tick();
  });
  timer_->start(0);
}

void DisplayEngine::cancelRenderTimer() {
  if (timer_) timer_->cancel();
  timer_.reset();
  if (ensureCurrent()) library_->stopAll();
  releaseGL();
}

void DisplayEngine::wake() {
  {
    std::lock_guard hold(wakeLock_);
    if (wakePending_) return;
    wakePending_ = true;
  }
  std::weak_ptr<DisplayEngine> weak = weak_from_this();
  renderQueue_->async([weak] {
    auto engine = weak.lock();
    if (!engine) return;
    {
      std::lock_guard hold(engine->wakeLock_);
      engine->wakePending_ = false;
    }
    if (engine->timer_) engine->tick();
  });
}

void DisplayEngine::tick() {
  const double uptime = options_.clock->uptime();
  if (uptime - lastHealthCheck_ >= pacing::kHealthInterval || uptime < lastHealthCheck_) {
    lastHealthCheck_ = uptime;
    publishHealth();
  }
  const double now = options_.clock->now();
  expireInfo();
  tickMessages();

  Snapshot snapshot;
  {
    std::lock_guard hold(lock_);
    snapshot = makeSnapshot(now);
  }

  if (options_.videoMode == VideoMode::live) {
    library_->plays().update(VideoPlays::wanted(snapshot.entries, snapshot.layout), now);
  }

  std::vector<ScreenOutput> due = pacing::dueOutputs(snapshot.layout.outputs, snapshot.sinks, nextDue_, now);

  // A wall clock that stepped back leaves these in the future; they then count from now.
  if (lastSampled_ > now) lastSampled_ = -std::numeric_limits<double>::infinity();
  const bool sample = !snapshot.points.empty() && (!due.empty() || now - lastSampled_ >= pacing::kSamplesInterval);
  if (due.empty() && !sample) return;

  std::set<std::string> previews;
  for (const ScreenOutput& output : due) {
    auto last = lastPreview_.find(output.id);
    if (last != lastPreview_.end() && last->second > now) lastPreview_.erase(last);
    last = lastPreview_.find(output.id);
    const double since = last == lastPreview_.end() ? std::numeric_limits<double>::infinity() : now - last->second;
    if (since >= pacing::kPreviewInterval) {
      previews.insert(output.id);
      lastPreview_[output.id] = now;
    }
  }
  if (sample) lastSampled_ = now;

  render(snapshot, due, true, sample, previews, false, now);
  rearmTimer();
}

}  // namespace tarvel
