// SIGTERM and SIGINT quit Qt's event loop, so a service manager's stop or a Ctrl-C in the terminal
// ends the application as Quit does: the engine stopped and every queued state file written. The
// signal handler only writes a byte to a socket that the event loop watches.
//
// Thread rules: make one, on the main thread, after the QCoreApplication; it keeps the handlers
// for the life of the process (later signals after it is gone do nothing).
#pragma once

#include <memory>

class QSocketNotifier;

namespace tarvel {

class QuitSignals {
 public:
  QuitSignals();
  ~QuitSignals();
  QuitSignals(const QuitSignals&) = delete;
  QuitSignals& operator=(const QuitSignals&) = delete;

 private:
  int sockets_[2] = {-1, -1};
  std::unique_ptr<QSocketNotifier> notifier_;
};

}  // namespace tarvel
