// Applying one transaction of an accepted block: the effect of its kind, then the processed set
// and the sender's nonce. Every node replays the same blocks through this, so each effect below
// is exact; none of them fails, and a guard that does not hold makes the effect smaller or
// empty.
//
// Two rules hold for every kind. No coins come from nothing: a sender that cannot cover the
// amount it moves, stakes, bonds or pays for a registration gets no effect at all (the
// shortfall is reported as a tolerated divergence where the kind names one), so a block can
// never credit, bond or register what nobody paid. And no sum wraps: amount plus fee, every
// credit and the nonce are checked as unsigned 64-bit values; a credit that would pass 2^64 - 1
// does not happen.
#include <algorithm>
#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <string_view>

#include "core/attestation/attestation.h"
#include "core/bond/bond.h"
#include "core/did/did.h"
#include "core/ledger/ledger_journal.h"
#include "core/ledger/ledger_state.h"
#include "core/ledger/tx_rules.h"
#include "core/name_service/name_service.h"
#include "core/peer_registry/peer_registry.h"
#include "core/token/token.h"
#include "core/totmann/totmann.h"
#include "core/validator_state/validator_pause.h"
#include "util/console.h"
#include "util/strings.h"

namespace zovuduv::core {
namespace {

constexpr uint64_t kMaxU64 = std::numeric_limits<uint64_t>::max();
// An offender slashed for equivocation cannot be slashed again for this many blocks.
constexpr uint64_t kEquivocationCooldownBlocks = 2000;

std::string_view Short16(std::string_view s) { return s.substr(0, 16); }

// What every equivocation key in the processed set starts with.
const std::string& EquivocationKeyPrefix() {
  static const std::string* const prefix = [] {
    const std::string key = EquivocationDeduplicationKey("", 0, "", 0);
    return new std::string(key.substr(0, key.find(':') + 1));
  }();
  return *prefix;
}

uint64_t SaturatingAdd(uint64_t a, uint64_t b) {
  uint64_t sum = 0;
  return __builtin_add_overflow(a, b, &sum) ? kMaxU64 : sum;
}

// One transaction being applied, with the state it changes. Every write of a single entry
// records the entry's prior value in the block's journal first (when there is one); the
// containers written whole are saved by the journal before the transaction.
struct Apply {
  LedgerState& ledger;
  TokenManager& tokens;
  const Transaction& tx;
  const TxBlockContext& block;

  void Note(AddressAmounts LedgerState::*map, std::string_view key) {
    if (block.journal != nullptr) block.journal->NoteAmount(ledger, map, key);
  }
  void NoteBalance(std::string_view address) { Note(&LedgerState::balances, address); }
  void NoteTotmann(std::string_view owner) {
    if (block.journal != nullptr) block.journal->NoteTotmann(ledger, owner);
  }
  // Adds `key` to the processed set.
  void AddProcessed(std::string key) {
    const auto [it, added] = ledger.processed_tx_hashes.insert(std::move(key));
    if (added && block.journal != nullptr) block.journal->NoteProcessedAdded(*it);
  }

  uint64_t Balance(std::string_view address) const { return ledger.BalanceOf(address); }
  uint64_t SenderBalance() const { return Balance(tx.from); }

  // The caller made sure the balance covers `n`.
  void Debit(std::string_view address, uint64_t n) {
    if (n == 0) return;
    NoteBalance(address);
    ledger.balances.find(address)->second -= n;
  }
  bool CanCredit(std::string_view address, uint64_t n) const {
    uint64_t sum = 0;
    return !__builtin_add_overflow(Balance(address), n, &sum);
  }
  // Adds `n` unless the balance would pass 2^64 - 1; then nothing changes.
  bool Credit(std::string_view address, uint64_t n) {
    if (!CanCredit(address, n)) return false;
    NoteBalance(address);
    auto it = ledger.balances.find(address);
    if (it == ledger.balances.end()) it = ledger.balances.emplace(std::string(address), 0).first;
    it->second += n;
    return true;
  }
  // Burns only ever take coins that existed, so the total cannot really pass 2^64 - 1; it
  // stays there rather than wrap to a small number.
  void Burn(uint64_t n) { ledger.total_burned = SaturatingAdd(ledger.total_burned, n); }

