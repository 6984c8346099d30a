// Whether the control API still takes changes. Once the program quits, a change is either refused
// (503, "Tarvel Display is quitting…") or, when it was already being made as the quit began or its
// answer goes out after that, answered only after the files it queued are written: nothing
// answered with success once the quit began is lost, however the process then ends (a forced end, a
// second signal, or a kill from outside).
//
// "A change" is a request of any method other than GET and HEAD, and what a control of the status
// window asks of the engine (made off the window's thread, it is answered by showing its result).
//
// Thread rules: every member from any thread. The routes and the application controller's controls'
// queues enter and leave around each change; the application closes the gate as its quit begins (the
// quit's watching thread) and waits, with a deadline, for the changes still inside before it writes
// the files (the quit's backstop). The object is shared so that the backstop holds it, not the server.
// `lock_` orders entering against waiting for the changes inside; the closed flag itself is an atomic.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <mutex>
#include <string_view>

namespace tarvel {

class ChangeGate {
 public:
  static bool isChange(std::string_view method) { return method != "GET" && method != "HEAD"; }

  // A change begins; false once the gate is closed (refuse it).
  bool enter();
  // The change has been made; true when the gate closed meanwhile, so its files must be written
  // before it is answered.
  bool leave();
  // The quit began: no change enters from now on.
  void close();
  bool closed() const;
  // Also closed once this answers true (a quit signal came, before any thread has acted on it); set
  // once, before changes come; it is asked for every change.
  void closeWhile(bool (*test)()) { closedWhile_ = test; }
  // Whether every change that entered has left by `until`.
  bool settled(std::chrono::steady_clock::time_point until);

 private:
  mutable std::mutex lock_;
  std::condition_variable left_;
  std::atomic<bool> closed_{false};
  std::atomic<bool (*)()> closedWhile_{nullptr};
  std::size_t inside_ = 0;  // lock_
};

}  // namespace tarvel
