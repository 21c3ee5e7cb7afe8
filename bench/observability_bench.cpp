// The consensus metrics overview at its largest: a full round history (2048 attempts over 100
// heights, every phase timed, with hashes and reasons), a full operational event ring, and
// three references to one chain of 100,000 blocks in the pool aggregate; beside encoding the
// resulting map with the project JSON writer alone in the same run. The goal: building costs
// at most twice the encoding.
// The chain is built once per run in a temporary folder and removed at exit.
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <cstdio>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "bench/ratio_reporter.h"
#include "bench/shared_fixture.h"
#include "core/blockchain/blockchain.h"
#include "node/manager/manager.h"
#include "node/manager/operational_kinds.h"
#include "node/ops/consensus_overview.h"
#include "util/console.h"
#include "util/json.h"

namespace zovuduv::node {
namespace {

// Times the building of one large metrics map against the encoding of that same map, then prints
// the ratio of the two times. A shared fixture holds the inputs: a stored chain, a manager and a
// round history, the last two on one fake clock. Its Sources() wraps them as pointers and
// callbacks, which the builder reads on each call. Both benchmarks prepare their input before the
// timed loop, so filling the fixture is not part of either figure. main pairs the two results by
// benchmark name after the run.
constexpr uint64_t kBlocks = 100'000;

// Aborting runs no destructors, so a failure after the temporary folder was made leaves that
// folder on disk.
[[noreturn]] void Die(const char* what) {
  std::fprintf(stderr, "bench: %s\n", what);
  std::abort();
}

core::Block MakeBlock(uint64_t index, const std::string& prev) {
  core::Block b;
  b.index = index;
  b.timestamp = 1'700'000'000 + static_cast<int64_t>(index) * 30;
  b.prev_hash = prev;
  b.miner_name = index == 0 ? "genesis" : "validator-" + std::to_string(index % 20);
  b.transactions_null = false;
  // The hashes come last, once the other fields are set; a field changed after this point would no
  // longer match them.
  b.merkle_root = b.CalculateMerkleRoot();
  b.hash = b.CalculateHash();
  return b;
}

RoundResult Attempt(uint64_t i) {
  static const char* const kLabels[] = {"MINED",    "NO_QUORUM",      "REMOTE_P2", "PRECOMMIT_MISS",
                                        "NO_PEERS", "PHASE2_TIMEOUT", "TIP_FORK"};
  RoundResult r;
  // Heights cycle through 99,900 to 99,999, the top 100 blocks of the chain. Attempt 250 gets
  // height 99,950, label index 250 % 7 = 5 (PHASE2_TIMEOUT) and attempt number 250 / 100 % 3 = 2.
  r.height = 99'900 + i % 100;
  r.round = i;
  r.result = kLabels[i % 7];
  r.leader = "validator-" + std::to_string(i % 20);
  r.attempt = i / 100 % 3;
  r.seed = std::string(64, 'a');
  r.pool_size = 20;
  r.committee_size = 7;
  r.attestation_quorum = 5;
  r.peer_count = 9;
  r.total = std::chrono::milliseconds(9000 + i % 500);
  r.prep = std::chrono::milliseconds(100);
  r.consensus = std::chrono::milliseconds(200);
  r.guard = std::chrono::milliseconds(10);
  r.prod = std::chrono::milliseconds(300);
  r.phase1_wait = std::chrono::milliseconds(3000);
  r.phase2_wait = std::chrono::milliseconds(4000);
  r.block_hash = std::string(64, 'f');
  r.tx_count = 12;
  r.alive_txs = 1;
  // Remainder 1 is the NO_QUORUM label, so the reason agrees with the result; the other labels
  // carry none.
  r.abort_reason = i % 7 == 1 ? "quorum_missing" : "";
  r.attestation_count = 5;
  return r;
}

struct Fixture {
  std::string dir;
  std::shared_ptr<core::BlockDB> db;
  std::unique_ptr<core::Blockchain> chain;
  util::FakeClock clock;
  std::unique_ptr<Manager> manager;
  std::unique_ptr<RoundMetricsHistory> history;

