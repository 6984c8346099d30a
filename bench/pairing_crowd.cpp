// Pairing a sibling while strangers crowd the LAN: the real control server on real sockets, peers
// on many loopback addresses (127.0.0.x over IPv4, ::1 standing for a dual-stack sibling's IPv6
// address; only 127.0.0.1 is this computer), and a manual clock so minutes of a show pass at once.
// The operator's reading of the status window is the pairing's code on show, and the operator's
// clicks are the pairing's calls that the window's buttons make. Prints how often (or how soon) the
// sibling paired in each scene. The last scenes are looked at in the real status window (Qt's
// offscreen platform): the operator finds the sibling's row by its name and address and clicks its
// Let in wherever the window puts it (in the whole list, by its search when the row isn't shown).
// The last one times the window's refresh with as many askers as the pairing keeps. The crowds
// past the askers' bound ask from 127.8.x.y and, in a network namespace of the bench's own (run it
// under `unshare -rn`; without one those scenes are left out), from fd00:77::/64, routed to lo.
//
// Usage: [unshare -rn] bench_pairing_crowd

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <QAbstractButton>
#include <QApplication>
#include <QLineEdit>
#include <QPushButton>
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "ControlBench.hpp"
#include "PeerNetwork.hpp"
#include "app/QtMainQueue.hpp"
#include "app/StatusTexts.hpp"
#include "app/StatusView.hpp"
#include "control/ControlPairing.hpp"
#include "model/Json.hpp"
#include "runtime/Clock.hpp"

namespace {

using tarvel::ControlServer;
using tarvel::Json;

// The IPv6 network of the crowds, this machine's in the bench's own namespace (kNetworkSix).
constexpr const char* kNetworkSix = "fd00:77::/64";
constexpr const char* kDisplaySix = "fd00:77::1";

// One request on a connection of its own from `from` (an IPv4 loopback address, "::1", or an
// address of kNetworkSix); the status code, 0 when it failed.
int post(uint16_t port, const std::string& from, const std::string& path, const Json& body) {
  const bool six = from.find(':') != std::string::npos;
  int fd = ::socket(six ? AF_INET6 : AF_INET, SOCK_STREAM, 0);
  if (six) {
    sockaddr_in6 to{};
    to.sin6_family = AF_INET6;
    to.sin6_port = htons(port);
    inet_pton(AF_INET6, from == "::1" ? "::1" : kDisplaySix, &to.sin6_addr);
    if (from != "::1") {
      // An address of the routed network, not one of lo's own.
      int on = 1;
      setsockopt(fd, IPPROTO_IPV6, IPV6_FREEBIND, &on, sizeof on);
      sockaddr_in6 source{};
      source.sin6_family = AF_INET6;
      inet_pton(AF_INET6, from.c_str(), &source.sin6_addr);
      if (::bind(fd, reinterpret_cast<sockaddr*>(&source), sizeof source) != 0) return ::close(fd), 0;
    }
    if (::connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to) != 0) return ::close(fd), 0;
  } else {
    sockaddr_in source{};
    source.sin_family = AF_INET;
    inet_pton(AF_INET, from.c_str(), &source.sin_addr);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(port);
    inet_pton(AF_INET, "127.0.0.1", &to.sin_addr);
    if (::bind(fd, reinterpret_cast<sockaddr*>(&source), sizeof source) != 0 ||
        ::connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to) != 0)
      return ::close(fd), 0;
  }
  const std::string text = body.dump();
  const std::string request = "POST " + path +
                              " HTTP/1.1\r\nHost: display\r\nX-Tarvel-Display-Control: 1\r\nConnection: close\r\n"
                              "Content-Length: " +
                              std::to_string(text.size()) + "\r\n\r\n" + text;
  if (::send(fd, request.data(), request.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(request.size()))
    return ::close(fd), 0;
  std::string reply;
  char buffer[4096];
  for (ssize_t got; (got = ::recv(fd, buffer, sizeof buffer, 0)) > 0;) reply.append(buffer, got);
  ::close(fd);
  return reply.size() > 12 ? std::atoi(reply.c_str() + 9) : 0;
}

