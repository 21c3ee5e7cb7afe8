/*
 * Drives FastSync against small HTTP seeds on loopback and compares its return values, its console
 * lines and the files it leaves on disk. The fixture registers the seeds first; Sync() then builds
 * a FastSync over those present at that moment, so a seed's answers can still be changed
 * afterwards, but a seed added later is not asked. Time comes from a fake clock that stands still
 * until a test advances it, which is why the durations in the expected lines read 0s. Where
 * threads must meet in a fixed order, promises, counters and the seeds' request counts hold them
 * back.
 */
#include "core/fastsync/fast_sync.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <future>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "core/block/genesis.h"
#include "core/blockdb/blockdb.h"
#include "core/fastsync/test_seeds.h"
#include "core/snapshot/snapshot.h"
#include "httpclient/fake_client.h"
#include "testsupport/temp_dir.h"
#include "util/console.h"
#include "util/file.h"

namespace zovuduv::core {
namespace {

namespace fs = std::filesystem;
using httpclient::testing::SendAll;
using httpclient::testing::WaitClosed;
using testing::FakeSeed;
using testing::Gzip;
using ::testing::HasSubstr;
using testing::HttpAnswer;
using ::testing::Not;
using ::testing::StartsWith;

TEST(FormatBytesTest, UnitsFromBytesToExabytes) {
  // The unit is chosen before rounding: 1048575 is one byte short of a megabyte, so it stays in
  // KB, and 1023.999 rounds to "1024.0 KB". The last case is four times 2^60, the largest power of
  // two an int64_t holds.
  const std::vector<std::pair<int64_t, std::string>> cases = {
      {0, "0 B"},
      {1023, "1023 B"},
      {1024, "1.0 KB"},
      {1536, "1.5 KB"},
      {1048575, "1024.0 KB"},
      {1048576, "1.0 MB"},
      {int64_t{5} << 30, "5.0 GB"},
      {int64_t{3} << 40, "3.0 TB"},
      {int64_t{1} << 62, "4.0 EB"},
  };
  for (const auto& [n, text] : cases) EXPECT_EQ(FormatBytes(n), text) << n;
}

// The snapshot height is set one below the chain height, so InfoJson(20) announces a snapshot at
// 19. The test for zero keeps the unsigned subtraction from wrapping. The members
// `snapshot_version` and `state_hash` have no field in FastSyncInfo and so exercise the rule that
// unknown members are ignored.
std::string InfoJson(uint64_t chain_height, bool available = true, int64_t db_size = 4096) {
  return util::Format(R"({"available":%t,"block_hash":"bh","blocks_db_size":%d,"chain_height":%d,)"
                      R"("created_at":"2026-04-08T10:00:00Z","height":%d,"snapshot_size":100,)"
                      R"("snapshot_version":1,"state_hash":"sh"})",
                      available, db_size, chain_height, chain_height > 0 ? chain_height - 1 : 0);
}

// Two balances and one miner entry are what the "2 Balances, 1 Miner-Stats" lines count. The
// default height 7 is independent of the height in the info answer, so a console line shows which
// of the two it was built from.
std::string SnapshotJson(int64_t protocol_version, uint64_t height = 7) {
  StateSnapshot s;
  s.protocol_version = protocol_version;
  s.height = height;
  s.block_hash = "bh";
  s.ledger.balances["zide00000000000000000000000000000000000001"] = 5;
  s.ledger.balances["zide00000000000000000000000000000000000002"] = 6;
  s.chain.miner_stats["m"] = MinerStats{};
  util::Result<std::string> json = s.ToJSON();
  EXPECT_TRUE(json.ok());
  return json.ok() ? *json : std::string();
}

// The fixed generator seed makes the bytes the same on every run. Random bytes hardly compress, so
// the gzip form stays about as long as the input and can be cut or overwritten at offsets in the
// thousands.
std::string RandomBytes(size_t n, uint64_t seed = 3) {
  std::mt19937_64 rng(seed);
  std::string out(n, '\0');
  for (char& c : out) c = static_cast<char>(rng());
  return out;
}

// Returns the lines that start with `prefix`, with the prefix removed; an empty prefix returns
// every line. A last line without a newline is kept, since its end is then taken as the end of the
// text.
std::vector<std::string> LinesWith(const std::string& text, std::string_view prefix) {
  std::vector<std::string> out;
  size_t pos = 0;
  while (pos < text.size()) {
    size_t end = text.find('\n', pos);
    if (end == std::string::npos) end = text.size();
    std::string line = text.substr(pos, end - pos);
    if (line.starts_with(prefix)) out.push_back(line.substr(prefix.size()));
    pos = end + 1;
  }
  return out;
}

// Seeds on loopback under seed addresses, the fast sync over them on a fake clock.
class FastSyncFixture : public ::testing::Test {
 protected:
  FakeSeed& AddSeed() {
    seeds_.push_back(std::make_unique<FakeSeed>(util::Format("127.0.0.%d", seeds_.size() + 2)));
    return *seeds_.back();
  }
  // Call this after the seeds are added, because the client and the base list are built from
  // `seeds_` here. `adjust` runs last and can override any option. A further call replaces `sync_`
  // and destroys the previous object, so a reference from an earlier call must not be used after
  // it.
  FastSync& Sync(std::function<void(FastSyncOptions&)> adjust = {}) {
    FastSyncOptions o;
    std::vector<const FakeSeed*> all;
    std::vector<std::string> bases;
    for (const auto& s : seeds_) {
      all.push_back(s.get());
      bases.push_back(s->base());
    }
    o.client = testing::ClientFor(all);
    o.clock = &clock_;
    o.seed_bases = [bases] { return bases; };
    // The fake clock stands a day after genesis: room for 28,801 blocks.
    o.genesis_timestamp = [this] { return clock_.UnixSeconds() - 86400; };
    if (adjust) adjust(o);
    sync_ = std::make_unique<FastSync>(std::move(o));
    return *sync_;
  }
  // Serves a good snapshot and database; `db` is what blocks.db holds.
  static void ServeGoodSeed(FakeSeed& s, uint64_t chain_height, const std::string& db,
                            int64_t protocol_version = 6) {
    // The announced size is that of the uncompressed database, the same number the blocks answer
    // carries in its header. `chain_height` is not derived from `db`: OneDownloadPerFolder
    // announces 20 over a database of 5 blocks.
    s.Answer("/api/snapshot/info",
             HttpAnswer(200, InfoJson(chain_height, true, static_cast<int64_t>(db.size()))));
    s.Answer("/api/snapshot/state", HttpAnswer(200, Gzip(SnapshotJson(protocol_version))));
    s.Answer("/api/snapshot/blocks",
             HttpAnswer(200, Gzip(db), {{"X-Uncompressed-Size", std::to_string(db.size())}}));
  }
  // Runs `f` on a thread and, once `ready()` holds, moves the fake clock on by `step` whenever
  // the thread is parked on it, until `f` returns.
  template <class F, class Ready>
  auto DriveClock(F f, util::Nanos step, Ready ready) {
    // The future is polled in real time while the fake clock moves only if the thread already
    // sleeps on it; an advance made earlier would pass before the wait began and not count towards
    // it. `ready()` adds the test's own condition, so that an earlier wait in the same call is not
    // the one that expires. The clock may be advanced more than once before `f` returns.
    auto fut = std::async(std::launch::async, std::move(f));
    while (fut.wait_for(std::chrono::milliseconds(1)) != std::future_status::ready) {
      if (ready() && clock_.sleepers() > 0) clock_.Advance(step);
    }
    return fut.get();
  }
  std::string File(const std::string& name) const { return tmp_.File(name); }
  // The bytes of a block database holding this network's genesis block and `n - 1` blocks
  // with a coinbase each; `edit` changes the blocks before they are stored.
  std::string ChainDB(uint64_t n, const std::function<void(std::vector<Block>&)>& edit = {}) {
    // Block 0 is the real genesis block and the others link to it through `prev_hash`, so
    // ChainDB(20) holds heights 0 to 19.
    std::vector<Block> blocks = {CreateGenesisBlock()};
    for (uint64_t i = 1; i < n; ++i) {
      Transaction coinbase;
      coinbase.type = "coinbase";
      coinbase.to = "zide01";
      coinbase.amount = 100038025;
      coinbase.timestamp = static_cast<int64_t>(1000 + i);
      // The hashes build on one another: the coinbase is hashed before it goes into the block, and
      // the block before the next one takes its hash as `prev_hash`. The timestamp 1000 + i makes
      // the coinbases differ from block to block.
      coinbase.hash = coinbase.CalculateHash();
      Block b = NewBlock(i, blocks.back().hash, {coinbase}, "node-1", 1, "zide01");
      b.hash = b.CalculateHash();
      blocks.push_back(std::move(b));
    }
    // The edit comes after all hashing, so a changed block keeps its old hash unless the edit
    // computes it anew. Tests use this to make chains that contradict themselves as well as
    // consistent chains with another genesis.
    if (edit) edit(blocks);
    // The counter gives each database a folder of its own, so a test can make several without
    // opening an earlier one again.
    const std::string dir = File(util::Format("made-db-%d", made_dbs_++));
    util::Result<std::shared_ptr<BlockDB>> db = BlockDB::Open(dir);
    EXPECT_TRUE(db.ok());
    if (!db.ok()) return {};
    EXPECT_TRUE((*db)->PutBatch(blocks).ok());
    // The count is taken after the edit: a chain of 20 with one block erased is stored with 19.
    EXPECT_TRUE((*db)->SaveMeta(blocks.size(), 1).ok());
    // The database is closed and released before its file is read, so the returned bytes are those
    // of a finished store.
    EXPECT_TRUE((*db)->Close().ok());
    db->reset();
    return *util::ReadFile(dir + "/blocks.db");
  }
  int made_dbs_ = 0;

