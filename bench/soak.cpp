// The application left running as at a show: build/tarvel-display headless, with an SDI output on
// the simulated DeckLink driver and an NDI output on the simulated runtime, driven over the real
// control API by two paired senders as the two sibling applications would:
//   lights:  the layout (again every 5 min), a look every 4 s, facts every second, previews polled
//            every 2 s, a prune every 10 min;
//   content: a look every 6 s, a new small still uploaded every minute and shown (its keep list
//            sent after), the video restarted every 30 s, a stage message every 20 s, taken down
//            every 45 s;
//   each:    one event stream open the whole time, read to the end, pinged every 30 s.
// Every sample period it reads the application's resident memory, open files, threads and CPU
// from /proc, the outputs' frame rates and the SDI output's late and dropped counts from GET
// /health, and counts the requests that failed and the event streams the application dropped.
// At the end: the table, the first third against the last, the errors the application logged and
// a verdict (exit 1 when something grew or failed).
//
// The senders pair before the start through the application's own pairing code on its state
// folder (the code is only ever shown on screen), then use their tokens as another computer would.
// As root the run gets its own network namespace, so the fixed control port cannot meet another
// program's, and the senders come from a second address in it; otherwise port 51771 must be free
// and they come from loopback under a Host that is not this computer's, which the gate treats
// the same way.
//   build/bench_soak [seconds (600)] [sample-seconds (30)]
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "HeadlessApplication.hpp"
#include "PeerNetwork.hpp"
#include "ProcessStats.hpp"
#include "control/ControlPairing.hpp"
#include "control/EventStream.hpp"
#include "media/Sha256.hpp"
#include "model/Json.hpp"
#include "render/Bitmap.hpp"

using namespace tarvel;
namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

constexpr uint16_t kPort = 51771;
constexpr const char* kNamespaceAddress = "10.77.0.1";
// The smallest picture a DeckLink sends (720p50); the NDI output a quarter of it at 30.
constexpr int kWidth = 1280, kHeight = 720, kSDIRate = 50;
constexpr int kNDIWidth = 640, kNDIHeight = 360, kNDIRate = 30;

std::atomic<bool> stopping{false};

