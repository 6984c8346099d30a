// Shared pieces of the control tests (the GPU and temporary folders are the engine tests'): an
// engine on a temporary folder with a manual clock, a server on port 0 over that engine, and
// a blocking HTTP client over real sockets.
#pragma once

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <ifaddrs.h>
#include <netinet/in.h>
#include <poll.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "control/ControlServer.hpp"
#include "control/HTTPMessage.hpp"
#include "engine/DisplayEngine.hpp"
#include "engine/EngineFixture.hpp"
#include "model/Json.hpp"
#include "render/GPU.hpp"
#include "runtime/Clock.hpp"
#include "runtime/SerialQueue.hpp"

namespace tarvel::controltest {

using enginetest::sharedGPU;
using enginetest::TempFolder;

// Waits (at most `seconds` of real time) until `condition` holds; whether it did. For state that
// other threads reach, never for time to pass.
inline bool waitUntil(const std::function<bool()>& condition, int seconds = 20) {
  const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
  while (!condition()) {
    if (std::chrono::steady_clock::now() >= limit) return false;
    std::this_thread::yield();
  }
  return true;
}

// A reply as read off the wire.
struct Reply {
  int status = 0;
  std::string head;  // the whole head, status line included, without the empty line
  std::string body;
  std::string header(const std::string& name) const {
    std::string lowerHead = head;
    for (char& c : lowerHead) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    std::string key = "\r\n" + name + ": ";
    auto at = lowerHead.find(key);
    if (at == std::string::npos) return {};
    auto end = head.find("\r\n", at + key.size());
    return head.substr(at + key.size(), end == std::string::npos ? std::string::npos : end - at - key.size());
  }
  Json json() const { return parseJson(body).value_or(Json()); }
};

// A blocking client on one TCP connection. Every wait is bounded (10 s) so a fault fails the test
// instead of hanging it.
class Client {
 public:
  // `from`: an IPv4 source address to connect from (127.0.0.2 is another computer to the fixture's
  // server); empty: the system's choice.
  Client(const std::string& address, uint16_t port, const std::string& from = {}) {
    sockaddr_storage storage{};
    socklen_t length = 0;
    if (address.find(':') != std::string::npos) {
      auto* six = reinterpret_cast<sockaddr_in6*>(&storage);
      six->sin6_family = AF_INET6;
      six->sin6_port = htons(port);
      inet_pton(AF_INET6, address.c_str(), &six->sin6_addr);
      length = sizeof *six;
    } else {
      auto* four = reinterpret_cast<sockaddr_in*>(&storage);
      four->sin_family = AF_INET;
      four->sin_port = htons(port);
      inet_pton(AF_INET, address.c_str(), &four->sin_addr);
      length = sizeof *four;
    }
    fd_ = ::socket(storage.ss_family, SOCK_STREAM, 0);
    if (!from.empty()) {
      sockaddr_in source{};
      source.sin_family = AF_INET;
      inet_pton(AF_INET, from.c_str(), &source.sin_addr);
      if (::bind(fd_, reinterpret_cast<sockaddr*>(&source), sizeof source) != 0) return;
    }
    connected_ = ::connect(fd_, reinterpret_cast<sockaddr*>(&storage), length) == 0;
  }
  explicit Client(uint16_t port) : Client("127.0.0.1", port) {}
  ~Client() {
    if (fd_ >= 0) ::close(fd_);
  }
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  bool connected() const { return connected_; }

  bool send(std::string_view bytes) {
    while (!bytes.empty()) {
      ssize_t sent = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
      if (sent <= 0) return false;
      bytes.remove_prefix(static_cast<std::size_t>(sent));
    }
    return true;
  }
  void shutdownSending() { ::shutdown(fd_, SHUT_WR); }

  // How long a read waits for the server's next byte before the test gives up on it. A reply comes
  // once the server has done its work, however long that takes; the limit only ends a test that
  // would hang, so it leaves room for a sanitizer build on a loaded machine (megabyte bodies take
  // tens of seconds there). A connection the server closes ends a read at once.
  static constexpr int kPatienceMs = 120'000;

  // Reads until `count` more bytes are buffered; false on a close or after the limit.
  bool fill(std::size_t count) {
    while (buffer_.size() < count) {
      pollfd p{fd_, POLLIN, 0};
      if (::poll(&p, 1, kPatienceMs) <= 0) return false;
      char chunk[65536];
      ssize_t got = ::recv(fd_, chunk, sizeof chunk, 0);
      if (got <= 0) return false;
      buffer_.append(chunk, static_cast<std::size_t>(got));
    }
    return true;
  }

  // The next reply; nothing when the connection closed first. A reply to HEAD has no body.
  std::optional<Reply> reply(bool headRequest = false) {
    std::size_t end;
    while ((end = buffer_.find("\r\n\r\n")) == std::string::npos)
      if (!fill(buffer_.size() + 1)) return std::nullopt;
    Reply out;
    out.head = buffer_.substr(0, end);
    buffer_.erase(0, end + 4);
    out.status = std::atoi(out.head.c_str() + 9);
    std::size_t length = headRequest ? 0 : std::stoul("0" + out.header("content-length"));
    if (!fill(length)) return std::nullopt;
    out.body = buffer_.substr(0, length);
    buffer_.erase(0, length);
    return out;
  }

  std::optional<Reply> request(const std::string& bytes, bool headRequest = false) {
    if (!send(bytes)) return std::nullopt;
    return reply(headRequest);
  }

