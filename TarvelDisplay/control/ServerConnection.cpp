#include <algorithm>
#include <array>
#include <asio.hpp>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <limits>
#include <utility>

#include "control/ChangeGate.hpp"
#include "control/ControlRoutes.hpp"
#include "control/ControlServerImpl.hpp"
#include "control/HTTPMessage.hpp"
#include "control/OutgoingBytes.hpp"
#include "control/RequestFramer.hpp"
#include "runtime/Allocator.hpp"
#include "runtime/Clock.hpp"
#include "runtime/Log.hpp"

namespace tarvel {

using asio::ip::tcp;

namespace {

constexpr std::size_t kHeadRead = 65'536;
constexpr double kNoDeadline = std::numeric_limits<double>::quiet_NaN();
constexpr double kNoCap = std::numeric_limits<double>::infinity();

// A size limit for a reply: "16 MB" for 16,777,216 bytes, "8 KB" for 8,192, else in bytes.
std::string sizeText(int64_t bytes) {
  if (bytes > 0 && bytes % 1'048'576 == 0) return std::to_string(bytes / 1'048'576) + " MB";
  if (bytes > 0 && bytes % 1'024 == 0) return std::to_string(bytes / 1'024) + " KB";
  return std::to_string(bytes) + (bytes == 1 ? " byte" : " bytes");
}

// A read refused for the reply bytes held (ReplyBytes): its computer's, or all paired computers'.
HTTPResponse roomRefusal(ReplyBytes::Room room) {
  return HTTPResponse::error(
      503, room == ReplyBytes::Room::computerFull
               ? "Tarvel Display is still sending your computer as many reply bytes as it holds for one; ask again "
                 "once they are in."
               : "Tarvel Display is still sending paired computers as many reply bytes as it holds at once; ask again "
                 "shortly.");
}

// A scratch buffer per pool thread for receives: an idle connection holds no read buffer.
std::vector<char>& scratch(std::size_t size) {
  thread_local std::vector<char> buffer;
  if (buffer.size() < size) buffer.resize(size);
  return buffer;
}

// One accepted connection and its framer. Everything below runs on the socket's strand unless
// said otherwise.
class Connection final : public ServerConnection, public std::enable_shared_from_this<Connection> {
 public:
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

  void start() override {
    // Readiness can be reported when there is nothing to read after all; a blocking read would
    // then hold the strand (and its timeouts) until the peer sends again.
    asio::error_code ignored;
    socket_.non_blocking(true, ignored);
    // Another computer that doesn't read its replies holds no more than this in the kernel.
    if (!local_)
      socket_.set_option(asio::socket_base::send_buffer_size(static_cast<int>(limits_.peerSendBufferBytes)), ignored);
    post([self = shared_from_this()] {
      self->readHead({});
      if (self->atTheDoor_) self->lastLook();
    });
  }

  void putOnTrial() override {
    trial_ = true;
    holdsSlot_ = false;
  }

  void judgeAtTheDoor(bool refused) override {
    putOnTrial();
    atTheDoor_ = true;
    refused_ = refused;
  }

  void giveWay() override {
    post([self = shared_from_this()] { self->lastLook(); });
  }

  bool local() const override { return local_; }
  const std::string& peer() const override { return peer_; }

  void receive(std::size_t maxBytes, Received done) override { receiveTo(nullptr, maxBytes, std::move(done)); }
  void receiveInto(char* into, std::size_t maxBytes, Received done) override {
    receiveTo(into, maxBytes, std::move(done));
  }

  void send(std::string bytes, std::function<void(bool)> done) override {
    sendShared(std::move(bytes), nullptr, std::move(done));
  }

  void sendShared(std::string head, std::shared_ptr<const std::string> tail, std::function<void(bool)> done) override {
    OutgoingQueue::Message message{OutgoingBytes{std::move(head), std::move(tail)}, std::move(done)};
    if (!queueWrite(message) && message.done) post([done = std::move(message.done)] { done(false); });
  }

  void closeIfClient(const std::string& client) override {
    post([self = shared_from_this(), client] {
      if (self->admitted_.client == client) self->closeNow();
    });
  }

