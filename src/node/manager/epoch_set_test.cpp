/*
 * Tests the epoch set on synthetic chains held in memory. ChainFixture builds the blocks, then
 * runs them through name binding, state replay and activity counting in the order a caller needs,
 * and returns both the eligible names and the snapshot. Tests change a fixture's transactions,
 * producers, funded addresses or discovered names before calling Compute, and each starts from
 * three seeds that produce in turn. The pruning test and the last test drive the bindings
 * directly.
 */
#include "node/manager/epoch_set.h"

#include <gtest/gtest.h>

#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "core/peer_registry/peer_registry.h"
#include "core/transaction/transaction.h"
#include "core/validator_state/transition.h"

namespace zovuduv::node {
namespace {

const std::vector<std::string> kSeeds = {"seed-a", "seed-b", "seed-c"};

core::Transaction Alive(const std::string& name, const std::string& from) {
  core::Transaction tx;
  tx.type = std::string(core::kTxValidatorAlive);
  tx.from = from;
  tx.data = core::ValidatorAliveData{.node_name = name, .version = "1"}.ToJSON();
  return tx;
}

// A chain of `height` + 1 blocks whose heights 1.. are made in turn by the three seeds (each
// under its own address), with transactions and producers the test places at chosen heights.
struct ChainFixture {
  uint64_t boundary = 699;  // epoch 35
  std::map<uint64_t, std::vector<core::Transaction>> txs;
  std::map<uint64_t, std::pair<std::string, std::string>> producers;  // name, address
  std::set<std::string> funded;
  std::vector<std::string> discovered = kSeeds;

  // Heights rotate by remainder, so 1 goes to seed-b, 2 to seed-c and 3 to seed-a. An entry in
  // `producers` replaces the seed at that height together with its address, which lets a test give
  // a block to another name.
  std::vector<core::Block> Blocks() const {
    std::vector<core::Block> out;
    for (uint64_t h = 0; h <= boundary; ++h) {
      core::Block b;
      b.index = h;
      b.hash = "h" + std::to_string(h);
      b.miner_name = h == 0 ? "genesis" : kSeeds[h % 3];
      b.miner_address = h == 0 ? "" : "addr-" + kSeeds[h % 3];
      if (auto p = producers.find(h); p != producers.end()) {
        b.miner_name = p->second.first;
        b.miner_address = p->second.second;
      }
      if (auto t = txs.find(h); t != txs.end()) b.transactions = t->second;
      out.push_back(std::move(b));
    }
    return out;
  }

