// The manager's seed-side loops.
// - One consistency pass over 10 seeds beside one over a single seed. Every seed is a fake
//   client handler that answers its height and its newest block after 20 ms (a seed across a
//   network), so the pass time shows whether the probes run in parallel; reported: the ratio of
//   the 10-seed pass to the 1-seed pass (goal: at most 2).
// - A push of 1,000 blocks (10 batches of 100) from a healthy archive node to a sink server on
//   loopback that reads each body and answers "added", beside encoding the same 1,000 blocks
//   alone; reported: their ratio (goal: at most 2).
// The archive's store is built once in a temporary folder and removed at exit; logs go nowhere.
#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <netinet/in.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <unistd.h>

#include <filesystem>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "bench/ratio_reporter.h"
#include "bench/shared_fixture.h"
#include "config/env.h"
#include "core/blockchain/blockchain.h"
#include "httpclient/fake_client.h"
#include "network/test_support.h"
#include "node/manager/manager.h"
#include "node/manager/manager_shared_db.h"
#include "p2p/mem_host.h"
#include "util/console.h"
#include "util/format.h"
#include "util/json.h"

namespace zovuduv::node {
namespace {

// A pass that asks a seed for its height and then for its newest block waits at least 2 x 20 ms =
// 40 ms. Ten seeds asked one after another would take 400 ms, a ratio of 10, while parallel probes
// stay near 40 ms, so the ratio tells the two apart.
constexpr auto kSeedDelay = std::chrono::milliseconds(20);

// Shared body of the two consistency benchmarks. The fake client matches whole URLs, so host, port
// and path here must be the ones the manager asks for. Building the seeds and the manager stays
// outside the timed loop.
void Pass(benchmark::State& state, int seeds) {
  config::EnvSettings env;
  auto client = std::make_shared<httpclient::FakeClient>();
  for (int i = 0; i < seeds; ++i) {
    const std::string host = util::Format("198.18.1.%d", i + 1);
    env.seed_hosts.push_back(host);
    const std::string base = "http://" + host + ":8080";
    client->Handle(base + "/api/network/height", [](const httpclient::Request&) {
      std::this_thread::sleep_for(kSeedDelay);
      return util::Result<httpclient::Response>(httpclient::Response{200, {}, "{\"height\":1000}"});
    });
    // The newest block's index is the height minus one: height 1000 gives 999. Changing the height
    // above means changing this query and the index in the answer too. All seeds give the same
    // hash, so they agree with each other.
    client->Handle(base + "/api/blockchain/block?height=999", [](const httpclient::Request&) {
      std::this_thread::sleep_for(kSeedDelay);
      return util::Result<httpclient::Response>(httpclient::Response{
          200, {}, "{\"index\":999,\"hash\":\"" + std::string(64, 'a') + "\"}"});
    });
  }
  // Set before the manager is built and, being declared earlier, undone only after the manager is
  // destroyed.
  config::ScopedEnvSettings scoped(env);
  ManagerOptions o;
  o.slot_consensus.seed_http = client;
  Manager manager(std::move(o));
  for (auto _ : state) manager.CheckSeedConsistency();
}

void BM_ConsistencyPassOneSeed(benchmark::State& state) { Pass(state, 1); }
void BM_ConsistencyPassTenSeeds(benchmark::State& state) { Pass(state, 10); }
// Real time is needed because sleeping costs no CPU time. It also adds the "/real_time" suffix
// that Main looks the rows up by.
BENCHMARK(BM_ConsistencyPassOneSeed)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_ConsistencyPassTenSeeds)->Unit(benchmark::kMillisecond)->UseRealTime();

// Keep this a multiple of 100: the sink answers 100 for each request, and the encoding loop reads
// full hundreds.
constexpr uint64_t kPushBlocks = 1000;

[[noreturn]] void Die(const char* what) {
  std::fprintf(stderr, "bench: %s\n", what);
  std::abort();
}

// Reads each request with its body and answers {"added":100}.
class SinkServer {
 public:
  // No port is set, so bind picks a free one and getsockname reads it back. The thread starts
  // last, when the descriptor and port are ready; the socket already listens by the time a caller
  // can ask for the port.
  SinkServer() {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) Die("bind");
    ::listen(fd_, 16);
    socklen_t len = sizeof a;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
    // Connections are served one at a time; a second one waits in the backlog until Serve returns
    // for the first.
    thread_ = std::thread([this] {
      for (;;) {
        const int c = ::accept(fd_, nullptr, nullptr);
        if (c < 0) return;
        Serve(c);
        ::close(c);
      }
    });
  }
  // Shutting the listener down makes the blocked accept fail, which ends the thread. The close
  // comes after the join so that the thread never uses a closed or reused descriptor.
  ~SinkServer() {
    ::shutdown(fd_, SHUT_RDWR);
    thread_.join();
    ::close(fd_);
  }
  int port() const { return port_; }

