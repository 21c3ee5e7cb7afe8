// The answers of other nodes' HTTP APIs that chain synchronisation reads, each bounded, since
// they are outside input: a seed that sends an endless body, a compressed bomb or a page of
// endless peers costs at most the named limit and gives a clean failure.
//
// Thread-safety: free functions over the caller's client; no state.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <stop_token>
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
  bool is_syncing = false;                // false when absent or not a boolean
};
util::Result<SeedMiningStatus> FetchMiningStatus(httpclient::Client& client,
                                                 const std::string& root, util::Nanos timeout);

// `/api/blockchain/blocks?from=&limit=&ascending=true` as a list of whole blocks, read in
// pieces. Errors: a transport error, a status other than 200 ("HTTP %d von Seed (erwartet 200) …"),
// a body that is not a JSON array of blocks, more than `limit` blocks, an index outside from …
// from+limit−1, or indices not strictly ascending ("JSON-Decode fehlgeschlagen (Seed liefert ggf.
// Error-Objekt statt Block-Array): …"). `max_bytes`: the answer's byte cap; a longer answer fails
// with httpclient::ErrBodyTooLarge.
util::Result<std::vector<core::Block>> FetchBlockList(httpclient::Client& client,
                                                      const std::string& root, uint64_t from,
                                                      uint64_t limit, util::Nanos timeout,
                                                      size_t max_bytes = kMaxBlockListAnswerBytes,
                                                      std::stop_token cancel = {});

// `/api/blockchain/blocks?from=0&limit=<limit>&ascending=true` from a seed whose history may
// start above block 0: its oldest blocks, at most `limit`, strictly ascending, any index. The
// errors of FetchBlockList, without its upper bound.
util::Result<std::vector<core::Block>> FetchOldestBlocks(
    httpclient::Client& client, const std::string& root, uint64_t limit, util::Nanos timeout,
    size_t max_bytes = kMaxBlockListAnswerBytes, std::stop_token cancel = {});

// A download epoch: the blocks k × 1000 … k × 1000 + 999.
inline constexpr uint64_t kDownloadEpochSize = 1000;
// An epoch answer is gzip; at most this many compressed and inflated bytes.
inline constexpr size_t kMaxEpochAnswerBytes = size_t{256} << 20;
inline constexpr size_t kMaxEpochInflatedBytes = size_t{1} << 30;
struct EpochAnswer {
  int status = 0;
  std::vector<core::Block> blocks;  // only for status 200
};
// `/api/blockchain/epoch?epoch=k`, inflated and decoded as it arrives. A status other than 200
// is an answer without blocks. Errors: a transport error, "gzip: …" for a body that does not
// inflate (or inflates beyond `max_inflated`), "JSON-Decode fehlgeschlagen (Seed liefert ggf.
// Error-Objekt statt Block-Array): …" as for FetchBlockList with the epoch's range as bounds.
util::Result<EpochAnswer> FetchEpochBlocks(httpclient::Client& client, const std::string& root,
                                           uint64_t epoch, util::Nanos timeout,
                                           size_t max_compressed = kMaxEpochAnswerBytes,
                                           size_t max_inflated = kMaxEpochInflatedBytes);

// The "hash" of `/api/blockchain/block?height=`; none unless the answer is 200 with a
// non-empty hash.
std::optional<std::string> FetchBlockHash(httpclient::Client& client, const std::string& root,
                                          uint64_t height, util::Nanos timeout);

// Whether `run` is what a chain could hold: consecutive indices, each block linked to the one
// before it, and each block's hash, Merkle root and transaction hashes recomputing from its
// content (core::CheckBlockContent). Errors name the first block that breaks it.
util::Result<> CheckLinkedRun(const std::vector<core::Block>& run);

// The "multiaddr" texts of a seed-list page {"peers": [{"multiaddr": …}, …]}: the first
// kMaxSeedListPeers of them. Error: a body that is not such an object.
util::Result<std::vector<std::string>> ParseSeedListPage(std::string_view body);

}  // namespace zovuduv::node
