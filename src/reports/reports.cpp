/*
 * Gathers live figures from the node manager, the configured callbacks and HTTP probes, and hands
 * them to the pure builders that shape the documents. Small helpers near the top turn a missing
 * manager or callback into empty values, so a report is still built when a source is absent.
 * Discovery is the part that goes out to the network itself: it runs its probes on a bounded group
 * of tasks and waits for them before reading their results. The node and cluster documents are put
 * together from the other reports, then sorted once at their top level.
 */
#include "reports/reports.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <map>
#include <utility>

#include <boost/beast/http/status.hpp>

#include "api/http.h"
#include "api/server.h"
#include "api/wallet_lock.h"
#include "config/env.h"
#include "consensus/engine.h"
#include "core/blockchain/blockchain.h"
#include "httpclient/client.h"
#include "network/known_peers.h"
#include "network/node_host.h"
#include "node/instance/node.h"
#include "node/manager/manager.h"
#include "ruriro/tasks.h"
#include "util/json.h"
#include "util/strings.h"

namespace zovuduv::reports {
namespace json = boost::json;
namespace {

// Applies to one request. When there are more probes than workers they run in turns, so a whole
// report can take longer than this.
constexpr auto kProbeTimeout = std::chrono::seconds(2);
constexpr std::string_view kNoClient = "kein HTTP-Client verfuegbar";

// Strips spaces, tabs and line ends from both ends; a text of nothing but blanks becomes empty,
// which callers treat as not configured.
std::string Trim(std::string_view s) {
  const auto blank = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; };
  while (!s.empty() && blank(s.front())) s.remove_prefix(1);
  while (!s.empty() && blank(s.back())) s.remove_suffix(1);
  return std::string(s);
}

// "404 Not Found", as HTTP clients name an answer's status.
std::string StatusText(int status) {
  namespace http = boost::beast::http;
  // The number is written from `status` itself, so a code without a known reason phrase still
  // shows its number.
  return std::to_string(status) + " " +
         std::string(http::obsolete_reason(http::int_to_status(static_cast<unsigned>(status))));
}

// An answer that still carries a redirect status such as 301 counts as a failure.
bool Is2xx(int status) { return status >= 200 && status <= 299; }

// Runs `jobs` with at most kMaxConcurrentProbes at once and waits for all of them.
void RunConcurrently(const std::vector<std::function<void()>>& jobs) {
  if (jobs.empty()) return;
  // The shared counter deals out job indexes, so no job runs twice. With three jobs and two
  // workers, the workers start on 0 and 1, whichever is done first takes 2, and both stop once
  // they draw an index of 3 or more.
  std::atomic<size_t> next{0};
  const size_t workers = std::min<size_t>(jobs.size(), kMaxConcurrentProbes);
  ruriro::TaskGroup group;
  for (size_t i = 0; i < workers; ++i) {
    group.StartTask(
        [&jobs, &next] {
          for (size_t j = next.fetch_add(1); j < jobs.size(); j = next.fetch_add(1)) jobs[j]();
        },
        "discovery-probe");
  }
  // The tasks hold references to `jobs` and `next`, so they must have ended before this function
  // returns. Callers also rely on this to read the jobs' results without a lock.
  group.Join();
}

// The fallback is used when no function is set. A function that returns an empty list is taken at
// its word and does not bring the fallback in.
std::vector<std::string> Read(const std::function<std::vector<std::string>()>& fn,
                              std::vector<std::string> (*fallback)()) {
  return fn ? fn() : fallback();
}

}  // namespace

Reports::Reports(ReportDeps deps) : deps_(std::move(deps)) {
  // A client passed in is preferred and stays owned by the caller. If creating our own fails,
  // `own_client_` stays null and the probes report the lack of a client instead of the constructor
  // failing.
  if (deps_.http_client == nullptr) {
    if (auto c = httpclient::NewClient(); c.ok()) own_client_ = std::move(*c);
  }
  // Copied from `deps_`, because the parameter `deps` has already been moved from.
  mining_deps_.manager = deps_.manager;
  mining_deps_.sources = deps_.status;
  mining_deps_.clock = deps_.clock;
}

Reports::~Reports() = default;

// May return null, so callers must test the result. The pointer is borrowed from the caller or
// from `own_client_`.
httpclient::Client* Reports::client() const {
  return deps_.http_client != nullptr ? deps_.http_client : own_client_.get();
}

// Goes through the record's JSON text, which keeps the fields in record order instead of sorting
// them.
json::object Reports::NodeState() const {
  if (deps_.manager == nullptr) return {};
  return RecordObject(deps_.manager->state().GetNodeStateSnapshot().ToJson());
}

