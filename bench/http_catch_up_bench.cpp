// HTTP catch-up from one seed: a chain at the genesis block downloads a seed's 20,000 blocks
// (a coinbase and ten signed transfers each) through the epoch phase (the seed answers 404)
// and the batch phase, whose next request runs while the current batch is applied. Beside it,
// in the same run, AddBlockBatch of the same blocks from memory with the same checks, and
// AddBlock one by one. The seed is a small loopback server that sends the blocks' stored JSON.
// ZOVUDUV_BENCH_BLOCKS sets another number of blocks.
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
#include <memory>
#include <string>
#include <thread>
#include <vector>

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

constexpr int kTransfersPerBlock = 10;
constexpr int64_t kSpacing = 30;
const util::WallTime kNow =
    util::WallTime(std::chrono::seconds(core::kDefaultGenesisTimestamp + 10'000'000));

int BlockCount() {
  const char* v = getenv("ZOVUDUV_BENCH_BLOCKS");
  return v != nullptr && atoi(v) > 0 ? atoi(v) : 20000;
}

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
    auto chain = FreshChain(&clock, &env, TempFolder("http-catchup-producer"));
    auto miner = core::NewWallet();
    auto payee = core::NewWallet();
    if (!miner.ok() || !payee.ok()) Die("wallet", "");
    auto* out = new std::vector<core::Block>;
    uint64_t nonce = 0;
    for (int i = 0; i < BlockCount(); ++i) {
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

// A loopback seed: block lists from the encoded blocks (index i at i - 1), 404 for the rest.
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
    if (target.rfind("/api/blockchain/blocks", 0) == 0) {
      const uint64_t from = Query(target, "from");
      const uint64_t limit = Query(target, "limit");
      status = 200;
      body = "[";
      for (uint64_t i = from; i < from + limit && i >= 1 && i - 1 < json_.size(); ++i) {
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

template <typename Apply>
void IntoFreshChain(benchmark::State& state, const char* name, Apply apply) {
  const std::vector<core::Block>& blocks = Blocks();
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
  const std::vector<core::Block>& blocks = Blocks();
  util::ScopedConsoleCapture quiet([](std::string_view) {});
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

BENCHMARK(BM_HttpCatchUp)->Unit(benchmark::kMillisecond)->Iterations(1)->UseRealTime();
BENCHMARK(BM_BatchFromMemory)->Unit(benchmark::kMillisecond)->Iterations(1);
BENCHMARK(BM_DirectAddBlock)->Unit(benchmark::kMillisecond)->Iterations(1);

}  // namespace
}  // namespace zovuduv::node
