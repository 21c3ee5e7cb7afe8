/*
 * Checks the shared block database's opening and migration, the seed height query, the cooldown
 * text and the setting aside of reset files. The migration tests build real per-node databases in
 * a temporary folder, close them, run OpenSharedBlockDB over the matching entries and read the
 * result back through Inspect. The miner name in each block tells which source was copied. The
 * seed tests run against a scripted client first and then against a real client with loopback
 * servers. Several tests also look for lines in the process-wide log, so the exact German wording
 * is part of what they check.
 */
#include "node/manager/manager_shared_db.h"

#include <sys/stat.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <set>
#include <string>
#include <vector>

#include "httpclient/client.h"
#include "httpclient/fake_client.h"
#include "httpclient/test_server.h"
#include "logging/logger.h"
#include "node/instance/test_util.h"
#include "pagestore/bucket.h"
#include "testsupport/temp_dir.h"
#include "util/file.h"

namespace zovuduv::node {
namespace {

namespace fs = std::filesystem;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using testing::Logged;

// Hashes are plain labels, not computed digests: block 3 of miner "m1" has hash "m1-3" and
// prev_hash "m1-2", and block 0 has an empty prev_hash. That links the blocks by name and makes
// every block traceable to its source database. Timestamps lie 30 apart.
core::Block MakeBlock(uint64_t index, const std::string& miner) {
  core::Block b;
  b.index = index;
  b.timestamp = 1'700'000'000 + static_cast<int64_t>(index) * 30;
  b.miner_name = miner;
  b.hash = miner + "-" + std::to_string(index);
  b.prev_hash = index == 0 ? "" : miner + "-" + std::to_string(index - 1);
  return b;
}

// A per-node database of `height` blocks mined by `miner`, meta height = height.
void MakeNodeDB(const std::string& dir, uint64_t height, const std::string& miner) {
  // The ASSERT macros need a function returning void, and a failure here only leaves this helper,
  // not the calling test.
  auto db = core::BlockDB::Open(dir);
  ASSERT_TRUE(db.ok()) << db.error().message();
  std::vector<core::Block> blocks;
  // Indexes run from 0 to height - 1, so a height of 1200 ends at block 1199 while the meta says
  // 1200. With height 0 the batch is empty, yet a database with a meta record still comes into
  // being.
  for (uint64_t i = 0; i < height; ++i) blocks.push_back(MakeBlock(i, miner));
  ASSERT_TRUE((*db)->PutBatch(blocks).ok());
  ASSERT_TRUE((*db)->SaveMeta(height, 1).ok());
  // Closed before returning, because the code under test opens the same folder itself.
  ASSERT_TRUE((*db)->Close().ok());
}

// Fills in the struct only and touches no disk. The path "<data_dir>/<name>" has to match the
// folder given to MakeNodeDB for the entry to have a database behind it.
NodeEntry Entry(const std::string& data_dir, const std::string& name, std::string role = "peer") {
  NodeEntry e;
  e.name = name;
  e.dir = data_dir + "/" + name;
  e.meta.name = name;
  e.meta.role = std::move(role);
  return e;
}

// What a database holds after a migration. The first and last heights stay unset when it has no
// blocks.
struct Copied {
  std::optional<uint64_t> first, last;
  uint64_t count = 0;
  uint64_t meta_height = 0;
  std::set<std::string> miners;
};

// Counts by walking the stored blocks instead of subtracting first from last, so a hole in the
// copied range would show up as a count that is too low.
Copied Inspect(core::BlockDB& db) {
  Copied c;
  c.first = db.GetFirstHeight();
  c.last = db.GetLastHeight();
  EXPECT_TRUE(db.ForEach([&](const core::Block& b) -> util::Result<> {
                  ++c.count;
                  c.miners.insert(b.miner_name);
                  return {};
                }).ok());
  c.meta_height = db.LoadMeta().height;
  return c;
}

// GoogleTest builds a new fixture for each test, so no test sees another's databases.
class SharedDBTest : public ::testing::Test {
 protected:
  testsupport::TempDir tmp_{"shared-db"};
};

TEST_F(SharedDBTest, MigratesTheHighestPerNodeDatabaseOnce) {
  struct Case {
    std::string label;
    std::vector<uint64_t> heights;  // one node folder each, named n0, n1, ...
    bool seed = false;
    std::string role = "peer";  // of the last entry
    // The expected range is inclusive. For a source of 1200 blocks outside archive mode it is 1200
    // - 500 = 700 up to 1199, which makes 500 blocks.
    uint64_t first, last, count;
    std::string miner;  // whose blocks were copied
  };
  // The heights differ from case to case so that each one isolates a single rule: the higher
  // source wins, a premium role or the seed flag lifts the 500 limit, a source below the limit is
  // copied from 0, and a tie goes to the entry listed first.
  const std::vector<Case> cases = {
      {"newest 500 of the higher", {800, 1200}, false, "peer", 700, 1199, 500, "m1"},
      {"premium validator keeps all", {800, 1200}, false, "validator-premium", 0, 1199, 1200, "m1"},
      {"seed keeps all", {800, 1200}, true, "peer", 0, 1199, 1200, "m1"},
      {"small source copied whole", {400}, false, "peer", 0, 399, 400, "m0"},
      {"equal heights: the first entry", {600, 600}, false, "peer", 100, 599, 500, "m0"},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    // Each case needs a data folder of its own, since a shared database already filled by an
    // earlier case would suppress the migration.
    const std::string data = tmp_.File("case" + std::to_string(n++));
    std::vector<NodeEntry> entries;
    for (size_t i = 0; i < c.heights.size(); ++i) {
      NodeEntry e = Entry(data, "n" + std::to_string(i));
      MakeNodeDB(e.dir, c.heights[i], "m" + std::to_string(i));
      entries.push_back(std::move(e));
    }
    // The role goes to the last entry, which in the premium case is also the highest one and so
    // the source.
    entries.back().meta.role = c.role;
    // Captured by reference in the callback, and the options are used for both opens below, so the
    // vector has to outlive the second one.
    std::vector<std::string> progress;
    SharedDBOpenOptions options;
    options.seed_position = c.seed;
    options.progress = [&](const std::string& phase, const std::string& msg, int p, int t) {
      progress.push_back(phase + "|" + msg + "|" + std::to_string(p) + "/" + std::to_string(t));
    };

    auto opened = OpenSharedBlockDB(data, entries, options);
    ASSERT_TRUE(opened.ok()) << opened.error().message();
    EXPECT_EQ(opened->migrated, c.count);
    const Copied got = Inspect(*opened->db);
    EXPECT_EQ(got.first, c.first);
    EXPECT_EQ(got.last, c.last);
    EXPECT_EQ(got.count, c.count);
    // The meta names the top, so the chain loads to the real tip.
    EXPECT_EQ(got.meta_height, c.last + 1);
    EXPECT_THAT(got.miners, ElementsAre(c.miner));
    ASSERT_FALSE(progress.empty());
    // Index building is reported last, with 0/0 in place of a count.
    EXPECT_EQ(progress.back(), "loading|Block-Indizes erstellen...|0/0");
    // The two archive cases. Progress comes at every full 500 blocks, so 1200 blocks give reports
    // at 500 and 1000 but none for the remaining 200.
    if (c.count == 1200) {
      EXPECT_THAT(progress, ElementsAre("loading|BlockDB-Migration: 500/1200 Bloecke...|500/1200",
                                        "loading|BlockDB-Migration: 1000/1200 Bloecke...|1000/1200",
                                        "loading|Block-Indizes erstellen...|0/0"));
      // 1200 blocks less the 1000 indexed at once leaves 200.
      EXPECT_EQ(opened->unindexed, 200u);  // the background build covers 0..199
    }
    // The same shared file is opened again below, so this handle has to let go of it first.
    ASSERT_TRUE(opened->db->Close().ok());

    // Opening again never migrates again, even when a node folder now holds more.
    MakeNodeDB(entries.front().dir + "-bigger", 3000, "late");
    // Resolves to the folder just filled, because the first entry is always "n0". With 3000 blocks
    // it would win any new migration, so an unchanged count proves that none took place.
    entries.push_back(Entry(data, "n0-bigger"));
    auto again = OpenSharedBlockDB(data, entries, options);
    ASSERT_TRUE(again.ok());
    EXPECT_EQ(again->migrated, 0u);
    EXPECT_EQ(Inspect(*again->db).count, c.count);
    ASSERT_TRUE(again->db->Close().ok());
  }
  // The log gathers lines from all cases: the 500 line comes from the windowed ones, the archive
  // line from those that copied 1200 blocks.
  EXPECT_TRUE(Logged("Migriere 500 Bloecke von "));
  EXPECT_TRUE(Logged("SharedDB-Migration abgeschlossen: 1200 Bloecke (archive=true)"));
}

TEST_F(SharedDBTest, NoSourceLeavesTheSharedDatabaseEmpty) {
  const std::string data = tmp_.path();
  // Two kinds of useless source: a folder without a database, and a database that exists but holds
  // no blocks.
  ASSERT_TRUE(util::MakeDirs(data + "/empty").ok());  // no blocks.db at all
  NodeEntry zero = Entry(data, "zero");
  MakeNodeDB(zero.dir, 0, "z");
  auto opened = OpenSharedBlockDB(data, {Entry(data, "empty"), zero}, {});
  ASSERT_TRUE(opened.ok());
  EXPECT_EQ(opened->migrated, 0u);
  EXPECT_FALSE(opened->db->GetLastHeight().has_value());
  // No meta may be written either, otherwise the empty database would claim a height.
  EXPECT_FALSE(opened->db->LoadMeta().found);
}

TEST_F(SharedDBTest, AnUndecodableBlockEndsTheCopyAndKeepsWhatCameBefore) {
  const std::string data = tmp_.path();
  NodeEntry e = Entry(data, "broken");
  MakeNodeDB(e.dir, 300, "b");
  {
    // Reopens the finished database to overwrite block 120 with bytes that are not a block.
    // Writing to the bucket directly gets round the encoding that PutBatch would apply.
    auto db = core::BlockDB::Open(e.dir);
    ASSERT_TRUE(db.ok());
    ASSERT_TRUE(
        (*db)
            ->Update([](core::BlockDB::WriteTxn& tx) -> util::Result<> {
              return tx.tx().Bucket(core::kBlocksBucket)->Put(core::HeightToKey(120), "{not json");
            })
            .ok());
    ASSERT_TRUE((*db)->Close().ok());
  }
  auto opened = OpenSharedBlockDB(data, {e}, {});
  ASSERT_TRUE(opened.ok());
  const Copied got = Inspect(*opened->db);
  // Whole batches land together: the blocks before the bad one are stored, none after it.
  EXPECT_EQ(got.count, 120u);
  EXPECT_EQ(got.last, 119u);
  // The meta follows what was really copied, 119 + 1 = 120, not the 300 promised by the source's
  // own meta.
  EXPECT_EQ(got.meta_height, 120u);
  EXPECT_TRUE(Logged("SharedDB-Migration abgebrochen: block deserialisieren fehlgeschlagen: "));
}

// A per-node database that is garbage, or was cut short, is named in an ERROR line with its
// reason, is left exactly as it is, and gives no blocks; a sound one beside it still moves.
TEST_F(SharedDBTest, ADamagedPerNodeFileIsReportedKeptAndNotMoved) {
  struct Case {
    const char* name;
    bool cut;  // a sound file cut to 100 bytes; else 16 KiB of garbage
  };
  // A fresh folder per case keeps the two kinds of damage apart.
  for (const Case c : {Case{"garbage", false}, Case{"cut", true}}) {
    SCOPED_TRACE(c.name);
    testsupport::TempDir tmp("shared-db-damaged");
    const std::string data = tmp.path();
    NodeEntry bad = Entry(data, "bad");
    NodeEntry good = Entry(data, "good");
    // The damaged source is made the larger one, 500 blocks against 40, so finding only "g" blocks
    // shows that it was passed over and not merely outranked.
    MakeNodeDB(bad.dir, 500, "x");
    MakeNodeDB(good.dir, 40, "g");
    const std::string path = bad.dir + "/blocks.db";
    if (c.cut) {
      // Keeps the first 100 bytes, so the file still begins like a real database but ends far too
      // early.
      fs::resize_file(path, 100);
    } else {
      ASSERT_TRUE(util::WriteFileAtomic(path, std::string(16384, '\x5a'), 0600).ok());
    }
    // Taken after the damage and before the open, so the later comparison covers exactly what
    // OpenSharedBlockDB does to the file.
    const std::string before = *util::ReadFile(path);

    auto opened = OpenSharedBlockDB(data, {bad, good}, {});
    ASSERT_TRUE(opened.ok()) << opened.error().message();
    EXPECT_EQ(Inspect(*opened->db).miners, std::set<std::string>{"g"});
    // Compared inside EXPECT_TRUE so that a failure prints the short message and not 16 KiB of raw
    // bytes.
    EXPECT_TRUE(*util::ReadFile(path) == before) << "the damaged file was changed";
    bool reported = false;
    for (const auto& e : logging::GlobalLogger().GetRecentLogs(200)) {
      // Level, path and reason must all appear in one record; matches spread over several lines do
      // not count.
      if (e->level == logging::kError && e->message.find(path) != std::string::npos &&
          e->message.find("beschaedigt") != std::string::npos) {
        reported = true;
      }
    }
    EXPECT_TRUE(reported);
    (void)opened->db->Close();
  }
}

// Damage to the shared file itself is an error for the caller, unlike damage to a per-node file,
// which is only skipped. The file must not be replaced by a new empty database.
TEST_F(SharedDBTest, ACorruptSharedFileIsReportedAndLeftAsItIs) {
  const std::string path = tmp_.File("blocks.db");
  const std::string junk(16384, '\x5a');
  ASSERT_TRUE(util::WriteFileAtomic(path, junk, 0600).ok());
  auto opened = OpenSharedBlockDB(tmp_.path(), {}, {});
  EXPECT_FALSE(opened.ok());
  const std::string after = *util::ReadFile(path);
  EXPECT_EQ(after.size(), junk.size());
  EXPECT_TRUE(after == junk) << "the corrupt file was changed";
}

// ---- Seed guard

TEST(SeedStatusTest, OnlyAnIntegerHighestBlockIsAnAnswer) {
  struct Case {
    int status;
    std::string body;
    std::optional<uint64_t> want;
  };
  // The largest 64-bit value must survive exactly, which a detour through a double would not
  // allow. 1.5e2 equals 150 but is written as a floating-point number, so it is refused, and a
  // sound body does not rescue a 503.
  const std::vector<Case> cases = {
      {200, R"({"highest_block":150,"mining":true})", 150},
      {200, R"({"highest_block":0})", 0},
      {200, R"({"highest_block":18446744073709551615})", 18446744073709551615ull},
      {200, R"({"highest_block":"150"})", std::nullopt},
      {200, R"({"highest_block":-1})", std::nullopt},
      {200, R"({"highest_block":1.5e2})", std::nullopt},
      {200, R"({"highest_block":null})", std::nullopt},
      {200, R"({"height":150})", std::nullopt},
      {200, R"([150])", std::nullopt},
      {200, "<html>busy</html>", std::nullopt},
      {503, R"({"highest_block":150})", std::nullopt},
  };
  for (const Case& c : cases) {
    httpclient::Response r;
    r.status = c.status;
    r.body = c.body;
    EXPECT_EQ(ParseSeedStatus(r), c.want) << c.status << " " << c.body;
  }
}

TEST(SeedStatusTest, BestOfTheSeedsThatAnswerWithinTheCap) {
  httpclient::FakeClient client;
  client.Reply(SeedStatusURL("10.0.0.2"), 200, R"({"highest_block":150})");
  client.Reply(SeedStatusURL("10.0.0.3"), 200, R"({"highest_block":90})");
  // A huge answer is no answer, whatever it says.
  client.Reply(SeedStatusURL("10.0.0.4"), 200,
               R"({"highest_block":999999,"pad":")" + std::string(70000, 'x') + "\"}");
  const std::vector<std::string> hosts = {"10.0.0.1", "10.0.0.2", "10.0.0.3", "10.0.0.4"};
  // With no url_for given, the addresses come from SeedStatusURL, as the recorded requests below
  // confirm.
  EXPECT_EQ(BestSeedHeight(client, hosts, nullptr), 150u);
  std::vector<std::string> urls;
  for (const auto& r : client.requests()) {
    urls.push_back(r.url);
    EXPECT_EQ(r.timeout, kSeedStatusTimeout);
    EXPECT_EQ(r.max_body, kSeedStatusMaxBody);
  }
  // Every host is asked, in list order, even after one has answered.
  EXPECT_THAT(urls, ElementsAre("http://10.0.0.1:8080/api/mining/status",
                                "http://10.0.0.2:8080/api/mining/status",
                                "http://10.0.0.3:8080/api/mining/status",
                                "http://10.0.0.4:8080/api/mining/status"));
  EXPECT_EQ(BestSeedHeight(client, {}, nullptr), 0u);
  EXPECT_EQ(SeedStatusURL("fe80::1"), "http://[fe80::1]:8080/api/mining/status");
}

TEST(SeedStatusTest, RealClientOnLoopbackHonoursTheCap) {
  using httpclient::testing::Answer;
  using httpclient::testing::ScriptServer;
  auto http = [](const std::string& body) {
    return "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: " +
           std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" + body;
  };
  ScriptServer small(Answer(http(R"({"highest_block":321})")));
  // 70000 filler bytes exceed the 64 KiB cap, this time enforced by the real client while it reads
  // from a socket.
  ScriptServer big(
      Answer(http(R"({"highest_block":9999,"x":")" + std::string(70000, 'y') + "\"}")));
  auto client = httpclient::NewClient();
  ASSERT_TRUE(client.ok());
  // Maps the made-up host names to the loopback servers, whose ports are not the fixed 8080.
  auto url_for = [&](const std::string& host) {
    return (host == "small" ? small : big).url("/api/mining/status");
  };
  EXPECT_EQ(BestSeedHeight(**client, {"big"}, url_for), 0u);
  EXPECT_EQ(BestSeedHeight(**client, {"big", "small"}, url_for), 321u);
  // One request only: the first call named just the big server.
  ASSERT_EQ(small.requests().size(), 1u);
  EXPECT_THAT(small.requests()[0], HasSubstr("GET /api/mining/status HTTP/1.1"));
}

