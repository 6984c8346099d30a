// The control server under load: requests per second, p50/p99 latency and the server's CPU per
// request of GET "/health" over 64 kept-alive connections from loopback for 10 s, beside the same
// load against two yardsticks in the same run: the least a server can do for the same reply bytes
// on this machine (epoll loops in this process, one per control server thread, a read and a write
// a request and nothing else) and a plain static-file server (Python's threading HTTP server
// speaking HTTP/1.1). First, on the fresh server, the resident memory that 256 idle connections
// cost and what the idle process (the engine beside the server) costs a second.
//
// The server's CPU is the process's less the load threads' own (each reads its thread clock), so
// it includes the idle engine beside it; so does the epoll yardstick's, measured the same way. On
// loopback the kernel's TCP work for a segment is mostly charged to the thread that sends it, so
// each side pays a share of the other's receive.
//
// Usage: bench_control_server [seconds (default 10)] [connections (default 64)] [server threads
// (default: the server's own default; the yardstick gets as many loops)]

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <pthread.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "ControlBench.hpp"
#include "ProcessStats.hpp"
#include "control/ControlServer.hpp"
#include "engine/DisplayEngine.hpp"
#include "render/GPU.hpp"
#include "runtime/Clock.hpp"

namespace fs = std::filesystem;
using benchcontrol::readReply;
using SteadyClock = std::chrono::steady_clock;

namespace {

// The yardstick: `threads` epoll loops, each answering the requests of the connections it was given
// with the same fixed reply; an accepting thread deals connections out in turn.
class EpollYardstick {
 public:
  EpollYardstick(std::string reply, int threads) : reply_(std::move(reply)) {
    listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t size = sizeof address;
    ::bind(listener_, reinterpret_cast<sockaddr*>(&address), size);
    ::listen(listener_, 1024);
    ::getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &size);
    port = ntohs(address.sin_port);
    for (int i = 0; i < threads; ++i) {
      polls_.push_back(::epoll_create1(EPOLL_CLOEXEC));
      loops_.emplace_back([this, poll = polls_.back()] { serve(poll); });
    }
    acceptor_ = std::thread([this] {
      for (std::size_t next = 0;; ++next) {
        const int fd = ::accept4(listener_, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
        if (fd < 0) return;
        int one = 1;
        setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
        epoll_event event{};
        event.events = EPOLLIN;
        event.data.fd = fd;
        ::epoll_ctl(polls_[next % polls_.size()], EPOLL_CTL_ADD, fd, &event);
      }
    });
  }
  ~EpollYardstick() {
    stop_ = true;
    ::shutdown(listener_, SHUT_RDWR);
    acceptor_.join();
    for (auto& loop : loops_) loop.join();
    ::close(listener_);
    for (int poll : polls_) ::close(poll);
  }

  uint16_t port = 0;

 private:
  void serve(int poll) {
    pthread_setname_np(pthread_self(), "yardstick");
    std::vector<std::string> pending(4096);  // bytes of an unfinished head, by descriptor
    char bytes[16384];
    epoll_event events[64];
    while (!stop_) {
      const int ready = ::epoll_wait(poll, events, 64, 50);
      for (int i = 0; i < ready; ++i) {
        const int fd = events[i].data.fd;
        const ssize_t got = ::read(fd, bytes, sizeof bytes);
        if (got <= 0) {
          ::close(fd);
          continue;
        }
        std::string& head = pending[static_cast<std::size_t>(fd) % pending.size()];
        head.append(bytes, static_cast<std::size_t>(got));
        std::size_t end, requests = 0;
        while ((end = head.find("\r\n\r\n")) != std::string::npos) {
          head.erase(0, end + 4);
          ++requests;
        }
        for (; requests > 0; --requests) ::send(fd, reply_.data(), reply_.size(), MSG_NOSIGNAL);
      }
    }
  }

  const std::string reply_;
  int listener_ = -1;
  std::atomic<bool> stop_{false};
  std::vector<int> polls_;
  std::vector<std::thread> loops_;
  std::thread acceptor_;
};

struct Load {
  double perSecond = 0;
  double p50 = 0, p99 = 0;  // milliseconds
  std::size_t failures = 0;
  double cpuPerRequest = 0;  // microseconds of the server's CPU; 0 when not measured
};

// `serverCPU` reads the CPU seconds the server has used so far; it runs before and after the load.
// With `inProcess` the load threads' own CPU is taken off it.
Load run(uint16_t port, const std::string& request, int connections, double seconds,
         const std::function<double()>& serverCPU, bool inProcess) {
  std::vector<std::vector<double>> latencies(connections);
  std::atomic<std::size_t> failures{0};
  std::atomic<bool> stop{false};
  std::vector<std::thread> threads;
  std::vector<double> loadCPU(connections, 0);
  const double cpuBefore = serverCPU();
  const auto start = SteadyClock::now();
  for (int i = 0; i < connections; ++i) {
    threads.emplace_back([&, i] {
      pthread_setname_np(pthread_self(), "load");
      const double threadStart = tarvel::bench::threadCPUSeconds();
      int fd = benchcontrol::connectTo(port);
      std::string buffer;
      while (!stop.load(std::memory_order_relaxed)) {
        if (fd < 0) {
          ++failures;
          return;
        }
        auto sent = SteadyClock::now();
        if (::send(fd, request.data(), request.size(), MSG_NOSIGNAL) != ssize_t(request.size()) ||
            !readReply(fd, buffer)) {
          ++failures;
          ::close(fd);
          fd = benchcontrol::connectTo(port);
          buffer.clear();
          continue;
        }
        latencies[i].push_back(std::chrono::duration<double, std::milli>(SteadyClock::now() - sent).count());
      }
      if (fd >= 0) ::close(fd);
      loadCPU[i] = tarvel::bench::threadCPUSeconds() - threadStart;
    });
  }
  std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
  stop = true;
  for (auto& thread : threads) thread.join();
  double cpu = serverCPU() - cpuBefore;
  if (inProcess)
    for (double used : loadCPU) cpu -= used;
  const double elapsed = std::chrono::duration<double>(SteadyClock::now() - start).count();
  std::vector<double> all;
  for (auto& list : latencies) all.insert(all.end(), list.begin(), list.end());
  std::sort(all.begin(), all.end());
  Load load;
  load.failures = failures;
  if (all.empty()) return load;
  load.perSecond = double(all.size()) / elapsed;
  load.p50 = all[all.size() / 2];
  load.p99 = all[std::min(all.size() - 1, all.size() * 99 / 100)];
  load.cpuPerRequest = cpu / double(all.size()) * 1e6;
  return load;
}

void print(const char* name, const Load& load) {
  std::printf("%-28s %9.0f req/s   p50 %6.3f ms   p99 %6.3f ms   CPU %5.1f µs/request   failures %zu\n", name,
              load.perSecond, load.p50, load.p99, load.cpuPerRequest, load.failures);
}

}  // namespace

