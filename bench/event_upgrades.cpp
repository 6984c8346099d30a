// Event streams opened while changes are published, on the real application: build/tarvel-display
// headless, in a network namespace of its own where 10.78.0.0/16 is this machine's (routed to lo).
// Four siblings (10.78.1.1 to 10.78.1.4, each a computer of its own) open event streams one after
// another, reading each stream's first bytes and closing it, while another sibling (10.78.2.1)
// sends changes that publish events (PUT /look, POST /message, PUT /info) as fast as they are
// answered from two threads: first each change on a connection of its own, then every change on a
// kept connection. For each way it prints how many streams began with something other than the
// 101's head (and how the first of them began and how many bytes later the 101 came), how many
// upgrades were refused, and how many changes were answered.
//
// The siblings pair before the start through the application's own pairing code on its state
// folder, as bench_sibling_shares does. Needs root (its own network namespace); `unshare -rn`
// gives that.
//   build/bench_event_upgrades [upgrades of each way (10000)] [program (build/tarvel-display)]
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <ctime>
#include <filesystem>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "HeadlessApplication.hpp"
#include "PeerNetwork.hpp"
#include "control/ControlPairing.hpp"

namespace {

namespace fs = std::filesystem;
using namespace tarvel;

constexpr uint16_t kPort = 51771;
constexpr const char* kDisplay = "10.78.0.1";
constexpr int kOpeners = 4;   // sibling computers opening streams, each from its own address
constexpr int kChangers = 2;  // threads of the changing sibling
constexpr const char* kChanger = "10.78.2.1";
const std::string kHandshake = "HTTP/1.1 101 Switching Protocols\r\n";

std::string requestText(const std::string& method, const std::string& path, const std::string& body,
                        const std::string& token, const std::string& extra = {}) {
  std::string out = method + " " + path +
                    " HTTP/1.1\r\nHost: display.bench.invalid\r\nX-Tarvel-Display-Control: 1\r\n"
                    "Authorization: Bearer " +
                    token + "\r\n" + extra;
  if (!body.empty()) out += "Content-Length: " + std::to_string(body.size()) + "\r\n";
  return out + "\r\n" + body;
}

// Reads into `buffer` until it holds `count` bytes; false when the connection ended or stalled first.
bool fill(int fd, std::string& buffer, std::size_t count) {
  char chunk[4096];
  while (buffer.size() < count) {
    const ssize_t got = recv(fd, chunk, sizeof chunk, 0);
    if (got <= 0) return false;
    buffer.append(chunk, std::size_t(got));
  }
  return true;
}

// The status of one reply on `fd`, its body read too (so a kept connection can ask again); 0 when
// the connection ended first.
int readReply(int fd, std::string& buffer) {
  std::size_t end;
  while ((end = buffer.find("\r\n\r\n")) == std::string::npos)
    if (!fill(fd, buffer, buffer.size() + 1)) return 0;
  std::string head = buffer.substr(0, end);
  std::transform(head.begin(), head.end(), head.begin(), [](unsigned char c) { return char(std::tolower(c)); });
  const std::size_t at = head.find("\r\ncontent-length: ");
  const std::size_t length = at == std::string::npos ? 0 : std::stoul(head.substr(at + 18));
  if (!fill(fd, buffer, end + 4 + length)) return 0;
  const int status = std::atoi(buffer.c_str() + 9);
  buffer.erase(0, end + 4 + length);
  return status;
}

// The i-th change of a changer: each differs from the one before, so each publishes its event.
std::string change(const std::string& token, uint64_t i) {
  const std::string n = std::to_string(i);
  switch (i % 3) {
    case 0:
      return requestText("PUT", "/look", R"({"source":"lights","name":"Look )" + n + R"(","layers":[]})", token);
    case 1:
      return requestText("POST", "/message", R"({"text":"Cue )" + n + R"(","by":"Stage"})", token);
    default:
      return requestText("PUT", "/info", R"({"source":"cues","values":{"cue":")" + n + R"("}})", token);
  }
}

// Sends changes until `stop`, each on a connection of its own or all on one kept connection
// (opened again when the application ends it); counts the answered ones.
void sendChanges(const std::string& token, bool kept, int thread, const std::atomic<bool>& stop,
                 std::atomic<uint64_t>& answered, std::atomic<uint64_t>& refused) {
  int fd = -1;
  std::string buffer;
  for (uint64_t i = uint64_t(thread) << 40; !stop; ++i) {
    if (fd < 0) {
      fd = bench::connectFrom(kChanger, kDisplay, kPort);
      buffer.clear();
      if (fd < 0) continue;
    }
    const int status = bench::sendAll(fd, change(token, i)) ? readReply(fd, buffer) : 0;
    ++(status == 200 ? answered : refused);
    if (!kept || status == 0) {
      close(fd);
      fd = -1;
    }
  }
  if (fd >= 0) close(fd);
}

struct Upgrades {
  std::mutex lock;
  uint64_t opened = 0;
  uint64_t outOfOrder = 0;
  std::map<int, uint64_t> refused;  // by status; 0: no reply
  std::string firstBad;             // how the first stream out of order began
  long firstBadHandshakeAt = -1;    // where its 101 came; -1: not within what was read
};

// Opens `count` streams one after another as the sibling `token` from `from`.
void openStreams(const std::string& from, const std::string& token, int count, Upgrades& out) {
  const std::string upgrade =
      requestText("GET", "/events", "", token,
                  "Upgrade: websocket\r\nConnection: Upgrade\r\nSec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n");
  for (int i = 0; i < count; ++i) {
    const int fd = bench::connectFrom(from, kDisplay, kPort);
    std::string first;
    const bool sent = fd >= 0 && bench::sendAll(fd, upgrade) && fill(fd, first, kHandshake.size());
    if (sent && first.compare(0, kHandshake.size(), kHandshake) != 0 && first.compare(0, 9, "HTTP/1.1 ") != 0) {
      // Out of order: where the 101 comes, within a moment.
      pollfd p{fd, POLLIN, 0};
      while (first.find(kHandshake) == std::string::npos && first.size() < 65'536 && poll(&p, 1, 1'000) > 0 &&
             fill(fd, first, first.size() + 1)) {
      }
    }
    if (fd >= 0) close(fd);
    std::lock_guard hold(out.lock);
    ++out.opened;
    if (!sent) {
      ++out.refused[0];
    } else if (first.compare(0, kHandshake.size(), kHandshake) == 0) {
    } else if (first.compare(0, 9, "HTTP/1.1 ") == 0) {
      ++out.refused[std::atoi(first.c_str() + 9)];
    } else if (out.outOfOrder++ == 0) {
      out.firstBad = first.substr(0, 48);
      const std::size_t at = first.find(kHandshake);
      out.firstBadHandshakeAt = at == std::string::npos ? -1 : long(at);
    }
  }
}

