// The verification of the chain backup: which files and blocks are sampled, where a reference
// comes from (the local chain first, else a majority of distinct seed hosts), what is recorded,
// and that a bad chunk is deleted, listed and rebuilt while a lone seed can delete nothing.
#include <gtest/gtest.h>

#include <future>
#include <map>
#include <random>
#include <set>

#include "node/backup/service_test_support.h"
#include "node/manager/operational_kinds.h"

namespace zovuduv::node {
namespace {

using testing::ServiceTest;

// Consecutive chunks of ten blocks from height 0, in height order: `Names(2)` gives the chunks 0–9
// and 10–19. The draws below rely on that order to tell the newest files by index.
std::vector<std::string> Names(int n) {
  std::vector<std::string> out;
  for (int i = 0; i < n; ++i) out.push_back(BackupChunkName(i * 10, i * 10 + 9));
  return out;
}

TEST(BackupSampleTest, FewFilesAreAllTakenInOrderManyAreDrawnWithTheNewestThirdWeightedTwice) {
  // A fixed seed keeps the draws the same from run to run, so the share checked at the end does
  // not flicker.
  std::mt19937_64 gen(7);
  // Gives a value in 0 .. n - 1. `n` must be at least 1, since `n - 1` wraps around at 0.
  auto random = [&gen](uint64_t n) {
    return std::uniform_int_distribution<uint64_t>(0, n - 1)(gen);
  };
  // Four files are below the limit of five, so nothing is drawn. Comparing whole vectors also pins
  // the order.
  EXPECT_EQ(PickRandomFiles(Names(4), 5, random), Names(4));

  const std::vector<std::string> twelve = Names(12);
  const std::vector<std::string> drawn = PickRandomFiles(twelve, 5, random);
  EXPECT_EQ(drawn.size(), 5u);
  // The set drops duplicates, so a size of 5 shows that a file is not drawn twice within one pick.
  EXPECT_EQ(std::set<std::string>(drawn.begin(), drawn.end()).size(), 5u);
  for (const std::string& d : drawn) {
    EXPECT_NE(std::find(twelve.begin(), twelve.end(), d), twelve.end());
  }
  // One draw at a time: the last 4 of 12 weigh 2 each, the first 8 weigh 1 each, so half the
  // draws fall on the last 4.
  int newest = 0;
  constexpr int kDraws = 4000;
  for (int i = 0; i < kDraws; ++i) {
    const std::string one = PickRandomFiles(twelve, 1, random).front();
    // This compares text, so it counts the last four files (80–89 up to 110–119) as long as chunk
    // names sort in height order.
    newest += one >= twelve[8];
  }
  // The weights give 4 * 2 / (4 * 2 + 8 * 1) = 0.5. With 4000 draws the standard deviation is
  // about 0.008, so the tolerance of 0.04 is about five of them; far fewer draws would need a
  // wider one.
  EXPECT_NEAR(static_cast<double>(newest) / kDraws, 0.5, 0.04);
}

TEST(BackupSampleTest, BlocksComparedPerFile) {
  // Up to three blocks are all compared. Ten blocks give the first, position 5 and the last, which
  // is why the tests further down tamper with or remove block 15 of chunk 10–19 and block 5 of
  // chunk 0–9.
  const std::vector<std::pair<size_t, std::vector<size_t>>> cases = {
      {0, {}}, {1, {0}}, {2, {0, 1}}, {3, {0, 1, 2}}, {10, {0, 5, 9}}};
  for (const auto& [n, want] : cases) EXPECT_EQ(SampleBlockPositions(n), want) << n;
}

TEST(BackupSeedRuleTest, AReferenceNeedsTwoHostsAndMoreThanHalfOfThoseThatAnswered) {
  struct Case {
    std::string name;
    std::vector<SeedHashAnswer> answers;
    std::string want;
  };
  // Two of three hosts are more than half, two of four are not. In "a host counts once" the
  // repeated answer of `a` collapses to one vote, so h wins 2 to 1; counting answers instead would
  // tie at 2 to 2.
  const std::vector<Case> cases = {
      {"h h x", {{"a", "h"}, {"b", "h"}, {"c", "x"}}, "h"},
      {"h x", {{"a", "h"}, {"b", "x"}}, ""},
      {"one answer", {{"a", "h"}}, ""},
      {"one host thrice", {{"a", "x"}, {"a", "x"}, {"a", "x"}}, ""},
      {"a host counts once", {{"a", "x"}, {"a", "x"}, {"b", "h"}, {"c", "h"}}, "h"},
      {"h h x x", {{"a", "h"}, {"b", "h"}, {"c", "x"}, {"d", "x"}}, ""},
      {"empty answers do not count", {{"a", "h"}, {"b", "h"}, {"c", ""}}, "h"},
  };
  for (const Case& c : cases) EXPECT_EQ(MajorityHash(c.answers), c.want) << c.name;
}

TEST(BackupSeedRuleTest, QueryableHostsAndSeedBases) {
  const std::vector<std::pair<std::string, bool>> hosts = {
      {"8.8.8.8", true},      {"198.18.0.1", true}, {"127.0.0.1", false},   {"10.1.2.3", false},
      {"172.16.0.1", false},  {"172.32.0.1", true}, {"192.168.1.1", false}, {"169.254.1.1", false},
      {"::1", false},         {"fe80::1", false},   {"fd00::1", false},     {"2001:db8::1", true},
      {"seed.example", true}, {"localhost", false}, {"  ", false},
  };
  for (const auto& [h, want] : hosts) EXPECT_EQ(BackupVerifyHostQueryable(h), want) << h;

  std::vector<boost::json::object> peers;
  for (const char* a : {"/ip4/8.8.4.4/tcp/4001/p2p/x", "/ip4/127.0.0.1/tcp/4001/p2p/x",
                        "/ip4/10.0.0.1/tcp/4001/p2p/x", "/ip6/2001:db8::1/tcp/4001",
                        "/ip4/9.9.9.9/tcp/4001/p2p-circuit/p2p/y", "/ip4/8.8.4.4/tcp/4002"}) {
    peers.push_back({{"multiaddr", a}});
  }
  auto host = [](std::string_view a) {
    const size_t s = a.find('/', 1) + 1;
    return std::string(a.substr(s, a.find('/', s) - s));
  };
  EXPECT_EQ(BackupVerifyHTTPBases({" http://a.example:8080// ", "ftp://b", "https://c.example",
                                   "http://a.example:8080"},
                                  peers, host),
            (std::vector<std::string>{"http://a.example:8080", "https://c.example",
                                      "http://8.8.4.4:8080", "http://[2001:db8::1]:8080"}));
  std::vector<std::string> many;
  for (int i = 0; i < 20; ++i) many.push_back(util::Format("http://s%d.example", i));
  // The twenty bases are all distinct, so the cut comes from the limit and not from dropping
  // duplicates. This holds while `kMaxVerifySeedBases` is at most 20.
  EXPECT_EQ(BackupVerifyHTTPBases(many, {}, host).size(), kMaxVerifySeedBases);
}

class BackupVerifyTest : public ServiceTest {
 protected:
  // The check on a task of its own, with the clock moved on for its retry pauses.
  void RunCheck(ChainBackupService& s) {
    // The check may block in a pause on the fake clock, so the calling thread has to stay free to
    // advance it. The future of `std::async` waits in its destructor, so even a failed assertion
    // below does not leave the task running with a dangling `s`.
    std::future<void> done = std::async(std::launch::async, [&s] { s.RunBackupIntegrityCheck(); });
    ASSERT_TRUE(AdvanceUntil(
        [&] { return done.wait_for(std::chrono::seconds(0)) == std::future_status::ready; },
        std::chrono::milliseconds(700)));
  }
};

TEST_F(BackupVerifyTest, AnArchiveHoldingEverySampledBlockAsksNoSeed) {
  NodePtr node = MakeNode("archive", 1);
  GrowTo(*node, 50);
  // One seed is configured on purpose: the empty request list below then shows that the local
  // chain was enough, not that there was nobody to ask.
  push_peers_ = {"http://198.18.0.1:8080"};
  auto s = Service();
  ASSERT_EQ(s->RunBackupPass(true), 50u);
  s->RunBackupIntegrityCheck();
  EXPECT_TRUE(http_->requests().empty());
  const BackupMeta m = s->store()->Meta();
  EXPECT_EQ(m.last_verify_reason, "ok");
  EXPECT_TRUE(m.last_verify_conclusive && m.last_verify_ok);
  // Five chunks with three sampled blocks each make 15 checks, and the archive answers all of
  // them.
  EXPECT_EQ(m.verify_checks_planned, 15);
  EXPECT_EQ(m.verify_checks_with_local, 15);
  EXPECT_EQ(m.verify_checks_had_seed_hash, 0);
  EXPECT_EQ(m.verify_debug_seed_bases, 1);
  EXPECT_EQ(m.verify_debug_picked_files.size(), 5u);
  EXPECT_EQ(m.verified_up_to_height, 49u);
  EXPECT_EQ(m.last_successful_verify_time, m.last_verify_time);
  // One audit line with the archive tip.
  EXPECT_EQ(s->IntegrityAuditLines(), 1u);
  const std::optional<boost::json::object> audit = ReadLastBackupIntegrityAuditRecord(BackupDir());
  ASSERT_TRUE(audit);
  EXPECT_EQ(audit->at("chain_tip_height").to_number<uint64_t>(), 49u);
  EXPECT_EQ(audit->at("verified_backup_height").to_number<uint64_t>(), 49u);
  EXPECT_EQ(audit->at("verify_samples").to_number<int64_t>(), 15);
  EXPECT_EQ(audit->at("chain_tip_hash_prefix").as_string(), maker_.blocks()[49].hash.substr(0, 24));
}

TEST_F(BackupVerifyTest, EarlyOutcomes) {
  // No base and a chain of one block.
  NodePtr node = MakeNode("archive", 1);
  auto s = Service();
  ASSERT_EQ(s->RunBackupPass(true), 1u);
  s->RunBackupIntegrityCheck();
  // With a single block and no base to ask, the run ends inconclusive, which is recorded as an
  // operational event and not as a failed verification.
  EXPECT_EQ(s->store()->Meta().last_verify_reason, "no_seeds");
  EXPECT_FALSE(s->store()->Meta().last_verify_conclusive);
  EXPECT_EQ(OpCount(std::string(kOpBackupVerifyInconclusive)), 1);

  // The backup reaches 49, the store 29: the files above are skipped and listed.
  Fresh();
  for (uint64_t a = 0; a < 50; a += 10) WriteChunk(a, a + 9);
  BackupMeta meta;
  // The five chunks really cover 0..49, so the load keeps this height instead of capping it.
  meta.last_backup_height = 49;
  WriteMeta(meta);
  node = MakeNode("archive", 1);
  // The store now ends at height 29, which leaves the chunks 30–39 and 40–49 without a local block
  // to compare with.
  GrowTo(*node, 30);
  s = Service();
  s->EnsureStore();
  s->RunBackupIntegrityCheck();
  BackupMeta m = s->store()->Meta();
  EXPECT_EQ(m.verify_debug_skipped_out_of_range,
            (std::vector<std::string>{BackupChunkName(30, 39), BackupChunkName(40, 49)}));
  EXPECT_EQ(m.verify_debug_candidates, 3);
  EXPECT_EQ(m.last_verify_reason, "ok");
  EXPECT_EQ(m.verify_debug_local_db_last_height, 29u);

  // Every file beyond the store, or listed corrupt: nothing to sample.
  s->store()->EditMeta([](BackupMeta& mm) {
    // These are the three chunks within the store's reach. Together with the two beyond it, no
    // file is left to sample.
    mm.corrupt_files = {BackupChunkName(0, 9), BackupChunkName(10, 19), BackupChunkName(20, 29)};
    return true;
  });
  // The first part of this test may already have counted events of this kind, so the rise is
  // compared and not the total.
  const int before = OpCount(std::string(kOpBackupVerifyInconclusive));
  s->RunBackupIntegrityCheck();
  m = s->store()->Meta();
  EXPECT_EQ(m.last_verify_reason, "all_corrupt");
  EXPECT_EQ(m.verify_debug_skipped_out_of_range.size(), 2u);
  EXPECT_EQ(OpCount(std::string(kOpBackupVerifyInconclusive)), before + 1);
}

// A middle block that differs from the local chain: the file goes, is listed and rebuilt from
// the database, and one verification follows 400 ms after the repair.
TEST_F(BackupVerifyTest, AMismatchDeletesTheChunkAndTheRepairRebuildsIt) {
  NodePtr node = MakeNode("archive", 1);
  GrowTo(*node, 30);
  auto s = Service();
  ASSERT_EQ(s->RunBackupPass(true), 30u);
  // Written after the pass, so the record still claims the chunk. Block 15 is position 5 of the
  // chunk and thus sampled, and with three files none is left out by the draw, so the mismatch is
  // found on every run.
  WriteChunk(10, 19, /*tamper=*/15);
  s->RunBackupIntegrityCheck();
  const BackupMeta m = s->store()->Meta();
  EXPECT_EQ(m.last_verify_reason, "hash_mismatch");
  EXPECT_TRUE(m.last_verify_conclusive);
  EXPECT_FALSE(m.last_verify_ok);
  // The failed check does not raise the verified height, although the samples of the other chunks
  // match.
  EXPECT_EQ(m.verified_up_to_height, 0u);
  ASSERT_EQ(m.verify_debug_hash_mismatches.size(), 1u);
  EXPECT_EQ(m.verify_debug_hash_mismatches[0].height, 15u);
  EXPECT_EQ(CountLogs("Korrupte Backup-Datei gelöscht: " + BackupChunkName(10, 19)), 1);
  EXPECT_EQ(OpCount(std::string(kOpBackupVerifyHashMismatch)), 1);

  // The repair started by the run rewrites the chunk; its verification waits 400 ms.
  ASSERT_TRUE(AdvanceUntil([&] { return !Events("repair_batch_done").empty(); },
                           std::chrono::milliseconds(100)));
  EXPECT_EQ(Events("repair_batch_start"),
            (std::vector<std::string>{"1 chunk-Datei(en) in Warteschlange|"}));
  EXPECT_EQ(Events("repair_ok"),
            (std::vector<std::string>{BackupChunkName(10, 19) +
                                      "|10-19|Chunk aus lokaler Archive-DB neu geschrieben, Meta "
                                      "bereinigt|"}));
  EXPECT_EQ(Events("repair_batch_done"), (std::vector<std::string>{"neu geschrieben=1 von 1|"}));
  ASSERT_TRUE(AdvanceUntil([&] { return s->store()->Meta().last_verify_reason == "ok"; },
                           std::chrono::milliseconds(100)));
  EXPECT_TRUE(s->store()->Meta().corrupt_files.empty());
  // The height rises to the backup's end only with the verification after the repair.
  EXPECT_EQ(s->store()->Meta().verified_up_to_height, 29u);
  auto rebuilt =
      ReadBlocksGzip(pagestore::Env::Default(), BackupDir() + "/" + BackupChunkName(10, 19));
  ASSERT_TRUE(rebuilt.ok());
  // Index 5 of a chunk starting at 10 is height 15, the block that was tampered with.
  EXPECT_EQ((*rebuilt)[5].hash, maker_.blocks()[15].hash);
}

// Block 5 is in neither the chain's memory nor its database: the seeds decide, and only a
// majority of distinct hosts counts.
TEST_F(BackupVerifyTest, ASeedReferenceNeedsAMajorityOfHosts) {
  NodePtr node = MakeNode("archive", 1);
  GrowTo(*node, 210);  // the memory window holds 10..209
  // The memory window starts at 10, so deleting the block from the database removes the last local
  // copy. The assertion after it guards the setup: with a local copy left, the seeds would not
  // decide.
  ASSERT_TRUE(node->chain()->GetBlockDB()->DeleteRange(5, 5).ok());
  ASSERT_FALSE(node->chain()->GetBlockByIndex(5));
  // The forged block differs from the real one in its hash alone, so the outcome depends on which
  // hash wins the vote.
  core::Block forged = maker_.blocks()[5];
  forged.hash = std::string(64, 'f');
  const std::string honest = core::EncodeBlock(maker_.blocks()[5]).value();
  const std::string hostile = core::EncodeBlock(forged).value();
  struct Case {
    std::string name;
    std::vector<std::pair<std::string, const std::string*>> seeds;  // base, answer (null: none)
    std::string reason;
    bool deleted;
    int64_t with_seed;
  };
  const std::vector<Case> cases = {
      {"h h x",
       {{"http://198.18.0.1:8080", &honest},
        {"http://198.18.0.2:8080", &honest},
        {"http://198.18.0.3:8080", &hostile}},
       "ok",
       false,
       1},
      {"h x",
       {{"http://198.18.0.1:8080", &honest}, {"http://198.18.0.2:8080", &hostile}},
       "no_hash",
       false,
       0},
      {"one hostile seed", {{"http://198.18.0.3:8080", &hostile}}, "no_hash", false, 0},
      {"one hostile host under three bases",
       {{"http://198.18.0.3:8080", &hostile},
        {"https://198.18.0.3", &hostile},
        {"http://198.18.0.3:9090", &hostile}},
       "no_hash",
       false,
       0},
      {"honest seeds, one silent",
       {{"http://198.18.0.1:8080", &honest},
        {"http://198.18.0.2:8080", &honest},
        {"http://198.18.0.4:8080", nullptr}},
       "ok",
       false,
       1},
      {"x x h",
       {{"http://198.18.0.1:8080", &hostile},
        {"http://198.18.0.2:8080", &hostile},
        {"http://198.18.0.3:8080", &honest}},
       "hash_mismatch",
       true,
       1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The chunk and record are written anew, so a case does not depend on what the one before
    // deleted or recorded.
    WriteChunk(0, 9);
    BackupMeta meta;
    meta.last_backup_height = 9;
    WriteMeta(meta);
    // A new client drops the replies registered for the previous case; several cases share the
    // same bases.
    http_ = std::make_shared<httpclient::FakeClient>();
    push_peers_.clear();
    for (const auto& [base, answer] : c.seeds) {
      push_peers_.push_back(base);
      // Replies exist for height 5 alone, the one sampled block the archive lacks. A null answer
      // registers no reply, which makes that seed silent.
      if (answer != nullptr) http_->Reply(base + "/api/blockchain/block?height=5", 200, *answer);
    }
    auto s = Service();
    s->EnsureStore();
    // Log lines add up over the cases of this test, so the difference is checked.
    const int deleted_before = CountLogs("Korrupte Backup-Datei gelöscht");
    RunCheck(*s);
    const BackupMeta m = s->store()->Meta();
    EXPECT_EQ(m.last_verify_reason, c.reason);
    EXPECT_EQ(m.verify_checks_had_seed_hash, c.with_seed);
    // Blocks 0 and 9 lie below the memory window but are still in the database.
    EXPECT_EQ(m.verify_checks_with_local, 2);
    EXPECT_EQ(CountLogs("Korrupte Backup-Datei gelöscht") - deleted_before, c.deleted ? 1 : 0);
    // Without a majority the missing reference is recorded, and the chunk is neither deleted nor
    // listed as corrupt.
    if (c.reason == "no_hash") {
      ASSERT_EQ(m.verify_debug_missing_refs.size(), 1u);
      EXPECT_EQ(m.verify_debug_missing_refs[0].reason, "missing_reference");
      EXPECT_TRUE(m.corrupt_files.empty());
      EXPECT_TRUE(ChunkExists(0, 9));
    }
  }
}

TEST_F(BackupVerifyTest, TheVerifiedHeightStaysWithinTheBackupAndTheArchiveTip) {
  // A placeholder chunk name covers 0..800 for the record's load.
  ASSERT_TRUE(util::MakeDirs(BackupDir()).ok());
  // An empty file is enough because the load takes the coverage from the name. Without it the
  // record's height of 800 would be capped to 0.
  ASSERT_TRUE(util::WriteFileAtomic(BackupDir() + "/" + BackupChunkName(0, 800), "").ok());
  BackupMeta meta;
  meta.last_backup_height = 800;
  meta.verified_up_to_height = 900;
  WriteMeta(meta);
  auto s = Service();
  s->EnsureStore();
  // No node exists yet, so the backup height is the one bound: 900 drops to 800.
  s->ReconcileBackupVerifiedHeights();
  EXPECT_EQ(s->store()->Meta().verified_up_to_height, 800u);
  s->ClampVerifiedMetaToLiveChain(0);
  EXPECT_EQ(s->store()->Meta().verified_up_to_height, 800u) << "a live height of 0 changes nothing";
  // The archive chain was cut back to 30 blocks.
  NodePtr node = MakeNode("archive", 1);
  GrowTo(*node, 30);
  s->ReconcileBackupVerifiedHeights();
  EXPECT_EQ(s->store()->Meta().verified_up_to_height, 30u);
  EXPECT_EQ(CountLogs("VERIFY-META: VerifiedUpToHeight 800 -> 30 (Backup bis #800, Tip #30)"), 1);
  // The height passed in is a bound of its own: 20 lowers the value although the node's chain has
  // not become shorter.
  s->ClampVerifiedMetaToLiveChain(20);
  EXPECT_EQ(s->store()->Meta().verified_up_to_height, 20u);
}

}  // namespace
}  // namespace zovuduv::node
