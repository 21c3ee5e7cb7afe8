// The score route's breakdowns with stale counters on a chain of kBlocks blocks, in one run:
// - one ComputeCreditScoreBreakdown alone (a walk of every block for one address);
// - kRequests requests at once for that address right after a new block (a new tip, so no
//   cached answer), each on its own thread, through the route's cache as the handler calls it
//   (key by address and tip, the walk under the chain's read lock).
// The goal is the burst within 1.3 times the single walk.
#include <benchmark/benchmark.h>

#include <barrier>
#include <cstdio>
#include <cstdlib>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "api/credit_routes.h"
#include "core/ledger/credit_ops.h"
#include "core/ledger/memory_chain_view.h"
#include "util/sync.h"

namespace zovuduv::api {
namespace {

constexpr int kBlocks = 100'000;
constexpr int kAddresses = 2'000;
constexpr int kTxPerBlock = 2;
constexpr int kRequests = 20;

std::string Addr(int i) {
  std::string s = std::to_string(i);
  return "zide" + std::string(40 - s.size(), '0') + s;
}

struct Fixture {
  core::MemoryChainView chain;
  core::LedgerState state;
  util::RWLock mu;  // stands for the chain's lock
  const std::string address = Addr(7);

  Fixture() {
    std::mt19937 rng(100'000);
    for (int i = 0; i < kAddresses; ++i) state.balances[Addr(i)] = (rng() % 5000) * 100'000'000;
    for (int h = 0; h < kBlocks; ++h) {
      core::Block b;
      b.index = static_cast<uint64_t>(h);
      b.timestamp = 1'700'000'000 + int64_t{30} * h;
      b.prev_hash = h == 0 ? "" : chain.blocks().back().hash;
      b.miner_name = "node-" + std::to_string(h % 20);
      b.miner_address = Addr(h % 20);
      core::Transaction coinbase;
      coinbase.type = std::string(core::kTxCoinbase);
      coinbase.to = b.miner_address;
      coinbase.amount = 500'000'000;
      coinbase.timestamp = b.timestamp;
      coinbase.hash = coinbase.CalculateHash();
      b.transactions.push_back(coinbase);
      for (int t = 0; t < kTxPerBlock; ++t) {
        core::Transaction tx;
        tx.type = std::string(core::kTxTransfer);
        tx.from = Addr(static_cast<int>(rng() % kAddresses));
        tx.to = Addr(static_cast<int>(rng() % kAddresses));
        tx.amount = rng() % 1'000'000;
        tx.fee = 100'000;
        tx.timestamp = b.timestamp;
        tx.hash = tx.CalculateHash();
        b.transactions.push_back(tx);
      }
      b.hash = b.CalculateHash();
      chain.Append(std::move(b));
    }
    core::MarkCreditCountersStale(state);
  }

  core::CreditScoreBreakdown Walk() {
    util::ReaderLock l(&mu);
    return core::ComputeCreditScoreBreakdown(state, chain, address);
  }
};

Fixture& Get() {
  static Fixture* f = new Fixture();
  return *f;
}

void BM_OneBreakdownAlone(benchmark::State& st) {
  Fixture& f = Get();
  for (auto _ : st) {
    core::CreditScoreBreakdown b = f.Walk();
    benchmark::DoNotOptimize(b);
  }
  st.counters["blocks"] = kBlocks;
}

void BM_BurstAfterANewBlock(benchmark::State& st) {
  Fixture& f = Get();
  CreditBreakdownCache cache;
  // The requests come from threads that already run, as the server's handler threads do.
  std::barrier<> start(kRequests + 1);
  std::barrier<> finish(kRequests + 1);
  std::string key;
  bool stop = false;
  std::vector<std::thread> requests;
  requests.reserve(kRequests);
  for (int i = 0; i < kRequests; ++i) {
    requests.emplace_back([&] {
      for (;;) {
        start.arrive_and_wait();
        if (stop) return;
        core::CreditScoreBreakdown b = cache.Get(key, [&] { return f.Walk(); });
        benchmark::DoNotOptimize(b);
        finish.arrive_and_wait();
      }
    });
  }
  uint64_t tip = 0;
  for (auto _ : st) {
    // Every round is a new tip: nothing of the previous round answers it.
    key = f.address + "|" + std::to_string(++tip);
    start.arrive_and_wait();
    finish.arrive_and_wait();
  }
  stop = true;
  start.arrive_and_wait();
  for (std::thread& t : requests) t.join();
  st.counters["walks_per_round"] =
      static_cast<double>(cache.computations()) / static_cast<double>(st.iterations());
}

BENCHMARK(BM_OneBreakdownAlone)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_BurstAfterANewBlock)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
}  // namespace zovuduv::api
