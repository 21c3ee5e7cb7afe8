// A ChainView over blocks held in memory, kept the way block acceptance keeps its per-miner
// records: for tests, benchmarks and tools that hold a chain without a block database.
//
// Thread-safety: none; one thread builds and reads it, or the owner provides exclusion.
#pragma once

#include <algorithm>
#include <cstddef>
#include <utility>
#include <vector>

#include "core/ledger/chain_view.h"

namespace zovuduv::core {

class MemoryChainView : public ChainView {
 public:
  // `window` recent blocks count as held in memory (the rest as stored only).
  explicit MemoryChainView(size_t window = 200) : window_(window) {}

  // Appends `b` as the new tip and records it for its miner.
  void Append(Block b) {
    if (!b.miner_name.empty()) {
      heights_[b.miner_name].push_back(b.index);
      miner_address_[b.miner_name] = b.miner_address;
    }
    blocks_.push_back(std::move(b));
  }
  // Drops the stored blocks below `height` (pruning); the count and the window stay.
  void PruneBelow(uint64_t height) { first_stored_ = std::max(first_stored_, height); }
  // Keeps the first `count` blocks and rebuilds the miner records from them.
  void Truncate(size_t count) {
    std::vector<Block> keep(blocks_.begin(), blocks_.begin() + static_cast<std::ptrdiff_t>(std::min(
                                                                   count, blocks_.size())));
    blocks_.clear();
    heights_.clear();
    miner_address_.clear();
    for (Block& b : keep) Append(std::move(b));
  }
  const std::vector<Block>& blocks() const { return blocks_; }

  uint64_t Height() const override { return blocks_.size(); }
  std::optional<Block> GetBlock(uint64_t height) const override {
    if (height >= blocks_.size() || height < first_stored_) return std::nullopt;
    return blocks_[height];
  }
  util::Result<> ForEachBlock(
      const std::function<util::Result<>(const Block&)>& fn) const override {
    for (size_t i = first_stored_; i < blocks_.size(); ++i) {
      if (util::Result<> r = fn(blocks_[i]); !r.ok()) return r;
    }
    return util::Ok();
  }
  void ForEachWindowBlock(const std::function<void(const Block&)>& fn) const override {
    const size_t start = blocks_.size() > window_ ? blocks_.size() - window_ : 0;
    for (size_t i = start; i < blocks_.size(); ++i) fn(blocks_[i]);
  }
  const MinerBlockHeights& MinerHeights() const override { return heights_; }
  std::string MinerAddress(std::string_view miner_name) const override {
    const auto it = miner_address_.find(miner_name);
    return it == miner_address_.end() ? std::string() : it->second;
  }

 private:
  size_t window_;
  std::vector<Block> blocks_;  // index i holds height i
  uint64_t first_stored_ = 0;
  MinerBlockHeights heights_;
  std::map<std::string, std::string, std::less<>> miner_address_;
};

}  // namespace zovuduv::core
