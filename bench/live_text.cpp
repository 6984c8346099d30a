// Cost of one live-text evaluation, as the media library pays it for every live-text layer of
// every frame: a clock line (one date formatter), a countdown with a group, a service line with
// estimate and slip (a second formatter), and a line of plain facts without dates.
//
// Run by hand: build/bench_live_text [calls]   (default 20000).
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "model/ScreenLiveText.hpp"

namespace tarvel {
namespace {

double microsecondsPerCall(const std::vector<std::string>& lines, const ScreenLiveText::Facts& facts, int calls) {
  const double now = 1773515100;
  ScreenLiveText::Calendar calendar{"", "Europe/London"};
  size_t sink = 0;
  auto start = std::chrono::steady_clock::now();
  for (int i = 0; i < calls; ++i)
    sink += ScreenLiveText::evaluate(lines, facts, now + i * 0.016, {}, calendar, "en_GB").lines[0].size();
  auto seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  if (sink == 0) std::puts("");
  return seconds * 1e6 / calls;
}

}  // namespace
}  // namespace tarvel

int main(int argc, char** argv) {
  using namespace tarvel;
  int calls = argc > 1 ? std::atoi(argv[1]) : 20000;
  ScreenLiveText::Facts facts{
      {"doors", ScreenInfoValue::ofMoment(1773515100 + 600)},
      {"title", ScreenInfoValue::ofText("Opening")},
      {"room", ScreenInfoValue::ofText("Hall")},
      {"pco.service.estimate", ScreenInfoValue::ofMoment(1773515100 + 3600)},
      {"pco.service.ends", ScreenInfoValue::ofMoment(1773515100 + 3000)},
  };
  struct Case {
    const char* name;
    std::vector<std::string> lines;
  };
  const Case cases[] = {
      {"facts only", {"{title} · [{next}] · {room}"}},
      {"countdown", {"Doors in [{countdown:doors}]"}},
      {"clock", {"{time:HH:mm:ss}"}},
      {"service", {"Ends {estimate} ({slip})"}},
      {"all four",
       {"{title} · [{next}] · {room}", "Doors in [{countdown:doors}]", "{time:HH:mm:ss}", "Ends {estimate} ({slip})"}},
  };
  for (const Case& c : cases)
    std::printf("%-10s %8.2f us per evaluation\n", c.name, microsecondsPerCall(c.lines, facts, calls));
  return 0;
}
