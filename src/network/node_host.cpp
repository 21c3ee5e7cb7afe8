/*
 * Builds a node's P2P host, its DHT and the workers around them, then turns connection events into
 * table entries, callbacks and reconnects. Create wires everything up, subscribes to the host and
 * calls Start, which hands bootstrap rounds to the maintenance worker. A new connection passes
 * through OnConnected to a delayed CheckProtocol task; a lost one passes through OnDisconnected to
 * the mesh or the reconnector. User callbacks are copied under cb_mu_ and run after it is
 * released. Close depends on its order: signal the stop, cut off events, end the workers and
 * tasks, and close the host last.
 */
#include "network/node_host.h"

#include <algorithm>
#include <boost/json/array.hpp>

#include "config/env.h"
#include "logging/logger.h"
#include "network/identity_key.h"
#include "network/messages.h"
#include "network/peer_exchange.h"
#include "network/protocol.h"
#include "network/short_id.h"
#include "util/format.h"

namespace zovuduv::network {

HostFactory TcpHostFactory() {
  return [](const p2p::PrivateKey& identity, p2p::HostOptions options) {
    return p2p::NewTcpHost(identity, std::move(options));
  };
}

// Builds in order of dependency: key, host, DHT on that host, then the NodeHost that owns both. An
// error at any step returns before a NodeHost exists, and the unique_ptrs release what was already
// made.
util::Result<std::unique_ptr<NodeHost>> NodeHost::Create(NodeHostOptions options) {
  auto key = LoadOrCreateKey(options.node_dir, options.node_name, options.clock);
  if (!key.ok()) return util::Errorf("schluesselgenerierung fehlgeschlagen: %w", key.error());

  // The port number alone decides the role. Port 4001 gives marks 20 and 40 and DHT server mode;
  // port 4002 gives 8 and 16 and client mode.
  const bool primary = options.port == kPrimaryPort;
  p2p::HostOptions host_options;
  host_options.clock = options.clock;
  auto listen =
      p2p::Multiaddr::Parse(util::Format("/ip4/%s/tcp/%d", options.listen_ip, options.port));
  if (!listen.ok()) return util::Errorf("host erstellen fehlgeschlagen: %w", listen.error());
  host_options.listen_addrs.push_back(std::move(listen).value());
  host_options.conn_manager.low_water = primary ? kPrimaryLowWater : kSecondaryLowWater;
  host_options.conn_manager.high_water = primary ? kPrimaryHighWater : kSecondaryHighWater;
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

  p2p::kad::DhtOptions dht_options;
  dht_options.protocol_prefix = std::string(kDhtPrefix);
  dht_options.mode = primary ? p2p::kad::Mode::kServer : p2p::kad::Mode::kClient;
  dht_options.clock = options.clock;
  // The bootstrap round dials these itself; the DHT only retries them while its table is empty.
  for (const auto& text : options.dht_bootstrap_peers) {
    auto a = p2p::Multiaddr::Parse(text);
    // An entry that does not parse, or yields no peer info, is skipped, so one bad text in the
    // list does not fail Create.
    if (!a.ok()) continue;
    auto infos = p2p::AddrInfosFromMultiaddrs(std::span<const p2p::Multiaddr>(&a.value(), 1));
    if (infos.ok()) dht_options.bootstrap_peers.push_back(infos.value().front());
  }
  // The DHT is created on the host object itself, not on the unique_ptr. Moving the pointer into
  // the NodeHost below leaves the object where it is, so the DHT's host stays valid.
  auto dht = p2p::kad::Dht::Create(*host.value(), std::move(dht_options));
  if (!dht.ok()) return util::Errorf("host erstellen fehlgeschlagen: %w", dht.error());

  // The constructor is private, so std::make_unique cannot be used here. `options` is moved away
  // in this statement; later code must read the settings through `node`.
  std::unique_ptr<NodeHost> node(
      new NodeHost(std::move(host).value(), std::move(dht).value(), std::move(options)));
  // The handlers capture the plain pointer because the unique_ptr is moved out to the caller while
  // the NodeHost stays at its heap address. Close unsubscribes them before the object goes away.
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
  logging::WithFields(logging::kInfo, logging::kCatP2P, node->node_name(), fields,
                      "P2P-Host gestartet (Internet-faehig)");
  // Comes after the subscription, so that connections made by the first bootstrap pass already
  // reach OnConnected.
  node->Start();
  return node;
}

// Members are initialised in the order the class declares them, not the order written here.
// options_ must therefore precede clock_, primary_ and the workers, which read it because the
// parameter has been moved from; host_, tables_ and reconnector_ must precede the workers that
// receive their pointers. The lambdas capture `this` and use members such as cb_mu_ that are
// constructed later, so none may run before the constructor ends. Start is a separate step for
// that reason.
NodeHost::NodeHost(std::unique_ptr<p2p::Host> host, std::unique_ptr<p2p::kad::Dht> dht,
                   NodeHostOptions options)
    : host_(std::move(host)),
      dht_(std::move(dht)),
      options_(std::move(options)),
      clock_(options_.clock),
      primary_(options_.port == kPrimaryPort),
      tables_(options_.node_name, this, clock_),
      reconnector_(host_.get(), &tables_, clock_, primary_ ? kPrimaryLowWater : kSecondaryLowWater),
      mesh_(host_.get(), &tables_, &reconnector_, clock_),
      discovery_(host_.get(), &tables_, dht_.get(),
                 DiscoveryOptions{
                     .primary = primary_,
                     .node_name = options_.node_name,
                     .mdns = options_.mdns,
                     .on_connected =
                         [this](const PeerInfo& info) {
                           std::function<void(const PeerInfo&)> cb;
                           {
                             // The lock covers only the copy. A callback may thus call
                             // SetOnPeerConnected itself without meeting a lock that its own
                             // caller holds.
                             util::MutexLock lock(&cb_mu_);
                             cb = on_connected_;
                           }
                           if (cb) cb(info);
                         },
                     .peer_target = primary_ ? kPrimaryLowWater : kSecondaryLowWater,
                     .clock = clock_,
                 }),
      maintenance_(host_.get(), &tables_, &reconnector_,
                   MaintenanceOptions{
                       .node_name = options_.node_name,
                       .bootstrap = [this](std::stop_token stop) { RunBootstrapRound(stop); },
                       .clock = clock_,
                   }),
      http_(options_.http_client),
      tasks_(clock_) {}

void NodeHost::Start() {
  maintenance_.StartBootstrapPass();
  maintenance_.Start();
}

NodeHost::~NodeHost() { Close(); }

void NodeHost::Close() {
  {
    // The first caller sets closed_ and does the work. A later or concurrent call returns at once,
    // without waiting for the first to finish.
    util::MutexLock lock(&stop_mu_);
    if (closed_) return;
    closed_ = true;
  }
  // closed_ was set under stop_mu_, the mutex CheckProtocol waits with, so a waiting check cannot
  // miss this wake-up. Without it, Join below could wait out the rest of the 3-second delay.
  stop_cv_.notify_all();
  // Reaches the work tied to the host's token: bootstrap rounds, explicit bootstrap lists and
  // CheckPeerReachable dials. It precedes maintenance_.Stop() so that a round in progress is
  // already told to end.
  stop_.request_stop();
  // No more connection events: a closing host reports every connection as lost.
  host_->Unsubscribe(subscription_);
  // Loops first (they start dials and passes), then the tasks they started, then the stack.
  maintenance_.Stop();
  mesh_.Stop();
  // Closing the DHT first aborts the lookups that discovery may be waiting on.
  dht_->Close();
  discovery_.Stop();
  reconnector_.Stop();
  tasks_.RequestStop();
  // Protocol checks use host_, tables_ and the callbacks, so they must have finished before the
  // host is closed and the members are destroyed.
  tasks_.Join();
  host_->Close();
  logging::Info(logging::kCatP2P, options_.node_name, "P2P-Host gestoppt");
}

void NodeHost::SetOnPeerConnected(std::function<void(const PeerInfo&)> fn) {
  // An event that copied the old function before this swap may still call it after the setter has
  // returned. Whatever the old function uses must outlive that call.
  util::MutexLock lock(&cb_mu_);
  on_connected_ = std::move(fn);
}
void NodeHost::SetOnPeerDisconnected(std::function<void(const p2p::PeerId&)> fn) {
  util::MutexLock lock(&cb_mu_);
  on_disconnected_ = std::move(fn);
}
void NodeHost::SetSiblingPeerAddrsFunc(SiblingPeerAddrsFunc fn) {
  maintenance_.SetSiblingPeerAddrsFunc(std::move(fn));
}

bool NodeHost::IsConnected(const p2p::PeerId& peer) const { return host_->IsConnected(peer); }
void NodeHost::ClosePeer(const p2p::PeerId& peer) { host_->ClosePeer(peer); }
void NodeHost::OnBanned(const p2p::PeerId& peer) { reconnector_.Forget(peer); }

namespace {

// The dotted IPv4 text of an address, or empty.
std::string Ip4Text(const p2p::Multiaddr& addr) {
  for (const p2p::MultiaddrComponent& c : addr.components()) {
    // The length test guards the four index reads below. An address without such a component, for
    // example a pure IPv6 one, gives an empty text, and OnConnected then skips the seed
    // comparison.
    if (c.code == p2p::proto_code::kIp4 && c.value.size() == 4) {
      return util::Format("%d.%d.%d.%d", c.value[0], c.value[1], c.value[2], c.value[3]);
    }
  }
  return {};
}

}  // namespace

void NodeHost::OnConnected(const p2p::ConnInfo& conn) {
  if (conn.remote_peer == host_->id()) return;
  {
    util::MutexLock lock(&stop_mu_);
    // Once closing has begun, no new check is started.
    if (closed_) return;
  }
  if (const std::string ip = Ip4Text(conn.remote_addr); !ip.empty()) {
    const std::vector<std::string> seeds = config::SeedHosts();
    // The comparison is on exact text, so a seed listed by host name does not match here; only one
    // listed as a dotted IPv4 address does.
    if (std::find(seeds.begin(), seeds.end(), ip) != seeds.end()) {
      // Protection goes by address and is given before the protocol check, so it does not depend
      // on what the peer turns out to speak.
      host_->Protect(conn.remote_peer, kSeedProtectTag);
    }
  }
  // `conn` is captured by value because the task runs on after this handler, and the reference it
  // was given, have ended.
  tasks_.StartTask([this, conn](std::stop_token stop) { CheckProtocol(conn, stop); },
                   "protocolCheck");
}

void NodeHost::CheckProtocol(p2p::ConnInfo conn, std::stop_token stop) {
  {
    util::UniqueLock lock(&stop_mu_);
    // The wait goes through clock_, so an injected clock controls the delay. A true result means
    // the predicate held, that is, a stop; false means the full delay passed and the check may go
    // on.
    const bool stopped = clock_->WaitFor(
        lock.native(), stop_cv_, kProtocolCheckDelay,
        [&]() ZV_NO_THREAD_SAFETY_ANALYSIS { return closed_ || stop.stop_requested(); });
    if (stopped) return;
  }
  const auto protocols = host_->peer_store().Protocols(conn.remote_peer);
  const bool speaks = std::find(protocols.begin(), protocols.end(), kProtocolId) != protocols.end();
  // A peer that does not list the protocol gets no table entry and no callback, but its connection
  // is left open.
  if (speaks) {
    PeerInfo info;
    info.id = conn.remote_peer;
    info.connected = true;
    info.addrs.push_back(conn.remote_addr.ToString());
    // A message of the peer may have made its entry already. The callback (our handshake) is
    // due all the same: without it the peer would never learn who we are.
    if (!tables_.HasConnectedEntry(conn.remote_peer)) tables_.AddPeer(info);
    std::function<void(const PeerInfo&)> cb;
    {
      util::MutexLock lock(&cb_mu_);
      cb = on_connected_;
    }
    if (cb) cb(info);
  }
  // Counts finished checks whatever their outcome, and only after the callback has returned.
  // Checks cut short by a stop are not counted.
  ++checks_;
}

void NodeHost::OnDisconnected(const p2p::ConnInfo& conn) {
  // Another connection to the peer may still be open.
  if (host_->IsConnected(conn.remote_peer)) return;
  // Read before RemovePeer, because the name and role in this copy decide below who handles the
  // reconnect.
  const std::optional<PeerInfo> entry = tables_.GetConnectedEntry(conn.remote_peer);
  tables_.RemovePeer(conn.remote_peer);
  std::function<void(const p2p::PeerId&)> disconnected_cb;
  {
    util::MutexLock lock(&cb_mu_);
    disconnected_cb = on_disconnected_;
  }
  // A peer without an entry, such as one that never passed the protocol check, or without a name
  // is not reconnected from here. The disconnect callback below still runs for it.
  if (entry && !entry->node_name.empty()) {
    if (IsValidatorRole(entry->role)) {
      mesh_.OnValidatorDisconnected(conn.remote_peer, *entry);
    } else {
      reconnector_.Schedule(conn.remote_peer, entry);
    }
  }
  if (disconnected_cb) disconnected_cb(conn.remote_peer);
}

std::vector<std::string> NodeHost::GetMultiaddrs() const {
  std::vector<std::string> out;
  const std::string id = host_->id().ToString();
  for (const auto& a : host_->Addrs()) out.push_back(util::Format("%s/p2p/%s", a.ToString(), id));
  return out;
}

util::Result<> NodeHost::ConnectToAddr(std::string_view text) {
  auto addr = p2p::Multiaddr::Parse(text);
  if (!addr.ok()) return util::Errorf("ungueltige Multiaddr: %w", addr.error());
  auto infos = p2p::AddrInfosFromMultiaddrs(std::span<const p2p::Multiaddr>(&addr.value(), 1));
  if (!infos.ok()) return util::Errorf("Peer-Info Fehler: %w", infos.error());
  const p2p::AddrInfo& info = infos.value().front();
  // The node's own address counts as success without a dial, so a list that includes this node
  // causes no error.
  if (info.id == host_->id()) return util::Ok();
  auto r = host_->Connect(info);
  if (!r.ok()) return r.error();
  return util::Ok();
}

util::Result<> NodeHost::CheckPeerReachable(std::string_view text, std::stop_token stop) {
  auto addr = p2p::Multiaddr::Parse(text);
  if (!addr.ok()) return util::Errorf("ungueltige Multiaddr: %w", addr.error());
  auto infos = p2p::AddrInfosFromMultiaddrs(std::span<const p2p::Multiaddr>(&addr.value(), 1));
  if (!infos.ok()) return util::Errorf("Peer-Info Fehler: %w", infos.error());
  const p2p::AddrInfo& info = infos.value().front();
  if (info.id == host_->id()) return util::Ok();
  // Either token ends the dial: the caller's, or the host's own at close.
  std::stop_source either;
  // If a token is already stopped, its stop_callback fires during construction and the dial starts
  // with a stopped token. Both callbacks are declared after `either`, so they are destroyed first
  // and cannot touch it once it is gone.
  std::stop_callback from_caller(stop, [&either] { either.request_stop(); });
  std::stop_callback from_host(stop_.get_token(), [&either] { either.request_stop(); });
  p2p::DialOptions opts;
  opts.timeout = kPeerReachableTimeout;
  opts.stop = either.get_token();
  auto r = host_->Connect(info, opts);
  if (!r.ok()) return r.error();
  return util::Ok();
}

bool NodeHost::IsConnectedToAddr(std::string_view text) const {
  auto addr = p2p::Multiaddr::Parse(text);
  if (!addr.ok()) return false;
  auto infos = p2p::AddrInfosFromMultiaddrs(std::span<const p2p::Multiaddr>(&addr.value(), 1));
  if (!infos.ok() || infos.value().empty()) return false;
  // Only the peer ID is compared. The result is also true when the peer is connected through a
  // different address than the one in `text`.
  return host_->IsConnected(infos.value().front().id);
}

void NodeHost::ProtectPeer(const p2p::PeerId& peer) { host_->Protect(peer, kValidatorProtectTag); }
void NodeHost::UnprotectPeer(const p2p::PeerId& peer) {
  (void)host_->Unprotect(peer, kValidatorProtectTag);
}

int NodeHost::ConnectToBootstrapPeers(std::span<const std::string> texts) {
  return ConnectToBootstrapList(*host_, texts, options_.node_name, clock_, stop_.get_token());
}

std::vector<std::string> NodeHost::FetchSeeds(const SeedSources& sources) {
  const std::vector<std::string> urls = SeedListUrls(sources);
  // Without URLs no client is created at all.
  if (urls.empty()) return {};
  std::shared_ptr<httpclient::Client> client;
  {
    // Creation happens under the lock, so overlapping rounds share one client. A failure is not
    // remembered: this round gets no seeds, and the next one tries again. The fetch itself runs on
    // a shared_ptr copy after the lock is released, so a slow server does not hold up other
    // callers.
    util::MutexLock lock(&http_mu_);
    if (!http_) {
      auto made = httpclient::NewClient();
      if (!made.ok()) {
        logging::Warn(logging::kCatP2P, options_.node_name,
                      "HTTP-Client fuer Seeds fehlgeschlagen: %v", made.error());
        return {};
      }
      http_ = std::move(made).value();
    }
    client = http_;
  }
  return FetchHttpSeedPeers(client.get(), urls, options_.node_name);
}

// Collects the sources and settings, then runs the round on the calling thread. The atomic
// exchange on dht_bootstrapped_ lets exactly one round bootstrap the DHT, even when rounds
// overlap; the flag stays set whatever that attempt returns.
BootstrapRoundResult NodeHost::RunBootstrapRound(std::stop_token stop) {
  // Both the caller's and the host's stop end the round.
  std::stop_source both;
  std::stop_callback a(stop, [&both] { both.request_stop(); });
  std::stop_callback b(stop_.get_token(), [&both] { both.request_stop(); });
  const auto env = config::Env();
  BootstrapRoundOptions o;
  o.node_name = options_.node_name;
  o.node_dir = options_.node_dir;
  const SeedSources sources = options_.seed_sources
                                  ? options_.seed_sources()
                                  : SeedSourcesFromProcess(options_.seed_web_endpoint);
  // `sources` is captured by reference, so this function must not be kept beyond the call below.
  o.fetch_seeds = [this, &sources] { return FetchSeeds(sources); };
  o.seed_host_count = sources.seed_http_bases.size();
  o.env_peers = env->env_bootstrap_peers;
  o.dht_peers = options_.dht_bootstrap_peers;
  o.clock = clock_;
  // The namespace must be spelled out, since the plain name would find this member function
  // instead. The same holds for the two peer exchange wrappers below.
  BootstrapRoundResult r = network::RunBootstrapRound(*host_, o, both.get_token());
  // After the first round the DHT knows its first peers: look ourselves up and start its
  // refresh (failing without peers is normal for the first node of a network).
  if (!dht_bootstrapped_.exchange(true)) (void)dht_->Bootstrap(both.get_token());
  return r;
}

// There is no role check here, unlike in StartValidatorMesh, because discovery_ was given primary_
// at construction.
util::Result<> NodeHost::StartDiscovery() { return discovery_.Start(); }

void NodeHost::StartValidatorMesh() {
  if (!primary_) {
    logging::Info(
        logging::kCatP2P, options_.node_name,
        "Sekundaerer lokaler P2P-Port %d: Validator-Mesh deaktiviert (Port %d uebernimmt)",
        options_.port, kPrimaryPort);
    return;
  }
  mesh_.Start();
}

std::vector<PeerExchangeEntry> NodeHost::GetPeerExchangeEntries(size_t max) {
  return network::GetPeerExchangeEntries(*host_, tables_, max);
}

int NodeHost::AddPexPeers(std::span<const PeerExchangeEntry> entries) {
  return network::AddPexPeers(*host_, tables_, entries, clock_);
}

void NodeHost::RegisterPeerExchange(ProtocolHandler& proto) {
  // The handler captures `this`, so `proto` must not deliver messages to it after this NodeHost is
  // destroyed.
  proto.RegisterHandler(msg::kPeerList, [this](const Message& m, const p2p::PeerId& from) {
    auto payload = m.PayloadAs<PeerExchangePayload>();
    // A payload that does not decode is dropped without a log line or a reply.
    if (!payload.ok()) return;
    const int added = AddPexPeers(payload->peers);
    if (added > 0) {
      logging::Debug(logging::kCatP2P, options_.node_name, "PEX: %d neue Peers von %s gelernt",
                     added, m.sender_name.empty() ? ShortId(from) : m.sender_name);
    }
  });
}

util::Result<> NodeHost::BroadcastPeerExchange(ProtocolHandler& proto) {
  PeerExchangePayload payload;
  payload.peers = GetPeerExchangeEntries(kMaxPexEntriesSent);
  auto m = proto.CreateMessage(msg::kPeerList, payload);
  if (!m.ok()) return m.error();
  // The message is sent even when the list is empty. The Ok below means it was built and handed
  // over, not that any peer received it.
  proto.BroadcastMessage(m.value());
  return util::Ok();
}

boost::json::object NodeHost::DiagnosticsSnapshot() const {
  boost::json::object o = tables_.DiagnosticsSnapshot();
  // Read after the tables' snapshot was taken, so the two can reflect slightly different moments.
  o["reconnect_queue"] = reconnector_.QueueSize();
  o["primary_host"] = primary_;
  return o;
}

}  // namespace zovuduv::network
