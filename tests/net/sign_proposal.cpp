// Writes founder-signed update proposals for the update test.
//
//   sign_proposal pubkey SEED_HEX                 the public key of a 32-byte seed, hex
//   sign_proposal sign SEED_HEX VERSION FILE      the proposal of VERSION whose linux-amd64 hash
//                                                 is FILE's, signed with SEED_HEX, as JSON
#include <cstdio>
#include <string>

#include "core/update/proposal.h"
#include "p2p/identity.h"
#include "util/file.h"
#include "util/hex.h"
#include "util/sha256.h"

namespace {

using zovuduv::core::UpdateProposal;

int Usage() {
  std::fprintf(stderr,
               "usage: sign_proposal pubkey SEED_HEX | sign SEED_HEX VERSION PROGRAM_FILE\n");
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  namespace p2p = zovuduv::p2p;
  namespace util = zovuduv::util;
  if (argc < 3) return Usage();
  const std::string command = argv[1];
  const std::string seed_hex = argv[2];
  if (command == "pubkey" && argc == 3) {
    auto seed = util::HexDecode(seed_hex);
    if (!seed.ok()) return Usage();
    auto key = p2p::PrivateKey::FromSeed(*seed);
    if (!key.ok()) return Usage();
    std::printf("%s\n", util::HexEncode(key->public_key().raw()).c_str());
    return 0;
  }
  if (command != "sign" || argc != 5) return Usage();
  util::Result<std::string> file = util::ReadFile(argv[4]);
  if (!file.ok()) {
    std::fprintf(stderr, "%s: %s\n", argv[4], file.error().message().c_str());
    return 1;
  }
  UpdateProposal p;
  p.version = argv[3];
  p.release_notes = "Testversion " + p.version;
  p.binary_hashes = zovuduv::core::StringMap{
      {std::string(zovuduv::core::kUpdatePlatform), util::Sha256Hex(*file)}};
  p.proposed_at = {1767323045, 500'000'000, 0};
  p.proposed_at_block = 1;
  if (util::Result<> r = p.Sign(seed_hex); !r.ok()) {
    std::fprintf(stderr, "%s\n", r.error().message().c_str());
    return 1;
  }
  std::printf("%s\n", p.ToJson().c_str());
  return 0;
}