  void reply(const HTTPResponse& response, const HTTPHead* head, std::optional<std::string> leftover) override {
    // Still without a deadline, as the route ran: a change's answer may wait here for its files.
    if (response.beforeSending) response.beforeSending();
    const bool headOnly = head && head->method == "HEAD";
    const bool keepAlive = leftover && head && head->keepAlive();
    auto server = server_.lock();
    // A shared body is written from where it is held, behind the head.
    std::shared_ptr<const std::string> tail = headOnly ? nullptr : response.sharedBody;
    std::string bytes = tail ? response.head(false, keepAlive) : response.data(headOnly, keepAlive);
    // A paired computer's reply counts toward what it and all of them hold until it is out. Those
    // bounds are for memory: only a read's large reply waits for replies to go out, never a change.
    std::shared_ptr<ReplyBytes> counted;
    if (!local_ && admitted_.computer && server) {
      counted = server->replies;
      const bool change = !head || ChangeGate::isChange(head->method);
      const ReplyBytes::Room room = counted->hold(*admitted_.computer, bytes.size(), tail, !change);
      if (room != ReplyBytes::Room::fits) {
        tail = nullptr;
        bytes = roomRefusal(room).data(headOnly, keepAlive);
        counted->hold(*admitted_.computer, bytes.size(), nullptr, false);
      }
    }
    // Idling is counted from the reply, not from when its last byte left; so is the time a
    // stranger's connection waits on its peer.
    replyAt_ = clock_->uptime();
    if (holdsSlot_ && server) server->slotWaiting(this, replyAt_);
    // A peer that stops taking its reply, or takes it slower than the minimum rate, loses the
    // connection; one still taking bytes keeps it however long the reply.
    setDeadline(limits_.replyStallSeconds);
    sendRated_ = true;
    auto sent = [self = shared_from_this(), keepAlive, leftover = std::move(leftover), counted,
                 computer = counted ? *admitted_.computer : std::string(), own = bytes.size(),
                 tail](bool written) mutable {
      if (counted) counted->release(computer, own, tail);
      if (keepAlive && written && !self->closed_ && !self->server_.expired()) {
        ++self->served_;
        self->readHead(std::move(*leftover));
      } else {
        self->closeNow();
      }
    };
    // Already on the strand with nothing queued: the reply goes out right here, and the next
    // request is awaited without a trip through the pool for the send and another for its
    // completion. What the socket does not take at once goes first in the queue. Anything sent
    // before this reply, from whatever thread, is queued already and keeps it waiting.
    if (!tail && !closed_ && writes_.holdEmpty()) {
      asio::error_code error;
      const std::size_t written = socket_.write_some(asio::buffer(bytes), error);
      if (error && error != asio::error::would_block && error != asio::error::try_again) {
        sent(false);
        return;
      }
      if (written > 0) creditSent(written);
      if (written == bytes.size()) {
        writeNext();  // what was queued meanwhile, or the queue is let go
        sent(true);
        return;
      }
      writes_.putFirst({OutgoingBytes{std::move(bytes), nullptr, written}, std::move(sent)});
      writeNext();
      return;
    }
    OutgoingQueue::Message message{OutgoingBytes{std::move(bytes), std::move(tail)}, std::move(sent)};
    if (!queueWrite(message)) message.done(false);
  }

