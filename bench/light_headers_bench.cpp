// The answer to a light client's "get_headers" for the 500 headers ending at the tip of a
// 100,000-block chain (three transfers per block), read from the chain and encoded as the
// "headers" payload, beside reading the same 500 blocks by index alone in the same run, and
// beside the walk from block 0 that such a read once was. The store is built once per run in a
// temporary folder and removed at exit.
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
#include "network/messages.h"
#include "util/console.h"

namespace zovuduv::core {
namespace {

constexpr uint64_t kBlocks = 100'000;
constexpr uint64_t kAsked = 500;
constexpr uint64_t kFrom = kBlocks - kAsked;

[[noreturn]] void Die(const char* what) {
  std::fprintf(stderr, "bench: %s\n", what);
  std::abort();
}

Block MakeBlock(uint64_t index, const std::string& prev) {
  Block b;
  b.index = index;
  b.timestamp = 1'700'000'000 + static_cast<int64_t>(index) * 30;
  b.prev_hash = prev;
  b.miner_name = "node" + std::to_string(index % 3);
  b.miner_address = "zide" + std::string(40, 'a');
  b.validators = {"node0", "node1", "node2"};
  b.validators_null = false;
  b.transactions_null = false;
  for (int i = 0; i < 3; ++i) {
    Transaction t;
    t.type = "transfer";
    t.from = "zide" + std::string(40, 'b');
    t.to = "zide" + std::string(40, 'c');
    t.amount = 1000 + static_cast<uint64_t>(i);
    t.fee = 100'000;
    t.timestamp = b.timestamp;
    t.nonce = index * 3 + static_cast<uint64_t>(i);
    t.signature = std::string(6586, 'c');  // a Dilithium mode 3 signature in hex
    t.public_key = std::string(3904, 'd');
    t.hash = t.CalculateHash();
    b.transactions.push_back(std::move(t));
  }
  b.merkle_root = b.CalculateMerkleRoot();
  b.hash = b.CalculateHash();
  return b;
}

struct Fixture {
  std::string dir;
  std::shared_ptr<BlockDB> db;
  std::unique_ptr<Blockchain> chain;

  Fixture() {
    std::string tmpl = std::filesystem::temp_directory_path().string() + "/lighthdr-XXXXXX";
    if (::mkdtemp(tmpl.data()) == nullptr) Die("mkdtemp");
    dir = tmpl;
    util::ScopedConsoleCapture quiet;
    auto opened = BlockDB::Open(dir);
    if (!opened.ok()) Die("open");
    db = *opened;
    chain = Blockchain::WithSharedDB(dir, db, dir, /*archive_mode=*/true);
    const uint64_t window = chain->BlockRAMWindow();
    std::string prev;
    std::vector<Block> batch;
    for (uint64_t i = 0; i < kBlocks; ++i) {
      batch.push_back(MakeBlock(i, prev));
      prev = batch.back().hash;
      if (batch.size() == 1000 || i + 1 == kBlocks) {
        if (!db->PutBatch(batch).ok()) Die("store");
        // Only the window's blocks go into the chain object; the store holds them all.
        for (Block& b : batch) {
          if (b.index + window >= kBlocks && !chain->AppendBlock(std::move(b)).ok()) Die("append");
        }
        batch.clear();
      }
    }
    if (!db->SaveMeta(kBlocks, 1).ok()) Die("meta");
    if (chain->GetHeight() != kBlocks) Die("height");
  }
  ~Fixture() {
    chain.reset();
    db.reset();
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
  }
};

Fixture& F() { return bench::SharedFixture<Fixture>(); }

void BM_GetHeadersAnswer(benchmark::State& state) {
  const Blockchain& chain = *F().chain;
  for (auto _ : state) {
    network::HeadersPayload answer;
    answer.headers = chain.GetHeaders(kFrom, 0, kAsked);
    if (answer.headers.size() != kAsked || answer.headers.back().index != kBlocks - 1) {
      Die("headers");
    }
    util::Result<std::string> text = network::EncodePayload(answer);
    if (!text.ok()) Die("encode");
    benchmark::DoNotOptimize(text->data());
  }
}
BENCHMARK(BM_GetHeadersAnswer)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(2.0);

void BM_ReadBlocksByIndex(benchmark::State& state) {
  const Blockchain& chain = *F().chain;
  for (auto _ : state) {
    std::vector<Block> blocks = chain.GetBlocksFromHeightLimit(kFrom, kAsked);
    if (blocks.size() != kAsked) Die("blocks");
    benchmark::DoNotOptimize(blocks.data());
  }
}
BENCHMARK(BM_ReadBlocksByIndex)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(2.0);

// The same 500 headers by a walk over the store from block 0, skipping the lower ones.
void BM_WalkFromGenesis(benchmark::State& state) {
  const Blockchain& chain = *F().chain;
  for (auto _ : state) {
    std::vector<BlockHeader> out;
    (void)chain.ForEachStoredBlock([&](const Block& b) -> util::Result<> {
      if (b.index >= kFrom) out.push_back(b.Header());
      return util::Ok();
    });
    if (out.size() != kAsked) Die("walk");
    benchmark::DoNotOptimize(out.data());
  }
}
BENCHMARK(BM_WalkFromGenesis)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);

}  // namespace
}  // namespace zovuduv::core

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  zovuduv::bench::RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  const auto& t = reporter.times();
  const auto answer = t.find("BM_GetHeadersAnswer/min_time:2.000/real_time");
  const auto read = t.find("BM_ReadBlocksByIndex/min_time:2.000/real_time");
  const auto walk = t.find("BM_WalkFromGenesis/iterations:3/real_time");
  if (answer != t.end() && read != t.end() && read->second > 0) {
    std::printf("get_headers answer / reading the 500 blocks by index: %.2fx (goal <= 1.5x)\n",
                answer->second / read->second);
    if (walk != t.end()) {
      std::printf("walk from block 0 / reading the 500 blocks by index: %.1fx\n",
                  walk->second / read->second);
    }
  } else {
    for (const auto& [name, v] : t) std::printf("%s: %.3f\n", name.c_str(), v);
  }
  benchmark::Shutdown();
  return 0;
}
