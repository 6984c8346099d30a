/*
 * Sends one output's composed pictures to an NDI sender and keeps its state and card text current.
 * start() queues the making of the sender, which becomes visible to the render side as pipe_ once
 * it exists. For each picture encode() must run before deliver(): it leaves a read-back in read_
 * that deliver() takes and copies out. handingOver_ then stays set until afterSend() clears it on
 * the queue. stop() takes the pipe away under lock_ and is final, since stopped_ is never cleared.
 */
#include "ndi/NDIOutput.hpp"

#include <cstdlib>
#include <cstring>

#include "ndi/NDIRegistry.hpp"
#include "ndi/NDISource.hpp"
#include "runtime/Log.hpp"
#include "runtime/SerialQueue.hpp"

namespace tarvel {

// The running sender with its three sending buffers. Released on the output's queue: flush first,
// so the runtime no longer reads a buffer when it is freed, then the sender goes.
struct NDIOutput::Pipe {
  std::shared_ptr<NDISending> sender;
  size_t bufferBytes = 0;
  uint8_t* buffers[3] = {nullptr, nullptr, nullptr};  // 64-byte aligned; made at the first frame

  // The flush must come before the frees, because the runtime may still be reading the last buffer
  // sent. The sender itself goes after this body, as a member.
  ~Pipe() {
    if (sender) sender->flush();
    for (uint8_t*& buffer : buffers) std::free(buffer);
  }
  // Render queue, before the first send on this pipe (the format is fixed by then).
  bool ensureBuffers(size_t bytes) {
    if (buffers[0] && bufferBytes >= bytes) return true;
    if (buffers[0]) return false;  // never regrown: a buffer may be in the runtime's hands
    for (uint8_t*& buffer : buffers) {
      void* memory = nullptr;
      // The size is rounded up to whole 64-byte blocks: 100 bytes become (100 + 63) / 64 * 64 =
      // 128. bufferBytes keeps the size asked for, not the padded one.
      if (::posix_memalign(&memory, 64, (bytes + 63) / 64 * 64) != 0) {
        // Nulling each pointer keeps the destructor from freeing it twice and lets the next call
        // try the allocation again.
        for (uint8_t*& made : buffers) std::free(std::exchange(made, nullptr));
        return false;
      }
      buffer = static_cast<uint8_t*>(memory);
    }
    bufferBytes = bytes;
    return true;
  }
};

std::string ndiSendingText(const std::string& name, int receivers) {
  std::string phrase = receivers == 0   ? "No receivers yet."
                       : receivers == 1 ? "1 receiver."
                                        : std::to_string(receivers) + " receivers.";
  return "Sending as “" + name + "”. " + phrase;
}

namespace {

// A device name that is blank after trimming counts as none, so the output's own name is used.
std::string nameFor(const ScreenOutput& output) {
  if (output.device.name) {
    std::string trimmed = NDISourceName::trimmed(*output.device.name);
    if (!trimmed.empty()) return trimmed;
  }
  return output.name;
}

}  // namespace

std::shared_ptr<NDIOutput> NDIOutput::make(const ScreenOutput& output, GPU& gpu, std::shared_ptr<NDIBackend> backend,
                                           std::weak_ptr<NDIRegistry> registry, std::function<double()> clock) {
  return std::shared_ptr<NDIOutput>(
      new NDIOutput(output, gpu, std::move(backend), std::move(registry), std::move(clock)));
}

NDIOutput::NDIOutput(const ScreenOutput& output, GPU& gpu, std::shared_ptr<NDIBackend> backend,
                     std::weak_ptr<NDIRegistry> registry, std::function<double()> clock)
    : outputID_(output.id),
      output_(output),
      requestedName_(nameFor(output)),
      layout_(PackedLayout::forOutput(output.size.width, output.size.height)),
      rate_(output.frameRate),
      gpu_(gpu),
      backend_(std::move(backend)),
      registry_(std::move(registry)),
      clock_(std::move(clock)),
      queue_(std::make_unique<SerialQueue>("com.quenfold.display.ndi.send")) {}

NDIOutput::~NDIOutput() {
  // The queue finishes every send and pipe release queued before it goes.
  queue_.reset();
  // Dropped without a stop: the name is no longer ours, and the pipe is flushed and freed here.
  if (sendingAs_) {
    if (auto registry = registry_.lock()) registry->countOurs(*sendingAs_, false);
  }
}

OutputSink::State NDIOutput::state() const {
  std::lock_guard hold(lock_);
  return state_;
}

std::optional<std::string> NDIOutput::detail() const {
  std::lock_guard hold(lock_);
  return detail_;
}

bool NDIOutput::isRunning() const {
  std::lock_guard hold(lock_);
  return state_ == State::running;
}

std::optional<double> NDIOutput::fps() const {
  std::lock_guard hold(lock_);
  if (state_ != State::running) return std::nullopt;
  return sent_.value;
}

int64_t NDIOutput::dropped() const {
  std::lock_guard hold(lock_);
  return dropped_;
}

int64_t NDIOutput::framesSent() const {
  std::lock_guard hold(lock_);
  return framesSent_;
}

// The task holds the output weakly: one released before the task runs makes no sender.
void NDIOutput::start() {
  std::weak_ptr<NDIOutput> weak = weak_from_this();
  queue_->async([weak] {
    if (auto self = weak.lock()) self->startWork();
  });
}

void NDIOutput::startWork() {
  {
    std::lock_guard hold(lock_);
    if (stopped_) return;
  }
  // Called with lock_ released, so state() and detail() don't wait while the sender is made.
  std::shared_ptr<NDISending> sender = backend_->makeSender(requestedName_);
  if (!sender) {
    {
      std::lock_guard hold(lock_);
      // A stop() during the call above has already written its own state and text, which a failure
      // must not replace.
      if (stopped_) return;
      state_ = State::failed;
      detail_ = "NDI® couldn’t make a source called “" + requestedName_ + "”.";
    }
    Logger::output().error("NDI output " + logText(outputID_) + " didn't start");
    return;
  }
  // The sender may report another name than the one asked for; the reported one is counted in the
  // registry and shown.
  const std::string name = sender->sourceName().empty() ? requestedName_ : sender->sourceName();
  auto pipe = std::make_shared<Pipe>();
  pipe->sender = std::move(sender);
  std::shared_ptr<Pipe> old;
  {
    std::lock_guard hold(lock_);
    if (stopped_) return;  // the pipe goes here, on the queue
    // The earlier pipe is only swapped out here, so that its flush runs below, after lock_ is
    // released.
    old = std::exchange(pipe_, pipe);
    sendingAs_ = name;
    state_ = State::running;
    detail_ = ndiSendingText(name, 0);
    receivers_ = 0;
  }
  old.reset();
  // A stop() arriving just before this line queues its own uncounting behind this task, so the
  // name is counted before it is uncounted.
  if (auto registry = registry_.lock()) registry->countOurs(name, true);
  Logger::output().notice("NDI output " + logText(outputID_) + " as " + logText(name));
}

void NDIOutput::stop() {
  std::shared_ptr<Pipe> pipe;
  std::optional<std::string> name;
  {
    std::lock_guard hold(lock_);
    stopped_ = true;
    pipe = std::exchange(pipe_, nullptr);
    // Taking the name out means it is uncounted once: a second stop() or the destructor finds
    // none.
    name = std::exchange(sendingAs_, std::nullopt);
    state_ = State::missing;
    detail_ = "Stopped";
  }
  std::weak_ptr<NDIRegistry> registry = registry_;
  // Released after every send queued before it: flush, free the buffers, destroy the sender.
  queue_->async([pipe = std::move(pipe), name = std::move(name), registry]() mutable {
    if (name) {
      if (auto owner = registry.lock()) owner->countOurs(*name, false);
    }
    pipe.reset();
  });
}

// Tries to build the packer a single time and returns whether pictures go out packed. The first
// encode() settles the format this way, before deliver() works out the buffer size from it.
bool NDIOutput::ensurePacker() {
  if (!packerTried_) {
    packerTried_ = true;
    if (layout_.format == PackedLayout::Format::uyvy) {
      try {
        packer_ = std::make_unique<FramePacker>(gpu_);
        packed_ = FramePacker::makePackedTexture(gpu_, layout_);
      } catch (const GPU::Failure& failure) {
        Logger::output().error("NDI output " + logText(outputID_) + " sends BGRX: " + failure.description());
      }
      // A throw while making the texture leaves a packer without one. Both are dropped, so the
      // return value agrees with the BGRX format set here.
      if (!packer_ || !packed_) {
        packer_.reset();
        packed_.reset();
        std::lock_guard hold(lock_);
        layout_.format = PackedLayout::Format::bgrx;
      }
    }
  }
  return packer_ && packed_;
}

void NDIOutput::encode(const GPUTextureRef& frame, Compositor&) {
  // A read-back left by a frame that was never delivered is dropped, so deliver() can't send an
  // older picture. After an early return read_ stays empty and deliver() does nothing.
  read_.reset();
  if (!frame || frame->width() != layout_.width || frame->height() != layout_.height) return;
  if (ensurePacker()) {
    if (!packer_->encode(*frame, *packed_, matrix_)) return;
    read_ = gpu_.queueRead(*packed_);
  } else {
    read_ = gpu_.queueRead(*frame);
  }
}

void NDIOutput::deliver(const GPUTextureRef& frame, double) {
  std::unique_ptr<GPUReadback> read = std::move(read_);
  if (!read || !frame || frame->width() != layout_.width || frame->height() != layout_.height) return;
  const size_t stride = layout_.bytesPerRow();
  const size_t bytes = stride * size_t(layout_.height);
  std::shared_ptr<Pipe> pipe;
  uint8_t* buffer = nullptr;
  {
    std::lock_guard hold(lock_);
    if (!pipe_) return;
    // The previous frame is still being copied, queued or sent. This one is given up rather than
    // making the render queue wait.
    if (handingOver_) {
      ++dropped_;
      return;
    }
    // Leaves before handingOver_ is set, so a failed allocation doesn't block later frames.
    if (!pipe_->ensureBuffers(bytes)) return;
    pipe = pipe_;
    buffer = pipe->buffers[nextBuffer_];
    nextBuffer_ = (nextBuffer_ + 1) % 3;
    handingOver_ = true;
  }
  // The buffer is neither queued nor lent to the runtime (see the class comment), so it is filled
  // with the lock released.
  bool copied = read->takeInto(buffer, stride);
  QXNDIFrame ndiFrame{};
  ndiFrame.width = layout_.width;
  ndiFrame.height = layout_.height;
  ndiFrame.stride = int32_t(stride);
  ndiFrame.format = layout_.format == PackedLayout::Format::uyvy ? QXNDIFormatUYVY : QXNDIFormatBGRX;
  ndiFrame.frameRateN = rate_.numerator;
  ndiFrame.frameRateD = rate_.denominator;
  ndiFrame.data = buffer;
  if (!copied) {
    // No send follows a failed copy, so afterSend() won't clear the flag; left set, it would make
    // every later frame count as dropped.
    std::lock_guard hold(lock_);
    handingOver_ = false;
    return;
  }
  std::weak_ptr<NDIOutput> weak = weak_from_this();
  // The task shares the pipe, which keeps the buffer behind ndiFrame.data alive through the send
  // even if stop() has run meanwhile.
  queue_->async([weak, pipe = std::move(pipe), ndiFrame] {
    pipe->sender->send(ndiFrame);
    if (auto self = weak.lock()) self->afterSend(pipe);
  });
}

void NDIOutput::afterSend(const std::shared_ptr<Pipe>& pipe) {
  const double now = clock_();
  std::unique_lock hold(lock_);
  handingOver_ = false;
  sent_.tick(now);
  // Asks for receivers at most once a second: after a check at 10.0, a send at 10.9 skips it and
  // one at 11.0 asks again. The first send checks at once, as the last check starts at minus
  // infinity.
  if (now - lastReceiverCheck_ >= 1.0) {
    lastReceiverCheck_ = now;
    hold.unlock();
    const int count = pipe->sender->receivers();
    hold.lock();
    // stop() may have run while lock_ was released; the pipe then differs and its "Stopped" text
    // must stay.
    if (pipe_ == pipe && count != receivers_) {
      receivers_ = count;
      if (sendingAs_) detail_ = ndiSendingText(*sendingAs_, count);
    }
  }
  ++framesSent_;  // counted once the whole step is done
}

}  // namespace tarvel
