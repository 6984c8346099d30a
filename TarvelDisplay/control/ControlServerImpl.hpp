// Inside the control server: its event loops and the state the listener and the connections share.
// Only the server's and the connection's source files include it (it brings in Asio).
//
// Thread rules: as ControlServer.hpp says; `openLock` guards `open`, `loopLoads`, `slots`,
// `onTrial`, `doorGrace`, `siblings`, `siblingPlaces`, `penalties` and the door's log counts.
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

#include "control/BodyBudget.hpp"
#include "control/ControlServer.hpp"
#include "control/DoorPenalties.hpp"
#include "control/PairedComputers.hpp"
#include "control/PeerSlots.hpp"
#include "control/ReplyBytes.hpp"
#include "control/ServerConnection.hpp"
#include "control/SiblingAddresses.hpp"
#include "control/TrialPlaces.hpp"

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
  std::vector<std::size_t> loopLoads;        // open connections by loop; under openLock
  std::unique_ptr<PeerSlots> slots;          // the strangers' connections; under openLock
  std::unique_ptr<TrialPlaces> onTrial;      // newcomers on trial (putOnTrial); under openLock
  std::unique_ptr<TrialPlaces> doorGrace;    // heads judged at the door given time to end; under openLock
  std::unique_ptr<SiblingAddresses> siblings;  // where paired clients' tokens came from lately; under openLock
  std::unique_ptr<TrialPlaces> siblingPlaces;  // their places on trial or in grace at the door; under openLock
  std::unique_ptr<DoorPenalties> penalties;  // addresses refused at the door; under openLock
  double lastRefusalLog = -std::numeric_limits<double>::infinity();
  double lastAddressRefusalLog = -std::numeric_limits<double>::infinity();
  // The addresses whose refusal at the door was logged in the minute from `penaltyLogSince`, and
  // the refusals not logged in it (an address's again, or past the minute's lines).
  double penaltyLogSince = -std::numeric_limits<double>::infinity();
  std::set<std::string> penaltiesLogged;
  std::size_t penaltiesUnlogged = 0;

  std::unique_ptr<BodyBudget> bodies;
  std::shared_ptr<ReplyBytes> replies;         // paired computers' replies not yet taken
  std::unique_ptr<PairedComputers> computers;  // which computer a paired client counts for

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
  // Gives back a connection's trial place or its grace at the door, whichever it holds.
  void endTrial(const ServerConnection* connection) {
    std::lock_guard hold(openLock);
    onTrial->leave(connection);
    doorGrace->leave(connection);
    siblingPlaces->leave(connection);
  }
  // Whether a connection judged at the door, its head begun, may wait for the rest
  // (ControlLimits::doorGraceSeconds): in a sibling's place when a paired client's token came from
  // its address lately, else in a grace place unless its address is `refused`. It holds the place
  // until endTrial() when so.
  bool graceAtTheDoor(const ServerConnection* connection, bool refused) {
    std::lock_guard hold(openLock);
    const std::string& peer = connection->peer();
    if (siblings->known(peer, clock->uptime()) && siblingPlaces->enter(peer, connection)) return true;
    return !refused && doorGrace->enter(peer, connection);
  }
  // The seconds left of `peer`'s refusal at the door; nothing when it is not refused (any more).
  std::optional<double> refusalLeft(const std::string& peer) {
    std::lock_guard hold(openLock);
    return penalties->refusedFor(peer, clock->uptime());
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
  // An open connection by the id the slots or the trial places know it by; null when it closed.
  std::shared_ptr<ServerConnection> openLocked(const void* id) {
    auto found = open.find(static_cast<const ServerConnection*>(id));
    return found == open.end() ? nullptr : found->second.lock();
  }
  // A connection closed; `struck`: a stranger's that ended having sent part of a head and no
  // whole one, which counts against its address (DoorPenalties); `sibling`: another computer's
  // that carried a paired client's token, whose address is kept from now (SiblingAddresses).
  void forget(const ServerConnection* connection, std::size_t loop, bool struck, bool sibling);
  // The lines that tell of a refusal at the door that starts now (none past the minute's lines:
  // it is counted then). Under openLock.
  std::vector<std::string> penaltyLinesLocked(const std::string& peer, double seconds, double now);
  // A head from `peer`, another computer, showed a paired client's token: its address's strikes
  // are forgotten, and it has places of its own at the door from now.
  void tokenFrom(const std::string& peer) {
    std::lock_guard hold(openLock);
    penalties->cleared(peer);
    siblings->heard(peer, clock->uptime());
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