  Fixture() {
    // mkdtemp writes the folder's final name over the X's in place, so it needs a mutable string.
    std::string tmpl = std::filesystem::temp_directory_path().string() + "/overview-XXXXXX";
    if (::mkdtemp(tmpl.data()) == nullptr) Die("mkdtemp");
    dir = tmpl;
    util::ScopedConsoleCapture quiet;
    auto opened = core::BlockDB::Open(dir + "/db");
    if (!opened.ok()) Die("open");
    db = *opened;
    chain = core::Blockchain::WithSharedDB(dir + "/db", db, dir + "/db", /*archive_mode=*/false);
    std::string prev;
    std::vector<core::Block> batch;
    for (uint64_t i = 0; i < kBlocks; ++i) {
      batch.push_back(MakeBlock(i, prev));
      // Copied before the batch is moved into the chain below, because the next block links to
      // this hash.
      prev = batch.back().hash;
      // 100,000 blocks make 200 batches of 500; the second test flushes a shorter last batch
      // should kBlocks stop being a multiple of 500.
      if (batch.size() == 500 || i + 1 == kBlocks) {
        // Stored before the append loop, which moves the blocks out of the batch.
        if (!db->PutBatch(batch).ok()) Die("store");
        for (core::Block& b : batch) {
          if (!chain->AppendBlock(std::move(b)).ok()) Die("append");
        }
        batch.clear();
      }
    }
    ManagerOptions o;
    o.clock = &clock;
    manager = std::make_unique<Manager>(std::move(o));
    history = std::make_unique<RoundMetricsHistory>(&clock, nullptr);
    for (uint64_t i = 0; i < kRoundMetricsHistoryMax; ++i) {
      history->Record(Attempt(i));
      // Spaces the attempts half a second apart: 2048 of them span 1024 seconds. The operational
      // events below are recorded after the last step, with the clock standing still.
      clock.Advance(std::chrono::milliseconds(500));
    }
    for (size_t i = 0; i < OperationalEventRing::kCapacity; ++i) {
      manager->RecordOperationalMetric(kOperationalKinds[i % kOperationalKinds.size()]);
    }
  }
  ~Fixture() {
    // The manager and the chain go before the database handle, and the folder is removed last,
    // once these users of its files are gone. A failed removal is ignored.
    manager.reset();
    chain.reset();
    db.reset();
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
  }

  // The result holds raw pointers into the fixture, so it must not outlive it.
  OverviewSources Sources() {
    OverviewSources s;
    s.history = history.get();
    s.engine = &manager->engine();
    s.updates = manager->services().updater.get();
    s.runtime_version = "0.30.22";
    Manager* m = manager.get();
    const core::Blockchain* c = chain.get();
    s.mining_nodes = [m] { return MiningNodesCount(*m); };
    s.peer_sum = [m] { return SumMiningRemotePeerConnections(*m); };
    s.peer_targets = [m] { return MiningPeerTargetStats(*m); };
    s.tx_pool = [c] { return AggregateTxPool({c, c, c}); };
    s.network_sync = [] { return boost::json::object(); };
    s.fork_status = [m] { return m->GetForkStatus(); };
    s.operational_counts = [m] { return m->OperationalMetricCounts30m(); };
    s.strike_max = [m] { return m->GetDynamicStrikeMax(); };
    return s;
  }
};

Fixture& F() { return bench::SharedFixture<Fixture>(); }

void BM_EncodeOverview(benchmark::State& state) {
  // Built once outside the loop, so the loop times the encoding and the freeing of its text.
  const boost::json::value v = BuildConsensusMetricsOverview(F().Sources());
  size_t bytes = 0;
  for (auto _ : state) {
    util::Result<std::string> text = util::json::Marshal(v);
    bytes = text->size();
    benchmark::DoNotOptimize(text);
  }
  state.counters["bytes"] = static_cast<double>(bytes);
}
BENCHMARK(BM_EncodeOverview)->Unit(benchmark::kMillisecond);

void BM_BuildOverview(benchmark::State& state) {
  const OverviewSources s = F().Sources();
  // The map is a temporary, so each iteration also pays for destroying it.
  for (auto _ : state) benchmark::DoNotOptimize(BuildConsensusMetricsOverview(s));
}
BENCHMARK(BM_BuildOverview)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace zovuduv::node

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  zovuduv::bench::RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  const auto& t = reporter.times();
  // A benchmark filter can leave either one out, and then no ratio is printed. The keys are the
  // plain names because neither registration sets iterations or real time; such a setting adds a
  // suffix to the name and would silently drop this line. The goal is printed, not enforced: the
  // exit code stays 0.
  if (t.contains("BM_EncodeOverview") && t.contains("BM_BuildOverview")) {
    std::printf("build / encode: %.2f (goal <= 2)\n",
                t.at("BM_BuildOverview") / t.at("BM_EncodeOverview"));
  }
  benchmark::Shutdown();
  return 0;
}
