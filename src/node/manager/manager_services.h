// The services the node manager calls into that live outside it: the slot driver and validator
// lifecycle, chain synchronisation, the chain backup, operations and the updater, and the
// manager's own sibling relays. Each is a small interface the manager owns; the defaults do
// nothing, so a manager works (without those features) until the real implementations are
// plugged in, and tests install recording fakes.
//
// Once-guards: the manager makes sure that the unconditional manager-wide starts (seed
// consistency watchdog, network fork watchdog, automatic block push, on-chain seed URLs) reach
// a service at most once per manager (see ManagerContext in manager.h). The chain
// backup and the seed-chain integrity watchdog start only once their condition holds (an
// archive chain, a seed position), so the manager calls them whenever that may have changed
// and they guard themselves.
//
// Thread-safety: the manager calls every method from any of its tasks, never while it holds its
// own lock; implementations must be thread-safe. Calls that run long (catch-up, resync,
// promotion checks) are made on a task of the manager's task group and get its stop token.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <stop_token>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/json/object.hpp>

#include "core/block/block.h"
#include "core/bond/bond.h"
#include "core/transaction/transaction.h"
#include "core/update/update_manager.h"
#include "network/messages.h"
#include "node/manager/light_nodes.h"
#include "node/manager/observability.h"
#include "util/result.h"

namespace zovuduv::core {
class Blockchain;
}  // namespace zovuduv::core