// Without a manager, participation counts as not blocked.
bool Reports::ConsensusBlocked() const {
  return deps_.manager != nullptr && deps_.manager->IsConsensusParticipationBlocked();
}

json::object Reports::Call(const std::function<json::object()>& fn) const {
  return fn ? fn() : json::object{};
}

// Returns a copy, since the cached list is shared and const.
std::vector<json::object> Reports::NodeInfos() const {
  if (deps_.manager == nullptr) return {};
  std::shared_ptr<const std::vector<json::object>> infos = deps_.manager->GetAllNodeInfosCached();
  return infos != nullptr ? *infos : std::vector<json::object>{};
}

json::array Reports::NodeInfoList() const {
  json::array out;
  // The infos are key tables from elsewhere, so their nested objects are sorted here too; the sort
  // of the enclosing document reaches only its top level.
  for (const json::object& info : NodeInfos()) out.push_back(SortedDeep(info));
  return out;
}

// ---- Competitiveness

json::object Reports::CompetitivenessStatus() const {
  const std::vector<json::object> infos = NodeInfos();
  const json::object chain_sync = Call(deps_.status.chain_sync_status);
  const bool blocked = ConsensusBlocked();
  // An injected clock replaces the global one, which lets the document's time be fixed. Fractions
  // of a second are cut off.
  util::Clock& clock = deps_.clock != nullptr ? *deps_.clock : util::GetClock();
  const int64_t now =
      std::chrono::duration_cast<std::chrono::seconds>(clock.Now().time_since_epoch()).count();
  return BuildCompetitivenessStatus(infos, chain_sync, blocked, now);
}

// ---- Consensus and P2P

json::object Reports::ConsensusStatus() const {
  json::object round =
      deps_.manager != nullptr ? deps_.manager->engine().GetRoundInfo() : json::object{};
  json::object leader = Call(deps_.status.leader_snapshot);
  return BuildConsensusStatus(std::move(round), std::move(leader), NodeState());
}

json::object Reports::P2PStatus() const {
  std::vector<P2PNodeEntry> entries;
  if (deps_.manager != nullptr) {
    for (const node::NodePtr& n : deps_.manager->GetAllNodes()) {
      P2PNodeEntry e;
      e.name = n->name();
      e.role = n->role();
      // A node without a host leaves `diagnostics` unset, which the builder can tell apart from a
      // host with empty diagnostics.
      if (network::NodeHost* host = n->host(); host != nullptr) {
        e.diagnostics = host->DiagnosticsSnapshot();
      }
      entries.push_back(std::move(e));
    }
  }
  return BuildP2PStatus(std::move(entries), ConsensusBlocked());
}

// ---- Discovery

DiscoveryFigures Reports::PeerFigures() const {
  // Fills only the figures that come from local hosts and the stored peer cache; `DiscoveryStatus`
  // adds the rest. Counts are summed over the local nodes, so a peer known to two of them counts
  // twice.
  DiscoveryFigures f;
  if (deps_.manager == nullptr) return f;
  for (const node::NodePtr& n : deps_.manager->GetAllNodes()) {
    network::NodeHost* host = n->host();
    if (host == nullptr) continue;
    f.connected += static_cast<int64_t>(host->tables().PeerCount());
    f.local_addrs += static_cast<int64_t>(host->GetMultiaddrs().size());
    p2p::PeerStore& store = host->host().peer_store();
    host->tables().RLockKnownNodes([&](const std::map<std::string, network::PeerInfo>& known) {
      f.known_nodes += static_cast<int64_t>(known.size());
      for (const auto& [name, info] : known) {
        // Such an entry is still part of `known_nodes`, but it cannot become a candidate.
        if (!info.id.valid()) continue;
        int64_t addrs = static_cast<int64_t>(store.Addrs(info.id).size());
        // Addresses from the peer store win; the known-node record is the fallback. With none in
        // the store and two in the record, the peer adds one candidate and two to
        // `peerstore_addrs`.
        if (addrs == 0) addrs = static_cast<int64_t>(info.addrs.size());
        if (addrs > 0) {
          ++f.candidates;
          f.peerstore_addrs += addrs;
        }
      }
    });
  }
  if (const std::string dir = deps_.manager->data_dir(); !dir.empty()) {
    // The cache lies in the parent of a node folder, i.e. in the data folder itself.
    util::Clock* clock = deps_.clock != nullptr ? deps_.clock : &util::GetClock();
    f.persisted = static_cast<int64_t>(network::LoadKnownPeersAddrs(dir + "/node", clock).size());
  }
  return f;
}

