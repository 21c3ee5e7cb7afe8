// The HTTP catch-up against in-process seeds: the decision, the epoch and batch download, the
// repairs, tip-first sync and the history fill, with seeds that lie where it matters.
#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "core/snapshot/snapshot.h"
#include "httpclient/fake_client.h"
#include "node/sync/catch_up_test_support.h"
#include "node/sync/chain_sync.h"
#include "node/sync/sync_test_support.h"
#include "util/file.h"

namespace zovuduv::node {
namespace {

using namespace std::chrono_literals;
using testing::FakeSeed;
using testing::FakeSeedClient;
using testing::SeedRoot;

using testing::CatchUpTest;

TEST(CatchUpRulesTest, BatchLimitAndTipFirstThreshold) {
  struct Case {
    uint64_t target, from, limit;
  } cases[] = {{39, 0, 40}, {999, 0, 100}, {1000, 0, 1001}, {5999, 0, 5000}, {10, 11, 0}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.target);
    EXPECT_EQ(HttpBatchLimit(c.target, c.from), c.limit);
  }
  EXPECT_FALSE(ShouldUseTipFirstSync(100, 149));
  EXPECT_TRUE(ShouldUseTipFirstSync(100, 150));
  EXPECT_FALSE(ShouldUseTipFirstSync(150, 100));
}

// Epoch answers are inflated as they arrive and held to their caps and bounds.
TEST(EpochAnswerTest, BoundedInflationAndBlockRange) {
  httpclient::FakeClient client;
  const std::string root = SeedRoot(1);
  auto url = [&](int k) { return util::Format("%s/api/blockchain/epoch?epoch=%d", root, k); };
  client.Reply(url(1), 200, testing::Gzip("[" + std::string(size_t{2} << 20, ' ')));
  client.Reply(url(2), 200, "[]");  // not gzip
  client.Reply(url(3), 200, testing::Gzip(testing::ScriptBlockJson(5, "h5")));
  client.Reply(url(4), 200, testing::Gzip("[" + testing::ScriptBlockJson(5000, "h5000") + "]"));
  client.Reply(url(5), 404, R"({"error":"Epoch 5 noch nicht abgeschlossen"})");
  client.Reply(url(6), 200, testing::Gzip("[" + testing::ScriptBlockJson(6000, "h6000") + "]"));
  struct Case {
    int epoch;
    std::string error;  // empty: an answer
    int status;
    size_t blocks;
  } cases[] = {
      {1, "gzip: entpackt mehr als 1048576 Bytes", 0, 0},
      {2, "gzip: ungueltige Daten", 0, 0},
      {3, "JSON-Decode fehlgeschlagen (Seed liefert ggf. Error-Objekt statt Block-Array)", 0, 0},
      {4,
       "JSON-Decode fehlgeschlagen (Seed liefert ggf. Error-Objekt statt Block-Array): Block #5000 "
       "ausserhalb 4000",
       0, 0},
      {5, "", 404, 0},
      {6, "", 200, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.epoch);
    util::Result<EpochAnswer> a = FetchEpochBlocks(client, root, c.epoch, kEpochRequestTimeout,
                                                   size_t{1} << 20, size_t{1} << 20);
    if (!c.error.empty()) {
      ASSERT_FALSE(a.ok());
      EXPECT_EQ(a.error().message().rfind(c.error, 0), 0u) << a.error().message();
      continue;
    }
    ASSERT_TRUE(a.ok()) << a.error().message();
    EXPECT_EQ(a->status, c.status);
    EXPECT_EQ(a->blocks.size(), c.blocks);
  }
}

// Epochs while far behind (the first passed over up to the local tip), then batches up to the
// seed's tip, ended by the empty answer at the target.
TEST_F(CatchUpTest, EpochsThenBatchesUpToTheSeedTip) {
  NodePtr a = Local("a", 1500);
  ASSERT_NE(a, nullptr);
  Seed(1, 4000);
  const int64_t loaded = sync().HttpFastSyncFromSeed(*a->chain(), SeedRoot(1), 4000);
  EXPECT_EQ(loaded, 2500);
  EXPECT_EQ(a->chain()->GetHeight(), 4000u);
  std::vector<std::string> epochs = seeds_->Asked("/api/blockchain/epoch");
  ASSERT_EQ(epochs.size(), 3u);
  EXPECT_NE(epochs.front().find("epoch=1"), std::string::npos);
  EXPECT_NE(epochs.back().find("epoch=3"), std::string::npos);
  const std::vector<std::string> lists = seeds_->Asked("/api/blockchain/blocks");
  ASSERT_FALSE(lists.empty());
  EXPECT_NE(lists.back().find("from=4000&limit=1&"), std::string::npos) << lists.back();
}

// The seeds that do not help the epoch phase: the batches start at once from the local height;
// near the target no epoch is asked; at the target one request of one block ends it.
TEST_F(CatchUpTest, EpochFallbacksAndTheTargetAtTheLocalHeight) {
  struct Case {
    const char* name;
    uint64_t seed_height;
    bool epochs;
    int64_t loaded;
    size_t epoch_requests;
  } cases[] = {
      {"404", 2700, false, 2100, 1},
      {"near", 2500, true, 1900, 0},
      {"at target", 600, true, 0, 0},
  };
  NodePtr a = Local("a", 600);
  ASSERT_NE(a, nullptr);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    seeds_->Forget();
    ASSERT_TRUE(a->chain()->TruncateToHeight(599) || a->chain()->GetHeight() == 600);
    ASSERT_EQ(a->chain()->GetHeight(), 600u);
    Seed(1, c.seed_height).epochs = c.epochs;
    EXPECT_EQ(sync().HttpFastSyncFromSeed(*a->chain(), SeedRoot(1), c.seed_height), c.loaded);
    EXPECT_EQ(seeds_->Asked("/api/blockchain/epoch").size(), c.epoch_requests);
    const std::vector<std::string> lists = seeds_->Asked("/api/blockchain/blocks");
    ASSERT_FALSE(lists.empty());
    EXPECT_NE(lists.front().find("from=600&"), std::string::npos) << lists.front();
    if (c.loaded == 0) {
      EXPECT_EQ(lists.size(), 1u);
      EXPECT_NE(lists.front().find("limit=1&"), std::string::npos);
    }
  }
}

