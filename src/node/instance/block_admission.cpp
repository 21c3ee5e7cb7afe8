// Pool admission for a block being built: the per-kind rules against working balances, then
// the chain's own validation of the block, transaction by transaction in block order.
#include "node/instance/block_admission.h"

#include <map>
#include <set>
#include <string>
#include <utility>

#include "config/emission.h"
#include "consensus/engine.h"
#include "core/attestation/attestation.h"
#include "core/did/did.h"
#include "core/ledger/tx_rules.h"
#include "core/name_service/name_service.h"
#include "core/peer_registry/peer_registry.h"
#include "core/totmann/totmann.h"
#include "core/txpool/txpool.h"
#include "core/validator_state/validator_pause.h"
#include "logging/logger.h"
#include "node/instance/node_util.h"

namespace zovuduv::node {
namespace {

constexpr int kMaxProofsPerBlock = 2;
constexpr int kMaxAlivePerBlock = 10;
constexpr int kMaxPausePerBlock = 8;
constexpr uint64_t kDuplicateBondFloor = 5'000'000'000;
constexpr uint64_t kTotmannMinFee = 100'000;
constexpr uint64_t kNameOpMinFee = 10'000'000;
constexpr size_t kDIDUpdateMaxData = 2048;
constexpr size_t kDIDRecoveryMaxData = 65'536;

// The least fee of a name registration by the name's length in bytes.
uint64_t NameRegisterMinFee(size_t bytes) {
  if (bytes <= 3) return 10'000'000'000;
  if (bytes <= 7) return 2'500'000'000;
  return 1'000'000'000;
}

// The chain balances of the addresses the candidates touch, read once under one lock, with the
// build's debits and credits on top. Equal to a copy of every balance for these candidates,
// without copying the whole table.
class WorkingBalances {
 public:
  void Load(const core::Blockchain& chain, std::span<const core::Transaction> txs) {
    std::set<std::string, std::less<>> wanted;
    for (const core::Transaction& tx : txs) {
      if (!tx.from.empty()) wanted.insert(tx.from);
      if (!tx.to.empty()) wanted.insert(tx.to);
    }
    util::ReaderLock l(&chain.mu());
    const core::LedgerState& ledger = chain.LedgerLocked();
    for (const std::string& a : wanted) balances_[a] = ledger.BalanceOf(a);
  }
  uint64_t Get(std::string_view address) const {
    auto it = balances_.find(address);
    return it == balances_.end() ? 0 : it->second;
  }
  // A sum that does not fit in 64 bits is covered by no balance.
  bool Covers(std::string_view address, uint64_t amount, uint64_t fee) const {
    uint64_t sum = 0;
    if (__builtin_add_overflow(amount, fee, &sum)) return false;
    return Get(address) >= sum;
  }
  void Debit(const std::string& address, uint64_t v) {
    uint64_t& b = balances_[address];
    b = b >= v ? b - v : 0;
  }
  void Credit(const std::string& address, uint64_t v) {
    uint64_t& b = balances_[address];
    if (__builtin_add_overflow(b, v, &b)) b = UINT64_MAX;
  }

 private:
  std::map<std::string, uint64_t, std::less<>> balances_;
};

enum class Verdict { kAccept, kSkip, kRemove };

// One build's admission of pool transactions.
class Admission {
 public:
  Admission(const AdmissionLog& log, const core::Blockchain& chain, uint64_t h, int64_t t)
      : log_(log), chain_(chain), h_(h), t_(t), chain_height_(chain.GetHeight()) {}

  WorkingBalances& balances() { return balances_; }

  Verdict Examine(const core::Transaction& tx) {
    const std::string id = Cut(tx.hash, 16);
    if (tx.type == core::kTxBodrrPayout || tx.type == core::kTxTotmannAutoPayout) {
      return Verdict::kRemove;
    }
    if (Processed(tx.hash)) {
      Warn("TX %s bereits in Chain — uebersprungen + aus Pool entfernt", id);
      return Verdict::kRemove;
    }
    // Outside the replay window the chain refuses the whole block. Too old stays too old;
    // one stamped ahead of this block's time fits a later block.
    if (core::IsSignedTxType(tx.type) && !core::InReplayWindow(tx.timestamp, t_)) {
      if (tx.timestamp > t_) return Verdict::kSkip;
      Warn("TX %s: Zeitstempel ausserhalb des Gueltigkeitsfensters, aus Pool entfernt", id);
      return Verdict::kRemove;
    }
    // No Verify here: the pool admits only transactions that pass it, and the signature
    // checks would be most of the build. The chain checks them again when it takes the block.
    return KindRules(tx, id);
  }

