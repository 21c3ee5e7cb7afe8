// The steps of one slot: the proposer's (build, propose, gather attestations, commit), the
// follower's (wait for the proposal, pull it from the seeds when late, wait for the final
// block) and the two bootstrap forms of the first heights, where the proposer alone commits.
#include <algorithm>
#include <chrono>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "config/node_config.h"
#include "core/txpool/txpool.h"
#include "logging/logger.h"
#include "node/manager/manager.h"
#include "node/manager/slot_chain.h"
#include "util/strings.h"

namespace zovuduv::node {
namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;

// The two follower waits run one after the other with separate budgets: up to 20 s for the
// proposal, then up to 10 s more for the final block, so a follower slot can take about 30 s.
// kPullDelay has to stay below kProposalWait, because the pull is only started from inside the
// proposal wait; at 2 s it leaves about 18 s for the pulled proposal to arrive.
inline constexpr util::Nanos kAttestationWait = seconds(22);
inline constexpr util::Nanos kProposalWait = seconds(20);
inline constexpr util::Nanos kPullDelay = seconds(2);
inline constexpr util::Nanos kFinalBlockWait = seconds(10);
inline constexpr util::Nanos kPoll = milliseconds(100);
inline constexpr util::Nanos kBootstrapFollowerWait = seconds(20);
inline constexpr util::Nanos kBootstrapFollowerPoll = milliseconds(500);

// Gives null for a name that is not in the map, which callers read as "not a local node". The
// returned pointer shares ownership, so the node stays alive even if the map it came from is
// released.
NodePtr FindNode(const NodeMap& nodes, const std::string& name) {
  auto it = nodes.find(name);
  return it == nodes.end() ? nullptr : it->second;
}

// After `AddBlock` refused `block`: the transaction the refusal names leaves the proposer's
// pool for good, so the same block is never built again. The others belong to other senders
// and are fine; a refusal that names none (a block built too early, say) removes none.
void DropRefusedTransactions(Node& proposer, const core::Block& block, const util::Error& error) {
  if (block.transactions.empty()) return;
  core::TxPool& pool = proposer.chain()->Pool();
  const std::string_view subject = error.Subject();
  std::vector<core::Transaction> removed;
  for (const core::Transaction& tx : block.transactions) {
    if (!subject.empty() && tx.hash == subject) removed.push_back(tx);
  }
  if (!removed.empty()) {
    pool.RemoveTransactions(removed);
    // Everything in `removed` matched the same subject, so the first entry's hash stands for all
    // of them.
    const std::vector<std::string> hashes = {removed.front().hash};
    pool.MarkProcessed(hashes);
  }
  logging::Info(logging::kCatConsensus, kManagerV2Component,
                "[COMMIT-FAIL] %d TXs aus Pool entfernt (Double-Spend-Prevention)", removed.size());
}

}  // namespace

// Returns the node's registered handlers only if they are bound to this very engine. Handlers that
// are missing or belong to another engine are replaced by a temporary object on the same shared
// P2P state, so what it collects is visible to the slot. The temporary is not registered here and
// lives only as long as its callers hold it.
std::shared_ptr<V2NodeMessages> Manager::SlotMessagesFor(const NodePtr& node,
                                                         const SlotEnginePtr& engine) {
  std::shared_ptr<V2NodeMessages> v2 = GetV2NodeMessages(node->name());
  if (v2 != nullptr && v2->engine() == engine) return v2;
  // A node created after the engine was installed still proposes and attests; it only has no
  // slot handlers until the next start.
  return std::make_shared<V2NodeMessages>(node, engine, GetV2P2PState());
}

void Manager::RecordSlotBlockMined(Node& proposer, const core::Block& block) {
  MiningStats stats = proposer.mining_stats();
  ++stats.blocks_mined;
  for (const core::Transaction& tx : block.transactions) {
    // Counts only coinbase outputs paid to the block's miner. With one coinbase of 50 to the miner
    // and one of 10 to another address, total_reward grows by 50.
    if (tx.type == core::kTxCoinbase && tx.to == block.miner_address)
      stats.total_reward += tx.amount;
  }
  stats.last_block_time = block.mine_time;
  proposer.set_mining_stats(stats);
  engine_->RecordMinedBlock(proposer.name());
  // The attesters the block gathered here validated it.
  if (std::optional<std::vector<std::string>> attesters =
          GetV2P2PState()->collector.GetAttestations(block.hash)) {
    for (const std::string& name : *attesters) {
      // The proposer attests its own block too, but is already credited through RecordMinedBlock,
      // so it is left out here.
      if (name != proposer.name()) engine_->RecordValidatedBlock(name);
    }
  }
}