// A block list over the byte cap is asked again with half the limit, so large blocks never
// stall the download.
TEST_F(CatchUpTest, ListOverTheByteCapIsAskedAgainSmaller) {
  FakeSeed& s = Seed(1, 1700);
  // Room for 150 blocks: the first asks are too big, 100 always fits.
  max_block_list_bytes_ = s.List(10, 150).size();
  mgr_.reset();
  mgr();
  NodePtr a = Local("a", 10);
  ASSERT_NE(a, nullptr);
  EXPECT_EQ(sync().HttpFastSyncFromSeed(*a->chain(), SeedRoot(1), 1700), 1690);
  EXPECT_EQ(a->chain()->GetHeight(), 1700u);
  bool shrunk = false;
  for (const std::string& u : seeds_->Asked("from=10&"))
    shrunk |= u.find("limit=845&") != std::string::npos;
  EXPECT_TRUE(shrunk);
}

// A state-hash mismatch in the third batch: the chain keeps what it had before that batch and
// the result counts the first two.
TEST_F(CatchUpTest, StateHashMismatchDropsTheWholeBatch) {
  NodePtr a = Local("a", 100);
  ASSERT_NE(a, nullptr);
  FakeSeed& s = Seed(1, 450);
  s.blocks[350].state_hash = std::string(64, 'e');  // not part of the block hash
  EXPECT_EQ(sync().HttpFastSyncFromSeed(*a->chain(), SeedRoot(1), 450), 200);
  EXPECT_EQ(a->chain()->GetHeight(), 300u);
}

// A download that ends early leaves its pending prefetch behind: the prefetch owns its request
// and ends at once when the manager stops, without an answer from the seed.
TEST_F(CatchUpTest, AbandonedPrefetchEndsOnShutdown) {
  NodePtr a = Local("a", 100);
  ASSERT_NE(a, nullptr);
  FakeSeed& s = Seed(1, 450);
  s.blocks[150].state_hash = std::string(64, 'e');
  seeds_->hold = [](const std::string& url) { return url.find("from=200&") != std::string::npos; };
  EXPECT_EQ(sync().HttpFastSyncFromSeed(*a->chain(), SeedRoot(1), 450), 0);
  EXPECT_EQ(a->chain()->GetHeight(), 100u);
  EXPECT_TRUE(TaskRunning("http-sync-prefetch"));
  mgr().StopAll();
  EXPECT_FALSE(TaskRunning("http-sync-prefetch"));
}

// A seed without the blocks the chain needs next: the gap line, the fork repair, then the
// full reset.
TEST_F(CatchUpTest, GapLeadsToForkRepairThenFullReset) {
  NodePtr a = Local("a", 80);
  ASSERT_NE(a, nullptr);
  FakeSeed& s = Seed(1, 300);
  s.blocks.erase(s.blocks.begin(), s.blocks.begin() + 90);
  s.first = 90;
  s.claimed = 300;
  (void)sync().HttpFastSyncFromSeed(*a->chain(), SeedRoot(1), 300);
  EXPECT_EQ(CountLinesOf("Manager", "HTTP-Fast-Sync: Luecke erkannt! Seed " + SeedRoot(1) +
                                        " hat keine Blocks 80-89 (Luecke: 10 Blocks). Starte "
                                        "Fork-Repair."),
            1);
  EXPECT_EQ(CountLogs("HTTP-Fork-Repair: Suche Common Ancestor"), 1);
  EXPECT_EQ(CountLogs("versuche Full-Chain-Reset via BootstrapFromBlocks (Seed-Blocks ab #90)"), 1);
  // The reset's first batch does not hold the snapshot's block: nothing was cleared.
  EXPECT_EQ(a->chain()->GetHeight(), 80u);
}

