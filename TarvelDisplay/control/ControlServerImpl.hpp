// Inside the control server: its event loops, the budget of buffered bodies, the server's side of
// a connection and the state the listener and the connections share. Only the server's and the
// connection's source files include it (it brings in Asio).
//
// Thread rules: as ControlServer.hpp says; `openLock` guards `open`, `loopLoads` and `slots`.
#pragma once

#include <asio.hpp>
#include <atomic>
#include <cstdint>
#include <limits>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "control/ControlConnection.hpp"
#include "control/ControlServer.hpp"
#include "control/PeerSlots.hpp"

namespace tarvel {

class ControlRoutes;
class ServiceAnnouncer;

// One event loop of the server and the thread that runs it. A connection lives on one loop from
// accept to close, so its steps never wait for or wake another thread.
struct EventLoop {
  asio::io_context io{1};
  std::optional<asio::executor_work_guard<asio::io_context::executor_type>> work;
  std::thread thread;
};

// Bodies buffered by the connections of other computers together, reserved before a byte of a body
// is kept: at most `limit` bytes in all and `perPeer` from one peer, so one sibling's slow bodies
// never keep the others' out. This computer's bodies are not counted.
class BodyBudget {
 public:
  BodyBudget(int64_t limit, int64_t perPeer) : limit_(limit), perPeer_(perPeer) {}
  enum class Reserve { reserved, peerFull, allFull };
  Reserve reserve(const std::string& peer, int64_t bytes) {
    std::lock_guard hold(lock_);
    int64_t& mine = byPeer_[peer];
    if (mine + bytes > perPeer_) {
      if (mine == 0) byPeer_.erase(peer);
      return Reserve::peerFull;
    }
    if (used_ + bytes > limit_) {
      if (mine == 0) byPeer_.erase(peer);
      return Reserve::allFull;
    }
    mine += bytes;
    used_ += bytes;
    return Reserve::reserved;
  }
  void release(const std::string& peer, int64_t bytes) {
    std::lock_guard hold(lock_);
    used_ -= bytes;
    if (auto found = byPeer_.find(peer); found != byPeer_.end() && (found->second -= bytes) <= 0) byPeer_.erase(found);
  }

 private:
  const int64_t limit_;
  const int64_t perPeer_;
  std::mutex lock_;
  int64_t used_ = 0;
  std::map<std::string, int64_t> byPeer_;
};

// An accepted connection as the server drives it: started once, closed by its deadline, which
// checkTimeouts() also looks at.
class ServerConnection : public ControlConnection {
 public:
  // `peer`: the peer's key (PeerSlots::peerKey); a connection not from this computer holds that
  // peer's slot until it shows a token or closes.
  static std::shared_ptr<ServerConnection> make(std::weak_ptr<ControlServer::Impl> server, asio::ip::tcp::socket socket,
                                                std::size_t loop, bool local, std::string peer,
                                                std::shared_ptr<Clock> clock, const ControlLimits& limits);
  virtual void start() = 0;
  // Before start(): the connection holds no stranger's place; only its first head is read, within
  // ControlLimits::trialSeconds, and it goes on only if that head shows a paired client's token.
  virtual void putOnTrial() = 0;
  // Strand: closes the connection when its deadline has passed on the clock; otherwise makes sure
  // the timer comes back by then.
  virtual void checkDeadline() = 0;
  // The deadline on the clock's uptime; NaN for none. Readable from any thread.
  virtual double deadline() const = 0;
  // Any thread: closes the connection (on its strand) when the request it reads or answers last
  // showed that paired client's token.
  virtual void closeIfClient(const std::string& client) = 0;
};

struct ControlServer::Impl : std::enable_shared_from_this<Impl> {
  std::shared_ptr<DisplayEngine> engine;
  Options options;
  std::shared_ptr<Clock> clock;
  std::shared_ptr<ControlPairing> pairing;
  uint64_t forgetListener = 0;  // the pairing's, which closes a forgotten client's connections
  std::unique_ptr<ControlRoutes> routes;

  // Each with its own thread; only loops whose thread started are kept. The first also runs the
  // listener.
  std::vector<std::unique_ptr<EventLoop>> loops;
  std::unique_ptr<asio::ip::tcp::acceptor> acceptor;  // accept handlers and stop(), which runs after they end
  std::unique_ptr<asio::steady_timer> acceptRetry;
  std::unique_ptr<ServiceAnnouncer> announcer;
  // Routes that wait on the disk (prunes, deletes) run here, two at a time, off the pool.
  std::unique_ptr<asio::thread_pool> disk;
  bool started = false;
  bool stopped = false;

  mutable std::mutex openLock;
  std::map<const ServerConnection*, std::weak_ptr<ServerConnection>> open;
  std::vector<std::size_t> loopLoads;  // open connections by loop; under openLock
  std::unique_ptr<PeerSlots> slots;    // the strangers' connections; under openLock
  std::set<std::string> onTrial;       // peers with a newcomer on trial (putOnTrial); under openLock
  double lastRefusalLog = -std::numeric_limits<double>::infinity();
  double lastAddressRefusalLog = -std::numeric_limits<double>::infinity();

  std::unique_ptr<BodyBudget> bodies;

  std::atomic<bool> ready{false};
  std::atomic<uint16_t> port{0};
  mutable std::mutex errorLock;
  std::optional<std::string> lastError;

  void accept();
  void accepted(asio::ip::tcp::socket socket, std::size_t loop);
  // A newcomer on trial showed no token and is closed: told as one refused at accept is.
  void refusedOnTrial();
  // The line for a further connection refused while every place is taken; empty when one was
  // logged within the last minute. Under openLock.
  std::string refusedFurtherLocked(double now);
  void endTrial(const std::string& peer) {
    std::lock_guard hold(openLock);
    onTrial.erase(peer);
  }
  // Gives a slot back; nothing when the connection holds none any more (it was taken from it).
  void releaseSlot(const ServerConnection* connection) {
    std::lock_guard hold(openLock);
    slots->release(connection);
  }
  // Whether a stranger's connection waits on its peer (from `now`) or is being answered.
  void slotWaiting(const ServerConnection* connection, std::optional<double> now) {
    std::lock_guard hold(openLock);
    if (now) {
      slots->waiting(connection, *now);
    } else {
      slots->busy(connection);
    }
  }
  void forget(const ServerConnection* connection, std::size_t loop) {
    std::lock_guard hold(openLock);
    if (open.erase(connection) > 0) --loopLoads[loop];
  }
  // Any thread: a forgotten client's connections (its event streams among them) end now.
  void closeClient(const std::string& client) {
    for (auto& connection : connections()) connection->closeIfClient(client);
  }
  std::vector<std::shared_ptr<ServerConnection>> connections() {
    std::vector<std::shared_ptr<ServerConnection>> out;
    std::lock_guard hold(openLock);
    for (auto& [key, weak] : open)
      if (auto connection = weak.lock()) out.push_back(std::move(connection));
    return out;
  }
};

}  // namespace tarvel