// The bytes as text, what isn't printable as \xNN.
std::string printable(const std::string& bytes) {
  std::string out;
  for (unsigned char c : bytes) {
    if (c >= 32 && c < 127) {
      out += char(c);
    } else {
      char escaped[5];
      std::snprintf(escaped, sizeof escaped, "\\x%02x", c);
      out += escaped;
    }
  }
  return out;
}

}  // namespace

int main(int argc, char** argv) {
  std::setvbuf(stdout, nullptr, _IOLBF, 0);
  signal(SIGPIPE, SIG_IGN);
  const int upgrades = argc > 1 ? std::max(kOpeners, std::atoi(argv[1])) : 10'000;
  const fs::path program =
      argc > 2 ? fs::path(argv[2]) : fs::canonical("/proc/self/exe").parent_path() / "tarvel-display";
  if (!bench::ownNetwork("10.78.0.0/16")) {
    std::fprintf(stderr, "no network namespace of its own: run as root (unshare -rn)\n");
    return 1;
  }
  char dataPattern[] = "/tmp/tarvel-upgrades-data-XXXXXX", configPattern[] = "/tmp/tarvel-upgrades-config-XXXXXX";
  const fs::path data = mkdtemp(dataPattern), config = mkdtemp(configPattern);
  const fs::path folder = data / "com.quenfold.display", log = data / "application.log";
  fs::create_directories(folder);
  std::vector<std::string> tokens;  // the openers', then the changer's
  {
    ControlPairing pairing(folder / "pairing.json");
    for (int i = 0; i <= kOpeners; ++i) {
      const std::string name = i < kOpeners ? "Stream Mac " + std::to_string(i + 1) : "Lights Mac";
      const double now = double(std::time(nullptr));
      pairing.requestCode(name, now);
      auto code = pairing.currentCode(now);
      auto outcome =
          code ? pairing.pair(code->code, "upgrades-" + std::to_string(i), name, now) : ControlPairing::PairOutcome{};
      if (outcome.kind != ControlPairing::PairOutcome::Kind::paired) {
        std::fprintf(stderr, "pairing %s failed\n", name.c_str());
        return 1;
      }
      tokens.push_back(outcome.token);
    }
  }

  const pid_t pid = bench::startHeadlessApplication(program, data, config, {}, log);
  const auto launched = std::chrono::steady_clock::now();
  while (true) {
    std::string buffer;
    const int fd = bench::connectFrom(kChanger, kDisplay, kPort);
    const bool up =
        fd >= 0 && bench::sendAll(fd, requestText("GET", "/health", "", tokens.back())) && readReply(fd, buffer) == 200;
    if (fd >= 0) close(fd);
    if (up) break;
    if (waitpid(pid, nullptr, WNOHANG) != 0 || std::chrono::steady_clock::now() - launched > std::chrono::seconds(60)) {
      std::fprintf(stderr, "the application did not start; its log: %s\n", log.c_str());
      kill(pid, SIGKILL);
      return 1;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  std::printf("%s: %d upgrades each way from %d siblings, changes from %d threads\n", program.c_str(), upgrades,
              kOpeners, kChangers);

  uint64_t outOfOrderInAll = 0;
  for (const bool kept : {false, true}) {
    std::atomic<bool> stop{false};
    std::atomic<uint64_t> answered{0}, refusedChanges{0};
    std::vector<std::thread> changers;
    for (int t = 0; t < kChangers; ++t)
      changers.emplace_back([&, t] { sendChanges(tokens.back(), kept, t, stop, answered, refusedChanges); });
    Upgrades result;
    const auto started = std::chrono::steady_clock::now();
    std::vector<std::thread> openers;
    for (int o = 0; o < kOpeners; ++o)
      openers.emplace_back([&, o] {
        openStreams("10.78.1." + std::to_string(o + 1), tokens[std::size_t(o)],
                    upgrades / kOpeners + (o < upgrades % kOpeners ? 1 : 0), result);
      });
    for (std::thread& opener : openers) opener.join();
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
    stop = true;
    for (std::thread& changer : changers) changer.join();

    std::string refusals;
    for (auto [status, count] : result.refused)
      refusals += " " + std::to_string(count) + "×" + (status == 0 ? "none" : std::to_string(status));
    std::printf(
        "changes on %s: %llu of %llu streams began before their 101; refused:%s; %llu changes answered "
        "(%.0f a second, %llu not) in %.1f s\n",
        kept ? "kept connections" : "a connection each", (unsigned long long)result.outOfOrder,
        (unsigned long long)result.opened, refusals.empty() ? " none" : refusals.c_str(),
        (unsigned long long)answered.load(), double(answered.load()) / seconds,
        (unsigned long long)refusedChanges.load(), seconds);
    if (result.outOfOrder > 0)
      std::printf("  the first began \"%s\", its 101 %s\n", printable(result.firstBad).c_str(),
                  result.firstBadHandshakeAt < 0
                      ? "not within what came"
                      : (std::to_string(result.firstBadHandshakeAt) + " bytes later").c_str());
    outOfOrderInAll += result.outOfOrder;
  }
  double loads[3] = {};
  if (getloadavg(loads, 3) > 0) std::printf("load average %.1f\n", loads[0]);
  bench::stopHeadlessApplication(pid, {data, config});
  return outOfOrderInAll == 0 ? 0 : 2;
}