  // The balance change of an admitted transaction.
  void Apply(const core::Transaction& tx) {
    const std::string_view k = tx.type;
    if (k == core::kTxTransfer) {
      balances_.Debit(tx.from, tx.amount + tx.fee);
      balances_.Credit(tx.to, tx.amount);
    } else if (k == core::kTxBond) {
      balances_.Debit(tx.from, tx.amount + tx.fee);
    } else if (k == core::kTxPeerRegister) {
      balances_.Debit(tx.from, tx.amount);
    } else if (IsTokenKind(k) || k == core::kTxEquivocationProof ||
               k == core::kTxTotmannConfigure || k == core::kTxTotmannClaim ||
               k == core::kTxNameRegister || k == core::kTxNameTransfer ||
               k == core::kTxDidUpdate || k == core::kTxDidRecovery) {
      balances_.Debit(tx.from, tx.fee);
    }
    if (k == core::kTxValidatorAlive) alive_senders_.insert(tx.from);
    if (k == core::kTxValidatorPause) ++pauses_;
    if (k == core::kTxTotmannHeartbeat) heartbeat_senders_.insert(tx.from);
  }

 private:
  template <typename... Args>
  void Warn(logging::FormatString f, const Args&... a) {
    logging::Warn(log_.category, log_.component, f, a...);
  }

  static bool IsTokenKind(std::string_view k) {
    return k == core::kTxTokenCreate || k == core::kTxTokenTransfer || k == core::kTxTokenMint ||
           k == core::kTxTokenBurn || k == core::kTxTokenApprove || k == core::kTxTokenTransferFrom;
  }

  bool Processed(const std::string& hash) const {
    util::ReaderLock l(&chain_.mu());
    return chain_.LedgerLocked().processed_tx_hashes.contains(hash);
  }

