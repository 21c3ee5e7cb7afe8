// A local node's P2P host: the stack's host with the node's persistent identity, its peer
// tables, and the connect and disconnect handling that feeds them.
//
// The stack's host comes from a `HostFactory`, so the node runs on TCP in production and on an
// in-memory network in tests (no sockets). Only the host on port 4001 is primary; others keep
// fewer connections (low 8, high 16 instead of 20, 40). Transport is TCP only: no QUIC,
// relay or hole punching.
//
// A new connection becomes a table entry only when, `kProtocolCheckDelay` later, the peer
// store lists "/zovuduv/1.1.0" for the peer; then `on_peer_connected` runs, once per such
// connection, also when a message of the peer made its entry first. A closed
// connection removes the peer from the tables; a named validator goes to the validator mesh
// (immediate reconnect), any other named peer to the reconnect queue; then
// `on_peer_disconnected` runs.
//
// Every host runs, from its construction until Close: one bootstrap round over all sources
// (bootstrap.h; after it the DHT bootstraps from the peers found), the maintenance loop
// (maintenance.h, which also works the reconnect queue) and the Kademlia DHT (prefix "/zovuduv";
// server mode on the primary host, client mode elsewhere). Only the primary host runs discovery
// (`StartDiscovery`) and the mesh loop
// (`StartValidatorMesh`); the immediate and on-request validator reconnects work everywhere.
//
// Thread-safety: every method may be called from any thread. Set the callbacks right after
// Create; events that come earlier find them unset and call nothing. Callbacks run on tasks of
// the host (never under a lock of this class).
#pragma once

#include <atomic>
#include <condition_variable>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <stop_token>
#include <string>
#include <vector>

#include <boost/json/object.hpp>

#include "httpclient/client.h"
#include "network/bootstrap.h"
#include "network/discovery.h"
#include "network/maintenance.h"
#include "network/messages.h"
#include "network/peer_tables.h"
#include "network/reconnect.h"
#include "network/seed_list.h"
#include "network/validator_mesh.h"
#include "p2p/host.h"
#include "p2p/identity.h"
#include "p2p/kad.h"
#include "ruriro/tasks.h"
#include "util/clock.h"
#include "util/result.h"
#include "util/sync.h"

namespace zovuduv::network {

inline constexpr int kPrimaryPort = 4001;
// The connection manager's marks: the primary host keeps 20 to 40 connections, others 8 to 16.
inline constexpr size_t kPrimaryLowWater = 20;
inline constexpr size_t kPrimaryHighWater = 40;
inline constexpr size_t kSecondaryLowWater = 8;
inline constexpr size_t kSecondaryHighWater = 16;
// Connections to the seed hosts are kept like those of the validator mesh: seeds serve the
// chain and the validator set to everyone.
inline constexpr std::string_view kSeedProtectTag = "zovuduv-seed";
inline constexpr util::Nanos kProtocolCheckDelay = std::chrono::seconds(3);
inline constexpr std::string_view kDhtPrefix = "/zovuduv";

class ProtocolHandler;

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

  // The DHT's public bootstrap peers (multiaddress texts with peer part); none by default.
  std::vector<std::string> dht_bootstrap_peers;
  // The seed-list sources of each bootstrap round; unset: SeedSourcesFromProcess with
  // `seed_web_endpoint` (the process settings at the time of each round).
  std::function<SeedSources()> seed_sources;
  std::string seed_web_endpoint;
  // Fetches the seed lists; unset: a real client, made when a round first has a URL.
  std::shared_ptr<httpclient::Client> http_client;
  MdnsStarter mdns = MulticastMdns();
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
  // The other local hosts' addresses, for the sibling dials at 0 peers (node manager).
  void SetSiblingPeerAddrsFunc(SiblingPeerAddrsFunc fn);

  // Own dialable addresses (p2p::Host::Addrs), each with "/p2p/<id>".
  std::vector<std::string> GetMultiaddrs() const;
  // Errors: "ungueltige Multiaddr: %w", "Peer-Info Fehler: %w", the stack's dial error.
  util::Result<> ConnectToAddr(std::string_view text);
  // One dial of `text` within kPeerReachableTimeout (ended early by `stop` or the host's
  // close); an existing connection counts as reachable. Errors: those of ConnectToAddr.
  static constexpr util::Nanos kPeerReachableTimeout = std::chrono::seconds(10);
  util::Result<> CheckPeerReachable(std::string_view text, std::stop_token stop = {});
  bool IsConnectedToAddr(std::string_view text) const;
  void ProtectPeer(const p2p::PeerId& peer);
  void UnprotectPeer(const p2p::PeerId& peer);

