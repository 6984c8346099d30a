// Where the video sources' worker threads end. A player core that stops, a looping video's set-up
// and a live input's receive loop hand their thread here instead of detaching it; a joiner thread
// of this type joins them in turn, so a stop on the render queue never waits for a decode step,
// and no worker is left running unowned. waitForAll() joins everything handed in so far; the
// process's exit does too, so no worker logs or decodes while the program ends.
//
// Every handed-in thread is kept until joined (nothing is dropped): there is never more to join
// than workers that were running.
//
// Thread rules: every member is safe from any thread. waitForAll() must not be called from a
// worker that was handed in, nor from the joiner (it would wait for itself).
#pragma once

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <mutex>
#include <thread>

namespace tarvel {

class VideoWorkers {
 public:
  // The process's one joiner, made on first use.
  static VideoWorkers& shared();
  ~VideoWorkers();
  VideoWorkers(const VideoWorkers&) = delete;
  VideoWorkers& operator=(const VideoWorkers&) = delete;

  // Takes a worker that was told to end; it is joined on the joiner thread once it has.
  void retire(std::thread worker);
  // Returns once every worker handed in has been joined, those handed in meanwhile included.
  void waitForAll();
  // Handed in and not joined yet.
  size_t waiting() const;

 private:
  VideoWorkers();
  void run();

  mutable std::mutex lock_;
  std::condition_variable changed_;
  std::deque<std::thread> retired_;  // guarded by lock_
  uint64_t handedIn_ = 0;            // guarded by lock_
  uint64_t joined_ = 0;              // guarded by lock_
  bool ending_ = false;              // guarded by lock_
  std::thread joiner_;
};

}  // namespace tarvel
