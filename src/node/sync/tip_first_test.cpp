// Tip-first sync and the seed snapshot: the window is used only whole and anchored, a failed
// rebuild leaves the store as it was, and the snapshot file is replaced only by a whole one.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "node/sync/catch_up_test_support.h"
#include "util/file.h"

namespace zovuduv::node {
namespace {

using testing::CatchUpTest;
using testing::FakeSeed;
using testing::SeedRoot;

class TipFirstTest : public CatchUpTest {
 protected:
  // Seed 1 with the maker's first `n` blocks and its snapshot at the tip.
  FakeSeed& SnapshotSeed(uint64_t n) {
    FakeSeed& s = Seed(1, n);
    s.snapshot_json = MakerSnapshot();
    return s;
  }
  std::optional<uint64_t> StoredTop(const NodePtr& n) {
    return n->chain()->GetBlockDB()->GetLastHeight();
  }
};

TEST_F(TipFirstTest, SnapshotAndTheNewestBlocksMakeTheChainCurrent) {
  NodePtr a = Local("a", 100);
  ASSERT_NE(a, nullptr);
  SnapshotSeed(3000);
  ASSERT_TRUE(sync().TipFirstSyncFromSeed(*a->chain(), SeedRoot(1), 3000));
  EXPECT_EQ(a->chain()->GetHeight(), 3000u);
  EXPECT_EQ(seeds_->Asked("/api/snapshot/state").size(), 1u);
  const std::vector<std::string> lists = seeds_->Asked("/api/blockchain/blocks");
  ASSERT_EQ(lists.size(), 6u);
  for (size_t i = 0; i < 5; ++i) {
    EXPECT_NE(lists[i].find(util::Format("from=%d&limit=100&", 2500 + 100 * i)), std::string::npos)
        << lists[i];
  }
  EXPECT_NE(lists[5].find("from=3000&limit=1&"), std::string::npos);
  EXPECT_TRUE(sync().IsHistoryFillRunning());
}

// Each failure returns false and leaves the store with the blocks it had.
TEST_F(TipFirstTest, FailuresStoreNothing) {
  struct Case {
    const char* name;
    std::function<void(FakeSeed&)> spoil;
    bool block_requests;
    std::string line;
  } cases[] = {
      {"protocol version",
       [](FakeSeed& s) {
         const size_t at = s.snapshot_json.find("\"protocol_version\":");
         ASSERT_NE(at, std::string::npos);
         s.snapshot_json.replace(at, std::string("\"protocol_version\":6").size(),
                                 "\"protocol_version\":5");
       },
       false, "TIP-FIRST-SYNC: Snapshot-Download fehlgeschlagen"},
      {"503 blocks", [](FakeSeed& s) { s.blocks_status = 503; }, true,
       "TIP-FIRST-SYNC: Keine Blocks vom Seed erhalten"},
      // A valid snapshot, one window block altered under its hash.
      {"altered block", [](FakeSeed& s) { s.blocks[700].miner_name = "forged"; }, true,
       "TIP-FIRST-SYNC: Blocks vom Seed ungueltig"},
      // The window passes, the state it leads to does not: the rebuild fails and the window
      // goes out of the store again.
      {"wrong state",
       [](FakeSeed& s) {
         const size_t list = s.snapshot_json.find("\"balances\":{\"");
         ASSERT_NE(list, std::string::npos);
         const size_t value = s.snapshot_json.find("\":", list + 13) + 2;
         char& digit = s.snapshot_json[value];
         digit = digit == '9' ? '1' : static_cast<char>(digit + 1);
       },
       true, "TIP-FIRST-SYNC: State-Rebuild aus Snapshot + Blocks fehlgeschlagen"},
  };
  NodePtr a = Local("a", 100);
  ASSERT_NE(a, nullptr);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    seeds_->Forget();
    FakeSeed& s = SnapshotSeed(1000);
    c.spoil(s);
    const int before = CountLogs(c.line);
    EXPECT_FALSE(sync().TipFirstSyncFromSeed(*a->chain(), SeedRoot(1), 1000));
    EXPECT_EQ(CountLogs(c.line) - before, 1);
    EXPECT_EQ(seeds_->Asked("/api/blockchain/blocks").empty(), !c.block_requests);
    EXPECT_EQ(StoredTop(a), std::optional<uint64_t>(99));
    EXPECT_EQ(a->chain()->GetHeight(), 100u);
  }
}

// The full reset's snapshot: a plain-JSON answer leaves the old file, a gzip one replaces it.
TEST_F(TipFirstTest, SeedSnapshotReplacesTheFileOnlyWhenWhole) {
  NodePtr a = Local("a", 30);
  ASSERT_NE(a, nullptr);
  const std::string path = a->chain()->SnapshotDir() + "/state_snapshot.json";
  ASSERT_TRUE(util::WriteFileAtomic(path, "old").ok());
  FakeSeed& s = Seed(1, 40);
  s.snapshot_json = MakerSnapshot();
  s.snapshot_plain = true;
  sync().DownloadSeedSnapshot(*a->chain(), SeedRoot(1),
                              [](const core::StateSnapshot&) { return util::Ok(); });
  EXPECT_EQ(util::ReadFile(path).value(), "old");
  EXPECT_EQ(CountLogs("Snapshot-Download: Gzip-Dekomprimierung fehlgeschlagen"), 1);
  EXPECT_FALSE(util::FileExists(path + ".tmp"));
  s.snapshot_plain = false;
  sync().DownloadSeedSnapshot(*a->chain(), SeedRoot(1),
                              [](const core::StateSnapshot&) { return util::Ok(); });
  EXPECT_EQ(util::ReadFile(path).value(), s.snapshot_json);
}

}  // namespace
}  // namespace zovuduv::node