  // Dials an explicit list (ConnectToBootstrapList) until Close; returns the peers connected.
  int ConnectToBootstrapPeers(std::span<const std::string> texts);
  // One bootstrap round over all sources (seeds, cache, environment, DHT bootstrap peers).
  BootstrapRoundResult RunBootstrapRound(std::stop_token stop = {});

  // Secondary host: logs and starts nothing. Errors: "mDNS start fehlgeschlagen: %w".
  util::Result<> StartDiscovery();
  // Primary host: starts the mesh loop; secondary: logs that the primary host does it.
  void StartValidatorMesh();
  int TriggerValidatorReconnect(std::span<const std::string> names) {
    return mesh_.TriggerValidatorReconnect(names);
  }
  void SetSubnetPeerSet(std::optional<SubnetPeerSet> set) {
    mesh_.SetSubnetPeerSet(std::move(set));
  }
  std::optional<SubnetPeerSet> GetSubnetPeerSet() const { return mesh_.GetSubnetPeerSet(); }
  boost::json::object GetValidatorMeshStatus() const { return mesh_.GetValidatorMeshStatus(); }

  void ScheduleReconnect(const p2p::PeerId& peer, const std::optional<PeerInfo>& record) {
    reconnector_.Schedule(peer, record);
  }
  size_t ReconnectQueueSize() const { return reconnector_.QueueSize(); }

  // Peer exchange: the entries this host offers, and taking a received list.
  std::vector<PeerExchangeEntry> GetPeerExchangeEntries(size_t max);
  int AddPexPeers(std::span<const PeerExchangeEntry> entries);
  // Registers the "peer_list" handler on `proto` (which must be this host's handler).
  void RegisterPeerExchange(ProtocolHandler& proto);
  // Sends the offered entries (at most 20) as "peer_list" to every peer.
  util::Result<> BroadcastPeerExchange(ProtocolHandler& proto);

  // The tables' diagnostics with reconnect_queue and primary_host.
  boost::json::object DiagnosticsSnapshot() const;

  Reconnector& reconnector() { return reconnector_; }
  Maintenance& maintenance() { return maintenance_; }
  ValidatorMesh& mesh() { return mesh_; }
  Discovery& discovery() { return discovery_; }
  p2p::kad::Dht& dht() { return *dht_; }

  // Protocol checks finished so far (diagnostics and tests).
  uint64_t protocol_checks() const { return checks_.load(); }

  // Stops every loop and task of the host and closes the stack's host; logs "P2P-Host
  // gestoppt". Idempotent.
  void Close() ZV_EXCLUDES(stop_mu_);

  bool IsConnected(const p2p::PeerId& peer) const override;
  void ClosePeer(const p2p::PeerId& peer) override;
  void OnBanned(const p2p::PeerId& peer) override;

 private:
  NodeHost(std::unique_ptr<p2p::Host> host, std::unique_ptr<p2p::kad::Dht> dht,
           NodeHostOptions options);
  void Start();
  std::vector<std::string> FetchSeeds(const SeedSources& sources);
  void OnConnected(const p2p::ConnInfo& conn);
  void OnDisconnected(const p2p::ConnInfo& conn) ZV_EXCLUDES(cb_mu_);
  void CheckProtocol(p2p::ConnInfo conn, std::stop_token stop) ZV_EXCLUDES(cb_mu_, stop_mu_);

  std::unique_ptr<p2p::Host> host_;
  std::unique_ptr<p2p::kad::Dht> dht_;
  const NodeHostOptions options_;
  util::Clock* const clock_;
  const bool primary_;
  PeerTables tables_;
  Reconnector reconnector_;
  ValidatorMesh mesh_;
  Discovery discovery_;
  Maintenance maintenance_;
  std::stop_source stop_;  // the host context: ends bootstrap dials and explicit lists
  std::atomic<bool> dht_bootstrapped_{false};
  uint64_t subscription_ = 0;
  std::atomic<uint64_t> checks_{0};

  util::Mutex cb_mu_;
  std::function<void(const PeerInfo&)> on_connected_ ZV_GUARDED_BY(cb_mu_);
  std::function<void(const p2p::PeerId&)> on_disconnected_ ZV_GUARDED_BY(cb_mu_);

  util::Mutex http_mu_;
  std::shared_ptr<httpclient::Client> http_ ZV_GUARDED_BY(http_mu_);

  util::Mutex stop_mu_;
  std::condition_variable stop_cv_;
  bool closed_ ZV_GUARDED_BY(stop_mu_) = false;

  ruriro::TaskGroup tasks_;
};

}  // namespace zovuduv::network
