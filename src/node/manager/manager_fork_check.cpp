// The chain health check by tip votes: when a node meets a block that does not fit its tip,
// the manager asks what the fresh peers report as their tip at that height and, when the local
// chain is in a clear minority, repairs it from a majority peer or a seed and raises the fork
// alarm; a later check without disagreement clears it. Peers with a longer chain are asked for
// the missing blocks.
//
// Votes are sybil-resistant: one vote per peer identity (the merged peer view holds one record
// per identity), and only from a peer whose handshake proved a registered validator's address
// (names and identities are free to make; a validator registration is not). Seeds asked over
// HTTP are configured, so their answers count as votes too.
#include <algorithm>
#include <chrono>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include <boost/json/array.hpp>

#include "config/env.h"
#include "config/version.h"
#include "logging/logger.h"
#include "node/instance/node_util.h"
#include "node/manager/manager.h"
#include "node/manager/operational_kinds.h"
#include "node/manager/tip_votes.h"
#include "util/time_text.h"

namespace zovuduv::node {
namespace {

// The host of a seed root "http://host:port" (an IPv6 host without its brackets).
std::string RootHost(std::string_view root) {
  if (const size_t scheme = root.find("://"); scheme != std::string_view::npos) {
    root.remove_prefix(scheme + 3);
  }
  root = root.substr(0, root.find('/'));
  if (!root.empty() && root.front() == '[') {
    const size_t close = root.find(']');
    return std::string(root.substr(1, close == std::string_view::npos ? root.npos : close - 1));
  }
  return std::string(root.substr(0, root.rfind(':')));
}

constexpr util::Nanos kForkCheckDelay = std::chrono::seconds(3);
constexpr util::Nanos kFreshPeerWindow = std::chrono::seconds(10);
constexpr int64_t kSeedAskTipAgeSeconds = 150;
constexpr util::Nanos kSeedAskTimeout = std::chrono::seconds(5);
constexpr uint64_t kRepairStepBack = 200;
constexpr uint64_t kWholeChainGap = 50;
constexpr std::string_view kSeedLabelPrefix = "http-seed:";

// The peer's name, else its identity; `cut` shortens an identity to 8 characters.
std::string VoteLabel(const network::PeerInfo& p, bool cut) {
  if (!p.node_name.empty()) return p.node_name;
  const std::string id = p.id.ToString();
  return cut ? Cut(id, 8) : id;
}

std::string Join(const std::vector<std::string>& parts) {
  std::string out;
  for (const std::string& p : parts) {
    if (!out.empty()) out += ' ';
    out += p;
  }
  return out;
}

// Whether a handshake with `peer` on one of `nodes` proved an address that a registered
// validator holds.
bool IsValidatorVoter(const std::vector<NodePtr>& nodes, const p2p::PeerId& peer,
                      const std::map<std::string, std::string>& validator_addresses) {
  for (const NodePtr& n : nodes) {
    if (n == nullptr || !n->IsProvenPeer(peer)) continue;
    const std::string address = n->ProvenPeerAddress(peer);
    if (!address.empty() && validator_addresses.contains(address)) return true;
  }
  return false;
}

}  // namespace

struct Manager::TipVote {
  std::string hash;
  network::PeerInfo peer;
  NodePtr route;
  std::string label;      // full label (seed votes: "http-seed:" + root)
  std::string seed_root;  // set for a seed's vote
};

void Manager::SetChainSyncServices(std::shared_ptr<ChainSyncServices> services,
                                   std::shared_ptr<httpclient::Client> http) {
  util::WriterLock l(&mu_);
  chain_sync_services_ = services ? std::move(services) : std::make_shared<ChainSyncServices>();
  fork_http_client_ = std::move(http);
}

bool Manager::IsConsensusParticipationBlocked() const {
  if (!state_.CanMine() || !state_.CanPropose() || !state_.CanAttest()) return true;
  std::shared_ptr<ChainSyncServices> sync;
  {
    util::ReaderLock l(&mu_);
    sync = chain_sync_services_;
  }
  return sync->InCatchUpMode() || sync->InRejoinWarmup();
}

bool Manager::IsForkDetected() const {
  util::ReaderLock l(&mu_);
  return fork_detected_;
}

void Manager::HandleImmediateForkCheck(uint64_t height, const std::string& /*local_hash*/,
                                       const std::string& /*remote_hash*/) {
  // Read before the lock: chains are never called under it.
  const uint64_t chain_height = MaxLocalChainHeight();
  {
    util::WriterLock l(&mu_);
    // After a truncation or reset every chain is below the gate; without lowering it the heights
    // the chains grow back through could never be checked again. It drops to just below the
    // current tip, so the tip's height passes once more.
    if (chain_height > 0 && chain_height <= last_fork_check_height_) {
      last_fork_check_height_ = chain_height >= 2 ? chain_height - 2 : 0;
    }
    if (last_fork_check_height_ >= height) return;
    last_fork_check_height_ = height;
  }
  // The wait runs on a manager task rather than the reporting node's: a node stopping must not
  // wait for it, and the manager's stop ends it.
  tasks_.StartTask(
      [this](std::stop_token stop) {
        if (!clock_->SleepFor(kForkCheckDelay, stop)) return;
        RunImmediateForkCheck();
      },
      "immediateForkCheck");
}

void Manager::RunImmediateForkCheck() {
  std::vector<NodePtr> mining;
  for (const auto node_map = NodesSnapshot(); const auto& [name, node] : *node_map) {
    if (node->is_mining()) mining.push_back(node);
  }
  if (mining.empty()) return;
  NodePtr ref = mining.front();
  for (const NodePtr& n : mining) {
    if (n->host() != nullptr) ref = n;
  }
  if (ref->chain() == nullptr) return;
  const std::optional<core::Block> last = ref->chain()->GetLastBlock();
  if (!last) return;
  CheckChainHealthAndRepair(ref, mining, last->index, last->hash, "immediate_after_block");
}

void Manager::CheckChainHealthAndRepair(const NodePtr& ref,
                                        const std::vector<NodePtr>& participating, uint64_t height,
                                        const std::string& local_hash, const std::string& trigger) {
  if (ref == nullptr || ref->chain() == nullptr) return;
  const util::WallTime now = clock_->Now();
  std::vector<NodePtr> all;
  std::set<std::string> local_names;
  for (const auto node_map = NodesSnapshot(); const auto& [name, node] : *node_map) {
    all.push_back(node);
    local_names.insert(name);
  }

  int skipped_empty = 0;
  int skipped_stale = 0;
  for (const NodePtr& n : all) {
    network::NodeHost* host = n->host();
    if (host == nullptr) continue;
    for (const network::PeerInfo& p : host->tables().GetConnectedPeers()) {
      if (!p.id.valid()) continue;
      if (p.last_block_hash.empty()) {
        ++skipped_empty;
      } else if (p.last_seen == util::WallTime{} || now - p.last_seen > kFreshPeerWindow) {
        ++skipped_stale;
      }
    }
  }

  const std::map<std::string, MergedPeer> fresh = CollectMergedPeers(all, now, kFreshPeerWindow);
  if (fresh.empty()) return;

  // Peer heights are block counts; our tip at index H makes H + 1 blocks.
  const uint64_t our_count = height + 1;
  const std::map<std::string, std::string> validators = engine_->GetAddressToNameMap();
  std::vector<TipVote> same_tip;
  std::vector<TipVote> fork_votes;
  std::vector<const MergedPeer*> longer;
  std::set<std::pair<std::string, std::string>> voted;
  int not_validators = 0;
  for (const auto& [key, mp] : fresh) {
    if (mp.peer.last_block_hash.empty()) {
      ++skipped_empty;
      continue;
    }
    if (mp.route == nullptr || local_names.contains(mp.peer.node_name)) continue;
    if (mp.height > our_count) {
      longer.push_back(&mp);
      continue;
    }
    if (mp.height != our_count) continue;
    if (!IsValidatorVoter(all, mp.peer.id, validators)) {
      ++not_validators;
      continue;
    }
    const std::string label = VoteLabel(mp.peer, false);
    if (!voted.insert({label, mp.peer.last_block_hash}).second) continue;
    TipVote v{mp.peer.last_block_hash, mp.peer, mp.route, label, {}};
    (v.hash == local_hash ? same_tip : fork_votes).push_back(std::move(v));
  }
  if (not_validators > 0) {
    logging::Debug(logging::kCatChain, kManagerComponent,
                   "Fork-Check: %d Peer(s) ohne bewiesene Validator-Adresse zaehlen nicht",
                   not_validators);
  }

  std::shared_ptr<ChainSyncServices> sync;
  std::shared_ptr<httpclient::Client> http;
  {
    util::ReaderLock l(&mu_);
    sync = chain_sync_services_;
    http = fork_http_client_;
  }

  if (fork_votes.empty() && http != nullptr) {
    const std::optional<core::Block> tip = ref->chain()->GetLastBlock();
    const int64_t now_unix =
        std::chrono::duration_cast<std::chrono::seconds>(now.time_since_epoch()).count();
    const int64_t age = tip ? now_unix - tip->timestamp : 0;
    if (tip && age >= kSeedAskTipAgeSeconds) {
      const std::vector<std::string> roots = sync->CollectHTTPSeedRootsForBlockPull();
      // Seed votes follow the seed quorum: one per host, and with seed hosts configured only
      // theirs, so roots learned from peers cannot outvote the operators' seeds.
      std::set<std::string> configured;
      for (const std::string& h : config::SeedHosts()) {
        if (!h.empty()) configured.insert(h);
      }
      std::set<std::string> voted_hosts;
      int seed_votes = 0;
      for (const std::string& root : roots) {
        const std::string host = RootHost(root);
        if (!configured.empty() && !configured.contains(host)) continue;
        if (!voted_hosts.insert(host).second) continue;
        const std::string remote = FetchRemoteBlockHash(*http, root, height, kSeedAskTimeout);
        if (remote.empty() || remote == local_hash) continue;
        logging::Warn(logging::kCatChain, kManagerComponent,
                      "[FORK-HTTP] Seed %s hat anderen Hash bei Hoehe %d: remote=%s.. lokal=%s..",
                      root, height, Cut(remote, 12), Cut(local_hash, 12));
        TipVote v;
        v.hash = remote;
        v.label = std::string(kSeedLabelPrefix) + root;
        v.peer.node_name = v.label;
        v.peer.chain_height = height;
        v.peer.last_block_hash = remote;
        v.peer.last_seen = now;
        v.peer.genesis_validated = true;
        v.route = ref;
        v.seed_root = root;
        fork_votes.push_back(std::move(v));
        ++seed_votes;
      }
      if (seed_votes > 0) {
        logging::Warn(logging::kCatChain, kManagerComponent,
                      "[FORK-HTTP] %d von %d HTTP-Seeds haben abweichenden Hash — Fork per HTTP "
                      "erkannt (stuck %ds)",
                      seed_votes, roots.size(), age);
      }
    }
  }

  if (fork_votes.empty()) {
    bool cleared = false;
    {
      util::WriterLock l(&mu_);
      if (fork_detected_) {
        fork_detected_ = false;
        cleared = true;
      }
    }
    if (cleared) {
      RecordOperationalMetric(kOpForkResolved);
      logging::Info(logging::kCatChain, kManagerComponent,
                    "Fork-Status aufgeloest — Chain ist wieder konsistent");
      for (const NodePtr& n : participating) {
        n->EmitEvent("fork_resolved", {{"height", height}, {"hash", Cut(local_hash, 16)}});
      }
    }
  } else {
    std::vector<std::string> fork_names;
    std::vector<std::string> fork_hashes;
    std::vector<std::string> same_hashes;
    std::vector<std::string> vote_texts;
    for (const TipVote& v : fork_votes) {
      fork_names.push_back(v.seed_root.empty() ? VoteLabel(v.peer, true) : v.label);
      fork_hashes.push_back(v.hash);
      const int64_t age_ms =
          std::chrono::duration_cast<std::chrono::milliseconds>(now - v.peer.last_seen).count();
      vote_texts.push_back(fork_names.back() + "(hash=" + Cut(v.hash, 12) +
                           ".. last_seen_age_ms=" + std::to_string(age_ms) + ")");
    }
    for (const TipVote& v : same_tip) same_hashes.push_back(v.hash);
    const TipVoteTally tally = MajorityHashFromTipVotes(
        local_hash, participating.empty() ? 1 : static_cast<int>(participating.size()), same_hashes,
        fork_hashes,
        [this](const std::string& h) { return engine_->attestations().GetAttestationCount(h); });
    const bool minority = IsMinorityVerdict(tally, local_hash);
    const int our_votes = tally.counts.at(local_hash);

    std::vector<std::string> counts{"our_hash=" + Cut(local_hash, 12) +
                                    " votes=" + std::to_string(our_votes)};
    for (const auto& [hash, count] : tally.counts) {
      if (hash == local_hash) continue;
      counts.push_back("other_hash=" + Cut(hash, 12) + " votes=" + std::to_string(count));
    }
    const char* verdict = minority ? "ALERT + REPAIR (we are in minority)"
                          : tally.majority_hash == local_hash
                              ? "NO_ALERT (we have majority)"
                              : "NO_ALERT (tie — waiting for more data)";
    logging::Info(logging::kCatChain, kManagerComponent,
                  "[FORK-DIAG] ts=%s trigger=%s node=%s height=%d local_hash=%s.. peers_total=%d "
                  "skipped_empty=%d skipped_stale=%d same_tip_peers=%d fork_peers=%d [%s] "
                  "votes=[%s] => %s",
                  TimeText(now), trigger, ref->name(), height, Cut(local_hash, 12), fresh.size(),
                  skipped_empty, skipped_stale, same_tip.size(), fork_votes.size(),
                  Join(vote_texts), Join(counts), verdict);

    if (!minority) {
      logging::Debug(logging::kCatChain, kManagerComponent,
                     "Peer(s) [%s] haben anderen Hash bei Hoehe %d; wir haben Mehrheit, kein "
                     "Alert.",
                     Join(fork_names), height);
    } else {
      sync->SignalRoundForkAbort();
      logging::Warn(logging::kCatChain, kManagerComponent,
                    "FORK: Node %s in Minderheit bei Hoehe %d (%d vs %d). Lade Chain von Mehrheit.",
                    ref->name(), height, our_votes, tally.majority_count);
      ref->SetPendingMajorityRepair();
      const auto source = std::find_if(fork_votes.begin(), fork_votes.end(), [&](const TipVote& v) {
        return v.hash == tally.majority_hash;
      });
      if (source != fork_votes.end()) {
        const NodePtr route = source->route;
        if (!source->seed_root.empty()) {
          tasks_.StartTask(
              [sync, route, root = source->seed_root](std::stop_token stop) {
                sync->TriggerHTTPForkRepairFromSeed(*route, root, stop);
              },
              "httpForkRepair");
        } else {
          const uint64_t from = height > kRepairStepBack ? height - kRepairStepBack : 1;
          StartRouteTask(route, [route, peer = source->peer.id, from] {
            route->RequestBlocksFromPeer(peer, from);
          });
        }
      }
      RaiseForkAlarm(ref, participating, height, local_hash, fork_names,
                     static_cast<int>(fork_votes.size()));
    }
  }

  if (!longer.empty()) {
    const MergedPeer* best = *std::max_element(
        longer.begin(), longer.end(),
        [](const MergedPeer* a, const MergedPeer* b) { return a->height < b->height; });
    const uint64_t gap = best->height - our_count;
    logging::Info(logging::kCatChain, kManagerComponent,
                  "Peer %s hat laengere Chain (%d > %d, Luecke: %d). Sync wird angefordert.",
                  best->peer.node_name, best->height, our_count, gap);
    const NodePtr route = best->route;
    const p2p::PeerId peer = best->peer.id;
    if (gap > kWholeChainGap) {
      StartRouteTask(route, [route, peer] { route->RequestChainFromPeer(peer); });
    } else {
      StartRouteTask(route, [route, peer, height] { route->RequestBlocksFromPeer(peer, height); });
    }
  }
}

void Manager::StartRouteTask(const NodePtr& route, std::function<void()> job) {
  // On the route node's tasks, so the request ends when that node leaves.
  if (std::shared_ptr<ruriro::TaskGroup> t = NodeTasks(route->name())) {
    t->StartTask(std::move(job), "forkCheckRequest");
  }
}

void Manager::RaiseForkAlarm(const NodePtr& ref, const std::vector<NodePtr>& participating,
                             uint64_t height, const std::string& local_hash,
                             const std::vector<std::string>& fork_names, int fork_votes) {
  bool raised = false;
  util::WallTime at;
  {
    util::WriterLock l(&mu_);
    if (!fork_detected_) {
      fork_detected_ = true;
      fork_detected_at_ = clock_->Now();
      raised = true;
    }
    at = fork_detected_at_;
  }
  if (raised) {
    RecordOperationalMetric(kOpForkMinorityRepair);
    logging::Warn(logging::kCatChain, kManagerComponent,
                  "[FORK-DIAG] ALERT ausgeloest um %s: fork_detected=true, Notification + "
                  "Dashboard-Event gesendet (Node in Minderheit, Repair gestartet)",
                  TimeText(at));
    notifications_.AddLocal(
        "critical", "security", "Fork erkannt bei Block " + std::to_string(height),
        "Node " + ref->name() + " ist in der Minderheit. Lade korrekte Chain vom Netzwerk.",
        ref->name(), config::BuildVersion());
  }
  boost::json::array names;
  for (const std::string& n : fork_names) names.emplace_back(n);
  for (const NodePtr& n : participating) {
    n->EmitEvent("fork_detected", {{"height", height},
                                   {"local_hash", Cut(local_hash, 16)},
                                   {"fork_peers", fork_votes},
                                   {"fork_peer_names", names},
                                   {"repair", true},
                                   {"detected_at", TimeSeconds(at)}});
  }
}

}  // namespace zovuduv::node
