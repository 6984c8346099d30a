#include "app/QuitSignals.hpp"

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/signalfd.h>
#include <unistd.h>

#include <QCoreApplication>
#include <QMetaObject>
#include <QObject>
#include <atomic>
#include <string>

#include "control/ControlLimits.hpp"
#include "runtime/Log.hpp"

namespace tarvel {

namespace {

enum : char { kLeave = 0, kArm = 1 };

std::atomic<bool> gotSignal{false};

sigset_t quitSignals() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGTERM);
  sigaddset(&set, SIGINT);
  return set;
}

// From now on a quit signal that reaches this thread gets its default action.
void releaseSignals() {
  const sigset_t set = quitSignals();
  pthread_sigmask(SIG_UNBLOCK, &set, nullptr);
}

void send(int fd, char byte) {
  if (fd < 0) return;
  while (write(fd, &byte, 1) < 0 && errno == EINTR) {
  }
}

std::string milliseconds(std::chrono::milliseconds span) {
  return std::to_string(span.count()) + " ms";
}

}  // namespace

struct QuitSignals::Heart {
  explicit Heart(std::function<Clock::time_point()> clock) : now(std::move(clock)) {}
  // A step ended: a sign of life, and the start of any wait that follows.
  void beat() {
    const Clock::rep at = now().time_since_epoch().count();
    lastStep = at;
    lastBeat = at;
  }
  // A step still waits: a sign of life while the wait is shorter than `longest`.
  void stillWaiting(std::chrono::nanoseconds longest) {
    const Clock::time_point at = now();
    if (at - Clock::time_point(Clock::duration(lastStep.load())) < longest) lastBeat = at.time_since_epoch().count();
  }
  std::chrono::nanoseconds silence() const { return now() - Clock::time_point(Clock::duration(lastBeat.load())); }

  const std::function<Clock::time_point()> now;
  std::atomic<Clock::rep> lastBeat{0};
  std::atomic<Clock::rep> lastStep{0};
  std::atomic<bool> asked{false};  // a question waits in the event loop
};

namespace {

// Lives on the window's thread and answers the watching thread's question there. The question is
// posted by the slot's name, so Qt makes the call it posts: a functor's call object made on the
// watching thread and freed on the window's would be ordered only by Qt's locks, which
// ThreadSanitizer can't see.
class Answerer : public QObject {
  Q_OBJECT

 public:
  explicit Answerer(std::shared_ptr<QuitSignals::Heart> heart) : heart_(std::move(heart)) {}

  Q_INVOKABLE void answer();

 private:
  const std::shared_ptr<QuitSignals::Heart> heart_;
};

}  // namespace

void QuitSignals::holdSignals() {
  const sigset_t set = quitSignals();
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
  static std::once_flag children;
  std::call_once(children, [] { pthread_atfork(nullptr, nullptr, releaseSignals); });
}

bool QuitSignals::signalled() {
  if (gotSignal.load()) return true;
  sigset_t waiting;
  if (sigpending(&waiting) != 0) return false;
  return sigismember(&waiting, SIGTERM) == 1 || sigismember(&waiting, SIGINT) == 1;
}

QuitSignals::QuitSignals() : QuitSignals(std::nullopt) {}

QuitSignals::QuitSignals(Deadline deadline) : QuitSignals(std::optional<Deadline>(std::move(deadline))) {}

QuitSignals::QuitSignals(std::optional<Deadline> deadline) : deadline_(std::move(deadline)) {
  if (deadline_ && !deadline_->end) deadline_->end = [](int status) { _exit(status); };
  heart_ = std::make_shared<Heart>(deadline_ && deadline_->now ? deadline_->now : [] { return Clock::now(); });
  answerer_ = std::make_unique<Answerer>(heart_);
  holdSignals();
  // A signal whose action the starting process left at "ignore" would be thrown away as it is sent,
  // never waiting for the signalfd.
  struct sigaction fallback {};
  fallback.sa_handler = SIG_DFL;
  sigemptyset(&fallback.sa_mask);
  sigaction(SIGTERM, &fallback, nullptr);
  sigaction(SIGINT, &fallback, nullptr);
  const sigset_t set = quitSignals();
  signals_ = signalfd(-1, &set, SFD_NONBLOCK | SFD_CLOEXEC);
  if (signals_ < 0 || pipe2(wake_, O_NONBLOCK | O_CLOEXEC) != 0) {
    // No thread to take them: the signals keep their default action here.
    releaseSignals();
    return;
  }
  watcher_ = std::thread([this] { watch(); });
}

QuitSignals::~QuitSignals() {
  send(wake_[1], kLeave);
  if (watcher_.joinable()) watcher_.join();
  for (int fd : {signals_, wake_[0], wake_[1]})
    if (fd >= 0) close(fd);
  releaseSignals();
}

void QuitSignals::setFlush(std::function<bool(Clock::time_point until)> flush) {
  std::lock_guard hold(lock_);
  flush_ = std::move(flush);
}

void QuitSignals::setOnQuit(std::function<void()> began) {
  bool already = false;
  {
    std::lock_guard hold(lock_);
    onQuit_ = began;
    already = began_;
  }
  if (already && began) began();
}

void QuitSignals::arm() {
  send(wake_[1], kArm);
}

void QuitSignals::beat() {
  heart_->beat();
}

