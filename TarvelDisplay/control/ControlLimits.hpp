// Every number that bounds what a peer of the control API may cost us, in one place: the framer,
// the gate, the body reader, the address slots, the pairing routes and the event sockets read
// them from here. The defaults are what a show never reaches; tests make a server with small
// ones.
//
// Who is exempt: a connection from this computer takes no address slot and no place among the
// strangers' connections, and its bodies take nothing from the budget of buffered bodies; a
// connection whose request carried a valid token gives its slot back once the gate has seen the
// token. One address that never paired holds at most `connectionsPerAddress` connections, and a
// newcomer takes the place of a stranger's slow or idle one when all places are taken (PeerSlots),
// so strangers never keep this computer or a paired sibling out.
//
// Thread rules: a plain value, copied into the server at creation and read-only after.
#pragma once

#include <cstddef>
#include <cstdint>

namespace tarvel {

struct ControlLimits {
  // --- Requests.
  std::size_t headBytes = 65'536;            // a head without its empty line: 431 past it
  int64_t bodyBytes = 16'777'216;            // any buffered body: 413 past it
  int64_t openRouteBodyBytes = 8'192;        // /health, /pair/request, /pair: 413 past it
  int64_t bufferedBodiesBytes = 67'108'864;  // all buffered bodies of the process at once: 503 past it
  // Of those, what one paired computer (PairedComputers: client ids first seen from one address are
  // one) or one stranger's address holds at once (a quarter): 503 past it.
  int64_t peerBodiesBytes = 16'777'216;
  // Both bounds are there for memory and are held by large bodies, so only a body of at least this
  // many bytes is refused past them: a change of a few kilobytes (a message, a look, a small info)
  // is always read, and counted, whatever large bodies hold. Small ones are bounded by the requests
  // that carry them (one a connection; a stranger's only on the open paths).
  int64_t largeBodyBytes = 65'536;
  // One deadline per request from the first byte of its head (from the connection's opening while
  // it sends nothing), head and body together, lengthened once (when the head is read) by the
  // announced body at the slowest rate a sibling sends at. A body is also held to the uploads'
  // minimum rate below, so a stalled one gives its budget back.
  double requestSeconds = 60;
  double bodyBytesPerSecond = 65'536;
  double idleSeconds = 20;  // a kept-alive connection after a reply
  // A reply is held to a minimum rate as the peer takes it: it starts with `replyStallSeconds`, and
  // every `replyBytesPerSecond` bytes the peer takes buy 1 s more, never beyond `replyStallSeconds`
  // from now. So a reply that stalls, or goes slower than the rate, closes its connection, and a large one
  // to a slow link that keeps taking bytes goes out however long it takes.
  double replyStallSeconds = 60;
  double replyBytesPerSecond = 16'384;
  // What a connection of another computer holds unsent is its one reply being written (the next
  // request is read once it is out) and at most this much in the kernel's send buffer (which the
  // kernel doubles for its own bookkeeping).
  std::size_t peerSendBufferBytes = 262'144;
  // Replies to paired computers that the peer has not yet taken: what one computer's (PairedComputers)
  // may hold, and what all of theirs may hold together, a text many replies share (the facts)
  // counted once for each computer and once for all. They bound memory, so past either only a read
  // whose reply would add `largeReplyBytes` or more is answered 503 until replies go out; a change
  // and a smaller reply always go out, and one with nothing held beside however large (ReplyBytes).
  std::size_t replyBytesPerComputer = 67'108'864;
  std::size_t replyBytesTotal = 268'435'456;
  std::size_t largeReplyBytes = 65'536;

  // --- Streamed uploads: the deadline moves with the bytes received, 1 s per `uploadBytesPerSecond`,
  // never beyond `uploadStallSeconds` from now; a sender slower than that rate runs out of time.
  double uploadStallSeconds = 60;
  double uploadBytesPerSecond = 16'384;
  // How long a stopping server waits for uploads' writers (a disk that stopped answering) before it
  // logs them and stops without them.
  double uploadsEndSeconds = 10;
  // How long the quit waits for the changes being made as it begins, each wait counting as the
  // window's thread moving: a keep list of 100,000 hashes takes seconds, and ten times that on a
  // computer loaded four times over. A change still inside after it is left to the quit's
  // backstop, as one that is stuck (a driver that hangs while a layout's sinks start).
  double changesEndSeconds = 60;
  // A second quit signal (SIGTERM or Ctrl-C) during the quit ends the process soon, as its sender
  // asks, but first writes the state files queued so far, waiting this long at most: every change
  // answered is kept (a quick end, not an immediate one), and a disk that stopped answering still
  // can't hold the process. A few writes of the largest state files take well under it.
  double secondSignalWriteSeconds = 2;

