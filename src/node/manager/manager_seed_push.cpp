// Seed target lists, the seed consistency watchdog, the block auto-push to lagging seeds and
// the premium-validator promotion hooks.
#include <algorithm>
#include <set>
#include <string>
#include <tuple>
#include <utility>

#include <boost/json.hpp>

#include "config/env.h"
#include "logging/logger.h"
#include "network/seed_list.h"
#include "node/manager/manager.h"
#include "node/manager/manager_peer_loops.h"
#include "node/manager/multiaddr_hosts.h"
#include "node/manager/seed_integrity.h"
#include "node/manager/sync_services.h"
#include "util/format.h"
#include "util/json.h"

namespace zovuduv::node {
namespace {

namespace json = boost::json;

// Keeps the premium-validator seeds in step with one another and with this node. Target URLs come
// from the configured seed hosts and from the peer registry on the chain, and the node's own
// addresses are dropped before seeds are probed or pushed to. One loop asks the seeds for height
// and top hash, finds the state most of them share and quarantines those that stray from it. A
// second loop sends missing blocks to seeds that lag, provided this node is itself a healthy seed.
// Promotion and demotion of a node use the same targets to register, connect or deregister it.
constexpr std::string_view kSeedPeersPath = "/api/network/seed-peers";
constexpr util::Nanos kSeedProbeTimeout = std::chrono::seconds(8);
constexpr util::Nanos kSeedPushTimeout = std::chrono::seconds(60);
constexpr util::Nanos kDeregisterTimeout = std::chrono::seconds(5);
constexpr util::Nanos kConsistencyFirstDelay = std::chrono::seconds(120);
constexpr util::Nanos kConsistencyInterval = std::chrono::seconds(600);
constexpr util::Nanos kAutoPushFirstDelay = std::chrono::seconds(180);
constexpr util::Nanos kAutoPushInterval = std::chrono::seconds(300);
// 64 shifted left by 10 is 65536 bytes, the cap on the answer read back from a push or a
// deregistration.
constexpr size_t kPushAnswerBytes = size_t{64} << 10;
constexpr uint64_t kQuorumHeightSlack = 5;

bool StartsWith(std::string_view s, std::string_view prefix) {
  // substr clamps its length, so a string shorter than the prefix compares unequal instead of
  // failing.
  return s.substr(0, prefix.size()) == prefix;
}

// Applied to registry addresses only. Hosts from the configuration do not pass through here, so a
// private one listed there stays a target.
bool SkippedSeedIP(std::string_view ip) {
  return StartsWith(ip, "10.") || StartsWith(ip, "192.168.") || StartsWith(ip, "172.") ||
         ip == "127.0.0.1" || ip == "::1";
}

// The host of "http://host:port" (no brackets, no port); empty when it has no "//".
std::string HostOfBase(std::string_view base) {
  const size_t start = base.find("//");
  if (start == std::string_view::npos) return {};
  std::string_view rest = base.substr(start + 2);
  rest = rest.substr(0, rest.find('/'));
  if (!rest.empty() && rest.front() == '[') {
    const size_t close = rest.find(']');
    return std::string(rest.substr(1, close == std::string_view::npos ? rest.npos : close - 1));
  }
  // "host:80" becomes "host". Without a colon rfind gives npos and the whole text is kept.
  return std::string(rest.substr(0, rest.rfind(':')));
}

// The seed's "height"; none on a transport or decoding error.
std::optional<uint64_t> ProbeHeight(httpclient::Client& client, const std::string& base) {
  util::Result<httpclient::Response> r =
      client.Get(base + "/api/network/height", kSeedProbeTimeout, kMaxStatusAnswerBytes);
  if (!r.ok()) return std::nullopt;
  util::Result<json::object> body = util::json::ParseObject(r->body);
  if (!body.ok()) return std::nullopt;
  const json::value* h = body->if_contains("height");
  if (h == nullptr) return std::nullopt;
  // Boost.JSON stores an ordinary whole number as int64 and turns to uint64 only beyond that
  // range, so both kinds are read. A negative height counts as no answer.
  if (h->is_uint64()) return h->get_uint64();
  if (h->is_int64() && h->get_int64() >= 0) return static_cast<uint64_t>(h->get_int64());
  return std::nullopt;
}

// The "hash" of the seed's block at `index`; empty on any failure.
std::string ProbeBlockHash(httpclient::Client& client, const std::string& base, uint64_t index) {
  util::Result<httpclient::Response> r =
      client.Get(util::Format("%s/api/blockchain/block?height=%d", base, index), kSeedProbeTimeout,
                 kMaxBlockHashAnswerBytes);
  if (!r.ok()) return {};
  util::Result<json::object> body = util::json::ParseObject(r->body);
  if (!body.ok()) return {};
  const json::value* h = body->if_contains("hash");
  return h != nullptr && h->is_string() ? std::string(h->get_string()) : std::string();
}

std::string Prefix12(const std::string& s) { return s.substr(0, 12); }

}  // namespace

std::vector<std::string> OnChainSeedURLsOf(const std::vector<std::string>& multiaddrs) {
  std::vector<std::string> out;
  std::set<std::string> taken;
  for (const std::string& addr : multiaddrs) {
    const std::string ip = ExtractIPFromMultiaddr(addr);
    // The address is marked as taken before the skip test, and the first occurrence sets the
    // position. Two multiaddrs with the same IP, for instance with different ports, thus give one
    // URL.
    if (ip.empty() || !taken.insert(ip).second || SkippedSeedIP(ip)) continue;
    out.push_back(util::Format("http://%s:%d%s", ip, kSeedAPIPort, kSeedPeersPath));
  }
  return out;
}

// Seeds agree only if height and hash both match, so each pair is counted as its own group. Two
// seeds at height 100 beat one at 105; with one seed each, 105 wins. Without a successful probe
// there is no quorum.
std::optional<SeedQuorum> SeedConsistencyQuorum(const std::vector<SeedProbe>& probes) {
  std::map<std::pair<uint64_t, std::string>, int> tally;
  for (const SeedProbe& p : probes) {
    if (p.ok) ++tally[{p.height, p.top_hash}];
  }
  std::optional<SeedQuorum> best;
  for (const auto& [key, count] : tally) {
    const SeedQuorum q{key.first, key.second, count};
    // Most seeds, then the greater height, then the lower hash.
    if (!best || std::make_tuple(q.count, q.height) > std::make_tuple(best->count, best->height) ||
        (q.count == best->count && q.height == best->height && q.hash < best->hash)) {
      best = q;
    }
  }
  return best;
}

// Seeds are probed at slightly different moments, so a small height difference is tolerated.
// Against a quorum at 100, a seed at 105 still belongs and one at 106 with another hash does not.
bool InSeedQuorum(const SeedProbe& probe, const SeedQuorum& quorum) {
  if (probe.top_hash == quorum.hash || probe.top_hash.empty()) return true;
  // The smaller height is subtracted from the larger because the type is unsigned and would wrap
  // below zero.
  const uint64_t apart =
      probe.height > quorum.height ? probe.height - quorum.height : quorum.height - probe.height;
  return apart <= kQuorumHeightSlack;
}

std::vector<std::string> Manager::GetOnChainPVSeedURLs() const {
  const std::shared_ptr<const NodeMap> nodes = NodesSnapshot();
  for (const auto& [name, node] : *nodes) {
    if (node->chain() == nullptr) continue;
    std::vector<std::string> addrs;
    for (const core::PeerRegistryEntry& e : ActiveRegistryEntries(*node->chain())) {
      addrs.push_back(e.multiaddr);
    }
    // The first node that has a chain decides, even if its registry yields no usable seed; later
    // nodes are not asked.
    return OnChainSeedURLsOf(addrs);
  }
  return {};
}

std::vector<std::string> Manager::GetAllPVSeedTargetURLs() const {
  std::vector<std::string> out;
  std::set<std::string> seen;
  // Configured hosts come first and so keep their place when the chain names the same seed again.
  for (const std::string& host : config::SeedHosts()) {
    if (host.empty()) continue;
    // An IPv6 literal needs its brackets to make a usable URL.
    const bool v6 = host.find(':') != std::string::npos && host.front() != '[';
    std::string url = util::Format(v6 ? "http://[%s]:%d" : "http://%s:%d", host, kSeedAPIPort);
    if (seen.insert(url).second) out.push_back(std::move(url));
  }
  for (std::string url : GetOnChainPVSeedURLs()) {
    // Registry URLs end in the seed-peers path. Cutting it off leaves the same base form as the
    // configured ones, without which the duplicate test could not match them and callers would
    // append their own paths to a wrong base.
    if (url.size() >= kSeedPeersPath.size() &&
        std::string_view(url).substr(url.size() - kSeedPeersPath.size()) == kSeedPeersPath) {
      url.resize(url.size() - kSeedPeersPath.size());
    }
    if (seen.insert(url).second) out.push_back(std::move(url));
  }
  return out;
}

std::vector<std::string> Manager::SeedTargetsWithoutOwn() const {
  const std::set<std::string> own = GetOwnPublicIPs();
  std::vector<std::string> out;
  for (std::string& url : GetAllPVSeedTargetURLs()) {
    // HostOfBase removes scheme, brackets and port, which leaves the bare host to compare with the
    // node's own addresses.
    if (!own.contains(HostOfBase(url))) out.push_back(std::move(url));
  }
  return out;
}

void Manager::InstallOnChainSeedURLs() {
  // The hook holds a bare `this`, so it may only be called while the manager lives.
  network::SetOnChainSeedUrlsHook([this] { return GetOnChainPVSeedURLs(); });
  on_chain_seed_urls_installed_.store(true);
}

void Manager::SetSeedPushKey(std::string key) {
  util::MutexLock lock(&seed_loop_mu_);
  seed_push_key_ = std::move(key);
}

void Manager::StartSeedConsistencyWatchdog() {
  int32_t expected = 0;
  // Only the call that turns 0 into 1 starts the loop; repeated calls return without a second one.
  if (!seed_consistency_started_.compare_exchange_strong(expected, 1)) return;
  tasks_.StartLoop(
      [this](std::stop_token stop) {
        // A false result means that stop was requested during the sleep, so the loop ends without
        // a further check. Otherwise checks come after 120 s and then 600 s after each finished
        // one.
        if (!clock_->SleepFor(kConsistencyFirstDelay, stop)) return;
        CheckSeedConsistency();
        while (clock_->SleepFor(kConsistencyInterval, stop)) CheckSeedConsistency();
      },
      0, "seed-consistency-watchdog");
}

void Manager::StartAutoPushBlocksToSeeds() {
  int32_t expected = 0;
  if (!auto_push_started_.compare_exchange_strong(expected, 1)) return;
  tasks_.StartLoop(
      [this](std::stop_token stop) {
        // The first push attempt waits 180 s and later ones follow 300 s after the previous
        // attempt has ended.
        if (!clock_->SleepFor(kAutoPushFirstDelay, stop)) return;
        MaybeAutoPushBlocks();
        while (clock_->SleepFor(kAutoPushInterval, stop)) MaybeAutoPushBlocks();
      },
      0, "auto-push-blocks");
}

void Manager::CheckSeedConsistency() {
  const std::vector<std::string> targets = SeedTargetsWithoutOwn();
  if (targets.empty()) return;
  const std::shared_ptr<httpclient::Client> client = SeedHttpClient();
  if (client == nullptr) return;
  // Sized in full before any task starts, because the tasks write into its elements and a
  // reallocation would move them.
  std::vector<SeedProbe> probes(targets.size());
  {
    // One task per seed, each writing only its own slot; the group joins them all.
    ruriro::TaskGroup group(clock_);
    for (size_t i = 0; i < targets.size(); ++i) {
      group.StartTask(
          [&client, &targets, &probes, i] {
            SeedProbe& p = probes[i];
            p.url = targets[i];
            const std::optional<uint64_t> height = ProbeHeight(*client, p.url);
            // Height counts blocks, so 0 means there is no top block, and subtracting 1 below
            // would wrap around. Such a seed stays marked as not ok.
            if (!height || *height == 0) return;
            p.height = *height;
            p.ok = true;
            // The top block's index is one less than the height: 1234 for a height of 1235. The
            // probe is already ok, so a failed hash request leaves an empty hash but a usable
            // height.
            p.top_hash = ProbeBlockHash(*client, p.url, *height - 1);
          },
          "seed-consistency-probe");
    }
    // The tasks refer to locals of this function and the results are read next, so everything must
    // have finished here.
    group.Join();
  }
  const std::optional<SeedQuorum> quorum = SeedConsistencyQuorum(probes);
  // If no seed gave a usable height, the earlier records stay untouched, including their check
  // time.
  if (!quorum) return;
  const int reachable = static_cast<int>(
      std::count_if(probes.begin(), probes.end(), [](const SeedProbe& p) { return p.ok; }));
  int healthy = 0;
  int quarantined = 0;
  const util::WallTime now = clock_->Now();
  // Taken only after the network work, so that readers of the records do not wait for slow seeds.
  util::WriterLock lock(&seed_consistency_mu_);
  for (size_t i = 0; i < targets.size(); ++i) {
    const SeedProbe& p = probes[i];
    SeedHealthRecord& rec = seed_consistency_[targets[i]];
    rec.url = targets[i];
    rec.last_check = now;
    rec.reachable = p.ok;
    // A seed that did not answer keeps its last height, hash and quarantine state; only the
    // reachability and check time are renewed.
    if (!p.ok) continue;
    rec.height = p.height;
    rec.top_hash = p.top_hash;
    // A single answer forms its own quorum and proves nothing about agreement, so an older
    // quarantine is lifted. The seed is not counted as healthy either.
    if (reachable <= 1) {
      rec.quarantined = false;
      continue;
    }
    if (InSeedQuorum(p, *quorum)) {
      if (rec.quarantined) {
        logging::Info(logging::kCatChain, kManagerComponent,
                      "Seed-Konsistenz: %s wieder gesund (H:%d, im Quorum)", p.url, p.height);
      }
      rec.quarantined = false;
      ++healthy;
    } else if (rec.quarantined) {
      ++quarantined;
    } else {
      // The warning comes only on entering quarantine; a seed that remains there is merely counted
      // at later checks.
      rec.quarantined = true;
      logging::Warn(logging::kCatChain, kManagerComponent,
                    "Seed-Konsistenz: %s QUARANTÄNISIERT (H:%d Hash:%s... vs Quorum H:%d "
                    "Hash:%s...)",
                    p.url, p.height, Prefix12(p.top_hash), quorum->height, Prefix12(quorum->hash));
      ++quarantined;
    }
  }
  logging::Debug(logging::kCatChain, kManagerComponent,
                 "Seed-Konsistenz: %d Seeds geprüft, %d gesund, %d quarantänisiert", reachable,
                 healthy, quarantined);
}

std::optional<Manager::SeedHealthRecord> Manager::SeedHealthOf(const std::string& url) const {
  util::ReaderLock lock(&seed_consistency_mu_);
  const auto it = seed_consistency_.find(url);
  if (it == seed_consistency_.end()) return std::nullopt;
  // Returns a copy, which stays valid once the lock is released.
  return it->second;
}

uint64_t Manager::GetLocalHeight() const {
  std::shared_ptr<core::Blockchain> chain = GetPreferredBlockchain();
  // 0 stands for no chain as well as an empty one; MaybeAutoPushBlocks treats both as nothing to
  // push.
  return chain != nullptr ? chain->GetHeight() : 0;
}

void Manager::MaybeAutoPushBlocks() {
  if (!IsSeedHealthy() || services_.chain_sync->IsHTTPSyncRunning()) return;
  const uint64_t local = GetLocalHeight();
  if (local == 0) return;
  const std::vector<std::string> targets = SeedTargetsWithoutOwn();
  if (targets.empty()) return;
  const std::shared_ptr<httpclient::Client> client = SeedHttpClient();
  if (client == nullptr) return;
  int pushed = 0;
  for (const std::string& target : targets) {
    const std::optional<uint64_t> remote = ProbeHeight(*client, target);
    // The test for a remote that is ahead must come before the subtraction, which is unsigned and
    // would wrap to a huge gap.
    if (!remote || *remote > local || local - *remote < kAutoPushMinGap) continue;
    logging::Info(logging::kCatChain, kManagerComponent,
                  "Auto-Push: lokale Chain H:%d ist %d Blocks vor %s — starte Push", local,
                  local - *remote, target);
    const uint64_t n = DoPushBlocksTo(target, *remote, local);
    if (n == 0) continue;
    logging::Info(logging::kCatChain, kManagerComponent,
                  "Auto-Push: %d Blocks an %s gepusht (jetzt H:%d)", n, target, *remote + n);
    ++pushed;
  }
  if (pushed > 0) {
    logging::Info(logging::kCatChain, kManagerComponent,
                  "Auto-Push: erfolgreich an %d Seeds gepusht", pushed);
  }
}

// Pushes the block indexes from remote up to local - 1. As heights are counts, the remote height
// is also the index of the first block the target lacks: with 100 and 105 the blocks 100 to 104 go
// out. Returns how many the target reports as added.
uint64_t Manager::DoPushBlocksTo(const std::string& target, uint64_t remote, uint64_t local) {
  // Held while the chain is read: its node must not go meanwhile.
  const NodePtr preferred = GetPreferredNode();
  core::Blockchain* chain = preferred != nullptr ? preferred->chain() : nullptr;
  // Health is tested again for every target, since earlier pushes may have taken long enough for
  // it to change.
  if (chain == nullptr || !IsSeedHealthy()) return 0;
  const std::shared_ptr<httpclient::Client> client = SeedHttpClient();
  if (client == nullptr) return 0;
  std::string key;
  {
    util::MutexLock lock(&seed_loop_mu_);
    // Copied under the lock, so one key serves the whole run and the lock is not held during
    // requests.
    key = seed_push_key_;
  }
  uint64_t total = 0;
  uint64_t next = remote;
  while (next < local) {
    const uint64_t last = std::min(next + kAutoPushBatch - 1, local - 1);
    std::string body;
    util::json::Writer w(&body);
    w.BeginArray();
    uint64_t sent = 0;
    for (uint64_t i = next; i <= last; ++i) {
      const std::optional<core::Block> b = chain->GetBlockByIndex(i);
      // Stops at the first block that cannot be read, so a batch has no hole in it; what was
      // collected before is still sent.
      if (!b) break;
      core::WriteBlockJson(*b, &w);
      ++sent;
    }
    w.EndArray();
    if (sent == 0 || !w.status().ok()) break;
    httpclient::Request req;
    req.method = "POST";
    req.url = target + "/api/chain/receive-blocks";
    req.headers = {{"Content-Type", "application/json"}};
    if (!key.empty()) req.headers.emplace_back(kSeedPushKeyHeader, key);
    req.body = std::move(body);
    req.timeout = kSeedPushTimeout;
    req.max_body = kPushAnswerBytes;
    util::Result<httpclient::Response> r = client->Do(req);
    if (!r.ok()) {
      logging::Debug(logging::kCatChain, kManagerComponent,
                     "Auto-Push: Fehler bei Batch ab #%d zu %s: %v", next, target, r.error());
      break;
    }
    if (r->status == 401 || r->status == 403) {
      logging::Warn(logging::kCatChain, kManagerComponent,
                    "Auto-Push: %s verweigert den Push (HTTP %d) — ZOVUDUV_SEED_PUSH_KEY pruefen",
                    target, r->status);
      // Later batches would carry the same key, so there is no point in trying them.
      break;
    }
    // Stays 0 if the answer is no JSON object or has no positive number, and that ends the loop
    // below.
    uint64_t added = 0;
    if (util::Result<json::object> answer = util::json::ParseObject(r->body); answer.ok()) {
      if (const json::value* a = answer->if_contains("added")) {
        if (a->is_uint64()) added = a->get_uint64();
        if (a->is_int64() && a->get_int64() > 0) added = static_cast<uint64_t>(a->get_int64());
      }
    }
    total += added;
    next += sent;
    // A target that took nothing from this batch is not sent the following ones. This also keeps
    // the loop from running on against error answers.
    if (added == 0) break;
  }
  return total;
}

void Manager::OnPVPromotion(Node& node) {
  logging::Info(logging::kCatP2P, node.name(),
                "PV-Promotion: registriere sofort bei allen PV-Seeds und verbinde P2P");
  PushSelfToSeeds();
  // The name is copied because the task may run after the reference to the node has ended.
  const std::string name = node.name();
  tasks_.StartTask(
      [this, name] {
        // The node is looked up again: it may have left the manager meanwhile.
        util::Result<NodePtr> n = GetNode(name);
        if (n.ok()) ConnectToAllPVSeeds(**n);
      },
      "pv-promotion-connect");
}

void Manager::OnPVDemotion(Node& node) {
  logging::Info(logging::kCatP2P, node.name(),
                "PV-Demotion: sende Deregistrierung an alle PV-Seeds");
  network::NodeHost* host = node.host();
  if (host == nullptr) return;
  json::object body;
  json::array addrs;
  for (const std::string& a : host->GetMultiaddrs()) addrs.emplace_back(a);
  body["addrs"] = std::move(addrs);
  body["node_name"] = node.name();
  body["role"] = node.role();
  body["deregister"] = true;
  // Serialized once and copied into each task, so the tasks depend on neither this function's
  // locals nor the node.
  const std::string text = json::serialize(body);
  const std::shared_ptr<httpclient::Client> client = SeedHttpClient();
  if (client == nullptr) return;
  // Uses the full target list, so seeds at this machine's own addresses are told as well. Each
  // request runs in its own task, and its result is dropped: an unreachable seed neither delays
  // nor stops the others.
  for (const std::string& base : GetAllPVSeedTargetURLs()) {
    tasks_.StartTask(
        [client, url = base + "/api/network/register-peer", text] {
          (void)client->Post(url, "application/json", text, kDeregisterTimeout, kPushAnswerBytes);
        },
        "pv-demotion-deregister");
  }
}

// Dials in the calling thread, one address after another, which is why OnPVPromotion runs it in a
// task. The registry is read from the first node with a chain, which need not be the node that
// connects.
void Manager::ConnectToAllPVSeeds(Node& node) {
  network::NodeHost* host = node.host();
  if (host == nullptr) return;
  const std::shared_ptr<const NodeMap> nodes = NodesSnapshot();
  for (const auto& [name, n] : *nodes) {
    if (n->chain() == nullptr) continue;
    for (const core::PeerRegistryEntry& e : ActiveRegistryEntries(*n->chain())) {
      // Peers already connected are passed over, so a repeated call dials only those still absent.
      // A failed dial is logged and the next entry is tried.
      if (e.multiaddr.empty() || host->IsConnectedToAddr(e.multiaddr)) continue;
      if (util::Result<> r = host->ConnectToAddr(e.multiaddr); !r.ok()) {
        logging::Debug(logging::kCatP2P, node.name(), "PV-Seed-Connect %s (%s): %v", e.node_name,
                       e.multiaddr.substr(0, 40), r.error());
      } else {
        logging::Info(logging::kCatP2P, node.name(), "PV-Seed-Connect: verbunden mit %s",
                      e.node_name);
      }
    }
    // One chain's registry is enough; the remaining nodes are not read.
    break;
  }
}

}  // namespace zovuduv::node
