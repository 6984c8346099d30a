#include "media/LoopingVideo.hpp"

#include <pthread.h>

#include <cmath>
#include <thread>

#include "media/VideoWorkers.hpp"
#include "runtime/Clock.hpp"
#include "runtime/Log.hpp"

namespace tarvel {

LoopingVideo::LoopingVideo(std::string path, GPU* gpu, std::optional<ScreenVideoTrim> trim, VideoRuntime runtime)
    : VideoFrames(gpu),
      path_(std::move(path)),
      trim_(trim.value_or(ScreenVideoTrim{}).normalized()),
      runtime_(std::move(runtime)) {}

std::shared_ptr<LoopingVideo> LoopingVideo::make(std::string path, GPU* gpu, std::optional<ScreenVideoTrim> trim,
                                                 VideoRuntime runtime) {
  std::shared_ptr<LoopingVideo> v(new LoopingVideo(std::move(path), gpu, trim, std::move(runtime)));
  if (v->runtime_.manualPump) {
    v->loadPending_ = true;
  } else {
    std::thread loader([weak = std::weak_ptr<LoopingVideo>(v)] {
      pthread_setname_np(pthread_self(), "tarvel-videoset");
      if (auto self = weak.lock()) self->load();
    });
    // Handed on at once: a set-up whose source is let go while it works (its own hold is then the
    // last) is waited for all the same.
    VideoWorkers::shared().retire(std::move(loader));
  }
  return v;
}

LoopingVideo::~LoopingVideo() {
  stop();
}

int LoopingVideo::copyCount(double pass) {
  if (std::isfinite(pass) && pass > 0 && pass < 60) return static_cast<int>(std::min(std::ceil(60 / pass), 240.0));
  return 1;
}

void LoopingVideo::load() {
  std::string problem;
  auto info = probeVideoFile(path_, &problem);
  const double duration = info && info->duration ? *info->duration : NAN;
  auto window = videoWindow(trim_, duration);
  if (!window) {
    Logger::media().error("a looping video's length isn't known; it isn't played");
    return;
  }
  VideoPlayer::Options o;
  o.path = path_;
  o.clock = runtime_.clock;
  o.manualPump = runtime_.manualPump;
  o.loop = VideoPlayer::LoopSpan{window->start, window->end};
  auto player = std::make_shared<VideoPlayer>(std::move(o));
  {
    std::lock_guard<std::mutex> l(lock_);
    if (stopped_) return;  // nothing plays; the player is released outside the lock
    player_ = player;
    range_ = Range{window->start, window->end, window->pass()};
  }
  player->play();
}

void LoopingVideo::pump() {
  bool load = false;
  std::shared_ptr<VideoPlayer> player;
  {
    std::lock_guard<std::mutex> l(lock_);
    std::swap(load, loadPending_);
  }
  if (load) this->load();
  {
    std::lock_guard<std::mutex> l(lock_);
    player = player_;
  }
  if (player) player->pump();
}

std::shared_ptr<const VideoPicture> LoopingVideo::picture(double) {
  std::lock_guard<std::mutex> l(lock_);
  if (stopped_ || !range_ || !player_) return latest_;
  const double itemTime = player_->currentItemTime();
  if (!player_->hasNewFrame(itemTime)) return latest_;
  auto frame = player_->copyFrame(itemTime);
  if (!frame || !frame->picture) return latest_;
  const double t = frame->fileTime;
  const bool accept = !std::isfinite(t) || (t >= range_->start - 0.001 && t < range_->end);
  if (!accept) return latest_;
  latest_ = frame->picture;
  if (std::isfinite(t)) shownAt_ = std::fmod(std::max(t - range_->start, 0.0), std::max(range_->pass, 0.001));
  return latest_;
}

std::optional<double> LoopingVideo::remaining(double) {
  std::lock_guard<std::mutex> l(lock_);
  if (!range_ || !shownAt_) return std::nullopt;
  return std::max(range_->pass - *shownAt_, 0.0);
}

double LoopingVideo::fade(double) {
  std::lock_guard<std::mutex> l(lock_);
  if (!range_ || !shownAt_) return trim_.fadeIn > 0 ? 0.0 : 1.0;
  return trim_.fadeFactor(*shownAt_, range_->pass);
}

void LoopingVideo::stop() {
  std::shared_ptr<VideoPlayer> player;
  {
    std::lock_guard<std::mutex> l(lock_);
    stopped_ = true;
    player = std::move(player_);
  }
  // A set-up still at work ends by itself (a stopped source plays nothing).
  if (player) player->stop();
}

}  // namespace tarvel
