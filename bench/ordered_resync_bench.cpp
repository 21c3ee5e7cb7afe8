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
constexpr int64_t kSpacing = 30;
const util::WallTime kNow =
    util::WallTime(std::chrono::seconds(core::kDefaultGenesisTimestamp + 10'000'000));

void Die(const char* what, const std::string& why) {
  std::fprintf(stderr, "bench %s failed: %s\n", what, why.c_str());
  std::abort();
}

std::string TempFolder(const char* name) {
  std::string tmpl = std::filesystem::temp_directory_path().string() + "/" + name + "-XXXXXX";
  if (::mkdtemp(tmpl.data()) == nullptr) std::abort();
  return tmpl;
}

std::unique_ptr<core::Blockchain> FreshChain(util::Clock* clock, pagestore::MemEnv* env,
                                             const std::string& dir) {
  core::BlockchainOptions options;
  options.clock = clock;
  options.db.env = env;
  auto chain = core::Blockchain::WithOwnDB(dir, options);
  if (auto r = chain->InitBlockchainV2(core::CreateGenesisBlock()); !r.ok()) {
    Die("genesis", r.error().message());
  }
  return chain;
}

// The blocks after genesis, accepted by a producer chain (so they carry its state hashes).
const std::vector<core::Block>& Blocks() {
  static const std::vector<core::Block>* blocks = [] {
    util::ScopedConsoleCapture quiet([](std::string_view) {});
    util::FakeClock clock(kNow);
    pagestore::MemEnv env;
    auto chain = FreshChain(&clock, &env, TempFolder("ordered-resync-producer"));
    auto miner = core::NewWallet();
    auto payee = core::NewWallet();
    if (!miner.ok() || !payee.ok()) Die("wallet", "");
    auto* out = new std::vector<core::Block>;
    uint64_t nonce = 0;
    for (int i = 0; i < kBlocks; ++i) {
      const core::Block tip = *chain->GetLastBlock();
      core::Block b;
      b.index = tip.index + 1;
      b.timestamp = tip.timestamp + kSpacing;
      b.prev_hash = tip.hash;
      b.miner_name = "producer";
      b.miner_address = miner->address();
      b.difficulty = 1;
      core::Transaction cb;
      cb.type = std::string(core::kTxCoinbase);
      cb.to = miner->address();
      cb.amount = config::CalculateBlockReward(b.index);
      cb.timestamp = b.timestamp;
      cb.nonce = b.index;
      cb.hash = cb.CalculateHash();
      b.transactions.push_back(cb);
      for (int t = 0; i > 0 && t < kTransfersPerBlock; ++t) {
        core::Transaction tx;
        tx.type = std::string(core::kTxTransfer);
        tx.from = miner->address();
        tx.to = payee->address();
        tx.amount = 1000;
        tx.fee = 10;
        tx.timestamp = b.timestamp;
        tx.nonce = ++nonce;
        tx.hash = tx.CalculateHash();
        if (auto s = miner->SignTransaction(&tx); !s.ok()) Die("sign", s.error().message());
        b.transactions.push_back(tx);
      }
      b.transactions_null = false;
      b.merkle_root = b.CalculateMerkleRoot();
      b.hash = b.CalculateHash();
      if (auto r = chain->AddBlock(b); !r.ok()) Die("produce", r.error().message());
      out->push_back(*chain->GetLastBlock());
    }
    return out;
  }();
  return *blocks;
}

// A loopback seed: its height, and block lists from the encoded blocks (index i at i - 1).
class LoopbackSeed {
 public:
  explicit LoopbackSeed(const std::vector<core::Block>& blocks) {
    for (const core::Block& b : blocks) json_.push_back(core::EncodeBlock(b).value());
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(fd_, 16) != 0) {
      Die("seed", "listen");
    }
    socklen_t len = sizeof a;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
    thread_ = std::thread([this] { Run(); });
  }
  ~LoopbackSeed() {
    stopping_ = true;
    ::shutdown(fd_, SHUT_RDWR);
    ::close(fd_);
    thread_.join();
  }
  std::string root() const { return util::Format("http://127.0.0.1:%d", port_); }

 private:
  static uint64_t Query(const std::string& target, const std::string& key) {
    const size_t at = target.find(key + "=");
    return at == std::string::npos ? 0
                                   : strtoull(target.c_str() + at + key.size() + 1, nullptr, 10);
  }
  static void Send(int fd, std::string_view data) {
    while (!data.empty()) {
      const ssize_t n = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
      if (n <= 0) return;
      data.remove_prefix(static_cast<size_t>(n));
    }
  }
  void Run() {
    while (!stopping_) {
      const int c = ::accept(fd_, nullptr, nullptr);
      if (c < 0) return;
      std::thread([this, c] { Serve(c); }).detach();
    }
  }
  void Serve(int c) {
    std::string request;
    char buf[4096];
    while (request.find("\r\n\r\n") == std::string::npos) {
      const ssize_t n = ::recv(c, buf, sizeof buf, 0);
      if (n <= 0) break;
      request.append(buf, static_cast<size_t>(n));
    }
    const size_t sp = request.find(' ');
    const std::string target = request.substr(sp + 1, request.find(' ', sp + 1) - sp - 1);
    std::string body = R"({"error":"nicht gefunden"})";
    int status = 404;
    if (target.rfind("/api/network/height", 0) == 0) {
      status = 200;
      body = util::Format(R"({"height":%d})", json_.size() + 1);
    } else if (target.rfind("/api/blockchain/blocks", 0) == 0) {
      const uint64_t from = Query(target, "from");
      const uint64_t limit = Query(target, "limit");
      status = 200;
      body = "[";
      // Block 0 is the genesis block both sides hold; it is not served.
      for (uint64_t i = std::max<uint64_t>(from, 1); i < from + limit && i - 1 < json_.size();
           ++i) {
        if (body.size() > 1) body += ",";
        body += json_[i - 1];
      }
      body += "]";
    }
    Send(c, util::Format("HTTP/1.1 %d X\r\nContent-Type: application/json\r\nContent-Length: %d\r\n"
                         "Connection: close\r\n\r\n",
                         status, body.size()));
    Send(c, body);
    ::close(c);
  }

  std::vector<std::string> json_;
  int fd_ = -1;
  int port_ = 0;
  std::atomic<bool> stopping_{false};
  std::thread thread_;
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
