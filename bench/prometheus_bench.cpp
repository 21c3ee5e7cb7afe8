// One full scrape of the metrics endpoint (every collector reads its sources, the registry
// sorts, the text is written) beside writing the same families alone (gathered once before
// the loop), over a chain of 100,000 blocks and one of 1,000, each with a full round history
// (2048 attempts), the per-round counter they fed and a full operational event ring; the pool
// aggregate counts the chain three times, as three nodes sharing it do. The goals: a scrape
// costs at most 5x the writing alone, and that ratio at 100,000 blocks stays within 1.5x of
// the ratio at 1,000 (no source walks the chain).
// The chains are built once per run in temporary folders and removed at exit.
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <cstdio>
#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "api/metrics_route.h"
#include "bench/ratio_reporter.h"
#include "bench/shared_fixture.h"
#include "core/blockchain/blockchain.h"
#include "node/manager/manager.h"
#include "node/manager/operational_kinds.h"
#include "node/ops/consensus_overview.h"
#include "node/ops/observability_service.h"
#include "node/ops/prometheus_collector.h"
#include "node/sync/network_tip.h"
#include "util/console.h"

namespace zovuduv::node {
namespace {

[[noreturn]] void Die(const char* what) {
  std::fprintf(stderr, "bench: %s\n", what);
  std::abort();
}

core::Block MakeBlock(uint64_t index, const std::string& prev) {
  core::Block b;
  b.index = index;
  b.timestamp = 1'700'000'000 + static_cast<int64_t>(index) * 30;
  b.prev_hash = prev;
  b.miner_name = index == 0 ? "genesis" : "validator-" + std::to_string(index % 20);
  b.transactions_null = false;
  b.merkle_root = b.CalculateMerkleRoot();
  b.hash = b.CalculateHash();
  return b;
}

RoundResult Attempt(uint64_t i, uint64_t top) {
  static const char* const kLabels[] = {"MINED",    "NO_QUORUM",      "REMOTE_P2", "PRECOMMIT_MISS",
                                        "NO_PEERS", "PHASE2_TIMEOUT", "TIP_FORK",  ""};
  RoundResult r;
  r.height = top - 100 + i % 100;
  r.round = i;
  r.result = kLabels[i % 8];
  r.leader = "validator-" + std::to_string(i % 20);
  r.attempt = i / 100 % 3;
  r.seed = std::string(64, 'a');
  r.pool_size = 20;
  r.committee_size = 7;
  r.total = std::chrono::milliseconds(9000 + i % 500);
  r.block_hash = std::string(64, 'f');
  return r;
}

// One process's state at a chain length: the chain, the manager with its history and ring,
// and the endpoint over them.
struct Node {
  std::string dir;
  std::shared_ptr<core::BlockDB> db;
  std::unique_ptr<core::Blockchain> chain;
  util::FakeClock clock;
  std::shared_ptr<ObservabilityService> obs;
  std::unique_ptr<Manager> manager;
  std::unique_ptr<api::MetricsEndpoint> endpoint;