// The height probes of `bases` as jobs that fill `out`; `Finish` joins their results in base
// order once the jobs ran.
class Reports::BaseProbeJobs {
 public:
  // Cleans the bases and prepares one job for each that remains. The jobs keep `this` and a
  // reference to `reports`, so both must outlive the run.
  BaseProbeJobs(const Reports& reports, const std::vector<std::string>& bases) {
    for (const std::string& b : bases) {
      std::string t = Trim(b);
      while (!t.empty() && t.back() == '/') t.pop_back();
      if (!t.empty()) cleaned_.push_back(std::move(t));
    }
    // Both result lists get their full size before a job runs. Each job then writes only its own
    // slot, and no growth can move the slots under another job.
    entries_.resize(cleaned_.size());
    // Kept as `char`, since `std::vector<bool>` packs neighbours into shared bits and concurrent
    // writes to them would race.
    ok_.assign(cleaned_.size(), 0);
    for (size_t i = 0; i < cleaned_.size(); ++i) {
      jobs_.push_back([this, &reports, i] {
        httpclient::Client* client = reports.client();
        // A missing client is turned into an error result, so it takes the same "=err" path as a
        // failed request.
        util::Result<httpclient::Response> r =
            client != nullptr
                ? client->Get(cleaned_[i] + "/api/network/height", kProbeTimeout, 64 * 1024)
                : util::Result<httpclient::Response>(util::Error(std::string(kNoClient)));
        if (!r.ok()) {
          entries_[i] = cleaned_[i] + "=err";
        } else if (!Is2xx(r->status)) {
          entries_[i] = cleaned_[i] + "=http_" + StatusText(r->status);
        } else {
          entries_[i] = cleaned_[i] + "=ok";
          ok_[i] = 1;
        }
      });
    }
  }
  // A copy's jobs would still write into the object it was copied from, so copying is forbidden.
  BaseProbeJobs(const BaseProbeJobs&) = delete;
  BaseProbeJobs& operator=(const BaseProbeJobs&) = delete;
  std::vector<std::function<void()>>& jobs() { return jobs_; }
  BaseProbe Finish() const {
    BaseProbe out;
    for (size_t i = 0; i < entries_.size(); ++i) {
      if (i > 0) out.detail += ",";
      out.detail += entries_[i];
      out.reachable += ok_[i];
    }
    return out;
  }

 private:
  std::vector<std::string> cleaned_;
  std::vector<std::string> entries_;
  std::vector<char> ok_;
  std::vector<std::function<void()>> jobs_;
};

Reports::BaseProbe Reports::CheckHTTPSeedBases(const std::vector<std::string>& bases) const {
  BaseProbeJobs probes(*this, bases);
  RunConcurrently(probes.jobs());
  return probes.Finish();
}

Reports::RegistryProbe Reports::CheckHomepageSeedRegistry(const std::string& address) const {
  RegistryProbe out;
  const std::string url = Trim(address);
  // No address means no registry is configured: zero peers and no error.
  if (url.empty()) return out;
  httpclient::Client* c = client();
  if (c == nullptr) {
    out.error = std::string(kNoClient);
    return out;
  }
  util::Result<httpclient::Response> r = c->Get(url, kProbeTimeout, kMaxRegistryAnswerBytes);
  if (!r.ok()) {
    out.error = r.error().message();
    return out;
  }
  if (!Is2xx(r->status)) {
    out.error = StatusText(r->status);
    return out;
  }
  util::json::ParseLimits limits;
  // Matches the download limit above, so both steps work to the same size bound.
  limits.max_bytes = kMaxRegistryAnswerBytes;
  util::Result<json::object> doc = util::json::ParseObject(r->body, limits);
  if (!doc.ok()) {
    out.error = doc.error().message();
    return out;
  }
  const json::value* peers = doc->if_contains("peers");
  // A missing or null list is a valid answer with no peers, unlike a value of another type.
  if (peers == nullptr || peers->is_null()) return out;
  if (!peers->is_array()) {
    out.error = "peers: keine Liste";
    return out;
  }
  for (const json::value& p : peers->get_array()) {
    const json::value* addr = p.is_object() ? p.get_object().if_contains("multiaddr") : nullptr;
    // An entry must be an object, but its `multiaddr` may be absent or null:
    // [{"multiaddr":"x"},{}] counts two peers. One bad entry rejects the whole list.
    if (!p.is_object() || (addr != nullptr && !addr->is_string() && !addr->is_null())) {
      out.error = "peers: Eintrag ungueltig";
      // Clears what was counted before the bad entry, so an error never comes with a partial
      // count.
      out.peers = 0;
      return out;
    }
    ++out.peers;
  }
  return out;
}

