// The TCP transport under the host, behind an interface free of Asio, so that only
// tcp_connection.cpp (upgrade and data path) and tcp_transport.cpp (io threads, listeners,
// dialling) parse it.
//
// Time: everything here times a real socket (dial, upgrade, close flush), so it runs on
// util::SocketTime. Keep-alive decisions are the session's, on the host's clock.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <vector>

#include "p2p/identity.h"
#include "p2p/multiaddr.h"
#include "p2p/peer_id.h"
#include "p2p/stream.h"
#include "p2p/yamux.h"
#include "util/clock.h"
#include "util/result.h"

namespace zovuduv::p2p::tcp {

// The socket time `timeout` from now, saturating.
inline util::SocketTime SocketDeadline(util::Nanos timeout) {
  const util::SocketTime now = std::chrono::steady_clock::now();
  if (timeout >= util::SocketTime::max() - now) return util::SocketTime::max();
  return now + timeout;
}

// ip4/ip6/dns*/ + tcp, the only transport this host dials and listens on.
struct Target {
  uint64_t kind = 0;  // proto_code of the first component
  std::string host;
  uint16_t port = 0;
};
util::Result<Target> ToTarget(const Multiaddr& addr);
// The interface addresses behind 0.0.0.0 / :: (what remote peers can actually dial).
std::vector<Multiaddr> ExpandUnspecified(const Multiaddr& listen);

// One TCP connection through its whole life: dial or accept, upgrade (multistream-select,
// Noise, multistream-select, Yamux), then the Noise/Yamux data path.
class Connection {
 public:
  virtual ~Connection() = default;
  // What the upgrade learnt: remote peer, addresses, direction (id 0). Written on the
  // connection's strand until the upgrade ends; the owner reads it in AddConnection and
  // OnConnectionClosed, and the dialler once Dial returned.
  virtual const ConnInfo& upgrade_info() const = 0;
  virtual const std::optional<PublicKey>& remote_key() const = 0;
  // For the owner's AddConnection, in this order: Attach sets the registered info and the
  // session (and the session's callbacks), Start runs the data path.
  virtual void Attach(std::shared_ptr<const ConnInfo> info,
                      std::shared_ptr<yamux::Session> session) = 0;
  virtual void Start() = 0;
  // Ends the connection now (from any thread).
  virtual void Abort(util::Error reason) = 0;
  // Flushes what the session still has to send (a GO_AWAY, say), half-closes, waits a short
  // while for the peer to close, then closes (from any thread).
  virtual void CloseAfterFlush() = 0;
};

// What connections need from their host. Called on io threads; nothing may block.
class ConnectionOwner {
 public:
  virtual ~ConnectionOwner() = default;
  virtual const PrivateKey& identity() const = 0;
  // A new connection before its upgrade; false refuses it (closing, or over a connection
  // budget). Admitted ones are pending until AddConnection or OnConnectionClosed. An
  // inbound one's upgrade_info() already holds its remote address.
  virtual bool AdmitPending(const std::shared_ptr<Connection>& conn, Direction dir) = 0;
  // The upgrade succeeded (on the connection's strand): registers the connection and calls
  // Attach and Start. An error (the host is closing) makes the connection fail.
  virtual util::Result<> AddConnection(const std::shared_ptr<Connection>& conn) = 0;
  // The connection ended (on its strand), pending or registered.
  virtual void OnConnectionClosed(const std::shared_ptr<Connection>& conn) = 0;
  // The peer opened a stream (on the thread feeding the session; must not block).
  virtual void OnInboundStream(std::shared_ptr<yamux::StreamImpl> stream) = 0;
};

// The io_context, its threads, the listeners and dialling.
class Transport {
 public:
  // Runs `io_threads` threads; a fault in one is logged and the thread carries on.
  static std::unique_ptr<Transport> Create(ConnectionOwner* owner, int io_threads,
                                           util::Nanos negotiation_timeout);
  // Stops and joins the io threads; the owner must have dropped its connections.
  virtual ~Transport() = default;

  // Listens on an ip4/ip6 tcp address; returns it with the port resolved. Accepted
  // connections are upgraded within the negotiation timeout and handed to the owner.
  virtual util::Result<Multiaddr> Listen(const Multiaddr& addr) = 0;
  // Connects and upgrades within `timeout` (socket time), or until `stop`; the owner has
  // registered the connection when this returns it. Blocks the caller.
  virtual util::Result<std::shared_ptr<Connection>> Dial(const Target& target,
                                                         std::optional<PeerId> expected,
                                                         util::Nanos timeout,
                                                         std::stop_token stop) = 0;
  // Runs `job` on an io thread.
  virtual void Post(std::function<void()> job) = 0;
  // Bytes held by the read buffers of connections still in their upgrade.
  virtual size_t UpgradeBufferBytes() const = 0;
  // Closes the listeners; later Listen calls fail.
  virtual void CloseListeners() = 0;
  // Stops the io threads and joins them. Idempotent.
  virtual void Stop() = 0;
};

}  // namespace zovuduv::p2p::tcp
