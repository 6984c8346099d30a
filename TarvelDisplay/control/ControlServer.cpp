#include "control/ControlServer.hpp"

#include <unistd.h>

#include <algorithm>
#include <asio.hpp>
#include <atomic>
#include <chrono>
#include <cmath>
#include <deque>
#include <future>
#include <limits>
#include <map>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

#include "control/ControlConnection.hpp"
#include "control/ControlRoutes.hpp"
#include "control/HTTPMessage.hpp"
#include "control/RequestFramer.hpp"
#include "control/ServiceAnnouncer.hpp"
#include "engine/DisplayEngine.hpp"
#include "runtime/Clock.hpp"
#include "runtime/Log.hpp"

namespace tarvel {

using asio::ip::tcp;

namespace {

constexpr std::size_t kHeadRead = 65'536;
constexpr std::size_t kBodyRead = 1'048'576;
constexpr int64_t kBodyLimit = 16'777'216;
constexpr double kIdleSeconds = 20;
constexpr double kHeadSeconds = 60;
constexpr std::size_t kMaxOpen = 256;
constexpr double kRefusalLogEvery = 60;
constexpr double kNoDeadline = std::numeric_limits<double>::quiet_NaN();

std::string localHostName() {
  char name[256] = {};
  if (gethostname(name, sizeof name - 1) != 0) return {};
  return name;
}

class Connection;

}  // namespace

struct ControlServer::Impl : std::enable_shared_from_this<Impl> {
  std::shared_ptr<DisplayEngine> engine;
  Options options;
  std::shared_ptr<Clock> clock;
  std::shared_ptr<ControlPairing> pairing;
  std::unique_ptr<ControlRoutes> routes;

  asio::io_context io;
  std::optional<asio::executor_work_guard<asio::io_context::executor_type>> work;
  std::vector<std::thread> threads;
  std::unique_ptr<tcp::acceptor> acceptor;  // accept handlers and stop(), which runs after they end
  std::unique_ptr<asio::steady_timer> acceptRetry;
  std::unique_ptr<ServiceAnnouncer> announcer;
  // Routes that wait on the disk (prunes, deletes) run here, two at a time, off the pool.
  std::unique_ptr<asio::thread_pool> disk;
  bool started = false;
  bool stopped = false;

  mutable std::mutex openLock;
  std::map<const Connection*, std::weak_ptr<Connection>> open;
  double lastRefusalLog = -std::numeric_limits<double>::infinity();

  std::atomic<bool> ready{false};
  std::atomic<uint16_t> port{0};
  mutable std::mutex errorLock;
  std::optional<std::string> lastError;

  void accept();
  void accepted(tcp::socket socket);
  void forget(const Connection* connection) {
    std::lock_guard hold(openLock);
    open.erase(connection);
  }
  std::vector<std::shared_ptr<Connection>> connections() {
    std::vector<std::shared_ptr<Connection>> out;
    std::lock_guard hold(openLock);
    for (auto& [key, weak] : open)
      if (auto connection = weak.lock()) out.push_back(std::move(connection));
    return out;
  }
};

namespace {

// A scratch buffer per pool thread for receives: an idle connection holds no read buffer.
std::vector<char>& scratch(std::size_t size) {
  thread_local std::vector<char> buffer;
  if (buffer.size() < size) buffer.resize(size);
  return buffer;
}

// One accepted connection and its framer. Everything below runs on the socket's strand unless
// said otherwise.
class Connection final : public ControlConnection, public std::enable_shared_from_this<Connection> {
 public:
  Connection(std::weak_ptr<ControlServer::Impl> server, tcp::socket socket, bool local, std::shared_ptr<Clock> clock)
      : server_(std::move(server)),
        socket_(std::move(socket)),
        timer_(socket_.get_executor()),
        local_(local),
        clock_(std::move(clock)) {}