  Verdict KindRules(const core::Transaction& tx, const std::string& id) {
    const std::string_view k = tx.type;
    const uint64_t bal = balances_.Get(tx.from);
    if (k == core::kTxTransfer) {
      if (!balances_.Covers(tx.from, tx.amount, tx.fee)) {
        Warn("TX %s: ungenuegend Guthaben", id);
        return Verdict::kSkip;
      }
      return Verdict::kAccept;
    }
    if (k == core::kTxBond) {
      if (!balances_.Covers(tx.from, tx.amount, tx.fee)) {
        Warn("TX %s: ungenuegend Guthaben fuer Bond+Fee", id);
        return Verdict::kSkip;
      }
      const uint64_t bonded = chain_.GetBondedForBalance(tx.to);
      const uint64_t own = balances_.Get(tx.to);
      if (bonded > 0 && own + bonded >= kDuplicateBondFloor) {
        Warn("TX %s: Duplikat-Bond fuer %s (bereits %d own + %d bonded >= %d min) — uebersprungen",
             id, Cut(tx.to, 16), own, bonded, kDuplicateBondFloor);
        return Verdict::kRemove;
      }
      return Verdict::kAccept;
    }
    if (IsTokenKind(k)) {
      if (tx.fee > 0 && bal < tx.fee) {
        Warn("TX %s: ungenuegend Guthaben fuer Token-Fee", id);
        return Verdict::kSkip;
      }
      return Verdict::kAccept;
    }
    if (k == core::kTxAutoUnbond) return AutoUnbond(tx, id);
    if (k == core::kTxEquivocationProof) return EquivocationProof(tx, id, bal);
    if (k == core::kTxPeerRegister) {
      auto d = core::ParsePeerRegisterData(tx.data);
      if (!d.ok()) {
        Warn("TX %s: ungueltige PeerRegister-Daten, uebersprungen", id);
        return Verdict::kRemove;
      }
      const auto floor =
          static_cast<uint64_t>(static_cast<double>(config::CalculateBlockReward(h_)) * 1.5 / 100);
      if (d->action == "register" && tx.amount < floor) {
        Warn("TX %s: PeerRegister-Fee veraltet (%d < %d ZIVI), aus Pool entfernt", id, tx.amount,
             floor);
        return Verdict::kRemove;
      }
      if (bal < tx.amount) {
        Warn("TX %s: ungenuegend Guthaben fuer PeerRegister", id);
        return Verdict::kSkip;
      }
      return Verdict::kAccept;
    }
    if (k == core::kTxValidatorAlive) {
      if (!core::ParseValidatorAliveData(tx.data).ok()) {
        Warn("TX %s: ungueltige ValidatorAlive-Daten, uebersprungen", id);
        return Verdict::kRemove;
      }
      if (tx.amount != 0 || tx.fee != 0) {
        Warn("TX %s: ValidatorAlive mit Amount/Fee != 0, uebersprungen", id);
        return Verdict::kRemove;
      }
      if (alive_senders_.contains(tx.from)) return Verdict::kRemove;
      if (static_cast<int>(alive_senders_.size()) >= kMaxAlivePerBlock) return Verdict::kSkip;
      return Verdict::kAccept;
    }
    if (k == core::kTxValidatorPause) {
      auto d = core::ParseValidatorPauseData(tx.data);
      if (!d.ok()) {
        Warn("TX %s: ungueltige ValidatorPause-Daten, uebersprungen", id);
        return Verdict::kRemove;
      }
      if (tx.amount != 0 || tx.fee != 0) {
        Warn("TX %s: ValidatorPause mit Amount/Fee != 0, uebersprungen", id);
        return Verdict::kRemove;
      }
      if (chain_.ResolveMinerAddressForNodeName(d->node_name).empty()) {
        Warn("TX %s: ValidatorPause fuer unbekannten Node %q — aus Pool entfernt", id,
             d->node_name);
        return Verdict::kRemove;
      }
      if (pauses_ >= kMaxPausePerBlock) return Verdict::kSkip;
      return Verdict::kAccept;
    }
    if (k == core::kTxTotmannConfigure) {
      if (!core::ParseTotmannConfigurePayload(tx.data).ok()) {
        Warn("TX %s: ungueltige TotmannConfigure-Daten, uebersprungen", id);
        return Verdict::kRemove;
      }
      if (tx.amount != 0 || tx.fee < kTotmannMinFee) {
        Warn("TX %s: TotmannConfigure Amount/Fee ungueltig, uebersprungen", id);
        return Verdict::kRemove;
      }
      if (bal < tx.fee) {
        Warn("TX %s: TotmannConfigure ungenuegend Guthaben", id);
        return Verdict::kSkip;
      }
      return Verdict::kAccept;
    }
    if (k == core::kTxTotmannHeartbeat) {
      if (tx.amount != 0 || tx.fee != 0) {
        Warn("TX %s: TotmannHeartbeat mit Amount/Fee != 0, uebersprungen", id);
        return Verdict::kRemove;
      }
      if (heartbeat_senders_.contains(tx.from)) return Verdict::kRemove;
      return Verdict::kAccept;
    }
    if (k == core::kTxTotmannClaim) {
      if (tx.amount != 0 || tx.fee < kTotmannMinFee || tx.to.empty()) {
        Warn("TX %s: TotmannClaim ungueltig, uebersprungen", id);
        return Verdict::kRemove;
      }
      if (bal < tx.fee) {
        Warn("TX %s: TotmannClaim ungenuegend Fee-Guthaben", id);
        return Verdict::kSkip;
      }
      return Verdict::kAccept;
    }
    if (k == core::kTxNameRegister) return NameRegister(tx, id, bal);
    if (k == core::kTxNameTransfer) return NameTransfer(tx, id, bal);
    if (k == core::kTxDidUpdate) return DIDUpdate(tx, id, bal);
    if (k == core::kTxDidRecovery) return DIDRecovery(tx, id, bal);
    return Verdict::kAccept;
  }

  Verdict AutoUnbond(const core::Transaction& tx, const std::string& id) {
    if (tx.data.empty()) {
      Warn("TX %s: AutoUnbond ohne Bond-Referenz, aus Pool entfernt", id);
      return Verdict::kRemove;
    }
    std::optional<core::BondRecord> bond;
    {
      util::ReaderLock l(&chain_.mu());
      bond = chain_.LedgerLocked().bond_mgr.FindBondByTxHash(tx.data);
    }
    if (!bond.has_value() || !bond->active) {
      Warn("TX %s: AutoUnbond verweist auf inaktiven/fehlenden Bond %s, aus Pool entfernt", id,
           Cut(tx.data, 16));
      return Verdict::kRemove;
    }
    return Verdict::kAccept;
  }