  // FastSync holds a plain pointer to this clock. Members are destroyed in reverse order, so with
  // `sync_` declared last the clock outlives it.
  util::FakeClock clock_;
  testsupport::TempDir tmp_;
  // Collects the output of the whole test, not of one call. Tests with several rounds therefore
  // remember the text's length beforehand and look only at what follows.
  util::ScopedConsoleCapture console_;
  std::vector<std::unique_ptr<FakeSeed>> seeds_;
  std::unique_ptr<FastSync> sync_;  // after the seeds: its tasks end before they go
};

// ---- Choosing the seed

using FastSyncSeedTest = FastSyncFixture;

// All three operations fail before any request when the seed list is empty. The comparison covers
// the whole console text, so it also proves that only FastSyncFromSeeds reports the empty list,
// while the other two stay silent.
TEST_F(FastSyncSeedTest, NoSeedHostsMeansNoRequest) {
  auto fake = std::make_shared<httpclient::FakeClient>();
  FastSyncOptions o;
  o.client = fake;
  o.clock = &clock_;
  o.seed_bases = [] { return std::vector<std::string>(); };
  FastSync sync(std::move(o));
  EXPECT_FALSE(sync.FastSyncFromSeeds(File("chain")));
  EXPECT_EQ(sync.RuntimeTurboSync(File("chain")), std::make_pair(std::string(), false));
  EXPECT_FALSE(sync.DownloadStateSnapshotFromSeed(File("chain")));
  EXPECT_TRUE(fake->requests().empty());
  EXPECT_EQ(console_.text(), "[FastSync] Keine Seed-URLs konfiguriert\n");
}

TEST_F(FastSyncSeedTest, InfoQueryErrors) {
  FakeSeed& missing = AddSeed();  // 404
  FakeSeed& garbled = AddSeed();
  garbled.Answer("/api/snapshot/info", HttpAnswer(200, "{kein json"));
  FakeSeed& wrong_type = AddSeed();
  // A negative number is valid JSON but does not fit the unsigned `chain_height`, so it is refused
  // as a decoding error and not wrapped into a huge height.
  wrong_type.Answer("/api/snapshot/info", HttpAnswer(200, R"({"chain_height":-1})"));
  FakeSeed& oversized = AddSeed();
  // The body is 65,544 bytes long: 65,536 letters and 8 bytes of JSON around them. That is just
  // over kMaxSeedInfoBytes, and the error comes from the HTTP client, before any JSON is decoded.
  oversized.Answer("/api/snapshot/info",
                   HttpAnswer(200, R"({"x":")" + std::string(kMaxSeedInfoBytes, 'a') + "\"}"));
  FastSync& sync = Sync();
  const std::vector<std::pair<std::string, std::string>> cases = {
      {missing.base(), "status 404"},
      {garbled.base(), "json decode fehlgeschlagen: "},
      {wrong_type.base(), "json decode fehlgeschlagen: "},
      {oversized.base(), "verbindung fehlgeschlagen: HTTP: Antwort zu gross"},
  };
  for (const auto& [base, want] : cases) {
    SCOPED_TRACE(base);
    util::Result<FastSyncInfo> r = sync.QuerySeedInfo(base);
    ASSERT_FALSE(r.ok());
    EXPECT_THAT(r.error().message(), StartsWith(want));
  }
}

// A seed answering 404, one without a snapshot and one silent for the whole 10 s are passed
// over; with none left nothing is downloaded.
TEST_F(FastSyncSeedTest, UnusableSeedsArePassedOverAndNothingIsDownloaded) {
  FakeSeed& missing = AddSeed();
  FakeSeed& empty = AddSeed();
  empty.Answer("/api/snapshot/info", HttpAnswer(200, InfoJson(50, false)));
  FakeSeed& silent = AddSeed();
  // The seed takes the request and sends nothing until the other side closes, so only the time-out
  // on the fake clock can end the query.
  silent.Route("/api/snapshot/info", [](int fd, const std::string&) { WaitClosed(fd); });
  std::atomic<int> answered{0};
  // The hook also runs for a query that failed, so the 404 counts as one of the two quick answers.
  // The counter is atomic because the main thread reads it while the sync runs on another.
  FastSync& sync = Sync([&](FastSyncOptions& o) { o.on_seed_answer = [&](auto&) { ++answered; }; });
  auto run = std::async(std::launch::async, [&] { return sync.FastSyncFromSeeds(File("c")); });
  // The two quick answers are in; only the silent seed's 10 s are left.
  while (answered.load() < 2 || silent.Count("/api/snapshot/info") == 0) {
    std::this_thread::yield();
  }
  // The clock may move only once the sync is parked on it; otherwise the 10 s could pass before
  // its wait starts and the run would never end.
  clock_.WaitForSleepers(1);
  clock_.Advance(kSeedInfoTimeout);
  EXPECT_FALSE(run.get());
  EXPECT_EQ(LinesWith(console_.text(), "[FastSync] "),
            (std::vector<std::string>{"Starte Fast Sync — 3 Seed-Nodes verfuegbar",
                                      "Kein Seed-Node mit Snapshot erreichbar"}));
  // One request per seed in total means that neither a snapshot nor a database was asked for and
  // that no query was repeated.
  for (const FakeSeed* s : {&missing, &empty, &silent}) {
    EXPECT_EQ(s->requests(), 1);
    EXPECT_EQ(s->Count("/api/snapshot/info"), 1);
  }
  // The target folder is not created when no seed qualifies.
  EXPECT_FALSE(fs::exists(File("c")));
}

// Of equal heights the first answer wins, whatever the list order; a claim no chain can have
// reached yet is passed over for an honest seed.
TEST_F(FastSyncSeedTest, BestSeedIsTheHighestPlausibleEarliestAnswer) {
  FakeSeed& late = AddSeed();
  FakeSeed& early = AddSeed();
  FakeSeed& liar = AddSeed();
  FakeSeed& lower = AddSeed();
  std::promise<void> early_answered;
  std::shared_future<void> release = early_answered.get_future().share();
  // This seed holds its answer back until the other one with height 900 has been counted. It
  // stands first in the list passed below, so a choice by list order would pick it and fail the
  // test.
  late.Route("/api/snapshot/info", [release](int fd, const std::string&) {
    release.wait();
    SendAll(fd, HttpAnswer(200, InfoJson(900)));
  });
  early.Answer("/api/snapshot/info", HttpAnswer(200, InfoJson(900)));
  // The genesis time lies 86,400 s back, and at 3 s per block the ceiling is 86,400 / 3 + 1 =
  // 28,801. A claim of 10^12 is far above it, while 900 passes.
  liar.Answer("/api/snapshot/info", HttpAnswer(200, InfoJson(1'000'000'000'000)));
  lower.Answer("/api/snapshot/info", HttpAnswer(200, InfoJson(899)));
  const std::string early_base = early.base();
  FastSync& sync = Sync([&](FastSyncOptions& o) {
    // The hook runs after the result is counted, so releasing the slow seed here fixes the arrival
    // order. A promise can be set only once, which holds because this base is queried once.
    o.on_seed_answer = [&, early_base](const std::string& base) {
      if (base == early_base) early_answered.set_value();
    };
  });
  std::optional<FastSyncInfo> best =
      sync.FindBestSeed({late.base(), early.base(), liar.base(), lower.base()});
  ASSERT_TRUE(best.has_value());
  EXPECT_EQ(best->base, early.base());
  EXPECT_EQ(best->chain_height, 900u);
  EXPECT_EQ(best->blocks_db_size, 4096);
  EXPECT_THAT(console_.text(), HasSubstr("Seed " + liar.base() + " uebergangen"));
}

// ---- One download

using FastSyncDownloadTest = FastSyncFixture;

// Runs each refused answer against the same destination, which already holds a file. After each
// one the temporary file must be gone and the old content unchanged, whichever stage refused the
// download.
TEST_F(FastSyncDownloadTest, RefusedDownloadsLeaveNoFileAndKeepTheOldOne) {
  FakeSeed& s = AddSeed();
  // 300 KiB, or 307,200 bytes, lies well below the 1 MiB cap passed below, so the cap is not what
  // refuses the cases built from it. Announcing one byte less or one byte more tests both sides of
  // the exact size.
  const std::string data = RandomBytes(300 << 10);
  const std::string gz = Gzip(data);
  struct Case {
    std::string name;
    std::string raw;  // the whole answer
    std::string want;
  };
  const std::string zeros(8 << 20, '\0');
  // The error prefix tells the stage that failed: the status, the first gzip header, or the
  // reading of the data. The corrupt stream keeps its first 20 bytes and its length, so the header
  // is accepted and the failure falls into the reading. Bytes after a complete stream are taken as
  // the start of another gzip member, so "invalid header" appears there under "lesen" and not
  // under "gzip Reader".
  const std::vector<Case> cases = {
      {"status 500", HttpAnswer(500, "kaputt"), "HTTP Status 500"},
      {"not gzip", HttpAnswer(200, "just text, no gzip at all"),
       "gzip Reader fehlgeschlagen: gzip: invalid header"},
      {"empty body", HttpAnswer(200, ""), "gzip Reader fehlgeschlagen: EOF"},
      {"cut stream", HttpAnswer(200, gz.substr(0, gz.size() / 2)),
       "lesen fehlgeschlagen: unexpected EOF"},
      {"corrupt stream",
       HttpAnswer(200, gz.substr(0, 20) + std::string(4000, 'x') + gz.substr(4020)),
       "lesen fehlgeschlagen: gzip: "},
      {"garbage after the stream", HttpAnswer(200, gz + "trailing"),
       "lesen fehlgeschlagen: gzip: invalid header"},
      {"longer than announced",
       HttpAnswer(200, gz, {{"X-Uncompressed-Size", std::to_string(data.size() - 1)}}),
       "lesen fehlgeschlagen: entpackte Daten ueber"},
      {"shorter than announced",
       HttpAnswer(200, gz, {{"X-Uncompressed-Size", std::to_string(data.size() + 1)}}),
       "lesen fehlgeschlagen: 307200 von 307201 angekuendigten Bytes"},
      {"announced beyond the cap",
       HttpAnswer(200, gz, {{"X-Uncompressed-Size", std::to_string(uint64_t{2} << 20)}}),
       "lesen fehlgeschlagen: angekuendigte Groesse"},
      // 8 MiB of zeros are a few KiB of gzip: a bomb against the 1 MiB cap.
      {"gzip bomb", HttpAnswer(200, Gzip(zeros, 9)), "lesen fehlgeschlagen: entpackte Daten ueber"},
  };
  FastSync& sync = Sync();
  const std::string dest = File("blocks.db");
  // Written once before the loop: if any case replaced or removed the file, the comparison in that
  // round would fail.
  ASSERT_TRUE(util::WriteFileAtomic(dest, "the old store").ok());
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    s.Answer("/x", c.raw);
    util::Result<> r = sync.DownloadGzipFile(s.base() + "/x", dest, 1 << 20);
    ASSERT_FALSE(r.ok());
    EXPECT_THAT(r.error().message(), StartsWith(c.want));
    EXPECT_FALSE(fs::exists(dest + ".tmp"));
    EXPECT_EQ(*util::ReadFile(dest), "the old store");
  }
}