int main(int argc, char** argv) {
  const double seconds = argc > 1 ? std::atof(argv[1]) : 10;
  const int connections = argc > 2 ? std::atoi(argv[2]) : 64;
  const int threads = argc > 3 ? std::atoi(argv[3]) : tarvel::ControlServer::Options{}.threads;
  signal(SIGPIPE, SIG_IGN);

  char pattern[] = "/tmp/tarvel-bench-control-XXXXXX";
  const fs::path folder = ::mkdtemp(pattern);
  benchcontrol::BenchServer bench(folder, threads);
  auto& engine = bench.engine;
  auto& server = bench.server;
  const uint16_t port = bench.port;

  // Memory of idle connections, on the fresh server: each answered once, then left open.
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  const long before = tarvel::bench::residentKiB();
  std::vector<int> idle;
  std::string buffer;
  const std::string request = "GET /health HTTP/1.1\r\nX-Tarvel-Display-Control: 1\r\n\r\n";
  for (int i = 0; i < 256; ++i) {
    int fd = benchcontrol::connectTo(port);
    ::send(fd, request.data(), request.size(), MSG_NOSIGNAL);
    buffer.clear();
    readReply(fd, buffer);
    idle.push_back(fd);
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  const long after = tarvel::bench::residentKiB();
  std::printf("256 idle connections: %zu open on the server, resident memory %+ld KiB (%.1f KiB each)\n",
              server->openConnections(), after - before, double(after - before) / 256.0);
  for (int fd : idle) ::close(fd);

  // The idle process: the engine beside the server, with nothing asked of either.
  const double idleBefore = tarvel::bench::processCPUSeconds();
  std::this_thread::sleep_for(std::chrono::seconds(1));
  const double idlePerSecond = tarvel::bench::processCPUSeconds() - idleBefore;
  std::printf("idle process: %.1f ms CPU a second\n", idlePerSecond * 1e3);

  // The yardstick answers with the bytes of a real reply.
  std::string reply;
  {
    int fd = benchcontrol::connectTo(port);
    ::send(fd, request.data(), request.size(), MSG_NOSIGNAL);
    buffer.clear();
    readReply(fd, buffer, &reply);
    ::close(fd);
  }

  // The static-file server: one small file, HTTP/1.1 so connections are kept alive.
  std::ofstream(folder / "health.json") << R"({"ok":true})";
  const uint16_t staticPort = port + 1 == 0 ? 40000 : static_cast<uint16_t>(port + 1);
  pid_t python = fork();
  if (python == 0) {
    chdir(folder.c_str());
    const std::string script =
        "import http.server,functools,sys\n"
        "h=functools.partial(http.server.SimpleHTTPRequestHandler,directory='.')\n"
        "http.server.SimpleHTTPRequestHandler.protocol_version='HTTP/1.1'\n"
        "http.server.SimpleHTTPRequestHandler.log_message=lambda *a:None\n"
        "http.server.ThreadingHTTPServer(('127.0.0.1'," +
        std::to_string(staticPort) + "),h).serve_forever()\n";
    execlp("python3", "python3", "-c", script.c_str(), nullptr);
    _exit(127);
  }
  for (int i = 0; i < 100; ++i) {
    int fd = benchcontrol::connectTo(staticPort);
    if (fd >= 0) {
      ::close(fd);
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }

  std::printf("GET /health over %d kept-alive loopback connections for %.0f s, %d server threads\n", connections,
              seconds, threads);
  Load ours = run(port, "GET /health HTTP/1.1\r\nHost: localhost\r\nX-Tarvel-Display-Control: 1\r\n\r\n",
                 connections, seconds, [] { return tarvel::bench::processCPUSeconds(); }, true);
  Load least;
  {
    EpollYardstick yardstick(reply, threads);
    least = run(yardstick.port, "GET /health HTTP/1.1\r\nHost: localhost\r\nX-Tarvel-Display-Control: 1\r\n\r\n",
                connections, seconds, [] { return tarvel::bench::processCPUSeconds(); }, true);
  }
  Load theirs = run(
      staticPort, "GET /health.json HTTP/1.1\r\nHost: localhost\r\n\r\n", connections, seconds,
      [python] { return tarvel::bench::processCPUSeconds(python).value_or(0); }, false);
  print("control server /health", ours);
  print("epoll loops, same reply", least);
  print("python3 http.server (file)", theirs);
  kill(python, SIGTERM);
  waitpid(python, nullptr, 0);

  server.reset();
  engine->stop();
  engine.reset();
  fs::remove_all(folder);
  return 0;
}
