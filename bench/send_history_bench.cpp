// The send history's read on a store of 100,000 blocks (two transfers each among 1000
// addresses): LocalTxHistory::Get refreshes 100 submitted entries spread over the chain
// against the same run's 100 direct GetTransactionByHash lookups of their hashes (goal: the
// read within 2x of the lookups), and beside the former refresh that walked each sender's
// history. Before timing, the read is checked to mark every entry "done" with the block the
// history of its sender gives. The store is built once per run in a temporary folder and
// removed at exit.
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <cstdio>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "api/send_history.h"
#include "bench/shared_fixture.h"
#include "core/blockchain/blockchain.h"
#include "util/clock.h"
#include "util/console.h"

namespace zovuduv::api {
namespace {

constexpr uint64_t kBlocks = 100'000;
constexpr int kTxPerBlock = 2;
constexpr int kAddresses = 1000;
constexpr int kEntries = 100;

[[noreturn]] void Die(const char* what) {
  std::fprintf(stderr, "bench: %s\n", what);
  std::abort();
}

std::string Address(uint64_t i) {
  std::string digits = std::to_string(i % kAddresses);
  return "zide" + std::string(40 - digits.size(), '0') + digits;
}

core::Block MakeBlock(uint64_t index, const std::string& prev) {
  core::Block b;
  b.index = index;
  b.timestamp = 1'700'000'000 + static_cast<int64_t>(index) * 30;
  b.prev_hash = prev;
  b.miner_name = "node";
  b.miner_address = Address(index * 7);
  b.transactions_null = false;
  for (int i = 0; i < kTxPerBlock; ++i) {
    core::Transaction t;
    t.type = "transfer";
    t.from = Address(index * kTxPerBlock + static_cast<uint64_t>(i));
    t.to = Address(index * kTxPerBlock + static_cast<uint64_t>(i) * 31 + 17);
    t.amount = 1000 + static_cast<uint64_t>(i);
    t.fee = 100'000;
    t.timestamp = b.timestamp;
    t.nonce = index;
    t.hash = t.CalculateHash();
    b.transactions.push_back(std::move(t));
  }
  b.merkle_root = b.CalculateMerkleRoot();
  b.hash = b.CalculateHash();
  return b;
}

struct Fixture {
  std::string dir;
  std::shared_ptr<core::BlockDB> db;
  std::unique_ptr<core::Blockchain> chain;
  std::vector<core::Transaction> sent;  // one transfer of every 1000th block
  util::FakeClock clock{util::WallTime(std::chrono::seconds(1'800'000'000))};
  std::unique_ptr<LocalTxHistory> history;

  Fixture() {
    std::string tmpl = std::filesystem::temp_directory_path().string() + "/sendhist-XXXXXX";
    if (::mkdtemp(tmpl.data()) == nullptr) Die("mkdtemp");
    dir = tmpl;
    util::ScopedConsoleCapture quiet;
    auto opened = core::BlockDB::Open(dir);
    if (!opened.ok()) Die("open");
    db = *opened;
    chain = core::Blockchain::WithSharedDB(dir, db, dir, /*archive_mode=*/true);
    std::string prev;
    std::vector<core::Block> batch;
    for (uint64_t i = 0; i < kBlocks; ++i) {
      batch.push_back(MakeBlock(i, prev));
      prev = batch.back().hash;
      if (i % (kBlocks / kEntries) == 500) sent.push_back(batch.back().transactions[1]);
      if (batch.size() == 500 || i + 1 == kBlocks) {
        if (!db->PutBatch(batch).ok()) Die("store");
        for (core::Block& b : batch) {
          if (!chain->AppendBlock(std::move(b)).ok()) Die("append");
        }
        batch.clear();
      }
    }
    if (!db->SaveMeta(kBlocks, 1).ok()) Die("meta");
    if (!db->BuildIndexesBackground(0, nullptr).ok() || !db->HasIndexes()) Die("index mark");
    if (sent.size() != kEntries) Die("entries");
    history = std::make_unique<LocalTxHistory>("", &clock);  // in memory: no file writes timed
    for (const core::Transaction& tx : sent) history->RecordSubmitted(tx, "node", "a", "full");
  }
  ~Fixture() {
    history.reset();
    chain.reset();
    db.reset();
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
  }
};

Fixture& F() { return bench::SharedFixture<Fixture>(); }

// The former refresh: the sender's whole history, searched for the hash.
bool WalkFound(const core::Blockchain& chain, const LocalTxHistoryEntry& e) {
  for (const core::TxHistoryEntry& h : chain.GetTransactionHistory(e.from)) {
    if (h.tx_hash == e.tx_hash) return true;
  }
  return false;
}

void CheckRead() {
  const std::vector<LocalTxHistoryEntry> read = F().history->Get(0, "", F().chain.get());
  if (read.size() != kEntries) Die("read size");
  for (const LocalTxHistoryEntry& e : read) {
    if (e.status != "done" || e.direction != "out") Die("status");
    bool same = false;
    for (const core::TxHistoryEntry& h : F().chain->GetTransactionHistory(e.from)) {
      same |= h.tx_hash == e.tx_hash && h.block_index == e.block_index &&
              h.block_hash == e.block_hash && h.direction == e.direction;
    }
    if (!same) Die("same answer as the sender's history");
  }
}

void BM_HistoryRead(benchmark::State& st) {
  CheckRead();
  for (auto _ : st) benchmark::DoNotOptimize(F().history->Get(10, "", F().chain.get()));
}
void BM_DirectIndexLookups(benchmark::State& st) {
  for (auto _ : st) {
    for (const core::Transaction& tx : F().sent) {
      benchmark::DoNotOptimize(F().chain->GetTransactionByHash(tx.hash));
    }
  }
}
void BM_FormerHistoryWalks(benchmark::State& st) {
  const std::vector<LocalTxHistoryEntry> entries = F().history->Get(0, "", nullptr);
  for (auto _ : st) {
    for (const LocalTxHistoryEntry& e : entries) benchmark::DoNotOptimize(WalkFound(*F().chain, e));
  }
}

BENCHMARK(BM_HistoryRead)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_DirectIndexLookups)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_FormerHistoryWalks)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace zovuduv::api
