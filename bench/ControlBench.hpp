// What the control server benchmarks share: a real engine (llvmpipe, state and media in a folder)
// with its control server on a free loopback port, and a client connection to it.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <filesystem>
#include <memory>
#include <string>

#include "control/ControlServer.hpp"
#include "engine/DisplayEngine.hpp"
#include "render/GPU.hpp"

namespace benchcontrol {

// A connection to 127.0.0.1:port with Nagle off; -1 when it can't be made.
inline int connectTo(uint16_t port) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
    ::close(fd);
    return -1;
  }
  int one = 1;
  setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  return fd;
}

// Reads one reply with a Content-Length (into `reply` when given); false when the connection ended.
inline bool readReply(int fd, std::string& buffer, std::string* reply = nullptr) {
  while (true) {
    std::size_t end = buffer.find("\r\n\r\n");
    if (end != std::string::npos) {
      std::size_t at = buffer.find("Content-Length: ");
      if (at == std::string::npos) at = buffer.find("content-length: ");
      std::size_t length = at == std::string::npos || at > end ? 0 : std::stoul(buffer.substr(at + 16, 20));
      // Grown once: doubling a large reply's buffer would cost the client more than the server.
      buffer.reserve(end + 4 + length);
      if (buffer.size() >= end + 4 + length) {
        if (reply) reply->assign(buffer, 0, end + 4 + length);
        buffer.erase(0, end + 4 + length);
        return true;
      }
    }
    char chunk[16384];
    ssize_t got = ::recv(fd, chunk, sizeof chunk, 0);
    if (got <= 0) return false;
    buffer.append(chunk, static_cast<std::size_t>(got));
  }
}

// An engine over `folder` and its started control server on a free port (not announced), with
// `threads` event loops (0: the server's default).
struct BenchServer {
  explicit BenchServer(const std::filesystem::path& folder, int threads = 0) {
    tarvel::DisplayEngine::Options options;
    options.stateFolder = folder / "state";
    std::filesystem::create_directories(*options.stateFolder);
    options.mediaFolder = folder / "Media";
    options.autoPrune = false;
    options.host = "bench";
    auto gpu = std::make_shared<tarvel::GPU>(tarvel::GPUDevice{tarvel::GPUDevice::Platform::surfaceless, {}});
    engine = tarvel::DisplayEngine::make(options, gpu);
    tarvel::ControlServer::Options serverOptions;
    serverOptions.stateFolder = folder / "state";
    serverOptions.port = 0;
    serverOptions.advertise = false;
    if (threads > 0) serverOptions.threads = threads;
    server = std::make_unique<tarvel::ControlServer>(engine, serverOptions);
    server->start();
    port = server->listeningPort();
  }

  std::shared_ptr<tarvel::DisplayEngine> engine;
  std::unique_ptr<tarvel::ControlServer> server;
  uint16_t port = 0;
};

}  // namespace benchcontrol
