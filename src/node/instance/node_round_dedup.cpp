// The node's time-window de-duplication of round messages and log lines, and the automatic
// submission of equivocation proofs: a validator that attested two blocks of one slot is
// reported once, by one transaction of this node's wallet, so that the chain slashes it.
#include <algorithm>
#include <string>

#include "config/emission.h"
#include "config/env.h"
#include "core/attestation/attestation.h"
#include "logging/logger.h"
#include "node/instance/node.h"
#include "util/format.h"
#include "util/strings.h"

namespace zovuduv::node {
namespace {

// A table holds the keys let through within one window; a flood of distinct keys within one
// window would grow it without end, so a table that reaches this size starts again.
constexpr size_t kRecentTableCap = 4096;
// Evidence this far below the chain height is no longer worth a transaction.
constexpr uint64_t kEquivocationMaxAgeBlocks = 2880;
// A new proof is built only while fewer than this many of our own wait in the pool.
constexpr int kMaxPendingOwnProofs = 2;

}  // namespace

bool Node::MarkRecentOnce(RecentTable table, const std::string& key, util::Nanos window) {
  const size_t i = static_cast<size_t>(table);
  if (i >= kRecentTableCount) return true;
  const util::MonoTime now = clock_->MonotonicNow();
  util::MutexLock l(&recent_mu_);
  auto& t = recent_tables_[i];
  if (auto it = t.find(key); it != t.end() && now - it->second < window) return false;
  std::erase_if(t, [&](const auto& e) { return now - e.second > window; });
  if (t.size() >= kRecentTableCap) t.clear();
  t[key] = now;
  return true;
}

size_t Node::RecentTableSize(RecentTable table) const {
  const size_t i = static_cast<size_t>(table);
  util::MutexLock l(&recent_mu_);
  return i < recent_tables_.size() ? recent_tables_[i].size() : 0;
}

bool Node::MarkPreCommitOnce(RecentTable table, util::Nanos window,
                             const network::PreCommitPayload& p) {
  return MarkRecentOnce(table, PreCommitKey(p), window);
}

std::string Node::LeaderElectionKey(const network::LeaderPayload& e) {
  return util::Format("%s:%d:%d:%d:%d:%s", e.leader, e.round, e.slot, e.attempt, e.chain_height,
                      e.last_block_hash);
}

std::string Node::PreCommitKey(const network::PreCommitPayload& p) {
  return util::Format("%s:%d:%d:%d:%d", p.leader, p.round, p.slot, p.attempt, p.chain_height);
}

void Node::ForgetEquivocationSubmit(const std::string& key) {
  util::MutexLock l(&relay_equiv_submits_.mu);
  relay_equiv_submits_.keys.erase(key);
}

void Node::MaybeAutoSubmitEquivocationProof(const consensus::EquivocationEvidence& ev) {
  if (!config::EquivocationAutoSubmitEnabled()) return;
  if (chain_ == nullptr || !callbacks_.distribute_local_transaction) return;
  const std::string key = core::EquivocationDeduplicationKey(ev.validator_address, ev.block_index,
                                                             ev.prev_hash, ev.attempt);
  if (!MarkRelayedOnce(RelaySet::kEquivocationSubmits, key)) return;

  const std::string own = address();
  // Decisions for good: the key stays, so the offence is never tried again.
  if (ev.validator_address.empty() || ev.validator_address == own) return;
  const uint64_t attempts[] = {ev.attempt};
  if (chain_->IsEquivocationSlashed(ev.validator_address, ev.block_index, ev.prev_hash, attempts)) {
    return;
  }
  const uint64_t height = chain_->GetHeight();
  if (chain_->IsEquivocationSlashOnCooldown(ev.validator_address, height)) return;
  core::TxPool& pool = chain_->Pool();
  if (pool.HasPendingEquivocationProofForOffender(ev.validator_address)) return;
  if (pool.CountPendingEquivocationProofsFromSender(own) >= kMaxPendingOwnProofs) return;

  // Passing conditions: the key goes, so a later report may try again.
  if (ev.block_index + kEquivocationMaxAgeBlocks < height) {
    ForgetEquivocationSubmit(key);
    return;
  }
  if (chain_->GetBalance(own) < config::kMinFeeZivi) {
    logging::Warn(logging::kCatConsensus, name_,
                  "Equivocation Auto-Submit: zu wenig ZIVI fuer Min-Fee (%d)", config::kMinFeeZivi);
    ForgetEquivocationSubmit(key);
    return;
  }
  core::EquivocationProofData proof;
  proof.marker = std::string(core::kEquivocationProofMarker);
  proof.offender_address = ev.validator_address;
  proof.offender_name = ev.validator_name;
  proof.block_index = ev.block_index;
  proof.prev_hash = ev.prev_hash;
  proof.attempt = ev.attempt;
  proof.block_hash_a = ev.block_hash_a;
  proof.signature_a = ev.signature_a;
  proof.public_key_a = ev.public_key_a;
  proof.block_hash_b = ev.block_hash_b;
  proof.signature_b = ev.signature_b;
  proof.public_key_b = ev.public_key_b;
  if (util::Result<> checked = core::VerifyEquivocationProof(proof); !checked.ok()) {
    logging::Warn(logging::kCatConsensus, name_, "Equivocation Auto-Submit: Proof-Check: %v",
                  checked.error().message());
    ForgetEquivocationSubmit(key);
    return;
  }

  core::Transaction tx = core::NewTransaction(core::kTxEquivocationProof, own, ev.validator_address,
                                              0, config::kMinFeeZivi);
  tx.data = proof.ToJSON();
  // The node's clock, which the pool's replay window is judged against.
  tx.timestamp = clock_->UnixSeconds();
  tx.nonce = chain_->GetNextNonce(own);
  tx.hash = tx.CalculateHash();
  util::Result<> signed_tx =
      WithWallet([&](const core::Wallet& w) { return w.SignTransaction(&tx); });
  if (!signed_tx.ok()) {
    logging::Warn(logging::kCatConsensus, name_, "Equivocation Auto-Submit: Signatur: %v",
                  signed_tx.error().message());
    ForgetEquivocationSubmit(key);
    return;
  }
  if (!pool.AddTransaction(tx)) {
    logging::Warn(logging::kCatConsensus, name_, "Equivocation Auto-Submit: TxPool lehnt TX ab");
    ForgetEquivocationSubmit(key);
    return;
  }
  callbacks_.distribute_local_transaction(tx);
  logging::Info(logging::kCatConsensus, name_,
                "Equivocation Auto-Submit: TX %s... fuer Offender %s (Block #%d)",
                util::Prefix(tx.hash, 16), util::Prefix(ev.validator_address, 16), ev.block_index);
  EmitEvent("equivocation_proof_submitted", {{"tx_hash", tx.hash},
                                             {"offender_address", ev.validator_address},
                                             {"offender_name", ev.validator_name},
                                             {"block_index", ev.block_index},
                                             {"prev_hash", ev.prev_hash},
                                             {"submitter_address", own}});
}

}  // namespace zovuduv::node
