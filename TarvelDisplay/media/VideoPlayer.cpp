#include "media/VideoPlayer.hpp"

#include <pthread.h>

#include <algorithm>
#include <cmath>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <limits>
#include <mutex>
#include <thread>
#include <vector>

#include "media/VideoWorkers.hpp"
#include "runtime/Clock.hpp"

namespace tarvel {

namespace {
constexpr double kInf = std::numeric_limits<double>::infinity();
// Seeks land this far after the wanted time, so the picture that starts exactly there is taken.
constexpr double kSeekNudge = 0.0005;
// How often an idle worker looks at the clock for the end of the item.
constexpr auto kIdleWake = std::chrono::milliseconds(10);
// A picture counts as due this close before its time, so a render clock that lands on a frame
// boundary with rounding error still shows that frame.
constexpr double kDueSlack = 1e-6;
}  // namespace

struct VideoPlayer::Core {
  Options options;
  mutable std::mutex lock;
  std::condition_variable wake;
  std::thread worker;

  // Guarded by `lock`.
  Status status = Status::unknown;
  std::string problem;
  std::optional<VideoFileInfo> info;
  bool stopped = false;
  bool wantsPlay = false;
  bool seeking = false;
  bool atEnd = false;
  bool soundWanted = false;
  EndAction endAction = EndAction::pause;
  std::optional<double> endTime;
  double anchorItem = 0;
  double anchorHost = 0;
  bool running = false;  // the clock's rate is 1
  std::deque<VideoPlayerFrame> frames;
  std::deque<VideoSoundChunk> sound;  // chunk times are item times
  double soundQueuedSeconds = 0;
  uint64_t droppedFrames = 0;
  uint64_t droppedSound = 0;
  bool dataEnded = false;
  double dataEndItem = kInf;  // item time where the pictures ran out
  struct SeekRequest {
    double target = 0;  // file seconds
    uint64_t id = 0;
    std::function<void(bool)> done;
  };
  std::optional<SeekRequest> pendingSeek;
  uint64_t seekCounter = 0;
  std::function<void(const VideoFileInfo&)> onReady;
  std::function<void()> onEnd;
  std::function<void(const std::string&)> onFailure;
  // Whether the open's outcome was handed to its handler. A threaded worker may open the file (or
  // fail to) before the caller who made the player has set the handlers; the outcome is handed over
  // at the worker's next step after they are set, so a player never misses whether it has sound.
  bool readyTold = false;
  bool failureTold = false;

  // Worker-only state (touched by the worker thread, or by pump() in test mode).
  std::unique_ptr<VideoDecoder> decoder;
  bool opened = false;
  std::optional<SeekRequest> activeSeek;  // being positioned
  // Skipping to a start (after a seek or at a loop's seam): pictures before `skipTo` are held
  // back; the last of them is what is on screen at `skipTo`.
  std::optional<double> skipTo;
  std::optional<VideoPlayerFrame> heldBack;
  double heldBackTime = 0;  // the held-back picture's own file time
  double loopOffset = 0;    // item time minus file time for the current pass
  bool emittedSinceSkip = false;
  double lastEmittedItem = 0;

  double now() const { return options.clock->uptime(); }

  // Lock held.
  double itemTimeLocked(double host) const {
    double t = running ? anchorItem + (host - anchorHost) : anchorItem;
    if (!options.loop) t = std::min(t, itemEndLocked());
    return t;
  }
  double itemEndLocked() const {
    if (options.loop) return kInf;
    // The item lasts as long as the file says (sound may outlast the pictures); only a file that
    // doesn't say ends where its pictures ran out.
    double end = info && info->duration ? *info->duration : dataEndItem;
    if (endTime) end = std::min(end, *endTime);
    return end;
  }
  // Re-anchors the clock whenever whether it runs may have changed.
  void retimeLocked() {
    const double host = now();
    const double t = itemTimeLocked(host);
    const bool shouldRun = wantsPlay && status == Status::readyToPlay && !seeking && !atEnd;
    anchorItem = t;
    anchorHost = host;
    running = shouldRun;
  }
  double soundSecondsOf(const VideoSoundChunk& c) const { return double(c.frames()) / VideoSoundChunk::kRate; }

