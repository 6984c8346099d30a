// The control server's door against churners, on the real headless application: a paired sibling
// whose address is struck out by connections that are not its requests, and churners that take a
// new IPv6 address of their /64 for each connection. Each scene gives the sibling (or a stranger)
// an address of its own, so the scenes don't meet:
//   1, 2: a churner on the sibling's address (a NAT between VLANs, a venue router, a tool on the
//         sibling's own computer) connects, sends "G" and closes, 10 and 100 times a second, while
//         the sibling asks GET "/layout" twice a second;
//   3: the sibling is quiet through 20 s of that churn at 100 a second, then asks;
//   4: before each of its requests, three connect-and-close reachability checks of its own (a port
//      check, a client racing its addresses and closing the loser, a browser's spare connection);
//   5: three connections of its own that wait for the server to speak first, until the server
//      closes them (about 75 s, run beside the other scenes), then its requests;
//   6: a sibling on a poor link: 60 % of its 160 attempts drop after the request line (seeded);
//   7: a churner taking a new address of fd00:9::/64 for each connection, as fast as it can; from
//      its third second a stranger of that /64 asks GET "/health" 80 times, then a sibling of it
//      GET "/layout" 20 times, 100 ms apart;
//   8: a churner alone on an IPv4 address of its own, 100 a second, and from its third second a
//      stranger of that address asking 80 times (how many were told 503 with a Retry-After), then
//      curl from there, whose reply's head is printed;
//   9: a sibling asks once, then a churner on its address churns at 100 a second, and from its
//      third second the sibling writes its request line and its headers apart, 20 ms between
//      them, 20 times;
//   a: a LAN's /64 (fd00:9:0:1::/64): one host of it churns at 100 a second, and from its third
//      second another host of it, a stranger, asks GET "/health" 80 times, then a sibling of it
//      GET "/layout" 20 times, then a stranger on the churner's own address 20 times.
// Prints how many of each scene's requests were answered, the churners' connections, and the
// application's log lines about refusals.
//
// It makes a network namespace of its own with 10.9.0.0/16 and fd00:9::/56 routed to loopback, so
// run it under `unshare -rn`. The application listens on every interface, reached at 10.9.0.1
// and fd00:9::1. The sibling pairs through the application's own pairing flow on its state folder
// before the start.
//
// Usage: unshare -rn bench_door_penalties [program (default: tarvel-display beside this bench)] [the scenes
// to run, as "1234"; default: all]

#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <functional>
#include <random>
#include <string>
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
constexpr const char* kServerSix = "fd00:9::1";
constexpr int kAsks = 20;

double secondsSince(SteadyClock::time_point start) {
  return std::chrono::duration<double>(SteadyClock::now() - start).count();
}

void pause(int milliseconds) {
  std::this_thread::sleep_for(std::chrono::milliseconds(milliseconds));
}

std::string head(const std::string& path, const std::string& bearer) {
  return "GET " + path + " HTTP/1.1\r\nHost: 10.9.0.1:51771\r\nX-Tarvel-Display-Control: 1\r\n" + bearer +
         "Connection: close\r\n\r\n";
}

// One request on a connection of its own from `from`, in two writes `splitMilliseconds` apart (its
// request line, then the rest) when that is not negative; the reply's status, 0 when the
// connection ended unanswered (or no reply came within 10 s), and its head when `head` is given.
int ask(const std::string& from, const std::string& bytes, int splitMilliseconds = -1, std::string* head = nullptr) {
  const int fd =
      tarvel::bench::connectFrom(from, from.find(':') == std::string::npos ? kServer : kServerSix, kPort, 0, 10);
  if (fd < 0) return 0;
  std::string reply;
  const std::size_t line = splitMilliseconds < 0 ? 0 : bytes.find("\r\n") + 2;
  bool sent = tarvel::bench::sendAll(fd, std::string_view(bytes).substr(0, line));
  if (sent && line > 0) pause(splitMilliseconds);
  if (sent && tarvel::bench::sendAll(fd, std::string_view(bytes).substr(line))) {
    char buffer[4096];
    for (ssize_t got; reply.find("\r\n\r\n") == std::string::npos && (got = ::recv(fd, buffer, sizeof buffer, 0)) > 0;)
      reply.append(buffer, std::size_t(got));
  }
  ::close(fd);
  if (head) *head = reply.substr(0, reply.find("\r\n\r\n"));
  return reply.starts_with("HTTP/1.1 ") ? std::atoi(reply.c_str() + 9) : 0;
}

// Connects from `from`, sends `bytes` (none: nothing) and closes.
void touch(const std::string& from, const std::string& bytes) {
  const int fd =
      tarvel::bench::connectFrom(from, from.find(':') == std::string::npos ? kServer : kServerSix, kPort, 0, 10);
  if (fd < 0) return;
  if (!bytes.empty()) tarvel::bench::sendAll(fd, bytes);
  ::close(fd);
}

