// A flood of newcomers against a paired sibling, on the real headless application: busy strangers
// on addresses of their own each keep one connection and ask GET "/health" on it every 3 s, while
// churning strangers on many other addresses each hold one connection (or a few), on which they send
// one byte, and open another as soon as the server closes it; a paired sibling on an address of its
// own asks GET "/layout" on a new connection 20 times sending its head at once, then 20 times
// waiting 50 ms between its connect and its head (a loaded laptop, Wi-Fi, a client that connects
// ahead), then 20 times each writing its request line and its headers apart, 1, 20 and 50 ms
// between the two writes (a client that writes them apart), then 20 times a head of 3 KB in one
// write (over a link of 1,500-byte packets, as the fifth argument makes loopback, it comes in
// pieces), then 20 times in two writes 150 ms apart, then 20 times a head of 3 KB in two writes
// 20 ms apart. Beside the churners, or instead of them (0 churning addresses), a flood of fresh
// addresses (the sixth argument) opens that many connections a second, each from the next
// address of 10.9.128.0/17, and sends a request line that never ends. Prints how many of each 20
// were answered, how many of the busy strangers' asks were, how many connections the churners
// and the fresh flood opened a second, and how many of the fresh flood's were answered at all.
//
// The churners churn (thousands of connections a second) once they are more than the places left
// to them: then each newcomer finds no place, and the churner comes back at once. Fewer than that,
// they sit in their places. First a warm-up of 10 s, past the time a stranger's connection waits
// before it gives way, in which the sibling asks GET "/health" every half second (not counted).
//
// It makes a network namespace of its own with 10.9.0.0/16 routed to loopback, so run it as root
// or under `unshare -r`. The application listens on 10.9.0.1; the sibling comes from 10.9.0.2, the
// busy strangers from 10.9.100.0 on, the churners from 10.9.1.0 on, the fresh flood from
// 10.9.128.0 on. The sibling pairs through the
// application's own pairing flow on its state folder before the start (the code is only ever shown
// on screen).
//
// Usage: bench_stranger_flood [churning addresses (default 256)] [connections per churning address
// (default 1)] [busy strangers (default 0, at most 256)] [program (default: tarvel-display beside
// this bench)] [MTU of the namespace's loopback (default: as it comes)] [fresh flood's connections
// a second (default 0: none)]

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sched.h>
#include <signal.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "HeadlessApplication.hpp"
#include "PairedSibling.hpp"
#include "PeerNetwork.hpp"

namespace fs = std::filesystem;
using SteadyClock = std::chrono::steady_clock;

namespace {

constexpr uint16_t kPort = 51771;
constexpr const char* kServer = "10.9.0.1";
constexpr const char* kSibling = "10.9.0.2";
constexpr int kAsks = 20;
constexpr double kWarmUpSeconds = 10;
constexpr int kFloodThreads = 4;
constexpr int kSiblingWaitMilliseconds = 50;
constexpr double kBusyAskSeconds = 3;

double secondsSince(SteadyClock::time_point start) {
  return std::chrono::duration<double>(SteadyClock::now() - start).count();
}

// A socket bound to `from`, its port chosen at connect (many connections to one server port from
// one address need the whole four-tuple to tell them apart).
int boundSocket(const std::string& from, bool nonBlocking) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | (nonBlocking ? SOCK_NONBLOCK : 0), 0);
  if (fd < 0) return -1;
  int one = 1;
  setsockopt(fd, IPPROTO_IP, IP_BIND_ADDRESS_NO_PORT, &one, sizeof one);
  sockaddr_in source{};
  source.sin_family = AF_INET;
  inet_pton(AF_INET, from.c_str(), &source.sin_addr);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&source), sizeof source) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

sockaddr_in serverAddress() {
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(kPort);
  inet_pton(AF_INET, kServer, &to.sin_addr);
  return to;
}

