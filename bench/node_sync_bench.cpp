// Catch-up between two nodes over the in-memory host: a node at the genesis block asks a peer
// holding 2,000 blocks (a coinbase and two signed transfers each) for its range, the peer sends
// them in one answer as it reads them, and the asker decodes them as they arrive and applies
// them one by one. Beside it, in the same run, AddBlock of the same 2,000 blocks into a fresh
// chain without any network: the floor the catch-up is measured against (blocks per second),
// and one AddBlockBatch of them with full checks. The same catch-up with lines of 16 MiB takes
// three ranges, whose fetching overlaps the applying.
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "bench/transfer_blocks.h"
#include "config/emission.h"
#include "config/env.h"
#include "core/block/genesis.h"
#include "core/blockchain/blockchain.h"
#include "core/wallet/wallet.h"
#include "logging/logger.h"
#include "network/discovery.h"
#include "network/protocol.h"
#include "network/test_support.h"
#include "node/instance/node.h"
#include "p2p/mdns.h"
#include "p2p/mem_host.h"
#include "pagestore/mem_env.h"
#include "util/clock.h"
#include "util/console.h"

namespace zovuduv::node {
namespace {

constexpr int kBlocks = 2000;
constexpr int kTransfersPerBlock = 2;
const util::WallTime kNow = bench::kTransferBlocksNow;
using bench::Die;
using bench::FreshChain;
using bench::TempFolder;

// The blocks after genesis, accepted by a producer chain (so they carry its state hashes).
const std::vector<core::Block>& Blocks() {
  static const std::vector<core::Block>* blocks = new std::vector<core::Block>(
      bench::ProduceTransferBlocks(kBlocks, kTransfersPerBlock, "node-sync-producer"));
  return *blocks;
}

// Times `apply` of the 2,000 blocks into a fresh chain, the chain's making and ending untimed.
template <typename Apply>
void IntoFreshChain(benchmark::State& state, const char* name, Apply apply) {
  const std::vector<core::Block>& blocks = Blocks();
  util::ScopedConsoleCapture quiet([](std::string_view) {});
  for (auto _ : state) {
    state.PauseTiming();
    util::FakeClock clock(kNow);
    pagestore::MemEnv env;
    auto chain = FreshChain(&clock, &env, TempFolder(name));
    std::vector<core::Block> run = blocks;
    state.ResumeTiming();
    apply(*chain, std::move(run));
    state.PauseTiming();
    chain.reset();
    state.ResumeTiming();
  }
  state.SetItemsProcessed(state.iterations() * kBlocks);
}

void BM_DirectAddBlock(benchmark::State& state) {
  IntoFreshChain(state, "node-sync-direct",
                 [](core::Blockchain& chain, std::vector<core::Block> run) {
                   for (const core::Block& b : run) {
                     if (auto r = chain.AddBlock(b); !r.ok()) Die("direct", r.error().message());
                   }
                 });
}

// The same blocks into a fresh chain in one AddBlockBatch with full checks: what a batch apply
// costs beside AddBlock one by one (the catch-up itself applies a peer's blocks one by one).
void BM_BatchAddBlock(benchmark::State& state) {
  IntoFreshChain(state, "node-sync-batch",
                 [](core::Blockchain& chain, std::vector<core::Block> run) {
                   const core::Blockchain::BatchResult r =
                       chain.AddBlockBatch(std::move(run), /*structure_only=*/false);
                   if (r.error) Die("batch", r.error->message());
                   if (r.applied != kBlocks) Die("batch", "not every block applied");
                 });
}

// The catch-up with lines of at most `max_line` bytes (the protocol's 64 MiB holds all 2,000
// blocks in one answer; a smaller cap cuts the catch-up into several ranges).
void CatchUp(benchmark::State& state, size_t max_line) {
  const std::vector<core::Block>& blocks = Blocks();
  util::ScopedConsoleCapture quiet([](std::string_view) {});
  const int saved_level = logging::GlobalLogger().min_level();
  logging::GlobalLogger().set_min_level(getenv("BENCH_LOG") ? logging::kInfo : logging::kWarn);
  config::ScopedEnvSettings env_settings{config::EnvSettings{}};
  for (auto _ : state) {
    util::FakeClock clock(kNow);
    p2p::MemNetwork net(&clock);
    pagestore::MemEnv env;
    const std::string data = TempFolder("node-sync-catchup");
    const auto make = [&](const std::string& name, bool fill) {
      config::Config cfg;
      cfg.node_name = name;
      cfg.role = "peer";
      cfg.p2p_port = 4002;
      cfg.data_dir = data;
      NodeOptions o;
      o.clock = &clock;
      o.protocol_limits.max_line = max_line;
      o.host.factory = [&net](const p2p::PrivateKey& key, p2p::HostOptions opts) {
        return net.NewHost(key, std::move(opts));
      };
      o.host.seed_sources = [] { return network::SeedSources{}; };
      o.host.mdns = network::testing::SilentMdnsStarter();
      o.chain_loader =
          [&, fill](const ChainRequest& r) -> util::Result<std::unique_ptr<core::Blockchain>> {
        auto chain = FreshChain(&clock, &env, r.node_dir);
        if (fill) {
          auto added = chain->AddBlockBatch(blocks, /*structure_only=*/true);
          if (added.error) Die("fill", added.error->message());
        }
        return chain;
      };
      auto n = Node::NewNode(&cfg, std::move(o));
      if (!n.ok()) Die("node", n.error().message());
      if (auto s = (*n)->Start(); !s.ok()) Die("start", s.error().message());
      return std::move(n).value();
    };
    auto far = make("far", true);
    auto near = make("near", false);
    std::mutex mu;
    std::condition_variable cv;
    bool done = false;
    near->callbacks().on_block_received = [&](const core::Block& b, const std::string&,
                                              const std::string&) {
      if (b.index != static_cast<uint64_t>(kBlocks)) return;
      std::lock_guard l(mu);
      done = true;
      cv.notify_all();
    };
    p2p::Host& fh = far->host()->host();
    if (auto c = near->host()->host().Connect({fh.id(), fh.ListenAddrs()}); !c.ok()) {
      Die("connect", c.error().message());
    }

    const auto start = std::chrono::steady_clock::now();
    near->RequestBlocksFromPeer(fh.id(), 1);
    {
      std::unique_lock l(mu);
      if (!cv.wait_for(l, std::chrono::minutes(5), [&] { return done; })) Die("catch-up", "");
    }
    const auto end = std::chrono::steady_clock::now();
    state.SetIterationTime(std::chrono::duration<double>(end - start).count());
    if (near->chain()->GetHeight() != static_cast<uint64_t>(kBlocks) + 1) Die("height", "");
    near->Stop();
    far->Stop();
  }
  logging::GlobalLogger().set_min_level(saved_level);
  state.SetItemsProcessed(state.iterations() * kBlocks);
}

void BM_CatchUpOverMemHost(benchmark::State& state) {
  CatchUp(state, network::ProtocolLimits{}.max_line);
}

// Lines of 16 MiB: three ranges of at most about 750 blocks.
void BM_CatchUpInRangesOverMemHost(benchmark::State& state) { CatchUp(state, size_t{16} << 20); }

BENCHMARK(BM_DirectAddBlock)->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(BM_BatchAddBlock)->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(BM_CatchUpOverMemHost)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(3);
BENCHMARK(BM_CatchUpInRangesOverMemHost)
    ->Unit(benchmark::kMillisecond)
    ->UseManualTime()
    ->Iterations(3);

}  // namespace
}  // namespace zovuduv::node
