/*
 * Sends rendered frames out of a DeckLink connector. A start runs on the serial queue: it opens
 * the device, chooses a mode and starts the playback. The render thread then calls encode(), which
 * packs a frame and queues its readback, and deliver(), which copies it into a free slot and
 * schedules it; the completion callback returns the slot and asks for more. io_ keeps starting,
 * delivering and stopping apart, while lock_ guards the state and schedule and is taken after io_.
 * Failures that may pass arm a retry timer.
 */
#include "decklink/DeckLinkOutput.hpp"

#include <algorithm>

#include "decklink/DeckLinkStart.hpp"
#include "runtime/Log.hpp"
#include "runtime/RepeatingTimer.hpp"
#include "runtime/SerialQueue.hpp"

namespace tarvel {

// ---- The schedule ----

std::optional<DeckLinkSchedule::Placed> DeckLinkSchedule::place(std::optional<int64_t> hint) {
  // Every slot is with the driver, so the frame is counted and given up instead of waiting.
  if (free.empty()) {
    unplaced += 1;
    return std::nullopt;
  }
  const int64_t slot = free.front();
  free.erase(free.begin());
  // Indexes run on by one unless the stream has caught up: with next at 5 and hint 7, slots 5 to 7
  // are past, so the frame gets 8 and three count as skipped.
  int64_t index = next;
  if (hint && next < *hint + 1) {
    index = *hint + 1;
    skippedSlots += *hint + 1 - next;
  }
  next = index + 1;
  queued += 1;
  return Placed{slot, index};
}

// The slot comes back whatever the result, and isn't listed twice if it is already free. A flushed
// frame adds to no counter.
void DeckLinkSchedule::complete(int64_t slot, DeckLinkFrameResult result) {
  queued = std::max<int64_t>(queued - 1, 0);
  if (std::find(free.begin(), free.end(), slot) == free.end()) free.push_back(slot);
  switch (result) {
    case DeckLinkFrameResult::completed:
      shown += 1;
      break;
    case DeckLinkFrameResult::late:
      late += 1;
      break;
    case DeckLinkFrameResult::dropped:
      dropped += 1;
      break;
    case DeckLinkFrameResult::flushed:
      break;
  }
}

// ---- The output ----

std::shared_ptr<DeckLinkOutput> DeckLinkOutput::make(const ScreenOutput& output, GPU& gpu,
                                                     std::shared_ptr<DeckLinkRegistry> registry,
                                                     std::function<double()> clock) {
  // The timer is added after construction because its closure needs a weak pointer, which exists
  // only once a shared one owns the object. Being weak, it doesn't keep the output alive.
  auto made = std::make_shared<DeckLinkOutput>(Passkey{}, output, gpu, std::move(registry), std::move(clock));
  std::weak_ptr<DeckLinkOutput> weak = made;
  made->retry_ = std::make_unique<RepeatingTimer>(made->queue_, kRetrySeconds, [weak] {
    if (auto output = weak.lock()) output->startNow();
  });
  return made;
}

DeckLinkOutput::DeckLinkOutput(Passkey, const ScreenOutput& output, GPU& gpu,
                               std::shared_ptr<DeckLinkRegistry> registry, std::function<double()> clock)
    : outputID_(output.id),
      output_(output),
      packing_(PackedLayout::forOutput(output.size.width, output.size.height)),
      gpu_(gpu),
      registry_(std::move(registry)),
      clock_(clock ? std::move(clock) : deckLinkUptime),
      queue_(std::make_shared<SerialQueue>("com.quenfold.display.decklink.out")) {}

DeckLinkOutput::~DeckLinkOutput() {
  if (retry_) retry_->cancel();
  std::shared_ptr<DeckLinkPlaying> playback;
  {
    // Moved out under the lock and dropped after it, so the close doesn't run with lock_ held.
    std::lock_guard hold(lock_);
    playback = std::move(playback_);
  }
  // Closing stops the playback; from inside its own callback the driver view closes it elsewhere.
  playback.reset();
}

DeckLinkOutput::State DeckLinkOutput::state() const {
  std::lock_guard hold(lock_);
  return state_;
}

bool DeckLinkOutput::isRunning() const {
  std::lock_guard hold(lock_);
  // A playback on trial after refusals takes frames while it reads failed: one must reach the wire.
  return state_ == State::running || (onTrial_ && playback_);
}

// Nothing when not running, 0 while the queue fills, then the rate that completed() measures.
std::optional<double> DeckLinkOutput::fps() const {
  std::lock_guard hold(lock_);
  // Frames that reached the wire: none while the output is still filling its queue.
  if (state_ == State::running) return schedule_.started ? showing_.value : 0;
  return std::nullopt;
}

// Counts against the depth, not the slots: depth 3 with one frame queued wants two, although more
// slots are free.
std::optional<int64_t> DeckLinkOutput::framesWanted() const {
  std::lock_guard hold(lock_);
  if (!playback_) return 0;
  return std::max<int64_t>(0, schedule_.depth - schedule_.queued);
}

// The request is called with lock_ released, but startNow() and deliver() still hold io_ at that
// point, so it must not call stop() or deliver() itself.
void DeckLinkOutput::setRequest(std::function<void()> request) {
  std::lock_guard hold(lock_);
  request_ = std::move(request);
}

DeckLinkSchedule DeckLinkOutput::schedule() const {
  std::lock_guard hold(lock_);
  return schedule_;
}

std::optional<DeckLinkMode> DeckLinkOutput::mode() const {
  std::lock_guard hold(lock_);
  return mode_;
}

std::optional<std::string> DeckLinkOutput::detail() const {
  // Asked before lock_ is taken, so the registry isn't called under it.
  std::optional<std::string> version = registry_->driverVersion();
  std::lock_guard hold(lock_);
  if (state_ != State::running || !mode_ || !port_) return why_;
  const std::string place = placeLocked();
  const std::string reason = preferred_ ? ", because it can’t send " + *preferred_ : "";
  const std::string driver = version ? " Desktop Video " + *version + "." : "";
  if (schedule_.started) {
    return "Sending " + mode_->name + " out of " + place + reason + ". " + std::to_string(schedule_.late) + " late, " +
           std::to_string(schedule_.dropped) + " dropped." + driver;
  }
  return "Starting " + mode_->name + " out of " + place + reason + "…" + driver;
}

// Returns at once; the outcome shows later in state() and detail().
void DeckLinkOutput::start() {
  std::weak_ptr<DeckLinkOutput> weak = weak_from_this();
  queue_->async([weak] {
    if (auto output = weak.lock()) output->startNow();
  });
}

// An empty job on the serial queue, which returns after the work queued before it, such as a
// start.
void DeckLinkOutput::settle() {
  queue_->sync([] {});
}

// The caller holds lock_, as for failLocked(). An unknown port reads "SDI ?".
std::string DeckLinkOutput::placeLocked() const {
  std::string place = "SDI " + (port_ ? std::to_string(*port_) : std::string("?"));
  if (deviceName_) place += " (" + *deviceName_ + ")";
  return place;
}

void DeckLinkOutput::failLocked(State state, std::string why) {
  state_ = state;
  why_ = std::move(why);
}

// Takes lock_ itself, so callers release it first. stop() sets its flag and cancels the timer
// under the same lock, so no retry can be armed after it.
void DeckLinkOutput::retryLater() {
  std::lock_guard hold(lock_);
  if (stopped_) return;
  // The timer keeps firing every 2 s until a start succeeds or fails for good.
  if (retry_) retry_->start(kRetrySeconds);
}

// Holds io_ for the whole attempt: stop() waits for it to end, and deliver() drops its frames
// meanwhile. If a playback already exists, a further start just cancels the timer.
void DeckLinkOutput::startNow() {
  std::unique_lock io(io_);
  {
    std::lock_guard hold(lock_);
    if (stopped_ || playback_) {
      if (retry_) retry_->cancel();
      return;
    }
  }
  // Cancelled here, started again below only when this attempt may be retried.
  if (retry_) retry_->cancel();

  DeckLinkOpening<DeckLinkPlaying> opening =
      openDeckLink(*registry_, output_.device, false, &DeckLinkDriver::openPlayback, "can’t send.");
  if (!opening.opened) {
    {
      std::lock_guard hold(lock_);
      failLocked(opening.missing ? State::missing : State::failed, opening.why);
    }
    if (opening.retry) retryLater();
    return;
  }
  std::shared_ptr<DeckLinkPlaying> playback = std::move(opening.opened);
  const DeckLinkDevice& device = opening.device;
  const int64_t port = opening.port;
  const std::string sdi = opening.sdi();

  DeckLinkMode::Choice choice =
      DeckLinkMode::choose(output_.size.width, output_.size.height, output_.frameRate, *playback, format_);
  // No retry is armed here. The local pointer goes on return, which lets the opened device go.
  if (choice.kind != DeckLinkMode::Choice::Kind::mode || !choice.mode) {
    std::lock_guard hold(lock_);
    failLocked(State::failed, choice.text);
    return;
  }
  const DeckLinkMode mode = *choice.mode;

  // The depth is how many frames stay queued, and two more slots leave room to write the next
  // ones. A preroll of 2, or none, gives depth 3 and five slots; 6 gives depth 6 and eight slots.
  const int64_t preroll = device.minimumPreroll.value_or(0);
  const int64_t depth = preroll < 4 ? 3 : preroll;
  const int64_t buffers = depth + 2;

  // The playback belongs to the output, so a strong pointer in its callback would keep both alive
  // in a circle.
  std::weak_ptr<DeckLinkOutput> weak = weak_from_this();
  DeckLinkPlaying::Started started =
      playback->start(mode.code, uint32_t(format_), int32_t(mode.width), int32_t(mode.height), int32_t(buffers),
                      [weak](int64_t index, DeckLinkFrameResult result) {
                        if (auto output = weak.lock()) output->completed(index, result);
                      });
  if (started.result != 0) {
    {
      std::lock_guard hold(lock_);
      switch (started.result) {
        case 1:
          failLocked(State::failed, sdi + " is busy: another app (or another output or input here) is using " +
                                        device.displayName + ".");
          break;
        case 2:
        case 3:
          failLocked(State::failed, sdi + " wouldn’t start " + mode.name + ".");
          break;
        default:
          failLocked(State::failed, sdi + " (" + device.displayName + ") didn’t start.");
          break;
      }
    }
    // Results 2 and 3 mean the mode was refused and end the attempts; a busy device or another
    // failure is tried again.
    if (started.result != 2 && started.result != 3) retryLater();
    return;
  }

  // A note means the first candidate was refused; its name is looked up again for detail().
  std::optional<std::string> preferred;
  if (choice.note) {
    auto candidates = DeckLinkMode::candidates(mode.width, mode.height, output_.frameRate);
    if (!candidates.empty()) preferred = candidates.front().name;
  }
  std::function<void()> request;
  {
    // A stop() that came during this attempt is waiting for io_ and will take this playback out
    // again. The schedule starts afresh with slots 0 to buffers - 1 free, so counters and indexes
    // begin at zero.
    std::lock_guard hold(lock_);
    playback_ = playback;
    mode_ = mode;
    preferred_ = preferred;
    port_ = port;
    deviceName_ = device.displayName;
    rowBytes_ = started.rowBytes;
    schedule_ = DeckLinkSchedule{};
    refusedInARow_ = 0;
    schedule_.depth = depth;
    schedule_.free.clear();
    for (int64_t slot = 0; slot < buffers; ++slot) schedule_.free.push_back(slot);
    showing_ = FrameRate{};
    if (onTrial_) {
      // The device refused every frame of its last playback: it is sending only once one is shown.
      failLocked(State::failed, placeLocked() + " won’t take frames.");
    } else {
      state_ = State::running;
      why_.reset();
    }
    request = request_;
  }
  Logger::output().notice("DeckLink output " + logText(outputID_) + ": " + mode.name + " out of " + sdi + " (" +
                          device.displayName + ")");
  // Asks for the first frame; no completion can do so yet, as nothing is queued.
  if (request) request();
}

void DeckLinkOutput::encode(const GPUTextureRef& frame, Compositor&) {
  // Drops a readback that was never delivered. Each early return below leaves read_ empty, and
  // deliver() then does nothing.
  read_.reset();
  if (packing_.format != PackedLayout::Format::uyvy || !frame) return;
  // Tried once per output: after a failure later frames return early instead of building and
  // logging again.
  if (!packerTried_) {
    packerTried_ = true;
    try {
      packer_ = std::make_unique<FramePacker>(gpu_);
      packed_ = FramePacker::makePackedTexture(gpu_, packing_);
    } catch (const GPU::Failure& failure) {
      Logger::output().error("DeckLink output " + logText(outputID_) + ": no frame packer: " + failure.description());
    }
    // Without the texture the packer is of no use, so either both exist or neither does.
    if (!packed_) packer_.reset();
  }
  if (!packer_ || !packed_) return;
  if (frame->width() != packing_.width || frame->height() != packing_.height) return;
  if (!packer_->encode(*frame, *packed_, matrix_)) return;
  // Read back with the frame's own GL work; deliver() takes it after the frame's fence.
  read_ = gpu_.queueRead(*packed_);
}

void DeckLinkOutput::deliver(const GPUTextureRef& frame, double) {
  // Taken out at once, so whichever way this returns the readback isn't used for a later frame.
  std::unique_ptr<GPUReadback> read = std::move(read_);
  if (!read || !packed_ || !frame) return;
  if (frame->width() != packing_.width || frame->height() != packing_.height) return;

  // The render thread never waits for a start or a stop: the frame is dropped instead.
  std::unique_lock io(io_, std::try_to_lock);
  if (!io.owns_lock()) return;
  std::shared_ptr<DeckLinkPlaying> playback;
  DeckLinkMode mode;
  int64_t rowBytes = 0;
  bool started = false;
  {
    // Copied so the playback can be called without lock_, which completed() needs; the shared
    // pointer keeps it alive meanwhile.
    std::lock_guard hold(lock_);
    if (stopped_ || !playback_ || !mode_) return;
    playback = playback_;
    mode = *mode_;
    rowBytes = rowBytes_;
    started = schedule_.started;
  }

  // Stream time divided by frame duration is the index now playing: 4004 at a duration of 1001
  // gives 4. Before playback starts there is no hint, and indexes count up from 0.
  std::optional<int64_t> hint;
  if (started && mode.frameDuration > 0) {
    if (auto time = playback->streamTime(mode.timeScale)) hint = *time / mode.frameDuration;
  }
  std::optional<DeckLinkSchedule::Placed> placed;
  {
    std::lock_guard hold(lock_);
    placed = schedule_.place(hint);
  }
  if (!placed) return;

  bool scheduled = false;
  const size_t packedRow = size_t(packed_->width()) * 4;
  // A device row shorter than the packed one would be overrun, so it counts as a refusal. Longer
  // rows are fine, as the copy is told the row length.
  if (rowBytes > 0 && size_t(rowBytes) >= packedRow) {
    if (uint8_t* bytes = playback->frameBytes(int32_t(placed->slot))) {
      const bool copied = read->takeInto(bytes, size_t(rowBytes));
      // Closes the access that frameBytes() opened, whether or not the copy worked, and before the
      // slot is scheduled.
      playback->endFrameAccess(int32_t(placed->slot));
      scheduled = copied && playback->schedule(int32_t(placed->slot), placed->index * mode.frameDuration,
                                               mode.frameDuration, mode.timeScale) == 0;
    }
  }
  // Undoes place(): the slot returns to the front and the queue count drops. The index is given
  // back only if no later one was handed out, so a refused frame 8 leaves 8 for the next frame.
  if (!scheduled) {
    bool failed = false;
    {
      std::lock_guard hold(lock_);
      schedule_.free.insert(schedule_.free.begin(), placed->slot);
      schedule_.queued = std::max<int64_t>(schedule_.queued - 1, 0);
      if (schedule_.next == placed->index + 1) schedule_.next = placed->index;
      // A device that takes nothing is not sending: the output fails and starts again later.
      if (++refusedInARow_ >= kRefusalsToFail) {
        failed = true;
        playback_.reset();
        onTrial_ = true;
        failLocked(State::failed, placeLocked() + " won’t take frames.");
      }
    }
    refusals_.note("DeckLink output " + logText(outputID_) + ": a frame wouldn't schedule", clock_());
    if (failed) {
      refusals_.end();
      // The job needs io_, which this call still holds, so the stop begins after deliver()
      // returns.
      stopLater(std::move(playback));
      retryLater();
    }
    return;
  }
  refusals_.end();

  // Playback waits for a full queue. At depth 3 the first two frames each ask for another and the
  // third starts it; from then on completed() does the asking.
  bool startPlayback = false;
  bool askForMore = false;
  std::function<void()> request;
  {
    std::lock_guard hold(lock_);
    refusedInARow_ = 0;
    if (!schedule_.started) {
      if (schedule_.queued >= schedule_.depth) {
        schedule_.started = true;
        startPlayback = true;
      } else {
        askForMore = schedule_.depth - schedule_.queued > 0;
      }
    }
    request = request_;
  }
  // Starts at time 0, where index 0 was scheduled. A failure here arms no retry.
  if (startPlayback && playback->startPlayback(0, mode.timeScale) != 0) {
    {
      std::lock_guard hold(lock_);
      playback_.reset();
      failLocked(State::failed,
                 "SDI " + (port_ ? std::to_string(*port_) : std::string("?")) + " wouldn’t start playing.");
    }
    stopLater(std::move(playback));
    return;
  }
  if (askForMore && request) request();
}

// Runs from the playback's callback and must not take io_: stop() holds io_ while the driver waits
// for its callbacks, and both would hang. Once playback_ is cleared, callbacks still arriving are
// ignored.
void DeckLinkOutput::completed(int64_t slot, DeckLinkFrameResult result) {
  const double now = clock_();
  std::function<void()> request;
  {
    std::lock_guard hold(lock_);
    if (!playback_) return;
    schedule_.complete(slot, result);
    // A late frame still reached the wire, so it counts for the rate and ends a trial; dropped and
    // flushed ones don't.
    if (result == DeckLinkFrameResult::completed || result == DeckLinkFrameResult::late) {
      showing_.tick(now);
      if (onTrial_) {
        onTrial_ = false;
        state_ = State::running;
        why_.reset();
      }
    }
    // At depth 3 a request goes out when one frame or none is left queued, not after each
    // completion.
    if (schedule_.depth - schedule_.queued >= 2) request = request_;
  }
  if (request) request();
}

void DeckLinkOutput::stopLater(std::shared_ptr<DeckLinkPlaying> playback) {
  // On a real card stopping waits for the driver's callback thread: never on the render thread.
  // Queued before any retry, so the device is closed before it is opened again.
  std::weak_ptr<DeckLinkOutput> weak = weak_from_this();
  queue_->async([weak, playback = std::move(playback)]() mutable {
    // Declared before the lock, so io_ is released before this reference to its owner goes. If the
    // output is already gone, the job still owns the playback and closes it.
    std::shared_ptr<DeckLinkOutput> output = weak.lock();
    std::unique_lock<std::mutex> io;
    if (output) io = std::unique_lock(output->io_);
    playback->stop();
    playback.reset();  // closed here, under io
  });
}

// The flag is set before waiting for io_, so a start in progress can finish but no later one
// begins.
void DeckLinkOutput::stop() {
  {
    std::lock_guard hold(lock_);
    stopped_ = true;
    if (retry_) retry_->cancel();
  }
  std::unique_lock io(io_);
  std::shared_ptr<DeckLinkPlaying> playback;
  {
    std::lock_guard hold(lock_);
    playback = std::move(playback_);
    playback_.reset();
    failLocked(State::missing, "Stopped");
  }
  // Called without lock_, since callbacks that finish during the stop need it in completed().
  if (playback) playback->stop();
}

}  // namespace tarvel
