// Facts held at scale and changed one key at a time: 32 senders post about 1 MB of facts each
// (32 MB in all) over PUT /info, then one sender changes one key 1,000 times, each a PUT /info of
// its own on a loopback connection to a real engine and control server. Prints the
// resident memory after the facts arrive and after 10, 100, 500 and 1,000 updates, and the time of
// an update (its reply carries every fact, as a sibling gets it) at the median, the 99th
// percentile and the slowest.
//
// Usage: bench_facts_updates [updates (default 1000)] [senders (default 32)]
#include <stdlib.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "ControlBench.hpp"
#include "ProcessStats.hpp"
#include "model/Json.hpp"
#include "runtime/Allocator.hpp"

namespace {

using SteadyClock = std::chrono::steady_clock;

// One PUT /info on a connection of its own; the reply's status line, or "" when the connection ended.
std::string putInfo(uint16_t port, const std::string& body) {
  const int fd = benchcontrol::connectTo(port);
  if (fd < 0) return "";
  thread_local std::string buffer;
  buffer.clear();
  const std::string head =
      "PUT /info HTTP/1.1\r\nX-Tarvel-Display-Control: 1\r\nContent-Type: application/json\r\n"
      "Content-Length: " +
      std::to_string(body.size()) + "\r\n\r\n";
  const std::string request = head + body;
  std::size_t sent = 0;
  while (sent < request.size()) {
    const ssize_t n = ::send(fd, request.data() + sent, request.size() - sent, MSG_NOSIGNAL);
    if (n <= 0) break;
    sent += static_cast<std::size_t>(n);
  }
  // Kept between updates, as the buffer: the client's own fresh pages are not the server's time.
  thread_local std::string reply;
  const bool read = sent == request.size() && benchcontrol::readReply(fd, buffer, &reply);
  ::close(fd);
  return read ? reply.substr(0, reply.find("\r\n")) : "";
}

}  // namespace

int main(int argc, char** argv) {
  tarvel::setAllocatorPolicy();  // as the program sets it
  std::setvbuf(stdout, nullptr, _IOLBF, 0);
  const int updates = argc > 1 ? std::max(1, atoi(argv[1])) : 1000;
  const int senders = argc > 2 ? std::max(1, atoi(argv[2])) : 32;
  char folderTemplate[] = "/tmp/tarvel-bench-facts-XXXXXX";
  if (!mkdtemp(folderTemplate)) return 1;
  const std::filesystem::path folder = folderTemplate;
  {
    benchcontrol::BenchServer bench(folder);
    std::printf("resident before the facts: %.1f MiB\n", tarvel::bench::residentMiB());

    // About 1 MB a sender, within its bound of 1 MiB: 1,000 facts of 1,000 bytes.
    for (int s = 0; s < senders; ++s) {
      tarvel::Json values = tarvel::Json::object();
      for (int k = 0; k < 1000; ++k)
        values["sender " + std::to_string(s) + " fact " + std::to_string(k)] =
            std::string(1000, static_cast<char>('a' + (s + k) % 26));
      const std::string body =
          tarvel::Json{{"source", "sender " + std::to_string(s)}, {"values", std::move(values)}}.dump();
      const std::string status = putInfo(bench.port, body);
      if (status.find(" 200 ") == std::string::npos) {
        std::printf("sender %d: %s\n", s, status.c_str());
        return 1;
      }
    }
    std::printf("resident with %d MB of facts: %.1f MiB\n", senders, tarvel::bench::residentMiB());

    std::vector<double> seconds;
    for (int i = 1; i <= updates; ++i) {
      const std::string body =
          tarvel::Json{{"source", "sender 0"}, {"values", {{"sender 0 fact 0", "update " + std::to_string(i)}}}}.dump();
      const auto start = SteadyClock::now();
      const std::string status = putInfo(bench.port, body);
      seconds.push_back(std::chrono::duration<double>(SteadyClock::now() - start).count());
      if (status.find(" 200 ") == std::string::npos) {
        std::printf("update %d: %s\n", i, status.c_str());
        return 1;
      }
      if (i == 10 || i == 100 || i == 500 || i == updates)
        std::printf("resident after %d updates: %.1f MiB\n", i, tarvel::bench::residentMiB());
    }
    std::sort(seconds.begin(), seconds.end());
    auto at = [&](double share) { return seconds[std::min(seconds.size() - 1, std::size_t(share * seconds.size()))]; };
    std::printf("one-key update with its reply: median %.1f ms, p99 %.1f ms, slowest %.1f ms\n", at(0.5) * 1e3,
                at(0.99) * 1e3, seconds.back() * 1e3);
  }
  std::filesystem::remove_all(folder);
  return 0;
}