  struct Result {
    std::vector<std::string> eligible;
    std::shared_ptr<const core::EpochSnapshot> snapshot;
  };
  // Runs the whole derivation at `boundary`. The inputs only point at locals of this call, so both
  // results are computed before it returns.
  Result Compute() const {
    const std::vector<core::Block> blocks = Blocks();
    // Dereferencing is fine because the lookup has a block for every height up to the boundary.
    const NameBindings bindings =
        *BindNamesUpTo(boundary, [&](uint64_t h) { return std::optional<core::Block>(blocks[h]); });
    // For boundary 699 this is 700 - 600 = 100, so state and activity see blocks 100 to 699 while
    // the bindings are read from block 0. The `min` keeps a chain shorter than the replay from
    // wrapping.
    const uint64_t first = boundary + 1 - std::min(boundary + 1, kEpochStateReplay);
    const std::vector<core::Block> replay(blocks.begin() + static_cast<int64_t>(first),
                                          blocks.end());
    const core::ValidatorState state = core::BuildGenesisValidatorState(
        [&](uint64_t h) { return std::optional<core::Block>(blocks[h]); }, first, boundary);
    const auto activity = CollectNameActivity(replay, bindings, boundary);
    EpochSetInputs in;
    // (699 + 1) / 20 = 35, the inverse of boundary = 20e - 1.
    in.epoch = (boundary + 1) / core::kSlotsPerEpoch;
    in.boundary = boundary;
    in.state = &state;
    in.discovered = discovered;
    in.bindings = &bindings;
    in.activity = &activity;
    in.funded = [&](std::string_view a) { return funded.contains(std::string(a)); };
    return {EligibleEpochNames(in), ComputeChainEpochSnapshot(in, "genesis-hash:epoch:35")};
  }
};

// Sorted because eligible names come out ascending and the tests compare whole vectors.
std::vector<std::string> With(std::vector<std::string> names, const std::string& extra) {
  names.push_back(extra);
  std::sort(names.begin(), names.end());
  return names;
}

// A pruned node holds only the newest 5,000 blocks; it must bind every name as an archive node
// does, or the two schedule different proposers.
TEST(EpochSetTest, PrunedAndArchiveNodesBindNamesAlike) {
  // The depth reaches down to 7000 - 4000 = 3000. The use at 100 lies below that, so even the
  // archive node ignores it, and the first use in range, at 6900, binds addr-d. The later sender
  // at 6950 cannot displace it.
  ChainFixture f;
  f.boundary = 6999;
  const std::string v = "val-d";
  f.txs[100] = {Alive(v, "addr-gone")};  // long before the binding depth
  f.txs[6900] = {Alive(v, "addr-d")};
  f.txs[6950] = {Alive(v, "addr-later")};
  const std::vector<core::Block> blocks = f.Blocks();
  struct Case {
    const char* what;
    uint64_t held_from;  // the lowest block the node still holds
    std::optional<std::string> binder;
  };
  // Holding blocks from 3000 is just enough, while starting at 3001 misses one needed block and
  // must give no bindings at all.
  const Case cases[] = {
      {"archive node", 0, "addr-d"},
      {"pruned node keeping the newest 5,000 blocks", 2000, "addr-d"},
      {"pruned node 1,000 blocks further on", 3000, "addr-d"},
      {"a node holding less than the binding depth", 3001, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const std::optional<NameBindings> b =
        BindNamesUpTo(f.boundary, [&](uint64_t h) -> std::optional<core::Block> {
          if (h < c.held_from) return std::nullopt;
          return blocks[h];
        });
    ASSERT_EQ(b.has_value(), c.binder.has_value());
    if (!b.has_value()) continue;
    const NameBindings::Binding* found = b->Find(v, f.boundary);
    ASSERT_NE(found, nullptr);
    EXPECT_EQ(found->address, *c.binder);
    EXPECT_EQ(found->height, 6900u);
  }
}

// Each case adds one name to a chain whose seeds always qualify, so only the newcomer's fate
// varies. At boundary 699 the current counting window starts at 600 and the previous one at 400.
TEST(EpochSetTest, WhoEntersTheSet) {
  struct Case {
    const char* what;
    std::function<void(ChainFixture&)> setup;
    bool joins;
  };
  const std::string v = "val-d";
  const std::vector<Case> cases = {
      {"funded address with recent liveness",
       [&](ChainFixture& f) {
         f.txs[650] = {Alive(v, "addr-d")};
         f.funded.insert("addr-d");
       },
       true},
      {"recent liveness but nothing behind the address",
       [&](ChainFixture& f) { f.txs[650] = {Alive(v, "addr-d")}; }, false},
      {"unfunded but produced a block in the previous counting window",
       [&](ChainFixture& f) {
         // Production at 451 is at or above 400, so it stands in for funds, and the liveness at
         // 690 keeps the name recent.
         f.txs[450] = {Alive(v, "addr-d")};
         f.producers[451] = {v, "addr-d"};
         f.txs[690] = {Alive(v, "addr-d")};
       },
       true},
      {"unfunded, produced only before the previous counting window",
       [&](ChainFixture& f) {
         // Production at 301 falls below 400. The liveness at 690 still makes the name recent, so
         // what is missing is only a ground for entry.
         f.txs[300] = {Alive(v, "addr-d")};
         f.producers[301] = {v, "addr-d"};
         f.txs[690] = {Alive(v, "addr-d")};
       },
       false},
      {"a discovered validator needs no funds",
       [&](ChainFixture& f) {
         f.txs[690] = {Alive(v, "addr-d")};
         f.discovered.push_back(v);
       },
       true},
      {"liveness for a bound name from another funded address does not count",
       [&](ChainFixture& f) {
         // The name stays with addr-d, whose last liveness at 100 is too old, and the message at
         // 690 is dropped for coming from another address. Funding both addresses shows that money
         // does not help.
         f.txs[100] = {Alive(v, "addr-d")};  // binds the name, then falls silent
         f.txs[690] = {Alive(v, "addr-intruder")};
         f.funded = {"addr-d", "addr-intruder"};
       },
       false},
      {"the bound address keeps the name while another one also speaks for it",
       [&](ChainFixture& f) {
         f.txs[100] = {Alive(v, "addr-d")};
         f.txs[680] = {Alive(v, "addr-d")};
         f.txs[690] = {Alive(v, "addr-intruder")};
         f.funded = {"addr-d"};
       },
       true},
      {"liveness last sent more than 500 blocks before the boundary",
       [&](ChainFixture& f) {
         // With a span of 500 blocks, 150 + 500 = 650 falls short of 699, so funding alone does
         // not admit the name.
         f.txs[150] = {Alive(v, "addr-d")};
         f.funded.insert("addr-d");
       },
       false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ChainFixture f;
    c.setup(f);
    const ChainFixture::Result r = f.Compute();
    EXPECT_EQ(r.eligible, c.joins ? With(kSeeds, v) : kSeeds);
    ASSERT_NE(r.snapshot, nullptr);
    // When an unlisted name joins, this also shows that the snapshot came from the eligible
    // records, as the discovered fallback would lack that name.
    EXPECT_EQ(r.snapshot->validator_set, r.eligible);
  }
}

// Compares the same chain with and without the flood. Every flooding name has recent liveness and
// a binding of its own, but is not discovered, has produced nothing and has no funds.
TEST(EpochSetTest, ANameFloodFromFreshWalletsLeavesTheScheduleAsItWas) {
  ChainFixture plain;
  plain.funded = {"addr-seed-a"};
  ChainFixture flooded = plain;
  for (int i = 0; i < 1000; ++i) {
    // Heights run from 600 to 689, inside the current counting window, where liveness would count
    // towards weight.
    flooded.txs[600 + i % 90].push_back(
        Alive("sybil-" + std::to_string(i), "fresh-wallet-" + std::to_string(i)));
  }
  // The seeds' names claimed from fresh wallets as well.
  for (const std::string& s : kSeeds) flooded.txs[695].push_back(Alive(s, "fresh-" + s));
  const ChainFixture::Result a = plain.Compute();
  const ChainFixture::Result b = flooded.Compute();
  ASSERT_NE(a.snapshot, nullptr);
  ASSERT_NE(b.snapshot, nullptr);
  EXPECT_EQ(b.eligible, kSeeds);
  // Equal names alone would not reveal a shifted weight, so the hash, proposers and committees are
  // compared too.
  EXPECT_EQ(b.snapshot->Hash(), a.snapshot->Hash());
  EXPECT_EQ(b.snapshot->proposers, a.snapshot->proposers);
  EXPECT_EQ(b.snapshot->committees, a.snapshot->committees);
}

// The override covers heights 1 to 699, leaving seed-a as the only name with a binding and
// activity. One name is below the minimum of three, so the snapshot must list all four discovered
// names, including seed-e, which never appears on the chain.
TEST(EpochSetTest, FewerThanThreeEligibleFallsBackToTheDiscoveredSet) {
  ChainFixture f;
  f.discovered = {"seed-a", "seed-b", "seed-c", "seed-e"};
  // seed-b and seed-c stop producing long before the boundary.
  for (uint64_t h = 1; h <= f.boundary; ++h) f.producers[h] = {"seed-a", "addr-seed-a"};
  const ChainFixture::Result r = f.Compute();
  EXPECT_EQ(r.eligible, std::vector<std::string>{"seed-a"});
  ASSERT_NE(r.snapshot, nullptr);
  EXPECT_EQ(r.snapshot->validator_set, f.discovered);
  EXPECT_EQ(r.snapshot->epoch, 35u);
}

// Covers both routes to a binding, as miner and as liveness sender, for the two names that must
// stay unbound. The second block checks who wins within one block and from which height the
// binding is visible.
TEST(EpochSetTest, GenesisAndTheEmptyNameNeverBind) {
  NameBindings b;
  core::Block g;
  g.index = 0;
  g.miner_name = "genesis";
  g.miner_address = "addr-g";
  g.transactions = {Alive("genesis", "addr-x"), Alive("", "addr-y")};
  b.Add(g);
  EXPECT_EQ(b.Find("genesis", 0), nullptr);
  EXPECT_EQ(b.Find("", 0), nullptr);
  core::Block one;
  one.index = 1;
  one.hash = "one";
  one.miner_name = "val";
  one.miner_address = "addr-v";
  // Sent in the block that val itself produced; the miner address is bound first, so addr-other
  // gets nothing.
  one.transactions = {Alive("val", "addr-other")};
  b.Add(one);
  ASSERT_NE(b.Find("val", 1), nullptr);
  EXPECT_EQ(b.Find("val", 1)->address, "addr-v");
  EXPECT_EQ(b.Find("val", 0), nullptr);  // not bound yet at height 0
  EXPECT_EQ(b.next_height(), 2u);
  EXPECT_EQ(b.last_hash(), "one");
}

}  // namespace
}  // namespace zovuduv::node
