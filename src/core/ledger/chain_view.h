// The read-only face of a chain that the chain-level ledger operations need: its block count,
// the stored blocks, the in-memory window of recent blocks, and the per-miner records that
// block acceptance keeps. The chain implements it over its own fields; tests and benchmarks
// use MemoryChainView.
//
// Thread-safety: a view takes no lock. The caller holds the chain's lock (read or write) for
// as long as it uses the view, and references it returns stay valid only that long.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/block/block.h"
#include "util/result.h"

namespace zovuduv::core {

// Miner name -> the heights it mined, in order of application.
using MinerBlockHeights = std::map<std::string, std::vector<uint64_t>, std::less<>>;

class ChainView {
 public:
  virtual ~ChainView() = default;

  // The block count: the stored count when a block database is attached, else the number of
  // blocks in memory; 0 for an empty chain.
  virtual uint64_t Height() const = 0;
  // The block at `height` from the window or the store; none when absent or unreadable.
  virtual std::optional<Block> GetBlock(uint64_t height) const = 0;
  // Calls `fn` for every stored block in height order and stops at its first error, which it
  // returns; also fails when a stored block cannot be read.
  virtual util::Result<> ForEachBlock(
      const std::function<util::Result<>(const Block&)>& fn) const = 0;
  // Calls `fn` for every block of the in-memory window, oldest first.
  virtual void ForEachWindowBlock(const std::function<void(const Block&)>& fn) const = 0;
  virtual const MinerBlockHeights& MinerHeights() const = 0;
  // The miner address of the name's latest block; "" when the name has no statistics or that
  // block named no address.
  virtual std::string MinerAddress(std::string_view miner_name) const = 0;
};

}  // namespace zovuduv::core