double secondsSince(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

// Sleeps up to `seconds`, waking early when the run stops; whether it is still running.
bool pause(double seconds) {
  const auto until = Clock::now() + std::chrono::duration<double>(seconds);
  while (!stopping && Clock::now() < until) std::this_thread::sleep_for(std::chrono::milliseconds(50));
  return !stopping;
}

// --- Where the application listens and how a paired sender reaches it.

struct Peer {
  std::string address;  // IPv4 the senders connect to
  std::string host;     // their Host header
};

// A network namespace of our own with loopback up and one more address on it; false when the
// process may not make one.
bool ownNetwork() {
  if (unshare(CLONE_NEWNET) != 0) return false;
  const std::string add = std::string("ip addr add ") + kNamespaceAddress + "/32 dev lo";
  return std::system("ip link set lo up") == 0 && std::system(add.c_str()) == 0;
}

bool portFree(uint16_t port) {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  const bool free = bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
  close(fd);
  return free;
}

// --- The figures every thread adds to.

struct Counts {
  std::mutex lock;
  int64_t requests = 0;
  int64_t failed = 0;
  int64_t events = 0;
  int64_t eventBytes = 0;
  int64_t streamDrops = 0;
  int64_t pongs = 0;
  int64_t uploads = 0;
  std::map<std::string, int64_t> failures;  // "PUT /look 500: …" -> times
};
Counts counts;

// Each output's frame rate over a sample period, from the health events of one stream: the rate
// the application reports holds until the next event changes it, so the mean is weighted by time.
struct Pacing {
  struct Output {
    double fps = 0, since = 0;  // the rate last reported, and when (seconds of the run)
    double frames = 0;          // fps × seconds since the period began
    double lowest = 1e9;
  };
  std::mutex lock;
  double periodStart = 0;
  std::map<std::string, Output> outputs;

  void report(const std::string& id, double fps, double now) {
    std::lock_guard hold(lock);
    Output& o = outputs[id];
    o.frames += o.fps * (now - std::max(o.since, periodStart));
    o.fps = fps;
    o.since = now;
    o.lowest = std::min(o.lowest, fps);
  }
  // The mean and lowest rate of each output since the last call.
  std::map<std::string, std::pair<double, double>> period(double now) {
    std::lock_guard hold(lock);
    std::map<std::string, std::pair<double, double>> out;
    for (auto& [id, o] : outputs) {
      o.frames += o.fps * (now - std::max(o.since, periodStart));
      out[id] = {o.frames / std::max(1e-3, now - periodStart), std::min(o.lowest, o.fps)};
      o.frames = 0;
      o.since = now;
      o.lowest = o.fps;
    }
    periodStart = now;
    return out;
  }
};
Pacing pacing;
Clock::time_point runStart = Clock::now();

void noteHealth(const std::string& event) {
  if (event.find("\"type\":\"health\"") == std::string::npos) return;
  auto json = parseJson(event);
  if (!json || !json->is_object() || !json->contains("health")) return;
  const Json& health = (*json)["health"];
  if (!health.is_object() || !health.contains("outputs") || !health["outputs"].is_array()) return;
  const double now = secondsSince(runStart);
  for (const Json& o : health["outputs"]) {
    if (!o.is_object() || !o.contains("id") || !o["id"].is_string()) continue;
    const bool running = o.contains("state") && o["state"] == "running";
    const double fps = running && o.contains("fps") && o["fps"].is_number() ? o["fps"].get<double>() : 0;
    pacing.report(o["id"].get<std::string>(), fps, now);
  }
}

struct Reply {
  int status = 0;  // 0: no answer
  std::string body;
};

// One request on its own connection, as a paired sibling on another computer sends it.
class Sender {
 public:
  Sender(std::string name, std::string token, Peer peer)
      : name_(std::move(name)), token_(std::move(token)), peer_(std::move(peer)) {}

  const std::string& name() const { return name_; }

  // `expected`: statuses that are answers, not faults (a preview not drawn yet is 404).
  Reply request(const std::string& method, const std::string& path, const std::string& body = {},
                const std::string& contentType = "application/json", std::vector<int> expected = {200}) {
    Reply reply = exchange(method, path, body, contentType);
    const bool fine = std::find(expected.begin(), expected.end(), reply.status) != expected.end();
    std::lock_guard hold(counts.lock);
    ++counts.requests;
    if (!fine) {
      ++counts.failed;
      std::string route = path.starts_with("/media/") && path.size() == 71 ? "/media/<sha256>" : path;
      ++counts.failures[name_ + ": " + method + " " + route + " " + std::to_string(reply.status) + " " +
                        reply.body.substr(0, 160)];
    }
    return reply;
  }

  std::string head(const std::string& method, const std::string& path) const {
    return method + " " + path + " HTTP/1.1\r\nHost: " + peer_.host + "\r\nX-Tarvel-Display-Control: 1\r\n" +
           "Authorization: Bearer " + token_ + "\r\n";
  }

  const Peer& peer() const { return peer_; }

 private:
  Reply exchange(const std::string& method, const std::string& path, const std::string& body,
                 const std::string& contentType) {
    Reply out;
    int fd = bench::connectFrom("", peer_.address, kPort);
    if (fd < 0) return out;
    std::string request = head(method, path) + "Connection: close\r\n";
    if (!body.empty() || method == "PUT" || method == "POST")
      request += "Content-Type: " + contentType + "\r\nContent-Length: " + std::to_string(body.size()) + "\r\n";
    request += "\r\n";
    std::string reply;
    if (bench::sendAll(fd, request) && bench::sendAll(fd, body)) {
      char buffer[65536];
      ssize_t n;
      while ((n = recv(fd, buffer, sizeof buffer, 0)) > 0) reply.append(buffer, std::size_t(n));
    }
    close(fd);
    if (reply.rfind("HTTP/1.1 ", 0) == 0) out.status = std::atoi(reply.c_str() + 9);
    if (auto at = reply.find("\r\n\r\n"); at != std::string::npos) out.body = reply.substr(at + 4);
    return out;
  }

  std::string name_, token_;
  Peer peer_;
};

// --- The event stream, one per sender, reconnected when the application drops it.

std::string maskedFrame(std::string_view payload, WebSocketOpcode opcode) {
  std::string out;
  out += char(0x80 | uint8_t(opcode));
  out += char(0x80 | payload.size());  // control frames only: under 126 bytes
  const char key[4] = {0x12, 0x34, 0x56, 0x78};
  out.append(key, 4);
  for (std::size_t i = 0; i < payload.size(); ++i) out += char(payload[i] ^ key[i % 4]);
  return out;
}

void readEvents(Sender& sender, bool pacingFromThis) {
  while (!stopping) {
    int fd = bench::connectFrom("", sender.peer().address, kPort);
    if (fd < 0) {
      pause(1);
      continue;
    }
    const std::string upgrade = sender.head("GET", "/events") +
                                "Upgrade: websocket\r\nConnection: Upgrade\r\nSec-WebSocket-Version: 13\r\n"
                                "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n\r\n";
    std::string buffer;
    bool upgraded = false;
    auto lastPing = Clock::now();
    if (bench::sendAll(fd, upgrade)) {
      while (!stopping) {
        pollfd p{fd, POLLIN, 0};
        const int ready = poll(&p, 1, 200);
        if (ready < 0) break;
        if (ready > 0) {
          char chunk[65536];
          ssize_t n = recv(fd, chunk, sizeof chunk, 0);
          if (n <= 0) break;
          buffer.append(chunk, std::size_t(n));
        }
        if (!upgraded) {
          auto end = buffer.find("\r\n\r\n");
          if (end == std::string::npos) continue;
          if (buffer.rfind("HTTP/1.1 101", 0) != 0) break;
          buffer.erase(0, end + 4);
          upgraded = true;
        }
        bool closedByPeer = false;
        while (auto frame = parseWebSocketFrame(buffer)) {
          buffer.erase(0, frame->length);
          if (pacingFromThis && frame->opcode == uint8_t(WebSocketOpcode::text)) noteHealth(frame->payload);
          std::lock_guard hold(counts.lock);
          if (frame->opcode == uint8_t(WebSocketOpcode::text)) {
            ++counts.events;
            counts.eventBytes += int64_t(frame->payload.size());
          } else if (frame->opcode == uint8_t(WebSocketOpcode::pong)) {
            ++counts.pongs;
          } else if (frame->opcode == uint8_t(WebSocketOpcode::close)) {
            closedByPeer = true;
          }
        }
        if (closedByPeer) break;
        if (secondsSince(lastPing) >= 30) {
          lastPing = Clock::now();
          if (!bench::sendAll(fd, maskedFrame("soak", WebSocketOpcode::ping))) break;
        }
      }
    }
    if (stopping && upgraded) bench::sendAll(fd, maskedFrame("\x03\xe8", WebSocketOpcode::close));
    close(fd);
    if (!stopping) {
      std::lock_guard hold(counts.lock);
      ++counts.streamDrops;
      ++counts.failures[sender.name() + ": the event stream ended" + (upgraded ? "" : " before it upgraded")];
    }
    if (!stopping) pause(1);
  }
}

// --- What the senders send.

std::string layoutBody(int revision) {
  const std::string size = R"({"width":)" + std::to_string(kWidth) + R"(,"height":)" + std::to_string(kHeight) + "}";
  const std::string shade = revision % 2 ? "0.1" : "0.05";
  return R"({"version":1,"revision":)" + std::to_string(revision) +
         R"(,"canvases":[{"id":"stage","name":"Stage","size":)" + size + R"(,"backdrop":true,"background":{"r":)" +
         shade +
         R"(,"g":0.05,"b":0.1,"a":1},"areas":[)"
         R"({"id":"title","name":"Title","rect":{"x":80,"y":60,"width":620,"height":200}},)"
         R"({"id":"logo","name":"Logo","rect":{"x":80,"y":300,"width":400,"height":225},"fit":"fit"},)"
         R"({"id":"screen","name":"Screen","rect":{"x":700,"y":240,"width":500,"height":281}},)"
         R"({"id":"lower","name":"Lower third","rect":{"x":0,"y":580,"width":1280,"height":140},"uses":["lowerThird"]}]}],)"
         R"("outputs":[)"
         R"x({"id":"sdi","name":"SDI","device":{"kind":"deckLink","name":"DeckLink Duo 2 (1)"},"size":)x" +
         size + R"(,"frameRate":)" + std::to_string(kSDIRate) + R"(,"slices":[{"canvas":"stage"}]},)" +
         R"({"id":"ndi","name":"NDI","device":{"kind":"ndi","name":"Soak"},"size":{"width":)" +
         std::to_string(kNDIWidth) + R"(,"height":)" + std::to_string(kNDIHeight) + R"(},"frameRate":)" +
         std::to_string(kNDIRate) +
         R"(,"slices":[{"canvas":"stage"}],"feed":{"leaveOut":["lowerThirds"],"fillWithVideo":false,"videoFit":"fit"}}],)"
         R"("inputs":[]})";
}

std::string lightsLook(int step, const std::string& logo) {
  const double hue = (step % 10) / 10.0;
  const std::string colour =
      R"({"r":)" + std::to_string(hue) + R"(,"g":0.1,"b":)" + std::to_string(1 - hue) + R"(,"a":1})";
  std::string look = R"({"source":"lights","name":"Cue )" + std::to_string(step) + R"(","fade":)" +
                     (step % 3 ? "1" : "0") +
                     R"(,"layers":[{"id":"sky","canvas":"stage","media":{"kind":"gradient","colors":[)" + colour +
                     R"(,{"r":0,"g":0.2,"b":0.5,"a":1}],"angle":)" + std::to_string(step * 15 % 360) + "}}";
  if (step % 2)
    look += R"(,{"id":"logo","canvas":"stage","area":"logo","fit":"fit","media":{"kind":"image","asset":")" + logo +
            R"("}})";
  return look + "]}";
}

