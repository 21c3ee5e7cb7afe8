// Seed lists: HTTP sources that name peers to a node that knows none yet.
//
// An answer is {"peers": [{"multiaddr": "..."}, ...]}. Answers are outside input, so each one
// is bounded: the body may hold at most 1 MiB, at most 500 entries are taken from it, and only
// texts that parse as a multiaddress with a peer identity are taken. A source that fails,
// answers with another status than 200, too much or no seed answer gives nothing; the other
// sources still count.
//
// Thread-safety: the functions keep no state except the on-chain hook, which may be set and
// read from any thread.
#pragma once

#include <cstddef>
#include <functional>
#include <string>
#include <vector>

#include "httpclient/client.h"
#include "util/clock.h"

namespace zovuduv::network {

inline constexpr std::string_view kSeedPeersPath = "/api/network/seed-peers";
inline constexpr size_t kSeedAnswerMaxBytes = size_t{1} << 20;
inline constexpr size_t kSeedAnswerMaxEntries = 500;
inline constexpr auto kSeedFetchTimeout = std::chrono::seconds(5);

// Where seed URLs come from; built from the process settings by SeedSourcesFromProcess.
struct SeedSources {
  std::string network_mode;                  // "public", "isolated" or "controlled"
  std::vector<std::string> env_seed_urls;    // ZOVUDUV_SEED_URLS entries
  std::string web_endpoint;                  // the operators' HTTPS seed list; public mode only
  std::vector<std::string> seed_http_bases;  // "http://host:8080" per seed host
  std::function<std::vector<std::string>()> on_chain;  // may be empty; public mode only
};

// The URL list: none in isolated mode; else the non-blank entries of the environment's list
// when there is one; else the web endpoint (public), every seed host's seed route, and the
// on-chain URLs not yet listed (public).
std::vector<std::string> SeedListUrls(const SeedSources& sources);

// The module-wide on-chain hook; the node manager installs it once. An empty function removes
// it.
void SetOnChainSeedUrlsHook(std::function<std::vector<std::string>()> hook);

// The sources from the environment settings (config::Env(), ZOVUDUV_SEED_URLS included), the
// given web endpoint and the installed hook.
SeedSources SeedSourcesFromProcess(std::string web_endpoint);

// Parses one answer body; the kept texts, at most kSeedAnswerMaxEntries. An error when the
// body is no seed answer.
util::Result<std::vector<std::string>> ParseSeedAnswer(std::string_view body);

// Fetches every URL at once (one task each, all joined before returning) and returns the
// texts taken, in the order the answers arrived. Logs "HTTP Seed von %s: %d Peers" per
// answer with the number of entries taken. `client` must outlive the call.
std::vector<std::string> FetchHttpSeedPeers(httpclient::Client* client,
                                            const std::vector<std::string>& urls,
                                            const std::string& node_name);

}  // namespace zovuduv::network
