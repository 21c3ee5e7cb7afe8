// The kinds of operational events, the contract between the code that records them
// (Manager::RecordOperationalMetric) and the readers of the 30-minute counts. Any other
// non-empty kind is counted too; these are the ones the node records.
#pragma once

#include <array>
#include <string_view>

namespace zovuduv::node {

// The views point at string literals, which live as long as the program, so the copies in
// kOperationalKinds stay valid. The text, not the name of the constant, is the key in the counts;
// changing it changes what their readers must look up.
inline constexpr std::string_view kOpSnapshotQuarantine = "snapshot_quarantine";
inline constexpr std::string_view kOpSnapshotRefreshed = "snapshot_refreshed";
// Leader and committee have separate warmup and reconnect kinds. The counts are keyed by the whole
// string, so a shared prefix adds nothing up: whoever wants both roles has to sum both keys.
inline constexpr std::string_view kOpMiningPrepLeaderWarmup = "mining_prep_leader_warmup";
inline constexpr std::string_view kOpMiningPrepLeaderReconnectPlanned =
    "mining_prep_leader_reconnect_planned";
inline constexpr std::string_view kOpMiningPrepCommitteeWarmup = "mining_prep_committee_warmup";
inline constexpr std::string_view kOpMiningPrepCommitteeReconnectPlanned =
    "mining_prep_committee_reconnect_planned";
// Success and failure are two kinds, not one kind with a flag, so a failure rate needs both
// counts: 3 failed and 9 successful relays make 3 of 12.
inline constexpr std::string_view kOpAttestationHTTPRelaySuccess = "attestation_http_relay_success";
inline constexpr std::string_view kOpAttestationHTTPRelayFailed = "attestation_http_relay_failed";
inline constexpr std::string_view kOpForkResolved = "fork_resolved";
inline constexpr std::string_view kOpForkMinorityRepair = "fork_minority_repair";
inline constexpr std::string_view kOpPVFullchainGapDetected = "pv_fullchain_gap_detected";
inline constexpr std::string_view kOpPVFullchainRepairFailed = "pv_fullchain_repair_failed";
inline constexpr std::string_view kOpEmergencyModeTriggered = "emergency_mode_triggered";
// Differs from mining_prep_leader_warmup by "local" alone; the two are separate keys, and an event
// recorded under one does not show under the other.
inline constexpr std::string_view kOpMiningPrepLocalLeaderWarmup =
    "mining_prep_local_leader_warmup";
inline constexpr std::string_view kOpMiningPrepDelivery = "mining_prep_delivery";
inline constexpr std::string_view kOpMiningPrepDirectSent = "mining_prep_direct_sent";
inline constexpr std::string_view kOpMiningPrepDirectMissing = "mining_prep_direct_missing";
// A third reconnect key beside the leader and committee ones, not their sum.
inline constexpr std::string_view kOpMiningPrepReconnectPlanned = "mining_prep_reconnect_planned";
inline constexpr std::string_view kOpSelfHealSync = "self_heal_sync";
inline constexpr std::string_view kOpHashSpotcheckFailed = "hash_spotcheck_failed";
inline constexpr std::string_view kOpNetworkForkAutoRepair = "network_fork_auto_repair";
inline constexpr std::string_view kOpForkRejectEscalationReset = "fork_reject_escalation_reset";
inline constexpr std::string_view kOpForkDivergenceMiningPause = "fork_divergence_mining_pause";
inline constexpr std::string_view kOpForkLongestChainResync = "fork_longest_chain_resync";
inline constexpr std::string_view kOpForkSeedCheckpointDivergence =
    "fork_seed_checkpoint_divergence";
inline constexpr std::string_view kOpForkConfirmedP2PHalt = "fork_confirmed_p2p_halt";
inline constexpr std::string_view kOpNetworkIsolationDetected = "network_isolation_detected";
inline constexpr std::string_view kOpOrderedResyncStart = "ordered_resync_start";
inline constexpr std::string_view kOpOrderedResyncSeedValidationFail =
    "ordered_resync_seed_validation_fail";
inline constexpr std::string_view kOpOrderedResyncComplete = "ordered_resync_complete";
// Kept apart from the mismatch kind, so that a check without a verdict does not raise the mismatch
// count.
inline constexpr std::string_view kOpBackupVerifyInconclusive = "backup_verify_inconclusive";
inline constexpr std::string_view kOpBackupVerifyHashMismatch = "backup_verify_hash_mismatch";
inline constexpr std::string_view kOpRestoreChainFromBackupDone = "restore_chain_from_backup_done";
inline constexpr std::string_view kOpSeedChainGapDetected = "seed_chain_gap_detected";
inline constexpr std::string_view kOpWalletSendOk = "wallet_send_ok";
inline constexpr std::string_view kOpWalletSendReject = "wallet_send_reject";
inline constexpr std::string_view kOpUserChainResync = "user_chain_resync";

// Lists the constants above in the order of their declaration. The size is written out: a further
// entry without a new size does not compile, while a missing one would leave an empty view at the
// end. A constant added above but not here draws no compiler error, so a new kind means changing
// three places: the constant, this list with its size, and the 37 in the test.
inline constexpr std::array<std::string_view, 37> kOperationalKinds = {
    kOpSnapshotQuarantine,
    kOpSnapshotRefreshed,
    kOpMiningPrepLeaderWarmup,
    kOpMiningPrepLeaderReconnectPlanned,
    kOpMiningPrepCommitteeWarmup,
    kOpMiningPrepCommitteeReconnectPlanned,
    kOpAttestationHTTPRelaySuccess,
    kOpAttestationHTTPRelayFailed,
    kOpForkResolved,
    kOpForkMinorityRepair,
    kOpPVFullchainGapDetected,
    kOpPVFullchainRepairFailed,
    kOpEmergencyModeTriggered,
    kOpMiningPrepLocalLeaderWarmup,
    kOpMiningPrepDelivery,
    kOpMiningPrepDirectSent,
    kOpMiningPrepDirectMissing,
    kOpMiningPrepReconnectPlanned,
    kOpSelfHealSync,
    kOpHashSpotcheckFailed,
    kOpNetworkForkAutoRepair,
    kOpForkRejectEscalationReset,
    kOpForkDivergenceMiningPause,
    kOpForkLongestChainResync,
    kOpForkSeedCheckpointDivergence,
    kOpForkConfirmedP2PHalt,
    kOpNetworkIsolationDetected,
    kOpOrderedResyncStart,
    kOpOrderedResyncSeedValidationFail,
    kOpOrderedResyncComplete,
    kOpBackupVerifyInconclusive,
    kOpBackupVerifyHashMismatch,
    kOpRestoreChainFromBackupDone,
    kOpSeedChainGapDetected,
    kOpWalletSendOk,
    kOpWalletSendReject,
    kOpUserChainResync,
};

}  // namespace zovuduv::node