// One request from the sibling on a connection of its own, its head sent `waitMilliseconds` after
// the connect, and in two writes `splitMilliseconds` apart (its request line, then the rest) when
// that is not negative, with a header of `padBytes` more; the reply's status, 0 when none came
// within 10 s.
int ask(const std::string& path, const std::string& token, int waitMilliseconds = 0, int splitMilliseconds = -1,
        int padBytes = 0) {
  int fd = boundSocket(kSibling, false);
  if (fd < 0) return 0;
  timeval limit{10, 0};
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
  setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);
  const sockaddr_in to = serverAddress();
  if (::connect(fd, reinterpret_cast<const sockaddr*>(&to), sizeof to) != 0) return ::close(fd), 0;
  if (waitMilliseconds > 0) std::this_thread::sleep_for(std::chrono::milliseconds(waitMilliseconds));
  const std::string request =
      "GET " + path + " HTTP/1.1\r\nHost: " + kServer + ":" + std::to_string(kPort) +
      "\r\nX-Tarvel-Display-Control: 1\r\nAuthorization: Bearer " + token + "\r\nConnection: close\r\n" +
      (padBytes > 0 ? "X-Padding: " + std::string(std::size_t(padBytes), 'p') + "\r\n" : "") + "\r\n";
  std::string_view unsent = request;
  if (splitMilliseconds >= 0) {
    const std::string_view line = unsent.substr(0, unsent.find("\r\n") + 2);
    if (::send(fd, line.data(), line.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(line.size())) return ::close(fd), 0;
    unsent.remove_prefix(line.size());
    std::this_thread::sleep_for(std::chrono::milliseconds(splitMilliseconds));
  }
  if (::send(fd, unsent.data(), unsent.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(unsent.size()))
    return ::close(fd), 0;
  std::string reply;
  char buffer[4096];
  while (reply.size() < 12) {
    ssize_t got = ::recv(fd, buffer, sizeof buffer, 0);
    if (got <= 0) break;
    reply.append(buffer, static_cast<std::size_t>(got));
  }
  ::close(fd);
  return reply.size() >= 12 && reply.starts_with("HTTP/1.1 ") ? std::atoi(reply.c_str() + 9) : 0;
}

// Strangers on `addresses` (an address once for each of its connections), one connection each at a
// time, on one epoll loop.
class Strangers {
 public:
  Strangers(std::vector<std::string> addresses, std::atomic<bool>& stop, std::atomic<uint64_t>& opened)
      : addresses_(std::move(addresses)), stop_(stop), opened_(opened) {}

  void run() {
    const int poll = epoll_create1(EPOLL_CLOEXEC);
    std::vector<int> fds(addresses_.size(), -1);
    std::vector<bool> sent(addresses_.size(), false);
    auto open = [&](std::size_t i) {
      fds[i] = boundSocket(addresses_[i], true);
      sent[i] = false;
      if (fds[i] < 0) return;
      const sockaddr_in to = serverAddress();
      if (::connect(fds[i], reinterpret_cast<const sockaddr*>(&to), sizeof to) != 0 && errno != EINPROGRESS) {
        ::close(fds[i]);
        fds[i] = -1;
        return;
      }
      opened_.fetch_add(1, std::memory_order_relaxed);
      epoll_event event{};
      event.events = EPOLLIN | EPOLLOUT | EPOLLRDHUP;
      event.data.u64 = i;
      epoll_ctl(poll, EPOLL_CTL_ADD, fds[i], &event);
    };
    for (std::size_t i = 0; i < fds.size(); ++i) open(i);
    std::vector<epoll_event> events(256);
    while (!stop_.load(std::memory_order_relaxed)) {
      const int count = epoll_wait(poll, events.data(), static_cast<int>(events.size()), 1);
      for (int e = 0; e < count; ++e) {
        const std::size_t i = events[e].data.u64;
        if (fds[i] < 0) continue;
        bool closed = (events[e].events & (EPOLLERR | EPOLLHUP | EPOLLRDHUP)) != 0;
        if (!closed && (events[e].events & EPOLLIN)) {
          char buffer[4096];
          closed = ::recv(fds[i], buffer, sizeof buffer, 0) <= 0;
        }
        if (!closed && !sent[i] && (events[e].events & EPOLLOUT)) {
          sent[i] = ::send(fds[i], "G", 1, MSG_NOSIGNAL) == 1;
          epoll_event event{};
          event.events = EPOLLIN | EPOLLRDHUP;
          event.data.u64 = i;
          epoll_ctl(poll, EPOLL_CTL_MOD, fds[i], &event);
        }
        if (closed) {
          ::close(fds[i]);
          open(i);
        }
      }
      // Those that could not open (out of ports for a moment, say) try again.
      for (std::size_t i = 0; i < fds.size(); ++i)
        if (fds[i] < 0) open(i);
    }
    for (int fd : fds)
      if (fd >= 0) ::close(fd);
    ::close(poll);
  }

 private:
  std::vector<std::string> addresses_;
  std::atomic<bool>& stop_;
  std::atomic<uint64_t>& opened_;
};

// A stranger that opens `perSecond` connections a second, each from the next address of
// 10.9.128.0/17, sends a request line on each and nothing more, and closes each once the server
// has; on one epoll loop. Counts the connections opened and those the server answered anything.
class FreshFlood {
 public:
  FreshFlood(double perSecond, std::atomic<bool>& stop) : perSecond_(perSecond), stop_(stop) {}

  std::atomic<uint64_t> opened{0}, answered{0};

  void run() {
    const int poll = epoll_create1(EPOLL_CLOEXEC);
    const auto start = SteadyClock::now();
    const std::string line = "GET /health HTTP/1.1\r\n";
    uint64_t next = 0;
    std::vector<epoll_event> events(1024);
    while (!stop_.load(std::memory_order_relaxed)) {
      const uint64_t due = uint64_t(perSecond_ * secondsSince(start));
      for (; next < due; ++next) {
        const uint32_t host = uint32_t(next % 32'768);
        const int fd = boundSocket("10.9." + std::to_string(128 + host / 256) + "." + std::to_string(host % 256), true);
        if (fd < 0) continue;
        const sockaddr_in to = serverAddress();
        if (::connect(fd, reinterpret_cast<const sockaddr*>(&to), sizeof to) != 0 && errno != EINPROGRESS) {
          ::close(fd);
          continue;
        }
        opened.fetch_add(1, std::memory_order_relaxed);
        epoll_event event{};
        event.events = EPOLLOUT | EPOLLIN | EPOLLRDHUP;
        event.data.u64 = (uint64_t(fd) << 1);
        epoll_ctl(poll, EPOLL_CTL_ADD, fd, &event);
      }
      const int count = epoll_wait(poll, events.data(), static_cast<int>(events.size()), 1);
      for (int e = 0; e < count; ++e) {
        const int fd = int(events[e].data.u64 >> 1);
        const bool sent = (events[e].data.u64 & 1) != 0;
        bool closed = (events[e].events & (EPOLLERR | EPOLLHUP | EPOLLRDHUP)) != 0;
        if (events[e].events & EPOLLIN) {
          char buffer[4096];
          const ssize_t got = ::recv(fd, buffer, sizeof buffer, 0);
          if (got > 0) answered.fetch_add(1, std::memory_order_relaxed);
          closed = true;
        }
        if (!closed && !sent && (events[e].events & EPOLLOUT)) {
          closed = ::send(fd, line.data(), line.size(), MSG_NOSIGNAL) != ssize_t(line.size());
          epoll_event event{};
          event.events = EPOLLIN | EPOLLRDHUP;
          event.data.u64 = (uint64_t(fd) << 1) | 1;
          epoll_ctl(poll, EPOLL_CTL_MOD, fd, &event);
        }
        if (closed) ::close(fd);
      }
    }
    ::close(poll);  // the connections still open close with the process
  }

 private:
  double perSecond_;
  std::atomic<bool>& stop_;
};

// Busy strangers, one kept-alive connection each, asking GET "/health" every kBusyAskSeconds (each
// from its own moment in the first period), on one epoll loop. One whose connection closes opens
// another at its next ask. Counts the asks made while `counting` and the answers to those.
class BusyStrangers {
 public:
  BusyStrangers(std::vector<std::string> addresses, std::atomic<bool>& stop, std::atomic<bool>& counting)
      : addresses_(std::move(addresses)), stop_(stop), counting_(counting) {}

  std::atomic<uint64_t> asked{0}, answered{0};

  void run() {
    struct One {
      int fd = -1;
      bool connecting = false;
      bool waiting = false;  // an ask is out
      bool counted = false;  // and was made while counting
      SteadyClock::time_point next;
      std::string reply;
    };
    const int poll = epoll_create1(EPOLL_CLOEXEC);
    const auto start = SteadyClock::now();
    std::vector<One> all(addresses_.size());
    for (std::size_t i = 0; i < all.size(); ++i)
      all[i].next = start + std::chrono::milliseconds(int(kBusyAskSeconds * 1000) * int(i) / int(all.size()));
    const std::string request =
        std::string("GET /health HTTP/1.1\r\nHost: ") + kServer + "\r\nX-Tarvel-Display-Control: 1\r\n\r\n";
    auto drop = [&](One& one) {
      if (one.fd >= 0) ::close(one.fd);
      one = One{-1, false, false, false, one.next, {}};
    };
    auto sendAsk = [&](std::size_t i) {
      One& one = all[i];
      one.waiting = true;
      one.counted = counting_.load();
      if (one.counted) asked.fetch_add(1);
      one.next = SteadyClock::now() + std::chrono::milliseconds(int(kBusyAskSeconds * 1000));
      if (::send(one.fd, request.data(), request.size(), MSG_NOSIGNAL) != ssize_t(request.size())) drop(one);
    };
    std::vector<epoll_event> events(256);
    while (!stop_.load(std::memory_order_relaxed)) {
      const auto now = SteadyClock::now();
      for (std::size_t i = 0; i < all.size(); ++i) {
        One& one = all[i];
        if (one.waiting || one.connecting || now < one.next) continue;
        if (one.fd >= 0) {
          sendAsk(i);
          continue;
        }
        one.fd = boundSocket(addresses_[i], true);
        if (one.fd < 0) continue;
        const sockaddr_in to = serverAddress();
        if (::connect(one.fd, reinterpret_cast<const sockaddr*>(&to), sizeof to) != 0 && errno != EINPROGRESS) {
          drop(one);
          continue;
        }
        one.connecting = true;
        epoll_event event{};
        event.events = EPOLLIN | EPOLLOUT | EPOLLRDHUP;
        event.data.u64 = i;
        epoll_ctl(poll, EPOLL_CTL_ADD, one.fd, &event);
      }
      const int count = epoll_wait(poll, events.data(), static_cast<int>(events.size()), 5);
      for (int e = 0; e < count; ++e) {
        const std::size_t i = events[e].data.u64;
        One& one = all[i];
        if (one.fd < 0) continue;
        if (one.connecting && (events[e].events & EPOLLOUT) && !(events[e].events & (EPOLLERR | EPOLLHUP))) {
          one.connecting = false;
          epoll_event event{};
          event.events = EPOLLIN | EPOLLRDHUP;
          event.data.u64 = i;
          epoll_ctl(poll, EPOLL_CTL_MOD, one.fd, &event);
          sendAsk(i);
          continue;
        }
        bool closed = (events[e].events & (EPOLLERR | EPOLLHUP)) != 0;
        if (!closed && (events[e].events & (EPOLLIN | EPOLLRDHUP))) {
          char buffer[4096];
          const ssize_t got = ::recv(one.fd, buffer, sizeof buffer, 0);
          closed = got <= 0;
          if (got > 0) one.reply.append(buffer, std::size_t(got));
        }
        // A whole reply: its head and as many bytes as it says.
        const std::size_t end = one.reply.find("\r\n\r\n");
        if (one.waiting && end != std::string::npos) {
          const std::size_t length = one.reply.find("Content-Length: ");
          const std::size_t body = length < end ? std::strtoul(one.reply.c_str() + length + 16, nullptr, 10) : 0;
          if (one.reply.size() >= end + 4 + body) {
            if (one.counted && one.reply.starts_with("HTTP/1.1 200")) answered.fetch_add(1);
            one.reply.erase(0, end + 4 + body);
            one.waiting = false;
          }
        }
        if (closed) drop(one);
      }
    }
    for (One& one : all)
      if (one.fd >= 0) ::close(one.fd);
    ::close(poll);
  }

 private:
  std::vector<std::string> addresses_;
  std::atomic<bool>& stop_;
  std::atomic<bool>& counting_;
};

}  // namespace

int main(int argc, char** argv) {
  const int addresses = argc > 1 ? std::max(0, std::atoi(argv[1])) : 256;
  const int perAddress = argc > 2 ? std::max(1, std::atoi(argv[2])) : 1;
  const int busyCount = argc > 3 ? std::clamp(std::atoi(argv[3]), 0, 256) : 0;
  const fs::path program =
      argc > 4 ? fs::path(argv[4]) : fs::canonical("/proc/self/exe").parent_path() / "tarvel-display";
  const int mtu = argc > 5 ? std::atoi(argv[5]) : 0;
  const double freshPerSecond = argc > 6 ? std::max(0.0, std::atof(argv[6])) : 0;
  signal(SIGPIPE, SIG_IGN);
  if (!tarvel::bench::ownNetwork("10.9.0.0/16")) {
    std::fprintf(stderr, "no network namespace could be made: run as root or under unshare -r\n");
    return 1;
  }
  if (mtu > 0 && std::system(("ip link set lo mtu " + std::to_string(mtu)).c_str()) != 0) {
    std::fprintf(stderr, "the loopback's MTU could not be set to %d\n", mtu);
    return 1;
  }
  tarvel::bench::openAsManyFilesAsAllowed();

  char dataPattern[] = "/tmp/tarvel-flood-data-XXXXXX", configPattern[] = "/tmp/tarvel-flood-config-XXXXXX";
  const fs::path data = mkdtemp(dataPattern), config = mkdtemp(configPattern);
  const fs::path folder = data / "com.quenfold.display", log = data / "application.log";
  fs::create_directories(folder);
  const std::string token = tarvel::bench::pairSiblingBeforeStart(folder, "flood-lights");
  if (token.empty()) {
    std::fprintf(stderr, "pairing failed\n");
    return 1;
  }

  const pid_t pid = tarvel::bench::startHeadlessApplication(program, data, config, {}, log);
  const auto launched = SteadyClock::now();
  while (ask("/health", token) != 200) {
    if (waitpid(pid, nullptr, WNOHANG) != 0 || secondsSince(launched) > 60) {
      std::fprintf(stderr, "the application did not start; its log: %s\n", log.c_str());
      kill(pid, SIGKILL);
      return 1;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  std::printf("%s up in %.2f s; %d busy strangers, %d churning addresses, %d connection%s each; loopback MTU %s\n",
              program.c_str(), secondsSince(launched), busyCount, addresses, perAddress, perAddress == 1 ? "" : "s",
              mtu > 0 ? std::to_string(mtu).c_str() : "as it comes");

  // The busy strangers take their places before the churners come.
  std::atomic<bool> stop{false}, stopBusy{false}, counting{false};
  std::vector<std::string> busyAddresses;
  for (int i = 0; i < busyCount; ++i) busyAddresses.push_back("10.9.100." + std::to_string(i));
  BusyStrangers busy(busyAddresses, stopBusy, counting);
  std::thread busyThread([&] { busy.run(); });
  std::this_thread::sleep_for(std::chrono::milliseconds(int(kBusyAskSeconds * 1000) + 500));

  std::atomic<uint64_t> opened{0};
  std::vector<std::vector<std::string>> shares(kFloodThreads);
  for (int i = 0; i < addresses; ++i)
    for (int k = 0; k < perAddress; ++k)
      shares[i % kFloodThreads].push_back("10.9." + std::to_string(1 + i / 256) + "." + std::to_string(i % 256));
  std::vector<std::thread> flood;
  for (auto& share : shares)
    if (!share.empty()) flood.emplace_back([&, share] { Strangers(share, stop, opened).run(); });
  FreshFlood fresh(freshPerSecond, stop);
  if (freshPerSecond > 0) flood.emplace_back([&] { fresh.run(); });

  const auto warming = SteadyClock::now();
  while (secondsSince(warming) < kWarmUpSeconds) {
    ask("/health", token);
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
  }
  const uint64_t openedBefore = opened.load(), freshBefore = fresh.opened.load();
  const auto measuring = SteadyClock::now();
  counting = true;
  struct Round {
    const char* name;
    int wait;
    int split = -1;
    int pad = 0;
    int answered = 0;
    std::string statuses;
  };
  std::vector<Round> rounds = {{"head at once", 0},
                               {"head 50 ms after connect", kSiblingWaitMilliseconds},
                               {"head in two writes 1 ms apart", 0, 1},
                               {"head in two writes 20 ms apart", 0, 20},
                               {"head in two writes 50 ms apart", 0, 50},
                               {"a head of 3 KB in one write", 0, -1, 3'000},
                               {"head in two writes 150 ms apart", 0, 150},
                               {"a head of 3 KB in two writes 20 ms apart", 0, 20, 3'000}};
  for (Round& round : rounds) {
    for (int i = 0; i < kAsks; ++i) {
      const int status = ask("/layout", token, round.wait, round.split, round.pad);
      round.statuses += (round.statuses.empty() ? "" : " ") + std::to_string(status);
      round.answered += status == 200;
      std::this_thread::sleep_for(std::chrono::milliseconds(250));
    }
  }
  counting = false;
  const double seconds = secondsSince(measuring);
  const double rate = double(opened.load() - openedBefore) / seconds;
  const double freshRate = double(fresh.opened.load() - freshBefore) / seconds;
  stop = true;
  for (auto& thread : flood) thread.join();
  // The busy strangers' last asks get their time to be answered.
  std::this_thread::sleep_for(std::chrono::seconds(2));
  stopBusy = true;
  busyThread.join();

  int answered = 0;
  for (const Round& round : rounds) {
    std::printf("GET /layout, %s: answered %d of %d (statuses: %s)\n", round.name, round.answered, kAsks,
                round.statuses.c_str());
    answered += round.answered;
  }
  std::printf(
      "busy strangers' GET /health: answered %llu of %llu asked in the %.1f s measured (every %.0f s each: %.0f); "
      "churners opened %.0f connections a second\n",
      static_cast<unsigned long long>(busy.answered.load()), static_cast<unsigned long long>(busy.asked.load()), seconds,
      kBusyAskSeconds, busyCount * seconds / kBusyAskSeconds, rate);
  if (freshPerSecond > 0)
    std::printf("fresh flood from 10.9.128.0/17: opened %.0f connections a second; %llu of %llu answered at all\n",
                freshRate, static_cast<unsigned long long>(fresh.answered.load()),
                static_cast<unsigned long long>(fresh.opened.load()));
  double loads[3] = {};
  if (getloadavg(loads, 3) > 0) std::printf("load average %.1f\n", loads[0]);
  tarvel::bench::stopHeadlessApplication(pid, {data, config});
  return answered == kAsks * int(rounds.size()) ? 0 : 2;
}