  explicit Node(uint64_t blocks) {
    std::string tmpl = std::filesystem::temp_directory_path().string() + "/prometheus-XXXXXX";
    if (::mkdtemp(tmpl.data()) == nullptr) Die("mkdtemp");
    dir = tmpl;
    util::ScopedConsoleCapture quiet;
    auto opened = core::BlockDB::Open(dir + "/db");
    if (!opened.ok()) Die("open");
    db = *opened;
    chain = core::Blockchain::WithSharedDB(dir + "/db", db, dir + "/db", /*archive_mode=*/false);
    std::string prev;
    std::vector<core::Block> batch;
    for (uint64_t i = 0; i < blocks; ++i) {
      batch.push_back(MakeBlock(i, prev));
      prev = batch.back().hash;
      if (batch.size() == 500 || i + 1 == blocks) {
        if (!db->PutBatch(batch).ok()) Die("store");
        for (core::Block& b : batch) {
          if (!chain->AppendBlock(std::move(b)).ok()) Die("append");
        }
        batch.clear();
      }
    }
    ObservabilityOptions oo;
    oo.clock = &clock;
    obs = MakeObservability(std::move(oo));
    ManagerOptions o;
    o.clock = &clock;
    o.services.observability = obs;
    manager = std::make_unique<Manager>(std::move(o));
    obs->Attach(manager.get());

    api::MetricsEndpointDeps deps;
    deps.manager = manager.get();
    deps.version = "0.30.22";
    const core::Blockchain* c = chain.get();
    deps.sources.tx_pool = [c] { return AggregateTxPool({c, c, c}); };
    deps.sources.network_sync = [c] {
      NetworkSyncMetrics m;
      m.local_chain_height = c->GetHeight();
      return m.ToJson();
    };
    endpoint = std::make_unique<api::MetricsEndpoint>(std::move(deps));
    for (uint64_t i = 0; i < kRoundMetricsHistoryMax; ++i) {
      manager->RecordRoundMetricFromResult(Attempt(i, blocks));
      clock.Advance(std::chrono::milliseconds(500));
    }
    for (size_t i = 0; i < OperationalEventRing::kCapacity; ++i) {
      manager->RecordOperationalMetric(kOperationalKinds[i % kOperationalKinds.size()]);
    }
  }
  ~Node() {
    endpoint.reset();
    manager.reset();
    chain.reset();
    db.reset();
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
  }
};

struct Fixture {
  std::map<int64_t, std::unique_ptr<Node>> nodes;
  Node& At(int64_t blocks) {
    auto& n = nodes[blocks];
    if (!n) n = std::make_unique<Node>(static_cast<uint64_t>(blocks));
    return *n;
  }
};

Fixture& F() { return bench::SharedFixture<Fixture>(); }

void BM_WriteOnly(benchmark::State& state) {
  Node& n = F().At(state.range(0));
  util::Result<std::vector<util::MetricFamily>> families = n.endpoint->registry().Gather();
  if (!families.ok()) Die("gather");
  size_t bytes = 0;
  for (auto _ : state) {
    std::string text = util::WriteMetricsText(*families);
    bytes = text.size();
    benchmark::DoNotOptimize(text);
  }
  state.counters["bytes"] = static_cast<double>(bytes);
}
BENCHMARK(BM_WriteOnly)->Arg(1'000)->Arg(100'000)->Unit(benchmark::kMicrosecond);

void BM_Scrape(benchmark::State& state) {
  Node& n = F().At(state.range(0));
  const api::Request req("GET", "/metrics", "/metrics", "", {}, "127.0.0.1");
  size_t bytes = 0;
  for (auto _ : state) {
    api::Response res;
    n.endpoint->Serve(req, res);
    if (res.status() != 200) Die("scrape");
    bytes = res.body().size();
    benchmark::DoNotOptimize(res);
  }
  state.counters["bytes"] = static_cast<double>(bytes);
}
BENCHMARK(BM_Scrape)->Arg(1'000)->Arg(100'000)->Unit(benchmark::kMicrosecond);

// The share of the process figures: the kernel's /proc files and the allocator's count.
void BM_ProcessFiguresAlone(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(ReadProcessFigures());
}
BENCHMARK(BM_ProcessFiguresAlone)->Unit(benchmark::kMicrosecond);

}  // namespace
}  // namespace zovuduv::node

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  zovuduv::bench::RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  const auto& t = reporter.times();
  double ratio[2] = {0, 0};
  int i = 0;
  for (const char* n : {"1000", "100000"}) {
    const std::string scrape = std::string("BM_Scrape/") + n;
    const std::string write = std::string("BM_WriteOnly/") + n;
    if (t.contains(scrape) && t.contains(write)) {
      ratio[i] = t.at(scrape) / t.at(write);
      std::printf("scrape / write at %s blocks: %.2f (goal <= 5)\n", n, ratio[i]);
    }
    ++i;
  }
  if (ratio[0] > 0 && ratio[1] > 0) {
    std::printf("ratio at 100000 / ratio at 1000: %.2f (goal <= 1.5)\n", ratio[1] / ratio[0]);
  }
  benchmark::Shutdown();
  return 0;
}
