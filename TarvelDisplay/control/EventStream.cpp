#include "control/EventStream.hpp"

#include <openssl/evp.h>
#include <openssl/sha.h>

#include <algorithm>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <tuple>
#include <unordered_map>
#include <utility>
#include <vector>

#include "control/ControlConnection.hpp"
#include "control/HTTPMessage.hpp"
#include "engine/DisplayEngine.hpp"
#include "model/Json.hpp"
#include "runtime/Allocator.hpp"
#include "runtime/Log.hpp"

namespace tarvel {

namespace {

constexpr std::size_t kEventRead = 65'536;

std::string lower(std::string_view s) {
  std::string out(s);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

}  // namespace

bool isWebSocketUpgrade(const HTTPHead& head) {
  const std::string* upgrade = head.header("upgrade");
  const std::string* key = head.header("sec-websocket-key");
  return upgrade && lower(*upgrade) == "websocket" && key && !key->empty();
}

std::string webSocketAccept(std::string_view key) {
  std::string input = std::string(key) + "258EAFA5-E914-47DA-95CA-C5AB0DC85B11";
  unsigned char digest[SHA_DIGEST_LENGTH];
  SHA1(reinterpret_cast<const unsigned char*>(input.data()), input.size(), digest);
  unsigned char encoded[32];
  const int length = EVP_EncodeBlock(encoded, digest, SHA_DIGEST_LENGTH);
  return "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\nSec-WebSocket-Accept: " +
         std::string(reinterpret_cast<const char*>(encoded), static_cast<std::size_t>(length)) + "\r\n\r\n";
}

namespace {

// A server frame's first bytes for a payload of n bytes: the payload follows them unchanged.
std::string webSocketFrameHead(uint64_t n, WebSocketOpcode opcode) {
  std::string out;
  out += static_cast<char>(0x80 | static_cast<uint8_t>(opcode));
  if (n <= 125) {
    out += static_cast<char>(n);
  } else if (n <= 65'535) {
    out += static_cast<char>(126);
    out += static_cast<char>(n >> 8);
    out += static_cast<char>(n & 0xff);
  } else {
    out += static_cast<char>(127);
    for (int shift = 56; shift >= 0; shift -= 8) out += static_cast<char>((n >> shift) & 0xff);
  }
  return out;
}

}  // namespace

std::string webSocketFrame(std::string_view payload, WebSocketOpcode opcode) {
  std::string out = webSocketFrameHead(payload.size(), opcode);
  out.append(payload);
  return out;
}

std::string webSocketCloseFrame(uint16_t code) {
  const char payload[2] = {static_cast<char>(code >> 8), static_cast<char>(code & 0xff)};
  return webSocketFrame(std::string_view(payload, 2), WebSocketOpcode::close);
}

std::optional<WebSocketFrame> parseWebSocketFrame(std::string_view bytes, std::size_t largest, bool* tooLong) {
  if (tooLong) *tooLong = false;
  if (bytes.size() < 2) return std::nullopt;
  const auto* b = reinterpret_cast<const uint8_t*>(bytes.data());
  WebSocketFrame frame;
  frame.opcode = b[0] & 0x0f;
  const bool masked = b[1] & 0x80;
  uint64_t length = b[1] & 0x7f;
  std::size_t header = 2;
  if (length == 127) {
    if (bytes.size() < 10) return std::nullopt;
    length = 0;
    for (int i = 2; i < 10; ++i) length = (length << 8) | b[i];
    header = 10;
  } else if (length == 126) {
    if (bytes.size() < 4) return std::nullopt;
    length = (uint64_t(b[2]) << 8) | b[3];
    header = 4;
  }
  const std::size_t keyAt = header;
  if (masked) header += 4;
  // Told by its length alone, before any payload: a frame larger than the caller keeps (a negative
  // 64-bit length included) is never read. Never header + length: it could overflow.
  if (length >> 63 || largest < header || length > largest - header) {
    if (tooLong) *tooLong = true;
    return std::nullopt;
  }
  if (bytes.size() < header) return std::nullopt;
  if (length > bytes.size() - header) return std::nullopt;
  frame.payload.assign(bytes.substr(header, static_cast<std::size_t>(length)));
  if (masked)
    for (std::size_t i = 0; i < frame.payload.size(); ++i) frame.payload[i] ^= static_cast<char>(b[keyAt + i % 4]);
  frame.length = header + static_cast<std::size_t>(length);
  return frame;
}

namespace {

// One event's bytes, held once for every listener that has it in flight.
struct HeldEvent : std::enable_shared_from_this<HeldEvent> {
  std::shared_ptr<const std::string> bytes;  // the publisher's, never copied
  std::size_t holders = 0;                   // open listeners that have it in flight; under Listeners::lock
};

class EventSocket;

}  // namespace

struct EventStream::Listeners {
  struct Entry {
    std::optional<std::string> computer;  // none: this computer
    std::weak_ptr<EventSocket> socket;
    struct Frame {
      std::shared_ptr<HeldEvent> event;
      uint64_t publication = 0;  // when it was handed to the listener: lower is older
    };
    std::deque<Frame> inFlight;  // in the order sent, so the order they complete
    std::size_t bytes = 0;       // of inFlight
  };

