// Chain lookups on a store of 20,000 blocks (10 signed-size transfers each among 10,000
// addresses, a dead-man payout every 1000 blocks), beside the linear walks over the same store
// in the same run: GetBlockByHash, GetTransactionByHash, GetTransactionHistoryPaged and
// GetAddressInfo for a hash or address of the newest 100 blocks and for an absent one. The
// walks follow the plain algorithm: the window, then every stored block decoded in height
// order (newest first for the history). Before timing, each pair is checked to give the same
// answer. The store is built once per run in a temporary folder and removed at exit; its
// indexes are complete (every store path writes them).
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <cstdio>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "bench/shared_fixture.h"
#include "config/env.h"
#include "core/blockchain/blockchain.h"
#include "core/totmann/totmann.h"
#include "util/console.h"

namespace zovuduv::core {
namespace {

// Sets up one on-disk store with a chain over it, then times the chain's own lookups next to plain
// scans of the same data. The Fixture constructor writes the blocks and records, by height, the
// hashes and addresses that the cases later use as arguments. The BM_Get cases first compare one
// lookup with its walk outside the timed loop and abort on a difference; the BM_Walk cases only
// time. The walks stop a scan early by returning an error from the callback, so the scan's own
// result is discarded.
constexpr uint64_t kBlocks = 20'000;
constexpr int kTxPerBlock = 10;
constexpr int kAddresses = 10'000;

[[noreturn]] void Die(const char* what) {
  std::fprintf(stderr, "bench: %s\n", what);
  std::abort();
}

// Wraps modulo kAddresses and pads to 40 digits, so the text has one fixed length and 10,017 gives
// the same address as 17.
std::string Address(uint64_t i) {
  std::string digits = std::to_string(i % kAddresses);
  return "zide" + std::string(40 - digits.size(), '0') + digits;
}

Block MakeBlock(uint64_t index, const std::string& prev) {
  Block b;
  b.index = index;
  b.timestamp = 1'700'000'000 + static_cast<int64_t>(index) * 30;
  b.prev_hash = prev;
  b.miner_name = "node" + std::to_string(index % 3);
  b.miner_address = Address(index * 7);
  b.transactions_null = false;
  for (int i = 0; i < kTxPerBlock; ++i) {
    Transaction t;
    t.type = "transfer";
    // Consecutive blocks use consecutive runs of ten senders, so the pattern repeats after 1,000
    // blocks and an address sends 20 transfers in the whole store.
    t.from = Address(index * kTxPerBlock + static_cast<uint64_t>(i));
    // The step of 31 gives the ten recipients of a block different last digits, so an address also
    // receives exactly one transfer per 1,000 blocks. Block 0 pays addresses 17, 48, 79 and so on.
    t.to = Address(index * kTxPerBlock + static_cast<uint64_t>(i) * 31 + 17);
    t.amount = 1000 + static_cast<uint64_t>(i);
    t.fee = 100'000;
    t.timestamp = b.timestamp;
    t.nonce = index;
    t.signature = std::string(6586, 'c');  // a Dilithium mode 3 signature in hex
    t.public_key = std::string(3904, 'd');
    t.hash = t.CalculateHash();
    b.transactions.push_back(std::move(t));
  }
  // True at heights 999, 1999 up to 19,999, which makes 20 payouts. The payout is appended last,
  // so at these heights it is the one recorded in tx_hashes.
  if (index % 1000 == 999) {
    Transaction p;
    p.type = "totmann_auto_payout";
    p.to = Address(index + 3);
    p.amount = 5000;
    p.timestamp = b.timestamp;
    // The owner appears only inside the data, not as sender or recipient, so a history lookup for
    // it has to go through the payload.
    p.data = FormatTotmannAutoPayoutPayload("zide-owner-named-in-data");
    p.hash = p.CalculateHash();
    b.transactions.push_back(std::move(p));
  }
  // Both are computed once the transaction list is final; the block hash comes last, after the
  // other fields have their values.
  b.merkle_root = b.CalculateMerkleRoot();
  b.hash = b.CalculateHash();
  return b;
}

struct Fixture {
  std::string dir;
  std::shared_ptr<BlockDB> db;
  std::unique_ptr<Blockchain> chain;
  std::vector<std::string> block_hashes;  // by height
  std::vector<std::string> tx_hashes;     // the last transaction of each block
  std::vector<std::string> addresses;     // a sender of each block

