// Counting a committee's attestations, beside the plain signature checks they cost.
//
// A committee of kMembers validators attests kBlocks consecutive blocks, and every attestation
// arrives kArrivals times (direct, broadcast, relay and two re-sends). One iteration of
// BM_CommitteeAttestations feeds one block's copies to VerifyAndAddAttestation of a collector
// and detector that live for the whole run, as the node's do; one iteration of BM_PlainVerify
// checks each member's signature of one block once with VerifySignature. The first should cost
// little more than the second: repeats must not verify again.
//
// BM_PeekRound builds one round (leader, round validators, committee) for a leader pool of
// 200 names ("hash" mode) or 50 ("weighted"), with credit levels and committee weights for
// every name; BM_Sha256_64 hashes one 64-byte text. A build is dominated by its SHA-256 draws,
// so its time per call should stay within twice hashes_per_call x the cost of one hash.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <string>
#include <vector>

#include "consensus/collector.h"
#include "consensus/detector.h"
#include "consensus/engine.h"
#include "core/attestation/attestation.h"
#include "core/wallet/address.h"
#include "core/wallet/wallet.h"
#include "logging/logger.h"
#include "util/sha256.h"

namespace zovuduv::consensus {
namespace {

constexpr int kMembers = 20;
constexpr int kArrivals = 5;
constexpr int kBlocks = 64;  // iterations per run; signing them is the slow set-up

struct Member {
  std::string name;
  std::string address;
  std::string public_key;
};

struct Block {
  uint64_t index = 0;
  std::string hash;
  std::string prev;
  std::string text;                     // the plain signed text
  std::vector<std::string> signatures;  // one per member
};

struct Fixture {
  std::vector<Member> members;
  std::vector<Block> blocks;
  KnownAddresses known;
};

std::string HashText(int n) {
  std::string h = std::to_string(n);
  return std::string(64 - h.size(), 'a') + h;
}

const Fixture& Data() {
  static const Fixture* fixture = [] {
    auto* f = new Fixture;
    std::vector<core::Wallet> wallets;
    for (int i = 0; i < kMembers; ++i) {
      wallets.push_back(*core::NewWallet());
      f->members.push_back({"validator-" + std::to_string(i), wallets.back().address(),
                            wallets.back().public_key()});
      f->known.emplace(f->members.back().name, f->members.back().address);
    }
    for (int b = 0; b < kBlocks; ++b) {
      Block block;
      block.index = 4000 + static_cast<uint64_t>(b);
      block.hash = HashText(b + 1);
      block.prev = HashText(b);
      block.text = core::AttestationSignBytes(block.hash, block.index, block.prev, 0);
      for (const core::Wallet& w : wallets) block.signatures.push_back(*w.Sign(block.text));
      f->blocks.push_back(std::move(block));
    }
    return f;
  }();
  return *fixture;
}

void BM_PlainVerify(benchmark::State& state) {
  const Fixture& f = Data();
  size_t b = 0;
  for (auto _ : state) {
    const Block& block = f.blocks[b++ % f.blocks.size()];
    for (int i = 0; i < kMembers; ++i) {
      benchmark::DoNotOptimize(core::VerifySignature(f.members[static_cast<size_t>(i)].public_key,
                                                     block.text,
                                                     block.signatures[static_cast<size_t>(i)]));
    }
  }
  state.SetItemsProcessed(state.iterations() * kMembers);
}
BENCHMARK(BM_PlainVerify)->Iterations(kBlocks)->Unit(benchmark::kMillisecond);

void BM_CommitteeAttestations(benchmark::State& state) {
  const Fixture& f = Data();
  AttestationCollector collector;
  EquivocationDetector detector;
  size_t b = 0;
  for (auto _ : state) {
    const Block& block = f.blocks[b++ % f.blocks.size()];
    for (int i = 0; i < kMembers; ++i) {
      const Member& m = f.members[static_cast<size_t>(i)];
      const AttestationClaim claim{block.hash,
                                   block.index,
                                   block.prev,
                                   0,
                                   m.name,
                                   m.address,
                                   block.signatures[static_cast<size_t>(i)],
                                   m.public_key,
                                   {}};
      for (int copy = 0; copy < kArrivals; ++copy) {
        benchmark::DoNotOptimize(collector.VerifyAndAddAttestation(claim, f.known, &detector));
      }
    }
    if (collector.GetAttestationCount(block.hash) != kMembers) {
      state.SkipWithError("not every member counted");
    }
  }
  state.SetItemsProcessed(state.iterations() * kMembers * kArrivals);
}
BENCHMARK(BM_CommitteeAttestations)->Iterations(kBlocks)->Unit(benchmark::kMillisecond);

void BM_Sha256_64(benchmark::State& state) {
  std::string text(64, 'a');
  size_t i = 0;
  for (auto _ : state) {
    text[i++ % text.size()] ^= 1;  // a new text each time
    benchmark::DoNotOptimize(util::Sha256(text));
  }
}
BENCHMARK(BM_Sha256_64);

// SHA-256 computations of one build of a pool of n registered names: three seeds, the shuffle
// of a "hash" pool (one per name but the first), one leader draw and one per committee member
// drawn beside the leader.
int64_t HashesPerBuild(int64_t n) {
  const bool hash_mode = n > static_cast<int64_t>(kWeightedScheduleMaxNames);
  const int64_t committee = std::min(n, std::min<int64_t>(40, std::max<int64_t>(7, n / 3)));
  return 3 + (hash_mode ? n - 1 : 0) + 1 + (committee - 1);
}

void BM_PeekRound(benchmark::State& state) {
  const int64_t n = state.range(0);
  logging::GlobalLogger().set_min_level(logging::kWarn);  // no line per registration
  Engine engine;
  std::vector<std::string> pool;
  NameWeights credit;
  NameWeights weights;
  for (int64_t i = 0; i < n; ++i) {
    std::string name = "validator-" + std::to_string(i);
    engine.RegisterValidator(
        name, "zide" + std::string(40 - std::to_string(i).size(), '0') + std::to_string(i), false,
        true, AddressProof::kProven);
    credit[name] = i * 37 % 600;
    weights[name] = i * 53 % 130;
    pool.push_back(std::move(name));
  }
  engine.SetChainMiners(pool);
  engine.SetChainAttesters(pool);
  engine.SetChainCreditLevels(credit);
  engine.SetChainCommitteeWeights(weights);
  engine.SetRecentBlockMiners({pool[1], pool[0]});
  uint64_t height = 5000;
  for (auto _ : state) {
    const auto round = engine.PeekRoundInfo(height, height + 100, height % 3);
    if (round == nullptr) state.SkipWithError("no round");
    benchmark::DoNotOptimize(round);
    ++height;
  }
  state.counters["hashes_per_call"] = static_cast<double>(HashesPerBuild(n));
}
BENCHMARK(BM_PeekRound)->Arg(200)->Arg(50)->ArgName("pool");

}  // namespace
}  // namespace zovuduv::consensus
