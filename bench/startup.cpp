// Start-up time of the headless application: from starting the process to the first answer of
// GET /health, round after round (default 10), each with a fresh data and settings folder. Runs
// build/tarvel-display on port 51771, so nothing else may hold it. The environment passes through:
// run it with PULSE_SERVER naming an address where nothing answers to see a start without a sound
// server, and print the sound report of the first health answer alongside.
//   build/bench_startup [rounds] [program]
#include <signal.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "HeadlessApplication.hpp"
#include "app/LocalHTTP.hpp"
#include "media/SoundOutputs.hpp"
#include "media/VideoSound.hpp"
#include "model/Json.hpp"

using namespace tarvel;
namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

constexpr uint16_t kPort = 51771;

std::string bodyOf(const std::string& reply) {
  auto at = reply.find("\r\n\r\n");
  return at == std::string::npos ? std::string() : reply.substr(at + 4);
}

}  // namespace

int main(int argc, char** argv) {
  const int rounds = argc > 1 ? std::max(1, std::atoi(argv[1])) : 10;
  const fs::path program =
      argc > 2 ? fs::path(argv[2]) : fs::canonical("/proc/self/exe").parent_path() / "tarvel-display";
  const char* pulse = std::getenv("PULSE_SERVER");
  std::printf("%d rounds, program %s, PULSE_SERVER=%s\n", rounds, program.c_str(), pulse ? pulse : "(unset)");

  // What the start pays for sound in this process: the listing made and the routing's first report.
  {
    std::vector<double> ms;
    std::string state;
    for (int i = 0; i < 20; ++i) {
      const auto started = Clock::now();
      auto listing = PulseSoundOutputs::create();
      auto sound = VideoSound::create(listing, std::nullopt);
      const DisplaySound report = sound->describe(true);
      ms.push_back(std::chrono::duration<double, std::milli>(Clock::now() - started).count());
      state = report.state == DisplaySound::State::ready     ? "ready"
              : report.state == DisplaySound::State::missing ? "missing"
                                                             : "off";
    }
    std::sort(ms.begin(), ms.end());
    std::printf("sound listing and first report in this process: median %.2f ms, max %.2f ms (first report %s)\n",
                ms[ms.size() / 2], ms.back(), state.c_str());
  }

  std::vector<double> seconds;
  int failed = 0;
  for (int round = 0; round < rounds; ++round) {
    char dataPattern[] = "/tmp/tarvel-start-data-XXXXXX", configPattern[] = "/tmp/tarvel-start-config-XXXXXX";
    const fs::path data = mkdtemp(dataPattern), config = mkdtemp(configPattern);
    const auto started = Clock::now();
    const pid_t pid = bench::startHeadlessApplication(program, data, config);
    std::string reply;
    const auto limit = started + std::chrono::seconds(60);
    while (Clock::now() < limit) {
      if (waitpid(pid, nullptr, WNOHANG) == pid) break;
      reply = httptest::localHTTP(kPort, "GET", "/health");
      if (reply.rfind("HTTP/1.1 200", 0) == 0) break;
      reply.clear();
      // The first answer is what is measured; the poll's own pause bounds its resolution.
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    const double took = std::chrono::duration<double>(Clock::now() - started).count();
    kill(pid, SIGTERM);
    waitpid(pid, nullptr, 0);
    std::error_code ignored;
    fs::remove_all(data, ignored);
    fs::remove_all(config, ignored);
    if (reply.empty()) {
      ++failed;
      std::printf("round %d: no answer\n", round);
      continue;
    }
    seconds.push_back(took);
    std::string sound = "?";
    if (auto health = parseJson(bodyOf(reply)); health && health->contains("sound")) sound = (*health)["sound"].dump();
    std::printf("round %d: %.3f s; sound %s\n", round, took, sound.c_str());
  }
  if (!seconds.empty()) {
    std::sort(seconds.begin(), seconds.end());
    std::printf("start to GET /health: min %.3f s, median %.3f s, max %.3f s over %zu starts\n", seconds.front(),
                seconds[seconds.size() / 2], seconds.back(), seconds.size());
  }
  return failed ? 1 : 0;
}