  void start() {
    // Readiness can be reported when there is nothing to read after all; a blocking read would
    // then hold the strand (and its timeouts) until the peer sends again.
    asio::error_code ignored;
    socket_.non_blocking(true, ignored);
    post([self = shared_from_this()] { self->readHead({}); });
  }

  bool local() const override { return local_; }

  void receive(std::size_t maxBytes, Received done) override {
    // Wait until readable, then read what is there into the thread's scratch buffer.
    socket_.async_wait(tcp::socket::wait_read, [self = shared_from_this(), maxBytes,
                                                done = std::move(done)](const asio::error_code& waited) {
      if (waited) {
        done({}, false, true);
        return;
      }
      std::vector<char>& buffer = scratch(maxBytes);
      // Everything that is there, up to maxBytes, in one step: fewer trips through the reactor.
      asio::error_code error;
      std::size_t count = 0;
      while (count < maxBytes) {
        const std::size_t asked = maxBytes - count;
        std::size_t got = self->socket_.read_some(asio::buffer(buffer.data() + count, asked), error);
        count += got;
        // A short read emptied the socket: asking again would only be told so.
        if (error || got < asked) break;
      }
      const bool wouldBlock = error == asio::error::would_block || error == asio::error::try_again;
      if (wouldBlock && count == 0) {
        self->receive(maxBytes, done);
        return;
      }
      if (wouldBlock) error = {};
      const bool ended = error == asio::error::eof;
      done(std::string_view(buffer.data(), count), ended, error && !ended);
    });
  }

  void send(std::string bytes, std::function<void(bool)> done) override {
    ++sendsPosted_;
    post([self = shared_from_this(), bytes = std::move(bytes), done = std::move(done)]() mutable {
      --self->sendsPosted_;
      if (self->closed_) {
        if (done) done(false);
        return;
      }
      self->writes_.push_back({std::move(bytes), std::move(done)});
      if (!self->writing_) self->writeNext();
    });
  }

  void reply(const HTTPResponse& response, const HTTPHead* head, std::optional<std::string> leftover) override {
    const bool headOnly = head && head->method == "HEAD";
    const bool keepAlive = leftover && head && head->keepAlive();
    // Idling is counted from the reply, not from when its last byte left.
    replyAt_ = clock_->uptime();
    std::string bytes = response.data(headOnly, keepAlive);
    auto sent = [self = shared_from_this(), keepAlive, leftover = std::move(leftover)](bool written) mutable {
      if (keepAlive && written && !self->closed_ && !self->server_.expired()) {
        ++self->served_;
        self->readHead(std::move(*leftover));
      } else {
        self->closeNow();
      }
    };
    // A send posted before this reply goes first.
    if (sendsPosted_ > 0) {
      send(std::move(bytes), std::move(sent));
      return;
    }
    // Already on the strand with nothing queued: the reply goes out right here, and the next
    // request is awaited without a trip through the pool for the send and another for its
    // completion. What the socket does not take at once is queued as any send.
    if (!closed_ && !writing_ && writes_.empty()) {
      asio::error_code error;
      const std::size_t written = socket_.write_some(asio::buffer(bytes), error);
      if (!error && written == bytes.size()) {
        sent(true);
        return;
      }
      if (error && error != asio::error::would_block && error != asio::error::try_again) {
        sent(false);
        return;
      }
      bytes.erase(0, written);
    }
    if (closed_) {
      sent(false);
      return;
    }
    writes_.push_back({std::move(bytes), std::move(sent)});
    if (!writing_) writeNext();
  }

  void setDeadline(std::optional<double> seconds) override {
    if (!seconds) {
      deadline_ = kNoDeadline;
      timer_.cancel();
      return;
    }
    deadline_ = clock_->uptime() + *seconds;
    armTimer();
  }

  // The deadline on the clock's uptime; NaN for none. Readable from any thread.
  double deadline() const { return deadline_.load(); }