  // The fee payment: taken from the sender and burned when the balance covers it.
  bool PayFee() {
    if (SenderBalance() < tx.fee) return false;
    Debit(tx.from, tx.fee);
    Burn(tx.fee);
    return true;
  }

  void LogStateDivergence(std::string_view label, uint64_t needed, uint64_t balance) {
    uint64_t count = 1;
    if (block.divergence_count != nullptr) count = ++*block.divergence_count;
    util::ConsolePrintf(
        "[Blockchain] WARN processTransaction %s-TX %s: %s hat %d ZIVI (benoetigt %d) — "
        "State-Divergenz toleriert, TX wird dennoch verarbeitet (Count: %d)\n",
        label, Short16(tx.hash), Short16(tx.from), balance, needed, count);
  }

  // Whether the sender covers `amount` + fee; reports the shortfall as a divergence of `label`
  // otherwise. A sum beyond 2^64 - 1 is covered by no balance (reported as 2^64 - 1).
  bool CoversAmountAndFee(std::string_view label) {
    uint64_t needed = 0;
    const bool overflow = __builtin_add_overflow(tx.amount, tx.fee, &needed);
    const uint64_t balance = SenderBalance();
    if (!overflow && balance >= needed) return true;
    LogStateDivergence(label, overflow ? kMaxU64 : needed, balance);
    return false;
  }

  // The fee of the identity kinds: taken when the balance allows, else only reported.
  void PayIdentityFee(std::string_view label) {
    if (tx.fee == 0) return;
    if (!PayFee()) LogStateDivergence(label, tx.fee, SenderBalance());
  }

  // ---- value kinds ----

  void CreditRecipient() { Credit(tx.to, tx.amount); }

  void Transfer() {
    if (!CoversAmountAndFee("Transfer")) return;
    // Checked before anything moves, so a transfer whose credit cannot happen takes nothing
    // (to oneself the credit only gives back part of the debit).
    if (tx.to != tx.from && !CanCredit(tx.to, tx.amount)) return;
    Debit(tx.from, tx.amount + tx.fee);
    Burn(tx.fee);
    Credit(tx.to, tx.amount);
  }

  void Stake() {
    const uint64_t balance = SenderBalance();
    if (balance < tx.amount) {
      LogStateDivergence("Stake", tx.amount, balance);
      return;
    }
    // The staked amount leaves the balance; the fee is not taken.
    Debit(tx.from, tx.amount);
  }

  void Bond() {
    if (!CoversAmountAndFee("Bond")) return;
    // The bonded amount is held in the record until the bond ends.
    Debit(tx.from, tx.amount + tx.fee);
    Burn(tx.fee);
    ledger.bond_mgr.AddBond(BondRecord{.bonder = tx.from,
                                       .candidate = tx.to,
                                       .amount = tx.amount,
                                       .start_block = block.index,
                                       .tx_hash = tx.hash,
                                       .active = true});
    ledger.bond_mgr.RemoveRequest(tx.to);
  }

  void Unbond(bool automatic) {
    const std::optional<BondRecord> bond = ledger.bond_mgr.FindBondByTxHash(tx.data);
    if (!bond || !bond->active) return;
    if (!Credit(bond->bonder, bond->amount)) return;
    std::string_view resolution = kResolvedByUnbond;
    if (automatic) {
      if (tx.fee > 0) PayFee();
      resolution = tx.fee > 0 ? kResolvedByAutoUnbond : kResolvedByDemotion;
    }
    ledger.bond_mgr.RemoveBond(tx.data, block.index, resolution);
  }

  // ---- validator kinds ----