  // --- Connections of peers other than this computer that have shown no token.
  std::size_t strangerConnections = 256;   // in all
  std::size_t connectionsPerAddress = 16;  // from one address (IPv4 or IPv6, each address by itself)
  // All places taken: a connection that has waited this long on its peer (slow or idle) gives its
  // place to a newcomer.
  double strangerGiveWaySeconds = 5;
  // All places taken and nobody gives way: a newcomer's first head is still read, within
  // `trialSeconds`, by at most `trialConnections` such connections at once (one per address). One
  // that shows a paired client's token goes on; any other is closed unanswered, as it would have
  // been at once. So a flood of busy strangers on many addresses never keeps a sibling out. A
  // connection on trial keeps its time whoever comes after it; a newcomer finding every trial place
  // taken is judged at the door on what it has sent, read once (TrialPlaces, the door below).
  std::size_t trialConnections = 32;
  double trialSeconds = 3;

  // --- The door. The kernel hands a connection over only once its first bytes are in
  // (TCP_DEFER_ACCEPT on the listener), or once it has sent nothing for `deferAcceptSeconds`
  // (rounded up by the kernel to its SYN-ACK resends; 0: at once). So what a newcomer says is
  // there when it is taken, and a connection opened ahead of its request takes no place meanwhile.
  double deferAcceptSeconds = 10;
  // An address other than this computer's whose connections end `doorStrikes` times having sent
  // part of a head and no whole one (on trial, in a stranger's place, or judged at the door) is
  // refused at the door for `doorRefusalSeconds`, and each further time for twice as long as the
  // last, up to `doorRefusalMaxSeconds`. A connection that ends having sent nothing is no strike:
  // the kernel held it until then, so it cost nothing (a port check, the loser of a client's race
  // between its addresses, a browser's spare connection). Strikes and refusals are each address's
  // own: the hosts of a LAN share one IPv6 /64, so one host's strikes never refuse its neighbours.
  // But a machine takes a whole /64 as easily as one address, so once `doorAddressesPerNetwork`
  // addresses of one /64 have struck since its last refusal (a share of the records kept, as the
  // pairing's askers count a /64), the whole /64 is refused as one address would be; never a
  // link-local one. A record is forgotten `doorForgetSeconds` after its last strike or its refusal,
  // whichever is later; an address's own record also at once when a head from it shows a paired
  // client's token (its /64's stays). At most `doorAddressesKept` records: past that the stalest
  // goes. So addresses that churn connections stop costing places, and strangers that ask properly
  // keep their share (DoorPenalties).
  // A refused address's connection is still read once at the door, as the kernel hands it over
  // with its first bytes in: a whole head with a paired client's token goes on and forgets the
  // record (a sibling behind the same router as a churner, or whose own tools churn); any other
  // whole head is answered 503 with a Retry-After of the refusal's seconds left, and closed;
  // anything else is closed unanswered. None of it costs a strike more.
  std::size_t doorStrikes = 3;
  double doorRefusalSeconds = 2;
  double doorRefusalMaxSeconds = 600;
  double doorForgetSeconds = 120;
  std::size_t doorAddressesKept = 16'384;
  std::size_t doorAddressesPerNetwork = doorAddressesKept / 4;
  // A newcomer judged at the door (every place taken, the trial places too) whose first read holds
  // a whole request line but not the rest of its head (a client that writes its request line and
  // its headers apart, a head longer than a packet) waits up to `doorGraceSeconds` for the rest,
  // in one of `doorGraceConnections` places, at most `doorGracePerAddress` of them for one address
  // (each address its own, as for strikes: a LAN's hosts share a /64). A byte or two and no request line gets none, nor does a
  // refused address: so churners still cost one read, and a flood holds these few places a
  // quarter of a second at a time.
  double doorGraceSeconds = 0.25;
  std::size_t doorGraceConnections = 64;
  std::size_t doorGracePerAddress = 1;
  // Places no stranger can take: the addresses a paired client's token came from lately, the last
  // `doorSiblingAddresses` of them, each for `doorSiblingSeconds` after its last request with a
  // token (or the end of its connection: an event stream), have `doorSiblingConnections` places
  // of their own, at most `doorSiblingPerAddress` for one address (a few computers behind one
  // router). A newcomer of one that finds every stranger's place taken is put on trial in one of
  // them before the trial places; one judged at the door, or whose address is refused, waits for
  // the rest of a head begun with a request line in one of them before the grace places. So a
  // flood of fresh addresses, which fills the trial and grace places, never keeps out a sibling
  // whose head comes in pieces, nor does a churner behind the sibling's own address; a stranger
  // behind that address takes only that address's few.
  std::size_t doorSiblingAddresses = 64;
  double doorSiblingSeconds = 600;
  std::size_t doorSiblingConnections = 32;
  std::size_t doorSiblingPerAddress = 4;
  // Each address refused is logged by itself, once a minute, at most this many lines a minute; the
  // refusals past them are counted, and the count is logged with the next minute's first line.
  std::size_t doorLogLinesPerMinute = 5;