// A churner: connects from the address `next()` gives, sends "G" and closes, `perSecond` times a
// second (0: as fast as it can) until `stop`; counts its connections.
class Churner {
 public:
  Churner(std::function<std::string()> next, double perSecond) : next_(std::move(next)), perSecond_(perSecond) {
    thread_ = std::thread([this] {
      const auto start = SteadyClock::now();
      while (!stop_) {
        touch(next_(), "G");
        ++count_;
        if (perSecond_ > 0)
          std::this_thread::sleep_until(start + std::chrono::microseconds(int64_t(1e6 * double(count_) / perSecond_)));
      }
    });
  }
  ~Churner() { finish(); }
  uint64_t finish() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
    return count_;
  }

 private:
  std::function<std::string()> next_;
  double perSecond_;
  std::atomic<bool> stop_{false};
  std::atomic<uint64_t> count_{0};
  std::thread thread_;
};

// `count` requests from `from`, `gap` ms apart; how many were answered `status`. Those answered
// 503 with a Retry-After are counted in `toldWhen` when given.
int answered(const std::string& from, const std::string& bytes, int status = 200, int count = kAsks, int gap = 500,
             const std::function<void()>& before = {}, int splitMilliseconds = -1, int* toldWhen = nullptr) {
  int ok = 0;
  for (int i = 0; i < count; ++i) {
    if (before) before();
    std::string head;
    const int got = ask(from, bytes, splitMilliseconds, &head);
    ok += got == status;
    if (toldWhen && got == 503 && head.find("\r\nRetry-After: ") != std::string::npos) ++*toldWhen;
    pause(gap);
  }
  return ok;
}

}  // namespace

