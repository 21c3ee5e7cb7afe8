// Counting a committee's attestations, beside the plain signature checks they cost.
//
// A committee of kMembers validators attests kBlocks consecutive blocks, and every attestation
// arrives kArrivals times (direct, broadcast, relay and two re-sends). One iteration of
// BM_CommitteeAttestations feeds one block's copies to VerifyAndAddAttestation of a collector
// and detector that live for the whole run, as the node's do; one iteration of BM_PlainVerify
// checks each member's signature of one block once with VerifySignature. The first should cost
// little more than the second: repeats must not verify again.
#include <benchmark/benchmark.h>

#include <string>
#include <vector>

#include "consensus/collector.h"
#include "consensus/detector.h"
#include "core/attestation/attestation.h"
#include "core/wallet/address.h"
#include "core/wallet/wallet.h"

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

}  // namespace
}  // namespace zovuduv::consensus