Heartbeat QuitSignals::heartbeat() const {
  const Deadline rules = deadline_.value_or(Deadline{});
  Heartbeat heartbeat;
  heartbeat.stepped = [heart = heart_] { heart->beat(); };
  heartbeat.waiting = [heart = heart_, longest = rules.waiting] { heart->stillWaiting(longest); };
  heartbeat.every = rules.asking;
  return heartbeat;
}

namespace {

struct Woken {
  bool leave = false;
  bool arm = false;
  bool signal = false;
};

// Waits up to `timeout` (-1: for ever) for the object's end, arm() or a signal (while `quitSignal`
// is open: the watching thread takes one signal only).
Woken waitForWake(int wake, int quitSignal, std::chrono::milliseconds timeout) {
  pollfd fds[2] = {{wake, POLLIN, 0}, {quitSignal, POLLIN, 0}};
  const int ready = poll(fds, quitSignal >= 0 ? 2 : 1, timeout.count() < 0 ? -1 : int(timeout.count()));
  Woken woken;
  if (ready <= 0) return woken;  // the time passed, or EINTR
  woken.signal = quitSignal >= 0 && (fds[1].revents & POLLIN);
  if (fds[0].revents & (POLLIN | POLLHUP | POLLERR)) {
    char bytes[64];
    ssize_t got;
    while ((got = read(wake, bytes, sizeof bytes)) > 0)
      for (ssize_t i = 0; i < got; ++i) (bytes[i] == kLeave ? woken.leave : woken.arm) = true;
    if (got == 0) woken.leave = true;
  }
  return woken;
}

}  // namespace

void QuitSignals::takeSignal() {
  // Said before the signal is read: until then signalled() finds it waiting, and from then on here,
  // so no moment is left in which a change would be taken or answered as if no quit had come.
  gotSignal = true;
  signalfd_siginfo info;
  if (read(signals_, &info, sizeof info) != ssize_t(sizeof info)) return;
  if (signalTaken_) endOnSecondSignal(int(info.ssi_signo));
  signalTaken_ = true;
  // Posted, never waited for: the window's thread takes it when it is free. By the slot's name, so
  // Qt makes the call it posts (a functor's call object made on this thread and freed on the
  // window's would be ordered only by Qt's locks, which ThreadSanitizer can't see).
  QMetaObject::invokeMethod(QCoreApplication::instance(), "quit", Qt::QueuedConnection);
}

void QuitSignals::watch() {
  const auto forEver = std::chrono::milliseconds(-1);
  for (;;) {
    const Woken woken = waitForWake(wake_[0], signals_, forEver);
    if (woken.leave) return;
    if (woken.signal) {
      takeSignal();
      if (signalTaken_) break;
    }
    if (woken.arm && deadline_) break;
  }
  if (!deadline_) {
    for (;;) {
      const Woken woken = waitForWake(wake_[0], signals_, forEver);
      if (woken.leave) return;
      if (woken.signal) takeSignal();
    }
  }
  std::function<void()> began;
  {
    std::lock_guard hold(lock_);
    began_ = true;
    began = onQuit_;
  }
  if (began) began();
  heart_->beat();
  for (;;) {
    // Answered when the window's thread next runs its event loop; never a second while one waits.
    if (!heart_->asked.exchange(true)) {
      QMetaObject::invokeMethod(answerer_.get(), "answer", Qt::QueuedConnection);
    }
    const Woken woken = waitForWake(wake_[0], signals_, deadline_->asking);
    if (woken.leave) return;
    if (woken.signal) takeSignal();
    if (heart_->silence() >= deadline_->grace) break;
  }
  forceEnd();
}

void QuitSignals::forceEnd() {
  std::function<bool(Clock::time_point)> flush;
  {
    std::lock_guard hold(lock_);
    flush = flush_;
  }
  const bool written = !flush || flush(Clock::now() + deadline_->flushing);
  const std::string silent = "the window's thread didn't answer for " + milliseconds(deadline_->grace) +
                             " while Tarvel Display was quitting: ";
  // Nothing is lost when every file is written: the end is only quicker than the window's own.
  if (written) {
    Logger::engine().notice(silent + "every queued file is written; ending the process now");
  } else {
    Logger::engine().error(silent + "the queued files weren't written in " + milliseconds(deadline_->flushing) +
                           "; ending the process now");
  }
  deadline_->end(written ? 0 : 1);
}

void QuitSignals::endOnSecondSignal(int signal) {
  std::function<bool(Clock::time_point)> flush;
  {
    std::lock_guard hold(lock_);
    flush = flush_;
  }
  const auto bound = std::chrono::duration_cast<std::chrono::milliseconds>(
      std::chrono::duration<double>(ControlLimits().secondSignalWriteSeconds));
  const bool written = !flush || flush(Clock::now() + bound);
  const std::string second = "a second quit signal came while Tarvel Display was quitting: ";
  if (written) {
    Logger::engine().notice(second + "every queued file is written; ending the process now");
  } else {
    Logger::engine().error(second + "the queued files weren't written in " + milliseconds(bound) +
                           "; ending the process now");
  }
  // Ended by the signal itself, as a second Ctrl-C is expected to end a program: it has its default
  // action in this thread from now on.
  releaseSignals();
  raise(signal);
  _exit(1);
}

void Answerer::answer() {
  heart_->asked = false;
  heart_->beat();
}

}  // namespace tarvel

#include "QuitSignals.moc"