TEST(ResetCooldownTest, ElapsedAndLeftInWholeSeconds) {
  using std::chrono::milliseconds;
  using std::chrono::minutes;
  using std::chrono::seconds;
  struct Case {
    util::Nanos elapsed;
    std::string want;
  };
  // Both figures are rounded separately. After 12m30.4s, 17m29.6s remain, shown as 12m30s and
  // 17m30s. After 29m59.5s both halves round up, giving 30m0s and 1s, which together exceed the 30
  // minutes.
  const std::vector<Case> cases = {
      {minutes(10), "letzter Reset vor 10m0s, naechster in 20m0s"},
      {minutes(12) + seconds(30) + milliseconds(400),
       "letzter Reset vor 12m30s, naechster in 17m30s"},
      {seconds(0), "letzter Reset vor 0s, naechster in 30m0s"},
      {minutes(29) + seconds(59) + milliseconds(500), "letzter Reset vor 30m0s, naechster in 1s"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(ResetCooldownText(c.elapsed), "Shared-DB-Reset: Cooldown aktiv (" + c.want + ")");
  }
}

TEST_F(SharedDBTest, ResetSetsSnapshotFilesAsideEverywhere) {
  const std::string data = tmp_.path();
  // known_peers.json is the control: it is not one of the files to set aside and must stay in
  // place.
  for (const std::string f : {"state_snapshot.json", "chain_meta.json", "known_peers.json"}) {
    ASSERT_TRUE(util::WriteFileAtomic(data + "/" + f, "data-" + f).ok());
  }
  ASSERT_TRUE(util::MakeDirs(data + "/nodeA").ok());
  ASSERT_TRUE(util::WriteFileAtomic(data + "/nodeA/chain_meta.json", "a-meta").ok());
  // A target that cannot be replaced: the file is removed rather than kept.
  ASSERT_TRUE(util::MakeDirs(data + "/nodeB/state_snapshot.json.preserved-1700000000/x").ok());
  ASSERT_TRUE(util::WriteFileAtomic(data + "/nodeB/state_snapshot.json", "b-snap").ok());

  // nodeC has no folder at all, which must not disturb the others.
  PreserveResetFiles(data, {"nodeA", "nodeB", "nodeC"}, 1'700'000'000);
  EXPECT_EQ(*util::ReadFile(data + "/state_snapshot.json.preserved-1700000000"),
            "data-state_snapshot.json");
  EXPECT_EQ(*util::ReadFile(data + "/chain_meta.json.preserved-1700000000"),
            "data-chain_meta.json");
  EXPECT_FALSE(fs::exists(data + "/state_snapshot.json"));
  EXPECT_FALSE(fs::exists(data + "/chain_meta.json"));
  EXPECT_TRUE(fs::exists(data + "/known_peers.json"));
  EXPECT_EQ(*util::ReadFile(data + "/nodeA/chain_meta.json.preserved-1700000000"), "a-meta");
  // The move fails because a non-empty directory already has the target name, so the file is
  // deleted instead.
  EXPECT_FALSE(fs::exists(data + "/nodeB/state_snapshot.json"));
  EXPECT_TRUE(
      Logged("Shared-DB-Reset: state_snapshot.json preserviert als "
             "state_snapshot.json.preserved-1700000000"));
}

}  // namespace
}  // namespace zovuduv::node
