// What one look of the status window at the pairing costs its thread (4 looks a second) while many
// computers ask: the reads the application's refresh makes (the code on show, the paired clients,
// the standing with its askers), with N askers (1,000; 4,096, a full list; 5,000 and 12,000, more
// than the list keeps, so entries give way), idle and while they arrive on another thread as the
// control server's connections call the pairing. Arrivals come as fast as the pairing takes them,
// each address asking once per 100 s of the pairing's clock (so none lapses), from IPv4 addresses
// or from addresses of one IPv6 /64, with the general code on show or pairing paused.
//
// Prints per case the mean and the slowest look in ms, and how many arrivals were taken meanwhile.
//   build/bench_pairing_looks [seconds of arrivals per case (default 2)]

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "control/ControlPairing.hpp"

namespace {

using tarvel::ControlPairing;
using Clock = std::chrono::steady_clock;

std::string address(std::size_t i, bool six) {
  char text[40];
  if (six)
    std::snprintf(text, sizeof text, "fd00:77::1:%zx", i);
  else
    std::snprintf(text, sizeof text, "10.%zu.%zu.%zu", i / 62500, i / 250 % 250, 1 + i % 250);
  return text;
}

struct Looks {
  double mean = 0, slowest = 0;
  std::size_t count = 0;
};

// One look: what AppController::refreshPairing reads.
std::size_t look(ControlPairing& pairing, double now) {
  std::size_t seen = 0;
  if (auto code = pairing.currentCode(now)) seen += code->askers.size();
  seen += pairing.clients().size();
  pairing.keepSaving(now);
  seen += pairing.standing(now).askers.size();
  return seen;
}

void runCase(std::size_t askers, bool six, bool paused, double arrivalSeconds) {
  ControlPairing pairing(std::nullopt);
  double start = 1'000'000;
  if (paused) {
    // Wrong codes from three addresses pause pairing for every peer but this computer.
    pairing.requestCode("Booth", start);
    for (int wrong = 0; wrong < 30; ++wrong)
      pairing.pair("000000", "x", "x", start, {"192.0.2." + std::to_string(1 + wrong % 3), false});
  }
  std::vector<std::string> addresses;
  for (std::size_t i = 0; i < askers; ++i) addresses.push_back(address(i, six));
  const double step = 100.0 / static_cast<double>(askers);  // each address asks once per 100 s
  std::atomic<double> now{start};
  std::size_t next = 0;
  auto ask = [&] {
    const double at = now.load() + step;
    now.store(at);
    pairing.requestCode("Laptop " + std::to_string(next % askers), at, {addresses[next % askers], false});
    ++next;
  };
  for (std::size_t i = 0; i < askers; ++i) ask();

  auto timeLooks = [&](const std::atomic<bool>& going, std::size_t atLeast) {
    Looks out;
    double total = 0;
    std::size_t seen = 0;
    while (going.load() || out.count < atLeast) {
      const auto began = Clock::now();
      seen += look(pairing, now.load());
      const double ms = std::chrono::duration<double, std::milli>(Clock::now() - began).count();
      total += ms;
      out.slowest = std::max(out.slowest, ms);
      ++out.count;
      if (!going.load() && out.count >= atLeast) break;
      // Not back to back: the window's thread has the rest of its work between looks.
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    out.mean = total / static_cast<double>(out.count);
    if (seen == 0) std::printf("(nothing listed)\n");
    return out;
  };

  std::atomic<bool> no{false};
  const Looks idle = timeLooks(no, 200);

  std::atomic<bool> going{true};
  const std::size_t before = next;
  std::thread arrivals([&] {
    const auto until = Clock::now() + std::chrono::duration<double>(arrivalSeconds);
    while (Clock::now() < until) ask();
    going.store(false);
  });
  const Looks arriving = timeLooks(going, 1);
  arrivals.join();
  const std::size_t arrived = next - before;

  const ControlPairing::Standing standing = pairing.standing(now.load());
  std::printf(
      "%6zu askers%s, %s: %zu kept, %zu more; a look idle %.3f ms (slowest %.3f) of %zu; arriving (%zu in %.0f s) "
      "%.3f ms (slowest %.3f) of %zu\n",
      askers, six ? " of one /64" : " IPv4", paused ? "paused" : "code on show", standing.askers.size(),
      standing.moreAskers, idle.mean, idle.slowest, idle.count, arrived, arrivalSeconds, arriving.mean,
      arriving.slowest, arriving.count);
}

}  // namespace

int main(int argc, char** argv) {
  const double seconds = argc > 1 ? std::atof(argv[1]) : 2;
  for (bool paused : {true, false})
    for (bool six : {false, true})
      for (std::size_t askers : {std::size_t(1'000), std::size_t(4'096), std::size_t(5'000), std::size_t(12'000)})
        runCase(askers, six, paused, seconds);
  return 0;
}