util::Result<> Manager::CommitSlotBlock(const SlotEnginePtr& engine, const NodePtr& proposer,
                                        const core::Block& block) {
  core::Blockchain* chain = proposer->chain();
  // Must come first: a refused block returns here, before the engine's chain state, the network,
  // the mining stats or the callback have seen it. The validator state passed on below is
  // therefore read from a chain that already contains the block.
  ZV_RETURN_IF_ERROR(chain->AddBlock(block));
  engine->UpdateChainState(block.index, block.hash, BlockTime(block), ValidatorStateOf(*chain));
  SlotMessagesFor(proposer, engine)->BroadcastFinalBlockV2(block);
  RecordSlotBlockMined(*proposer, block);
  if (proposer->callbacks().on_block_mined) {
    proposer->callbacks().on_block_mined(block, proposer->name());
  }
  // Kept last because RecordSlotBlockMined above still reads attestations from the collector in
  // this same state.
  GetV2P2PState()->PruneAtCommit(block.index);
  return util::Ok();
}

// --- Proposer slot ---

bool Manager::ExecuteSlotAsProposer(const SlotEnginePtr& engine, const consensus::V2SlotState& slot,
                                    std::stop_token stop) {
  // One snapshot serves the whole slot, so the proposer and the committee members are looked up in
  // the same node map even if nodes are added or removed meanwhile.
  const std::shared_ptr<const NodeMap> nodes = NodesSnapshot();
  NodePtr proposer = FindNode(*nodes, slot.proposer);
  if (proposer == nullptr || proposer->chain() == nullptr) {
    logging::Warn(logging::kCatConsensus, kManagerV2Component,
                  "Proposer-Node %s nicht lokal gefunden", slot.proposer);
    return false;
  }
  engine->AdvancePhase(consensus::V2SlotPhase::kPropose);
  std::optional<core::Block> built = BuildBlockV2(*proposer, slot);
  if (!built.has_value()) {
    logging::Warn(logging::kCatConsensus, kManagerV2Component,
                  "Block-Bau fehlgeschlagen fuer Height %d", slot.height);
    engine->SkipSlot("block_build_failed");
    return false;
  }
  // Shared and const because the queued jobs below read the block from other threads and may still
  // run after this method has returned; each job holds its own reference.
  auto block = std::make_shared<const core::Block>(std::move(*built));
  std::shared_ptr<V2P2PState> state = GetV2P2PState();
  SlotMessagesFor(proposer, engine)->BroadcastBlockProposalV2(*block, slot);
  engine->RecordProposal(block->hash);
  // The relay job must not keep a removed node alive. If the node is gone when the job runs, the
  // relay is dropped.
  std::weak_ptr<Node> weak = proposer;
  state->queue.Submit("proposal-http-relay", [weak, block, slot] {
    if (NodePtr n = weak.lock()) n->RelayProposalViaHTTP(*block, slot);
  });
  // The proposer's own attestation goes into both tallies that the quorum wait checks. With a
  // quorum of 3, two further attestations are needed.
  state->collector.AddAttestation(block->hash, block->index, proposer->name());
  engine->RecordAttestation();

  // Local committee members attest at once; a locked wallet cannot sign.
  for (const std::string& member : slot.committee) {
    if (member == proposer->name()) continue;
    NodePtr node = FindNode(*nodes, member);
    // A member missing from the local map is skipped before its wallet is touched; its attestation
    // has to come in over the network.
    if (node == nullptr || node->WithWallet([](const core::Wallet& w) { return w.IsLocked(); })) {
      continue;
    }
    std::shared_ptr<V2NodeMessages> v2 = SlotMessagesFor(node, engine);
    // Signing runs on the queue, so the slot goes on to its wait without blocking on each wallet.
    // The offset is copied because `slot` is a reference that the job could outlive.
    state->queue.Submit("local-attestation", [v2, state, block, member, offset = slot.slot_offset] {
      v2->SignAndBroadcastAttestationV2(*block, offset);
      state->collector.AddAttestation(block->hash, block->index, member);
    });
  }
  logging::Info(logging::kCatConsensus, kManagerV2Component,
                "[PROPOSE] Block #%d gebaut und gesendet (hash=%s, txs=%d)", block->index,
                util::Prefix(block->hash, 12), block->transactions.size());

  engine->AdvancePhase(consensus::V2SlotPhase::kAttest);
  const int64_t quorum = slot.quorum_required;
  // Either source ends the wait: the collector's count for this hash, or the engine's own quorum
  // flag.
  const bool reached = SlotPoll(kAttestationWait, kPoll, stop, [&] {
    return state->collector.GetCount(block->hash) >= quorum ||
           engine->GetCurrentSlotState().quorum_reached;
  });
  if (!reached) {
    // A stop request also ends the poll without a quorum. Only the timeout line is left out then;
    // the commit below still runs.
    if (!stop.stop_requested()) {
      logging::Info(logging::kCatConsensus, kManagerV2Component,
                    "[ATTEST-TIMEOUT] Block %s: %d/%d Attestierungen bei Timeout",
                    util::Prefix(block->hash, 12), state->collector.GetCount(block->hash), quorum);
    }
    // The chain must go on: the block is committed without its quorum.
    logging::Warn(logging::kCatConsensus, kManagerV2Component,
                  "[SOFT-COMMIT] Height %d: Quorum nicht erreicht (%d/%d) — finalisiere trotzdem "
                  "(Chain-Liveness)",
                  slot.height, engine->GetCurrentSlotState().received_attestations, quorum);
  }
  engine->AdvancePhase(consensus::V2SlotPhase::kCommit);

  // The proposal is const and may still be in use by queued jobs, so the commit fields are filled
  // in on a copy.
  core::Block final_block = *block;
  final_block.block_attestations = state->collector.GetAttestations(block->hash);
  final_block.quorum_required = quorum;
  final_block.quorum_received = static_cast<int64_t>(final_block.block_attestations.size());
  final_block.hash = final_block.CalculateHash();

  util::Result<> committed = CommitSlotBlock(engine, proposer, final_block);
  if (committed.ok()) {
    logging::Info(logging::kCatConsensus, kManagerV2Component,
                  "[COMMIT] Block #%d finalisiert ✓ (attestations=%d/%d, hash=%s)",
                  final_block.index, final_block.block_attestations.size(), slot.committee.size(),
                  util::Prefix(final_block.hash, 12));
    return true;
  }
  logging::Warn(logging::kCatConsensus, kManagerV2Component,
                "[COMMIT-FAIL] Block #%d: AddBlock fehlgeschlagen: %v", final_block.index,
                committed.error());
  // Clean the pool before giving up the slot, otherwise the next block built from it could pick up
  // the refused transaction again.
  DropRefusedTransactions(*proposer, final_block, committed.error());
  engine->SkipSlot(util::Format("addblock_failed: %v", committed.error()));
  return false;
}