TEST_F(FastSyncDownloadTest, StreamsIntoThePrivateFileWithProgress) {
  FakeSeed& s = AddSeed();
  const std::string data = RandomBytes(700 << 10);
  const std::string gz = Gzip(data);
  // Two members, as a concatenated gzip file has them.
  const std::string two = Gzip(data.substr(0, 1000)) + Gzip(data.substr(1000));
  struct Case {
    std::string name;
    std::string raw;
    std::string progress;  // the one progress line, as a pattern
  };
  // The total and the percentage appear only with a usable announced size. The header value "viel"
  // is not a number and is treated like a missing header, so the download still succeeds and its
  // progress line shows only the bytes so far.
  const std::vector<Case> cases = {
      {"announced", HttpAnswer(200, gz, {{"X-Uncompressed-Size", std::to_string(data.size())}}),
       R"(\[FastSync\] Download-Progress: [0-9.]+ (B|KB) / 700\.0 KB \([0-9.]+%\))"},
      {"not announced", HttpAnswer(200, gz, {{"X-Uncompressed-Size", "viel"}}),
       R"(\[FastSync\] Download-Progress: [0-9.]+ (B|KB))"},
      {"two members", HttpAnswer(200, two), R"(\[FastSync\] Download-Progress: [0-9.]+ (B|KB))"},
  };
  FastSync& sync = Sync();
  size_t progress_lines = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string dest = File(c.name);
    s.Answer("/x", c.raw);
    ASSERT_TRUE(sync.DownloadGzipFile(s.base() + "/x", dest, 1 << 20).ok());
    EXPECT_TRUE(*util::ReadFile(dest) == data);
    // The permissions must be exactly 0600 on the final file, so the rename has kept the mode of
    // the temporary one.
    EXPECT_EQ(fs::status(dest).permissions() & fs::perms::all,
              fs::perms::owner_read | fs::perms::owner_write);
    EXPECT_FALSE(fs::exists(dest + ".tmp"));
    // The clock stands still: only the first write is reported.
    const std::vector<std::string> lines = LinesWith(console_.text(), "");
    ASSERT_FALSE(lines.empty());
    EXPECT_THAT(lines.back(), ::testing::MatchesRegex(c.progress));
    // The console text grows over the cases, so the expected count rises by one per case. With the
    // clock at rest the 5 s interval never passes, and no second line may follow the first.
    EXPECT_EQ(LinesWith(console_.text(), "[FastSync] Download-Progress: ").size(),
              ++progress_lines);
  }
}

