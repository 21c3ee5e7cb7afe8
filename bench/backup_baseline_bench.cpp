// The full baseline at scale, over a 1,000-block archive chain whose state holds 100,000
// accounts:
//   first_chunk_ms   the baseline's first chunk on a fresh store (chunk file, the state snapshot
//                    copy, the record);
//   floor_ms         the snapshot of the same state alone: CreateSnapshotSafe, compact JSON and
//                    gzip level 9;
//   batch_chunk_ms   one chunk of the later batches (kBackupBatchChunks chunks share one record
//                    save; the snapshot is written again only by the batch that reaches the tip).
// Goal: first_chunk <= 1.2 x floor. The projected baseline of 1,000,000 blocks is printed:
// the first and the last batch write the snapshot, every other chunk costs batch_chunk.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "core/block/genesis.h"
#include "core/blockchain/blockchain.h"
#include "core/blockdb/blockdb.h"
#include "core/transaction/transaction.h"
#include "node/backup/backup_store.h"
#include "node/backup/chunk_files.h"
#include "util/format.h"
#include "util/json.h"

namespace zovuduv::node {
namespace {

namespace fs = std::filesystem;
constexpr uint64_t kBlocks = 1'000;
constexpr int kAccounts = 100'000;

void Die(const char* what, const util::Error& e) {
  std::fprintf(stderr, "bench %s failed: %s\n", what, e.message().c_str());
  std::abort();
}

double Ms(std::chrono::steady_clock::duration d) {
  return std::chrono::duration<double, std::milli>(d).count();
}

struct Setup {
  std::string root;
  std::string data_dir;
  std::shared_ptr<core::BlockDB> db;
  std::unique_ptr<core::Blockchain> chain;

  Setup() {
    std::string tmpl = fs::temp_directory_path().string() + "/bench-baseline-XXXXXX";
    if (::mkdtemp(tmpl.data()) == nullptr) std::abort();
    root = tmpl;
    data_dir = root + "/data";
    auto opened = core::BlockDB::Open(data_dir);
    if (!opened.ok()) Die("open", opened.error());
    db = *opened;
    core::Block tip = core::CreateGenesisBlock();
    std::vector<core::Block> batch{tip};
    for (uint64_t h = 1; h < kBlocks; ++h) {
      core::Block b;
      b.index = h;
      b.timestamp = tip.timestamp + 30;
      b.prev_hash = tip.hash;
      b.miner_name = "node1";
      b.miner_address = "zide0000000000000000000000000000000000000001";
      b.difficulty = 1;
      b.transactions_null = false;
      core::Transaction cb;
      cb.type = std::string(core::kTxCoinbase);
      cb.to = b.miner_address;
      cb.amount = 100'000;
      cb.timestamp = b.timestamp;
      cb.nonce = h;
      cb.hash = cb.CalculateHash();
      b.transactions.push_back(std::move(cb));
      b.merkle_root = b.CalculateMerkleRoot();
      b.hash = b.CalculateHash();
      tip = b;
      batch.push_back(std::move(b));
    }
    if (util::Result<> r = db->PutBatch(batch); !r.ok()) Die("put", r.error());
    if (!db->SaveMeta(kBlocks, 1).ok()) std::abort();
    chain = core::Blockchain::WithSharedDB(data_dir, db, data_dir, /*archive_mode=*/true,
                                           core::BlockchainOptions{});
    chain->InitBlockchain();
    if (chain->GetHeight() != kBlocks) std::abort();
    util::WriterLock lock(&chain->mu());
    for (int i = 0; i < kAccounts; ++i) {
      chain->LedgerLocked().balances[util::Format("zide%040d", i)] = 1'000'000 + i;
    }
  }
  ~Setup() {
    chain.reset();
    (void)db->Close();
    fs::remove_all(root);
  }
};

void BM_FullBaselineChunk(benchmark::State& state) {
  static Setup s;
  double first_ms = 0, floor_ms = 0, batch_ms = 0;
  for (auto _ : state) {
    fs::remove_all(ChainBackupDir(s.data_dir));
    auto t0 = std::chrono::steady_clock::now();
    BackupStore store({.data_dir = s.data_dir});
    store.ResetProgressForFullBaseline();
    util::Result<int> one = store.RunIncrementalBackup(*s.chain, 1);
    if (!one.ok() || *one != kBackupChunkBlocks) Die("first chunk", one.error());
    auto t1 = std::chrono::steady_clock::now();
    util::Result<core::StateSnapshot> snap = s.chain->CreateSnapshotSafe();
    if (!snap.ok()) Die("snapshot", snap.error());
    std::string json;
    util::json::Writer w(&json);
    snap->WriteJson(&w);
    util::Result<std::string> gz = GzipBest(json);
    if (!gz.ok()) Die("gzip", gz.error());
    benchmark::DoNotOptimize(gz->data());
    auto t2 = std::chrono::steady_clock::now();
    // A batch of chunks that does not reach the tip: no snapshot.
    util::Result<int> more = store.RunIncrementalBackup(*s.chain, kBackupBatchChunks / 2);
    if (!more.ok()) Die("batch", more.error());
    const int chunks = *more / kBackupChunkBlocks;
    auto t3 = std::chrono::steady_clock::now();
    first_ms += Ms(t1 - t0);
    floor_ms += Ms(t2 - t1);
    batch_ms += Ms(t3 - t2) / chunks;
  }
  const double n = static_cast<double>(state.iterations());
  first_ms /= n;
  floor_ms /= n;
  batch_ms /= n;
  state.counters["first_chunk_ms"] = first_ms;
  state.counters["floor_ms"] = floor_ms;
  state.counters["batch_chunk_ms"] = batch_ms;
  const double chunks = 1'000'000.0 / kBackupChunkBlocks;
  const double projected_s = (2 * first_ms + (chunks - 2) * batch_ms) / 1000.0;
  std::printf(
      "ratio: first_chunk/floor %.3f (goal <= 1.2); projected baseline of 1,000,000 blocks "
      "with this state: %.0f s\n",
      first_ms / floor_ms, projected_s);
}
BENCHMARK(BM_FullBaselineChunk)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();

}  // namespace
}  // namespace zovuduv::node
