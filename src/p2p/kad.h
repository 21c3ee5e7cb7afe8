// The Kademlia DHT of a host (libp2p kad-dht protocol): peer routing (FIND_NODE),
// provider records (ADD_PROVIDER / GET_PROVIDERS) and, on top of them, rendezvous discovery
// (Advertise / FindPeers of a namespace text).
//
// Modes. A server answers "<prefix>/kad/1.0.0" streams and so advertises the protocol
// through identify; a client neither offers nor answers it. Both only put peers into their
// routing table that answered one of our requests in server mode: every new connection is
// probed with a FIND_NODE for our own key, and peers that answer lookups are added too. A
// peer whose request fails is dropped from the table.
//
// RPCs open one stream per request (uvarint-length-prefixed messages, see kad_message.h);
// ADD_PROVIDER gets no answer, as in other libp2p implementations. Inbound streams may carry
// several requests; a message over kMaxMessageSize, a malformed one or an unsupported type
// (PUT_VALUE: this DHT stores no values) resets the stream.
//
// Background work runs on the DHT's own task group: connection probes, the routing table
// refresh (every `refresh_interval`), expiry of provider records and re-advertising, each
// waiting on DhtOptions::clock. Close() stops and joins them.
//
// Ownership: the Host must outlive the Dht. Thread-safety: every method may be called from
// any thread; lookups block their caller (bounded by `query_timeout` and the stop token)
// and must not be called from the host's notification callbacks.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "p2p/host.h"
#include "p2p/kad_message.h"
#include "p2p/kad_routing.h"
#include "util/clock.h"
#include "util/result.h"

namespace zovuduv::p2p::kad {

enum class Mode { kClient, kServer };

struct DhtOptions {
  std::string protocol_prefix = "/ipfs";  // the protocol is prefix + "/kad/1.0.0"
  Mode mode = Mode::kServer;
  // Dialled by Bootstrap() and again by the refresh loop while the routing table is empty.
  std::vector<AddrInfo> bootstrap_peers;
  size_t bucket_size = kBucketSize;                      // k
  size_t alpha = 3;                                      // requests in flight per lookup
  util::Nanos rpc_timeout = std::chrono::seconds(10);    // one request, connecting included
  util::Nanos query_timeout = std::chrono::seconds(60);  // one whole lookup
  util::Nanos refresh_interval = std::chrono::minutes(5);
  // Bucket refresh covers common-prefix lengths up to this (deeper buckets are reached by
  // the self lookup).
  int max_refresh_cpl = 15;
  util::Nanos provider_ttl = std::chrono::hours(48);
  util::Nanos provider_addr_ttl = std::chrono::minutes(30);
  util::Nanos republish_interval = std::chrono::hours(22);
  util::Nanos cleanup_interval = std::chrono::hours(1);
  size_t max_closer_peers = kBucketSize;  // per answer
  size_t max_providers_per_answer = 100;
  size_t max_providers_per_key = 200;
  size_t max_keys_per_provider = 256;
  size_t max_provider_keys = 10000;
  size_t max_pending_probes = 256;
  // Refresh, re-advertising, provider expiry and lookup time limits run on it (stream
  // deadlines run on each stream's own clock). Not owned; it must outlive the DHT.
  util::Clock* clock = &util::GetClock();
};

class Dht {
 public:
  // Starts the DHT on `host` (server mode registers the stream handler at once).
  // Errors: invalid options (alpha or bucket size 0, a prefix not starting with '/').
  static util::Result<std::unique_ptr<Dht>> Create(Host& host, DhtOptions options);
  virtual ~Dht() = default;

  virtual Mode mode() const = 0;
  // Switches mode: a server registers the protocol handler, a client removes it.
  virtual void SetMode(Mode mode) = 0;
  virtual const std::string& protocol() const = 0;
  virtual const RoutingTable& routing_table() const = 0;

  // Connects to the bootstrap peers, then looks up our own key and refreshes the buckets
  // below it, and starts the periodic refresh (which retries the bootstrap peers while the
  // table is empty). Without bootstrap peers and known peers there is nothing to do, which
  // is no error (the first node of a network). Errors: bootstrap peers were given but none
  // answered and the routing table is still empty; a node may well carry on then and let
  // the refresh loop retry.
  virtual util::Result<> Bootstrap(std::stop_token stop = {}) = 0;

  // Iterative FIND_NODE lookup: the (up to k) server peers nearest to SHA-256(key) that
  // answered. Errors: the routing table is empty, no peer answered, the stop token.
  virtual util::Result<std::vector<AddrInfo>> GetClosestPeers(std::span<const uint8_t> key,
                                                              std::stop_token stop = {}) = 0;
  // The addresses of `peer`: from a live connection, else through a lookup.
  // Errors: not found.
  virtual util::Result<AddrInfo> FindPeer(const PeerId& peer, std::stop_token stop = {}) = 0;

  // Announces us as a provider of `key` (a multihash) to the k peers nearest to it; returns
  // how many took the record: a peer took it once the message was written and our side
  // closed, whether the peer then closes or resets. Errors: `key` is no multihash, no peer
  // reachable or none accepting the protocol.
  virtual util::Result<size_t> Provide(std::span<const uint8_t> key, std::stop_token stop = {}) = 0;
  // Providers of `key` (our own store first, then a GET_PROVIDERS lookup), at most `limit`
  // (0: all the lookup finds). We are included when we provide it ourselves.
  virtual util::Result<std::vector<AddrInfo>> FindProviders(std::span<const uint8_t> key,
                                                            size_t limit,
                                                            std::stop_token stop = {}) = 0;

  // Rendezvous discovery over provider records of NamespaceKey(ns). Advertise provides
  // once now (returning that result) and keeps renewing every `republish_interval` (sooner,
  // with back-off, while that fails) until StopAdvertising or Close. FindPeers returns the
  // other peers advertising `ns` (never ourselves), at most `limit` (0: all found).
  virtual util::Result<size_t> Advertise(std::string_view ns) = 0;
  virtual void StopAdvertising(std::string_view ns) = 0;
  virtual util::Result<std::vector<AddrInfo>> FindPeers(std::string_view ns, size_t limit,
                                                        std::stop_token stop = {}) = 0;

  // Removes the stream handler and subscription, aborts lookups and inbound streams, and
  // joins the DHT's tasks. Idempotent; the destructor calls it.
  virtual void Close() = 0;
};

}  // namespace zovuduv::p2p::kad