// --- Follower slot ---

bool Manager::ExecuteSlotAsFollower(const SlotEnginePtr& engine, const NodePtr& best,
                                    const consensus::V2SlotState& slot, std::stop_token stop) {
  engine->AdvancePhase(consensus::V2SlotPhase::kPropose);
  const uint64_t height = slot.height;
  // Monotonic time, so a change of the wall clock neither hastens nor delays the pull.
  const util::MonoTime begin = clock_->MonotonicNow();
  bool pulled = false;
  const bool proposal = SlotPoll(kProposalWait, kPoll, stop, [&] {
    if (engine->GetCurrentSlotState().proposal_received) return true;
    // The flag limits the pull to one per slot, although this check runs again at each 100 ms
    // poll. The pull's result is not awaited here; a proposal it brings in shows up as
    // proposal_received at a later poll.
    if (!pulled && clock_->MonotonicNow() - begin >= kPullDelay) {
      pulled = true;
      logging::Info(logging::kCatConsensus, kManagerV2Component,
                    "[PROPOSAL-PULL] Height %d: Kein P2P-Proposal nach 2s — versuche HTTP-Pull "
                    "von Seeds",
                    height);
      // `height` is captured by value because the job may start after the wait has ended.
      GetV2P2PState()->queue.Submit("proposal-http-pull", [this, height] {
        // The first local validator with a slot engine whose pull succeeds hands the proposal
        // to its handler.
        for (const auto node_map = NodesSnapshot(); const auto& [name, node] : *node_map) {
          if (!config::ShouldMine(node->role()) || GetV2NodeMessages(name) == nullptr) continue;
          // A failed pull moves on to the next local validator; the first success ends the loop.
          if (node->PullProposalFromSeeds(height)) break;
        }
      });
    }
    return false;
  });
  if (!proposal) {
    logging::Info(logging::kCatConsensus, kManagerV2Component,
                  "[SKIP] Height %d: Kein Proposal von %s empfangen — leerer Slot", height,
                  slot.proposer);
    engine->SkipSlot("no_proposal");
    return false;
  }
  NodePtr watched = GetBestSlotNode();
  const bool arrived = watched != nullptr && SlotPoll(kFinalBlockWait, kPoll, stop, [&] {
                         std::optional<core::Block> last = watched->chain()->GetLastBlock();
                         // A tip beyond this height also ends the wait, since the chain has then
                         // passed the slot.
                         return last.has_value() && last->index >= height;
                       });
  if (!arrived) {
    logging::Info(logging::kCatConsensus, kManagerV2Component,
                  "[SKIP] Height %d: Finalisierter Block nicht empfangen — leerer Slot", height);
    engine->SkipSlot("no_final_block");
    return false;
  }
  std::optional<core::Block> last = best->chain()->GetLastBlock();
  // Stricter than the wait above: only a tip exactly at the slot's height counts as this slot's
  // block. For slot 7 with the tip already at 8, the method returns false and leaves the engine's
  // chain state as it is.
  if (!last.has_value() || last->index != height) return false;
  engine->UpdateChainState(last->index, last->hash, BlockTime(*last),
                           ValidatorStateOf(*best->chain()));
  return true;
}

