/*
 * Wraps one video player core in a play that has a trimmed window, a transport state and a sound
 * stream. Positions in the public calls count from the window's start, and startSeek turns them
 * into file times by adding the trim's start. Transport calls change the flags under `lock_` and
 * then drive the core, whose notifications update the same flags. A seek is answered later by a
 * completion, which resumes playing if the play is still meant to run. Frames and sound orders are
 * pulled in separately, by picture() and applySound().
 */
#include "media/PlayerVideo.hpp"

#include <algorithm>
#include <cmath>

#include "runtime/Log.hpp"

namespace tarvel {

namespace {
constexpr const char* kCouldntPlay = "It couldn’t be played.";
// Half a millisecond, used to stay inside the window at both ends: with a trim from 2 s to 8 s the
// core's end time is 7.9995 and a loop goes back to 2.0005.
constexpr double kNudge = 0.0005;
}  // namespace

// `trimStartedLater_` works from the argument because `trim_` is declared after it and isn't built
// yet. It keeps the answer for the trim as asked, whatever noteReady later fits.
PlayerVideo::PlayerVideo(std::string path, Playback playback, GPU* gpu, std::optional<ScreenVideoTrim> trim,
                         bool startsPaused, bool upright, VideoRuntime runtime,
                         std::shared_ptr<VideoSoundOutputs> outputs)
    : VideoFrames(gpu),
      path_(std::move(path)),
      runtime_(std::move(runtime)),
      outputs_(std::move(outputs)),
      trimStartedLater_(trim.value_or(ScreenVideoTrim{}).normalized().start > 0),
      trim_(trim.value_or(ScreenVideoTrim{}).normalized()),
      playback_(playback),
      turning_(upright),
      running_(!startsPaused) {}

std::shared_ptr<PlayerVideo> PlayerVideo::make(std::string path, Playback playback, GPU* gpu,
                                               std::optional<ScreenVideoTrim> trim, bool startsPaused, bool upright,
                                               VideoRuntime runtime, std::shared_ptr<VideoSoundOutputs> outputs) {
  std::shared_ptr<PlayerVideo> v(new PlayerVideo(std::move(path), playback, gpu, trim, startsPaused, upright,
                                                 std::move(runtime), std::move(outputs)));
  // start() hands out weak_from_this(), which is empty until a shared_ptr owns the object, so it
  // can't run inside the constructor.
  v->start();
  return v;
}

void PlayerVideo::start() {
  VideoPlayer::Options o;
  o.path = path_;
  o.clock = runtime_.clock;
  o.manualPump = runtime_.manualPump;
  o.withSound = outputs_ != nullptr;
  player_ = std::make_shared<VideoPlayer>(std::move(o));
  // This object owns the core and the core keeps the handlers; a strong capture would be a cycle
  // that never frees either.
  std::weak_ptr<PlayerVideo> weak = weak_from_this();
  player_->setOnReady([weak](const VideoFileInfo& info) {
    if (auto self = weak.lock()) self->noteReady(info);
  });
  player_->setOnEnd([weak] {
    if (auto self = weak.lock()) self->itemEnded();
  });
  player_->setOnFailure([weak](const std::string& problem) {
    if (auto self = weak.lock()) self->itemFailed(problem);
  });
  bool playNow;
  {
    std::lock_guard<std::mutex> l(lock_);
    setEndActionLocked();
    if (trim_.end) player_->setEndTime(*trim_.end - kNudge);
    // A trim that starts later isn't played from here: the seek in noteReady goes to its start
    // first and plays on completion.
    playNow = trim_.start <= 0 && running_;
  }
  if (playNow) player_->play();
}

PlayerVideo::~PlayerVideo() {
  stop();
}

void PlayerVideo::setEndActionLocked() {
  // A loop needs no pause at the end, since itemEnded seeks back and plays on.
  player_->setActionAtEnd(playback_ == Playback::loop ? VideoPlayer::EndAction::none : VideoPlayer::EndAction::pause);
}

void PlayerVideo::pump() {
  player_->pump();
}

// --- Set-up and the core's notifications (worker thread) ---

void PlayerVideo::noteReady(const VideoFileInfo& info) {
  std::optional<double> seekTo;
  {
    std::lock_guard<std::mutex> l(lock_);
    if (stopped_) return;
    // Without a usable duration `length_` stays empty and the trim stays as asked, so the window's
    // length remains unknown.
    if (info.duration && std::isfinite(*info.duration) && *info.duration > 0) {
      length_ = *info.duration;
      if (auto w = videoWindow(trim_, *info.duration)) {
        ScreenVideoTrim fitted = trim_;
        fitted.start = w->start;
        // A window that reaches the file's end gets no end time, and the core then runs to the end
        // of the file.
        fitted.end = *info.duration > w->end ? std::optional<double>(w->end) : std::nullopt;
        trim_ = fitted.normalized();
      }
    }
    // A seek asked for before the file was ready is issued again, now measured from the fitted
    // start.
    if (trimStartedLater_) seekTo = seeking_.value_or(0.0);
    hasSound_ = info.hasAudio;
    turning_ = false;
  }
  // The fitted trim may end earlier than asked.
  {
    std::optional<double> end;
    {
      std::lock_guard<std::mutex> l(lock_);
      if (trim_.end) end = *trim_.end - kNudge;
    }
    player_->setEndTime(end);
  }
  if (seekTo) startSeek(*seekTo);
}

void PlayerVideo::itemEnded() {
  double start;
  {
    std::lock_guard<std::mutex> l(lock_);
    // An end that arrives while a seek is pending belongs to the position being left, so it must
    // not mark the play as ended.
    if (seeking_ || stopped_) return;
    if (playback_ != Playback::loop) {
      ended_ = true;
      running_ = false;
      return;
    }
    start = trim_.start;
  }
  std::weak_ptr<PlayerVideo> weak = weak_from_this();
  player_->seek(start + kNudge, [weak](bool) {
    auto self = weak.lock();
    if (!self) return;
    bool go;
    {
      std::lock_guard<std::mutex> l(self->lock_);
      go = self->running_ && !self->failure_;
    }
    if (go) self->player_->play();
  });
}

void PlayerVideo::itemFailed(const std::string& problem) {
  std::lock_guard<std::mutex> l(lock_);
  // The first problem is kept; later ones don't replace it.
  if (!failure_) failure_ = problem.empty() ? std::string(kCouldntPlay) : problem;
  running_ = false;
}

// --- Transport (render queue) ---

void PlayerVideo::startSeek(double target) {
  int64_t id;
  double fileTime;
  {
    std::lock_guard<std::mutex> l(lock_);
    ended_ = false;
    seeking_ = target;
    // Numbers the seeks so that a late completion can't clear the target of a newer one: if seek 2
    // starts before seek 1 completes, `seeking_` stays set until 2 completes.
    id = ++seekID_;
    // With a trim start of 2, a target of 3 is file time 5, and the nudge makes it 5.0005.
    fileTime = std::max(target, 0.0) + trim_.start;
  }
  std::weak_ptr<PlayerVideo> weak = weak_from_this();
  player_->seek(fileTime + kNudge, [weak, id](bool) {
    auto self = weak.lock();
    if (!self) return;
    bool go;
    {
      std::lock_guard<std::mutex> l(self->lock_);
      if (self->seekID_ == id) self->seeking_.reset();
      go = self->running_ && !self->failure_;
    }
    if (go) self->player_->play();
  });
}

void PlayerVideo::play() {
  bool seekToStart = false, resume = false;
  {
    std::lock_guard<std::mutex> l(lock_);
    if (failure_) return;
    running_ = true;
    if (ended_)
      seekToStart = true;
    else
      resume = true;
  }
  // No play() is needed here: `running_` is already true, so the seek's completion plays.
  if (seekToStart) startSeek(0);
  if (resume) player_->play();
}

void PlayerVideo::pause() {
  {
    std::lock_guard<std::mutex> l(lock_);
    running_ = false;
  }
  player_->pause();
}

void PlayerVideo::restart() {
  {
    std::lock_guard<std::mutex> l(lock_);
    running_ = !failure_;
  }
  startSeek(0);
}

void PlayerVideo::seek(double x) {
  std::optional<double> target;
  {
    std::lock_guard<std::mutex> l(lock_);
    const auto w = windowLengthLocked();
    if (!w) {
      // The length isn't known yet: a target past any file's length means its end.
      if (std::isfinite(x) && x >= 0) target = std::min(x, kLongestVideoSeconds);
    } else if (std::isfinite(x)) {
      // Negative values count back from the window's end. In a 10 s window -2 gives 8, -12 is held
      // at 0, and 10 is held at 9.96, just short of the end.
      double t = x < 0 ? x + *w : x;
      target = std::min(std::max(t, 0.0), std::max(*w - 0.04, 0.0));
    }
  }
  if (target) startSeek(*target);
}

void PlayerVideo::skip(double x) {
  std::optional<double> target;
  {
    std::lock_guard<std::mutex> l(lock_);
    // The position is a pending seek's target if there is one, so quick skips add up: two skips of
    // 5 from 10 reach 20. After the end it is the window's length, so -3 in a 10 s window gives 7.
    const auto p = positionLocked();
    if (!p) return;
    const double t = std::max(*p + x, 0.0);
    if (!std::isfinite(t)) return;
    const auto w = windowLengthLocked();
    target = w ? std::min(t, std::max(*w - 0.04, 0.0)) : std::min(t, kLongestVideoSeconds);
  }
  startSeek(*target);
}

void PlayerVideo::setPlayback(Playback playback) {
  std::lock_guard<std::mutex> l(lock_);
  if (playback_ == playback) return;
  playback_ = playback;
  setEndActionLocked();
}

// --- Queries ---

std::optional<double> PlayerVideo::windowLengthLocked() const {
  if (!length_) return std::nullopt;
  const double e = trim_.end.value_or(*length_);
  // For a 10 s file trimmed from 2 to 8 this is 6; without a trim end it is 8.
  return std::max(std::min(*length_, e) - trim_.start, 0.0);
}

std::optional<double> PlayerVideo::positionLocked() const {
  if (ended_) return windowLengthLocked().value_or(0.0);
  if (seeking_) return *seeking_;
  const double seconds = player_->currentItemTime();
  if (!std::isfinite(seconds)) return std::nullopt;
  return std::max(seconds - trim_.start, 0.0);
}

double PlayerVideo::fadeFactorLocked() const {
  const auto w = windowLengthLocked();
  // Until the length is known a play with a fade-in stays at 0, so it can't show at full strength
  // before its fade.
  if (!w) return trim_.fadeIn > 0 ? 0.0 : 1.0;
  const double p = positionLocked().value_or(0.0);
  return trim_.fadeFactor(std::min(p, *w), *w);
}

double PlayerVideo::fadeFactor() {
  std::lock_guard<std::mutex> l(lock_);
  return fadeFactorLocked();
}

double PlayerVideo::fade(double) {
  return fadeFactor();
}

std::optional<double> PlayerVideo::remaining(double) {
  std::lock_guard<std::mutex> l(lock_);
  if (ended_) {
    if (playback_ == Playback::once) return std::nullopt;
    return 0.0;
  }
  const auto w = windowLengthLocked();
  const auto p = positionLocked();
  if (w && p) return std::max(*w - std::min(*p, *w), 0.0);
  return std::nullopt;
}

std::shared_ptr<const VideoPicture> PlayerVideo::picture(double) {
  std::lock_guard<std::mutex> l(lock_);
  if (turning_ || stopped_) return turning_ ? nullptr : latest_;
  if (ended_ && playback_ == Playback::once) return nullptr;
  const double itemTime = player_->currentItemTime();
  if (player_->hasNewFrame(itemTime)) {
    if (auto frame = player_->copyFrame(itemTime)) {
      const double t = frame->fileTime;
      // Frames outside the window are dropped and the previous picture stays. The start has 1 ms
      // of tolerance, the end is exclusive, and a frame without a finite time is accepted.
      const bool accept = !std::isfinite(t) || (t >= trim_.start - 0.001 && (!trim_.end || t < *trim_.end));
      if (accept && frame->picture) latest_ = frame->picture;
    }
  }
  return latest_;
}

PlayerVideo::Report PlayerVideo::report() {
  const auto status = player_->status();
  std::lock_guard<std::mutex> l(lock_);
  Report r;
  r.duration = windowLengthLocked();
  const double p = positionLocked().value_or(0.0);
  // Takes up a failure from the core's status even if itemFailed hasn't run yet.
  if (!failure_ && status == VideoPlayer::Status::failed) {
    const std::string problem = player_->problem();
    failure_ = problem.empty() ? std::string(kCouldntPlay) : problem;
    running_ = false;
  }
  using Phase = ScreenVideoState::Phase;
  if (failure_)
    r.phase = Phase::failed;
  else if (ended_)
    r.phase = Phase::ended;
  else if (status == VideoPlayer::Status::readyToPlay)
    r.phase = running_ ? Phase::playing : Phase::paused;
  else
    r.phase = Phase::opening;
  r.position = r.duration ? std::min(p, *r.duration) : p;
  r.problem = failure_;
  return r;
}

void PlayerVideo::stop() {
  {
    std::lock_guard<std::mutex> l(lock_);
    // The flags go first, so a seek completion that comes in during the teardown finds `running_`
    // false and doesn't play.
    running_ = false;
    stopped_ = true;
  }
  if (output_) output_->setMuted(true);
  output_.reset();
  if (player_) {
    player_->pause();
    player_->stop();
  }
}

// --- Sound (render queue) ---

std::optional<SoundOrder> PlayerVideo::lastSound() {
  std::lock_guard<std::mutex> l(lock_);
  return sound_;
}

void PlayerVideo::applySound(const SoundOrder& order) {
  bool same;
  std::optional<bool> hasSound;
  {
    std::lock_guard<std::mutex> l(lock_);
    if (stopped_) return;
    same = sound_ == order;
    hasSound = hasSound_;
    sound_ = order;
  }
  if (output_ && output_->ended()) {
    // The server ended the stream (it went away): a new one is made once there is something to hear
    // and the server answers again.
    output_.reset();
  }
  bool fresh = false;
  if (!output_ && order.heard && hasSound == true && outputs_) {
    // The stream is made when there is first something to hear; it starts muted.
    output_ = outputs_->make(player_, order.device);
    if (output_) {
      fresh = true;
      player_->setSoundWanted(true);
    }
  }
  if (!output_) return;
  // An order can repeat one that came before the stream could be made, so a fresh stream gets its
  // settings even when the order is unchanged.
  if (!same || fresh) {
    // Mutes before the device changes, so the move itself isn't heard.
    if (!(order.heard && output_->device() == order.device) && !output_->muted()) output_->setMuted(true);
    if (!order.device && output_->device()) {
      output_->setDevice(std::nullopt);
    } else if (order.device && order.device != output_->device()) {
      output_->setDevice(order.device);
    }
    output_->setGain(order.gain);
  }
  bool heard = order.heard;
  if (heard) {
    if (hasSound) {
      // Differences up to half a millisecond are ignored: with 0.1 applied, an order of 0.1003
      // changes nothing.
      if (std::fabs(order.delaySeconds - delayApplied_) > 0.0005 || fresh) {
        delayApplied_ = order.delaySeconds;
        output_->setDelay(order.delaySeconds > 0 ? order.delaySeconds : 0);
      }
    } else if (order.delaySeconds != 0) {
      heard = false;
    }
  }
  // Unmuting comes last, once device, gain and delay are set.
  if (output_->muted() != !heard) output_->setMuted(!heard);
}

}  // namespace tarvel
