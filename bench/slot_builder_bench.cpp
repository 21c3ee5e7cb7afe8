// The slot proposer's block: 100 signed transfers in the pool over a ledger of 10^5 accounts.
// One row builds it as the proposer does (coinbase, pool admission, header, state hash, hash),
// one takes the pool transactions unchecked, one runs the admission alone, one the 100
// signature checks the chain runs when it takes the block. The admission's share of the build,
// and of the build with those checks, is printed after the table.
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "bench/bench_support.h"
#include "bench/ratio_reporter.h"
#include "config/emission.h"
#include "core/block/genesis.h"
#include "core/blockchain/blockchain.h"
#include "core/txpool/txpool.h"
#include "core/wallet/wallet.h"
#include "logging/logger.h"
#include "node/instance/block_admission.h"
#include "pagestore/mem_env.h"
#include "util/clock.h"
#include "util/console.h"
#include "util/format.h"

namespace zovuduv::node {
namespace {

// Used both as the number of transfers signed into the pool and as the limit when reading it, so a
// full read returns them all.
constexpr int kTransfers = 100;
constexpr int64_t kAccounts = 100'000;
const util::WallTime kNow =
    util::WallTime(std::chrono::seconds(core::kDefaultGenesisTimestamp + 10'000'000));

using bench::Die;
using bench::TempFolder;

// A chain of `kAccounts` balances whose pool holds 100 transfers of one funded sender.
struct Setup {
  // The chain holds pointers to the clock and the page store's environment, so both are declared
  // before it and the object must stay at one address.
  util::FakeClock clock{kNow};
  pagestore::MemEnv env;
  std::unique_ptr<core::Blockchain> chain;
  std::string miner;

  Setup() {
    core::BlockchainOptions co;
    co.clock = &clock;
    co.db.env = &env;
    chain = core::Blockchain::WithOwnDB(TempFolder("slot-builder"), std::move(co));
    if (auto r = chain->InitBlockchainV2(core::CreateGenesisBlock()); !r.ok()) {
      Die("chain", r.error().message());
    }
    auto sender = core::NewWallet();
    if (!sender.ok()) Die("wallet", sender.error().message());
    miner = util::Format("zide%040d", 1);
    {
      // The ledger is changed directly, under the chain's write lock, instead of through 100,000
      // funding transactions. The lock is released at the end of this scope, before the pool is
      // filled.
      util::WriterLock l(&chain->mu());
      core::AddressAmounts& balances = chain->LedgerLocked().balances;
      for (int64_t i = 0; i < kAccounts; ++i) {
        balances[util::Format("zide%040d", i)] = 1'000'000 + static_cast<uint64_t>(i);
      }
      // Far above what the transfers need: 100 x (1000 + 10) = 101,000.
      balances[sender->address()] = 1'000'000'000'000;
    }
    for (int i = 0; i < kTransfers; ++i) {
      core::Transaction tx;
      tx.type = "transfer";
      tx.from = sender->address();
      // Recipients are accounts 0, 7, 14 up to 693, all of which exist in the ledger.
      tx.to = util::Format("zide%040d", i * 7);
      tx.amount = 1000;
      tx.fee = 10;
      tx.timestamp = clock.UnixSeconds();
      // Nonces run from 0 to 99 and keep the otherwise similar transfers apart. The hash is taken
      // once the fields are set, and signing follows it.
      tx.nonce = static_cast<uint64_t>(i);
      tx.hash = tx.CalculateHash();
      if (auto s = sender->SignTransaction(&tx); !s.ok()) Die("sign", s.error().message());
      if (!chain->Pool().AddTransaction(tx)) Die("pool", tx.hash);
    }
  }

