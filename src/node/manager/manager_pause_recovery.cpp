// Validator pauses on chain (start and clear, the API's pause control, the once-per-process
// pause before the program file is replaced) and the empty-chain mining emergency the block
// builder asks for when the chain stopped producing real blocks.
#include <condition_variable>
#include <mutex>

#include "core/validator_state/validator_pause.h"
#include "logging/logger.h"
#include "node/manager/manager.h"

namespace zovuduv::node {

namespace {

// Signs pause and clear transactions for local nodes, puts each into the node's own pool and then
// distributes it. The API path first checks what the chain records about the validator. The update
// path pauses the local validators one by one, then waits for further blocks, but lets the update
// go on after a time limit. The emergency half sends nothing: it walks back from the tip over
// empty blocks and decides from the length of that run, the age of the last real block and the
// local validators' pauses.
constexpr uint64_t kDefaultPauseBlocks = 10;
constexpr uint64_t kUpdatePauseBlocks = 10;
constexpr std::string_view kUpdatePauseReason = "binary_update";
// From this tip age on, waiting for new blocks to carry the pause is pointless, so the update goes
// ahead without one.
constexpr util::Nanos kStuckChainAge = std::chrono::seconds(150);
constexpr util::Nanos kUpdatePauseWait = std::chrono::seconds(120);
constexpr util::Nanos kUpdatePausePoll = std::chrono::milliseconds(150);
// Counted from the height read after sending: at height 100 the wait ends at 102.
constexpr uint64_t kUpdatePauseBlocksToFollow = 2;

// Must be exceeded: a last real block exactly 300 s old is not yet an emergency.
constexpr util::Nanos kEmergencyAge = std::chrono::seconds(300);
// Ten empty blocks suffice alone; five to nine count only together with the local validators'
// pauses.
constexpr uint64_t kEmergencyLongRun = 10;
constexpr uint64_t kEmergencyShortRun = 5;

bool HasValidatorRole(const Node& node) { return network::IsValidatorRole(node.role()); }

}  // namespace

// Known means that the chain resolves the node's name to a miner address; a node without a chain
// counts as unknown.
bool Manager::ChainKnowsValidator(const Node& node) {
  const core::Blockchain* chain = node.chain();
  return chain != nullptr && !chain->ResolveMinerAddressForNodeName(node.name()).empty();
}

// The chain's reader lock is held for the whole lookup because the map is read in place, not
// copied. A start height of 0 means not paused, just like a missing entry.
bool Manager::ChainRecordsPause(const Node& node) {
  const core::Blockchain* chain = node.chain();
  if (chain == nullptr) return false;
  util::ReaderLock l(&chain->mu());
  const auto& starts = chain->LedgerLocked().validator_pause_start;
  const auto it = starts.find(node.name());
  return it != starts.end() && it->second != 0;
}

namespace {}  // namespace

// --- Pause transactions

util::Result<std::string> Manager::SendValidatorPauseTxWithHash(Node& node, uint64_t duration,
                                                                const std::string& reason) {
  core::ValidatorPauseData data;
  data.node_name = node.name();
  data.action = std::string(core::kPauseActionStart);
  data.duration_blocks = duration;
  data.reason = reason;
  std::string text = data.ToJSON();
  // The ledger refuses what its parser refuses; pooled, such a pause would make every block
  // that carries it invalid.
  ZV_RETURN_IF_ERROR(core::ParseValidatorPauseData(text));
  util::Result<core::Transaction> tx =
      SignNodeTransaction(node, core::kTxValidatorPause, std::move(text), clock_);
  if (!tx.ok()) {
    logging::Error(logging::kCatConsensus, kManagerComponent,
                   "ValidatorPause %s: Signieren fehlgeschlagen: %v", node.name(), tx.error());
    return tx.error();
  }
  // The node's own pool decides first: a transaction it refuses is never distributed.
  core::Blockchain* chain = node.chain();
  if (chain == nullptr || !chain->Pool().AddTransaction(*tx)) {
    return util::Error(
        "TX-Pool akzeptiert validator_pause nicht (evtl. Duplikat oder Validierung)");
  }
  DistributeTransaction(*tx, node.name());
  logging::Info(logging::kCatConsensus, kManagerComponent,
                "ValidatorPause-TX gesendet: %s, %d Blocks (Height: %d)", node.name(), duration,
                chain->GetHeight());
  // The hash shows that the pause was pooled and handed out, not that a block carries it yet.
  return tx->hash;
}

util::Result<> Manager::SendValidatorPauseClearTx(Node& node) {
  core::ValidatorPauseData data;
  data.node_name = node.name();
  data.action = std::string(core::kPauseActionClear);
  util::Result<core::Transaction> tx =
      SignNodeTransaction(node, core::kTxValidatorPause, data.ToJSON(), clock_);
  if (!tx.ok()) {
    logging::Error(logging::kCatConsensus, kManagerComponent,
                   "ValidatorPause clear %s: Signieren fehlgeschlagen: %v", node.name(),
                   tx.error());
    return tx.error();
  }
  core::Blockchain* chain = node.chain();
  if (chain == nullptr || !chain->Pool().AddTransaction(*tx)) {
    return util::Error("TX-Pool akzeptiert validator_pause clear nicht");
  }
  DistributeTransaction(*tx, node.name());
  logging::Info(logging::kCatConsensus, kManagerComponent, "ValidatorPause clear-TX gesendet: %s",
                node.name());
  return util::Ok();
}

util::Error Manager::UnknownValidatorError(const std::string& name) {
  return util::Errorf(
      "Validator %s ist der Chain noch nicht bekannt (kein Block, keine Registrierung, kein "
      "Alive-Eintrag) — Pause nicht gesendet",
      name);
}

// Success means the transaction was sent; the pause takes effect through a later block. An unknown
// node name returns GetNode's error before the action is looked at.
util::Result<> Manager::SubmitValidatorPause(const std::string& name, const std::string& action,
                                             uint64_t duration) {
  ZV_ASSIGN_OR_RETURN(NodePtr node, GetNode(name));
  if (!HasValidatorRole(*node)) return util::Errorf("Node %s ist kein Mining-Validator", name);
  // Blocks take a pause only for a validator the chain knows, and a clear only helps a paused
  // one: anything else would be left out of every block.
  if (action == core::kPauseActionClear) {
    if (!ChainRecordsPause(*node)) {
      return util::Errorf("Validator %s ist auf der Chain nicht pausiert — kein clear gesendet",
                          name);
    }
    return SendValidatorPauseClearTx(*node);
  }
  if (action == core::kPauseActionStart) {
    if (!ChainKnowsValidator(*node)) return UnknownValidatorError(name);
    // A duration of 0 selects the default of 10 blocks. The hash is dropped, as callers here learn
    // just success or failure.
    ZV_RETURN_IF_ERROR(
        SendValidatorPauseTxWithHash(*node, duration == 0 ? kDefaultPauseBlocks : duration, "api"));
    return util::Ok();
  }
  return util::Error("action muss start oder clear sein");
}

// The first caller runs the pause and blocks until it ends; callers arriving meanwhile wait inside
// call_once, and later ones return at once without a second pause.
void Manager::EnsureValidatorsPausedBeforeRestart() {
  std::call_once(pause_before_restart_once_, [this] {
    // On the manager's tasks, so that StopAll ends the wait before the nodes' chains go.
    struct Done {
      std::mutex mu;
      std::condition_variable cv;
      bool done = false;  // guarded by mu
    };
    // Shared with the task, which may still be inside notify_all when the waiter has woken and
    // left this frame.
    auto done = std::make_shared<Done>();
    tasks_.StartTask(
        [this, done](std::stop_token stop) {
          PrepareBinaryUpdateWithPause(stop);
          {
            std::lock_guard l(done->mu);
            done->done = true;
          }
          done->cv.notify_all();
        },
        "binaryUpdatePause");
    std::unique_lock l(done->mu);
    // The predicate covers a task that finished before this wait began, when its notification
    // reached nobody.
    done->cv.wait(l, [&] { return done->done; });
  });
}

// Returns nothing: a stuck chain, a failed send or a timeout is logged and the caller carries on.
// A stop request ends the wait early, without a closing log line.
void Manager::PrepareBinaryUpdateWithPause(std::stop_token stop) {
  // Name order (the node map's): the reference chain is the lowest-named validator's.
  std::vector<NodePtr> validators;
  for (const auto node_map = NodesSnapshot(); const auto& [name, node] : *node_map) {
    if (HasValidatorRole(*node)) validators.push_back(node);
  }
  if (validators.empty()) return;
  core::Blockchain* ref = validators.front()->chain();
  if (ref == nullptr) {
    logging::Warn(logging::kCatManager, kManagerComponent,
                  "Binary-Update: Keine Referenz-Blockchain fuer validator_pause — Update wird "
                  "sofort fortgesetzt");
    return;
  }
  if (std::optional<core::Block> last = ref->GetLastBlock(); last.has_value()) {
    // Block timestamps are wall-clock seconds, so the age needs Now(); the wait below uses the
    // monotonic clock, which clock changes don't move.
    const util::Nanos age = clock_->Now() - util::WallTime(std::chrono::seconds(last->timestamp));
    if (age >= kStuckChainAge) {
      // Rounds to the nearest second for the log: 151.6 s plus 0.5 s is cut to 152 s.
      const auto whole =
          std::chrono::duration_cast<std::chrono::seconds>(age + std::chrono::milliseconds(500));
      logging::Warn(logging::kCatManager, kManagerComponent,
                    "Binary-Update: Chain stuck seit %v — validator_pause wird uebersprungen, "
                    "Update wird sofort fortgesetzt",
                    util::Nanos(whole));
      return;
    }
  }
  // One validator's failure is logged and the others still get their pause.
  for (const NodePtr& node : validators) {
    util::Result<std::string> sent =
        SendValidatorPauseTxWithHash(*node, kUpdatePauseBlocks, std::string(kUpdatePauseReason));
    if (!sent.ok()) {
      logging::Warn(logging::kCatConsensus, kManagerComponent,
                    "Binary-Update ValidatorPause %s: %v", node->name(), sent.error());
    }
  }
  const util::MonoTime deadline = clock_->MonotonicNow() + kUpdatePauseWait;
  // Read after the sends, so blocks that arrived while signing don't count towards the two.
  const uint64_t target = ref->GetHeight() + kUpdatePauseBlocksToFollow;
  while (ref->GetHeight() < target && clock_->MonotonicNow() < deadline) {
    if (!clock_->SleepFor(kUpdatePausePoll, stop)) return;
  }
  // Read once more, so a block that arrives right at the deadline still counts as confirmation,
  // and the check and the log use the same number.
  const uint64_t height = ref->GetHeight();
  if (height < target) {
    logging::Warn(logging::kCatManager, kManagerComponent,
                  "Binary-Update: Pause-TX Timeout (Height %d, erwartet >=%d) — Update wird "
                  "fortgesetzt",
                  height, target);
  } else {
    logging::Info(logging::kCatManager, kManagerComponent,
                  "Binary-Update: validator_pause bestaetigt (Height %d)", height);
  }
}

// --- Empty-chain emergency

Manager::TipPauseStats Manager::ChainTipPauseRecoveryStats(const core::Blockchain* chain,
                                                           util::WallTime now) {
  // No chain, no block or just the genesis block gives age 0 and run 0, which can't trigger the
  // emergency.
  if (chain == nullptr) return {};
  const std::optional<core::Block> last = chain->GetLastBlock();
  if (!last.has_value() || last->index == 0) return {};
  const uint64_t tip = last->index;
  TipPauseStats stats;
  // Walks down from the tip until a block that isn't empty. With #20, #19 and #18 empty and #17
  // real, the run is 3 and the age is that of #17. Block #0 is never visited.
  for (uint64_t h = tip; h > 0; --h) {
    // The tip is at hand already; the rest come from the chain's window or its store.
    std::optional<core::Block> b = h == tip ? last : chain->GetBlockByIndex(h);
    // A gap ends the walk. Age 0 stands for unknown here, so the run found so far must decide
    // alone.
    if (!b.has_value()) return {util::Nanos(0), stats.run};
    if (!b->is_empty) {
      return {now - util::WallTime(std::chrono::seconds(b->timestamp)), stats.run};
    }
    ++stats.run;
    // Bounds the walk on a long empty chain. The block at this depth is already counted, so the
    // run can reach the depth plus one.
    if (tip - h >= kPauseRecoveryWalkDepth) return {util::Nanos(0), stats.run};
  }
  return {util::Nanos(0), stats.run};
}

// One local validator that may still produce at this height makes the answer false. Nodes with
// other roles or without a chain are skipped, and if none is left the answer is false too, not
// vacuously true.
bool Manager::AllLocalMiningValidatorsPausedOnChain(uint64_t height) const {
  bool seen = false;
  // The lock-free copy: no chain is read under the manager's lock.
  for (const auto node_map = NodesSnapshot(); const auto& [name, node] : *node_map) {
    const std::string role = node->role();
    if (role != config::kRoleValidator && role != config::kRoleValidatorPremium) continue;
    const core::Blockchain* chain = node->chain();
    if (chain == nullptr) continue;
    if (!chain->IsExcludedFromPrimaryAtHeight(name, height)) return false;
    seen = true;
  }
  return seen;
}

bool Manager::EmptyChainMiningEmergencyActive() const {
  // The node map is ordered by name, so the node asked is the lowest-named one with a chain:
  // every builder of this process gets the same answer.
  NodePtr pick;
  for (const auto node_map = NodesSnapshot(); const auto& [name, node] : *node_map) {
    if (node->chain() != nullptr) {
      pick = node;
      break;
    }
  }
  if (pick == nullptr) return false;
  const core::Blockchain* chain = pick->chain();
  const TipPauseStats stats = ChainTipPauseRecoveryStats(chain, clock_->Now());
  // Either sign is enough alone. A run of 12 triggers even where the walk gave age 0; a run of 7
  // with a real block 200 s old falls through to the pause check, and a run of 4 ends in false.
  if (stats.age > kEmergencyAge || stats.run >= kEmergencyLongRun) return true;
  if (stats.run < kEmergencyShortRun) return false;
  // The height is the number of blocks: the next block's index.
  return AllLocalMiningValidatorsPausedOnChain(chain->GetHeight());
}

}  // namespace zovuduv::node
