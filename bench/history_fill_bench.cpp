// A premium validator's history fill of 100,000 blocks from a seed that answers from memory
// (block route, batches of 500: decoding, staging, the hash-link walk down from the first
// stored block and the batched writes), beside PutBatch of the same decoded blocks into an
// empty store, both in every iteration. Reported: each one's time and the fill's speed as a
// share of the plain writes' speed. The stores live in a temporary folder removed at exit;
// logs go nowhere.
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "bench/shared_fixture.h"
#include "config/env.h"
#include "core/block/genesis.h"
#include "core/blockchain/blockchain.h"
#include "httpclient/fake_client.h"
#include "network/test_support.h"
#include "node/manager/manager.h"
#include "node/manager/manager_data_services.h"
#include "node/manager/manager_info.h"
#include "node/manager/manager_shared_db.h"
#include "p2p/mem_host.h"
#include "util/console.h"
#include "util/format.h"

namespace zovuduv::node {
namespace {

using Clock = std::chrono::steady_clock;

constexpr uint64_t kFirst = 100'000;  // the first stored block: 0 … 99,999 are missing
constexpr uint64_t kBatch = 500;
const std::string kBase = "http://seed.bench:8080";

[[noreturn]] void Die(const char* what) {
  std::fprintf(stderr, "bench: %s\n", what);
  std::abort();
}

core::Block MakeBlock(uint64_t index, const std::string& prev) {
  core::Block b;
  b.index = index;
  b.timestamp = core::GenesisTimestamp() + static_cast<int64_t>(index) * 30;
  b.prev_hash = prev;
  b.miner_name = "benchpv";
  b.miner_address = "zide" + std::string(40, '0');
  b.transactions_null = false;
  b.merkle_root = b.CalculateMerkleRoot();
  b.hash = b.CalculateHash();
  return b;
}

std::string TempDir() {
  std::string tmpl = std::filesystem::temp_directory_path().string() + "/fillbench-XXXXXX";
  if (::mkdtemp(tmpl.data()) == nullptr) Die("mkdtemp");
  return tmpl;
}

struct Fixture {
  std::string dir = TempDir();
  util::ScopedConsoleCapture quiet{[](std::string_view) {}};
  config::ScopedEnvSettings env{config::EnvSettings{}};
  p2p::MemNetwork net{&util::GetClock()};
  std::shared_ptr<httpclient::FakeClient> seed = std::make_shared<httpclient::FakeClient>();
  std::vector<core::Block> blocks;  // 0 … kFirst
  std::unique_ptr<Manager> mgr;
  NodePtr node;

  Fixture() {
    blocks.push_back(core::CreateGenesisBlock());
    while (blocks.size() <= kFirst) {
      blocks.push_back(MakeBlock(blocks.size(), blocks.back().hash));
    }
    for (uint64_t from = 0; from < kFirst; from += kBatch) {
      std::string body = "[";
      for (uint64_t i = from; i < from + kBatch && i < kFirst; ++i) {
        if (body.size() > 1) body += ",";
        util::Result<std::string> e = core::EncodeBlock(blocks[i]);
        if (!e.ok()) Die("encode");
        body += *e;
      }
      seed->Reply(util::Format("%s/api/blockchain/blocks?from=%d&limit=%d&ascending=true", kBase,
                               from, kBatch),
                  200, body + "]");
    }

    {  // the node's own chain: genesis only
      auto db = core::BlockDB::Open(dir);
      if (!db.ok() || !(*db)->PutBatch({blocks[0]}).ok() || !(*db)->SaveMeta(1, 1).ok()) {
        Die("genesis store");
      }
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
    o.slot_consensus.seed_http = seed;
    mgr = std::make_unique<Manager>(std::move(o));
    mgr->set_data_dir(dir);
    mgr->InitSharedBlockDB(dir, {});
    config::Config cfg;
    cfg.node_name = "benchpv";
    cfg.role = "peer";
    auto n = mgr->CreateNode(cfg);
    if (!n.ok()) {
      std::fprintf(stderr, "bench: create: %s\n", n.error().message().c_str());
      std::abort();
    }
    node = *n;
  }
  ~Fixture() {
    node.reset();
    mgr.reset();
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
  }
};

Fixture& F() { return bench::SharedFixture<Fixture>(); }

// A store of its own under the fixture's folder holding only block kFirst.
std::shared_ptr<core::BlockDB> OpenStore(const std::string& name, bool with_first) {
  const std::string path = F().dir + "/" + name;
  std::error_code ec;
  std::filesystem::remove_all(path, ec);
  std::filesystem::create_directories(path, ec);
  util::Result<std::shared_ptr<core::BlockDB>> db = core::BlockDB::Open(path);
  if (!db.ok()) Die("open store");
  if (with_first && !(*db)->PutBatch({F().blocks[kFirst]}).ok()) Die("store first");
  return *db;
}

double MsSince(Clock::time_point t0) {
  return std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
}

void BM_HistoryFillBesidePutBatch(benchmark::State& state) {
  Fixture& f = F();
  // The anchor writes what the fill would have decoded: the blocks below kFirst, in batches.
  std::vector<std::vector<core::Block>> batches;
  for (uint64_t from = 0; from < kFirst; from += kBatch) {
    batches.emplace_back(f.blocks.begin() + static_cast<std::ptrdiff_t>(from),
                         f.blocks.begin() + static_cast<std::ptrdiff_t>(from + kBatch));
  }
  double fill_ms = 0, put_ms = 0;
  for (auto _ : state) {
    std::shared_ptr<core::BlockDB> target = OpenStore("fill", true);
    auto t0 = Clock::now();
    const uint64_t written = f.mgr->DownloadHistoryFromSeed(*f.node, *target, kBase, kFirst, {});
    fill_ms += MsSince(t0);
    if (written != kFirst || target->GetFirstHeight() != 0u) Die("fill incomplete");
    (void)target->Close();

    std::shared_ptr<core::BlockDB> plain = OpenStore("plain", false);
    t0 = Clock::now();
    for (const std::vector<core::Block>& b : batches) {
      if (!plain->PutBatch(b).ok()) Die("put batch");
    }
    put_ms += MsSince(t0);
    (void)plain->Close();
  }
  const double n = static_cast<double>(state.iterations());
  state.counters["fill_ms"] = fill_ms / n;
  state.counters["putbatch_ms"] = put_ms / n;
  // 1.0 would be a fill as fast as writing already decoded, already trusted blocks.
  state.counters["fill_speed_share"] = put_ms / fill_ms;
}
BENCHMARK(BM_HistoryFillBesidePutBatch)
    ->Unit(benchmark::kMillisecond)
    ->Iterations(3)
    ->UseRealTime();

}  // namespace
}  // namespace zovuduv::node
