// Output sinks: where one layout output's frames go, whatever the device (a display, a window on
// this computer, SDI, NDI, or nowhere), and the factory that picks the sink for an output.
//
// The engine drives every sink through OutputSink. A sink is made with the engine's state lock
// held, so constructors never call back into the engine; it is given its request callback and
// started, and later stopped, only after that lock is released. encode() and deliver() run on the
// render queue; state(), detail(), isRunning(), fps() and framesWanted() may be asked from any
// thread, so every sink guards its own changing fields. A sink stopped by a concurrent rebuild may
// still see one more encode()/deliver() from a frame that had already taken it: that must be
// harmless.
//
// The SDI and NDI sinks live in libraries above this one; the factory reaches them through the two
// small seams DeckLinkOutputs and NDIOutputs, which the process-wide supports implement.
#pragma once

#include <atomic>
#include <cmath>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "model/DisplayHealth.hpp"
#include "model/JsonFwd.hpp"
#include "model/ScreenLayout.hpp"
#include "render/GPU.hpp"

namespace tarvel {

class Compositor;

class OutputSink {
 public:
  using State = DisplayHealth::Output::State;

  virtual ~OutputSink() = default;

  virtual const std::string& outputID() const = 0;
  virtual State state() const = 0;
  virtual std::optional<std::string> detail() const = 0;
  virtual bool isRunning() const { return state() == State::running; }
  // The rate the sink measures itself; nothing: the engine's own count is shown.
  virtual std::optional<double> fps() const { return std::nullopt; }
  // How many frames the sink wants now; nothing: pace by the output's frame rate.
  virtual std::optional<int64_t> framesWanted() const { return std::nullopt; }
  // The callback that asks the engine for a frame; may be called from any thread.
  virtual void setRequest(std::function<void()> request) { (void)request; }
  virtual void start() {}
  virtual void stop() {}
  // The sink's own GL work for this frame (packing, presenting), issued right after the output's
  // frame was drawn and before the frame's fence. Render queue, context current. The frame may be a
  // canvas picture that other outputs show too: read it, never draw into it.
  virtual void encode(const GPUTextureRef& frame, Compositor& compositor) {
    (void)frame;
    (void)compositor;
  }
  // The finished frame after the frame's fence, at the frame time (engine clock, seconds). The
  // texture is drawn again next frame: finish with it (or copy it) here.
  virtual void deliver(const GPUTextureRef& frame, double at) {
    (void)frame;
    (void)at;
  }
};

using OutputSinkRef = std::shared_ptr<OutputSink>;

// A preview-only output (and any output whose window maker is missing): no device, running from
// the moment it exists.
class OffscreenOutput final : public OutputSink {
 public:
  explicit OffscreenOutput(std::string outputID) : outputID_(std::move(outputID)) {}
  const std::string& outputID() const override { return outputID_; }
  State state() const override { return state_.load(); }
  std::optional<std::string> detail() const override { return std::nullopt; }
  void start() override { state_ = State::running; }
  void deliver(const GPUTextureRef&, double) override { ++framesSent_; }
  int64_t framesSent() const { return framesSent_.load(); }

 private:
  const std::string outputID_;
  std::atomic<State> state_{State::running};
  std::atomic<int64_t> framesSent_{0};
};

// An output whose device cannot run here, with the reason; missing for its whole life.
class UnbuiltOutput final : public OutputSink {
 public:
  UnbuiltOutput(std::string outputID, std::optional<std::string> detail)
      : outputID_(std::move(outputID)), detail_(std::move(detail)) {}
  const std::string& outputID() const override { return outputID_; }
  State state() const override { return State::missing; }
  std::optional<std::string> detail() const override { return detail_; }

 private:
  const std::string outputID_;
  const std::optional<std::string> detail_;
};

// An output held back because showing outputs is off (or the output is off in the layout, which
// the health report names before it asks the sink).
class HeldOutput final : public OutputSink {
 public:
  explicit HeldOutput(std::string outputID) : outputID_(std::move(outputID)) {}
  const std::string& outputID() const override { return outputID_; }
  State state() const override { return State::disabled; }
  std::optional<std::string> detail() const override { return "Show outputs is off"; }

