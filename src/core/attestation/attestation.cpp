/*
 * Builds the texts that attestations sign and handles proofs that one validator signed two
 * different blocks for the same position. A proof travels as JSON; parsing only restores its
 * fields, and VerifyEquivocationProof then decides whether it holds. That check rebuilds both
 * signed texts from the proof's own fields, so signing and verifying have to agree on the text
 * format byte for byte.
 */
#include "core/attestation/attestation.h"

#include <boost/json/object.hpp>

#include "core/wallet/address.h"
#include "util/json.h"
#include "util/strings.h"

namespace zovuduv::core {
namespace json = util::json;

namespace {

// A shorter or empty text comes back whole, since substr from 0 cuts at the end. The result is a
// view, so the text must outlive it.
std::string_view First16(std::string_view s) { return s.substr(0, 16); }

// The first field that fails to read ends the decoding with its error, and the partly filled proof
// is dropped.
util::Result<EquivocationProofData> DecodeProof(std::string_view text) {
  ZV_ASSIGN_OR_RETURN(const boost::json::object o, json::ParseObject(text));
  EquivocationProofData p;
  ZV_RETURN_IF_ERROR(json::GetString(o, "marker", &p.marker));
  ZV_RETURN_IF_ERROR(json::GetString(o, "offender_address", &p.offender_address));
  ZV_RETURN_IF_ERROR(json::GetString(o, "offender_name", &p.offender_name));
  ZV_RETURN_IF_ERROR(json::GetUint64(o, "block_index", &p.block_index));
  ZV_RETURN_IF_ERROR(json::GetString(o, "prev_hash", &p.prev_hash));
  ZV_RETURN_IF_ERROR(json::GetUint64(o, "attempt", &p.attempt));
  ZV_RETURN_IF_ERROR(json::GetString(o, "block_hash_a", &p.block_hash_a));
  ZV_RETURN_IF_ERROR(json::GetString(o, "signature_a", &p.signature_a));
  ZV_RETURN_IF_ERROR(json::GetString(o, "public_key_a", &p.public_key_a));
  ZV_RETURN_IF_ERROR(json::GetString(o, "block_hash_b", &p.block_hash_b));
  ZV_RETURN_IF_ERROR(json::GetString(o, "signature_b", &p.signature_b));
  ZV_RETURN_IF_ERROR(json::GetString(o, "public_key_b", &p.public_key_b));
  return p;
}

}  // namespace

std::string AttestationSignBytesArgs(std::string_view block_hash, uint64_t block_index,
                                     std::string_view prev_hash, uint64_t attempt,
                                     std::span<const util::FmtArg> extras) {
  // For hash h, index 7, previous hash p and attempt 0 the text is "h|7|p|0", and each extra adds
  // another "|" and its value. Changing the order or the separator would make existing signatures
  // fail.
  std::string out(block_hash);
  out += '|';
  util::AppendDecimal(&out, block_index);
  out += '|';
  out += prev_hash;
  out += '|';
  util::AppendDecimal(&out, attempt);
  for (const util::FmtArg& extra : extras) {
    out += '|';
    // Each extra is formatted alone, through a span of length one, so the number of extras need
    // not match a format string.
    out += util::FormatArgs("%v", std::span<const util::FmtArg>(&extra, 1));
  }
  return out;
}

std::string VNextAttestationSignBytes(uint64_t height, uint64_t slot, uint64_t attempt,
                                      std::string_view prev_hash, std::string_view proposed_hash,
                                      std::string_view leader, std::string_view validator_set_hash,
                                      std::string_view committee_hash, std::string_view round_id) {
  // Height, slot and attempt lead here, unlike in AttestationSignBytesArgs, where the block hash
  // comes first. The two texts are not interchangeable.
  return util::Format("%d|%d|%d|%s|%s|%s|%s|%s|%s", height, slot, attempt, prev_hash, proposed_hash,
                      leader, validator_set_hash, committee_hash, round_id);
}

// Checks presence only and reports the first missing field. Slot and attempt are accepted with any
// value, including 0.
util::Result<> ValidateVNextAttestationContext(
    uint64_t height, uint64_t /*slot*/, uint64_t /*attempt*/, std::string_view prev_hash,
    std::string_view proposed_hash, std::string_view leader, std::string_view validator_set_hash,
    std::string_view committee_hash, std::string_view round_id) {
  if (height == 0) return util::Error("height fehlt");
  if (prev_hash.empty()) return util::Error("previous_block_hash fehlt");
  if (proposed_hash.empty()) return util::Error("proposed_block_hash fehlt");
  if (leader.empty()) return util::Error("leader fehlt");
  if (validator_set_hash.empty()) return util::Error("validator_set_hash fehlt");
  if (committee_hash.empty()) return util::Error("committee_hash fehlt");
  if (round_id.empty()) return util::Error("round_id fehlt");
  return util::Ok();
}

std::string EquivocationProofData::ToJSON() const {
  std::string out;
  json::Writer w(&out);
  w.BeginObject();
  w.Key("marker");
  w.String(marker);
  w.Key("offender_address");
  w.String(offender_address);
  // An empty name and an attempt of 0 are left out of the JSON, while the other fields are written
  // even when empty.
  if (!offender_name.empty()) {
    w.Key("offender_name");
    w.String(offender_name);
  }
  w.Key("block_index");
  w.Uint(block_index);
  w.Key("prev_hash");
  w.String(prev_hash);
  if (attempt != 0) {
    w.Key("attempt");
    w.Uint(attempt);
  }
  w.Key("block_hash_a");
  w.String(block_hash_a);
  w.Key("signature_a");
  w.String(signature_a);
  w.Key("public_key_a");
  w.String(public_key_a);
  w.Key("block_hash_b");
  w.String(block_hash_b);
  w.Key("signature_b");
  w.String(signature_b);
  w.Key("public_key_b");
  w.String(public_key_b);
  w.EndObject();
  // Only strings and integers: nothing here can fail to encode.
  return out;
}

util::Result<EquivocationProofData> ParseEquivocationProofData(std::string_view text) {
  util::Result<EquivocationProofData> p = DecodeProof(text);
  // Wraps the cause with %w, so the message names the type while the original error is kept.
  if (!p.ok()) return util::Errorf("ungueltige EquivocationProofData: %w", p.error());
  return p;
}

// Cheap checks on the fields come first and the two signature checks last. The first failed check
// decides the error text.
util::Result<> VerifyEquivocationProof(const EquivocationProofData& p) {
  if (p.offender_address.empty()) return util::Error("offender_address fehlt");
  if (p.prev_hash.empty()) return util::Error("prev_hash fehlt (kein Slot-Nachweis moeglich)");
  if (p.block_hash_a.empty() || p.block_hash_b.empty()) {
    return util::Error("block_hash_a oder block_hash_b fehlt");
  }
  if (p.signature_a.empty() || p.signature_b.empty()) {
    return util::Error("signature_a oder signature_b fehlt");
  }
  if (p.public_key_a.empty() || p.public_key_b.empty()) {
    return util::Error("public_key_a oder public_key_b fehlt");
  }
  // Signing the same block twice is no contradiction, even if the two signatures differ.
  if (p.block_hash_a == p.block_hash_b) {
    return util::Error("block_hash_a == block_hash_b: kein Widerspruch");
  }
  // Ties the key to the accused, as otherwise a pair signed with some other key would count
  // against this address. The address was found non-empty above, so an empty result cannot match
  // it.
  if (const std::string a = PublicKeyToAddress(p.public_key_a); a != p.offender_address) {
    return util::Errorf("public_key_a gehoert nicht zu offender_address (erwartet %s, bekommen %s)",
                        First16(p.offender_address), First16(a));
  }
  if (const std::string b = PublicKeyToAddress(p.public_key_b); b != p.offender_address) {
    return util::Errorf("public_key_b gehoert nicht zu offender_address (erwartet %s, bekommen %s)",
                        First16(p.offender_address), First16(b));
  }
  if (!VerifySignature(p.public_key_a,
                       AttestationSignBytes(p.block_hash_a, p.block_index, p.prev_hash, p.attempt),
                       p.signature_a)) {
    return util::Error("signature_a ungueltig fuer block_hash_a");
  }
  // Same index, previous hash and attempt as for signature_a; only the block hash differs. That is
  // what shows two votes for one position.
  if (!VerifySignature(p.public_key_b,
                       AttestationSignBytes(p.block_hash_b, p.block_index, p.prev_hash, p.attempt),
                       p.signature_b)) {
    return util::Error("signature_b ungueltig fuer block_hash_b");
  }
  return util::Ok();
}

// Block hashes and signatures are not part of the key, so proofs with a and b swapped, or with
// another conflicting pair for the same position, get the same key. Offender A at index 7 after p
// with attempt 0 gives "equivoc:A:7:p:0".
std::string EquivocationDeduplicationKey(std::string_view offender_address, uint64_t block_index,
                                         std::string_view prev_hash, uint64_t attempt) {
  return util::Format("equivoc:%s:%d:%s:%d", offender_address, block_index, prev_hash, attempt);
}

}  // namespace zovuduv::core
