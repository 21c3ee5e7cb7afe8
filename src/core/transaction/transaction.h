// The transaction record: one record for every kind of ledger change.
//
// A transaction is built (NewTransaction, NewCoinbaseTransaction), gets its nonce and payload,
// is hashed and signed, and from then on is only read; blocks, the pool and the handlers may
// hold copies of one and the same record. The JSON form (EncodeTransaction) travels in blocks,
// peer messages, `txpool.json` and API answers; its bytes and key order are fixed.
//
// Thread-safety: a Transaction is a plain value without a lock; concurrent reads (hashing,
// encoding) are safe, writes need the owner's exclusion.
// Errors: decoding fails with the JSON reader's texts, Verify with the texts given there.
#pragma once

#include <boost/json/fwd.hpp>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "config/emission.h"
#include "util/result.h"

namespace zovuduv::util::json {
class Writer;
}  // namespace zovuduv::util::json

namespace zovuduv::core {

// The address rule, here because Verify checks a sender's key against it; the wallet's
// address helpers (core/wallet/address.h) build on it. An address is "zide" followed by the
// first 20 bytes of SHA-256(SHA-256(public key bytes)) as 40 lower-case hex digits.
inline constexpr std::string_view kAddressPrefix = "zide";
inline constexpr size_t kAddressLength = 44;
// The address of the key bytes, whatever their length.
std::string AddressOfPublicKey(std::span<const uint8_t> public_key);

// The kind of a transaction. Kinds outside the table below are carried, hashed, signed and
// verified like signed kinds.
using TxType = std::string;

inline constexpr std::string_view kTxTransfer = "transfer";
inline constexpr std::string_view kTxCoinbase = "coinbase";
inline constexpr std::string_view kTxStake = "stake";
inline constexpr std::string_view kTxBond = "bond";
inline constexpr std::string_view kTxUnbond = "unbond";
inline constexpr std::string_view kTxAutoUnbond = "auto_unbond";
inline constexpr std::string_view kTxSlash = "slash";
inline constexpr std::string_view kTxPeerReport = "peer_report";
inline constexpr std::string_view kTxPeerRegister = "peer_register";
inline constexpr std::string_view kTxPeerCheck = "peer_check";
inline constexpr std::string_view kTxValidatorAlive = "validator_alive";
inline constexpr std::string_view kTxValidatorPause = "validator_pause";
inline constexpr std::string_view kTxEmergencyUnban = "emergency_unban";
inline constexpr std::string_view kTxEmergencyPromote = "emergency_promote";
inline constexpr std::string_view kTxEquivocationProof = "equivocation_proof";
inline constexpr std::string_view kTxNameRegister = "name_register";
inline constexpr std::string_view kTxNameTransfer = "name_transfer";
inline constexpr std::string_view kTxTokenCreate = "token_create";
inline constexpr std::string_view kTxTokenTransfer = "token_transfer";
inline constexpr std::string_view kTxTokenTransferFrom = "token_transfer_from";
inline constexpr std::string_view kTxTokenApprove = "token_approve";
inline constexpr std::string_view kTxTokenMint = "token_mint";
inline constexpr std::string_view kTxTokenBurn = "token_burn";
inline constexpr std::string_view kTxDidUpdate = "did_update";
inline constexpr std::string_view kTxDidRecovery = "did_recovery";
inline constexpr std::string_view kTxDidAttestation = "did_attestation";
inline constexpr std::string_view kTxTotmannConfigure = "totmann_configure";
inline constexpr std::string_view kTxTotmannHeartbeat = "totmann_heartbeat";
inline constexpr std::string_view kTxTotmannClaim = "totmann_claim";
inline constexpr std::string_view kTxTotmannAutoPayout = "totmann_auto_payout";
inline constexpr std::string_view kTxBodrrPayout = "bodrr_payout";

// The `data` marker of a reward-pool payout.
inline constexpr std::string_view kBodrrPayoutMarker = "BODRR_PAYOUT";

struct TxKindInfo {
  std::string_view kind;
  // Whether the signature check applies. "peer_report" is signed: reports burn other
  // people's bonds, so only a signed report by the reporter may count.
  bool is_signed;
};

// The 31 kinds the ledger knows, in a fixed order.
std::span<const TxKindInfo> TxKinds();
bool IsKnownTxType(std::string_view kind);
// False only for the kinds that carry no signature (coinbase, slash, bodrr_payout,
// totmann_auto_payout); true for every other kind, unknown ones included.
bool IsSignedTxType(std::string_view kind);

struct Transaction {
  std::string hash;  // CalculateHash() of the final fields, 64 lower-case hex digits
  TxType type;
  std::string from;        // sender address; empty for the unsigned kinds
  std::string to;          // recipient address or the kind's target; may be empty
  uint64_t amount = 0;     // zivi
  uint64_t fee = 0;        // zivi
  int64_t timestamp = 0;   // Unix seconds
  std::string signature;   // lower-case hex Dilithium signature; empty for unsigned kinds
  std::string public_key;  // lower-case hex Dilithium public key of the sender
  uint64_t nonce = 0;      // the sender's sequence number (informational)
  std::string data;        // the kind's payload, as a rule a JSON object in text form

