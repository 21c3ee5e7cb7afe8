// Dialling peers a node knows of without being connected: an explicit list of peer addresses
// (the node's configured bootstrap peers, the manager's local and sibling addresses and the
// API's connect route), and the bootstrap round over all sources.
//
// Explicit list:
// Texts of one peer are merged, so a peer named with several addresses is dialled once with
// all of them. Each peer gets up to kBootstrapTries dials, one peer after the other, pausing
// 100 ms after the first failure and 200 ms after the second (on the given clock). The host
// itself and peers already connected are skipped. Bad texts are logged and skipped.
//
// Bootstrap round: the seed lists, the known-peers cache, the environment's bootstrap peers and
// the DHT's bootstrap peers are dialled at once. A round may name thousands of texts (500 per
// seed answer), so the dials run on at most `kBootstrapRoundWorkers` tasks; texts of one peer
// from the seed lists are merged into one dial. A success only connects: the peer enters the
// tables through the host's connect handling. Dial failures are silent; the round logs its
// counts when every dial has ended.
//
// Thread-safety: the functions keep no state; they block the calling task until every dial has
// ended or `stop` is requested.
#pragma once

#include <cstddef>
#include <functional>
#include <span>
#include <stop_token>
#include <string>
#include <vector>

#include "p2p/host.h"
#include "util/clock.h"

namespace zovuduv::network {

inline constexpr int kBootstrapTries = 3;
inline constexpr util::Nanos kBootstrapRetryStep = std::chrono::milliseconds(100);

// Returns how many peers were connected.
int ConnectToBootstrapList(p2p::Host& host, std::span<const std::string> texts,
                           const std::string& node_name, util::Clock* clock,
                           std::stop_token stop = {});

inline constexpr size_t kBootstrapRoundWorkers = 16;
inline constexpr util::Nanos kSeedDialLimit = std::chrono::seconds(10);
inline constexpr util::Nanos kCacheDialLimit = std::chrono::seconds(8);
inline constexpr util::Nanos kEnvDialLimit = std::chrono::seconds(10);
inline constexpr util::Nanos kDhtBootstrapDialLimit = std::chrono::seconds(10);

struct BootstrapRoundOptions {
  std::string node_name;  // the component of the log lines
  // The node folder; the known-peers cache lies in its parent. Empty: no cache.
  std::string node_dir;
  // Fetches the seed lists (blocking); empty: no seed source.
  std::function<std::vector<std::string>()> fetch_seeds;
  size_t seed_host_count = 0;          // for the summary line only
  std::vector<std::string> env_peers;  // ZOVUDUV_BOOTSTRAP_PEERS
  std::vector<std::string> dht_peers;  // the DHT's public bootstrap peers
  util::Clock* clock = &util::GetClock();
};

struct BootstrapRoundResult {
  size_t seed_texts = 0;  // texts the seed lists gave
  int found = 0;          // node peers connected from seeds, cache and environment
  size_t cache_size = 0;  // texts in the cache
  int cache_connected = 0;
  int dht_connected = 0;
};

// One round over all sources. Logs "HTTP Seed: %d Zovuduv-Peers von %d Seed-Hosts" when the
// seed lists gave any text, "Known Peers Cache: %d/%d verbunden" when the cache did, always
// "IPFS DHT: %d/%d Routing-Peers", and a warning when no node peer was found.
BootstrapRoundResult RunBootstrapRound(p2p::Host& host, const BootstrapRoundOptions& options,
                                       std::stop_token stop = {});

}  // namespace zovuduv::network
