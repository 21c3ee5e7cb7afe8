// The P2P host: a peer identity, listeners, connections to other peers and streams over
// them, selected by protocol ID.
//
// `Host` is an interface so that tests of higher layers can run several hosts in memory; the
// real one (`NewTcpHost`) speaks the libp2p wire protocols over TCP: multistream-select,
// "/noise", "/yamux/1.0.0", and offers identify ("/ipfs/id/1.0.0", push included) and ping
// ("/ipfs/ping/1.0.0") to every peer.
//
// Calls block their caller (dial, stream negotiation) and are bounded by the time limits
// given; none may be called from a stream or notification callback of the same host while
// that callback is expected to return quickly, except where noted. A stream handler or
// notification callback that throws is logged as a fault and the host carries on.
//
// Thread-safety: every method may be called from any thread.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "p2p/conn_manager.h"
#include "p2p/identity.h"
#include "p2p/multiaddr.h"
#include "p2p/peer_id.h"
#include "p2p/peerstore.h"
#include "p2p/stream.h"
#include "util/clock.h"
#include "util/result.h"

namespace zovuduv::p2p {

inline constexpr util::Nanos kDefaultDialTimeout = std::chrono::seconds(10);
inline constexpr util::Nanos kDefaultStreamTimeout = std::chrono::seconds(10);

// Runs on a task of its own for each inbound stream of its protocol; it owns the stream and
// may block on it.
using StreamHandler = std::function<void(std::shared_ptr<Stream>)>;

// Connection events, one per connection (a peer may have several at once). Both run on the
// host's notification task, in the order the events happened; a slow callback delays later
// events but nothing else.
struct NetworkNotifiee {
  std::function<void(const ConnInfo&)> connected;
  std::function<void(const ConnInfo&)> disconnected;
};

struct DialOptions {
  util::Nanos timeout = kDefaultDialTimeout;  // for the whole connect, upgrade included
  std::stop_token stop;                       // aborts the dial when stop is requested
};

class Host {
 public:
  virtual ~Host() = default;

  virtual const PeerId& id() const = 0;
  // The addresses listened on, with ports resolved (no /p2p/ part).
  virtual std::vector<Multiaddr> ListenAddrs() const = 0;
  // The addresses others can dial: the listen addresses with an unspecified IP (0.0.0.0, ::)
  // replaced by the addresses of the machine's interfaces, loopback included. These, not the
  // bound ones, are what the host hands out: a remote dialling 0.0.0.0 reaches itself.
  virtual std::vector<Multiaddr> Addrs() const { return ListenAddrs(); }
  // Starts listening on a further address, e.g. "/ip4/127.0.0.1/tcp/0".
  virtual util::Result<> Listen(const Multiaddr& addr) = 0;

  // Connects to `info.id` unless a connection exists. Dials `info.addrs`, else the addresses
  // of the peer store, one after the other within the time limit; given addresses are kept
  // in the peer store for a while. With an empty `info.id` any peer is accepted and the
  // result tells which one answered. Concurrent connects to one peer share a dial.
  // Errors: no addresses, the time limit, the stop token, a remote that proves another
  // identity (wraps noise::ErrPeerIdMismatch()), the host being closed.
  virtual util::Result<PeerId> Connect(const AddrInfo& info, const DialOptions& opts = {}) = 0;

  // Opens a stream to `peer` speaking the first of `protocols` the peer accepts; connects
  // first (from the peer store) when needed. Errors wrap multistream::ErrNoProtocol() when
  // the peer supports none of them.
  virtual util::Result<std::shared_ptr<Stream>> NewStream(
      const PeerId& peer, std::span<const std::string> protocols,
      util::Nanos timeout = kDefaultStreamTimeout) = 0;

  // Replaces any handler of `protocol`. Connected peers learn of the change (identify push).
  virtual void SetStreamHandler(std::string protocol, StreamHandler handler) = 0;
  virtual void RemoveStreamHandler(const std::string& protocol) = 0;
  virtual std::vector<std::string> Protocols() const = 0;

  virtual bool IsConnected(const PeerId& peer) const = 0;
  virtual std::vector<PeerId> ConnectedPeers() const = 0;
  virtual std::vector<ConnInfo> ConnsToPeer(const PeerId& peer) const = 0;
  // Open streams over all connections to `peer` (diagnostics and tests).
  virtual size_t NumStreams(const PeerId& peer) const = 0;
  // Closes every connection to `peer`; the disconnect events follow on the notification task.
  virtual void ClosePeer(const PeerId& peer) = 0;

