/*
 * These tests drive BlockDB through its public methods against real files in temporary folders.
 * The fixture opens one database per test. Small helpers build blocks whose hashes link by naming,
 * store them in one batch and read them back as heights, so that expectations are plain number
 * lists. Bytes that the block encoder would not produce go in through a raw transaction, and
 * failing disk writes come from a fault-injecting Env armed just before the operation under test.
 * The index tests build on a stored chain: the lazy build wipes and indexes the newest blocks,
 * then the background build fills in the heights below the start it returned.
 */
#include "core/blockdb/blockdb.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cmath>
#include <fstream>
#include <limits>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "pagestore/errors.h"
#include "pagestore/fault_env.h"
#include "ruriro/tasks.h"
#include "testsupport/temp_dir.h"
#include "util/console.h"
#include "util/format.h"
#include "util/json.h"

namespace zovuduv::core {
namespace {

using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::StartsWith;

// The one place that names hashes. MakeBlock uses it for a block's own hash and for its
// predecessor's, so block 4 carries "hash-4" and "hash-3", and consecutive blocks link without
// being built together.
std::string HashOf(uint64_t index) { return util::Format("hash-%d", index); }

// A small block whose hash links to its predecessor's by the HashOf naming.
Block MakeBlock(uint64_t index, std::string miner = "node1") {
  Block b;
  b.index = index;
  b.timestamp = 1'700'000'000 + static_cast<int64_t>(index);
  // Block 0 has no predecessor, and index - 1 on the unsigned 0 would wrap to the largest height,
  // so its link is the empty text.
  b.prev_hash = index == 0 ? "" : HashOf(index - 1);
  b.hash = HashOf(index);
  b.miner_name = std::move(miner);
  b.miner_address = "zideminer";
  b.transactions_null = false;
  b.validators_null = false;
  return b;
}

// The end is exclusive: Blocks(1, 4) gives the blocks 1, 2 and 3. The run is linked within itself,
// and a run that starts above 0 still names the hash of the block before it, so two adjoining runs
// link when stored together.
std::vector<Block> Blocks(uint64_t from, uint64_t to_exclusive) {
  std::vector<Block> out;
  for (uint64_t i = from; i < to_exclusive; ++i) out.push_back(MakeBlock(i));
  return out;
}

// Keeps the order of the list, so comparing the result checks the order of a read as well as its
// contents.
std::vector<uint64_t> Indexes(const std::vector<Block>& blocks) {
  std::vector<uint64_t> out;
  for (const Block& b : blocks) out.push_back(b.index);
  return out;
}

// Each test gets its own folder and an open database in it. The member order matters: db_ is
// declared last and so destroyed first, while the folder holding its file and the clock it points
// to still exist.
class BlockDBTest : public ::testing::Test {
 protected:
  void SetUp() override { Reopen(); }

  // Closes the current handle before opening the same folder again, since Open has no lock
  // time-out and the old handle still holds the file. What a test reads afterwards comes from the
  // file and not from the old handle. A failed ASSERT in here ends only this helper; the calling
  // test runs on.
  void Reopen(const BlockDBOptions& options = {}) {
    if (db_) {
      ASSERT_TRUE(db_->Close().ok());
    }
    db_.reset();
    BlockDBOptions o = options;
    // Nothing advances this clock, so the elapsed time in the index builds' console lines is 0s
    // and tests can compare those lines as exact text.
    if (o.clock == nullptr) o.clock = &clock_;
    auto opened = BlockDB::Open(dir_.path(), o);
    ASSERT_TRUE(opened.ok()) << opened.error().message();
    db_ = *opened;
  }

  // Writes raw bytes, bypassing the block encoding.
  void PutRaw(std::string_view bucket, std::string_view key, std::string_view value) {
    // This path also skips the index entries that Put would write. The bucket is used without a
    // check, so its name must be one that exists.
    ASSERT_TRUE(db_->Update([&](BlockDB::WriteTxn& txn) -> util::Result<> {
                     return txn.tx().Bucket(bucket)->Put(key, value);
                   })
                    .ok());
  }

  // One transaction for the whole list, so a test starts from all of the blocks or stops with a
  // failure. PutBatch writes the index entries too, which the index tests have to reckon with.
  void Store(const std::vector<Block>& blocks) { ASSERT_TRUE(db_->PutBatch(blocks).ok()); }

  // Collects the index inside each decoded block, not the key it is stored under. The walk fails
  // on a value that does not decode, so this suits only stores without raw garbage.
  std::vector<uint64_t> StoredHeights() {
    std::vector<uint64_t> out;
    EXPECT_TRUE(db_->ForEach([&](const Block& b) -> util::Result<> {
                     out.push_back(b.index);
                     return util::Ok();
                   })
                    .ok());
    return out;
  }