  // What a listener's send comes to.
  struct Held {
    std::shared_ptr<HeldEvent> event;                          // none: not sent
    bool behind = false;                                       // the listener fell behind and is to be closed
    std::size_t bytes = 0;                                     // the listener's bytes in flight with the event
    std::vector<std::shared_ptr<EventSocket>> furthestBehind;  // closed to make room
  };

  explicit Listeners(const ControlLimits& limits) : limits(limits) {}

  // A place for a new listener, by who opens it; false when its share or every place is taken.
  bool admit(const EventSocket* key, const std::shared_ptr<EventSocket>& socket,
             const std::optional<std::string>& computer) {
    std::lock_guard hold(lock);
    if (computer) {
      std::size_t& mine = byComputer[*computer];
      if (siblings >= limits.eventListeners || mine >= limits.eventListenersPerComputer) {
        if (mine == 0) byComputer.erase(*computer);
        return false;
      }
      ++mine;
      ++siblings;
    } else {
      if (here >= limits.eventListenersHere) return false;
      ++here;
    }
    entries[key] = Entry{computer, socket, {}, 0};
    return true;
  }

  Held hold(const EventSocket* key, const std::shared_ptr<const std::string>& bytes) {
    Held out;
    std::lock_guard hold(lock);
    auto found = entries.find(key);
    if (found == entries.end()) return out;  // closed
    Entry& entry = found->second;
    const std::size_t size = bytes->size();
    // Its largest frame doesn't count: a listener reading a large event (the facts) is not behind
    // for the small ones that come meanwhile, nor for a second large one behind it.
    std::size_t largest = 0;
    for (const Entry::Frame& frame : entry.inFlight) largest = std::max(largest, frame.event->bytes->size());
    if (entry.inFlight.size() >= static_cast<std::size_t>(limits.eventFramesInFlight) ||
        entry.bytes - largest > limits.eventBytesInFlight) {
      out.behind = true;
      removeLocked(found);
      return out;
    }
    // The same bytes are held once: the listeners of one publication (the same text, told by its
    // pointer), and a new listener's first events that others still have in flight (the facts,
    // mostly, whose text the hub keeps while they do; others are compared byte for byte).
    std::shared_ptr<HeldEvent> event;
    for (auto [at, end] = heldBySize.equal_range(size); at != end && !event; ++at)
      if (at->second->bytes == bytes) event = at->second->shared_from_this();
    for (auto [at, end] = heldBySize.equal_range(size); at != end && !event; ++at)
      if (*at->second->bytes == *bytes) event = at->second->shared_from_this();
    if (!event) {
      event = std::make_shared<HeldEvent>();
      event->bytes = bytes;
    }
    if (event != lastHanded.lock()) ++publication;
    lastHanded = event;
    // What else is held, beside this event, must leave room for it; an event held alone is taken
    // whatever its size. Room is made by closing the listeners furthest behind.
    auto others = [&] { return held - (event->holders > 0 ? size : 0); };
    while (others() > 0 && others() + size > limits.eventBytesInFlightTotal) {
      auto victim = furthestBehindLocked(*event);
      if (victim == found) {
        out.behind = true;
        removeLocked(found);
        return out;
      }
      if (auto socket = victim->second.socket.lock()) out.furthestBehind.push_back(std::move(socket));
      removeLocked(victim);
    }
    if (event->holders++ == 0) {
      held += size;
      heldBySize.emplace(size, event.get());
    }
    entry.inFlight.push_back({event, publication});
    entry.bytes += size;
    out.bytes = entry.bytes;
    out.event = std::move(event);
    return out;
  }

