// Blockchain::Save of a 1 MB block (about 96 signed transfers) beside the floor: one page-store
// commit that puts the same encoded bytes under the block's height key. Save adds the
// conflict check, the block's index entries, the meta and the read back. Both write to fresh
// files in one temporary folder on the same disk, with the store's options. Two BlockDB rows
// between them split the difference into the block write and its index entries. The anchor
// beside them: LMDB doing the same puts (the same keys and values into the same bucket names,
// one transaction, synced at commit as the page store syncs). Each row's real time over the
// anchor's is printed after the table.
#include <benchmark/benchmark.h>
#include <lmdb.h>
#include <stdlib.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "bench/ratio_reporter.h"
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
  st.counters["blocks_per_s"] =
      benchmark::Counter(static_cast<double>(n), benchmark::Counter::kIsIterationInvariantRate);
}

// The puts of PutAndIndex for one block, in the order the block database makes them: the block,
// then every index entry sorted by bucket and key, then the index height.
struct Put {
  std::string_view bucket;
  std::string key;
  std::string value;
};
std::vector<Put> PutsOf(const Block& block, const std::string& json) {
  const std::string hk = HeightToKey(block.index);
  std::vector<Put> entries;
  for (const Transaction& t : block.transactions) {
    if (!t.hash.empty()) entries.push_back({kTxIndexBucket, t.hash, hk});
    if (!t.from.empty()) entries.push_back({kAddrBlocksBucket, t.from + hk, ""});
    if (!t.to.empty()) entries.push_back({kAddrBlocksBucket, t.to + hk, ""});
  }
  if (!block.miner_name.empty()) entries.push_back({kMinerBlocksBucket, block.miner_name + hk, ""});
  if (!block.miner_address.empty()) {
    entries.push_back({kAddrBlocksBucket, block.miner_address + hk, ""});
  }
  std::stable_sort(entries.begin(), entries.end(), [](const Put& a, const Put& b) {
    return a.bucket != b.bucket ? a.bucket < b.bucket : a.key < b.key;
  });
  std::vector<Put> out;
  out.push_back({kBlocksBucket, hk, json});
  out.insert(out.end(), entries.begin(), entries.end());
  out.push_back({kIndexMetaBucket, "height", HeightToKey(block.index + 1)});
  return out;
}

void CheckMdb(int rc, const char* what) {
  if (rc != 0) {
    std::fprintf(stderr, "bench lmdb %s failed: %s\n", what, mdb_strerror(rc));
    std::abort();
  }
}

void BM_LmdbPutWithIndexEntries(benchmark::State& st) {
  const std::string dir = TempFolder("bench-lmdb");
  MDB_env* env = nullptr;
  CheckMdb(mdb_env_create(&env), "create");
  CheckMdb(mdb_env_set_maxdbs(env, 8), "maxdbs");
  CheckMdb(mdb_env_set_mapsize(env, size_t{64} << 30), "mapsize");
  CheckMdb(mdb_env_open(env, dir.c_str(), 0, 0600), "open");
  std::map<std::string, MDB_dbi, std::less<>> dbis;
  {
    MDB_txn* txn = nullptr;
    CheckMdb(mdb_txn_begin(env, nullptr, 0, &txn), "begin");
    for (std::string_view name : {kBlocksBucket, kMetaBucket, kTxIndexBucket, kAddrBlocksBucket,
                                  kMinerBlocksBucket, kIndexMetaBucket}) {
      const std::string n(name);
      CheckMdb(mdb_dbi_open(txn, n.c_str(), MDB_CREATE, &dbis[n]), "dbi");
    }
    CheckMdb(mdb_txn_commit(txn), "commit");
  }
  Block block = BigBlock(0);
  uint64_t height = 0;
  for (auto _ : st) {
    block.index = height++;
    util::Result<std::string> json = EncodeBlock(block);
    if (!json.ok()) Die("encode", json.error());
    const std::vector<Put> puts = PutsOf(block, *json);
    MDB_txn* txn = nullptr;
    CheckMdb(mdb_txn_begin(env, nullptr, 0, &txn), "begin");
    for (const Put& p : puts) {
      MDB_val k{p.key.size(), const_cast<char*>(p.key.data())};
      MDB_val v{p.value.size(), const_cast<char*>(p.value.data())};
      CheckMdb(mdb_put(txn, dbis.find(p.bucket)->second, &k, &v, 0), "put");
    }
    CheckMdb(mdb_txn_commit(txn), "commit");
  }
  mdb_env_close(env);
  std::filesystem::remove_all(dir);
}

BENCHMARK(BM_LmdbPutWithIndexEntries)->Unit(benchmark::kMillisecond)->MinTime(2.0);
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

int Main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  bench::RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  const auto& t = reporter.times();
  const auto anchor = t.find("BM_LmdbPutWithIndexEntries/min_time:2.000");
  if (anchor != t.end() && anchor->second > 0) {
    std::printf("\nreal time over LMDB doing the same puts (%.2f ms):\n", anchor->second);
    for (const auto& [name, ms] : t) {
      if (name.find("PutBatch") == std::string::npos) {
        std::printf("  %-45s %.3f\n", name.c_str(), ms / anchor->second);
      }
    }
  }
  benchmark::Shutdown();
  return 0;
}

}  // namespace
}  // namespace zovuduv::core

int main(int argc, char** argv) { return zovuduv::core::Main(argc, argv); }
