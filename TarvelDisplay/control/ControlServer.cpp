#include "control/ControlServer.hpp"

#include <malloc.h>
#include <pthread.h>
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
constexpr double kRefusalLogEvery = 60;
constexpr double kNoDeadline = std::numeric_limits<double>::quiet_NaN();

// A size limit for a reply: "16 MB" for 16,777,216 bytes, "8 KB" for 8,192, else in bytes.
std::string sizeText(int64_t bytes) {
  if (bytes > 0 && bytes % 1'048'576 == 0) return std::to_string(bytes / 1'048'576) + " MB";
  if (bytes > 0 && bytes % 1'024 == 0) return std::to_string(bytes / 1'024) + " KB";
  return std::to_string(bytes) + (bytes == 1 ? " byte" : " bytes");
}

std::string localHostName() {
  char name[256] = {};
  if (gethostname(name, sizeof name - 1) != 0) return {};
  return name;
}

class Connection;

// The peer an address slot belongs to: an IPv4 address (also when mapped into IPv6) as it stands,
// an IPv6 address by its /64, which one machine can fill with addresses of its own.
std::string peerKey(const asio::ip::address& address) {
  if (address.is_v6()) {
    const asio::ip::address_v6 six = address.to_v6();
    if (six.is_v4_mapped()) return asio::ip::make_address_v4(asio::ip::v4_mapped, six).to_string();
    asio::ip::address_v6::bytes_type bytes = six.to_bytes();
    std::fill(bytes.begin() + 8, bytes.end(), 0);
    return asio::ip::address_v6(bytes).to_string() + "/64";
  }
  return address.to_string();
}

// Bodies buffered by every connection together, reserved before a byte of a body is kept.
class BodyBudget {
 public:
  explicit BodyBudget(int64_t limit) : limit_(limit) {}
  bool reserve(int64_t bytes) {
    int64_t now = used_.load();
    do {
      if (now + bytes > limit_) return false;
    } while (!used_.compare_exchange_weak(now, now + bytes));
    return true;
  }
  void release(int64_t bytes) { used_ -= bytes; }