  Verdict EquivocationProof(const core::Transaction& tx, const std::string& id, uint64_t bal) {
    if (proofs_ >= kMaxProofsPerBlock) return Verdict::kSkip;
    auto proof = core::ParseEquivocationProofData(tx.data);
    if (!proof.ok() || proof->block_index + consensus::kEquivocationWindowBlocks < chain_height_ ||
        !core::VerifyEquivocationProof(*proof).ok()) {
      Warn("TX %s: EquivocationProof Slot zu alt oder ungueltig, aus Pool entfernt", id);
      return Verdict::kRemove;
    }
    const std::string& offender = proof->offender_address;
    const uint64_t attempt[] = {proof->attempt};
    if (chain_.IsEquivocationSlashed(offender, proof->block_index, proof->prev_hash, attempt) ||
        chain_.IsEquivocationSlashOnCooldown(offender, h_)) {
      Warn(
          "TX %s: EquivocationProof fuer %s im Cooldown oder bereits verarbeitet, aus Pool "
          "entfernt",
          id, Cut(offender, 16));
      return Verdict::kRemove;
    }
    if (offenders_.contains(offender)) {
      Warn("TX %s: weitere EquivocationProof fuer %s in dieser Runde, aus Pool entfernt", id,
           Cut(offender, 16));
      return Verdict::kRemove;
    }
    if (tx.fee > 0 && bal < tx.fee) {
      Warn("TX %s: EquivocationProof ungenuegend Guthaben fuer Fee", id);
      return Verdict::kSkip;
    }
    offenders_.insert(offender);
    ++proofs_;
    return Verdict::kAccept;
  }

  Verdict NameRegister(const core::Transaction& tx, const std::string& id, uint64_t bal) {
    auto d = core::ParseNameRegisterData(tx.data);
    if (!d.ok()) {
      Warn("TX %s: ungueltige NameRegister-Daten: %v", id, d.error());
      return Verdict::kRemove;
    }
    if (tx.amount != 0 || tx.fee < NameRegisterMinFee(d->name.size())) {
      Warn("TX %s: NameRegister Amount/Fee ungueltig", id);
      return Verdict::kRemove;
    }
    if (bal < tx.fee) {
      Warn("TX %s: NameRegister ungenuegend Guthaben", id);
      return Verdict::kSkip;
    }
    bool available = true;
    {
      util::ReaderLock l(&chain_.mu());
      available = chain_.LedgerLocked().name_reg.IsAvailable(d->name);
    }
    if (!available) {
      Warn("TX %s: Name 'zide.%s' bereits vergeben, aus Pool entfernt", id, d->name);
      return Verdict::kRemove;
    }
    return Verdict::kAccept;
  }

  Verdict NameTransfer(const core::Transaction& tx, const std::string& id, uint64_t bal) {
    auto d = core::ParseNameTransferData(tx.data);
    if (!d.ok()) {
      Warn("TX %s: ungueltige NameTransfer-Daten: %v", id, d.error());
      return Verdict::kRemove;
    }
    if (tx.amount != 0 || tx.fee < kNameOpMinFee) {
      Warn("TX %s: NameTransfer Amount/Fee ungueltig", id);
      return Verdict::kRemove;
    }
    if (bal < tx.fee) {
      Warn("TX %s: NameTransfer ungenuegend Guthaben", id);
      return Verdict::kSkip;
    }
    std::string owner;
    {
      util::ReaderLock l(&chain_.mu());
      owner = chain_.LedgerLocked().name_reg.Resolve(d->name);
    }
    if (owner != tx.from) {
      Warn("TX %s: NameTransfer 'zide.%s' gehoert nicht dem Absender", id, d->name);
      return Verdict::kRemove;
    }
    return Verdict::kAccept;
  }

