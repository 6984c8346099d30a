#include "app/QuitSignals.hpp"

#include <fcntl.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <QCoreApplication>
#include <QSocketNotifier>
#include <atomic>

namespace tarvel {

namespace {

std::atomic<int> writer{-1};

void onSignal(int) {
  const int fd = writer.load();
  if (fd < 0) return;
  const char byte = 1;
  [[maybe_unused]] ssize_t written = write(fd, &byte, 1);
}

}  // namespace

QuitSignals::QuitSignals() {
  if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0, sockets_) != 0) return;
  notifier_ = std::make_unique<QSocketNotifier>(sockets_[0], QSocketNotifier::Read);
  QObject::connect(notifier_.get(), &QSocketNotifier::activated, [fd = sockets_[0]] {
    char byte;
    while (read(fd, &byte, 1) == 1) {
    }
    QCoreApplication::quit();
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
  notifier_.reset();
  for (int fd : sockets_)
    if (fd >= 0) close(fd);
}

}  // namespace tarvel
