// The engine state's health report: each output's state as its sink reads, the looks, the claim
// and the layout's budget; see EngineState.hpp for the thread rules.
#include <utility>

#include "engine/EngineState.hpp"
#include "model/Json.hpp"

namespace tarvel {

// Replaces the whole map, so an output absent from the new one loses its old rate. healthLocked
// falls back on these rates when a running sink gives none of its own.
void EngineState::noteFramesPerSecond(std::map<std::string, double> fps) {
  std::lock_guard hold(lock_);
  fps_ = std::move(fps);
}

void EngineState::noteKeptLookBytes(int64_t bytes) {
  // Told every frame: only a new value is a change.
  ReadHold hold(lock_);
  if (keptLookBytes_ == bytes) return;
  keptLookBytes_ = bytes;
  lock_.noteChange();
}

// The rate is asked for only while the sink runs; in other states fps keeps its default, so two
// readings of a stopped sink compare equal on it.
EngineState::SinkReading EngineState::SinkReading::of(const OutputSinkRef& sink) {
  SinkReading reading;
  reading.sink = sink;
  reading.state = sink->state();
  reading.detail = sink->detail();
  if (reading.state == OutputSink::State::running) reading.fps = sink->fps();
  return reading;
}

bool EngineState::SinkReading::stillHolds() const {
  const OutputSinkRef now = sink.lock();
  if (!now) return false;
  const SinkReading again = of(now);
  return again.state == state && again.detail == detail && again.fps == fps;
}

DisplayHealth EngineState::health(double now, const std::string& version, const std::string& host, bool sinksStarting,
                                  std::vector<SinkReading>* readings) {
  ReadHold hold(lock_);
  return healthLocked(now, version, host, sinksStarting, readings);
}

// Gives nothing instead of waiting when the lock is taken. Everything is read under one hold, so
// health, layout, videos and messages describe the same moment.
std::optional<EngineState::StatusRead> EngineState::statusIfFree(double now, const std::string& version,
                                                                 const std::string& host, bool sinksStarting,
                                                                 MediaSummary media) {
  ReadHold hold(lock_, std::try_to_lock);
  if (!hold.holds()) return std::nullopt;
  StatusRead read;
  read.health = healthLocked(now, version, host, sinksStarting, nullptr);
  read.budgetPast = budget_.past(layout_, mixes_);
  read.layout = layout_;
  fillSummaryLocked(media);
  read.media = std::move(media);
  read.videos = videoStates_;
  read.messages = messageStateLocked();
  return read;
}

// The caller must hold lock_. For each output the first matching case wins: one that is both
// turned off and past the budget reports disabled. Entries are appended to readings only for
// outputs whose sink was read.
DisplayHealth EngineState::healthLocked(double now, const std::string& version, const std::string& host,
                                        bool sinksStarting, std::vector<SinkReading>* readings) {
  DisplayHealth report;
  // First, so a lapsed claim ends before the rest of the report is built.
  const bool claimed = owner_.has_value();
  report.owner = currentOwnerLocked(now);
  // Only a claim that was there before the call and gone after it is a change.
  if (claimed && !owner_) lock_.noteChange();
  for (const ScreenOutput& output : layout_.outputs) {
    DisplayHealth::Output health;
    health.id = output.id;
    auto sink = sinks_.find(output.id);
    if (!output.enabled) {
      health.state = DisplayHealth::Output::State::disabled;
      health.detail = "Turned off in the layout";
    } else if (budget_.outputsPast.count(output.id)) {
      health.state = DisplayHealth::Output::State::failed;
      health.detail = LayoutBudget::outputDetail();
    } else if (sink == sinks_.end() && sinksStarting) {
      // While sinks are still starting, having none is expected, so it isn't reported as a
      // failure.
      health.state = DisplayHealth::Output::State::missing;
      health.detail = kStartingDetail;
    } else if (sink == sinks_.end()) {
      health.state = DisplayHealth::Output::State::failed;
      health.detail = "Not started";
    } else {
      SinkReading reading = SinkReading::of(sink->second);
      health.state = reading.state;
      health.detail = reading.detail;
      if (health.state == DisplayHealth::Output::State::running) {
        // The sink's own rate wins over the noted one: 59.9 from the sink and 60 in fps_ reports
        // 59.9. With neither, a running output reports 0.
        if (auto own = reading.fps) {
          health.fps = *own;
        } else if (auto fps = fps_.find(output.id); fps != fps_.end()) {
          health.fps = fps->second;
        } else {
          health.fps = 0;
        }
      }
      // Moved last, since the state, detail and rate above are taken from it.
      if (readings) readings->push_back(std::move(reading));
    }
    report.outputs.push_back(std::move(health));
  }
  for (const auto& [source, mix] : mixes_) {
    // A look without a name still gets an entry; a source without a look gets none.
    if (mix.look) report.looks[std::string(enumName(source))] = mix.look->name.value_or("");
  }
  report.app = "Tarvel Display";
  report.version = version;
  report.host = host;
  report.layoutRevision = layout_.revision;
  report.trims = true;
  report.pixelBudget = budget_.sentence;
  if (keptLookBytes_ > 0) report.keptLookBytes = keptLookBytes_;
  return report;
}

}  // namespace tarvel
