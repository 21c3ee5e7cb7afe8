// Block acceptance at scale: AddBlock of blocks with 100 signed transfers over a ledger of
// 100,000 accounts, fsync on, the process pinned to k = 1, 2 and 4 cores (the signature check
// spreads over the cores it may use). Beside it the floors of one block in the same run: the
// Verify of its 100 signatures on one core, ComputeStateHash of that ledger (unpinned, and on
// the k cores of each AddBlock row), one page-store commit of the block through the store, and
// a full copy of the ledger (the cost a rollback point filled by assignment would add;
// AddBlock keeps an undo journal instead). Counters split
// the block time: the header and transaction checks (ValidateBlock, signatures included) against
// the rest of AddBlock; `verify_ms` is the signature check alone, as the chain runs it on the
// signature threads of those k cores. `ratio` is the row's block time over its floor
// (`floor_ms`: verify floor / k + state-hash floor on those k cores + commit floor, from the floor
// rows of the same run), and the blocks at snapshot points are shown apart. A block refused at its
// state-hash check shows what taking a block back costs.
//
// The rebuild from genesis over a 20,000-block store (10 transfers per block among 10,000
// addresses, signature filler of the real size) beside a plain decode walk of the same store.
#include <benchmark/benchmark.h>
#include <sched.h>
#include <stdlib.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "config/env.h"
#include "core/block/genesis.h"
#include "core/blockchain/blockchain.h"
#include "core/ledger/verify_pool.h"
#include "core/snapshot/snapshot.h"
#include "core/state_hash/state_hash.h"
#include "core/wallet/wallet.h"
#include "util/clock.h"
#include "util/console.h"
#include "util/hex.h"
#include "util/sha256.h"
#include "util/sync.h"

namespace zovuduv::core {
namespace {

constexpr int kAccounts = 100'000;
constexpr int kTxPerBlock = 100;

void Die(const char* what, const util::Error& e) {
  std::fprintf(stderr, "bench %s failed: %s\n", what, e.message().c_str());
  std::abort();
}

std::string TempFolder(const char* name) {
  std::string tmpl = std::filesystem::temp_directory_path().string() + "/" + name + "-XXXXXX";
  if (::mkdtemp(tmpl.data()) == nullptr) std::abort();
  return tmpl;
}

std::string Account(int i) {
  char buf[48];
  std::snprintf(buf, sizeof(buf), "zide%040d", i);
  return buf;
}

// The floors of this run in milliseconds, filled by their rows (which run before the AddBlock
// rows): the ratio counter of an AddBlock row compares its block time with them.
struct Floors {
  double verify_one_core = 0;
  double state_hash_on_cores[5] = {};
  double commit = 0;
};
Floors& RunFloors() {
  static Floors floors;
  return floors;
}

double MeanMs(const benchmark::State& st, double total_ms) {
  return st.iterations() == 0 ? 0 : total_ms / static_cast<double>(st.iterations());
}

double ElapsedMs(std::chrono::steady_clock::time_point since) {
  return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - since)
      .count();
}

// Restricts the process to its first `k` allowed cores; returns false when it has fewer.
bool PinToCores(int k, cpu_set_t* saved) {
  sched_getaffinity(0, sizeof(*saved), saved);
  if (CPU_COUNT(saved) < k) return false;
  cpu_set_t set;
  CPU_ZERO(&set);
  int taken = 0;
  for (int c = 0; c < CPU_SETSIZE && taken < k; ++c) {
    if (CPU_ISSET(c, saved)) {
      CPU_SET(c, &set);
      ++taken;
    }
  }
  return sched_setaffinity(0, sizeof(set), &set) == 0;
}

// The 100 senders, made once (key generation is slow).
const std::vector<Wallet>& Senders() {
  static const std::vector<Wallet>* senders = [] {
    auto* v = new std::vector<Wallet>;
    for (int i = 0; i < kTxPerBlock; ++i) v->push_back(*NewWallet());
    return v;
  }();
  return *senders;
}

Block NextBlock(const Block& tip, uint64_t round) {
  Block b;
  b.index = tip.index + 1;
  b.timestamp = tip.timestamp + 30;
  b.prev_hash = tip.hash;
  b.miner_name = "node1";
  b.miner_address = Account(0);
  b.difficulty = 1;
  b.transactions_null = false;
  for (int i = 0; i < kTxPerBlock; ++i) {
    const Wallet& w = Senders()[static_cast<size_t>(i)];
    Transaction t;
    t.type = std::string(kTxTransfer);
    t.from = w.address();
    t.to = Account(static_cast<int>((round * kTxPerBlock + static_cast<uint64_t>(i)) % kAccounts));
    t.amount = 1000;
    t.fee = 10;
    t.timestamp = b.timestamp;
    t.nonce = round;
    t.hash = t.CalculateHash();
    if (util::Result<> s = w.SignTransaction(&t); !s.ok()) Die("sign", s.error());
    b.transactions.push_back(std::move(t));
  }
  b.merkle_root = b.CalculateMerkleRoot();
  b.hash = b.CalculateHash();
  return b;
}

struct AcceptSetup {
  std::string dir;
  util::FakeClock clock{
      util::WallTime(std::chrono::seconds(kDefaultGenesisTimestamp + 10'000'000))};
  std::shared_ptr<BlockDB> db;
  std::unique_ptr<Blockchain> chain;
  uint64_t round = 0;

