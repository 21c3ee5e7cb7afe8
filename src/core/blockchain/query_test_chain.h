// Blocks and a chain over a temporary block database for the query tests.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include "config/emission.h"
#include "config/env.h"
#include "core/blockchain/blockchain.h"
#include "testsupport/temp_dir.h"
#include "util/clock.h"

namespace zovuduv::core::query_test {

inline constexpr uint64_t kZide = config::kZiviPerZide;
// The address whose history and balance the query tests read.
inline constexpr char kMe[] = "zide-me";

inline Transaction Tx(std::string hash, std::string type, std::string from, std::string to,
                      uint64_t amount = 0, uint64_t fee = 0) {
  return Transaction{.hash = std::move(hash),
                     .type = std::move(type),
                     .from = std::move(from),
                     .to = std::move(to),
                     .amount = amount,
                     .fee = fee};
}

// Fixes the block's Merkle root and hash after its fields changed.
inline void Seal(Block& b) {
  b.merkle_root = b.CalculateMerkleRoot();
  b.hash = b.CalculateHash();
}

// A chain of linked blocks with real hashes: block i is mined by "node<i % 3>" ("genesis" for
// block 0) at 1000 + 30 i and carries one coinbase.
inline std::vector<Block> LinkedBlocks(uint64_t n) {
  std::vector<Block> out;
  out.reserve(static_cast<size_t>(n));
  for (uint64_t i = 0; i < n; ++i) {
    Block b;
    b.index = i;
    b.timestamp = 1000 + static_cast<int64_t>(i) * 30;
    b.prev_hash = i == 0 ? "" : out.back().hash;
    b.miner_name = i == 0 ? "genesis" : "node" + std::to_string(i % 3);
    b.miner_address = "zide" + b.miner_name;
    b.transactions = {Tx("cb-" + std::to_string(i), "coinbase", "", b.miner_address, kZide)};
    b.transactions_null = false;
    Seal(b);
    out.push_back(std::move(b));
  }
  return out;
}

inline std::vector<uint64_t> Indexes(const std::vector<Block>& blocks) {
  std::vector<uint64_t> out;
  for (const Block& b : blocks) out.push_back(b.index);
  return out;
}

inline std::vector<uint64_t> Range(uint64_t from, uint64_t to_inclusive, bool descending = false) {
  std::vector<uint64_t> out;
  for (uint64_t i = from; i <= to_inclusive; ++i) out.push_back(i);
  if (descending) std::reverse(out.begin(), out.end());
  return out;
}

// A chain over a block database in a temporary folder, on a fake clock. Load stores the blocks
// and appends them to the window (what acceptance does once the blocks were validated).
class QueryTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto db = BlockDB::Open(dir_.path());
    ASSERT_TRUE(db.ok()) << db.error().message();
    db_ = *db;
    Reopen();
  }

  // A new chain object over the same store (e.g. after a window-size change).
  void Reopen() {
    chain_ = Blockchain::WithSharedDB(dir_.path(), db_, dir_.path(), false,
                                      BlockchainOptions{.clock = &clock_});
  }

  // Into an empty window only the blocks it keeps are appended: every append past a full
  // window moves the whole window, and long chains made that the fixture's main cost.
  void Load(const std::vector<Block>& blocks) {
    ASSERT_TRUE(db_->PutBatch(blocks).ok());
    size_t first = 0;
    {
      util::ReaderLock lock(&chain_->mu());
      const size_t window = chain_->BlockRAMWindow();
      if (chain_->WindowLocked().empty() && blocks.size() > window) first = blocks.size() - window;
    }
    for (size_t i = first; i < blocks.size(); ++i) ASSERT_TRUE(chain_->AppendBlock(blocks[i]).ok());
  }

  config::ScopedEnvSettings env_{config::EnvSettings{}};
  testsupport::TempDir dir_{"queries"};
  util::FakeClock clock_;
  std::shared_ptr<BlockDB> db_;
  std::unique_ptr<Blockchain> chain_;
};

}  // namespace zovuduv::core::query_test
