// The network tip estimate (ComputeNetworkSyncMetrics) plus the dashboard's sync fields
// (DashboardNetworkSyncFields, which builds the metrics again and runs the phantom heal) of a
// manager with three nodes whose hosts each know 200 fresh peers, beside copying the three
// peer tables, the floor of any pass over them. Both run interleaved in one loop, so the
// reported ratio (estimate / copy) compares them under the same cache and load; each also runs
// alone. Logs go nowhere; nothing touches the network (the cached seed height is answered by
// a stub, so the background refresh runs once).
#include <benchmark/benchmark.h>

#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "config/env.h"
#include "network/test_support.h"
#include "node/manager/manager.h"
#include "node/sync/chain_sync.h"
#include "p2p/mem_host.h"
#include "p2p/peer_id.h"
#include "util/console.h"

namespace zovuduv::node {
namespace {

constexpr int kPeersPerHost = 200;
const char* const kNames[] = {"benchA1", "benchB2", "benchC3"};

[[noreturn]] void Die(const char* what) {
  std::fprintf(stderr, "bench: %s\n", what);
  std::abort();
}

p2p::PeerId IdOf(uint32_t n) {
  std::vector<uint8_t> mh = {0x12, 0x20};
  for (int i = 0; i < 32; ++i) mh.push_back(static_cast<uint8_t>((n >> ((i % 4) * 8)) + i));
  return p2p::PeerId::FromBytes(mh).value();
}

std::string& Dir() {
  static std::string* dir = new std::string();
  return *dir;
}

struct Fixture {
  std::string& dir = Dir();
  util::ScopedConsoleCapture quiet{[](std::string_view) {}};
  config::ScopedEnvSettings env{config::EnvSettings{}};
  p2p::MemNetwork net{&util::GetClock()};
  SyncParts sync;
  std::unique_ptr<Manager> mgr;

  Fixture() {
    SyncServiceOptions so;
    so.query_seed_network_height = [] { return uint64_t{1000}; };
    sync = MakeSyncParts(std::move(so));
    ManagerOptions o;
    o.node_options.host.factory = [this](const p2p::PrivateKey& key, p2p::HostOptions opts)
        -> util::Result<std::unique_ptr<p2p::Host>> { return net.NewHost(key, std::move(opts)); };
    o.node_options.host.seed_sources = [] { return network::SeedSources{}; };
    o.node_options.host.mdns = network::testing::SilentMdnsStarter();
    o.node_options.chain_loader =
        [](const ChainRequest&) -> util::Result<std::unique_ptr<core::Blockchain>> {
      return std::unique_ptr<core::Blockchain>();
    };
    o.services.chain_sync = sync.chain_sync;
    mgr = std::make_unique<Manager>(std::move(o));
    // The nodes' folders and key files go to a folder of the run's own, never the working one.
    std::string tmpl = std::filesystem::temp_directory_path().string() + "/tipbench-XXXXXX";
    if (::mkdtemp(tmpl.data()) == nullptr) Die("mkdtemp");
    dir = tmpl;
    std::atexit([] {
      std::error_code ec;
      std::filesystem::remove_all(Dir(), ec);
    });
    mgr->set_data_dir(dir);
    sync.service->Attach(mgr.get());
    mgr->SetChainSyncServices(sync.chain_sync_services, nullptr);
    const util::WallTime now = util::GetClock().Now();
    uint32_t id = 0;
    for (const char* name : kNames) {
      config::Config cfg;
      cfg.node_name = name;
      cfg.role = "peer";
      auto node = mgr->CreateNode(cfg);
      if (!node.ok() || (*node)->host() == nullptr) Die("create");
      for (int i = 0; i < kPeersPerHost; ++i, ++id) {
        network::PeerInfo p;
        p.id = IdOf(id);
        p.node_name = "remote-" + std::to_string(id);
        p.address = "zide" + std::string(39, '0') + std::to_string(id % 10);
        p.addrs = {"/ip4/198.18.1." + std::to_string(id % 250) + "/tcp/4001"};
        p.role = "validator";
        p.version = "1.0.0";
        p.chain_height = 10'000 + id % 3;
        p.last_block_hash = std::string(64, 'a');
        p.last_seen = now;
        p.genesis_validated = true;
        p.connected = true;
        (*node)->host()->tables().AddPeer(p);
      }
    }
    // The first call starts the one refresh; the cache then stays fresh for the run.
    (void)sync.service->DashboardNetworkSyncFields();
  }
};

Fixture& F() {
  static Fixture* f = new Fixture();
  return *f;
}

size_t CopyTables() {
  size_t n = 0;
  for (const NodePtr& node : F().mgr->GetAllNodes()) {
    std::vector<network::PeerInfo> copy = node->host()->tables().GetConnectedPeers();
    n += copy.size();
    benchmark::DoNotOptimize(copy.data());
  }
  return n;
}

int64_t peers_seen = 0;

uint64_t EstimateAndDashboard() {
  ChainSyncService& s = *F().sync.service;
  const NetworkSyncMetrics m = s.ComputeNetworkSyncMetrics();
  const DashboardSyncFields d = s.DashboardNetworkSyncFields();
  peers_seen = m.peer_count_fresh;
  return m.network_tip_effective + d.tip;
}

void BM_EstimateBesideCopy(benchmark::State& state) {
  using Clock = std::chrono::steady_clock;
  Clock::duration copy{}, estimate{};
  for (auto _ : state) {
    const auto t0 = Clock::now();
    benchmark::DoNotOptimize(CopyTables());
    const auto t1 = Clock::now();
    benchmark::DoNotOptimize(EstimateAndDashboard());
    const auto t2 = Clock::now();
    copy += t1 - t0;
    estimate += t2 - t1;
  }
  const double n = static_cast<double>(state.iterations());
  const double copy_us = std::chrono::duration<double, std::micro>(copy).count() / n;
  const double estimate_us = std::chrono::duration<double, std::micro>(estimate).count() / n;
  state.counters["copy_us"] = copy_us;
  state.counters["estimate_us"] = estimate_us;
  state.counters["ratio"] = estimate_us / copy_us;
  state.counters["peers"] = static_cast<double>(peers_seen);
}
BENCHMARK(BM_EstimateBesideCopy)->Unit(benchmark::kMicrosecond)->MinTime(2.0);

void BM_CopyPeerTables(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(CopyTables());
}
BENCHMARK(BM_CopyPeerTables)->Unit(benchmark::kMicrosecond);

void BM_MetricsAndDashboard(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(EstimateAndDashboard());
}
BENCHMARK(BM_MetricsAndDashboard)->Unit(benchmark::kMicrosecond);

}  // namespace
}  // namespace zovuduv::node
