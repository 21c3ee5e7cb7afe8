// Chain-derived validator metrics on a page store of 100,000 blocks (three short transfers per
// block, a liveness transaction every 10 blocks, 3 to 20 attesters per block, 20 producers),
// each beside the plain work it is measured against in the same run:
//   - the first career count of 20 names over every block, beside a walk that decodes every
//     stored block; and the count of one new block on a cache loaded from its file;
//   - one score refresh (leader penalty and scores of 20 or 60 names, warm career cache),
//     beside a plain decode of the 200 blocks of its window.
// The store is built once per run in a temporary folder and removed at exit.
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <cstdio>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "bench/shared_fixture.h"
#include "core/blockchain/blockchain.h"
#include "core/peer_registry/peer_registry.h"
#include "core/transaction/transaction.h"
#include "node/manager/pos_metrics.h"
#include "util/console.h"
#include "util/file.h"

namespace zovuduv::node {
namespace {

constexpr uint64_t kBlocks = 100'000;

[[noreturn]] void Die(const char* what) {
  std::fprintf(stderr, "bench: %s\n", what);
  std::abort();
}

std::string Name(uint64_t i) { return "validator-" + std::to_string(i % 60); }
std::string Address(uint64_t i) {
  std::string digits = std::to_string(i % 10'000);
  return "zide" + std::string(40 - digits.size(), '0') + digits;
}

core::Block MakeBlock(uint64_t index, const std::string& prev) {
  core::Block b;
  b.index = index;
  b.timestamp = 1'700'000'000 + static_cast<int64_t>(index) * 30;
  b.prev_hash = prev;
  b.miner_name = index == 0 ? "genesis" : Name(index % 20);
  b.miner_address = Address(index % 20);
  b.transactions_null = false;
  for (int i = 0; i < 3; ++i) {
    core::Transaction t;
    t.type = std::string(core::kTxTransfer);
    t.from = Address(index * 3 + static_cast<uint64_t>(i));
    t.to = Address(index * 7 + static_cast<uint64_t>(i));
    t.amount = 1000;
    t.fee = 100'000;
    t.timestamp = b.timestamp;
    t.nonce = index;
    t.signature = std::string(128, 'c');
    t.hash = t.CalculateHash();
    b.transactions.push_back(std::move(t));
  }
  if (index % 10 == 5) {
    core::Transaction t;
    t.type = std::string(core::kTxValidatorAlive);
    t.from = Address(index / 10);
    t.data = core::ValidatorAliveData{.node_name = Name(index / 10), .version = "1"}.ToJSON();
    t.timestamp = b.timestamp;
    t.hash = t.CalculateHash();
    b.transactions.push_back(std::move(t));
  }
  const uint64_t attesters = 3 + index % 18;
  for (uint64_t i = 0; i < attesters; ++i) b.prev_block_attestations.push_back(Name(index + i));
  b.merkle_root = b.CalculateMerkleRoot();
  b.hash = b.CalculateHash();
  return b;
}

struct Fixture {
  std::string dir;
  std::shared_ptr<core::BlockDB> db;
  std::unique_ptr<core::Blockchain> chain;

  Fixture() {
    std::string tmpl = std::filesystem::temp_directory_path().string() + "/valmetrics-XXXXXX";
    if (::mkdtemp(tmpl.data()) == nullptr) Die("mkdtemp");
    dir = tmpl;
    util::ScopedConsoleCapture quiet;
    auto opened = core::BlockDB::Open(dir + "/db");
    if (!opened.ok()) Die("open");
    db = *opened;
    chain = core::Blockchain::WithSharedDB(dir + "/db", db, dir + "/db", /*archive_mode=*/true);
    std::string prev;
    std::vector<core::Block> batch;
    for (uint64_t i = 0; i < kBlocks; ++i) {
      batch.push_back(MakeBlock(i, prev));
      prev = batch.back().hash;
      if (batch.size() == 500 || i + 1 == kBlocks) {
        if (!db->PutBatch(batch).ok()) Die("store");
        for (core::Block& b : batch) {
          if (!chain->AppendBlock(std::move(b)).ok()) Die("append");
        }
        batch.clear();
      }
    }
    if (!db->SaveMeta(kBlocks, 1).ok()) Die("meta");
    if (!db->BuildIndexesBackground(0, nullptr).ok()) Die("index");
  }
  ~Fixture() {
    chain.reset();
    db.reset();
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
  }
};

Fixture& F() { return bench::SharedFixture<Fixture>(); }

std::vector<std::string> Names(size_t n) {
  std::vector<std::string> out;
  for (size_t i = 0; i < n; ++i) out.push_back(Name(i));
  return out;
}

void BM_PlainDecodingWalk(benchmark::State& state) {
  const core::Blockchain& chain = *F().chain;
  for (auto _ : state) {
    uint64_t miners = 0;
    (void)chain.ForEachStoredBlock([&](const core::Block& b) -> util::Result<> {
      miners += !b.miner_name.empty();
      return util::Ok();
    });
    benchmark::DoNotOptimize(miners);
  }
  state.counters["blocks"] = static_cast<double>(kBlocks);
}
BENCHMARK(BM_PlainDecodingWalk)->Unit(benchmark::kMillisecond)->MinTime(2);

void BM_CareerFirstCount(benchmark::State& state) {
  const BlockchainMetrics view(*F().chain);
  const std::vector<std::string> names = Names(20);
  for (auto _ : state) {
    CareerCache cache("");
    benchmark::DoNotOptimize(cache.Get(view, names, view.Height()));
  }
  state.counters["blocks"] = static_cast<double>(kBlocks);
}
BENCHMARK(BM_CareerFirstCount)->Unit(benchmark::kMillisecond)->MinTime(2);

// A cache counted to the block below the tip, loaded from its file; timed: counting the tip
// block (with the anchor check and the file write).
void BM_CareerOneNewBlock(benchmark::State& state) {
  const BlockchainMetrics view(*F().chain);
  const std::vector<std::string> names = Names(20);
  const std::string dir = F().dir + "/career";
  std::filesystem::create_directories(dir);
  std::string below_tip;
  {
    CareerCache warm(dir);
    warm.Get(view, names, view.Height() - 1);
    util::Result<std::string> text = util::ReadFile(warm.path());
    if (!text.ok()) Die("career file");
    below_tip = *text;
  }
  for (auto _ : state) {
    state.PauseTiming();
    if (!util::WriteFileAtomic(dir + "/" + std::string(kCareerCacheFile), below_tip).ok()) {
      Die("career file");
    }
    auto cache = std::make_unique<CareerCache>(dir);
    state.ResumeTiming();
    benchmark::DoNotOptimize(cache->Get(view, names, view.Height()));
  }
}
BENCHMARK(BM_CareerOneNewBlock)->Unit(benchmark::kMicrosecond);

void BM_PlainWindowDecode(benchmark::State& state) {
  const core::Blockchain& chain = *F().chain;
  const uint64_t h = chain.GetHeight();
  for (auto _ : state) {
    uint64_t n = 0;
    for (uint64_t i = h - 200; i < h; ++i) n += chain.GetBlockByIndex(i).has_value();
    benchmark::DoNotOptimize(n);
  }
}
BENCHMARK(BM_PlainWindowDecode)->Unit(benchmark::kMicrosecond);

void BM_Refresh(benchmark::State& state) {
  const core::Blockchain& chain = *F().chain;
  const std::vector<std::string> names = Names(static_cast<size_t>(state.range(0)));
  CareerCache cache("");
  MetricsMemo memo;
  // The warm state of a running refresh: the career counters and the memory below the window.
  (void)ComputeRefreshScores(chain, cache, memo, names, names);
  util::ScopedConsoleCapture quiet;
  for (auto _ : state) {
    benchmark::DoNotOptimize(ComputeRefreshScores(chain, cache, memo, names, names));
  }
}
BENCHMARK(BM_Refresh)->Arg(20)->Arg(60)->Unit(benchmark::kMicrosecond);

}  // namespace
}  // namespace zovuduv::node

namespace zovuduv::node {
namespace {

// The parts of one refresh of 20 names.
void BM_RefreshPart(benchmark::State& state) {
  const core::Blockchain& chain = *F().chain;
  const BlockchainMetrics view(chain);
  const std::vector<std::string> names = Names(20);
  const uint64_t h = view.Height();
  CareerCache cache("");
  cache.Get(view, names, h);
  MetricsMemo memo;
  (void)ComputeDeterministicLeaderPenalty(view, names, {}, &memo);
  util::ScopedConsoleCapture quiet;
  for (auto _ : state) {
    switch (state.range(0)) {
      case 0:
        benchmark::DoNotOptimize(
            chain.ComputeEpochCreditLevels(names, h / 500 * 500 - 500, h / 500 * 500));
        break;
      case 1:
        benchmark::DoNotOptimize(ComputeDeterministicLeaderPenalty(view, names, {}));
        break;
      case 2:
        benchmark::DoNotOptimize(ComputePoolScores(view, cache, names, {}, h, nullptr));
        break;
      case 3:
        benchmark::DoNotOptimize(AddressToNameFromChain(view));
        break;
      case 4:
        benchmark::DoNotOptimize(CountValidatorActivityInWindow(view, names, h - 199, h));
        break;
      case 5:
        benchmark::DoNotOptimize(ComputeDeterministicLeaderPenalty(view, names, {}, &memo));
        break;
      case 6:
        for (uint64_t x = h - 200; x < h; ++x) {
          benchmark::DoNotOptimize(consensus::EffectiveRoundRobinLeaderForSlot(
              x, x, 0, names, RecentBlockMinersBeforeHeight(view, x), {}));
        }
        break;
    }
  }
}
BENCHMARK(BM_RefreshPart)->DenseRange(0, 6)->Unit(benchmark::kMicrosecond);

}  // namespace
}  // namespace zovuduv::node