  void PeerRegister() {
    const util::Result<PeerRegisterData> p = ParsePeerRegisterData(tx.data);
    if (!p.ok()) return;
    if (p->action == kPeerRegisterActionDeregister) {
      ledger.peer_registry.Deregister(tx.from, block.index);
      return;
    }
    // The registration price is the amount, burned whole; unpaid, nothing is registered.
    if (SenderBalance() < tx.amount) return;
    Debit(tx.from, tx.amount);
    Burn(tx.amount);
    // A full registry refuses a new entry; the price stays burned.
    (void)ledger.peer_registry.Register(PeerRegistryEntry{.validator_address = tx.from,
                                                          .peer_id = p->peer_id,
                                                          .multiaddr = p->multiaddr,
                                                          .node_name = p->node_name,
                                                          .register_block = block.index,
                                                          .active = true,
                                                          .tx_hash = tx.hash});
  }

  void PeerCheck() {
    const util::Result<PeerCheckData> p = ParsePeerCheckData(tx.data);
    if (!p.ok()) return;
    ledger.peer_registry.RecordCheckResult(p->target_address, tx.from, p->reachable(), block.index);
  }

  void ValidatorAlive() {
    const util::Result<ValidatorAliveData> p = ParseValidatorAliveData(tx.data);
    if (!p.ok()) return;
    if (block.journal != nullptr) block.journal->NoteAlive(ledger, tx.from);
    ledger.validator_alive_blocks[tx.from] = ValidatorAliveRecord{
        .block = block.index, .node_name = p->node_name, .version = p->version};
    if (ledger.peer_registry.Reactivate(tx.from)) {
      util::ConsolePrintf("[PeerRegistry] %s reaktiviert via ValidatorAlive (Block #%d)\n",
                          p->node_name, block.index);
    }
  }

  void ValidatorPause() {
    (void)ApplyValidatorPauseFromTx(ledger, tx, block.index);
    const util::Result<ValidatorPauseData> p = ParseValidatorPauseData(tx.data);
    if (!p.ok() || p->action != kPauseActionStart) return;
    ledger.peer_registry.Deregister(tx.from, block.index);
    util::ConsolePrintf("[PeerRegistry] %s deaktiviert via ValidatorPause (Block #%d, Grund: %s)\n",
                        p->node_name, block.index, p->reason);
  }

  void Emergency(util::Result<EmergencyPayload> (*parse)(std::string_view),
                 AddressAmounts LedgerState::*records) {
    const util::Result<EmergencyPayload> p = parse(tx.data);
    if (!p.ok() || p->target_address.empty()) return;
    Note(records, p->target_address);
    (ledger.*records)[p->target_address] = block.index;
  }

  void EquivocationProof() {
    const util::Result<EquivocationProofData> p = ParseEquivocationProofData(tx.data);
    if (!p.ok()) return;
    // The fee is taken now and burned only when the proof slashes nothing: a proof that leads
    // to a slash costs its reporter nothing.
    bool fee_taken = false;
    if (!tx.from.empty() && tx.fee > 0 && SenderBalance() >= tx.fee) {
      Debit(tx.from, tx.fee);
      fee_taken = true;
    }
    const auto burn_fee = [&] {
      if (fee_taken) Burn(tx.fee);
    };
    std::string key =
        EquivocationDeduplicationKey(p->offender_address, p->block_index, p->prev_hash, p->attempt);
    if (ledger.processed_tx_hashes.contains(key)) {
      burn_fee();
      return;
    }
    const auto last = ledger.equivocation_last_slash_block.find(p->offender_address);
    if (last != ledger.equivocation_last_slash_block.end() &&
        block.index < SaturatingAdd(last->second, kEquivocationCooldownBlocks)) {
      AddProcessed(std::move(key));
      burn_fee();
      return;
    }
    NoteBalance(p->offender_address);  // the slash may take from it; bonds are saved whole
    const uint64_t slashed = ExecuteEquivocationSlash(ledger, p->offender_address, block.index);
    AddProcessed(std::move(key));
    Note(&LedgerState::equivocation_last_slash_block, p->offender_address);
    ledger.equivocation_last_slash_block[p->offender_address] = block.index;
    if (slashed > 0 && fee_taken) {
      Credit(tx.from, tx.fee);  // gives back what was just taken, so it always fits
    } else {
      burn_fee();
    }
  }

