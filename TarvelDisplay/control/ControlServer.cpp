#include "control/ControlServer.hpp"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <pthread.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <asio.hpp>
#include <atomic>
#include <chrono>
#include <cmath>
#include <future>
#include <limits>
#include <string_view>
#include <utility>
#include <vector>

#include "control/ControlRoutes.hpp"
#include "control/ControlServerImpl.hpp"
#include "control/ServiceAnnouncer.hpp"
#include "engine/DisplayEngine.hpp"
#include "runtime/Clock.hpp"
#include "runtime/LocaleFree.hpp"
#include "runtime/Log.hpp"

namespace tarvel {

using asio::ip::tcp;

namespace {

constexpr double kRefusalLogEvery = 60;

// Whether a whole head waits in a refused address's socket (up to `headBytes` and its empty line).
// What waits is read otherwise, so the socket closes in order: one closed over unread bytes resets
// its connection.
bool headWaiting(tcp::socket& socket, std::size_t headBytes) {
  thread_local std::vector<char> buffer;
  buffer.resize(headBytes + 4);
  const ssize_t got = ::recv(socket.native_handle(), buffer.data(), buffer.size(), MSG_PEEK | MSG_DONTWAIT);
  if (got <= 0) return false;
  if (std::string_view(buffer.data(), std::size_t(got)).find("\r\n\r\n") != std::string_view::npos) return true;
  ::recv(socket.native_handle(), buffer.data(), std::size_t(got), MSG_DONTWAIT);
  return false;
}

std::string localHostName() {
  char name[256] = {};
  if (gethostname(name, sizeof name - 1) != 0) return {};
  return name;
}

}  // namespace

void ControlServer::Impl::accept() {
  // The next connection goes to the loop with the fewest open.
  std::size_t loop = 0;
  {
    std::lock_guard hold(openLock);
    for (std::size_t i = 1; i < loops.size(); ++i)
      if (loopLoads[i] < loopLoads[loop]) loop = i;
  }
  acceptor->async_accept(
      loops[loop]->io, [weak = weak_from_this(), loop](const asio::error_code& error, tcp::socket socket) {
        auto self = weak.lock();
        if (!self || error == asio::error::operation_aborted || !self->acceptor->is_open()) return;
        if (error) {
          // Out of descriptors and the like: try again shortly rather than spin.
          self->acceptRetry->expires_after(std::chrono::milliseconds(100));
          self->acceptRetry->async_wait([weak](const asio::error_code& waited) {
            if (auto again = weak.lock(); again && !waited) again->accept();
          });
          return;
        }
        try {
          self->accepted(std::move(socket), loop);
        } catch (const std::exception& failed) {
          // That connection is lost (its socket closes with it); the listener goes on.
          Logger::control().error(std::string("couldn’t take a control connection: ") + failed.what());
        }
        self->accept();
      });
}

std::string ControlServer::Impl::refusedFurtherLocked(double now) {
  if (now - lastRefusalLog < kRefusalLogEvery) return {};
  lastRefusalLog = now;
  return "the control API has " + std::to_string(options.limits.strangerConnections) +
         " connections open; closed a further one";
}

void ControlServer::Impl::refusedOnTrial() {
  std::string refusal;
  {
    std::lock_guard hold(openLock);
    refusal = refusedFurtherLocked(clock->uptime());
  }
  if (!refusal.empty()) Logger::control().notice(refusal);
}

void ControlServer::Impl::accepted(tcp::socket socket, std::size_t loop) {
  asio::error_code error;
  tcp::endpoint peer = socket.remote_endpoint(error);
  if (error) return;  // gone already
  const std::string host = peer.address().to_string();
  const bool local = options.isThisComputer ? options.isThisComputer(host) : isLoopback(host);
  const ControlLimits& limits = options.limits;
  const std::string key = PeerSlots::peerKey(options.peerAddress ? options.peerAddress(host) : host);
  std::shared_ptr<ServerConnection> connection, evicted;
  std::string refusal;
  {
    std::lock_guard hold(openLock);
    const double now = clock->uptime();
    // An address whose connections keep ending without a head takes no place for a while: what
    // it sent is read once, here when it is no whole head (so a churner costs no loop any work),
    // and only a paired client's token lets it on. A sibling's address (a churner behind its
    // router) has a place of its own for a head begun: its connections are read on their loop.
    const bool refused = !local && penalties->refused(key, now);
    const bool sibling = !local && siblings->known(key, now);
    if (refused && !sibling && !headWaiting(socket, limits.headBytes)) return;
    connection = ServerConnection::make(weak_from_this(), std::move(socket), loop, local, key, clock, limits);
    if (refused) {
      connection->judgeAtTheDoor(true);
    } else if (!local) {
      const PeerSlots::Placement placement = slots->place(key, connection.get(), now);
      switch (placement.outcome) {
        case PeerSlots::Placement::Outcome::admitted:
          if (placement.evicted) evicted = openLocked(*placement.evicted);
          break;
        case PeerSlots::Placement::Outcome::peerFull:
          if (now - lastAddressRefusalLog >= kRefusalLogEvery) {
            lastAddressRefusalLog = now;
            refusal = "the control API has " + std::to_string(placement.held) + " connections open from " + key +
                      " without a token; closed a further one";
          }
          connection.reset();
          break;
        case PeerSlots::Placement::Outcome::allFull:
          // A sibling's address has trial places of its own, which no flood of strangers takes.
          if ((sibling && siblingPlaces->enter(key, connection.get())) || onTrial->enter(key, connection.get())) {
            connection->putOnTrial();
          } else {
            connection->judgeAtTheDoor(false);
          }
          break;
      }
    }
    if (connection) {
      open[connection.get()] = connection;
      ++loopLoads[loop];
    }
  }
  if (!refusal.empty()) Logger::control().notice(refusal);
  if (evicted) evicted->giveWay();
  if (connection) connection->start();
}

void ControlServer::Impl::forget(const ServerConnection* connection, std::size_t loop, bool struck, bool sibling) {
  std::vector<std::string> lines;
  {
    std::lock_guard hold(openLock);
    if (open.erase(connection) > 0) --loopLoads[loop];
    if (!struck && !sibling) return;
    const double now = clock->uptime();
    if (sibling) siblings->heard(connection->peer(), now);
    if (!struck) return;
    if (const std::optional<DoorPenalties::Refusal> refusal = penalties->struck(connection->peer(), now))
      lines = penaltyLinesLocked(refusal->of, refusal->seconds, now);
  }
  for (const std::string& line : lines) Logger::control().notice(line);
}

std::vector<std::string> ControlServer::Impl::penaltyLinesLocked(const std::string& peer, double seconds, double now) {
  std::vector<std::string> lines;
  if (now - penaltyLogSince >= kRefusalLogEvery) {
    if (penaltiesUnlogged > 0)
      lines.push_back("the control API refused connections " + std::to_string(penaltiesUnlogged) +
                      " further times, not logged one by one");
    penaltyLogSince = now;
    penaltiesLogged.clear();
    penaltiesUnlogged = 0;
  }
  if (penaltiesLogged.contains(peer) || penaltiesLogged.size() >= options.limits.doorLogLinesPerMinute) {
    ++penaltiesUnlogged;
    return lines;
  }
  penaltiesLogged.insert(peer);
  lines.push_back("the control API refuses connections from " + peer + " for " + fixedDecimals(seconds, 0) +
                  " s: its connections keep ending before they send a request");
  return lines;
}

ControlServer::ControlServer(std::shared_ptr<DisplayEngine> engine, Options options) : impl_(std::make_shared<Impl>()) {
  Impl& impl = *impl_;
  impl.engine = std::move(engine);
  impl.clock = options.clock ? options.clock : std::shared_ptr<Clock>(SystemClock::shared());
  impl.pairing = options.pairing;
  if (!impl.pairing) {
    std::optional<std::filesystem::path> file;
    if (options.stateFolder) file = *options.stateFolder / "pairing.json";
    impl.pairing = std::make_shared<ControlPairing>(file, options.random, options.limits);
  }
  if (options.hostName.empty()) options.hostName = localHostName();
  ControlRoutes::Setup setup{impl.engine,      impl.pairing, impl.clock, options.hostName, options.checkForUpdates,
                             options.mainQueue};
  setup.limits = options.limits;
  impl.routes = std::make_unique<ControlRoutes>(std::move(setup));
  impl.slots = std::make_unique<PeerSlots>(options.limits.connectionsPerAddress, options.limits.strangerConnections,
                                           options.limits.strangerGiveWaySeconds);
  impl.onTrial = std::make_unique<TrialPlaces>(options.limits.trialConnections);
  impl.doorGrace =
      std::make_unique<TrialPlaces>(options.limits.doorGraceConnections, options.limits.doorGracePerAddress);
  impl.penalties = std::make_unique<DoorPenalties>(options.limits);
  impl.siblings =
      std::make_unique<SiblingAddresses>(options.limits.doorSiblingAddresses, options.limits.doorSiblingSeconds);
  impl.siblingPlaces =
      std::make_unique<TrialPlaces>(options.limits.doorSiblingConnections, options.limits.doorSiblingPerAddress);
  impl.bodies = std::make_unique<BodyBudget>(std::max(options.limits.bodyBytes, options.limits.bufferedBodiesBytes),
                                             std::max(options.limits.bodyBytes, options.limits.peerBodiesBytes),
                                             options.limits.largeBodyBytes);
  impl.replies = std::make_shared<ReplyBytes>(options.limits.replyBytesPerComputer, options.limits.replyBytesTotal,
                                              options.limits.largeReplyBytes);
  impl.computers = std::make_unique<PairedComputers>();
  impl.options = std::move(options);
  // A forgotten computer keeps nothing open: not its event streams, nor a connection its next
  // request would come on.
  impl.forgetListener = impl.pairing->addForgetListener([weak = std::weak_ptr<Impl>(impl_)](const std::string& id) {
    if (auto server = weak.lock()) {
      server->closeClient(id);
      server->computers->forget(id);
    }
  });
}

ControlServer::~ControlServer() {
  impl_->pairing->removeForgetListener(impl_->forgetListener);
  stop();
}

void ControlServer::start() {
  Impl& impl = *impl_;
  if (impl.started) return;
  impl.started = true;
  // The loops' threads start once the listener is open; the listener and its retry timer are the
  // first loop's.
  const int count = std::max(1, impl.options.threads);
  for (int i = 0; i < count; ++i) impl.loops.push_back(std::make_unique<EventLoop>());
  impl.acceptor = std::make_unique<tcp::acceptor>(impl.loops.front()->io);
  impl.acceptRetry = std::make_unique<asio::steady_timer>(impl.loops.front()->io);
  try {
    // The system's words stay untranslated whatever language the session speaks: the window and the
    // journal quote them, and a search for them should find something.
    CLocaleScope systemWords;
    asio::error_code noSixes;
    tcp::endpoint endpoint(asio::ip::address_v6::any(), impl.options.port);
    impl.acceptor->open(endpoint.protocol(), noSixes);
    if (noSixes) {
      // No IPv6 on this computer: every IPv4 interface instead.
      endpoint = tcp::endpoint(asio::ip::address_v4::any(), impl.options.port);
      impl.acceptor->open(endpoint.protocol());
    } else {
      impl.acceptor->set_option(asio::ip::v6_only(false));
    }
    // Only SO_REUSEADDR: a second program can never take the same port.
    impl.acceptor->set_option(tcp::acceptor::reuse_address(true));
    impl.acceptor->bind(endpoint);
    impl.acceptor->listen(asio::socket_base::max_listen_connections);
    // What a newcomer says is in before it is taken (ControlLimits::deferAcceptSeconds). A system
    // without it hands connections over at once, as before.
    if (impl.options.limits.deferAcceptSeconds > 0) {
      const int seconds = static_cast<int>(std::ceil(impl.options.limits.deferAcceptSeconds));
      setsockopt(impl.acceptor->native_handle(), IPPROTO_TCP, TCP_DEFER_ACCEPT, &seconds, sizeof seconds);
    }
    impl.port = impl.acceptor->local_endpoint().port();
  } catch (const std::system_error& error) {
    const std::string why = error.code() == asio::error::address_in_use ? portTakenText(impl.options.port, error.what())
                                                                        : std::string(error.what());
    {
      std::lock_guard hold(impl.errorLock);
      impl.lastError = why;
    }
    Logger::control().error("control API could not start: " + why);
    asio::error_code ignored;
    impl.acceptor->close(ignored);
    return;
  }
  impl.ready = true;
  Logger::control().notice("control API on port " + std::to_string(impl.port.load()));
  if (impl.options.advertise)
    impl.announcer = std::make_unique<ServiceAnnouncer>(impl.options.hostName, impl.port.load());
  try {
    impl.disk = std::make_unique<asio::thread_pool>(2);
  } catch (const std::exception& error) {
    // The disk routes then run on the connections' threads.
    Logger::control().error(std::string("the control API's disk threads could not start: ") + error.what());
  }
  std::size_t running = 0;
  for (; running < impl.loops.size(); ++running) {
    EventLoop& loop = *impl.loops[running];
    loop.work.emplace(loop.io.get_executor());
    try {
      loop.thread = std::thread([&io = loop.io] {
        pthread_setname_np(pthread_self(), "tarvel-control");
        // A handler that throws leaves run() for a moment only; the thread goes back in.
        while (true) {
          try {
            io.run();
            return;
          } catch (const std::exception& error) {
            Logger::control().error(std::string("a control API step failed: ") + error.what());
          } catch (...) {
            Logger::control().error("a control API step failed");
          }
        }
      });
    } catch (const std::system_error& error) {
      Logger::control().error("the control API runs on " + std::to_string(running) + " of " + std::to_string(count) +
                              " threads: " + error.what());
      break;
    }
  }
  if (running == 0) {
    std::lock_guard hold(impl.errorLock);
    impl.lastError = "no thread could be made for the control API";
    impl.ready = false;
    return;
  }
  // Loops without a thread take no connection (nothing was made on them yet).
  impl.loops.resize(running);
  impl.loopLoads.assign(running, 0);
  asio::post(impl.loops.front()->io, [&impl] { impl.accept(); });
}

void ControlServer::stop() {
  Impl& impl = *impl_;
  if (!impl.started || impl.stopped) return;
  impl.stopped = true;
  impl.announcer.reset();
  if (impl.loops.empty() || !impl.loops.front()->thread.joinable()) {
    // The listener never opened, or no thread could serve it.
    asio::error_code ignored;
    if (impl.acceptor) impl.acceptor->close(ignored);
    if (impl.disk) impl.disk->join();
    return;
  }
  std::promise<void> closed;
  asio::post(impl.acceptor->get_executor(), [&impl, &closed] {
    asio::error_code ignored;
    impl.acceptor->close(ignored);
    impl.acceptRetry->cancel();
    closed.set_value();
  });
  closed.get_future().wait();
  // No connection is accepted any more; a connection in a route finishes it, then closes.
  for (auto& connection : impl.connections()) connection->cancel();
  // An upload's writer holds its connection: every transfer ends while the pool still runs.
  impl.routes->endUploads();
  // Disk routes finish first; their replies still find the pool running.
  if (impl.disk) impl.disk->join();
  for (auto& loop : impl.loops) loop->work.reset();
  for (auto& loop : impl.loops) loop->thread.join();
  asio::error_code ignored;
  impl.acceptor->close(ignored);
  impl.ready = false;
}

uint16_t ControlServer::listeningPort() const {
  return impl_->ready ? impl_->port.load() : 0;
}

bool ControlServer::isReady() const {
  return impl_->ready;
}

std::string ControlServer::portTakenText(uint16_t port, const std::string& systemText) {
  return "another program, perhaps another copy of Tarvel Display, already uses port " + std::to_string(port) +
         ", so Tarvel Lights and Tarvel Content can\u2019t reach this one. Quit the other program, then quit and "
         "open this one again. (" +
         systemText + ")";
}

std::optional<std::string> ControlServer::lastError() const {
  std::lock_guard hold(impl_->errorLock);
  return impl_->lastError;
}

ControlPairing& ControlServer::pairing() {
  return *impl_->pairing;
}

std::shared_ptr<ControlPairing> ControlServer::sharedPairing() {
  return impl_->pairing;
}

const ControlRoutes& ControlServer::routes() const {
  return *impl_->routes;
}

std::size_t ControlServer::openConnections() const {
  std::lock_guard hold(impl_->openLock);
  return impl_->open.size();
}

std::size_t ControlServer::unsentReplyBytes() const {
  return impl_->replies->heldBytes();
}

void ControlServer::checkTimeouts() {
  for (auto& connection : impl_->connections()) connection->post([connection] { connection->checkDeadline(); });
}

std::vector<double> ControlServer::deadlinesForTesting() const {
  std::vector<double> out;
  for (auto& connection : impl_->connections())
    if (!std::isnan(connection->deadline())) out.push_back(connection->deadline());
  std::sort(out.begin(), out.end());
  return out;
}

bool ControlServer::isLoopback(std::string_view host) {
  return host.starts_with("127.") || host == "::1" || host.starts_with("::1%") || host == "localhost" ||
         host.starts_with("::ffff:127.");
}

}  // namespace tarvel
