// An output sink that hands every call to the sink a real factory made, for benchmarks that watch
// what reaches a sink: derive from it and override only the calls to measure.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <utility>

#include "engine/OutputSink.hpp"

namespace tarvel::bench {

class ForwardingSink : public OutputSink {
 public:
  explicit ForwardingSink(OutputSinkRef inner) : inner_(std::move(inner)) {}
  const std::string& outputID() const override { return inner_->outputID(); }
  State state() const override { return inner_->state(); }
  std::optional<std::string> detail() const override { return inner_->detail(); }
  bool isRunning() const override { return inner_->isRunning(); }
  std::optional<double> fps() const override { return inner_->fps(); }
  std::optional<int64_t> framesWanted() const override { return inner_->framesWanted(); }
  void setRequest(std::function<void()> request) override { inner_->setRequest(std::move(request)); }
  void start() override { inner_->start(); }
  void stop() override { inner_->stop(); }
  void encode(const GPUTextureRef& frame, Compositor& compositor) override { inner_->encode(frame, compositor); }
  void deliver(const GPUTextureRef& frame, double at) override { inner_->deliver(frame, at); }
  const OutputSinkRef& inner() const { return inner_; }

 protected:
  const OutputSinkRef inner_;
};

}  // namespace tarvel::bench