  // ---- names and identities ----

  void NameRegister() {
    const util::Result<NameRegisterData> p = ParseNameRegisterData(tx.data);
    if (!p.ok()) return;
    if (tx.fee > 0) PayFee();
    // A taken name or a sender that owns one already is refused; a fee taken stays burned.
    (void)ledger.name_reg.Register(p->name, tx.from, block.index, tx.hash);
  }

  void NameTransfer() {
    const util::Result<NameTransferData> p = ParseNameTransferData(tx.data);
    if (!p.ok()) return;
    if (tx.fee > 0) PayFee();
    if (!ledger.name_reg.Transfer(p->name, tx.from, p->to).ok()) return;
    ledger.did_reg.OnNameTransfer(p->name, p->to);
  }

  void DIDUpdate() {
    const util::Result<DIDUpdateData> p = ParseDIDUpdateData(tx.data);
    if (!p.ok()) return;
    PayIdentityFee("DIDUpdate");
    if (!ValidDilithiumMode3PublicKeyHex(tx.public_key)) return;
    const std::string name = ledger.name_reg.ReverseLookup(tx.from);
    if (name.empty()) return;
    ledger.did_reg.Upsert(name, tx.from, tx.public_key, *p, block.index, tx.hash);
  }

  void DIDRecovery() {
    const util::Result<DIDRecoveryData> p = ParseDIDRecoveryData(tx.data);
    if (!p.ok()) return;
    PayIdentityFee("DIDRecovery");
    const std::string name = NormalizeName(p->name);
    if (!ValidDilithiumMode3PublicKeyHex(p->new_pq_public_key)) return;
    const std::optional<DIDDocument> doc = ledger.did_reg.GetByName(name);
    if (!doc || !doc->active() || doc->owner.empty()) return;
    if (ledger.name_reg.Resolve(p->name) != doc->owner) return;
    // Only the key changes: the profile, the mark and the guardians stay as they are, and so
    // do the attestations, since the owner stays.
    const DIDUpdateData kept{.display_name = doc->display_name,
                             .bio = doc->bio,
                             .website = doc->website,
                             .avatar_url = doc->avatar_url,
                             .public_note = doc->public_note,
                             .node_operator = doc->node_operator,
                             .recovery_guardians = doc->recovery_guardians};
    ledger.did_reg.Upsert(name, doc->owner, p->new_pq_public_key, kept, block.index, tx.hash);
  }

  void DIDAttestation() {
    const util::Result<DIDAttestationData> p = ParseDIDAttestationData(tx.data);
    if (!p.ok()) return;
    PayIdentityFee("DIDAttestation");
    const std::optional<DIDDocument> attester = ledger.did_reg.GetByAddress(tx.from);
    if (!attester || !attester->active() || !attester->node_operator) return;
    ledger.did_reg.AddAttestation(p->target_name,
                                  DIDAttestationDoc{.attester_name = attester->name,
                                                    .attester_address = tx.from,
                                                    .attester_display_name = attester->display_name,
                                                    .statement = p->statement,
                                                    .block = block.index,
                                                    .tx_hash = tx.hash});
  }

  // ---- tokens ----

