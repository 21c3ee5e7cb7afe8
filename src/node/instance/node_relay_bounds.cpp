// Two guards of a node against unbounded or destructive behaviour: the caps of the relay
// de-duplication sets, and the one door to the fast-sync reset, which refuses during an
// ordered resync, in the first two hours after start (unless an escalation bypasses that) and
// while a verifiable snapshot matches the local chain (unless the network confirmed that the
// local chain is a minority fork).
#include <string>

#include "core/snapshot/snapshot.h"
#include "logging/logger.h"
#include "node/instance/node.h"
#include "node/instance/node_sync.h"
#include "util/console.h"

namespace zovuduv::node {
namespace {

// A set over its cap is emptied whole; no code here drops single old keys. MarkRelayedOnce and
// PruneRelayMaps must use the same values, so that both agree on when a set is too full.
constexpr size_t kBondReqsCap = 500;
constexpr size_t kGovMsgsCap = 500;
constexpr size_t kProposalsCap = 200;
constexpr size_t kEquivSubmitCap = 500;

}  // namespace

// Returns true to the first caller with a key and false for a repeat. Lookup and insertion share
// one hold of the bucket's mutex, so two threads with the same item cannot both get true. Callers
// should finish their checks first, because a key taken here stays until the set is emptied.
bool Node::MarkRelayedOnce(RelaySet set, const std::string& key) {
  RelayBucket* bucket = nullptr;
  size_t cap = 0;
  // A new RelaySet value needs a case here and in RelaySetSize, and a call in PruneRelayMaps;
  // without a case the bucket pointer would stay null.
  switch (set) {
    case RelaySet::kBondRequests:
      bucket = &relay_bond_reqs_;
      cap = kBondReqsCap;
      break;
    case RelaySet::kGovMessages:
      bucket = &relay_gov_msgs_;
      cap = kGovMsgsCap;
      break;
    case RelaySet::kProposals:
      bucket = &relay_proposals_;
      cap = kProposalsCap;
      break;
    case RelaySet::kEquivocationSubmits:
      bucket = &relay_equiv_submits_;
      cap = kEquivSubmitCap;
      break;
  }
  util::MutexLock l(&bucket->mu);
  // The repeat test precedes the cap test, so a known key is refused without emptying an overfull
  // set. With a cap of 500 the 501st key still goes in; the next new key finds 501 > 500, clears
  // the set and leaves it with one key.
  if (bucket->keys.contains(key)) return false;
  // The cap holds between prunings too: a set already above it starts again.
  if (bucket->keys.size() > cap) bucket->keys.clear();
  bucket->keys.insert(key);
  return true;
}

size_t Node::RelaySetSize(RelaySet set) const {
  const RelayBucket* bucket = nullptr;
  switch (set) {
    case RelaySet::kBondRequests:
      bucket = &relay_bond_reqs_;
      break;
    case RelaySet::kGovMessages:
      bucket = &relay_gov_msgs_;
      break;
    case RelaySet::kProposals:
      bucket = &relay_proposals_;
      break;
    case RelaySet::kEquivocationSubmits:
      bucket = &relay_equiv_submits_;
      break;
  }
  // The size is exact only while the lock is held; other threads may insert or clear before the
  // caller looks at it.
  util::MutexLock l(&bucket->mu);
  return bucket->keys.size();
}

void Node::PruneRelayMaps() {
  // Returns how many keys were removed, or 0 when the set was within its cap: 500 of 500 stay,
  // while 501 are all cleared and 501 is returned. Afterwards an item seen before counts as new
  // again.
  const auto prune = [](RelayBucket& b, size_t cap) -> size_t {
    util::MutexLock l(&b.mu);
    const size_t n = b.keys.size();
    if (n <= cap) return 0;
    b.keys.clear();
    return n;
  };
  if (const size_t n = prune(relay_bond_reqs_, kBondReqsCap); n > 0) {
    util::ConsolePrintf("[%s] relayedBondReqs gepruned: %d Eintraege entfernt\n", name_, n);
  }
  if (const size_t n = prune(relay_gov_msgs_, kGovMsgsCap); n > 0) {
    util::ConsolePrintf("[%s] relayedGovMsgs gepruned: %d Eintraege entfernt\n", name_, n);
  }
  prune(relay_proposals_, kProposalsCap);
  {
    // The rounds have their own mutex. Each prune call has released its bucket lock on return, so
    // this function never holds two locks at once.
    util::MutexLock l(&rounds_mu_);
    if (proposal_rounds_.size() > kProposalRoundsCap) proposal_rounds_.clear();
  }
  prune(relay_equiv_submits_, kEquivSubmitCap);
}

void Node::TriggerFastSyncReset() {
  // An unset callback counts as no resync running. Returning before the exchange below leaves a
  // pending bypass in place for a later call.
  if (sync_guards_.ordered_resync_running && sync_guards_.ordered_resync_running()) {
    logging::Debug(logging::kCatChain, name_,
                   "Fast-Sync-Reset: Ordered-Resync aktiv — uebersprungen (warte auf Abschluss)");
    return;
  }
  const util::Nanos uptime = Uptime();
  // Reading and clearing in one atomic step lets one escalation excuse one call. The flag is spent
  // even if the grace period is already over or a later check stops the reset.
  const bool bypass = fast_sync_grace_bypass_.exchange(0) != 0;
  if (uptime < kFastSyncStartupGrace) {
    if (!bypass) {
      logging::Warn(logging::kCatChain, name_,
                    "Fast-Sync-Reset: BLOCKIERT — Startup-Grace aktiv (Uptime %s < 2h). Warte bis "
                    "Netzwerk stabil ist bevor destruktive Resets erlaubt werden.",
                    RoundedSeconds(uptime));
      return;
    }
    logging::Warn(logging::kCatChain, name_,
                  "Fast-Sync-Reset: Startup-Grace umgangen nach P2P-/Fork-/Emergency-Eskalation "
                  "(Uptime %s)",
                  RoundedSeconds(uptime));
  }
  if (chain_ == nullptr) return;

  // Both calls run before LoadSnapshot, so the alignment check judges what they leave in place.
  chain_->QuarantineUnreadableSnapshotFileIfAny();
  chain_->QuarantineMisalignedSnapshotBeforeDestructiveRepair();
  uint64_t trusted = 0;
  if (util::Result<core::StateSnapshot> snap = chain_->LoadSnapshot();
      snap.ok() && snap->height > 0) {
    // The height and the lookup are read under one reader lock, so they describe the same chain
    // state. The lock ends with this block and is not held during the quarantine or the reset
    // below.
    util::ReaderLock l(&chain_->mu());
    if (core::SnapshotAlignsWithChain(&*snap, chain_->Height(), chain_->SnapshotLookupLocked())) {
      trusted = snap->height;
    }
  }
  // Zero means that no matching snapshot was found, which is why a snapshot at height 0 is not
  // considered above.
  if (trusted > 0) {
    // An unset callback counts as not confirmed, so a matching snapshot then blocks the reset.
    if (!(sync_guards_.confirmed_minority_fork && sync_guards_.confirmed_minority_fork())) {
      logging::Warn(
          logging::kCatChain, name_,
          "Fast-Sync-Reset: BLOCKIERT — verifizierbarer Snapshot (passt zur blocks.db bei "
          "Height %d). Destruktiver Auto-Reset wuerde gueltige state_snapshot.json "
          "loeschen. Nur manuell: Service stoppen, bei Bedarf blocks.db und "
          "state_snapshot.json loeschen, neu starten.",
          trusted);
      return;
    }
    logging::Warn(logging::kCatChain, name_,
                  "Fast-Sync-Reset: Snapshot-Guard UEBERGANGEN — Netz-Quorum bestaetigt "
                  "Minderheits-Fork (Snapshot bei #%d quarantaeniert)",
                  trusted);
    chain_->QuarantineSnapshotForForkRepair("Netz-bestaetigter Minderheits-Fork (Fast-Sync-Reset)");
  }

  logging::Warn(logging::kCatChain, name_,
                "Fast-Sync-Reset: Chain komplett divergiert, lade neu von Seed-Nodes...");
  if (chain_->OwnsBlockDB()) {
    // A chain no deeper than one deep truncation loses little by starting again from genesis,
    // which the catch-up refills from peers when no seed store can be fetched.
    const bool young = chain_->GetHeight() <= kDeepTruncateStep + 1;
    // The truncation is tried only when the fast sync failed and the chain was young. That was
    // decided from the height before the reset, which may itself change the height.
    if (chain_->ResetAndFastSync() || (young && chain_->TruncateToGenesis())) {
      {
        // Cleared only after a successful reset, since the old repair height belongs to the chain
        // just discarded; a failed attempt keeps it.
        util::MutexLock l(&ranges_mu_);
        fork_repair_start_height_ = 0;
      }
      logging::Info(logging::kCatChain, name_, "Fast-Sync-Reset erfolgreich! Chain bei Height %d",
                    chain_->GetHeight());
    } else {
      logging::Error(logging::kCatChain, name_,
                     "Fast-Sync-Reset fehlgeschlagen — manueller Eingriff noetig");
    }
    return;
  }
  // This node does not own the block database here, so it must not reset it itself. The callback's
  // result is not evaluated.
  if (callbacks_.on_shared_db_reset_needed) {
    logging::Warn(logging::kCatChain, name_,
                  "Fast-Sync-Reset: Shared BlockDB — delegiere Reset an Manager");
    (void)callbacks_.on_shared_db_reset_needed();
    return;
  }
  logging::Error(logging::kCatChain, name_,
                 "Fast-Sync-Reset: Shared BlockDB ohne Manager-Callback — manueller Eingriff "
                 "noetig");
}

}  // namespace zovuduv::node
