#include "media/VideoWorkers.hpp"

#include <pthread.h>

#include "runtime/Clock.hpp"
#include "runtime/Log.hpp"

namespace tarvel {

VideoWorkers& VideoWorkers::shared() {
  // Workers may log and read the clock while they end: the loggers and the clock are made first, so
  // they outlive this at exit.
  Logger::engine();
  Logger::media();
  Logger::output();
  SystemClock::shared();
  static VideoWorkers workers;
  return workers;
}

VideoWorkers::VideoWorkers() : joiner_([this] { run(); }) {}

VideoWorkers::~VideoWorkers() {
  {
    std::lock_guard guard(lock_);
    ending_ = true;
  }
  changed_.notify_all();
  joiner_.join();
}

void VideoWorkers::retire(std::thread worker) {
  if (!worker.joinable()) return;
  {
    std::lock_guard guard(lock_);
    retired_.push_back(std::move(worker));
    ++handedIn_;
  }
  changed_.notify_all();
}

void VideoWorkers::waitForAll() {
  std::unique_lock guard(lock_);
  // A worker may hand in another before it ends (a set-up lets go of the player it made): that one
  // is waited for too.
  changed_.wait(guard, [&] { return joined_ == handedIn_; });
}

size_t VideoWorkers::waiting() const {
  std::lock_guard guard(lock_);
  return size_t(handedIn_ - joined_);
}

void VideoWorkers::run() {
  pthread_setname_np(pthread_self(), "tarvel-joiner");
  std::unique_lock guard(lock_);
  for (;;) {
    changed_.wait(guard, [&] { return ending_ || !retired_.empty(); });
    if (retired_.empty()) return;  // ending, and everything joined
    std::thread next = std::move(retired_.front());
    retired_.pop_front();
    guard.unlock();
    next.join();
    guard.lock();
    ++joined_;
    changed_.notify_all();
  }
}

}  // namespace tarvel
