// The server's side of an accepted control connection: the Asio socket, the request framer that
// reads heads and bodies and hands complete requests to the route table, the deadline, the write
// queue, and the connection's share of the address slots, the trial places and the body budget.
// The routes, the event stream and the uploads see it as a ControlConnection. Only the server's
// source files include this header (it brings in Asio).
//
// Thread rules: as ControlConnection.hpp says; the connection's state is its strand's, its deadline
// readable from any thread, and its write queue (OutgoingQueue) added to from any thread.
#pragma once

#include <asio/ip/tcp.hpp>
#include <cstddef>
#include <memory>
#include <string>

#include "control/ControlConnection.hpp"
#include "control/ControlLimits.hpp"
#include "control/ControlServer.hpp"

namespace tarvel {

class Clock;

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
  // Before start(): a newcomer that finds every place taken, the trial places too, or whose
  // address is `refused` (DoorPenalties), holds none; once started, what it has sent is read once
  // and judged as giveWay() judges it. A head begun with a whole request line may wait for the rest
  // at the door (ControlLimits::doorGraceSeconds): in a sibling's place when a paired client's
  // token came from its address lately, else in a grace place unless its address is refused. A
  // refused address's connection costs its address no strike more, and its whole head without a
  // token is answered 503 with a Retry-After of the refusal's time left.
  virtual void judgeAtTheDoor(bool refused) = 0;
  // Any thread: the connection's stranger's slot went to a newcomer. It gets no more time, but
  // what it sent before is read first (on its strand): a head that has arrived whole goes on if it
  // shows a paired client's token, as a head on trial does, however long the server took to look;
  // anything else closes it.
  virtual void giveWay() = 0;
  // Strand: closes the connection when its deadline has passed on the clock; otherwise makes sure
  // the timer comes back by then.
  virtual void checkDeadline() = 0;
  // The deadline on the clock's uptime; NaN for none. Readable from any thread.
  virtual double deadline() const = 0;
  // Any thread: closes the connection (on its strand) when the request it reads or answers last
  // showed that paired client's token.
  virtual void closeIfClient(const std::string& client) = 0;
};

}  // namespace tarvel