 private:
  const std::string outputID_;
};

// Makes the sink for an output; never fails and never starts the sink. Called with the engine's
// state lock held.
class OutputFactory {
 public:
  virtual ~OutputFactory() = default;
  virtual OutputSinkRef makeSink(const ScreenOutput& output, GPU& gpu) = 0;
};

// What the engine needs of the process-wide DeckLink support.
class DeckLinkOutputs {
 public:
  virtual ~DeckLinkOutputs() = default;
  // Remembers the layout's DeckLink outputs and inputs; takes the support's own lock.
  virtual void setLayout(const ScreenLayout& layout) = 0;
  // A sink not yet started: an SDI output while the driver loads, else an UnbuiltOutput with the
  // driver's reason. Called with the engine's state lock held.
  virtual OutputSinkRef makeOutput(const ScreenOutput& output, GPU& gpu) = 0;
  // The device report, the record GET /decklink/devices answers; with `refresh` the devices are
  // listed afresh. Any thread; takes the support's own lock. By default: notBuiltReport().
  virtual Json devicesReport(bool refresh);
  // The report of a build without DeckLink support (also for an engine given no DeckLink support).
  static Json notBuiltReport();
};

// What the engine needs of the process-wide NDI support.
class NDIOutputs {
 public:
  virtual ~NDIOutputs() = default;
  // A sender not yet started while the runtime loads, else an UnbuiltOutput with the runtime's
  // detail. Called with the engine's state lock held.
  virtual OutputSinkRef makeOutput(const ScreenOutput& output, GPU& gpu) = 0;
  // The NDI source report, the record GET /ndi/sources answers; with `startDiscovery` the source
  // search starts first. Any thread; takes the support's own locks. By default: notBuiltReport().
  virtual Json sourcesReport(bool startDiscovery);
  // The report of a build without NDI support (also for an engine given no NDI support).
  static Json notBuiltReport();
};

// The application's and the command line's factory. All fields are fixed at creation. A support
// that is absent (null) is one this build lacks: its outputs are unbuilt with the usual reason.
class StandardOutputFactory final : public OutputFactory {
 public:
  using Maker = std::function<OutputSinkRef(const ScreenOutput&, GPU&)>;

  StandardOutputFactory(bool showOutputs, bool inWindows, std::shared_ptr<NDIOutputs> ndi,
                        std::shared_ptr<DeckLinkOutputs> deckLink, Maker makeWindow = {}, Maker makeWindowed = {})
      : showOutputs(showOutputs),
        inWindows(inWindows),
        ndi(std::move(ndi)),
        deckLink(std::move(deckLink)),
        makeWindow(std::move(makeWindow)),
        makeWindowed(std::move(makeWindowed)) {}

  OutputSinkRef makeSink(const ScreenOutput& output, GPU& gpu) override;

  const bool showOutputs;
  const bool inWindows;
  const std::shared_ptr<NDIOutputs> ndi;
  const std::shared_ptr<DeckLinkOutputs> deckLink;
  const Maker makeWindow;
  const Maker makeWindowed;
};

// What a sink was built for: an output keeps its sink while this is unchanged. An output's id,
// name, slices and feed are not part of it. A frame rate that is not a number equals nothing, so
// such an output gets a new sink on every rebuild.
struct SinkKey {
  ScreenDevice device{};
  ScreenSize size{};
  double frameRate = 0;
  bool enabled = true;

  static SinkKey of(const ScreenOutput& output) {
    return {output.device, output.size, output.frameRate, output.enabled};
  }
  bool operator==(const SinkKey& other) const {
    return device.kind == other.device.kind && device.name == other.device.name && device.port == other.device.port &&
           size.width == other.size.width && size.height == other.size.height && frameRate == other.frameRate &&
           enabled == other.enabled;
  }
};

}  // namespace tarvel