// A body that stops for the idle time-out fails and leaves no temporary file, whether the stall
// comes before the gzip header or in the middle of the data.
TEST_F(FastSyncDownloadTest, StalledBodyFailsOnTheIdleTimeout) {
  FakeSeed& s = AddSeed();
  const std::string gz = Gzip(RandomBytes(300 << 10));
  s.Route("/header", [](int fd, const std::string&) {
    // The head promises 100,000 bytes and none follow, so the download has its answer but waits
    // for the gzip header.
    SendAll(fd, "HTTP/1.1 200 OK\r\nContent-Length: 100000\r\n\r\n");
    WaitClosed(fd);
  });
  // The announced length is right, but only the first 100 KiB of roughly 300 are sent. That is
  // enough to read the gzip header and begin the file before the stall.
  s.Route("/data", [gz](int fd, const std::string&) {
    SendAll(fd, "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(gz.size()) + "\r\n\r\n" +
                    gz.substr(0, 100 << 10));
    WaitClosed(fd);
  });
  std::atomic<int> heads{0};
  FastSync& sync =
      Sync([&](FastSyncOptions& o) { o.on_download_head = [&](const std::string&) { ++heads; }; });
  const std::string dest = File("blocks.db");
  for (const auto& c : std::vector<std::pair<std::string, std::string>>{
           {"/header", "gzip Reader fehlgeschlagen: idle timeout: keine Daten seit 1m0s"},
           {"/data", "lesen fehlgeschlagen: idle timeout: keine Daten seit 1m0s"}}) {
    const std::string& target = c.first;
    const std::string& want = c.second;
    SCOPED_TRACE(target);
    // The stall begins once the head is in, and for the data once the file is being written.
    const bool in_data = target == "/data";
    // The temporary file exists only once the gzip header has been read, so waiting for it makes
    // the stall fall into the data. Advancing sooner could expire the wait for the header and give
    // the other message.
    const int heads_before = heads.load();
    // `heads` is not reset between the two targets, so the condition compares it with its value
    // before this call. Each step is the full idle time-out of 60 s, which the message prints as
    // "1m0s".
    util::Result<> r = DriveClock(
        [&] { return sync.DownloadGzipFile(s.base() + target, dest, 1 << 20); },
        kDownloadIdleTimeout,
        [&] { return heads.load() > heads_before && (!in_data || fs::exists(dest + ".tmp")); });
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().message(), want);
    EXPECT_FALSE(fs::exists(dest + ".tmp"));
    EXPECT_FALSE(fs::exists(dest));
  }
}

