// Batch apply: skipping held blocks, the trusted and the full check, the stop with its count and
// error, the store write of what was applied before a stop, and the snapshot at the end.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <memory>
#include <optional>
#include <regex>
#include <set>
#include <string>
#include <vector>

#include "core/blockchain/blockchain_test_chain.h"
#include "core/ledger/ledger_journal.h"
#include "core/ledger/verify_pool.h"

namespace zovuduv::core::chaintest {
namespace {

using ::testing::HasSubstr;
using ::testing::StartsWith;

namespace fs = std::filesystem;

class BatchTest : public ChainFixture {
 protected:
  uint64_t BalanceOf(const std::string& address) { return LedgerCopy(*chain_).BalanceOf(address); }
  // Stored blocks, meta, chain height and window all end at `tip`.
  void ExpectConsistentAt(uint64_t tip) {
    EXPECT_EQ(db_->GetLastHeight(), tip);
    EXPECT_EQ(db_->LoadMeta().height, tip + 1);
    EXPECT_EQ(chain_->GetHeight(), tip + 1);
    EXPECT_EQ(WindowIndexes(*chain_).back(), tip);
    EXPECT_EQ(db_->IndexHeight(), tip + 1);
  }
  // Blocks 1..n after genesis: block 1 pays the reward to alice, every later block carries
  // `per_block` signed transfers from alice to bob.
  std::vector<Block> SignedRun(int n, int per_block) {
    std::vector<Block> run;
    Block tip = Tip(*chain_);
    uint64_t nonce = 0;
    for (int h = 1; h <= n; ++h) {
      std::vector<Transaction> txs;
      const int64_t ts = tip.timestamp + kBlockSpacing;
      if (h == 1) txs.push_back(Coinbase(1, alice().address(), config::CalculateBlockReward(1)));
      for (int t = 0; h > 1 && t < per_block; ++t) {
        txs.push_back(Transfer(alice(), bob().address(), 5, 1, ts, ++nonce));
      }
      tip = Next(tip, std::move(txs));
      run.push_back(tip);
    }
    return run;
  }
  // What a batch leaves: its count and error, the state every road reaches, the store.
  struct Outcome {
    int applied = 0;
    std::string error;
    std::string state;
    std::string store;
  };
  Outcome Apply(const std::vector<Block>& run, bool trusted) {
    Blockchain::BatchResult r = chain_->AddBlockBatch(run, trusted);
    return {r.applied, r.error ? r.error->message() : "", RoadState(*chain_), StoreImage(*db_)};
  }
};

TEST_F(BatchTest, BlocksBelowTheHeightAreSkippedAndNothingIsWritten) {
  Grow(*chain_, 5);
  std::vector<Block> held;
  for (uint64_t h = 1; h <= 5; ++h) held.push_back(*db_->Get(h));
  const std::string before = Dump(*chain_);
  const uint64_t commits = fault_env_.OpCount(pagestore::FileOp::kWrite);
  for (bool trusted : {true, false}) {
    Blockchain::BatchResult r = chain_->AddBlockBatch(held, trusted);
    EXPECT_EQ(r.applied, 0);
    EXPECT_FALSE(r.error.has_value());
  }
  EXPECT_EQ(chain_->AddBlockBatch({}, true).applied, 0);
  EXPECT_EQ(Dump(*chain_), before);
  EXPECT_EQ(fault_env_.OpCount(pagestore::FileOp::kWrite), commits);
}

TEST_F(BatchTest, RefusedBlockStopsTheRunWithCountAndError) {
  struct Case {
    std::string name;
    bool trusted;
    std::string want;
  };
  const Case cases[] = {
      {"trusted", true, "Batch-Block #20 abgelehnt: ungültiger PrevHash bei Block #20"},
      {"full", false, "Batch-Block #20 abgelehnt: ungültiger PrevHash"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Restart();
    std::vector<Block> run = Run(Tip(*chain_), 50);
    run[19].prev_hash = std::string(64, '9');
    run[19] = Rehash(run[19]);
    Blockchain::BatchResult r = chain_->AddBlockBatch(run, c.trusted);
    EXPECT_EQ(r.applied, 19);
    ASSERT_TRUE(r.error.has_value());
    EXPECT_EQ(r.error->message(), c.want);
    ExpectConsistentAt(19);
    EXPECT_EQ(chain_->ComputeStateHash(), db_->Get(19)->state_hash);
  }
}

TEST_F(BatchTest, TrustedRunSkipsOnlyTheClockChecks) {
  Block future = Next(Tip(*chain_));
  future.timestamp = clock_.UnixSeconds() + 10'000;
  future = Rehash(future);
  Blockchain::BatchResult full = chain_->AddBlockBatch({future}, false);
  EXPECT_EQ(full.applied, 0);
  ASSERT_TRUE(full.error.has_value());
  EXPECT_EQ(full.error->message(),
            "Batch-Block #1 abgelehnt: block Timestamp in der Zukunft: 10000s voraus (max 120s "
            "erlaubt)");
  Blockchain::BatchResult trusted = chain_->AddBlockBatch({future}, true);
  EXPECT_EQ(trusted.applied, 1);
  EXPECT_FALSE(trusted.error.has_value());
  ExpectConsistentAt(1);
}

TEST_F(BatchTest, TrustedRunStillProvesSignatures) {
  const uint64_t reward = config::CalculateBlockReward(1);
  std::vector<Block> run;
  Block tip = Tip(*chain_);
  for (uint64_t h = 1; h <= 25; ++h) {
    std::vector<Transaction> txs;
    if (h == 1) txs.push_back(Coinbase(1, alice().address(), reward));
    if (h == 20) {
      // A transfer out of the rich address that its owner never signed.
      txs.push_back(Transfer(alice(), bob().address(), reward / 2, 0, tip.timestamp + kBlockSpacing,
                             7, /*sign=*/false));
    }
    tip = Next(tip, std::move(txs));
    run.push_back(tip);
  }
  Blockchain::BatchResult r = chain_->AddBlockBatch(run, true);
  EXPECT_EQ(r.applied, 19);
  ASSERT_TRUE(r.error.has_value());
  EXPECT_THAT(r.error->message(), StartsWith("Batch-Block #20 abgelehnt: Block #20: "));
  EXPECT_EQ(BalanceOf(alice().address()), reward);
  EXPECT_EQ(BalanceOf(bob().address()), 0u);
  ExpectConsistentAt(19);
}

TEST_F(BatchTest, SignaturesCheckedAheadRefuseAsTheSerialCheckDoes) {
  util::ScopedConsoleCapture quiet([](std::string_view) {});
  // 150 blocks of two transfers: more signatures than one stretch checked ahead.
  const std::vector<Block> good = SignedRun(150, 2);
  struct Case {
    std::string name;
    int held;               // leading blocks applied before the run (then skipped in it)
    uint64_t bad_sig;       // block whose second transfer carries a broken signature
    uint64_t bad_prev = 0;  // block with a wrong previous hash (0: none)
    uint64_t want_tip;
  };
  const Case cases[] = {
      {"bad signature at 20", 0, 20, 0, 19},
      {"bad signature past the first stretch", 0, 140, 0, 139},
      {"held blocks before the bad one", 12, 20, 0, 19},
      {"an earlier refusal decides", 0, 21, 20, 19},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<Block> run = good;
    Transaction& forged = run[c.bad_sig - 1].transactions[1];
    forged.signature[10] = forged.signature[10] == '0' ? '1' : '0';  // not part of any hash
    if (c.bad_prev != 0) {
      run[c.bad_prev - 1].prev_hash = std::string(64, '9');
      run[c.bad_prev - 1] = Rehash(run[c.bad_prev - 1]);
    }
    const uint64_t first_bad = c.bad_prev != 0 ? c.bad_prev : c.bad_sig;

    // The serial check: AddBlock one by one verifies each block's signatures itself.
    Restart();
    std::string serial_error;
    for (const Block& b : run) {
      if (util::Result<> r = chain_->AddBlock(b); !r.ok()) {
        EXPECT_EQ(b.index, first_bad);
        serial_error = r.error().message();
        break;
      }
    }
    ASSERT_THAT(serial_error, StartsWith("ungültiger Block: "));
    const std::string serial_state = RoadState(*chain_);
    const std::string reason = serial_error.substr(std::string("ungültiger Block: ").size());
    if (c.bad_prev == 0) {
      EXPECT_EQ(reason,
                "Block #" + std::to_string(c.bad_sig) + ": " + forged.Verify().error().message());
    }

    for (bool trusted : {false, true}) {
      std::optional<Outcome> first;
      for (unsigned threads : {1u, 4u}) {
        SCOPED_TRACE(::testing::Message() << "trusted=" << trusted << " threads=" << threads);
        verify_pool_ = std::make_shared<VerifyPool>(threads);
        Restart();
        if (c.held > 0) {
          ASSERT_EQ(chain_->AddBlockBatch({run.begin(), run.begin() + c.held}, trusted).applied,
                    c.held);
        }
        const Outcome o = Apply(run, trusted);
        EXPECT_EQ(o.applied, static_cast<int>(c.want_tip) - c.held);
        EXPECT_THAT(o.error,
                    StartsWith("Batch-Block #" + std::to_string(first_bad) + " abgelehnt: "));
        if (!trusted) {
          EXPECT_EQ(o.error, "Batch-Block #" + std::to_string(first_bad) + " abgelehnt: " + reason);
        }
        EXPECT_EQ(o.state, serial_state);
        ExpectConsistentAt(c.want_tip);
        if (first) {
          EXPECT_EQ(o.applied, first->applied);
          EXPECT_EQ(o.error, first->error);
          EXPECT_EQ(o.state, first->state);
          EXPECT_EQ(o.store, first->store);
        } else {
          first = o;
        }
      }
    }
  }
  verify_pool_.reset();
}

TEST_F(BatchTest, GoodRunEndsTheSameOnOneThreadAndOnMany) {
  util::ScopedConsoleCapture quiet([](std::string_view) {});
  const std::vector<Block> run = SignedRun(140, 2);
  Restart();
  for (const Block& b : run) ASSERT_TRUE(chain_->AddBlock(b).ok());
  const std::string serial_state = RoadState(*chain_);
  for (unsigned threads : {1u, 4u}) {
    SCOPED_TRACE(threads);
    verify_pool_ = std::make_shared<VerifyPool>(threads);
    Restart();
    const Outcome o = Apply(run, false);
    EXPECT_EQ(o.applied, 140);
    EXPECT_EQ(o.error, "");
    EXPECT_EQ(o.state, serial_state);
    ExpectConsistentAt(140);
    EXPECT_EQ(BalanceOf(bob().address()), 139u * 2 * 5);
    // The index finds a transfer of the last block.
    EXPECT_EQ(db_->GetBlockHeightByTxHash(run.back().transactions[0].hash), 140u);
  }
  verify_pool_.reset();
}

// A refused block after the first is taken back through the undo journal, or through a full
// copy when the journal does not cover one of its kinds; either way the state is the one after
// the block before, and nothing of the refused block is left to change what follows.
TEST_F(BatchTest, RefusedLaterBlockIsTakenBackExactlyJournalOrCopy) {
  util::ScopedConsoleCapture quiet([](std::string_view) {});
  struct Case {
    std::string name;
    bool covered;  // false: the refused block also carries a kind the journal does not know
  };
  for (const Case& c : {Case{"journal", true}, Case{"full copy", false}}) {
    SCOPED_TRACE(c.name);
    Restart();
    std::vector<Block> run = SignedRun(40, 1);
    // An uncovered kind early in the run (accepted), and in the refused block unless covered.
    for (uint64_t h : {uint64_t{10}, uint64_t{30}}) {
      if (h == 30 && c.covered) continue;
      Transaction call;
      call.type = "contract_call";
      call.from = carol().address();
      call.data = "{}";
      call.timestamp = run[h - 1].timestamp;
      call.nonce = h;
      call.hash = call.CalculateHash();
      ASSERT_TRUE(carol().SignTransaction(&call).ok());
      run[h - 1].transactions.push_back(call);
      run[h - 1] = Rehash(run[h - 1]);
      for (uint64_t k = h; k < run.size(); ++k) {
        run[k].prev_hash = run[k - 1].hash;
        run[k] = Rehash(run[k]);
      }
    }
    ASSERT_EQ(LedgerJournal::Covers(run[29]), c.covered);
    ASSERT_FALSE(LedgerJournal::Covers(run[9]));

    // The states after block 29 and after block 40, as the batch reaches them without refusal.
    Restart();
    ASSERT_EQ(chain_->AddBlockBatch({run.begin(), run.begin() + 29}, false).applied, 29);
    const std::string at29 = RoadState(*chain_);
    ASSERT_EQ(chain_->AddBlockBatch(run, false).applied, 11);
    const std::string at40 = RoadState(*chain_);

    Restart();
    std::vector<Block> refused = run;
    refused[29].state_hash = std::string(64, 'c');
    const Outcome o = Apply(refused, false);
    EXPECT_EQ(o.applied, 29);
    EXPECT_THAT(o.error, StartsWith("StateHash-Mismatch bei Batch-Block #30: "));
    EXPECT_EQ(o.state, at29);
    ExpectConsistentAt(29);
    EXPECT_TRUE(chain_->ValidateTipStateHash().ok);
    EXPECT_EQ(Apply(run, false).applied, 11);
    EXPECT_EQ(RoadState(*chain_), at40);
  }
}

TEST_F(BatchTest, ProcessedSetHoldsTheNewestThousandBlocksAfterALongRun) {
  util::ScopedConsoleCapture quiet([](std::string_view) {});
  struct Case {
    int before;  // blocks stored by an earlier batch
    int run;
  };
  for (const Case& c : {Case{0, 1100}, Case{700, 400}, Case{1050, 60}}) {
    SCOPED_TRACE(::testing::Message() << c.before << "+" << c.run);
    Restart();
    const std::vector<Block> all = Run(Tip(*chain_), c.before + c.run);
    if (c.before > 0) {
      ASSERT_EQ(chain_->AddBlockBatch({all.begin(), all.begin() + c.before}, false).applied,
                c.before);
    }
    ASSERT_EQ(chain_->AddBlockBatch(all, false).applied, c.run);
    std::set<std::string, std::less<>> want;
    for (size_t i = all.size() - 1000; i < all.size(); ++i) {
      for (const Transaction& tx : all[i].transactions) want.insert(tx.hash);
    }
    EXPECT_EQ(LedgerCopy(*chain_).processed_tx_hashes, want);
    // The next block's AddBlock drops exactly the oldest block's hashes.
    const Block next = Next(Tip(*chain_), {Coinbase(Tip(*chain_).index + 1, alice().address())});
    ASSERT_TRUE(chain_->AddBlock(next).ok());
    for (const Transaction& tx : all[all.size() - 1000].transactions) want.erase(tx.hash);
    want.insert(next.transactions[0].hash);
    EXPECT_EQ(LedgerCopy(*chain_).processed_tx_hashes, want);
  }
}

TEST_F(BatchTest, StateHashMismatchKeepsAndStoresTheBlocksBefore) {
  std::vector<Block> run = Run(Tip(*chain_), 50);
  run[29].state_hash = std::string(64, 'c');  // not part of the block hash
  Blockchain::BatchResult r = chain_->AddBlockBatch(run, false);
  EXPECT_EQ(r.applied, 29);
  ASSERT_TRUE(r.error.has_value());
  EXPECT_THAT(r.error->message(),
              StartsWith("StateHash-Mismatch bei Batch-Block #30: erwartet=cccccccccccccccc "
                         "berechnet="));
  ExpectConsistentAt(29);
  // The state is the one after block 29, whose filled state hash was stored with it.
  EXPECT_EQ(chain_->ComputeStateHash(), db_->Get(29)->state_hash);
  EXPECT_TRUE(chain_->ValidateTipStateHash().ok);
  EXPECT_EQ(chain_->GetStateDivergenceCount(), 1u);
  EXPECT_EQ(chain_->GetPostRebuildDivergenceCount(), 1u);
  // The chain goes on from there.
  run[29].state_hash.clear();
  EXPECT_EQ(chain_->AddBlockBatch(run, true).applied, 21);
  ExpectConsistentAt(50);
}

TEST_F(BatchTest, FailedStoreWriteTakesTheWholeRunBack) {
  Grow(*chain_, 2);
  const std::string before = Dump(*chain_);
  const std::vector<uint64_t> window = WindowIndexes(*chain_);
  fault_env_.SetHook([](const pagestore::FileOpInfo& op) {
    return pagestore::FaultDecision{.fail = op.op == pagestore::FileOp::kWrite};
  });
  Blockchain::BatchResult r = chain_->AddBlockBatch(Run(Tip(*chain_), 10), true);
  fault_env_.ClearFaults();
  EXPECT_EQ(r.applied, 0);
  ASSERT_TRUE(r.error.has_value());
  EXPECT_THAT(r.error->message(), StartsWith("batch DB-write fehlgeschlagen: "));
  EXPECT_EQ(Dump(*chain_), before);
  EXPECT_EQ(WindowIndexes(*chain_), window);
  ExpectConsistentAt(2);
  EXPECT_EQ(chain_->AddBlockBatch(Run(Tip(*chain_), 10), true).applied, 10);
  ExpectConsistentAt(12);
}

TEST_F(BatchTest, SnapshotOnlyWhenTheRunEndsOnAMultipleOfTwenty) {
  struct Case {
    int blocks;  // after genesis
    std::optional<uint64_t> snapshot;
  };
  for (const Case& c : {Case{39, 39}, Case{44, std::nullopt}}) {
    SCOPED_TRACE(c.blocks);
    Restart();
    Blockchain::BatchResult r = chain_->AddBlockBatch(Run(Tip(*chain_), c.blocks), true);
    EXPECT_EQ(r.applied, c.blocks);
    util::Result<StateSnapshot> s = chain_->LoadSnapshot();
    EXPECT_EQ(s.ok(), c.snapshot.has_value());
    if (c.snapshot && s.ok()) {
      EXPECT_EQ(s->height, *c.snapshot);
    }
  }
}

}  // namespace
}  // namespace zovuduv::core::chaintest

namespace zovuduv::core::chaintest {
namespace {

// The batch on the pool against the batch on one thread, over a run longer than the stretch
// the workers may check ahead: a forged signature in the first block, in the middle and in the
// last block ends both the same way, with the same height, state, store, error and console
// output. The workers still checking later blocks when the refusal comes must not change any
// of that (run under ThreadSanitizer as well).
class BatchPoolTest : public BatchTest {
 protected:
  // Blocks 1..n, each with two signed transfers from alice to bob (block 1 also pays alice).
  std::vector<Block> TwoTransferRun(int n) {
    std::vector<Block> run;
    Block tip = Tip(*chain_);
    uint64_t nonce = 0;
    for (int h = 1; h <= n; ++h) {
      const int64_t ts = tip.timestamp + kBlockSpacing;
      std::vector<Transaction> txs;
      if (h == 1) txs.push_back(Coinbase(1, alice().address(), config::CalculateBlockReward(1)));
      for (int t = 0; t < 2; ++t) {
        txs.push_back(Transfer(alice(), bob().address(), 5, 1, ts, ++nonce));
      }
      tip = Next(tip, std::move(txs));
      run.push_back(tip);
    }
    return run;
  }
  static void Forge(Transaction* tx) {
    tx->signature[10] = tx->signature[10] == '0' ? '1' : '0';  // not part of any hash
  }
};

TEST_F(BatchPoolTest, ForgedSignatureAnywhereInAThousandBlocksEndsAlikeOnPoolAndOneThread) {
  const std::vector<Block> good = TwoTransferRun(1000);
  struct Case {
    uint64_t forged;  // block whose last transfer carries a broken signature
    bool trusted;
  };
  const Case cases[] = {{1, false}, {500, false}, {1000, false}, {500, true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << "forged at " << c.forged << " trusted=" << c.trusted);
    std::vector<Block> run = good;
    Transaction& forged = run[c.forged - 1].transactions.back();
    Forge(&forged);
    const std::string reason = forged.Verify().error().message();
    struct Seen {
      Outcome outcome;
      uint64_t height = 0;
      std::string state_hash;
      std::string console;
    };
    std::optional<Seen> one_thread;
    for (unsigned threads : {1u, 4u}) {
      SCOPED_TRACE(::testing::Message() << "threads=" << threads);
      verify_pool_ = std::make_shared<VerifyPool>(threads);
      Restart();
      Seen seen;
      {
        util::ScopedConsoleCapture console;
        seen.outcome = Apply(run, c.trusted);
        // The snapshot's line comes from its writer, once the file is written: after the
        // batch's own line or before it. Lines are compared without the wall time of day the
        // log lines carry, in sorted order.
        chain_->WaitForSnapshotWrites();
        const std::string text = std::regex_replace(
            console.text(), std::regex("[0-9]{2}:[0-9]{2}:[0-9]{2}\\.[0-9]{3}"), "T");
        std::vector<std::string> lines;
        for (size_t at = 0; at < text.size();) {
          const size_t end = std::min(text.find('\n', at), text.size());
          lines.push_back(text.substr(at, end - at));
          at = end + 1;
        }
        std::sort(lines.begin(), lines.end());
        for (const std::string& l : lines) seen.console += l + "\n";
      }
      seen.height = chain_->GetHeight();
      seen.state_hash = chain_->ComputeStateHash();
      EXPECT_EQ(seen.outcome.applied, static_cast<int>(c.forged) - 1);
      EXPECT_EQ(seen.outcome.error, "Batch-Block #" + std::to_string(c.forged) +
                                        " abgelehnt: Block #" + std::to_string(c.forged) + ": " +
                                        reason);
      EXPECT_EQ(seen.height, c.forged);
      if (c.forged > 1) {
        ExpectConsistentAt(c.forged - 1);
        EXPECT_EQ(seen.state_hash, db_->Get(c.forged - 1)->state_hash);
      }
      if (!one_thread) {
        one_thread = seen;
        continue;
      }
      EXPECT_EQ(seen.outcome.applied, one_thread->outcome.applied);
      EXPECT_EQ(seen.outcome.error, one_thread->outcome.error);
      EXPECT_EQ(seen.outcome.state, one_thread->outcome.state);
      EXPECT_EQ(seen.outcome.store, one_thread->outcome.store);
      EXPECT_EQ(seen.height, one_thread->height);
      EXPECT_EQ(seen.state_hash, one_thread->state_hash);
      EXPECT_EQ(seen.console, one_thread->console);
    }
  }
  verify_pool_.reset();
}

// Blocks accepted one by one with their signatures checked ahead on the pool end exactly as
// plain AddBlock one by one does: the same accepted tip, error text, state and store, with the
// forged block first, in the middle or last, and the checks still running for the blocks after
// a refusal are stopped with the run.
TEST_F(BatchPoolTest, AddBlockWithSignaturesCheckedAheadRefusesAsPlainAddBlock) {
  const std::vector<Block> good = TwoTransferRun(600);
  for (uint64_t forged : {uint64_t{1}, uint64_t{300}, uint64_t{600}}) {
    SCOPED_TRACE(forged);
    std::vector<Block> run = good;
    Forge(&run[forged - 1].transactions.back());
    const auto accept = [&](bool ahead) {
      Restart();
      std::string error;
      const std::unique_ptr<Blockchain::BlocksAhead> checks =
          ahead ? chain_->CheckSignaturesAhead(run) : nullptr;
      for (size_t i = 0; i < run.size(); ++i) {
        util::Result<> r = ahead ? chain_->AddBlockAhead(*checks, i) : chain_->AddBlock(run[i]);
        if (!r.ok()) {
          error = r.error().message();
          break;
        }
      }
      return Outcome{static_cast<int>(chain_->GetHeight()), error, RoadState(*chain_),
                     StoreImage(*db_)};
    };
    verify_pool_ = std::make_shared<VerifyPool>(1);
    const Outcome plain = accept(false);
    verify_pool_ = std::make_shared<VerifyPool>(4);
    const Outcome ahead = accept(true);
    EXPECT_EQ(plain.applied, static_cast<int>(forged));
    EXPECT_THAT(plain.error, StartsWith("ungültiger Block: Block #" + std::to_string(forged)));
    EXPECT_EQ(ahead.applied, plain.applied);
    EXPECT_EQ(ahead.error, plain.error);
    EXPECT_EQ(ahead.state, plain.state);
    EXPECT_EQ(ahead.store, plain.store);
  }
  verify_pool_.reset();
}

}  // namespace
}  // namespace zovuduv::core::chaintest