int main(int argc, char** argv) {
  const fs::path program =
      argc > 1 ? fs::path(argv[1]) : fs::canonical("/proc/self/exe").parent_path() / "tarvel-display";
  const std::string scenes = argc > 2 ? argv[2] : "123456789a";
  auto runs = [&](char scene) { return scenes.find(scene) != std::string::npos; };
  signal(SIGPIPE, SIG_IGN);
  if (!tarvel::bench::ownNetwork("10.9.0.0/16", "fd00:9::/56")) {
    std::fprintf(stderr, "no network namespace could be made: run under unshare -rn\n");
    return 1;
  }
  tarvel::bench::openAsManyFilesAsAllowed();

  char dataPattern[] = "/tmp/tarvel-door-data-XXXXXX", configPattern[] = "/tmp/tarvel-door-config-XXXXXX";
  const fs::path data = mkdtemp(dataPattern), config = mkdtemp(configPattern);
  const fs::path folder = data / "com.quenfold.display", log = data / "application.log";
  fs::create_directories(folder);
  const std::string token = tarvel::bench::pairSiblingBeforeStart(folder, "door-lights");
  if (token.empty()) {
    std::fprintf(stderr, "pairing failed\n");
    return 1;
  }
  const std::string layout = head("/layout", "Authorization: Bearer " + token + "\r\n");
  const std::string health = head("/health", "");

  const pid_t pid = tarvel::bench::startHeadlessApplication(program, data, config, {}, log);
  const auto launched = SteadyClock::now();
  while (ask("10.9.0.2", layout) != 200) {
    if (waitpid(pid, nullptr, WNOHANG) != 0 || secondsSince(launched) > 60) {
      std::fprintf(stderr, "the application did not start; its log: %s\n", log.c_str());
      kill(pid, SIGKILL);
      return 1;
    }
    pause(50);
  }
  std::printf("%s up in %.2f s\n", program.c_str(), secondsSince(launched));

  // 5 runs beside the others: its connections are closed by the server in its own time.
  int waitingAnswered = -1;
  double waitingClosedAfter = 0;
  std::thread waiting([&] {
    if (!runs('5')) return;
    const std::string from = "10.9.0.15";
    std::vector<int> fds;
    for (int i = 0; i < 3; ++i) fds.push_back(tarvel::bench::connectFrom(from, kServer, kPort, 0, 120));
    const auto opened = SteadyClock::now();
    for (int fd : fds) {
      char byte;
      if (fd >= 0) ::recv(fd, &byte, 1, 0);
      if (fd >= 0) ::close(fd);
    }
    waitingClosedAfter = secondsSince(opened);
    waitingAnswered = answered(from, layout, 200, kAsks, 250);
  });

  auto at = [](const char* address) { return [address] { return std::string(address); }; };
  if (runs('1')) {
    Churner churner(at("10.9.0.11"), 10);
    pause(2000);
    const int ok = answered("10.9.0.11", layout);
    std::printf("1. churner on the sibling's address, 10 a second: GET /layout answered %d of %d (%llu churns)\n", ok,
                kAsks, static_cast<unsigned long long>(churner.finish()));
  }
  if (runs('2')) {
    Churner churner(at("10.9.0.12"), 100);
    pause(2000);
    const int ok = answered("10.9.0.12", layout);
    std::printf("2. churner on the sibling's address, 100 a second: GET /layout answered %d of %d (%llu churns)\n", ok,
                kAsks, static_cast<unsigned long long>(churner.finish()));
  }
  if (runs('3')) {
    Churner churner(at("10.9.0.13"), 100);
    pause(20'000);
    const uint64_t churns = churner.finish();
    const int ok = answered("10.9.0.13", layout, 200, kAsks, 250);
    std::printf("3. sibling quiet through 20 s of churn at 100 a second (%llu churns), then: answered %d of %d\n",
                static_cast<unsigned long long>(churns), ok, kAsks);
  }
  if (runs('4')) {
    const int ok = answered("10.9.0.14", layout, 200, kAsks, 100, [] {
      for (int i = 0; i < 3; ++i) touch("10.9.0.14", "");
    });
    std::printf("4. three connect-and-close checks before each request: answered %d of %d\n", ok, kAsks);
  }
  if (runs('6')) {
    std::mt19937 random(60);
    int whole = 0, ok = 0;
    const std::string line = layout.substr(0, layout.find("\r\n") + 2);
    for (int i = 0; i < 160; ++i) {
      if (random() % 100 < 60) {
        touch("10.9.0.16", line + "Host: 10.9");
      } else {
        ++whole;
        ok += ask("10.9.0.16", layout) == 200;
      }
      pause(20);
    }
    std::printf(
        "6. poor link, 60 %% of 160 attempts dropped after the request line: %d of %d whole heads answered "
        "(%d refused at the door)\n",
        ok, whole, whole - ok);
  }
  if (runs('7')) {
    const auto started = SteadyClock::now();
    uint64_t next = 0x1000;
    char text[64];
    Churner churner(
        [&] {
          std::snprintf(text, sizeof text, "fd00:9::c:%llx", static_cast<unsigned long long>(next++ % 0xffff));
          return std::string(text);
        },
        0);
    pause(2'000);
    const int strangers = answered("fd00:9::99", health, 200, 80, 100);
    const int siblings = answered("fd00:9::98", layout, 200, kAsks, 100);
    const uint64_t churns = churner.finish();
    std::printf(
        "7. churner through fd00:9::/64 (%llu connections from %llu addresses in %.0f s): from its 3rd second on, a "
        "stranger of that /64 answered %d of 80, then a sibling of it %d of %d\n",
        static_cast<unsigned long long>(churns), static_cast<unsigned long long>(std::min<uint64_t>(churns, 0xffff)),
        secondsSince(started), strangers, siblings, kAsks);
  }
  if (runs('8')) {
    Churner churner(at("10.9.0.18"), 100);
    pause(2'000);
    int toldWhen = 0;
    const int strangers = answered("10.9.0.18", health, 200, 80, 100, {}, -1, &toldWhen);
    std::fflush(stdout);
    const int curl = std::system(
        "curl -sS -i --max-time 10 --interface 10.9.0.18 -H 'X-Tarvel-Display-Control: 1' "
        "http://10.9.0.1:51771/health | sed 's/^/   curl: /'");
    const uint64_t churns = churner.finish();
    std::printf(
        "8. churner alone on its address, 100 a second (%llu churns): from its 3rd second on, a stranger of that "
        "address answered %d of 80, told 503 with a Retry-After %d of 80%s\n",
        static_cast<unsigned long long>(churns), strangers, toldWhen, curl == 0 ? "" : " (curl failed)");
  }
  if (runs('9')) {
    // The sibling has been heard before, as one that works in a show has.
    const int before = ask("10.9.0.19", layout);
    Churner churner(at("10.9.0.19"), 100);
    pause(2'000);
    const int ok = answered("10.9.0.19", layout, 200, kAsks, 250, {}, 20);
    std::printf(
        "9. a sibling (GET /layout answered %d before) and a churner on its address, 100 a second (%llu churns): "
        "GET /layout in two writes 20 ms apart answered %d of %d\n",
        before, static_cast<unsigned long long>(churner.finish()), ok, kAsks);
  }
  if (runs('a')) {
    Churner churner(at("fd00:9:0:1::c"), 100);
    pause(2'000);
    const int strangers = answered("fd00:9:0:1::99", health, 200, 80, 100);
    const int siblings = answered("fd00:9:0:1::98", layout, 200, kAsks, 100);
    const int churnerAddress = answered("fd00:9:0:1::c", health, 200, kAsks, 100);
    std::printf(
        "a. a host of a LAN's /64 churning, 100 a second (%llu churns): from its 3rd second on, another host of the "
        "/64 answered %d of 80, then a sibling of it %d of %d, then a stranger on the churner's address %d of %d\n",
        static_cast<unsigned long long>(churner.finish()), strangers, siblings, kAsks, churnerAddress, kAsks);
  }
  waiting.join();
  if (runs('5'))
    std::printf("5. three connections waiting for the server to speak (closed after %.0f s), then: answered %d of %d\n",
                waitingClosedAfter, waitingAnswered, kAsks);

  tarvel::bench::stopHeadlessApplication(pid, {config});
  std::ifstream lines(log);
  int refusals = 0;
  for (std::string text; std::getline(lines, text);) {
    if (text.find("refuse") == std::string::npos || text.find("control API") == std::string::npos) continue;
    if (++refusals <= 12) std::printf("  log: %s\n", text.c_str());
  }
  std::printf("log lines about refusals: %d\n", refusals);
  std::error_code ignored;
  fs::remove_all(data, ignored);
  return 0;
}
