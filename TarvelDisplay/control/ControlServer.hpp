// The control API server: a TCP listener on port 51771 of every interface (one dual-stack socket),
// announced as "_tarveldisplay._tcp" when an Avahi daemon runs, whose connections are framed into
// HTTP/1.1 requests by hand, passed through the pairing gate and answered by the route table.
//
// What a peer may cost (sizes, deadlines, rates, the address slots, the trial places, the door and
// the body budget) and who is exempt are said in ControlLimits.hpp, once; the server is made with
// them.
// Requests already received are answered in turn without waiting for the socket.
//
// A route or handler that throws is answered 500 (or its connection closed) and the server goes on.
//
// The application owns one server per run and makes it only when the engine exists; tests make
// it on port 0 and read the port it got. Timeouts run on the server's clock's uptime, so tests
// drive them with a manual clock and checkTimeouts().
//
// Thread rules: `threads` event loops, each one thread, run the connections; a connection is
// given to the loop with the fewest open when accepted and stays there (its "strand" is that
// loop), so a request is read, routed and answered without waking another thread. The first loop
// also runs the listener. The route table runs on the connection's loop, except the routes that
// wait on the disk (prunes, deletes), which run on two threads of their own and reply on the loop;
// a route that waits on the render queue holds the other connections of its loop meanwhile.
// `openLock` (inside the implementation) guards the open connections, the loops' counts, the
// address slots, the trial places, the door's grace places, the siblings' addresses and their
// places at the door, and the addresses refused at the door;
// the budget of buffered bodies has a lock of its own. start() and stop() are for the owner's
// thread; the readers are safe from any thread.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "control/ControlLimits.hpp"
#include "control/ControlPairing.hpp"

namespace tarvel {

class Clock;
class ControlRoutes;
class DisplayEngine;

class ControlServer {
 public:
  static constexpr uint16_t kPort = 51771;

  struct Options {
    // Where "pairing.json" is kept; none: the pairing is neither read nor saved.
    std::optional<std::filesystem::path> stateFolder;
    // A pairing made by the owner (the status window reads it); null: made from stateFolder.
    std::shared_ptr<ControlPairing> pairing;
    std::shared_ptr<Clock> clock;  // null: the system clock
    ControlPairing::RandomBytes random = ControlPairing::systemRandom();
    uint16_t port = kPort;  // 0: any free port (tests)
    bool advertise = true;  // announce the service through Avahi
    std::string hostName;   // empty: this computer's name (gethostname)
    // The application's "check for updates" action and where it runs (the main thread); an
    // empty action makes POST "/update/check" answer that this build can't update itself.
    std::function<void()> checkForUpdates;
    std::function<void(std::function<void()>)> mainQueue;
    int threads = 8;  // routes may wait on the render queue or the disk, so more than the cores
    ControlLimits limits;
    // Whether a peer address (as text) is this computer; null: isLoopback. Tests tell 127.0.0.2
    // from this computer with it.
    std::function<bool(std::string_view host)> isThisComputer;
    // The address a peer is counted by, from the one it connected from; null: that one. Tests give
    // connections from 127.0.0.x the addresses of a show network (IPv6 neighbours, link-local).
    std::function<std::string(std::string_view host)> peerAddress;
  };

  ControlServer(std::shared_ptr<DisplayEngine> engine, Options options);
  ~ControlServer();  // stops
  ControlServer(const ControlServer&) = delete;
  ControlServer& operator=(const ControlServer&) = delete;

  // Opens the listener and starts serving. A port that cannot be taken leaves isReady() false,
  // sets lastError() and logs it at error level; nothing retries.
  void start();
  // Closes the listener and every connection and joins the threads.
  void stop();

  uint16_t listeningPort() const;  // 0 without a listener
  bool isReady() const;
  // Why the listener didn't open: what it means for the show when another program holds the port,
  // else the system's own words (untranslated either way, and the system's words close the text).
  std::optional<std::string> lastError() const;
  static std::string portTakenText(uint16_t port, const std::string& systemText);
  ControlPairing& pairing();
  std::shared_ptr<ControlPairing> sharedPairing();
  const ControlRoutes& routes() const;
  std::size_t openConnections() const;
  // The bytes held for paired computers' replies not yet taken, a shared text once (ReplyBytes).
  std::size_t unsentReplyBytes() const;

  // Closes now every connection whose deadline has passed on the clock (the connections' own
  // timers do the same when their time comes).
  void checkTimeouts();
  // The open connections' deadlines on the clock's uptime, ascending (tests wait for them).
  std::vector<double> deadlinesForTesting() const;

  // Whether a peer address (as text) is this computer.
  static bool isLoopback(std::string_view host);

  struct Impl;

 private:
  std::shared_ptr<Impl> impl_;
};

}  // namespace tarvel
