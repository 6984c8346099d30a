// Paired siblings against what others hold at once, on the real application: build/tarvel-display
// headless, in a network namespace of its own where 10.77.0.0/16 is this machine's (routed to lo).
// Scenes, in this order:
//   five ids:     one computer (10.77.2.1) paired under five client ids opens four event listeners
//                 under each and starts a body of 16 MiB under each, sending none of it; another
//                 sibling (10.77.3.1) opens a listener and sends its changes and reads;
//   (then 65 MB of facts: 63 senders of 1.04 million bytes each, PUT from this computer; the
//   64th sender is the siblings' own PUT /info)
//   own readers:  a sibling (10.77.1.1) holds two GET /info replies of the facts it doesn't read,
//                 then sends its changes and reads;
//   three ids:    the computer at 10.77.2.1 under three of its client ids holds readers of five
//                 versions of the facts (one fact changed between them); the other sibling sends
//                 its changes and reads;
//   four uploads: four paired computers (10.77.4.1-4) each send a 16 MiB PUT /layout at 20 KiB/s,
//                 which fills the budget of all bodies; a fifth sibling sends its changes and reads
//                 and a PUT /layout of 1 MiB, and one of the four sends a message.
// Each scene runs on an application of its own. Prints each request's status and the application's
// resident memory after each step. Readers set
// a small receive buffer and never read, so the application holds their replies (each is cut after
// a minute of stalling: a scene takes seconds).
//
// The siblings pair before the start through the application's own pairing code on its state
// folder (the code is only ever shown on screen), as bench_soak does. Needs root (its own network
// namespace); `unshare -rn` gives that.
//   build/bench_sibling_shares [program (build/tarvel-display)]
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <ctime>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "HeadlessApplication.hpp"
#include "PeerNetwork.hpp"
#include "ProcessStats.hpp"
#include "control/ControlPairing.hpp"
#include "model/Json.hpp"

