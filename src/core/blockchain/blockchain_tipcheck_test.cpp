// The tip check before a block: AddBlock remembers the state hash of the tip it made, and the
// next block's check uses it. Every other change of the state must make the check look again,
// so a state that drifted from its tip is still refused, and every road gives the results a
// fresh computation gives.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "core/blockchain/blockchain_test_chain.h"
#include "core/snapshot/snapshot.h"
#include "core/state_hash/state_hash.h"

namespace zovuduv::core {

class BlockchainTipCheckTestPeer {
 public:
  static bool HasMemoForTip(const Blockchain& chain) {
    util::ReaderLock lock(&chain.mu());
    return chain.tip_state_memo_ && !chain.blocks_.empty() &&
           chain.blocks_.back().hash == chain.tip_state_memo_->tip_hash;
  }
  // Holds when no memo belongs to the tip, or the one that does is the state's real hash.
  static bool MemoMatchesState(const Blockchain& chain) {
    util::ReaderLock lock(&chain.mu());
    if (!chain.tip_state_memo_ || chain.blocks_.empty() ||
        chain.blocks_.back().hash != chain.tip_state_memo_->tip_hash) {
      return true;
    }
    return chain.tip_state_memo_->state_hash == chain.ComputeStateHashLocked();
  }
};

namespace chaintest {
namespace {

using ::testing::StartsWith;
using Peer = BlockchainTipCheckTestPeer;

class TipCheckTest : public ChainFixture {
 protected:
  // A token "tok" of 100 units, all of them carol's, set straight into the manager.
  static void GiveCarolTokens(TokenManager& tokens) {
    TokenManagerState st = tokens.ExportState();
    st.balances["tok"][carol().address()] = 100;
    tokens.ImportState(std::move(st));
  }
};

// Changes from outside acceptance that alter what the state hash covers and keep the tip.
TEST_F(TipCheckTest, StateChangedAfterAcceptanceIsStillRefusedByTheTipCheck) {
  struct Case {
    const char* name;
    std::function<void(Blockchain&, const StateSnapshot& older)> change;
  };
  const Case cases[] = {
      {"balance through the ledger",
       [](Blockchain& c, const StateSnapshot&) {
         util::WriterLock lock(&c.mu());
         c.LedgerLocked().balances[bob().address()] += 5;
       }},
      {"nonce through the ledger",
       [](Blockchain& c, const StateSnapshot&) {
         util::WriterLock lock(&c.mu());
         c.LedgerLocked().nonces[bob().address()] = 7;
       }},
      {"bond through the ledger's manager",
       [](Blockchain& c, const StateSnapshot&) {
         util::WriterLock lock(&c.mu());
         BondRecord bond;
         bond.bonder = bob().address();
         bond.candidate = carol().address();
         bond.amount = 10;
         bond.tx_hash = "outside-bond";
         bond.active = true;
         c.LedgerLocked().bond_mgr.AddBond(bond);
       }},
      {"token balance through the manager",
       [](Blockchain& c, const StateSnapshot&) {
         util::WriterLock lock(&c.mu());
         GiveCarolTokens(c.TokensLocked());
       }},
      {"auto unbond",
       [](Blockchain& c, const StateSnapshot&) {
         c.ApplyAutoUnbond({AutoUnbondResult{bob().address(), carol().address(), 3, 0, "h"}});
       }},
      {"snapshot of an older block applied",
       [](Blockchain& c, const StateSnapshot& older) {
         util::WriterLock lock(&c.mu());
         ASSERT_TRUE(c.ApplySnapshotLocked(older).ok());
       }},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.name);
    Restart();
    Grow(*chain_, 2);
    util::Result<StateSnapshot> older = chain_->CreateSnapshotSafe();
    ASSERT_TRUE(older.ok());
    Grow(*chain_, 1);
    ASSERT_TRUE(Peer::HasMemoForTip(*chain_));
    tc.change(*chain_, *older);

    const Block tip = Tip(*chain_);
    util::Result<> r = chain_->AddBlock(Next(tip, {Coinbase(tip.index + 1, alice().address())}));
    ASSERT_FALSE(r.ok());
    EXPECT_THAT(r.error().message(),
                StartsWith("state-snapshot vor Block #4 fehlgeschlagen: snapshot bei Height 3 "
                           "nicht verifiziert: "));
    // The batch's own tip check before its first block refuses as well.
    Blockchain::BatchResult batch = chain_->AddBlockBatch(Run(tip, 2), /*structure_only=*/false);
    EXPECT_EQ(batch.applied, 0);
    ASSERT_TRUE(batch.error.has_value());
    EXPECT_THAT(batch.error->message(),
                StartsWith("state-snapshot vor Batch-Block #4 fehlgeschlagen: snapshot bei "
                           "Height 3 nicht verifiziert: "));
    EXPECT_EQ(chain_->GetHeight(), 4u);
    EXPECT_FALSE(chain_->ValidateTipStateHash().ok);
  }
}

// After every other road that changes the state, the window or the tip, whatever the check
// would take from memory is the state's real hash, and the next block is accepted or refused
// exactly as a fresh computation decides.
TEST_F(TipCheckTest, EveryOtherRoadLeavesNoMemoThatDisagreesWithTheState) {
  struct Case {
    const char* name;
    std::function<void(Blockchain&)> road;
    bool next_block_ok;  // whether a valid next block is accepted afterwards
  };
  const Case cases[] = {
      {"refused block with a wrong state hash",
       [](Blockchain& c) {
         Block bad = Next(Tip(c), {Coinbase(Tip(c).index + 1, bob().address())});
         bad.state_hash = std::string(64, 'a');
         EXPECT_FALSE(c.AddBlock(bad).ok());
       },
       true},
      {"block refused by its checks",
       [](Blockchain& c) {
         Block bad = Next(Tip(c));
         bad.prev_hash = "elsewhere";
         EXPECT_FALSE(c.AddBlock(Rehash(bad)).ok());
       },
       true},
      {"failed store write",
       [this](Blockchain& c) {
         fault_env_.SetHook([](const pagestore::FileOpInfo& op) {
           return pagestore::FaultDecision{.fail = op.op == pagestore::FileOp::kWrite};
         });
         EXPECT_FALSE(c.AddBlock(Next(Tip(c), {Coinbase(Tip(c).index + 1, bob().address())})).ok());
         fault_env_.ClearFaults();
       },
       true},
      {"batch",
       [this](Blockchain& c) { EXPECT_EQ(c.AddBlockBatch(Run(Tip(c), 3), false).applied, 3); },
       true},
      {"trusted batch",
       [this](Blockchain& c) { EXPECT_EQ(c.AddBlockBatch(Run(Tip(c), 3), true).applied, 3); },
       true},
      {"truncation", [](Blockchain& c) { EXPECT_TRUE(c.TruncateToHeight(2)); }, true},
      {"full rebuild",
       [](Blockchain& c) {
         util::WriterLock lock(&c.mu());
         c.RebuildStateLocked();
       },
       true},
      {"restart from genesis",
       [](Blockchain& c) { ASSERT_TRUE(c.InitBlockchainV2(CreateGenesisBlock()).ok()); }, true},
      {"block appended without acceptance",
       [](Blockchain& c) {
         util::WriterLock lock(&c.mu());
         // Its coinbase is not applied: the state now lags behind the new tip.
         Block b = Next(c.WindowLocked().back(), {Coinbase(4, bob().address(), 50)});
         b.state_hash = std::string(64, 'b');
         ASSERT_TRUE(c.AppendBlockLocked(b).ok());
       },
       false},
      {"processed set rebuilt and trimmed",
       [](Blockchain& c) {
         c.RebuildProcessedTxHashes();
         c.RemoveBlockTxHashes(Tip(c));
       },
       true},
      {"validator state written",
       [](Blockchain& c) {
         util::WriterLock lock(&c.mu());
         std::optional<ValidatorState>& vs = c.ValidatorStateLocked();
         std::optional<ValidatorState> same = vs;
         vs = same;
       },
       true},
      {"drift then a rebuild that repairs it",
       [](Blockchain& c) {
         util::WriterLock lock(&c.mu());
         c.LedgerLocked().balances[bob().address()] += 5;
         c.RebuildStateLocked();
       },
       true},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.name);
    Restart();
    Grow(*chain_, 3);
    ASSERT_TRUE(Peer::HasMemoForTip(*chain_));
    tc.road(*chain_);
    EXPECT_TRUE(Peer::MemoMatchesState(*chain_));

    const bool tip_matches = chain_->ValidateTipStateHash().ok;
    const Block tip = Tip(*chain_);
    util::Result<> r = chain_->AddBlock(Next(tip, {Coinbase(tip.index + 1, alice().address())}));
    EXPECT_EQ(r.ok(), tc.next_block_ok) << (r.ok() ? "" : r.error().message());
    EXPECT_EQ(r.ok(), tip_matches);
    EXPECT_TRUE(Peer::MemoMatchesState(*chain_));
  }
}

// A long run of coinbase, transfer and empty blocks over two snapshot heights, with refused
// and resent blocks: after each block the remembered hash is the recomputed one, and the chain
// ends exactly where a chain that recomputes before every block ends.
TEST_F(TipCheckTest, RememberedHashAlwaysEqualsTheRecomputedOne) {
  auto run = [this](bool drop_memo_each_block) {
    std::vector<std::string> hashes;
    uint64_t nonce = 1;
    for (uint64_t i = 1; i <= 45; ++i) {
      if (drop_memo_each_block) {
        util::WriterLock lock(&chain_->mu());
        (void)chain_->LedgerLocked();
      }
      const Block tip = Tip(*chain_);
      const int64_t ts = tip.timestamp + kBlockSpacing;
      std::vector<Transaction> txs;
      if (i % 3 != 0) txs.push_back(Coinbase(i, alice().address(), 1000));
      if (i > 2 && i % 4 == 1) {
        txs.push_back(Transfer(alice(), carol().address(), 10, 0, ts, nonce++));
      }
      const bool empty = txs.empty();
      Block b = Next(tip, std::move(txs));
      if (empty) {
        b.is_empty = true;
        b = Rehash(b);
      }
      if (i % 10 == 7) {
        Block wrong = b;
        wrong.state_hash = std::string(64, '0');
        EXPECT_FALSE(chain_->AddBlock(wrong).ok()) << i;
      }
      util::Result<> r = chain_->AddBlock(b);
      EXPECT_TRUE(r.ok()) << i << ": " << (r.ok() ? "" : r.error().message());
      EXPECT_TRUE(chain_->ValidateTipStateHash().ok) << i;
      EXPECT_TRUE(Peer::MemoMatchesState(*chain_)) << i;
      hashes.push_back(Tip(*chain_).state_hash);
    }
    return hashes;
  };
  const std::vector<std::string> remembered = run(false);
  const std::string remembered_state = RoadState(*chain_);
  EXPECT_TRUE(Peer::HasMemoForTip(*chain_));
  Restart();
  const std::vector<std::string> recomputed = run(true);
  EXPECT_EQ(remembered, recomputed);
  EXPECT_EQ(remembered_state, RoadState(*chain_));
  EXPECT_EQ(chain_->GetHeight(), 46u);
}

// The rollback point is kept between blocks and only brought up to date before each one. Between
// blocks the state gains, changes and loses entries (through blocks and from outside); a block
// refused after it was applied must leave exactly the state before it, every time.
TEST_F(TipCheckTest, RefusedBlockRestoresTheStateAfterEveryKindOfChangeBetweenBlocks) {
  const std::string dave = "zide" + std::string(40, 'd');  // receives a transfer
  const std::string erin = "zide" + std::string(40, 'e');  // only ever holds zero
  struct Case {
    const char* name;
    std::function<void(Blockchain&)> between;  // before the refused block
  };
  const Case cases[] = {
      {"blocks adding accounts", [this](Blockchain& c) { Grow(c, 2); }},
      {"transfer to a new account",
       [dave](Blockchain& c) {
         const Block tip = Tip(c);
         ASSERT_TRUE(c.AddBlock(Next(tip, {Coinbase(tip.index + 1, bob().address(), 500),
                                           Transfer(alice(), dave, 1, 0, tip.timestamp + 30, 1)}))
                         .ok());
       }},
      {"empty block",
       [](Blockchain& c) {
         Block b = Next(Tip(c));
         b.is_empty = true;
         ASSERT_TRUE(c.AddBlock(Rehash(b)).ok());
       }},
      // Zero entries leave the state hash alone, so the tip check still passes.
      {"zero balance and nonce added from outside",
       [erin](Blockchain& c) {
         util::WriterLock lock(&c.mu());
         c.LedgerLocked().balances[erin] = 0;
         c.LedgerLocked().nonces[erin] = 0;
       }},
      {"zero entries removed from outside",
       [erin](Blockchain& c) {
         util::WriterLock lock(&c.mu());
         c.LedgerLocked().balances.erase(erin);
         c.LedgerLocked().nonces.erase(erin);
       }},
      {"processed hashes dropped", [](Blockchain& c) { c.RemoveBlockTxHashes(Tip(c)); }},
  };
  Grow(*chain_, 3);
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.name);
    tc.between(*chain_);
    // A refused block right after the change, and again after a block that is kept.
    for (int round = 0; round < 2; ++round) {
      const std::string before = Dump(*chain_);
      const LedgerState ledger = LedgerCopy(*chain_);
      const Block tip = Tip(*chain_);
      Block bad = Next(tip, {Coinbase(tip.index + 1, carol().address(), 77),
                             Transfer(alice(), bob().address(), 2, 0, tip.timestamp + 30,
                                      chain_->GetNextNonce(alice().address()) + 1)});
      bad.state_hash = std::string(64, 'e');
      util::Result<> r = chain_->AddBlock(bad);
      ASSERT_FALSE(r.ok());
      // Refused only after it was applied.
      EXPECT_THAT(r.error().message(), StartsWith("StateHash-Mismatch bei Block #"));
      const LedgerState after = LedgerCopy(*chain_);
      EXPECT_EQ(Dump(*chain_), before);
      EXPECT_EQ(after.balances, ledger.balances);
      EXPECT_EQ(after.nonces, ledger.nonces);
      EXPECT_EQ(after.processed_tx_hashes, ledger.processed_tx_hashes);
      Grow(*chain_, 1);
    }
  }
}

}  // namespace
}  // namespace chaintest
}  // namespace zovuduv::core
