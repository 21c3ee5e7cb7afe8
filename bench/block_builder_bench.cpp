// Block assembly of a round leader: 100 signed transfers in the pool, admitted against the
// working balances of a ledger of 10^5 or 10^6 accounts. Beside it, in the same run, the 100
// Verify calls alone: the floor the assembly is measured against. The working balances hold
// only the accounts the candidates touch, so the ledger's size must not show.
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "bench/bench_support.h"
#include "config/env.h"
#include "consensus/round_info.h"
#include "core/block/genesis.h"
#include "core/blockchain/blockchain.h"
#include "core/wallet/wallet.h"
#include "node/instance/node.h"
#include "pagestore/mem_env.h"
#include "util/clock.h"
#include "util/console.h"
#include "util/format.h"

namespace zovuduv::node {
namespace {

constexpr int kTransfers = 100;
const util::WallTime kNow =
    util::WallTime(std::chrono::seconds(core::kDefaultGenesisTimestamp + 10'000'000));

using bench::Die;
using bench::TempFolder;

// A node (never started) whose chain holds `accounts` balances and whose pool holds 100
// transfers of one funded sender.
struct Setup {
  util::FakeClock clock{kNow};
  pagestore::MemEnv env;
  std::unique_ptr<Node> node;
  std::vector<core::Transaction> transfers;

  explicit Setup(int64_t accounts) {
    config::Config cfg;
    cfg.node_name = "leader";
    cfg.role = "validator";
    cfg.data_dir = TempFolder("block-builder");
    NodeOptions o;
    o.clock = &clock;
    o.chain_loader =
        [this](const ChainRequest& r) -> util::Result<std::unique_ptr<core::Blockchain>> {
      core::BlockchainOptions co;
      co.clock = &clock;
      co.db.env = &env;
      auto chain = core::Blockchain::WithOwnDB(r.node_dir, std::move(co));
      ZV_RETURN_IF_ERROR(chain->InitBlockchainV2(core::CreateGenesisBlock()));
      return chain;
    };
    auto made = Node::NewNode(&cfg, std::move(o));
    if (!made.ok()) Die("node", made.error().message());
    node = std::move(made).value();
    auto sender = core::NewWallet();
    if (!sender.ok()) Die("wallet", sender.error().message());
    {
      core::Blockchain& chain = *node->chain();
      util::WriterLock l(&chain.mu());
      core::AddressAmounts& balances = chain.LedgerLocked().balances;
      for (int64_t i = 0; i < accounts; ++i) {
        balances[util::Format("zide%040d", i)] = 1'000'000 + static_cast<uint64_t>(i);
      }
      balances[sender->address()] = 1'000'000'000'000;
    }
    for (int i = 0; i < kTransfers; ++i) {
      core::Transaction tx;
      tx.type = "transfer";
      tx.from = sender->address();
      tx.to = util::Format("zide%040d", i * 7);
      tx.amount = 1000;
      tx.fee = 10;
      tx.timestamp = clock.UnixSeconds();
      tx.nonce = static_cast<uint64_t>(i);
      tx.hash = tx.CalculateHash();
      if (auto s = sender->SignTransaction(&tx); !s.ok()) Die("sign", s.error().message());
      if (!node->chain()->Pool().AddTransaction(tx)) Die("pool", tx.hash);
      transfers.push_back(tx);
    }
  }
};

void BM_AssembleBlock(benchmark::State& state) {
  util::ScopedConsoleCapture quiet([](std::string_view) {});
  Setup setup(state.range(0));
  const core::Block tip = *setup.node->chain()->GetLastBlock();
  const consensus::RoundInfo round;
  for (auto _ : state) {
    Node::BlockAssembly a = setup.node->AssembleBlock(round, tip);
    if (a.accepted.size() != kTransfers) Die("assemble", std::to_string(a.accepted.size()));
    benchmark::DoNotOptimize(a);
  }
  state.SetItemsProcessed(state.iterations() * kTransfers);
}
BENCHMARK(BM_AssembleBlock)->Arg(100'000)->Arg(1'000'000)->Unit(benchmark::kMillisecond);

void BM_VerifyOnly(benchmark::State& state) {
  util::ScopedConsoleCapture quiet([](std::string_view) {});
  Setup setup(0);
  for (auto _ : state) {
    for (const core::Transaction& tx : setup.transfers) {
      if (!tx.Verify().ok()) Die("verify", tx.hash);
    }
  }
  state.SetItemsProcessed(state.iterations() * kTransfers);
}
BENCHMARK(BM_VerifyOnly)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace zovuduv::node
