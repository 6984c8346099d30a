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
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <cstdint>
#include <string>
#include <string_view>

namespace tarvel::bench {

// Moves the process into a network namespace of its own with loopback up and every address of
// `localRange` (as "10.77.0.0/16") its own, and of `localRange6` (as "fd00:77::/64") when given;
// false when it may not (`unshare -rn` gives the right).
inline bool ownNetwork(const std::string& localRange, const std::string& localRange6 = {}) {
  if (unshare(CLONE_NEWNET) != 0) return false;
  const std::string route = "ip route add local " + localRange + " dev lo";
  const std::string route6 = "ip -6 route add local " + localRange6 + " dev lo";
  return std::system("ip link set lo up") == 0 && std::system(route.c_str()) == 0 &&
         (localRange6.empty() || std::system(route6.c_str()) == 0);
}

// An IPv4 or IPv6 address (by the colon) and port as a socket address; its length.
// Raises the open-file limit to its hard limit: a crowd of peers takes a descriptor each.
inline void openAsManyFilesAsAllowed() {
  rlimit files{};
  getrlimit(RLIMIT_NOFILE, &files);
  files.rlim_cur = files.rlim_max;
  setrlimit(RLIMIT_NOFILE, &files);
}

inline socklen_t socketAddress(const std::string& address, uint16_t port, sockaddr_storage& out) {
  out = {};
  if (address.find(':') != std::string::npos) {
    auto* six = reinterpret_cast<sockaddr_in6*>(&out);
    six->sin6_family = AF_INET6;
    six->sin6_port = htons(port);
    inet_pton(AF_INET6, address.c_str(), &six->sin6_addr);
    return sizeof *six;
  }
  auto* four = reinterpret_cast<sockaddr_in*>(&out);
  four->sin_family = AF_INET;
  four->sin_port = htons(port);
  inet_pton(AF_INET, address.c_str(), &four->sin_addr);
  return sizeof *four;
}

// A connection to `to`:`port` (IPv4 or IPv6), bound to `from` first unless it is empty (the system
// picks then), with send and receive time-outs of `seconds` and, when given, a receive buffer of
// that many bytes; -1 when none.
inline int connectFrom(const std::string& from, const std::string& to, uint16_t port, int receiveBuffer = 0,
                       int seconds = 30) {
  sockaddr_storage target{};
  const socklen_t targetLength = socketAddress(to, port, target);
  int fd = socket(target.ss_family, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  timeval limit{seconds, 0};
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
  setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);
  if (receiveBuffer > 0) setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &receiveBuffer, sizeof receiveBuffer);
  if (!from.empty()) {
    sockaddr_storage source{};
    const socklen_t sourceLength = socketAddress(from, 0, source);
    // An address of a routed range is bound before the kernel has seen it used.
    int on = 1;
    if (source.ss_family == AF_INET6) setsockopt(fd, IPPROTO_IPV6, IPV6_FREEBIND, &on, sizeof on);
    if (bind(fd, reinterpret_cast<sockaddr*>(&source), sourceLength) != 0) {
      close(fd);
      return -1;
    }
  }
  if (connect(fd, reinterpret_cast<sockaddr*>(&target), targetLength) != 0) {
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
