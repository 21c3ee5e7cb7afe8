/*
 * Takes snapshots of a small chain, writes them as JSON, reads them back and applies them, and
 * checks which ones are refused. Each test starts from a populated five-block TestChain whose tip
 * carries the hash of the live state. CreateSnapshot reads that chain through Source(), while
 * ApplySnapshot finds blocks through Lookup() and writes through Target(). States are often
 * compared by their JSON text, so one string comparison covers every written member. Once a test
 * has changed the sealed state it compares through StateText, since CreateSnapshot refuses a tip
 * whose state hash no longer fits.
 */
#include "core/snapshot/snapshot.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "core/snapshot/test_chain.h"
#include "util/console.h"

namespace zovuduv::core {
namespace {

using testing::TestChain;

// A failed conversion marks the test as failed but still returns an empty text, so a caller can go
// on without reading the value of an error.
std::string Json(const StateSnapshot& s) {
  util::Result<std::string> text = s.ToJSON();
  EXPECT_TRUE(text.ok());
  return text.ok() ? *text : "";
}

// The state as a snapshot writes it: equal texts mean equal records. The tip's state hash is
// not checked, so the text can be taken of a state that moved on.
std::string StateText(const TestChain& chain) {
  // Source() hands out a copy of the tip, so clearing the hash here leaves the chain's own block
  // sealed. The text also holds created_at; two texts can match because no test moves the fake
  // clock.
  SnapshotSource source = chain.Source();
  source.tip.state_hash.clear();
  util::Result<StateSnapshot> s = CreateSnapshot(source);
  EXPECT_TRUE(s.ok()) << s.error().message();
  return s.ok() ? Json(*s) : "";
}

// The order counts: SealTip writes into the last block, so one must exist, and it hashes the
// state, so Populate must have run. Afterwards blocks 0 to 4 exist, which makes height() 5 and the
// tip's height 4.
struct SnapshotTest : ::testing::Test {
  SnapshotTest() {
    chain.Populate();
    chain.AddBlocks(5);
    chain.SealTip();
  }
  TestChain chain;
};

TEST_F(SnapshotTest, FileFormRoundTripsInMemberOrder) {
  util::Result<StateSnapshot> s = CreateSnapshot(chain.Source());
  ASSERT_TRUE(s.ok()) << s.error().message();
  // Attached only after the snapshot was taken, when state_hash was already set. The ComputeHash
  // check at the end therefore also shows that the validator state does not enter the hash.
  ValidatorState vs;
  vs.height = 4;
  vs.GetOrCreate("node-a");
  s->validator_state = vs;
  const std::string text = Json(*s);

  // Both the names and their sequence are part of the file form, so a member that is added,
  // renamed or moved has to be changed here too.
  const std::vector<std::string> order = {"version",
                                          "protocol_version",
                                          "height",
                                          "block_hash",
                                          "created_at",
                                          "difficulty",
                                          "balances",
                                          "nonces",
                                          "total_burned",
                                          "bonds",
                                          "bond_requests",
                                          "peer_registry",
                                          "validator_alive_blocks",
                                          "validator_pause_start",
                                          "validator_pause_end",
                                          "equivocation_last_slash_block",
                                          "totmann",
                                          "token_contracts",
                                          "token_balances",
                                          "token_allowances",
                                          "processed_tx_hashes",
                                          "total_tx_count",
                                          "total_coinbase_tx",
                                          "total_transfer_tx",
                                          "total_mined_zivi",
                                          "total_mine_time_ms",
                                          "mine_time_count",
                                          "miner_stats",
                                          "miner_block_heights",
                                          "bodrr_pool_zivi",
                                          "bodrr_last_payout_day",
                                          "totmann_auto_last_sweep_day",
                                          "name_registry",
                                          "name_registry_addr",
                                          "did_docs",
                                          "did_addr_to_name",
                                          "credit_scores",
                                          "validator_zide_scores",
                                          "state_hash",
                                          "validator_state"};
  size_t at = 0;
  for (const std::string& key : order) {
    // Each search starts where the previous key was found, so a key that stands earlier in the
    // text counts as missing. The opening quote keeps "balances" from matching inside
    // "token_balances", and the colon keeps out string values.
    const size_t found = text.find("\"" + key + "\":", at);
    ASSERT_NE(found, std::string::npos) << key << " missing or out of order";
    at = found;
  }
  // With position 0, rfind can match only at the very start, so this is a prefix test. Height 4 is
  // the tip of five blocks.
  EXPECT_EQ(text.rfind("{\"version\":1,\"protocol_version\":6,\"height\":4,", 0), 0u) << text;
  // The names and order inside the record are fixed as well: Populate gives the block number 7
  // first, but the text has NodeName before LastBlock.
  EXPECT_NE(text.find("\"validator_alive_blocks\":{\"zidea\":{\"NodeName\":\"node-a\","
                      "\"LastBlock\":7,\"Version\":\"1.2.3\"}}"),
            std::string::npos);
  // The set of hashes is written as an object with true for each entry, not as an array.
  EXPECT_NE(text.find("\"processed_tx_hashes\":{\"tx1\":true,\"tx2\":true}"), std::string::npos);

  util::Result<StateSnapshot> back = ParseStateSnapshot(text);
  ASSERT_TRUE(back.ok()) << back.error().message();
  // Writing the parsed snapshot again must give the same bytes, which covers every member without
  // comparing them one by one.
  EXPECT_EQ(Json(*back), text);
  EXPECT_EQ(back->ComputeHash(), s->state_hash);
  EXPECT_EQ(back->validator_state, vs);
}

TEST_F(SnapshotTest, EmptyMembersAreLeftOutAndMissingManagersAreNull) {
  // One block without a state hash and with no records at all, so CreateSnapshot has nothing to
  // verify and each optional member is empty.
  TestChain bare;
  bare.AddBlocks(1);
  SnapshotSource source = bare.Source();
  // A missing token manager must stay distinguishable from an empty one, so its three members are
  // written as null, while empty bond lists are written as [] and an empty peer registry as {}.
  source.tokens = nullptr;
  util::Result<StateSnapshot> s = CreateSnapshot(source);
  ASSERT_TRUE(s.ok());
  const std::string text = Json(*s);
  for (const char* key :
       {"validator_pause_start", "validator_pause_end", "equivocation_last_slash_block", "totmann",
        "totmann_auto_last_sweep_day", "name_registry", "name_registry_addr", "did_docs",
        "did_addr_to_name", "credit_scores", "validator_zide_scores", "validator_state"}) {
    // The key is searched with quotes and colon, so "name_registry" is not mistaken for
    // "name_registry_addr".
    EXPECT_EQ(text.find(std::string("\"") + key + "\":"), std::string::npos) << key;
  }
  EXPECT_NE(text.find("\"token_contracts\":null,\"token_balances\":null,\"token_allowances\":null"),
            std::string::npos)
      << text;
  EXPECT_NE(text.find("\"bonds\":[],\"bond_requests\":[],\"peer_registry\":{}"), std::string::npos);

  // Applying it leaves empty registries.
  ASSERT_TRUE(
      ApplySnapshot(*ParseStateSnapshot(text), bare.height(), bare.Lookup(), chain.Target()).ok());
  // The target is the populated fixture chain, so these zeros show that old names, DIDs and tokens
  // were removed and not merged with the snapshot's.
  EXPECT_EQ(chain.ledger.name_reg.Count(), 0u);
  EXPECT_FALSE(chain.ledger.did_reg.GetByName("alice").has_value());
  EXPECT_EQ(chain.tokens.TokenCount(), 0u);
}

TEST_F(SnapshotTest, CreateRefusesWithoutTipAndOnForeignStateHash) {
  // No block was added, so Source() leaves the tip at its defaults and creation has to fail with
  // an error instead of describing a block that does not exist.
  TestChain empty;
  util::Result<StateSnapshot> none = CreateSnapshot(empty.Source());
  ASSERT_FALSE(none.ok());
  EXPECT_EQ(none.error().message(), "keine Blöcke vorhanden");

  // Kept before the block's hash is overwritten, because the error must name both values. Each is
  // cut to 16 characters: the twenty f's appear as sixteen.
  const std::string computed = chain.blocks.back().state_hash;
  chain.blocks.back().state_hash = "ffffffffffffffffffff";
  util::Result<StateSnapshot> refused = CreateSnapshot(chain.Source());
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().message(),
            "snapshot bei Height 4 nicht verifiziert: block_state=ffffffffffffffff computed=" +
                computed.substr(0, 16));
}

// The rollback restores every record, also those changed in place after the snapshot.
TEST_F(SnapshotTest, RollbackRestoresRecordsChangedInPlace) {
  const std::string before = StateText(chain);
  util::Result<StateSnapshot> snap = CreateSnapshot(chain.Source());
  ASSERT_TRUE(snap.ok());

  // The changes from here on edit, remove and add records inside the managers and maps. If the
  // snapshot shared any of them with the live state, it would change along and the rollback would
  // restore the wrong values.
  ASSERT_GT(chain.ledger.bond_mgr.SlashByPercent("zideb", 50, 9).burned, 0u);
  ASSERT_TRUE(chain.ledger.bond_mgr.RemoveBond("bond-2", 9, kResolvedByUnbond));
  chain.ledger.bond_mgr.AddRequest({"zideb", "node-b", 1, 1'700'000'001, "neu"});
  ASSERT_TRUE(chain.tokens.Mint(chain.TokenId(), "zidea", "zideb", 10).ok());
  ASSERT_TRUE(chain.tokens.Approve(chain.TokenId(), "zidea", "zideb", 3).ok());
  chain.ledger.peer_registry.Deregister("zideb", 9);
  ASSERT_TRUE(chain.ledger.name_reg.Transfer("alice", "zidea", "zidec").ok());
  chain.ledger.did_reg.OnNameTransfer("alice", "zidec");
  chain.ledger.balances["zidea"] = 1;
  chain.counters.miner_stats["node-a"].blocks_mined = 99;
  // Guards the test itself: if the changes did not show in the text, the equality after the
  // rollback would prove nothing.
  ASSERT_NE(StateText(chain), before);

  ASSERT_TRUE(ApplySnapshot(*snap, chain.height(), chain.Lookup(), chain.Target()).ok());
  EXPECT_EQ(StateText(chain), before);
  // The snapshot itself stayed as taken: applying it again gives the same state.
  EXPECT_EQ(Json(*snap), before);
}

TEST_F(SnapshotTest, CreateLeavesLiveScoresAndMaybeCreateStoresThem) {
  // The provider's scores differ from the ledger's single entry (zidea 50), so it is visible which
  // of the two a snapshot took: 51 and 77 must be in it, while the live ledger keeps 50 until
  // StoreSnapshotScores runs.
  chain.provider_scores = {{"zideb", 77}, {"zidea", 51}};
  const AddressAmounts live_before = chain.ledger.validator_zide_scores;
  util::Result<StateSnapshot> s = CreateSnapshot(chain.Source());
  ASSERT_TRUE(s.ok());
  EXPECT_EQ(chain.ledger.validator_zide_scores, live_before);
  EXPECT_EQ(s->ledger.validator_zide_scores, (AddressAmounts{{"zidea", 51}, {"zideb", 77}}));
  StoreSnapshotScores(*s, &chain.ledger);
  EXPECT_EQ(chain.ledger.validator_zide_scores, s->ledger.validator_zide_scores);
}

TEST_F(SnapshotTest, FailedApplyChangesNothing) {
  util::Result<StateSnapshot> good = CreateSnapshot(chain.Source());
  ASSERT_TRUE(good.ok());
  // The live balance is now 5 and the snapshot's is 700, so even a partly applied snapshot would
  // show in the text.
  chain.ledger.balances["zidea"] = 5;  // the live state moved on
  // Adds blocks 5 to 7, so the case with height 7 finds a block there and fails because its hash
  // is not "x".
  chain.AddBlocks(3);
  const std::string live = StateText(chain);

  struct Case {
    const char* what;
    std::function<void(StateSnapshot&)> spoil;
    // Left empty for the two state hash cases, whose message contains a hash that is known only
    // after spoiling. One of them changes the claimed hash and keeps the records, the other does
    // the reverse.
    std::string error;
  };
  const std::vector<Case> cases = {
      {"protocol 5", [](StateSnapshot& s) { s.protocol_version = 5; },
       "snapshot ProtocolVersion 5 != erwartet 6 — Full-Rebuild erforderlich"},
      {"foreign block", [](StateSnapshot& s) { s.block_hash = "other-block-hash-xyz"; },
       "snapshot hash mismatch bei Height 4: snapshot=other-block-hash chain=hash-4-012345678"},
      {"no block there",
       [](StateSnapshot& s) {
         s.height = 7;
         s.block_hash = "x";
       },
       "snapshot hash mismatch bei Height 7: snapshot=x chain=hash-7-012345678"},
      {"wrong state hash", [](StateSnapshot& s) { s.state_hash = "0123456789abcdef0123"; }, ""},
      {"altered balance", [](StateSnapshot& s) { s.ledger.balances["zidea"] += 1; }, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Every case spoils a fresh copy, so exactly one thing is wrong with the snapshot at a time.
    StateSnapshot spoilt = *good;
    c.spoil(spoilt);
    util::ScopedConsoleCapture capture;
    const util::Result<> r = ApplySnapshot(spoilt, chain.height(), chain.Lookup(), chain.Target());
    ASSERT_FALSE(r.ok());
    if (!c.error.empty()) {
      EXPECT_EQ(r.error().message(), c.error);
    } else {
      // Computed from the spoilt snapshot, since the message reports the hash of the records it
      // really holds next to the one it claims.
      const std::string computed = spoilt.ComputeHash().substr(0, 16);
      EXPECT_EQ(r.error().message(), "snapshot StateHash-Mismatch bei Height 4: erwartet=" +
                                         spoilt.state_hash.substr(0, 16) +
                                         " berechnet=" + computed);
      EXPECT_NE(capture.text().find("ApplySnapshot: StateHash-Mismatch! Snapshot=" +
                                    spoilt.state_hash.substr(0, 16) + " Lokal=" + computed +
                                    " bei Height 4"),
                std::string::npos)
          << capture.text();
    }
    // Checked after each case because all of them share one chain; a change left by one would
    // otherwise blur the next.
    EXPECT_EQ(StateText(chain), live);
  }
}

TEST_F(SnapshotTest, ApplyKeepsWhatSnapshotsDoNotHold) {
  util::Result<StateSnapshot> s = CreateSnapshot(chain.Source());
  ASSERT_TRUE(s.ok());
  util::Result<StateSnapshot> from_file = ParseStateSnapshot(Json(*s));
  ASSERT_TRUE(from_file.ok());
  // Both maps are set after the snapshot was taken and must survive, so applying may not simply
  // replace the whole ledger.
  chain.ledger.emergency_unbans = {{"zidey", 9}};
  chain.ledger.emergency_promotions = {{"zidez", 9}};
  // Empties the live token manager, so the symbol lookups below can succeed only through what was
  // read from the file.
  chain.tokens.ImportState({});

  util::ScopedConsoleCapture capture;
  ASSERT_TRUE(ApplySnapshot(*from_file, chain.height(), chain.Lookup(), chain.Target()).ok());
  EXPECT_NE(capture.text().find("ApplySnapshot verifiziert: Height=4 StateHash=" +
                                s->state_hash.substr(0, 16) + " OK"),
            std::string::npos)
      << capture.text();
  EXPECT_EQ(chain.ledger.emergency_unbans, (AddressAmounts{{"zidey", 9}}));
  EXPECT_EQ(chain.ledger.emergency_promotions, (AddressAmounts{{"zidez", 9}}));
  // The symbol index is rebuilt from the contracts: any letter case finds the token.
  for (const char* symbol : {"GOLD", "gold", "GoLd"}) {
    EXPECT_TRUE(chain.tokens.GetTokenBySymbol(symbol).has_value()) << symbol;
  }

  // Without a state hash there is no check: a snapshot at the chain's height applies as is.
  StateSnapshot unchecked = *from_file;
  unchecked.state_hash.clear();
  unchecked.ledger.balances["zidea"] = 1;
  // Five blocks exist, so Lookup has none at height 5 and there is no block hash to compare. With
  // the state hash cleared too, the altered balance of 1 goes through.
  unchecked.height = chain.height();
  ASSERT_TRUE(ApplySnapshot(unchecked, chain.height(), chain.Lookup(), chain.Target()).ok());
  EXPECT_EQ(chain.ledger.BalanceOf("zidea"), 1u);
}

TEST_F(SnapshotTest, Alignment) {
  chain.AddBlocks(5);  // the snapshot's block 4 is now below the tip
  chain.blocks[4].state_hash.clear();
  // Source() would describe block 9, so height and block are both set back to 4. The block's state
  // hash was cleared before, so there is nothing to verify against, yet the snapshot still carries
  // a computed hash that the cases below use.
  util::Result<StateSnapshot> unsealed = CreateSnapshot([&] {
    SnapshotSource src = chain.Source();
    src.tip_height = 4;
    src.tip = chain.blocks[4];
    return src;
  }());
  ASSERT_TRUE(unsealed.ok());
  const StateSnapshot good = *unsealed;

  // Altered balances with a state hash that fits them, naming the right block.
  StateSnapshot forged = good;
  forged.ledger.balances["zidea"] += 1000;
  // Must come after the balance change: the snapshot is then consistent in itself, and only the
  // hash carried by the block can expose it.
  forged.state_hash = forged.ComputeHash();
  // Balances altered, the block's own state hash copied.
  StateSnapshot copied_hash = forged;
  // Now the claimed hash equals the block's but not the snapshot's own records, so comparing the
  // two stored hashes is not enough.
  copied_hash.state_hash = good.state_hash;

  struct Case {
    const char* what;
    const StateSnapshot* snapshot;
    // Passed separately from the blocks: Lookup still finds block 4 in all cases, so the refusals
    // at 4, 3 and 0 come from this number alone. A chain of height 4 ends at block 3.
    uint64_t chain_height;
    std::string block_state_hash;  // what block 4 carries
    bool aligns;
  };
  const std::vector<Case> cases = {
      {"right block, block carries no state hash", &good, 10, "", true},
      {"right block and state hash", &good, 10, good.state_hash, true},
      {"forged state, self-consistent hash", &forged, 10, good.state_hash, false},
      {"forged state, block's hash copied", &copied_hash, 10, good.state_hash, false},
      {"at the chain height", &good, 4, "", false},
      {"above the chain height", &good, 3, "", false},
      {"empty chain", &good, 0, "", false},
      {"no snapshot", nullptr, 10, "", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // The lookup reads the chain's blocks when it is called, so it sees the hash set here.
    chain.blocks[4].state_hash = c.block_state_hash;
    EXPECT_EQ(SnapshotAlignsWithChain(c.snapshot, c.chain_height, chain.Lookup()), c.aligns);
  }
  StateSnapshot other_block = good;
  // This is the real hash of block 5, but the snapshot says height 4. With no state hash on block
  // 4, only the block hash can refuse it.
  other_block.block_hash = "hash-5-0123456789abcdef";
  chain.blocks[4].state_hash.clear();
  EXPECT_FALSE(SnapshotAlignsWithChain(&other_block, 10, chain.Lookup()));
}

}  // namespace
}  // namespace zovuduv::core
