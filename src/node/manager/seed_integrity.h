// Pure parts of the seed-side checks: the integrity classification of a stored block range,
// the tip attestation health of a chain, the height-and-hash quorum of seed probes and the
// on-chain seed URLs of registry addresses.
//
// Thread-safety: free functions without state; the chain is read through its own lock.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/json/object.hpp>

#include "core/blockchain/blockchain.h"

namespace zovuduv::node {

// The header a seed proves itself with when it pushes blocks to another seed.
inline constexpr std::string_view kSeedPushKeyHeader = "X-Seed-Push-Key";
// Shorter keys are ignored.
inline constexpr size_t kMinSeedPushKeyLength = 32;

struct SeedChainVerdict {
  bool ok = false;
  std::string detail;  // empty when there is nothing to say
};
// The verdict on a database whose first and last stored heights are `first` and `last` (none:
// nothing stored, or the metadata is missing).
SeedChainVerdict ClassifySeedChain(std::optional<uint64_t> first, std::optional<uint64_t> last);

// "tip_attestation_quorum_ok" and "tip_attestation_status" ("ok", "under_attested",
// "not_required", "no_blockchain"); with "ok" and "under_attested" also the received,
// required and committee counts and the tip's height and hash. `chain` may be null.
boost::json::object ChainTipAttestationHealth(const core::Blockchain* chain);

// One seed's answer in a consistency pass.
struct SeedProbe {
  std::string url;
  uint64_t height = 0;
  std::string top_hash;  // empty when the newest block was not obtained
  bool ok = false;       // the height was read and is above 0
};
struct SeedQuorum {
  uint64_t height = 0;
  std::string hash;
  int count = 0;
};
// The (height, hash) pair most reachable probes reported; on equal counts the greater height,
// then the lower hash, so the choice does not depend on the probe order. None when no probe
// is reachable.
std::optional<SeedQuorum> SeedConsistencyQuorum(const std::vector<SeedProbe>& probes);
// Within the quorum: the same hash, no hash, or at most 5 blocks apart.
bool InSeedQuorum(const SeedProbe& probe, const SeedQuorum& quorum);

// "http://<ip>:8080/api/network/seed-peers" for each registry address with a usable IP,
// each IP once, in the given order.
std::vector<std::string> OnChainSeedURLsOf(const std::vector<std::string>& multiaddrs);

}  // namespace zovuduv::node
