#include "runtime/SerialQueue.hpp"

#include <algorithm>
#include <condition_variable>
#include <deque>
#include <exception>
#include <future>
#include <mutex>
#include <stdexcept>
#include <thread>

#include "runtime/Log.hpp"

namespace tarvel {

// Shared between the owner and the thread, so a thread detached by its own queue's destructor
// still has its state until the last pending item ran.
struct SerialQueue::State {
  std::string label;
  QueueLimit limit;
  mutable std::mutex mutex;
  std::condition_variable wake;
  std::deque<std::function<void()>> work;
  bool stopping = false;
  std::thread::id threadId;
  QueueCounts counts;
  // Set by the first item past the bound, cleared when the queue runs dry: one log line per
  // overflow episode instead of one per item.
  bool overflowing = false;
};

namespace {

void runLoop(const std::shared_ptr<SerialQueue::State>& state) {
  for (;;) {
    std::function<void()> item;
    {
      std::unique_lock lock(state->mutex);
      state->wake.wait(lock, [&] { return state->stopping || !state->work.empty(); });
      if (state->work.empty()) return;  // stopping, and everything posted has run
      item = std::move(state->work.front());
      state->work.pop_front();
      if (state->work.empty()) state->overflowing = false;
    }
    try {
      item();
    } catch (const std::exception& e) {
      // An escaping exception would end the whole process from a worker thread.
      Logger::engine().fault("Uncaught exception on queue " + state->label + ": " + e.what());
    } catch (...) {
      Logger::engine().fault("Uncaught exception on queue " + state->label);
    }
  }
}

}  // namespace

SerialQueue::SerialQueue(std::string label) : SerialQueue(std::move(label), QueueLimit{}) {}

SerialQueue::SerialQueue(std::string label, QueueLimit limit) : state_(std::make_shared<State>()) {
  state_->label = std::move(label);
  state_->limit = limit;
  if (state_->limit.maxPending == 0) state_->limit.maxPending = 1;
  std::promise<void> started;
  auto ready = started.get_future();
  std::thread t([state = state_, started = std::move(started)]() mutable {
    {
      std::lock_guard lock(state->mutex);
      state->threadId = std::this_thread::get_id();
    }
    started.set_value();
    runLoop(state);
  });
  ready.wait();
  thread_ = std::move(t);
}

SerialQueue::~SerialQueue() {
  {
    std::lock_guard lock(state_->mutex);
    state_->stopping = true;
  }
  state_->wake.notify_one();
  if (!thread_.joinable()) return;
  if (thread_.get_id() == std::this_thread::get_id()) {
    // Released by work running on this very queue: joining would wait for ourselves.
    thread_.detach();
  } else {
    thread_.join();
  }
}

const std::string& SerialQueue::label() const {
  return state_->label;
}

const QueueLimit& SerialQueue::limit() const {
  return state_->limit;
}

namespace {

enum class Admission { queued, refused };

// Queues `work` under the queue's rule; what the rule drops is handed back through `dropped` so it
// is destroyed after the lock is released. `force` queues past any bound (sync).
Admission admit(SerialQueue::State& state, std::function<void()>& work, std::function<void()>& dropped, bool force,
                bool& firstOverflow) {
  std::lock_guard lock(state.mutex);
  QueueCounts& counts = state.counts;
  const bool full = state.work.size() >= state.limit.maxPending;
  if (full && !force) {
    firstOverflow = !state.overflowing;
    state.overflowing = true;
    switch (state.limit.overflow) {
      case QueueOverflow::refuseNewest:
        counts.dropped += 1;
        dropped = std::move(work);
        return Admission::refused;
      case QueueOverflow::dropOldest:
        counts.dropped += 1;
        dropped = std::move(state.work.front());
        state.work.pop_front();
        break;
      case QueueOverflow::keepAll:
        counts.overBound += 1;
        break;
    }
  }
  state.work.push_back(std::move(work));
  counts.mostPending = std::max(counts.mostPending, state.work.size());
  return Admission::queued;
}

void reportOverflow(const SerialQueue::State& state) {
  std::string message = "Queue " + state.label + " holds " + std::to_string(state.limit.maxPending) + " items; ";
  switch (state.limit.overflow) {
    case QueueOverflow::refuseNewest:
      message += "refusing new work until it drains";
      break;
    case QueueOverflow::dropOldest:
      message += "dropping the oldest until it drains";
      break;
    case QueueOverflow::keepAll:
      message += "its posters went past their bound; nothing is dropped";
      break;
  }
  Logger::engine().error(message);
}

}  // namespace

bool SerialQueue::async(std::function<void()> work) {
  std::function<void()> dropped;
  bool firstOverflow = false;
  Admission admission = admit(*state_, work, dropped, false, firstOverflow);
  if (admission == Admission::queued) state_->wake.notify_one();
  dropped = nullptr;  // the dropped item's captures are released here, outside the lock
  if (firstOverflow) reportOverflow(*state_);
  return admission == Admission::queued;
}

void SerialQueue::sync(const std::function<void()>& work) {
  sync(work, Heartbeat{});
}

void SerialQueue::sync(const std::function<void()>& work, const Heartbeat& heartbeat) {
  if (isCurrent()) {
    std::string message = "sync onto queue " + state_->label + " from its own thread";
    Logger::engine().fault(message);
    throw std::logic_error(message);
  }
  std::promise<void> done;
  auto finished = done.get_future();
  std::function<void()> item = [&work, &done] {
    try {
      work();
      done.set_value();
    } catch (...) {
      done.set_exception(std::current_exception());
    }
  };
  std::function<void()> dropped;
  bool firstOverflow = false;
  admit(*state_, item, dropped, /*force=*/true, firstOverflow);
  state_->wake.notify_one();
  heartbeat.wait([&finished](std::chrono::nanoseconds span) {
    return finished.wait_for(span) == std::future_status::ready;
  });
  finished.get();  // rethrows what the work threw, on the caller's thread
}

QueueCounts SerialQueue::counts() const {
  std::lock_guard lock(state_->mutex);
  QueueCounts out = state_->counts;
  out.pending = state_->work.size();
  return out;
}

bool SerialQueue::isCurrent() const {
  // Set before the constructor returned and never changed after.
  return state_->threadId == std::this_thread::get_id();
}

}  // namespace tarvel
