// Two loads of the control API over loopback, each in the same run as its yardsticks:
// - upload: a file of N MiB (default 1024) PUT to "/media/<sha256>" in MB/s, beside `sha256sum`
//   and `cp` of the same bytes, with the process's CPU time and peak memory before and after;
// - events: 16 listeners on "/events" following 60 preview events a second for 10 s: events
//   delivered and dropped, and CPU per event.
//
// Usage: bench_control_transfer [MiB (default 1024)] [folder (default /tmp)] [generate | sendfile]
// With "generate" the bytes are made on the fly by the sending side (no source file, no yardsticks),
// for sizes beyond the disk's patience: the server's memory must stay flat whatever the size. With
// "sendfile" the sending side hands the file to the kernel (sendfile) instead of reading and
// sending it itself, so a copy on the client's one thread no longer bounds what the server shows.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <stdlib.h>
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/sendfile.h>
#include <sys/socket.h>
#include <unistd.h>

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
#include "control/EventStream.hpp"
#include "engine/DisplayEngine.hpp"
#include "media/Sha256.hpp"
#include "model/DisplayEvent.hpp"
#include "render/GPU.hpp"

namespace fs = std::filesystem;
using SteadyClock = std::chrono::steady_clock;

namespace {

double since(SteadyClock::time_point start) {
  return std::chrono::duration<double>(SteadyClock::now() - start).count();
}

bool sendAll(int fd, const char* data, std::size_t size) {
  while (size) {
    ssize_t sent = ::send(fd, data, size, MSG_NOSIGNAL);
    if (sent <= 0) return false;
    data += sent;
    size -= static_cast<std::size_t>(sent);
  }
  return true;
}

std::string readAll(int fd) {
  std::string out;
  char chunk[4096];
  ssize_t got;
  while ((got = ::recv(fd, chunk, sizeof chunk, 0)) > 0) out.append(chunk, static_cast<std::size_t>(got));
  return out;
}

double timeCommand(const std::string& command) {
  std::system("sync");
  auto start = SteadyClock::now();
  if (std::system(command.c_str()) != 0) std::fprintf(stderr, "failed: %s\n", command.c_str());
  return since(start);
}

}  // namespace

