// SIGTERM and SIGINT quit Qt's event loop, so a service manager's stop or a Ctrl-C in the terminal
// ends the application as Quit does: the engine stopped and every queued state file written. The
// signals are blocked in every thread and have no handler: a thread of this object's own polls a
// signalfd for them and asks the event loop to quit. Nothing runs inside a signal, and no runtime
// that holds a handler back until its thread next makes a call it knows blocks (ThreadSanitizer's)
// can keep the quit waiting. A second SIGTERM or Ctrl-C during the quit ends it quickly, not at
// once: the watching thread first writes the files queued so far (flush, bounded by
// ControlLimits::secondSignalWriteSeconds), so no change answered is lost, and then the process ends
// by that signal, as its sender expects.
//
// The event loop runs on the window's thread, which may be stuck when the signal comes. With a
// deadline, the quit does not depend on that thread: once the quit began (the signal, or arm() for a
// Quit the event loop took itself) the watching thread asks the window's thread, every `asking`,
// whether it answers, and the quit's own steps tell it that they move (heartbeat(): after each step,
// and while a step waits on another thread, for `waiting` at most). A quit that keeps answering takes
// as long as it needs; once the window's thread has said nothing for the grace, the watching thread
// writes the queued files from where they are kept (flush, bounded by `flushing`) and ends the
// process, the way a service manager's watchdog ends a process whose heartbeat stopped. Destroying
// the object says the quit finished: nothing is forced, and from then on a signal gets its default
// action in the destroying thread too (one that comes while Qt winds down ends the process).
//
// Thread rules: make one, on the main thread, after the QCoreApplication, with the signals held in
// every thread (holdSignals() before any thread starts; a thread that took them itself would meet
// their default action). arm(), beat(), heartbeat(), setFlush() and setOnQuit() from any thread; the
// hooks run on the watching thread. At most one question waits in the event loop at a time.
#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>

#include "runtime/Heartbeat.hpp"

class QObject;

namespace tarvel {

class QuitSignals {
 public:
  using Clock = std::chrono::steady_clock;

  struct Deadline {
    // How long the window's thread may stay silent once the quit began.
    std::chrono::milliseconds grace{1200};
    std::chrono::milliseconds flushing{600};
    // How often the window's thread is asked whether it answers, and how often a step that waits
    // says that it still waits.
    std::chrono::milliseconds asking{100};
    // How long one wait of a step (a frame being finished, the state files being written) counts as
    // the window's thread moving; past it the thread is taken for stuck, as a queue that never
    // answers leaves it.
    std::chrono::milliseconds waiting{10000};
    // Ends the process with a status: 0 when the files were written, 1 when not (default _exit).
    std::function<void(int status)> end;
    // The clock the silence is counted on (tests: one they move); default Clock::now.
    std::function<Clock::time_point()> now;
  };

  // Blocks SIGTERM and SIGINT in the calling thread and so in every thread it starts later; only
  // the watching thread takes them then. Called first, before any other thread exists: a signal sent
  // then waits, seen by every thread (signalled()), until the watching thread takes it. A child
  // the process forks starts with them unblocked, as any program expects.
  static void holdSignals();
  // Whether a SIGTERM or SIGINT has come since an object was made, or has been sent and waits for
  // the watching thread (holdSignals()). Any thread, cheap: the control API asks it for each change.
  static bool signalled();

  // Quits the event loop on a signal; no deadline.
  QuitSignals();
  explicit QuitSignals(Deadline deadline);
  ~QuitSignals();
  QuitSignals(const QuitSignals&) = delete;
  QuitSignals& operator=(const QuitSignals&) = delete;

  // What the forced end writes: waits for the files queued so far, until the time given; true when
  // they were written. Without one there is nothing to write. It must hold no object that the
  // window's thread may let go meanwhile (that object would go on the watching thread).
  void setFlush(std::function<bool(Clock::time_point until)> flush);
  // Told first, as the quit begins (a signal, or arm()), or at once when it began already; quick,
  // and safe on any thread.
  void setOnQuit(std::function<void()> began);
  // The event loop is quitting for another reason than a signal: the quit begins now.
  void arm();
  // The window's thread moves: a step of the quit ended (any thread; cheap).
  void beat();
  // The quit's steps tell it through this that they move, and that they still wait; it may outlive
  // the object (it then tells no one).
  Heartbeat heartbeat() const;

  struct Heart;

 private:
  explicit QuitSignals(std::optional<Deadline> deadline);
  void watch();
  // Reads the signal that came: the first asks the event loop to quit, a later one ends the quit
  // (endOnSecondSignal).
  void takeSignal();
  void forceEnd();
  [[noreturn]] void endOnSecondSignal(int signal);

  int signals_ = -1;        // the signalfd
  int wake_[2] = {-1, -1};  // arm() and the object's end, to the watching thread
  std::optional<Deadline> deadline_;
  // The last sign of life, shared with the questions waiting in the event loop.
  std::shared_ptr<Heart> heart_;
  // Answers the questions on the window's thread (made and destroyed there).
  std::unique_ptr<QObject> answerer_;
  std::mutex lock_;
  std::function<bool(Clock::time_point)> flush_;  // lock_
  std::function<void()> onQuit_;                  // lock_
  bool began_ = false;                            // lock_: the quit began
  bool signalTaken_ = false;                      // the watching thread's own
  std::thread watcher_;
};

}  // namespace tarvel
