#include "core/snapshot/snapshot.h"

#include <utility>

#include "logging/logger.h"
#include "util/format.h"

namespace zovuduv::core {
namespace {}  // namespace

std::string_view HashPrefix16(std::string_view hash) { return hash.substr(0, 16); }

util::Result<StateSnapshot> CreateSnapshot(const SnapshotSource& source) {
  if (!source.tip_height.has_value()) return util::Error("keine Blöcke vorhanden");
  util::Clock* clock = source.clock != nullptr ? source.clock : &util::GetClock();

  StateSnapshot s;
  s.height = *source.tip_height;
  s.block_hash = source.tip.hash;
  s.created_at = util::ToLocal(clock->Now());
  if (source.chain != nullptr) s.chain = *source.chain;
  // A LedgerState copy is deep: every manager copies its records, so nothing changed in place
  // later (a slashed or ended bond, a re-registered peer) reaches the snapshot.
  s.ledger = *source.ledger;
  // Not part of a snapshot: apply keeps the live ones.
  s.ledger.emergency_unbans.clear();
  s.ledger.emergency_promotions.clear();
  s.ledger.peer_report_agg = PeerReportAggregator();
  if (source.tokens != nullptr) s.tokens = source.tokens->ExportState();
  if (source.validator_state != nullptr) s.validator_state = source.validator_state->Clone();

  // The provider's scores go into the copy only, so creating under the chain's read lock does
  // not write the live state; the chain stores them under its write lock.
  MergeProviderScores(source, &s.ledger.validator_zide_scores);

  s.state_hash = s.ComputeHash();
  ZV_RETURN_IF_ERROR(CheckSnapshotTip(source, s.state_hash));
  return s;
}

util::Result<> CheckSnapshotTip(const SnapshotSource& source, std::string_view state_hash) {
  if (!source.tip_height.has_value()) return util::Error("keine Blöcke vorhanden");
  if (!source.tip.state_hash.empty() && source.tip.state_hash != state_hash) {
    return util::Errorf("snapshot bei Height %d nicht verifiziert: block_state=%s computed=%s",
                        *source.tip_height, HashPrefix16(source.tip.state_hash),
                        HashPrefix16(state_hash));
  }
  return util::Ok();
}

void MergeProviderScores(const SnapshotSource& source, AddressAmounts* scores) {
  if (!source.zide_scores) return;
  for (auto& [address, score] : source.zide_scores()) scores->insert_or_assign(address, score);
}

void StoreSnapshotScores(const StateSnapshot& snapshot, LedgerState* live) {
  live->validator_zide_scores = snapshot.ledger.validator_zide_scores;
}

util::Result<> ApplySnapshot(const StateSnapshot& snapshot, uint64_t chain_height,
                             const SnapshotBlockLookup& lookup, const SnapshotTarget& target) {
  if (snapshot.protocol_version != kSnapshotProtocolVersion) {
    return util::Errorf("snapshot ProtocolVersion %d != erwartet %d — Full-Rebuild erforderlich",
                        snapshot.protocol_version, kSnapshotProtocolVersion);
  }
  if (snapshot.height < chain_height) {
    const std::optional<SnapshotBlockRef> block = lookup ? lookup(snapshot.height) : std::nullopt;
    if (!block.has_value() || block->hash != snapshot.block_hash) {
      return util::Errorf("snapshot hash mismatch bei Height %d: snapshot=%s chain=%s",
                          snapshot.height, HashPrefix16(snapshot.block_hash),
                          block.has_value() ? HashPrefix16(block->hash) : std::string_view());
    }
  }

  // Built aside: the live state changes only once every check passed.
  LedgerState next = snapshot.ledger;
  next.emergency_unbans = target.ledger->emergency_unbans;
  next.emergency_promotions = target.ledger->emergency_promotions;
  next.peer_report_agg = target.ledger->peer_report_agg;
  const TokenManagerState no_tokens;
  const TokenManagerState& tokens = snapshot.tokens ? *snapshot.tokens : no_tokens;

  if (!snapshot.state_hash.empty()) {
    const std::string computed =
        ComputeStateHash(next, target.tokens != nullptr ? &tokens.balances : nullptr);
    if (computed != snapshot.state_hash) {
      logging::Warn(logging::kCatChain, kSnapshotComponent,
                    "ApplySnapshot: StateHash-Mismatch! Snapshot=%s Lokal=%s bei Height %d — "
                    "State moeglicherweise inkonsistent",
                    HashPrefix16(snapshot.state_hash), HashPrefix16(computed), snapshot.height);
      return util::Errorf("snapshot StateHash-Mismatch bei Height %d: erwartet=%s berechnet=%s",
                          snapshot.height, HashPrefix16(snapshot.state_hash),
                          HashPrefix16(computed));
    }
    logging::Info(logging::kCatChain, kSnapshotComponent,
                  "ApplySnapshot verifiziert: Height=%d StateHash=%s OK", snapshot.height,
                  HashPrefix16(computed));
  }

  *target.ledger = std::move(next);
  if (target.tokens != nullptr) target.tokens->ImportState(tokens);
  if (target.chain != nullptr) *target.chain = snapshot.chain;
  return util::Ok();
}

bool SnapshotAlignsWithChain(const StateSnapshot* snapshot, uint64_t chain_height,
                             const SnapshotBlockLookup& lookup) {
  if (snapshot == nullptr || chain_height == 0 || snapshot->height >= chain_height || !lookup) {
    return false;
  }
  const std::optional<SnapshotBlockRef> block = lookup(snapshot->height);
  if (!block.has_value() || block->hash != snapshot->block_hash) return false;
  // The block hash does not cover the state: a snapshot naming the right block may still carry
  // altered balances. Where the block records the state hash, the snapshot's own and the one
  // its contents give must both equal it.
  if (!block->state_hash.empty()) {
    if (snapshot->state_hash != block->state_hash) return false;
    if (snapshot->ComputeHash() != block->state_hash) return false;
  }
  return true;
}

}  // namespace zovuduv::core
