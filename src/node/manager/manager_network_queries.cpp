// How high the network's chain is and how many premium validators it runs, asked of other
// machines over their HTTP API, independently of the peer-to-peer layer. Each host is asked on
// a task of the manager's own; a handful of possibly wrong answers becomes one height through
// the robust-tip rule.
#include <algorithm>
#include <condition_variable>
#include <mutex>
#include <set>

#include "config/env.h"
#include "logging/logger.h"
#include "node/manager/manager.h"
#include "util/json.h"
#include "util/strings.h"

namespace zovuduv::node {

namespace {

constexpr util::Nanos kHeightRequestLimit = std::chrono::seconds(5);
constexpr util::Nanos kHeightOverallLimit = std::chrono::seconds(10);
constexpr util::Nanos kPVCountRequestLimit = std::chrono::seconds(3);
constexpr util::Nanos kPVConfirmDelay = std::chrono::seconds(5);
constexpr util::Nanos kSeedHeightCacheLife = std::chrono::seconds(45);
constexpr uint64_t kOutlierMargin = 50;
constexpr int kPVConfirmThreshold = 2;
constexpr int kPVCountThreshold = 3;
// Both answers are a few dozen bytes.
constexpr size_t kAnswerLimit = 64 * 1024;

// The reports of the asking tasks: one slot per host, so a late task never waits.
struct Reports {
  std::mutex mu;
  std::condition_variable cv;
  std::vector<std::pair<size_t, int64_t>> arrivals;  // (host index, value); guarded by mu
};

// Asks every host for `path` and decodes the integer `key`; a failure reports 0. Waits until
// every host reported or `overall` passed on the manager's clock (none: no limit beyond the
// requests' own). The reports in arrival order.
std::vector<std::pair<size_t, int64_t>> AskHosts(ruriro::TaskGroup& tasks, util::Clock* clock,
                                                 const std::shared_ptr<httpclient::Client>& client,
                                                 const std::vector<std::string>& hosts,
                                                 std::string_view path, std::string_view key,
                                                 util::Nanos request_limit,
                                                 std::optional<util::Nanos> overall) {
  auto reports = std::make_shared<Reports>();
  if (hosts.empty() || client == nullptr) return {};
  for (size_t i = 0; i < hosts.size(); ++i) {
    const std::string url = "http://" + hosts[i] + ":8080" + std::string(path);
    tasks.StartTask(
        [reports, client, url, i, key = std::string(key), request_limit] {
          int64_t value = 0;
          util::Result<httpclient::Response> r = client->Get(url, request_limit, kAnswerLimit);
          if (r.ok()) {
            util::Result<boost::json::object> body = util::json::ParseObject(r->body);
            if (body.ok()) {
              if (key == "height") {
                uint64_t h = 0;
                if (util::json::GetUint64(*body, key, &h).ok()) value = static_cast<int64_t>(h);
              } else {
                int64_t n = 0;
                if (util::json::GetInt64(*body, key, &n).ok()) value = n;
              }
            }
          }
          {
            std::lock_guard l(reports->mu);
            reports->arrivals.emplace_back(i, value);
          }
          reports->cv.notify_all();
        },
        "networkQuery");
  }
  std::unique_lock l(reports->mu);
  auto all = [&] { return reports->arrivals.size() >= hosts.size(); };
  if (overall) {
    clock->WaitFor(l, reports->cv, *overall, all);
  } else {
    reports->cv.wait(l, all);
  }
  return reports->arrivals;
}

std::vector<std::string> CleanSeedHosts() {
  std::vector<std::string> out;
  std::set<std::string> seen;
  for (const std::string& raw : config::SeedHosts()) {
    std::string host(util::TrimAscii(raw));
    if (!host.empty() && seen.insert(host).second) out.push_back(std::move(host));
  }
  return out;
}

}  // namespace

std::vector<uint64_t> Manager::QueryHTTPNetworkHeights(const std::vector<std::string>& hosts) {
  std::vector<uint64_t> out;
  for (const auto& [host, v] :
       AskHosts(tasks_, clock_, SeedHttpClient(), hosts, "/api/network/height", "height",
                kHeightRequestLimit, kHeightOverallLimit)) {
    if (v > 0) out.push_back(static_cast<uint64_t>(v));
  }
  return out;
}

uint64_t Manager::RobustHTTPNetworkTip(std::vector<uint64_t> heights) {
  if (heights.empty()) return 0;
  std::sort(heights.begin(), heights.end());
  const uint64_t median = heights[heights.size() / 2];
  uint64_t best = median;
  for (uint64_t h : heights) {
    if (h >= median && h - median <= kOutlierMargin) best = std::max(best, h);
  }
  return best;
}

uint64_t Manager::QuerySeedNetworkHeight() {
  {
    util::ReaderLock lock(&mu_);
    if (cached_seed_network_height_ != 0 &&
        clock_->MonotonicNow() - cached_seed_network_height_at_ < kSeedHeightCacheLife) {
      return cached_seed_network_height_;
    }
  }
  const uint64_t height =
      RobustHTTPNetworkTip(QueryHTTPNetworkHeights(FilterOwnHosts(CleanSeedHosts())));
  if (height != 0) {
    util::WriterLock lock(&mu_);
    cached_seed_network_height_ = height;
    cached_seed_network_height_at_ = clock_->MonotonicNow();
  }
  return height;
}

uint64_t Manager::QueryNetworkHeight() {
  const std::vector<std::string> hosts = FilterOwnHosts(GetRegistryHosts());
  if (hosts.empty()) return 0;
  const std::vector<uint64_t> heights = QueryHTTPNetworkHeights(hosts);
  const uint64_t height = RobustHTTPNetworkTip(heights);
  if (height != 0) {
    logging::Info(logging::kCatManager, kManagerComponent,
                  "Netzwerk-Höhe via HTTP: %d Blöcke (%d Antworten)", height, heights.size());
  }
  return height;
}

int Manager::QueryPeersForPVCount() {
  const std::vector<std::string> hosts = FilterOwnHosts(GetRegistryHosts());
  if (hosts.empty()) return 0;
  // The log lines follow the hosts' order, so the same answers always log the same way.
  std::vector<int64_t> counts(hosts.size(), 0);
  int64_t sum = 0;
  for (const auto& [host, n] :
       AskHosts(tasks_, clock_, SeedHttpClient(), hosts, "/api/network/pv-count",
                "premium_validator_count", kPVCountRequestLimit, std::nullopt)) {
    counts[host] = n;
  }
  for (size_t i = 0; i < hosts.size(); ++i) {
    if (counts[i] > 0) {
      logging::Info(logging::kCatManager, kManagerComponent, "PV-Count von %s: %d lokale PVs",
                    hosts[i], counts[i]);
    }
    sum += counts[i];
  }
  return static_cast<int>(sum);
}

int Manager::QueryNetworkPVCount(std::stop_token stop) {
  const int first = QueryPeersForPVCount();
  if (first > kPVConfirmThreshold) return first;
  logging::Info(logging::kCatManager, kManagerComponent,
                "PV-Count erste Abfrage: %d/%d — warte 5s fuer Bestaetigung...", first,
                kPVCountThreshold);
  if (!clock_->SleepFor(kPVConfirmDelay, stop)) return first;
  const int second = QueryPeersForPVCount();
  const int answer = std::max(first, second);
  logging::Info(logging::kCatManager, kManagerComponent,
                "Netzwerk-PV-Count nach Bestaetigung: %d (1. Abfrage: %d, 2. Abfrage: %d)", answer,
                first, second);
  return answer;
}

}  // namespace zovuduv::node