  util::FakeClock clock_;
  testsupport::TempDir dir_{"blockdb"};
  std::shared_ptr<BlockDB> db_;
};

TEST(HeightKeyTest, BigEndianAndShortKeys) {
  // The most significant byte comes first, which makes byte order equal height order: 255 ends in
  // 00 FF and 256 in 01 00, so 255 sorts first. With the lowest byte first, FF 00 would sort after
  // 00 01. Reading a key back takes its first 8 bytes and ignores what follows, while 7 bytes give
  // no height at all.
  EXPECT_EQ(HeightToKey(0x0102030405060708), std::string("\x01\x02\x03\x04\x05\x06\x07\x08", 8));
  EXPECT_EQ(KeyToHeight(HeightToKey(UINT64_MAX)), UINT64_MAX);
  EXPECT_EQ(KeyToHeight(HeightToKey(300) + "suffix"), 300u);
  EXPECT_EQ(KeyToHeight(std::string(7, '\0')), std::nullopt);
  // Key order is height order.
  EXPECT_LT(HeightToKey(255), HeightToKey(256));
}

TEST_F(BlockDBTest, FreshDatabaseIsEmptyEverywhere) {
  const ChainMeta meta = db_->LoadMeta();
  EXPECT_EQ(meta.height, 0u);
  EXPECT_EQ(meta.difficulty, 0u);
  EXPECT_FALSE(meta.found);
  EXPECT_EQ(db_->GetFirstHeight(), std::nullopt);
  EXPECT_EQ(db_->GetLastHeight(), std::nullopt);
  EXPECT_EQ(db_->Count(), 0u);
  // The two checks judge an empty store differently: ValidateConsistency does not call it
  // consistent, whereas the genesis check passes with an empty reason. Callers that treat "no
  // blocks" as a special case depend on this difference.
  const ConsistencyResult c = db_->ValidateConsistency();
  EXPECT_EQ(c.total_blocks, 0u);
  EXPECT_FALSE(c.is_consistent);
  const GaplessCheck g = db_->VerifyFullChainNoGapsFromGenesis();
  EXPECT_EQ(g.height, 0u);
  EXPECT_EQ(g.reason, "");
  const StorageQuickHealth q = db_->ComputeStorageQuickHealth(0);
  EXPECT_TRUE(q.available);
  EXPECT_TRUE(q.empty_db);
  EXPECT_EQ(q.hint_de, "Keine Bloecke in der BlockDB — Schnelltest.");
  EXPECT_FALSE(db_->HasIndexes());
  EXPECT_FALSE(db_->HasPartialIndexes());

  struct stat st {};
  ASSERT_EQ(::stat(db_->Path().c_str(), &st), 0);
  // The mask keeps just the permission bits, since st_mode also carries the file type.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(db_->Path(), dir_.File("blocks.db"));
  EXPECT_GT(db_->DBSize(), 0);
}

TEST_F(BlockDBTest, OpenCreatesOnlyMissingBucketsAndKeepsData) {
  Store(Blocks(0, 3));
  // Drop two buckets as an older file might lack them.
  ASSERT_TRUE(db_->Update([](BlockDB::WriteTxn& txn) -> util::Result<> {
                   ZV_RETURN_IF_ERROR(txn.tx().DeleteBucket("tx_index"));
                   return txn.tx().DeleteBucket("index_meta");
                 })
                  .ok());
  // Opening again has to create the two dropped buckets while leaving `blocks` as it is. The names
  // come back in byte order, which is why the expected list is alphabetical and not in the order
  // of creation.
  Reopen();
  EXPECT_THAT(StoredHeights(), ElementsAre(0, 1, 2));
  std::vector<std::string> names;
  ASSERT_TRUE(db_->View([&](pagestore::Tx& tx) -> util::Result<> {
                   return tx.ForEach([&](std::string_view name, pagestore::Bucket*) {
                     names.emplace_back(name);
                     return util::Ok();
                   });
                 })
                  .ok());
  EXPECT_THAT(names, ElementsAre("addr_blocks", "blocks", "index_meta", "meta", "miner_blocks",
                                 "tx_index"));
}

TEST(BlockDBOpenTest, Failures) {
  // "plain" is an ordinary file, so no folder can be created below it. "garbage" is a proper
  // folder whose blocks.db is 64 KiB of the letter z, so the failure there comes from the page
  // store's open and not from the folder step.
  testsupport::TempDir dir("blockdb-open");
  { std::ofstream(dir.File("plain")) << "x"; }
  ASSERT_EQ(::mkdir(dir.File("garbage").c_str(), 0755), 0);
  {
    std::ofstream f(dir.File("garbage/blocks.db"), std::ios::binary);
    f << std::string(64 * 1024, 'z');
  }
  struct Case {
    std::string name;
    std::string dir;
    std::string prefix;
  };
  const std::vector<Case> cases = {
      {"empty dir text", "", "dataDir darf nicht leer sein"},
      {"dir below a file", dir.File("plain/sub"), "verzeichnis erstellen fehlgeschlagen: "},
      {"not a page-store file", dir.File("garbage"), "blockdb oeffnen fehlgeschlagen: "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto db = BlockDB::Open(c.dir);
    ASSERT_FALSE(db.ok());
    EXPECT_THAT(db.error().message(), StartsWith(c.prefix));
  }
  auto garbage = BlockDB::Open(dir.File("garbage"));
  ASSERT_FALSE(garbage.ok());
  // The German text wraps its cause instead of replacing it, so callers can still recognise the
  // page store's shared error value through Is.
  EXPECT_TRUE(garbage.error().Is(pagestore::ErrInvalid()));
}

TEST(BlockDBOpenTest, BucketCreationFailureClosesTheFile) {
  testsupport::TempDir dir("blockdb-open");
  pagestore::FaultInjectionEnv env;
  const std::string path = dir.File("blocks.db");
  // Offset of the fifth page, counting from page 0. The hook fails writes to blocks.db at or
  // beyond this offset and lets lower ones through; with 4096-byte pages the limit would be 16384.
  const uint64_t first_data_page = 4 * env.PageSize();
  // The creation of a new file passes; the first commit into it does not.
  env.SetHook([&](const pagestore::FileOpInfo& op) {
    return pagestore::FaultDecision{op.op == pagestore::FileOp::kWrite && op.path == path &&
                                    op.offset >= first_data_page};
  });
  auto db = BlockDB::Open(dir.path(), {.env = &env});
  ASSERT_FALSE(db.ok());
  EXPECT_THAT(db.error().message(), StartsWith("buckets erstellen fehlgeschlagen: "));
  EXPECT_TRUE(db.error().Is(pagestore::ErrInjectedFault()));
  // The failed open released its lock: the file opens again at once.
  env.ClearFaults();
  // Going through the same Env and path makes this a real second open of the file. A lock left
  // behind by the failed attempt would make it wait, because Open sets no time-out.
  auto again = BlockDB::Open(dir.path(), {.env = &env});
  ASSERT_TRUE(again.ok()) << again.error().message();
  EXPECT_EQ((*again)->Count(), 0u);
}

TEST_F(BlockDBTest, BlocksRoundTripAndReplace) {
  Block full = MakeBlock(4);
  Transaction t;
  t.hash = "txhash";
  t.type = "transfer";
  t.from = "zidea";
  t.to = "zideb";
  t.amount = 7;
  // Quotes and the characters <, & and > are the ones a JSON encoder may escape, so the comparison
  // of whole blocks below also proves that such text comes back unchanged.
  t.data = "{\"x\":\"<&>\"}";
  full.transactions = {t};
  full.validators = {"node1", "node2"};
  // 0.25 is exact in binary, so comparing the doubles for equality is sound here.
  full.mine_time = 0.25;
  full.supported_version = "0.30.22";
  ASSERT_TRUE(db_->Put(full).ok());
  auto got = db_->Get(4);
  ASSERT_TRUE(got.ok()) << got.error().message();
  EXPECT_EQ(*got, full);

  // Same height, hence the same key: the new block takes the place of the old one and the key
  // count stays at 1.
  Block replacement = MakeBlock(4, "other");
  ASSERT_TRUE(db_->Put(replacement).ok());
  EXPECT_EQ(db_->Get(4)->miner_name, "other");
  EXPECT_EQ(db_->Count(), 1u);

  auto missing = db_->Get(7);
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error().message(), "block #7 nicht gefunden");

  PutRaw("blocks", HeightToKey(8), "{not json");
  auto broken = db_->Get(8);
  ASSERT_FALSE(broken.ok());
  // The decoder's own error, not wrapped in a text of ours.
  EXPECT_THAT(broken.error().message(), ::testing::Not(StartsWith("block")));
}

TEST_F(BlockDBTest, GetRange) {
  Store({MakeBlock(4), MakeBlock(5), MakeBlock(9)});
  struct Case {
    uint64_t from, to;
    std::vector<uint64_t> want;
  };
  // The store holds 4, 5 and 9, and both bounds are inclusive. A reversed range and a range lying
  // wholly in the hole between 5 and 9 give nothing and are not errors. The UINT64_MAX case guards
  // the upper end: a bound computed as to + 1 would wrap to 0 and lose block 9.
  const std::vector<Case> cases = {
      {5, 3, {}}, {0, 10, {4, 5, 9}}, {5, 5, {5}}, {6, 8, {}}, {9, UINT64_MAX, {9}}, {0, 4, {4}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(util::Format("GetRange(%d, %d)", c.from, c.to));
    std::vector<Block> out;
    ASSERT_TRUE(db_->GetRange(c.from, c.to, &out).ok());
    EXPECT_THAT(Indexes(out), ElementsAreArray(c.want));
  }

  // "[]" is valid JSON but not a block. The walk has already appended 4 and 5 when it reaches key
  // 7 and stops there, so `out` keeps those two and block 9 is not read.
  PutRaw("blocks", HeightToKey(7), "[]");
  std::vector<Block> out;
  util::Result<> r = db_->GetRange(0, 10, &out);
  ASSERT_FALSE(r.ok());
  EXPECT_THAT(r.error().message(), StartsWith("block #7 deserialisieren fehlgeschlagen: "));
  EXPECT_THAT(Indexes(out), ElementsAre(4, 5));
}

TEST_F(BlockDBTest, ForEachOrderAndCallbackError) {
  // Stored out of order on purpose: the walks follow the keys, not the order of insertion.
  Store({MakeBlock(2), MakeBlock(0), MakeBlock(1)});
  std::vector<uint64_t> up, down;
  ASSERT_TRUE(db_->ForEach([&](const Block& b) -> util::Result<> {
                   up.push_back(b.index);
                   return util::Ok();
                 })
                  .ok());
  ASSERT_TRUE(db_->ForEachReverse([&](const Block& b) -> util::Result<> {
                   down.push_back(b.index);
                   return util::Ok();
                 })
                  .ok());
  EXPECT_THAT(up, ElementsAre(0, 1, 2));
  EXPECT_THAT(down, ElementsAre(2, 1, 0));

  const util::Error stop("stop");
  int calls = 0;
  // The callback fails on the first block, so a count of 1 shows that the walk stops at once. The
  // returned error equals `stop` itself, with no text wrapped around it.
  util::Result<> r = db_->ForEach([&](const Block&) -> util::Result<> {
    ++calls;
    return stop;
  });
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(), stop);
  EXPECT_EQ(calls, 1);

  // The bad value sits in the middle, so each direction reads one good block first and then meets
  // it: 0 on the way up, 2 on the way down.
  PutRaw("blocks", HeightToKey(1), "nope");
  for (auto walk : {&BlockDB::ForEach, &BlockDB::ForEachReverse}) {
    util::Result<> bad = ((*db_).*walk)([](const Block&) { return util::Ok(); });
    ASSERT_FALSE(bad.ok());
    EXPECT_THAT(bad.error().message(), StartsWith("block deserialisieren fehlgeschlagen: "));
  }
}

TEST_F(BlockDBTest, FirstLastCount) {
  // These heights tell the byte orders apart. With the lowest byte first, 300 (2C 01) would sort
  // before 70 (46 00), and the last height would wrongly come out as 70.
  Store({MakeBlock(3), MakeBlock(300), MakeBlock(70)});
  EXPECT_EQ(db_->GetFirstHeight(), 3u);
  EXPECT_EQ(db_->LowestBlockHeight(), 3u);
  EXPECT_EQ(db_->GetLastHeight(), 300u);
  EXPECT_EQ(db_->Count(), 3u);
}

TEST_F(BlockDBTest, PutBatchIsAllOrNothing) {
  Store({MakeBlock(0)});
  std::vector<Block> batch = Blocks(1, 4);
  // JSON has no form for NaN, so this block cannot be encoded. It is second in the batch, after
  // block 1 was acceptable. The error names the block's index 2, not its position in the list, and
  // block 1 must not remain stored either.
  batch[1].mine_time = std::numeric_limits<double>::quiet_NaN();
  util::Result<> r = db_->PutBatch(batch);
  ASSERT_FALSE(r.ok());
  EXPECT_THAT(r.error().message(), StartsWith("block #2 serialisieren fehlgeschlagen: "));
  EXPECT_THAT(StoredHeights(), ElementsAre(0));

  // The single-block calls fail for the same reason, but their text carries no block number.
  util::Result<> single = db_->Put(batch[1]);
  ASSERT_FALSE(single.ok());
  EXPECT_THAT(single.error().message(), StartsWith("block serialisieren fehlgeschlagen: "));
  util::Result<> indexed = db_->PutAndIndex(batch[1]);
  ASSERT_FALSE(indexed.ok());
  EXPECT_THAT(indexed.error().message(), StartsWith("block serialisieren fehlgeschlagen: "));
}

TEST_F(BlockDBTest, MetaRoundTripAndOddLengths) {
  // The difficulty has its top bit set, so reading it back through a signed 32-bit value would
  // show up as a different number.
  ASSERT_TRUE(db_->SaveMeta(10'000, 0xDEADBEEF).ok());
  ChainMeta m = db_->LoadMeta();
  EXPECT_TRUE(m.found);
  EXPECT_EQ(m.height, 10'000u);
  EXPECT_EQ(m.difficulty, 0xDEADBEEFu);

  struct Case {
    std::string name;
    std::string height;
    std::string difficulty;
    ChainMeta want;
  };
  // Lengths must match exactly, unlike in KeyToHeight, which accepts longer input. A height of the
  // wrong length discards the whole record, difficulty included. A wrong difficulty alone reads as
  // 0 and leaves the height found, so even the 8-byte form of 9 gives 0. The last literal passes
  // its length because its leading zero bytes would otherwise end the text.
  const std::vector<Case> cases = {
      {"7-byte height", std::string(7, '\x01'), std::string(4, '\0'), {0, 0, false}},
      {"9-byte height", std::string(9, '\x01'), std::string(4, '\0'), {0, 0, false}},
      {"3-byte difficulty", HeightToKey(5), std::string(3, '\x01'), {5, 0, true}},
      {"8-byte difficulty", HeightToKey(5), HeightToKey(9), {5, 0, true}},
      {"both right", HeightToKey(5), std::string("\0\0\0\x09", 4), {5, 9, true}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    PutRaw("meta", "height", c.height);
    PutRaw("meta", "difficulty", c.difficulty);
    m = db_->LoadMeta();
    EXPECT_EQ(m.found, c.want.found);
    EXPECT_EQ(m.height, c.want.height);
    EXPECT_EQ(m.difficulty, c.want.difficulty);
  }
}

TEST_F(BlockDBTest, DeletesWhileWalkingRemoveExactlyTheRange) {
  // Blocks large enough to fill many leaf pages, so that the walks cross page boundaries.
  std::vector<Block> blocks = Blocks(0, 400);
  // 400 blocks with 300 extra bytes each come to more than 120,000 bytes, far beyond a single
  // page.
  for (Block& b : blocks) b.state_hash = std::string(300, 's');
  struct Case {
    std::string name;
    std::function<util::Result<uint64_t>(BlockDB&)> op;
    uint64_t lo, hi;  // the heights that must remain: [0, lo) and [hi, 400)
    std::optional<uint64_t> pruned;
  };
  // Gives the delete calls that return no count the same type as Prune. The 0 is a filler that is
  // not compared, since those cases leave `pruned` unset.
  auto none = [](util::Result<> r) -> util::Result<uint64_t> {
    if (!r.ok()) return r.error();
    return uint64_t{0};
  };
  // lo and hi mark the removed stretch with an exclusive end, so the inclusive DeleteRange(100,
  // 299) becomes 100 and 300. Where nothing is removed, both are 0 and every height satisfies i >=
  // hi. Prune reports the keys it really deleted: with a bound of 5000 over 400 blocks that is
  // 400.
  const std::vector<Case> cases = {
      {"DeleteRange middle", [&](BlockDB& d) { return none(d.DeleteRange(100, 299)); }, 100, 300},
      {"DeleteRange reversed", [&](BlockDB& d) { return none(d.DeleteRange(9, 3)); }, 0, 0},
      {"DeleteFrom", [&](BlockDB& d) { return none(d.DeleteFrom(250)); }, 250, 400},
      {"DeleteFrom 0", [&](BlockDB& d) { return none(d.DeleteFrom(0)); }, 0, 400},
      {"Prune 0", [&](BlockDB& d) { return d.Prune(0); }, 0, 0, 0},
      {"Prune 150", [&](BlockDB& d) { return d.Prune(150); }, 0, 150, 150},
      {"Prune above last", [&](BlockDB& d) { return d.Prune(5000); }, 0, 400, 400},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(db_->DeleteFrom(0).ok());
    Store(blocks);
    auto r = c.op(*db_);
    ASSERT_TRUE(r.ok()) << r.error().message();
    if (c.pruned) {
      EXPECT_EQ(*r, *c.pruned);
    }
    std::vector<uint64_t> want;
    for (uint64_t i = 0; i < 400; ++i) {
      if (i < c.lo || i >= c.hi) want.push_back(i);
    }
    EXPECT_THAT(StoredHeights(), ElementsAreArray(want));
    // Count reads the bucket's statistics while StoredHeights walks the keys, so the two together
    // check that the pages and the iteration agree after the delete.
    EXPECT_EQ(db_->Count(), want.size());
  }
  // A range below what is stored deletes nothing.
  ASSERT_TRUE(db_->DeleteFrom(0).ok());
  // The first stored key at or after 0 is 50, already past the end of the range 0 to 49. The
  // delete has to compare that first key with its upper bound before removing anything.
  Store(Blocks(50, 60));
  ASSERT_TRUE(db_->DeleteRange(0, 49).ok());
  EXPECT_EQ(db_->Count(), 10u);
}

// Heights only grow, so the height-keyed pages are packed full instead of split in halves.
TEST_F(BlockDBTest, AppendedBlocksFillTheirPages) {
  // Twenty commits of 100 blocks each, so the pages fill up over many appends and not in one large
  // write.
  for (uint64_t from = 0; from < 2000; from += 100) {
    ASSERT_TRUE(db_->PutBatch(Blocks(from, from + 100)).ok());
  }
  pagestore::BucketStats stats;
  ASSERT_TRUE(db_->View([&](pagestore::Tx& tx) -> util::Result<> {
                   stats = tx.Bucket("blocks")->Stats();
                   return util::Ok();
                 })
                  .ok());
  // With more than ten leaf pages, the last and partly filled one weighs little in the ratio.
  // Pages split in halves by ascending keys would stay around 50 percent, well under the 85
  // percent asked for.
  ASSERT_GT(stats.leaf_page_n, 10);
  EXPECT_GT(static_cast<double>(stats.leaf_inuse), 0.85 * static_cast<double>(stats.leaf_alloc));
}

TEST_F(BlockDBTest, ValidateConsistency) {
  struct Case {
    std::string name;
    std::vector<Block> blocks;
    ConsistencyResult want;
  };
  // Only block 6 loses its link to block 5. Blocks 7, 8 and 9 still lead down to 6, so the run at
  // the top includes 6 itself: from 6 to 9, which is 4 blocks. All ten keys are there, so no gap
  // is counted.
  std::vector<Block> bad_link = Blocks(0, 10);
  bad_link[6].prev_hash = "elsewhere";
  // Heights 5 and 6 are absent, two in number, yet gap_count is 1: it says whether the keys have a
  // hole, not how many heights are missing. The run at the top is 7 to 9.
  std::vector<Block> gap = Blocks(0, 5);
  for (Block& b : Blocks(7, 10)) gap.push_back(b);
  // A lone block is consistent at any height; this check does not ask for a start at genesis.
  std::vector<Block> single = {MakeBlock(42)};
  const std::vector<Case> cases = {
      {"linked 0..9", Blocks(0, 10), {true, 10, 0, 9, 0, 0, 9, 10}},
      {"bad link at 6", bad_link, {false, 10, 0, 9, 0, 6, 9, 4}},
      {"keys 0..4 and 7..9", gap, {false, 8, 0, 9, 1, 7, 9, 3}},
      {"one block", single, {true, 1, 42, 42, 0, 42, 42, 1}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(db_->DeleteFrom(0).ok());
    Store(c.blocks);
    const ConsistencyResult r = db_->ValidateConsistency();
    EXPECT_EQ(r.is_consistent, c.want.is_consistent);
    EXPECT_EQ(r.total_blocks, c.want.total_blocks);
    EXPECT_EQ(r.lowest_height, c.want.lowest_height);
    EXPECT_EQ(r.highest_height, c.want.highest_height);
    EXPECT_EQ(r.gap_count, c.want.gap_count);
    EXPECT_EQ(r.consistent_from, c.want.consistent_from);
    EXPECT_EQ(r.consistent_to, c.want.consistent_to);
    EXPECT_EQ(r.consistent_count, c.want.consistent_count);
  }
  // An undecodable value in the run is passed over; the run goes on below it.
  ASSERT_TRUE(db_->DeleteFrom(0).ok());
  Store(Blocks(0, 5));
  PutRaw("blocks", HeightToKey(5), "garbage");
  // The garbage at key 5 is the highest key, so the run's upper end stays 5 although that value
  // cannot be read. Only the five blocks 0 to 4 are counted as linked. Six keys span 0 to 5
  // without a hole, so gap_count is 0, and is_consistent is still false.
  const ConsistencyResult r = db_->ValidateConsistency();
  EXPECT_EQ(r.total_blocks, 6u);
  EXPECT_EQ(r.consistent_to, 5u);
  EXPECT_EQ(r.consistent_from, 0u);
  EXPECT_EQ(r.consistent_count, 5u);
  EXPECT_EQ(r.gap_count, 0);
  EXPECT_FALSE(r.is_consistent);
}

TEST_F(BlockDBTest, VerifyFullChainNoGapsFromGenesis) {
  struct Case {
    std::string name;
    std::function<void()> fill;
    GaplessCheck want;
  };
  // The check compares the index inside each decoded block with the height it expects next. With
  // block 6 stored under key 5, no key from 0 to 9 is missing, so counting keys would find nothing
  // wrong; decoding gives "expected 5, found 6". The reported height is the expected one for a
  // mismatch, and 0 for a wrong start or an undecodable value.
  const std::vector<Case> cases = {
      {"0..9", [&] { Store(Blocks(0, 10)); }, {0, ""}},
      {"starts at 3", [&] { Store(Blocks(3, 10)); }, {0, "first_height_3_not_genesis"}},
      {"key 5 holds index 6",
       [&] {
         Store(Blocks(0, 10));
         PutRaw("blocks", HeightToKey(5), *EncodeBlock(MakeBlock(6)));
       },
       {5, "expected_height_5_found_6"}},
      {"gap at 4",
       [&] {
         Store(Blocks(0, 4));
         Store(Blocks(5, 8));
       },
       {4, "expected_height_4_found_5"}},
      {"undecodable",
       [&] {
         Store(Blocks(0, 3));
         PutRaw("blocks", HeightToKey(3), "x");
       },
       {0, "block deserialisieren fehlgeschlagen: "}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(db_->DeleteFrom(0).ok());
    c.fill();
    const GaplessCheck g = db_->VerifyFullChainNoGapsFromGenesis();
    EXPECT_EQ(g.height, c.want.height);
    EXPECT_THAT(g.reason, StartsWith(c.want.reason));
    // Every string starts with the empty prefix, so the matcher above accepts any reason when none
    // is wanted. The passing case needs this exact comparison.
    if (c.want.reason.empty()) {
      EXPECT_EQ(g.reason, "");
    }
  }
}

TEST_F(BlockDBTest, StorageQuickHealth) {
  struct Case {
    std::string name;
    std::vector<Block> blocks;
    uint64_t tip;
    bool matches_tip, full;
    std::string hint;
  };
  std::vector<Block> gap = Blocks(0, 3);
  gap.push_back(MakeBlock(9));
  // The tip is a chain height, that is, a count of blocks, so it matches when it is one above the
  // last stored index: 10 over blocks 0 to 9. The gap case still matches its tip, because its last
  // key is 9; its four keys over a span of ten give it away. Tip 0 gets the general hint, not the
  // one naming the height.
  const std::vector<Case> cases = {
      {"tip 0 over 0..9", Blocks(0, 10), 0, false, false,
       "BlockDB-Abdeckung eingeschraenkt — siehe Felder from_genesis / matches_tip / "
       "contiguous_range."},
      {"tip 10 over 0..9", Blocks(0, 10), 10, true, true,
       "Lokale blocks.db: lueckenlos von Block #0 bis zur Ketten-Spitze (Metadaten-Check, O(1)). "
       "Sequentieller Index-Walk ist auf Seeds zusaetzlich periodisch aktiv."},
      {"pruned", Blocks(3, 10), 10, true, false,
       "Aeltester gespeicherter Block #3 — keine vollstaendige lokale History ab Genesis (#0)."},
      {"gap", gap, 10, true, false,
       "In der gespeicherten Spanne fehlen Bloecke oder es gibt Inkonsistenzen bei der "
       "Schluesselanzahl — keine lueckenlose Kette zwischen erster und letzter Hoehe."},
      {"tip elsewhere", Blocks(0, 10), 20, false, false,
       "Oberster gespeicherter Index #9 passt nicht zur Ketten-Spitze (Hoehe 20)."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(db_->DeleteFrom(0).ok());
    Store(c.blocks);
    const StorageQuickHealth q = db_->ComputeStorageQuickHealth(c.tip);
    EXPECT_FALSE(q.empty_db);
    EXPECT_EQ(q.scan, "dizez_metadata");
    EXPECT_EQ(q.matches_tip, c.matches_tip);
    EXPECT_EQ(q.full_gapless_from_genesis, c.full);
    EXPECT_EQ(q.hint_de, c.hint);
  }
  ASSERT_TRUE(db_->DeleteFrom(0).ok());
  Store(gap);
  std::string json;
  util::json::Writer w(&json);
  WriteStorageQuickHealthJson(db_->ComputeStorageQuickHealth(10), &w);
  EXPECT_THAT(json, StartsWith("{\"available\":true,\"empty_db\":false,\"scan\":\"dizez_metadata\","
                               "\"tip_height\":10,\"first_height\":0,\"last_height\":9,"
                               "\"block_count\":4,\"span_inclusive\":10,\"contiguous_range\":false,"
                               "\"from_genesis\":true,\"matches_tip\":true,"
                               "\"full_gapless_from_genesis\":false,\"hint_de\":\"In der "));
  // A default-constructed value has an empty hint, and then the key is omitted and not written as
  // an empty text.
  std::string no_hint;
  util::json::Writer w2(&no_hint);
  WriteStorageQuickHealthJson(StorageQuickHealth{}, &w2);
  EXPECT_THAT(no_hint, ::testing::Not(HasSubstr("hint_de")));
}

// A failed commit leaves the file as it was, for every kind of write.
TEST(BlockDBFaultTest, FailedCommitChangesNothing) {
  struct Case {
    std::string name;
    std::function<util::Result<>(BlockDB&)> op;
  };
  // The operations cover new blocks, a replacement, deletes and metadata. The changed miner name
  // in the Put case matters because the key set alone would not reveal a replacement that had
  // landed; the check on all[2] does.
  const std::vector<Case> cases = {
      {"PutBatch", [](BlockDB& d) { return d.PutBatch(Blocks(5, 50)); }},
      {"PutAndIndex", [](BlockDB& d) { return d.PutAndIndex(MakeBlock(5)); }},
      {"Put", [](BlockDB& d) { return d.Put(MakeBlock(2, "changed")); }},
      {"DeleteRange", [](BlockDB& d) { return d.DeleteRange(1, 3); }},
      {"Prune",
       [](BlockDB& d) -> util::Result<> {
         util::Result<uint64_t> r = d.Prune(4);
         if (!r.ok()) return r.error();
         return util::Ok();
       }},
      {"SaveMeta", [](BlockDB& d) { return d.SaveMeta(99, 1); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    testsupport::TempDir dir("blockdb-fault");
    pagestore::FaultInjectionEnv env;
    {
      auto db = BlockDB::Open(dir.path(), {.env = &env});
      ASSERT_TRUE(db.ok());
      ASSERT_TRUE((*db)->PutBatch(Blocks(0, 5)).ok());
      ASSERT_TRUE((*db)->SaveMeta(5, 3).ok());
      // Armed only after the setup has committed, so the first write to fail belongs to the
      // operation of the case.
      env.FailNth(pagestore::FileOp::kWrite, 1);
      util::Result<> r = c.op(**db);
      ASSERT_FALSE(r.ok());
      EXPECT_TRUE(r.error().Is(pagestore::ErrInjectedFault())) << r.error().message();
      env.ClearFaults();
      ASSERT_TRUE((*db)->Close().ok());
    }
    // The old handle is closed and gone by now, so the checks below read what is really in the
    // file. The index height must still be 0: PutBatch in the setup writes entries but no index
    // height, whereas a landed PutAndIndex of block 5 would have left 6.
    auto db = BlockDB::Open(dir.path(), {.env = &env});
    ASSERT_TRUE(db.ok());
    std::vector<Block> all;
    ASSERT_TRUE((*db)->GetRange(0, 100, &all).ok());
    EXPECT_THAT(Indexes(all), ElementsAre(0, 1, 2, 3, 4));
    EXPECT_EQ(all[2].miner_name, "node1");
    EXPECT_EQ((*db)->LoadMeta().height, 5u);
    EXPECT_EQ((*db)->GetBlockHeightByTxHash("t5"), std::nullopt);
    EXPECT_EQ((*db)->IndexHeight(), 0u);
  }
}

TEST_F(BlockDBTest, WriteTxnLandsBlockIndexAndMetaTogether) {
  Block b = MakeBlock(0);
  b.transactions = {Transaction{.hash = "t0", .type = "coinbase", .to = "zidea"}};
  ASSERT_TRUE(db_->Update([&](BlockDB::WriteTxn& txn) -> util::Result<> {
                   ZV_RETURN_IF_ERROR(txn.PutBlock(b));
                   // PutBlock has already written these entries. Writing them again inside the
                   // same transaction is harmless, because entries are sets.
                   ZV_RETURN_IF_ERROR(txn.IndexBlock(b));
                   ZV_RETURN_IF_ERROR(txn.SetIndexHeight(1));
                   ZV_ASSIGN_OR_RETURN(std::optional<Block> back, txn.GetBlock(0));
                   // An EXPECT, because a failing ASSERT returns without a value, which does not
                   // compile in a lambda that returns a Result.
                   EXPECT_TRUE(back.has_value() && back->hash == b.hash);
                   EXPECT_EQ(txn.LastHeight(), 0u);
                   return txn.SaveMeta(1, 2);
                 })
                  .ok());
  EXPECT_EQ(db_->LoadMeta().height, 1u);
  EXPECT_EQ(db_->GetBlockHeightByTxHash("t0"), 0u);
  EXPECT_EQ(db_->IndexHeight(), 1u);

  // A failing step rolls back everything the callback wrote before it.
  const util::Error refuse("refuse");
  // Both writes succeed inside the transaction, and the callback's own error then undoes them.
  // Block count and chain height stay at 1, and the caller gets that very error back.
  util::Result<> r = db_->Update([&](BlockDB::WriteTxn& txn) -> util::Result<> {
    ZV_RETURN_IF_ERROR(txn.PutBlock(MakeBlock(1)));
    ZV_RETURN_IF_ERROR(txn.SaveMeta(2, 2));
    return refuse;
  });
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(), refuse);
  EXPECT_EQ(db_->Count(), 1u);
  EXPECT_EQ(db_->LoadMeta().height, 1u);
}

// The copy is the state of its read transaction, even while another thread commits.
TEST_F(BlockDBTest, ConsistentCopyIgnoresConcurrentCommits) {
  // Fill and empty the file once, so that the concurrent commit reuses free pages and never
  // has to grow the mapping (which would wait for the copy's reader).
  std::vector<Block> big = Blocks(100, 140);
  // 40 blocks of 20,000 bytes each leave about 800,000 bytes of freed pages after the delete,
  // ample room for the two small commits made during the copy.
  for (Block& b : big) b.state_hash = std::string(20'000, 'p');
  Store(big);
  ASSERT_TRUE(db_->DeleteFrom(0).ok());
  Store(Blocks(0, 3));
  ASSERT_TRUE(db_->SaveMeta(3, 1).ok());

  const int64_t size = db_->ConsistentSize();
  EXPECT_GT(size, 0);
  std::string image;
  bool wrote_meanwhile = false;
  // The writer runs on its own thread, as a callback inside a read transaction must not start
  // another one itself. Joining it before the first chunk is appended means both commits are
  // finished while the copy is still under way. The flag keeps this to the first chunk.
  auto written = db_->ConsistentWriteTo([&](std::span<const uint8_t> chunk) -> util::Result<> {
    if (!wrote_meanwhile) {
      wrote_meanwhile = true;
      std::thread writer([&] {
        EXPECT_TRUE(db_->PutAndIndex(MakeBlock(3)).ok());
        EXPECT_TRUE(db_->SaveMeta(4, 1).ok());
      });
      writer.join();
    }
    image.append(reinterpret_cast<const char*>(chunk.data()), chunk.size());
    return util::Ok();
  });
  ASSERT_TRUE(written.ok()) << written.error().message();
  EXPECT_EQ(*written, size);
  EXPECT_EQ(static_cast<int64_t>(image.size()), size);
  // The live database shows the fourth block. The copy opened below must show only 0 to 2 and the
  // chain height 3, the state from before the writer ran.
  EXPECT_EQ(db_->Count(), 4u);

  testsupport::TempDir copy_dir("blockdb-copy");
  // The stream is a temporary, destroyed at the end of this statement, so the image is flushed and
  // the file closed before Open reads it.
  std::ofstream(copy_dir.File("blocks.db"), std::ios::binary) << image;
  auto copy = BlockDB::Open(copy_dir.path());
  ASSERT_TRUE(copy.ok()) << copy.error().message();
  std::vector<Block> blocks;
  ASSERT_TRUE((*copy)->GetRange(0, 10, &blocks).ok());
  EXPECT_THAT(Indexes(blocks), ElementsAre(0, 1, 2));
  EXPECT_EQ((*copy)->LoadMeta().height, 3u);
}

TEST_F(BlockDBTest, SharedHandleOutlivesItsOwner) {
  Store(Blocks(0, 2));
  std::shared_ptr<BlockDB> copy_holder = db_;
  // Drops the fixture's reference only. The other one keeps the database open, so the count still
  // works until Close is called on it.
  db_.reset();
  EXPECT_EQ(copy_holder->Count(), 2u);
  ASSERT_TRUE(copy_holder->Close().ok());
  auto after = copy_holder->Get(0);
  ASSERT_FALSE(after.ok());
  EXPECT_TRUE(after.error().Is(pagestore::ErrDatabaseNotOpen()));
  // Calls that report no error fall back to their empty result on a closed database, so 0 here
  // does not mean that the store is empty.
  EXPECT_EQ(copy_holder->Count(), 0u);
  EXPECT_EQ(copy_holder->ConsistentSize(), 0);
}

// --- Indexes ---

Transaction MakeTx(std::string hash, std::string from, std::string to,
                   std::string type = "transfer") {
  Transaction t;
  t.hash = std::move(hash);
  t.type = std::move(type);
  t.from = std::move(from);
  t.to = std::move(to);
  return t;
}

TEST_F(BlockDBTest, IndexEntriesOfOneBlock) {
  Block b = MakeBlock(7);
  b.miner_address = "zideminer";
  // The second transaction has no hash, so it gets no tx_index entry, yet its two addresses are
  // indexed all the same. That is why three transactions leave two keys in tx_index below.
  b.transactions = {MakeTx("h1", "", "zidecoin", "coinbase"), MakeTx("", "zidex", "zidey"),
                    MakeTx("h3", "zideself", "zideself")};
  ASSERT_TRUE(db_->PutAndIndex(b).ok());

  EXPECT_EQ(db_->GetBlockHeightByTxHash("h1"), 7u);
  EXPECT_EQ(db_->GetBlockHeightByTxHash("h3"), 7u);
  EXPECT_EQ(db_->GetBlockHeightByTxHash(""), std::nullopt);
  uint64_t tx_entries = 0;
  ASSERT_TRUE(db_->View([&](pagestore::Tx& tx) -> util::Result<> {
                   tx_entries = static_cast<uint64_t>(tx.Bucket("tx_index")->Stats().key_n);
                   return util::Ok();
                 })
                  .ok());
  EXPECT_EQ(tx_entries, 2u);

  struct Case {
    std::string address;
    std::vector<uint64_t> want;
  };
  const std::vector<Case> cases = {
      {"zidecoin", {7}},  {"zidex", {7}},
      {"zidey", {7}},     {"zideself", {7}},  // from = to gives one entry
      {"zideminer", {7}},                     // the miner, though no transaction names it
      {"", {}},                               // an empty `from` indexes nothing
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.address);
    EXPECT_THAT(db_->GetBlockHeightsByAddress(c.address, 0), ElementsAreArray(c.want));
  }
  EXPECT_THAT(db_->GetBlockHeightsByMiner("node1", 0), ElementsAre(7));
  EXPECT_EQ(db_->IndexHeight(), 8u);

  auto found = db_->GetBlockByTxHash("h3");
  ASSERT_TRUE(found.ok());
  EXPECT_EQ(found->index, 7u);
  auto unknown = db_->GetBlockByTxHash("nope");
  ASSERT_FALSE(unknown.ok());
  EXPECT_EQ(unknown.error().message(), "tx nope nicht im Index");

  // Indexing again changes nothing; entries outlive the blocks they name.
  ASSERT_TRUE(db_->IndexBlock(b).ok());
  EXPECT_THAT(db_->GetBlockHeightsByAddress("zideself", 0), ElementsAre(7));
  // Deleting the block leaves its entries behind. The hash still resolves to height 7, and
  // GetBlockByTxHash then fails in its second step with Get's text and not with the one for an
  // unknown hash.
  ASSERT_TRUE(db_->Prune(100).ok());
  EXPECT_EQ(db_->GetBlockHeightByTxHash("h1"), 7u);
  auto gone = db_->GetBlockByTxHash("h1");
  ASSERT_FALSE(gone.ok());
  EXPECT_EQ(gone.error().message(), "block #7 nicht gefunden");
}

// A batch puts its index entries sorted, not block by block: a hash repeated in the batch
// still names its last block, and every address lists each of its blocks once.
TEST_F(BlockDBTest, BatchIndexesAsBlockByBlockPutsWould) {
  std::vector<Block> blocks;
  for (uint64_t i = 0; i < 300; ++i) {
    Block b = MakeBlock(i);
    b.miner_name = "node" + std::to_string(i % 3);
    b.transactions = {MakeTx(util::Format("t%d", i), util::Format("zidea%d", i % 7),
                             util::Format("zideb%d", (i * 5) % 11))};
    blocks.push_back(std::move(b));
  }
  // Repeats the hash of block 10 in block 250. Entries put in key order must still let the later
  // height win, so "t10" names 250. Since 250 % 7 is 5, block 250 belongs to zidea5 by the
  // pattern; this transaction adds it to zidea0 too, which the extra condition in the loop below
  // allows for.
  blocks[250].transactions.push_back(MakeTx("t10", "zidea0", "zidea0"));
  ASSERT_TRUE(db_->PutBatch(blocks).ok());

  EXPECT_EQ(db_->GetBlockHeightByTxHash("t10"), 250u);
  EXPECT_EQ(db_->GetBlockHeightByTxHash("t299"), 299u);
  for (uint64_t a = 0; a < 7; ++a) {
    std::vector<uint64_t> want;
    // The test comes before the decrement, so the body sees 299 down to 0 and the loop ends
    // without the unsigned counter being used after it wraps.
    for (uint64_t i = 300; i-- > 0;) {  // newest first
      if (i % 7 == a || (a == 0 && i == 250)) want.push_back(i);
    }
    EXPECT_THAT(db_->GetBlockHeightsByAddress(util::Format("zidea%d", a), 0),
                ElementsAreArray(want))
        << a;
  }
  EXPECT_EQ(db_->GetBlockHeightsByMiner("node1", 0).size(), 100u);
}

TEST_F(BlockDBTest, PrefixLookupsKeepNamesApart) {
  // IndexBlock alone stores no block; these lookups read just the index buckets. A miner key is
  // the name followed by 8 height bytes, so the keys of "node12" also begin with "node1", and a
  // plain prefix match would mix them. The key length separates them: 13 bytes for "node1", 14 for
  // "node12".
  for (uint64_t h : {1, 3}) ASSERT_TRUE(db_->IndexBlock(MakeBlock(h, "node1")).ok());
  for (uint64_t h : {2, 4, 5}) ASSERT_TRUE(db_->IndexBlock(MakeBlock(h, "node12")).ok());
  ASSERT_TRUE(db_->IndexBlock(MakeBlock(6, "node")).ok());
  for (uint64_t h : {3, 7, 12}) {
    Block b = MakeBlock(h, "x");
    b.transactions = {MakeTx(util::Format("a%d", h), "zideaddr", "zideaddr2")};
    ASSERT_TRUE(db_->IndexBlock(b).ok());
  }

  struct Case {
    std::string name;
    std::function<std::vector<uint64_t>()> lookup;
    std::vector<uint64_t> want;
  };
  // A limit of 0 or below means no limit, and a positive one keeps the newest heights. Height 3
  // appears under both "node1" and "x" because indexing a block adds entries without removing
  // earlier ones for the same height.
  const std::vector<Case> cases = {
      {"node1 all", [&] { return db_->GetBlockHeightsByMiner("node1", 0); }, {3, 1}},
      {"node12 all", [&] { return db_->GetBlockHeightsByMiner("node12", 0); }, {5, 4, 2}},
      {"node all", [&] { return db_->GetBlockHeightsByMiner("node", 0); }, {6}},
      {"node1 limit 1", [&] { return db_->GetBlockHeightsByMiner("node1", 1); }, {3}},
      {"unknown miner", [&] { return db_->GetBlockHeightsByMiner("node2", 0); }, {}},
      {"address limit 2", [&] { return db_->GetBlockHeightsByAddress("zideaddr", 2); }, {12, 7}},
      {"address limit 0", [&] { return db_->GetBlockHeightsByAddress("zideaddr", 0); }, {12, 7, 3}},
      {"address limit -1",
       [&] { return db_->GetBlockHeightsByAddress("zideaddr", -1); },
       {12, 7, 3}},
      {"longer address", [&] { return db_->GetBlockHeightsByAddress("zideaddr2", 0); }, {12, 7, 3}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_THAT(c.lookup(), ElementsAreArray(c.want));
  }
  EXPECT_EQ(db_->GetMinerBlockCount("node1"), 2u);
  EXPECT_EQ(db_->GetMinerBlockCount("node12"), 3u);
  EXPECT_EQ(db_->GetMinerBlockCount("node"), 1u);
  EXPECT_EQ(db_->GetMinerBlockCount("nod"), 0u);
  EXPECT_THAT(db_->GetAllMinerNames(), ElementsAre("node", "node1", "node12", "x"));
}

TEST_F(BlockDBTest, PutAndIndexFailureStoresNothing) {
  Block b = MakeBlock(3);
  // The receiver is one byte longer than a key may be, even before the height is appended. The
  // hash "ok" is a valid key on its own, so finding it afterwards would betray a partly landed
  // transaction.
  b.transactions = {MakeTx("ok", "zidea", std::string(pagestore::kMaxKeySize + 1, 'a'))};
  util::Result<> r = db_->PutAndIndex(b);
  ASSERT_FALSE(r.ok());
  EXPECT_TRUE(r.error().Is(pagestore::ErrKeyTooLarge()));
  EXPECT_EQ(db_->Count(), 0u);
  EXPECT_EQ(db_->GetBlockHeightByTxHash("ok"), std::nullopt);
  EXPECT_EQ(db_->IndexHeight(), 0u);
  util::Result<> indexed = db_->IndexBlock(b);
  ASSERT_FALSE(indexed.ok());
  EXPECT_EQ(db_->GetBlockHeightByTxHash("ok"), std::nullopt);
}

// Blocks 0..n-1, each with one transaction "t<i>", and the chain height n.
void StoreChain(BlockDB& db, uint64_t n) {
  std::vector<Block> blocks;
  blocks.reserve(n);
  for (uint64_t i = 0; i < n; ++i) {
    Block b = MakeBlock(i);
    b.transactions = {MakeTx(util::Format("t%d", i), "zidea", "zideb")};
    blocks.push_back(std::move(b));
  }
  // The batch writes index entries for the whole chain. Tests that expect a height not to be
  // indexed therefore depend on BuildIndexesLazy wiping the buckets first.
  ASSERT_TRUE(db.PutBatch(blocks).ok());
  ASSERT_TRUE(db.SaveMeta(n, 1).ok());
}

// Meaningful only for chains from StoreChain, whose block i carries the transaction "t<i>". An
// absent entry is an empty optional, which never equals a height, so it gives false.
bool Indexed(const BlockDB& db, uint64_t height) {
  return db.GetBlockHeightByTxHash(util::Format("t%d", height)) == height;
}

TEST_F(BlockDBTest, LazyBuildCoversAShortChainAndIsNotRepeated) {
  // Nothing stored yet: nothing to build and no mark.
  {
    util::ScopedConsoleCapture out;
    // The fallback 99 keeps a failed build from passing as the expected result 0.
    EXPECT_EQ(db_->BuildIndexesLazy(1000).value_or(99), 0u);
    EXPECT_EQ(out.text(), "");
    EXPECT_FALSE(db_->HasPartialIndexes());
  }
  StoreChain(*db_, 600);
  // A stale entry from before the build is wiped with its bucket.
  ASSERT_TRUE(db_->IndexBlock(MakeBlock(3, "ghost")).ok());
  {
    util::ScopedConsoleCapture out;
    // Asking for 1000 of 600 blocks starts at height 0, with nothing left below. The mark is
    // "partial" even so; only the background build sets "true".
    auto start = db_->BuildIndexesLazy(1000);
    ASSERT_TRUE(start.ok());
    EXPECT_EQ(*start, 0u);
    EXPECT_EQ(out.text(), "[BlockDB] 600 aktuelle Bloecke indiziert in 0s (ab Height #0)\n");
  }
  EXPECT_TRUE(db_->HasPartialIndexes());
  EXPECT_FALSE(db_->HasIndexes());
  EXPECT_EQ(db_->IndexHeight(), 600u);
  EXPECT_TRUE(Indexed(*db_, 0));
  EXPECT_TRUE(Indexed(*db_, 599));
  EXPECT_EQ(db_->GetMinerBlockCount("ghost"), 0u);
  EXPECT_EQ(db_->GetMinerBlockCount("node1"), 600u);

  // The second build has to recognise the first one from the mark in the file, since the handle is
  // new.
  Reopen();
  util::ScopedConsoleCapture out;
  EXPECT_EQ(db_->BuildIndexesLazy(1000).value_or(99), 0u);
  EXPECT_EQ(out.text(), "[BlockDB] Indizes bereits partiell (Height 600) — ueberspringe Rebuild\n");
  EXPECT_TRUE(db_->HasPartialIndexes());
}

TEST_F(BlockDBTest, LongChainIsIndexedInBackgroundBatches) {
  StoreChain(*db_, 25'000);
  uint64_t start = 0;
  {
    util::ScopedConsoleCapture out;
    auto r = db_->BuildIndexesLazy(1000);
    ASSERT_TRUE(r.ok());
    start = *r;
    EXPECT_EQ(out.text(), "[BlockDB] 1000 aktuelle Bloecke indiziert in 0s (ab Height #24000)\n");
  }
  EXPECT_EQ(start, 24'000u);
  EXPECT_FALSE(Indexed(*db_, 23'999));
  EXPECT_TRUE(Indexed(*db_, 24'000));

  // At each progress report (inside the running batch) the committed batches are exactly the
  // ones before it: 500 heights each, from 0.
  std::vector<uint64_t> reports;
  util::ScopedConsoleCapture out;
  // The callback runs before its batch has committed. At count 5000 the open batch is 4500 to
  // 4999, so reads here see heights up to 4499 and not 4500. The miner count is then 1000 from the
  // lazy build plus 4500 committed ones.
  util::Result<> built = db_->BuildIndexesBackground(start, [&](uint64_t count) {
    reports.push_back(count);
    const uint64_t committed = count - kIndexBatchSize;
    EXPECT_TRUE(Indexed(*db_, committed - 1)) << count;
    EXPECT_FALSE(Indexed(*db_, committed)) << count;
    EXPECT_EQ(db_->GetMinerBlockCount("node1"), 1000 + committed) << count;
    EXPECT_TRUE(db_->HasPartialIndexes());
  });
  ASSERT_TRUE(built.ok()) << built.error().message();
  // 24,000 heights are not a multiple of 5000, so the last report comes at 20,000.
  EXPECT_THAT(reports, ElementsAre(5000, 10'000, 15'000, 20'000));
  EXPECT_EQ(out.text(),
            "[BlockDB] Hintergrund-Indexierung: Bloecke 0-23999...\n"
            "[BlockDB] Hintergrund-Indexierung abgeschlossen: 24000 Bloecke in 0s\n");
  EXPECT_TRUE(db_->HasIndexes());
  EXPECT_EQ(db_->IndexHeight(), 48'000u);  // the bound plus the blocks indexed
  EXPECT_EQ(db_->GetMinerBlockCount("node1"), 25'000u);

  util::ScopedConsoleCapture again;
  EXPECT_EQ(db_->BuildIndexesLazy(1000).value_or(99), 0u);
  // The height printed is the chain height 25000 that StoreChain saved, not the 48000 that
  // index_meta holds after the background build.
  EXPECT_EQ(again.text(),
            "[BlockDB] Indizes bereits vollstaendig (Height 25000) — ueberspringe Rebuild\n");
}

TEST(BlockDBIndexFaultTest, FailedLazyBuildKeepsTheOldIndexes) {
  testsupport::TempDir dir("blockdb-fault");
  pagestore::FaultInjectionEnv env;
  auto db = BlockDB::Open(dir.path(), {.env = &env});
  ASSERT_TRUE(db.ok());
  StoreChain(**db, 20);
  // The stored block 3 belongs to node1, so no rebuild could produce this entry. Finding it after
  // the failure shows that the wipe was rolled back along with the new entries.
  ASSERT_TRUE((*db)->IndexBlock(MakeBlock(3, "ghost")).ok());
  env.FailNth(pagestore::FileOp::kWrite, 1);
  auto r = (*db)->BuildIndexesLazy(1000);
  ASSERT_FALSE(r.ok());
  EXPECT_THAT(r.error().message(), StartsWith("lazy-index fehlgeschlagen: "));
  EXPECT_TRUE(r.error().Is(pagestore::ErrInjectedFault()));
  env.ClearFaults();
  EXPECT_EQ((*db)->GetMinerBlockCount("ghost"), 1u);
  EXPECT_FALSE((*db)->HasPartialIndexes());
  EXPECT_TRUE(Indexed(**db, 0));  // the entries the batch store wrote stay as well
}

TEST(BlockDBIndexFaultTest, FailedBackgroundBatchKeepsEarlierBatches) {
  testsupport::TempDir dir("blockdb-fault");
  pagestore::FaultInjectionEnv env;
  util::FakeClock clock;
  auto db = BlockDB::Open(dir.path(), {.env = &env, .clock = &clock});
  ASSERT_TRUE(db.ok());
  StoreChain(**db, 6000);
  util::Result<uint64_t> start(uint64_t{0});
  {
    util::ScopedConsoleCapture quiet;
    start = (*db)->BuildIndexesLazy(1000);
  }
  ASSERT_TRUE(start.ok());
  ASSERT_EQ(*start, 5000u);
  // The batch 4500..4999 reaches the count 5000; its commit fails.
  util::ScopedConsoleCapture quiet;
  // The callback is first called at count 5000, inside the batch 4500 to 4999, and arms the fault
  // there. The nine batches before it have committed by then, so the failure strikes this batch's
  // own commit.
  util::Result<> r = (*db)->BuildIndexesBackground(*start, [&](uint64_t) {
    env.SetHook([](const pagestore::FileOpInfo& op) {
      return pagestore::FaultDecision{op.op == pagestore::FileOp::kWrite};
    });
  });
  env.ClearFaults();
  ASSERT_FALSE(r.ok());
  EXPECT_THAT(r.error().message(), StartsWith("hintergrund-index fehlgeschlagen bei batch 4500: "));
  EXPECT_TRUE(r.error().Is(pagestore::ErrInjectedFault()));
  ASSERT_TRUE((*db)->Close().ok());

  auto reopened = BlockDB::Open(dir.path(), {.env = &env, .clock = &clock});
  ASSERT_TRUE(reopened.ok());
  // 4499 is the last height of the last committed batch and 4500 the first of the failed one, so
  // these two lines pin the boundary exactly. The mark must still say partial after reopening.
  EXPECT_TRUE(Indexed(**reopened, 4499));
  EXPECT_FALSE(Indexed(**reopened, 4500));
  EXPECT_TRUE((*reopened)->HasPartialIndexes());
}

TEST_F(BlockDBTest, BackgroundBuildEdges) {
  StoreChain(*db_, 1200);
  {
    util::ScopedConsoleCapture quiet;
    ASSERT_EQ(db_->BuildIndexesLazy(200).value_or(0), 1000u);
  }
  // A stop request between batches leaves the build partial.
  std::stop_source stop;
  // Requested before the build starts, so the check made ahead of the first batch already sees it
  // and no height is indexed.
  stop.request_stop();
  {
    util::ScopedConsoleCapture quiet;
    util::Result<> r = db_->BuildIndexesBackground(1000, nullptr, stop.get_token());
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().message(), "hintergrund-index abgebrochen bei batch 0");
  }
  EXPECT_TRUE(db_->HasPartialIndexes());
  EXPECT_FALSE(Indexed(*db_, 0));

  // Run on a task group, as the owner of the shared database does.
  ruriro::TaskGroup tasks;
  // Stays empty if the completion callback never runs, which the comparison with true would then
  // report.
  std::optional<bool> ok;
  {
    util::ScopedConsoleCapture quiet;
    StartBackgroundIndexBuild(tasks, db_, 1000, nullptr,
                              [&](const util::Result<>& r) { ok = r.ok(); });
    // Waits for the task to end. The callback refers to the local `ok`, so the result must not be
    // read, nor the test left, before this returns.
    tasks.Join();
  }
  EXPECT_EQ(ok, true);
  EXPECT_TRUE(db_->HasIndexes());
  EXPECT_TRUE(Indexed(*db_, 0));
  EXPECT_TRUE(Indexed(*db_, 999));

  // Bound 0 only marks the build complete.
  ASSERT_TRUE(db_->BuildIndexesBackground(0, nullptr).ok());
  EXPECT_TRUE(db_->HasIndexes());
  // The stored value is the bound plus the blocks indexed, here 0 + 0, and it replaces what the
  // build before it had written.
  EXPECT_EQ(db_->IndexHeight(), 0u);
}

}  // namespace
}  // namespace zovuduv::core
