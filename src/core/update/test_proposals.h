// A proposal signed with a test key, for the tests of the update code.
#pragma once

#include <string>

#include "core/update/proposal.h"
#include "util/hex.h"
#include "util/sha256.h"

namespace zovuduv::core::testing {

// Seed bytes 01 02 ... 20; public key 79b5562e...9664.
inline constexpr std::string_view kTestFounderSeed =
    "0102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f20";

inline const p2p::PublicKey& TestFounderKey() {
  static const p2p::PublicKey* const kKey = [] {
    auto seed = util::HexDecode(kTestFounderSeed);
    return new p2p::PublicKey(p2p::PrivateKey::FromSeed(*seed)->public_key());
  }();
  return *kKey;
}

// A proposal of `version` whose linux-amd64 hash is SHA-256 of `file`, signed with the test key.
inline UpdateProposal SignedProposal(const std::string& version, std::string_view file = "x",
                                     uint64_t proposed_at_block = 1000) {
  UpdateProposal p;
  p.version = version;
  p.release_notes = "notes";
  p.binary_hashes = StringMap{{std::string(kUpdatePlatform), util::Sha256Hex(file)}};
  p.proposed_at = {1767323045, 500'000'000, 0};
  p.proposed_at_block = proposed_at_block;
  (void)p.Sign(kTestFounderSeed);
  return p;
}

}  // namespace zovuduv::core::testing
