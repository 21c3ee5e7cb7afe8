// What a node keeps per peer, beside the host's own cost (conn_memory_bench): a hub node and
// N leaf nodes (one manager each) over the in-memory network on a driven clock, every leaf
// linked to the hub alone. Measured are the process's heap in use (mallinfo2) and resident
// memory with the N + 1 nodes unlinked, then linked with the handshakes done (idle), then after
// every leaf sent the hub kMessages pings (and, when the second argument is not 0, one ping
// padded to that size); each once the clock moved on until the heap stopped changing. A link
// costs both of its ends, so the slope per peer is (linked - unlinked) / N, one hub-side and
// one leaf-side record and connection. Counters (KiB): node_idle (one unlinked node),
// heap_per_peer_idle, heap_per_peer_traffic, rss_per_peer_idle, rss_per_peer_traffic.
#include <benchmark/benchmark.h>
#include <malloc.h>
#include <stdlib.h>

#include <chrono>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "bench/mem_manager.h"
#include "config/env.h"
#include "core/block/genesis.h"
#include "core/blockchain/blockchain.h"
#include "logging/logger.h"
#include "network/messages.h"
#include "network/test_support.h"
#include "node/manager/manager.h"
#include "p2p/mem_host.h"
#include "util/clock.h"
#include "util/console.h"

namespace zovuduv::node {
namespace {

constexpr int kMessages = 100;
const util::WallTime kNow =
    util::WallTime(std::chrono::seconds(core::kDefaultGenesisTimestamp + 10'000'000));

[[noreturn]] void Die(const char* what, const std::string& why = "") {
  std::fprintf(stderr, "bench %s failed: %s\n", what, why.c_str());
  std::abort();
}

std::string TempFolder() {
  std::string tmpl = std::filesystem::temp_directory_path().string() + "/node-memory-XXXXXX";
  if (::mkdtemp(tmpl.data()) == nullptr) Die("mkdtemp");
  return tmpl;
}

double HeapKiB() {
  const struct mallinfo2 mi = ::mallinfo2();
  return static_cast<double>(mi.uordblks + mi.hblkhd) / 1024.0;
}

double RssKiB() {
  std::ifstream f("/proc/self/status");
  std::string line;
  while (std::getline(f, line)) {
    if (line.rfind("VmRSS:", 0) == 0) return std::stod(line.substr(6));
  }
  return 0;
}

struct Star {
  util::FakeClock clock{kNow};
  p2p::MemNetwork net{&clock};
  ruriro::TaskGroup chain_tasks{&clock};
  std::vector<std::string> dirs;
  std::vector<std::unique_ptr<Manager>> managers;
  std::vector<NodePtr> nodes;  // the hub first

  void AddNode(int index) {
    dirs.push_back(TempFolder());
    auto m = std::make_unique<Manager>(bench::MemNetManagerOptions(&clock, &net, &chain_tasks));
    m->set_data_dir(dirs.back());
    config::Config cfg;
    cfg.node_name = "mem" + std::to_string(index);
    cfg.role = "peer";
    auto n = m->CreateNode(cfg);
    if (!n.ok()) Die("create", n.error().message());
    nodes.push_back(*n);
    managers.push_back(std::move(m));
  }

  p2p::Host& HostOf(size_t i) const { return nodes[i]->host()->host(); }