  // The listener's oldest frame went out.
  void sent(const EventSocket* key) {
    std::lock_guard hold(lock);
    auto found = entries.find(key);
    if (found == entries.end() || found->second.inFlight.empty()) return;
    Entry& entry = found->second;
    entry.bytes -= entry.inFlight.front().event->bytes->size();
    releaseLocked(*entry.inFlight.front().event);
    entry.inFlight.pop_front();
  }

  // The listener's place and what it holds go; nothing when they went already.
  void remove(const EventSocket* key) {
    std::lock_guard hold(lock);
    if (auto found = entries.find(key); found != entries.end()) removeLocked(found);
  }

  std::size_t count() {
    std::lock_guard hold(lock);
    return here + siblings;
  }

 private:
  using Found = std::map<const EventSocket*, Entry>::iterator;

  // Of the listeners that hold anything but `sending`, the one whose oldest frame in flight was
  // handed to it first; of those, the one with the most bytes in flight, and another computer's
  // before this computer's. One exists while anything but `sending` is held.
  Found furthestBehindLocked(const HeldEvent& sending) {
    Found worst = entries.end();
    auto key = [](const Entry& entry) {
      return std::tuple(entry.inFlight.front().publication, ~entry.bytes, !entry.computer.has_value());
    };
    for (auto it = entries.begin(); it != entries.end(); ++it) {
      const auto& frames = it->second.inFlight;
      const bool holdsOther =
          std::any_of(frames.begin(), frames.end(), [&](const Entry::Frame& f) { return f.event.get() != &sending; });
      if (holdsOther && (worst == entries.end() || key(it->second) < key(worst->second))) worst = it;
    }
    return worst;
  }

  void releaseLocked(HeldEvent& event) {
    if (--event.holders > 0) return;
    held -= event.bytes->size();
    for (auto [at, end] = heldBySize.equal_range(event.bytes->size()); at != end; ++at)
      if (at->second == &event) {
        heldBySize.erase(at);
        break;
      }
  }

  void removeLocked(Found found) {
    Entry& entry = found->second;
    for (auto& frame : entry.inFlight) releaseLocked(*frame.event);
    if (entry.computer) {
      --siblings;
      if (auto mine = byComputer.find(*entry.computer); mine != byComputer.end() && --mine->second == 0)
        byComputer.erase(mine);
    } else {
      --here;
    }
    entries.erase(found);
  }

  const ControlLimits limits;
  std::mutex lock;
  std::size_t here = 0;      // this computer's listeners
  std::size_t siblings = 0;  // every paired computer's
  std::map<std::string, std::size_t> byComputer;
  std::map<const EventSocket*, Entry> entries;
  std::size_t held = 0;  // bytes of the events some open listener has in flight, each once
  std::unordered_multimap<std::size_t, HeldEvent*> heldBySize;  // those events, each while held
  uint64_t publication = 0;                                     // counts the events handed out, one publication's once
  std::weak_ptr<HeldEvent> lastHanded;  // the event handed out last: the rest of its publication gets it too
};

namespace {

// One listener of the event stream on its upgraded connection.
class EventSocket : public std::enable_shared_from_this<EventSocket> {
 public:
  EventSocket(std::shared_ptr<ControlConnection> connection, std::string buffered, const ControlLimits& limits,
              std::shared_ptr<EventStream::Listeners> listeners, std::function<void()> onClose)
      : connection_(std::move(connection)),
        limits_(limits),
        listeners_(std::move(listeners)),
        buffer_(std::move(buffered)),
        onClose_(std::move(onClose)) {}

