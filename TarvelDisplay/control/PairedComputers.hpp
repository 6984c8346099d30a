// Which computer a paired client's requests count for when the control server shares out what
// siblings may hold at once (unsent reply bytes, event-stream places, the body budget): one
// computer is one address, as the strangers' slots key it (PeerSlots::peerKey), and a client id
// counts for the address its token first came from in this run. So client ids paired from one
// address (an app reinstalled, each copy with an id of its own) are one computer and share one
// share, and one client id stays one computer whatever addresses it sends from later.
//
// A dual-stack sibling is one computer over IPv4 and IPv6 alike, per client id: its requests over
// either family count for the address its token first came from. Two client ids of one machine
// whose tokens first came over different families are two computers: telling them one would take
// joining addresses through the tokens seen from both, and chains of such joins would make one
// computer of machines that merely held one address in turn (a DHCP lease, an IPv6 privacy
// address). Such a machine holds two shares at worst; the bounds of all siblings together keep the
// rest for the others.
//
// Thread rules: its own lock; any thread.
#pragma once

#include <map>
#include <mutex>
#include <string>

namespace tarvel {

class PairedComputers {
 public:
  // The computer `client` counts for, now seen from `address` (a PeerSlots key).
  std::string of(const std::string& client, const std::string& address);
  // A forgotten client counts for nobody; a pairing under its id starts afresh.
  void forget(const std::string& client);

 private:
  std::mutex lock_;
  std::map<std::string, std::string> byClient_;  // client id: the address its token first came from
};

}  // namespace tarvel