  // The slot builder's steps after the tip read; `admit` false takes the pool as it is.
  core::Block Build(bool admit) {
    const core::Block tip = *chain->GetLastBlock();
    const uint64_t h = tip.index + 1;
    // A block must be later than its tip: with the clock at or behind the tip's time, the tip's
    // time plus one second is used.
    const int64_t t = std::max(clock.UnixSeconds(), tip.timestamp + 1);
    std::vector<core::Transaction> txs;
    txs.push_back(core::NewCoinbaseTransaction(miner, config::CalculateBlockReward(h) * 64 / 100));
    std::vector<core::Transaction> pending = chain->Pool().GetTransactions(kTransfers);
    if (admit) {
      // The coinbase is already in `txs` and is handed over as the block's content so far, ahead
      // of the pool's transfers.
      pending = AdmitPoolTransactions(*chain, {logging::kCatConsensus, "bench"}, txs, pending, h, t)
                    .accepted;
    }
    // Both variants must carry the same 100 transfers, or their times would not compare.
    if (pending.size() != kTransfers) Die("admission", std::to_string(pending.size()));
    txs.insert(txs.end(), pending.begin(), pending.end());
    core::Block b = core::NewBlock(h, tip.hash, std::move(txs), "bench", 0, miner);
    b.timestamp = t;
    // Computed on the block with its final timestamp. The block hash follows as the last step,
    // since a field set after it would not be reflected in it.
    b.validator_state_hash = chain->ComputeNextValidatorStateHash(b);
    b.hash = b.CalculateHash();
    return b;
  }
};

Setup& Shared() {
  // Built once, on the first call, and kept until the process ends. The benchmarks call this
  // before their loops, so the set-up is not timed.
  static Setup* s = [] {
    util::ScopedConsoleCapture quiet([](std::string_view) {});
    return new Setup();
  }();
  return *s;
}

void BM_SlotBlock(benchmark::State& state) {
  util::ScopedConsoleCapture quiet([](std::string_view) {});
  Setup& s = Shared();
  const bool admit = state.range(0) != 0;
  for (auto _ : state) benchmark::DoNotOptimize(s.Build(admit));
  state.SetItemsProcessed(state.iterations() * kTransfers);
}
BENCHMARK(BM_SlotBlock)->ArgName("admission")->Arg(1)->Arg(0)->Unit(benchmark::kMillisecond);

void BM_AdmissionOnly(benchmark::State& state) {
  util::ScopedConsoleCapture quiet([](std::string_view) {});
  Setup& s = Shared();
  // Tip, coinbase and pool transactions are read once outside the loop, which leaves the admission
  // alone to be timed. Height and time are chosen as for a block on this tip.
  const core::Block tip = *s.chain->GetLastBlock();
  const std::vector<core::Transaction> coinbase = {core::NewCoinbaseTransaction(s.miner, 1)};
  const std::vector<core::Transaction> pending = s.chain->Pool().GetTransactions(kTransfers);
  for (auto _ : state) {
    PoolAdmission a = AdmitPoolTransactions(*s.chain, {logging::kCatConsensus, "bench"}, coinbase,
                                            pending, tip.index + 1, s.clock.UnixSeconds());
    // A run that refused transfers might finish early and make the admission look cheap, so it
    // stops the program.
    if (a.accepted.size() != kTransfers) Die("admission", std::to_string(a.accepted.size()));
    benchmark::DoNotOptimize(a);
  }
  state.SetItemsProcessed(state.iterations() * kTransfers);
}
BENCHMARK(BM_AdmissionOnly)->Unit(benchmark::kMillisecond);

void BM_VerifyOnly(benchmark::State& state) {
  util::ScopedConsoleCapture quiet([](std::string_view) {});
  // The pool is read once; the loop then checks the same 100 signatures each round, as the chain
  // does for one block.
  const std::vector<core::Transaction> pending = Shared().chain->Pool().GetTransactions(kTransfers);
  for (auto _ : state) {
    for (const core::Transaction& tx : pending) {
      if (!tx.Verify().ok()) Die("verify", tx.hash);
    }
  }
  state.SetItemsProcessed(state.iterations() * kTransfers);
}
BENCHMARK(BM_VerifyOnly)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace zovuduv::node

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  zovuduv::bench::RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  const auto& t = reporter.times();
  // The key includes the argument's name and value, so renaming the argument would silently drop
  // the printed shares. With a build of 10 ms, an admission of 6 ms and checks of 5 ms, the lines
  // read 60.0 % and 6 / 15 = 40.0 %.
  const auto with = t.find("BM_SlotBlock/admission:1");
  const auto alone = t.find("BM_AdmissionOnly");
  const auto verify = t.find("BM_VerifyOnly");
  if (with != t.end() && alone != t.end() && with->second > 0) {
    std::printf("admission share of the build: %.1f %%\n", 100.0 * alone->second / with->second);
    if (verify != t.end()) {
      // The chain checks the block's 100 signatures when it takes it: the block's whole road.
      std::printf("admission share of build plus the chain's signature checks: %.1f %%\n",
                  100.0 * alone->second / (with->second + verify->second));
    }
  }
  benchmark::Shutdown();
  return 0;
}