  Verdict DIDUpdate(const core::Transaction& tx, const std::string& id, uint64_t bal) {
    if (tx.data.size() > kDIDUpdateMaxData) {
      Warn("TX %s: DIDUpdate Data zu gross", id);
      return Verdict::kRemove;
    }
    auto d = core::ParseDIDUpdateData(tx.data);
    if (!d.ok()) {
      Warn("TX %s: DIDUpdate ungueltige Daten: %v", id, d.error());
      return Verdict::kRemove;
    }
    if (auto g = core::ValidateDIDRecoveryGuardians(d->recovery_guardians, tx.from); !g.ok()) {
      Warn("TX %s: DIDUpdate recovery_guardians: %v", id, g.error());
      return Verdict::kRemove;
    }
    if (tx.amount != 0 || tx.fee < kNameOpMinFee) {
      Warn("TX %s: DIDUpdate Amount/Fee ungueltig", id);
      return Verdict::kRemove;
    }
    if (bal < tx.fee) {
      Warn("TX %s: DIDUpdate ungenuegend Guthaben", id);
      return Verdict::kRemove;
    }
    std::string name;
    {
      util::ReaderLock l(&chain_.mu());
      name = chain_.LedgerLocked().name_reg.ReverseLookup(tx.from);
    }
    if (name.empty()) {
      Warn("TX %s: DIDUpdate ohne zide.name, uebersprungen", id);
      return Verdict::kRemove;
    }
    if (!core::ValidDilithiumMode3PublicKeyHex(tx.public_key)) {
      Warn("TX %s: DIDUpdate ungueltiger PublicKey", id);
      return Verdict::kRemove;
    }
    return Verdict::kAccept;
  }

  Verdict DIDRecovery(const core::Transaction& tx, const std::string& id, uint64_t bal) {
    if (tx.data.size() > kDIDRecoveryMaxData) {
      Warn("TX %s: DIDRecovery Data zu gross", id);
      return Verdict::kRemove;
    }
    util::Result<> content;
    {
      util::ReaderLock l(&chain_.mu());
      const core::LedgerState& ledger = chain_.LedgerLocked();
      content =
          core::ValidateDIDRecoveryContent(tx.data, tx.from, &ledger.name_reg, &ledger.did_reg);
    }
    if (!content.ok()) {
      Warn("TX %s: DIDRecovery ungueltig: %v", id, content.error());
      return Verdict::kRemove;
    }
    if (tx.amount != 0 || tx.fee < kNameOpMinFee || !tx.to.empty()) {
      Warn("TX %s: DIDRecovery Amount/Fee/To ungueltig", id);
      return Verdict::kRemove;
    }
    if (bal < tx.fee) {
      Warn("TX %s: DIDRecovery ungenuegend Guthaben", id);
      return Verdict::kRemove;
    }
    return Verdict::kAccept;
  }

  const AdmissionLog& log_;
  const core::Blockchain& chain_;
  const uint64_t h_;
  const int64_t t_;
  const uint64_t chain_height_;
  WorkingBalances balances_;
  int proofs_ = 0;
  int pauses_ = 0;
  std::set<std::string> offenders_;
  std::set<std::string> alive_senders_;
  std::set<std::string> heartbeat_senders_;
};

}  // namespace

PoolAdmission AdmitPoolTransactions(core::Blockchain& chain, const AdmissionLog& log,
                                    std::span<const core::Transaction> leading,
                                    std::span<const core::Transaction> pending, uint64_t height,
                                    int64_t block_time) {
  PoolAdmission out;
  Admission admission(log, chain, height, block_time);
  admission.balances().Load(chain, pending);
  std::optional<core::BlockTxTrial> trial;
  {
    util::ReaderLock l(&chain.mu());
    trial.emplace(chain.LedgerLocked(), chain, height, block_time);
    // The coinbases go first in the block; what they credit is there for the rest.
    for (const core::Transaction& tx : leading) (void)trial->Admit(tx);
  }
  core::TxPool& pool = chain.Pool();
  std::vector<core::Transaction> removed;
  for (const core::Transaction& tx : pending) {
    Verdict v = admission.Examine(tx);
    if (v == Verdict::kAccept) {
      util::Result<> taken = util::Ok();
      {
        util::ReaderLock l(&chain.mu());
        taken = trial->Admit(tx);
      }
      if (taken.ok()) {
        admission.Apply(tx);
        out.accepted.push_back(tx);
        continue;
      }
      // The chain would refuse the whole block with it, now and on every retry.
      logging::Warn(log.category, log.component, "TX %s aus Pool entfernt: %v", Cut(tx.hash, 16),
                    taken.error());
      v = Verdict::kRemove;
    }
    if (v == Verdict::kRemove) removed.push_back(tx);
  }
  if (!removed.empty()) pool.RemoveTransactions(removed);
  out.removed = removed.size();
  return out;
}

}  // namespace zovuduv::node
