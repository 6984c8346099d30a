// The application killed with SIGKILL at random moments while a sender changes its state, round
// after round (default 20): every state file afterwards must read whole (the old or the new
// version), the next start must come up with it, and the temporary files of cut-off writes must
// not pile up. Runs build/tarvel-display headless on port 51771, so nothing else may hold it.
//   build/bench_state_kill [rounds] [seed] [kill|term-kill|term-twice]
//
// The two quit modes send SIGTERM while four senders (layout, look, message, saved messages) are
// at work, right after changes were answered, and then SIGKILL 50 ms later (term-kill) or a second
// SIGTERM 1-5 ms later (term-twice). A change answered with success and then missing from the
// disk is lost: for term-twice every answered change counts (the quit is clean, only quicker); for
// term-kill the changes answered after the SIGTERM count, and the ones answered before it are
// shown beside them (a kill may take those, as it may outside a quit). When a change counts as
// answered is the kernel's stamp on its reply's first bytes, not when the sender got to read them.
// TARVEL_KILL_LOG=<file> keeps the application's log of the last quit round there, and
// TARVEL_KILL_KEEP=1 keeps its folders, to look at a loss.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <mutex>
#include <random>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "HeadlessApplication.hpp"
#include "app/LocalHTTP.hpp"
#include "engine/StageMessages.hpp"
#include "media/MediaKeeper.hpp"
#include "model/Json.hpp"
#include "model/ScreenLayout.hpp"
#include "model/StateFile.hpp"

using namespace tarvel;
namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

constexpr uint16_t kPort = 51771;

std::string layoutBody(int revision) {
  return R"({"version":1,"revision":)" + std::to_string(revision) +
         R"(,"canvases":[{"id":"wall","name":"Wall","size":{"width":16,"height":8},"background":{"r":1,"g":0,"b":0,"a":1}}],)"
         R"("outputs":[{"id":"Left","name":"Left","device":{"kind":"preview"},"size":{"width":16,"height":8},"frameRate":30,)"
         R"("slices":[{"canvas":"wall","from":{"x":0,"y":0,"width":16,"height":8},"to":{"x":0,"y":0,"width":16,"height":8}}]}]})";
}

struct Request {
  std::string method, path, body;
};

std::vector<Request> senderStep(int step) {
  const std::string n = std::to_string(step);
  return {
      {"PUT", "/layout", layoutBody(step)},
      {"PUT", "/look", R"({"source":"lights","name":"Look )" + n + R"(","fade":0,"layers":[]})"},
      {"POST", "/message", R"({"text":"Message )" + n + R"(","by":"stage"})"},
      {"PUT", "/media/keep", R"({"source":"lights","hashes":[")" + std::string(63, 'a') + n.back() + R"("]})"},
      {"PUT", "/message/saved", R"([{"id":"s)" + n + R"(","text":"Saved )" + n + R"("}])"},
  };
}

bool ok(const std::string& reply) {
  return reply.rfind("HTTP/1.1 200", 0) == 0;
}

std::string bodyOf(const std::string& reply) {
  auto at = reply.find("\r\n\r\n");
  return at == std::string::npos ? std::string() : reply.substr(at + 4);
}