  // --- Pairing names and keep-list sources, besides their 60 and 40 characters: bytes in all, and
  // code points per character. A pairing name past them is cut; a source is a key, so one past them
  // is refused (a cut would make two sources one).
  std::size_t nameBytes = 1'024;
  std::size_t codePointsPerCharacter = 16;
  // --- Pairing. One code shows at a time; whoever enters it pairs. Only the wrong entries of the
  // computers that asked for the code on show count toward its five, so nobody else's guesses end
  // it. At most `pairingAskersKept` askers are kept, each listed in the window by name and address
  // in the order they first asked. A newcomer is always kept: when the list is full one kept asker
  // gives way (PairingAskers: never the row under the operator's pointer; first one of the
  // newcomer's own IPv6 /64 when that network holds `pairingAskersPerNetwork` rows, then one that
  // made wrong entries, then the one heard from least recently, of a network holding more than that
  // first) and is only counted (each address once, at most `pairingPeersKept` of them) until it
  // asks again.
  // The askers' bound is the peers' records' bound. A bound can't tell a sibling from a stranger,
  // so a sibling is kept from each of its requests until as many other addresses as the pairing
  // keeps records of have asked since; on a full list the newcomers of a /64 holding a quarter of
  // the rows take only its own, so a machine with a /64 of addresses never pushes others out. An
  // asker costs about what a record does (a name and an address); the window finds one among
  // thousands by a search, not by showing every row.
  // Wrong entries from peers other than this computer are judged at most `pairingWrongPerPeer` from
  // one peer and `pairingWrongFromAll` from every peer together within the window; past the first
  // that peer is refused, past the second every peer but this computer (pairing is paused, the
  // status window says so and the operator may resume it at once). One peer alone never pauses the
  // rest. The peers' records: the stalest go past `pairingPeersKept`.
  // Besides the window, a whole run is bounded: after `pairingWrongPerRun` wrong entries from peers
  // other than this computer since the start or the operator's last resume, pairing stays paused
  // until the operator resumes it, however slowly they came. The operator may let one listed asker
  // in at any time: a code for that address alone, which the pause doesn't refuse and nobody else's
  // entries end (its own five wrong entries do).
  int pairingWrongPerPeer = 10;
  int pairingWrongFromAll = 30;
  int pairingWrongPerRun = 100;
  double pairingWrongWindowSeconds = 600;
  int pairingRequestsPerPeer = 10;  // code requests
  double pairingRequestWindowSeconds = 60;
  std::size_t pairingPeersKept = 4'096;
  std::size_t pairingAskersKept = pairingPeersKept;
  std::size_t pairingAskersPerNetwork = pairingAskersKept / 4;

  // --- JSON bodies: values (objects, arrays, keys, strings, numbers, literals) in one body. A
  // parsed value costs at most ~100 bytes, so this keeps a parse near the body's own size.
  std::size_t jsonValues = 262'144;

  // --- Event stream listeners. Paired computers share `eventListeners` places, and one of them
  // (PairedComputers: client ids first seen from one address are one) holds at most
  // `eventListenersPerComputer`; this computer has places of its own, so a sibling never keeps it
  // out and it never keeps a sibling out. Past a bound: 503.
  std::size_t eventListeners = 16;            // every paired computer's together
  std::size_t eventListenersPerComputer = 4;  // one paired computer's (a quarter)
  std::size_t eventListenersHere = 16;        // this computer's
  // A listener past its frames in flight, or past its bytes in flight besides its largest frame,
  // fell behind and is closed (so an event of any size reaches one that reads).
  int eventFramesInFlight = 120;
  std::size_t eventBytesInFlight = 8'388'608;  // one listener
  // The events held for every listener together, each counted once however many listeners hold
  // it. An event that would pass it closes the listeners furthest behind (the oldest frame still in
  // flight) until it fits; one that nothing else is held beside is taken whatever its size.
  std::size_t eventBytesInFlightTotal = 33'554'432;
  std::size_t eventUnparsedBytes = 1'048'576;  // a client's frames not yet whole: closed past it
  int eventPongsInFlight = 16;                 // further pings are dropped (and counted)
  double eventCloseSeconds = 5;                // for a closing listener to take its close frame

  // --- Memory: a body, or a listener's frames in flight, of at least this many bytes gives the
  // allocator's pages back to the system once it is done with (the allocator would keep them).
  std::size_t giveBackBytes = 1'048'576;
};

}  // namespace tarvel