namespace {

namespace fs = std::filesystem;
using namespace tarvel;

constexpr uint16_t kPort = 51771;
constexpr const char* kDisplay = "10.77.0.1";

// A connection to the application from `from` (empty: this computer, on loopback); -1 when none.
int connectFrom(const std::string& from, int receiveBuffer = 0) {
  return bench::connectFrom(from, from.empty() ? "127.0.0.1" : kDisplay, kPort, receiveBuffer);
}

std::string requestText(const std::string& method, const std::string& path, const std::string& body,
                        const std::string& token, const std::string& extra = {}) {
  std::string out = method + " " + path + " HTTP/1.1\r\nX-Tarvel-Display-Control: 1\r\n";
  if (!token.empty()) out += "Host: display.bench.invalid\r\nAuthorization: Bearer " + token + "\r\n";
  out += extra;
  if (!body.empty()) out += "Content-Length: " + std::to_string(body.size()) + "\r\n";
  return out + "\r\n" + body;
}

// The status of the reply on `fd`, read no further than its status line; 0 when none came.
int statusOf(int fd) {
  char line[13] = {};  // "HTTP/1.1 200" and its end
  std::size_t have = 0;
  while (have < 12) {
    ssize_t got = recv(fd, line + have, 12 - have, 0);
    if (got <= 0) return 0;
    have += std::size_t(got);
  }
  return std::atoi(line + 9);
}

// One request on a connection of its own; its status (the rest of the reply is dropped with it).
int ask(const std::string& from, const std::string& token, const std::string& method, const std::string& path,
        const std::string& body = {}) {
  const int fd = connectFrom(from);
  if (fd < 0) return 0;
  const int status = bench::sendAll(fd, requestText(method, path, body, token)) ? statusOf(fd) : 0;
  close(fd);
  return status;
}

// From this computer, the whole reply read (PUT /info answers with every fact).
bool putFacts(const std::string& body) {
  const int fd = connectFrom("");
  if (fd < 0 || !bench::sendAll(fd, requestText("PUT", "/info", body, ""))) return false;
  const int status = statusOf(fd);
  char chunk[1 << 16];
  pollfd p{fd, POLLIN, 0};
  // The rest of the reply, until the application has nothing more for a moment.
  while (poll(&p, 1, 200) > 0 && recv(fd, chunk, sizeof chunk, 0) > 0) {
  }
  close(fd);
  return status == 200;
}

std::string factsOf(int sender, char letter) {
  return Json{{"source", "sender " + std::to_string(sender)},
              {"values", {{"text " + std::to_string(sender), std::string(1'040'000, letter)}}}}
      .dump();
}

struct Held {
  std::vector<int> fds;
  ~Held() {
    for (int fd : fds) close(fd);
  }
};

// A request whose reply the sibling doesn't read: its status, the connection kept in `held`.
int hold(Held& held, const std::string& from, const std::string& text) {
  const int fd = connectFrom(from, 4'096);
  if (fd < 0) return 0;
  held.fds.push_back(fd);
  return bench::sendAll(fd, text) ? statusOf(fd) : 0;
}

const std::string kLook = R"({"source":"lights","name":"Red","layers":[]})";
const std::string kMessage = R"({"text":"Five minutes","by":"Stage"})";
const std::string kLayout =
    R"({"version":1,"revision":7,"canvases":[{"id":"wall","name":"Wall","size":{"width":16,"height":8}}],"outputs":[]})";

// A sibling's changes and reads, each with its status.
void changesAndReads(const std::string& who, const std::string& from, const std::string& token, pid_t pid) {
  std::printf("  %s: PUT /layout %d, PUT /look %d, POST /message %d, PUT /info %d, GET /layout %d, GET /info %d\n",
              who.c_str(), ask(from, token, "PUT", "/layout", kLayout), ask(from, token, "PUT", "/look", kLook),
              ask(from, token, "POST", "/message", kMessage),
              ask(from, token, "PUT", "/info", R"({"source":"cues","values":{"cue":"12"}})"),
              ask(from, token, "GET", "/layout"), ask(from, token, "GET", "/info"));
  std::printf("  resident: %.0f MiB\n", bench::residentMiB(pid));
}

bool alive(pid_t pid) {
  return waitpid(pid, nullptr, WNOHANG) == 0;
}

}  // namespace

int main(int argc, char** argv) {
  std::setvbuf(stdout, nullptr, _IOLBF, 0);
  signal(SIGPIPE, SIG_IGN);
  const fs::path program =
      argc > 1 ? fs::path(argv[1]) : fs::canonical("/proc/self/exe").parent_path() / "tarvel-display";
  if (!bench::ownNetwork("10.77.0.0/16")) {
    std::fprintf(stderr, "no network namespace of its own: run as root (unshare -rn)\n");
    return 1;
  }
  char dataPattern[] = "/tmp/tarvel-shares-data-XXXXXX", configPattern[] = "/tmp/tarvel-shares-config-XXXXXX";
  const fs::path data = mkdtemp(dataPattern), config = mkdtemp(configPattern);
  const fs::path folder = data / "com.quenfold.display";
  fs::create_directories(folder);
  std::map<std::string, std::string> tokens;
  {
    ControlPairing pairing(folder / "pairing.json");
    for (const char* id :
         {"sibling", "reinstalled-1", "reinstalled-2", "reinstalled-3", "reinstalled-4", "reinstalled-5", "another",
          "uploader-1", "uploader-2", "uploader-3", "uploader-4"}) {
      const double now = double(std::time(nullptr));
      pairing.requestCode("Bench Mac", now);
      auto code = pairing.currentCode(now);
      auto outcome = code ? pairing.pair(code->code, id, "Bench Mac", now) : ControlPairing::PairOutcome{};
      if (outcome.kind != ControlPairing::PairOutcome::Kind::paired) {
        std::fprintf(stderr, "pairing %s failed\n", id);
        return 1;
      }
      tokens[id] = outcome.token;
    }
  }

  // Each scene on an application of its own (the same state folder), so the memory is the scene's.
  auto scene = [&](const char* title, bool facts, const std::function<void(pid_t)>& run) {
    std::printf("%s\n", title);
    const pid_t pid = bench::startHeadlessApplication(program, data, config, {}, data / "application.log");
    const auto launched = std::chrono::steady_clock::now();
    for (int health = 0; (health = ask("", "", "GET", "/health")) != 200;) {
      if (!alive(pid) || std::chrono::steady_clock::now() - launched > std::chrono::seconds(60)) {
        std::fprintf(stderr, "the application did not answer (last: %d)\n", health);
        kill(pid, SIGKILL);
        return false;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    std::printf("  resident at the start: %.0f MiB\n", bench::residentMiB(pid));
    for (int sender = 0; facts && sender < 63; ++sender)
      if (!putFacts(factsOf(sender, 'a'))) {
        std::fprintf(stderr, "facts of sender %d refused\n", sender);
        kill(pid, SIGKILL);
        return false;
      }
    if (facts) {
      std::this_thread::sleep_for(std::chrono::seconds(1));  // the last replies to this computer let go
      std::printf("  resident with 65 MB of facts: %.0f MiB\n", bench::residentMiB(pid));
    }
    run(pid);
    kill(pid, SIGTERM);
    int status = 0;
    waitpid(pid, &status, 0);
    return true;
  };
  std::printf("%s\n", program.c_str());
  const std::string sibling = "10.77.1.1", crowd = "10.77.2.1", another = "10.77.3.1";
  const bool ran =
      scene("five ids: one computer under five client ids opens 4 listeners and starts a 16 MiB body under each", false,
            [&](pid_t pid) {
              Held held;
              std::map<int, int> listeners, bodies;
              for (int id = 1; id <= 5; ++id) {
                const std::string& token = tokens["reinstalled-" + std::to_string(id)];
                for (int i = 0; i < 4; ++i)
                  ++listeners[hold(held, crowd,
                                   requestText("GET", "/events", "", token,
                                               "Upgrade: websocket\r\nConnection: Upgrade\r\n"
                                               "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n"))];
                const int fd = connectFrom(crowd);
                held.fds.push_back(fd);
                bench::sendAll(fd, requestText("POST", "/message", "", token, "Content-Length: 16777216\r\n") + "{");
                pollfd p{fd, POLLIN, 0};
                ++bodies[poll(&p, 1, 500) > 0 ? statusOf(fd) : 0];  // 0: taken, being read
              }
              auto counts = [](const std::map<int, int>& by) {
                std::string out;
                for (auto [status, count] : by) out += " " + std::to_string(count) + "×" + std::to_string(status);
                return out;
              };
              std::printf("  its listeners:%s; its bodies:%s (0: being read)\n", counts(listeners).c_str(),
                          counts(bodies).c_str());
              Held other;
              std::printf("  another sibling's listener: %d\n",
                          hold(other, another,
                               requestText("GET", "/events", "", tokens["another"],
                                           "Upgrade: websocket\r\nConnection: Upgrade\r\n"
                                           "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n")));
              changesAndReads("another sibling", another, tokens["another"], pid);
            }) &&
      scene("own readers: a sibling holds two GET /info replies of the facts", true,
            [&](pid_t pid) {
              Held held;
              const std::string read = requestText("GET", "/info", "", tokens["sibling"]);
              std::printf("  its readers: %d %d\n", hold(held, sibling, read), hold(held, sibling, read));
              std::printf("  resident: %.0f MiB\n", bench::residentMiB(pid));
              changesAndReads("the same sibling", sibling, tokens["sibling"], pid);
            }) &&
      scene("three ids: one computer under three client ids holds readers of five versions of the facts", true,
            [&](pid_t pid) {
              Held held;
              std::string statuses;
              for (int version = 0; version < 5; ++version) {
                if (version > 0 && !putFacts(factsOf(0, char('b' + version)))) return;
                const std::string& token = tokens["reinstalled-" + std::to_string(1 + version % 3)];
                statuses += " " + std::to_string(hold(held, crowd, requestText("GET", "/info", "", token)));
              }
              std::printf("  its readers:%s\n  resident: %.0f MiB\n", statuses.c_str(), bench::residentMiB(pid));
              changesAndReads("another sibling", another, tokens["another"], pid);
            }) &&
      scene("four uploads: four computers each send a 16 MiB PUT /layout at 20 KiB/s", false, [&](pid_t pid) {
        Held held;
        std::atomic<bool> stop = false;
        std::vector<std::thread> senders;
        std::string statuses;
        for (int i = 1; i <= 4; ++i) {
          const int fd = connectFrom("10.77.4." + std::to_string(i));
          held.fds.push_back(fd);
          bench::sendAll(fd, requestText("PUT", "/layout", "", tokens["uploader-" + std::to_string(i)],
                                         "Content-Length: 16777216\r\n"));
          pollfd p{fd, POLLIN, 0};
          statuses += " " + std::to_string(poll(&p, 1, 500) > 0 ? statusOf(fd) : 0);
          senders.emplace_back([fd, &stop] {
            const std::string second(20 * 1024, ' ');
            while (!stop && bench::sendAll(fd, second)) std::this_thread::sleep_for(std::chrono::seconds(1));
          });
        }
        std::printf("  their uploads:%s (0: being read)\n", statuses.c_str());
        std::this_thread::sleep_for(std::chrono::seconds(2));
        changesAndReads("a fifth sibling", another, tokens["another"], pid);
        std::printf("  a fifth sibling's PUT /layout of 1 MiB: %d\n",
                    ask(another, tokens["another"], "PUT", "/layout", std::string(1 << 20, ' ')));
        std::printf("  an uploading computer's POST /message: %d\n",
                    ask("10.77.4.1", tokens["uploader-1"], "POST", "/message", kMessage));
        stop = true;
        for (std::thread& sender : senders) sender.join();
      });
  fs::remove_all(data);
  fs::remove_all(config);
  return ran ? 0 : 1;
}