  // SHA-256 over type, from, to, amount, fee, timestamp and nonce run together in decimal
  // ("%s%s%s%d%d%d%d"), as 64 lower-case hex digits. Hash, signature, key and data are not
  // covered. Does not store the result.
  std::string CalculateHash() const;

  double AmountInZide() const { return static_cast<double>(amount) / config::kZiviPerZide; }
  double FeeInZide() const { return static_cast<double>(fee) / config::kZiviPerZide; }

  // `timestamp` in local time, e.g. "2025-03-07 09:05:00".
  std::string FormattedTime() const;

  // The text a signature covers: every field but `hash` and `signature`, so that no relay can
  // change the payload or move digits between amount and fee under a valid signature:
  // "zovuduv-tx-v1\n" L(type) L(from) L(to) amount "," fee "," timestamp "," nonce ","
  // L(public_key) L(data), where L(s) is s's byte length in decimal, ":", s and ",".
  // Signers set `public_key` before building it.
  std::string SigningText() const;

  // Whether a signed transaction is intact and signed by the owner of `from`. Unsigned kinds
  // pass at once. Otherwise, in this order, the first failing check gives (with the first 16
  // characters of `hash`): "TX %s: keine Signatur vorhanden", "TX %s: kein Public Key
  // vorhanden", "TX %s: Hash-Integritaet verletzt" (CalculateHash() differs from `hash`
  // exactly), "TX %s: ungueltiger Public Key (hex)", "TX %s: Public Key passt nicht zur
  // Absender-Adresse" (the key's address differs from `from` exactly), "TX %s: ungueltige
  // Dilithium-Signatur" (no valid Dilithium3 signature of SHA-256(SigningText())). Balances,
  // nonces, amounts and payloads are not checked here. No side effects.
  util::Result<> Verify() const;

  friend bool operator==(const Transaction&, const Transaction&) = default;
};

// A transaction of `kind` stamped with the project clock's current second, nonce 0, no
// signature, key or data, and its hash set. Callers that change a hashed field afterwards
// recompute `hash` before signing.
Transaction NewTransaction(std::string_view kind, std::string from, std::string to, uint64_t amount,
                           uint64_t fee);

// The block reward `amount` to `to`: kind "coinbase", no sender, fee 0, now, hash set; never
// signed.
Transaction NewCoinbaseTransaction(std::string to, uint64_t amount);

// JSON form, compact, keys in this order: hash, type, from, to, amount, fee, timestamp,
// signature, public_key (left out when empty), nonce, data (left out when empty).
void WriteTransactionJson(const Transaction& tx, util::json::Writer* w);
std::string EncodeTransaction(const Transaction& tx);

// Reads the JSON form: unknown keys are ignored, absent or null keys leave the field empty,
// integers must be exact and in range (no floats, no negative amounts). `null` gives an
// empty transaction, as Go's decoder does.
util::Result<Transaction> DecodeTransaction(std::string_view json);
// The same for an already parsed value (e.g. an element of a block's list). `field` names the
// value in errors.
util::Result<Transaction> TransactionFromJson(const boost::json::value& v,
                                              std::string_view field = "transaction");

}  // namespace zovuduv::core
