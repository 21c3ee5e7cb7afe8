// Block propagation over the in-memory network: a full mesh of N single-node managers
// (N = 2, 4, 8, 16, 32) plus one manager with three nodes over a shared store. One node of a
// single-node manager takes a new block into its chain and announces it as a committed block
// is (its peers get "new_block", its manager the mined-block call); measured is the time from
// then until every node of the mesh holds the block as its tip. Beside it, in the same run, the
// producer's own AddBlock of that block: the goal is latency <= 2 * N * AddBlock / cores, with
// the cores the process may run on (so `taskset -c 0,1` measures a two-core machine).
// Logs go nowhere; the folders are temporary.
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "bench/mem_manager.h"
#include "config/emission.h"
#include "config/env.h"
#include "core/block/genesis.h"
#include "core/blockchain/blockchain.h"
#include "core/wallet/wallet.h"
#include "logging/logger.h"
#include "network/messages.h"
#include "network/test_support.h"
#include "node/manager/manager.h"
#include "node/manager/manager_shared_db.h"
#include "p2p/mem_host.h"
#include "util/clock.h"
#include "util/console.h"
#include "util/sync.h"

namespace zovuduv::node {
namespace {

using Steady = std::chrono::steady_clock;

constexpr int kRounds = 20;  // blocks per mesh size
const util::WallTime kNow =
    util::WallTime(std::chrono::seconds(core::kDefaultGenesisTimestamp + 10'000'000));

[[noreturn]] void Die(const char* what, const std::string& why = "") {
  std::fprintf(stderr, "bench %s failed: %s\n", what, why.c_str());
  std::abort();
}

std::string TempFolder(const char* name) {
  std::string tmpl = std::filesystem::temp_directory_path().string() + "/" + name + "-XXXXXX";
  if (::mkdtemp(tmpl.data()) == nullptr) Die("mkdtemp");
  return tmpl;
}

// A chain of its own that makes the blocks (each accepted first here, so it carries the
// state hash every chain from the same genesis computes).
class Producer {
 public:
  Producer() : dir_(TempFolder("propagation-producer")) {
    core::BlockchainOptions o;
    o.clock = &clock_;
    chain_ = core::Blockchain::WithOwnDB(dir_, o);
    if (auto r = chain_->InitBlockchainV2(core::CreateGenesisBlock()); !r.ok()) {
      Die("genesis", r.error().message());
    }
  }
  ~Producer() {
    chain_.reset();
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }
  core::Block Next() {
    const core::Block tip = *chain_->GetLastBlock();
    core::Block b;
    b.index = tip.index + 1;
    b.timestamp = tip.timestamp + 30;
    b.prev_hash = tip.hash;
    b.miner_name = "producer";
    b.miner_address = "zide" + std::string(40, '1');
    b.difficulty = 1;
    core::Transaction cb;
    cb.type = std::string(core::kTxCoinbase);
    cb.to = b.miner_address;
    cb.amount = config::CalculateBlockReward(b.index);
    cb.timestamp = b.timestamp;
    cb.nonce = b.index;
    cb.hash = cb.CalculateHash();
    b.transactions.push_back(cb);
    b.transactions_null = false;
    b.merkle_root = b.CalculateMerkleRoot();
    b.hash = b.CalculateHash();
    if (auto r = chain_->AddBlock(b); !r.ok()) Die("produce", r.error().message());
    return *chain_->GetLastBlock();
  }

 private:
  util::FakeClock clock_{kNow};
  std::string dir_;
  std::unique_ptr<core::Blockchain> chain_;
};

struct Mesh {
  util::FakeClock clock{kNow};
  p2p::MemNetwork net{&clock};
  ruriro::TaskGroup chain_tasks{&clock};
  std::vector<std::string> dirs;
  std::vector<std::unique_ptr<Manager>> managers;
  std::vector<NodePtr> nodes;

  Manager& AddManager(int nodes_in_it, bool shared_db, int* counter) {
    dirs.push_back(TempFolder("propagation"));
    auto m = std::make_unique<Manager>(bench::MemNetManagerOptions(&clock, &net, &chain_tasks));
    m->set_data_dir(dirs.back());
    if (shared_db) m->InitSharedBlockDB(dirs.back(), {});
    for (int i = 0; i < nodes_in_it; ++i) {
      config::Config cfg;
      cfg.node_name = "bench" + std::to_string((*counter)++);
      cfg.role = "peer";
      auto n = m->CreateNode(cfg);
      if (!n.ok()) Die("create", n.error().message());
      nodes.push_back(*n);
    }
    managers.push_back(std::move(m));
    return *managers.back();
  }

  // Whether the source node holds `i` as a peer that has sent its handshake.
  bool SourceMet(size_t i) const {
    const p2p::PeerId id = nodes[i]->host()->host().id();
    for (const network::PeerInfo& p : nodes.front()->host()->tables().GetConnectedPeers()) {
      if (p.id == id && p.node_name == nodes[i]->name()) return true;
    }
    return false;
  }
  // Every pair is linked and the source has met every node.
  bool Met() const {
    for (size_t i = 0; i < nodes.size(); ++i) {
      if (i > 0 && !SourceMet(i)) return false;
      for (size_t j = i + 1; j < nodes.size(); ++j) {
        if (!nodes[i]->host()->host().IsConnected(nodes[j]->host()->host().id())) return false;
      }
    }
    return true;
  }

