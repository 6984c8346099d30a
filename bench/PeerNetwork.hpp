// Peers on many addresses of this machine, for the benchmarks that play siblings and strangers
// against the real program: a network namespace of the benchmark's own where a whole range is
// local (routed to lo), and blocking sockets bound to any address of it.
//
// Thread rules: ownNetwork() before the benchmark forks or starts threads; the rest from any thread.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sched.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <cstdint>
#include <string>
#include <string_view>

namespace tarvel::bench {

// Moves the process into a network namespace of its own with loopback up and every address of
// `localRange` (as "10.77.0.0/16") its own; false when it may not (`unshare -rn` gives the right).
inline bool ownNetwork(const std::string& localRange) {
  if (unshare(CLONE_NEWNET) != 0) return false;
  const std::string route = "ip route add local " + localRange + " dev lo";
  return std::system("ip link set lo up") == 0 && std::system(route.c_str()) == 0;
}

// A connection to `to`:`port`, bound to `from` first unless it is empty (the system picks then),
// with 30 s send and receive time-outs and, when given, a receive buffer of that many bytes; -1
// when none.
inline int connectFrom(const std::string& from, const std::string& to, uint16_t port, int receiveBuffer = 0) {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  timeval limit{30, 0};
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
  setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);
  if (receiveBuffer > 0) setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &receiveBuffer, sizeof receiveBuffer);
  if (!from.empty()) {
    sockaddr_in source{};
    source.sin_family = AF_INET;
    inet_pton(AF_INET, from.c_str(), &source.sin_addr);
    if (bind(fd, reinterpret_cast<sockaddr*>(&source), sizeof source) != 0) {
      close(fd);
      return -1;
    }
  }
  sockaddr_in target{};
  target.sin_family = AF_INET;
  target.sin_port = htons(port);
  inet_pton(AF_INET, to.c_str(), &target.sin_addr);
  if (connect(fd, reinterpret_cast<sockaddr*>(&target), sizeof target) != 0) {
    close(fd);
    return -1;
  }
  return fd;
}

// Sends every byte, however many sends it takes; false when the connection ended first.
inline bool sendAll(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    ssize_t sent = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (sent <= 0) return false;
    bytes.remove_prefix(std::size_t(sent));
  }
  return true;
}

}  // namespace tarvel::bench