  Fixture() {
    // mkdtemp replaces the X characters in place, so it needs this writable string, and the folder
    // name is valid only after the call.
    std::string tmpl = std::filesystem::temp_directory_path().string() + "/chainq-XXXXXX";
    if (::mkdtemp(tmpl.data()) == nullptr) Die("mkdtemp");
    dir = tmpl;
    util::ScopedConsoleCapture quiet;
    auto opened = BlockDB::Open(dir);
    if (!opened.ok()) Die("open");
    db = *opened;
    chain = Blockchain::WithSharedDB(dir, db, dir, /*archive_mode=*/true);
    std::string prev;
    std::vector<Block> batch;
    for (uint64_t i = 0; i < kBlocks; ++i) {
      batch.push_back(MakeBlock(i, prev));
      // The hashes and the sender are copied now because AppendBlock below takes the blocks by
      // move.
      prev = batch.back().hash;
      block_hashes.push_back(prev);
      tx_hashes.push_back(batch.back().transactions.back().hash);
      addresses.push_back(batch.back().transactions[3].from);
      // Flushing at 500 blocks bounds the memory held, giving 40 batches here. The second
      // condition writes a shorter last batch if kBlocks stops being a multiple of 500.
      if (batch.size() == 500 || i + 1 == kBlocks) {
        // The store must be written before the append loop, which leaves the batch's blocks moved
        // from.
        if (!db->PutBatch(batch).ok()) Die("store");
        for (Block& b : batch) {
          if (!chain->AppendBlock(std::move(b)).ok()) Die("append");
        }
        batch.clear();
      }
    }
    if (!db->SaveMeta(kBlocks, 1).ok()) Die("meta");
    // Every block went in with its index entries: the indexes cover the store.
    if (!db->BuildIndexesBackground(0, nullptr).ok() || !db->HasIndexes()) Die("index mark");
    util::WriterLock lock(&chain->mu());
    // WalkAddressInfo returns nothing for an address without a balance, so each generated address
    // gets an entry. The writer lock is held until the constructor ends.
    for (int i = 0; i < kAddresses; ++i) chain->LedgerLocked().balances[Address(i)] = 1;
  }
  ~Fixture() {
    // The chain shares the database, so both references are dropped before the folder is deleted.
    // The error_code form keeps a failed removal from throwing out of the destructor.
    chain.reset();
    db.reset();
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
  }
};

Fixture& F() { return bench::SharedFixture<Fixture>(); }

// --- The linear walks ---

const util::Error& Stop() {
  // Allocated once and never freed, so the returned reference stays valid until the process ends.
  static const util::Error* e = new util::Error("stop");
  return *e;
}

std::optional<Block> WalkBlockByHash(const Blockchain& chain, const std::string& hash) {
  {
    // The inner block releases the reader lock before the long walk over the store begins.
    util::ReaderLock lock(&chain.mu());
    for (const Block& b : chain.WindowLocked()) {
      if (b.hash == hash) return b;
    }
  }
  std::optional<Block> found;
  (void)chain.ForEachStoredBlock([&](const Block& b) -> util::Result<> {
    if (b.hash != hash) return util::Ok();
    found = b;
    return Stop();
  });
  return found;
}

// Goes straight to the store without trying the window. A hash at height 19,940 therefore costs
// 19,941 decoded blocks, and an absent one costs all 20,000.
std::optional<TxDetail> WalkTxByHash(const Blockchain& chain, const std::string& hash) {
  std::optional<TxDetail> found;
  (void)chain.ForEachStoredBlock([&](const Block& b) -> util::Result<> {
    for (const Transaction& tx : b.transactions) {
      if (tx.hash == hash) {
        found = TxDetail{tx, b.index, b.hash, b.timestamp, b.miner_name};
        return Stop();
      }
    }
    return util::Ok();
  });
  return found;
}

// The paged history's rules for the kinds the store holds (transfers and payouts).
TxHistoryPage WalkHistoryPaged(const Blockchain& chain, const std::string& address, int64_t offset,
                               int64_t limit) {
  TxHistoryPage page;
  int64_t skipped = 0;
  (void)chain.GetBlockDB()->ForEachReverse([&](const Block& b) -> util::Result<> {
    for (const Transaction& tx : b.transactions) {
      // Other transaction types get an error in place of an owner, so is_owner can be true only
      // for a payout.
      util::Result<std::string> owner = tx.type == kTxTotmannAutoPayout
                                            ? ParseTotmannAutoPayoutPayload(tx.data)
                                            : util::Result<std::string>(util::Error(""));
      const bool is_owner = owner.ok() && *owner == address;
      if (tx.from != address && tx.to != address && !is_owner) continue;
      // Counts matches, not transactions: with offset 2 the first two matches are passed over and
      // the third is kept.
      if (skipped++ < offset) continue;
      TxHistoryEntry e;
      e.block_index = b.index;
      e.block_hash = b.hash;
      e.tx_hash = tx.hash;
      e.type = tx.type;
      e.from = is_owner ? address : tx.from;
      e.to = tx.to;
      e.direction = tx.from == address || is_owner ? "out" : "in";
      // The owner of a 5,000 payout sees 105,000. A transfer of 1,003 with a fee of 100,000 shows
      // as 101,003 to the sender and 1,003 to the recipient.
      e.amount = is_owner ? tx.amount + 100'000 : tx.amount + (e.direction == "out" ? tx.fee : 0);
      e.fee = tx.fee;
      e.timestamp = tx.timestamp;
      e.amount_zide = static_cast<double>(e.amount) / 1e8;
      e.fee_zide = static_cast<double>(e.fee) / 1e8;
      page.entries.push_back(std::move(e));
      // Collects one entry beyond the limit, which proves that another page exists without
      // counting the rest; the extra entry is cut off below. The limit must not be negative,
      // because it is cast to an unsigned size.
      if (page.entries.size() > static_cast<size_t>(limit)) return Stop();
    }
    return util::Ok();
  });
  page.has_more = page.entries.size() > static_cast<size_t>(limit);
  if (page.has_more) page.entries.resize(static_cast<size_t>(limit));
  return page;
}

std::optional<AddressInfo> WalkAddressInfo(const Blockchain& chain, const std::string& address) {
  const uint64_t balance = chain.GetBalance(address);
  if (!chain.GetAllBalances().contains(address)) return std::nullopt;
  AddressInfo info{.address = address,
                   .balance_zivi = balance,
                   .balance_zide = static_cast<double>(balance) / 1e8};
  (void)chain.ForEachStoredBlock([&](const Block& b) -> util::Result<> {
    if (b.miner_address == address) ++info.blocks_mined;
    for (const Transaction& tx : b.transactions) {
      // Unlike the history walk, this ignores an owner named only in payout data.
      if (tx.from != address && tx.to != address) continue;
      ++info.tx_count;
      // Zero means not set yet, so the first match always fills it.
      if (info.first_seen == 0 || tx.timestamp < info.first_seen) info.first_seen = tx.timestamp;
      if (tx.timestamp > info.last_seen) info.last_seen = tx.timestamp;
      if (tx.from == address && tx.type != kTxCoinbase) info.total_sent += tx.fee + tx.amount;
      // Not an else branch: a transfer to oneself adds to both totals but counts as one
      // transaction.
      if (tx.to == address) info.total_received += tx.amount;
    }
    return util::Ok();
  });
  return info;
}

// --- Cases ---

// Arg 0: a block of the newest 100 (which the window of the newest 200 answers in both
// forms); 1: absent; 2: a block behind the window.
std::string BlockHashArg(int64_t arg) {
  // Height 15,000, well below the newest 200 blocks, which start at 19,800.
  if (arg == 2) return F().block_hashes[kBlocks - 5000];
  return arg == 0 ? F().block_hashes[kBlocks - 60] : std::string(64, 'f');
}
std::string TxHashArg(int64_t arg) {
  return arg == 0 ? F().tx_hashes[kBlocks - 60] : std::string(64, 'e');
}
std::string AddressArg(int64_t arg) {
  // Here 1 is not an absent address but the payout owner, which has 20 history entries. Argument 0
  // gives address 9403, with 20 transfers sent and 20 received.
  return arg == 0 ? F().addresses[kBlocks - 60] : "zide-owner-named-in-data";
}

void CheckSame(bool same, const char* what) {
  if (!same) Die(what);
}

void BM_GetBlockByHash(benchmark::State& st) {
  const std::string h = BlockHashArg(st.range(0));
  // Runs before the timed loop, so the slow walk is not part of the measurement.
  CheckSame(F().chain->GetBlockByHash(h) == WalkBlockByHash(*F().chain, h), "block by hash");
  for (auto _ : st) benchmark::DoNotOptimize(F().chain->GetBlockByHash(h));
}
void BM_WalkBlockByHash(benchmark::State& st) {
  const std::string h = BlockHashArg(st.range(0));
  for (auto _ : st) benchmark::DoNotOptimize(WalkBlockByHash(*F().chain, h));
}

void BM_GetTransactionByHash(benchmark::State& st) {
  const std::string h = TxHashArg(st.range(0));
  CheckSame(F().chain->GetTransactionByHash(h) == WalkTxByHash(*F().chain, h), "tx by hash");
  for (auto _ : st) benchmark::DoNotOptimize(F().chain->GetTransactionByHash(h));
}
void BM_WalkTransactionByHash(benchmark::State& st) {
  const std::string h = TxHashArg(st.range(0));
  for (auto _ : st) benchmark::DoNotOptimize(WalkTxByHash(*F().chain, h));
}

void BM_GetTransactionHistoryPaged(benchmark::State& st) {
  const std::string a = AddressArg(st.range(0));
  const TxHistoryPage got = F().chain->GetTransactionHistoryPaged(a, 0, 50);
  const TxHistoryPage want = WalkHistoryPaged(*F().chain, a, 0, 50);
  // Two empty pages would also compare equal, so the page must hold something for the check to
  // mean anything.
  CheckSame(got.entries == want.entries && got.has_more == want.has_more && !got.entries.empty(),
            "history");
  for (auto _ : st) benchmark::DoNotOptimize(F().chain->GetTransactionHistoryPaged(a, 0, 50));
}
void BM_WalkTransactionHistoryPaged(benchmark::State& st) {
  const std::string a = AddressArg(st.range(0));
  // Neither address has more than 50 entries, so the page never fills and the walk reads the store
  // to its end.
  for (auto _ : st) benchmark::DoNotOptimize(WalkHistoryPaged(*F().chain, a, 0, 50));
}

void BM_GetAddressInfo(benchmark::State& st) {
  const std::string a = AddressArg(0);
  CheckSame(F().chain->GetAddressInfo(a) == WalkAddressInfo(*F().chain, a), "address info");
  for (auto _ : st) benchmark::DoNotOptimize(F().chain->GetAddressInfo(a));
}
void BM_WalkAddressInfo(benchmark::State& st) {
  const std::string a = AddressArg(0);
  for (auto _ : st) benchmark::DoNotOptimize(WalkAddressInfo(*F().chain, a));
}

BENCHMARK(BM_GetBlockByHash)->Arg(0)->Arg(1)->Arg(2)->Unit(benchmark::kMicrosecond);
// Walks are slow, so the count is fixed at three. They report milliseconds and the lookups
// microseconds, which matters when comparing the two.
BENCHMARK(BM_WalkBlockByHash)->Arg(0)->Arg(1)->Arg(2)->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(BM_GetTransactionByHash)->Arg(0)->Arg(1)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_WalkTransactionByHash)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(BM_GetTransactionHistoryPaged)->Arg(0)->Arg(1)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_WalkTransactionHistoryPaged)
    ->Arg(0)
    ->Arg(1)
    ->Unit(benchmark::kMillisecond)
    ->Iterations(3);
BENCHMARK(BM_GetAddressInfo)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_WalkAddressInfo)->Unit(benchmark::kMillisecond)->Iterations(3);

}  // namespace
}  // namespace zovuduv::core