  // `pool`: the chain's signature threads; null: the process's pool.
  explicit AcceptSetup(std::shared_ptr<VerifyPool> pool = nullptr)
      : dir(TempFolder("bench-accept")) {
    auto opened = BlockDB::Open(dir);
    if (!opened.ok()) Die("open", opened.error());
    db = *opened;
    BlockchainOptions options;
    options.clock = &clock;
    options.verify_pool = std::move(pool);
    chain = Blockchain::WithSharedDB(dir, db, dir, /*archive_mode=*/true, std::move(options));
    if (util::Result<> r = chain->InitBlockchainV2(CreateGenesisBlock()); !r.ok())
      Die("init", r.error());
    util::WriterLock lock(&chain->mu());
    for (int i = 0; i < kAccounts; ++i) chain->LedgerLocked().balances[Account(i)] = 1'000'000;
    for (const Wallet& w : Senders()) {
      chain->LedgerLocked().balances[w.address()] = 1'000'000'000'000;
    }
  }
  ~AcceptSetup() {
    chain.reset();
    (void)db->Close();
    std::filesystem::remove_all(dir);
  }
};

void BM_AddBlock(benchmark::State& st) {
  const int k = static_cast<int>(st.range(0));
  cpu_set_t saved;
  if (!PinToCores(k, &saved)) {
    st.SkipWithError("fewer cores than asked");
    return;
  }
  util::ScopedConsoleCapture quiet([](std::string_view) {});
  // Made after pinning: the chain's signature threads are sized for these cores and run on them.
  AcceptSetup s;
  double validate_ms = 0;
  double verify_ms = 0;
  double block_ms = 0;
  double point_ms = 0;
  double points = 0;
  double plain_max_ms = 0;
  const std::shared_ptr<VerifyPool> pool = VerifyPool::Shared();  // the chain's own
  for (auto _ : st) {
    st.PauseTiming();
    const Block block = NextBlock(*s.chain->GetLastBlock(), ++s.round);
    // The checks alone, outside the timed part, for the split of the block time.
    const auto v0 = std::chrono::steady_clock::now();
    pool->ForEach(block.transactions.size(), [&](size_t i) {
      if (util::Result<> v = block.transactions[i].Verify(); !v.ok()) Die("verify", v.error());
    });
    verify_ms += ElapsedMs(v0);
    const auto t0 = std::chrono::steady_clock::now();
    {
      util::ReaderLock lock(&s.chain->mu());
      if (util::Result<> v = s.chain->ValidateBlockLocked(block); !v.ok())
        Die("validate", v.error());
    }
    validate_ms += ElapsedMs(t0);
    // The chain height after the block is its index + 1.
    const bool snapshot_point = (block.index + 1) % kSnapshotIntervalBlocks == 0;
    st.ResumeTiming();
    const auto a0 = std::chrono::steady_clock::now();
    if (util::Result<> r = s.chain->AddBlock(block); !r.ok()) Die("add", r.error());
    const double add_ms = ElapsedMs(a0);
    block_ms += add_ms;
    if (snapshot_point) {
      point_ms += add_ms;
      ++points;
    } else {
      plain_max_ms = std::max(plain_max_ms, add_ms);
    }
  }
  st.counters["validate_ms"] = MeanMs(st, validate_ms);
  st.counters["verify_ms"] = MeanMs(st, verify_ms);
  // Blocks at a snapshot point (every 20th) write the state snapshot besides the block.
  st.counters["snapshot_block_ms"] = points == 0 ? 0 : point_ms / points;
  st.counters["snapshot_blocks"] = points;
  st.counters["plain_max_ms"] = plain_max_ms;
  // Block time over verify floor / k + state-hash floor on these k cores + commit floor.
  const Floors& f = RunFloors();
  const double floor_ms = f.verify_one_core / k + f.state_hash_on_cores[k] + f.commit;
  if (f.verify_one_core > 0 && f.state_hash_on_cores[k] > 0 && f.commit > 0) {
    st.counters["floor_ms"] = floor_ms;
    st.counters["ratio"] = MeanMs(st, block_ms) / floor_ms;
  }
  st.counters["tx_per_s_per_core"] = benchmark::Counter(
      static_cast<double>(st.iterations()) * kTxPerBlock / k, benchmark::Counter::kIsRate);
  sched_setaffinity(0, sizeof(saved), &saved);
}

// The 1,000 blocks of 100 signed transfers the batch rows apply, made and signed once, on every
// core.
const std::vector<Block>& BatchRun() {
  static const std::vector<Block>* made = [] {
    constexpr int kBlocks = 1000;
    auto* run = new std::vector<Block>;
    Block tip = CreateGenesisBlock();
    for (int i = 0; i < kBlocks; ++i) {
      Block b;
      b.index = tip.index + 1;
      b.timestamp = tip.timestamp + 30;
      b.miner_name = "node1";
      b.miner_address = Account(0);
      b.difficulty = 1;
      b.transactions_null = false;
      for (int t = 0; t < kTxPerBlock; ++t) {
        Transaction tx;
        tx.type = std::string(kTxTransfer);
        tx.from = Senders()[static_cast<size_t>(t)].address();
        tx.to = Account((i * kTxPerBlock + t) % kAccounts);
        tx.amount = 1000;
        tx.fee = 10;
        tx.timestamp = b.timestamp;
        tx.nonce = static_cast<uint64_t>(i + 1);
        tx.hash = tx.CalculateHash();
        b.transactions.push_back(std::move(tx));
      }
      run->push_back(std::move(b));
      tip = run->back();
    }
    std::vector<std::thread> signers;
    const unsigned n = std::max(1u, std::thread::hardware_concurrency());
    for (unsigned w = 0; w < n; ++w) {
      signers.emplace_back([run, w, n] {
        for (size_t i = w; i < run->size() * kTxPerBlock; i += n) {
          Transaction& tx = (*run)[i / kTxPerBlock].transactions[i % kTxPerBlock];
          const Wallet& from = Senders()[i % kTxPerBlock];
          if (util::Result<> r = from.SignTransaction(&tx); !r.ok()) Die("sign", r.error());
        }
      });
    }
    for (std::thread& t : signers) t.join();
    std::string prev = CreateGenesisBlock().hash;
    for (Block& b : *run) {
      b.prev_hash = prev;
      b.merkle_root = b.CalculateMerkleRoot();
      b.hash = b.CalculateHash();
      prev = b.hash;
    }
    std::fprintf(stderr, "AddBlockBatch: %d blocks signed\n", kBlocks);
    return run;
  }();
  return *made;
}

// Blocks/s of the one-thread batch row on 4 cores, for the pool row's speedup.
double& OneThreadBatchBlocksPerS() {
  static double v = 0;
  return v;
}

// AddBlockBatch of the 1,000 blocks in one call, pinned to `cores` cores, its signatures checked
// on a pool of `threads` threads (0: the chain's own, sized for those cores), beside the floor
// of its serial part: SHA-256 of the state text after the run, rendered once. `goal_ratio` is
// the run's blocks/s over 1 / that SHA-256 time; the pool row on 4 cores also shows its
// `speedup` over the one-thread row of the same run.
void BM_AddBlockBatch(benchmark::State& st) {
  const int cores = static_cast<int>(st.range(0));
  const int threads = static_cast<int>(st.range(1));
  util::ScopedConsoleCapture quiet([](std::string_view) {});
  std::vector<Block> run = BatchRun();
  const auto blocks = static_cast<int>(run.size());
  cpu_set_t saved;
  if (!PinToCores(cores, &saved)) {
    st.SkipWithError("fewer cores than asked");
    return;
  }
  // Made after pinning: the chain's pool is sized for these cores and its workers run on them.
  AcceptSetup s(threads > 0 ? std::make_shared<VerifyPool>(static_cast<unsigned>(threads))
                            : nullptr);
  double run_ms = 0;
  for (auto _ : st) {
    const auto t0 = std::chrono::steady_clock::now();
    const Blockchain::BatchResult r = s.chain->AddBlockBatch(std::move(run), false);
    run_ms = ElapsedMs(t0);
    if (r.error || r.applied != blocks) {
      Die("batch", r.error ? *r.error : util::Error("not every block applied"));
    }
  }
  sched_setaffinity(0, sizeof(saved), &saved);
  std::string text;
  {
    const Blockchain& c = *s.chain;
    util::ReaderLock lock(&c.mu());
    const LedgerState& l = c.LedgerLocked();
    for (const auto& [a, v] : l.balances) {
      if (v != 0) text += "B:" + a + ":" + std::to_string(v) + "\n";
    }
    for (const auto& [a, v] : l.nonces) {
      if (v != 0) text += "N:" + a + ":" + std::to_string(v) + "\n";
    }
    text += "TB:" + std::to_string(l.total_burned) +
            "\nBODRR:" + std::to_string(l.bodrr_pool_zivi) + "\n";
    if (util::HexEncode(util::Sha256(text)) != c.ComputeStateHashLocked()) {
      Die("floor", util::Error("state text differs from the chain's state hash"));
    }
  }
  const auto h0 = std::chrono::steady_clock::now();
  constexpr int kHashes = 10;
  for (int i = 0; i < kHashes; ++i) benchmark::DoNotOptimize(util::Sha256(text));
  const double sha_ms = ElapsedMs(h0) / kHashes;
  const double blocks_per_s = blocks / (run_ms / 1000);
  st.counters["blocks_per_s"] = blocks_per_s;
  st.counters["sha_ms"] = sha_ms;
  st.counters["goal_ratio"] = blocks_per_s / (1000 / sha_ms);
  st.counters["text_mb"] = static_cast<double>(text.size()) / 1e6;
  if (cores == 4 && threads == 1) OneThreadBatchBlocksPerS() = blocks_per_s;
  if (cores == 4 && threads == 0 && OneThreadBatchBlocksPerS() > 0) {
    st.counters["speedup"] = blocks_per_s / OneThreadBatchBlocksPerS();
  }
}

// AddBlock of a block whose state hash is wrong, on one core: checked, applied, hashed and taken
// back through the undo journal; the chain stays at its tip, so every round refuses again.
void BM_RefusedBlock(benchmark::State& st) {
  cpu_set_t saved;
  PinToCores(1, &saved);
  util::ScopedConsoleCapture quiet([](std::string_view) {});
  AcceptSetup s;
  for (auto _ : st) {
    st.PauseTiming();
    Block block = NextBlock(*s.chain->GetLastBlock(), ++s.round);
    block.state_hash = std::string(64, 'a');
    block.hash = block.CalculateHash();
    st.ResumeTiming();
    if (s.chain->AddBlock(block).ok()) std::abort();
  }
  sched_setaffinity(0, sizeof(saved), &saved);
}

void BM_VerifyFloorOneCore(benchmark::State& st) {
  cpu_set_t saved;
  PinToCores(1, &saved);
  const Block block = NextBlock(CreateGenesisBlock(), 1);
  const auto t0 = std::chrono::steady_clock::now();
  for (auto _ : st) {
    for (const Transaction& tx : block.transactions) {
      if (util::Result<> v = tx.Verify(); !v.ok()) Die("verify", v.error());
    }
  }
  RunFloors().verify_one_core = MeanMs(st, ElapsedMs(t0));
  st.counters["tx_per_s"] = benchmark::Counter(static_cast<double>(st.iterations()) * kTxPerBlock,
                                               benchmark::Counter::kIsRate);
  sched_setaffinity(0, sizeof(saved), &saved);
}

void BM_StateHashFloor(benchmark::State& st) {
  util::ScopedConsoleCapture quiet([](std::string_view) {});
  AcceptSetup s;
  for (auto _ : st) benchmark::DoNotOptimize(s.chain->ComputeStateHash());
}

// The same on the k cores an AddBlock row is pinned to: on one core the walk and the digest
// cannot overlap, so that row's floor is this one.
void BM_StateHashFloorOnCores(benchmark::State& st) {
  cpu_set_t saved;
  if (!PinToCores(static_cast<int>(st.range(0)), &saved)) {
    st.SkipWithError("fewer cores than asked");
    return;
  }
  util::ScopedConsoleCapture quiet([](std::string_view) {});
  AcceptSetup s;
  const auto t0 = std::chrono::steady_clock::now();
  for (auto _ : st) benchmark::DoNotOptimize(s.chain->ComputeStateHash());
  RunFloors().state_hash_on_cores[st.range(0)] = MeanMs(st, ElapsedMs(t0));
  sched_setaffinity(0, sizeof(saved), &saved);
}

// A full copy of the 100,000-account ledger into a ledger kept across iterations: what a
// rollback point refilled by assignment would cost each block. AddBlock instead records what the
// block overwrites in an undo journal.
void BM_RollbackCopy(benchmark::State& st) {
  util::ScopedConsoleCapture quiet([](std::string_view) {});
  AcceptSetup s;
  const Blockchain& chain = *s.chain;
  LedgerState point;
  for (auto _ : st) {
    util::ReaderLock lock(&chain.mu());
    point = chain.LedgerLocked();
    benchmark::DoNotOptimize(point.balances.size());
  }
}

void BM_CommitFloor(benchmark::State& st) {
  util::ScopedConsoleCapture quiet([](std::string_view) {});
  const std::string dir = TempFolder("bench-commit");
  auto db = BlockDB::Open(dir);
  if (!db.ok()) Die("open", db.error());
  Block block = NextBlock(CreateGenesisBlock(), 1);
  uint64_t height = 0;
  const auto t0 = std::chrono::steady_clock::now();
  for (auto _ : st) {
    block.index = height++;
    if (util::Result<> r = (*db)->Put(block); !r.ok()) Die("put", r.error());
  }
  RunFloors().commit = MeanMs(st, ElapsedMs(t0));
  (void)(*db)->Close();
  std::filesystem::remove_all(dir);
}

// --- Rebuild over 20,000 blocks ---

struct RebuildStore {
  std::string dir;
  std::shared_ptr<BlockDB> db;
  static constexpr uint64_t kBlocks = 20'000;

