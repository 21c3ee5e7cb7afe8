// BuildChainSyncStatus and GetTipSyncProgress of a manager with three local nodes over one
// shared store whose highest chain holds 100,000 accounts (balances and nonces) and whose hosts
// know 200 peers each, beside one ComputeStateHash of that state in the same run (the status
// recomputes it on every call, so it is the floor). Reported: each one's time and its ratio to
// the floor. The store lives in a temporary folder removed at exit; logs go nowhere.
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <cstdio>
#include <filesystem>
#include <memory>
#include <string>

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
#include "node/sync/chain_sync.h"
#include "p2p/mem_host.h"
#include "p2p/test_peers.h"
#include "util/console.h"

namespace zovuduv::node {
namespace {

// Heights run from 0 to 19, so the tip is block 19 while the stored count and the peers' height
// are 20.
constexpr uint64_t kBlocks = 20;
constexpr int kAccounts = 100'000;
constexpr int kPeersPerHost = 200;
const char* const kLocal[] = {"benchA1", "benchB2", "benchC3"};

[[noreturn]] void Die(const char* what) {
  std::fprintf(stderr, "bench: %s\n", what);
  std::abort();
}

// Pads the number with zeros to 40 digits after the prefix, so each account gets its own
// 44-character key: 7 becomes 39 zeros and a 7. A number of more than 40 digits would underflow
// the count, which an int cannot reach.
std::string Addr(int i) {
  std::string s = std::to_string(i);
  return "zide" + std::string(40 - s.size(), '0') + s;
}

// The hash is taken last, once the Merkle root and every other field are set; a field changed
// afterwards could leave it stale.
core::Block MakeBlock(uint64_t index, const std::string& prev) {
  core::Block b;
  b.index = index;
  b.timestamp = 1'700'000'000 + static_cast<int64_t>(index) * 30;
  b.prev_hash = prev;
  b.miner_name = index == 0 ? "genesis" : "benchA1";
  b.miner_address = Addr(1);
  b.transactions_null = false;
  // The tip carries a state hash, so the status checks it against the computed one.
  if (index + 1 == kBlocks) b.state_hash = std::string(64, 'a');
  b.merkle_root = b.CalculateMerkleRoot();
  b.hash = b.CalculateHash();
  return b;
}

// Members are destroyed in reverse order, so the network, settings and console capture declared
// above the manager outlive it. The host factory captures `this`, so a fixture must stay at the
// address where it was built.
struct Fixture {
  std::string dir;
  util::ScopedConsoleCapture quiet{[](std::string_view) {}};
  config::ScopedEnvSettings env{config::EnvSettings{}};
  p2p::MemNetwork net{&util::GetClock()};
  SyncParts parts;
  std::unique_ptr<Manager> mgr;
  core::Blockchain* chain = nullptr;

