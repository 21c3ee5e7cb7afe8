// The network consensus health report at its largest: 100 peer records, the last 100 blocks of
// the chain each with a committee of 20 (a few members missing), the newest 100 round events
// and a full sample history; beside reading the same 100 blocks by index alone in the same
// run. The goal: the report costs at most twice the block reads.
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
#include "node/ops/network_health.h"
#include "node/ops/observability_service.h"
#include "util/console.h"

namespace zovuduv::node {
namespace {

constexpr uint64_t kBlocks = 101;  // genesis and the 100 examined
// Must stay at or below the 40 names that Member cycles through, or a committee would list someone
// twice.
constexpr int kCommittee = 20;
constexpr int kPeers = 100;

[[noreturn]] void Die(const char* what) {
  std::fprintf(stderr, "bench: %s\n", what);
  std::abort();
}

// Wraps after 40 names: Member(45) is "validator-5".
std::string Member(uint64_t i) { return "validator-" + std::to_string(i % 40); }

// prev must be the hash of the block before, empty for genesis. Genesis gets no committee.
core::Block MakeBlock(uint64_t index, const std::string& prev) {
  core::Block b;
  b.index = index;
  b.timestamp = 1'700'000'000 + static_cast<int64_t>(index) * 30;
  b.prev_hash = prev;
  b.miner_name = index == 0 ? "genesis" : Member(index);
  if (index > 0) {
    // Block 1 seats validator-1 to validator-20; places 7 and 14 miss, leaving 18 attestations.
    // Block 2 also reaches place 21 and has 17.
    for (int k = 0; k < kCommittee; ++k) {
      b.attestation_committee.push_back(Member(index + k));
      // Every seventh place misses its attestation.
      if ((index + k) % 7 != 0) b.block_attestations.push_back(Member(index + k));
    }
  }
  b.transactions_null = false;
  // Both are computed from the block's contents, so they come after the other fields are filled,
  // with the hash last.
  b.merkle_root = b.CalculateMerkleRoot();
  b.hash = b.CalculateHash();
  return b;
}

struct Fixture {
  std::string dir;
  std::shared_ptr<core::BlockDB> db;
  std::unique_ptr<core::Blockchain> chain;
  util::FakeClock clock;
  // Holds a pointer to clock, which therefore has to be declared above it.
  std::shared_ptr<ObservabilityService> obs = MakeObservability({.clock = &clock});
  std::vector<network::PeerInfo> peers;
  NetworkConsensusHealthHistory history;

  Fixture() {
    std::string tmpl = std::filesystem::temp_directory_path().string() + "/health-XXXXXX";
    // mkdtemp replaces the X's in place, so tmpl holds the real folder name only after this call.
    if (::mkdtemp(tmpl.data()) == nullptr) Die("mkdtemp");
    dir = tmpl;
    // Local to the constructor: the setup is quiet, and the console is released before any
    // benchmark runs.
    util::ScopedConsoleCapture quiet;
    auto opened = core::BlockDB::Open(dir + "/db");
    if (!opened.ok()) Die("open");
    db = *opened;
    chain = core::Blockchain::WithSharedDB(dir + "/db", db, dir + "/db", /*archive_mode=*/false);
    std::string prev;
    std::vector<core::Block> batch;
    for (uint64_t i = 0; i < kBlocks; ++i) {
      batch.push_back(MakeBlock(i, prev));
      prev = batch.back().hash;
    }
    // Has to precede the append loop, which moves the blocks out of the batch.
    if (!db->PutBatch(batch).ok()) Die("store");
    for (core::Block& b : batch) {
      if (!chain->AppendBlock(std::move(b)).ok()) Die("append");
    }
    static const char* const kLabels[] = {"MINED", "NO_QUORUM", "TIP_FORK", "PRECOMMIT_MISS",
                                          "NO_PROPOSAL"};
    // The five labels take turns, giving 20 events of each.
    for (uint64_t i = 0; i < 100; ++i) {
      RoundResult r;
      r.height = i;
      r.result = kLabels[i % 5];
      r.leader = Member(i);
      obs->RecordRoundMetricFromResult(r);
    }
    const core::Block tip = *chain->GetLastBlock();
    for (int i = 0; i < kPeers; ++i) {
      network::PeerInfo p;
      p.node_name = "peer-" + std::to_string(i);
      p.role = "validator";
      p.version = "0.30.22";
      p.connected = true;
      // Ten of the 100 peers (0, 10, 20 and so on) claim one block more than the local tip and
      // another hash; the other 90 agree with it.
      p.chain_height = tip.index + (i % 10 == 0 ? 1 : 0);
      p.last_block_hash = i % 10 == 0 ? std::string(64, 'b') : tip.hash;
      // Peers 0, 3, 6 up to 99, 34 in all, were last seen five minutes ago; the other 66 five
      // seconds ago.
      p.last_seen = clock.Now() - std::chrono::seconds(i % 3 == 0 ? 300 : 5);
      peers.push_back(std::move(p));
    }
    // Each report is handed the same history, so it is filled here, before anything is timed. This
    // needs the chain, events and peers above to be in place.
    for (size_t i = 0; i < kNetworkHealthHistoryMax; ++i) Report();
  }
  // Chain and database are released before their folder is deleted. A failed removal lands in ec
  // and is ignored.
  ~Fixture() {
    chain.reset();
    db.reset();
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
  }

