// The node-info views of a manager with three nodes over one shared store of 20,000 blocks
// (miners rotating among the three nodes), each polled by 20 callers per second for 15 seconds
// of real time (each caller once a second, the callers spread over the second): the full view
// on every call, and the cached view, which refreshes from the same full view. Reported: p50,
// p99 and worst latency of each, the refreshes the cached view started and the most that ran
// at the same time, and the cached p99 as a share of the full view's p99 (the full view runs
// first; the cached view is warmed by one call before, as a running manager has it). A tight
// loop over the full view gives its cost without the pauses between calls.
// The store is built once per run in a temporary folder and removed at exit; logs go nowhere.
// Beside it: the empty-chain emergency's tip walk over a chain whose newest 5,000 blocks are
// empty (RAM window 200), next to 4,097 plain reads of the same blocks by index, both in every
// iteration; reported: each one's time and their ratio.
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "bench/shared_fixture.h"
#include "config/env.h"
#include "core/blockchain/blockchain.h"
#include "network/test_support.h"
#include "node/manager/manager.h"
#include "node/manager/manager_data_services.h"
#include "node/manager/manager_info.h"
#include "node/manager/manager_shared_db.h"
#include "p2p/mem_host.h"
#include "util/console.h"

namespace zovuduv::node {
namespace {

using Clock = std::chrono::steady_clock;

constexpr uint64_t kBlocks = 20'000;
constexpr int kCallers = 20;
constexpr int kPollSeconds = 15;
const char* const kNames[] = {"benchA1", "benchB2", "benchC3"};

[[noreturn]] void Die(const char* what) {
  std::fprintf(stderr, "bench: %s\n", what);
  std::abort();
}

core::Block MakeBlock(uint64_t index, const std::string& prev) {
  core::Block b;
  b.index = index;
  b.timestamp = 1'700'000'000 + static_cast<int64_t>(index) * 30;
  b.prev_hash = prev;
  b.miner_name = kNames[index % 3];
  b.miner_address = "zide" + std::string(39, '0') + std::to_string(index % 3);
  b.transactions_null = false;
  b.merkle_root = b.CalculateMerkleRoot();
  b.hash = b.CalculateHash();
  return b;
}

struct Fixture {
  std::string dir;
  util::ScopedConsoleCapture quiet{[](std::string_view) {}};
  config::ScopedEnvSettings env{config::EnvSettings{}};
  p2p::MemNetwork net{&util::GetClock()};
  std::unique_ptr<Manager> mgr;

