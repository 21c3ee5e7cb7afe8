// The chain backup at scale, in one run over one 20,000-block archive chain (a coinbase per
// block, small state), all figures in MB/s of block JSON:
//   backup_MBps    catch-up chunk runs from height 0 to the tip in batches of kBackupBatchChunks
//                  (chunks, then snapshot copy and record; each written through a synced
//                  temporary file);
//   restore_MBps / restore_fast_MBps   RestoreFromBackup / RestoreFromBackupFast of the result
//                  into empty databases;
//   copy_MBps      a plain copy of the same bytes: written, fsynced and read back;
//   zlib9_MBps     zlib level 9 of the same bytes alone, chunk by chunk.
// Goals: restores >= 0.3 x the copy, backup >= 0.7 x the zlib floor; every ratio is printed.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <unistd.h>
#include <zlib.h>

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
#include "node/backup/restore.h"
#include "util/clock.h"

namespace zovuduv::node {
namespace {

namespace fs = std::filesystem;
// A count, not a height: genesis is included, so heights run from 0 to 19,999. The checks below
// depend on that difference.
constexpr uint64_t kBlocks = 20'000;

// Ends the process through abort, so the Setup destructor does not run and the temporary directory
// stays on disk.
void Die(const char* what, const util::Error& e) {
  std::fprintf(stderr, "bench %s failed: %s\n", what, e.message().c_str());
  std::abort();
}

double Seconds(std::chrono::steady_clock::duration d) {
  return std::chrono::duration<double>(d).count();
}

// The source chain shared by the timed stages, built once. The JSON of its blocks is kept in
// memory as input for the copy and zlib stages, so encoding it costs them no time.
struct Setup {
  std::string root;
  std::string data_dir;
  std::shared_ptr<core::BlockDB> db;
  std::unique_ptr<core::Blockchain> chain;
  std::vector<std::string> chunk_json;  // the JSON arrays of the chunks the runs write
  uint64_t json_bytes = 0;

