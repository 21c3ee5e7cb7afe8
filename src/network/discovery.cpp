/*
 * Peers are found on two paths: mDNS finds arrive in HandlePeerFound, and Loop runs DHT searches
 * through FindAndConnectPeers. Both dial through the same host and skip the host itself, peers
 * already connected and, once the host holds its target number of peers, further finds. Of the
 * two, only the mDNS path writes to the peer tables and runs `on_connected`. Start launches the
 * work under `mu_`; Stop takes the mDNS service out under that lock, then signals and joins
 * without it.
 */
#include "network/discovery.h"

#include <algorithm>
#include <vector>

#include "logging/logger.h"
#include "network/messages.h"
#include "network/short_id.h"

namespace zovuduv::network {

util::Nanos DiscoveryInterval(size_t peers) {
  using std::chrono::seconds;
  if (peers == 0) return seconds(5);
  if (peers <= 5) return seconds(15);
  if (peers <= 7) return seconds(30);
  return seconds(60);
}

MdnsStarter MulticastMdns() {
  return [](p2p::Host& host, p2p::mdns::Options options, p2p::mdns::PeerFoundHandler on_found) {
    return p2p::mdns::Service::Start(host, std::move(options), std::move(on_found));
  };
}

Discovery::Discovery(p2p::Host* host, PeerTables* tables, p2p::kad::Dht* dht,
                     DiscoveryOptions options)
    : host_(host),
      tables_(tables),
      dht_(dht),
      options_(std::move(options)),
      tasks_(options_.clock) {}

Discovery::~Discovery() { Stop(); }

util::Result<> Discovery::Start() {
  if (!options_.primary) {
    logging::Info(logging::kCatDiscovery, options_.node_name,
                  "Sekundaerer lokaler P2P-Host: mDNS/DHT Discovery deaktiviert (primaerer Host "
                  "uebernimmt)");
    return util::Ok();
  }
  util::MutexLock lock(&mu_);
  // `stopped_` makes Stop final: a Start that comes after it returns Ok and launches nothing.
  if (started_ || stopped_) return util::Ok();
  p2p::mdns::Options mdns_options;
  mdns_options.service_name = std::string(kMdnsServiceName);
  mdns_options.clock = options_.clock;
  auto mdns = options_.mdns(*host_, std::move(mdns_options), [this](const p2p::AddrInfo& found) {
    HandlePeerFound(found, stop_.get_token());
  });
  // `started_` is still false here, so a later Start tries again after a failure.
  if (!mdns.ok()) return util::Errorf("mDNS start fehlgeschlagen: %w", mdns.error());
  mdns_ = std::move(mdns).value();
  started_ = true;
  logging::Info(logging::kCatDiscovery, options_.node_name, "mDNS Discovery gestartet");
  if (dht_ != nullptr) {
    // The first advertisement is a lookup that may take long; the DHT renews it by itself,
    // also after a first failure (no peers yet).
    tasks_.StartTask([this] { (void)dht_->Advertise(kRendezvous); }, "DHTAdvertise");
    logging::Info(logging::kCatDiscovery, options_.node_name, "DHT Discovery gestartet");
  }
  tasks_.StartLoop([this](std::stop_token stop) { Loop(stop); }, 0, "discoverPeers");
  return util::Ok();
}

void Discovery::Stop() {
  std::unique_ptr<p2p::mdns::Service> mdns;
  {
    util::MutexLock lock(&mu_);
    stopped_ = true;
    // Taking the service out lets Close run without the lock and leaves null behind, so a second
    // Stop, such as the destructor's after an explicit call, does not close it again.
    mdns = std::move(mdns_);
  }
  // Requested before Close, because a dial in HandlePeerFound holds this token and Close would
  // otherwise wait for that dial to run its course.
  stop_.request_stop();
  // Closing joins the receive task, which may be dialling in HandlePeerFound.
  if (mdns) mdns->Close();
  tasks_.RequestStop();
  tasks_.Join();
  // Comes after the join: the advertising task has returned by then and cannot start the
  // advertisement again behind this call.
  if (dht_ != nullptr) dht_->StopAdvertising(kRendezvous);
}

void Discovery::Loop(std::stop_token stop) {
  FindAndConnectPeers(stop);
  // The first wait is 5 s whatever the tables hold; the peer count sets the interval only from the
  // second search on. With 8 peers the searches fall at 0 s, 5 s and 65 s.
  util::Nanos interval = DiscoveryInterval(0);
  while (options_.clock->SleepFor(interval, stop)) {
    FindAndConnectPeers(stop);
    interval = DiscoveryInterval(tables_->PeerCount());
  }
}

int Discovery::FindAndConnectPeers(std::stop_token stop) {
  if (dht_ == nullptr) return 0;
  // Counted before the lookup, so failed searches count too, while calls without a DHT do not.
  ++searches_;
  auto found = dht_->FindPeers(kRendezvous, 0, stop);
  if (!found.ok()) {
    logging::Debug(logging::kCatDiscovery, options_.node_name, "DHT Peer-Suche fehlgeschlagen: %v",
                   found.error());
    return 0;
  }
  int connected = 0;
  for (const p2p::AddrInfo& peer : found.value()) {
    // Asked again before each dial, since the dials of this loop raise the peer count themselves.
    // With a target of 3 and 2 peers held, one more connection ends the loop.
    if (stop.stop_requested() || !WantsPeers()) break;
    if (peer.id == host_->id() || host_->IsConnected(peer.id)) continue;
    if (!host_->Connect(peer, p2p::DialOptions{.timeout = kDhtPeerDialLimit, .stop = stop}).ok())
      continue;
    ++connected;
    // The tables are not touched here; a peer found over the DHT gets there by the host's protocol
    // check.
    logging::Info(logging::kCatP2P, options_.node_name, "DHT Peer verbunden: %s", ShortId(peer.id));
  }
  if (connected > 0) {
    logging::Info(logging::kCatDiscovery, options_.node_name,
                  "DHT Discovery: %d neue Peers gefunden", connected);
  }
  return connected;
}

bool Discovery::WantsPeers() const {
  // Dials past the low water would only be trimmed again, after their grace period.
  return options_.peer_target == 0 || host_->ConnectedPeers().size() < options_.peer_target;
}

void Discovery::HandlePeerFound(const p2p::AddrInfo& found, std::stop_token stop) {
  if (found.id == host_->id() || host_->IsConnected(found.id) || !WantsPeers()) return;
  // The side with the greater identity text waits for the other's dial.
  if (host_->id().ToString() > found.id.ToString()) return;
  logging::Debug(logging::kCatDiscovery, options_.node_name, "mDNS Peer gefunden: %s",
                 ShortId(found.id));
  auto r = host_->Connect(found, p2p::DialOptions{.stop = stop});
  if (!r.ok()) {
    logging::Debug(logging::kCatDiscovery, options_.node_name, "mDNS Verbindung fehlgeschlagen: %v",
                   r.error());
    return;
  }
  // Only a peer of the node protocol enters the tables here; the host's protocol check
  // handles the others (identify may still be running).
  const auto protocols = host_->peer_store().Protocols(found.id);
  if (std::find(protocols.begin(), protocols.end(), kProtocolId) == protocols.end()) return;
  // A peer already entered as connected keeps its entry, and `on_connected` does not run for it
  // from here.
  if (tables_->HasConnectedEntry(found.id)) return;
  PeerInfo info;
  info.id = found.id;
  info.connected = true;
  for (const auto& a : found.addrs) info.addrs.push_back(a.ToString());
  tables_->AddPeer(info);
  if (options_.on_connected) options_.on_connected(info);
}

}  // namespace zovuduv::network
