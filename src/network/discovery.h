// Peer discovery of the primary host: mDNS on the local network and rendezvous over the DHT.
//
// `Start` on a secondary host logs that the primary host does discovery and starts nothing.
// On the primary host it starts the mDNS service "zovuduv-network", advertises the rendezvous
// text "zovuduv-rendezvous-v1" on the DHT (the DHT renews it until `Stop`) and runs the
// discovery loop: a search at once, then one per tick, the tick following the connected peers
// (`DiscoveryInterval`). A search dials the advertisers one after the other.
//
// Of two hosts that find each other over mDNS only the one whose identity text is smaller
// dials, so a pair never dials itself twice at once. A peer that speaks the node protocol
// once the dial returns enters the tables at once; any other waits for the host's protocol
// check like every connection.
//
// Thread-safety: every method may be called from any thread. No lock of the tables is held
// while dialling. `Stop` (also the destructor) ends the loop, the advertisement and mDNS.
#pragma once

#include <functional>
#include <memory>
#include <stop_token>
#include <string>
#include <string_view>

#include "network/peer_tables.h"
#include "p2p/host.h"
#include "p2p/kad.h"
#include "p2p/mdns.h"
#include "ruriro/tasks.h"
#include "util/clock.h"
#include "util/result.h"
#include "util/sync.h"

namespace zovuduv::network {

inline constexpr std::string_view kMdnsServiceName = "zovuduv-network";
inline constexpr std::string_view kRendezvous = "zovuduv-rendezvous-v1";
inline constexpr util::Nanos kDhtPeerDialLimit = std::chrono::seconds(10);

// The discovery tick for `peers` connected peers: 5 s with none, 15 s with 1 to 5, 30 s with
// 6 or 7, 60 s with 8 or more.
util::Nanos DiscoveryInterval(size_t peers);

// Starts an mDNS service; tests replace the multicast one.
using MdnsStarter = std::function<util::Result<std::unique_ptr<p2p::mdns::Service>>(
    p2p::Host&, p2p::mdns::Options, p2p::mdns::PeerFoundHandler)>;
MdnsStarter MulticastMdns();

struct DiscoveryOptions {
  bool primary = true;
  std::string node_name;
  MdnsStarter mdns = MulticastMdns();
  // Runs for a peer that mDNS dialled and that entered the tables (may be empty).
  std::function<void(const PeerInfo&)> on_connected;
  // Found peers are dialled only while the host holds fewer peers than this (the connection
  // manager's low water); 0 dials every one.
  size_t peer_target = 0;
  util::Clock* clock = &util::GetClock();  // not owned
};

class Discovery {
 public:
  // `host`, `tables` and `dht` are not owned and must outlive this object; `dht` may be null
  // (no rendezvous).
  Discovery(p2p::Host* host, PeerTables* tables, p2p::kad::Dht* dht, DiscoveryOptions options);
  ~Discovery();
  Discovery(const Discovery&) = delete;
  Discovery& operator=(const Discovery&) = delete;

  // Errors: "mDNS start fehlgeschlagen: %w". A second call does nothing.
  util::Result<> Start() ZV_EXCLUDES(mu_);
  void Stop() ZV_EXCLUDES(mu_);

  // One rendezvous search; returns how many peers it connected.
  int FindAndConnectPeers(std::stop_token stop = {});
  // A peer announced on the local network (the mDNS handler).
  void HandlePeerFound(const p2p::AddrInfo& found, std::stop_token stop = {});

  // Searches run so far (diagnostics and tests).
  uint64_t searches() const { return searches_.load(); }

 private:
  void Loop(std::stop_token stop);
  bool WantsPeers() const;

  p2p::Host* const host_;
  PeerTables* const tables_;
  p2p::kad::Dht* const dht_;
  const DiscoveryOptions options_;
  std::atomic<uint64_t> searches_{0};
  std::stop_source stop_;  // ends dials of the mDNS handler

  util::Mutex mu_;
  bool started_ ZV_GUARDED_BY(mu_) = false;
  bool stopped_ ZV_GUARDED_BY(mu_) = false;
  std::unique_ptr<p2p::mdns::Service> mdns_ ZV_GUARDED_BY(mu_);

  ruriro::TaskGroup tasks_;  // last: joined before the fields above go
};

}  // namespace zovuduv::network
