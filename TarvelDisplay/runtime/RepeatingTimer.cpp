#include "runtime/RepeatingTimer.hpp"

#include <chrono>
#include <cmath>
#include <condition_variable>
#include <map>
#include <mutex>
#include <thread>

#include "runtime/Log.hpp"
#include "runtime/SerialQueue.hpp"

namespace tarvel {

TimerStep timerStep(double startSeconds, double intervalSeconds, int64_t lastFired, double nowSeconds) {
  TimerStep step;
  int64_t next = lastFired + 1;
  double nextTime = startSeconds + static_cast<double>(next) * intervalSeconds;
  if (nowSeconds < nextTime) {
    step.nextWakeSeconds = nextTime;
    return step;
  }
  // The latest firing whose time has come; rounding must never make it one that is still ahead.
  auto k = static_cast<int64_t>(std::floor((nowSeconds - startSeconds) / intervalSeconds));
  while (k > next && startSeconds + static_cast<double>(k) * intervalSeconds > nowSeconds) --k;
  if (k < next) k = next;
  step.due = k;
  step.missed = static_cast<uint64_t>(k - next);
  step.nextWakeSeconds = startSeconds + static_cast<double>(k + 1) * intervalSeconds;
  return step;
}

struct RepeatingTimer::State {
  std::shared_ptr<SerialQueue> queue;
  double intervalSeconds = 0;
  std::function<void()> handler;

  std::mutex mutex;
  // A new start or a cancel moves the generation, so waits and posted firings of the old one end.
  uint64_t generation = 0;
  bool active = false;
  double startUptime = 0;
  int64_t lastFired = -1;
  bool inFlight = false;  // a firing was posted to the queue and has not finished

  std::atomic<uint64_t> skipped{0};
  std::atomic<uint64_t> fired{0};
};

namespace {

double steadyNow() {
  return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

// One thread waits for every timer of the process and posts due firings to the timers' queues.
// It is made on first use and never destroyed, so a timer released during exit still finds it.
class TimerScheduler {
 public:
  static TimerScheduler& shared() {
    static TimerScheduler* scheduler = new TimerScheduler;
    return *scheduler;
  }

  void add(double wakeUptime, std::weak_ptr<RepeatingTimer::State> state, uint64_t generation) {
    {
      std::lock_guard lock(mutex_);
      entries_.emplace(wakeUptime, Entry{std::move(state), generation});
    }
    wake_.notify_one();
  }

  // Drops the waits of a timer that was cancelled or started again, so restarting a timer with a
  // long interval many times does not pile up waits.
  void remove(const std::shared_ptr<RepeatingTimer::State>& state) {
    std::lock_guard lock(mutex_);
    std::erase_if(entries_, [&](const auto& item) {
      const auto& owner = item.second.state;
      return !owner.owner_before(state) && !state.owner_before(owner);
    });
  }

  size_t waiting() {
    std::lock_guard lock(mutex_);
    return entries_.size();
  }

 private:
  struct Entry {
    std::weak_ptr<RepeatingTimer::State> state;
    uint64_t generation;
  };

  TimerScheduler() {
    std::thread([this] { run(); }).detach();
  }

  void run() {
    std::unique_lock lock(mutex_);
    for (;;) {
      if (entries_.empty()) {
        wake_.wait(lock);
        continue;
      }
      auto first = entries_.begin();
      double now = steadyNow();
      if (first->first > now) {
        auto until =
            std::chrono::steady_clock::time_point(std::chrono::duration_cast<std::chrono::steady_clock::duration>(
                std::chrono::duration<double>(first->first)));
        wake_.wait_until(lock, until);
        continue;
      }
      Entry entry = std::move(first->second);
      entries_.erase(first);
      lock.unlock();
      // Unlocked: a firing posts to a queue, and releasing a timer's state may release its queue.
      process(entry, now);
      lock.lock();
    }
  }

  void process(const Entry& entry, double now) {
    auto state = entry.state.lock();
    if (!state) return;
    bool post = false;
    double nextWake = 0;
    {
      std::lock_guard lock(state->mutex);
      if (!state->active || state->generation != entry.generation) return;
      TimerStep step = timerStep(state->startUptime, state->intervalSeconds, state->lastFired, now);
      if (step.due >= 0) {
        state->skipped += step.missed;
        state->lastFired = step.due;
        if (state->inFlight) {
          state->skipped += 1;
        } else {
          state->inFlight = true;
          post = true;
        }
      }
      nextWake = step.nextWakeSeconds;
    }
    add(nextWake, entry.state, entry.generation);
    if (post) {
      uint64_t generation = entry.generation;
      if (!state->queue->async([state, generation] { fire(*state, generation); })) {
        // The queue refused the firing (past its bound): it counts as skipped, and the next one
        // may post again.
        std::lock_guard lock(state->mutex);
        state->skipped += 1;
        if (state->generation == generation) state->inFlight = false;
      }
    }
  }

  static void fire(RepeatingTimer::State& state, uint64_t generation) {
    {
      std::lock_guard lock(state.mutex);
      if (state.generation != generation) return;
      state.fired += 1;
    }
    state.handler();
    std::lock_guard lock(state.mutex);
    if (state.generation == generation) state.inFlight = false;
  }

  std::mutex mutex_;
  std::condition_variable wake_;
  std::multimap<double, Entry> entries_;
};

}  // namespace

RepeatingTimer::RepeatingTimer(std::shared_ptr<SerialQueue> queue, double intervalSeconds,
                               std::function<void()> handler)
    : state_(std::make_shared<State>()) {
  state_->queue = std::move(queue);
  state_->intervalSeconds = intervalSeconds;
  state_->handler = std::move(handler);
}

RepeatingTimer::~RepeatingTimer() {
  cancel();
}

void RepeatingTimer::start(double delaySeconds) {
  double interval = state_->intervalSeconds;
  if (!std::isfinite(interval) || interval < 1e-6 || !state_->queue || !state_->handler) {
    // A zero, tiny or broken interval would fire in a busy loop; such a timer never fires.
    Logger::engine().fault("Repeating timer not started: its interval or queue is not usable");
    return;
  }
  if (!std::isfinite(delaySeconds) || delaySeconds < 0) delaySeconds = interval;
  double startUptime = steadyNow() + delaySeconds;
  uint64_t generation;
  {
    std::lock_guard lock(state_->mutex);
    generation = ++state_->generation;
    state_->active = true;
    state_->startUptime = startUptime;
    state_->lastFired = -1;
    state_->inFlight = false;
  }
  TimerScheduler::shared().remove(state_);
  TimerScheduler::shared().add(startUptime, state_, generation);
}

void RepeatingTimer::cancel() {
  {
    std::lock_guard lock(state_->mutex);
    ++state_->generation;
    state_->active = false;
    state_->inFlight = false;
  }
  TimerScheduler::shared().remove(state_);
}

size_t RepeatingTimer::waitingForTesting() {
  return TimerScheduler::shared().waiting();
}

uint64_t RepeatingTimer::skipped() const {
  return state_->skipped.load();
}

uint64_t RepeatingTimer::fired() const {
  return state_->fired.load();
}

}  // namespace tarvel
