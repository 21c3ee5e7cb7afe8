// Fork choice and chain replacement: the length, depth and tie-break rules, the quick
// re-verification of a candidate, the replay that proves the blocks above the fork point, and
// what the store holds afterwards. Forks are built from a common prefix of the local chain.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "config/emission.h"
#include "core/blockchain/blockchain_test_chain.h"

namespace zovuduv::core::chaintest {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

// Builds candidates as plain block vectors, starts ReplaceChain on the fixture's chain_ and
// compares state, store and console text before and after. Index i of a candidate is block i,
// because Prefix starts at genesis, and the cases address blocks by that index.
class ForkTest : public ChainFixture {
 protected:
  // The chain's blocks from genesis up to and including `last`.
  static std::vector<Block> Prefix(const Blockchain& chain, uint64_t last) {
    // `last` has to be below the chain's height, because the result of GetBlockSafe is
    // dereferenced unchecked. The vector has last + 1 elements: Prefix(chain, 4) gives the five
    // blocks 0 to 4.
    std::vector<Block> out;
    for (uint64_t h = 0; h <= last; ++h) out.push_back(*chain.GetBlockSafe(h));
    return out;
  }
  // `n` blocks after `tip` that differ from Grow's: each pays `amount` to bob.
  static std::vector<Block> ForkRun(Block tip, int n, uint64_t amount = 7) {
    // `tip` is a copy that moves along with the run, so every new block links to the one made just
    // before it. With n = 0 the result is empty, which the shorter-candidate case relies on.
    std::vector<Block> out;
    for (int i = 0; i < n; ++i) {
      // The coinbase is made for the height of the block that will carry it, one above the current
      // tip. A different `amount` also gives different blocks on the same parent.
      tip = Next(tip, {Coinbase(tip.index + 1, bob().address(), amount)});
      out.push_back(tip);
    }
    return out;
  }
  static std::vector<Block> Join(std::vector<Block> a, const std::vector<Block>& b) {
    // `a` is taken by value, so the caller's prefix stays usable after the join.
    a.insert(a.end(), b.begin(), b.end());
    return a;
  }
  // The block with its nonce moved until its hash begins with `prefix`.
  static Block Mine(Block b, std::string_view prefix) {
    // The loop has no upper bound: the prefix must be lowercase hex digits, or it never ends. Two
    // digits such as "0a" take about 256 tries on average. Because the hash changes here, a block
    // has to be mined before anything is built on it.
    for (b.nonce = 1;; ++b.nonce) {
      b.hash = b.CalculateHash();
      if (b.hash.starts_with(prefix)) return b;
    }
  }
  // The state a chain reaches that accepts the candidate's blocks one by one.
  std::string StateOf(const std::vector<Block>& candidate) {
    // OpenDB works on folder_, so the helper points it at an unused folder for the reference chain
    // and puts the old value back before returning. The counter chains_ keeps the folders of
    // repeated calls apart.
    const std::string saved = folder_;
    folder_ = dir_.path() + "/fresh" + std::to_string(++chains_);
    std::shared_ptr<BlockDB> db = OpenDB();
    std::unique_ptr<Blockchain> fresh = NewChain(db);
    EXPECT_TRUE(fresh->InitBlockchainV2(CreateGenesisBlock()).ok());
    // The candidate's first block is left out because InitBlockchainV2 has already given the fresh
    // chain its genesis block.
    Blockchain::BatchResult r = fresh->AddBlockBatch(
        std::vector<Block>(candidate.begin() + 1, candidate.end()), /*structure_only=*/true);
    // The streamed message is evaluated only when the expectation fails, so the error is
    // dereferenced only when there is one.
    EXPECT_FALSE(r.error.has_value()) << r.error->message();
    folder_ = saved;
    return RoadState(*fresh);
  }
  // What a refused candidate must leave as it was: state, window, height and the store.
  std::string Everything(const Blockchain& chain) {
    // The chain's memory and the store go into one string, so a single comparison shows whether a
    // refusal or a failed write touched either of them.
    std::string out = Dump(chain);
    for (uint64_t i : WindowIndexes(chain)) out += "|w" + std::to_string(i);
    const ChainMeta meta = db_->LoadMeta();
    out += "|meta:" + std::to_string(meta.height);
    // An empty store has no last height and adds no "top" part. The meta height is a count while
    // the last height is an index: a store with blocks 0 to 4 gives meta 5 and top 4.
    if (std::optional<uint64_t> last = db_->GetLastHeight()) {
      out += "|top:" + std::to_string(*last) + ":" + db_->Get(*last)->hash;
    }
    return out;
  }
  // The chain's console lines show hashes cut to 16 characters, so expected lines are built with
  // the same cut.
  static std::string P16(const std::string& h) { return h.substr(0, 16); }
};

// The local chain has six blocks, 0 to 5, and the candidate shares 0 to 4. With remote_blocks 0, 1
// or 2 it has five, six or seven blocks, which makes it shorter, equal or longer. Only the equal
// length brings the tip hashes into play.
TEST_F(ForkTest, ForkChoiceByLengthAndTipHash) {
  struct Case {
    std::string name;
    // Mining the prefixes fixes the order of the two tips: "0a" sorts before "0b" whatever digits
    // follow, so no case depends on a chance hash.
    std::string local_prefix;   // of the local tip at height 5
    std::string remote_prefix;  // of the candidate's tip; "" = the local tip itself
    int remote_blocks;          // candidate blocks above block 4
    bool forced;
    bool replaced;
    // The line printed besides the replacement's own; "" = nothing at all.
    std::function<std::string(const Block& local, const Block& remote)> line;
  };
  const auto keep = [](const Block& l, const Block& r) {
    return "[Blockchain] Fork-Resolution: Remote-Hash " + P16(r.hash) + "... >= lokal " +
           P16(l.hash) + "... → lokale Chain behalten\n";
  };
  const auto take = [](const Block& l, const Block& r) {
    return "[Blockchain] Fork-Resolution: Remote-Hash " + P16(r.hash) + "... < lokal " +
           P16(l.hash) + "... → Remote-Chain uebernehmen\n";
  };
  // On equal length the forced flag skips the tie-break. The same line is therefore expected for a
  // lower and for a higher remote tip.
  const auto majority = [](const Block& l, const Block& r) {
    return "[Blockchain] Mehrheits-Repair: Remote-Hash " + P16(r.hash) +
           "... uebernommen (lokal: " + P16(l.hash) + "..., Tiebreaker uebersprungen)\n";
  };
  // For a refused case this means that the console stays silent, since the whole output is
  // compared. For a replaced case it adds no demand beyond the replacement's own line.
  const auto none = [](const Block&, const Block&) { return std::string(); };
  const Case cases[] = {
      {"equal tips", "0b", "", 1, false, false, none},
      {"equal tips, forced", "0b", "", 1, true, false, none},
      {"shorter candidate", "0b", "0a", 0, false, false, none},
      {"lower remote tip wins", "0b", "0a", 1, false, true, take},
      {"higher remote tip loses", "0a", "0b", 1, false, false, keep},
      {"forced takes a higher remote tip", "0a", "0b", 1, true, true, majority},
      {"forced takes a lower remote tip", "0b", "0a", 1, true, true, majority},
      {"longer wins whatever its tip", "0a", "f", 2, false, true, none},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Restart();
    Grow(*chain_, 4);
    const Block base = Tip(*chain_);
    // The local tip and the first fork block both have block 4 as parent, so block 4 is the newest
    // common block of every case whose fork has a block.
    const Block local = Mine(Next(base), c.local_prefix);
    ASSERT_TRUE(chain_->AddBlock(local).ok());
    std::vector<Block> candidate = Prefix(*chain_, 4);
    // Starts as the local tip so that c.line has a block to name even when the candidate adds
    // none.
    Block remote_tip = *chain_->GetBlockSafe(5);
    if (c.remote_prefix.empty()) {
      candidate.push_back(remote_tip);
    } else {
      std::vector<Block> fork = ForkRun(base, c.remote_blocks);
      if (!fork.empty()) {
        // Only the last fork block is mined again. Moving the nonce of an earlier one would change
        // its hash and break the link from its successor.
        fork.back() = Mine(fork.back(), c.remote_prefix);
        remote_tip = fork.back();
      }
      candidate = Join(candidate, fork);
    }
    const std::string before = Everything(*chain_);

    util::ScopedConsoleCapture capture;
    const bool replaced = chain_->ReplaceChain(candidate, c.forced);
    // The text is copied before further chain calls, so output from StateOf's reference chain
    // cannot get into the comparison.
    const std::string out = capture.text();
    EXPECT_EQ(replaced, c.replaced);
    const std::string line = c.line(local, remote_tip);
    if (!c.replaced) {
      // A refusal is held to its exact output, so an additional line fails the case as well.
      EXPECT_EQ(out, line);
      EXPECT_EQ(Everything(*chain_), before);
      continue;
    }
    EXPECT_THAT(out, HasSubstr(line));
    EXPECT_THAT(out, HasSubstr(util::Format("[Blockchain] Chain ersetzt: jetzt %d Blöcke\n",
                                            candidate.size())));
    // Height counts blocks, so a candidate of seven gives height 7 and a stored tip at index 6.
    EXPECT_EQ(chain_->GetHeight(), candidate.size());
    EXPECT_EQ(Tip(*chain_).hash, candidate.back().hash);
    EXPECT_EQ(db_->LoadMeta().height, candidate.size());
    EXPECT_EQ(db_->Get(candidate.size() - 1)->hash, candidate.back().hash);
    // Comparing with a chain that never saw the local fork shows that the effects of the dropped
    // local block 5 are gone and the candidate's blocks are applied once.
    EXPECT_EQ(RoadState(*chain_), StateOf(candidate));
  }
}

// Checks both sides of the depth limit. At height 1000 with a maximum depth of 200 the lowest
// allowed fork point is 1000 - 200 = 800, and 800 itself is still accepted.
TEST_F(ForkTest, ReorganisationDepthOnAChainOfAThousand) {
  StoreUnapplied(*chain_, 1000);
  ASSERT_EQ(chain_->GetHeight(), 1000u);
  struct Case {
    uint64_t common;  // the newest common block
    bool replaced;
    std::string line;
  };
  const Case cases[] = {
      {800, true, "[Blockchain] Chain ersetzt: jetzt 1001 Blöcke\n"},
      {799, false,
       "[Blockchain] ReplaceChain abgelehnt: Fork-Punkt #0 ist zu tief (max erlaubt: #800, "
       "aktuelle Hoehe: 1000, MaxReorgDepth: 200). Moeglicher Long-Range-Attack!\n"},
  };
  // The refusal first: the accepted case replaces the chain.
  for (auto it = std::rbegin(cases); it != std::rend(cases); ++it) {
    const Case& c = *it;
    SCOPED_TRACE(c.common);
    const std::vector<Block> prefix = Prefix(*chain_, c.common);
    // Both candidates end up with 1001 blocks, one more than the local chain: 801 + 200 for common
    // block 800 and 800 + 201 for 799. Length is therefore no reason for refusal, and only the
    // depth differs.
    const std::vector<Block> candidate =
        Join(prefix, ForkRun(prefix.back(), static_cast<int>(1000 - c.common)));
    ASSERT_EQ(candidate.size(), 1001u);
    const std::string before = Everything(*chain_);
    util::ScopedConsoleCapture capture;
    EXPECT_EQ(chain_->ReplaceChain(candidate), c.replaced);
    EXPECT_THAT(capture.text(), HasSubstr(c.line));
    if (c.replaced) {
      EXPECT_EQ(chain_->GetHeight(), 1001u);
      EXPECT_EQ(db_->Get(1000)->hash, candidate.back().hash);
      // Block 801 is the first one above the fork point, so this shows that the store was
      // rewritten from there and not just at the tip.
      EXPECT_EQ(db_->Get(801)->hash, candidate[801].hash);
      // Fork blocks 801 to 1000 are 200 blocks that pay bob 7 each, 1400 in total.
      EXPECT_EQ(LedgerCopy(*chain_).BalanceOf(bob().address()), 7u * 200);
    } else {
      EXPECT_EQ(Everything(*chain_), before);
    }
  }
}

// The quick check runs over the candidate before the replay, and the two refuse with different
// texts. `want` names the text of the stage that should refuse, and `absent` lists texts that
// would show that another stage or rule did.
TEST_F(ForkTest, QuickReVerificationOfTheCandidate) {
  // Each case: the blocks the candidate adds on top of the local chain's block 2.
  using Build = std::function<std::vector<Block>(const Block& tip)>;
  struct Case {
    std::string name;
    Build blocks;
    std::function<std::string(const std::vector<Block>&)> want;  // a line of the output
    std::vector<std::string> absent;
    bool replaced;
  };
  // Makes one block per inner list. The blocks go on top of block 2, so the first list becomes
  // block 3 and the second block 4.
  const auto chain_of = [](Block tip, const std::vector<std::vector<Transaction>>& txs) {
    std::vector<Block> out;
    for (const std::vector<Transaction>& t : txs) {
      tip = Next(tip, t);
      out.push_back(tip);
    }
    return out;
  };
  const auto transfer = [](const Block& tip, const Wallet& from, const Wallet& to,
                           uint64_t amount) {
    return Transfer(from, to.address(), amount, 0, tip.timestamp + 30, 1);
  };
  // These transactions have no sender and no signature. The hash is taken last because it has to
  // be computed from the finished fields.
  const auto unsigned_tx = [](std::string_view type, const std::string& to, uint64_t amount,
                              std::string data, int64_t ts) {
    Transaction tx;
    tx.type = std::string(type);
    tx.to = to;
    tx.amount = amount;
    tx.data = std::move(data);
    tx.timestamp = ts;
    tx.hash = tx.CalculateHash();
    return tx;
  };
  // The hash is computed before signing, and changing a field afterwards would leave both out of
  // date. The timestamp parameter lets two transactions share a payload and still be distinct.
  const auto auto_unbond = [](const Wallet& from, const Wallet& to, uint64_t amount,
                              std::string data, int64_t ts) {
    Transaction tx;
    tx.type = std::string(kTxAutoUnbond);
    tx.from = from.address();
    tx.to = to.address();
    tx.amount = amount;
    tx.data = std::move(data);
    tx.timestamp = ts;
    tx.hash = tx.CalculateHash();
    EXPECT_TRUE(from.SignTransaction(&tx).ok());
    return tx;
  };
  // Ten empty blocks let the next one carry eleven rewards.
  const auto empties_then = [](Block tip, uint64_t extra) {
    std::vector<Block> out;
    for (int i = 0; i < 10; ++i) {
      Block b = Next(tip);
      b.is_empty = true;
      // The empty flag is set on a finished block, so the block is rehashed before the next one
      // links to it.
      tip = Rehash(b);
      out.push_back(tip);
    }
    // Starting from block 2, the empty blocks are 3 to 12 and this coinbase is in block 13. The
    // quick check prices all eleven rewards at block 13's rate, and `extra` moves the amount past
    // that cap.
    const uint64_t cap = 11 * config::CalculateBlockReward(tip.index + 1);
    out.push_back(Next(tip, {Coinbase(tip.index + 1, alice().address(), cap + extra)}));
    return out;
  };
  const std::string refused = "[Blockchain] ReplaceChain abgelehnt: ";
  const Case cases[] = {
      {"one transfer twice",
       [&](const Block& tip) {
         const Transaction t = transfer(tip, alice(), bob(), 1);
         return chain_of(tip, {{t}, {t}});
       },
       [&](const std::vector<Block>& b) {
         // b[1] is the second added block, number 4, where the repeated transfer is noticed.
         return refused + "Double-Spend TX " + P16(b[1].transactions[0].hash) + " in Block #4\n";
       },
       {},
       false},
      {"one stake twice passes the quick check, not the replay",
       [&](const Block& tip) {
         Transaction s = Transfer(alice(), "", 1, 0, tip.timestamp + 30, 1, false);
         // Changing the type invalidates what Transfer computed, so the transaction is hashed and
         // signed again. The quick check lets the repeated stake through, and the replay refuses
         // block 4.
         s.type = std::string(kTxStake);
         s.hash = s.CalculateHash();
         EXPECT_TRUE(alice().SignTransaction(&s).ok());
         return chain_of(tip, {{s}, {s}});
       },
       [&](const std::vector<Block>&) { return refused + "Block #4 abgelehnt: "; },
       {"Double-Spend", "Ungenuegend"},
       false},
      {"a transfer spending a reward-pool payout",
       [&](const Block& tip) {
         return chain_of(tip,
                         {{unsigned_tx(kTxBodrrPayout, bob().address(), 500, "", tip.timestamp)},
                          {transfer(tip, bob(), carol(), 10)}});
       },
       [&](const std::vector<Block>&) { return refused + "Ungenuegend Balance in Block #4\n"; },
       {},
       false},
      {"eleven rewards pass the quick check, not the replay's reward rule",
       [&](const Block& tip) { return empties_then(tip, 0); },
       [&](const std::vector<Block>&) { return refused + "Block #13 abgelehnt: "; },
       {"Coinbase zu hoch"},
       false},
      {"the rewards of the empty blocks before",
       [&](const Block& tip) {
         std::vector<Block> out = empties_then(tip, 0);
         uint64_t allowed = 0;
         // The replay adds up each block's own reward from 3 to 13. This sum is accepted, while
         // eleven times the reward of block 13, as in the case before, is not.
         for (uint64_t i = 3; i <= 13; ++i) allowed += config::CalculateBlockReward(i);
         // The coinbase built by empties_then is swapped for one with the exact sum. The block is
         // the last one, so rehashing it breaks no later link.
         out.back().transactions[0] = Coinbase(13, alice().address(), allowed);
         out.back() = Rehash(out.back());
         return out;
       },
       [&](const std::vector<Block>&) { return std::string("Chain ersetzt: jetzt 14 Blöcke"); },
       {},
       true},
      {"one zivi more",
       [&](const Block& tip) { return empties_then(tip, 1); },
       [&](const std::vector<Block>& b) {
         // The amount is cap + 1, the smallest value over the quick check's limit, so the refusal
         // comes from there and not from the replay.
         const uint64_t cap = 11 * config::CalculateBlockReward(13);
         return util::Format("%sCoinbase zu hoch in Block #13 (%d > %d)\n", refused,
                             b.back().transactions[0].amount, cap);
       },
       {},
       false},
      {"one auto-unbond payload credits once",
       [&](const Block& tip) {
         // The two transactions differ only in timestamp and so in hash, but share payload "p".
         // Counted twice bob would have 200 and could send 150; counted once he has 100, and the
         // transfer in block 4 fails.
         return chain_of(tip, {{auto_unbond(alice(), bob(), 100, "p", tip.timestamp),
                                auto_unbond(alice(), bob(), 100, "p", tip.timestamp + 1)},
                               {transfer(tip, bob(), carol(), 150)}});
       },
       [&](const std::vector<Block>&) { return refused + "Ungenuegend Balance in Block #4\n"; },
       {},
       false},
      {"what the first auto-unbond credited passes the quick check",
       [&](const Block& tip) {
         // Same pair as before, but bob sends exactly the 100 credited once. The quick check
         // passes, and the replay then refuses block 3, which carries the two auto-unbonds.
         return chain_of(tip, {{auto_unbond(alice(), bob(), 100, "p", tip.timestamp),
                                auto_unbond(alice(), bob(), 100, "p", tip.timestamp + 1)},
                               {transfer(tip, bob(), carol(), 100)}});
       },
       [&](const std::vector<Block>&) { return refused + "Block #3 abgelehnt: "; },
       {"Ungenuegend", "Double-Spend"},
       false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Restart();
    Grow(*chain_, 2);
    const std::vector<Block> added = c.blocks(Tip(*chain_));
    const std::vector<Block> candidate = Join(Prefix(*chain_, 2), added);
    // Taken after the candidate is built and just before the call, so a difference can only come
    // from ReplaceChain.
    const std::string before = Everything(*chain_);
    util::ScopedConsoleCapture capture;
    const bool replaced = chain_->ReplaceChain(candidate);
    EXPECT_EQ(replaced, c.replaced);
    EXPECT_THAT(capture.text(), HasSubstr(c.want(added)));
    for (const std::string& a : c.absent) EXPECT_THAT(capture.text(), Not(HasSubstr(a)));
    if (!replaced) {
      EXPECT_EQ(Everything(*chain_), before);
    }
  }
}

// Before forging, the candidate has nine blocks, 0 to 8, against five local ones. It would win by
// length, so each refusal comes from the forged part.
TEST_F(ForkTest, CandidatesThatAreNotThisNetworksChainChangeNothing) {
  struct Case {
    std::string name;
    std::function<void(std::vector<Block>&)> forge;
    std::string line;
  };
  const Case cases[] = {
      {"a foreign genesis block",
       [](std::vector<Block>& c) {
         // The foreign chain is linked correctly and also has nine blocks, so the genesis
         // comparison alone has to stop it.
         Block tip = GenesisBlockFor(kDefaultGenesisTimestamp + 1);
         c = {tip};
         for (int i = 0; i < 8; ++i) {
           tip = Next(tip, {Coinbase(tip.index + 1, bob().address(), 5)});
           c.push_back(tip);
         }
       },
       "[Blockchain] ReplaceChain abgelehnt: Genesis-Block passt nicht\n"},
      {"a slash above the fork point",
       [](std::vector<Block>& c) {
         Transaction slash;
         slash.type = std::string(kTxSlash);
         slash.to = alice().address();
         slash.amount = 1;
         slash.data = "{}";
         slash.timestamp = c[5].timestamp;
         slash.hash = slash.CalculateHash();
         c[5].transactions.push_back(slash);
         c[5] = Rehash(c[5]);
         // After block 5 changes, the later blocks are linked and hashed again in ascending order,
         // since each needs the final hash of its predecessor. Otherwise a broken link could hide
         // the refusal of the slash.
         for (size_t i = 6; i < c.size(); ++i) {
           c[i].prev_hash = c[i - 1].hash;
           c[i] = Rehash(c[i]);
         }
       },
       "[Blockchain] ReplaceChain abgelehnt: Block #5 abgelehnt: "},
      {"a wrong state hash above the fork point",
       [](std::vector<Block>& c) { c[6].state_hash = std::string(64, 'a'); },
       "[Blockchain] ReplaceChain abgelehnt: StateHash-Mismatch bei Block #6: "
       "erwartet=aaaaaaaaaaaaaaaa"},
      {"a block at another height than it names",
       [](std::vector<Block>& c) {
         // With block 5 removed, position 5 holds block 6. One more block at the end restores the
         // length of nine, so the candidate is still longer than the local chain.
         c.erase(c.begin() + 5);
         c.push_back(Next(c.back()));
       },
       "[Blockchain] ReplaceChain abgelehnt: Block an Position 5 traegt Index #6\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Restart();
    Grow(*chain_, 4);
    // An honest longer fork from block 3 with state hashes, which the forge then spoils.
    std::vector<Block> candidate = Prefix(*chain_, 3);
    {
      std::vector<Block> fork = ForkRun(candidate.back(), 5);
      // With the field cleared on the whole fork, the value forged into block 6 is the only state
      // hash above the fork point.
      for (Block& b : fork) b.state_hash.clear();
      candidate = Join(candidate, fork);
    }
    c.forge(candidate);
    const std::string before = Everything(*chain_);
    util::ScopedConsoleCapture capture;
    EXPECT_FALSE(chain_->ReplaceChain(candidate));
    EXPECT_THAT(capture.text(), HasSubstr(c.line));
    EXPECT_THAT(capture.text(), Not(HasSubstr("Chain ersetzt")));
    EXPECT_EQ(Everything(*chain_), before);
  }
}

TEST_F(ForkTest, BlocksUpToTheForkPointKeepTheirStoredCopies) {
  Grow(*chain_, 4);
  std::vector<Block> candidate = Join(Prefix(*chain_, 3), ForkRun(*chain_->GetBlockSafe(3), 3));
  // Copied before the replacement, as the reference for what the store and the chain must still
  // return.
  const Block own = *db_->Get(2);
  // Fields the block hash does not cover, changed by the sender.
  candidate[2].state_hash = std::string(64, 'e');
  candidate[2].block_attestations = {"mallory"};
  // The altered block 2 keeps its hash and so still counts as common with the local chain. Without
  // this the test would exercise a deeper fork instead.
  ASSERT_EQ(candidate[2].CalculateHash(), candidate[2].hash);
  EXPECT_TRUE(chain_->ReplaceChain(candidate));
  // Reads block 2 from the store and through the chain, because either copy could have been
  // overwritten with the sender's fields.
  for (const Block& b : {*db_->Get(2), *chain_->GetBlockSafe(2)}) {
    EXPECT_EQ(b.state_hash, own.state_hash);
    EXPECT_EQ(b.block_attestations, own.block_attestations);
  }
  EXPECT_EQ(db_->Get(6)->hash, candidate.back().hash);
  EXPECT_EQ(Tip(*chain_).hash, candidate.back().hash);
}

TEST_F(ForkTest, FailedStoreWriteKeepsTheOldChain) {
  Grow(*chain_, 4);
  const std::vector<Block> longer = Join(Prefix(*chain_, 2), ForkRun(*chain_->GetBlockSafe(2), 4));
  const std::string before = Everything(*chain_);
  // Fails file writes only, so the candidate can still be verified and the error arises when the
  // new chain is persisted.
  fault_env_.SetHook([](const pagestore::FileOpInfo& op) {
    return pagestore::FaultDecision{.fail = op.op == pagestore::FileOp::kWrite};
  });
  util::ScopedConsoleCapture capture;
  const bool replaced = chain_->ReplaceChain(longer);
  // The faults are lifted before the state is compared and before the second attempt, which has to
  // write normally.
  fault_env_.ClearFaults();
  EXPECT_FALSE(replaced);
  EXPECT_THAT(
      capture.text(),
      HasSubstr("[Blockchain] Warnung: Chain-Persistierung nach ReplaceChain fehlgeschlagen: "));
  EXPECT_EQ(Everything(*chain_), before);
  // Once the store works the same candidate goes in.
  EXPECT_TRUE(chain_->ReplaceChain(longer));
  // Blocks 0 to 2 plus four fork blocks make seven.
  EXPECT_EQ(chain_->GetHeight(), 7u);
}

// ReplaceChain writes blocks 3 to 6 here while the store already holds 7 to 9. Whether those
// survive depends on block 7 linking to the candidate's tip.
TEST_F(ForkTest, StoredBlocksAboveTheCandidateStayOnlyWhenTheyContinueIt) {
  struct Case {
    std::string name;
    bool continues;
    uint64_t height;
  };
  const Case cases[] = {
      {"a sibling's continuation stays and is replayed", true, 10},
      {"the losing fork's rest goes", false, 7},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Restart();
    Grow(*chain_, 4);                                                      // height 5
    const std::vector<Block> fork = ForkRun(*chain_->GetBlockSafe(2), 4);  // blocks 3..6
    const std::vector<Block> candidate = Join(Prefix(*chain_, 2), fork);
    // Blocks 7..9 in the store that this chain has not taken in (a sibling wrote them).
    const std::vector<Block> above =
        c.continues ? ForkRun(fork.back(), 3, 9) : ForkRun(Next(fork[2], {}, 31), 3, 9);
    // Written straight to the store, past the chain, so chain_ still ends at block 4 when the
    // replacement starts.
    ASSERT_TRUE(db_->PutBatch(above).ok());
    EXPECT_TRUE(chain_->ReplaceChain(candidate));
    EXPECT_EQ(chain_->GetHeight(), c.height);
    EXPECT_EQ(db_->LoadMeta().height, c.height);
    EXPECT_EQ(db_->GetLastHeight(), c.height - 1);
    EXPECT_EQ(Tip(*chain_).hash, db_->Get(c.height - 1)->hash);
    // When the run above continues the candidate, its payments must show in the state as well: the
    // blocks are applied, not merely kept in the store.
    EXPECT_EQ(RoadState(*chain_),
              StateOf(Join(candidate, c.continues ? above : std::vector<Block>{})));
  }
}

}  // namespace
}  // namespace zovuduv::core::chaintest