 private:
  // Requests on one connection until it closes.
  static void Serve(int c) {
    // Outlives a single request: bytes received beyond one request are the start of the next.
    std::string buf;
    char piece[65536];
    for (;;) {
      size_t end;
      // One recv may bring part of a head or more than a head, so the search runs over everything
      // gathered so far. A closed connection or an error ends the serving.
      while ((end = buf.find("\r\n\r\n")) == std::string::npos) {
        const ssize_t n = ::recv(c, piece, sizeof piece, 0);
        if (n <= 0) return;
        buf.append(piece, static_cast<size_t>(n));
      }
      size_t length = 0;
      // Both spellings are tried since clients differ in case. The test against `end` ignores a
      // match inside the body; with no such header the length stays 0.
      for (const char* key : {"Content-Length: ", "content-length: "}) {
        if (size_t at = buf.find(key); at != std::string::npos && at < end) {
          length = std::strtoull(buf.c_str() + at + std::strlen(key), nullptr, 10);
        }
      }
      // The 4 is the blank line's "\r\n\r\n". With the head ending at 80 and a length of 500, the
      // request is complete at 584 bytes.
      while (buf.size() < end + 4 + length) {
        const ssize_t n = ::recv(c, piece, sizeof piece, 0);
        if (n <= 0) return;
        buf.append(piece, static_cast<size_t>(n));
      }
      buf.erase(0, end + 4 + length);
      const std::string body = "{\"added\":100}";
      const std::string answer = util::Format(
          "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: %d\r\n\r\n%s",
          body.size(), body);
      // MSG_NOSIGNAL turns a write to a closed connection into an error return; otherwise SIGPIPE
      // would end the whole benchmark.
      if (::send(c, answer.data(), answer.size(), MSG_NOSIGNAL) <= 0) return;
    }
  }
  int fd_ = -1;
  int port_ = 0;
  std::thread thread_;
};

// Builds a block without transactions that links to `prev`. The hash is computed last, after the
// other fields are set. Blocks lie 30 seconds apart, so block 999 is stamped 1,700,029,970.
core::Block MakeBlock(uint64_t index, const std::string& prev) {
  core::Block b;
  b.index = index;
  b.timestamp = 1'700'000'000 + static_cast<int64_t>(index) * 30;
  b.prev_hash = prev;
  b.miner_name = "benchA1";
  b.miner_address = "zide" + std::string(40, '1');
  b.transactions_null = false;
  b.merkle_root = b.CalculateMerkleRoot();
  b.hash = b.CalculateHash();
  return b;
}

// A manager whose one node holds an archive chain of kPushBlocks blocks and is seed-healthy.
struct ArchiveFixture {
  std::string dir;
  util::ScopedConsoleCapture quiet{[](std::string_view) {}};
  config::ScopedEnvSettings env{config::EnvSettings{}};
  // The host factory reaches this network through `this`, so it is declared before the manager and
  // outlives it.
  p2p::MemNetwork net{&util::GetClock()};
  std::vector<core::Block> blocks;
  std::unique_ptr<Manager> mgr;