 private:
  const int64_t limit_;
  std::atomic<int64_t> used_{0};
};

}  // namespace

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
  std::unique_ptr<ControlRoutes> routes;

  // Each with its own thread; only loops whose thread started are kept. The first also runs the
  // listener.
  std::vector<std::unique_ptr<EventLoop>> loops;
  std::unique_ptr<tcp::acceptor> acceptor;  // accept handlers and stop(), which runs after they end
  std::unique_ptr<asio::steady_timer> acceptRetry;
  std::unique_ptr<ServiceAnnouncer> announcer;
  // Routes that wait on the disk (prunes, deletes) run here, two at a time, off the pool.
  std::unique_ptr<asio::thread_pool> disk;
  bool started = false;
  bool stopped = false;

  mutable std::mutex openLock;
  std::map<const Connection*, std::weak_ptr<Connection>> open;
  std::vector<std::size_t> loopLoads;  // open connections by loop; under openLock
  // The strangers' connections by peer, oldest first; under openLock.
  std::map<std::string, std::deque<std::pair<const Connection*, std::weak_ptr<Connection>>>> slots;
  std::size_t strangers = 0;  // connections holding a slot
  double lastRefusalLog = -std::numeric_limits<double>::infinity();
  double lastAddressRefusalLog = -std::numeric_limits<double>::infinity();

  std::unique_ptr<BodyBudget> bodies;

  std::atomic<bool> ready{false};
  std::atomic<uint16_t> port{0};
  mutable std::mutex errorLock;
  std::optional<std::string> lastError;

  void accept();
  void accepted(tcp::socket socket, std::size_t loop);
  // Gives a slot back; nothing when the connection holds none any more (it was taken from it).
  void releaseSlot(const std::string& key, const Connection* connection);
  void forget(const Connection* connection, std::size_t loop) {
    std::lock_guard hold(openLock);
    if (open.erase(connection) > 0) --loopLoads[loop];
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
  // `peer`: peerKey of the address; a connection not from this computer holds that peer's slot.
  Connection(std::weak_ptr<ControlServer::Impl> server, tcp::socket socket, std::size_t loop, bool local,
             std::string peer, std::shared_ptr<Clock> clock, const ControlLimits& limits)
      : server_(std::move(server)),
        socket_(std::move(socket)),
        loop_(loop),
        timer_(socket_.get_executor()),
        local_(local),
        clock_(std::move(clock)),
        limits_(limits),
        peer_(std::move(peer)),
        framer_(limits.headBytes),
        holdsSlot_(!local) {}

  void start() {
    // Readiness can be reported when there is nothing to read after all; a blocking read would
    // then hold the strand (and its timeouts) until the peer sends again.
    asio::error_code ignored;
    socket_.non_blocking(true, ignored);
    post([self = shared_from_this()] { self->readHead({}); });
  }

  bool local() const override { return local_; }
  const std::string& peer() const override { return peer_; }

  void receive(std::size_t maxBytes, Received done) override { receiveTo(nullptr, maxBytes, std::move(done)); }
  void receiveInto(char* into, std::size_t maxBytes, Received done) override {
    receiveTo(into, maxBytes, std::move(done));
  }

  void send(std::string bytes, std::function<void(bool)> done) override {
    ++sendsPosted_;
    post([self = shared_from_this(), bytes = std::move(bytes), done = std::move(done)]() mutable {
      --self->sendsPosted_;
      self->queueWrite(std::move(bytes), std::move(done));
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
    queueWrite(std::move(bytes), std::move(sent));
  }

  void setDeadline(std::optional<double> seconds) override {
    rated_ = false;
    if (!seconds) {
      // The timer is left to run out: finding no deadline then, it does nothing.
      deadline_ = kNoDeadline;
      return;
    }
    setDeadlineAt(clock_->uptime() + *seconds);
  }

  void holdToRate() override {
    if (rated_) return;
    rated_ = true;
    setDeadlineAt(clock_->uptime() + limits_.uploadStallSeconds);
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

  // Closes the connection when its deadline has passed on the clock; otherwise makes sure the
  // timer comes back by then.
  void checkDeadline() {
    if (closed_ || std::isnan(deadline_.load())) return;
    if (clock_->uptime() >= deadline_.load()) {
      closeNow();
    } else {
      keepTimer();
    }
  }

 private:
  struct Write {
    std::string bytes;
    std::function<void(bool)> done;
  };

  // Waits until readable, then reads what is there into `into`, or the thread's scratch buffer.
  // `done` is called as Received is; the server's own steps pass their lambda as it is, so a
  // request's receive allocates nothing (Asio recycles its handler's memory).
  template <class Done>
  void receiveTo(char* into, std::size_t maxBytes, Done done) {
    socket_.async_wait(tcp::socket::wait_read, [self = shared_from_this(), into, maxBytes,
                                                done = std::move(done)](const asio::error_code& waited) mutable {
      if (waited) {
        done({}, false, true);
        return;
      }
      char* buffer = into ? into : scratch(maxBytes).data();
      // Everything that is there, up to maxBytes, in one step: fewer trips through the reactor.
      asio::error_code error;
      std::size_t count = 0;
      while (count < maxBytes) {
        const std::size_t asked = maxBytes - count;
        std::size_t got = self->socket_.read_some(asio::buffer(buffer + count, asked), error);
        count += got;
        // A short read emptied the socket: asking again would only be told so.
        if (error || got < asked) break;
      }
      const bool wouldBlock = error == asio::error::would_block || error == asio::error::try_again;
      if (wouldBlock && count == 0) {
        self->receiveTo(into, maxBytes, std::move(done));
        return;
      }
      if (wouldBlock) error = {};
      if (self->rated_ && count > 0) self->credit(count);
      const bool ended = error == asio::error::eof;
      done(std::string_view(buffer, count), ended, error && !ended);
    });
  }

  // Strand: the bytes go behind what is being written; a closed connection fails them at once.
  void queueWrite(std::string bytes, std::function<void(bool)> done) {
    if (closed_) {
      if (done) done(false);
      return;
    }
    writes_.push_back({std::move(bytes), std::move(done)});
    if (!writing_) writeNext();
  }

  void setDeadlineAt(double uptime) {
    deadline_ = uptime;
    keepTimer();
  }

  // Received bytes buy time at the minimum rate, never more than the stall time from now: a sender
  // slower than the rate runs out of time however it spaces its bytes.
  void credit(std::size_t bytes) {
    const double now = clock_->uptime();
    setDeadlineAt(std::min(deadline_.load() + static_cast<double>(bytes) / limits_.uploadBytesPerSecond,
                           now + limits_.uploadStallSeconds));
  }

  // A token holder or this computer is nobody's stranger: its slot goes back at once.
  void releaseSlot() {
    if (!holdsSlot_) return;
    holdsSlot_ = false;
    if (auto server = server_.lock()) server->releaseSlot(peer_, this);
  }

  void releaseBody() {
    if (reserved_ == 0) return;
    if (auto server = server_.lock()) server->bodies->release(reserved_);
    reserved_ = 0;
  }

  // The timer is set again only when the deadline moved before the time it is set for: a deadline
  // that moves later (each request, each received upload chunk) costs no timer operation, and
  // the timer, coming early, looks again (checkDeadline).
  void keepTimer() {
    const double deadline = deadline_.load();
    if (timerSet_ && deadline >= timerAt_) return;
    timerSet_ = true;
    timerAt_ = deadline;
    const double seconds = std::max(0.001, deadline - clock_->uptime());
    timer_.expires_after(std::chrono::duration_cast<std::chrono::steady_clock::duration>(
        std::chrono::duration<double>(std::min(seconds, 86'400.0))));
    timer_.async_wait([weak = weak_from_this()](const asio::error_code& error) {
      if (error) return;
      if (auto self = weak.lock()) {
        self->timerSet_ = false;
        self->checkDeadline();
      }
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
    releaseSlot();
    releaseBody();
    if (auto server = server_.lock()) server->forget(this, loop_);
  }

  // --- The framer.

  // Waits for the next request, starting from bytes already buffered.
  void readHead(std::string buffered) {
    framer_.startHead(std::move(buffered));
    if (!framer_.holdsBytes() && served_ >= 1) {
      idle_ = true;
      setDeadline(replyAt_ + limits_.idleSeconds - clock_->uptime());
    } else {
      // A fresh connection that sends nothing, or a head begun and not finished.
      setDeadline(limits_.requestSeconds);
    }
    receiveHead();
  }

  void receiveHead() {
    receiveTo(nullptr, kHeadRead, [self = shared_from_this()](std::string_view bytes, bool ended, bool failed) {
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
      // The first byte of a head starts the request's one deadline, for its head and body together.
      if (!framer_.holdsBytes()) setDeadline(limits_.requestSeconds);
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
    const double requestDeadline = deadline_.load();
    setDeadline(std::nullopt);
    std::string& rest = framer_.rest();
    const HTTPHead& head = framer_.head();
    const std::optional<int64_t> length = framer_.contentLength();
    const bool bodyExpected = length && *length > 0;
    if (holdsSlot_ && server->routes->holdsToken(head)) releaseSlot();
    if (auto refusal = server->routes->gate(head, local_)) {
      reply(*refusal, &head, bodyExpected ? std::nullopt : std::optional<std::string>(std::move(rest)));
      return;
    }
    // The streaming routes ("/events", PUT "/media/<sha256>") take the connection over here,
    // before any body is read.
    try {
      if (server->routes->takeOver(shared_from_this(), head, rest)) return;
    } catch (const std::exception& error) {
      Logger::control().error(std::string("a control request could not start: ") + error.what());
      reply(HTTPResponse::error(500, std::string("Tarvel Display couldn’t take this request: ") + error.what()), &head,
            std::nullopt);
      return;
    }
    const int64_t announced = length.value_or(0);
    if (ControlRoutes::isOpenPath(head.path) && announced > limits_.openRouteBodyBytes) {
      reply(HTTPResponse::error(413, "bodies on " + head.path + " are at most " + sizeText(limits_.openRouteBodyBytes)),
            &head, std::nullopt);
      return;
    }
    if (announced > limits_.bodyBytes) {
      reply(HTTPResponse::error(
                413, "bodies are at most " + sizeText(limits_.bodyBytes) + "; media goes to PUT /media/<sha256>"),
            &head, std::nullopt);
      return;
    }
    const std::size_t bodyLength = framer_.bodyLength();
    if (bodyLength > 0) {
      // Reserved before a byte is kept, so many bodies at once never outgrow the budget.
      if (!server->bodies->reserve(static_cast<int64_t>(bodyLength))) {
        reply(HTTPResponse::error(
                  503, "Tarvel Display is reading as many request bodies as it holds at once; send this again shortly."),
              &head, std::nullopt);
        return;
      }
      reserved_ = static_cast<int64_t>(bodyLength);
    }
    std::string buffered = std::move(rest);
    if (buffered.size() < bodyLength) {
      // The request's one deadline, lengthened once by the body it announced; no receive moves it.
      setDeadlineAt(requestDeadline + static_cast<double>(bodyLength) / limits_.bodyBytesPerSecond);
      // Received in place: the body is what is kept anyway, and a thread's scratch buffer stays small.
      const std::size_t have = buffered.size();
      buffered.resize(bodyLength);
      readBody(std::make_shared<std::pair<HTTPHead, std::string>>(framer_.takeHead(), std::move(buffered)), have);
      return;
    }
    answer(*server, framer_.takeHead(), std::move(buffered), bodyLength);
  }

  // The body's bytes from `have` on; the next request's bytes stay in the socket.
  void readBody(std::shared_ptr<std::pair<HTTPHead, std::string>> state, std::size_t have) {
    std::string& body = state->second;
    receiveTo(body.data() + have, body.size() - have,
                [self = shared_from_this(), state, have](std::string_view bytes, bool ended, bool failed) {
                  auto server = self->server_.lock();
                  if (!server || self->closed_) {
                    self->closeNow();
                    return;
                  }
                  const std::size_t now = have + bytes.size();
                  const std::size_t bodyLength = state->second.size();
                  if (now >= bodyLength) {
                    self->answer(*server, std::move(state->first), std::move(state->second), bodyLength);
                  } else if (ended || failed) {
                    self->closeNow();
                  } else {
                    self->readBody(state, now);
                  }
                });
  }

  void answer(ControlServer::Impl& server, HTTPHead head, std::string buffered, std::size_t bodyLength) {
    // The route may wait on the render queue or the disk: no deadline while it runs.
    setDeadline(std::nullopt);
    RequestFramer::Cut cut = RequestFramer::cutBody(std::move(buffered), bodyLength);
    HTTPRequest request{std::move(head), std::move(cut.body)};
    std::string& leftover = cut.leftover;
    if (ControlRoutes::worksOnDisk(request.head) && server.disk) {
      // Runs where waiting on the disk holds no connection's thread; the reply comes back here.
      auto held = std::make_shared<std::pair<HTTPRequest, std::string>>(std::move(request), std::move(leftover));
      asio::post(*server.disk, [self = shared_from_this(), held] {
        auto owner = self->server_.lock();
        if (!owner) return;
        try {
          auto response = std::make_shared<HTTPResponse>(owner->routes->route(held->first, *self));
          self->post([self, held, response] {
            self->releaseBody();
            self->reply(*response, &held->first.head, std::move(held->second));
          });
        } catch (...) {
          self->cancel();  // out of memory for the reply itself: the connection goes, the server stays
        }
      });
      return;
    }
    HTTPResponse response = server.routes->route(request, *this);
    // The body, and what parsing it cost, go back before the reply is sent.
    // The allocator would keep the pages of a large body and of its parsed JSON otherwise.
    const bool large = request.body.size() >= limits_.giveBackBytes;
    std::string().swap(request.body);
    releaseBody();
    if (large) malloc_trim(0);
    reply(response, &request.head, std::move(leftover));
  }

  std::weak_ptr<ControlServer::Impl> server_;
  tcp::socket socket_;
  const std::size_t loop_;  // the server's event loop the socket belongs to
  asio::steady_timer timer_;
  const bool local_;
  const std::shared_ptr<Clock> clock_;
  const ControlLimits limits_;
  const std::string peer_;

  // On the strand.
  RequestFramer framer_;
  bool holdsSlot_;        // still counted among the strangers' connections of peer_
  bool rated_ = false;    // the deadline moves with received bytes (holdToRate)
  int64_t reserved_ = 0;  // bytes of the body budget this request holds
  int64_t served_ = 0;
  double replyAt_ = 0;  // the clock's uptime when the last reply was handed over
  bool idle_ = false;
  std::atomic<double> deadline_{kNoDeadline};  // on the clock's uptime; written on the strand
  bool timerSet_ = false;  // the timer waits, for timerAt_ (on the clock's uptime)
  double timerAt_ = 0;
  std::deque<Write> writes_;
  bool writing_ = false;
  std::atomic<int> sendsPosted_{0};  // sends on their way to the strand (any thread)
  bool closed_ = false;
};

}  // namespace

void ControlServer::Impl::accept() {
  // The next connection goes to the loop with the fewest open.
  std::size_t loop = 0;
  {
    std::lock_guard hold(openLock);
    for (std::size_t i = 1; i < loops.size(); ++i)
      if (loopLoads[i] < loopLoads[loop]) loop = i;
  }
  acceptor->async_accept(loops[loop]->io,
                         [weak = weak_from_this(), loop](const asio::error_code& error, tcp::socket socket) {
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
                             Logger::control().error(std::string("couldn’t take a control connection: ") +
                                                     failed.what());
                           }
                           self->accept();
                         });
}

void ControlServer::Impl::accepted(tcp::socket socket, std::size_t loop) {
  asio::error_code error;
  tcp::endpoint peer = socket.remote_endpoint(error);
  if (error) return;  // gone already
  const std::string host = peer.address().to_string();
  const bool local = options.isThisComputer ? options.isThisComputer(host) : isLoopback(host);
  const ControlLimits& limits = options.limits;
  const std::string key = peerKey(peer.address());
  std::shared_ptr<Connection> connection, evicted;
  std::string refusal;
  {
    std::lock_guard hold(openLock);
    if (!local) {
      auto mine = slots.find(key);
      const std::size_t held = mine == slots.end() ? 0 : mine->second.size();
      if (held >= limits.connectionsPerAddress) {
        const double now = clock->uptime();
        if (now - lastAddressRefusalLog >= kRefusalLogEvery) {
          lastAddressRefusalLog = now;
          refusal = "the control API has " + std::to_string(held) + " connections open from " + key +
                    " without a token; closed a further one";
        }
        socket.close(error);
      } else if (strangers >= limits.strangerConnections) {
        // Full: the newcomer takes the place of the oldest connection of the peer holding most,
        // when that peer holds more than the newcomer's would; so every peer keeps its share.
        auto most = std::max_element(slots.begin(), slots.end(),
                                     [](const auto& a, const auto& b) { return a.second.size() < b.second.size(); });
        if (most != slots.end() && most->second.size() > held + 1) {
          evicted = most->second.front().second.lock();
          most->second.pop_front();
          if (most->second.empty()) slots.erase(most);
          --strangers;
        } else {
          const double now = clock->uptime();
          if (now - lastRefusalLog >= kRefusalLogEvery) {
            lastRefusalLog = now;
            refusal = "the control API has " + std::to_string(limits.strangerConnections) +
                      " connections open; closed a further one";
          }
          socket.close(error);
        }
      }
    }
    if (socket.is_open()) {
      connection = std::make_shared<Connection>(weak_from_this(), std::move(socket), loop, local, key, clock, limits);
      open[connection.get()] = connection;
      ++loopLoads[loop];
      if (!local) {
        slots[key].emplace_back(connection.get(), connection);
        ++strangers;
      }
    }
  }
  if (!refusal.empty()) Logger::control().notice(refusal);
  if (evicted) evicted->cancel();
  if (connection) connection->start();
}

void ControlServer::Impl::releaseSlot(const std::string& key, const Connection* connection) {
  std::lock_guard hold(openLock);
  auto found = slots.find(key);
  if (found == slots.end()) return;
  auto& held = found->second;
  auto at = std::find_if(held.begin(), held.end(), [&](const auto& slot) { return slot.first == connection; });
  if (at == held.end()) return;
  held.erase(at);
  --strangers;
  if (held.empty()) slots.erase(found);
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
  ControlRoutes::Setup setup{
      impl.engine, impl.pairing, impl.clock, options.hostName, options.checkForUpdates, options.mainQueue};
  setup.limits = options.limits;
  impl.routes = std::make_unique<ControlRoutes>(std::move(setup));
  impl.bodies = std::make_unique<BodyBudget>(std::max(options.limits.bodyBytes, options.limits.bufferedBodiesBytes));
  impl.options = std::move(options);
}

ControlServer::~ControlServer() {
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
      Logger::control().error("the control API runs on " + std::to_string(running) + " of " +
                              std::to_string(count) + " threads: " + error.what());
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
