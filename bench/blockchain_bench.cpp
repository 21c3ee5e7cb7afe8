// Blockchain::Save of a 1 MB block (about 96 signed transfers) beside the floor: one page-store
// commit that puts the same encoded bytes under the block's height key. Save adds the
// conflict check, the block's index entries, the meta and the read back. Both write to fresh
// files in one temporary folder on the same disk, with the store's options. Two BlockDB rows
// between them split the difference into the block write and its index entries.
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <cstdio>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "config/env.h"
#include "core/blockchain/blockchain.h"
#include "pagestore/db.h"

namespace zovuduv::core {
namespace {

constexpr int kTxPerBlock = 96;

void Die(const char* what, const util::Error& e) {
  std::fprintf(stderr, "bench %s failed: %s\n", what, e.message().c_str());
  std::abort();
}

std::string TempFolder(const char* name) {
  std::string tmpl = std::filesystem::temp_directory_path().string() + "/" + name + "-XXXXXX";
  if (::mkdtemp(tmpl.data()) == nullptr) std::abort();
  return tmpl;
}

Block BigBlock(uint64_t index) {
  Block b;
  b.index = index;
  b.timestamp = 1'700'000'000 + static_cast<int64_t>(index) * 30;
  b.prev_hash = std::string(64, 'p');
  b.miner_name = "node1";
  b.miner_address = "zide" + std::string(40, 'm');
  b.transactions_null = false;
  for (int i = 0; i < kTxPerBlock; ++i) {
    Transaction t;
    t.type = "transfer";
    t.from = "zide" + std::string(36, 'a') + std::to_string(1000 + i);
    t.to = "zide" + std::string(36, 'b') + std::to_string(1000 + i);
    t.amount = 1000 + static_cast<uint64_t>(i);
    t.fee = 10;
    t.timestamp = b.timestamp;
    t.nonce = index;
    t.signature = std::string(6586, 'c');  // a Dilithium signature in hex
    t.public_key = std::string(3904, 'd');
    t.hash = t.CalculateHash();
    b.transactions.push_back(std::move(t));
  }
  b.hash = b.CalculateHash();
  return b;
}

void BM_PageStoreCommit1MB(benchmark::State& st) {
  const std::string dir = TempFolder("bench-commit");
  pagestore::Options options;
  options.no_freelist_sync = true;
  auto db = pagestore::DB::Open(dir + "/blocks.db", 0600, &options);
  if (!db.ok()) Die("open", db.error());
  util::Result<> made = (*db)->Update([](pagestore::Tx& tx) -> util::Result<> {
    return tx.CreateBucketIfNotExists(kBlocksBucket).ok() ? util::Ok() : util::Error("bucket");
  });
  if (!made.ok()) Die("bucket", made.error());
  util::Result<std::string> bytes = EncodeBlock(BigBlock(0));
  if (!bytes.ok()) Die("encode", bytes.error());
  uint64_t height = 0;
  for (auto _ : st) {
    util::Result<> r = (*db)->Update([&](pagestore::Tx& tx) -> util::Result<> {
      pagestore::Bucket* b = tx.Bucket(kBlocksBucket);
      b->set_fill_percent(1.0);
      return b->Put(HeightToKey(height), *bytes);
    });
    if (!r.ok()) Die("commit", r.error());
    ++height;
  }
  st.SetBytesProcessed(static_cast<int64_t>(st.iterations() * bytes->size()));
  (void)(*db)->Close();
  std::filesystem::remove_all(dir);
}

void BM_ChainSave1MB(benchmark::State& st) {
  const std::string dir = TempFolder("bench-save");
  config::ScopedEnvSettings env(config::EnvSettings{});
  auto db = BlockDB::Open(dir);
  if (!db.ok()) Die("open", db.error());
  auto chain = Blockchain::WithSharedDB(dir, *db, dir, /*archive_mode=*/true);
  const Block block = BigBlock(0);
  const size_t size = EncodeBlock(block)->size();
  uint64_t height = 0;
  {
    util::WriterLock lock(&chain->mu());
    for (auto _ : st) {
      st.PauseTiming();
      Block next = block;
      next.index = height++;
      next.hash = next.CalculateHash();
      if (util::Result<> r = chain->AppendBlockLocked(std::move(next)); !r.ok())
        Die("append", r.error());
      st.ResumeTiming();
      if (util::Result<> r = chain->SaveLocked(); !r.ok()) Die("save", r.error());
    }
  }
  st.SetBytesProcessed(static_cast<int64_t>(st.iterations() * size));
  chain.reset();
  (void)(*db)->Close();
  std::filesystem::remove_all(dir);
}

// The same commit through BlockDB, with and without the block's index entries: shows what of
// Save's time the index entries take (each lands in its own leaf of a growing bucket). Both
// encode the block inside the loop, as Save does. Put writes index entries too, so the row
// without them puts the encoded block into `blocks` alone.
void BM_BlockDBPut(benchmark::State& st, bool with_index) {
  const std::string dir = TempFolder("bench-put");
  auto db = BlockDB::Open(dir);
  if (!db.ok()) Die("open", db.error());
  Block block = BigBlock(0);
  uint64_t height = 0;
  auto put_block_only = [&]() -> util::Result<> {
    ZV_ASSIGN_OR_RETURN(std::string bytes, EncodeBlock(block));
    return (*db)->Update([&](BlockDB::WriteTxn& txn) -> util::Result<> {
      pagestore::Bucket* b = txn.tx().Bucket(kBlocksBucket);
      b->set_fill_percent(1.0);
      return b->Put(HeightToKey(block.index), bytes);
    });
  };
  for (auto _ : st) {
    block.index = height++;
    util::Result<> r = with_index ? (*db)->PutAndIndex(block) : put_block_only();
    if (!r.ok()) Die("put", r.error());
  }
  (void)(*db)->Close();
  std::filesystem::remove_all(dir);
}

// One PutBatch of `n` small blocks (two transfers each) into a new store, as a migration or a
// bootstrap writes a whole chain: the time per block should not grow with the batch.
void BM_BlockDBPutBatch(benchmark::State& st) {
  const auto n = static_cast<uint64_t>(st.range(0));
  std::vector<Block> blocks;
  blocks.reserve(n);
  for (uint64_t i = 0; i < n; ++i) {
    Block b;
    b.index = i;
    b.timestamp = 1'700'000'000 + static_cast<int64_t>(i) * 30;
    b.miner_name = "node" + std::to_string(i % 3);
    b.miner_address = "zide" + std::string(36, 'm') + std::to_string(1000 + i % 3);
    b.transactions_null = false;
    for (int k = 0; k < 2; ++k) {
      Transaction t;
      t.type = "transfer";
      t.from = "zide" + std::string(36, 'a') + std::to_string(1000 + (i + k) % 50);
      t.to = "zide" + std::string(36, 'b') + std::to_string(1000 + (i * 7 + k) % 50);
      t.amount = 1000 + i;
      t.nonce = i;
      t.hash = t.CalculateHash();
      b.transactions.push_back(std::move(t));
    }
    b.hash = b.CalculateHash();
    blocks.push_back(std::move(b));
  }
  for (auto _ : st) {
    st.PauseTiming();
    const std::string dir = TempFolder("bench-batch");
    auto db = BlockDB::Open(dir);
    if (!db.ok()) Die("open", db.error());
    st.ResumeTiming();
    if (util::Result<> r = (*db)->PutBatch(blocks); !r.ok()) Die("batch", r.error());
    st.PauseTiming();
    (void)(*db)->Close();
    std::filesystem::remove_all(dir);
    st.ResumeTiming();
  }
  st.counters["blocks_per_s"] = benchmark::Counter(static_cast<double>(n),
                                                  benchmark::Counter::kIsIterationInvariantRate);
}

BENCHMARK(BM_PageStoreCommit1MB)->Unit(benchmark::kMillisecond)->MinTime(2.0);
BENCHMARK_CAPTURE(BM_BlockDBPut, BlockOnly, false)->Unit(benchmark::kMillisecond)->MinTime(2.0);
BENCHMARK_CAPTURE(BM_BlockDBPut, WithIndexEntries, true)
    ->Unit(benchmark::kMillisecond)
    ->MinTime(2.0);
BENCHMARK(BM_ChainSave1MB)->Unit(benchmark::kMillisecond)->MinTime(2.0);
BENCHMARK(BM_BlockDBPutBatch)
    ->Arg(1'000)
    ->Arg(10'000)
    ->Arg(40'000)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

}  // namespace
}  // namespace zovuduv::core