  void setDeadline(std::optional<double> seconds) override {
    rated_ = false;
    sendRated_ = false;
    rateCap_ = kNoCap;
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

  double deadline() const override { return deadline_.load(); }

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

  void checkDeadline() override {
    if (closed_ || std::isnan(deadline_.load())) return;
    if (clock_->uptime() >= deadline_.load()) {
      closeNow();
    } else {
      keepTimer();
    }
  }

 private:
  // Waits until readable, then reads what is there into `into`, or the thread's scratch buffer.
  // `done` is called as Received is; the server's own steps pass their lambda as it is, so a
  // request's receive allocates nothing (Asio recycles its handler's memory).
  template <class Done>
  void receiveTo(char* into, std::size_t maxBytes, Done done) {
    socket_.async_wait(tcp::socket::wait_read, [self = shared_from_this(), into, maxBytes, turn = receiveTurn_,
                                                done = std::move(done)](const asio::error_code& waited) mutable {
      // A last look took this receive's bytes already (lastLook): it reads nothing more.
      if (turn != self->receiveTurn_) return;
      if (waited) {
        done({}, false, true);
        return;
      }
      char* buffer = into ? into : scratch(maxBytes).data();
      asio::error_code error;
      const std::size_t count = self->readWhatIsThere(buffer, maxBytes, error);
      const bool wouldBlock = error == asio::error::would_block || error == asio::error::try_again;
      if (wouldBlock && count == 0) {
        self->receiveTo(into, maxBytes, std::move(done));
        return;
      }
      if (wouldBlock) error = {};
      if (self->rated_ && count > 0)
        self->credit(count, self->limits_.uploadBytesPerSecond, self->limits_.uploadStallSeconds);
      const bool ended = error == asio::error::eof;
      done(std::string_view(buffer, count), ended, error && !ended);
    });
  }

  // Everything that is there, up to maxBytes, in one step: fewer trips through the reactor. A socket
  // left with nothing to read ends it with would_block.
  std::size_t readWhatIsThere(char* buffer, std::size_t maxBytes, asio::error_code& error) {
    std::size_t count = 0;
    while (count < maxBytes) {
      const std::size_t asked = maxBytes - count;
      std::size_t got = socket_.read_some(asio::buffer(buffer + count, asked), error);
      count += got;
      // A short read emptied the socket: asking again would only be told so.
      if (error || got < asked) break;
    }
    return count;
  }

  // Any thread: the message takes its place in the queue now, behind everything handed over before
  // it on any thread, and a writer is started on the strand when none holds the queue. False when
  // the connection closed: the message is left to the caller, to fail it.
  bool queueWrite(OutgoingQueue::Message& message) {
    switch (writes_.add(message)) {
      case OutgoingQueue::Added::queued:
        return true;
      case OutgoingQueue::Added::writerNeeded:
        post([self = shared_from_this()] { self->writeNext(); });
        return true;
      case OutgoingQueue::Added::closed:
        return false;
    }
    return false;
  }

  void setDeadlineAt(double uptime) {
    deadline_ = uptime;
    keepTimer();
  }

  // Bytes received, or taken by the peer, buy time at the minimum rate, never more than the stall
  // time from now: a peer slower than the rate runs out of time however it spaces its bytes.
  void credit(std::size_t bytes, double bytesPerSecond, double stallSeconds) {
    const double now = clock_->uptime();
    setDeadlineAt(
        std::min({deadline_.load() + static_cast<double>(bytes) / bytesPerSecond, now + stallSeconds, rateCap_}));
  }
  void creditSent(std::size_t bytes) {
    if (sendRated_) credit(bytes, limits_.replyBytesPerSecond, limits_.replyStallSeconds);
  }

  // A token holder or this computer is nobody's stranger: its slot goes back at once.
  void releaseSlot() {
    if (!holdsSlot_) return;
    holdsSlot_ = false;
    if (auto server = server_.lock()) server->releaseSlot(this);
  }

  void endTrial() {
    if (!trial_) return;
    trial_ = false;
    if (auto server = server_.lock()) server->endTrial(this);
  }

  void releaseBody() {
    if (reserved_ == 0) return;
    if (auto server = server_.lock()) server->bodies->release(budgetHolder_, reserved_);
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

  // Strand, holding the queue: one write of what the socket takes at a time, so a reply's deadline
  // moves with each; nothing left lets the queue go.
  void writeNext() {
    const OutgoingBytes* front = writes_.front();
    if (!front) return;
    writing_ = true;
    // What is left of the head and the shared tail, as one sequence from where the socket stopped.
    const std::array<std::string_view, 2> unsent = front->unsent();
    const std::array<asio::const_buffer, 2> buffers = {asio::buffer(unsent[0]), asio::buffer(unsent[1])};
    socket_.async_write_some(buffers, [self = shared_from_this()](const asio::error_code& error, std::size_t written) {
      self->writing_ = false;
      if (!error && written > 0) self->creditSent(written);
      std::optional<OutgoingQueue::Message> finished = self->writes_.wrote(written, error || self->closed_);
      if (!finished) {
        self->writeNext();
        return;
      }
      const bool whole = finished->bytes.done();
      if (finished->done) finished->done(!error && whole);
      if (error || !whole) {
        self->closeNow();
      } else if (!self->closed_) {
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
    for (OutgoingQueue::Message& write : writes_.close(writing_))
      if (write.done) write.done(false);
    releaseSlot();
    releaseBody();
    endTrial();
    // A connection that sent nothing cost nothing (the kernel held it): no strike. Nor does one of
    // a refused address, which was read once and cost no more.
    if (auto server = server_.lock())
      server->forget(this, loop_, !local_ && heard_ && !spoke_ && !refused_, !local_ && tokenShown_);
  }

  // Its place went to a newcomer (giveWay), or it found none (judgeAtTheDoor). Closing it at once
  // would drop a head that is whole in the kernel's buffer but not read yet (the loop had
  // newcomers to take first), so the socket is read here, once: a flood of newcomers then pushes
  // out only what never finished a head. A newcomer at the door whose head came in pieces may
  // wait for the rest a moment (headReceived), so its read is not the last when the stream goes on.
  void lastLook() {
    // Closed, or it showed a token since and holds no stranger's place any more.
    if (closed_ || (!holdsSlot_ && !trial_)) return;
    holdsSlot_ = false;  // its slot is the newcomer's already
    if (!readingHead_) {
      // Its head was read; the request it is sending gets no more time.
      closeNow();
      return;
    }
    trial_ = true;
    ++receiveTurn_;
    char* buffer = scratch(kHeadRead).data();
    asio::error_code error;
    const std::size_t count = readWhatIsThere(buffer, kHeadRead, error);
    const bool wouldBlock = error == asio::error::would_block || error == asio::error::try_again;
    mayWait_ = atTheDoor_ && (!error || wouldBlock);
    // Otherwise nothing more is waited for: short of a head, the stream ends here.
    headReceived(std::string_view(buffer, count), !mayWait_, false);
  }

  // --- The framer.

  // Waits for the next request, starting from bytes already buffered.
  void readHead(std::string buffered) {
    readingHead_ = true;
    framer_.startHead(std::move(buffered));
    if (!framer_.holdsBytes() && served_ >= 1) {
      setDeadline(replyAt_ + limits_.idleSeconds - clock_->uptime());
    } else {
      // A fresh connection that sends nothing, or a head begun and not finished.
      setDeadline(trial_ ? limits_.trialSeconds : limits_.requestSeconds);
    }
    if (framer_.holdsBytes()) {
      // A pipelined request may be whole already: it is looked at before the socket is waited on.
      // Posted, so a long run of them never deepens the stack.
      post([self = shared_from_this(), turn = receiveTurn_] {
        if (turn == self->receiveTurn_) self->headReceived({}, false, false);
      });
      return;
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
    const bool mayWait = std::exchange(mayWait_, false);
    if (!server || closed_) {
      closeNow();
      return;
    }
    heard_ = heard_ || !bytes.empty();
    // The first byte of a head starts the request's one deadline, for its head and body together
    // (a newcomer on trial keeps the trial's).
    if (!bytes.empty() && !framer_.holdsBytes() && !trial_) setDeadline(limits_.requestSeconds);
    const RequestFramer::HeadStep step = framer_.addHead(bytes);
    readingHead_ = step == RequestFramer::HeadStep::more;
    spoke_ = spoke_ || !readingHead_;
    switch (step) {
      case RequestFramer::HeadStep::more:
        if (ended || failed) {
          closeNow();
        } else if (!mayWait) {
          receiveHead();
        } else if (framer_.holdsRequestLine() && server->graceAtTheDoor(this, refused_)) {
          // A request line whose headers come apart: a moment for them, in a grace place.
          setDeadline(limits_.doorGraceSeconds);
          receiveHead();
        } else {
          closeNow();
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
    double requestDeadline = deadline_.load();
    setDeadline(std::nullopt);
    if (!passGate(*server, requestDeadline) || tookOver(*server) || !reserveBody(*server)) return;
    readRequest(*server, requestDeadline);
  }

  // The gate's word on the head just read; false when the request ends here (refused, or a
  // newcomer on trial without a token). A trial's newcomer that goes on has the request's whole
  // time from now.
  bool passGate(ControlServer::Impl& server, double& requestDeadline) {
    const HTTPHead& head = framer_.head();
    const std::optional<int64_t> length = framer_.contentLength();
    // The token is checked once here; the slot and the route go by this answer.
    admitted_ = server.routes->admit(head, local_);
    if (admitted_.client) admitted_.computer = server.computers->of(*admitted_.client, peer_);
    if (holdsSlot_ && admitted_.token) releaseSlot();
    // A sibling's address is never refused for stray connections of its own.
    if (admitted_.token && !local_ && served_ == 0) server.tokenFrom(peer_);
    tokenShown_ = tokenShown_ || admitted_.token;
    if (trial_) {
      endTrial();
      if (!admitted_.token && refused_) {
        // It asked: it is told it is refused and for how long, as a server that limits
        // connections does, and nothing more of it is read.
        HTTPResponse refusal = HTTPResponse::error(
            503,
            "Tarvel Display refuses connections from your address for a while: its connections kept ending "
            "before they sent a request.");
        refusal.retryAfterSeconds =
            static_cast<int64_t>(std::ceil(std::max(1.0, server.refusalLeft(peer_).value_or(1))));
        reply(refusal, &head, std::nullopt);
        return false;
      }
      if (!admitted_.token) {
        server.refusedOnTrial();
        closeNow();
        return false;
      }
      requestDeadline = clock_->uptime() + limits_.requestSeconds;
    }
    if (admitted_.refusal) {
      const bool bodyExpected = length && *length > 0;
      reply(*admitted_.refusal, &head,
            bodyExpected ? std::nullopt : std::optional<std::string>(std::move(framer_.rest())));
      return false;
    }
    return true;
  }

  // The streaming routes ("/events", PUT "/media/<sha256>") take the connection over here, before
  // any body is read; true when the request was one of them (or could not start).
  bool tookOver(ControlServer::Impl& server) {
    const HTTPHead& head = framer_.head();
    try {
      return server.routes->takeOver(shared_from_this(), head, framer_.rest(), admitted_);
    } catch (const std::exception& error) {
      Logger::control().error(std::string("a control request could not start: ") + error.what());
      reply(HTTPResponse::error(500, std::string("Tarvel Display couldn’t take this request: ") + error.what()), &head,
            std::nullopt);
      return true;
    }
  }

  // The announced body's size against the limits and the budget; false when it is refused.
  bool reserveBody(ControlServer::Impl& server) {
    const HTTPHead& head = framer_.head();
    const int64_t announced = framer_.contentLength().value_or(0);
    if (ControlRoutes::isOpenPath(head.path) && announced > limits_.openRouteBodyBytes) {
      reply(HTTPResponse::error(413, "bodies on " + head.path + " are at most " + sizeText(limits_.openRouteBodyBytes)),
            &head, std::nullopt);
      return false;
    }
    if (announced > limits_.bodyBytes) {
      reply(HTTPResponse::error(
                413, "bodies are at most " + sizeText(limits_.bodyBytes) + "; media goes to PUT /media/<sha256>"),
            &head, std::nullopt);
      return false;
    }
    const std::size_t bodyLength = framer_.bodyLength();
    // This computer's bodies are always read.
    if (bodyLength == 0 || local_) return true;
    // A paired computer's share is its computer's (PairedComputers); a stranger's is its address's.
    // The two kinds of key never meet: no address starts with a space.
    std::string holder = admitted_.computer ? " paired " + *admitted_.computer : peer_;
    switch (server.bodies->reserve(holder, static_cast<int64_t>(bodyLength))) {
      case BodyBudget::Reserve::reserved:
        reserved_ = static_cast<int64_t>(bodyLength);
        budgetHolder_ = std::move(holder);
        return true;
      case BodyBudget::Reserve::peerFull:
        reply(HTTPResponse::error(503, admitted_.computer
                                           ? "Tarvel Display is reading as many request bodies from your computer as "
                                             "it takes from one; send this again once they are in."
                                           : "Tarvel Display is reading as many request bodies from your address as "
                                             "it takes from one; send this again once they are in."),
              &head, std::nullopt);
        return false;
      case BodyBudget::Reserve::allFull:
        reply(
            HTTPResponse::error(
                503, "Tarvel Display is reading as many request bodies as it holds at once; send this again shortly."),
            &head, std::nullopt);
        return false;
    }
    return false;
  }

  // The body, from the bytes the head's receive brought on, then the answer.
  void readRequest(ControlServer::Impl& server, double requestDeadline) {
    const std::size_t bodyLength = framer_.bodyLength();
    std::string buffered = std::move(framer_.rest());
    if (buffered.size() < bodyLength) {
      // The request's one deadline, lengthened once by the body it announced, which no receive
      // moves past; within it the body keeps the uploads' minimum rate, so a stalled one gives
      // its budget back.
      rated_ = true;
      rateCap_ = requestDeadline + static_cast<double>(bodyLength) / limits_.bodyBytesPerSecond;
      setDeadlineAt(std::min(clock_->uptime() + limits_.uploadStallSeconds, rateCap_));
      // Received in place: the body is what is kept anyway, and a thread's scratch buffer stays small.
      const std::size_t have = buffered.size();
      buffered.resize(bodyLength);
      readBody(std::make_shared<std::pair<HTTPHead, std::string>>(framer_.takeHead(), std::move(buffered)), have);
      return;
    }
    answer(server, framer_.takeHead(), std::move(buffered), bodyLength);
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
    // The route may wait on the render queue or the disk: no deadline while it runs, and a
    // stranger's connection being answered never gives its place away.
    setDeadline(std::nullopt);
    if (holdsSlot_) server.slotWaiting(this, std::nullopt);
    RequestFramer::Cut cut = RequestFramer::cutBody(std::move(buffered), bodyLength);
    HTTPRequest request{std::move(head), std::move(cut.body)};
    std::string& leftover = cut.leftover;
    if (ControlRoutes::worksOnDisk(request.head) && server.disk) {
      // Runs where waiting on the disk holds no connection's thread; the reply comes back here.
      auto held = std::make_shared<std::pair<HTTPRequest, std::string>>(std::move(request), std::move(leftover));
      asio::post(*server.disk, [self = shared_from_this(), held, admitted = admitted_] {
        auto owner = self->server_.lock();
        if (!owner) return;
        try {
          auto response = std::make_shared<HTTPResponse>(owner->routes->route(held->first, *self, admitted));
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
    HTTPResponse response = server.routes->route(request, *this, admitted_);
    // The body, and what parsing it cost, go back before the reply is sent.
    // The allocator would keep the pages of a large body and of its parsed JSON otherwise.
    const bool large = request.body.size() >= limits_.giveBackBytes;
    std::string().swap(request.body);
    releaseBody();
    if (large) giveFreedMemoryBack();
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
  bool holdsSlot_;                     // still counted among the strangers' connections of peer_
  bool trial_ = false;                 // let in on trial (putOnTrial) and its first head not yet read
  bool atTheDoor_ = false;             // judged on what it sent when started (judgeAtTheDoor)
  bool refused_ = false;               // and its address was refused at the door then
  bool mayWait_ = false;               // the door's look may give a head begun a grace place
  bool heard_ = false;                 // a byte came
  bool spoke_ = false;                 // a whole head came (or one too long, or not HTTP)
  bool tokenShown_ = false;            // a head showed a paired client's token
  bool readingHead_ = false;           // between readHead() and the end of that head
  uint64_t receiveTurn_ = 0;           // a receive of an earlier turn was answered by a last look
  bool rated_ = false;                 // the deadline moves with received bytes (holdToRate, a body)
  bool sendRated_ = false;             // the deadline moves with the reply's bytes the peer takes
  double rateCap_ = kNoCap;            // a rated deadline never moves past this (a body's request deadline)
  int64_t reserved_ = 0;               // bytes of the body budget this request holds
  std::string budgetHolder_;           // whose share of the budget they count in (BodyBudget)
  ControlRoutes::Admission admitted_;  // the gate's answer for the request being read or answered
  int64_t served_ = 0;
  double replyAt_ = 0;                         // the clock's uptime when the last reply was handed over
  std::atomic<double> deadline_{kNoDeadline};  // on the clock's uptime; written on the strand
  bool timerSet_ = false;                      // the timer waits, for timerAt_ (on the clock's uptime)
  double timerAt_ = 0;
  bool writing_ = false;  // a write of the queue's front is in flight
  bool closed_ = false;

  // Any thread adds; the strand writes (OutgoingQueue's rules).
  OutgoingQueue writes_;
};

}  // namespace

std::shared_ptr<ServerConnection> ServerConnection::make(std::weak_ptr<ControlServer::Impl> server, tcp::socket socket,
                                                         std::size_t loop, bool local, std::string peer,
                                                         std::shared_ptr<Clock> clock, const ControlLimits& limits) {
  return std::make_shared<Connection>(std::move(server), std::move(socket), loop, local, std::move(peer),
                                      std::move(clock), limits);
}

}  // namespace tarvel
