// A signed update proposal: the version of a new program, the SHA-256 of its program file per
// platform and the founder's Ed25519 signature over the proposal hash.
//
//   ZV_ASSIGN_OR_RETURN(UpdateProposal p, ProposalFromJson(text));
//   ZV_RETURN_IF_ERROR(p.Verify(founder_key));
//
// The hash is SHA-256 of the proposal's compact JSON with an empty signature; the JSON writer
// is the one other nodes' hashes depend on, so the bytes are fixed.
//
// Thread-safety: a proposal is a value; const methods may run on several threads at once.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "config/env.h"
#include "p2p/identity.h"
#include "util/result.h"
#include "util/time_text.h"

namespace zovuduv::core {

// The platform key this build reads from a proposal's hashes and download addresses.
inline constexpr std::string_view kUpdatePlatform = "linux-amd64";

// The founder public key built into the program (64 hex digits). Only the holder of its private
// key can make proposals that nodes accept; the key is a setting (ZOVUDUV_FOUNDER_PUBKEY).
inline constexpr std::string_view kBuiltInFounderPublicKeyHex = config::kBuiltInFounderPublicKeyHex;

using StringMap = std::map<std::string, std::string, std::less<>>;

struct UpdateProposal {
  std::string version;
  std::string min_version;  // left out when empty
  std::string release_notes;
  bool is_hard_fork = false;
  uint64_t activation_block = 0;           // left out when 0
  std::optional<StringMap> binary_hashes;  // null when absent
  StringMap download_urls;                 // left out when empty
  util::TimeWithOffset proposed_at = util::TimeWithOffset::Zero();
  uint64_t proposed_at_block = 0;
  std::string founder_signature;  // 128 lower-case hex digits

  // The compact JSON the hash covers: this proposal with an empty signature.
  std::string CanonicalJson() const;
  // 64 lower-case hex digits.
  std::string ProposalHash() const;
  // Errors: "ungültige Signatur (hex): ...", "Signatur hat falsche Laenge: N",
  // "Founder-Signatur ungültig".
  util::Result<> Verify(const p2p::PublicKey& founder) const;
  // Signs with the key of a 32-byte seed given as hex (tests and the founder's own tools).
  util::Result<> Sign(std::string_view seed_hex);
  // The hash of `platform`, empty when there is none.
  std::string BinaryHash(std::string_view platform) const;

  // The stored and wire form; `indent` 0 is compact.
  std::string ToJson(int indent = 0) const;
};

// Reads a proposal; members the record does not know are dropped.
util::Result<UpdateProposal> ProposalFromJson(std::string_view text);

// The founder key of 64 hex digits. Errors name what is wrong with the text.
util::Result<p2p::PublicKey> ParseFounderPublicKey(std::string_view hex);
// The built-in key.
const p2p::PublicKey& BuiltInFounderPublicKey();

// Whether a version text may name a file or be written to a VERSION file: one to three
// dot-separated decimal numbers.
bool IsSafeVersionText(std::string_view version);

}  // namespace zovuduv::core
