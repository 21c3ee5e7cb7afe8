/*
 * Turns process settings into a list of seed URLs and those URLs into peer address texts.
 * SeedSourcesFromProcess takes a snapshot of the settings and the hook, SeedListUrls picks the
 * URLs from such a snapshot, and FetchHttpSeedPeers hands each 200 body to ParseSeedAnswer. The
 * hook is the one value that outlives a call, and g_hook_mu guards it.
 */
#include "network/seed_list.h"

#include <algorithm>
#include <boost/json.hpp>

#include "config/env.h"
#include "logging/logger.h"
#include "p2p/multiaddr.h"
#include "ruriro/tasks.h"
#include "util/json.h"
#include "util/strings.h"
#include "util/sync.h"

namespace zovuduv::network {

namespace {

util::Mutex g_hook_mu;
std::function<std::vector<std::string>()> g_on_chain_hook ZV_GUARDED_BY(g_hook_mu);

// Compares the exact text, so one host written in two ways stays in the list twice.
void AddOnce(std::vector<std::string>* list, std::string url) {
  if (std::find(list->begin(), list->end(), url) == list->end()) list->push_back(std::move(url));
}

}  // namespace

std::vector<std::string> SeedListUrls(const SeedSources& s) {
  if (s.network_mode == config::kNetworkModeIsolated) return {};
  std::vector<std::string> urls;
  for (const auto& entry : s.env_seed_urls) {
    const auto url = util::TrimAscii(entry);
    if (!url.empty()) urls.emplace_back(url);
  }
  // A list of blanks alone, such as {" ", ""}, leaves urls empty and falls through to the sources
  // below.
  if (!urls.empty()) return urls;

  const bool is_public = s.network_mode == config::kNetworkModePublic;
  if (is_public && !s.web_endpoint.empty()) urls.push_back(s.web_endpoint);
  for (const auto& base : s.seed_http_bases) AddOnce(&urls, base + std::string(kSeedPeersPath));
  if (is_public && s.on_chain) {
    for (auto& url : s.on_chain()) {
      if (!util::TrimAscii(url).empty()) AddOnce(&urls, std::move(url));
    }
  }
  return urls;
}

void SetOnChainSeedUrlsHook(std::function<std::vector<std::string>()> hook) {
  util::MutexLock l(&g_hook_mu);
  g_on_chain_hook = std::move(hook);
}

SeedSources SeedSourcesFromProcess(std::string web_endpoint) {
  SeedSources s;
  const auto env = config::Env();
  s.network_mode = env->network_mode;
  s.env_seed_urls = env->seed_urls;
  s.web_endpoint = std::move(web_endpoint);
  s.seed_http_bases = env->SeedHTTPBases();
  {
    // The hook is copied here and called later by SeedListUrls without the lock, so a slow hook
    // blocks no one who sets a new one. A copy may still run after the hook was replaced, so what
    // it captures must live that long.
    util::MutexLock l(&g_hook_mu);
    s.on_chain = g_on_chain_hook;
  }
  return s;
}

util::Result<std::vector<std::string>> ParseSeedAnswer(std::string_view body) {
  util::json::ParseLimits limits;
  limits.max_bytes = kSeedAnswerMaxBytes;
  limits.max_depth = 8;
  ZV_ASSIGN_OR_RETURN(auto value, util::json::Parse(body, limits));
  if (!value.is_object()) return util::Error("Seed-Antwort: kein Objekt");
  const auto* peers = value.as_object().if_contains("peers");
  std::vector<std::string> out;
  // A missing or null list is a valid answer with no peers; a value of another type is an error.
  if (peers == nullptr || peers->is_null()) return out;
  if (!peers->is_array()) return util::Error("Seed-Antwort: peers keine Liste");
  for (const auto& p : peers->as_array()) {
    // Counts kept texts, not entries read, so skipped entries do not use up the limit.
    if (out.size() >= kSeedAnswerMaxEntries) break;
    if (!p.is_object()) continue;
    const auto* text = p.as_object().if_contains("multiaddr");
    if (text == nullptr || !text->is_string()) continue;
    const std::string_view addr = text->as_string();
    auto parsed = p2p::Multiaddr::Parse(addr);
    if (!parsed.ok() || !parsed->GetPeerId().has_value()) continue;
    out.emplace_back(addr);
  }
  return out;
}

std::vector<std::string> FetchHttpSeedPeers(httpclient::Client* client,
                                            const std::vector<std::string>& urls,
                                            const std::string& node_name) {
  util::Mutex mu;
  std::vector<std::string> result;
  {
    ruriro::TaskGroup tasks;
    for (const auto& url : urls) {
      tasks.StartTask(
          [&, url] {
            auto answer = client->Get(url, kSeedFetchTimeout, kSeedAnswerMaxBytes);
            if (!answer.ok() || answer->status != 200) return;
            auto taken = ParseSeedAnswer(answer->body);
            if (!taken.ok()) return;
            {
              util::MutexLock l(&mu);
              // The whole answer goes in under one lock, so its entries stay together. Two sources
              // naming the same peer leave its text in the result twice.
              result.insert(result.end(), taken->begin(), taken->end());
            }
            logging::Info(logging::kCatP2P, node_name, "HTTP Seed von %s: %d Peers", url,
                          static_cast<int64_t>(taken->size()));
          },
          "SeedFetch");
    }
    // The tasks write to mu and result by reference, so they must all have ended before result is
    // read.
    tasks.Join();
  }
  util::MutexLock l(&mu);
  return result;
}

}  // namespace zovuduv::network