  Fixture() {
    std::string tmpl = std::filesystem::temp_directory_path().string() + "/mgrbench-XXXXXX";
    if (::mkdtemp(tmpl.data()) == nullptr) Die("mkdtemp");
    dir = tmpl;
    {
      auto db = core::BlockDB::Open(dir);
      if (!db.ok()) Die("open");
      std::vector<core::Block> batch;
      std::string prev;
      for (uint64_t i = 0; i < kBlocks; ++i) {
        batch.push_back(MakeBlock(i, prev));
        prev = batch.back().hash;
        if (batch.size() == 500 || i + 1 == kBlocks) {
          if (!(*db)->PutBatch(batch).ok()) Die("store");
          batch.clear();
        }
      }
      if (!(*db)->SaveMeta(kBlocks, 1).ok()) Die("meta");
      (void)(*db)->Close();
    }
    ManagerOptions o;
    o.node_options.host.factory = [this](const p2p::PrivateKey& key, p2p::HostOptions opts)
        -> util::Result<std::unique_ptr<p2p::Host>> { return net.NewHost(key, std::move(opts)); };
    o.node_options.host.seed_sources = [] { return network::SeedSources{}; };
    o.node_options.host.mdns = network::testing::SilentMdnsStarter();
    o.node_options.chain_loader =
        [](const ChainRequest& r) -> util::Result<std::unique_ptr<core::Blockchain>> {
      auto chain = core::Blockchain::WithSharedDB(r.node_dir, r.db, r.data_dir, true);
      ZV_RETURN_IF_ERROR(chain->Load());
      return chain;
    };
    mgr = std::make_unique<Manager>(std::move(o));
    mgr->set_data_dir(dir);
    mgr->InitSharedBlockDB(dir, {});
    if (mgr->SharedBlockDB() == nullptr) Die("shared db");
    for (const char* name : kNames) {
      config::Config cfg;
      cfg.node_name = name;
      cfg.role = "candidate";
      auto node = mgr->CreateNode(cfg);
      if (!node.ok()) Die("create");
      if ((*node)->chain() == nullptr || (*node)->chain()->GetHeight() != kBlocks) Die("chain");
    }
  }
  ~Fixture() {
    mgr.reset();
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
  }
};

Fixture& F() { return bench::SharedFixture<Fixture>(); }

struct Latencies {
  std::vector<double> us;
  double At(double q) {
    std::sort(us.begin(), us.end());
    if (us.empty()) return 0;
    return us[std::min(us.size() - 1, static_cast<size_t>(q * static_cast<double>(us.size())))];
  }
};

double full_p99_us = 0;

// 20 callers, each calling `view` once a second for kPollSeconds; every latency in µs.
template <typename View>
std::vector<double> Poll(View view) {
  std::vector<std::vector<double>> per(kCallers);
  std::vector<std::thread> callers;
  const auto start = Clock::now();
  for (int c = 0; c < kCallers; ++c) {
    callers.emplace_back([&, c] {
      for (int s = 0; s < kPollSeconds; ++s) {
        std::this_thread::sleep_until(start + std::chrono::seconds(s) +
                                      std::chrono::milliseconds(50 * c));
        const auto t0 = Clock::now();
        const size_t n = view();
        per[c].push_back(std::chrono::duration<double, std::micro>(Clock::now() - t0).count());
        if (n != 3) Die("view");
      }
    });
  }
  for (auto& t : callers) t.join();
  std::vector<double> all;
  for (auto& v : per) all.insert(all.end(), v.begin(), v.end());
  return all;
}

void BM_FullNodeInfosLoop(benchmark::State& state) {
  Manager& mgr = *F().mgr;
  Latencies lat;
  for (auto _ : state) {
    const auto t0 = Clock::now();
    auto infos = mgr.GetAllNodeInfos();
    lat.us.push_back(std::chrono::duration<double, std::micro>(Clock::now() - t0).count());
    if (infos.size() != 3) Die("full view");
    benchmark::DoNotOptimize(infos);
  }
  state.counters["p50_us"] = lat.At(0.50);
  state.counters["p99_us"] = lat.At(0.99);
}
BENCHMARK(BM_FullNodeInfosLoop)->Unit(benchmark::kMicrosecond)->UseRealTime()->MinTime(2.0);

void BM_FullNodeInfos20PerSecond(benchmark::State& state) {
  Manager& mgr = *F().mgr;
  Latencies lat;
  for (auto _ : state) {
    lat.us = Poll([&] { return mgr.GetAllNodeInfos().size(); });
  }
  full_p99_us = lat.At(0.99);
  state.counters["calls"] = static_cast<double>(lat.us.size());
  state.counters["p50_us"] = lat.At(0.50);
  state.counters["p99_us"] = full_p99_us;
  state.counters["max_us"] = lat.At(1.0);
}
BENCHMARK(BM_FullNodeInfos20PerSecond)->Unit(benchmark::kMicrosecond)->UseRealTime()->Iterations(1);

void BM_CachedNodeInfos20PerSecond(benchmark::State& state) {
  Manager& mgr = *F().mgr;
  std::atomic<int> inflight{0}, max_inflight{0}, refreshes{0};
  ruriro::TaskGroup tasks;
  // The manager's cache over the same full view, with the refreshes counted.
  NodeInfoCache cache(&util::GetClock(), &tasks,
                      {.full =
                           [&] {
                             ++refreshes;
                             const int now = ++inflight;
                             int seen = max_inflight.load();
                             while (now > seen && !max_inflight.compare_exchange_weak(seen, now)) {
                             }
                             auto infos = mgr.GetAllNodeInfos();
                             --inflight;
                             return infos;
                           },
                       .basic = [&] { return mgr.GetBasicNodeInfos(); },
                       .node_count = [&] { return mgr.NodesSnapshot()->size(); }});
  // A running manager has its cache from the first poll on; the cold start is not measured.
  if (cache.Get()->size() != 3) Die("warm-up");
  Latencies lat;
  for (auto _ : state) {
    lat.us = Poll([&] {
      auto infos = cache.Get();
      return infos == nullptr ? size_t{0} : infos->size();
    });
  }
  tasks.RequestStop();  // the refresh loop ends before the cache goes
  tasks.Join();
  const double p99 = lat.At(0.99);
  state.counters["calls"] = static_cast<double>(lat.us.size());
  state.counters["p50_us"] = lat.At(0.50);
  state.counters["p99_us"] = p99;
  state.counters["max_us"] = lat.At(1.0);
  state.counters["refreshes"] = refreshes.load();
  state.counters["max_concurrent_refreshes"] = max_inflight.load();
  if (full_p99_us > 0) state.counters["p99_vs_full"] = p99 / full_p99_us;
}
BENCHMARK(BM_CachedNodeInfos20PerSecond)
    ->Unit(benchmark::kMicrosecond)
    ->UseRealTime()
    ->Iterations(1);

constexpr uint64_t kEmptyTip = 5'000;

struct EmptyTipChain {
  std::string dir;
  util::ScopedConsoleCapture quiet{[](std::string_view) {}};
  config::ScopedEnvSettings env{[] {
    config::EnvSettings e;
    e.block_ram_window = 200;
    return e;
  }()};
  std::unique_ptr<core::Blockchain> chain;