std::string contentLook(int step, const std::string& video, const std::string& still) {
  return R"({"source":"content","name":"Slide )" + std::to_string(step) +
         R"(","fade":0.5,"layers":[)"
         R"({"id":"clip","canvas":"stage","area":"screen","fit":"fit","media":{"kind":"video","asset":")" +
         video +
         R"(","playback":"loop"}},)"
         R"({"id":"still","canvas":"stage","area":"logo","fit":"fit","media":{"kind":"image","asset":")" +
         still +
         R"("}},)"
         R"({"id":"title","canvas":"stage","area":"title","role":"words","media":{"kind":"text","text":{"lines":["Slide )" +
         std::to_string(step) +
         R"(","Cue {cue}"],"live":true,"size":64,"weight":700,"align":"leading"}}},)"
         R"({"id":"doors","canvas":"stage","area":"lower","media":{"kind":"text","text":{"lines":["Doors close in {countdown:doors}"],"live":true,"size":48,"box":{"r":0,"g":0,"b":0,"a":0.6},"tabular":true}}}]})";
}

std::string readFile(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// A small PNG that differs from every other one of the run.
std::string freshStill(int number) {
  Bitmap bitmap = Bitmap::blank(96, 54);
  for (int y = 0; y < bitmap.height; ++y)
    for (int x = 0; x < bitmap.width; ++x) {
      uint8_t* p = bitmap.bytes.data() + (std::size_t(y) * bitmap.width + x) * 4;
      p[0] = uint8_t(number * 37 + x);
      p[1] = uint8_t(number * 11 + y);
      p[2] = uint8_t(number);
      p[3] = 255;
    }
  auto png = bitmap.encodedImage("public.png", 1);
  return png ? std::string(png->begin(), png->end()) : std::string();
}

std::string hashOf(const std::string& bytes) {
  return sha256Hex(Sha256::of(bytes));
}

std::string upload(Sender& sender, const std::string& bytes, const std::string& type) {
  const std::string hash = hashOf(bytes);
  const int status = sender.request("PUT", "/media/" + hash, bytes, type, {200, 201}).status;
  if (status == 200 || status == 201) {
    std::lock_guard hold(counts.lock);
    ++counts.uploads;
  }
  return hash;
}

// Runs `work` every `period` seconds (first at `offset`) until the run stops.
struct Every {
  double period, next;
  std::function<void()> work;
};

void runSchedule(std::vector<Every> schedule, Clock::time_point start) {
  while (!stopping) {
    auto soonest = std::min_element(schedule.begin(), schedule.end(),
                                    [](const Every& a, const Every& b) { return a.next < b.next; });
    const double wait = soonest->next - secondsSince(start);
    if (wait > 0 && !pause(wait)) break;
    soonest->work();
    soonest->next += soonest->period;
  }
}

void lights(Sender& sender, const std::string& logo, Clock::time_point start) {
  int revision = 1, step = 0, facts = 0, preview = 0;  // the layout of revision 1 is up already
  sender.request("PUT", "/media/keep", R"({"source":"lights","hashes":[")" + logo + R"("]})");
  runSchedule({{300, 300, [&] { sender.request("PUT", "/layout", layoutBody(++revision)); }},
               {4, 0, [&] { sender.request("PUT", "/look", lightsLook(++step, logo)); }},
               {1, 0.5,
                [&] {
                  ++facts;
                  const long doors = long(std::time(nullptr)) + 3600 - facts % 600;
                  sender.request("PUT", "/info",
                                 R"({"source":"lights","values":{"cue":)" + std::to_string(facts) +
                                     R"(,"doors":{"at":)" + std::to_string(doors) + "}}}");
                }},
               {2, 1,
                [&] {
                  sender.request("GET", std::string("/preview/") + (++preview % 2 ? "sdi" : "ndi"), {}, {}, {200, 404});
                }},
               {10, 3, [&] { sender.request("GET", "/health"); }},
               {600, 600,
                [&] {
                  sender.request("POST", "/media/prune", {}, "application/json", {200, 409});
                }}},
              start);
}

void content(Sender& sender, const std::string& video, Clock::time_point start) {
  int step = 0, stills = 0, messages = 0;
  std::vector<std::string> shown = {upload(sender, freshStill(0), "image/png")};
  auto keep = [&] {
    std::string list = R"({"source":"content","hashes":[")" + video + "\"";
    for (const std::string& hash : shown) list += ",\"" + hash + "\"";
    sender.request("PUT", "/media/keep", list + "]}");
  };
  keep();
  runSchedule({{6, 0, [&] { sender.request("PUT", "/look", contentLook(++step, video, shown.back())); }},
               {60, 60,
                [&] {
                  shown.push_back(upload(sender, freshStill(++stills), "image/png"));
                  if (shown.size() > 2) shown.erase(shown.begin());  // the older stills may go at the next prune
                  sender.request("PUT", "/look", contentLook(++step, video, shown.back()));
                  keep();
                }},
               {30, 15,
                [&] {
                  Reply plays = sender.request("GET", "/video");
                  auto json = parseJson(plays.body);
                  if (!json || !json->is_object() || !json->contains("plays")) return;
                  for (const Json& play : (*json)["plays"])
                    if (play.is_object() && play.contains("play") && play["play"].is_string())
                      sender.request("POST", "/video", Json{{"play", play["play"]}, {"action", "restart"}}.dump(),
                                     "application/json", {200, 404});
                }},
               {20, 10,
                [&] {
                  sender.request("POST", "/message",
                                 R"({"text":"Stage message )" + std::to_string(++messages) + R"(","by":"stage"})");
                }},
               {45, 40,
                [&] {
                  sender.request("DELETE", "/message", {}, "application/json", {200, 404});
                }},
               {15, 7, [&] { sender.request("GET", "/message"); }}},
              start);
}

