// ComputeAllCreditScores on a chain of kBlocks blocks naming kAddresses addresses, in one run:
// - with the per-address counters up to date (what a snapshot point costs now);
// - after the counters were marked stale, which scans the stored blocks: once decoding every
//   block from its stored JSON as the block database hands it out, and once over blocks
//   already decoded in memory (the scan's own cost alone).
// The set-up checks that all three give the same map.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <random>
#include <string>
#include <vector>

#include "core/ledger/credit_ops.h"
#include "core/ledger/memory_chain_view.h"

namespace zovuduv::core {
namespace {

constexpr int kBlocks = 20'000;
constexpr int kAddresses = 10'000;
constexpr int kMiners = 50;
constexpr int kTxPerBlock = 5;

void Check(bool ok, const char* what) {
  if (!ok) {
    std::fprintf(stderr, "bench setup failed: %s\n", what);
    std::abort();
  }
}

std::string Addr(int i) {
  std::string s = std::to_string(i);
  return "zide" + std::string(40 - s.size(), '0') + s;
}

// The chain as the block database holds it: every block as JSON, decoded on each walk; the
// recent window decoded in memory.
class StoredChainView : public ChainView {
 public:
  explicit StoredChainView(const MemoryChainView& from) : memory_(from) {
    for (const Block& b : from.blocks()) {
      util::Result<std::string> json = EncodeBlock(b);
      Check(json.ok(), "encode block");
      stored_.push_back(std::move(*json));
    }
  }
  uint64_t Height() const override { return stored_.size(); }
  std::optional<Block> GetBlock(uint64_t height) const override {
    return memory_.GetBlock(height);  // the tip lies in the window
  }
  util::Result<> ForEachBlock(
      const std::function<util::Result<>(const Block&)>& fn) const override {
    for (const std::string& json : stored_) {
      util::Result<Block> b = DecodeBlock(json);
      if (!b.ok()) return b.error();
      if (util::Result<> r = fn(*b); !r.ok()) return r;
    }
    return util::Ok();
  }
  void ForEachWindowBlock(const std::function<void(const Block&)>& fn) const override {
    memory_.ForEachWindowBlock(fn);
  }
  const MinerBlockHeights& MinerHeights() const override { return memory_.MinerHeights(); }
  std::string MinerAddress(std::string_view name) const override {
    return memory_.MinerAddress(name);
  }

 private:
  const MemoryChainView& memory_;
  std::vector<std::string> stored_;
};

struct Fixture {
  MemoryChainView memory;
  std::unique_ptr<StoredChainView> stored;
  LedgerState state;  // counters advanced block by block

  Fixture() {
    std::mt19937 rng(20'000);
    static constexpr std::string_view kKinds[] = {
        kTxTransfer, kTxTransfer,      kTxTransfer,     kTxTransfer,       kTxBond,
        kTxStake,    kTxTokenTransfer, kTxNameRegister, kTxValidatorAlive, kTxSlash,
    };
    for (int i = 0; i < kAddresses; ++i) state.balances[Addr(i)] = (rng() % 5000) * 100'000'000;
    for (int h = 0; h < kBlocks; ++h) {
      Block b;
      b.index = static_cast<uint64_t>(h);
      b.timestamp = 1'700'000'000 + int64_t{30} * h;
      b.prev_hash = h == 0 ? "" : memory.blocks().back().hash;
      const int miner = static_cast<int>(rng() % kMiners);
      b.miner_name = "node-" + std::to_string(miner);
      b.miner_address = Addr(miner);
      Transaction coinbase;
      coinbase.type = std::string(kTxCoinbase);
      coinbase.to = b.miner_address;
      coinbase.amount = 500'000'000;
      coinbase.timestamp = b.timestamp;
      coinbase.hash = coinbase.CalculateHash();
      b.transactions.push_back(coinbase);
      for (int t = 0; t < kTxPerBlock; ++t) {
        Transaction tx;
        tx.type = std::string(kKinds[rng() % std::size(kKinds)]);
        if (tx.type != kTxSlash) tx.from = Addr(static_cast<int>(rng() % kAddresses));
        tx.to = Addr(static_cast<int>(rng() % kAddresses));
        tx.amount = rng() % 1'000'000;
        tx.fee = 100'000;
        tx.timestamp = b.timestamp;
        tx.hash = tx.CalculateHash();
        b.transactions.push_back(tx);
      }
      b.merkle_root = b.CalculateMerkleRoot();
      b.hash = b.CalculateHash();
      AdvanceCreditCounters(state, b);
      memory.Append(std::move(b));
    }
    stored = std::make_unique<StoredChainView>(memory);

    const CreditScoreMap current = ComputeAllCreditScores(state, *stored);
    Check(current.size() == kAddresses, "every address rated");
    LedgerState scan = state;
    MarkCreditCountersStale(scan);
    Check(ComputeAllCreditScores(scan, *stored) == current, "stored scan gives the same map");
    MarkCreditCountersStale(scan);
    Check(ComputeAllCreditScores(scan, memory) == current, "memory scan gives the same map");
  }
};

Fixture& Get() {
  static Fixture* f = new Fixture();
  return *f;
}

void BM_CountersUpToDate(benchmark::State& st) {
  Fixture& f = Get();
  for (auto _ : st) {
    CreditScoreMap m = ComputeAllCreditScores(f.state, *f.stored);
    benchmark::DoNotOptimize(m);
  }
  st.counters["addresses"] = kAddresses;
}

void RunFullScan(benchmark::State& st, const ChainView& chain) {
  Fixture& f = Get();
  LedgerState s = f.state;
  for (auto _ : st) {
    MarkCreditCountersStale(s);
    CreditScoreMap m = ComputeAllCreditScores(s, chain);
    benchmark::DoNotOptimize(m);
  }
  st.counters["blocks"] = kBlocks;
}

void BM_FullScanDecodingStoredBlocks(benchmark::State& st) { RunFullScan(st, *Get().stored); }
void BM_FullScanOfDecodedBlocks(benchmark::State& st) { RunFullScan(st, Get().memory); }

BENCHMARK(BM_CountersUpToDate)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_FullScanDecodingStoredBlocks)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_FullScanOfDecodedBlocks)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace zovuduv::core