  void post(std::function<void()> work) override {
    // Work from other threads (publishers, upload writers) may come after the server went: it is
    // dropped then. Holding the server while posting keeps its io_context alive for the post.
    auto server = server_.lock();
    if (!server) return;
    asio::post(socket_.get_executor(), std::move(work));
  }

  void cancel() override {
    post([self = shared_from_this()] { self->closeNow(); });
  }

  // Closes the connection when its deadline has passed on the clock.
  void checkDeadline() {
    if (closed_ || std::isnan(deadline_.load())) return;
    if (clock_->uptime() >= deadline_.load()) {
      closeNow();
    } else {
      armTimer();
    }
  }

 private:
  struct Write {
    std::string bytes;
    std::function<void(bool)> done;
  };

  void armTimer() {
    const double seconds = std::max(0.001, deadline_.load() - clock_->uptime());
    timer_.expires_after(std::chrono::duration_cast<std::chrono::steady_clock::duration>(
        std::chrono::duration<double>(std::min(seconds, 86'400.0))));
    timer_.async_wait([weak = weak_from_this()](const asio::error_code& error) {
      if (error) return;
      if (auto self = weak.lock()) self->checkDeadline();
    });
  }

  void writeNext() {
    writing_ = true;
    asio::async_write(socket_, asio::buffer(writes_.front().bytes),
                      [self = shared_from_this()](const asio::error_code& error, std::size_t) {
                        Write finished = std::move(self->writes_.front());
                        self->writes_.pop_front();
                        self->writing_ = false;
                        if (finished.done) finished.done(!error);
                        if (error) {
                          self->closeNow();
                        } else if (!self->writes_.empty() && !self->closed_) {
                          self->writeNext();
                        }
                      });
  }

  void closeNow() {
    if (closed_) return;
    closed_ = true;
    asio::error_code ignored;
    socket_.shutdown(tcp::socket::shutdown_both, ignored);
    socket_.close(ignored);
    timer_.cancel();
    deadline_ = kNoDeadline;
    // A write in flight ends with an error on its own; the queued ones never start.
    std::deque<Write> dropped;
    while (writes_.size() > (writing_ ? 1u : 0u)) {
      dropped.push_back(std::move(writes_.back()));
      writes_.pop_back();
    }
    for (Write& write : dropped)
      if (write.done) write.done(false);
    if (auto server = server_.lock()) server->forget(this);
  }

  // --- The framer.

  // Waits for the next request, starting from bytes already buffered.
  void readHead(std::string buffered) {
    framer_.startHead(std::move(buffered));
    if (!framer_.holdsBytes() && served_ >= 1) {
      idle_ = true;
      setDeadline(replyAt_ + kIdleSeconds - clock_->uptime());
    } else {
      // A fresh connection that sends nothing, or a head begun and not finished.
      setDeadline(kHeadSeconds);
    }
    receiveHead();
  }

  void receiveHead() {
    receive(kHeadRead, [self = shared_from_this()](std::string_view bytes, bool ended, bool failed) {
      self->headReceived(bytes, ended, failed);
    });
  }

  void headReceived(std::string_view bytes, bool ended, bool failed) {
    auto server = server_.lock();
    if (!server || closed_) {
      closeNow();
      return;
    }
    if (!bytes.empty()) {
      if (!framer_.holdsBytes()) setDeadline(kHeadSeconds);  // the first byte of a head
      idle_ = false;
    }
    switch (framer_.addHead(bytes)) {
      case RequestFramer::HeadStep::more:
        if (ended || failed) {
          closeNow();
        } else {
          receiveHead();
        }
        return;
      case RequestFramer::HeadStep::tooLong:
        reply(HTTPResponse::error(431, "headers too long"), nullptr, std::nullopt);
        return;
      case RequestFramer::HeadStep::notHTTP:
        setDeadline(std::nullopt);
        reply(HTTPResponse::error(400, "not HTTP"), nullptr, std::nullopt);
        return;
      case RequestFramer::HeadStep::ready:
        break;
    }
    setDeadline(std::nullopt);
    std::string& rest = framer_.rest();
    const HTTPHead& head = framer_.head();
    const std::optional<int64_t> length = framer_.contentLength();
    const bool bodyExpected = length && *length > 0;
    if (auto refusal = server->routes->gate(head, local_)) {
      reply(*refusal, &head, bodyExpected ? std::nullopt : std::optional<std::string>(std::move(rest)));
      return;
    }
    // The streaming routes ("/events", PUT "/media/<sha256>") take the connection over here,
    // before any body is read.
    if (server->routes->takeOver(shared_from_this(), head, rest)) return;
    if (length.value_or(0) > kBodyLimit) {
      reply(HTTPResponse::error(413, "bodies are at most 16 MB; media goes to PUT /media/<sha256>"), &head,
            std::nullopt);
      return;
    }
    const std::size_t bodyLength = framer_.bodyLength();
    std::string buffered = std::move(rest);
    if (buffered.size() < bodyLength) {
      buffered.reserve(bodyLength);
      readBody(framer_.takeHead(), std::move(buffered), bodyLength);
      return;
    }
    answer(*server, framer_.takeHead(), std::move(buffered), bodyLength);
  }

  void readBody(HTTPHead head, std::string buffered, std::size_t bodyLength) {
    // A body that stops arriving holds its connection no longer than a stalled head would.
    setDeadline(kHeadSeconds);
    auto state = std::make_shared<std::pair<HTTPHead, std::string>>(std::move(head), std::move(buffered));
    receive(kBodyRead, [self = shared_from_this(), state, bodyLength](std::string_view bytes, bool ended, bool failed) {
      auto server = self->server_.lock();
      if (!server || self->closed_) {
        self->closeNow();
        return;
      }
      state->second.append(bytes);
      if (state->second.size() >= bodyLength) {
        self->setDeadline(std::nullopt);
        self->answer(*server, std::move(state->first), std::move(state->second), bodyLength);
      } else if (ended || failed) {
        self->closeNow();
      } else {
        self->readBody(std::move(state->first), std::move(state->second), bodyLength);
      }
    });
  }

  void answer(ControlServer::Impl& server, HTTPHead head, std::string buffered, std::size_t bodyLength) {
    RequestFramer::Cut cut = RequestFramer::cutBody(std::move(buffered), bodyLength);
    HTTPRequest request{std::move(head), std::move(cut.body)};
    std::string& leftover = cut.leftover;
    if (ControlRoutes::worksOnDisk(request.head) && server.disk) {
      // Runs where waiting on the disk holds no connection's thread; the reply comes back here.
      auto held = std::make_shared<std::pair<HTTPRequest, std::string>>(std::move(request), std::move(leftover));
      asio::post(*server.disk, [self = shared_from_this(), held] {
        auto owner = self->server_.lock();
        if (!owner) return;
        auto response = std::make_shared<HTTPResponse>(owner->routes->route(held->first, *self));
        self->post([self, held, response] { self->reply(*response, &held->first.head, std::move(held->second)); });
      });
      return;
    }
    HTTPResponse response = server.routes->route(request, *this);
    reply(response, &request.head, std::move(leftover));
  }

  std::weak_ptr<ControlServer::Impl> server_;
  tcp::socket socket_;
  asio::steady_timer timer_;
  const bool local_;
  const std::shared_ptr<Clock> clock_;

  // On the strand.
  RequestFramer framer_;
  int64_t served_ = 0;
  double replyAt_ = 0;  // the clock's uptime when the last reply was handed over
  bool idle_ = false;
  std::atomic<double> deadline_{kNoDeadline};  // on the clock's uptime; written on the strand
  std::deque<Write> writes_;
  bool writing_ = false;
  std::atomic<int> sendsPosted_{0};  // sends on their way to the strand (any thread)
  bool closed_ = false;
};

}  // namespace

void ControlServer::Impl::accept() {
  acceptor->async_accept(asio::make_strand(io),
                         [weak = weak_from_this()](const asio::error_code& error, tcp::socket socket) {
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
                           self->accepted(std::move(socket));
                           self->accept();
                         });
}

void ControlServer::Impl::accepted(tcp::socket socket) {
  asio::error_code error;
  tcp::endpoint peer = socket.remote_endpoint(error);
  const bool local = !error && isLoopback(peer.address().to_string());
  std::shared_ptr<Connection> connection;
  {
    std::lock_guard hold(openLock);
    if (open.size() >= kMaxOpen) {
      socket.close(error);
      const double now = clock->uptime();
      if (now - lastRefusalLog < kRefusalLogEvery) return;
      lastRefusalLog = now;
    } else {
      connection = std::make_shared<Connection>(weak_from_this(), std::move(socket), local, clock);
      open[connection.get()] = connection;
    }
  }
  if (!connection) {
    Logger::control().notice("the control API has " + std::to_string(kMaxOpen) +
                             " connections open; closed a further one");
    return;
  }
  connection->start();
}

ControlServer::ControlServer(std::shared_ptr<DisplayEngine> engine, Options options) : impl_(std::make_shared<Impl>()) {
  Impl& impl = *impl_;
  impl.engine = std::move(engine);
  impl.clock = options.clock ? options.clock : std::shared_ptr<Clock>(SystemClock::shared());
  impl.pairing = options.pairing;
  if (!impl.pairing) {
    std::optional<std::filesystem::path> file;
    if (options.stateFolder) file = *options.stateFolder / "pairing.json";
    impl.pairing = std::make_shared<ControlPairing>(file, options.random);
  }
  if (options.hostName.empty()) options.hostName = localHostName();
  impl.routes = std::make_unique<ControlRoutes>(ControlRoutes::Setup{
      impl.engine, impl.pairing, impl.clock, options.hostName, options.checkForUpdates, options.mainQueue});
  impl.options = std::move(options);
}

ControlServer::~ControlServer() {
  stop();
}

void ControlServer::start() {
  Impl& impl = *impl_;
  if (impl.started) return;
  impl.started = true;
  // The acceptor and its retry timer share one strand, so stop() can close them from outside.
  auto acceptStrand = asio::make_strand(impl.io);
  impl.acceptor = std::make_unique<tcp::acceptor>(acceptStrand);
  impl.acceptRetry = std::make_unique<asio::steady_timer>(acceptStrand);
  try {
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
    impl.port = impl.acceptor->local_endpoint().port();
  } catch (const std::system_error& error) {
    {
      std::lock_guard hold(impl.errorLock);
      impl.lastError = error.what();
    }
    Logger::control().error(std::string("control API could not start: ") + error.what());
    asio::error_code ignored;
    impl.acceptor->close(ignored);
    return;
  }
  impl.ready = true;
  Logger::control().notice("control API on port " + std::to_string(impl.port.load()));
  if (impl.options.advertise)
    impl.announcer = std::make_unique<ServiceAnnouncer>(impl.options.hostName, impl.port.load());
  impl.work.emplace(impl.io.get_executor());
  impl.disk = std::make_unique<asio::thread_pool>(2);
  impl.accept();
  const int count = std::max(1, impl.options.threads);
  for (int i = 0; i < count; ++i) impl.threads.emplace_back([&io = impl.io] { io.run(); });
}

void ControlServer::stop() {
  Impl& impl = *impl_;
  if (!impl.started || impl.stopped) return;
  impl.stopped = true;
  impl.announcer.reset();
  if (impl.threads.empty()) return;  // the listener never opened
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
  impl.disk->join();
  impl.work.reset();
  for (std::thread& thread : impl.threads) thread.join();
  impl.threads.clear();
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
