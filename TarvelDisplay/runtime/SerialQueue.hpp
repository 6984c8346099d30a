// A serial queue on one thread of its own: the stand-in for a serial dispatch queue.
//
// Work runs in the order it was posted. `sync` from the queue's own thread is a caught error
// (it would deadlock): it is reported through Logger::engine().fault and throws std::logic_error.
// The queue may be destroyed from any thread, its own included: the last owner being released
// on the queue's thread detaches the thread instead of joining itself. Pending work still runs
// before the thread ends. Thread rules: every member is safe from any thread.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <thread>

namespace tarvel {

class SerialQueue {
 public:
  explicit SerialQueue(std::string label);
  ~SerialQueue();
  SerialQueue(const SerialQueue&) = delete;
  SerialQueue& operator=(const SerialQueue&) = delete;

  const std::string& label() const;

  void async(std::function<void()> work);
  void sync(const std::function<void()>& work);
  // Whether the calling thread is this queue's thread.
  bool isCurrent() const;

  struct State;

 private:
  std::shared_ptr<State> state_;
  std::thread thread_;
};

}  // namespace tarvel
