#include "runtime/SerialQueue.hpp"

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
  std::mutex mutex;
  std::condition_variable wake;
  std::deque<std::function<void()>> work;
  bool stopping = false;
  std::thread::id threadId;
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

SerialQueue::SerialQueue(std::string label) : state_(std::make_shared<State>()) {
  state_->label = std::move(label);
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

void SerialQueue::async(std::function<void()> work) {
  {
    std::lock_guard lock(state_->mutex);
    state_->work.push_back(std::move(work));
  }
  state_->wake.notify_one();
}

void SerialQueue::sync(const std::function<void()>& work) {
  if (isCurrent()) {
    std::string message = "sync onto queue " + state_->label + " from its own thread";
    Logger::engine().fault(message);
    throw std::logic_error(message);
  }
  std::promise<void> done;
  auto finished = done.get_future();
  async([&work, &done] {
    try {
      work();
      done.set_value();
    } catch (...) {
      done.set_exception(std::current_exception());
    }
  });
  finished.get();  // rethrows what the work threw, on the caller's thread
}

bool SerialQueue::isCurrent() const {
  // Set before the constructor returned and never changed after.
  return state_->threadId == std::this_thread::get_id();
}

}  // namespace tarvel
