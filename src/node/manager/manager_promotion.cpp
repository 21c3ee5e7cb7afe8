// The validator lifecycle's periodic work: the promotion ticker with its four checks, the
// liveness transactions, the chain self-healing check, and the bootstrap promotion of a node
// that starts as a peer on a young network.
#include <algorithm>

#include "config/version.h"
#include "logging/logger.h"
#include "node/manager/manager.h"
#include "node/manager/operational_kinds.h"

namespace zovuduv::node {

namespace {

// The start message in StartPromotionTicker spells out "30s" as text, so a change here must be
// made there too.
constexpr util::Nanos kPromotionTick = std::chrono::seconds(30);
// A liveness record is due again only once the tip is more than this many blocks past it: with a
// record at block 100, tip 110 sends nothing and tip 111 does.
constexpr uint64_t kAliveInterval = 10;
// Local height 100 still counts as close when the network was seen at 120; from 121 on the node is
// far behind and sends no liveness transaction.
constexpr uint64_t kFarBehindMargin = 20;
constexpr util::Nanos kSelfHealCooldown = std::chrono::seconds(60);
constexpr uint64_t kSelfHealDepth = 200;

constexpr util::Nanos kBootstrapFirstWait = std::chrono::seconds(5);
// Measured from the end of the first wait, so a node that gets no answer decides about 95 seconds
// after the check began.
constexpr util::Nanos kBootstrapWindow = std::chrono::seconds(90);
constexpr util::Nanos kBootstrapPause = std::chrono::seconds(3);
constexpr int kBootstrapConfirmations = 2;
// Inclusive: a network at height 30 still lets the peer promote itself, one at 31 does not.
constexpr uint64_t kBootstrapHeightLimit = 30;
constexpr int kPremiumThreshold = 3;
// Written into the promotion fields as a fixed value; nothing is counted for it here.
constexpr uint64_t kPromotedBlocksSeen = 500;

bool IsValidator(const Node& node) { return network::IsValidatorRole(node.role()); }

// The returned handles share ownership, so the nodes stay alive after the caller's snapshot is
// gone.
std::vector<NodePtr> LocalValidators(const NodeMap& nodes) {
  std::vector<NodePtr> out;
  for (const auto& [name, node] : nodes) {
    if (IsValidator(*node)) out.push_back(node);
  }
  return out;
}

}  // namespace

// --- Promotion ticker

void Manager::StartPromotionTicker() {
  // The exchange hands back the old value, so of two concurrent calls only one starts a ticker
  // task.
  if (promotion_ticker_running_.exchange(true)) return;
  tasks_.StartTask(
      [this](std::stop_token stop) {
        // The first deadline is taken before the block pull loop is started, so time spent there
        // counts towards the first tick. The first pass comes a full tick later, not at once.
        util::MonoTime next = clock_->MonotonicNow() + kPromotionTick;
        logging::Info(logging::kCatConsensus, kManagerComponent,
                      "Promotion-Ticker gestartet (Intervall: 30s)");
        services_.chain_sync->StartBlockPullLoop(stop);
        while (clock_->SleepUntil(next, stop)) {
          RunPromotionPass();
          // A periodic timer holds one pending tick: when ticks fell due during the pass, the
          // latest of them runs at once and the others are dropped.
          const util::MonoTime now = clock_->MonotonicNow();
          // The division drops the fraction and moves the deadline by whole ticks. With a deadline
          // of 30 s and a pass that ends at 100 s, it yields 2 and the next deadline is 90 s,
          // already past, so one pass follows directly. A pass that ends at 40 s takes the other
          // branch and waits until 60 s.
          if (now >= next + kPromotionTick) {
            next += kPromotionTick * ((now - next) / kPromotionTick);
          } else {
            next += kPromotionTick;
          }
        }
      },
      "promotion-ticker");
}

// The steps run one after another on the ticker's task, so a slow one delays those behind it and
// the next tick.
void Manager::RunPromotionPass() {
  CheckValidatorAlive();
  services_.chain_sync->CheckStateDivergenceAutoHeal();
  CheckChainSelfHealing();
  services_.chain_backup->RunBackupIfThresholdReached();
}

// --- Liveness

void Manager::CheckValidatorAlive() {
  const std::vector<NodePtr> validators = LocalValidators(*NodesSnapshot());
  if (validators.empty()) return;
  // These three conditions hold for the whole process and are read once per pass; only the
  // peer-to-peer sync flag below differs from node to node.
  const bool http = services_.chain_sync->IsHTTPSyncRunning();
  const bool catch_up = services_.chain_sync->IsCatchUpMode();
  bool far_behind = false;
  // A seen height of 0 means no height is known, which must not count as being behind. The margin
  // is added to the local side because subtracting from an unsigned height would wrap when the
  // local chain is ahead.
  if (const uint64_t seen = engine_->GetMaxSeenNetworkHeight(); seen > 0) {
    far_behind = seen > MaxLocalChainHeight() + kFarBehindMargin;
  }
  for (const NodePtr& node : validators) {
    // A locked wallet is passed over here because the transaction below has to be signed with it.
    if (node->IsPaused() || node->IsWalletLocked()) continue;
    const bool p2p = node->partial_sync_in_progress();
    if (http || catch_up || far_behind || p2p) {
      logging::Debug(logging::kCatConsensus, kManagerComponent,
                     "ValidatorAlive %s: uebersprungen — Node synchronisiert noch (http=%v "
                     "catchup=%v farBehind=%v p2p=%v)",
                     node->name(), http, catch_up, far_behind, p2p);
      continue;
    }
    core::Blockchain* chain = node->chain();
    if (chain == nullptr) continue;
    const std::optional<uint64_t> alive = chain->GetValidatorAliveBlock(node->address());
    const uint64_t height = chain->GetHeight();
    // Height is one more than the index of the last block; an empty chain is held at 0 so that the
    // subtraction cannot wrap.
    const uint64_t tip = height > 0 ? height - 1 : 0;
    // Unsigned on purpose: a record above the tip (a chain cut back) makes one due.
    if (!alive.has_value() || tip - *alive > kAliveInterval) SendValidatorAliveTx(*node);
  }
}

// Builds, signs and pools the transaction on the node's own chain, then hands it to
// DistributeTransaction for the other local nodes and the network. A failure at any step ends the
// attempt; as long as the recorded alive block stays old, a later pass tries again.
void Manager::SendValidatorAliveTx(Node& node) {
  core::Blockchain* chain = node.chain();
  if (chain == nullptr) return;
  core::ValidatorAliveData data;
  data.node_name = node.name();
  data.version = std::string(config::BuildVersion());
  if (network::NodeHost* host = node.host(); host != nullptr) {
    data.peer_id = host->host().id().ToString();
  }
  data.ts = clock_->UnixSeconds();
  util::Result<core::Transaction> tx =
      SignNodeTransaction(node, core::kTxValidatorAlive, data.ToJSON(), clock_);
  if (!tx.ok()) {
    logging::Error(logging::kCatConsensus, kManagerComponent,
                   "ValidatorAlive %s: Signieren fehlgeschlagen: %v", node.name(), tx.error());
    return;
  }
  // The node's own pool has to take it here, since DistributeTransaction skips the pool of the
  // node named as source. A refusal also keeps it from being sent out.
  if (!chain->Pool().AddTransaction(*tx)) return;
  DistributeTransaction(*tx, node.name());
  logging::Debug(logging::kCatConsensus, kManagerComponent,
                 "ValidatorAlive-TX gesendet: %s (Height: %d)", node.name(), chain->GetHeight());
}

// Timestamp, data and nonce are filled in before the hash is computed, and the hash before the
// signature. A field changed after that could leave hash and signature describing a different
// transaction.
util::Result<core::Transaction> Manager::SignNodeTransaction(const Node& node,
                                                             std::string_view kind,
                                                             std::string data, util::Clock* clock) {
  core::Transaction tx = core::NewTransaction(kind, node.address(), "", 0, 0);
  // The manager's clock, which the pools' replay window is judged against.
  tx.timestamp = clock->UnixSeconds();
  tx.data = std::move(data);
  // A node without a chain has no nonce to continue from and signs with 0.
  tx.nonce = node.chain() != nullptr ? node.chain()->GetNextNonce(tx.from) : 0;
  tx.hash = tx.CalculateHash();
  ZV_RETURN_IF_ERROR(
      node.WithWallet([&](const core::Wallet& w) { return w.SignTransaction(&tx); }));
  return tx;
}

// --- Self-healing

std::optional<size_t> Manager::ChooseSelfHealPeer(const std::vector<network::PeerInfo>& peers,
                                                  uint64_t local_height,
                                                  const std::string& local_tip_hash) {
  // First choice is the highest peer above the local height that reports a tip hash. The strict
  // comparison keeps the earlier of two equals: with local height 50 and peers at 48, 60 and 60,
  // index 1 is chosen.
  std::optional<size_t> ahead;
  for (size_t i = 0; i < peers.size(); ++i) {
    const network::PeerInfo& p = peers[i];
    if (p.last_block_hash.empty() || p.chain_height <= local_height) continue;
    if (!ahead || p.chain_height > peers[*ahead].chain_height) ahead = i;
  }
  if (ahead) return ahead;
  // With nobody ahead, a peer of the same height but a different tip hash is on another branch and
  // is worth asking. Shorter peers are never chosen.
  for (size_t i = 0; i < peers.size(); ++i) {
    const network::PeerInfo& p = peers[i];
    if (p.chain_height == local_height && !p.last_block_hash.empty() &&
        p.last_block_hash != local_tip_hash) {
      return i;
    }
  }
  return std::nullopt;
}

// Goes back below the local tip so that blocks of a diverged branch are requested again, not just
// the missing ones. Height 500 gives 300; heights 200 and 201 both give 1, and comparing first
// keeps the subtraction from wrapping.
uint64_t Manager::SelfHealStartHeight(uint64_t local_height) {
  return local_height > kSelfHealDepth ? local_height - kSelfHealDepth : 1;
}

void Manager::CheckChainSelfHealing() {
  std::vector<NodePtr> mining;
  // The snapshot may be released before the loop body runs; the returned vector holds its own node
  // handles.
  for (const NodePtr& node : LocalValidators(*NodesSnapshot())) {
    if (node->is_mining()) mining.push_back(node);
  }
  for (const NodePtr& node : mining) {
    network::NodeHost* host = node->host();
    core::Blockchain* chain = node->chain();
    if (host == nullptr || chain == nullptr) continue;
    // Reported sync failures are the trigger. A longer peer alone does not cause a request.
    const int32_t fails = node->sync_fail_count();
    if (fails <= 0) continue;
    const uint64_t height = chain->GetHeight();
    const std::optional<core::Block> tip = chain->GetLastBlock();
    if (!tip.has_value()) continue;
    // The tables list connected peers in no fixed order; by identity, the same list gives
    // the same choice.
    std::vector<network::PeerInfo> peers = host->tables().GetConnectedPeers();
    std::sort(peers.begin(), peers.end(),
              [](const network::PeerInfo& a, const network::PeerInfo& b) {
                return a.id.ToString() < b.id.ToString();
              });
    const std::optional<size_t> chosen = ChooseSelfHealPeer(peers, height, tip->hash);
    if (!chosen) continue;
    // Checked per node, against its own timestamp; after exactly 60 seconds a request is allowed
    // again.
    if (clock_->Now() - node->last_self_heal_at() < kSelfHealCooldown) continue;
    const network::PeerInfo peer = peers[*chosen];
    const uint64_t from = SelfHealStartHeight(height);
    logging::Warn(logging::kCatChain, node->name(),
                  "Self-Healing (Manager): Sync-Probleme erkannt (failCount=%d), fordere Bloecke "
                  "ab #%d von %s an",
                  fails, from, peer.node_name);
    RecordOperationalMetric(kOpSelfHealSync);
    // Node shutdown stops and joins this group, which ties the request to the node's lifetime.
    // Without a group there is nothing to run it on.
    std::shared_ptr<ruriro::TaskGroup> node_tasks = NodeTasks(node->name());
    if (!node_tasks) continue;
    node_tasks->StartTask([node, id = peer.id, from] { node->RequestBlocksFromPeer(id, from); },
                          "selfHealRequest-" + node->name());
  }
}

// --- Bootstrap promotion

void Manager::CheckBootstrapDelayedPromotion(const std::string& name, std::stop_token stop) {
  // Takes a fresh snapshot on each call, so a node that was removed or given another role during a
  // wait or a query is noticed. Null means the check has nothing left to do.
  auto still_peer = [&]() -> NodePtr {
    const std::shared_ptr<const NodeMap> nodes = NodesSnapshot();
    auto it = nodes->find(name);
    if (it == nodes->end() || it->second->role() != config::kRolePeer) return nullptr;
    return it->second;
  };
  if (!clock_->SleepFor(kBootstrapFirstWait, stop)) return;
  const util::MonoTime deadline = clock_->MonotonicNow() + kBootstrapWindow;
  uint64_t network_height = 0;
  int confirmations = 0;
  int observations = 0;
  while (clock_->MonotonicNow() < deadline) {
    if (still_peer() == nullptr) return;
    const uint64_t observed = std::max(engine_->GetMaxSeenNetworkHeight(), QueryNetworkHeight());
    // A stop may have arrived during the query, and its result must not be acted on then.
    if (stop.stop_requested()) return;
    // Zero is no answer and counts neither as an observation nor as a confirmation.
    if (observed == 0) {
      if (!clock_->SleepFor(kBootstrapPause, stop)) return;
      continue;
    }
    // Equal readings confirm each other, a higher one starts the count again, and a lower one
    // changes nothing. Readings of 40, 41, 41 give counts of 1, 1, 2 and end the loop at 41.
    if (network_height == 0 || network_height == observed) {
      ++confirmations;
      network_height = observed;
    } else if (observed > network_height) {
      confirmations = 1;
      network_height = observed;
    }
    logging::Debug(logging::kCatManager, kManagerComponent,
                   "Bootstrap-Check %s: Externe Hoehe %d (Bestaetigungen: %d/%d)", name, observed,
                   confirmations, kBootstrapConfirmations);
    ++observations;
    // One observation is enough while the network is in its bootstrap phase.
    if (observed <= kBootstrapHeightLimit) {
      // The low reading replaces a higher one seen earlier: 35 followed by 28 leaves 28, and the
      // node goes on to promotion.
      network_height = observed;
      break;
    }
    // Confirmations only shorten the wait. If the window runs out after some answers, the height
    // kept is above the limit as well, and the node stays a peer either way.
    if (confirmations >= kBootstrapConfirmations) break;
    if (!clock_->SleepFor(kBootstrapPause, stop)) return;
  }

  NodePtr node = still_peer();
  if (node == nullptr) return;
  if (observations == 0) {
    // Sources that never answered say nothing about the network's age: a node of an
    // established network whose seeds are unreachable must not promote itself.
    if (!FilterOwnHosts(GetRegistryHosts()).empty()) {
      logging::Info(logging::kCatManager, kManagerComponent,
                    "Bootstrap-Check %s: Keine Hoehen-Quelle erreichbar nach %v — bleibt Peer",
                    name, kBootstrapWindow);
      return;
    }
    // The filter left no host to ask, so silence is the expected result. Height 0 passes the limit
    // below and the node goes on to promotion.
    logging::Info(logging::kCatManager, kManagerComponent,
                  "Bootstrap-Check %s: Keine externe Quelle nach %v — Genesis-Bootstrap (Hoehe=0)",
                  name, kBootstrapWindow);
    network_height = 0;
  }
  if (network_height > kBootstrapHeightLimit) {
    logging::Info(logging::kCatManager, kManagerComponent,
                  "Bootstrap-Check %s: Netzwerk-Hoehe %d > %d (nach %d Bestaetigungen) — bleibt "
                  "Peer",
                  name, network_height, kBootstrapHeightLimit, confirmations);
    return;
  }
  logging::Info(logging::kCatManager, kManagerComponent,
                "Bootstrap-Check %s: Netzwerk-Hoehe %d <= %d (nach %d Bestaetigungen) — "
                "Bootstrap-Promotion",
                name, network_height, kBootstrapHeightLimit, confirmations);

  // The largest of three counts is used, so a source that knows of fewer premium validators cannot
  // lower the result.
  int premium = engine_->GetPremiumValidatorCount();
  if (const core::Blockchain* chain = node->chain(); chain != nullptr) {
    // The lock ends with this block, before the network query, so the chain is not held while
    // remote hosts are asked.
    util::ReaderLock lock(&chain->mu());
    premium = std::max(premium, chain->LedgerLocked().peer_registry.GetActiveCount());
  }
  premium = std::max(premium, QueryNetworkPVCount(stop));
  if (stop.stop_requested()) return;

  int other_validators = 0;
  // The snapshot is held in the loop's init statement; iterating over a dereferenced temporary
  // could leave the loop with a freed map.
  for (const auto node_map = NodesSnapshot(); const auto& [other, n] : *node_map) {
    if (other != name && IsValidator(*n)) ++other_validators;
  }
  // The role may have changed during the count queries.
  if (still_peer() == nullptr) return;
  std::string role(config::kRoleValidator);
  // The premium role needs both conditions: no other local validator, and fewer than three known
  // premium validators. A count of 2 allows it, a count of 3 gives the plain validator role.
  Node::PromotionFields f = node->promotion_fields();
  if (other_validators == 0 && premium < kPremiumThreshold) {
    role = std::string(config::kRoleValidatorPremium);
    f.bootstrap_candidate = true;
    f.premium_qualified = true;
  }
  f.blocks_seen = kPromotedBlocksSeen;
  // Role and fields are set before mining is synchronised and the metadata saved, so both work
  // from the new state.
  node->SetRole(role);
  node->set_promotion_fields(f);
  node->SyncMiningWithRole();
  (void)node->SaveMetadata();  // the node runs with the new role in memory either way
  // Registration carries no role, so the role follows in a second call. Both come before the round
  // ticker is started, which then finds the validator registered.
  engine_->RegisterValidator(name, node->address(), true, true, consensus::AddressProof::kProven);
  engine_->SetValidatorRole(name, role);
  services_.slot_driver->StartRoundTickerIfNeeded();
  if (std::shared_ptr<ruriro::TaskGroup> node_tasks = NodeTasks(name)) {
    node_tasks->StartTask([this, node] { services_.relay->BroadcastValidatorAnnounce(*node); },
                          "validatorAnnounce-" + name);
  }
  logging::Info(logging::kCatManager, kManagerComponent,
                "Bootstrap-Promotion (verzoegert): %s → %s (Netzwerk-Hoehe: %d, PVs: %d/%d)", name,
                role, network_height, premium, kPremiumThreshold);
}

}  // namespace zovuduv::node