  // Checks the clock against the end of the item; returns whether it just ended.
  bool checkEndLocked() {
    if (options.loop || atEnd || !running || seeking) return false;
    const double end = itemEndLocked();
    if (!std::isfinite(end)) return false;
    if (itemTimeLocked(now()) < end) return false;
    atEnd = true;
    if (endAction == EndAction::pause) wantsPlay = false;
    retimeLocked();
    anchorItem = end;
    return true;
  }

  // A picture that a later due picture supersedes will never be shown: drop it, so a reader that
  // fell behind doesn't hold the worker back.
  void pruneLocked() {
    if (frames.size() < 2) return;
    const double t = itemTimeLocked(now()) + kDueSlack;
    while (frames.size() >= 2 && frames[1].itemTime <= t) {
      frames.pop_front();
      ++droppedFrames;
    }
  }

  bool hasWorkLocked() const {
    if (stopped || status == Status::failed) return false;
    if (!opened || pendingSeek) return true;
    if (dataEnded) return false;
    size_t cap = options.frameCapacity;
    // Sound comes interleaved with pictures; a listener must not starve because the pictures
    // are far enough ahead.
    if (soundWanted && soundQueuedSeconds < 0.5) cap = options.frameCapacity * 3;
    return frames.size() < cap;
  }

  void pushFrameLocked(VideoPlayerFrame f) {
    lastEmittedItem = f.itemTime;
    frames.push_back(std::move(f));
    emittedSinceSkip = true;
  }

  void pushSoundLocked(VideoSoundChunk c) {
    soundQueuedSeconds += soundSecondsOf(c);
    sound.push_back(std::move(c));
    while (soundQueuedSeconds > options.soundCapacitySeconds && sound.size() > 1) {
      droppedSound += sound.front().frames();
      soundQueuedSeconds -= soundSecondsOf(sound.front());
      sound.pop_front();
    }
  }

  void clearQueuesLocked() {
    frames.clear();
    sound.clear();
    soundQueuedSeconds = 0;
  }

  void failLocked(const std::string& sentence, std::vector<std::function<void()>>& after) {
    if (status == Status::failed) return;
    status = Status::failed;
    problem = sentence;
    retimeLocked();
    tellFailureLocked(after);
    if (activeSeek) {
      if (activeSeek->done) after.push_back([d = activeSeek->done] { d(false); });
      activeSeek.reset();
    }
  }

  void tellReadyLocked(std::vector<std::function<void()>>& after) {
    if (readyTold || !onReady || !info) return;
    readyTold = true;
    after.push_back([h = onReady, i = *info] { h(i); });
  }
  void tellFailureLocked(std::vector<std::function<void()>>& after) {
    if (failureTold || !onFailure || status != Status::failed) return;
    failureTold = true;
    after.push_back([h = onFailure, p = problem] { h(p); });
  }

  // Completes the seek being positioned (lock held); the clock starts from its target.
  void finishSeekLocked(std::vector<std::function<void()>>& after) {
    if (!activeSeek) return;
    if (!pendingSeek) {
      seeking = false;
      anchorItem = activeSeek->target;
      anchorHost = now();
      retimeLocked();
    }
    if (activeSeek->done) after.push_back([d = activeSeek->done] { d(true); });
    activeSeek.reset();
  }

  // One unit of the worker's work. Returns false when there was nothing to do.
  bool step() {
    std::vector<std::function<void()>> after;
    bool did = stepInner(after);
    for (auto& f : after) f();
    return did;
  }

