// The answers of other nodes' HTTP APIs that chain synchronisation reads, each bounded, since
// they are outside input: a seed that sends an endless body, a compressed bomb or a page of
// endless peers costs at most the named limit and gives a clean failure.
//
// Thread-safety: free functions over the caller's client; no state.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "core/block/block.h"
#include "httpclient/client.h"
#include "node/manager/sync_services.h"
#include "util/clock.h"
#include "util/result.h"

namespace zovuduv::node {

// Block lists are streamed and decoded as they arrive; at most this many bytes.
inline constexpr size_t kMaxBlockListAnswerBytes = size_t{256} << 20;
// The operators' seed-list page, and the peers read from it.
inline constexpr size_t kMaxSeedListPageBytes = size_t{1} << 20;
inline constexpr size_t kMaxSeedListPeers = 500;

// The seed's `/api/network/height` ("height"; the status code is not looked at). None on a
// transport or decoding error; a height of 0 is an answer (callers treat it as none).
std::optional<uint64_t> FetchNetworkHeight(httpclient::Client& client, const std::string& root,
                                           util::Nanos timeout);

// What `/api/mining/status` says of the seed; the status code is not looked at.
struct SeedMiningStatus {
  std::optional<bool> seed_healthy;       // absent or not a boolean: none
  std::optional<uint64_t> highest_block;  // none when absent or not a number
};
util::Result<SeedMiningStatus> FetchMiningStatus(httpclient::Client& client,
                                                 const std::string& root, util::Nanos timeout);

// `/api/blockchain/blocks?from=&limit=&ascending=true` as a list of whole blocks, read in
// pieces. Errors: a transport error, a status other than 200 ("HTTP %d"), a body that is not
// a JSON array of blocks, more than `limit` blocks, an index outside from … from+limit−1, or
// indices not strictly ascending ("keine Block-Liste: …").
util::Result<std::vector<core::Block>> FetchBlockList(httpclient::Client& client,
                                                      const std::string& root, uint64_t from,
                                                      uint64_t limit, util::Nanos timeout);

// The "multiaddr" texts of a seed-list page {"peers": [{"multiaddr": …}, …]}: the first
// kMaxSeedListPeers of them. Error: a body that is not such an object.
util::Result<std::vector<std::string>> ParseSeedListPage(std::string_view body);

}  // namespace zovuduv::node