  EmptyTipChain() {
    std::string tmpl = std::filesystem::temp_directory_path().string() + "/tipwalk-XXXXXX";
    if (::mkdtemp(tmpl.data()) == nullptr) Die("mkdtemp");
    dir = tmpl;
    auto db = core::BlockDB::Open(dir);
    if (!db.ok()) Die("open");
    std::vector<core::Block> batch;
    std::string prev;
    for (uint64_t i = 0; i <= kEmptyTip; ++i) {
      core::Block b = MakeBlock(i, prev);
      if (i > 0) {
        b.is_empty = true;
        b.hash = b.CalculateHash();
      }
      prev = b.hash;
      batch.push_back(std::move(b));
      if (batch.size() == 500 || i == kEmptyTip) {
        if (!(*db)->PutBatch(batch).ok()) Die("store");
        batch.clear();
      }
    }
    if (!(*db)->SaveMeta(kEmptyTip + 1, 1).ok()) Die("meta");
    chain = core::Blockchain::WithSharedDB(dir + "/node", *db, dir, false);
    if (!chain->Load().ok() || chain->GetHeight() != kEmptyTip + 1) Die("load");
  }
  ~EmptyTipChain() {
    chain.reset();
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
  }
};

void BM_EmptyTipWalkBesidePlainReads(benchmark::State& state) {
  EmptyTipChain c;
  const uint64_t tip = kEmptyTip;
  const util::WallTime now = std::chrono::system_clock::now();
  double walk_us = 0, reads_us = 0;
  for (auto _ : state) {
    auto t0 = Clock::now();
    const Manager::TipPauseStats s = Manager::ChainTipPauseRecoveryStats(c.chain.get(), now);
    walk_us += std::chrono::duration<double, std::micro>(Clock::now() - t0).count();
    if (s.run != Manager::kPauseRecoveryWalkDepth + 1) Die("walk");
    t0 = Clock::now();
    size_t found = 0;
    for (uint64_t h = tip; h + Manager::kPauseRecoveryWalkDepth >= tip; --h) {
      found += c.chain->GetBlockByIndex(h).has_value() ? 1 : 0;
    }
    reads_us += std::chrono::duration<double, std::micro>(Clock::now() - t0).count();
    if (found != Manager::kPauseRecoveryWalkDepth + 1) Die("reads");
  }
  const auto n = static_cast<double>(state.iterations());
  state.counters["walk_us"] = walk_us / n;
  state.counters["reads_us"] = reads_us / n;
  state.counters["walk_vs_reads"] = walk_us / reads_us;
}
BENCHMARK(BM_EmptyTipWalkBesidePlainReads)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->MinTime(3.0);

}  // namespace
}  // namespace zovuduv::node