  ArchiveFixture() {
    std::string tmpl = std::filesystem::temp_directory_path().string() + "/seedbench-XXXXXX";
    if (::mkdtemp(tmpl.data()) == nullptr) Die("mkdtemp");
    dir = tmpl;
    {
      // The store is written and closed in its own scope before the manager opens the same folder.
      auto db = core::BlockDB::Open(dir);
      if (!db.ok()) Die("open");
      std::string prev;
      for (uint64_t i = 0; i < kPushBlocks; ++i) {
        blocks.push_back(MakeBlock(i, prev));
        prev = blocks.back().hash;
      }
      if (!(*db)->PutBatch(blocks).ok()) Die("store");
      if (!(*db)->SaveMeta(kPushBlocks, 1).ok()) Die("meta");
      (void)(*db)->Close();
    }
    ManagerOptions o;
    // In-memory hosts, no seed sources and a silent mDNS starter keep real network traffic out of
    // the timings.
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
    // The data folder and the shared store come before CreateNode, because the chain loader takes
    // its store from the request made there.
    mgr->set_data_dir(dir);
    mgr->InitSharedBlockDB(dir, {});
    if (mgr->SharedBlockDB() == nullptr) Die("shared db");
    config::Config cfg;
    cfg.node_name = "benchA1";
    cfg.role = "candidate";
    auto node = mgr->CreateNode(cfg);
    if (!node.ok()) Die("create");
    // A chain that loaded short would make both benchmarks measure less work, so the height is
    // checked before anything is timed.
    if ((*node)->chain() == nullptr || (*node)->chain()->GetHeight() != kPushBlocks) Die("chain");
    (*node)->chain()->SetArchiveMode(true);
    // The health flag is tested only after this check has run, and the check runs after the chain
    // is put in archive mode.
    mgr->RunSeedChainIntegrityCheckOnce();
    if (!mgr->IsSeedHealthy()) Die("not healthy");
  }
  ~ArchiveFixture() {
    // The manager goes first, so that nothing still uses the store when its folder is deleted.
    mgr.reset();
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
  }
};

ArchiveFixture& Archive() { return bench::SharedFixture<ArchiveFixture>(); }

void BM_PushThousandBlocks(benchmark::State& state) {
  ArchiveFixture& f = Archive();
  SinkServer sink;
  const std::string target = util::Format("http://127.0.0.1:%d", sink.port());
  for (auto _ : state) {
    // The count is checked on every round, as a push that stopped early would look fast.
    if (f.mgr->DoPushBlocksTo(target, 0, kPushBlocks) != kPushBlocks) {
      state.SkipWithError("push incomplete");
      break;
    }
  }
}
BENCHMARK(BM_PushThousandBlocks)->Unit(benchmark::kMillisecond)->UseRealTime();

// The floor: the same blocks read by index and encoded into ten batch bodies.
void BM_EncodeThousandBlocks(benchmark::State& state) {
  ArchiveFixture& f = Archive();
  std::shared_ptr<core::Blockchain> chain = f.mgr->GetPreferredBlockchain();
  for (auto _ : state) {
    // Ten bodies: blocks 0 to 99, 100 to 199, up to 900 to 999. Each starts from a fresh string,
    // so its growth is part of the measured cost.
    for (uint64_t from = 0; from < kPushBlocks; from += 100) {
      std::string body;
      util::json::Writer w(&body);
      w.BeginArray();
      for (uint64_t i = from; i < from + 100; ++i) {
        const std::optional<core::Block> b = chain->GetBlockByIndex(i);
        if (b) core::WriteBlockJson(*b, &w);
      }
      w.EndArray();
      benchmark::DoNotOptimize(body);
    }
  }
}
BENCHMARK(BM_EncodeThousandBlocks)->Unit(benchmark::kMillisecond)->UseRealTime();

int Main(int argc, char** argv) {
  util::ScopedConsoleCapture quiet{[](std::string_view) {}};
  benchmark::Initialize(&argc, argv);
  bench::RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  const auto& t = reporter.times();
  // A row left out by a benchmark filter is missing from the map, and its ratio is then not
  // printed. For example, 48 ms beside 42 ms prints 1.14x.
  const auto one = t.find("BM_ConsistencyPassOneSeed/real_time");
  const auto ten = t.find("BM_ConsistencyPassTenSeeds/real_time");
  if (one != t.end() && ten != t.end() && one->second > 0) {
    std::printf("\n10-seed pass beside the 1-seed pass: %.2fx (goal <= 2x)\n",
                ten->second / one->second);
  }
  const auto push = t.find("BM_PushThousandBlocks/real_time");
  const auto encode = t.find("BM_EncodeThousandBlocks/real_time");
  if (push != t.end() && encode != t.end() && encode->second > 0) {
    std::printf("push of 1,000 blocks beside encoding them: %.2fx (goal <= 2x)\n",
                push->second / encode->second);
  }
  benchmark::Shutdown();
  return 0;
}

}  // namespace
}  // namespace zovuduv::node

int main(int argc, char** argv) { return zovuduv::node::Main(argc, argv); }
