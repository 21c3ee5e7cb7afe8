// The texts validators sign when they attest a block, and the proof that one validator
// attested two different blocks for the same slot.
//
// Signatures over these texts are Dilithium signatures of SHA-256 of the bytes (Wallet::Sign,
// VerifySignature). A proof can only be made of attestations over the plain four-field text:
// VerifyEquivocationProof checks exactly that text.
//
// Thread-safety: pure functions and plain records.
// Errors: the German texts given with each function.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "util/format.h"
#include "util/result.h"

namespace zovuduv::core {

inline constexpr std::string_view kEquivocationProofMarker = "EQUIVOCATION_PROOF";

// "%s|%d|%s|%d" of block hash, index, previous hash and attempt; extra values, each in its
// default text form (%v), follow joined by "|" after one more "|".
std::string AttestationSignBytesArgs(std::string_view block_hash, uint64_t block_index,
                                     std::string_view prev_hash, uint64_t attempt,
                                     std::span<const util::FmtArg> extras);
template <typename... Extra>
std::string AttestationSignBytes(std::string_view block_hash, uint64_t block_index,
                                 std::string_view prev_hash, uint64_t attempt,
                                 const Extra&... extras) {
  if constexpr (sizeof...(Extra) == 0) {
    return AttestationSignBytesArgs(block_hash, block_index, prev_hash, attempt, {});
  } else {
    const util::FmtArg list[] = {util::FmtArg(extras)...};
    return AttestationSignBytesArgs(block_hash, block_index, prev_hash, attempt, list);
  }
}

// The slot attestation text: "%d|%d|%d|%s|%s|%s|%s|%s|%s" of the nine values in this order.
std::string VNextAttestationSignBytes(uint64_t height, uint64_t slot, uint64_t attempt,
                                      std::string_view prev_hash, std::string_view proposed_hash,
                                      std::string_view leader, std::string_view validator_set_hash,
                                      std::string_view committee_hash, std::string_view round_id);

// Whether a slot attestation may be signed; the first missing value gives "height fehlt",
// "previous_block_hash fehlt", "proposed_block_hash fehlt", "leader fehlt",
// "validator_set_hash fehlt", "committee_hash fehlt" or "round_id fehlt". Slot and attempt 0
// are valid.
util::Result<> ValidateVNextAttestationContext(
    uint64_t height, uint64_t slot, uint64_t attempt, std::string_view prev_hash,
    std::string_view proposed_hash, std::string_view leader, std::string_view validator_set_hash,
    std::string_view committee_hash, std::string_view round_id);

// Payload of an `equivocation_proof` transaction.
struct EquivocationProofData {
  std::string marker;  // kEquivocationProofMarker as submitters write it; never checked
  std::string offender_address;
  std::string offender_name;  // left out when empty
  uint64_t block_index = 0;
  std::string prev_hash;
  uint64_t attempt = 0;  // left out when 0
  std::string block_hash_a;
  std::string signature_a;  // hex, over the plain text of block A
  std::string public_key_a;
  std::string block_hash_b;
  std::string signature_b;
  std::string public_key_b;

  // Compact JSON in the field order above.
  std::string ToJSON() const;
  friend bool operator==(const EquivocationProofData&, const EquivocationProofData&) = default;
};

// Decoding only, no field checked: "ungueltige EquivocationProofData: %w".
util::Result<EquivocationProofData> ParseEquivocationProofData(std::string_view text);

// Whether the proof shows two valid signatures of the offender's key over the plain texts of
// two different blocks of one slot. Checks, the first failure returned: "offender_address
// fehlt", "prev_hash fehlt (kein Slot-Nachweis moeglich)", "block_hash_a oder block_hash_b
// fehlt", "signature_a oder signature_b fehlt", "public_key_a oder public_key_b fehlt",
// "block_hash_a == block_hash_b: kein Widerspruch", "public_key_a gehoert nicht zu
// offender_address (erwartet %s, bekommen %s)" (first 16 characters of both addresses), the
// same for B, "signature_a ungueltig fuer block_hash_a", "signature_b ungueltig fuer
// block_hash_b".
util::Result<> VerifyEquivocationProof(const EquivocationProofData& proof);

// "equivoc:%s:%d:%s:%d": one offence is punished once.
std::string EquivocationDeduplicationKey(std::string_view offender_address, uint64_t block_index,
                                         std::string_view prev_hash, uint64_t attempt = 0);

}  // namespace zovuduv::core