  bool stepInner(std::vector<std::function<void()>>& after) {
    std::unique_lock<std::mutex> l(lock);
    if (stopped) {
      // Test mode: the stepping thread lets go of the file once it sees the stop.
      l.unlock();
      decoder.reset();
      return false;
    }
    tellReadyLocked(after);
    tellFailureLocked(after);
    if (checkEndLocked() && onEnd) after.push_back(onEnd);
    pruneLocked();
    if (!hasWorkLocked()) return !after.empty();
    if (!opened) {
      l.unlock();
      std::string sentence;
      auto d = VideoDecoder::open(options.path, options.withSound, &sentence);
      l.lock();
      opened = true;
      if (!d) {
        failLocked(sentence, after);
        return true;
      }
      decoder = std::move(d);
      info = decoder->info();
      status = Status::readyToPlay;
      if (options.loop) {
        // The first pass starts at the span's start.
        skipTo = options.loop->start + kSeekNudge;
        loopOffset = 0;
        anchorItem = *skipTo;
        l.unlock();
        decoder->seek(options.loop->start);
        l.lock();
      } else {
        skipTo = anchorItem;
        if (anchorItem > 0) {
          l.unlock();
          decoder->seek(anchorItem);
          l.lock();
        }
      }
      emittedSinceSkip = false;
      retimeLocked();
      tellReadyLocked(after);
      return true;
    }
    if (pendingSeek) {
      if (activeSeek && activeSeek->done) after.push_back([d = activeSeek->done] { d(false); });
      activeSeek = std::move(pendingSeek);
      pendingSeek.reset();
      clearQueuesLocked();
      dataEnded = false;
      dataEndItem = kInf;
      atEnd = false;
      heldBack.reset();
      const double target = activeSeek->target;
      skipTo = target;
      emittedSinceSkip = false;
      loopOffset = 0;
      l.unlock();
      decoder->seek(target);
      return true;
    }
    l.unlock();
    VideoDecoder::Got got = decoder->next();
    switch (got) {
      case VideoDecoder::Got::failure: {
        l.lock();
        failLocked(decoder->problem(), after);
        return true;
      }
      case VideoDecoder::Got::end:
        handleEnd(l, after);
        return true;
      case VideoDecoder::Got::sound:
        handleSound(l);
        return true;
      case VideoDecoder::Got::picture:
        handlePicture(l, after);
        return true;
    }
    return true;
  }

  double spanEnd() const {
    // Pictures at or after this file time are not part of the item.
    double end = kInf;
    if (options.loop) end = options.loop->end - kSeekNudge;
    return end;
  }

  void handlePicture(std::unique_lock<std::mutex>& l, std::vector<std::function<void()>>& after) {
    const double pts = decoder->pictureTime();
    std::optional<double> stopAt;
    {
      l.lock();
      if (endTime) stopAt = *endTime;
      l.unlock();
    }
    double limit = spanEnd();
    if (stopAt) limit = std::min(limit, *stopAt);
    if (pts >= limit) {
      handleEnd(l, after);
      return;
    }
    const double frameDuration = decoder->info().frameDuration;
    if (skipTo && pts <= *skipTo) {
      // Held back: only the picture that is still on screen at skipTo is worth converting (or, in a
      // file that doesn't tell its length, any picture: the target may lie past the last one).
      if (pts + frameDuration > *skipTo - 1e-6 || !heldBack || !decoder->info().duration) {
        auto pic = decoder->convertPicture();
        if (pic) {
          heldBack = VideoPlayerFrame{pic, *skipTo, *skipTo + loopOffset};
          heldBackTime = pts;
        }
      }
      return;
    }
    auto pic = decoder->convertPicture();
    l.lock();
    if (pendingSeek) {
      l.unlock();
      return;  // a seek came in while decoding: this picture belongs to the old position
    }
    if (skipTo) {
      if (heldBack) {
        pushFrameLocked(std::move(*heldBack));
        heldBack.reset();
      } else if (pic) {
        // The first picture comes after the wanted time: it shows from that time.
        pushFrameLocked(VideoPlayerFrame{pic, *skipTo, *skipTo + loopOffset});
        pic.reset();
      }
      skipTo.reset();
      finishSeekLocked(after);
    }
    if (pic) pushFrameLocked(VideoPlayerFrame{pic, pts, pts + loopOffset});
    l.unlock();
  }

