// The engine state's output sinks: one per output of the drawn layout, made by the factory and
// kept while what it was built for (SinkKey) stays; see EngineState.hpp for the thread rules.
#include <utility>

#include "engine/EngineState.hpp"

namespace tarvel {

EngineState::SinkChanges EngineState::reconcileSinks(GPU& gpu) {
  std::lock_guard hold(lock_);
  SinkChanges changes;
  std::map<std::string, OutputSinkRef> next;
  for (const ScreenOutput& output : budget_.drawn.outputs) {
    // One sink per id: a repeated id keeps the sink of its first output. An output past the pixel
    // budget gets none: it would only be given frames it can't have.
    if (next.count(output.id) || budget_.outputsPast.count(output.id)) continue;
    const SinkKey key = SinkKey::of(output);
    auto sink = sinks_.find(output.id);
    auto made = madeFor_.find(output.id);
    if (sink != sinks_.end() && made != madeFor_.end() && made->second == key) {
      next[output.id] = sink->second;
      continue;
    }
    if (sink != sinks_.end()) changes.stop.push_back(sink->second);
    OutputSinkRef fresh = factory_ ? factory_->makeSink(output, gpu) : nullptr;
    if (!fresh) fresh = std::make_shared<UnbuiltOutput>(output.id, std::nullopt);
    next[output.id] = fresh;
    madeFor_[output.id] = key;
    changes.start.push_back(fresh);
  }
  for (auto& [id, sink] : sinks_) {
    if (next.count(id)) continue;
    changes.stop.push_back(sink);
    madeFor_.erase(id);
  }
  sinks_ = std::move(next);
  return changes;
}

std::vector<OutputSinkRef> EngineState::replaceFactory(std::shared_ptr<OutputFactory> factory) {
  std::lock_guard hold(lock_);
  factory_ = std::move(factory);
  std::vector<OutputSinkRef> old;
  for (auto& [id, sink] : sinks_) old.push_back(sink);
  sinks_.clear();
  return old;
}

std::map<std::string, OutputSinkRef> EngineState::sinks(const Heartbeat& heartbeat) {
  ReadHold hold(lock_, heartbeat);
  return sinks_;
}

double EngineState::fastestRate() {
  ReadHold hold(lock_);
  double fastest = 0;
  for (const ScreenOutput& output : layout_.outputs) {
    if (!output.enabled) continue;
    auto sink = sinks_.find(output.id);
    if (sink == sinks_.end() || !sink->second->isRunning()) continue;
    if (output.frameRate > fastest) fastest = output.frameRate;
  }
  return fastest;
}

}  // namespace tarvel