  // Moves the clock on in small steps until `done`, giving the nodes' tasks time to run.
  template <typename F>
  void AdvanceUntil(F done, const char* what) {
    for (int i = 0; i < 3000 && !done(); ++i) {
      clock.Advance(std::chrono::milliseconds(100));
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    if (!done()) Die(what);
  }

  // The hub has met every leaf by name.
  bool HubMetAll() const {
    size_t met = 0;
    for (const network::PeerInfo& p : nodes.front()->host()->tables().GetConnectedPeers()) {
      met += !p.node_name.empty();
    }
    return met + 1 >= nodes.size();
  }

  void Link() {
    // Protected like validator links, so the hub's connection limits leave them alone.
    for (size_t i = 1; i < nodes.size(); ++i) HostOf(0).Protect(HostOf(i).id(), "bench-star");
    for (size_t i = 1; i < nodes.size(); ++i) {
      if (auto c = HostOf(i).Connect(p2p::AddrInfo{HostOf(0).id(), HostOf(0).ListenAddrs()});
          !c.ok()) {
        Die("connect", c.error().message());
      }
    }
    AdvanceUntil([this] { return HubMetAll(); }, "handshakes");
    Settle();
  }

  // Every leaf sends the hub `kMessages` pings, then (when `large` is not 0) one ping padded
  // to `large` bytes, as a block batch in sync would be.
  void Traffic(size_t large) {
    const p2p::PeerId hub = HostOf(0).id();
    for (size_t i = 1; i < nodes.size(); ++i) {
      network::ProtocolHandler* p = nodes[i]->protocol();
      for (int k = 0; k <= kMessages; ++k) {
        if (k == kMessages && large == 0) break;
        network::Message m = p->CreateMessage(network::msg::kPing);
        m.payload = "{\"sent_unix_ms\":" + std::to_string(clock.UnixMillis()) +
                    (k == kMessages ? ",\"pad\":\"" + std::string(large, 'p') + "\"}" : "}");
        if (auto s = p->SendMessage(hub, m); !s.ok()) Die("send", s.error().message());
      }
    }
    Settle();
  }

  // Moves the clock past the idle ticks of the links, as a node's quiet minutes are, until the
  // heap stops changing: the hub answers its pings on tasks of its own, which a loaded machine
  // runs late.
  void Settle() {
    double last = -1;
    for (int round = 0; round < 40; ++round) {
      for (int i = 0; i < 10; ++i) {
        clock.Advance(std::chrono::milliseconds(100));
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
      }
      const double now = HeapKiB();
      if (last >= 0 && std::abs(now - last) < 0.005 * last) return;
      last = now;
    }
  }

  ~Star() {
    nodes.clear();
    managers.clear();
    for (const std::string& d : dirs) {
      std::error_code ec;
      std::filesystem::remove_all(d, ec);
    }
  }
};

void BM_NodeMemoryPerPeer(benchmark::State& state) {
  const size_t n = static_cast<size_t>(state.range(0));
  const size_t large = static_cast<size_t>(state.range(1));
  util::ScopedConsoleCapture quiet([](std::string_view) {});
  const int saved_level = logging::GlobalLogger().min_level();
  logging::GlobalLogger().set_min_level(logging::kError);
  config::ScopedEnvSettings env{config::EnvSettings{}};
  double heap0 = 0, heap_unlinked = 0, heap_idle = 0, heap_traffic = 0;
  double rss_unlinked = 0, rss_idle = 0, rss_traffic = 0;
  for (auto _ : state) {
    ::malloc_trim(0);
    heap0 = HeapKiB();
    auto star = std::make_unique<Star>();
    for (size_t i = 0; i <= n; ++i) star->AddNode(static_cast<int>(i));
    star->Settle();
    heap_unlinked = HeapKiB();
    rss_unlinked = RssKiB();
    star->Link();
    heap_idle = HeapKiB();
    rss_idle = RssKiB();
    star->Traffic(large);
    heap_traffic = HeapKiB();
    rss_traffic = RssKiB();
    star.reset();
  }
  logging::GlobalLogger().set_min_level(saved_level);
  const double per = static_cast<double>(n);
  state.counters["node_idle_KiB"] = (heap_unlinked - heap0) / (per + 1);
  state.counters["heap_per_peer_idle_KiB"] = (heap_idle - heap_unlinked) / per;
  state.counters["heap_per_peer_traffic_KiB"] = (heap_traffic - heap_unlinked) / per;
  state.counters["rss_per_peer_idle_KiB"] = (rss_idle - rss_unlinked) / per;
  state.counters["rss_per_peer_traffic_KiB"] = (rss_traffic - rss_unlinked) / per;
}
BENCHMARK(BM_NodeMemoryPerPeer)
    ->Args({5, 0})
    ->Args({20, 0})
    ->Args({50, 0})
    ->Args({50, 1 << 20})
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

}  // namespace
}  // namespace zovuduv::node