  // Above height 100 this covers the 100 indexes ending at the height, for example 151 to 250 at
  // height 250; a shorter chain starts at 1 and skips genesis. An index without a block stays in
  // the result as an empty optional.
  std::vector<std::optional<core::Block>> ReadBlocks() const {
    std::vector<std::optional<core::Block>> out;
    const uint64_t h = chain->GetHeight();
    for (uint64_t i = h > 100 ? h - 99 : 1; i <= h; ++i) out.push_back(chain->GetBlockByIndex(i));
    return out;
  }

  // What the manager's report does, over this chain and these peers.
  boost::json::object Report() {
    // Everything is gathered anew on each call, block reads included, which is what makes the
    // comparison with BM_ReadBlocks meaningful. The chain must not be empty, as last is
    // dereferenced unchecked.
    NetworkHealthInputs in;
    const std::optional<core::Block> last = chain->GetLastBlock();
    in.local_height = last->index;
    in.local_hash = last->hash;
    in.peers = peers;
    in.round_noise = RoundNoiseFromEvents(obs->history().CopyNewest(kNetworkHealthEventLimit));
    in.hotspots = AnalyzeAttesterHotspotsFromBlocks(ReadBlocks());
    // Nothing here advances the fake clock, so the peers keep the same ages in every iteration.
    in.now = clock.Now();
    return BuildNetworkConsensusHealth(in, &history);
  }
};

Fixture& F() { return bench::SharedFixture<Fixture>(); }

void BM_ReadBlocks(benchmark::State& state) {
  const Fixture& f = F();
  for (auto _ : state) benchmark::DoNotOptimize(f.ReadBlocks());
}
BENCHMARK(BM_ReadBlocks)->Unit(benchmark::kMicrosecond);

void BM_NetworkConsensusHealth(benchmark::State& state) {
  Fixture& f = F();
  size_t hotspots = 0;
  for (auto _ : state) {
    boost::json::object r = f.Report();
    // Taken from the last report and shown as a counter, so a run whose report found nothing to
    // analyse stands out.
    hotspots = r.at("attester_hotspots").at("hotspots").as_array().size();
    benchmark::DoNotOptimize(r);
  }
  state.counters["hotspots"] = static_cast<double>(hotspots);
  state.counters["samples"] = static_cast<double>(f.history.size());
}
BENCHMARK(BM_NetworkConsensusHealth)->Unit(benchmark::kMicrosecond);

// The parts of the report, for finding where its time goes.
void BM_PartHotspots(benchmark::State& state) {
  const Fixture& f = F();
  // Includes the block reads; subtract the BM_ReadBlocks time to get the analysis alone.
  for (auto _ : state) benchmark::DoNotOptimize(AnalyzeAttesterHotspotsFromBlocks(f.ReadBlocks()));
}
BENCHMARK(BM_PartHotspots)->Unit(benchmark::kMicrosecond);

void BM_PartRoundNoise(benchmark::State& state) {
  const Fixture& f = F();
  for (auto _ : state) {
    benchmark::DoNotOptimize(
        RoundNoiseFromEvents(f.obs->history().CopyNewest(kNetworkHealthEventLimit)));
  }
}
BENCHMARK(BM_PartRoundNoise)->Unit(benchmark::kMicrosecond);

void BM_PartBuild(benchmark::State& state) {
  Fixture& f = F();
  // Filled once outside the loop, with round_noise and hotspots left at their defaults, so the
  // loop times only the final assembly.
  NetworkHealthInputs in;
  const std::optional<core::Block> last = f.chain->GetLastBlock();
  in.local_height = last->index;
  in.local_hash = last->hash;
  in.peers = f.peers;
  in.now = f.clock.Now();
  for (auto _ : state) benchmark::DoNotOptimize(BuildNetworkConsensusHealth(in, &f.history));
}
BENCHMARK(BM_PartBuild)->Unit(benchmark::kMicrosecond);

void BM_PartBuildWithoutHistory(benchmark::State& state) {
  Fixture& f = F();
  NetworkHealthInputs in;
  const std::optional<core::Block> last = f.chain->GetLastBlock();
  in.local_height = last->index;
  in.local_hash = last->hash;
  in.peers = f.peers;
  in.now = f.clock.Now();
  // Same inputs as BM_PartBuild but no history; the gap between the two is what the history costs.
  for (auto _ : state) benchmark::DoNotOptimize(BuildNetworkConsensusHealth(in, nullptr));
}
BENCHMARK(BM_PartBuildWithoutHistory)->Unit(benchmark::kMicrosecond);

}  // namespace
}  // namespace zovuduv::node

// A main of its own, because the ratio can only be printed once the reporter has collected both
// times.
int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  zovuduv::bench::RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  const auto& t = reporter.times();
  // A benchmark filter on the command line can leave out either one; at() would then throw, so the
  // ratio is skipped. Both use the same unit: 900 over 500 prints 1.80. Missing the goal does not
  // change the exit code.
  if (t.contains("BM_ReadBlocks") && t.contains("BM_NetworkConsensusHealth")) {
    std::printf("report / block reads: %.2f (goal <= 2)\n",
                t.at("BM_NetworkConsensusHealth") / t.at("BM_ReadBlocks"));
  }
  benchmark::Shutdown();
  return 0;
}
