// The sync service's side of fork protection: the checks' view of the manager's chains, the
// merged peers and the hosts' subnets, and the fast-sync reset of a local node.
#include <utility>

#include "node/instance/node.h"
#include "node/sync/chain_sync_service.h"

namespace zovuduv::node {

// The callbacks hold the service and the manager as raw pointers, so both must outlive the
// ForkProtection built from them. They call Nodes() anew on each use, so nothing about the nodes
// is fixed when this method runs.
ForkProtectionDeps ChainSyncService::MakeForkProtectionDeps() {
  ForkProtectionDeps d;
  Manager* m = manager();
  d.clock = m->clock();
  d.chains = [this] {
    std::vector<ForkLocalChain> out;
    for (const NodePtr& n : Nodes()) {
      core::Blockchain* chain = n->chain();
      if (chain == nullptr) continue;
      ForkLocalChain c;
      c.name = n->name();
      c.height = chain->GetHeight();
      // Height is a block count, so height 100 reads index 99. At height 0 the subtraction would
      // wrap around to the largest uint64_t.
      if (c.height > 0) {
        if (std::optional<core::Block> b = chain->GetBlockByIndex(c.height - 1))
          c.last_hash = b->hash;
      }
      c.post_rebuild_divergences = chain->GetPostRebuildDivergenceCount();
      out.push_back(std::move(c));
    }
    return out;
  };
  d.peers = [this, m](util::Nanos window) {
    std::vector<ForkPeerView> out;
    for (const auto& [id, mp] : CollectMergedPeers(Nodes(), m->clock()->Now(), window)) {
      ForkPeerView v;
      v.id = id;
      v.node_name = mp.peer.node_name;
      v.height = mp.height;
      v.last_block_hash = mp.peer.last_block_hash;
      v.addrs = mp.peer.addrs;
      // A merged peer without a route counts as unproven, and the null test keeps the route from
      // being dereferenced.
      v.proven = mp.route != nullptr && mp.route->IsProvenPeer(mp.peer.id);
      out.push_back(std::move(v));
    }
    return out;
  };
  d.local_subnets = [this] {
    std::set<std::string> out;
    for (const NodePtr& n : Nodes()) {
      network::NodeHost* host = n->host();
      if (host == nullptr) continue;
      for (const std::string& a : host->GetMultiaddrs()) {
        const std::string ip = ExtractIPFromMultiaddrRaw(a);
        if (ip.empty() || ip == "127.0.0.1" || ip == "::1") continue;
        out.insert(IpToSubnet24(ip));
      }
    }
    return out;
  };
  d.record_event = [m](std::string_view kind) { m->RecordOperationalMetric(kind); };
  d.start_task = [m](std::function<void()> job, std::string name) {
    m->tasks().StartTask(std::move(job), name);
  };
  d.fast_sync_reset = [this, m] {
    for (const NodePtr& n : Nodes()) {
      if (n->chain() == nullptr) continue;
      // The bypass is set before the task starts, so the reset finds it in place however soon it
      // runs.
      n->SetFastSyncGraceBypass();
      // The task keeps its own copy of the node pointer, because the loop variable is gone once
      // this callback returns.
      m->tasks().StartTask([n] { n->TriggerFastSyncReset(); }, "fastSyncReset-" + n->name());
      return true;
    }
    return false;
  };
  return d;
}

void ChainSyncService::RecordRejectedBlock(uint64_t height, const std::string& sender,
                                           const std::string& peer, const std::string& prev_hash) {
  if (fork_protection_ != nullptr) {
    fork_protection_->RecordRejectedBlock(height, sender, peer, prev_hash);
  }
}

void ChainSyncService::RecordStateDivergenceForForkProtection() {
  if (fork_protection_ != nullptr) fork_protection_->RecordStateDivergenceForForkProtection();
}

void ChainSyncService::StartEnhancedForkProtectionWatchdog() {
  Manager* m = manager();
  if (m == nullptr || fork_protection_ == nullptr) return;
  int32_t not_started = 0;
  // The exchange from 0 to 1 succeeds for one caller, so repeated or concurrent calls start a
  // single loop.
  if (!enhanced_watchdog_started_.compare_exchange_strong(not_started, 1)) return;
  // The grace start is stamped before the loop can run a check. The loop then holds a raw pointer,
  // so fork_protection_ must stay alive until it ends.
  fork_protection_->MarkWatchdogStarted();
  ForkProtection* p = fork_protection_.get();
  m->tasks().StartLoop([p](std::stop_token stop) { p->Run(stop); }, 0,
                       "enhancedForkProtectionWatchdog");
}

ForkProtectionStatus ChainSyncService::GetForkProtectionStatusDetails() {
  if (fork_protection_ == nullptr) return {};
  return fork_protection_->GetForkProtectionStatusDetails();
}

}  // namespace zovuduv::node