// --- The application.

bool alive(pid_t pid) {
  return waitpid(pid, nullptr, WNOHANG) == 0;
}

// --- Samples.

struct Output {
  std::string state;
  std::string detail;
  double fps = 0;                     // as GET /health gives it at the sample
  double meanFps = 0, lowestFps = 0;  // over the sample period, from the health events
  int64_t late = -1, dropped = -1;    // the SDI output's, from its detail
};

struct Sample {
  double at = 0;
  double rssMiB = 0;
  double heapMiB = 0;  // the anonymous part of it (RssAnon): what a leak would grow
  int fds = 0;
  int threads = 0;
  double cpuPercent = 0;
  std::map<std::string, Output> outputs;
  int64_t requests = 0, failed = 0, events = 0, drops = 0;
};

std::optional<int64_t> numberBefore(const std::string& text, const std::string& word) {
  auto at = text.find(" " + word);
  if (at == std::string::npos) return std::nullopt;
  auto begin = text.find_last_of(' ', at - 1);
  begin = begin == std::string::npos ? 0 : begin + 1;
  return std::atoll(text.c_str() + begin);
}

std::map<std::string, Output> outputsOf(const Reply& health) {
  std::map<std::string, Output> out;
  auto json = parseJson(health.body);
  if (!json || !json->is_object() || !json->contains("outputs")) return out;
  for (const Json& o : (*json)["outputs"]) {
    if (!o.is_object() || !o.contains("id") || !o["id"].is_string()) continue;
    Output output;
    if (o.contains("state") && o["state"].is_string()) output.state = o["state"].get<std::string>();
    if (o.contains("fps") && o["fps"].is_number()) output.fps = o["fps"].get<double>();
    if (o.contains("detail") && o["detail"].is_string()) {
      const std::string detail = o["detail"].get<std::string>();
      output.detail = detail;
      output.late = numberBefore(detail, "late,").value_or(-1);
      output.dropped = numberBefore(detail, "dropped.").value_or(-1);
    }
    out[o["id"].get<std::string>()] = output;
  }
  return out;
}