  virtual PeerStore& peer_store() = 0;

  // Connections still in their upgrade, in either direction, and the bytes their read
  // buffers hold (diagnostics and tests).
  struct UpgradeStats {
    size_t connections = 0;
    size_t buffer_bytes = 0;
  };
  virtual UpgradeStats PendingUpgrades() const = 0;

  // Returns a handle for Unsubscribe. Connections that exist already are not replayed.
  virtual uint64_t Subscribe(NetworkNotifiee notifiee) = 0;
  virtual void Unsubscribe(uint64_t handle) = 0;

  // Connection manager: protected peers are never trimmed; tag values rank the others
  // (lowest first) when the host holds more connections than its high-water mark.
  virtual void Protect(const PeerId& peer, std::string_view tag) = 0;
  // Returns whether the peer is still protected under another tag.
  virtual bool Unprotect(const PeerId& peer, std::string_view tag) = 0;
  virtual bool IsProtected(const PeerId& peer) const = 0;
  virtual void TagPeer(const PeerId& peer, std::string_view tag, int value) = 0;
  virtual void UntagPeer(const PeerId& peer, std::string_view tag) = 0;

  // Closes listeners and connections, wakes every blocked stream call and joins the host's
  // tasks (stream handlers included, which must return once their streams fail). Idempotent;
  // the destructor calls it. Must not be called from a stream handler or notification.
  virtual void Close() = 0;
};

struct HostOptions {
  std::vector<Multiaddr> listen_addrs;
  std::string agent_version = "zovuduv";
  std::string protocol_version = "ipfs/0.1.0";
  int io_threads = 2;
  // Upgrade of a new connection, and protocol negotiation on an inbound stream.
  util::Nanos negotiation_timeout = std::chrono::seconds(15);
  util::Nanos keepalive_interval = std::chrono::seconds(30);
  util::Nanos keepalive_timeout = std::chrono::seconds(30);
  // Per-stream receive window limit. Larger windows let more data queue between the
  // pipeline stages, which on loopback measured slower (data falls out of the caches).
  uint32_t max_stream_window = 8 * 1024 * 1024;
  size_t max_inbound_streams_per_conn = 512;
  // Inbound connections are refused while this many upgraded ones (either direction) exist.
  size_t max_connections = 1024;
  // Inbound connections still in their upgrade (multistream, Noise, Yamux, bounded by the
  // negotiation timeout) have a budget of their own, in all and per remote IP address, so
  // that sockets that never finish a handshake cannot take the slots of upgraded peers nor,
  // from one address, those of honest dialers. Past the per-address share a new one is closed
  // at once; past the whole budget the oldest pending one is dropped for it.
  size_t max_pending_inbound = 256;
  size_t max_pending_inbound_per_addr = 8;
  ConnManagerOptions conn_manager;
  // Every timer, expiry and deadline above the socket runs on it: stream deadlines (so also
  // stream negotiation and identify), keep-alive, the identify push delay, the connection
  // manager and the peer store. Only what times a real socket runs on real time (dial and
  // upgrade time limits, the close flush). Not owned; it must outlive the host.
  util::Clock* clock = &util::GetClock();
};

// Builds and starts a TCP host listening on `options.listen_addrs`.
// Errors: an address that is not ip4/ip6 + tcp, a port already in use.
util::Result<std::unique_ptr<Host>> NewTcpHost(const PrivateKey& identity, HostOptions options);

// Ping ("/ipfs/ping/1.0.0"): sends 32 random bytes and waits for their echo; returns the
// round trip, measured on the stream's clock. Works with any Host.
inline constexpr std::string_view kPingProtocol = "/ipfs/ping/1.0.0";
util::Result<util::Nanos> Ping(Host& host, const PeerId& peer,
                               util::Nanos timeout = kDefaultStreamTimeout);
// The responder side: echoes 32-byte blocks until the stream ends, and closes its side as soon
// as the peer's close arrives after the last echo.
void HandlePing(std::shared_ptr<Stream> stream);

}  // namespace zovuduv::p2p