// A crash between the write and the rename leaves nothing under the destination name.
TEST_F(FastSyncDownloadTest, FaultBeforeTheRenameLeavesTheDestinationAsItWas) {
  FakeSeed& s = AddSeed();
  s.Answer("/x", HttpAnswer(200, Gzip("new content")));
  // Starts as false, so the test also fails if the hook is never called or is called with another
  // step.
  bool tmp_was_whole = false;
  FastSync& sync = Sync([&](FastSyncOptions& o) {
    o.fault = [&](std::string_view step) -> util::Result<> {
      const std::string dest = File("fresh/blocks.db");
      // The hook runs when the temporary file is complete but not yet renamed, which is the last
      // moment at which the destination is still untouched.
      tmp_was_whole = step == "before-rename" && *util::ReadFile(dest + ".tmp") == "new content";
      return util::Error("absturz");
    };
  });
  ASSERT_TRUE(util::MakeDirs(File("fresh")).ok());
  util::Result<> r = sync.DownloadGzipFile(s.base() + "/x", File("fresh/blocks.db"), 1 << 20);
  ASSERT_FALSE(r.ok());
  // The hook's error is reported under the rename's prefix, exactly as a failed rename would be.
  EXPECT_EQ(r.error().message(), "umbenennen fehlgeschlagen: absturz");
  EXPECT_TRUE(tmp_was_whole);
  EXPECT_FALSE(fs::exists(File("fresh/blocks.db")));
}

