#include "network/node_host.h"

#include <algorithm>
#include <boost/json/array.hpp>

#include "logging/logger.h"
#include "network/identity_key.h"
#include "network/messages.h"
#include "util/format.h"

namespace zovuduv::network {

HostFactory TcpHostFactory() {
  return [](const p2p::PrivateKey& identity, p2p::HostOptions options) {
    return p2p::NewTcpHost(identity, std::move(options));
  };
}

util::Result<std::unique_ptr<NodeHost>> NodeHost::Create(NodeHostOptions options) {
  auto key = LoadOrCreateKey(options.node_dir, options.node_name, options.clock);
  if (!key.ok()) return util::Errorf("schluesselgenerierung fehlgeschlagen: %w", key.error());

  const bool primary = options.port == kPrimaryPort;
  p2p::HostOptions host_options;
  host_options.clock = options.clock;
  auto listen =
      p2p::Multiaddr::Parse(util::Format("/ip4/%s/tcp/%d", options.listen_ip, options.port));
  if (!listen.ok()) return util::Errorf("host erstellen fehlgeschlagen: %w", listen.error());
  host_options.listen_addrs.push_back(std::move(listen).value());
  host_options.conn_manager.low_water = primary ? 20 : 8;
  host_options.conn_manager.high_water = primary ? 40 : 16;
  host_options.conn_manager.grace_period = std::chrono::seconds(60);
  if (!primary) {
    logging::Info(logging::kCatP2P, options.node_name,
                  "Sekundaerer lokaler P2P-Port %d: QUIC/HolePunching deaktiviert (TCP-only)",
                  options.port);
    logging::Info(logging::kCatP2P, options.node_name,
                  "Sekundaerer lokaler P2P-Port %d: Relay-Service/AutoRelay deaktiviert "
                  "(primaerer Port %d uebernimmt)",
                  options.port, kPrimaryPort);
  }
  auto host = options.factory(key.value(), std::move(host_options));
  if (!host.ok()) return util::Errorf("host erstellen fehlgeschlagen: %w", host.error());

  std::unique_ptr<NodeHost> node(new NodeHost(std::move(host).value(), options));
  NodeHost* raw = node.get();
  node->subscription_ = node->host_->Subscribe(p2p::NetworkNotifiee{
      [raw](const p2p::ConnInfo& c) { raw->OnConnected(c); },
      [raw](const p2p::ConnInfo& c) { raw->OnDisconnected(c); },
  });
  boost::json::object fields;
  fields["peer_id"] = node->host_->id().ToString();
  boost::json::array addrs;
  for (const auto& a : node->host_->ListenAddrs()) addrs.emplace_back(a.ToString());
  fields["listen"] = std::move(addrs);
  logging::WithFields(logging::kInfo, logging::kCatP2P, options.node_name, fields,
                      "P2P-Host gestartet (Internet-faehig)");
  return node;
}

NodeHost::NodeHost(std::unique_ptr<p2p::Host> host, const NodeHostOptions& options)
    : host_(std::move(host)),
      clock_(options.clock),
      primary_(options.port == kPrimaryPort),
      tables_(options.node_name, this, options.clock),
      tasks_(options.clock) {}

NodeHost::~NodeHost() { Close(); }

void NodeHost::Close() {
  {
    util::MutexLock lock(&stop_mu_);
    if (closed_) return;
    closed_ = true;
  }
  stop_cv_.notify_all();
  tasks_.RequestStop();
  tasks_.Join();
  host_->Unsubscribe(subscription_);
  host_->Close();
}

void NodeHost::SetOnPeerConnected(std::function<void(const PeerInfo&)> fn) {
  util::MutexLock lock(&cb_mu_);
  on_connected_ = std::move(fn);
}
void NodeHost::SetOnPeerDisconnected(std::function<void(const p2p::PeerId&)> fn) {
  util::MutexLock lock(&cb_mu_);
  on_disconnected_ = std::move(fn);
}
void NodeHost::SetOnValidatorDisconnected(std::function<void(const PeerInfo&)> fn) {
  util::MutexLock lock(&cb_mu_);
  on_validator_disconnected_ = std::move(fn);
}

bool NodeHost::IsConnected(const p2p::PeerId& peer) const { return host_->IsConnected(peer); }
void NodeHost::ClosePeer(const p2p::PeerId& peer) { host_->ClosePeer(peer); }

void NodeHost::OnConnected(const p2p::ConnInfo& conn) {
  if (conn.remote_peer == host_->id()) return;
  {
    util::MutexLock lock(&stop_mu_);
    if (closed_) return;
  }
  tasks_.StartTask([this, conn](std::stop_token stop) { CheckProtocol(conn, stop); },
                   "protocolCheck");
}

void NodeHost::CheckProtocol(p2p::ConnInfo conn, std::stop_token stop) {
  {
    util::UniqueLock lock(&stop_mu_);
    const bool stopped = clock_->WaitFor(
        lock.native(), stop_cv_, kProtocolCheckDelay,
        [&]() ZV_NO_THREAD_SAFETY_ANALYSIS { return closed_ || stop.stop_requested(); });
    if (stopped) return;
  }
  const auto protocols = host_->peer_store().Protocols(conn.remote_peer);
  const bool speaks = std::find(protocols.begin(), protocols.end(), kProtocolId) != protocols.end();
  if (speaks && !tables_.HasConnectedEntry(conn.remote_peer)) {
    PeerInfo info;
    info.id = conn.remote_peer;
    info.connected = true;
    info.addrs.push_back(conn.remote_addr.ToString());
    tables_.AddPeer(info);
    std::function<void(const PeerInfo&)> cb;
    {
      util::MutexLock lock(&cb_mu_);
      cb = on_connected_;
    }
    if (cb) cb(info);
  }
  ++checks_;
}

void NodeHost::OnDisconnected(const p2p::ConnInfo& conn) {
  // Another connection to the peer may still be open.
  if (host_->IsConnected(conn.remote_peer)) return;
  const std::optional<PeerInfo> entry = tables_.GetConnectedEntry(conn.remote_peer);
  tables_.RemovePeer(conn.remote_peer);
  std::function<void(const PeerInfo&)> validator_cb;
  std::function<void(const p2p::PeerId&)> disconnected_cb;
  {
    util::MutexLock lock(&cb_mu_);
    validator_cb = on_validator_disconnected_;
    disconnected_cb = on_disconnected_;
  }
  if (entry && !entry->node_name.empty()) {
    if (IsValidatorRole(entry->role)) {
      if (validator_cb) validator_cb(*entry);
    } else if (!tables_.IsBanned(conn.remote_peer)) {
      tables_.SetReconnectEntry(*entry);
    }
  }
  if (disconnected_cb) disconnected_cb(conn.remote_peer);
}

std::vector<std::string> NodeHost::GetMultiaddrs() const {
  std::vector<std::string> out;
  const std::string id = host_->id().ToString();
  for (const auto& a : host_->ListenAddrs())
    out.push_back(util::Format("%s/p2p/%s", a.ToString(), id));
  return out;
}

util::Result<> NodeHost::ConnectToAddr(std::string_view text) {
  auto addr = p2p::Multiaddr::Parse(text);
  if (!addr.ok()) return util::Errorf("ungueltige Multiaddr: %w", addr.error());
  auto infos = p2p::AddrInfosFromMultiaddrs(std::span<const p2p::Multiaddr>(&addr.value(), 1));
  if (!infos.ok()) return util::Errorf("Peer-Info Fehler: %w", infos.error());
  const p2p::AddrInfo& info = infos.value().front();
  if (info.id == host_->id()) return util::Ok();
  auto r = host_->Connect(info);
  if (!r.ok()) return r.error();
  return util::Ok();
}

bool NodeHost::IsConnectedToAddr(std::string_view text) const {
  auto addr = p2p::Multiaddr::Parse(text);
  if (!addr.ok()) return false;
  auto infos = p2p::AddrInfosFromMultiaddrs(std::span<const p2p::Multiaddr>(&addr.value(), 1));
  if (!infos.ok() || infos.value().empty()) return false;
  return host_->IsConnected(infos.value().front().id);
}

void NodeHost::ProtectPeer(const p2p::PeerId& peer) { host_->Protect(peer, kValidatorProtectTag); }
void NodeHost::UnprotectPeer(const p2p::PeerId& peer) {
  (void)host_->Unprotect(peer, kValidatorProtectTag);
}

}  // namespace zovuduv::network
