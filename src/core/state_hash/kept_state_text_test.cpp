// The kept text against a fresh ComputeStateHash after every step of random ledger changes:
// new, changed and zeroed balances and nonces (keys that are prefixes of each other, that hold
// colons, that sort before every other), bonds switched on and off, token balances moved, and
// rollbacks that put back the state before a step and mark what they put back.
#include "core/state_hash/kept_state_text.h"

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "core/state_hash/state_hash.h"

namespace zovuduv::core {
namespace {

BondRecord KeptBond(std::string tx_hash, bool active) {
  BondRecord b;
  b.bonder = "zidebonder";
  b.candidate = "zidecand";
  b.amount = kMinBondZivi;
  b.start_block = 1;
  b.tx_hash = std::move(tx_hash);
  b.active = active;
  return b;
}

struct Model {
  LedgerState state;
  TokenManagerState tokens;
  std::vector<BondRecord> bonds;
};

class RandomLedger {
 public:
  explicit RandomLedger(uint32_t seed) : rng_(seed) {}

  std::string Key() {
    static const char* const kShapes[] = {"zide", "zidea", "zideA", "zid:e", "", "zide\n"};
    const int pick = Pick(0, 9);
    if (pick < 6) return std::string(kShapes[pick]) + std::to_string(Pick(0, 40));
    return "zide" + std::string(40 - 6, '0') + std::to_string(Pick(100000, 100000 + kPool));
  }
  uint64_t Amount() {
    switch (Pick(0, 5)) {
      case 0:
        return 0;
      case 1:
        return ~uint64_t{0};
      default:
        return static_cast<uint64_t>(Pick(1, 1'000'000));
    }
  }
  int Pick(int lo, int hi) { return std::uniform_int_distribution<int>(lo, hi)(rng_); }

  static constexpr int kPool = 1500;

 private:
  std::mt19937 rng_;
};

void Load(const Model& m, LedgerState* state, TokenManager* tokens) {
  *state = m.state;
  state->bond_mgr.RebuildFromBonds(m.bonds);
  tokens->ImportState(m.tokens);
}

TEST(KeptStateTextTest, MatchesFreshHashThroughRandomChangesAndRollbacks) {
  for (const uint32_t seed : {1u, 2u}) {
    SCOPED_TRACE(seed);
    RandomLedger r(seed);
    Model m;
    for (int i = 0; i < 300; ++i) {
      m.state.balances[r.Key()] = r.Amount();
      m.state.nonces[r.Key()] = r.Amount();
    }
    LedgerState state;
    TokenManager tokens;
    Load(m, &state, &tokens);
    KeptStateText kept;
    ASSERT_EQ(kept.Hash(state, &tokens), ComputeStateHash(state, &tokens));

    for (int step = 0; step < 1000; ++step) {
      const Model before = m;
      std::vector<std::string> balances;
      std::vector<std::string> nonces;
      bool bonds = false;
      bool token_moved = false;
      const int changes = r.Pick(0, 30);
      for (int c = 0; c < changes; ++c) {
        switch (r.Pick(0, 9)) {
          case 0:
            m.bonds.push_back(KeptBond(std::to_string(r.Pick(0, 50)), r.Pick(0, 1) == 1));
            bonds = true;
            break;
          case 1:
            if (!m.bonds.empty()) {
              BondRecord& b = m.bonds[static_cast<size_t>(r.Pick(0, int(m.bonds.size()) - 1))];
              b.active = !b.active;
              bonds = true;
            }
            break;
          case 2:
            m.tokens.balances["t" + std::to_string(r.Pick(0, 5))][r.Key()] = r.Amount();
            token_moved = true;
            break;
          case 3:
            m.state.total_burned += static_cast<uint64_t>(r.Pick(0, 100));
            m.state.bodrr_pool_zivi = static_cast<uint64_t>(r.Pick(0, 3));
            break;
          case 4:
          case 5: {
            std::string k = r.Key();
            m.state.nonces[k] = r.Amount();
            nonces.push_back(std::move(k));
            break;
          }
          case 6: {  // a key leaves the map altogether
            std::string k = r.Key();
            m.state.balances.erase(k);
            balances.push_back(std::move(k));
            break;
          }
          default: {
            std::string k = r.Key();
            m.state.balances[k] = r.Amount();
            balances.push_back(std::move(k));
          }
        }
      }
      const auto mark = [&] {
        for (const std::string& k : balances) kept.MarkBalance(k);
        for (const std::string& k : nonces) kept.MarkNonce(k);
        if (bonds) kept.MarkBondsStale();
        if (token_moved) kept.MarkTokensStale();
      };
      Load(m, &state, &tokens);
      mark();
      ASSERT_EQ(kept.Hash(state, &tokens), ComputeStateHash(state, &tokens)) << "step " << step;
      if (r.Pick(0, 4) == 0) {  // refused: the state before the step comes back
        m = before;
        Load(m, &state, &tokens);
        mark();
        ASSERT_EQ(kept.Hash(state, &tokens), ComputeStateHash(state, &tokens)) << "undo " << step;
      }
    }
    // A state replaced as a whole is rendered again; no token manager: no token section.
    state = LedgerState();
    kept.MarkAllStale();
    EXPECT_EQ(kept.Hash(state, nullptr),
              ComputeStateHash(state, static_cast<TokenManager*>(nullptr)));
    EXPECT_EQ(kept.Hash(state, &tokens), ComputeStateHash(state, &tokens));
  }
}

TEST(KeptStateTextTest, ChunksSplitAndEmptyWhileStayingInOrder) {
  // Many keys inserted in descending order into one section grow and split chunks; removing them
  // all in ascending order empties every chunk, and the text is then the two scalar lines.
  LedgerState state;
  KeptStateText kept;
  ASSERT_EQ(kept.Hash(state, nullptr),
            ComputeStateHash(state, static_cast<TokenManager*>(nullptr)));
  for (int i = 5000; i > 0; --i) {
    const std::string k = "zide" + std::to_string(i);
    state.balances[k] = static_cast<uint64_t>(i);
    kept.MarkBalance(k);
    if (i % 500 == 0) {
      ASSERT_EQ(kept.Hash(state, nullptr),
                ComputeStateHash(state, static_cast<TokenManager*>(nullptr)));
    }
  }
  ASSERT_EQ(kept.Hash(state, nullptr),
            ComputeStateHash(state, static_cast<TokenManager*>(nullptr)));
  EXPECT_GT(kept.MemoryBytes(), size_t{5000 * 10});
  for (int i = 1; i <= 5000; ++i) {
    const std::string k = "zide" + std::to_string(i);
    state.balances[k] = 0;
    kept.MarkBalance(k);
  }
  const LedgerState empty;
  EXPECT_EQ(kept.Hash(state, nullptr),
            ComputeStateHash(empty, static_cast<TokenManager*>(nullptr)));
}

}  // namespace
}  // namespace zovuduv::core