struct Scene {
  explicit Scene(const std::filesystem::path& folder) {
    tarvel::DisplayEngine::Options options;
    options.stateFolder = folder / "state";
    std::filesystem::create_directories(*options.stateFolder);
    options.mediaFolder = folder / "Media";
    options.autoPrune = false;
    options.clock = clock;
    auto gpu = std::make_shared<tarvel::GPU>(tarvel::GPUDevice{tarvel::GPUDevice::Platform::surfaceless, {}});
    engine = tarvel::DisplayEngine::make(options, gpu);
    ControlServer::Options serverOptions;
    serverOptions.stateFolder = folder / "state";
    serverOptions.port = 0;
    serverOptions.advertise = false;
    serverOptions.clock = clock;
    serverOptions.isThisComputer = [](std::string_view host) {
      return host == "127.0.0.1" || host == "::ffff:127.0.0.1";
    };
    server = std::make_unique<ControlServer>(engine, serverOptions);
    server->start();
    port = server->listeningPort();
  }
  ~Scene() {
    server.reset();
    engine->stop();
  }
  int ask(const std::string& from, const std::string& name) {
    return post(port, from, "/pair/request", Json{{"name", name}});
  }
  // The code the operator reads off the window now, or one that never matches.
  std::string shown() {
    auto code = server->pairing().currentCode(clock->now());
    return code ? code->code : "000000";
  }
  int enter(const std::string& from, const std::string& code, const std::string& id) {
    return post(port, from, "/pair", Json{{"code", code}, {"id", id}, {"name", "Stage Left laptop"}});
  }

  std::shared_ptr<tarvel::ManualClock> clock = std::make_shared<tarvel::ManualClock>();
  std::shared_ptr<tarvel::DisplayEngine> engine;
  std::unique_ptr<ControlServer> server;
  uint16_t port = 0;
};

// The operator's status window over a scene's pairing, fed what the application's controller feeds
// it (the code on show, the pairing note, who asks), its Let in calling the pairing as the
// application's does.
struct Window {
  explicit Window(Scene& scene) : s(scene), view(tarvel::StatusView::Build{}, actions(), [&scene] {
    return scene.clock->now();
  }) {
    view.resize(760, 720);
    view.show();
  }
  tarvel::StatusView::Actions actions() {
    tarvel::StatusView::Actions a;
    a.letIn = [this](const std::string& address) { s.server->pairing().letIn(address, s.clock->now()); };
    return a;
  }
  void refresh() {
    tarvel::ControlPairing& pairing = s.server->pairing();
    const double now = s.clock->now();
    tarvel::StatusState state;
    if (auto code = pairing.currentCode(now))
      state.code = tarvel::StatusState::PairingCode{code->code,   code->expiresAt,  code->requestedBy,
                                                    code->askers, code->moreAskers, code->forAsker};
    const tarvel::ControlPairing::Standing standing = pairing.standing(now);
    state.pairingNote = tarvel::StatusText::pairingNote(standing, now);
    state.pairingPaused = standing.paused.has_value();
    if (!state.code) {
      state.pairingAskers = standing.askers;
      state.pairingMoreAskers = standing.moreAskers;
    }
    view.setState(state);
    QCoreApplication::processEvents();
  }
  // The operator looks for the row of the computer at `address` and clicks its Let in: on the card,
  // or in the whole list the card opens. The clicks it took; 0 when the window shows no way to it.
  int letIn(const std::string& address) {
    refresh();
    const QString button = QString::fromStdString("letIn:" + address);
    QWidget* card = view.place("pairing");
    if (!card || !card->isVisibleTo(&view)) return 0;
    if (auto* onCard = card->findChild<QPushButton*>(button); onCard && onCard->isVisibleTo(&view)) {
      onCard->click();
      return 1;
    }
    auto* more = card->findChild<QAbstractButton*>("moreAskers");
    if (!more || !more->isVisibleTo(&view)) return 0;
    more->click();
    QCoreApplication::processEvents();
    QWidget* list = openList();
    if (!list) return 0;
    auto* inList = list->findChild<QPushButton*>(button);
    if (!inList) {
      // Not among the rows the list shows: the operator types the address into its search.
      auto* search = list->findChild<QLineEdit*>("askerSearch");
      if (!search) return 0;
      search->setText(QString::fromStdString(address));
      QCoreApplication::processEvents();
      inList = list->findChild<QPushButton*>(button);
    }
    if (!inList || !inList->isVisibleTo(list)) return 0;
    inList->click();
    return 2;
  }
  static QWidget* openList() {
    for (QWidget* window : QApplication::topLevelWidgets())
      if (window->objectName() == "askerList" && window->isVisible()) return window;
    return nullptr;
  }

