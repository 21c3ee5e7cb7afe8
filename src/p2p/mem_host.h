// An in-memory network of P2P hosts, for tests of the layers above `Host`: several hosts run
// in one process without sockets, and the test decides about links, dial failures and latency.
//
// A `MemNetwork` gives every host it makes a fake IPv4 address of its own ("/ip4/10.9.0.N"),
// so each may listen on port 4001. Hosts behave like those of `NewTcpHost` where the node can
// see it: one connection per Connect (both sides get their notifications, in order, on each
// host's notification task), protocol negotiation (errors wrap multistream::ErrNoProtocol()),
// stream handlers on tasks of their own, identify (the peer stores of both sides learn the
// other's key, protocols, listen addresses, agent and protocol version before Connect
// returns; handler changes reach connected peers at once), ClosePeer, the connection manager
// with protection and tags, and bounded streams: a writer blocks once `stream_window` bytes
// wait unread in its direction, so a reader that stops reading stops its writer. There is
// no upgrade phase (PendingUpgrades() is always empty) and no keep-alive.
//
// Time: each host measures its waits (stream deadlines, dial and stream time limits, the
// connection manager, the peer store) on HostOptions::clock; latency is measured on the
// network's clock. Hosts and network should share one clock (a FakeClock in tests).
//
// Faults: `Partition` closes the connections between two groups of hosts and refuses dials
// between them until `Heal`; `FailDials` refuses (or lets time out) dials to a peer;
// `SetLatency` delays dials, stream opening and data; `SetStreamFaults` delays each stream by a
// jitter of its own and delivers some streams twice.
//
// Lifetime: hosts and the network may be destroyed in any order; a host leaves the network
// when it is closed. A peer id may be on the network once at a time.
//
// Thread-safety: every method may be called from any thread, also from stream handlers and
// notification callbacks (not Close of a host, as with every Host).
#pragma once

#include <memory>
#include <vector>

#include "p2p/host.h"
#include "p2p/identity.h"
#include "p2p/peer_id.h"
#include "util/clock.h"
#include "util/result.h"

namespace zovuduv::p2p {

// Bytes a stream holds unread per direction before its writer blocks.
inline constexpr size_t kMemStreamWindow = 256 * 1024;

enum class DialFault {
  kRefuse,   // the dial fails at once ("connection refused")
  kTimeout,  // the dial waits out its time limit (or its stop token) and then fails
};

class MemNetwork {
 public:
  // `clock` (not owned) measures latency; it must outlive the network and its hosts.
  explicit MemNetwork(util::Clock* clock = &util::GetClock());
  ~MemNetwork();
  MemNetwork(const MemNetwork&) = delete;
  MemNetwork& operator=(const MemNetwork&) = delete;

  // Makes a host with `identity`. Listen addresses: none given gives "/ip4/10.9.0.N/tcp/4001";
  // an unspecified or loopback ip4 address ("/ip4/0.0.0.0/tcp/4001", "/ip4/127.0.0.1/tcp/0")
  // is taken as the host's own address, port 0 as the first free port from 4001. Of the
  // options, io_threads, the negotiation, keep-alive and pending-upgrade limits have no
  // meaning here; max_stream_window is ignored in favour of `stream_window`.
  // Errors: the peer id is on the network already, an address other than ip4 + tcp, an
  // address in use.
  util::Result<std::unique_ptr<Host>> NewHost(const PrivateKey& identity, HostOptions options = {},
                                              size_t stream_window = kMemStreamWindow);
  // The same with a fresh key.
  util::Result<std::unique_ptr<Host>> NewHost(HostOptions options = {});

  // Closes every connection between a host of `a` and one of `b` and refuses dials between
  // them, in both directions, until Heal. Further calls add further cuts.
  void Partition(const std::vector<PeerId>& a, const std::vector<PeerId>& b);
  // Lifts every partition; closed connections stay closed until someone dials again.
  void Heal();

  // The next `count` dials to `to` (from any host, any address) fail with `fault`; a negative
  // count makes every dial fail until ClearDialFaults.
  void FailDials(const PeerId& to, int count, DialFault fault = DialFault::kRefuse);
  void ClearDialFaults();

  // One-way delay between `a` and `b` (either direction): a dial and the opening of a stream
  // take a round trip, data and the close of a stream's side arrive this much later. A reset
  // and the end of a connection are seen at once.
  void SetLatency(const PeerId& a, const PeerId& b, util::Nanos one_way);
  // The delay of every pair without one of its own (zero at start).
  void SetDefaultLatency(util::Nanos one_way);
  // Faults of streams opened from now on, drawn from `seed`: each stream's data and close
  // arrive a jitter of up to `max_jitter` later than the link's delay (one draw per stream,
  // so streams overtake each other while a stream's own bytes stay in order, as over TCP);
  // and `duplicate_percent` of the streams reach the acceptor's handler twice: a second
  // stream carries the same bytes and the same close, and what the handler answers on it is
  // dropped, as a message relayed twice is. Zero and 0 (the start) turn both off.
  void SetStreamFaults(util::Nanos max_jitter, int duplicate_percent, uint64_t seed);

  // Dials that reached a host (refused ones included), for tests of reconnect logic.
  uint64_t dial_attempts(const PeerId& to) const;

  struct State;  // shared with the hosts

 private:
  std::shared_ptr<State> state_;
};

}  // namespace zovuduv::p2p