  // The token manager's own refusals change nothing further; the fee stays burned.
  void Token() {
    if (!PayFee()) return;  // an unpaid token transaction has no effect at all
    const std::string& from = tx.from;
    if (tx.type == kTxTokenCreate) {
      if (const auto d = ParseTokenCreateData(tx.data); d.ok()) {
        (void)tokens.CreateToken(*d, from, block.index, block.timestamp, tx.hash);
      }
    } else if (tx.type == kTxTokenTransfer) {
      if (const auto d = ParseTokenTransferData(tx.data); d.ok()) {
        (void)tokens.Transfer(d->token_id, from, d->to, d->amount);
      }
    } else if (tx.type == kTxTokenMint) {
      if (const auto d = ParseTokenMintData(tx.data); d.ok()) {
        (void)tokens.Mint(d->token_id, from, d->to, d->amount);
      }
    } else if (tx.type == kTxTokenBurn) {
      if (const auto d = ParseTokenBurnData(tx.data); d.ok()) {
        (void)tokens.Burn(d->token_id, from, d->amount);
      }
    } else if (tx.type == kTxTokenApprove) {
      if (const auto d = ParseTokenApproveData(tx.data); d.ok()) {
        (void)tokens.Approve(d->token_id, from, d->spender, d->amount);
      }
    } else if (tx.type == kTxTokenTransferFrom) {
      if (const auto d = ParseTokenTransferFromData(tx.data); d.ok()) {
        (void)tokens.TransferFrom(d->token_id, from, d->from, d->to, d->amount);
      }
    }
  }

  // ---- dead-man switch ----

  void TotmannConfigure() {
    const util::Result<TotmannConfigurePayload> p = ParseTotmannConfigurePayload(tx.data);
    if (!p.ok() || tx.amount != 0 || tx.fee < kTotmannMinFeeZivi) return;
    if (!PayFee()) return;
    // Stored trimmed: the claim and the payout credit this text as an address, and a blank
    // around it would send the coins to an address nobody holds.
    const std::string_view beneficiary = util::TrimAscii(p->beneficiary);
    NoteTotmann(tx.from);
    if (p->enabled && ValidTotmannBeneficiary(beneficiary) && beneficiary != tx.from) {
      ledger.totmann_by_owner[tx.from] = TotmannState{.beneficiary = std::string(beneficiary),
                                                      .armed_block = block.index,
                                                      .last_ping_block = block.index};
    } else {
      ledger.totmann_by_owner.erase(tx.from);
    }
  }

  void TotmannHeartbeat() {
    if (tx.amount != 0 || tx.fee != 0) return;
    const auto it = ledger.totmann_by_owner.find(tx.from);
    if (it == ledger.totmann_by_owner.end() || !it->second.active()) return;
    NoteTotmann(tx.from);
    it->second.last_ping_block = block.index;
  }

  // Moves all of `owner`'s balance to `to`; false (nothing moved) when the credit cannot fit.
  bool MoveWholeBalance(const std::string& owner, std::string_view to) {
    const uint64_t b = Balance(owner);
    if (b == 0) return true;
    if (!CanCredit(to, b)) return false;
    NoteBalance(owner);
    ledger.balances[owner] = 0;
    Credit(to, b);
    return true;
  }

  void TotmannClaim() {
    const std::string owner(util::TrimAscii(tx.to));
    if (owner.empty() || tx.amount != 0 || tx.fee < kTotmannMinFeeZivi ||
        SenderBalance() < tx.fee) {
      return;
    }
    const auto it = ledger.totmann_by_owner.find(owner);
    if (it == ledger.totmann_by_owner.end() || !TotmannCanFire(it->second, block.index)) return;
    PayFee();
    if (!MoveWholeBalance(owner, it->second.beneficiary)) return;
    NoteTotmann(owner);
    ledger.totmann_by_owner.erase(it);
  }

  void TotmannAutoPayout() {
    const util::Result<std::string> owner = ParseTotmannAutoPayoutPayload(tx.data);
    if (!owner.ok()) return;
    const auto it = ledger.totmann_by_owner.find(*owner);
    if (it == ledger.totmann_by_owner.end() || !TotmannCanFire(it->second, block.index)) return;
    const std::string beneficiary = it->second.beneficiary;
    if (util::TrimAscii(tx.to) != beneficiary) return;
    const uint64_t b = Balance(*owner);
    const uint64_t payout = TotmannAutoPayoutAmount(b);
    if (tx.amount != payout || !CanCredit(beneficiary, payout)) return;
    if (b > 0) {
      NoteBalance(*owner);
      ledger.balances[*owner] = 0;
    }
    if (payout > 0) Credit(beneficiary, payout);
    Burn(std::min(b, kTotmannAutoKeepZivi));
    NoteTotmann(*owner);
    ledger.totmann_by_owner.erase(it);
  }