  // Whether the server closed the connection (within the limit), with nothing more to read.
  bool closedByServer() {
    pollfd p{fd_, POLLIN, 0};
    if (::poll(&p, 1, kPatienceMs) <= 0) return false;
    char byte;
    return ::recv(fd_, &byte, 1, 0) <= 0 && buffer_.empty();
  }
  // Whether nothing arrives and the connection stays open for a short look.
  bool quietFor(int milliseconds) {
    pollfd p{fd_, POLLIN, 0};
    return ::poll(&p, 1, milliseconds) == 0;
  }

  std::string& buffered() { return buffer_; }
  int fd() const { return fd_; }

 private:
  int fd_ = -1;
  bool connected_ = false;
  std::string buffer_;
};

// A client on another address than this computer's: 127.0.0.<last>.
inline std::unique_ptr<Client> fromElsewhere(uint16_t port, int last = 2) {
  return std::make_unique<Client>("127.0.0.1", port, "127.0.0." + std::to_string(last));
}

// A request with the control header, and optional extra header lines and body.
inline std::string request(const std::string& method, const std::string& path, const std::string& body = {},
                           const std::string& extraHeaders = {}) {
  std::string out =
      method + " " + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\nX-Tarvel-Display-Control: 1\r\n" + extraHeaders;
  if (!body.empty()) out += "Content-Length: " + std::to_string(body.size()) + "\r\n";
  return out + "\r\n" + body;
}

// The headers that ask for /events to be upgraded to a WebSocket (with a request()'s own).
inline constexpr const char* kUpgradeHeaders =
    "Upgrade: websocket\r\nConnection: Upgrade\r\nSec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n";

// This computer's first non-loopback IPv4 address, when it has one.
inline std::optional<std::string> ownAddress() {
  ifaddrs* list = nullptr;
  if (getifaddrs(&list) != 0) return std::nullopt;
  std::optional<std::string> found;
  for (ifaddrs* a = list; a && !found; a = a->ifa_next) {
    if (!a->ifa_addr || a->ifa_addr->sa_family != AF_INET) continue;
    auto* four = reinterpret_cast<sockaddr_in*>(a->ifa_addr);
    if ((ntohl(four->sin_addr.s_addr) >> 24) == 127) continue;
    char text[INET_ADDRSTRLEN];
    inet_ntop(AF_INET, &four->sin_addr, text, sizeof text);
    found = text;
  }
  freeifaddrs(list);
  return found;
}

// A random source that hands out bytes from a repeating pattern, so codes and tokens are known.
struct FixedRandom {
  std::vector<uint8_t> pattern;
  std::size_t at = 0;
  ControlPairing::RandomBytes source() {
    return [this](uint8_t* out, std::size_t count) {
      for (std::size_t i = 0; i < count; ++i) out[i] = pattern[at++ % pattern.size()];
      return true;
    };
  }
};

// An engine over a test folder with a manual clock, and a server on port 0 over it.
class ServerFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    engineClock = std::make_shared<ManualClock>(1'700'000'000.0, 1000.0);
    serverClock = std::make_shared<ManualClock>(1'700'000'000.0, 1000.0);
    engine = makeEngine();
    startServer();
  }
  void TearDown() override {
    server.reset();
    if (engine) {
      engine->stop();
      engine->renderQueue().sync([] {});
      engine->mediaQueue().sync([] {});
      engine->persistQueue().sync([] {});
    }
    engine.reset();
  }

  std::shared_ptr<DisplayEngine> makeEngine() {
    DisplayEngine::Options options;
    options.stateFolder = folder / "state";
    std::filesystem::create_directories(*options.stateFolder);
    options.mediaFolder = folder / "Media";
    options.clock = engineClock;
    options.autoPrune = false;
    options.host = "test-host";
    options.version = "1.2.3";
    return DisplayEngine::make(options, sharedGPU());
  }

  virtual ControlServer::Options serverOptions() {
    ControlServer::Options options;
    options.stateFolder = folder / "state";
    options.clock = serverClock;
    options.port = 0;
    options.advertise = false;
    options.threads = 4;
    options.hostName = "display-host";
    // Only 127.0.0.1 is this computer, so a client from 127.0.0.2 is a peer on another address.
    options.isThisComputer = [](std::string_view host) {
      return host == "127.0.0.1" || host == "::ffff:127.0.0.1" || host == "::1";
    };
    return options;
  }

  void startServer() {
    server = std::make_unique<ControlServer>(engine, serverOptions());
    server->start();
    ASSERT_TRUE(server->isReady()) << server->lastError().value_or("");
    port = server->listeningPort();
  }
  // A new server with what serverOptions() gives now (the limits a test set, say).
  void restart() {
    server.reset();
    startServer();
  }

  // Asks for a code from this computer and enters it as the sibling `id`; nothing when no code showed.
  std::optional<Reply> pairingReplyFromHere(const std::string& id) {
    Client client(port);
    client.request(request("POST", "/pair/request"));
    auto code = server->pairing().currentCode(serverClock->now());
    EXPECT_TRUE(code);
    if (!code) return std::nullopt;
    return client.request(request("POST", "/pair", Json{{"code", code->code}, {"id", id}}.dump()));
  }
  // The token of a sibling paired from this computer as the client `id`.
  std::string pairFromHere(const std::string& id = "mac-1") {
    auto paired = pairingReplyFromHere(id);
    EXPECT_TRUE(paired && paired->status == 200);
    return paired ? paired->json()["token"].get<std::string>() : std::string();
  }

  TempFolder folder;
  std::shared_ptr<ManualClock> engineClock;
  std::shared_ptr<ManualClock> serverClock;
  std::shared_ptr<DisplayEngine> engine;
  std::unique_ptr<ControlServer> server;
  uint16_t port = 0;
};

}  // namespace tarvel::controltest
