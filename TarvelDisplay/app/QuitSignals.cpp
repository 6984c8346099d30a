#include "app/QuitSignals.hpp"

#include <errno.h>
#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <QCoreApplication>
#include <QMetaObject>
#include <atomic>
#include <string>

#include "runtime/Log.hpp"

namespace tarvel {

namespace {

enum : char { kLeave = 0, kSignal = 1, kArm = 2 };

std::atomic<int> writer{-1};
std::atomic<bool> gotSignal{false};
static_assert(std::atomic<bool>::is_always_lock_free);

void onSignal(int) {
  const int saved = errno;
  gotSignal = true;
  const int fd = writer.load();
  if (fd >= 0) {
    const char byte = kSignal;
    [[maybe_unused]] ssize_t written = write(fd, &byte, 1);
  }
  errno = saved;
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

sigset_t quitSignals() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGTERM);
  sigaddset(&set, SIGINT);
  return set;
}

}  // namespace

void QuitSignals::holdSignals() {
  const sigset_t set = quitSignals();
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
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
  if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sockets_) != 0) {
    // No thread to take them: the signals keep their default action here.
    const sigset_t set = quitSignals();
    pthread_sigmask(SIG_UNBLOCK, &set, nullptr);
    return;
  }
  // The handler must never block; the watching thread waits on its end.
  fcntl(sockets_[1], F_SETFL, fcntl(sockets_[1], F_GETFL) | O_NONBLOCK);
  watcher_ = std::thread([this] {
    const sigset_t set = quitSignals();
    pthread_sigmask(SIG_UNBLOCK, &set, nullptr);
    watch();
  });
  writer = sockets_[1];
  struct sigaction action {};
  action.sa_handler = onSignal;
  sigemptyset(&action.sa_mask);
  action.sa_flags = SA_RESTART;
  sigaction(SIGTERM, &action, nullptr);
  sigaction(SIGINT, &action, nullptr);
}

QuitSignals::~QuitSignals() {
  signal(SIGTERM, SIG_DFL);
  signal(SIGINT, SIG_DFL);
  writer = -1;
  {
    std::lock_guard hold(lock_);
    leaving_ = true;
  }
  wake_.notify_all();
  send(sockets_[1], kLeave);
  if (watcher_.joinable()) watcher_.join();
  for (int fd : sockets_)
    if (fd >= 0) close(fd);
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
  send(sockets_[1], kArm);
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

void QuitSignals::watch() {
  for (;;) {
    char byte = kLeave;
    const ssize_t got = read(sockets_[0], &byte, 1);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0 || byte == kLeave) return;
    // Posted, never waited for: the window's thread takes it when it is free.
    if (byte == kSignal)
      QMetaObject::invokeMethod(
          QCoreApplication::instance(), [] { QCoreApplication::quit(); }, Qt::QueuedConnection);
    if (deadline_) break;
  }
  std::function<void()> began;
  {
    std::lock_guard hold(lock_);
    began_ = true;
    began = onQuit_;
  }
  if (began) began();
  heart_->beat();
  std::unique_lock hold(lock_);
  for (;;) {
    // Answered when the window's thread next runs its event loop; never a second while one waits.
    if (!heart_->asked.exchange(true)) {
      QMetaObject::invokeMethod(
          QCoreApplication::instance(),
          [heart = heart_] {
            heart->asked = false;
            heart->beat();
          },
          Qt::QueuedConnection);
    }
    if (wake_.wait_for(hold, deadline_->asking, [this] { return leaving_; })) return;
    if (heart_->silence() >= deadline_->grace) break;
  }
  hold.unlock();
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

}  // namespace tarvel
