// Node creation: limit and ports, construction over the shared database, callback wiring,
// start, registration by role and the tasks each node and the manager need.
#include <algorithm>
#include <utility>

#include "config/env.h"
#include "logging/logger.h"
#include "network/peer_tables.h"
#include "node/instance/names.h"
#include "node/manager/manager.h"
#include "util/format.h"
#include "util/strings.h"

namespace zovuduv::node {

namespace {

// The peer role is left out on purpose of the result: CreateNode turns whatever fails this test
// into a peer, so "peer", an empty role and an unknown word all end up the same.
bool IsKnownRole(std::string_view role) {
  return role == config::kRoleValidator || role == config::kRoleValidatorPremium ||
         role == config::kRoleCandidate;
}

}  // namespace

// Works in two locked sections with the slow part between them. The first reserves slot, name and
// port under mu_; building, wiring and starting run unlocked; the second turns the reservation
// into an entry in nodes_. Everything after that acts on a node other threads can already see.
// `stored` supplies only promotion fields, and a given `wallet_key` replaces the one in the
// options template.
util::Result<NodePtr> Manager::CreateNode(config::Config cfg, std::optional<NodeMetadata> stored,
                                          std::optional<WalletKey> wallet_key) {
  // Checked before anything is reserved, so this return has nothing to give back.
  if (nodes_refused_.load()) return util::Error("Im Light-Modus nicht verfuegbar");
  // 1. Reserve a slot and a port; everything reserved here is given back on failure.
  std::shared_ptr<core::BlockDB> shared_db;
  std::string data_dir;
  auto node_tasks = std::make_shared<ruriro::TaskGroup>(clock_);
  // The name is claimed before the folder exists, so the start-up scan never takes a folder
  // that is still being filled for a restored node.
  if (cfg.node_name.empty()) {
    util::Result<std::string> generated = GenerateNodeName();
    if (!generated.ok()) return generated.error();
    cfg.node_name = std::move(generated).value();
  }
  {
    // folder_claim_mu_ is taken before mu_, and code that needs both must keep that order or risk
    // a deadlock. Both are released at the end of this block, before the node is built.
    util::MutexLock claim(&folder_claim_mu_);
    util::WriterLock lock(&mu_);
    // Creations still under way count too. With one slot left, two parallel calls can't both pass:
    // the first raises pending_creations_ under the lock and the second sees the limit reached.
    if (static_cast<int>(nodes_.size()) + pending_creations_ >= kMaxLocalNodes) {
      return util::Errorf("maximum von %d Nodes pro Computer erreicht", kMaxLocalNodes);
    }
    // Two nodes of one name would share a folder, a wallet and an identity.
    if (nodes_.contains(cfg.node_name) || pending_names_.contains(cfg.node_name)) {
      return util::Errorf("node '%s' existiert bereits", cfg.node_name);
    }
    // A base port of 0 means none was set, so the default applies.
    const int base = base_p2p_port_ != 0 ? base_p2p_port_ : kDefaultBaseP2PPort;
    // The search starts at the offset after the last one handed out, and both ports share the
    // result. If next_port_offset_ is 2 and base + 2 is in use, offset 3 gives base + 3 and
    // kBaseAPIPort + 3, and the next search starts at 4.
    int offset = next_port_offset_;
    while (used_ports_[base + offset]) ++offset;
    cfg.p2p_port = base + offset;
    cfg.api_port = kBaseAPIPort + offset;
    used_ports_[cfg.p2p_port] = true;
    next_port_offset_ = offset + 1;
    if (!bootstrap_peers_.empty()) cfg.bootstrap_peers = bootstrap_peers_;
    if (cfg.data_dir.empty()) cfg.data_dir = data_dir_;
    // Must happen before the build and the role branch below, which both read cfg.role.
    if (!IsKnownRole(cfg.role)) cfg.role = std::string(config::kRolePeer);
    // The count, the name and the port form one reservation. It ends exactly once, either through
    // ReleaseReservation or in the registration block.
    ++pending_creations_;
    pending_names_.insert(cfg.node_name);
    data_dir = data_dir_;
  }
  // The node receives a pointer to cfg, so name and port are copied here; the release then frees
  // what was reserved, whatever the config says later.
  const std::string asked_name = cfg.node_name;
  const int port = cfg.p2p_port;
  // Valid only until the registration block below. That block ends the reservation itself, so
  // calling this afterwards would lower pending_creations_ twice.
  auto give_back = [&] { ReleaseReservation(port, asked_name); };

  // 2. Build.
  shared_db = SharedBlockDB();
  const bool seed = config::GetSeedPosition().has_value();
  // A copy, so that a wallet key moved into it belongs to this node and never reaches the template
  // for the next one.
  NodeOptions options = node_template_;
  if (wallet_key) options.wallet_key = std::move(wallet_key);
  // With a shared database the node is built over it, otherwise by itself. The flag, true on a
  // seed or for a premium validator, is the same condition that turns on archive mode in step 13.
  util::Result<std::unique_ptr<Node>> made =
      shared_db ? Node::NewNodeWithSharedDB(&cfg, shared_db, data_dir,
                                            seed || cfg.role == config::kRoleValidatorPremium,
                                            std::move(options))
                : Node::NewNode(&cfg, std::move(options));
  if (!made.ok()) {
    give_back();
    return util::Errorf("node erstellen fehlgeschlagen: %w", made.error());
  }
  NodePtr node(std::move(made).value());
  const std::string name = node->name();

  // 3. Wire, 4. start.
  WireCallbacks(*node, shared_db != nullptr, node_tasks);
  // The callbacks are wired before this call, so a block or message arriving right after the start
  // already finds its handler.
  if (util::Result<> started = node->Start(); !started.ok()) {
    give_back();
    return util::Errorf("node starten fehlgeschlagen: %w", started.error());
  }

  // 5. Register.
  std::vector<NodePtr> all;
  bool clash = false;
  {
    util::WriterLock lock(&mu_);
    // The pending slot is dropped and the node added under one lock. Other creations therefore see
    // this node either as pending or as registered, never as neither, and the limit and the name
    // check hold throughout.
    --pending_creations_;
    if (!asked_name.empty()) pending_names_.erase(asked_name);
    if (nodes_.contains(name)) {
      // A generated name that met a loaded one: refuse rather than replace a running node.
      clash = true;
      // Only a refused node frees its port here; a registered one keeps it marked as used.
      used_ports_[port] = false;
    } else {
      nodes_[name] = node;
      node_tasks_[name] = node_tasks;
      UpdateNodesSnapshotLocked();
      // Copied under the lock, so the later steps can walk the siblings without holding mu_, and
      // the shared pointers keep them alive meanwhile.
      for (const auto& [n, p] : nodes_) all.push_back(p);
    }
  }
  if (clash) {
    // Runs outside mu_ because callbacks wired into the node, such as ordered_resync_running, take
    // that lock themselves.
    node->Stop();
    return util::Errorf("node '%s' existiert bereits", name);
  }

  // 6. Events to the live feed.
  StartForwardEvents(node, *node_tasks);

  // 7. Promotion state: what the stored record says, nothing from an earlier life otherwise.
  {
    // The current fields are read first and four of them replaced, so the others keep what the
    // node set.
    Node::PromotionFields f = node->promotion_fields();
    f.bootstrap_candidate = stored ? stored->bootstrap_candidate : false;
    f.bootstrap_candidate_since = stored ? stored->bootstrap_candidate_since : 0;
    f.premium_qualified = stored ? stored->premium_qualified : false;
    f.blocks_seen = stored ? stored->blocks_seen : 0;
    node->set_promotion_fields(f);
  }

  // 8. The height to report.
  uint64_t height = node->chain() != nullptr ? node->chain()->GetHeight() : 0;
  // Takes the highest of this chain, the siblings, their connected peers and the engine. A peer's
  // value counts one more than reported: a peer at 99 gives 100 and beats a local height of 80.
  // The result only appears in the validator log line below; no decision depends on it.
  for (const NodePtr& other : all) {
    if (other == node) continue;
    if (other->chain() != nullptr) height = std::max(height, other->chain()->GetHeight());
    if (network::NodeHost* host = other->host(); host != nullptr) {
      for (const network::PeerInfo& p : host->tables().GetConnectedPeers()) {
        height = std::max(height, p.chain_height + 1);
      }
    }
  }
  height = std::max(height, engine_->GetMaxSeenNetworkHeight());

  // 9. Role.
  const std::string role = cfg.role;
  if (network::IsValidatorRole(role)) {
    // The validator is registered under its name as local and mining before its role is set by
    // that same name. Candidates and peers are not registered here.
    node->SyncMiningWithRole();
    engine_->RegisterValidator(name, node->address(), true, true, consensus::AddressProof::kProven);
    engine_->SetValidatorRole(name, role);
    logging::Info(logging::kCatManager, kManagerComponent,
                  "Validator wiederhergestellt: %s als %s (aus node.json, Netz-Höhe: %d)", name,
                  role, height);
  } else if (role == config::kRoleCandidate) {
    logging::Info(logging::kCatManager, kManagerComponent,
                  "Candidate wiederhergestellt: %s (wartet auf Auto-Promotion)", name);
  } else {
    // The node may have come up with another role from its own files; the role in cfg decides, so
    // it is set back to peer.
    if (node->role() != config::kRolePeer) node->SetRole(std::string(config::kRolePeer));
    logging::Info(logging::kCatManager, kManagerComponent,
                  "Node %s startet als Peer (Bootstrap-Promotion nach Sync-Check)", name);
    // Belongs to the node's own task group, so stopping that group also ends the wait for
    // promotion.
    node_tasks->StartTask(
        [this, name](std::stop_token stop) {
          services_.slot_driver->CheckBootstrapDelayedPromotion(name, stop);
        },
        "bootstrap-check-" + name);
  }

  // 10. node.json.
  if (util::Result<> saved = node->SaveMetadata(); !saved.ok()) {
    // Only a warning, because the node is already registered and running.
    logging::Warn(logging::kCatManager, kManagerComponent,
                  "Metadaten speichern fehlgeschlagen fuer %s: %v", name, saved.error());
  }

  // 11. Siblings.
  node_tasks->StartTask(
      [this, node](std::stop_token stop) { services_.relay->AutoConnectLocalNodes(*node, stop); },
      "autoConnect-" + name);
  if (network::NodeHost* host = node->host(); host != nullptr) {
    // Captures the name instead of the NodePtr; otherwise the node's host would keep its own node
    // alive.
    host->SetSiblingPeerAddrsFunc(
        [this, name] { return services_.relay->CollectSiblingPeerAddrs(name); });
  }

  // 12. Slot driver and promotion ticker.
  services_.slot_driver->StartPromotionTicker();
  if (network::IsValidatorRole(role)) services_.slot_driver->StartRoundTickerIfNeeded();

  // 13. Full history on a seed and for a premium validator.
  if (node->chain() != nullptr && (seed || role == config::kRoleValidatorPremium)) {
    node->chain()->SetArchiveMode(true);
    if (role == config::kRoleValidatorPremium) {
      services_.slot_driver->PrepareFullChainForPremiumCandidate(*node, "node-create-pv");
    }
  }

  // 14. Manager-wide services, 15. catch-up.
  StartManagerWideServices();
  // Delayed, and given up if the node is stopped during the wait, since SleepFor then returns
  // false. The sync runs as a task, so CreateNode returns without waiting for it.
  node_tasks->StartTask(
      [this](std::stop_token stop) {
        if (!clock_->SleepFor(kCreateFastSyncDelay, stop)) return;
        services_.chain_sync->HttpFastSyncIfNeeded(stop);
      },
      "createNode-fastSync-" + name);

  // 16.
  boost::json::object fields;
  fields["node"] = name;
  // `all` was filled after the insertion, so the count includes the new node.
  fields["count"] = static_cast<int64_t>(all.size());
  fields["max"] = kMaxLocalNodes;
  fields["p2p_port"] = port;
  fields["role"] = role;
  logging::WithFields(logging::kInfo, logging::kCatManager, kManagerComponent, fields,
                      "Node erstellt");
  return node;
}

// Undoes the reservation of CreateNode after a failed build or start. It takes mu_ itself, so the
// caller must not hold it, and it must run at most once per reservation.
void Manager::ReleaseReservation(int port, const std::string& asked_name) {
  util::WriterLock lock(&mu_);
  used_ports_[port] = false;
  --pending_creations_;
  if (!asked_name.empty()) pending_names_.erase(asked_name);
}

// Connects the node's events to the manager and the sibling relay, and must run before the node
// starts. The lambdas hold `this` and the relay as plain pointers, so both have to outlive the
// node's use of its callbacks. Most per-node handlers carry the name as a copy rather than a
// reference to the node.
void Manager::WireCallbacks(Node& node, bool shared_db,
                            const std::shared_ptr<ruriro::TaskGroup>& node_tasks) {
  const std::string name = node.name();
  // Weak because tasks in the group hold the NodePtr: a strong pointer inside the node's callbacks
  // would close a cycle of node, group and node that is never freed.
  std::weak_ptr<ruriro::TaskGroup> tasks = node_tasks;

  if (core::Blockchain* chain = node.chain(); chain != nullptr) {
    core::ChainCallbacks cc;
    cc.zide_score_provider = [this] {
      auto scores = engine_->GetAllZideScoresByAddress();
      return core::AddressAmounts(scores.begin(), scores.end());
    };
    cc.snapshot_user_notify = [this, name](bool warning, std::string_view title,
                                           std::string_view message) {
      notifications_.AddLocalOnly(warning ? "warning" : "info", "system", title, message, name);
    };
    cc.snapshot_metric = [this](std::string_view kind) { RecordOperationalMetric(kind); };
    cc.on_state_divergence = [this, name](const core::StateDivergenceInfo& info) {
      HandleStateDivergence(name, info);
    };
    chain->SetCallbacks(std::move(cc));
  }

  Node::SyncGuards guards;
  guards.ordered_resync_running = [this] {
    // The shared pointer is copied under the lock and used after it is released. The services stay
    // alive even if they are replaced meanwhile, and the query doesn't run with mu_ held.
    std::shared_ptr<ChainSyncServices> sync;
    {
      util::ReaderLock l(&mu_);
      sync = chain_sync_services_;
    }
    return sync->IsOrderedResyncRunning();
  };
  guards.confirmed_minority_fork = [this] {
    return services_.chain_sync->IsConfirmedNetworkMinorityFork();
  };
  node.SetSyncGuards(std::move(guards));

  NodeCallbacks& cb = node.callbacks();
  cb.record_rejected_block = [this](uint64_t index, const std::string& sender,
                                    const p2p::PeerId& peer, const std::string& prev_hash) {
    // An invalid peer id is passed on as an empty string.
    services_.chain_sync->RecordRejectedBlock(index, sender, peer.valid() ? peer.ToString() : "",
                                              prev_hash);
  };
  // Read once at wiring time, so the relay must already exist and must not be replaced while nodes
  // still use it.
  SiblingRelay* relay = services_.relay.get();
  cb.on_block_mined = [relay](const core::Block& b, const std::string& from) {
    relay->DistributeBlockToLocalNodes(b, from);
  };
  cb.on_block_received = [relay](const core::Block& b, const std::string& source,
                                 const std::string& to) {
    relay->RedistributeReceivedBlock(b, source, to);
  };
  cb.on_chain_synced = [relay](const std::vector<core::Block>& blocks, const std::string& source,
                               const std::string& to, bool majority) {
    relay->RedistributeSyncedChain(blocks, source, to, majority);
  };
  cb.on_fork_detected = [this](uint64_t height, const std::string& local,
                               const std::string& remote) {
    HandleImmediateForkCheck(height, local, remote);
  };
  cb.on_sync_behind = [this, name, tasks](uint64_t behind) {
    OnSyncBehind(name, behind, tasks.lock());
  };
  cb.on_shared_db_reset_needed = [this] { return TriggerSharedDBReset(); };
  // Nodes over one database take turns syncing it, so only they get this pair of hooks.
  if (shared_db) {
    cb.try_acquire_shared_sync_lock = [this] {
      // Reset on each call, because a failed exchange overwrites it with the current value. The
      // flag goes from 0 to 1 for one caller; others get false at once instead of waiting.
      int32_t expected = 0;
      return shared_sync_in_progress_.compare_exchange_strong(expected, 1);
    };
    // Doesn't check who holds the flag, so only the node whose acquire returned true may call it.
    cb.release_shared_sync_lock = [this] { shared_sync_in_progress_.store(0); };
  }
  cb.on_transaction_received = [relay](const core::Transaction& tx, const std::string& to) {
    relay->RedistributeReceivedTransaction(tx, to);
  };
  cb.distribute_local_transaction = [relay, name](const core::Transaction& tx) {
    relay->DistributeTransaction(tx, name);
  };
  cb.on_gov_proposal_received = [this](const std::string& id, const std::string& title,
                                       const std::string& proposer) {
    HandleGovProposalReceived(id, title, proposer);
  };
  cb.on_gov_vote_received = [this](const std::string& id, const std::string& voter, bool choice) {
    HandleGovVoteReceived(id, voter, choice);
  };
  cb.on_notification = [this](const network::NotificationPayload& n) {
    HandleRemoteNotification(n);
  };
  cb.on_update_proposal = [this](const core::UpdateProposal& p) { HandleUpdateProposal(p); };
  cb.on_update_trigger = [this](const network::UpdateTriggerPayload& t) { HandleUpdateTrigger(t); };
  // The founder key is the proposal store's; without a store only the built-in key counts.
  cb.verify_update_proposal = [this](const core::UpdateProposal& p) {
    const core::UpdateManager* store = services_.updater->ProposalStore();
    return p.Verify(store != nullptr ? store->founder() : core::BuiltInFounderPublicKey());
  };
  cb.on_pre_commit_received = [relay](const std::string& leader, uint64_t round, uint64_t slot,
                                      uint64_t attempt, uint64_t height,
                                      const std::string& last_hash) {
    relay->NotifyPreCommitReceived(leader, round, slot, attempt, height, last_hash);
  };
  cb.on_block_proposal_received = [relay](const std::string& leader, uint64_t round, uint64_t slot,
                                          uint64_t attempt) {
    relay->NotifyBlockProposalReceived(leader, round, slot, attempt);
  };
  cb.get_sibling_block_at_height = [relay](uint64_t height, const std::string& from) {
    return relay->GetSiblingBlockAtHeight(height, from);
  };
  cb.get_sibling_nodes = [relay](const std::string& from) { return relay->GetSiblingNodes(from); };
  cb.get_known_remote_nodes = [relay](const std::set<std::string>& leave_out) {
    return relay->GetKnownRemoteNodes(leave_out);
  };
  cb.on_bond_request_received = [relay](const core::BondRequest& request, const std::string& to) {
    relay->RedistributeBondRequest(request, to);
  };
  // Name, version and proposal are looked up at every call, so a change reaches running nodes
  // without wiring them again.
  cb.get_dashboard_name = [this] { return dashboard_name(); };
  cb.get_signaling_version = [this] { return GetSignalingVersion(); };
  cb.get_active_update_proposal = [this] { return services_.updater->ActiveProposal(); };

  // Elections, mining preparation and the seed relays ask the participation gate, count their
  // outcomes and leave this machine's own addresses out of the seed list.
  Node::RoundProtocolHooks round_hooks;
  round_hooks.participation_blocked = [this] { return IsConsensusParticipationBlocked(); };
  round_hooks.record_operational_metric = [this](const std::string& kind) {
    RecordOperationalMetric(kind);
  };
  round_hooks.own_public_ips = [] { return GetOwnPublicIPs(); };
  // Unlike the lambdas around it, this is a value copied at wiring time; a later change to
  // slot_options_ doesn't reach this node.
  round_hooks.http_client = slot_options_.seed_http;
  // Proposals pulled from the seeds go to the handler of the slot engine installed last.
  round_hooks.slot_proposal_handler = [this, name](const network::Message& m,
                                                   const p2p::PeerId& from) {
    // Looked up for every message, so a newly installed engine takes over without rewiring. The
    // shared pointer keeps the handler alive during the call, and with none installed the proposal
    // is dropped.
    if (std::shared_ptr<V2NodeMessages> v2 = GetV2NodeMessages(name)) {
      v2->HandleBlockProposalV2(m, from);
    }
  };
  node.SetRoundProtocolHooks(std::move(round_hooks));
  Node::RoundCallbacks rc;
  rc.consensus_participation_blocked = [this] { return IsConsensusParticipationBlocked(); };
  rc.empty_chain_mining_emergency = [this] { return EmptyChainMiningEmergencyActive(); };
  rc.redistribute_proposal =
      [this](const std::string& hash, uint64_t index, const std::string& prev, uint64_t slot,
             uint64_t attempt, const std::vector<std::string>& committee, const std::string& from) {
        RedistributeBlockProposal(hash, index, prev, slot, attempt, committee, from);
      };
  // A proven equivocation puts its validator out of the leader schedule.
  rc.on_equivocation_detected = [this](const consensus::EquivocationEvidence& evidence) {
    QuarantineForEquivocation(evidence);
  };
  node.SetRoundCallbacks(std::move(rc));
}

void Manager::StartForwardEvents(const NodePtr& node, ruriro::TaskGroup& node_tasks) {
  // Ends when the node's task group is stopped (the node left the manager); whatever the node
  // queued until then is passed on by the caller that stopped it (DrainNodeEvents).
  node_tasks.StartLoop(
      [this, node](std::stop_token stop) {
        // Pop waits for the next event and returns nothing once stop is requested, which ends the
        // loop. The task holds the NodePtr, so the queue stays valid until then.
        while (std::optional<NodeEvent> e = node->events().Pop(stop)) {
          events_.TryPush(std::move(*e));  // a full feed drops the event
        }
      },
      0, "forwardEvents-" + node->name());
}

// Call it after the node's task group has stopped; a forwarding loop still running would take
// events from the same queue and could mix up their order. Here too, a full feed drops the event.
void Manager::DrainNodeEvents(Node& node) {
  while (std::optional<NodeEvent> e = node.events().TryPop()) events_.TryPush(std::move(*e));
}

// The warning is logged even if the node has already left. The sync runs as a task, so the node's
// callback returns without waiting for the network.
void Manager::OnSyncBehind(const std::string& name, uint64_t behind,
                           const std::shared_ptr<ruriro::TaskGroup>& node_tasks) {
  logging::Warn(logging::kCatChain, name,
                "Emergency-Sync: Fork via Proposal-PrevHash erkannt (behind=%d) → sofortiger "
                "HTTP-Sync",
                behind);
  if (!node_tasks) return;  // the node has left the manager
  node_tasks->StartTask(
      [this](std::stop_token stop) { services_.chain_sync->HttpFastSyncIfNeeded(stop); },
      "emergency-sync-" + name);
}

// Chooses the reaction from the count and the rebuild flag. Divergence 1 before a rebuild starts a
// delayed fast sync; 2 to 9 are only logged; 10, 20 and so on trigger an ordered resync. After a
// genesis rebuild each divergence is also recorded for fork protection, so number 10 then starts
// two tasks.
void Manager::HandleStateDivergence(const std::string& name,
                                    const core::StateDivergenceInfo& info) {
  logging::Error(logging::kCatChain, name,
                 "STATE-DIVERGENZ bei Block #%d (miner=%s, txs=%d): erwartet=%s, berechnet=%s "
                 "(Divergenz #%d%s)",
                 info.block_index, info.miner_name, info.tx_count,
                 util::Prefix(info.block_state_hash, 16),
                 util::Prefix(info.computed_state_hash, 16), info.divergence_count,
                 info.after_genesis_rebuild ? " [post-rebuild]" : "");
  // Empty once the node has left the manager; the divergence has been logged by then, but no
  // recovery is started.
  std::shared_ptr<ruriro::TaskGroup> node_tasks = NodeTasks(name);
  if (!node_tasks) return;
  if (info.after_genesis_rebuild) {
    node_tasks->StartTask(
        [this] { services_.chain_sync->RecordStateDivergenceForForkProtection(); },
        "divergence-fork-protection-" + name);
  }
  if (info.divergence_count == 1 && !info.after_genesis_rebuild) {
    node_tasks->StartTask(
        [this](std::stop_token stop) {
          // A node stopped during the delay skips the sync.
          if (!clock_->SleepFor(kDivergenceRecoveryDelay, stop)) return;
          services_.chain_sync->HttpFastSyncIfNeeded(stop);
        },
        "divergence-recovery-" + name);
  }
  // The test for 0 is needed because 0 % 10 is 0 as well, which would escalate without any
  // divergence counted.
  if (info.divergence_count != 0 && info.divergence_count % 10 == 0) {
    logging::Warn(logging::kCatChain, name,
                  "STATE-DIVERGENZ #%d: Eskalation → Ordered-Resync wird getriggert",
                  info.divergence_count);
    node_tasks->StartTask(
        [this](std::stop_token stop) {
          if (!clock_->SleepFor(kDivergenceEscalationDelay, stop)) return;
          services_.chain_sync->TriggerOrderedResync();
        },
        "divergence-escalation-" + name);
  }
}

// Runs at the end of every node creation, so each step has to bear repetition. Those under
// std::call_once run for the first node only, and a creation running in parallel waits there until
// that first call is done.
void Manager::StartManagerWideServices() {
  services_.chain_backup->StartChainBackup();
  services_.operations->StartSeedChainIntegrityWatchdog();
  StartPeerRegistryPush(peer_push_options_);  // once per manager: it guards itself
  std::call_once(context_.on_chain_seed_urls_once,
                 [&] { services_.operations->InstallOnChainSeedURLs(); });
  std::call_once(context_.seed_consistency_once,
                 [&] { services_.operations->StartSeedConsistencyWatchdog(); });
  std::call_once(context_.network_fork_watchdog_once,
                 [&] { services_.chain_sync->StartNetworkForkWatchdog(); });
  std::call_once(context_.auto_push_once,
                 [&] { services_.operations->StartAutoPushBlocksToSeeds(); });
  // One sweep loop per manager: a loop per created node would only repeat the same sweep.
  std::call_once(context_.peer_registry_sweep_once, [&] {
    // Uses the manager's own group instead of a node's, so the sweep goes on when the node whose
    // creation started it is stopped.
    tasks_.StartLoop(
        [this](std::stop_token stop) {
          // Sleeps first, so the first sweep comes one interval after the start; a stop during the
          // sleep ends the loop.
          while (clock_->SleepFor(kPeerRegistrySweepInterval, stop)) {
            SweepRegisteredPeers();
            services_.operations->SweepPeerRegistry();
          }
        },
        0, "peer-registry-sweep");
  });
}

}  // namespace zovuduv::node
