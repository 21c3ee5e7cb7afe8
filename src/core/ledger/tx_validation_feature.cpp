// Block rules of names, identities, tokens and the dead-man switch.

#include <cstdint>
#include <string>
#include <string_view>

#include "config/emission.h"
#include "core/did/did.h"
#include "core/ledger/tx_validation_pass.h"
#include "core/name_service/name_service.h"
#include "core/name_service/unicode_text.h"
#include "core/totmann/totmann.h"
#include "core/transaction/transaction.h"
#include "util/console.h"

namespace zovuduv::core::tx_validation {
namespace {

// The fee every rule here takes once its checks passed; the checks made sure it is covered.
util::Result<> TakeFee(Pass& p, const Transaction& tx) {
  // The debit lands on the pass's trial balances, so later transactions of the block see what is
  // left. With a balance of 10 and two name transfers of fee 6, the first leaves 4 and the second
  // is refused for lack of cover.
  p.balances.Debit(tx.from, tx.fee);
  return util::Ok();
}

// Judges form, fee and cover only. The registry is not asked whether the name is still free, so a
// taken name is no ground for refusal here.
util::Result<> NameRegister(Pass& p, const Transaction& tx) {
  if (p.Processed(tx)) return p.Refuse("NameRegister-TX %s bereits verarbeitet", Short(tx.hash));
  util::Result<NameRegisterData> data = ParseNameRegisterData(tx.data);
  if (!data.ok()) return p.Refuse("NameRegister-TX %s: %w", Short(tx.hash), data.error());
  if (tx.amount != 0) return p.Refuse("NameRegister-TX %s: Amount muss 0 sein", Short(tx.hash));
  // The minimum depends on the name, so parsing has to succeed first. It is only a floor: with a
  // minimum of 50 and a fee of 80, TakeFee debits the full 80.
  const uint64_t min_fee = config::NameRegisterFeeZivi(data->name);
  if (tx.fee < min_fee) {
    return p.Refuse("NameRegister-TX %s: Fee zu niedrig (min %d ZIVI fuer %d-Zeichen-Name)",
                    Short(tx.hash), min_fee, data->name.size());
  }
  // The amount is known to be 0 by now, so the fee is the whole cost; a balance exactly equal to
  // it passes.
  if (p.balances.Get(tx.from) < tx.fee) {
    return p.Refuse("NameRegister-TX %s: ungenuegend Guthaben fuer Fee", Short(tx.hash));
  }
  return TakeFee(p, tx);
}

util::Result<> NameTransfer(Pass& p, const Transaction& tx) {
  if (p.Processed(tx)) return p.Refuse("NameTransfer-TX %s bereits verarbeitet", Short(tx.hash));
  // Parsed only to refuse malformed data; the result is dropped, and nothing here compares the
  // sender with the name's holder.
  if (util::Result<NameTransferData> data = ParseNameTransferData(tx.data); !data.ok()) {
    return p.Refuse("NameTransfer-TX %s: %w", Short(tx.hash), data.error());
  }
  if (tx.amount != 0) return p.Refuse("NameTransfer-TX %s: Amount muss 0 sein", Short(tx.hash));
  if (tx.fee < kNameTransferFeeZivi) {
    return p.Refuse("NameTransfer-TX %s: Fee zu niedrig", Short(tx.hash));
  }
  if (p.balances.Get(tx.from) < tx.fee) {
    return p.Refuse("NameTransfer-TX %s: ungenuegend Guthaben fuer Fee", Short(tx.hash));
  }
  return TakeFee(p, tx);
}

// Amount 0, the identity fee, a covered fee: the checks the three identity kinds share.
util::Result<> IdentityFee(Pass& p, const Transaction& tx, std::string_view label) {
  // Checks without debiting, because the callers still have conditions to test afterwards. Each of
  // them ends in TakeFee once those hold.
  if (tx.amount != 0) return p.Refuse("%s-TX %s: Amount muss 0 sein", label, Short(tx.hash));
  if (tx.fee < kDIDFeeZivi) {
    return p.Refuse("%s-TX %s: Fee zu niedrig (min %d ZIVI)", label, Short(tx.hash), kDIDFeeZivi);
  }
  if (p.balances.Get(tx.from) < tx.fee) {
    return p.Refuse("%s-TX %s: ungenuegend Guthaben fuer Fee", label, Short(tx.hash));
  }
  return util::Ok();
}

// The checks run from the data alone to those that need the balance and the registry, and the
// first that fails decides the refusal text. The fee is debited last, so a refused update leaves
// the trial balances as they were.
util::Result<> DidUpdate(Pass& p, const Transaction& tx) {
  if (p.Processed(tx)) return p.Refuse("DIDUpdate-TX %s bereits verarbeitet", Short(tx.hash));
  // The size limit comes before parsing, so oversized data is refused without being parsed.
  if (tx.data.size() > kDIDUpdateMaxDataBytes) {
    return p.Refuse("DIDUpdate-TX %s: Data zu gross (max %d Bytes)", Short(tx.hash),
                    kDIDUpdateMaxDataBytes);
  }
  util::Result<DIDUpdateData> data = ParseDIDUpdateData(tx.data);
  if (!data.ok()) return p.Refuse("DIDUpdate-TX %s: %w", Short(tx.hash), data.error());
  if (util::Result<> g = ValidateDIDRecoveryGuardians(data->recovery_guardians, tx.from); !g.ok()) {
    return p.Refuse("DIDUpdate-TX %s: %w", Short(tx.hash), g.error());
  }
  ZV_RETURN_IF_ERROR(IdentityFee(p, tx, "DIDUpdate"));
  // The ledger always holds a name registry, so "Name Registry nicht verfuegbar" cannot
  // arise here.
  if (p.ledger.name_reg.ReverseLookup(tx.from).empty()) {
    return p.Refuse("DIDUpdate-TX %s: keine zide.name fuer Absender — zuerst Namen registrieren",
                    Short(tx.hash));
  }
  if (!ValidDilithiumMode3PublicKeyHex(tx.public_key)) {
    return p.Refuse("DIDUpdate-TX %s: ungueltiger PublicKey (Dilithium Mode3 erwartet)",
                    Short(tx.hash));
  }
  return TakeFee(p, tx);
}

util::Result<> DidAttestation(Pass& p, const Transaction& tx) {
  if (p.Processed(tx)) return p.Refuse("DIDAttestation-TX %s bereits verarbeitet", Short(tx.hash));
  if (tx.data.size() > kDIDAttestationMaxDataBytes) {
    return p.Refuse("DIDAttestation-TX %s: Data zu gross (max %d Bytes)", Short(tx.hash),
                    kDIDAttestationMaxDataBytes);
  }
  // The content is judged against the sender and the ledger's identity registry, ahead of the fee
  // checks, so a content error is the one reported when both are wrong.
  if (util::Result<> c = ValidateDIDAttestationContent(tx.data, tx.from, &p.ledger.did_reg);
      !c.ok()) {
    return p.Refuse("DIDAttestation-TX %s: %w", Short(tx.hash), c.error());
  }
  ZV_RETURN_IF_ERROR(IdentityFee(p, tx, "DIDAttestation"));
  if (!tx.to.empty()) return p.Refuse("DIDAttestation-TX %s: To muss leer sein", Short(tx.hash));
  return TakeFee(p, tx);
}

util::Result<> DidRecovery(Pass& p, const Transaction& tx) {
  if (p.Processed(tx)) return p.Refuse("DIDRecovery-TX %s bereits verarbeitet", Short(tx.hash));
  if (tx.data.size() > kDIDRecoveryMaxDataBytes) {
    return p.Refuse("DIDRecovery-TX %s: Data zu gross (max %d Bytes)", Short(tx.hash),
                    kDIDRecoveryMaxDataBytes);
  }
  // Unlike an attestation, a recovery is checked against the name registry as well as the identity
  // registry.
  if (util::Result<> c =
          ValidateDIDRecoveryContent(tx.data, tx.from, &p.ledger.name_reg, &p.ledger.did_reg);
      !c.ok()) {
    return p.Refuse("DIDRecovery-TX %s: %w", Short(tx.hash), c.error());
  }
  ZV_RETURN_IF_ERROR(IdentityFee(p, tx, "DIDRecovery"));
  if (!tx.to.empty()) return p.Refuse("DIDRecovery-TX %s: To muss leer sein", Short(tx.hash));
  return TakeFee(p, tx);
}

// One rule for the six token kinds: the token manager decides the rest when applying.
util::Result<> Token(Pass& p, const Transaction& tx) {
  if (p.Processed(tx)) return p.Refuse("Token-TX %s bereits verarbeitet", Short(tx.hash));
  // A shortfall does not refuse the block here. With a balance of 3 and a fee of 5, the warning is
  // printed, nothing is debited, and the transaction counts as accepted with the balance still at
  // 3.
  if (tx.fee > 0 && p.balances.Get(tx.from) < tx.fee) {
    util::ConsolePrintf(
        "[Blockchain] WARN Block #%d: Token-TX %s von %s: ungenuegend Guthaben fuer Fee "
        "(State-Divergenz toleriert)\n",
        p.block.index, Short(tx.hash), Short(tx.from));
    return util::Ok();
  }
  return TakeFee(p, tx);
}

util::Result<> TotmannConfigure(Pass& p, const Transaction& tx) {
  if (p.Processed(tx))
    return p.Refuse("TotmannConfigure-TX %s bereits verarbeitet", Short(tx.hash));
  util::Result<TotmannConfigurePayload> data = ParseTotmannConfigurePayload(tx.data);
  if (!data.ok()) return p.Refuse("TotmannConfigure-TX %s: %w", Short(tx.hash), data.error());
  if (tx.amount != 0) return p.Refuse("TotmannConfigure-TX %s: Amount muss 0 sein", Short(tx.hash));
  if (tx.fee < kTotmannMinFeeZivi) {
    return p.Refuse("TotmannConfigure-TX %s: Fee zu niedrig", Short(tx.hash));
  }
  if (p.balances.Get(tx.from) < tx.fee) {
    return p.Refuse("TotmannConfigure-TX %s: ungenuegend Guthaben fuer Fee", Short(tx.hash));
  }
  // The beneficiary matters only when switching on; a request to switch off passes whatever
  // address it carries.
  if (data->enabled) {
    if (!ValidTotmannBeneficiary(data->beneficiary)) {
      return p.Refuse("TotmannConfigure-TX %s: ungueltige Beguenstigten-Adresse", Short(tx.hash));
    }
    // Compared as the address check reads it, so padding cannot name the owner itself.
    if (TrimUnicodeSpace(data->beneficiary) == tx.from) {
      return p.Refuse("TotmannConfigure-TX %s: Beguenstigter darf nicht identisch mit Inhaber sein",
                      Short(tx.hash));
    }
  }
  ZV_RETURN_IF_ERROR(TakeFee(p, tx));
  if (data->enabled) {
    // Replaces any earlier entry as a whole, with both block numbers set to the current block, so
    // reconfiguring also restarts the clock.
    p.switches.Put(tx.from, {data->beneficiary, p.block.index, p.block.index});
  } else {
    // No check that a switch exists: switching off without one is accepted and still costs the
    // fee.
    p.switches.Remove(tx.from);
  }
  return util::Ok();
}

// Costs nothing and checks no balance, so an owner with no coins left can still report in.
util::Result<> TotmannHeartbeat(Pass& p, const Transaction& tx) {
  if (p.Processed(tx))
    return p.Refuse("TotmannHeartbeat-TX %s bereits verarbeitet", Short(tx.hash));
  if (tx.amount != 0 || tx.fee != 0) {
    return p.Refuse("TotmannHeartbeat-TX %s: Amount und Fee muessen 0 sein", Short(tx.hash));
  }
  const TotmannState* s = p.switches.Find(tx.from);
  if (s == nullptr || !s->active()) {
    return p.Refuse("TotmannHeartbeat-TX %s: Totmann nicht aktiv", Short(tx.hash));
  }
  // The found state is read-only, so a copy is changed and put back into the trial. Only the ping
  // block moves; the beneficiary and the other block number stay.
  TotmannState pinged = *s;
  pinged.last_ping_block = p.block.index;
  p.switches.Put(tx.from, std::move(pinged));
  return util::Ok();
}

// Anyone may send a claim and pays its fee; the estate goes to the beneficiary stored in the
// switch, not to the sender.
util::Result<> TotmannClaim(Pass& p, const Transaction& tx) {
  if (p.Processed(tx)) return p.Refuse("TotmannClaim-TX %s bereits verarbeitet", Short(tx.hash));
  const std::string_view owner = TrimUnicodeSpace(tx.to);
  if (owner.empty()) return p.Refuse("TotmannClaim-TX %s: To (Inhaber) fehlt", Short(tx.hash));
  if (tx.amount != 0) return p.Refuse("TotmannClaim-TX %s: Amount muss 0 sein", Short(tx.hash));
  if (tx.fee < kTotmannMinFeeZivi)
    return p.Refuse("TotmannClaim-TX %s: Fee zu niedrig", Short(tx.hash));
  if (p.balances.Get(tx.from) < tx.fee) {
    return p.Refuse("TotmannClaim-TX %s: Claim-Ausfuehrer hat nicht genug fuer Fee",
                    Short(tx.hash));
  }
  const TotmannState* s = p.switches.Find(owner);
  if (s == nullptr || !s->active()) {
    return p.Refuse("TotmannClaim-TX %s: kein aktiver Totmann fuer Inhaber", Short(tx.hash));
  }
  if (!TotmannCanFire(*s, p.block.index)) {
    return p.Refuse("TotmannClaim-TX %s: Frist noch nicht abgelaufen", Short(tx.hash));
  }
  // Copied out because `s` points to the switch entry, which is removed below.
  const std::string beneficiary = s->beneficiary;
  // The fee must go before the estate is read, since the claimant may be the owner. With a balance
  // of 100 and a fee of 1, the estate is 99; read first, it would be 100 and the fee would be paid
  // out a second time.
  p.balances.Debit(tx.from, tx.fee);
  const uint64_t estate = p.balances.Get(owner);
  if (estate > 0) {
    p.balances.Set(owner, 0);
    // A refusal at this point leaves the trial half changed, with the fee taken and the owner
    // emptied. ValidateTransactions then gives up the whole pass, and BlockTxTrial::Admit rebuilds
    // its own.
    ZV_RETURN_IF_ERROR(p.Credit(tx, beneficiary, estate));
  }
  // Removed even when the estate was 0, so a second claim on this owner in the same block finds no
  // active switch.
  p.switches.Remove(owner);
  return util::Ok();
}

// There is no sender to hold to account, so each field is compared with the state instead: the
// owner comes from the data, the recipient must match the switch, and the amount is recomputed.
util::Result<> TotmannAutoPayout(Pass& p, const Transaction& tx) {
  if (p.Processed(tx)) {
    return p.Refuse("TotmannAutoPayout-TX %s bereits verarbeitet", Short(tx.hash));
  }
  util::Result<std::string> owner = ParseTotmannAutoPayoutPayload(tx.data);
  if (!owner.ok()) return p.Refuse("TotmannAutoPayout-TX %s: %w", Short(tx.hash), owner.error());
  if (tx.fee != 0 || !tx.from.empty()) {
    return p.Refuse("TotmannAutoPayout-TX %s: From leer und Fee 0 erforderlich", Short(tx.hash));
  }
  const TotmannState* s = p.switches.Find(*owner);
  if (s == nullptr || !s->active()) {
    return p.Refuse("TotmannAutoPayout-TX %s: kein aktiver Totmann fuer Inhaber", Short(tx.hash));
  }
  if (TrimUnicodeSpace(tx.to) != s->beneficiary) {
    return p.Refuse("TotmannAutoPayout-TX %s: To muss Beguenstigter sein", Short(tx.hash));
  }
  if (!TotmannCanFire(*s, p.block.index)) {
    return p.Refuse("TotmannAutoPayout-TX %s: Frist noch nicht abgelaufen", Short(tx.hash));
  }
  // Computed from the owner's balance at this place in the block. If the owner had 500 and spent
  // 200 in an earlier transaction, the amount must be the one for 300.
  const uint64_t expected = TotmannAutoPayoutAmount(p.balances.Get(*owner));
  if (tx.amount != expected) {
    return p.Refuse("TotmannAutoPayout-TX %s: Amount erwartet %d ZIVI, ist %d", Short(tx.hash),
                    expected, tx.amount);
  }
  // The owner is emptied completely, while only `expected` is credited; any difference between the
  // two goes to no one in this rule.
  p.balances.Set(*owner, 0);
  ZV_RETURN_IF_ERROR(p.Credit(tx, tx.to, expected));
  p.switches.Remove(*owner);
  return util::Ok();
}

// FindRule merges this table after ValueRules with emplace, so a kind listed in both keeps the
// value rule. A kind in neither table gets no rule of its own in JudgeOne, only the signature and
// time checks, so a new kind needs its entry.
constexpr KindRule kFeatureRules[] = {
    {kTxNameRegister, NameRegister},
    {kTxNameTransfer, NameTransfer},
    {kTxDidUpdate, DidUpdate},
    {kTxDidAttestation, DidAttestation},
    {kTxDidRecovery, DidRecovery},
    {kTxTokenCreate, Token},
    {kTxTokenTransfer, Token},
    {kTxTokenMint, Token},
    {kTxTokenBurn, Token},
    {kTxTokenApprove, Token},
    {kTxTokenTransferFrom, Token},
    {kTxTotmannConfigure, TotmannConfigure},
    {kTxTotmannHeartbeat, TotmannHeartbeat},
    {kTxTotmannClaim, TotmannClaim},
    {kTxTotmannAutoPayout, TotmannAutoPayout},
};

}  // namespace

// The span points to a table of static lifetime. FindRule copies the entries into its map on first
// use.
std::span<const KindRule> FeatureRules() { return kFeatureRules; }

}  // namespace zovuduv::core::tx_validation
