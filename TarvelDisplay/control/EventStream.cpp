#include "control/EventStream.hpp"

#include <malloc.h>
#include <openssl/evp.h>
#include <openssl/sha.h>

#include <algorithm>
#include <functional>
#include <utility>

#include "control/ControlConnection.hpp"
#include "control/HTTPMessage.hpp"
#include "engine/DisplayEngine.hpp"
#include "model/Json.hpp"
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

std::string webSocketFrame(std::string_view payload, WebSocketOpcode opcode) {
  std::string out;
  const uint64_t n = payload.size();
  out.reserve(n + 10);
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

// One listener of the event stream on its upgraded connection.
class EventSocket : public std::enable_shared_from_this<EventSocket> {
 public:
  EventSocket(std::shared_ptr<ControlConnection> connection, std::string buffered, const ControlLimits& limits,
              std::shared_ptr<std::atomic<std::size_t>> allInFlight, std::function<void()> onClose)
      : connection_(std::move(connection)),
        limits_(limits),
        allInFlight_(std::move(allInFlight)),
        buffer_(std::move(buffered)),
        onClose_(std::move(onClose)) {}

  // Any thread, usually inside a publish with the hub's lock held.
  void send(const std::string& event) {
    std::string frame = webSocketFrame(event, WebSocketOpcode::text);
    const std::size_t size = frame.size();
    bool behind = false;
    {
      std::lock_guard hold(lock_);
      if (closed_) return;
      // A listener that has not taken what it was sent is behind once the next event would pass
      // its frames or its bytes; one with nothing in flight takes an event of any size, so a large
      // event still reaches a listener that keeps up. Everyone's bytes bound every listener alike:
      // past them only an event that nobody else holds bytes beside is taken.
      const std::size_t all = allInFlight_->load();
      behind = (pending_ > 0 &&
                (pending_ >= limits_.eventFramesInFlight || pendingBytes_ + size > limits_.eventBytesInFlight)) ||
               (all > 0 && all + size > limits_.eventBytesInFlightTotal);
      if (!behind) {
        ++pending_;
        pendingBytes_ += size;
        mostBytes_ = std::max(mostBytes_, pendingBytes_);
        *allInFlight_ += size;
      }
    }
    if (behind) {
      Logger::control().notice("an events listener fell behind; closing it");
      close();
      return;
    }
    connection_->send(std::move(frame), [weak = weak_from_this(), size](bool written) {
      if (auto self = weak.lock()) self->sent(written, size);
    });
  }

  void sent(bool written, std::size_t size) {
    {
      std::lock_guard hold(lock_);
      --pending_;
      pendingBytes_ -= size;
      *allInFlight_ -= size;
    }
    if (!written) close();
  }

  ~EventSocket() {
    // Frames still queued when the connection went are never reported sent.
    *allInFlight_ -= pendingBytes_;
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
    auto connection = connection_;
    connection->send(webSocketCloseFrame(1000), [connection, heldMuch](bool) {
      connection->cancel();
      // Runs after the connection dropped the frames it still held; the allocator would keep their pages.
      if (heldMuch) connection->post([] { malloc_trim(0); });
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
  const std::shared_ptr<std::atomic<std::size_t>> allInFlight_;
  std::mutex lock_;
  std::string buffer_;
  bool closed_ = false;
  int pending_ = 0;
  std::size_t pendingBytes_ = 0;
  std::size_t mostBytes_ = 0;
  int pongsPending_ = 0;
  uint64_t pongsDropped_ = 0;
  std::function<void()> onClose_;
};

}  // namespace

EventStream::EventStream(std::shared_ptr<DisplayEngine> engine, const ControlLimits& limits)
    : limits_(limits),
      engine_(std::move(engine)),
      counter_(std::make_shared<Counter>()),
      bytesInFlight_(std::make_shared<std::atomic<std::size_t>>(0)) {}

std::size_t EventStream::listeners() const {
  std::lock_guard hold(counter_->lock);
  return counter_->count;
}

void EventStream::open(const std::shared_ptr<ControlConnection>& connection, const HTTPHead& head,
                       std::string leftover) {
  const std::optional<int64_t> length = head.contentLength();
  const bool bodyExpected = length && *length > 0;
  if (head.method != "GET" || !isWebSocketUpgrade(head)) {
    connection->reply(HTTPResponse::error(426, "/events is a WebSocket: connect with Upgrade: websocket"), &head,
                      bodyExpected ? std::nullopt : std::optional<std::string>(std::move(leftover)));
    return;
  }
  {
    // Checked and reserved in one hold, so two upgrades at once never make a seventeenth.
    std::lock_guard hold(counter_->lock);
    if (counter_->count >= limits_.eventListeners) {
      connection->reply(HTTPResponse::error(503, "Tarvel Display has as many listeners on /events as it takes."), &head,
                        std::nullopt);
      return;
    }
    ++counter_->count;
  }
  connection->send(webSocketAccept(*head.header("sec-websocket-key")));

  // The listener's id is known only once it is registered; a socket that closes before that is
  // removed right after.
  struct Registration {
    std::mutex lock;
    std::optional<std::string> id;
    bool closed = false;
  };
  auto registration = std::make_shared<Registration>();
  std::weak_ptr<DisplayEngine> weakEngine = engine_;
  auto onClose = [registration, weakEngine, counter = counter_] {
    std::optional<std::string> id;
    {
      std::lock_guard hold(registration->lock);
      registration->closed = true;
      id = registration->id;
    }
    // From inside a publish the hub defers this removal to the publication's end.
    if (auto engine = weakEngine.lock(); engine && id) engine->events().removeListener(*id);
    std::lock_guard hold(counter->lock);
    --counter->count;
  };
  auto socket =
      std::make_shared<EventSocket>(connection, std::move(leftover), limits_, bytesInFlight_, std::move(onClose));
  Logger::control().notice("events listener from " + connection->label());
  std::weak_ptr<EventSocket> weakSocket = socket;
  std::string id = engine_->events().addListener(
      [weakSocket](const std::string& bytes) {
        if (auto socket = weakSocket.lock()) socket->send(bytes);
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