namespace zovuduv::node {

class Node;

// Slot driver, promotion ticker and validator lifecycle.
class SlotDriver {
 public:
  virtual ~SlotDriver() = default;
  virtual void StartRoundTickerIfNeeded() {}
  virtual void StopRoundTickerIfRunning() {}
  // Both once per manager (the implementation's own guard).
  virtual void StartPromotionTicker() {}
  virtual void StartPoSScoreRefreshLoop() {}
  // Body of the "bootstrap-check-" task of a node that starts as a peer.
  virtual void CheckBootstrapDelayedPromotion(const std::string& /*node*/,
                                              std::stop_token /*stop*/) {}
  virtual void PrepareFullChainForPremiumCandidate(Node& /*node*/, const std::string& /*why*/) {}
  // Runs on its own task.
  virtual void EnsureFullChainForPV(Node& /*node*/, std::stop_token /*stop*/) {}
  virtual void QuarantineLeaderWithMode(const std::string& /*validator*/,
                                        const std::string& /*reason*/, uint64_t /*block_index*/,
                                        const std::string& /*prev_hash*/,
                                        std::chrono::nanoseconds /*duration*/, bool /*hard*/) {}
  virtual void HandleValidatorDemotion(const std::string& /*name*/, const std::string& /*address*/,
                                       const std::string& /*reason*/) {}
  // The once-per-process pause of the local validators before the program file is replaced.
  virtual void EnsureValidatorsPausedBeforeRestart() {}
  // Signs and submits the pause-clearing transaction of the node. Errors: the signing's and
  // the pool's refusal.
  virtual util::Result<> SendValidatorPauseClearTx(Node& /*node*/) { return {}; }
};

// Catch-up, fork protection and ordered resync.
class ChainSync {
 public:
  virtual ~ChainSync() = default;
  // Returns when the catch-up is done (or `stop` was requested).
  virtual void HttpFastSyncIfNeeded(std::stop_token /*stop*/) {}
  virtual void TriggerOrderedResync() {}
  virtual void RecordStateDivergenceForForkProtection() {}
  virtual void StartNetworkForkWatchdog() {}
  virtual void StartEnhancedForkProtectionWatchdog() {}
  // One pass of the "orderedResyncWatchdog" loop; the manager supplies the period.
  virtual void OrderedResyncWatchdogPass() {}
  // Start-up network-phase check of the data folder.
  virtual void CheckPhaseTransition(const std::string& /*data_dir*/) {}
  // Starts the one-second block pull loop and its watchdog on tasks of the implementation,
  // which end when `stop` is requested; returns at once.
  virtual void StartBlockPullLoop(std::stop_token /*stop*/) {}
  // Starts the start-up sync pipeline on a task of the manager; returns at once.
  virtual void StartSyncBootstrapOrchestrator() {}
  // One pass of the state-divergence auto-heal (the promotion ticker's second check).
  virtual void CheckStateDivergenceAutoHeal() {}
  // Whether an HTTP fast sync runs, and whether an ordered resync holds catch-up mode.
  virtual bool IsHTTPSyncRunning() const { return false; }
  virtual bool IsCatchUpMode() const { return false; }
  // The background history fill: resumed when it is due and not running; whether it runs,
  // and whether it found the database gapless from height 0.
  virtual void ResumeHistoryFillIfNeeded() {}
  virtual bool IsHistoryFillRunning() const { return false; }
  virtual bool IsHistoryFillComplete() const { return false; }
  // Fork watchdogs: a block refused for its previous hash (index, sender, the text form of the
  // peer identity the P2P layer proved for it or empty when it did not come over P2P, previous
  // hash), and whether the seed quorum confirmed that the local tip is on a minority fork.
  virtual void RecordRejectedBlock(uint64_t /*height*/, const std::string& /*sender*/,
                                   const std::string& /*peer*/, const std::string& /*prev_hash*/) {}
  virtual bool IsConfirmedNetworkMinorityFork() const { return false; }
  // The operator's emergency wipes, each on a named task of the manager ("emergency-chain-wipe",
  // "emergency-chain-backup-wipe", "emergency-instance-wipe"); return at once. True when the
  // task was started; false when a wipe of any kind, a restore of the chain or an ordered
  // resync runs (and by default, where no wipe is wired).
  virtual bool EmergencyWipeChainKeepNodes() { return false; }
  virtual bool EmergencyWipeChainAndBackupsKeepNodes() { return false; }
  virtual bool EmergencyWipeEntireInstance() { return false; }
  virtual bool IsEmergencyWipeRunning() const { return false; }
};

// The reasons a restore of the chain from the chain backup is refused (and the blockers of its
// eligibility).
inline constexpr std::string_view kRestoreAlreadyRunning = "restore_already_running";
inline constexpr std::string_view kRestoreEmergencyWipeRunning = "emergency_wipe_running";
inline constexpr std::string_view kRestoreOrderedResyncRunning = "ordered_resync_running";
inline constexpr std::string_view kRestoreChainWriteLocked = "chain_write_locked";
inline constexpr std::string_view kRestorePVFullChainNotReady = "pv_full_chain_not_ready";
inline constexpr std::string_view kRestoreBackupNotVerifiedOK = "backup_not_verified_ok";
inline constexpr std::string_view kRestoreNotAllowed = "restore_not_allowed";

// The answer of a restore start: started, or refused with one of the reasons above.
struct RestoreChainStart {
  bool started = false;
  std::string reason;  // empty when started
};

// The chain backup beside the data folder.
class ChainBackup {
 public:
  virtual ~ChainBackup() = default;
  virtual void StartChainBackup() {}
  // Ends the backup's ticker and tasks (the emergency wipes drop the backup with it).
  virtual void StopChainBackup() {}
  // The full baseline from block 0 on a task of its own, once the history fill is complete.
  virtual void ScheduleBackupFullBaseline() {}
  // Files copied back.
  virtual int RestoreWalletsFromVault(const std::string& /*data_dir*/) { return 0; }
  virtual int RestoreNodeDataFromBackup(const std::string& /*data_dir*/) { return 0; }
  // One threshold run of the backup (the promotion ticker's last check).
  virtual void RunBackupIfThresholdReached() {}
  // The chunk files of the backup folder for a repair of missing history, and the blocks of
  // one. The defaults know no backup: the folder is empty and listing fails.
  struct Chunk {
    std::string name;
    uint64_t start = 0;
    uint64_t end = 0;
  };
  virtual std::string ChunkFolder() const { return {}; }
  virtual util::Result<std::vector<Chunk>> ListChunks() const {
    return util::Error("kein Chain-Backup");
  }
  virtual util::Result<std::vector<core::Block>> ReadChunk(const std::string& /*name*/) const {
    return util::Error("kein Chain-Backup");
  }
  // When no seed could deliver: appends the backup's blocks beyond `chain`'s database tip to
  // that database and brings the sibling chains up to it. Blocks written; the default knows
  // no backup.
  virtual uint64_t TryRestoreFromBackupFallback(core::Blockchain* /*chain*/) { return 0; }
  // Before a chain is cut back or reset: forced runs until the backup holds every block the
  // chain has now, a run makes no progress, or a run limit is reached. Blocks the caller.
  virtual void BackupBeforeReset() {}