// ---- The operations

using FastSyncRunTest = FastSyncFixture;

TEST_F(FastSyncRunTest, FullSyncWritesBothFilesWithItsLinesInOrder) {
  FakeSeed& low = AddSeed();
  FakeSeed& high = AddSeed();
  // The higher seed's database differs from the lower one's, so the comparison of the file's bytes
  // below also shows which seed it came from.
  const std::string db = ChainDB(20);
  ServeGoodSeed(low, 10, ChainDB(10));
  ServeGoodSeed(high, 20, db);
  const std::string size = FormatBytes(static_cast<int64_t>(db.size()));
  FastSync& sync = Sync();
  // Neither `chain` nor `sub` exists yet, so the sync has to create the whole path.
  const std::string dir = File("chain/sub");
  ASSERT_TRUE(sync.FastSyncFromSeeds(dir));
  const std::string b = high.base();
  std::vector<std::string> lines;
  for (const std::string& l : LinesWith(console_.text(), "[FastSync] ")) {
    // Progress lines are left out because their byte counts depend on how the body arrived in
    // pieces. The others are fixed: "Snapshot bei 19" comes from the info answer and "Height 7"
    // from the snapshot itself.
    if (!l.starts_with("Download-Progress")) lines.push_back(l);
  }
  EXPECT_EQ(lines,
            (std::vector<std::string>{
                "Starte Fast Sync — 2 Seed-Nodes verfuegbar",
                "Bester Seed: " + b + " (Chain-Hoehe: 20, Snapshot bei 19, DB: " + size + ")",
                "Lade State-Snapshot herunter...",
                "Snapshot OK — Height 7, 2 Balances, 1 Miner-Stats",
                "Lade blocks.db herunter (" + size + " unkomprimiert)...",
                "blocks.db heruntergeladen: " + size + " in 0s",
                "Fast Sync abgeschlossen! Chain-Daten von " + b + " geladen.",
            }));
  EXPECT_TRUE(*util::ReadFile(dir + "/blocks.db") == db);
  EXPECT_EQ(*util::ReadFile(dir + "/state_snapshot.json"), SnapshotJson(6));
  EXPECT_EQ(low.Count("/api/snapshot/blocks"), 0);
  // Exactly two entries means that no temporary file stayed behind.
  EXPECT_EQ(std::distance(fs::directory_iterator(dir), fs::directory_iterator()), 2);
}

TEST_F(FastSyncRunTest, OlderProtocolSnapshotIsDroppedAndTheDatabaseStillFetched) {
  FakeSeed& s = AddSeed();
  ServeGoodSeed(s, 20, ChainDB(20), 5);
  FastSync& sync = Sync();
  const std::string dir = File("chain");
  ASSERT_TRUE(util::MakeDirs(dir).ok());
  // A snapshot from earlier is put in place because the full sync must not leave it beside the new
  // database. After the run it has to be gone, although the downloaded one was not accepted
  // either.
  ASSERT_TRUE(util::WriteFileAtomic(dir + "/state_snapshot.json", "old").ok());
  ASSERT_TRUE(sync.FastSyncFromSeeds(dir));
  EXPECT_THAT(console_.text(), Not(HasSubstr("Snapshot OK")));
  EXPECT_THAT(console_.text(),
              HasSubstr("[FastSync] Snapshot ProtocolVersion 5 != erwartet 6 — ignoriert "
                        "(Full-Rebuild)\n"));
  EXPECT_FALSE(fs::exists(dir + "/state_snapshot.json"));
  EXPECT_TRUE(fs::exists(dir + "/blocks.db"));
}