int main(int argc, char** argv) {
  const long mib = argc > 1 ? std::atol(argv[1]) : 1024;
  const fs::path parent = argc > 2 ? fs::path(argv[2]) : fs::path("/tmp");
  signal(SIGPIPE, SIG_IGN);
  std::string pattern = (parent / "tarvel-bench-transfer-XXXXXX").string();
  const fs::path folder = ::mkdtemp(pattern.data());

  const bool generate = argc > 3 && std::string(argv[3]) == "generate";
  const bool kernelSends = argc > 3 && std::string(argv[3]) == "sendfile";
  // The bytes: a xorshift stream in 1 MiB chunks, the same on every pass.
  auto eachChunk = [mib](const std::function<bool(const char*, std::size_t)>& use) {
    std::vector<char> chunk(1 << 20);
    uint64_t state = 0x9E3779B97F4A7C15ull;
    for (long made = 0; made < mib; ++made) {
      auto* words = reinterpret_cast<uint64_t*>(chunk.data());
      for (std::size_t i = 0; i < chunk.size() / 8; ++i) {
        state ^= state << 13;
        state ^= state >> 7;
        state ^= state << 17;
        words[i] = state;
      }
      if (!use(chunk.data(), chunk.size())) return;
    }
  };
  const fs::path source = folder / "source.bin";
  tarvel::Sha256 hasher;
  {
    std::ofstream out;
    if (!generate) out.open(source, std::ios::binary);
    eachChunk([&](const char* data, std::size_t size) {
      if (!generate) out.write(data, static_cast<std::streamsize>(size));
      hasher.update(data, size);
      return true;
    });
  }
  const std::string hash = tarvel::sha256Hex(hasher.finish());
  const double bytes = double(mib) * (1 << 20);

  benchcontrol::BenchServer bench(folder);
  auto& engine = bench.engine;
  auto& server = bench.server;
  const uint16_t port = bench.port;

  // --- Upload.
  double sha = 0, copy = 0;
  if (!generate) {
    sha = timeCommand("sha256sum '" + source.string() + "' >/dev/null");
    copy = timeCommand("cp '" + source.string() + "' '" + (folder / "copy.bin").string() + "' && sync");
    fs::remove(folder / "copy.bin");
  }
  std::system("sync");
  const long peakBefore = tarvel::bench::peakResidentKiB();
  const double uploadCPUBefore = tarvel::bench::processCPUSeconds();
  auto start = SteadyClock::now();
  int fd = benchcontrol::connectTo(port);
  const std::string head = "PUT /media/" + hash + " HTTP/1.1\r\nX-Tarvel-Display-Control: 1\r\n" +
                           "Content-Type: video/mp4\r\nContent-Length: " + std::to_string(long(bytes)) + "\r\n\r\n";
  sendAll(fd, head.data(), head.size());
  if (generate) {
    eachChunk([&](const char* data, std::size_t size) { return sendAll(fd, data, size); });
  } else if (kernelSends) {
    const int in = ::open(source.c_str(), O_RDONLY | O_CLOEXEC);
    off_t offset = 0;
    while (offset < off_t(bytes))
      if (::sendfile(fd, in, &offset, std::size_t(bytes) - std::size_t(offset)) <= 0) break;
    ::close(in);
  } else {
    std::ifstream in(source, std::ios::binary);
    std::vector<char> chunk(1 << 20);
    while (in.read(chunk.data(), static_cast<std::streamsize>(chunk.size())) || in.gcount() > 0)
      if (!sendAll(fd, chunk.data(), static_cast<std::size_t>(in.gcount()))) break;
  }
  std::string reply = readAll(fd);
  // The server answers once the file is on disk (fdatasync); the system-wide sync after it also
  // waits for whatever else the machine has written meanwhile.
  const double answered = since(start);
  const double uploadCPU = tarvel::bench::processCPUSeconds() - uploadCPUBefore;
  std::system("sync");
  const double upload = since(start);
  ::close(fd);
  const bool stored = reply.find(" 201 ") != std::string::npos;
  std::printf("upload of %ld MiB: %s\n", mib, stored ? "stored" : reply.c_str());
  std::printf("  control API PUT  %7.1f MB/s  (%.2f s, synced)\n", bytes / upload / 1e6, upload);
  std::printf("  control API PUT  %7.1f MB/s  (%.2f s, answered)\n", bytes / answered / 1e6, answered);
  std::printf("  CPU until the answer %.2f s (the whole process: the sending side too)\n", uploadCPU);
  if (!generate) {
    std::printf("  sha256sum        %7.1f MB/s  (%.2f s)\n", bytes / sha / 1e6, sha);
    std::printf("  cp               %7.1f MB/s  (%.2f s, synced)\n", bytes / copy / 1e6, copy);
  }
  std::printf("  peak memory %ld MiB before the upload, %ld MiB after\n", peakBefore / 1024,
              tarvel::bench::peakResidentKiB() / 1024);
  std::error_code ignored;
  fs::remove(source, ignored);

  // --- Event fan-out.
  const int listeners = 16;
  std::vector<std::thread> readers;
  std::atomic<long> delivered{0};
  std::vector<int> sockets;
  for (int i = 0; i < listeners; ++i) {
    int s = benchcontrol::connectTo(port);
    const std::string upgrade =
        "GET /events HTTP/1.1\r\nX-Tarvel-Display-Control: 1\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
        "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n\r\n";
    sendAll(s, upgrade.data(), upgrade.size());
    sockets.push_back(s);
    readers.emplace_back([s, &delivered] {
      std::string buffer;
      char chunk[65536];
      bool upgraded = false;
      ssize_t got;
      while ((got = ::recv(s, chunk, sizeof chunk, 0)) > 0) {
        buffer.append(chunk, static_cast<std::size_t>(got));
        if (!upgraded) {
          auto end = buffer.find("\r\n\r\n");
          if (end == std::string::npos) continue;
          buffer.erase(0, end + 4);
          upgraded = true;
        }
        while (auto frame = tarvel::parseWebSocketFrame(buffer)) {
          if (frame->payload.find("\"preview\"") != std::string::npos) ++delivered;
          buffer.erase(0, frame->length);
        }
      }
    });
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  const int events = 600;
  const double cpuBefore = tarvel::bench::processCPUSeconds();
  start = SteadyClock::now();
  for (int i = 0; i < events; ++i) {
    engine->events().send(tarvel::DisplayEvent::preview({"wall", "stage-" + std::to_string(i)}));
    std::this_thread::sleep_until(start + std::chrono::microseconds(16'667 * (i + 1)));
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  const double cpu = tarvel::bench::processCPUSeconds() - cpuBefore;
  const long expected = long(events) * listeners;
  std::printf(
      "events: %d listeners, %d preview events at 60/s: %ld of %ld delivered, %ld dropped, "
      "%.1f µs CPU per event delivered (whole process, readers included)\n",
      listeners, events, delivered.load(), expected, expected - delivered.load(),
      cpu / double(std::max(1L, delivered.load())) * 1e6);
  server.reset();  // closes the listeners' connections
  for (auto& reader : readers) reader.join();
  for (int s : sockets) ::close(s);
  engine->stop();
  engine.reset();
  fs::remove_all(folder);
  return 0;
}
