// HTTP catch-up from one seed: a chain at the genesis block downloads a seed's blocks through
// the epoch phase (the seed answers 404) and the batch phase, whose next request runs while the
// current batch is applied. Two kinds of block, each row's argument: 20,000 blocks of a coinbase
// and ten signed transfers, and 1,000 full blocks of 100 signed transfers. Beside each, in the
// same run, AddBlockBatch of the same blocks from memory with the same checks, and (ten
// transfers) AddBlock one by one. The seed is a small loopback server that sends the blocks'
// stored JSON. After the table every catch-up's blocks/s over the batch's from memory is printed.
// ZOVUDUV_BENCH_BLOCKS and ZOVUDUV_BENCH_FULL_BLOCKS set other numbers of blocks.
#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <netinet/in.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "bench/ratio_reporter.h"
#include "bench/transfer_blocks.h"
#include "config/emission.h"
#include "core/block/genesis.h"
#include "core/blockchain/blockchain.h"
#include "core/wallet/wallet.h"
#include "logging/logger.h"
#include "node/manager/manager.h"
#include "node/sync/chain_sync.h"
#include "pagestore/mem_env.h"
#include "util/clock.h"
#include "util/console.h"
#include "util/format.h"

namespace zovuduv::node {
namespace {

const util::WallTime kNow = bench::kTransferBlocksNow;

int BlockCount(int transfers) {
  const bool full = transfers >= 100;
  const char* v = getenv(full ? "ZOVUDUV_BENCH_FULL_BLOCKS" : "ZOVUDUV_BENCH_BLOCKS");
  return v != nullptr && atoi(v) > 0 ? atoi(v) : full ? 1000 : 20000;
}
using bench::Die;
using bench::FreshChain;
using bench::TempFolder;

// The blocks after genesis with `transfers` signed transfers each, accepted by a producer chain
// (so they carry its state hashes); made once per kind.
const std::vector<core::Block>& Blocks(int transfers) {
  static auto* made = new std::map<int, std::vector<core::Block>>;
  auto it = made->find(transfers);
  if (it == made->end()) {
    it = made->emplace(transfers, bench::ProduceTransferBlocks(BlockCount(transfers), transfers,
                                                               "http-catchup-producer"))
             .first;
  }
  return it->second;
}

// The seed the benchmark downloads from.
class LoopbackSeed : public bench::LoopbackBlockSeed {
 public:
  explicit LoopbackSeed(const std::vector<core::Block>& blocks)
      : LoopbackBlockSeed(blocks, /*answers_height=*/false) {}
};

template <typename Apply>
void IntoFreshChain(benchmark::State& state, const char* name, Apply apply) {
  const std::vector<core::Block>& blocks = Blocks(static_cast<int>(state.range(0)));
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
  state.SetItemsProcessed(state.iterations() * static_cast<int64_t>(blocks.size()));
}

void BM_DirectAddBlock(benchmark::State& state) {
  IntoFreshChain(state, "http-catchup-direct",
                 [](core::Blockchain& chain, std::vector<core::Block> run) {
                   for (const core::Block& b : run) {
                     if (auto r = chain.AddBlock(b); !r.ok()) Die("direct", r.error().message());
                   }
                 });
}

// The checks of the batch phase (structure, signatures, state hashes), from memory.
void BM_BatchFromMemory(benchmark::State& state) {
  IntoFreshChain(
      state, "http-catchup-batch", [](core::Blockchain& chain, std::vector<core::Block> run) {
        const size_t n = run.size();
        const core::Blockchain::BatchResult r = chain.AddBlockBatch(std::move(run), true);
        if (r.error) Die("batch", r.error->message());
        if (static_cast<size_t>(r.applied) != n) Die("batch", "not every block applied");
      });
}

void BM_HttpCatchUp(benchmark::State& state) {
  const std::vector<core::Block>& blocks = Blocks(static_cast<int>(state.range(0)));
  // BENCH_LOG shows the catch-up's lines on standard error.
  const bool show = getenv("BENCH_LOG") != nullptr;
  util::ScopedConsoleCapture quiet([show](std::string_view text) {
    if (show) std::fwrite(text.data(), 1, text.size(), stderr);
  });
  const int saved_level = logging::GlobalLogger().min_level();
  logging::GlobalLogger().set_min_level(getenv("BENCH_LOG") ? logging::kInfo : logging::kError);
  LoopbackSeed seed(blocks);
  const uint64_t target = blocks.size() + 1;
  for (auto _ : state) {
    state.PauseTiming();
    util::FakeClock clock(kNow);
    pagestore::MemEnv env;
    auto chain = FreshChain(&clock, &env, TempFolder("http-catchup-sync"));
    ManagerOptions o;
    o.clock = &clock;
    auto mgr = std::make_unique<Manager>(std::move(o));
    SyncParts parts = MakeSyncParts();
    parts.service->Attach(mgr.get());
    state.ResumeTiming();
    const int64_t loaded = parts.service->HttpFastSyncFromSeed(*chain, seed.root(), target);
    state.PauseTiming();
    if (loaded != static_cast<int64_t>(blocks.size())) {
      Die("catch-up", util::Format("%d of %d blocks", loaded, blocks.size()));
    }
    mgr->StopAll();
    mgr.reset();
    chain.reset();
    state.ResumeTiming();
  }
  logging::GlobalLogger().set_min_level(saved_level);
  state.SetItemsProcessed(state.iterations() * static_cast<int64_t>(blocks.size()));
}

BENCHMARK(BM_HttpCatchUp)->Arg(10)->Unit(benchmark::kMillisecond)->Iterations(1)->UseRealTime();
BENCHMARK(BM_BatchFromMemory)->Arg(10)->Unit(benchmark::kMillisecond)->Iterations(1);
BENCHMARK(BM_DirectAddBlock)->Arg(10)->Unit(benchmark::kMillisecond)->Iterations(1);
BENCHMARK(BM_HttpCatchUp)->Arg(100)->Unit(benchmark::kMillisecond)->Iterations(1)->UseRealTime();
BENCHMARK(BM_BatchFromMemory)->Arg(100)->Unit(benchmark::kMillisecond)->Iterations(1);

}  // namespace
}  // namespace zovuduv::node

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  zovuduv::bench::RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  // Same blocks in both rows, so the time ratio is the blocks/s ratio.
  const auto& t = reporter.times();
  for (const char* transfers : {"10", "100"}) {
    const auto http =
        t.find(std::string("BM_HttpCatchUp/") + transfers + "/iterations:1/real_time");
    const auto batch = t.find(std::string("BM_BatchFromMemory/") + transfers + "/iterations:1");
    const auto direct = t.find(std::string("BM_DirectAddBlock/") + transfers + "/iterations:1");
    if (http != t.end() && batch != t.end() && http->second > 0) {
      std::printf("ratio %s transfers: catch-up blocks/s over batch from memory = %.3f\n",
                  transfers, batch->second / http->second);
    }
    if (direct != t.end() && batch != t.end() && batch->second > 0) {
      std::printf(
          "ratio %s transfers: batch from memory blocks/s over AddBlock one by one = %.3f\n",
          transfers, direct->second / batch->second);
    }
  }
  benchmark::Shutdown();
  return 0;
}