  Fixture() {
    std::string tmpl = std::filesystem::temp_directory_path().string() + "/syncreports-XXXXXX";
    // mkdtemp replaces the X characters in place, which is why the path is kept only after the
    // call.
    if (::mkdtemp(tmpl.data()) == nullptr) Die("mkdtemp");
    dir = tmpl;
    {
      // The blocks are written and the store closed within this scope, before the manager opens
      // the same folder below.
      auto db = core::BlockDB::Open(dir);
      if (!db.ok()) Die("open");
      std::vector<core::Block> batch;
      std::string prev;
      for (uint64_t i = 0; i < kBlocks; ++i) {
        batch.push_back(MakeBlock(i, prev));
        prev = batch.back().hash;
      }
      if (!(*db)->PutBatch(batch).ok()) Die("store");
      if (!(*db)->SaveMeta(kBlocks, 1).ok()) Die("meta");
      (void)(*db)->Close();
    }
    parts = MakeSyncParts();
    ManagerOptions o;
    o.node_options.host.factory = [this](const p2p::PrivateKey& key, p2p::HostOptions opts)
        -> util::Result<std::unique_ptr<p2p::Host>> { return net.NewHost(key, std::move(opts)); };
    // With no seeds and a silent mDNS starter, the peer tables are filled by the loop below.
    o.node_options.host.seed_sources = [] { return network::SeedSources{}; };
    o.node_options.host.mdns = network::testing::SilentMdnsStarter();
    o.node_options.chain_loader =
        [](const ChainRequest& r) -> util::Result<std::unique_ptr<core::Blockchain>> {
      auto chain = core::Blockchain::WithSharedDB(r.node_dir, r.db, r.data_dir, true);
      ZV_RETURN_IF_ERROR(chain->Load());
      return chain;
    };
    // The sync parts and the manager need each other: the manager takes chain_sync when it is
    // built, and the service is attached once the manager exists.
    o.services.chain_sync = parts.chain_sync;
    mgr = std::make_unique<Manager>(std::move(o));
    mgr->set_data_dir(dir);
    parts.service->Attach(mgr.get());
    mgr->SetChainSyncServices(parts.chain_sync_services, parts.service->http());
    mgr->InitSharedBlockDB(dir, {});
    if (mgr->SharedBlockDB() == nullptr) Die("shared db");
    // The counter wraps at 256 over the 600 peers: the hosts get 1 to 200, then 201 to 255 and 0
    // to 144, then 145 to 255 and 0 to 88. Seeds repeat between hosts but not within one, as long
    // as kPeersPerHost is at most 256.
    uint8_t next_peer = 1;
    for (const char* name : kLocal) {
      config::Config cfg;
      cfg.node_name = name;
      cfg.role = "candidate";
      auto node = mgr->CreateNode(cfg);
      if (!node.ok()) Die("create");
      network::NodeHost* host = (*node)->host();
      if (host == nullptr) Die("host");
      for (int i = 0; i < kPeersPerHost; ++i) {
        network::PeerInfo p;
        p.id = p2p::testing::FakePeer(next_peer++);
        p.node_name = "peer-" + std::to_string(next_peer);
        p.chain_height = kBlocks;
        p.last_block_hash = "other";
        p.last_seen = util::GetClock().Now();
        p.genesis_validated = true;
        p.connected = true;
        host->tables().AddPeer(p);
      }
    }
    chain = mgr->GetAllNodes().front()->chain();
    if (chain == nullptr) Die("chain");
    {
      // The accounts go straight into this one chain's ledger under its writer lock, without
      // blocks that would produce them. Nonces cycle from 1 to 977.
      util::WriterLock l(&chain->mu());
      core::LedgerState& s = chain->LedgerLocked();
      for (int i = 0; i < kAccounts; ++i) s.balances[Addr(i)] = 1'000'000 + i;
      for (int i = 0; i < kAccounts; ++i) s.nonces[Addr(i)] = 1 + i % 977;
    }
  }
  // The manager goes first, so its nodes are torn down before their folder is deleted. The
  // error_code overload keeps a failed removal from throwing out of the destructor.
  ~Fixture() {
    mgr.reset();
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
  }
};

Fixture& F() { return bench::SharedFixture<Fixture>(); }

void BM_StateHash(benchmark::State& state) {
  Fixture& f = F();
  for (auto _ : state) {
    std::string h = f.chain->ComputeStateHash();
    benchmark::DoNotOptimize(h);
  }
}
BENCHMARK(BM_StateHash)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(2.0);

void BM_ChainSyncStatus(benchmark::State& state) {
  Fixture& f = F();
  for (auto _ : state) {
    boost::json::object o = f.parts.service->BuildChainSyncStatus();
    // A status without this section ends the run, so an incomplete report is not timed as a fast
    // one.
    if (!o.contains("chain_consistency")) Die("status");
    benchmark::DoNotOptimize(o);
  }
}
BENCHMARK(BM_ChainSyncStatus)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(2.0);

void BM_TipSyncProgress(benchmark::State& state) {
  // The timed work includes encoding the progress as JSON, whereas the status above is timed only
  // up to its object.
  Fixture& f = F();
  for (auto _ : state) {
    std::string json = EncodeTipSyncProgress(f.parts.service->GetTipSyncProgress());
    benchmark::DoNotOptimize(json);
  }
}
BENCHMARK(BM_TipSyncProgress)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(2.0);

}  // namespace
}  // namespace zovuduv::node

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  zovuduv::bench::RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  const auto& t = reporter.times();
  // MinTime and UseRealTime add these suffixes to the reported names, so changing a registration
  // means changing the strings here too. Without the floor, as when a filter leaves it out, the
  // plain times are printed instead.
  const auto floor = t.find("BM_StateHash/min_time:2.000/real_time");
  if (floor != t.end() && floor->second > 0) {
    for (const char* name : {"BM_ChainSyncStatus/min_time:2.000/real_time",
                             "BM_TipSyncProgress/min_time:2.000/real_time"}) {
      if (const auto it = t.find(name); it != t.end()) {
        // With a floor of 40 ms and a status of 50 ms this prints 1.25x. The goal is only printed:
        // a higher ratio does not change the exit code.
        std::printf("%s / one state hash: %.2fx (goal <= 1.3x)\n", name,
                    it->second / floor->second);
      }
    }
  } else {
    for (const auto& [name, v] : t) std::printf("%s: %.3f\n", name.c_str(), v);
  }
  benchmark::Shutdown();
  return 0;
}
