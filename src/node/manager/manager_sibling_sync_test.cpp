/*
 * Puts nodes that share one database through two operations of their manager and checks heights,
 * log counts and promotion fields. The first test feeds new blocks to one node only and then has
 * the manager bring the other one level from the stored blocks; its cases run on the same two
 * nodes, so each starts from the chain the case before it left. The second builds three equal
 * chains, puts a snapshot file into their common folder and reads the report of an emergency
 * rebuild.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "node/manager/local_relay_test_support.h"
#include "util/file.h"

namespace zovuduv::node {
namespace {

class SiblingSyncTest : public testing::LocalRelayTest {};

// A sibling a few blocks behind the chain that was moved on gets the stored blocks appended and
// credited as seen; from 50 behind it is rebuilt and the gain counts as a catch-up.
TEST_F(SiblingSyncTest, SmallGapsAppendLargeGapsRebuild) {
  struct Case {
    int gap;
    bool incremental;
  };
  const std::vector<Case> cases = {{1, true}, {49, true}, {50, false}};
  UseSharedDB();
  std::vector<NodePtr> n = CreateAll({"alpha", "bravo"});
  ASSERT_EQ(n.size(), 2u);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.gap);
    // Log lines pile up over the cases, so later checks compare with these counts from before the
    // sync.
    const int appended_before = CountLogs("Sibling-IncrSync:");
    const int rebuilt_before = CountLogs("Sibling-Blockchain State aus");
    const Node::PromotionFields before = n[1]->promotion_fields();
    const uint64_t h = n[1]->chain()->GetHeight();
    Feed(n[0], maker_.Extend(c.gap));
    ASSERT_EQ(n[0]->chain()->GetHeight(), h + c.gap);

    mgr().SyncSiblingBlockchainsFromDB(n[0]->chain());
    EXPECT_EQ(n[1]->chain()->GetHeight(), h + c.gap);
    EXPECT_EQ(n[1]->chain()->GetLastBlock()->hash, maker_.Tip().hash);
    const Node::PromotionFields after = n[1]->promotion_fields();
    if (c.incremental) {
      // The gap is part of the text and no two cases share one, so the full count can be checked
      // against 1.
      EXPECT_EQ(
          CountLogs(util::Format("Sibling-IncrSync: %d Blocks inkrementell hinzugefuegt", c.gap)),
          1);
      EXPECT_EQ(after.blocks_seen, before.blocks_seen + c.gap);
      EXPECT_EQ(CountLogs("Sibling-Blockchain State aus"), rebuilt_before);
    } else {
      EXPECT_EQ(CountLogs("Sibling-IncrSync:"), appended_before);
      EXPECT_EQ(CountLogs("Sibling-Blockchain State aus"), rebuilt_before + 1);
      EXPECT_EQ(after.blocks_seen, before.blocks_seen);
      // The rebuilt blocks are not credited as seen, so join_height takes up the gain: with a gap
      // of 50 it must be 50 above h - blocks_seen.
      EXPECT_EQ(after.join_height, h + c.gap - before.blocks_seen);
    }
  }
  // Level with the source and nothing to repair: not counted, no summary.
  const int summaries = CountLogs("Sibling-Blockchain(s) aus shared DB synchronisiert");
  mgr().SyncSiblingBlockchainsFromDB(n[0]->chain());
  EXPECT_EQ(CountLogs("Sibling-Blockchain(s) aus shared DB synchronisiert"), summaries);
}

// Three nodes over one database share one snapshot folder: one file deleted, three rebuilt.
TEST_F(SiblingSyncTest, EmergencyRebuildDeletesSharedSnapshotOnce) {
  UseSharedDB();
  std::vector<NodePtr> n = CreateAll({"alpha", "bravo", "charlie"});
  ASSERT_EQ(n.size(), 3u);
  std::vector<core::Block> run = maker_.Extend(3);
  for (const NodePtr& node : n) Feed(node, run);
  const std::string snapshot = n[0]->chain()->SnapshotDir() + "/state_snapshot.json";
  ASSERT_EQ(n[1]->chain()->SnapshotDir(), n[0]->chain()->SnapshotDir());
  ASSERT_TRUE(util::WriteFileAtomic(snapshot, "{}").ok());

  boost::json::object r = mgr().EmergencyStateRebuild();
  EXPECT_TRUE(r["success"].as_bool());
  EXPECT_EQ(r["snapshots_deleted"].to_number<int64_t>(), 1);
  EXPECT_EQ(r["nodes_rebuilt"].to_number<int64_t>(), 3);
  ASSERT_EQ(r["heights"].as_array().size(), 3u);
  // Height counts blocks: genesis and the three fed ones make 4.
  for (const boost::json::value& h : r["heights"].as_array()) EXPECT_EQ(h.to_number<int64_t>(), 4);
  EXPECT_EQ(r["message"].as_string(),
            "State-Rebuild abgeschlossen: 1 Snapshots geloescht, 3 Nodes neu aufgebaut");
  EXPECT_FALSE(util::FileExists(snapshot));

  // The first run removed the file and left none behind, so a second run has nothing to delete.
  EXPECT_EQ(mgr().EmergencyStateRebuild()["snapshots_deleted"].to_number<int64_t>(), 0);
}

}  // namespace
}  // namespace zovuduv::node
