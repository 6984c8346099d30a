#include "app/QuitSignals.hpp"

#include <errno.h>
#include <fcntl.h>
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

void onSignal(int) {
  const int saved = errno;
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

QuitSignals::QuitSignals() : QuitSignals(std::nullopt) {}

QuitSignals::QuitSignals(Deadline deadline) : QuitSignals(std::optional<Deadline>(std::move(deadline))) {}

QuitSignals::QuitSignals(std::optional<Deadline> deadline) : deadline_(std::move(deadline)) {
  if (deadline_ && !deadline_->end) deadline_->end = [](int status) { _exit(status); };
  if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sockets_) != 0) return;
  // The handler must never block; the watching thread waits on its end.
  fcntl(sockets_[1], F_SETFL, fcntl(sockets_[1], F_GETFL) | O_NONBLOCK);
  watcher_ = std::thread([this] { watch(); });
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

void QuitSignals::arm() {
  send(sockets_[1], kArm);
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
  std::unique_lock hold(lock_);
  if (wake_.wait_for(hold, deadline_->grace, [this] { return leaving_; })) return;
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
  Logger::engine().error(
      "still running " + milliseconds(deadline_->grace) + " after the quit began: " +
      (written ? "the queued state files are written; "
               : "the queued state files weren't written in " + milliseconds(deadline_->flushing) + "; ") +
      "ending the process now");
  deadline_->end(written ? 0 : 1);
}

}  // namespace tarvel