  // --- The operator's view and requests (the default knows no backup).
  // The status report of the backup with its restore eligibility; {"enabled": false} by
  // default.
  virtual boost::json::object GetChainBackupStatus() { return {{"enabled", false}}; }
  // One backup run (not forced) on the caller's task.
  virtual void RunManualBackup() {}
  // Backs up to the tip and verifies once, on a task of its own; returns at once.
  virtual void RunManualBackupCatchUpVerify() {}
  // Starts the restore of the chain from the backup on the task "restore-chain-from-backup"
  // when the eligibility allows it; returns at once. Refusals: see the reasons above; the
  // default refuses with kRestoreNotAllowed.
  virtual RestoreChainStart StartRestoreChainFromBackup() {
    return {false, std::string(kRestoreNotAllowed)};
  }
  // Whether a restore job runs.
  virtual bool IsRestoreChainRunning() const { return false; }
};

// Operations, observability and the seed-side loops.
class Operations {
 public:
  virtual ~Operations() = default;
  virtual void StartSeedChainIntegrityWatchdog() {}
  // One pass of the seed-chain integrity check; it writes the manager's integrity record.
  virtual void RunSeedChainIntegrityCheckOnce() {}
  virtual void StartSeedConsistencyWatchdog() {}
  virtual void StartAutoPushBlocksToSeeds() {}
  // The source of on-chain seed-list URLs handed to the network once per manager.
  virtual void InstallOnChainSeedURLs() {}
  // One pass of the hourly "peer-registry-sweep" loop: sweep and save the peer registry.
  virtual void SweepPeerRegistry() {}
  virtual void HandleGovProposalReceived(const std::string& /*id*/, const std::string& /*title*/,
                                         const std::string& /*proposer*/) {}
  virtual void HandleGovVoteReceived(const std::string& /*id*/, const std::string& /*voter*/,
                                     bool /*choice*/) {}
  virtual void LogChainStartupScan() {}
};

// The update state and the updater.
class UpdaterHooks {
 public:
  virtual ~UpdaterHooks() = default;
  virtual bool HasActiveProposal() const { return false; }
  // The update state's "status" text ("proposed", "signaling", "locked_in", ...).
  virtual std::string Status() const { return {}; }
  virtual std::string ActiveVersion() const { return {}; }
  // The active proposal's version and its wire JSON; empty without one.
  virtual std::pair<std::string, std::string> ActiveProposal() const { return {}; }
  // Counts a block handed to the local nodes towards the active proposal's signalling: it
  // signals when its supported version is the proposal's or newer.
  virtual void RecordBlock(uint64_t /*height*/, const std::string& /*supported_version*/) {}
  // Installs the updater's before-apply hook; it runs before the program file is swapped.
  virtual void SetBeforeApply(std::function<void()> /*hook*/) {}
  // The proposal store with its founder key; null without one (proposals from peers are then
  // checked against the built-in key and never accepted).
  virtual core::UpdateManager* ProposalStore() { return nullptr; }
};

// The manager's relays between its local nodes (blocks, transactions, proposals, fork checks,
// sibling lists). Calls arrive from the nodes' own tasks.
class SiblingRelay {
 public:
  virtual ~SiblingRelay() = default;
  virtual void DistributeBlockToLocalNodes(const core::Block& /*block*/,
                                           const std::string& /*from_node*/) {}
  virtual void RedistributeReceivedBlock(const core::Block& /*block*/,
                                         const std::string& /*source*/,
                                         const std::string& /*node*/) {}
  virtual void RedistributeSyncedChain(const std::vector<core::Block>& /*blocks*/,
                                       const std::string& /*source*/, const std::string& /*node*/,
                                       bool /*majority_repair*/) {}
  virtual void HandleImmediateForkCheck(uint64_t /*height*/, const std::string& /*local_hash*/,
                                        const std::string& /*remote_hash*/) {}
  virtual void RedistributeReceivedTransaction(const core::Transaction& /*tx*/,
                                               const std::string& /*node*/) {}
  virtual void DistributeTransaction(const core::Transaction& /*tx*/,
                                     const std::string& /*from_node*/) {}
  virtual void NotifyPreCommitReceived(const std::string& /*leader*/, uint64_t /*round*/,
                                       uint64_t /*slot*/, uint64_t /*attempt*/,
                                       uint64_t /*chain_height*/,
                                       const std::string& /*last_block_hash*/) {}
  virtual void NotifyBlockProposalReceived(const std::string& /*leader*/, uint64_t /*round*/,
                                           uint64_t /*slot*/, uint64_t /*attempt*/) {}
  virtual std::optional<core::Block> GetSiblingBlockAtHeight(uint64_t /*height*/,
                                                             const std::string& /*node*/) {
    return std::nullopt;
  }
  virtual std::vector<network::SiblingNodeInfo> GetSiblingNodes(const std::string& /*node*/) {
    return {};
  }
  virtual std::vector<network::SiblingNodeInfo> GetKnownRemoteNodes(
      const std::set<std::string>& /*leave_out*/) {
    return {};
  }
  // Body of the "autoConnect-" task.
  virtual void AutoConnectLocalNodes(Node& /*node*/, std::stop_token /*stop*/) {}
  // The listen addresses of the other local nodes' hosts.
  virtual std::vector<std::string> CollectSiblingPeerAddrs(const std::string& /*node*/) {
    return {};
  }
  // Announces the node as a validator to its peers; runs on its own task.
  virtual void BroadcastValidatorAnnounce(Node& /*node*/) {}

  // --- Bond requests taken from peers ---
  // A bond request `node` took from a peer, for the bond manager of every local chain.
  virtual void RedistributeBondRequest(const core::BondRequest& /*request*/,
                                       const std::string& /*node*/) {}
  // --- end of bond requests taken from peers ---
};

// What a manager is built with; a null member gets the no-op default.
struct ManagerServices {
  std::shared_ptr<SlotDriver> slot_driver;
  std::shared_ptr<ChainSync> chain_sync;
  std::shared_ptr<ChainBackup> chain_backup;
  std::shared_ptr<Operations> operations;
  std::shared_ptr<UpdaterHooks> updater;
  std::shared_ptr<SiblingRelay> relay;
  std::shared_ptr<Observability> observability;
  std::shared_ptr<LightNodeFactory> light_nodes;

  // Fills every null member with its default.
  void FillDefaults();
};

}  // namespace zovuduv::node