  void handleSound(std::unique_lock<std::mutex>& l) {
    VideoSoundChunk c = decoder->takeSound();
    l.lock();
    const bool wanted = soundWanted && !options.loop;
    double limit = endTime.value_or(kInf);
    l.unlock();
    if (!wanted || c.samples.empty()) return;
    // Trim what lies before a seek target or after the end.
    if (skipTo || activeSeek) {
      const double from = skipTo ? *skipTo - kSeekNudge : c.time;
      if (c.time < from) {
        const size_t cut = std::min(c.frames(), size_t(std::llround((from - c.time) * VideoSoundChunk::kRate)));
        c.samples.erase(c.samples.begin(), c.samples.begin() + cut * VideoSoundChunk::kChannels);
        c.time += double(cut) / VideoSoundChunk::kRate;
      }
    }
    if (c.time >= limit) return;
    const double endOfChunk = c.time + double(c.frames()) / VideoSoundChunk::kRate;
    if (endOfChunk > limit) {
      const size_t keep = size_t(std::max(0.0, (limit - c.time) * VideoSoundChunk::kRate));
      c.samples.resize(std::min(c.samples.size(), keep * VideoSoundChunk::kChannels));
    }
    if (c.samples.empty()) return;
    c.time += loopOffset;
    l.lock();
    if (!pendingSeek) pushSoundLocked(std::move(c));
    l.unlock();
  }

  void handleEnd(std::unique_lock<std::mutex>& l, std::vector<std::function<void()>>& after) {
    if (options.loop) {
      // Back to the span's start, one pass further on the item clock, without a gap: the last
      // held-back picture of this pass (if any) is flushed first.
      l.lock();
      if (skipTo && heldBack) {
        pushFrameLocked(std::move(*heldBack));
        heldBack.reset();
      }
      if (skipTo && !emittedSinceSkip) {
        // A whole pass went by without a picture: the span holds none. Stop rather than spin.
        dataEnded = true;
        l.unlock();
        return;
      }
      const double pass = options.loop->end - options.loop->start;
      loopOffset += pass;
      skipTo = options.loop->start + kSeekNudge;
      emittedSinceSkip = false;
      l.unlock();
      decoder->seek(options.loop->start);
      return;
    }
    l.lock();
    if (skipTo) {
      if (heldBack) {
        // A file that doesn't tell its length ends where its pictures run out: a seek past them
        // lands on the last one, at the end, not at the far-off time asked for.
        const double picturesEnd = heldBackTime + decoder->info().frameDuration;
        if (!(info && info->duration) && *skipTo > picturesEnd) {
          heldBack->fileTime = heldBackTime;
          heldBack->itemTime = heldBackTime;
          if (activeSeek) activeSeek->target = picturesEnd;
        }
        pushFrameLocked(std::move(*heldBack));
        heldBack.reset();
      }
      skipTo.reset();
      finishSeekLocked(after);
    }
    dataEnded = true;
    dataEndItem = std::max(lastEmittedItem + decoder->info().frameDuration, 0.0);
    l.unlock();
  }