TEST_F(FastSyncRunTest, TurboSyncReturnsTheSeed) {
  FakeSeed& s = AddSeed();
  const std::string db = ChainDB(20);
  const std::string size = FormatBytes(static_cast<int64_t>(db.size()));
  ServeGoodSeed(s, 20, db);
  FastSync& sync = Sync();
  EXPECT_EQ(sync.RuntimeTurboSync(File("t")), std::make_pair(s.base(), true));
  // The runtime variant has wording of its own: its snapshot line carries no miner count, and its
  // last line gives the total time, 0.0s with the clock at rest.
  std::vector<std::string> lines;
  for (const std::string& l : LinesWith(console_.text(), "[TurboSync] ")) lines.push_back(l);
  EXPECT_EQ(lines, (std::vector<std::string>{
                       "Runtime Turbo Sync gestartet — Seed: " + s.base() +
                           " (Chain: 20, DB: " + size + ")",
                       "Lade State-Snapshot...",
                       "Snapshot OK — Height 7, 2 Balances",
                       "Lade blocks.db (" + size + ")...",
                       "blocks.db heruntergeladen: " + size + " in 0s",
                       "Runtime Turbo Sync abgeschlossen von " + s.base() + " (0.0s gesamt)",
                   }));
  // A failed database download fails the turbo sync.
  s.Answer("/api/snapshot/blocks", HttpAnswer(503, "voll"));
  // The snapshot is still served in this run, but the result depends on both files: without the
  // database the answer is false with an empty base.
  EXPECT_EQ(sync.RuntimeTurboSync(File("t2")), std::make_pair(std::string(), false));
  EXPECT_THAT(console_.text(),
              HasSubstr("[TurboSync] BlockDB-Download fehlgeschlagen: HTTP Status 503\n"));
}

// A seed's block database is proven in its temporary place before it replaces anything: what
// is not this network's chain from genesis to tip, or is more than the seed announced, is
// deleted and the node's own file stays.
TEST_F(FastSyncRunTest, HostileDatabasesAreDeletedAndTheOldFileStays) {
  // Each round offers a database that must be refused for a different reason, with a valid
  // snapshot beside it, so only the database can cause the failure.
  FakeSeed& s = AddSeed();
  const std::string good = ChainDB(20);
  struct Case {
    std::string name;
    std::string db;
    // Zero stands for the true size of `db`, filled in below, so that the size limits do not
    // refuse a case meant to fail on its content.
    int64_t announced;   // in the info answer
    bool header;         // X-Uncompressed-Size sent
    std::string reason;  // in the failure line
  };
  // The raised coinbase keeps its old hash, so block 12 no longer matches its content. With block
  // 7 erased, block 8 follows block 6 and the gap is reported at 7. The last case sends no size
  // header, so the info answer sets the limit: 352,256 announced bytes, an eighth of that (44,032)
  // and 4,194,304 make 4,590,592, less than the 6,291,456 bytes delivered.
  const std::vector<Case> cases = {
      {"random bytes", RandomBytes(300 << 10), 300 << 10, true, "blockdb oeffnen fehlgeschlagen"},
      {"another chain",
       ChainDB(20,
               [](std::vector<Block>& b) {
                 // Changes the genesis block and then links and hashes the whole chain again. The
                 // result is consistent in itself, so only the comparison with this network's own
                 // genesis block can refuse it.
                 b[0].timestamp += 1;
                 b[0].hash = b[0].CalculateHash();
                 for (size_t i = 1; i < b.size(); ++i) {
                   // The previous block must already have its new hash here, so the loop runs
                   // upwards and sets the link before hashing the block that contains it.
                   b[i].prev_hash = b[i - 1].hash;
                   b[i].hash = b[i].CalculateHash();
                 }
               }),
       0, true, "Genesis-Block passt nicht"},
      {"coinbase raised under its old hashes",
       ChainDB(20, [](std::vector<Block>& b) { b[12].transactions[0].amount += 1; }), 0, true,
       "Block #12: TX "},
      {"block missing", ChainDB(20, [](std::vector<Block>& b) { b.erase(b.begin() + 7); }), 0, true,
       "Block #7"},
      {"longer than announced", std::string(6 << 20, 'z'), 344 << 10, false,
       "entpackte Daten ueber"},
  };
  const std::string dir = File("victim");
  ASSERT_TRUE(util::MakeDirs(dir).ok());
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Written anew in each round, so that a file left by an earlier case cannot hide a change made
    // by this one.
    ASSERT_TRUE(util::WriteFileAtomic(dir + "/blocks.db", "own chain").ok());
    const int64_t announced = c.announced > 0 ? c.announced : static_cast<int64_t>(c.db.size());
    s.Answer("/api/snapshot/info", HttpAnswer(200, InfoJson(20, true, announced)));
    s.Answer("/api/snapshot/state", HttpAnswer(200, Gzip(SnapshotJson(6))));
    std::vector<std::pair<std::string, std::string>> headers;
    if (c.header) headers.push_back({"X-Uncompressed-Size", std::to_string(c.db.size())});
    s.Answer("/api/snapshot/blocks", HttpAnswer(200, Gzip(c.db), headers));
    FastSync& sync = Sync();
    // Marks the end of the earlier rounds' output; without it a line from a previous case could
    // satisfy the checks below.
    const size_t before = console_.text().size();
    EXPECT_EQ(sync.RuntimeTurboSync(dir), std::make_pair(std::string(), false));
    const std::string out = console_.text().substr(before);
    EXPECT_THAT(out, HasSubstr("[TurboSync] BlockDB-Download fehlgeschlagen: "));
    EXPECT_THAT(out, HasSubstr(c.reason));
    EXPECT_THAT(out, Not(HasSubstr("abgeschlossen")));
    EXPECT_EQ(*util::ReadFile(dir + "/blocks.db"), "own chain");
    EXPECT_FALSE(fs::exists(dir + "/blocks.db.tmp"));
  }
  // The same seed with this network's chain replaces the file.
  ServeGoodSeed(s, 20, good);
  // Runs in the same folder, over the file the refused rounds left alone, and so shows that those
  // refusals came from the data and not from the folder or the seed.
  EXPECT_EQ(Sync().RuntimeTurboSync(dir), std::make_pair(s.base(), true));
  EXPECT_TRUE(*util::ReadFile(dir + "/blocks.db") == good);
}

