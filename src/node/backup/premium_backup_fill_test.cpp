// The premium full-chain run's backup fallback: chunks below the first stored block are read
// in name order until one starts at or above it, and only blocks that link down from that
// block are stored.
#include <gtest/gtest.h>

#include "node/backup/chain_backup.h"
#include "node/backup/chunk_files.h"
#include "node/instance/test_block_maker.h"
#include "node/manager/manager_test_support.h"
#include "util/file.h"

namespace zovuduv::node {
namespace {

// This height lies inside the chunk 1230–1239, so the last chunk needed holds four absent blocks,
// #1230 to #1233, and six that the store already has.
constexpr uint64_t kFirst = 1234;
constexpr uint64_t kMade = 1300;

class PremiumBackupFillTest : public testing::ManagerTest {
 protected:
  // The members declared below, including the backup service and the block maker, are built before
  // this body runs. The service and the manager need each other: the manager gets the service
  // through its options, and the service is attached once the manager exists.
  PremiumBackupFillTest() {
    clock_.SetWall(util::WallTime(std::chrono::seconds(testing::kMakerNow)));
    loader_ = OpenAndLoadChain(&clock_);
    (void)util::MakeDirs(data_dir_);
    ManagerOptions o;
    o.clock = &clock_;
    o.node_options = NodeTemplate();
    o.services = rec_->AsServices(rec_);
    o.services.chain_backup = backup_;
    o.peer_registry_push.client = std::make_shared<httpclient::FakeClient>();
    mgr_ = std::make_unique<Manager>(std::move(o));
    mgr_->set_data_dir(data_dir_);
    backup_->Attach(mgr_.get());
    while (maker_.Height() < kMade) maker_.Next();
  }
  // A node whose store holds the maker's blocks kFirst and above only.
  NodePtr Node() {
    PlaceWallet("data/pv", 1);
    auto n = mgr().CreateNode(Cfg("pv"));
    EXPECT_TRUE(n.ok()) << n.error().message();
    if (!n.ok()) return nullptr;
    // The span covers the first kMade blocks, heights 0 to 1299.
    EXPECT_TRUE(testing::TestBlockMaker::Feed(
                    *(*n)->chain(), std::span<const core::Block>(maker_.blocks().data(), kMade))
                    .ok());
    // Both ends are deleted, so #1233 goes and #1234 becomes the first stored block. Feeding the
    // whole chain first lets it build up from genesis before its lower part is removed.
    EXPECT_TRUE((*n)->chain()->GetBlockDB()->DeleteRange(0, kFirst - 1).ok());
    return *n;
  }
  // The name claims ten heights from start whatever blocks are passed, which lets a test store
  // altered content under a proper name. A failed ASSERT leaves this helper, not the test that
  // called it.
  void Chunk(uint64_t start, std::vector<core::Block> blocks) {
    const std::string dir = ChainBackupDir(data_dir_);
    ASSERT_TRUE(util::MakeDirs(dir).ok());
    ASSERT_TRUE(WriteBlocksGzip(pagestore::Env::Default(),
                                dir + "/" + BackupChunkName(start, start + 9), blocks)
                    .ok());
  }
  // The blocks #start to #start + 9; the maker must already hold them.
  std::vector<core::Block> Range(uint64_t start) const {
    return {maker_.blocks().begin() + start, maker_.blocks().begin() + start + 10};
  }

  const std::string data_dir_ = tmp_.File("data");
  std::shared_ptr<ChainBackupService> backup_ = MakeChainBackup();
  testing::TestBlockMaker maker_{tmp_.File("maker")};
};

TEST_F(PremiumBackupFillTest, ChunksBelowTheFirstBlockThatLinkAreStored) {
  NodePtr pv = Node();
  ASSERT_NE(pv, nullptr);
  Chunk(1220, Range(1220));
  Chunk(1230, Range(1230));
  // Never read: the scan stops at the first chunk at or above the first stored block.
  const std::string late = ChainBackupDir(data_dir_) + "/" + BackupChunkName(1240, 1249);
  ASSERT_TRUE(util::WriteFileAtomic(late, "not gzip").ok());

  core::BlockDB& db = *pv->chain()->GetBlockDB();
  // Four blocks, #1230 to #1233, come from the upper chunk and ten from 1220–1229, which makes 14.
  EXPECT_EQ(mgr().RestoreMissingBlocksFromBackup(*pv, db), 14u);
  EXPECT_EQ(db.GetFirstHeight(), 1220u);
  EXPECT_EQ(db.Get(1233)->hash, maker_.blocks()[1233].hash);
  EXPECT_EQ(CountLinesOf("PV-FULLCHAIN",
                         "PV pv: 10 Blocks aus Backup blocks_0000001230-0000001239.json.gz "
                         "wiederhergestellt (#1230–#1239)"),
            0)
      << "only the blocks below the first stored one count";
  EXPECT_EQ(CountLinesOf("PV-FULLCHAIN",
                         "PV pv: 4 Blocks aus Backup blocks_0000001230-0000001239.json.gz "
                         "wiederhergestellt (#1230–#1239)"),
            1);
  EXPECT_EQ(CountLogs("nicht lesbar"), 0);
}

// The altered block sits directly below the first stored one, where linking down begins, so
// nothing under it can be joined either.
TEST_F(PremiumBackupFillTest, AChunkThatDoesNotLinkIsRefusedWhole) {
  NodePtr pv = Node();
  ASSERT_NE(pv, nullptr);
  std::vector<core::Block> forged = Range(1230);
  // Position 3 is #1233. Its stored hash is unchanged and still matches the prev_hash of #1234, so
  // comparing links is not enough to catch it; the hash has to be recomputed.
  forged[3].timestamp += 1;  // block 1233 no longer hashes to its hash
  Chunk(1230, forged);
  core::BlockDB& db = *pv->chain()->GetBlockDB();
  EXPECT_EQ(mgr().RestoreMissingBlocksFromBackup(*pv, db), 0u);
  EXPECT_EQ(db.GetFirstHeight(), kFirst);
  EXPECT_EQ(CountLogs("PV pv: Backup-Fallback — keine passenden Backup-Dateien gefunden"), 1);
}

TEST_F(PremiumBackupFillTest, AFullBackupCompletesTheChainWithoutASeed) {
  NodePtr pv = Node();
  ASSERT_NE(pv, nullptr);
  // This writes 124 chunks, the last being 1230–1239. Its upper six blocks are already stored, so
  // the expected count is 1234, for #0 to #1233, and not 1240.
  for (uint64_t start = 0; start < 1240; start += 10) Chunk(start, Range(start));
  // The empty second argument leaves the backup as the source of the blocks.
  mgr().EnsureFullChainForPV(*pv, {});
  EXPECT_EQ(pv->chain()->GetBlockDB()->GetFirstHeight(), 0u);
  EXPECT_EQ(CountLinesOf("PV-FULLCHAIN",
                         "PV pv: Backup-Fallback erfolgreich — 1234 Blocks wiederhergestellt"),
            1);
  EXPECT_EQ(CountLogs("Full Chain wiederhergestellt! 1234 Blocks eingefuegt"), 1);
  EXPECT_EQ(OpCount("pv_fullchain_repair_failed"), 0);
}

}  // namespace
}  // namespace zovuduv::node
