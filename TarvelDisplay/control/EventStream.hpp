// The event stream at "/events": the WebSocket upgrade with its refusals, one EventSocket per
// listener registered with the engine's event hub, and the small RFC 6455 codec it speaks.
//
// A listener gets, before any live event, the engine's first events (health, layout, samples,
// videos, message) and the facts; then one text frame per published event. Places: paired computers
// share ControlLimits::eventListeners, one of them (PairedComputers: client ids first seen from one
// address are one) at most eventListenersPerComputer; this computer has eventListenersHere of its
// own, so nobody else keeps it out. A listener may have at most 120 frames in flight, and its own
// bytes besides its largest frame: an event past either closes it instead of queueing. The events
// in flight are held once, however many listeners send them (each frames only its own head), and
// counted once against the bound of all listeners: an event that would pass it closes the listeners
// furthest behind, those holding the oldest event, until it fits, so listeners that keep up are
// never closed for the others. Client frames: ping is answered by pong, close by a close frame
// (1000) and the end of the connection; the rest is ignored. A frame whose 64-bit length has its
// top bit set closes the connection at once; a client that keeps more than 1 MiB unparsed is
// closed, and a closing socket whose close frame is not taken within 5 s is cut off. A listener
// that held a lot when it closed gives the memory back to the system.
//
// Pongs in flight are bounded too (16; further pings are dropped and counted). The numbers here are
// ControlLimits' defaults.
//
// Thread rules: `EventSocket::lock_` guards its buffer, `closed_` and the pong counts, and is taken
// after the hub's lock when an event is sent from inside a publish (never the other way round).
// `Listeners::lock` guards the places, every listener's frames in flight and the events held; it
// is taken after the hub's lock and never together with a socket's. Closing from inside a publish
// removes the hub's listener without taking the hub's lock again (the hub defers that removal to
// the end of the publication).
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "control/ControlLimits.hpp"

namespace tarvel {

class ControlConnection;
class DisplayEngine;
struct HTTPHead;

enum class WebSocketOpcode : uint8_t {
  continuation = 0x0,
  text = 0x1,
  binary = 0x2,
  close = 0x8,
  ping = 0x9,
  pong = 0xA
};

bool isWebSocketUpgrade(const HTTPHead& head);
// The whole 101 answer for a client's key.
std::string webSocketAccept(std::string_view key);
std::string webSocketFrame(std::string_view payload, WebSocketOpcode opcode);
std::string webSocketCloseFrame(uint16_t code);

struct WebSocketFrame {
  uint8_t opcode = 0;
  std::string payload;     // unmasked
  std::size_t length = 0;  // bytes the frame took
};
// The first whole frame of the bytes; nothing when they do not hold one yet, or never will: a
// frame whose header announces more than `largest` bytes in all (header and payload; a 64-bit
// length with its top bit set is always more), which `tooLong` tells once the header is there.
std::optional<WebSocketFrame> parseWebSocketFrame(std::string_view bytes, std::size_t largest = SIZE_MAX,
                                                  bool* tooLong = nullptr);

class EventStream {
 public:
  EventStream(std::shared_ptr<DisplayEngine> engine, const ControlLimits& limits);

  // Answers a request for "/events" (after the gate) and, when it upgrades, keeps the connection.
  // `computer`: the paired computer (PairedComputers) whose token the request showed; none for
  // this computer.
  void open(const std::shared_ptr<ControlConnection>& connection, const HTTPHead& head, std::string leftover,
            const std::optional<std::string>& computer);

  std::size_t listeners() const;

  struct Listeners;  // the places, the frames in flight and the events held; shared with the sockets

 private:
  const ControlLimits limits_;
  std::shared_ptr<DisplayEngine> engine_;
  std::shared_ptr<Listeners> listeners_;
};

}  // namespace tarvel
