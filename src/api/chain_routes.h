// The read side of the chain API, open to everyone: blocks, block ranges and finished epochs for
// other nodes' catch-up (a wire format between nodes), single blocks, the chain information,
// statistics and health objects, and the dashboard's recent and explorer views.
//
//   /api/blockchain/blocks  `from` given: the bulk form (a bulk slot, at most 5000 blocks,
//                           streamed as stored); `detail=1`: the explorer page; else the
//                           newest blocks (`slim=1`: five fields a block)
//   /api/blockchain/block   `height` (preferred chain) or `hash` (optionally of node `name`)
//   /api/blockchain/epoch   1000 blocks of a finished epoch, gzip, cacheable (a bulk slot;
//                           compressed once and kept while the stored blocks stay the same)
//   /api/blockchain/info    the chain information of node `name`
//   /api/chain/stats        the statistics of the first node's chain
//   /api/chain/health       the chain health object
//
// Bulk and epoch answers share three slots; a request waits for one up to 10 s on the deps'
// clock (503 "Server ausgelastet…" after that, 503 "Request abgebrochen" when its client went
// first). A slot is held until the answer has been written. Streamed answers read the stored
// block values in pieces, each from its own short read transaction of the block database,
// so a slow client never holds the chain's lock or a transaction.
//
// Thread-safety: the handlers run on any handler thread at the same time; they take only the
// manager's, the chains' and the database's own locks. `deps.manager` must outlive the routes.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <boost/json/object.hpp>

#include "api/bulk_slots.h"
#include "api/epoch_cache.h"
#include "api/router.h"
#include "core/block/block.h"
#include "util/clock.h"

namespace zovuduv::core {
class BlockDB;
class Blockchain;
}  // namespace zovuduv::core

namespace zovuduv::node {
class Manager;
}  // namespace zovuduv::node

namespace zovuduv::api {

inline constexpr int kBulkSlotCount = 3;
inline constexpr int kBulkMaxWaiting = 4;
inline constexpr util::Nanos kBulkSlotWait = std::chrono::seconds(10);
inline constexpr uint64_t kEpochBlocks = 1000;

struct ChainRouteDeps {
  node::Manager* manager = nullptr;  // null: no local node
  util::Clock* clock = nullptr;      // the slot wait; null: the process clock
  // The process's bulk slots; null: kBulkSlotCount of the routes' own.
  std::shared_ptr<BulkSlots> bulk_slots;
  // Compressed answers of finished epochs; null: the routes' own of the default size.
  std::shared_ptr<EpochCache> epoch_cache;
  // Whether this seed must refuse bulk history (its chain integrity check failed); unset:
  // never.
  std::function<bool()> seed_must_refuse_bulk;
  // The whole chain-health report of `/api/chain/health`; unset: only "chain_storage_quick"
  // of the preferred chain.
  std::function<boost::json::object()> chain_health;
};

std::vector<Route> ChainRoutes(ChainRouteDeps deps);

// Stored blocks with from <= index <= last, at most `max_blocks` of them: from `db`, or from
// `chain` without one. `keep` is held until the body that reads them is gone.
struct StoredBlockRange {
  std::shared_ptr<const void> keep;
  const core::Blockchain* chain = nullptr;
  std::shared_ptr<core::BlockDB> db;
  uint64_t from = 0;
  uint64_t last = 0;
  uint64_t max_blocks = 0;
};
// The bulk answer: the JSON list of the blocks as stored, spliced (they are canonical block
// JSON), and a newline; at most about 1 MiB is read per piece.
BodySource StoredBlockListBody(StoredBlockRange range);
// Sets the epoch answer as the body of `res`: the same list, gzip at the fastest level;
// false when the gzip writer cannot be set up. `epoch` names the answer in the log when
// encoding fails part way. With `cache`, a whole epoch (`max_blocks` == kEpochBlocks) is
// served from it (its bytes shared, not copied) when it holds the answer for the stored
// blocks, and kept there once compressed otherwise.
bool SetEpochListBody(Response& res, StoredBlockRange range, uint64_t epoch, EpochCache* cache);
void RegisterChainRoutes(Router* router, ChainRouteDeps deps);

// The explorer page of `window` (the newest blocks of a chain, ascending), as answered by
// `/api/blockchain/blocks?detail=1`.
struct ExplorerQuery {
  int64_t window = 500;
  int64_t per_page = 50;
  int64_t page = 1;
  double min_interval_sec = 0;
};
// Reads the explorer parameters, with the defaults and limits of the route.
ExplorerQuery ParseExplorerQuery(const Request& req);
std::string BuildExplorerPage(const std::vector<core::Block>& window, const ExplorerQuery& q);

}  // namespace zovuduv::api
