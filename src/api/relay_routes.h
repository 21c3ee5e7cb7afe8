// The slot consensus relays other nodes call when they have no direct peer path to each other:
//
//   /api/proposal/relay     (POST, open) a proposer's signed block proposal: kept in the
//                           proposal cache, handed to the local slot engines, broadcast to the
//                           peers and sent straight to the committee members known by name;
//   /api/attestation/relay  (POST, open) a committee member's signed attestation: counted in
//                           the process's attestation collector and forwarded to the leader and
//                           every peer;
//   /api/proposal/current   (GET, open)  the cached proposal of a height, for followers that
//                           missed it.
//
// Nothing reaches the cache, the collector or a peer unless it passed every check: the block
// hash recomputed over the block (Merkle root included), the signature, and the signer's key
// deriving the address the validator registry holds for the named proposer or attester.
// Proposals more than kProposalRelayWindow heights from the local chain are answered but
// neither kept nor forwarded, so far-off proposals cannot push the real one out of the cache.
// With a prepared slot an attester must be in its committee, and only attestations of the
// slot's own proposal count towards its quorum.
//
// Thread-safety: the handlers run on any handler thread at the same time; the cache has its
// own lock, held only for the table operation, and no lock is held across a send. The manager
// must outlive the routes.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>

#include "api/router.h"
#include "network/messages.h"
#include "util/sync.h"
#include "util/thread_annotations.h"

namespace zovuduv::node {
class Manager;
}  // namespace zovuduv::node

namespace zovuduv::api {

inline constexpr size_t kProposalCacheHeights = 5;
inline constexpr uint64_t kProposalRelayWindow = 5;
inline constexpr size_t kProposalRelayBodyLimit = size_t{4} << 20;
inline constexpr size_t kAttestationRelayBodyLimit = size_t{64} << 10;

// The proposals of the newest heights; storing a sixth height drops the lowest one.
class ProposalRelayCache {
 public:
  void Store(uint64_t height, const network::BlockProposalPayload& payload) ZV_EXCLUDES(mu_);
  std::optional<network::BlockProposalPayload> Get(uint64_t height) const ZV_EXCLUDES(mu_);
  size_t size() const ZV_EXCLUDES(mu_);

 private:
  mutable util::RWLock mu_;
  std::map<uint64_t, network::BlockProposalPayload> entries_ ZV_GUARDED_BY(mu_);
};

struct RelayRouteDeps {
  node::Manager* manager = nullptr;  // null: nothing is known, every relay is refused
  // The process's cache; null: the routes make their own.
  std::shared_ptr<ProposalRelayCache> cache;
};

std::vector<Route> RelayRoutes(RelayRouteDeps deps);
void RegisterRelayRoutes(Router* router, RelayRouteDeps deps);

}  // namespace zovuduv::api
