// Block acceptance: the header checks, the state-hash check with its exact rollback, the store
// write failure, the reward pool, the processed set and the reads around the tip.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <future>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "core/attestation/attestation.h"
#include "core/blockchain/blockchain_test_chain.h"
#include "core/ledger/verify_pool.h"
#include "core/snapshot/held_write_step.h"
#include "core/snapshot/snapshot.h"
#include "util/file.h"

namespace zovuduv::core::chaintest {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::StartsWith;

// The tests share one pattern: take Dump (and often the pool count or window) of a chain, hand it
// one block through AddBlock, then compare the message text and the state with what was taken
// before. Members whose names end in Locked are called with the chain's mu() held, so those reads
// and edits sit in their own small scopes that end before the next AddBlock takes its turn.
class AcceptTest : public ChainFixture {};

// The two refusals run on a separate chain built without a store, so neither can disturb db_,
// which the second half reads through the fixture's own chain.
TEST_F(AcceptTest, GenesisStartRefusesWhatIsNoGenesis) {
  std::unique_ptr<Blockchain> chain = NewChain(nullptr);
  EXPECT_EQ(chain->InitBlockchainV2(std::nullopt).error().message(), "genesis block is nil");
  Block not_genesis = CreateGenesisBlock();
  not_genesis.index = 3;
  EXPECT_EQ(chain->InitBlockchainV2(not_genesis).error().message(),
            "genesis block must have index 0, got 3");

  // The started chain: one block, stored, meta height 1.
  EXPECT_EQ(chain_->GetHeight(), 1u);
  // Height counts blocks, it is not the newest index: genesis alone has index 0 and gives height
  // 1. Later expectations rely on this offset.
  EXPECT_EQ(db_->LoadMeta().height, 1u);
  ASSERT_TRUE(db_->Get(0).ok());
  EXPECT_EQ(db_->Get(0)->hash, GenesisBlockHash());
}

// Each case starts on a fresh chain and has one thing wrong, so the message shows which check
// fired. The spacing cases grow one block first because the 3 s minimum applies at index 2 but not
// at index 1: the last case puts block 1 at the very timestamp of genesis and is accepted.
TEST_F(AcceptTest, HeaderChecks) {
  struct Case {
    std::string name;
    int grow;  // blocks accepted first
    std::function<Block(const Block& tip)> make;
    std::string want;  // "" = accepted
  };
  // Read once and captured by the two clock cases. Their limits are exact to the second, so clock_
  // must still show this time when AddBlock runs.
  const int64_t now = clock_.UnixSeconds();
  const Case cases[] = {
      {"index two above the tip", 0,
       [](const Block& tip) {
         Block b = Next(tip);
         b.index = tip.index + 2;
         // Rehashing after the edit makes the block hash match its fields again, which leaves the
         // index as the only fault.
         return Rehash(b);
       },
       "ungültiger Block: ungültiger Index: erwartet 1, bekommen 2"},
      {"foreign previous hash", 0,
       [](const Block& tip) {
         Block b = Next(tip);
         b.prev_hash = std::string(64, 'e');
         return Rehash(b);
       },
       "ungültiger Block: ungültiger PrevHash"},
      {"hash not of its fields", 0,
       [](const Block& tip) {
         Block b = Next(tip);
         // Deliberately not rehashed: the hash still covers the old miner name, and that is the
         // fault under test.
         b.miner_name = "someone-else";
         return b;
       },
       "ungültiger Block: ungültiger Block-Hash"},
      {"120 s ahead of the clock", 1,
       [now](const Block& tip) {
         Block b = Next(tip);
         // The limit is inclusive: 120 s ahead passes, 121 s is refused.
         b.timestamp = now + 120;
         return Rehash(b);
       },
       ""},
      {"121 s ahead of the clock", 1,
       [now](const Block& tip) {
         Block b = Next(tip);
         b.timestamp = now + 121;
         return Rehash(b);
       },
       "ungültiger Block: block Timestamp in der Zukunft: 121s voraus (max 120s erlaubt)"},
      {"index 2 two seconds after the tip", 1, [](const Block& tip) { return Next(tip, {}, 2); },
       "ungültiger Block: block zu frueh: 2s seit letztem Block (min 3s)"},
      {"index 2 before the tip", 1, [](const Block& tip) { return Next(tip, {}, -5); },
       "ungültiger Block: block zu frueh: -5s seit letztem Block (min 3s)"},
      {"index 2 three seconds after the tip", 1, [](const Block& tip) { return Next(tip, {}, 3); },
       ""},
      {"index 1 at the genesis timestamp", 0, [](const Block& tip) { return Next(tip, {}, 0); },
       ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Restart();
    Grow(*chain_, c.grow);
    // Taken after growing and before the block under test, so a refused block must leave exactly
    // this state behind.
    const std::string before = Dump(*chain_);
    const Block block = c.make(Tip(*chain_));
    util::Result<> r = chain_->AddBlock(block);
    if (c.want.empty()) {
      ASSERT_TRUE(r.ok()) << r.error().message();
      EXPECT_EQ(Tip(*chain_).hash, block.hash);
    } else {
      ASSERT_FALSE(r.ok());
      EXPECT_EQ(r.error().message(), c.want);
      EXPECT_EQ(Dump(*chain_), before);
    }
  }
}

// Grown blocks arrive with an empty state hash. Acceptance has to fill it from the state after the
// block, which is why it equals ComputeStateHash() on the live chain, and the stored copy must
// carry the same value.
TEST_F(AcceptTest, EmptyStateHashIsFilledAndStored) {
  Grow(*chain_, 1);
  const Block tip = Tip(*chain_);
  EXPECT_EQ(tip.state_hash, chain_->ComputeStateHash());
  ASSERT_TRUE(db_->Get(1).ok());
  EXPECT_EQ(db_->Get(1)->state_hash, tip.state_hash);
  // The validator state hash is part of the block hash: acceptance never writes it.
  EXPECT_EQ(db_->Get(1)->validator_state_hash, "");
  // The stored hash still recomputes although the state hash was filled in late, so the state hash
  // is not an input of the block hash. Writing the validator state hash here would break this
  // equality.
  EXPECT_EQ(db_->Get(1)->hash, db_->Get(1)->CalculateHash());
}

// Two grown blocks put the tip at index 2, so the refused block is #3. The mismatch only shows
// once the block's effects are computed, hence the checks that ledger, pool, counters and callback
// each reflect one refusal and nothing more.
TEST_F(AcceptTest, WrongStateHashLeavesEverythingAsBeforeAndReportsOnce) {
  std::vector<StateDivergenceInfo> reports;
  ChainCallbacks callbacks;
  callbacks.on_state_divergence = [&](const StateDivergenceInfo& i) { reports.push_back(i); };
  chain_->SetCallbacks(callbacks);
  Grow(*chain_, 2);
  const std::string before = Dump(*chain_);
  const size_t known_before = chain_->Pool().KnownCount();

  const Block tip = Tip(*chain_);
  Block bad = Next(tip, {Coinbase(tip.index + 1, bob().address(), 7),
                         Transfer(alice(), carol().address(), 1, 0, tip.timestamp + 30, 1)});
  // No rehash is needed, since the state hash lies outside the block hash; the block gets past the
  // header checks and fails on the state.
  bad.state_hash = std::string(64, 'a');
  util::ScopedConsoleCapture console;
  util::Result<> r = chain_->AddBlock(bad);
  ASSERT_FALSE(r.ok());
  // The computed hash depends on the state, so it is cut out of the message instead of being
  // spelled out. The comparison below therefore proves the fixed text in front of it, and the
  // length check proves its shortened form. If "berechnet=" were absent, npos + 10 would wrap to 9
  // and the comparison would fail.
  const std::string computed_prefix = r.error().message().substr(
      r.error().message().find("berechnet=") + std::string("berechnet=").size());
  EXPECT_EQ(r.error().message(),
            "StateHash-Mismatch bei Block #3: erwartet=aaaaaaaaaaaaaaaa "
            "berechnet=" +
                computed_prefix);
  EXPECT_EQ(computed_prefix.size(), 16u);
  EXPECT_THAT(console.text(),
              HasSubstr("[CHAIN-INTEGRITY] REJECT: StateHash-Mismatch bei Block #3! Erwartet: "
                        "aaaaaaaaaaaaaaaa, Berechnet: " +
                        computed_prefix + " (Divergenz #1, post-rebuild: 1, "));
  EXPECT_THAT(console.text(), HasSubstr("txs=2, validators=0, prev_atts=0, block_atts=0, "
                                        "committee=0, tx_types=[coinbase:1,transfer:1])\n"));
  EXPECT_EQ(Dump(*chain_), before);
  // The coinbase and the transfer of the refused block must not remain known to the pool; the same
  // two transactions are offered again at the end.
  EXPECT_EQ(chain_->Pool().KnownCount(), known_before);
  EXPECT_EQ(chain_->GetStateDivergenceCount(), 1u);
  // Goes up although the report below says no genesis rebuild took place, so this counter and that
  // flag answer different questions.
  EXPECT_EQ(chain_->GetPostRebuildDivergenceCount(), 1u);
  ASSERT_EQ(reports.size(), 1u);
  EXPECT_EQ(reports[0].block_index, 3u);
  EXPECT_EQ(reports[0].block_state_hash, bad.state_hash);
  EXPECT_EQ(reports[0].divergence_count, 1u);
  EXPECT_EQ(reports[0].tx_count, 2u);
  EXPECT_FALSE(reports[0].after_genesis_rebuild);

  // The same block with the right hash is accepted afterwards.
  bad.state_hash.clear();
  ASSERT_TRUE(chain_->AddBlock(bad).ok());
}

TEST_F(AcceptTest, TipThatNoLongerMatchesItsStateRefusesEveryNextBlock) {
  Grow(*chain_, 1);
  {
    util::WriterLock lock(&chain_->mu());
    // Changing a balance behind the chain's back leaves the tip's stored state hash describing a
    // state that no longer exists. The snapshot taken before applying block #2 is verified against
    // that hash and fails, so the block is refused before it is applied.
    chain_->LedgerLocked().balances[bob().address()] += 5;  // the state drifted from the tip
  }
  // The second attempt shows that a refusal neither repairs the drift nor lets the next block slip
  // past it.
  for (int attempt = 0; attempt < 2; ++attempt) {
    util::Result<> r = chain_->AddBlock(Next(Tip(*chain_)));
    ASSERT_FALSE(r.ok());
    EXPECT_THAT(r.error().message(),
                StartsWith("state-snapshot vor Block #2 fehlgeschlagen: snapshot bei Height 1 "
                           "nicht verifiziert: "));
  }
  EXPECT_EQ(chain_->GetHeight(), 2u);
  EXPECT_FALSE(chain_->ValidateTipStateHash().ok);
}

// The accepted block moves into the window. A refused one must leave every window block as it
// was, also when the window is full and its oldest block would make room; the accepted one must
// arrive whole, with its transactions counted as processed.
TEST_F(AcceptTest, FailedStoreWriteTakesTheBlockBackExactly) {
  const struct {
    const char* what;
    int grown;  // blocks after genesis before the refused one
  } cases[] = {{"room left", 3}, {"full window", 4}};
  config::EnvSettings small;
  // With genesis included, 3 grown blocks make 4 and leave one place in a window of 5; 4 grown
  // blocks make 5 and fill it, so the next block would push out the oldest.
  small.block_ram_window = 5;
  // Set before Restart() so that the chain built there already runs with the small window; the
  // override ends with the test.
  config::ScopedEnvSettings scoped(small);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Restart();
    Grow(*chain_, c.grown);
    const std::string before = Dump(*chain_);
    std::vector<Block> window;
    {
      util::ReaderLock lock(&chain_->mu());
      // A full copy of the blocks, not just their indexes, so that a change inside a window block
      // is noticed as well.
      window = chain_->WindowLocked();
    }
    const size_t known_before = chain_->Pool().KnownCount();
    const Block tip = Tip(*chain_);
    const uint64_t index = tip.index + 1;
    const Block block = Next(tip, {Coinbase(index, bob().address(), 9),
                                   Transfer(alice(), carol().address(), 1, 1, tip.timestamp, 0)});

    // Every write of the page store fails until the faults are cleared.
    fault_env_.SetHook([](const pagestore::FileOpInfo& op) {
      // Only writes fail; syncs and other file operations go through.
      return pagestore::FaultDecision{.fail = op.op == pagestore::FileOp::kWrite};
    });
    util::Result<> r = chain_->AddBlock(block);
    // Cleared straight after the call, before an ASSERT can leave the test with the fault still
    // set.
    fault_env_.ClearFaults();
    ASSERT_FALSE(r.ok());
    EXPECT_THAT(r.error().message(), StartsWith("chain persistieren fehlgeschlagen, Block #" +
                                                std::to_string(index) + " verworfen: "));
    EXPECT_EQ(Dump(*chain_), before);
    {
      util::ReaderLock lock(&chain_->mu());
      EXPECT_TRUE(chain_->WindowLocked() == window);
      // Blocks 0 to index - 1 are stored, which makes index of them: the refused block must not be
      // counted.
      EXPECT_EQ(chain_->DBHeightLocked(), index);
    }
    EXPECT_EQ(chain_->Pool().KnownCount(), known_before);

    // Nothing is left half done: the same block goes in once the store works again.
    ASSERT_TRUE(chain_->AddBlock(block).ok());
    EXPECT_EQ(chain_->GetHeight(), index + 1);
    std::vector<uint64_t> expected;
    // The newest five indexes. With 3 grown blocks index is 4 and the window is 0 to 4; with 4 it
    // is 5 and the window is 1 to 5. The subtraction is reached only from index 5 on, so it can't
    // wrap.
    for (uint64_t h = index + 1 > 5 ? index - 4 : 0; h <= index; ++h) expected.push_back(h);
    EXPECT_EQ(WindowIndexes(*chain_), expected);
    Block stored = Tip(*chain_);
    EXPECT_FALSE(stored.state_hash.empty());
    stored.state_hash = block.state_hash;  // the empty one was filled in
    EXPECT_TRUE(stored == block);
    EXPECT_EQ(chain_->Pool().KnownCount(), known_before + 2);
    for (const Transaction& tx : block.transactions) {
      EXPECT_TRUE(LedgerCopy(*chain_).processed_tx_hashes.contains(tx.hash)) << tx.type;
    }
  }
}

// A snapshot point's files are written behind the block that reached it: that block and the
// next ones go in while the write stands, and what reads the snapshot folder waits for it.
TEST_F(AcceptTest, SnapshotWriteDoesNotHoldUpTheBlocks) {
  // Declared before the new chain is made because that chain's snapshot writing uses it; it has to
  // outlive the chain.
  testing::HeldWriteStep held("fsync");
  chain_ = NewChain(db_, held.Fault());
  ASSERT_TRUE(chain_->InitBlockchainV2(CreateGenesisBlock()).ok());
  // Leaves the tip at index 18, so the next block, 19, is the one that reaches the snapshot point.
  Grow(*chain_, 18);
  util::ScopedConsoleCapture capture;
  const Block tip = Tip(*chain_);
  // Run on its own thread so that a block stuck behind the held write shows up as a timeout
  // instead of hanging the test.
  auto added = std::async(std::launch::async, [&] {
    return chain_->AddBlock(Next(tip, {Coinbase(tip.index + 1, alice().address())}));
  });
  const bool returned = added.wait_for(std::chrono::seconds(20)) == std::future_status::ready;
  // The future from std::async waits for its thread when destroyed. Without this release, the
  // failing ASSERT below would return into a wait that can't end.
  if (!returned) held.Release();
  ASSERT_TRUE(returned) << "the block waited for its snapshot write";
  ASSERT_TRUE(added.get().ok());
  // Makes sure the write has really begun and is standing still; otherwise the two blocks below
  // might go in before it started and prove nothing.
  held.WaitUntilHeld();
  Grow(*chain_, 2);
  // Indexes 0 to 21: genesis, 18 grown, the snapshot block and two more.
  EXPECT_EQ(chain_->GetHeight(), 22u);
  EXPECT_THAT(capture.text(), Not(HasSubstr("State-Snapshot bei Height 19")));

  auto dir = std::async(std::launch::async, [&] { return chain_->SnapshotDir(); });
  auto loaded = std::async(std::launch::async, [&] { return chain_->LoadSnapshot(); });
  EXPECT_EQ(dir.wait_for(std::chrono::milliseconds(200)), std::future_status::timeout);
  // One millisecond is enough here, as both readers were started together and have already had the
  // 200 ms above.
  EXPECT_EQ(loaded.wait_for(std::chrono::milliseconds(1)), std::future_status::timeout);
  held.Release();
  EXPECT_TRUE(util::FileExists(dir.get() + "/" + std::string(kSnapshotFileName)));
  const util::Result<StateSnapshot> snapshot = loaded.get();
  ASSERT_TRUE(snapshot.ok()) << snapshot.error().message();
  EXPECT_EQ(snapshot->height, 19u);
  EXPECT_THAT(capture.text(), HasSubstr("State-Snapshot bei Height 19 geschrieben"));
  chain_.reset();  // its snapshot store uses `held`
}

// Chains over one shared store: the second to take a block finds it stored as the tip with
// the same bytes and writes nothing; a block the store does not hold yet is written.
TEST_F(AcceptTest, SiblingOverTheSharedStoreDoesNotWriteTheTipItsSiblingStored) {
  std::unique_ptr<Blockchain> sibling = NewChain(db_);
  ASSERT_TRUE(sibling->InitBlockchainV2(CreateGenesisBlock()).ok());
  int writes = 0;
  fault_env_.SetHook([&](const pagestore::FileOpInfo& op) {
    // The comparison adds 1 for a write or a sync and 0 for anything else; the default decision
    // returned below lets the operation through.
    writes += op.op == pagestore::FileOp::kWrite || op.op == pagestore::FileOp::kSync;
    return pagestore::FaultDecision{};
  });
  const Block block = Next(Tip(*chain_));
  ASSERT_TRUE(chain_->AddBlock(block).ok());
  EXPECT_GT(writes, 0);
  // Back to zero so that only the sibling's own file operations count from here.
  writes = 0;
  ASSERT_TRUE(sibling->AddBlock(block).ok());
  EXPECT_EQ(writes, 0);
  EXPECT_EQ(Tip(*sibling).hash, block.hash);
  EXPECT_EQ(db_->LoadMeta().height, 2u);
  // The sibling is first with the next block: it writes it.
  const Block next = Next(block);
  ASSERT_TRUE(sibling->AddBlock(next).ok());
  EXPECT_GT(writes, 0);
  EXPECT_EQ(db_->LoadMeta().height, 3u);
  EXPECT_EQ(db_->Get(2).value().hash, next.hash);
  fault_env_.ClearFaults();
}

TEST_F(AcceptTest, RewardPoolTakesOnePercentOfNonEmptyBlocks) {
  Grow(*chain_, 1);
  // Block 1 has already paid in by now, so the test measures growth from here and not the absolute
  // pool.
  const uint64_t start = Pool(*chain_);
  Block tip = Tip(*chain_);
  ASSERT_TRUE(chain_->AddBlock(Next(tip)).ok());
  // One hundredth of the reward for index 2, in whole units since the division is integral.
  EXPECT_EQ(Pool(*chain_), start + config::CalculateBlockReward(2) / 100);

  tip = Tip(*chain_);
  Block empty = Next(tip);
  empty.is_empty = true;
  empty = Rehash(empty);
  ASSERT_TRUE(chain_->AddBlock(empty).ok());
  // Same sum as after block 2: the block flagged empty was accepted and added nothing.
  EXPECT_EQ(Pool(*chain_), start + config::CalculateBlockReward(2) / 100);
}

TEST_F(AcceptTest, ProcessedSetFollowsTheNewestThousandBlocks) {
  Grow(*chain_, 1499);  // heights 0..1499: 1500 blocks
  std::set<std::string, std::less<>> want;
  // Grown blocks each carry one coinbase to alice, and its hash can be rebuilt from the height
  // alone. Of heights 0 to 1499 the newest thousand are 500 to 1499, so 499 must be gone and 500
  // still present.
  for (uint64_t h = 500; h < 1500; ++h) want.insert(Coinbase(h, alice().address()).hash);
  EXPECT_EQ(LedgerCopy(*chain_).processed_tx_hashes, want);
  EXPECT_EQ(chain_->Pool().KnownCount(), want.size());
  // A rebuild from the stored blocks gives the same set.
  chain_->RebuildProcessedTxHashes();
  EXPECT_EQ(LedgerCopy(*chain_).processed_tx_hashes, want);
}

TEST_F(AcceptTest, ProcessedSetOfAShortChainHoldsEveryBlock) {
  Grow(*chain_, 799);  // 800 blocks
  std::set<std::string, std::less<>> all;
  // Starts at 1 because genesis contributes no entry, which gives 799 hashes for 800 blocks.
  for (uint64_t h = 1; h < 800; ++h) all.insert(Coinbase(h, alice().address()).hash);
  util::ScopedConsoleCapture console;
  {
    util::WriterLock lock(&chain_->mu());
    // Asks to keep more blocks than exist. Subtracting 1000 from a height of 800 would wrap in
    // unsigned arithmetic, so this pins down that a short chain loses nothing.
    chain_->PruneProcessedTxHashesLocked(1000);
    EXPECT_EQ(chain_->LedgerLocked().processed_tx_hashes, all);
  }
  chain_->RebuildProcessedTxHashes();
  EXPECT_THAT(console.text(), HasSubstr("[Blockchain] ProcessedTxHashes neu aufgebaut (799 "
                                        "Eintraege aus letzten 1000 Bloecken)"));
  EXPECT_EQ(LedgerCopy(*chain_).processed_tx_hashes, all);
}

// A snapshot below the chain height gives the answer directly: 4980 for 5000 blocks. One at or
// above the height is ignored, and the answer falls back to height minus 1000, so 5000 gives 4000.
// That fallback is at least 1: heights 800 and 1000 both yield 1.
TEST_F(AcceptTest, SafeResyncHeight) {
  struct Case {
    std::string name;
    uint64_t height;
    std::optional<uint64_t> snapshot;
    uint64_t want;
  };
  const Case cases[] = {
      {"800 blocks, no snapshot", 800, std::nullopt, 1},
      {"1000 blocks, no snapshot", 1000, std::nullopt, 1},
      {"1001 blocks, no snapshot", 1001, std::nullopt, 1},
      {"5000 blocks, snapshot at 4980", 5000, 4980, 4980},
      {"5000 blocks, snapshot at the height", 5000, 5000, 4000},
      {"5000 blocks, snapshot above", 5000, 6000, 4000},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A new folder per case keeps one case's snapshot from being found by the next.
    testsupport::TempDir dir("resync");
    BlockchainOptions options;
    options.clock = &clock_;
    std::unique_ptr<Blockchain> chain =
        Blockchain::WithSharedDB(dir.path(), db_, dir.path(), false, std::move(options));
    {
      util::WriterLock lock(&chain->mu());
      // Only the height number is set; the shared store still holds just the fixture's genesis,
      // which spares building thousands of blocks.
      chain->SetDBHeightLocked(c.height);
      if (c.snapshot) {
        StateSnapshot s;
        s.height = *c.snapshot;
        ASSERT_TRUE(chain->SaveSnapshotLocked(s).ok());
      }
    }
    EXPECT_EQ(chain->GetSafeResyncHeight(), c.want);
  }
}

// The cooldown is half open: after a slash at 100, height 2099 is 1999 blocks later and still
// covered, 2100 is 2000 later and free. An address without an entry, the empty one included, is
// not on cooldown.
TEST_F(AcceptTest, EquivocationCooldownLastsTwoThousandBlocks) {
  {
    util::WriterLock lock(&chain_->mu());
    chain_->LedgerLocked().equivocation_last_slash_block[bob().address()] = 100;
  }
  struct Case {
    std::string address;
    uint64_t height;
    bool want;
  };
  const Case cases[] = {
      {bob().address(), 100, true},
      {bob().address(), 2099, true},
      {bob().address(), 2100, false},
      {carol().address(), 101, false},
      {"", 101, false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(chain_->IsEquivocationSlashOnCooldown(c.address, c.height), c.want)
        << c.address << " at " << c.height;
  }
}

// The stored key combines address, index, previous hash and attempt 2, and a change in any one of
// them misses. The list {2, 9} still matches, while an empty list does not match a key stored with
// attempt 2.
TEST_F(AcceptTest, EquivocationSlashedLooksUpTheOffencesKey) {
  {
    util::WriterLock lock(&chain_->mu());
    chain_->LedgerLocked().processed_tx_hashes.insert(
        EquivocationDeduplicationKey(bob().address(), 40, "prev40", 2));
  }
  struct Case {
    uint64_t index;
    std::string prev;
    std::vector<uint64_t> attempt;
    bool want;
  };
  const Case cases[] = {
      {40, "prev40", {2}, true},  {40, "prev40", {2, 9}, true}, {40, "prev40", {}, false},
      {40, "prev40", {3}, false}, {41, "prev40", {2}, false},   {40, "prev41", {2}, false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(chain_->IsEquivocationSlashed(bob().address(), c.index, c.prev, c.attempt), c.want)
        << c.index << " " << c.prev << " " << c.attempt.size();
  }
  EXPECT_FALSE(chain_->IsEquivocationSlashed(carol().address(), 40, "prev40", {}));
}

TEST_F(AcceptTest, FromTheAnchorHeightAWrongValidatorStateHashRefusesTheBlock) {
  // A chain whose validator state is derived from genesis (verified), up to the anchor height.
  Block genesis = CreateGenesisBlock();
  genesis.validators = {"node1", "node2"};
  genesis.validators_null = false;
  // The validators were changed after the genesis block was built, so its hash has to be computed
  // again.
  genesis.hash = genesis.CalculateHash();
  // Destroys the old chain before the new one opens over the same store; a plain assignment would
  // keep both alive for a moment.
  chain_.reset();
  chain_ = NewChain(db_);
  ASSERT_TRUE(chain_->InitBlockchainV2(genesis).ok());
  StoreUnapplied(*chain_, static_cast<int>(kAttestationHashHeight));
  // The tip sits one below the anchor, so the next block is the first for which the carried
  // validator state hash is checked.
  ASSERT_EQ(Tip(*chain_).index, kAttestationHashHeight - 1);

  const std::string before = Dump(*chain_);
  // Unlike an empty state hash, a missing validator state hash is not filled in from this height
  // on; it is refused just like a wrong one.
  for (const std::string& carried : {std::string(), std::string(64, 'd')}) {
    SCOPED_TRACE(carried.empty() ? "missing" : "wrong");
    Block b = Next(Tip(*chain_), {Coinbase(kAttestationHashHeight, bob().address(), 5)});
    b.validator_state_hash = carried;
    // The validator state hash is part of the block hash, so without this the block would already
    // fail the block hash check.
    b = Rehash(b);
    util::Result<> r = chain_->AddBlock(b);
    ASSERT_FALSE(r.ok());
    EXPECT_THAT(r.error().message(),
                StartsWith("ungültiger Block: ValidatorStateHash-Mismatch bei Block #20968: "));
    EXPECT_EQ(Dump(*chain_), before);
  }
  // The builder's hash, set before the block hash, is accepted.
  Block b = Next(Tip(*chain_), {Coinbase(kAttestationHashHeight, bob().address(), 5)});
  b.validator_state_hash = chain_->ComputeNextValidatorStateHash(b);
  b = Rehash(b);
  ASSERT_TRUE(chain_->AddBlock(b).ok());
  EXPECT_EQ(chain_->GetValidatorState()->Hash(), b.validator_state_hash);
}

TEST_F(AcceptTest, ComputedValidatorStateHashIsTheOneAcceptanceReaches) {
  Grow(*chain_, 3);
  const Block next = Next(Tip(*chain_));
  // Must be asked while the tip is still this block's parent. The block carries no validator state
  // hash of its own, so the comparison below is against what acceptance actually derived.
  const std::string predicted = chain_->ComputeNextValidatorStateHash(next);
  ASSERT_TRUE(chain_->AddBlock(next).ok());
  ASSERT_TRUE(chain_->GetValidatorState().has_value());
  EXPECT_EQ(chain_->GetValidatorState()->Hash(), predicted);
}

// The signatures are checked on shared threads: whichever thread meets which fault first, the
// chain refuses with the text of the first failing transaction in block order, every time.
TEST_F(AcceptTest, SeveralBadSignaturesReportTheFirstInBlockOrder) {
  {
    util::WriterLock lock(&chain_->mu());
    // Enough for all forty transfers, so that a refusal can come only from a spoiled signature and
    // not from a short balance.
    chain_->LedgerLocked().balances[alice().address()] = 1'000'000;
  }
  const Block tip = Tip(*chain_);
  std::vector<Transaction> good;
  for (uint64_t i = 0; i < 40; ++i) {
    good.push_back(Transfer(alice(), bob().address(), 1, 0, tip.timestamp + kBlockSpacing, i + 1));
  }
  {
    util::ReaderLock lock(&chain_->mu());
    // Control run: the unspoiled list passes. It is validated but not added, so the cases below
    // all build on genesis.
    ASSERT_TRUE(chain_->ValidateBlockLocked(Next(tip, good)).ok());
  }

  struct Case {
    std::string name;
    std::vector<size_t> bad;  // each spoiled one of three ways, by its position
    // The lowest spoiled position, not the first one listed: {31, 13, 23} must report 13.
    size_t first;
  };
  const Case cases[] = {
      {"three spread out", {31, 13, 23}, 13},
      {"first and last", {39, 0}, 0},
      {"only the last", {39}, 39},
      {"neighbours", {20, 21, 22}, 20},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<Transaction> txs = good;
    for (size_t b : c.bad) {
      // The position modulo 3 picks the fault, and nothing is signed again: 39 gets altered data,
      // 13 loses its signature, 20 gets a foreign key. Neighbours 20, 21 and 22 thus fail in three
      // different ways, so the message reveals which one was reported.
      if (b % 3 == 0) txs[b].data = "forged";
      if (b % 3 == 1) txs[b].signature.clear();
      if (b % 3 == 2) txs[b].public_key = bob().public_key();
    }
    // Checking that one transaction alone, on this thread, supplies the text the threaded check
    // must reproduce.
    const util::Result<> serial = txs[c.first].Verify();
    ASSERT_FALSE(serial.ok());
    const Block block = Next(tip, txs);
    // Thread timing differs between runs, so a single round could name the right transaction by
    // luck.
    for (int round = 0; round < 10; ++round) {
      const util::Result<> r = chain_->AddBlock(block);
      ASSERT_FALSE(r.ok());
      EXPECT_EQ(r.error().message(), "ungültiger Block: Block #1: " + serial.error().message());
      EXPECT_EQ(r.error().Subject(), txs[c.first].hash);
    }
    EXPECT_EQ(chain_->GetHeight(), 1u);
  }
}

TEST_F(AcceptTest, ChainsKeepTheSignatureThreadsUntilTheLastChainIsGone) {
  std::unique_ptr<Blockchain> second = NewChain(db_);
  // A weak pointer, so the test itself does not keep the pool alive; the temporary from Shared()
  // is gone at the end of the statement and only the chains hold it. The second chain does so
  // without ever having been initialised.
  const std::weak_ptr<VerifyPool> pool = VerifyPool::Shared();
  EXPECT_EQ(pool.lock(), VerifyPool::Shared());
  chain_.reset();
  EXPECT_FALSE(pool.expired()) << "the second chain still holds it";
  second.reset();
  EXPECT_TRUE(pool.expired());
  // An expired pointer shows that the pool object is gone; this shows that its threads ended with
  // it.
  for (const ruriro::TaskInfo& t : ruriro::RunningTasks()) {
    EXPECT_FALSE(t.name.starts_with("signatur-pruefung")) << t.name << " outlived the chains";
  }
}

}  // namespace
}  // namespace zovuduv::core::chaintest