  RebuildStore() : dir(TempFolder("bench-rebuild")) {
    auto opened = BlockDB::Open(dir);
    if (!opened.ok()) Die("open", opened.error());
    db = *opened;
    Block tip = CreateGenesisBlock();
    std::vector<Block> batch{tip};
    for (uint64_t h = 1; h < kBlocks; ++h) {
      Block b;
      b.index = h;
      b.timestamp = tip.timestamp + 30;
      b.prev_hash = tip.hash;
      b.miner_name = "node1";
      b.miner_address = Account(0);
      b.transactions_null = false;
      Transaction cb;
      cb.type = std::string(kTxCoinbase);
      cb.to = Account(0);
      cb.amount = 100'000;
      cb.timestamp = b.timestamp;
      cb.nonce = h;
      cb.hash = cb.CalculateHash();
      b.transactions.push_back(std::move(cb));
      for (int i = 0; i < 10; ++i) {
        Transaction t;
        t.type = std::string(kTxTransfer);
        t.from = Account(0);
        t.to = Account(static_cast<int>((h * 7 + static_cast<uint64_t>(i)) % 10'000));
        t.amount = 1;
        t.fee = 1;
        t.timestamp = b.timestamp;
        t.nonce = h;
        t.signature = std::string(6586, 'c');
        t.public_key = std::string(3904, 'd');
        t.hash = t.CalculateHash();
        b.transactions.push_back(std::move(t));
      }
      b.hash = b.CalculateHash();
      tip = b;
      batch.push_back(std::move(b));
      if (batch.size() == 1000) {
        if (util::Result<> r = db->PutBatch(batch); !r.ok()) Die("put", r.error());
        batch.clear();
      }
    }
    if (!batch.empty() && !db->PutBatch(batch).ok()) std::abort();
    (void)db->SaveMeta(kBlocks, 1);
  }
  ~RebuildStore() {
    (void)db->Close();
    std::filesystem::remove_all(dir);
  }
};

RebuildStore& Store() {
  static RebuildStore* store = new RebuildStore;
  return *store;
}

void BM_RebuildStateFromGenesis(benchmark::State& st) {
  util::ScopedConsoleCapture quiet([](std::string_view) {});
  RebuildStore& s = Store();
  auto chain = Blockchain::WithSharedDB(s.dir, s.db, s.dir + "/no-snapshots", true);
  {
    util::WriterLock lock(&chain->mu());
    chain->SetDBHeightLocked(RebuildStore::kBlocks);
  }
  for (auto _ : st) {
    util::WriterLock lock(&chain->mu());
    chain->RebuildStateLocked();
  }
  st.counters["blocks_per_s"] = benchmark::Counter(
      static_cast<double>(st.iterations() * RebuildStore::kBlocks), benchmark::Counter::kIsRate);
}

void BM_DecodeWalk(benchmark::State& st) {
  RebuildStore& s = Store();
  for (auto _ : st) {
    uint64_t n = 0;
    (void)s.db->ForEach([&n](const Block&) {
      ++n;
      return util::Ok();
    });
    benchmark::DoNotOptimize(n);
  }
  st.counters["blocks_per_s"] = benchmark::Counter(
      static_cast<double>(st.iterations() * RebuildStore::kBlocks), benchmark::Counter::kIsRate);
}

BENCHMARK(BM_VerifyFloorOneCore)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_StateHashFloor)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_StateHashFloorOnCores)
    ->Arg(1)
    ->Arg(2)
    ->Arg(4)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();
BENCHMARK(BM_CommitFloor)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_RollbackCopy)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_AddBlock)->Arg(1)->Arg(2)->Arg(4)->Unit(benchmark::kMillisecond)->UseRealTime();
// One core, then 4 cores with one signature thread, then 4 cores with the chain's pool.
BENCHMARK(BM_AddBlockBatch)
    ->Args({1, 0})
    ->Args({4, 1})
    ->Args({4, 0})
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->Iterations(1);
BENCHMARK(BM_RefusedBlock)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_DecodeWalk)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);
BENCHMARK(BM_RebuildStateFromGenesis)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);

}  // namespace
}  // namespace zovuduv::core