// Chains that agree up to index 700: the anchor is 700, the chain keeps 0 … 700 and the
// reload asks from 701.
TEST_F(CatchUpTest, ForkRepairFindsTheNewestSharedBlock) {
  NodePtr a = Local("a", 1000);
  ASSERT_NE(a, nullptr);
  FakeSeed& s = Seed(1, 1000);
  for (size_t i = 701; i < s.blocks.size(); ++i) s.blocks[i].hash = util::Format("fork%d", i);
  EXPECT_EQ(sync().HttpForkRepair(*a->chain(), SeedRoot(1), 1000), 0);
  EXPECT_EQ(CountLogs("Common Ancestor bei #700 (Fork-Tiefe: 300 Blocks)"), 1);
  EXPECT_EQ(a->chain()->GetHeight(), 701u);
  const std::vector<std::string> lists = seeds_->Asked("/api/blockchain/blocks");
  ASSERT_FALSE(lists.empty());
  EXPECT_NE(lists.front().find("from=701&"), std::string::npos);
  EXPECT_EQ(recorder_->Count("BackupBeforeReset"), 1);
}

// Peers may refill the cut chain while the repair's first batch is on its way: blocks that
// arrive as the seed has them count as repaired, the minority's own blocks arriving again do
// not (that repair failed, and the caller escalates).
TEST_F(CatchUpTest, ForkRepairCountsBlocksPeersBroughtMeanwhile) {
  Seed(1, 100);
  std::unique_ptr<testing::TestBlockMaker> minority =
      maker_.Branch(60, maker_dir_.File("minority"), "minority-miner");
  while (minority->Height() < 100) minority->Next();
  NodePtr a = Create("a", "peer", 0);
  ASSERT_NE(a, nullptr);
  struct Case {
    const char* name;
    const std::vector<core::Block>* refill;
    int64_t result;
    std::string tip;
  } cases[] = {
      {"the seed's blocks", &maker_.blocks(), 40, maker_.blocks()[99].hash},
      {"the minority's blocks", &minority->blocks(), 0, minority->blocks()[99].hash},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    if (a->chain()->GetHeight() > 60) {
      ASSERT_TRUE(a->chain()->TruncateToHeight(59));
    }
    ASSERT_TRUE(testing::TestBlockMaker::Feed(*a->chain(), minority->blocks()).ok());
    bool refilled = false;
    seeds_->before_answer = [&](const std::string& url) {
      if (refilled || url.find("/api/blockchain/blocks?from=60&") == std::string::npos) return;
      refilled = true;
      ASSERT_TRUE(testing::TestBlockMaker::Feed(*a->chain(), *c.refill).ok());
    };
    EXPECT_EQ(sync().HttpForkRepair(*a->chain(), SeedRoot(1), 100), c.result);
    EXPECT_TRUE(refilled);
    EXPECT_EQ(a->chain()->GetLastBlock()->hash, c.tip);
    seeds_->before_answer = nullptr;
  }
}

// The full reset's guards refuse before anything changes.
TEST_F(CatchUpTest, FullResetGuards) {
  struct Case {
    const char* name;
    uint64_t local, target, first;
    bool archive;
    std::string refusal;  // empty: no guard refuses
  } cases[] = {
      {"gap", 500, 600, 600, false, "Seed hat keine Bloecke unter 600, lokal bei 500"},
      {"80 percent", 150, 119, 1, false,
       "HTTP-Full-Chain-Reset: BLOCKIERT — Seed-Height 119 ist drastisch unter lokaler Height 150 "
       "(Schwelle: 120). Reset wuerde 31 Bloecke verlieren! Chain bleibt erhalten."},
      {"at threshold", 150, 120, 1, false, ""},
      {"archive", 150, 150, 1, true, "BLOCKIERT — ArchiveMode aktiv"},
      {"small chain", 100, 10, 200, false, ""},
  };
  NodePtr a = Local("a", 500);
  ASSERT_NE(a, nullptr);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    if (a->chain()->GetHeight() > c.local) {
      ASSERT_TRUE(a->chain()->TruncateToHeight(c.local - 1));
    }
    a->chain()->SetArchiveMode(c.archive);
    const int before = CountLogs("BLOCKIERT");
    // No seed answers: past the guards the reset ends at its first download.
    EXPECT_EQ(sync().HttpFullChainReset(*a->chain(), SeedRoot(9), c.target, c.first), 0);
    if (c.refusal.empty()) {
      EXPECT_EQ(CountLogs("BLOCKIERT"), before);
    } else {
      EXPECT_EQ(CountLogs(c.refusal), 1);
    }
    EXPECT_EQ(a->chain()->GetHeight(), c.local);
  }
}

}  // namespace
}  // namespace zovuduv::node
