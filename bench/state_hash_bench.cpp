// ComputeStateHash over 100,000 balances and nonces, 5,000 active bonds and 50 tokens with
// 2,000 holders each, beside the floor: SHA-256 of the same state text prebuilt in one buffer
// (what the hash costs when producing the lines is free). The set-up checks that both give the
// same digest. Beside them the kept state text as a chain holds it: the hash after a block of
// 100 transfers (200 balances, 100 nonces changed), checked against a fresh hash once. Every
// row's time over the floor's is printed after the table, with the kept text's memory.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <map>
#include <string>
#include <vector>

#include "bench/ratio_reporter.h"
#include "core/state_hash/kept_state_text.h"

#include "core/state_hash/state_hash.h"
#include "util/hex.h"
#include "util/sha256.h"

namespace zovuduv::core {
namespace {

constexpr int kAccounts = 100'000;
constexpr int kBonds = 5'000;
constexpr int kTokens = 50;
constexpr int kHolders = 2'000;

std::string Addr(int i) {
  std::string s = std::to_string(i);
  return "zide" + std::string(40 - s.size(), '0') + s;
}

std::string Hex64(int i) {
  std::string s = std::to_string(i);
  return std::string(64 - s.size(), '0') + s;
}

struct BigState {
  LedgerState state;
  TokenManager tokens;
  std::string text;  // the state text, built in order

  BigState() {
    for (int i = 0; i < kAccounts; ++i) state.balances[Addr(i)] = 1'000'000 + i;
    for (int i = 0; i < kAccounts; ++i) state.nonces[Addr(i)] = 1 + i % 977;
    state.total_burned = 123'456'789;
    state.bodrr_pool_zivi = 987'654;
    std::vector<BondRecord> bonds;
    for (int i = 0; i < kBonds; ++i) {
      bonds.push_back({Addr(i), Addr(i + 1), kMinBondZivi, 1, Hex64(i), true, 0, ""});
    }
    state.bond_mgr.RebuildFromBonds(bonds);
    TokenManagerState t;
    for (int k = 0; k < kTokens; ++k) {
      TokenAmounts& holders = t.balances[Hex64(k)];
      for (int i = 0; i < kHolders; ++i) holders[Addr(i * 37)] = 1 + i;
    }
    tokens.ImportState(t);

    for (const auto& [a, v] : state.balances) text += "B:" + a + ":" + std::to_string(v) + "\n";
    for (const auto& [a, v] : state.nonces) text += "N:" + a + ":" + std::to_string(v) + "\n";
    text += "TB:" + std::to_string(state.total_burned) + "\n";
    text += "BODRR:" + std::to_string(state.bodrr_pool_zivi) + "\n";
    // Zero-padded numbers of one length sort numerically, so the bond lines are in order.
    for (int i = 0; i < kBonds; ++i) text += "BOND:" + Hex64(i) + "\n";
    for (const auto& [id, holders] : t.balances) {
      for (const auto& [a, v] : holders)
        text += "T:" + id + ":" + a + ":" + std::to_string(v) + "\n";
    }
    if (ComputeStateHash(state, &tokens) != util::HexEncode(util::Sha256(text))) {
      std::fprintf(stderr, "bench setup failed: state hash differs from the text's digest\n");
      std::abort();
    }
  }
};

const BigState& State() {
  static const BigState* s = new BigState();
  return *s;
}

void BM_ComputeStateHash(benchmark::State& st) {
  const BigState& s = State();
  for (auto _ : st) benchmark::DoNotOptimize(ComputeStateHash(s.state, &s.tokens));
  st.SetBytesProcessed(static_cast<int64_t>(st.iterations() * s.text.size()));
}
// Wall time: the hash may run on a helper thread beside the walk.
BENCHMARK(BM_ComputeStateHash)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_Sha256OfPrebuiltText(benchmark::State& st) {
  const BigState& s = State();
  for (auto _ : st) benchmark::DoNotOptimize(util::Sha256(s.text));
  st.SetBytesProcessed(static_cast<int64_t>(st.iterations() * s.text.size()));
}
BENCHMARK(BM_Sha256OfPrebuiltText)->Unit(benchmark::kMillisecond)->UseRealTime();

// A block of 100 transfers: senders pay amount and fee and raise their nonce, recipients gain;
// the next block picks other accounts. The kept text learns the changed keys as a chain's
// journal tells them.
struct KeptState {
  LedgerState state;
  TokenManager tokens;
  KeptStateText kept;
  uint64_t block = 0;

  KeptState() {
    const BigState& big = State();
    state = big.state;
    tokens.ImportState(big.tokens.ExportState());
    kept.Hash(state, &tokens);
  }
  void ApplyBlock() {
    ++block;
    for (int t = 0; t < 100; ++t) {
      const int from = static_cast<int>((block * 7919 + t * 2) % kAccounts);
      const int to = static_cast<int>((block * 7919 + t * 2 + 1) % kAccounts);
      const std::string a = Addr(from);
      const std::string b = Addr(to);
      state.balances[a] -= 11;
      state.balances[b] += 10;
      ++state.nonces[a];
      state.total_burned += 1;
      kept.MarkBalance(a);
      kept.MarkBalance(b);
      kept.MarkNonce(a);
    }
  }
};

KeptState& Kept() {
  static KeptState* k = [] {
    auto* k = new KeptState();
    k->ApplyBlock();
    if (k->kept.Hash(k->state, &k->tokens) != ComputeStateHash(k->state, &k->tokens)) {
      std::fprintf(stderr, "bench setup failed: kept text differs from a fresh state hash\n");
      std::abort();
    }
    return k;
  }();
  return *k;
}

void BM_KeptTextAfterBlock(benchmark::State& st) {
  KeptState& k = Kept();
  for (auto _ : st) {
    st.PauseTiming();
    k.ApplyBlock();
    st.ResumeTiming();
    benchmark::DoNotOptimize(k.kept.Hash(k.state, &k.tokens));
  }
  st.SetBytesProcessed(static_cast<int64_t>(st.iterations() * State().text.size()));
}
BENCHMARK(BM_KeptTextAfterBlock)->Unit(benchmark::kMillisecond)->UseRealTime();

int Main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  bench::RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  const auto& t = reporter.times();
  const auto floor = t.find("BM_Sha256OfPrebuiltText/real_time");
  if (floor != t.end() && floor->second > 0) {
    std::printf("\nratios to SHA-256 of the prebuilt text (%.2f ms):\n", floor->second);
    for (const auto& [name, ms] : t)
      std::printf("  %-40s %.3f\n", name.c_str(), ms / floor->second);
  }
  std::printf("state text %.1f MB; kept text %.1f MB (buffers and line tables)\n",
              static_cast<double>(State().text.size()) / 1e6,
              static_cast<double>(Kept().kept.MemoryBytes()) / 1e6);
  benchmark::Shutdown();
  return 0;
}

}  // namespace
}  // namespace zovuduv::core

int main(int argc, char** argv) { return zovuduv::core::Main(argc, argv); }
