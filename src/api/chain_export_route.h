// The chain export download `/api/chain/export`: the stored chain as one gzip file of JSON
// lines (fastest level), streamed from one read transaction of the block database while the
// client downloads it. At most one export runs in the process; a second request is refused
// with 429, not queued.
//
// Ownership: the route keeps the provider; an export keeps the database it was given alive
// until its stream ends. Thread-safety: the provider is called on handler threads, one call
// per request. Errors: JSON error objects before the headers (405, 429, 503, 500); a failure
// while streaming ends the file early with a closed gzip stream and an ERROR log line.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>

#include "api/router.h"

namespace zovuduv::core {
class BlockDB;
}  // namespace zovuduv::core

namespace zovuduv::api {

// The chain to export, chosen by the local chain choice.
struct ExportChain {
  bool has_chain = false;             // false: no local node has a chain
  std::shared_ptr<core::BlockDB> db;  // null: the chosen chain has no block database
  uint64_t height = 0;                // the chain height (block count) at the choice
};
using ChainExportProvider = std::function<ExportChain()>;

// The route for /api/chain/export (any method reaches the handler, which answers a method
// other than GET with the JSON 405).
Route ChainExportRoute(ChainExportProvider provider);

}  // namespace zovuduv::api