double mean(const std::vector<Sample>& samples, std::size_t from, std::size_t to,
            const std::function<double(const Sample&)>& value) {
  double sum = 0;
  for (std::size_t i = from; i < to; ++i) sum += value(samples[i]);
  return to > from ? sum / double(to - from) : 0;
}

}  // namespace

int main(int argc, char** argv) {
  const double runSeconds = argc > 1 ? std::max(30.0, std::atof(argv[1])) : 600.0;
  const double sampleSeconds = argc > 2 ? std::max(1.0, std::atof(argv[2])) : 30.0;
  const fs::path program = fs::canonical("/proc/self/exe").parent_path() / "tarvel-display";
  signal(SIGPIPE, SIG_IGN);

  Peer peer;
  if (ownNetwork()) {
    peer = {kNamespaceAddress, std::string(kNamespaceAddress) + ":" + std::to_string(kPort)};
    std::printf("network: a namespace of its own; the senders come from %s\n", kNamespaceAddress);
  } else {
    if (!portFree(kPort)) {
      std::fprintf(stderr, "port %u is taken, and no network namespace could be made (run as root)\n", kPort);
      return 1;
    }
    // Loopback with a Host that names no loopback address: the gate asks for the token as it
    // would of another computer.
    peer = {"127.0.0.1", "display.soak.invalid"};
    std::printf("network: this computer's; the senders come from %s\n", peer.address.c_str());
  }

  char dataPattern[] = "/tmp/tarvel-soak-data-XXXXXX", configPattern[] = "/tmp/tarvel-soak-config-XXXXXX";
  const fs::path data = mkdtemp(dataPattern), config = mkdtemp(configPattern);
  const fs::path folder = data / "com.quenfold.display", log = data / "application.log";
  fs::create_directories(folder);

  // Both senders pair with the application's own pairing flow on its state folder: a code asked
  // for, read where the status window reads it, and entered.
  std::vector<std::string> tokens;
  {
    ControlPairing pairing(folder / "pairing.json");
    for (const auto& [id, name] : {std::pair{"soak-lights", "Lights Mac"}, std::pair{"soak-content", "Content Mac"}}) {
      const double now = double(std::time(nullptr));
      pairing.requestCode(std::string(name), now);
      auto code = pairing.currentCode(now);
      auto outcome = code ? pairing.pair(code->code, id, name, now) : ControlPairing::PairOutcome{};
      if (outcome.kind != ControlPairing::PairOutcome::Kind::paired) {
        std::fprintf(stderr, "pairing %s failed\n", id);
        return 1;
      }
      tokens.push_back(outcome.token);
    }
  }

  const fs::path built = program.parent_path();
  const pid_t pid = bench::startHeadlessApplication(
      program, data, config,
      {{"TARVEL_DECKLINK_DRIVER", built / "libtarvel-decklink-sim.so"},
       {"TARVEL_DECKLINK_SIM", fs::path(TARVEL_SOURCE_DIR) / "examples" / "decklink" / "duo-2.json"},
       {"NDI_RUNTIME_DIR_V6", built / "ndi-sim"}},
      log);
  Sender lightsSender("lights", tokens[0], peer), contentSender("content", tokens[1], peer);
  const auto launched = Clock::now();
  while (lightsSender.request("GET", "/health", {}, {}, {200, 0}).status != 200) {
    if (!alive(pid) || secondsSince(launched) > 60) {
      std::fprintf(stderr, "the application did not start; its log: %s\n", log.c_str());
      kill(pid, SIGKILL);
      return 1;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  {
    std::lock_guard hold(counts.lock);
    counts.requests = counts.failed = 0;
    counts.failures.clear();
  }
  std::printf("application %d up in %.2f s; running %.0f s, a sample every %.0f s\n", int(pid), secondsSince(launched),
              runSeconds, sampleSeconds);

  // The media both looks start from.
  const fs::path examples = fs::path(TARVEL_SOURCE_DIR) / "examples" / "media";
  const std::string logo =
      upload(lightsSender, readFile(examples / "749b91062af6e224d2b6ef3002dc8c1894b2af6f6dd0b3665e8ccdc7c39b3923.png"),
             "image/png");
  const std::string video =
      upload(contentSender, readFile(examples / "74be31560babdf415662d10e3db36418cdbb28c101637efce3f7ea1a289df1a1.mp4"),
             "video/mp4");

  // The layout goes up first, and the run starts once both outputs run, so that the first
  // sample is not the start.
  lightsSender.request("PUT", "/layout", layoutBody(1));
  const auto layoutAt = Clock::now();
  for (bool running = false; !running;) {
    const auto outputs = outputsOf(lightsSender.request("GET", "/health"));
    running = outputs.size() == 2;
    for (const auto& [id, output] : outputs) running = running && output.state == "running" && output.fps > 0;
    if (!running && secondsSince(layoutAt) > 30) {
      std::printf("the outputs are not running 30 s after the layout:\n");
      for (const auto& [id, output] : outputs)
        std::printf("  %s: %s, %s\n", id.c_str(), output.state.c_str(), output.detail.c_str());
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  runStart = Clock::now();
  const auto start = runStart;
  std::vector<std::thread> threads;
  threads.emplace_back([&] { lights(lightsSender, logo, start); });
  threads.emplace_back([&] { content(contentSender, video, start); });
  threads.emplace_back([&] { readEvents(lightsSender, true); });
  threads.emplace_back([&] { readEvents(contentSender, false); });

  std::printf("\n%7s %8s %8s %5s %7s %6s %-23s %-13s %9s %7s %8s %6s %5s\n", "t (s)", "RSS MiB", "anon MiB", "fds",
              "threads", "CPU %", "SDI fps (low) late/drop", "NDI fps (low)", "requests", "failed", "events", "drops",
              "load");
  std::vector<Sample> samples;
  double lastCPU = bench::processCPUSeconds(pid).value_or(0);
  double lastAt = 0;
  bool ended = false;
  // The health poll of the sampler is a request like the others: it is counted with them.
  Sender sampler("sampler", tokens[0], peer);
  for (int n = 1; !ended; ++n) {
    const double due = std::min(runSeconds, n * sampleSeconds);
    while (secondsSince(start) < due && alive(pid)) std::this_thread::sleep_for(std::chrono::milliseconds(100));
    if (!alive(pid)) {
      ended = true;
      std::printf("THE APPLICATION ENDED after %.0f s\n", secondsSince(start));
      break;
    }
    Sample s;
    s.at = secondsSince(start);
    s.rssMiB = bench::residentMiB(pid);
    s.heapMiB = bench::processStatusNumber(pid, "RssAnon").value_or(0) / 1024.0;
    s.fds = bench::openFileCount(pid);
    s.threads = bench::threadCount(pid);
    const double cpu = bench::processCPUSeconds(pid).value_or(lastCPU);
    s.cpuPercent = 100 * (cpu - lastCPU) / std::max(0.001, s.at - lastAt);
    lastCPU = cpu;
    lastAt = s.at;
    s.outputs = outputsOf(sampler.request("GET", "/health"));
    for (const auto& [id, rate] : pacing.period(s.at)) {
      s.outputs[id].meanFps = rate.first;
      s.outputs[id].lowestFps = rate.second;
    }
    {
      std::lock_guard hold(counts.lock);
      s.requests = counts.requests;
      s.failed = counts.failed;
      s.events = counts.events;
      s.drops = counts.streamDrops;
    }
    const Output sdi = s.outputs.count("sdi") ? s.outputs["sdi"] : Output{"absent"};
    const Output ndi = s.outputs.count("ndi") ? s.outputs["ndi"] : Output{"absent"};
    char sdiText[40], ndiText[24];
    if (sdi.state == "running") {
      std::snprintf(sdiText, sizeof sdiText, "%4.1f (%2.0f) %lld/%lld", sdi.meanFps, sdi.lowestFps, (long long)sdi.late,
                    (long long)sdi.dropped);
    } else {
      std::snprintf(sdiText, sizeof sdiText, "%s", sdi.state.c_str());
    }
    if (ndi.state == "running") {
      std::snprintf(ndiText, sizeof ndiText, "%4.1f (%2.0f)", ndi.meanFps, ndi.lowestFps);
    } else {
      std::snprintf(ndiText, sizeof ndiText, "%s", ndi.state.c_str());
    }
    double load = 0;
    getloadavg(&load, 1);
    std::printf("%7.0f %8.1f %8.1f %5d %7d %6.1f %-23s %-13s %9lld %7lld %8lld %6lld %5.1f\n", s.at, s.rssMiB,
                s.heapMiB, s.fds, s.threads, s.cpuPercent, sdiText, ndiText, (long long)s.requests, (long long)s.failed,
                (long long)s.events, (long long)s.drops, load);
    // A change of an output's state is told once, with the application's own words.
    for (const auto& [id, output] : s.outputs) {
      const Output* before = samples.empty() ? nullptr : &samples.back().outputs[id];
      if (!before || before->state != output.state)
        std::printf("        %s output %s: %s\n", id.c_str(), output.state.c_str(), output.detail.c_str());
    }
    std::fflush(stdout);
    samples.push_back(std::move(s));
    if (due >= runSeconds) break;
  }

  stopping = true;
  for (std::thread& thread : threads) thread.join();
  int status = 0;
  if (!ended) {
    kill(pid, SIGTERM);
    const auto asked = Clock::now();
    while (alive(pid) && secondsSince(asked) < 30) std::this_thread::sleep_for(std::chrono::milliseconds(50));
    if (alive(pid)) {
      std::printf("the application did not end within 30 s of SIGTERM\n");
      kill(pid, SIGKILL);
    }
    waitpid(pid, &status, 0);
  }

  // --- The verdict.
  bool fine = !ended && samples.size() >= 3;
  std::printf("\n");
  if (samples.size() >= 3) {
    const std::size_t third = samples.size() / 3, last = samples.size() - third;
    // `sign` -1: a fall is what counts against it.
    auto compare = [&](const std::string& what, const std::function<double(const Sample&)>& value, double allowed,
                       int sign = 1) {
      const double first = mean(samples, 0, third, value), end = mean(samples, last, samples.size(), value);
      const bool flat = sign * (end - first) <= allowed;
      std::printf("%-23s first third %9.1f, last third %9.1f (%+.1f)%s\n", what.c_str(), first, end, end - first,
                  flat       ? ""
                  : sign > 0 ? "  GREW"
                             : "  FELL");
      fine = fine && flat;
    };
    compare(
        "resident memory (MiB)", [](const Sample& s) { return s.rssMiB; },
        std::max(16.0, 0.05 * mean(samples, 0, third, [](const Sample& s) { return s.rssMiB; })));
    compare(
        "anonymous memory (MiB)", [](const Sample& s) { return s.heapMiB; },
        std::max(8.0, 0.05 * mean(samples, 0, third, [](const Sample& s) { return s.heapMiB; })));
    compare(
        "open files", [](const Sample& s) { return double(s.fds); }, 2);
    compare(
        "threads", [](const Sample& s) { return double(s.threads); }, 1);
    // Pacing: an output must run in every sample, and its rate must not fall from the first
    // third to the last by more than a tenth of what it was asked for.
    for (const auto& [id, rate] : {std::pair{"sdi", kSDIRate}, std::pair{"ndi", kNDIRate}}) {
      const std::string key = id;
      auto fps = [key](const Sample& s) {
        auto it = s.outputs.find(key);
        return it != s.outputs.end() && it->second.state == "running" ? it->second.meanFps : 0.0;
      };
      int notRunning = 0;
      double lowest = 1e9;
      for (const Sample& s : samples) {
        auto it = s.outputs.find(key);
        notRunning += it == s.outputs.end() || it->second.state != "running";
        if (it != s.outputs.end()) lowest = std::min(lowest, it->second.lowestFps);
      }
      compare(key + " fps", fps, 0.1 * rate, -1);
      std::printf("%s output: %.1f fps on average, lowest reported %.0f (of %d); %d samples not running\n", id,
                  mean(samples, 0, samples.size(), fps), lowest, rate, notRunning);
      fine = fine && notRunning == 0;
    }
    const Sample& end = samples.back();
    if (auto sdi = end.outputs.find("sdi"); sdi != end.outputs.end())
      std::printf("SDI output at the end: %lld late, %lld dropped\n", (long long)sdi->second.late,
                  (long long)sdi->second.dropped);
  }
  {
    std::lock_guard hold(counts.lock);
    std::printf(
        "requests %lld, failed %lld; events %lld (%.1f MiB), event streams dropped %lld, pongs %lld, "
        "uploads %lld\n",
        (long long)counts.requests, (long long)counts.failed, (long long)counts.events,
        double(counts.eventBytes) / 1048576.0, (long long)counts.streamDrops, (long long)counts.pongs,
        (long long)counts.uploads);
    for (const auto& [what, times] : counts.failures) std::printf("  %lldx %s\n", (long long)times, what.c_str());
    fine = fine && counts.failed == 0 && counts.streamDrops == 0;
  }

  // What the application logged above notice, most frequent first.
  std::map<std::string, int> logged;
  std::ifstream in(log);
  int lines = 0;
  for (std::string line; std::getline(in, line); ++lines)
    if (line.find(" error ") != std::string::npos || line.find(" fault ") != std::string::npos) ++logged[line];
  std::vector<std::pair<int, std::string>> ordered;
  for (auto& [line, times] : logged) ordered.push_back({times, line});
  std::sort(ordered.rbegin(), ordered.rend());
  std::printf("application log: %d lines, %zu different errors\n", lines, ordered.size());
  for (std::size_t i = 0; i < std::min<std::size_t>(ordered.size(), 20); ++i)
    std::printf("  %dx %s\n", ordered[i].first, ordered[i].second.c_str());
  fine = fine && ordered.empty();
  if (WIFSIGNALED(status)) {
    std::printf("the application ended on signal %d\n", WTERMSIG(status));
    fine = false;
  }

  double load[3] = {};
  if (getloadavg(load, 3) == 3) std::printf("load average at the end: %.2f %.2f %.2f\n", load[0], load[1], load[2]);
  std::printf("verdict: %s\n", fine ? "flat, no errors" : "NOT FLAT OR FAILED (see above)");
  if (fine) {
    std::error_code ignored;
    fs::remove_all(data, ignored);
  } else {
    std::printf("kept for a look: %s\n", data.c_str());
  }
  std::error_code ignored;
  fs::remove_all(config, ignored);
  return fine ? 0 : 1;
}