  ~EventSocket() {
    // A socket whose connection went with the server never closed: its place goes here.
    listeners_->remove(this);
  }

  // Any thread, usually inside a publish with the hub's lock held.
  void send(const std::shared_ptr<const std::string>& event) {
    EventStream::Listeners::Held held = listeners_->hold(this, event);
    for (auto& other : held.furthestBehind) {
      Logger::control().notice("an events listener fell behind; closing it");
      other->close();
    }
    if (held.behind) {
      Logger::control().notice("an events listener fell behind; closing it");
      close();
      return;
    }
    if (!held.event) return;
    {
      std::lock_guard hold(lock_);
      mostBytes_ = std::max(mostBytes_, held.bytes);
    }
    std::string head = webSocketFrameHead(held.event->bytes->size(), WebSocketOpcode::text);
    connection_->sendShared(std::move(head), held.event->bytes, [weak = weak_from_this()](bool written) {
      if (auto self = weak.lock()) self->sent(written);
    });
  }

  void sent(bool written) {
    listeners_->sent(this);
    if (!written) close();
  }

  // Strand.
  void readOn() {
    connection_->receive(kEventRead, [self = shared_from_this()](std::string_view bytes, bool ended, bool failed) {
      self->received(bytes, ended, failed);
    });
  }

  void received(std::string_view bytes, bool ended, bool failed) {
    bool tooMuch = false;
    {
      std::lock_guard hold(lock_);
      buffer_.append(bytes);
      tooMuch = buffer_.size() > limits_.eventUnparsedBytes;
    }
    drain();
    if (ended || failed || tooMuch) close();
    bool open;
    {
      std::lock_guard hold(lock_);
      open = !closed_;
    }
    if (open) readOn();
  }

  void drain() {
    while (true) {
      std::optional<WebSocketFrame> frame;
      bool impossible = false;
      {
        std::lock_guard hold(lock_);
        if (closed_) return;
        // A frame larger than a client may keep unparsed ends the listener at its header: waiting
        // for it would only fill the buffer.
        frame = parseWebSocketFrame(buffer_, limits_.eventUnparsedBytes, &impossible);
        if (frame) buffer_.erase(0, frame->length);
      }
      if (impossible) {
        close();
        return;
      }
      if (!frame) return;
      if (frame->opcode == static_cast<uint8_t>(WebSocketOpcode::close)) {
        close();
        return;
      }
      if (frame->opcode == static_cast<uint8_t>(WebSocketOpcode::ping)) {
        // A client that pings without reading gets no more pongs queued than this; the rest are
        // dropped (and counted), so its pings can't grow the send queue.
        {
          std::lock_guard hold(lock_);
          if (pongsPending_ >= limits_.eventPongsInFlight) {
            ++pongsDropped_;
            continue;
          }
          ++pongsPending_;
        }
        connection_->send(webSocketFrame(frame->payload, WebSocketOpcode::pong), [weak = weak_from_this()](bool) {
          if (auto self = weak.lock()) {
            std::lock_guard hold(self->lock_);
            --self->pongsPending_;
          }
        });
      }
    }
  }

