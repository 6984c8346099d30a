// One accepted connection of the control server, as the route table, the event stream and the
// streamed uploads see it: receives, queued sends, the reply step of the framer, a deadline, and
// cancelling. The server's Asio implementation is ServerConnection.
//
// Thread rules: every connection has one strand, the server's event loop it lives on. `receive`,
// `reply`, `setDeadline`, `holdToRate` and the framer's steps run on it; `post` puts work on it
// from anywhere. `send` and `cancel` may be called from any thread: a send takes its place in the
// connection's one queue when it is called, so sends and replies are written in the order they
// were made, whichever threads made them.
#pragma once

#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

namespace tarvel {

struct HTTPHead;
struct HTTPResponse;

class ControlConnection {
 public:
  virtual ~ControlConnection() = default;

  // The peer is this computer (a loopback address).
  virtual bool local() const = 0;
  // Who the peer is for per-peer limits: its address, each by itself (PeerSlots::peerKey).
  virtual const std::string& peer() const = 0;
  // For log lines: "this computer" for a loopback peer, "a paired Mac" otherwise.
  std::string label() const { return local() ? "this computer" : "a paired Mac"; }

  // One receive of 1 to maxBytes bytes: `done` gets the bytes (possibly none), whether the peer
  // ended its stream and whether the receive failed. One receive at a time; strand only.
  using Received = std::function<void(std::string_view bytes, bool ended, bool failed)>;
  virtual void receive(std::size_t maxBytes, Received done) = 0;
  // The same into the caller's memory, which must stay until `done` ran: `bytes` views the start of
  // `into`. For streams whose bytes are kept anyway (uploads): no copy, and no scratch buffer.
  virtual void receiveInto(char* into, std::size_t maxBytes, Received done) = 0;

  // Queues bytes as one complete message, behind everything sent or replied before the call returned;
  // `done` (optional) runs on the strand with whether the bytes were written.
  virtual void send(std::string bytes, std::function<void(bool written)> done = {}) = 0;
  // The same for a message whose tail many connections send (one event to every listener): the
  // tail is held, not copied, until it is written or dropped.
  virtual void sendShared(std::string head, std::shared_ptr<const std::string> tail,
                          std::function<void(bool written)> done = {}) {
    send(head + *tail, std::move(done));
  }

  // The framer's reply step: head-only for a HEAD request; kept alive when a leftover is given,
  // the head asks for it and the send succeeds, the framer then reading the next request from
  // the leftover bytes; otherwise the connection is cancelled once the reply is out. Strand only.
  virtual void reply(const HTTPResponse& response, const HTTPHead* head, std::optional<std::string> leftover) = 0;

  // Cancels the connection when `seconds` of the server's clock pass from now without a new
  // deadline; none: no deadline. Strand only.
  virtual void setDeadline(std::optional<double> seconds) = 0;
  // For a streamed body: a deadline the stall time from now that each received byte moves on by
  // its share of the minimum rate, never past the stall time from now (ControlLimits' upload
  // numbers); kept as it stands when already held, ended by setDeadline. Strand only.
  virtual void holdToRate() = 0;

  virtual void post(std::function<void()> work) = 0;
  virtual void cancel() = 0;
};

}  // namespace tarvel
