// A local node's P2P host: the stack's host with the node's persistent identity, its peer
// tables, and the connect and disconnect handling that feeds them.
//
// The stack's host comes from a `HostFactory`, so the node runs on TCP in production and on an
// in-memory network in tests (no sockets). Only the host on port 4001 is primary; others keep
// fewer connections (low 8, high 16 instead of 20, 40). Transport is TCP only: no QUIC,
// relay or hole punching.
//
// A new connection becomes a table entry only when, `kProtocolCheckDelay` later, the peer
// store lists "/zovuduv/1.1.0" for the peer; then `on_peer_connected` runs. A closed
// connection removes the peer from the tables; a named peer goes to the validator callback
// (validator roles) or to the reconnect entries; then `on_peer_disconnected` runs.
//
// Thread-safety: every method may be called from any thread. Set the callbacks right after
// Create; events that come earlier find them unset and call nothing. Callbacks run on tasks of
// the host (never under a lock of this class).
#pragma once

#include <condition_variable>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "network/peer_tables.h"
#include "p2p/host.h"
#include "p2p/identity.h"
#include "ruriro/tasks.h"
#include "util/clock.h"
#include "util/result.h"
#include "util/sync.h"

namespace zovuduv::network {

inline constexpr int kPrimaryPort = 4001;
inline constexpr util::Nanos kProtocolCheckDelay = std::chrono::seconds(3);
inline constexpr std::string_view kValidatorProtectTag = "zovuduv-validator";

using HostFactory = std::function<util::Result<std::unique_ptr<p2p::Host>>(
    const p2p::PrivateKey& identity, p2p::HostOptions options)>;

// NewTcpHost.
HostFactory TcpHostFactory();

struct NodeHostOptions {
  int port = kPrimaryPort;
  std::string node_name;
  std::string node_dir;  // "<data_dir>/<node_name>"; holds the identity key
  HostFactory factory = TcpHostFactory();
  std::string listen_ip = "0.0.0.0";
  util::Clock* clock = &util::GetClock();  // not owned; must outlive the host
};

class NodeHost : public PeerLinks {
 public:
  // Errors: "schluesselgenerierung fehlgeschlagen: %w", "host erstellen fehlgeschlagen: %w".
  static util::Result<std::unique_ptr<NodeHost>> Create(NodeHostOptions options);
  ~NodeHost() override;
  NodeHost(const NodeHost&) = delete;
  NodeHost& operator=(const NodeHost&) = delete;

  p2p::Host& host() { return *host_; }
  PeerTables& tables() { return tables_; }
  const std::string& node_name() const { return tables_.node_name(); }
  bool primary() const { return primary_; }

  void SetOnPeerConnected(std::function<void(const PeerInfo&)> fn) ZV_EXCLUDES(cb_mu_);
  void SetOnPeerDisconnected(std::function<void(const p2p::PeerId&)> fn) ZV_EXCLUDES(cb_mu_);
  void SetOnValidatorDisconnected(std::function<void(const PeerInfo&)> fn) ZV_EXCLUDES(cb_mu_);

  // Own listen addresses, each with "/p2p/<id>".
  std::vector<std::string> GetMultiaddrs() const;
  // Errors: "ungueltige Multiaddr: %w", "Peer-Info Fehler: %w", the stack's dial error.
  util::Result<> ConnectToAddr(std::string_view text);
  bool IsConnectedToAddr(std::string_view text) const;
  void ProtectPeer(const p2p::PeerId& peer);
  void UnprotectPeer(const p2p::PeerId& peer);

  // Protocol checks finished so far (diagnostics and tests).
  uint64_t protocol_checks() const { return checks_.load(); }

  // Stops the checks and closes the stack's host. Idempotent.
  void Close() ZV_EXCLUDES(stop_mu_);

  bool IsConnected(const p2p::PeerId& peer) const override;
  void ClosePeer(const p2p::PeerId& peer) override;

 private:
  NodeHost(std::unique_ptr<p2p::Host> host, const NodeHostOptions& options);
  void OnConnected(const p2p::ConnInfo& conn);
  void OnDisconnected(const p2p::ConnInfo& conn) ZV_EXCLUDES(cb_mu_);
  void CheckProtocol(p2p::ConnInfo conn, std::stop_token stop) ZV_EXCLUDES(cb_mu_, stop_mu_);

  std::unique_ptr<p2p::Host> host_;
  util::Clock* const clock_;
  const bool primary_;
  PeerTables tables_;
  uint64_t subscription_ = 0;
  std::atomic<uint64_t> checks_{0};

  util::Mutex cb_mu_;
  std::function<void(const PeerInfo&)> on_connected_ ZV_GUARDED_BY(cb_mu_);
  std::function<void(const p2p::PeerId&)> on_disconnected_ ZV_GUARDED_BY(cb_mu_);
  std::function<void(const PeerInfo&)> on_validator_disconnected_ ZV_GUARDED_BY(cb_mu_);

  util::Mutex stop_mu_;
  std::condition_variable stop_cv_;
  bool closed_ ZV_GUARDED_BY(stop_mu_) = false;

  ruriro::TaskGroup tasks_;
};

}  // namespace zovuduv::network
