// ComputeStateHash over 100,000 balances and nonces, 5,000 active bonds and 50 tokens with
// 2,000 holders each, beside the floor: SHA-256 of the same state text prebuilt in one buffer
// (what the hash costs when producing the lines is free). The set-up checks that both give the
// same digest.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <string>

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

}  // namespace
}  // namespace zovuduv::core