// Waits for the control API; false when the program ended or 60 s passed.
bool waitForHealth(pid_t pid) {
  const auto limit = Clock::now() + std::chrono::seconds(60);
  while (Clock::now() < limit) {
    if (waitpid(pid, nullptr, WNOHANG) == pid) return false;
    if (ok(httptest::localHTTP(kPort, "GET", "/health"))) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return false;
}

struct Check {
  int torn = 0;
  int leftovers = 0;
  std::optional<int64_t> revision;
};

Check checkFolder(const fs::path& folder) {
  Check out;
  for (const char* name : {"layout.json", "looks.json", "messages.json", "media.json", "pairing.json"}) {
    const fs::path file = folder / name;
    if (!fs::exists(file)) continue;
    auto json = readStateFile(file);
    bool whole = json.has_value();
    if (whole && std::string(name) == "layout.json") {
      auto layout = ScreenLayout::decode(*json);
      whole = layout.has_value();
      if (layout) out.revision = layout->revision;
    } else if (whole && std::string(name) == "messages.json") {
      whole = StageMessages::decode(*json).has_value();
    } else if (whole && std::string(name) == "media.json") {
      whole = MediaKeeper::decode(*json).has_value();
    }
    if (!whole) {
      ++out.torn;
      std::printf("  TORN %s\n", name);
    }
  }
  if (fs::exists(folder / "layout.unreadable.json")) ++out.torn;
  for (const auto& entry : fs::directory_iterator(folder))
    if (entry.path().filename().string().find(".tmp-") != std::string::npos) ++out.leftovers;
  return out;
}

// Moments on the system's real-time clock, in nanoseconds: the kernel stamps received bytes with it.
int64_t realTime(const timespec& at) {
  return int64_t(at.tv_sec) * 1'000'000'000 + at.tv_nsec;
}

int64_t realNow() {
  timespec now;
  clock_gettime(CLOCK_REALTIME, &now);
  return realTime(now);
}

std::string millisecondsAfter(int64_t at, int64_t since) {
  char text[32];
  std::snprintf(text, sizeof text, "%+.1f ms", double(at - since) / 1e6);
  return text;
}

// One exchange on a connection of its own. The moment the change counts as answered is the one the
// kernel stamped on the reply's first bytes as the application sent them (loopback): when this
// thread got to read them may be well after, on a loaded computer.
struct Exchange {
  std::string reply;
  int64_t answeredAt = 0;
};

Exchange exchange(const Request& r) {
  Exchange out;
  const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(kPort);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
    close(fd);
    return out;
  }
  const std::string request = r.method + " " + r.path +
                              " HTTP/1.1\r\nHost: 127.0.0.1\r\nx-tarvel-display-control: 1\r\nConnection: close\r\n"
                              "Content-Type: application/json\r\nContent-Length: " +
                              std::to_string(r.body.size()) + "\r\n\r\n" + r.body;
  const int on = 1;
  setsockopt(fd, SOL_SOCKET, SO_TIMESTAMPNS, &on, sizeof on);
  send(fd, request.data(), request.size(), MSG_NOSIGNAL);
  char buffer[4096];
  alignas(cmsghdr) char control[CMSG_SPACE(sizeof(timespec))];
  for (;;) {
    iovec part{buffer, sizeof buffer};
    msghdr message{};
    message.msg_iov = &part;
    message.msg_iovlen = 1;
    message.msg_control = control;
    message.msg_controllen = sizeof control;
    const ssize_t n = recvmsg(fd, &message, 0);
    if (n <= 0) break;
    if (out.reply.empty()) {
      out.answeredAt = realNow();
      for (cmsghdr* c = CMSG_FIRSTHDR(&message); c; c = CMSG_NXTHDR(&message, c))
        if (c->cmsg_level == SOL_SOCKET && c->cmsg_type == SCM_TIMESTAMPNS)
          out.answeredAt = realTime(*reinterpret_cast<timespec*>(CMSG_DATA(c)));
    }
    out.reply.append(buffer, size_t(n));
  }
  close(fd);
  return out;
}

// The four kinds of state the quit rounds follow, each sent by a sender of its own in step order, so
// the file holding a kind must hold its latest answered step or a later one.
enum Kind { kLayout, kLook, kMessage, kSaved, kKinds };
const char* const kKindNames[kKinds] = {"layout", "look", "message", "saved messages"};

Request kindStep(int kind, int step) {
  return senderStep(step)[kind == kLayout ? 0 : kind == kLook ? 1 : kind == kMessage ? 2 : 4];
}

// The step each kind has on the disk; -1 when it has none.
std::array<int64_t, kKinds> stepsOnDisk(const fs::path& folder) {
  std::array<int64_t, kKinds> out;
  out.fill(-1);
  if (auto layout = readStateFile(folder / "layout.json"))
    if (auto decoded = ScreenLayout::decode(*layout)) out[kLayout] = decoded->revision;
  auto number = [](const std::string& text, const std::string& prefix) -> int64_t {
    std::smatch found;
    const std::regex pattern(prefix + " ([0-9]+)");
    return std::regex_search(text, found, pattern) ? std::stoll(found[1]) : -1;
  };
  if (auto looks = readStateFile(folder / "looks.json"))
    if (looks->contains("lights")) out[kLook] = number((*looks)["lights"].dump(), "Look");
  if (auto messages = readStateFile(folder / "messages.json")) {
    if (messages->contains("message")) out[kMessage] = number((*messages)["message"].dump(), "Message");
    if (messages->contains("saved")) out[kSaved] = number((*messages)["saved"].dump(), "Saved");
  }
  return out;
}

struct Answer {
  int kind;
  int step;
  int64_t at;  // realTime
};