  void runWorker() {
    pthread_setname_np(pthread_self(), "tarvel-video");
    for (;;) {
      {
        std::unique_lock<std::mutex> l(lock);
        if (!stopped && !hasWorkLocked()) wake.wait_for(l, kIdleWake);
        if (stopped) break;
      }
      step();
    }
    decoder.reset();
  }
};

VideoPlayer::VideoPlayer(Options options) : core_(std::make_shared<Core>()) {
  core_->options = std::move(options);
  if (!core_->options.clock) core_->options.clock = SystemClock::shared();
  core_->options.frameCapacity = std::max<size_t>(core_->options.frameCapacity, 2);
  core_->anchorHost = core_->now();
  if (!core_->options.manualPump) {
    core_->worker = std::thread([c = core_] { c->runWorker(); });
  }
}

VideoPlayer::~VideoPlayer() {
  stop();
}

void VideoPlayer::stop() {
  std::thread worker;
  {
    std::lock_guard<std::mutex> l(core_->lock);
    core_->stopped = true;
    core_->clearQueuesLocked();
    core_->onReady = nullptr;
    core_->onEnd = nullptr;
    core_->onFailure = nullptr;
    worker = std::move(core_->worker);
  }
  core_->wake.notify_all();
  // The worker ends by itself at its next look at `stopped` (after at most one picture's decoding)
  // and lets go of the file then; it is joined on the joiner's thread, so stopping never stalls
  // the render queue. The decoder is the worker's alone (in test mode, pump()'s): never touched here.
  VideoWorkers::shared().retire(std::move(worker));
}

void VideoPlayer::setOnReady(std::function<void(const VideoFileInfo&)> handler) {
  {
    std::lock_guard<std::mutex> l(core_->lock);
    core_->onReady = std::move(handler);
  }
  core_->wake.notify_all();  // an open that came first is told at the next step
}
void VideoPlayer::setOnEnd(std::function<void()> handler) {
  std::lock_guard<std::mutex> l(core_->lock);
  core_->onEnd = std::move(handler);
}
void VideoPlayer::setOnFailure(std::function<void(const std::string&)> handler) {
  {
    std::lock_guard<std::mutex> l(core_->lock);
    core_->onFailure = std::move(handler);
  }
  core_->wake.notify_all();
}

void VideoPlayer::play() {
  std::lock_guard<std::mutex> l(core_->lock);
  core_->wantsPlay = true;
  core_->retimeLocked();
  core_->wake.notify_all();
}

void VideoPlayer::pause() {
  std::lock_guard<std::mutex> l(core_->lock);
  core_->wantsPlay = false;
  core_->retimeLocked();
}

bool VideoPlayer::wantsToPlay() const {
  std::lock_guard<std::mutex> l(core_->lock);
  return core_->wantsPlay;
}

void VideoPlayer::seek(double fileSeconds, std::function<void(bool)> done) {
  std::function<void(bool)> superseded;
  {
    std::lock_guard<std::mutex> l(core_->lock);
    if (!std::isfinite(fileSeconds) || fileSeconds < 0) fileSeconds = 0;
    fileSeconds = std::min(fileSeconds, kLongestVideoSeconds);
    if (core_->stopped || core_->status == Status::failed || core_->options.loop) {
      superseded = std::move(done);
    } else {
      if (core_->pendingSeek && core_->pendingSeek->done) superseded = std::move(core_->pendingSeek->done);
      core_->pendingSeek = Core::SeekRequest{fileSeconds, ++core_->seekCounter, std::move(done)};
      core_->seeking = true;
      core_->atEnd = false;
      core_->retimeLocked();
      core_->anchorItem = fileSeconds;
      core_->frames.clear();
      core_->wake.notify_all();
    }
  }
  if (superseded) superseded(false);
}

void VideoPlayer::setEndTime(std::optional<double> fileSeconds) {
  std::lock_guard<std::mutex> l(core_->lock);
  core_->endTime = fileSeconds;
}

void VideoPlayer::setActionAtEnd(EndAction action) {
  std::lock_guard<std::mutex> l(core_->lock);
  core_->endAction = action;
}

void VideoPlayer::setSoundWanted(bool wanted) {
  std::lock_guard<std::mutex> l(core_->lock);
  core_->soundWanted = wanted;
  if (!wanted) {
    core_->sound.clear();
    core_->soundQueuedSeconds = 0;
  }
  core_->wake.notify_all();
}

VideoPlayer::Status VideoPlayer::status() const {
  std::lock_guard<std::mutex> l(core_->lock);
  return core_->status;
}

std::string VideoPlayer::problem() const {
  std::lock_guard<std::mutex> l(core_->lock);
  return core_->problem;
}

std::optional<VideoFileInfo> VideoPlayer::info() const {
  std::lock_guard<std::mutex> l(core_->lock);
  return core_->info;
}

double VideoPlayer::hostTime() const {
  return core_->now();
}

double VideoPlayer::itemTime(double host) const {
  std::lock_guard<std::mutex> l(core_->lock);
  return core_->itemTimeLocked(host);
}

bool VideoPlayer::clockRunning() const {
  std::lock_guard<std::mutex> l(core_->lock);
  return core_->running;
}

bool VideoPlayer::hasNewFrame(double itemTime) const {
  std::lock_guard<std::mutex> l(core_->lock);
  return !core_->frames.empty() && core_->frames.front().itemTime <= itemTime + kDueSlack;
}

std::optional<VideoPlayerFrame> VideoPlayer::copyFrame(double itemTime) {
  std::optional<VideoPlayerFrame> out;
  {
    std::lock_guard<std::mutex> l(core_->lock);
    auto& q = core_->frames;
    while (!q.empty() && q.front().itemTime <= itemTime + kDueSlack) {
      if (out) ++core_->droppedFrames;
      out = std::move(q.front());
      q.pop_front();
    }
  }
  if (out) core_->wake.notify_all();
  return out;
}

size_t VideoPlayer::readSound(double itemTime, float* out, size_t frames) {
  constexpr int ch = VideoSoundChunk::kChannels;
  std::memset(out, 0, frames * ch * sizeof(float));
  size_t real = 0;
  {
    std::lock_guard<std::mutex> l(core_->lock);
    auto& q = core_->sound;
    const double rate = VideoSoundChunk::kRate;
    const double spanEnd = itemTime + frames / rate;
    while (!q.empty()) {
      VideoSoundChunk& c = q.front();
      const double cEnd = c.time + c.frames() / rate;
      if (cEnd <= itemTime + 0.5 / rate) {
        core_->soundQueuedSeconds -= core_->soundSecondsOf(c);
        q.pop_front();
        continue;
      }
      if (c.time >= spanEnd - 0.5 / rate) break;
      // Overlap of [c.time, cEnd) with [itemTime, spanEnd).
      const long long srcStart = std::max(0LL, std::llround((itemTime - c.time) * rate));
      const long long dstStart = std::max(0LL, std::llround((c.time - itemTime) * rate));
      const long long n =
          std::min<long long>(static_cast<long long>(c.frames()) - srcStart, static_cast<long long>(frames) - dstStart);
      if (n > 0) {
        std::memcpy(out + dstStart * ch, c.samples.data() + srcStart * ch, size_t(n) * ch * sizeof(float));
        real += size_t(n);
      }
      if (srcStart + n >= static_cast<long long>(c.frames())) {
        core_->soundQueuedSeconds -= core_->soundSecondsOf(c);
        q.pop_front();
        continue;
      }
      // Keep the rest of the chunk for the next read.
      const size_t used = size_t(srcStart + std::max(n, 0LL));
      core_->soundQueuedSeconds -= double(used) / rate;
      c.samples.erase(c.samples.begin(), c.samples.begin() + used * ch);
      c.time += used / rate;
      break;
    }
  }
  core_->wake.notify_all();
  return real;
}

int VideoPlayer::pump() {
  int n = 0;
  while (core_->step()) {
    if (++n > 100000) break;  // a guard against a file that never ends a step; never reached in practice
  }
  return n;
}

uint64_t VideoPlayer::droppedFrames() const {
  std::lock_guard<std::mutex> l(core_->lock);
  return core_->droppedFrames;
}
uint64_t VideoPlayer::droppedSoundFrames() const {
  std::lock_guard<std::mutex> l(core_->lock);
  return core_->droppedSound;
}
size_t VideoPlayer::queuedFrames() const {
  std::lock_guard<std::mutex> l(core_->lock);
  return core_->frames.size();
}

}  // namespace tarvel
