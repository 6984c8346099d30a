// The application killed with SIGKILL at random moments while a sender changes its state, round
// after round (default 20): every state file afterwards must read whole (the old or the new
// version), the next start must come up with it, and the temporary files of cut-off writes must
// not pile up. Runs build/tarvel-display headless on port 51771, so nothing else may hold it.
//   build/bench_state_kill [rounds] [seed]
#include <signal.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <random>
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

}  // namespace

int main(int argc, char** argv) {
  const int rounds = argc > 1 ? std::max(1, std::atoi(argv[1])) : 20;
  const uint32_t seed = argc > 2 ? uint32_t(std::strtoul(argv[2], nullptr, 10)) : std::random_device{}();
  const fs::path program = fs::canonical("/proc/self/exe").parent_path() / "tarvel-display";
  char dataPattern[] = "/tmp/tarvel-kill-data-XXXXXX", configPattern[] = "/tmp/tarvel-kill-config-XXXXXX";
  const fs::path data = mkdtemp(dataPattern), config = mkdtemp(configPattern);
  const fs::path folder = data / "com.quenfold.display";
  std::mt19937 random(seed);
  std::printf("%d rounds, seed %u, program %s\n", rounds, seed, program.c_str());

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
