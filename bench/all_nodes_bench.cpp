// The all-network-nodes view of a manager with three local nodes over one shared store of
// 100,000 blocks, whose newest blocks are mined in turn by the three local nodes and 100
// remote peers that the first node's host knows of (so every peer gets a row), beside one
// display pool-score computation over the same 103 names at the same height, in the same run.
// Reported: each one's time and their ratio. The miner statistics are warmed before timing
// (a running manager holds them in its 30-s cache). The store is built once per run in a
// temporary folder and removed at exit; logs go nowhere.
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <cstdio>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "api/all_nodes_view.h"
#include "bench/ratio_reporter.h"
#include "bench/shared_fixture.h"
#include "config/env.h"
#include "core/blockchain/blockchain.h"
#include "network/node_host.h"
#include "network/test_support.h"
#include "node/manager/manager.h"
#include "node/manager/manager_data_services.h"
#include "node/manager/manager_info.h"
#include "node/manager/manager_shared_db.h"
#include "node/manager/pos_metrics.h"
#include "p2p/mem_host.h"
#include "p2p/test_peers.h"
#include "util/console.h"

namespace zovuduv::api {
namespace {

constexpr uint64_t kBlocks = 100'000;
constexpr int kRemote = 100;
const char* const kLocal[] = {"benchA1", "benchB2", "benchC3"};

[[noreturn]] void Die(const char* what) {
  std::fprintf(stderr, "bench: %s\n", what);
  std::abort();
}

std::string MinerName(uint64_t i) {
  const uint64_t k = i % (kRemote + 3);
  return k < 3 ? std::string(kLocal[k]) : "remote-" + std::to_string(k - 3);
}

core::Block MakeBlock(uint64_t index, const std::string& prev) {
  core::Block b;
  b.index = index;
  b.timestamp = 1'700'000'000 + static_cast<int64_t>(index) * 30;
  b.prev_hash = prev;
  b.miner_name = index == 0 ? "genesis" : MinerName(index);
  const std::string digits = std::to_string(index % (kRemote + 3));
  b.miner_address = "zide" + std::string(40 - digits.size(), '0') + digits;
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
  std::unique_ptr<node::Manager> mgr;
  std::vector<std::string> names;

  Fixture() {
    std::string tmpl = std::filesystem::temp_directory_path().string() + "/allnodes-XXXXXX";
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
    node::ManagerOptions o;
    o.node_options.host.factory = [this](const p2p::PrivateKey& key, p2p::HostOptions opts)
        -> util::Result<std::unique_ptr<p2p::Host>> { return net.NewHost(key, std::move(opts)); };
    o.node_options.host.seed_sources = [] { return network::SeedSources{}; };
    o.node_options.host.mdns = network::testing::SilentMdnsStarter();
    o.node_options.chain_loader =
        [](const node::ChainRequest& r) -> util::Result<std::unique_ptr<core::Blockchain>> {
      auto chain = core::Blockchain::WithSharedDB(r.node_dir, r.db, r.data_dir, true);
      ZV_RETURN_IF_ERROR(chain->Load());
      return chain;
    };
    mgr = std::make_unique<node::Manager>(std::move(o));
    mgr->set_data_dir(dir);
    mgr->InitSharedBlockDB(dir, {});
    if (mgr->SharedBlockDB() == nullptr) Die("shared db");
    for (const char* name : kLocal) {
      config::Config cfg;
      cfg.node_name = name;
      cfg.role = "candidate";
      auto node = mgr->CreateNode(cfg);
      if (!node.ok()) Die("create");
      if ((*node)->chain() == nullptr || (*node)->chain()->GetHeight() != kBlocks) Die("chain");
      names.push_back(name);
    }
    network::NodeHost* host = mgr->GetAllNodes().front()->host();
    if (host == nullptr) Die("host");
    for (int i = 0; i < kRemote; ++i) {
      network::PeerInfo p;
      p.id = p2p::testing::FakePeer(static_cast<uint8_t>(i + 1));
      p.node_name = "remote-" + std::to_string(i);
      p.role = "validator";
      p.chain_height = kBlocks;
      host->tables().AddPeer(p);
      names.push_back(p.node_name);
    }
    (void)mgr->GetMinerChainStats();
    (void)mgr->GetAllNodeInfosCached();
  }
  ~Fixture() {
    mgr.reset();
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
  }
};

Fixture& F() { return bench::SharedFixture<Fixture>(); }

void BM_AllNodesBuild(benchmark::State& state) {
  Fixture& f = F();
  size_t bytes = 0;
  for (auto _ : state) {
    const std::string view = BuildAllNetworkNodes(f.mgr.get());
    bytes = view.size();
    benchmark::DoNotOptimize(view.data());
  }
  state.counters["bytes"] = static_cast<double>(bytes);
}
BENCHMARK(BM_AllNodesBuild)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(2.0);

void BM_PoolScores(benchmark::State& state) {
  Fixture& f = F();
  core::Blockchain* chain = f.mgr->GetAllNodes().front()->chain();
  const node::BlockchainMetrics metrics(*chain);
  const std::map<std::string, int64_t> strikes = f.mgr->GetOnChainStrikes().counts;
  for (auto _ : state) {
    auto scores = f.mgr->ComputeDisplayPoolSelectionScores(metrics, f.names, strikes, kBlocks);
    if (scores.empty()) Die("scores");
    benchmark::DoNotOptimize(scores);
  }
}
BENCHMARK(BM_PoolScores)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(2.0);

}  // namespace
}  // namespace zovuduv::api

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  zovuduv::bench::RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  const auto& t = reporter.times();
  const auto view = t.find("BM_AllNodesBuild/min_time:2.000/real_time");
  const auto scores = t.find("BM_PoolScores/min_time:2.000/real_time");
  if (view != t.end() && scores != t.end() && scores->second > 0) {
    std::printf("all-nodes build / one pool-score computation: %.2fx (goal <= 3x)\n",
                view->second / scores->second);
  } else {
    for (const auto& [name, v] : t) std::printf("%s: %.3f\n", name.c_str(), v);
  }
  benchmark::Shutdown();
  return 0;
}