  void Effect() {
    const std::string_view kind = tx.type;
    if (kind == kTxCoinbase || kind == kTxBodrrPayout) {
      // The reward pool itself is emptied once the whole block is applied.
      CreditRecipient();
    } else if (kind == kTxTransfer) {
      Transfer();
    } else if (kind == kTxStake) {
      Stake();
    } else if (kind == kTxBond) {
      Bond();
    } else if (kind == kTxUnbond) {
      Unbond(/*automatic=*/false);
    } else if (kind == kTxAutoUnbond) {
      Unbond(/*automatic=*/true);
    } else if (kind == kTxSlash) {
      ProcessSlash(ledger, tx);
    } else if (kind == kTxPeerReport) {
      (void)ProcessPeerReport(ledger, tx, block.index);
    } else if (kind == kTxPeerRegister) {
      PeerRegister();
    } else if (kind == kTxPeerCheck) {
      PeerCheck();
    } else if (kind == kTxValidatorAlive) {
      ValidatorAlive();
    } else if (kind == kTxValidatorPause) {
      ValidatorPause();
    } else if (kind == kTxEmergencyUnban) {
      Emergency(ParseEmergencyUnbanData, &LedgerState::emergency_unbans);
    } else if (kind == kTxEmergencyPromote) {
      Emergency(ParseEmergencyPromoteData, &LedgerState::emergency_promotions);
    } else if (kind == kTxEquivocationProof) {
      EquivocationProof();
    } else if (kind == kTxNameRegister) {
      NameRegister();
    } else if (kind == kTxNameTransfer) {
      NameTransfer();
    } else if (kind == kTxDidUpdate) {
      DIDUpdate();
    } else if (kind == kTxDidRecovery) {
      DIDRecovery();
    } else if (kind == kTxDidAttestation) {
      DIDAttestation();
    } else if (kind == kTxTokenCreate || kind == kTxTokenTransfer || kind == kTxTokenMint ||
               kind == kTxTokenBurn || kind == kTxTokenApprove || kind == kTxTokenTransferFrom) {
      Token();
    } else if (kind == kTxTotmannConfigure) {
      TotmannConfigure();
    } else if (kind == kTxTotmannHeartbeat) {
      TotmannHeartbeat();
    } else if (kind == kTxTotmannClaim) {
      TotmannClaim();
    } else if (kind == kTxTotmannAutoPayout) {
      TotmannAutoPayout();
    }
    // Any other kind has no effect of its own.
  }

  // The nonce only ever rises: a lower one leaves the stored value, and the highest possible
  // nonce stays there rather than wrap to 0.
  void RecordNonce() {
    if (tx.from.empty()) return;
    auto it = ledger.nonces.find(tx.from);
    const uint64_t stored = it == ledger.nonces.end() ? 0 : it->second;
    if (tx.nonce < stored) return;
    const uint64_t next = SaturatingAdd(tx.nonce, 1);
    Note(&LedgerState::nonces, tx.from);
    if (it == ledger.nonces.end()) {
      ledger.nonces.emplace(tx.from, next);
    } else {
      it->second = next;
    }
  }
};

}  // namespace

void ProcessTransaction(LedgerState& ledger, TokenManager& tokens, const ChainView& /*chain*/,
                        const Transaction& tx, const TxBlockContext& block) {
  if (block.journal != nullptr) block.journal->BeforeTransaction(ledger, tokens, tx);
  Apply a{ledger, tokens, tx, block};
  a.Effect();
  if (block.record_tx_hash || tx.hash.starts_with(EquivocationKeyPrefix())) a.AddProcessed(tx.hash);
  a.RecordNonce();
}

}  // namespace zovuduv::core
