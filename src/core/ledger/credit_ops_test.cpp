/*
 * Checks that scores taken from the running counters equal those of a full scan, and that a scan
 * happens exactly when the counters no longer fit the chain. CreditChainTest builds a random chain
 * with a fixed seed and folds its blocks into the counters as it appends them. CountingView counts
 * the walks, FreshScan gives the reference result, and the single-address breakdown serves as a
 * second, separate calculation. The later tests use small hand-made states to pin points for
 * names, validator scores and identities, and the cache readers.
 */
#include "core/ledger/credit_ops.h"

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "core/ledger/ledger_test_values.h"
#include "core/ledger/memory_chain_view.h"

namespace zovuduv::core {
namespace {

using core::testing::kZide;

// Padding to 40 digits makes the text order of the addresses the same as their numeric order, so
// Addr(2) sorts before Addr(10).
std::string Addr(int i) {
  std::string s = std::to_string(i);
  return "zide" + std::string(40 - s.size(), '0') + s;
}

// Counts the whole-chain walks, so a test sees whether a computation scanned.
class CountingView : public MemoryChainView {
 public:
  util::Result<> ForEachBlock(
      const std::function<util::Result<>(const Block&)>& fn) const override {
    ++walks;
    return MemoryChainView::ForEachBlock(fn);
  }
  // Replaces the tip by another block of the same height.
  void ReplaceTip(Block b) {
    // Dropping one block and appending one leaves the height unchanged, so only the tip's hash can
    // reveal the swap.
    Truncate(blocks().size() - 1);
    Append(std::move(b));
  }
  // Mutable because the walk is a const method. FreshScan and the stale breakdowns walk the same
  // view and raise it too, so tests set it to 0 before the call they measure.
  mutable int walks = 0;
};

// A chain with a little of everything the scan counts, and the state its blocks drove.
class CreditChainTest : public ::testing::Test {
 public:
  // Builds a block on the chain's tip without appending it. Each call draws from rng_, so two
  // calls on the same chain give different contents; the salt shifts the timestamp.
  Block NextBlock(const MemoryChainView& chain, uint32_t salt = 0) {
    static constexpr std::string_view kKinds[] = {
        kTxTransfer, kTxBond,       kTxNameRegister, kTxTokenMint,   kTxSlash,
        kTxStake,    kTxPeerReport, kTxTotmannClaim, kTxBodrrPayout,
    };
    Block b;
    b.index = chain.Height();
    b.prev_hash = chain.Height() == 0 ? "" : chain.blocks().back().hash;
    b.timestamp = 1'700'000'000 + static_cast<int64_t>(b.index) * 30 + salt;
    b.miner_name = "node-" + std::to_string(rng_() % 3);
    Transaction coinbase;
    coinbase.type = std::string(kTxCoinbase);
    coinbase.to = Addr(static_cast<int>(rng_() % 3));
    b.transactions.push_back(coinbase);
    const int n = static_cast<int>(rng_() % 4);
    for (int i = 0; i < n; ++i) {
      Transaction tx;
      tx.type = std::string(kKinds[rng_() % std::size(kKinds)]);
      // Slashes and pool payouts are left without a sender, so the scan also meets transactions
      // with an empty from.
      if (tx.type != kTxSlash && tx.type != kTxBodrrPayout) tx.from = Addr(rng_() % 12);
      tx.to = Addr(static_cast<int>(rng_() % 12));
      tx.timestamp = b.timestamp;
      tx.hash = tx.CalculateHash();
      b.transactions.push_back(tx);
    }
    // The hash is taken last, once all fields are set; the counters are matched to the chain
    // through the tip's hash.
    b.hash = b.CalculateHash();
    return b;
  }
  // Appends and applies `count` blocks, as block acceptance does.
  void Grow(CountingView& chain, LedgerState& s, int count) {
    for (int i = 0; i < count; ++i) {
      Block b = NextBlock(chain);
      // The fold comes before the append because the block is moved into the chain.
      AdvanceCreditCounters(s, b);
      chain.Append(std::move(b));
    }
  }
  // What a computation from nothing gives: the whole-chain scan.
  static CreditScoreMap FreshScan(const LedgerState& s, const ChainView& chain) {
    // Works on a copy, so the counters of the state under test are neither marked nor refilled by
    // the comparison.
    LedgerState copy = s;
    MarkCreditCountersStale(copy);
    return ComputeAllCreditScores(copy, chain);
  }
  // Every entry also equals the single-address breakdown, a separate walk.
  static void ExpectSingleAddressAgrees(const LedgerState& s, const ChainView& chain,
                                        const CreditScoreMap& all) {
    // Stale counters force the breakdown to walk the blocks for each address; otherwise it would
    // read the same counters it is meant to check. The name registry is empty in these chains, so
    // its extra name check adds nothing.
    LedgerState stale = s;
    MarkCreditCountersStale(stale);
    for (const auto& [address, e] : all) {
      SCOPED_TRACE(address);
      const CreditScoreBreakdown b = ComputeCreditScoreBreakdown(stale, chain, address);
      EXPECT_EQ(e, (CreditScoreEntry{b.capped_score, b.level}));
    }
  }