// --- Bootstrap slots ---

bool Manager::ExecuteBootstrapSlot(const SlotEnginePtr& engine,
                                   const consensus::V2SlotState& slot) {
  // The temporary snapshot is released after this statement; the returned pointer keeps the
  // proposer alive.
  NodePtr proposer = FindNode(*NodesSnapshot(), slot.proposer);
  if (proposer == nullptr || proposer->chain() == nullptr) {
    logging::Warn(logging::kCatConsensus, kManagerV2Component,
                  "[BOOTSTRAP] Proposer %s nicht lokal gefunden", slot.proposer);
    return false;
  }
  std::optional<core::Block> block = BuildBlockV2(*proposer, slot);
  if (!block.has_value()) {
    logging::Warn(logging::kCatConsensus, kManagerV2Component,
                  "[BOOTSTRAP] Block-Bau fehlgeschlagen fuer Height %d", slot.height);
    return false;
  }
  // No attestations are gathered in this form, so both counts are zero. They are set before the
  // hash is recalculated.
  block->quorum_required = 0;
  block->quorum_received = 0;
  block->hash = block->CalculateHash();
  if (util::Result<> r = CommitSlotBlock(engine, proposer, *block); !r.ok()) {
    logging::Warn(logging::kCatConsensus, kManagerV2Component,
                  "[BOOTSTRAP] AddBlock #%d fehlgeschlagen: %v", block->index, r.error());
    DropRefusedTransactions(*proposer, *block, r.error());
    return false;
  }
  logging::Info(logging::kCatConsensus, kManagerV2Component,
                "[BOOTSTRAP-COMMIT] Block #%d finalisiert ✓ (miner=%s, hash=%s, txs=%d)",
                block->index, proposer->name(), util::Prefix(block->hash, 12),
                block->transactions.size());
  return true;
}

// Polls every 500 ms for up to 20 s and returns false if the block does not come. Unlike the
// normal follower, it accepts a tip past the slot: for slot 3 with the tip at 5, the engine is
// moved to 5 and the slot succeeds. The update sits inside the predicate, so it uses the same tip
// that ended the wait.
bool Manager::ExecuteBootstrapFollower(const SlotEnginePtr& engine, const NodePtr& best,
                                       const consensus::V2SlotState& slot, std::stop_token stop) {
  return SlotPoll(kBootstrapFollowerWait, kBootstrapFollowerPoll, stop, [&] {
    std::optional<core::Block> last = best->chain()->GetLastBlock();
    if (!last.has_value() || last->index < slot.height) return false;
    engine->UpdateChainState(last->index, last->hash, BlockTime(*last),
                             ValidatorStateOf(*best->chain()));
    return true;
  });
}

}  // namespace zovuduv::node
