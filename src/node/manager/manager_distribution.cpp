// Local block distribution: hands blocks that one local node produced, accepted or synced to
// its siblings, gossips and pushes produced blocks, and answers the sibling block lookup.
#include <algorithm>
#include <string>
#include <utility>
#include <vector>

#include "config/env.h"
#include "config/version.h"
#include "logging/logger.h"
#include "network/messages.h"
#include "node/manager/manager.h"
#include "util/format.h"
#include "util/strings.h"

namespace zovuduv::node {
namespace {

// The block with this index already ends the bootstrap phase, as the comparison is >=: 29 leaves
// it on, 30 switches it off.
constexpr uint64_t kBootstrapEndIndex = 30;
// A push answer is not read; the cap only bounds what a target may send back.
constexpr size_t kPushAnswerCap = 64 * 1024;

}  // namespace

// Fills the hooks the caller left empty and publishes the set as one immutable snapshot. A task
// that loaded the former snapshot keeps it alive and finishes with it, so hooks can be replaced
// while blocks are being distributed. The defaults capture the manager itself, so they must not be
// called after it is gone.
void Manager::SetDistributionHooks(DistributionHooks hooks) {
  // The career warm-up is the manager's own unless a caller brings another.
  if (!hooks.pre_warm_career_cache) hooks.pre_warm_career_cache = [this] { WarmCareerCache(); };
  // A co-hosted committee member signs with its own signer.
  if (!hooks.sign_and_broadcast_attestation) {
    hooks.sign_and_broadcast_attestation = [](Node& node, const std::string& block_hash,
                                              uint64_t index, const std::string& prev_hash,
                                              uint64_t slot, uint64_t attempt) {
      node.SignAndBroadcastAttestationForAttempt(block_hash, index, prev_hash, slot, attempt);
    };
  }
  // With the manager's own slot consensus the peer checks and the seed sweep are its own too.
  if (slot_options_.enabled) {
    if (!hooks.trigger_peer_check) {
      hooks.trigger_peer_check = [this](uint64_t index, const std::string& hash) {
        TriggerPeerCheck(index, hash);
      };
    }
    if (!hooks.sweep_inactive_seed_peers) {
      hooks.sweep_inactive_seed_peers = [this](uint64_t index) { SweepInactiveSeedPeers(index); };
    }
    if (!hooks.schedule_leader_prep) {
      hooks.schedule_leader_prep = [this](const core::Block& b) { ScheduleLeaderPrep(b); };
    }
  }
  distribution_hooks_.Store(std::make_shared<const DistributionHooks>(std::move(hooks)));
}

// The set before a caller brings hooks: just the career warm-up. It takes the manager as a raw
// pointer, so it must not outlive it.
std::shared_ptr<const Manager::DistributionHooks> Manager::DefaultDistributionHooks(Manager* self) {
  DistributionHooks d;
  d.pre_warm_career_cache = [self] { self->WarmCareerCache(); };
  return std::make_shared<const DistributionHooks>(std::move(d));
}

// Never returns null: with nothing stored, callers get a shared empty set. They may therefore
// dereference the result directly and need to test only the single hook.
std::shared_ptr<const Manager::DistributionHooks> Manager::distribution_hooks() const {
  static const auto kNone = std::make_shared<const DistributionHooks>();
  auto h = distribution_hooks_.Load();
  return h ? h : kNone;
}

// Copies names and node handles under the reader lock, so callers can work on the nodes, which may
// take long, without holding mu_. The result is a snapshot: a node removed meanwhile is still in
// it, and a new one is missing. Entries without a node are left out.
Manager::NamedNodes Manager::CopyNodesExcept(const std::set<std::string>& skip) const {
  NamedNodes out;
  util::ReaderLock l(&mu_);
  for (const auto& [name, node] : nodes_) {
    if (node && !skip.contains(name)) out.emplace_back(name, node);
  }
  return out;
}

// Hands the block directly to the siblings first, then starts the slower ways out as tasks: gossip
// through the siblings' protocols, the HTTP push and some of the hooks. The caller waits for the
// siblings' ReceiveBlock and for the hooks called inline, not for the network.
void Manager::DistributeBlockToLocalNodes(const core::Block& block, const std::string& from_node) {
  NamedNodes siblings;
  size_t local_nodes = 0;
  {
    util::ReaderLock l(&mu_);
    local_nodes = nodes_.size();
    for (const auto& [name, node] : nodes_) {
      if (node && name != from_node) siblings.emplace_back(name, node);
    }
  }
  int accepted = 0;
  for (const auto& [name, node] : siblings) accepted += node->ReceiveBlock(block, from_node);

  // total_nodes counts the others: with three local nodes it is 2. The test for zero keeps the
  // unsigned subtraction from wrapping around when the manager has no nodes.
  boost::json::object fields{{"block", block.index},
                             {"miner", from_node},
                             {"distributed", accepted},
                             {"total_nodes", local_nodes > 0 ? local_nodes - 1 : 0}};
  logging::WithFields(logging::kInfo, logging::kCatChain, kManagerComponent, fields,
                      "Block an lokale Nodes verteilt");

  if (block.index >= kBootstrapEndIndex && engine_->IsBootstrap()) {
    // Checked again under the lock: two blocks distributed at the same time can both pass the
    // outer test, but only the first may end the phase and log it. The outer test spares later
    // blocks the lock.
    util::MutexLock l(&bootstrap_end_mu_);
    if (engine_->IsBootstrap()) {
      engine_->SetBootstrap(false);
      logging::Info(logging::kCatConsensus, kManagerComponent,
                    "Bootstrap-Phase beendet! Block #%d >= %d - normale Konsensus-Regeln aktiv",
                    block.index, kBootstrapEndIndex);
    }
  }

  for (const auto& [name, node] : siblings) {
    if (node->protocol() == nullptr) continue;
    // The task copies the node handle and the block, as the sibling list and the caller's block
    // may be gone when it runs. The protocol is looked up again inside, because the node may have
    // lost it since the test above.
    tasks_.StartTask(
        [node = node, block] {
          network::ProtocolHandler* p = node->protocol();
          if (p == nullptr) return;
          auto m = p->CreateMessage(network::msg::kNewBlock, network::BlockPayload{block});
          if (m.ok()) p->BroadcastMessage(*m);
        },
        "gossipRelay");
  }
  // With no push targets the task is not started, which also saves encoding the block.
  if (!config::PushPeers().empty()) {
    tasks_.StartTask([this, block] { HttpPushBlock(block); }, "httpPushBlock");
  }
  // One snapshot serves all hooks of this block, and the tasks capture it, so the functions stay
  // valid even if SetDistributionHooks replaces the set meanwhile. Update recording and the seed
  // sweep run inline and delay the caller; peer check and leader preparation get tasks of their
  // own.
  const auto hooks = distribution_hooks();
  if (hooks->record_block_for_update) hooks->record_block_for_update(block);
  if (hooks->trigger_peer_check) {
    tasks_.StartTask(
        [hooks, index = block.index, hash = block.hash] { hooks->trigger_peer_check(index, hash); },
        "TriggerPeerCheck");
  }
  if (hooks->sweep_inactive_seed_peers) hooks->sweep_inactive_seed_peers(block.index);
  if (hooks->schedule_leader_prep) {
    tasks_.StartTask([hooks, block] { hooks->schedule_leader_prep(block); }, "scheduleLeaderPrep");
  }
}

// Encodes the block once and posts the same body to each push target on a task of its own, so a
// slow target does not hold up the others. A client set in the hooks takes precedence over the
// manager's own.
void Manager::HttpPushBlock(const core::Block& block) {
  util::Result<std::string> body = network::EncodePayload(network::BlockPayload{block});
  if (!body.ok()) {
    logging::Warn(logging::kCatChain, kManagerComponent,
                  "HTTP-Push: Block serialisieren fehlgeschlagen: %v", body.error().message());
    return;
  }
  std::shared_ptr<httpclient::Client> client = distribution_hooks()->push_client;
  if (!client) {
    // The manager's client is made on first use and then kept for later blocks; the lock prevents
    // two pushes from making one each. If making it fails, push_client_ stays empty and the next
    // block tries again. The "*" in the log stands in for the targets, since none was contacted.
    util::MutexLock l(&push_client_mu_);
    if (!push_client_) {
      auto made = httpclient::NewClient();
      if (!made.ok()) {
        logging::Warn(logging::kCatChain, kManagerComponent,
                      "HTTP-Push Block #%d an %s fehlgeschlagen: %v", block.index, "*",
                      made.error().message());
        return;
      }
      push_client_ = std::move(made).value();
    }
    client = push_client_;
  }
  // Shared by the tasks, so the encoded block exists once however many targets there are.
  auto shared_body = std::make_shared<const std::string>(std::move(body).value());
  const util::Nanos timeout = config::HTTPPushTimeout();
  for (const std::string& target : config::PushPeers()) {
    tasks_.StartTask(
        [client, shared_body, target, timeout, index = block.index] {
          // Trailing slashes are cut so that the path joins with exactly one: "host//" gives
          // "host/api/block/receive". The log keeps the target as configured.
          std::string base = target;
          while (!base.empty() && base.back() == '/') base.pop_back();
          auto r = client->Post(base + "/api/block/receive", "application/json", *shared_body,
                                timeout, kPushAnswerCap);
          if (!r.ok()) {
            logging::Warn(logging::kCatChain, kManagerComponent,
                          "HTTP-Push Block #%d an %s fehlgeschlagen: %v", index, target,
                          r.error().message());
            return;
          }
          if (r->status == 200) {
            logging::Info(logging::kCatChain, kManagerComponent,
                          "HTTP-Push Block #%d an %s erfolgreich", index, target);
          }
        },
        "httpPush-" + target);
  }
}

// Replaces the sibling's tip by a block of the same index but another hash. The caller has checked
// both conditions and that the sibling has a chain. Returns true only if the block is in place
// afterwards, which the caller adds to its count as 1.
bool Manager::CorrectSiblingTip(Node& sibling, const core::Block& block, const core::Block& tip) {
  core::Blockchain& chain = *sibling.chain();
  logging::Warn(logging::kCatChain, sibling.name(),
                "Redistribution Fork-Korrektur: Block #%d lokal=%s... kanonisch=%s... → "
                "truncate+replace",
                block.index, util::Prefix(tip.hash, 16), util::Prefix(block.hash, 16));
  bool fixed = false;
  // A chain with its own database can be cut: for block 12 it goes back to 11 and then takes the
  // new 12. Index 0 is excluded first, as 0 - 1 would wrap around to the largest height.
  if (chain.OwnsBlockDB()) {
    fixed =
        block.index > 0 && chain.TruncateToHeight(block.index - 1) && chain.AddBlock(block).ok();
  } else {
    // The shared database holds the blocks of every local chain: cutting it back would delete
    // blocks the other chains stand on. The in-memory view is healed from it instead.
    // The heal compares heights only; a view of the same height on another tip is rebuilt
    // from the stored blocks, which is the heal's own repair.
    auto on_block = [&] {
      // Reads the chain afresh on each call, so it can judge the state after the heal and again
      // after the rebuild.
      const std::optional<core::Block> now = chain.GetBlockByIndex(block.index);
      return now && now->hash == block.hash;
    };
    if (!chain.HealInMemoryFromBlockDB() || !on_block()) chain.RebuildStateFromBlockDB();
    // Success is judged by the block now in the chain, not by what the repair returned: the shared
    // database may itself hold another block at this index.
    fixed = on_block();
  }
  if (fixed) {
    logging::Info(logging::kCatChain, sibling.name(),
                  "Fork-Korrektur: Block #%d korrigiert auf %s...", block.index,
                  util::Prefix(block.hash, 16));
  }
  return fixed;
}

// Offers a block that one local node received to the other local nodes, leaving out receiver and
// sender. With a sibling's tip at 10, block 11 is appended, a block 10 with another hash goes to
// CorrectSiblingTip, and blocks 9 or 13 are passed over.
void Manager::RedistributeReceivedBlock(const core::Block& block, const std::string& sender,
                                        const std::string& receiver) {
  int counted = 0;
  for (const auto& [name, node] : CopyNodesExcept({receiver, sender})) {
    // Comes before the checks, so a build is told about the block even if the sibling's chain does
    // not take it below.
    node->AbortBuildForSiblingBlock(block.index);
    core::Blockchain* chain = node->chain();
    if (chain == nullptr) continue;
    const std::optional<core::Block> tip = chain->GetLastBlock();
    if (!tip) continue;
    if (tip->index >= block.index) {
      if (tip->index == block.index && tip->hash != block.hash) {
        counted += CorrectSiblingTip(*node, block, *tip);
      }
      continue;
    }
    if (block.index != tip->index + 1) continue;  // a larger gap is the sibling's own sync
    if (util::Result<> added = chain->AddBlock(block); !added.ok()) {
      logging::Debug(logging::kCatChain, name, "Redistribution: Block #%d abgelehnt: %v",
                     block.index, added.error().message());
      continue;
    }
    // Reached only when the block was appended; a corrected tip adds to the count but does not
    // pass here.
    node->CountSiblingBlockSeen();
    node->ResetAttestationMiningGuard();
    logging::Info(logging::kCatChain, name, "Block #%d von %s uebernommen (Hash: %s...)",
                  block.index, sender, util::Prefix(block.hash, 16));
    ++counted;
  }
  // If no sibling changed, the block brought nothing new: the time, the miner's strikes and the
  // update record stay as they are.
  if (counted == 0) return;
  boost::json::object fields{
      {"block", block.index}, {"from", sender}, {"receiver", receiver}, {"redistributed", counted}};
  logging::WithFields(logging::kInfo, logging::kCatChain, kManagerComponent, fields,
                      "P2P-Block an lokale Nodes weiterverteilt");
  {
    // The scope ends right after the assignment, so mu_ is free again before the engine and the
    // hooks are called.
    util::WriterLock l(&mu_);
    last_block_mined_at_ = clock_->Now();
  }
  if (!block.miner_name.empty()) engine_->ResetPreCommitStrikes(block.miner_name);
  const auto hooks = distribution_hooks();
  if (hooks->record_block_for_update) hooks->record_block_for_update(block);
  NotifyBlockArrived();
}

// Brings the siblings up to a chain the receiver has just synced. Each first tries to heal from
// its database, and the blocks are handed over only if that fails or falls short. Only the
// receiver is skipped here, not the sender.
void Manager::RedistributeSyncedChain(const std::vector<core::Block>& blocks,
                                      const std::string& sender, const std::string& receiver,
                                      bool majority_repair) {
  const uint64_t length = blocks.size();
  int counted = 0;
  for (const auto& [name, node] : CopyNodesExcept({receiver})) {
    core::Blockchain* chain = node->chain();
    if (chain == nullptr) continue;
    uint64_t before = chain->GetHeight();
    // A sibling with a greater height keeps its chain. One of equal height goes on, as it may
    // stand on another branch.
    if (before > length) continue;
    const bool healed = chain->HealInMemoryFromBlockDB();
    if (!healed || chain->GetHeight() < length) {
      // Read again after the heal, so that only the replacement is credited: a sibling healed from
      // 90 to 95 and then replaced up to 100 is credited from 95, not from 90.
      if (healed) before = chain->GetHeight();
      // majority_repair is passed through unchanged; a chain that refuses the replacement is not
      // counted.
      const bool replaced = chain->ReplaceChain(blocks, majority_repair);
      if (!replaced) continue;
      node->CreditChainChange(before, chain->GetHeight());
    } else {
      (void)node->SaveMetadata();
    }
    ++counted;
  }
  if (counted == 0) return;
  boost::json::object fields{
      {"from", sender}, {"receiver", receiver}, {"synced", counted}, {"height", length}};
  logging::WithFields(logging::kInfo, logging::kCatChain, kManagerComponent, fields,
                      "Chain-Sync an lokale Nodes weiterverteilt");
  NotifyBlockArrived();
  (void)notifications_.AddLocal(
      "warning", "security", "Chain-Sync erkannt",
      util::Format("Chain von %s uebernommen (Hoehe: %d, %d lokale Nodes aktualisiert). "
                   "Moeglicher Fork wurde konvergiert.",
                   sender, length, counted),
      receiver, config::BuildVersion());
}

// Looks for a block among the local siblings, leaving out the asking node. The first one that has
// the height answers; the siblings' blocks are not compared with each other. A sibling that is too
// short or lacks the block is passed over, and without a find the result is empty.
std::optional<core::Block> Manager::GetSiblingBlockAtHeight(uint64_t height,
                                                            const std::string& asking) {
  // Copied first: the chains are read without the manager's lock.
  for (const auto& [name, node] : CopyNodesExcept({asking})) {
    core::Blockchain* chain = node->chain();
    if (chain == nullptr) continue;
    const std::optional<core::Block> tip = chain->GetLastBlock();
    if (!tip) continue;
    // The tip is already at hand, so this common case needs no second lookup.
    if (tip->index == height) return tip;
    if (height < tip->index) {
      if (std::optional<core::Block> b = chain->GetBlockByIndex(height)) return b;
    }
  }
  return std::nullopt;
}

// The time is written under the writer lock when a redistributed block reached at least one
// sibling, so reading it takes the lock too.
util::WallTime Manager::last_block_mined_at() const {
  util::ReaderLock l(&mu_);
  return last_block_mined_at_;
}

// Runs as a task so that the block's path does not wait for the warm-up.
void Manager::NotifyBlockArrived() {
  tasks_.StartTask([this] { PreWarmCareerCache(); }, "preWarmCareerCache");
}

// One warm-up at a time: if blocks arrive in a burst, a call that finds the flag taken returns at
// once and is not made up for later. The guard holds the flag until this method returns, hence
// over the whole hook.
void Manager::PreWarmCareerCache() {
  TryFlagGuard running(&pos_score_refresh_running_);
  if (!running.held()) return;
  const auto hooks = distribution_hooks();
  if (hooks->pre_warm_career_cache) hooks->pre_warm_career_cache();
}

}  // namespace zovuduv::node