json::object Reports::DiscoveryStatus() const {
  DiscoveryFigures f = PeerFigures();
  f.seed_bases = Read(deps_.discovery.seed_bases, &config::SeedHTTPBases);
  const std::vector<std::string> bases =
      Read(deps_.discovery.discovery_bases, &config::PeerDiscoveryHTTPBases);
  // Counted before cleaning, so blank entries are included here though they are not probed.
  f.discovery_bases = static_cast<int64_t>(bases.size());
  f.bootstrap_peers = static_cast<int64_t>(
      Read(deps_.discovery.bootstrap_peers, &config::EnvBootstrapPeers).size());
  f.registry_address =
      Trim(deps_.discovery.seed_list_address ? deps_.discovery.seed_list_address() : "");

  // The bases' probes and the seed-list probe share one bound of concurrent requests.
  BaseProbeJobs probes(*this, bases);
  RegistryProbe registry;
  // A copy of the job list, but its jobs still write into `probes`. The registry job likewise
  // writes `registry` and reads `f`; all of these stay in place, and `f` is not changed, until the
  // run below has joined.
  std::vector<std::function<void()>> jobs = probes.jobs();
  jobs.push_back([&] { registry = CheckHomepageSeedRegistry(f.registry_address); });
  RunConcurrently(jobs);
  BaseProbe probe = probes.Finish();
  f.reachable = probe.reachable;
  f.bases_detail = std::move(probe.detail);
  f.registry_peers = registry.peers;
  f.registry_error = std::move(registry.error);
  return BuildDiscoveryStatus(f, NodeState());
}

// ---- Reliability and sync

json::object Reports::ReliabilityStatus() const {
  StrikeFigures s;
  // Without a preferred node both figures stay unset and are written as null. With one but no
  // strikes they are empty objects, so a reader can tell "not known" from "none".
  if (deps_.manager != nullptr && deps_.manager->GetPreferredNode() != nullptr) {
    const node::StrikeResult r = deps_.manager->GetOnChainStrikes();
    json::object counts;
    for (const auto& [name, n] : r.counts) counts[name] = n;
    json::object heights;
    for (const auto& [name, list] : r.heights) {
      json::array a;
      for (uint64_t h : list) a.emplace_back(h);
      heights[name] = std::move(a);
    }
    s.counts = std::move(counts);
    s.heights = std::move(heights);
  }
  return BuildReliabilityStatus(s, NodeState());
}

json::object Reports::SyncStatus() const {
  // The configured source wins; otherwise a zero record built from the manager stands in. Either
  // way it is text, decoded as a record to keep its field order.
  const std::string tip = deps_.status.tip_sync_progress ? deps_.status.tip_sync_progress()
                                                         : api::ZeroTipSyncProgress(deps_.manager);
  json::object record = RecordObject(tip);
  // `BuildSyncStatus` expects this table already sorted, while the callback promises no order.
  json::object chain_sync = SortedDeep(Call(deps_.status.chain_sync_status)).get_object();
  json::object state = NodeState();
  return BuildSyncStatus(std::move(record), std::move(chain_sync), std::move(state),
                         ConsensusBlocked());
}

// ---- Node and cluster

json::object Reports::NodeStatus() const {
  // The order of these assignments does not matter, since the keys are sorted at the end. That
  // sort is one level deep, so each part must already be in its own written order.
  json::object d;
  d["state"] = "available";
  d["node_state"] = NodeState();
  d["nodes"] = NodeInfoList();
  // Written as the mining route writes it: its records keep their order.
  d["mining"] = RecordObject(api::BuildMiningStatus(api::GatherMiningInputs(mining_deps_)));
  d["sync"] = SyncStatus();
  d["reliability"] = ReliabilityStatus();
  d["reason_codes"] = ReasonCodes();
  d["required_fields"] = json::array{"state",       "height", "version", "peer_count",
                                     "sync_status", "role",   "score",   "last_error"};
  d["debug_endpoints"] = DebugEndpoints();
  d["monitoring_target"] = "mac_live_cluster_view";
  return SortedKeys(std::move(d));
}

json::object Reports::ClusterStatus() const {
  json::object d;
  d["state"] = "available";
  d["nodes"] = NodeInfoList();
  d["node_state"] = NodeState();
  // Runs the HTTP probes and waits for them, so slow or silent bases delay the whole cluster
  // document.
  d["discovery"] = DiscoveryStatus();
  d["sync"] = SyncStatus();
  d["p2p"] = P2PStatus();
  d["consensus"] = ConsensusStatus();
  d["reliability"] = ReliabilityStatus();
  // Without a configured source this is an empty object, not null.
  d["chain_health"] = SortedDeep(Call(deps_.chain_health));
  d["observability"] = ObservabilityRequirements();
  d["monitor_command"] = "./zovuduv-monitor or ./vaduzovuvuvu --live";
  d["structured_log_path"] = "build/deploy-logs and round-result logs";
  return SortedKeys(std::move(d));
}

}  // namespace zovuduv::reports