  Scene& s;
  tarvel::StatusView view;
};

}  // namespace

int main(int argc, char** argv) {
  // Before any thread starts: the namespace is the calling thread's and its children's.
  const bool networkSix = tarvel::bench::ownNetwork(kNetworkSix);
  setenv("QT_QPA_PLATFORM", "offscreen", 1);
  QApplication application(argc, argv);
  tarvel::installQtMainQueue();
  const auto root = std::filesystem::temp_directory_path() / ("bench-pairing-" + std::to_string(::getpid()));
  const std::string sibling = "127.0.0.2";
  int scene = 0;
  auto folder = [&] { return root / std::to_string(++scene); };

  {  // Two siblings ask within two minutes; each types the code on show when its user is ready.
    Scene s(folder());
    s.ask(sibling, "Stage Left laptop");
    s.clock->advance(30);
    s.ask("127.0.0.3", "Booth laptop");
    s.clock->advance(10);
    const int first = s.enter(sibling, s.shown(), "mac-a");
    const int second = s.enter("127.0.0.3", s.shown(), "mac-b");
    s.ask("127.0.0.3", "Booth laptop");
    const int again = s.enter("127.0.0.3", s.shown(), "mac-b");
    std::printf("two siblings at once: first %d, second %d, second after asking again %d\n", first, second, again);
  }
  {  // A dual-stack sibling asks over IPv6 and sends the code over IPv4.
    Scene s(folder());
    s.ask("::1", "Stage Left laptop");
    std::printf("dual-stack: asked over IPv6, entered over IPv4: %d\n", s.enter(sibling, s.shown(), "mac-a"));
  }
  {  // A stranger asks every 6 s under the sibling's own name; the sibling tries 20 times.
    Scene s(folder());
    int paired = 0, lastStatus = 0;
    for (int round = 0; round < 20; ++round) {
      s.ask(sibling, "Stage Left laptop");
      s.clock->advance(3);
      s.ask("127.0.0.9", "Stage Left laptop");
      s.clock->advance(3);
      s.ask("127.0.0.9", "Stage Left laptop");
      lastStatus = s.enter(sibling, s.shown(), "mac-a");
      paired += lastStatus == 200;
      s.clock->advance(6);
    }
    std::printf("a stranger asking under the sibling's name every 6 s: paired %d of 20 (last %d)\n", paired,
                lastStatus);
  }
  {  // 64 strangers renew codes every 20 s; the sibling tries 10 times over 5 minutes.
    Scene s(folder());
    int paired = 0, lastStatus = 0;
    for (int tick = 0; tick < 15; ++tick) {
      for (int stranger = 1; stranger <= 64; ++stranger) s.ask("127.0.1." + std::to_string(stranger), "Stranger");
      if (tick >= 5) {
        const int asked = s.ask(sibling, "Stage Left laptop");
        lastStatus = asked == 200 ? s.enter(sibling, s.shown(), "mac-a") : asked;
        paired += lastStatus == 200;
      }
      s.clock->advance(20);
    }
    std::printf("64 strangers renewing codes every 20 s: the sibling paired %d of 10 (last %d)\n", paired, lastStatus);
  }
  {  // Three addresses make 30 wrong entries; the sibling is refused until the operator resumes.
    Scene s(folder());
    s.ask("127.0.0.1", "Booth");  // a code on show, as the strangers need one to guess against
    for (int wrong = 0; wrong < 30; ++wrong) s.enter("127.0.2." + std::to_string(1 + wrong % 3), "000000", "x");
    const auto pause = s.server->pairing().standing(s.clock->now()).paused;
    s.clock->advance(60);
    const int refused = s.ask(sibling, "Stage Left laptop");
    s.server->pairing().resumePairing(s.clock->now());  // what the window's Resume pairing button calls
    const int asked = s.ask(sibling, "Stage Left laptop");
    const int entered = s.enter(sibling, s.shown(), "mac-a");
    std::printf(
        "paused by 30 wrong codes from %zu addresses: sibling asks %d; after Resume pairing asks %d, enters %d\n",
        pause ? pause->addresses.size() : 0, refused, asked, entered);
  }
  // 1,000 addresses re-pause pairing at once after every resume (some of them ask for a code to
  // guess against, all of them guess); the operator resumes every 10 s and, with Let in, lets the
  // sibling in from its row 10 s after it first asked. The sibling asks every 2 s from 20 s on
  // (after the crowd each time, as it loses the race) and enters the code once asking is answered.
  struct Crowd {
    bool letIn;
    int asking;  // how many of the 1,000 ask as well
  };
  for (const Crowd scene : {Crowd{false, 1000}, Crowd{true, 8}, Crowd{true, 1000}}) {
    const bool letIn = scene.letIn;
    Scene s(folder());
    std::vector<std::string> strangers;
    for (int i = 0; i < 1000; ++i)
      strangers.push_back("127.1." + std::to_string(i / 200) + "." + std::to_string(1 + i % 200));
    auto crowd = [&] {
      for (int i = 0; i < 1000; ++i) {
        if (i < scene.asking) s.ask(strangers[i], "Stage Left laptop");
        s.enter(strangers[i], "000000", "x");
      }
    };
    const auto started = std::chrono::steady_clock::now();
    const double start = s.clock->now();
    const double limit = 5 * 60;
    double askedAt = -1, letInAt = -1, pairedAt = -1;
    for (int tick = 0; tick * 2 < limit && pairedAt < 0; ++tick, s.clock->advance(2)) {
      const double t = s.clock->now() - start;
      if (tick % 5 == 0) {
        s.server->pairing().resumePairing(s.clock->now());  // the window's Resume pairing
        crowd();
      }
      if (letIn && askedAt >= 0 && letInAt < 0 && t >= askedAt + 10) {
        // The operator clicks Let in on the sibling's row, if the window lists it.
        const auto listed = s.server->pairing().standing(s.clock->now()).askers;
        const bool shown = std::any_of(listed.begin(), listed.end(),
                                       [&](const tarvel::ControlPairing::Asker& a) { return a.address == sibling; });
        if (shown && s.server->pairing().letIn(sibling, s.clock->now())) letInAt = t;
      }
      if (t >= 20) {
        const int asked = s.ask(sibling, "Stage Left laptop");
        if (askedAt < 0) askedAt = t;
        if (asked == 200 && s.enter(sibling, s.shown(), "mac-a") == 200) pairedAt = t;
      }
    }
    const double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
    if (pairedAt >= 0)
      std::printf(
          "1,000 addresses re-pausing, %d asking, %s: the sibling asked at %.0f s, let in at %.0f s, paired "
          "at %.0f s: %.0f s after asking (%.1f s of wall time)\n",
          scene.asking, letIn ? "Let in" : "Resume only", askedAt, letInAt, pairedAt, pairedAt - askedAt, wall);
    else
      std::printf(
          "1,000 addresses re-pausing, %d asking, %s: the sibling asked from %.0f s and never paired in %.0f "
          "minutes (let in: %s; %.1f s of wall time)\n",
          scene.asking, letIn ? "Let in" : "Resume only", askedAt, limit / 60, letInAt >= 0 ? "yes" : "no", wall);
  }
  // Pairing is paused by wrong codes; the sibling asks (refused, but listed), then `strangers`
  // addresses ask after it (or before it), under its name or any other, and every one of them asks
  // again each minute, as the sibling does. The operator looks at the window 30 s after the sibling asked, and
  // again every 10 s, finds the sibling's row by its name and address and lets it in; its user
  // types the code 10 s later.
  struct Crowding {
    int strangers;
    bool before;  // they ask before the sibling
  };
  for (const auto [strangers, before] : {Crowding{3, false}, Crowding{64, false}, Crowding{1000, false},
                                         Crowding{1000, true}}) {
    Scene s(folder());
    Window window(s);
    s.ask("127.0.0.1", "Booth");
    for (int wrong = 0; wrong < 30; ++wrong) s.enter("127.0.3." + std::to_string(1 + wrong % 3), "000000", "x");
    const double start = s.clock->now();
    const char* names[] = {"Stage Left laptop", "Other laptop", "Second laptop", "Stranger"};
    auto everyone = [&] {
      if (!before) s.ask(sibling, "Stage Left laptop");
      for (int i = 0; i < strangers; ++i) s.ask("127.2." + std::to_string(i / 250) + "." + std::to_string(1 + i % 250),
                                                 names[i % 4]);
      if (before) s.ask(sibling, "Stage Left laptop");
    };
    const double limit = 5 * 60;
    int looks = 0, clicks = 0;
    double letInAt = -1, pairedAt = -1, lookSeconds = 0;
    for (int tick = 0; tick * 10 <= limit && pairedAt < 0; ++tick, s.clock->advance(10)) {
      const double t = s.clock->now() - start;
      if (tick % 6 == 0) everyone();
      if (t >= 30 && letInAt < 0) {
        ++looks;
        const auto looked = std::chrono::steady_clock::now();
        clicks = window.letIn(sibling);
        lookSeconds += std::chrono::duration<double>(std::chrono::steady_clock::now() - looked).count();
        const auto code = s.server->pairing().currentCode(s.clock->now());
        if (clicks > 0 && code && code->forAsker && code->forAsker->address == sibling) letInAt = t;
      } else if (letInAt >= 0 && t >= letInAt + 10 && s.enter(sibling, s.shown(), "mac-a") == 200) {
        pairedAt = t;
      }
    }
    if (pairedAt >= 0)
      std::printf(
          "paused, %d addresses asking %s the sibling: let in with %d click%s at the operator's first look "
          "(%.0f ms of the window's thread), paired %.0f s after the operator's first look\n",
          strangers, before ? "before" : "after", clicks, clicks == 1 ? "" : "s", lookSeconds / looks * 1000, pairedAt - 30);
    else
      std::printf(
          "paused, %d addresses asking %s the sibling: the window offered no way to its Let in in %d looks "
          "over %.0f minutes, never paired\n",
          strangers, before ? "before" : "after", looks, (limit - 30) / 60);
  }
  // Pairing is paused; a crowd past the askers' bound asks every 100 s under the sibling's name, all
  // of it before the sibling first asks or all after: 5,000 or 12,000 IPv4 addresses, or 12,000 of
  // one IPv6 /64. The sibling asks every minute. The operator looks 30 s after both have asked once
  // (the whole crowd has), and again every 10 s, for the sibling's row by its address (the list's
  // search) and clicks Let in; the sibling's user types the code 10 s later.
  struct Past {
    int addresses;
    bool six;
    bool before;  // the crowd asks before the sibling
  };
  for (const auto [addresses, six, before] : {Past{5'000, false, true}, Past{5'000, false, false},
                                              Past{12'000, false, true}, Past{12'000, false, false},
                                              Past{12'000, true, true}, Past{12'000, true, false}}) {
    const std::string what = std::to_string(addresses) + (six ? " addresses of one /64" : " IPv4 addresses") +
                             " asking " + (before ? "before" : "after") + " the sibling";
    if (six && !networkSix) {
      std::printf("paused, %s: left out (no network namespace of its own: run under unshare -rn)\n", what.c_str());
      continue;
    }
    Scene s(folder());
    Window window(s);
    s.ask("127.0.0.1", "Booth");
    for (int wrong = 0; wrong < 30; ++wrong) s.enter("127.0.3." + std::to_string(1 + wrong % 3), "000000", "x");
    std::vector<std::string> crowd;
    for (int i = 0; i < addresses; ++i) {
      char text[40];
      if (six)
        std::snprintf(text, sizeof text, "fd00:77::1:%x", i);
      else
        std::snprintf(text, sizeof text, "127.8.%d.%d", i / 250, 1 + i % 250);
      crowd.push_back(text);
    }
    const auto started = std::chrono::steady_clock::now();
    const int crowdFrom = before ? 0 : 1, siblingFrom = before ? 100 : 0;
    const int firstLook = std::max(siblingFrom, crowdFrom + 99) + 30;
    const int limit = firstLook + 5 * 60;
    int clicks = 0, refused = 0, entered = 0;
    double letInAt = -1;
    for (int t = 0; t <= limit && entered != 200; ++t, s.clock->advance(1)) {
      if (t >= siblingFrom && (t - siblingFrom) % 60 == 0) s.ask(sibling, "Stage Left laptop");
      if (t >= crowdFrom)
        for (int i = (t - crowdFrom) % 100; i < addresses; i += 100)
          refused += s.ask(crowd[static_cast<std::size_t>(i)], "Stage Left laptop") != 429;
      if (letInAt < 0 && t >= firstLook && (t - firstLook) % 10 == 0) {
        clicks = window.letIn(sibling);
        const auto code = s.server->pairing().currentCode(s.clock->now());
        if (clicks > 0 && code && code->forAsker && code->forAsker->address == sibling) letInAt = t;
      } else if (letInAt >= 0 && t == letInAt + 10) {
        entered = s.enter(sibling, s.shown(), "mac-a");
      }
    }
    const double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
    const auto standing = s.server->pairing().standing(s.clock->now());
    if (letInAt >= 0)
      std::printf(
          "paused, %s: let in %.0f s after the operator's first look (%d click%s), entered the code: %d; %zu kept, "
          "%zu more (%.0f s of wall time)\n",
          what.c_str(), letInAt - firstLook, clicks, clicks == 1 ? "" : "s", entered, standing.askers.size(),
          standing.moreAskers, wall);
    else
      std::printf("paused, %s: no way to its Let in in %d minutes of looks; %zu kept, %zu more (%.0f s of wall time)\n",
                  what.c_str(), (limit - firstLook) / 60, standing.askers.size(), standing.moreAskers, wall);
    if (refused > 0) std::printf("  (%d of the crowd's requests not answered as paused)\n", refused);
  }
  {  // As many addresses ask as the pairing keeps: what the window's refresh (4 a second) costs then.
    Scene s(folder());
    Window window(s);
    tarvel::ControlPairing& pairing = s.server->pairing();
    const std::size_t kept = tarvel::ControlLimits{}.pairingAskersKept;
    auto address = [](std::size_t i) {
      return "127.4." + std::to_string(i / 250) + "." + std::to_string(1 + i % 250);
    };
    auto ask = [&](std::size_t i) {
      pairing.requestCode("Laptop " + std::to_string(i), s.clock->now(), {address(i), false});
    };
    auto timed = [](int times, const auto& work) {
      const auto started = std::chrono::steady_clock::now();
      for (int i = 0; i < times; ++i) work(i);
      return std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count() / times * 1000;
    };
    // All but the last 40 ask; the operator opens the whole list; the last 40 arrive one a refresh.
    constexpr int kArriving = 40;
    for (std::size_t i = 0; i + kArriving < kept; ++i) ask(i);
    window.refresh();
    window.view.place("pairing")->findChild<QAbstractButton*>("moreAskers")->click();
    QCoreApplication::processEvents();
    QWidget* list = Window::openList();
    const double changing = timed(kArriving, [&](int i) {
      ask(kept - kArriving + i);
      window.refresh();
    });
    const double still = timed(40, [&](int) { window.refresh(); });
    std::size_t listed = 0;
    const double standing = timed(200, [&](int) { listed = pairing.standing(s.clock->now()).askers.size(); });
    const double code = timed(200, [&](int) { listed = pairing.currentCode(s.clock->now())->askers.size(); });
    // The operator types the name of the last to ask, key by key: each key narrows the rows.
    auto* search = list ? list->findChild<QLineEdit*>("askerSearch") : nullptr;
    const QString wanted = QString::fromStdString("laptop " + std::to_string(kept - 1));
    double slowest = 0;
    const double typed = timed(static_cast<int>(wanted.size()), [&](int i) {
      const auto started = std::chrono::steady_clock::now();
      if (search) search->setText(wanted.left(i + 1));
      QCoreApplication::processEvents();
      slowest = std::max(slowest, std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count());
    });
    const bool found = list && list->findChild<QAbstractButton*>(QString::fromStdString("letIn:" + address(kept - 1)));
    std::printf(
        "%zu askers kept: standing() %.2f ms, currentCode() %.2f ms; the window's refresh with the whole list open "
        "%.1f ms unchanged, %.1f ms as the askers arrive; typing a name in its search %.1f ms a key (slowest %.1f "
        "ms), its row %s\n",
        listed, standing, code, still, changing, typed, slowest * 1000, found ? "found" : "not found");
  }
  std::filesystem::remove_all(root);
  return 0;
}