 protected:
  void SetUp() override {
    // The balances are set directly and do not follow from the blocks: only the counters are
    // driven by the chain here.
    for (int i = 0; i < 12; ++i) state_.balances[Addr(i)] = (rng_() % 3000) * kZide;
    Grow(chain_, state_, 60);
  }

  // The fixed seed gives the same chain on each run. The member order matters little, but SetUp
  // draws the balances before the blocks, so changing that order changes both.
  std::mt19937 rng_{17};
  CountingView chain_;
  LedgerState state_;
};

TEST_F(CreditChainTest, CountersUpToDateNeedNoScan) {
  const CreditScoreMap all = ComputeAllCreditScores(state_, chain_);
  EXPECT_EQ(chain_.walks, 0);
  EXPECT_EQ(all, FreshScan(state_, chain_));
  // A balance alone makes no entry. This holds because the 60 random blocks name at least twelve
  // different addresses.
  EXPECT_GE(all.size(), 12u);
  ExpectSingleAddressAgrees(state_, chain_, all);
  // The single-address breakdown reads the counters too when they match.
  chain_.walks = 0;
  const CreditScoreBreakdown b = ComputeCreditScoreBreakdown(state_, chain_, Addr(1));
  EXPECT_EQ(chain_.walks, 0);
  EXPECT_EQ(all.at(Addr(1)), (CreditScoreEntry{b.capped_score, b.level}));
}

TEST_F(CreditChainTest, EveryChangeBehindTheCountersEndsInOneFreshScan) {
  struct Case {
    std::string name;
    std::function<void(CreditChainTest&, CountingView&, LedgerState&)> change;
  };
  const Case cases[] = {
      {"pruning",
       [](CreditChainTest&, CountingView& c, LedgerState& s) {
         // Pruning old blocks leaves the tip in place, so height and hash would still match; only
         // the explicit mark brings on the scan.
         c.PruneBelow(30);
         MarkCreditCountersStale(s);
       }},
      {"truncation", [](CreditChainTest&, CountingView& c, LedgerState&) { c.Truncate(41); }},
      {"truncation, then other blocks applied",
       [](CreditChainTest& t, CountingView& c, LedgerState& s) {
         // The chain shrinks to 41 blocks and grows back to 60, the height the counters had. The
         // first new block, at height 41, does not follow their last one at 59, and that makes
         // them stale.
         c.Truncate(41);
         t.Grow(c, s, 19);
       }},
      {"reset", [](CreditChainTest&, CountingView&, LedgerState& s) { s = LedgerState(); }},
      {"tip replaced",
       [](CreditChainTest& t, CountingView& c, LedgerState&) {
         CountingView shorter;
         // Copies all blocks but the tip, so NextBlock builds a rival for height 59 with the right
         // predecessor hash.
         for (size_t i = 0; i + 1 < c.blocks().size(); ++i) shorter.Append(c.blocks()[i]);
         Block other = t.NextBlock(shorter, 7);
         // The new address guarantees an entry that was not there before, so the scores must
         // differ. The hash is taken again because the content changed.
         other.transactions.front().to = Addr(50);  // paid to a newcomer
         other.hash = other.CalculateHash();
         c.ReplaceTip(std::move(other));
       }},
      {"a sibling wrote blocks",
       [](CreditChainTest& t, CountingView& c, LedgerState&) {
         // These blocks are appended without being folded, so the counters expect height 60 while
         // the chain has 65 blocks.
         for (int i = 0; i < 5; ++i) c.Append(t.NextBlock(c));
       }},
      {"a sibling wrote blocks, then this chain applied one",
       [](CreditChainTest& t, CountingView& c, LedgerState& s) {
         for (int i = 0; i < 5; ++i) c.Append(t.NextBlock(c));
         // The applied block has height 65 where the counters expect 60, so folding it marks them
         // stale instead of skipping the gap.
         t.Grow(c, s, 1);
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case changes its own copy of the chain and state; only the random generator runs on
    // from case to case.
    CountingView chain = chain_;
    LedgerState s = state_;
    // The counters still match here, so this takes the scores before the change without a walk.
    const CreditScoreMap before = ComputeAllCreditScores(s, chain);
    c.change(*this, chain, s);
    chain.walks = 0;
    const CreditScoreMap after = ComputeAllCreditScores(s, chain);
    EXPECT_EQ(chain.walks, 1);
    EXPECT_EQ(after, FreshScan(s, chain));
    EXPECT_NE(after, before) << "the change must show in the scores";
    ExpectSingleAddressAgrees(s, chain, after);

    // The scan refilled the counters: the next blocks fold, and no second scan follows.
    Grow(chain, s, 3);
    chain.walks = 0;
    const CreditScoreMap later = ComputeAllCreditScores(s, chain);
    EXPECT_EQ(chain.walks, 0);
    EXPECT_EQ(later, FreshScan(s, chain));
  }
}

TEST_F(CreditChainTest, RollbackRestoresTheCounters) {
  // The copy includes the counters, so assigning it back undoes the fold together with the rest of
  // the state.
  const LedgerState before = state_;
  Block b = NextBlock(chain_);
  AdvanceCreditCounters(state_, b);  // applied, then refused
  state_ = before;
  chain_.walks = 0;
  CreditScoreMap all = ComputeAllCreditScores(state_, chain_);
  EXPECT_EQ(chain_.walks, 0);
  EXPECT_EQ(all, FreshScan(state_, chain_));
  // The same block folds again only because the restored counters expect its height once more.
  AdvanceCreditCounters(state_, b);  // accepted after all
  chain_.Append(b);
  chain_.walks = 0;
  all = ComputeAllCreditScores(state_, chain_);
  EXPECT_EQ(chain_.walks, 0);
  EXPECT_EQ(all, FreshScan(state_, chain_));
}

TEST_F(CreditChainTest, UnreadableStoreLeavesTheCountersStale) {
  class FailingView : public CountingView {
   public:
    util::Result<> ForEachBlock(
        const std::function<util::Result<>(const Block&)>& fn) const override {
      ++walks;
      // Hands out ten of the 60 blocks and then fails, so the counters are left partly filled.
      for (size_t i = 0; i < 10; ++i) {
        if (util::Result<> r = fn(blocks()[i]); !r.ok()) return r;
      }
      return util::Error("block #10 nicht gefunden");
    }
  };
  FailingView chain;
  for (const Block& b : chain_.blocks()) chain.Append(b);
  LedgerState s = state_;
  MarkCreditCountersStale(s);
  (void)ComputeAllCreditScores(s, chain);
  EXPECT_TRUE(s.credit_counters.stale());
  (void)ComputeAllCreditScores(s, chain);
  EXPECT_EQ(chain.walks, 2) << "an incomplete scan is not trusted";
}

TEST(CreditOpsTest, NameTransferCountsForTheSenderInTheScanOnly) {
  const std::string alice = Addr(1);
  const std::string bob = Addr(2);
  LedgerState s;
  MemoryChainView chain;
  Transaction reg;
  reg.type = std::string(kTxNameRegister);
  reg.from = alice;
  Transaction move;
  move.type = std::string(kTxNameTransfer);
  move.from = alice;
  move.to = bob;
  // One block per transaction: the registration at height 0, the transfer at height 1.
  for (std::vector<Transaction> txs : {std::vector<Transaction>{reg}, {move}}) {
    Block b;
    b.index = chain.Height();
    b.prev_hash = chain.Height() == 0 ? "" : chain.blocks().back().hash;
    b.transactions = std::move(txs);
    b.hash = b.CalculateHash();
    AdvanceCreditCounters(s, b);
    chain.Append(std::move(b));
  }
  // Folding blocks changes only the counters, so the registry is brought to the same end state by
  // hand.
  ASSERT_TRUE(s.name_reg.Register("alice", alice, 0, "h").ok());
  ASSERT_TRUE(s.name_reg.Transfer("alice", alice, bob).ok());

  const CreditScoreMap all = ComputeAllCreditScores(s, chain);
  // Two sent transactions at 2 points each plus 100 for the name make 104, although the name now
  // belongs to bob. Bob has an entry because the transfer names him, but receiving it earns
  // nothing.
  EXPECT_EQ(all.at(alice).raw_score, 2u * 2 + 100);  // two sent, has-name
  EXPECT_EQ(all.at(bob).raw_score, 0u);
  EXPECT_TRUE(ComputeCreditScoreBreakdown(s, chain, alice).has_name);
  const CreditScoreBreakdown b = ComputeCreditScoreBreakdown(s, chain, bob);
  // The breakdown also asks the registry, which now maps bob's address to the name, hence his 100
  // points.
  EXPECT_TRUE(b.has_name);
  EXPECT_EQ(b.name_score, 100u);
}

TEST(CreditOpsTest, ValidatorScoresFromTheSnapshotAndTheProvider) {
  LedgerState s;
  MemoryChainView chain;
  // The chain has no blocks, so the entries come from these scores alone, and the empty address
  // must not get one.
  s.validator_zide_scores = {{Addr(1), 1}, {Addr(2), 1}, {"", 5}};
  const ZideScoreProvider provider = [] {
    return AddressAmounts{{Addr(1), 1023}, {Addr(3), 10'321}};
  };

  const CreditScoreMap stored = ComputeAllCreditScores(s, chain);
  // The expected values fit 150 * log2(score + 1): a score of 1 gives 150 and 1023 gives 1500. The
  // levels are the whole part of the square root: 12 for 150, 38 for 1500, 44 for 2000.
  EXPECT_EQ(stored, (CreditScoreMap{{Addr(1), {150, 12}}, {Addr(2), {150, 12}}}));
  const CreditScoreMap live = ComputeAllCreditScores(s, chain, provider);
  EXPECT_EQ(live,
            (CreditScoreMap{{Addr(1), {1500, 38}}, {Addr(2), {150, 12}}, {Addr(3), {2000, 44}}}));
  const CreditScoreBreakdown b = ComputeCreditScoreBreakdown(s, chain, Addr(1), provider);
  EXPECT_EQ(b.validator_zide_score, 1023u);
  EXPECT_EQ(b.zide_bonus, 1500u);
}

TEST(CreditOpsTest, IdentityCountsWithItsAttestations) {
  LedgerState s;
  MemoryChainView chain;
  const std::string owner = Addr(1);
  ASSERT_TRUE(s.name_reg.Register("alice", owner, 0, "h").ok());
  s.did_reg.Upsert("alice", owner, "ab", DIDUpdateData{}, 0, "h");
  s.did_reg.AddAttestation("alice", DIDAttestationDoc{"bob", Addr(2), "", "", 1, "h2"});
  s.validator_zide_scores[owner] = 0;  // rated although no block names it
  const CreditScoreMap all = ComputeAllCreditScores(s, chain);
  // The identity and its one attestation give 350. A validator score of 0 adds nothing, and the
  // registered name does not count because no block carries it.
  EXPECT_EQ(all.at(owner).raw_score, 150u + 200);
  const CreditScoreBreakdown b = ComputeCreditScoreBreakdown(s, chain, owner);
  EXPECT_TRUE(b.has_did);
  EXPECT_EQ(b.attestation_count, 1u);
  EXPECT_EQ(b.raw_score, 150u + 200 + 100);  // the registry's name counts here
}

TEST(CreditOpsTest, CacheReaders) {
  LedgerState s;
  EXPECT_TRUE(GetCreditScoreLeaderboard(s, 20).empty());
  // With an empty cache the overview still lists all seven ranges, and the average is 0 instead of
  // a division by zero.
  EXPECT_EQ(GetCreditScoreOverview(s).distribution.size(), 7u);
  EXPECT_EQ(GetCreditScoreOverview(s).avg_raw_score, 0u);

  // The cache is filled by hand in address order, so the leaderboard has to sort by score; with n
  // = 2 the entry with 10 points drops out.
  s.credit_scores = {{Addr(1), {225, 15}}, {Addr(2), {8100, 90}}, {Addr(3), {10, 3}}};
  s.balances[Addr(2)] = 7 * kZide;
  ASSERT_TRUE(s.name_reg.Register("bob", Addr(2), 0, "h").ok());
  s.did_reg.Upsert("bob", Addr(2), "ab", DIDUpdateData{}, 0, "h");
  const std::vector<CreditScoreBreakdown> top = GetCreditScoreLeaderboard(s, 2);
  ASSERT_EQ(top.size(), 2u);
  CreditScoreBreakdown want;
  want.address = Addr(2);
  want.raw_score = want.capped_score = 8100;
  want.level = 90;
  want.level_label = "Legendary";
  want.balance_zivi = 7 * kZide;
  want.has_name = true;
  want.has_did = true;
  // Comparing the whole struct also shows that the fields not set in want keep their defaults.
  EXPECT_EQ(top[0], want);
  EXPECT_EQ(top[1].address, Addr(1));
  EXPECT_FALSE(top[1].has_name);

  EXPECT_EQ(GetCachedCreditScore(s, Addr(3)), (CreditScoreEntry{10, 3}));
  EXPECT_EQ(GetCachedCreditScore(s, Addr(4)), std::nullopt);
  EXPECT_EQ(GetCreditScoreCount(s), 3u);
  EXPECT_EQ(GetCreditScoreOverview(s).max_level, 90);
}

}  // namespace
}  // namespace zovuduv::core
