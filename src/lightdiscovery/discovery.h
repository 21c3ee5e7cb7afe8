// Finding trusted full nodes for a light-mode process: the discovery seeds, and the HTTP API
// bases of the active premium validators that the on-chain peer registry lists.
//
//   std::vector<std::string> seeds = lightdiscovery::CollectLightDiscoverySeeds(remote_node);
//   auto bases = lightdiscovery::DiscoverPremiumHTTPBases(nullptr, seeds, 8080);
//
// Seeds are asked one after another; the first that lists at least one usable active entry
// gives the answer. Registry answers are outside input: at most 1 MiB each, decoded before
// use, and an entry that names no usable host is skipped.
//
// Thread-safety: the functions keep no state. Errors: the texts below, "%w" keeping the cause.
#pragma once

#include <chrono>
#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "httpclient/client.h"
#include "util/result.h"

namespace zovuduv::lightdiscovery {

inline constexpr std::chrono::seconds kRequestTimeout{12};
inline constexpr size_t kMaxRegistryBytes = size_t{1} << 20;
inline constexpr int kDefaultAPIPort = 8080;

// The API base of the host a peer address names: the first of ip4, ip6, dns4, dns6, dnsaddr
// that it holds, with `port` (0 or less: 8080), an ip6 host in brackets. Errors: "leere
// multiaddr", the parser's, "kein ip4/ip6/dns in multiaddr: %s".
util::Result<std::string> HTTPAPIBaseFromMultiaddr(std::string_view multiaddr, int port);

// The discovery seeds from the comma-separated `remote_node`, the comma-separated
// `light_seeds` and `seed_bases`, in that order: each trimmed, its trailing "/" removed,
// empty ones and repeats dropped.
std::vector<std::string> CollectLightDiscoverySeeds(std::string_view remote_node,
                                                    std::string_view light_seeds,
                                                    const std::vector<std::string>& seed_bases);
// The same with ZOVUDUV_LIGHT_SEEDS and the configured seed hosts of this process.
std::vector<std::string> CollectLightDiscoverySeeds(std::string_view remote_node);

// The bases of the active premium validators from the first seed that lists any (GET
// <seed>/api/registry/peers), with `port` (0 or less: 8080). `client` null: a real one.
// Errors: "keine Premium-HTTP-Basis aus Registry: %w" around the last seed's failure ("registry
// %s: HTTP %d", "registry %s: %w" for a transport fault or an answer that does not decode,
// "registry von %s: keine aktiven Premium-Eintraege mit gueltiger multiaddr"), or "keine
// Premium-HTTP-Basis: keine Discovery-Seeds" when no seed could be asked.
util::Result<std::vector<std::string>> DiscoverPremiumHTTPBases(
    httpclient::Client* client, const std::vector<std::string>& seeds, int port);

}  // namespace zovuduv::lightdiscovery