// SIGTERM while the senders are at work, then SIGKILL 50 ms later (`twice` false) or a second
// SIGTERM 1-5 ms later; 1 when an answered change that counts was lost.
int quitRounds(int rounds, std::mt19937& random, bool twice, const fs::path& program, const fs::path& data,
               const fs::path& config, const fs::path& folder) {
  int lost = 0, lostBefore = 0, answeredAfter = 0, answeredBefore = 0, failedStarts = 0, torn = 0;
  int step = 0;
  for (int round = 0; round < rounds; ++round) {
    // TARVEL_KILL_LOG names a file that keeps the last round's log.
    const char* logFile = std::getenv("TARVEL_KILL_LOG");
    pid_t pid = bench::startHeadlessApplication(program, data, config, {},
                                                logFile ? std::optional<fs::path>(logFile) : std::nullopt);
    if (!waitForHealth(pid)) {
      ++failedStarts;
      kill(pid, SIGKILL);
      waitpid(pid, nullptr, 0);
      continue;
    }
    std::mutex lock;
    std::vector<Answer> answers;
    std::atomic<bool> stop{false};
    std::atomic<int> next{step};
    std::vector<std::thread> senders;
    for (int kind = 0; kind < kKinds; ++kind) {
      senders.emplace_back([&, kind] {
        while (!stop) {
          const int mine = ++next;
          const Exchange got = exchange(kindStep(kind, mine));
          if (got.reply.empty()) return;  // the process ended
          if (!ok(got.reply)) continue;
          std::lock_guard hold(lock);
          answers.push_back({kind, mine, got.answeredAt});
        }
      });
    }
    // Right after changes were answered: a few of each, then the signal at a random moment among the
    // next ones.
    const auto warm = Clock::now() + std::chrono::milliseconds(30);
    const auto giveUp = Clock::now() + std::chrono::seconds(60);
    bool warmed = false;
    while (!warmed && Clock::now() < giveUp) {
      {
        std::lock_guard hold(lock);
        warmed = answers.size() >= 8 && Clock::now() >= warm;
      }
      if (!warmed) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    if (!warmed) {  // another program took the port, say
      std::printf("round %d: no changes answered in 60 s\n", round);
      ++failedStarts;
      kill(pid, SIGKILL);
      waitpid(pid, nullptr, 0);
      stop = true;
      for (std::thread& sender : senders) sender.join();
      continue;
    }
    std::this_thread::sleep_for(std::chrono::microseconds(std::uniform_int_distribution<int>(0, 5'000)(random)));
    const auto termAt = Clock::now();
    kill(pid, SIGTERM);
    // Bytes stamped after this were sent once the signal was there for the application to see.
    const int64_t signalled = realNow();
    if (twice) {
      std::this_thread::sleep_for(std::chrono::microseconds(std::uniform_int_distribution<int>(1'000, 5'000)(random)));
      kill(pid, SIGTERM);
    } else {
      std::this_thread::sleep_until(termAt + std::chrono::milliseconds(50));
      kill(pid, SIGKILL);
    }
    int status = 0;
    waitpid(pid, &status, 0);
    stop = true;
    for (std::thread& sender : senders) sender.join();
    step = next;

    torn += checkFolder(folder).torn;
    const std::array<int64_t, kKinds> disk = stepsOnDisk(folder);
    std::array<int, kKinds> latestAfter{}, latestBefore{};
    std::array<int64_t, kKinds> latestAfterAt{}, latestBeforeAt{};
    latestAfter.fill(-1);
    latestBefore.fill(-1);
    for (const Answer& answer : answers) {
      const bool after = answer.at >= signalled;
      (after ? answeredAfter : answeredBefore) += 1;
      int& latest = (after || twice ? latestAfter : latestBefore)[answer.kind];
      if (answer.step > latest) {
        latest = answer.step;
        (after || twice ? latestAfterAt : latestBeforeAt)[answer.kind] = answer.at;
      }
    }
    std::string report;
    for (int kind = 0; kind < kKinds; ++kind) {
      if (latestAfter[kind] > disk[kind]) {
        ++lost;
        report += std::string(" LOST ") + kKindNames[kind] + " " + std::to_string(latestAfter[kind]) + " (disk " +
                  std::to_string(disk[kind]) + ", answered " + millisecondsAfter(latestAfterAt[kind], signalled) + ")";
      }
      if (latestBefore[kind] > disk[kind]) {
        ++lostBefore;
        report += std::string(" before-the-signal ") + kKindNames[kind] + " " + std::to_string(latestBefore[kind]) +
                  " (disk " + std::to_string(disk[kind]) + ")";
      }
    }
    const char* ending = WIFSIGNALED(status) ? strsignal(WTERMSIG(status)) : "exited";
    std::printf("round %d: %zu changes answered, ended: %s%s\n", round, answers.size(), ending, report.c_str());
  }
  std::printf("%s: %d rounds; changes answered %s: %d, lost: %d",
              twice ? "SIGTERM twice" : "SIGTERM, SIGKILL 50 ms later", rounds, twice ? "in all" : "after the SIGTERM",
              twice ? answeredAfter + answeredBefore : answeredAfter, lost);
  if (!twice) std::printf("; answered before it: %d, missing after the kill: %d", answeredBefore, lostBefore);
  std::printf("; torn files: %d, failed starts: %d\n", torn, failedStarts);
  return lost || torn || failedStarts ? 1 : 0;
}

}  // namespace

int main(int argc, char** argv) {
  const int rounds = argc > 1 ? std::max(1, std::atoi(argv[1])) : 20;
  const uint32_t seed = argc > 2 ? uint32_t(std::strtoul(argv[2], nullptr, 10)) : std::random_device{}();
  const fs::path program = fs::canonical("/proc/self/exe").parent_path() / "tarvel-display";
  char dataPattern[] = "/tmp/tarvel-kill-data-XXXXXX", configPattern[] = "/tmp/tarvel-kill-config-XXXXXX";
  const fs::path data = mkdtemp(dataPattern), config = mkdtemp(configPattern);
  const fs::path folder = data / "com.quenfold.display";
  std::mt19937 random(seed);
  const std::string mode = argc > 3 ? argv[3] : "kill";
  std::printf("%d rounds, seed %u, program %s, %s\n", rounds, seed, program.c_str(), mode.c_str());
  if (mode == "term-kill" || mode == "term-twice") {
    const int failed = quitRounds(rounds, random, mode == "term-twice", program, data, config, folder);
    if (std::getenv("TARVEL_KILL_KEEP")) return failed;
    std::error_code ignored;
    fs::remove_all(data, ignored);
    fs::remove_all(config, ignored);
    return failed;
  }

  int step = 0, torn = 0, failedStarts = 0, wrongStarts = 0, maxLeftovers = 0;
  double slowestStart = 0;
  std::optional<int64_t> persisted;
  for (int round = 0; round <= rounds; ++round) {
    const auto started = Clock::now();
    pid_t pid = bench::startHeadlessApplication(program, data, config);
    if (!waitForHealth(pid)) {
      ++failedStarts;
      std::printf("round %d: the application did not start\n", round);
      kill(pid, SIGKILL);
      waitpid(pid, nullptr, 0);
      continue;
    }
    slowestStart = std::max(slowestStart, std::chrono::duration<double>(Clock::now() - started).count());
    auto shown = parseJson(bodyOf(httptest::localHTTP(kPort, "GET", "/layout")));
    if (persisted && (!shown || (*shown)["revision"] != *persisted)) {
      ++wrongStarts;
      std::printf("round %d: started with another layout than the one on the disk\n", round);
    }
    if (round == rounds) {  // the last start only shows that it comes up
      kill(pid, SIGTERM);
      waitpid(pid, nullptr, 0);
      break;
    }
    const int answered = std::uniform_int_distribution<int>(0, 6)(random);
    for (int i = 0; i < answered; ++i) {
      ++step;
      for (const Request& r : senderStep(step)) ok(httptest::localHTTP(kPort, r.method, r.path, r.body));
    }
    // One more step on its way while the kill comes, after a random moment.
    ++step;
    std::thread sender([step] {
      for (const Request& r : senderStep(step)) httptest::localHTTP(kPort, r.method, r.path, r.body);
    });
    std::this_thread::sleep_for(std::chrono::microseconds(std::uniform_int_distribution<int>(0, 20'000)(random)));
    kill(pid, SIGKILL);
    waitpid(pid, nullptr, 0);
    sender.join();

    Check check = checkFolder(folder);
    torn += check.torn;
    maxLeftovers = std::max(maxLeftovers, check.leftovers);
    if (check.revision && persisted && *check.revision < *persisted) {
      ++torn;
      std::printf("round %d: layout went back from %lld to %lld\n", round, (long long)*persisted,
                  (long long)*check.revision);
    }
    std::printf("round %d: %d steps answered, killed during step %d; layout on disk %lld, %d unfinished writes\n",
                round, answered, step, (long long)check.revision.value_or(-1), check.leftovers);
    persisted = check.revision;
  }
  std::printf(
      "torn or unreadable files: %d, failed starts: %d, starts with another state: %d, "
      "most unfinished writes at once: %d, slowest start %.2f s\n",
      torn, failedStarts, wrongStarts, maxLeftovers, slowestStart);
  std::error_code ignored;
  fs::remove_all(data, ignored);
  fs::remove_all(config, ignored);
  return torn || failedStarts || wrongStarts ? 1 : 0;
}
