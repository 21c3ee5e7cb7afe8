// Block rules of the kinds that move coins or concern validators.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "core/attestation/attestation.h"
#include "core/bond/bond.h"
#include "core/ledger/ledger_state.h"
#include "core/ledger/tx_validation_pass.h"
#include "core/peer_registry/peer_registry.h"
#include "core/transaction/transaction.h"
#include "core/validator_state/validator_pause.h"
#include "util/console.h"

namespace zovuduv::core::tx_validation {
namespace {

// Judges the transactions of a block that move coins or concern validators, one function per kind,
// reached through the table that ValueRules() hands out. Each rule gets the shared Pass and one
// transaction, and either refuses it with a reason or returns Ok. Debits, credits, running sums
// and released bonds are kept on the Pass, while ledger and chain are only read here. A rule
// therefore sees what earlier transactions of the block did to the balances, so one Pass has to
// serve a whole block in block order. Ok does not mean that coins moved: several rules accept a
// transaction its sender cannot pay for, print a warning and leave the balances alone.
constexpr uint64_t kAliveMinBalanceZivi = 1'000'000'000;    // 10 ZIDE
constexpr uint64_t kPromoteMinBalanceZivi = 1'000'000'000;  // 10 ZIDE
constexpr int64_t kEmergencyStuckSeconds = 150;
constexpr uint64_t kEquivocationMinFeeZivi = 100'000;  // 0.001 ZIDE
constexpr uint64_t kEquivocationMaxAgeBlocks = 2880;
constexpr uint64_t kEquivocationCooldownBlocks = 2000;

// Adds the amount to the running coinbase sum of the block before crediting the recipient, so a
// sum that fails ends the rule with no credit made. No sender is debited, because these coins are
// new.
util::Result<> Coinbase(Pass& p, const Transaction& tx) {
  ZV_ASSIGN_OR_RETURN(p.coinbase_sum, p.Sum(tx, p.coinbase_sum, tx.amount));
  return p.Credit(tx, tx.to, tx.amount);
}

// Moves the amount to the recipient and takes amount plus fee from the sender; the fee is credited
// to nobody here. A repeated transaction is refused, but a sender without cover is not.
util::Result<> Transfer(Pass& p, const Transaction& tx) {
  if (p.Processed(tx)) return p.Refuse("TX %s bereits verarbeitet (Double-Spend)", Short(tx.hash));
  // Goes through Sum rather than a plain +, since an amount near 2^64 plus a fee could wrap to a
  // tiny need that any balance would cover.
  ZV_ASSIGN_OR_RETURN(const uint64_t need, p.Sum(tx, tx.amount, tx.fee));
  const uint64_t have = p.balances.Get(tx.from);
  // With a balance of 100, an amount of 95 and a fee of 10, the need is 105: the transaction stays
  // in the block, but neither side's balance changes.
  if (have < need) {
    // Tolerated, but without effect: crediting the recipient would create the coins the
    // sender does not have.
    util::ConsolePrintf(
        "[Blockchain] WARN Block #%d: TX %s von %s: ungenuegend Guthaben (hat %d, braucht %d — "
        "State-Divergenz toleriert)\n",
        p.block.index, Short(tx.hash), Short(tx.from), have, need);
    return util::Ok();
  }
  p.balances.Debit(tx.from, need);
  return p.Credit(tx, tx.to, tx.amount);
}

util::Result<> Stake(Pass& p, const Transaction& tx) {
  // A stake debits its sender; repeating the signed transaction must not debit it again.
  if (p.Processed(tx)) return p.Refuse("Stake-TX %s bereits verarbeitet", Short(tx.hash));
  // Only the amount is compared and debited, and nobody is credited: the stake simply leaves the
  // sender's spendable trial balance. A shortfall warns and skips the debit.
  if (p.balances.Get(tx.from) < tx.amount) {
    util::ConsolePrintf(
        "[Blockchain] WARN Block #%d: Stake-TX %s von %s: ungenuegend Guthaben "
        "(State-Divergenz toleriert)\n",
        p.block.index, Short(tx.hash), Short(tx.from));
    return util::Ok();
  }
  p.balances.Debit(tx.from, tx.amount);
  return util::Ok();
}

// Locks the sender's coins in favour of the candidate in tx.to. Violations of the bond's own terms
// (minimum, self-bond, fee) refuse the block, whereas a sender who cannot pay is tolerated with a
// warning. The checks run first, so a malformed bond is refused even when its sender has no funds.
util::Result<> Bond(Pass& p, const Transaction& tx) {
  if (p.Processed(tx)) return p.Refuse("Bond-TX %s bereits verarbeitet", Short(tx.hash));
  if (tx.amount < kMinBondZivi) {
    return p.Refuse("Bond-TX %s: Betrag unter Minimum (%d < %d ZIVI)", Short(tx.hash), tx.amount,
                    kMinBondZivi);
  }
  if (tx.to == tx.from) return p.Refuse("Bond-TX %s: Selbst-Bond nicht erlaubt", Short(tx.hash));
  // Looks only at candidates that already have a bond; with no bond the own balance does not
  // matter, and the first bond passes without a warning.
  if (const uint64_t bonded = p.ledger.bond_mgr.GetBondedForBalance(tx.to); bonded > 0) {
    const uint64_t own = p.balances.Get(tx.to);
    // own + bonded >= minimum, written so that it cannot wrap.
    if (bonded >= kMinEffectiveBalanceZivi || own >= kMinEffectiveBalanceZivi - bonded) {
      // A warning only: the bond goes on to the fee and balance checks below and is debited like
      // any other. If the minimum were 100, 30 bonded and 70 own would reach it (70 >= 100 - 30)
      // and print this, while 69 own would not.
      util::ConsolePrintf(
          "[Blockchain] WARN Block #%d: Bond-TX %s: Kandidat %s hat bereits ausreichend "
          "EffectiveBalance (%d own + %d bonded >= %d min) — Duplikat-Bond\n",
          p.block.index, Short(tx.hash), Short(tx.to), own, bonded, kMinEffectiveBalanceZivi);
    }
  }
  // A fee of 0 passes; what is refused is a fee from 1 up to just below kBondFeeZivi.
  if (tx.fee > 0 && tx.fee < kBondFeeZivi) {
    return p.Refuse("Bond-TX %s: Fee zu niedrig (%d < %d ZIVI)", Short(tx.hash), tx.fee,
                    kBondFeeZivi);
  }
  ZV_ASSIGN_OR_RETURN(const uint64_t need, p.Sum(tx, tx.fee, tx.amount));
  const uint64_t have = p.balances.Get(tx.from);
  if (have < need) {
    util::ConsolePrintf(
        "[Blockchain] WARN Block #%d: Bond-TX %s von %s: ungenuegend Guthaben (hat %d, braucht "
        "%d — State-Divergenz toleriert)\n",
        p.block.index, Short(tx.hash), Short(tx.from), have, need);
    return util::Ok();
  }
  // The candidate gets no credit in the trial balance, so bonded coins cannot be spent by a later
  // transaction of the same block.
  p.balances.Debit(tx.from, need);
  return util::Ok();
}

// Lets the bonder dissolve a bond once the unbonding period is over. tx.data holds the hash of the
// bond transaction, which is the key for the lookup in the bond manager. No balance changes here;
// the outcome of the rule is the entry in released_bonds.
util::Result<> Unbond(Pass& p, const Transaction& tx) {
  if (p.Processed(tx)) return p.Refuse("Unbond-TX %s bereits verarbeitet", Short(tx.hash));
  if (tx.data.empty()) return p.Refuse("Unbond-TX %s: fehlende Bond-TX-Referenz", Short(tx.hash));
  const std::optional<BondRecord> bond = p.ledger.bond_mgr.FindBondByTxHash(tx.data);
  if (!bond || !bond->active) {
    return p.Refuse("Unbond-TX %s: Bond %s nicht gefunden oder inaktiv", Short(tx.hash),
                    Short(tx.data));
  }
  if (bond->bonder != tx.from) {
    return p.Refuse("Unbond-TX %s: nur Bonder darf aufloesen", Short(tx.hash));
  }
  // A start above the block (a state that ran ahead of the chain) counts as no time elapsed,
  // not as a wrapped-around eternity.
  const uint64_t elapsed =
      p.block.index >= bond->start_block ? p.block.index - bond->start_block : 0;
  // For a bond that starts at block 100, the first block that may dissolve it is 100 +
  // kUnbondingPeriodBlocks; one block earlier is refused.
  if (elapsed < kUnbondingPeriodBlocks) {
    return p.Refuse("Unbond-TX %s: Unbonding-Periode nicht abgelaufen (%d/%d Bloecke)",
                    Short(tx.hash), elapsed, kUnbondingPeriodBlocks);
  }
  // An AutoUnbond for the same bond later in this block finds this entry and returns without
  // crediting the bonder.
  p.released_bonds.insert(tx.data);
  return util::Ok();
}

// Returns a bond to its bonder at the candidate's request. Unlike Unbond it demands no elapsed
// period, it checks the sender against the candidate instead of the bonder, and it credits the
// bonder's trial balance at once, so later transactions of the block can spend the coins.
util::Result<> AutoUnbond(Pass& p, const Transaction& tx) {
  if (p.Processed(tx)) return p.Refuse("AutoUnbond-TX %s bereits verarbeitet", Short(tx.hash));
  if (tx.data.empty()) {
    return p.Refuse("AutoUnbond-TX %s: fehlende Bond-TX-Referenz", Short(tx.hash));
  }
  // Has to come before the lookup: the rules do not change the bond manager, so a bond released
  // earlier in this block still reads as active there, and a second AutoUnbond would credit its
  // amount again.
  if (p.released_bonds.contains(tx.data)) return util::Ok();
  const std::optional<BondRecord> bond = p.ledger.bond_mgr.FindBondByTxHash(tx.data);
  if (!bond || !bond->active) {
    return p.Refuse("AutoUnbond-TX %s: Bond %s nicht gefunden oder inaktiv", Short(tx.hash),
                    Short(tx.data));
  }
  if (bond->candidate != tx.from) {
    return p.Refuse("AutoUnbond-TX %s: nur Candidate darf Auto-Unbond ausloesen", Short(tx.hash));
  }
  // A shortfall refuses the block here instead of being tolerated, so the debit below is known to
  // be covered.
  if (tx.fee > 0 && p.balances.Get(tx.from) < tx.fee) {
    return p.Refuse("AutoUnbond-TX %s: Candidate hat nicht genug Balance fuer Fee", Short(tx.hash));
  }
  p.balances.Debit(tx.from, tx.fee);
  ZV_RETURN_IF_ERROR(p.Credit(tx, bond->bonder, bond->amount));
  p.released_bonds.insert(tx.data);
  return util::Ok();
}

// Pays out of the reward pool. A payout is a system transaction without sender or fee, so it is
// recognised by its fixed marker and an empty from, and there is no sender to debit.
util::Result<> BodrrPayout(Pass& p, const Transaction& tx) {
  if (tx.data != kBodrrPayoutMarker) {
    return p.Refuse("BODRR-TX %s: ungueltiger Marker (erwartet %q)", Short(tx.hash),
                    kBodrrPayoutMarker);
  }
  if (tx.fee != 0) return p.Refuse("BODRR-TX %s: Fee muss 0 sein", Short(tx.hash));
  if (!tx.from.empty())
    return p.Refuse("BODRR-TX %s: From muss leer sein (System-TX)", Short(tx.hash));
  if (tx.amount == 0) return p.Refuse("BODRR-TX %s: Amount muss > 0 sein", Short(tx.hash));
  ZV_ASSIGN_OR_RETURN(p.payout_sum, p.Sum(tx, p.payout_sum, tx.amount));
  // Payouts only hand out what the pool holds; the block's own share joins the pool after
  // its transactions.
  if (p.payout_sum > p.ledger.bodrr_pool_zivi) {
    return p.Refuse("BODRR-Summe %d ZIVI ueberschreitet Pool %d ZIVI", p.payout_sum,
                    p.ledger.bodrr_pool_zivi);
  }
  return p.Credit(tx, tx.to, tx.amount);
}

util::Result<> PeerRegister(Pass& p, const Transaction& tx) {
  if (p.Processed(tx)) return p.Refuse("PeerRegister-TX %s bereits verarbeitet", Short(tx.hash));
  util::Result<PeerRegisterData> data = ParsePeerRegisterData(tx.data);
  if (!data.ok()) return p.Refuse("PeerRegister-TX %s: %w", Short(tx.hash), data.error());
  // Only the register action costs the amount. Any other action the parser accepts passes without
  // touching a balance.
  if (data->action != kPeerRegisterActionRegister) return util::Ok();
  if (p.balances.Get(tx.from) < tx.amount) {
    util::ConsolePrintf(
        "[Blockchain] WARN Block #%d: PeerRegister-TX %s von %s: ungenuegend Guthaben "
        "(State-Divergenz toleriert)\n",
        p.block.index, Short(tx.hash), Short(tx.from));
    return util::Ok();
  }
  p.balances.Debit(tx.from, tx.amount);
  return util::Ok();
}

util::Result<> PeerCheck(Pass& p, const Transaction& tx) {
  if (p.Processed(tx)) return p.Refuse("PeerCheck-TX %s bereits verarbeitet", Short(tx.hash));
  // The payload is parsed just to prove that it is well formed; its content is not used further,
  // and the rule changes nothing on the Pass.
  if (util::Result<PeerCheckData> data = ParsePeerCheckData(tx.data); !data.ok()) {
    return p.Refuse("PeerCheck-TX %s: %w", Short(tx.hash), data.error());
  }
  if (tx.amount != 0 || tx.fee != 0) {
    return p.Refuse("PeerCheck-TX %s: Amount und Fee muessen 0 sein", Short(tx.hash));
  }
  return util::Ok();
}

util::Result<> ValidatorAlive(Pass& p, const Transaction& tx) {
  // A repeated liveness record is accepted silently, where most other rules refuse a repeat. It
  // carries no coins, so there is no debit that could happen twice.
  if (p.Processed(tx)) return util::Ok();
  util::Result<ValidatorAliveData> data = ParseValidatorAliveData(tx.data);
  if (!data.ok()) return p.Refuse("ValidatorAlive-TX %s: %w", Short(tx.hash), data.error());
  if (tx.amount != 0 || tx.fee != 0) {
    return p.Refuse("ValidatorAlive-TX %s: Amount und Fee muessen 0 sein", Short(tx.hash));
  }
  // A liveness record under another validator's name would speak for that validator.
  const std::string owner = ResolveMinerAddressForNodeName(p.ledger, p.chain, data->node_name);
  // An empty owner means the name could not be resolved to a wallet, and such a record passes, so
  // a new node can announce itself. ValidatorPause refuses the same case.
  if (!owner.empty() && owner != tx.from) {
    return p.Refuse("ValidatorAlive-TX %s: From muss Wallet des Validators %s sein", Short(tx.hash),
                    data->node_name);
  }
  // One of the three is enough: a bond, a balance of at least 10 ZIDE or a registration. A sender
  // with none of them only causes the warning; the record is still accepted.
  if (p.ledger.bond_mgr.GetBondedForBalance(tx.from) == 0 &&
      p.balances.Get(tx.from) < kAliveMinBalanceZivi &&
      !p.ledger.peer_registry.IsRegistered(tx.from)) {
    util::ConsolePrintf(
        "[Blockchain] WARN Block #%d: ValidatorAlive-TX %s von %s ohne Bond/Balance/Registry "
        "(State-Divergenz toleriert)\n",
        p.block.index, Short(tx.hash), Short(tx.from));
  }
  return util::Ok();
}

// Stricter than ValidatorAlive: a repeat is refused, and the node name must resolve to a wallet
// that is also the sender. A validator can thus be paused only by its own wallet.
util::Result<> ValidatorPause(Pass& p, const Transaction& tx) {
  if (p.Processed(tx)) return p.Refuse("ValidatorPause-TX %s bereits verarbeitet", Short(tx.hash));
  if (tx.amount != 0 || tx.fee != 0) {
    return p.Refuse("ValidatorPause-TX %s: Amount und Fee muessen 0 sein", Short(tx.hash));
  }
  util::Result<ValidatorPauseData> data = ParseValidatorPauseData(tx.data);
  if (!data.ok()) return p.Refuse("ValidatorPause-TX %s: %w", Short(tx.hash), data.error());
  const std::string owner = ResolveMinerAddressForNodeName(p.ledger, p.chain, data->node_name);
  if (owner.empty()) {
    return p.Refuse("ValidatorPause-TX %s: unbekannter node_name %q (kein Miner/Registry/Alive)",
                    Short(tx.hash), data->node_name);
  }
  if (owner != tx.from) {
    return p.Refuse("ValidatorPause-TX %s: From muss Wallet des Validators %s sein", Short(tx.hash),
                    data->node_name);
  }
  return util::Ok();
}

// Whether `address` has taken part as a validator: it mined a block, holds an active
// registry entry or sent a liveness record.
bool IsKnownValidator(const Pass& p, std::string_view address) {
  if (p.ledger.peer_registry.IsRegistered(address)) return true;
  if (p.ledger.validator_alive_blocks.contains(address)) return true;
  // Reached only when both direct lookups miss. The heights are keyed by miner name, so each name
  // is turned back into its address for the comparison.
  for (const auto& [name, heights] : p.chain.MinerHeights()) {
    if (p.chain.MinerAddress(name) == address) return true;
  }
  return false;
}

// The last block of the in-memory window, if any.
std::optional<int64_t> WindowTipTimestamp(const ChainView& chain) {
  std::optional<int64_t> ts;
  // Each visited block overwrites the value, so the last one visited remains; this relies on the
  // window being walked from oldest to newest. An empty window leaves the result unset.
  chain.ForEachWindowBlock([&](const Block& b) { ts = b.timestamp; });
  return ts;
}

// Shared rule of both emergency kinds. The label only fills the refusal texts, while promote picks
// the parser and adds the balance check on the target. No balance is changed.
util::Result<> Emergency(Pass& p, const Transaction& tx, std::string_view label, bool promote) {
  if (p.Processed(tx)) return p.Refuse("%s-TX %s bereits verarbeitet", label, Short(tx.hash));
  if (tx.amount != 0 || tx.fee != 0) {
    return p.Refuse("%s-TX %s: Amount und Fee muessen 0 sein", label, Short(tx.hash));
  }
  util::Result<EmergencyPayload> data =
      promote ? ParseEmergencyPromoteData(tx.data) : ParseEmergencyUnbanData(tx.data);
  if (!data.ok()) return p.Refuse("%s-TX %s: %w", label, Short(tx.hash), data.error());
  if (data->target_name.empty() || data->target_address.empty()) {
    return p.Refuse("%s-TX %s: target_name/target_address fehlt", label, Short(tx.hash));
  }
  // Unbans and promotions change the validator set; a fresh wallet may not order them.
  if (!IsKnownValidator(p, tx.from)) {
    return p.Refuse("%s-TX %s: Absender ist kein Validator", label, Short(tx.hash));
  }
  // With an empty window there is no tip to measure against, and the check for a stuck chain is
  // skipped.
  if (const std::optional<int64_t> tip = WindowTipTimestamp(p.chain)) {
    // Unix seconds of both blocks: the difference of two int64 times may not fit, so it is
    // clamped; it is only compared with and printed next to 150 s.
    int64_t gap = 0;
    // The builtin returns true when the exact difference does not fit, leaving a wrapped value in
    // gap. The comparison of the two times then decides which end of the range replaces it.
    if (__builtin_sub_overflow(p.block.timestamp, *tip, &gap)) {
      gap = p.block.timestamp > *tip ? INT64_MAX : INT64_MIN;
    }
    // With a tip at 1000, a block stamped 1149 has a gap of 149 and is refused, and 1150 is the
    // first accepted. A block stamped before its tip gives a negative gap and is refused too.
    if (gap < kEmergencyStuckSeconds) {
      return p.Refuse("%s-TX %s: Chain nicht stuck genug (%ds < %ds)", label, Short(tx.hash), gap,
                      kEmergencyStuckSeconds);
    }
  }
  if (promote) {
    // Read from the trial balances, so coins the target gained or spent earlier in this block
    // count.
    const uint64_t balance = p.balances.Get(data->target_address);
    if (balance < kPromoteMinBalanceZivi) {
      return p.Refuse("%s-TX %s: Target %s Balance %d < %d", label, Short(tx.hash),
                      data->target_name, balance, kPromoteMinBalanceZivi);
    }
  }
  return util::Ok();
}

util::Result<> EmergencyUnban(Pass& p, const Transaction& tx) {
  return Emergency(p, tx, "EmergencyUnban", /*promote=*/false);
}
util::Result<> EmergencyPromote(Pass& p, const Transaction& tx) {
  return Emergency(p, tx, "EmergencyPromote", /*promote=*/true);
}

// Checks a report that a validator signed two blocks for one slot, and charges the reporter's fee.
// Bad fees, payloads, proofs and slots that are too old refuse the block; a report that is merely
// redundant is accepted free of charge. The offender's bonds are not touched here.
util::Result<> EquivocationProof(Pass& p, const Transaction& tx) {
  if (p.Processed(tx)) {
    return p.Refuse("EquivocationProof-TX %s bereits verarbeitet", Short(tx.hash));
  }
  if (tx.amount != 0)
    return p.Refuse("EquivocationProof-TX %s: Amount muss 0 sein", Short(tx.hash));
  if (tx.fee < kEquivocationMinFeeZivi) {
    return p.Refuse("EquivocationProof-TX %s: Fee zu niedrig (min %d ZIVI)", Short(tx.hash),
                    kEquivocationMinFeeZivi);
  }
  if (p.balances.Get(tx.from) < tx.fee) {
    return p.Refuse("EquivocationProof-TX %s: ungenuegend Guthaben fuer Fee", Short(tx.hash));
  }
  util::Result<EquivocationProofData> proof = ParseEquivocationProofData(tx.data);
  if (!proof.ok()) return p.Refuse("EquivocationProof-TX %s: %w", Short(tx.hash), proof.error());
  if (util::Result<> valid = VerifyEquivocationProof(*proof); !valid.ok()) {
    return p.Refuse("EquivocationProof-TX %s: Proof ungueltig — %w", Short(tx.hash), valid.error());
  }
  // The recipient field carries no coins, but it must name the same offender as the proof, so the
  // two cannot contradict each other.
  if (tx.to != proof->offender_address) {
    return p.Refuse("EquivocationProof-TX %s: To muss OffenderAddress sein", Short(tx.hash));
  }
  // Older than the window: block index above proof index + 2880, without the sum wrapping
  // for a proof index near 2^64.
  if (p.block.index > proof->block_index &&
      p.block.index - proof->block_index > kEquivocationMaxAgeBlocks) {
    return p.Refuse("EquivocationProof-TX %s: Slot #%d zu alt (max Alter %d Bloecke)",
                    Short(tx.hash), proof->block_index, kEquivocationMaxAgeBlocks);
  }
  // The key is built from offender, block index, previous hash and attempt, not from the
  // transaction hash. A second report of the same slot has a hash of its own, so Processed would
  // not catch it, but it yields the same key, which is looked up in the set of processed hashes.
  const std::string key = EquivocationDeduplicationKey(proof->offender_address, proof->block_index,
                                                       proof->prev_hash, proof->attempt);
  if (p.ledger.processed_tx_hashes.contains(key)) return util::Ok();
  const auto last = p.ledger.equivocation_last_slash_block.find(proof->offender_address);
  // index < last + 2000, without the sum wrapping.
  if (last != p.ledger.equivocation_last_slash_block.end() &&
      (p.block.index < last->second ||
       p.block.index - last->second < kEquivocationCooldownBlocks)) {
    return util::Ok();
  }
  // Reached only by a report that is neither a known slot nor within the cooldown, so a redundant
  // reporter keeps the fee.
  p.balances.Debit(tx.from, tx.fee);
  return util::Ok();
}

util::Result<> Slash(Pass& p, const Transaction& tx) {
  // Slash records come only from the chain's own report aggregation; a block may not carry
  // one, or its producer could burn anybody's bonds.
  return p.Refuse("Slash-TX %s: nicht erlaubt", Short(tx.hash));
}

// The functions above have internal linkage, so this table is their only way out: a new rule takes
// effect only once it is paired with its kind here.
constexpr KindRule kValueRules[] = {
    {kTxCoinbase, Coinbase},
    {kTxTransfer, Transfer},
    {kTxStake, Stake},
    {kTxBond, Bond},
    {kTxUnbond, Unbond},
    {kTxAutoUnbond, AutoUnbond},
    {kTxBodrrPayout, BodrrPayout},
    {kTxPeerRegister, PeerRegister},
    {kTxPeerCheck, PeerCheck},
    {kTxValidatorAlive, ValidatorAlive},
    {kTxValidatorPause, ValidatorPause},
    {kTxEmergencyUnban, EmergencyUnban},
    {kTxEmergencyPromote, EmergencyPromote},
    {kTxEquivocationProof, EquivocationProof},
    {kTxSlash, Slash},
};

}  // namespace

// The span refers to a constant array with static storage duration, so callers may keep it for the
// life of the program.
std::span<const KindRule> ValueRules() { return kValueRules; }

}  // namespace zovuduv::core::tx_validation
