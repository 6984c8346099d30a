// Shared pieces of the engine tests: one GPU on llvmpipe for every engine of the test binary (each
// engine leaves the context free when it stops or goes), temporary folders, sinks and factories
// that record what the engine does to them, and an event recorder.
#pragma once

#include <gtest/gtest.h>
#include <stdlib.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "engine/DisplayEngine.hpp"
#include "media/LiveInput.hpp"
#include "model/Json.hpp"
#include "render/GPU.hpp"
#include "runtime/Log.hpp"
#include "runtime/SerialQueue.hpp"

namespace tarvel::enginetest {

inline std::shared_ptr<GPU> sharedGPU() {
  static std::shared_ptr<GPU>* gpu = [] {
    GPU::Options options;
    options.debugOutput = true;
    return new std::shared_ptr<GPU>(std::make_shared<GPU>(GPUDevice{GPUDevice::Platform::surfaceless, {}}, options));
  }();
  return *gpu;
}

// A fresh folder under the system's temporary folder, removed with the object.
class TempFolder {
 public:
  TempFolder() {
    std::string pattern = (std::filesystem::temp_directory_path() / "tarvel-engine-XXXXXX").string();
    path_ = ::mkdtemp(pattern.data());
  }
  ~TempFolder() {
    std::error_code ignored;
    std::filesystem::remove_all(path_, ignored);
  }
  const std::filesystem::path& path() const { return path_; }
  std::filesystem::path operator/(const std::string& name) const { return path_ / name; }

 private:
  std::filesystem::path path_;
};

// What happened to the sinks of one test, in order ("start main#1", "stop main#1", ...).
struct SinkLog {
  std::mutex lock;
  std::condition_variable changed;
  std::vector<std::string> lines;
  void add(std::string line) {
    {
      std::lock_guard hold(lock);
      lines.push_back(std::move(line));
    }
    changed.notify_all();
  }
  // Waits until `line` has been logged; false when it was not within the (generous) limit.
  bool waitFor(const std::string& line, std::chrono::seconds limit = std::chrono::seconds(20)) {
    std::unique_lock hold(lock);
    return changed.wait_for(hold, limit, [&] { return std::find(lines.begin(), lines.end(), line) != lines.end(); });
  }
  std::vector<std::string> take() {
    std::lock_guard hold(lock);
    return std::exchange(lines, {});
  }
};

// A sink that logs its start, stop and request callback, named "<output id>#<serial>".
class RecordingSink final : public OutputSink {
 public:
  RecordingSink(std::string outputID, int serial, std::shared_ptr<SinkLog> log, State state = State::running)
      : outputID_(std::move(outputID)),
        name_(outputID_ + "#" + std::to_string(serial)),
        log_(std::move(log)),
        state_(state) {}
  const std::string& outputID() const override { return outputID_; }
  State state() const override { return state_; }
  std::optional<std::string> detail() const override { return std::nullopt; }
  std::optional<int64_t> framesWanted() const override { return framesWanted_; }
  void setRequest(std::function<void()> request) override {
    log_->add("request " + name_);
    request_ = std::move(request);
  }
  void start() override { log_->add("start " + name_); }
  void stop() override { log_->add("stop " + name_); }
  void deliver(const GPUTextureRef&, double at) override {
    log_->add("deliver " + name_);
    lastDelivered = at;
  }

  const std::string& name() const { return name_; }
  void callRequest() {
    if (request_) request_();
  }
  std::optional<int64_t> framesWanted_;
  double lastDelivered = 0;

 private:
  std::string outputID_;
  std::string name_;
  std::shared_ptr<SinkLog> log_;
  State state_;
  std::function<void()> request_;
};

// Makes RecordingSinks, numbering them in the order made.
class RecordingFactory final : public OutputFactory {
 public:
  explicit RecordingFactory(std::shared_ptr<SinkLog> log) : log_(std::move(log)) {}
  OutputSinkRef makeSink(const ScreenOutput& output, GPU&) override {
    auto sink = std::make_shared<RecordingSink>(output.id, ++made_, log_);
    log_->add("make " + sink->name());
    return sink;
  }

 private:
  std::shared_ptr<SinkLog> log_;
  int made_ = 0;
};

// Every event the engine's hub sent to one listener, as parsed JSON.
struct EventRecorder {
  std::mutex lock;
  std::vector<Json> events;
  DisplayEventHub::Listener listener() {
    return [this](const std::string& bytes) {
      std::lock_guard hold(lock);
      if (auto json = parseJson(bytes)) events.push_back(*json);
    };
  }
  std::vector<Json> ofType(const std::string& type) {
    std::lock_guard hold(lock);
    std::vector<Json> out;
    for (const Json& event : events)
      if (event.value("type", "") == type) out.push_back(event);
    return out;
  }
};

// Log lines of one category captured for the life of the object.
class LogCapture {
 public:
  LogCapture() {
    setLogSinkForTesting([this](std::string_view category, LogLevel, std::string_view message) {
      std::lock_guard hold(lock_);
      lines_.push_back(std::string(category) + ": " + std::string(message));
    });
  }
  ~LogCapture() { setLogSinkForTesting({}); }
  std::vector<std::string> lines() {
    std::lock_guard hold(lock_);
    return lines_;
  }

 private:
  std::mutex lock_;
  std::vector<std::string> lines_;
};

inline DisplayEngine::Options engineOptions(const TempFolder& folder, bool withState = true) {
  DisplayEngine::Options options;
  if (withState) options.stateFolder = folder / "state";
  options.mediaFolder = folder / "Media";
  options.clock = std::make_shared<ManualClock>(1'700'000'000.0, 1000.0);
  options.autoPrune = false;
  options.host = "test-host";
  options.version = "1.2.3";
  return options;
}

inline ScreenOutput output(std::string id, ScreenDevice::Kind kind = ScreenDevice::Kind::preview) {
  ScreenOutput out;
  out.id = id;
  out.name = id;
  out.device.kind = kind;
  out.size = {8, 4};
  out.frameRate = 60;
  return out;
}

inline ScreenCanvas canvas(std::string id, int64_t width, int64_t height, ScreenColor background) {
  ScreenCanvas c;
  c.id = id;
  c.name = id;
  c.size = {width, height};
  c.background = background;
  return c;
}

// Counts the live inputs it opens.
class CountingInputs final : public LiveInputProvider {
 public:
  std::shared_ptr<LiveInput> makeInput(const ScreenInput& input, GPU&, const CountPicture&) override {
    std::lock_guard hold(lock_);
    opened_.push_back(input.id);
    return std::make_shared<NoSignalInput>(std::nullopt);
  }
  std::vector<std::string> opened() {
    std::lock_guard hold(lock_);
    return opened_;
  }

 private:
  std::mutex lock_;
  std::vector<std::string> opened_;
};

// Lets every queued block of the engine run, so the engine ends on the test's thread with its
// writes done before the test's folder goes (a queued block holding the engine would otherwise
// end it later, on its own queue).
inline void settle(const std::shared_ptr<DisplayEngine>& engine) {
  if (!engine) return;
  engine->renderQueue().sync([] {});
  engine->mediaQueue().sync([] {});
  engine->persistQueue().sync([] {});
}

// Waits until every write queued so far has run.
inline void drainPersist(DisplayEngine& engine) {
  engine.persistQueue().sync([] {});
}

}  // namespace tarvel::enginetest
