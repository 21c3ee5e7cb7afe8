// The ordered resync's download phase: a node at the genesis block takes a seed's 2,000 blocks
// (a coinbase and two signed transfers each) strictly in order, at most 50 per request, each
// through the node's block reception. The seed is a small loopback server that sends the
// blocks' stored JSON. Beside it, in the same run, the node's block reception of the same
// blocks from memory: the floor the download is measured against. The ratio of the two rates
// is printed after the table (goal >= 0.8).
#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <netinet/in.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "bench/ratio_reporter.h"
#include "bench/transfer_blocks.h"
#include "config/emission.h"
#include "config/env.h"
#include "core/block/genesis.h"
#include "core/blockchain/blockchain.h"
#include "core/wallet/wallet.h"
#include "logging/logger.h"
#include "network/discovery.h"
#include "network/test_support.h"
#include "node/instance/node.h"
#include "node/manager/manager.h"
#include "node/sync/chain_sync.h"
#include "p2p/mem_host.h"
#include "pagestore/mem_env.h"
#include "util/clock.h"
#include "util/console.h"
#include "util/format.h"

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
      bench::ProduceTransferBlocks(kBlocks, kTransfersPerBlock, "ordered-resync-producer"));
  return *blocks;
}

// The seed the benchmark downloads from.
class LoopbackSeed : public bench::LoopbackBlockSeed {
 public:
  explicit LoopbackSeed(const std::vector<core::Block>& blocks)
      : LoopbackBlockSeed(blocks, /*answers_height=*/true) {}
};

// One started node at the genesis block on the in-memory host, with its own chain.
struct FreshNode {
  FreshNode(const char* name, util::FakeClock* clock) : net(clock) {
    config::Config cfg;
    cfg.node_name = name;
    cfg.role = "validator";
    cfg.p2p_port = 4002;
    cfg.data_dir = TempFolder(name);
    NodeOptions o;
    o.clock = clock;
    o.host.factory = [this](const p2p::PrivateKey& key, p2p::HostOptions opts) {
      return net.NewHost(key, std::move(opts));
    };
    o.host.seed_sources = [] { return network::SeedSources{}; };
    o.host.mdns = network::testing::SilentMdnsStarter();
    o.chain_loader =
        [this, clock](const ChainRequest& r) -> util::Result<std::unique_ptr<core::Blockchain>> {
      return FreshChain(clock, &env, r.node_dir);
    };
    auto n = Node::NewNode(&cfg, std::move(o));
    if (!n.ok()) Die("node", n.error().message());
    if (auto s = (*n)->Start(); !s.ok()) Die("start", s.error().message());
    node = std::move(n).value();
  }
  ~FreshNode() { node->Stop(); }

  p2p::MemNetwork net;
  pagestore::MemEnv env;
  NodePtr node;
};

// The floor: every block through the node's block reception, from memory.
void BM_ReceiveBlockFromMemory(benchmark::State& state) {
  const std::vector<core::Block>& blocks = Blocks();
  util::ScopedConsoleCapture quiet([](std::string_view) {});
  const int saved_level = logging::GlobalLogger().min_level();
  logging::GlobalLogger().set_min_level(getenv("BENCH_LOG") ? logging::kInfo : logging::kError);
  config::ScopedEnvSettings env_settings{config::EnvSettings{}};
  for (auto _ : state) {
    state.PauseTiming();
    util::FakeClock clock(kNow);
    auto fresh = std::make_unique<FreshNode>("ordered-direct", &clock);
    state.ResumeTiming();
    for (const core::Block& b : blocks) {
      if (!fresh->node->ReceiveBlock(b, "bench")) Die("direct", util::Format("#%d", b.index));
    }
    state.PauseTiming();
    fresh.reset();
    state.ResumeTiming();
  }
  logging::GlobalLogger().set_min_level(saved_level);
  state.SetItemsProcessed(state.iterations() * kBlocks);
}

// The resync's ordered phase from the loopback seed into the same kind of node.
void BM_OrderedDownloadFromLoopbackSeed(benchmark::State& state) {
  const std::vector<core::Block>& blocks = Blocks();
  util::ScopedConsoleCapture quiet([](std::string_view) {});
  const int saved_level = logging::GlobalLogger().min_level();
  logging::GlobalLogger().set_min_level(getenv("BENCH_LOG") ? logging::kInfo : logging::kError);
  config::ScopedEnvSettings env_settings{config::EnvSettings{}};
  LoopbackSeed seed(blocks);
  for (auto _ : state) {
    state.PauseTiming();
    util::FakeClock clock(kNow);
    auto fresh = std::make_unique<FreshNode>("ordered-download", &clock);
    ManagerOptions o;
    o.clock = &clock;
    auto mgr = std::make_unique<Manager>(std::move(o));
    SyncParts parts = MakeSyncParts();
    parts.service->Attach(mgr.get());
    state.ResumeTiming();
    const bool done = parts.service->OrderedDownloadFromSeed(*fresh->node->chain(), *fresh->node,
                                                             seed.root(), /*may_cut=*/false);
    state.PauseTiming();
    if (!done || fresh->node->chain()->GetHeight() != static_cast<uint64_t>(kBlocks) + 1) {
      Die("download", util::Format("height %d", fresh->node->chain()->GetHeight()));
    }
    mgr->StopAll();
    mgr.reset();
    fresh.reset();
    state.ResumeTiming();
  }
  logging::GlobalLogger().set_min_level(saved_level);
  state.SetItemsProcessed(state.iterations() * kBlocks);
}

BENCHMARK(BM_ReceiveBlockFromMemory)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();
BENCHMARK(BM_OrderedDownloadFromLoopbackSeed)
    ->Unit(benchmark::kMillisecond)
    ->Iterations(3)
    ->UseRealTime();

}  // namespace
}  // namespace zovuduv::node

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  zovuduv::bench::RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  const auto& t = reporter.times();
  const auto direct = t.find("BM_ReceiveBlockFromMemory/iterations:3/real_time");
  const auto ordered = t.find("BM_OrderedDownloadFromLoopbackSeed/iterations:3/real_time");
  if (direct != t.end() && ordered != t.end() && ordered->second > 0) {
    std::printf("ordered download / ReceiveBlock from memory (blocks/s): %.2fx (goal >= 0.8x)\n",
                direct->second / ordered->second);
  } else {
    for (const auto& [name, v] : t) std::printf("%s: %.3f\n", name.c_str(), v);
  }
  benchmark::Shutdown();
  return 0;
}