  Setup() {
    // mkdtemp replaces the XXXXXX in place, so the real path can be read from tmpl only after the
    // call.
    std::string tmpl = fs::temp_directory_path().string() + "/bench-backup-XXXXXX";
    if (::mkdtemp(tmpl.data()) == nullptr) std::abort();
    root = tmpl;
    data_dir = root + "/data";
    auto opened = core::BlockDB::Open(data_dir);
    if (!opened.ok()) Die("open", opened.error());
    db = *opened;
    core::Block tip = core::CreateGenesisBlock();
    // Genesis goes in first, so the first flush comes at h = 999 with heights 0 to 999. With
    // 20,000 blocks the last flush falls on h = 19,999 and nothing is left over; the write after
    // the loop matters when kBlocks is not a multiple of 1,000.
    std::vector<core::Block> batch{tip};
    std::vector<core::Block> all{tip};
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
      // The merkle root is taken after the transaction is in the list, and the hash last. The next
      // block copies that hash into prev_hash through tip.
      b.merkle_root = b.CalculateMerkleRoot();
      b.hash = b.CalculateHash();
      tip = b;
      // Copied before b is moved into the batch; the JSON is built from this list later.
      all.push_back(b);
      batch.push_back(std::move(b));
      if (batch.size() == 1000) {
        if (util::Result<> r = db->PutBatch(batch); !r.ok()) Die("put", r.error());
        batch.clear();
      }
    }
    if (!batch.empty() && !db->PutBatch(batch).ok()) std::abort();
    if (!db->SaveMeta(kBlocks, 1).ok()) std::abort();
    // The process clock: the chain's own background work must be able to end at exit.
    core::BlockchainOptions options;
    chain = core::Blockchain::WithSharedDB(data_dir, db, data_dir, /*archive_mode=*/true,
                                           std::move(options));
    chain->InitBlockchain();
    // Stops here if the chain did not come up with all the blocks, since the rates below divide a
    // fixed number of bytes by time.
    if (chain->GetHeight() != kBlocks) {
      std::fprintf(stderr, "bench: chain height %llu\n",
                   static_cast<unsigned long long>(chain->GetHeight()));
      std::abort();
    }
    // Ten blocks per array, which makes 2,000 arrays; the last covers heights 19,990 to 19,999.
    // Brackets and commas count towards json_bytes.
    for (uint64_t s = 0; s < kBlocks; s += 10) {
      std::string json = "[";
      for (uint64_t i = s; i < s + 10 && i < kBlocks; ++i) {
        if (i > s) json += ",";
        json += *core::EncodeBlock(all[i]);
      }
      json += "]";
      json_bytes += json.size();
      chunk_json.push_back(std::move(json));
    }
  }
  ~Setup() {
    // The chain shares db, so it is destroyed before the database is closed and the directory
    // removed.
    chain.reset();
    (void)db->Close();
    fs::remove_all(root);
  }
};

void BM_BackupAndRestores(benchmark::State& state) {
  // Static, so it is built on the first call, before the timing loop, and reused if the function
  // is called again.
  static Setup s;
  const double mb = static_cast<double>(s.json_bytes) / 1e6;
  double backup_s = 0, restore_s = 0, fast_s = 0, copy_s = 0, zlib_s = 0;
  for (auto _ : state) {
    const std::string backup_dir = ChainBackupDir(s.data_dir);
    // Clears the previous iteration's backup so the run starts from height 0 again. It happens
    // before t0, outside the backup time.
    fs::remove_all(backup_dir);
    auto t0 = std::chrono::steady_clock::now();
    {
      BackupStore store({.data_dir = s.data_dir});
      // Repeats until a call returns 0, so the last call, which finds nothing more to do, is timed
      // too.
      for (;;) {
        util::Result<int> n = store.RunIncrementalBackup(*s.chain, kBackupBatchChunks);
        if (!n.ok()) Die("backup", n.error());
        if (*n == 0) break;
      }
      if (store.LastHeight() != kBlocks - 1) std::abort();
    }
    auto t1 = std::chrono::steady_clock::now();
    {
      // Opening and closing the database are part of the restore time.
      auto db = core::BlockDB::Open(s.root + "/restore-tip");
      const RestoreResult r = RestoreFromBackup(backup_dir, **db);
      if (!r.status.ok() || r.written != kBlocks) Die("restore", r.status.error());
      (void)(*db)->Close();
    }
    auto t2 = std::chrono::steady_clock::now();
    {
      auto db = core::BlockDB::Open(s.root + "/restore-fast");
      const RestoreResult r = RestoreFromBackupFast(backup_dir, db->get());
      if (!r.status.ok() || r.written != kBlocks) Die("restore fast", r.status.error());
      (void)(*db)->Close();
    }
    auto t3 = std::chrono::steady_clock::now();
    {
      const std::string path = s.root + "/copy";
      // O_TRUNC matters from the second iteration on, because the copy is not deleted between
      // iterations.
      const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_TRUNC, 0644);
      for (const std::string& c : s.chunk_json) {
        if (::write(fd, c.data(), c.size()) != static_cast<ssize_t>(c.size())) std::abort();
      }
      ::fsync(fd);
      ::lseek(fd, 0, SEEK_SET);
      std::string back(s.json_bytes, '\0');
      if (::read(fd, back.data(), back.size()) != static_cast<ssize_t>(back.size())) std::abort();
      benchmark::DoNotOptimize(back.data());
      ::close(fd);
    }
    auto t4 = std::chrono::steady_clock::now();
    for (const std::string& c : s.chunk_json) {
      // compressBound gives the worst-case size, so the output always fits. compress2 overwrites
      // out_len with the actual length, hence a fresh value for each chunk.
      uLongf out_len = compressBound(c.size());
      std::string out(out_len, '\0');
      if (compress2(reinterpret_cast<Bytef*>(out.data()), &out_len,
                    reinterpret_cast<const Bytef*>(c.data()), c.size(), 9) != Z_OK) {
        std::abort();
      }
      benchmark::DoNotOptimize(out.data());
    }
    auto t5 = std::chrono::steady_clock::now();
    backup_s += Seconds(t1 - t0);
    restore_s += Seconds(t2 - t1);
    fast_s += Seconds(t3 - t2);
    copy_s += Seconds(t4 - t3);
    zlib_s += Seconds(t5 - t4);
    // Both restores must start from empty databases in the next iteration. Removal comes after t5,
    // so no stage is charged for it.
    fs::remove_all(s.root + "/restore-tip");
    fs::remove_all(s.root + "/restore-fast");
  }
  const double n = static_cast<double>(state.iterations());
  // Each rate divides the same uncompressed JSON size by its stage's time, even where compressed
  // data is handled. With 10 MB, 3 iterations and 2 s in total, the rate is 15 MB/s.
  const double backup = mb * n / backup_s, restore = mb * n / restore_s, fast = mb * n / fast_s;
  const double copy = mb * n / copy_s, zlib = mb * n / zlib_s;
  state.counters["json_MB"] = mb;
  state.counters["backup_MBps"] = backup;
  state.counters["restore_MBps"] = restore;
  state.counters["restore_fast_MBps"] = fast;
  state.counters["copy_MBps"] = copy;
  state.counters["zlib9_MBps"] = zlib;
  // The sizes cancel out, so backup/zlib equals zlib time over backup time: 7 s against 10 s gives
  // 0.7. The goals are printed, and missing one does not fail the run.
  std::printf(
      "ratios: backup/zlib9 %.3f (goal >= 0.7), restore/copy %.3f, restore_fast/copy %.3f "
      "(goal >= 0.3)\n",
      backup / zlib, restore / copy, fast / copy);
}
// Wall time is used so that waiting on the disk counts. The time reported for the row covers all
// the stages and the cleanup together; the counters hold the separate figures.
BENCHMARK(BM_BackupAndRestores)->Unit(benchmark::kMillisecond)->Iterations(1)->UseRealTime();

}  // namespace
}  // namespace zovuduv::node