// The snapshot-only downloads keep only a parsed snapshot of protocol 6; a refused one leaves
// the snapshot that was there.
TEST_F(FastSyncRunTest, SnapshotOnlyDownloadsKeepOnlyAProtocolSixSnapshot) {
  FakeSeed& s = AddSeed();
  s.Answer("/api/snapshot/info", HttpAnswer(200, InfoJson(30)));
  FastSync& sync = Sync();
  const std::string dir = File("snap");
  const std::string file = dir + "/state_snapshot.json";
  struct Case {
    std::string name;
    std::string body;  // gzip of this
    bool ok;
    std::string line;
  };
  const std::vector<Case> cases = {
      {"protocol 6", SnapshotJson(6), true, "[FastSync] State-Snapshot OK — Height 7, 2 Balances"},
      {"protocol 5", SnapshotJson(5), false,
       "[FastSync] Snapshot ProtocolVersion 5 != erwartet 6 — ignoriert (Full-Rebuild)"},
      {"not a snapshot", "[1,2]", false, "[FastSync] Heruntergeladener Snapshot ungültig: "},
  };
  // Both entry points must keep and refuse the same snapshots. They differ only in how the seed is
  // found and in whether a height is shown.
  for (bool from_seed : {true, false}) {
    for (const Case& c : cases) {
      SCOPED_TRACE(c.name + (from_seed ? " from the best seed" : " from the URL"));
      // The folder is emptied and a local snapshot written in each round, since an accepted
      // download from the round before would have replaced it.
      fs::remove_all(dir);
      ASSERT_TRUE(util::MakeDirs(dir).ok());
      ASSERT_TRUE(util::WriteFileAtomic(file, "local").ok());
      s.Answer("/api/snapshot/state", HttpAnswer(200, Gzip(c.body)));
      const size_t before = console_.text().size();
      EXPECT_EQ(from_seed ? sync.DownloadStateSnapshotFromSeed(dir)
                          : sync.DownloadStateSnapshotFromURL(s.base(), dir),
                c.ok);
      const std::string out = console_.text().substr(before);
      // The height shown is the seed's chain height, 30, not the 29 its info answer gives for the
      // snapshot. With a URL given directly no info answer is used, so the line has no height.
      EXPECT_THAT(
          out, StartsWith(from_seed ? "[FastSync] Lade State-Snapshot von " + s.base() +
                                          " (Height 30)...\n"
                                    : "[FastSync] Lade State-Snapshot von " + s.base() + "...\n"));
      EXPECT_THAT(out, HasSubstr(c.line));
      // Unlike the full sync, which removes an existing snapshot when the new one has another
      // protocol version, these downloads leave the local file as it was.
      EXPECT_EQ(*util::ReadFile(file), c.ok ? SnapshotJson(6) : "local");
      EXPECT_EQ(std::distance(fs::directory_iterator(dir), fs::directory_iterator()), 1);
    }
  }
  // An empty base or an empty folder gives false.
  EXPECT_FALSE(sync.DownloadStateSnapshotFromURL("", dir));
  EXPECT_FALSE(sync.DownloadStateSnapshotFromURL(s.base(), ""));
}

// Two callers for one folder share one download.
TEST_F(FastSyncRunTest, OneDownloadPerFolder) {
  FakeSeed& s = AddSeed();
  const std::string db = ChainDB(5);
  ServeGoodSeed(s, 20, db);
  std::promise<void> second_waits;
  std::shared_future<void> go = second_waits.get_future().share();
  const std::string raw =
      HttpAnswer(200, Gzip(db), {{"X-Uncompressed-Size", std::to_string(db.size())}});
  // Replaces the blocks answer set by ServeGoodSeed with one that is held back until the second
  // caller is waiting, so the first download is certain to be still running then.
  s.Route("/api/snapshot/blocks", [go, raw](int fd, const std::string&) {
    go.wait();
    SendAll(fd, raw);
  });
  FastSync& sync = Sync();
  const std::string dir = File("one");
  auto first = std::async(std::launch::async, [&] { return sync.FastSyncFromSeeds(dir); });
  while (s.Count("/api/snapshot/blocks") == 0) std::this_thread::yield();
  // The path is spelled differently but names the same folder, so the callers must be matched by
  // the normalized path and not by the text they passed.
  auto second = std::async(std::launch::async, [&] { return sync.FastSyncFromSeeds(dir + "/./"); });
  while (sync.waiters() == 0) std::this_thread::yield();
  // Released only after `waiters()` has shown the second caller parked; released earlier, the
  // first run could end before the second call and a second download would be correct.
  second_waits.set_value();
  EXPECT_TRUE(first.get());
  EXPECT_TRUE(second.get());
  EXPECT_EQ(s.Count("/api/snapshot/blocks"), 1);
  // The info query too was made only once: the second caller took over the finished outcome and
  // did not choose a seed of its own.
  EXPECT_EQ(s.Count("/api/snapshot/info"), 1);
}

}  // namespace
}  // namespace zovuduv::core