  void close() {
    std::function<void()> onClose;
    bool heldMuch;
    {
      std::lock_guard hold(lock_);
      if (closed_) return;
      closed_ = true;
      onClose = std::move(onClose_);
      std::string().swap(buffer_);
      heldMuch = mostBytes_ >= limits_.giveBackBytes;
    }
    listeners_->remove(this);
    auto connection = connection_;
    connection->send(webSocketCloseFrame(1000), [connection, heldMuch](bool) {
      connection->cancel();
      // Runs after the connection dropped the frames it still held; the allocator would keep their pages.
      if (heldMuch) connection->post([] { giveFreedMemoryBack(); });
    });
    // A peer that stopped reading may never take the close frame.
    connection->post([connection, seconds = limits_.eventCloseSeconds] { connection->setDeadline(seconds); });
    if (onClose) onClose();
  }

  bool closed() {
    std::lock_guard hold(lock_);
    return closed_;
  }

 private:
  const std::shared_ptr<ControlConnection> connection_;
  const ControlLimits limits_;
  const std::shared_ptr<EventStream::Listeners> listeners_;
  std::mutex lock_;
  std::string buffer_;
  bool closed_ = false;
  std::size_t mostBytes_ = 0;  // the most bytes it had in flight
  int pongsPending_ = 0;
  uint64_t pongsDropped_ = 0;
  std::function<void()> onClose_;
};

}  // namespace

EventStream::EventStream(std::shared_ptr<DisplayEngine> engine, const ControlLimits& limits)
    : limits_(limits), engine_(std::move(engine)), listeners_(std::make_shared<Listeners>(limits)) {}

std::size_t EventStream::listeners() const {
  return listeners_->count();
}

void EventStream::open(const std::shared_ptr<ControlConnection>& connection, const HTTPHead& head, std::string leftover,
                       const std::optional<std::string>& computer) {
  const std::optional<int64_t> length = head.contentLength();
  const bool bodyExpected = length && *length > 0;
  if (head.method != "GET" || !isWebSocketUpgrade(head)) {
    connection->reply(HTTPResponse::error(426, "/events is a WebSocket: connect with Upgrade: websocket"), &head,
                      bodyExpected ? std::nullopt : std::optional<std::string>(std::move(leftover)));
    return;
  }

  // The listener's id is known only once it is registered; a socket that closes before that is
  // removed right after.
  struct Registration {
    std::mutex lock;
    std::optional<std::string> id;
    bool closed = false;
  };
  auto registration = std::make_shared<Registration>();
  std::weak_ptr<DisplayEngine> weakEngine = engine_;
  auto onClose = [registration, weakEngine] {
    std::optional<std::string> id;
    {
      std::lock_guard hold(registration->lock);
      registration->closed = true;
      id = registration->id;
    }
    // From inside a publish the hub defers this removal to the publication's end.
    if (auto engine = weakEngine.lock(); engine && id) engine->events().removeListener(*id);
  };
  auto socket = std::make_shared<EventSocket>(connection, std::move(leftover), limits_, listeners_, std::move(onClose));
  // Checked and taken in one hold, so two upgrades at once never pass a bound together.
  if (!listeners_->admit(socket.get(), socket, computer)) {
    connection->reply(HTTPResponse::error(503, "Tarvel Display has as many listeners on /events as it takes."), &head,
                      std::nullopt);
    return;
  }
  // Queued before the listener exists: whichever thread publishes its first frame, the frame waits
  // behind the 101.
  connection->send(webSocketAccept(*head.header("sec-websocket-key")));
  Logger::control().notice("events listener from " + connection->label());
  std::weak_ptr<EventSocket> weakSocket = socket;
  std::string id = engine_->events().addListener(
      [weakSocket](const DisplayEventHub::EventBytes& bytes) {
        if (auto socket = weakSocket.lock()) socket->send(bytes.text);
      },
      [weakEngine] {
        auto engine = weakEngine.lock();
        return engine ? engine->currentEvents() : std::vector<DisplayEvent>{};
      });
  bool closedMeanwhile;
  {
    std::lock_guard hold(registration->lock);
    registration->id = id;
    closedMeanwhile = registration->closed;
  }
  if (closedMeanwhile) engine_->events().removeListener(id);
  socket->drain();
  if (!socket->closed()) socket->readOn();
}

}  // namespace tarvel