  // Dials every pair and moves the clock on until the mesh is complete. The links are
  // protected: the connection managers of the secondary hosts keep fewer connections than a
  // full mesh of the larger sizes has.
  void Connect() {
    for (size_t i = 0; i < nodes.size(); ++i) {
      for (size_t j = 0; j < nodes.size(); ++j) {
        if (i != j) nodes[i]->host()->host().Protect(nodes[j]->host()->host().id(), "bench-mesh");
      }
    }
    for (size_t i = 0; i < nodes.size(); ++i) {
      for (size_t j = i + 1; j < nodes.size(); ++j) {
        p2p::Host& a = nodes[i]->host()->host();
        p2p::Host& b = nodes[j]->host()->host();
        if (a.IsConnected(b.id())) continue;
        if (auto c = a.Connect(p2p::AddrInfo{b.id(), b.ListenAddrs()}); !c.ok()) {
          Die("connect", c.error().message());
        }
      }
    }
    for (int i = 0; i < 3000 && !Met(); ++i) {
      clock.Advance(std::chrono::milliseconds(100));
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    if (!Met()) {
      int unlinked = 0;
      int unmet = 0;
      for (size_t i = 0; i < nodes.size(); ++i) {
        if (i > 0 && !SourceMet(i)) ++unmet;
        for (size_t j = i + 1; j < nodes.size(); ++j) {
          unlinked += !nodes[i]->host()->host().IsConnected(nodes[j]->host()->host().id());
        }
      }
      Die("mesh", std::to_string(unlinked) + " pairs unlinked, " + std::to_string(unmet) +
                      " nodes the source has not met");
    }
  }

  bool AllAt(uint64_t height) const {
    for (const NodePtr& n : nodes) {
      if (n->chain()->GetHeight() < height) return false;
    }
    return true;
  }

  ~Mesh() {
    nodes.clear();
    managers.clear();
    for (const std::string& d : dirs) {
      std::error_code ec;
      std::filesystem::remove_all(d, ec);
    }
  }
};

void BM_Propagation(benchmark::State& state) {
  const int singles = static_cast<int>(state.range(0));
  util::ScopedConsoleCapture quiet([](std::string_view) {});
  const int saved_level = logging::GlobalLogger().min_level();
  logging::GlobalLogger().set_min_level(logging::kError);
  config::ScopedEnvSettings env{config::EnvSettings{}};

  std::vector<double> latency_us;
  std::vector<double> add_us;
  for (auto _ : state) {
    state.PauseTiming();
    Producer producer;
    auto mesh = std::make_unique<Mesh>();
    int counter = 0;
    for (int i = 0; i < singles; ++i) mesh->AddManager(1, false, &counter);
    mesh->AddManager(3, true, &counter);
    mesh->Connect();
    const NodePtr source = mesh->nodes.front();
    state.ResumeTiming();

    for (int r = 0; r < kRounds; ++r) {
      const core::Block b = producer.Next();
      const auto t0 = Steady::now();
      if (auto added = source->chain()->AddBlock(b); !added.ok()) {
        Die("add", added.error().message());
      }
      const auto t1 = Steady::now();
      network::ProtocolHandler* p = source->protocol();
      auto m = p->CreateMessage(network::msg::kNewBlock, network::BlockPayload{b});
      if (!m.ok()) Die("message");
      m->chain_height = b.index + 1;
      m->last_block_hash = b.hash;
      p->BroadcastMessage(*m);
      source->callbacks().on_block_mined(b, source->name());
      while (!mesh->AllAt(b.index + 1)) std::this_thread::sleep_for(std::chrono::microseconds(50));
      const auto t2 = Steady::now();
      add_us.push_back(std::chrono::duration<double, std::micro>(t1 - t0).count());
      latency_us.push_back(std::chrono::duration<double, std::micro>(t2 - t1).count());
    }

    state.PauseTiming();
    mesh.reset();
    state.ResumeTiming();
  }
  logging::GlobalLogger().set_min_level(saved_level);

  const auto median = [](std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v.empty() ? 0.0 : v[v.size() / 2];
  };
  const double cores = util::UsableCores();  // the cores this process may run on
  const double add = median(add_us);
  const int nodes = singles + 3;
  state.counters["nodes"] = nodes;
  state.counters["latency_p50_us"] = median(latency_us);
  state.counters["latency_max_us"] =
      latency_us.empty() ? 0.0 : *std::max_element(latency_us.begin(), latency_us.end());
  state.counters["addblock_p50_us"] = add;
  state.counters["goal_us"] = 2.0 * nodes * add / cores;
}
BENCHMARK(BM_Propagation)
    ->Arg(2)
    ->Arg(4)
    ->Arg(8)
    ->Arg(16)
    ->Arg(32)
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

}  // namespace
}  // namespace zovuduv::node
