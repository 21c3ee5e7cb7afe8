/*
 * Runs the export route in a real test server over a block database in a temporary directory and
 * compares what a client downloads with the blocks stored before. The fixture fills the database
 * and starts the server, whose provider hands out that database with a height chosen by the test.
 * Downloads are unpacked and checked against lines built from the same blocks, and the outcome of
 * the walk is read from the global log. The export slot belongs to the process, so the tests share
 * it: one that left it taken would make the next export answer 429.
 */
#include "api/chain_export_route.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <future>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "api/test_server.h"
#include "core/block/block.h"
#include "core/blockdb/blockdb.h"
#include "core/chainexport/test_gunzip.h"
#include "logging/logger.h"
#include "pagestore/bucket.h"
#include "testsupport/temp_dir.h"

namespace zovuduv::api {
namespace {

using ::testing::HasSubstr;
using testing::kKey;
using testing::kTestAPIKey;
using testing::Reply;
using testing::TestServer;

// The same index gives the same block each time, so expected lines can be built apart from the
// stored data. Indexes 0, 7, 14 and so on carry <, & and > in the miner name, characters a JSON
// encoder may escape.
core::Block MakeBlock(uint64_t index) {
  core::Block b;
  b.index = index;
  b.timestamp = 1700000000 + static_cast<int64_t>(index);
  b.hash = "h" + std::to_string(index);
  b.miner_name = index % 7 == 0 ? "<node&1>" : "node1";
  return b;
}

// The expected line comes from EncodeBlock itself, so the tests tie the export to the encoder and
// not to a fixed text.
std::string Line(uint64_t index) { return *core::EncodeBlock(MakeBlock(index)) + "\n"; }

// Whether the recent global log holds a CHAIN line at `level` starting with `prefix` and
// holding `part`.
bool Logged(int level, const std::string& prefix, const std::string& part = "") {
  // The log is shared by the whole process and may still hold records of earlier cases, so callers
  // pass text that tells theirs apart, such as the block count. An empty `part` matches any
  // message.
  for (const auto& e : logging::GlobalLogger().GetRecentLogs(200)) {
    if (e->level == level && e->message.starts_with(prefix) && e->category == "CHAIN" &&
        e->message.find(part) != std::string::npos) {
      return true;
    }
  }
  return false;
}

// Each test gets its own directory and database. SetUp has to succeed before Store, PutRaw or
// Serve can use db_.
class ChainExportRouteTest : public ::testing::Test {
 public:
  void SetUp() override {
    auto db = core::BlockDB::Open(dir_.path());
    ASSERT_TRUE(db.ok());
    db_ = *db;
  }
  // Stores the half-open range [from, to) in one batch: Store(0, 10) followed by Store(20, 40)
  // leaves 10 to 19 missing. With `lines`, the expected text grows in index order, the order the
  // export is compared in.
  void Store(uint64_t from, uint64_t to, std::string* lines = nullptr) {
    std::vector<core::Block> blocks;
    for (uint64_t i = from; i < to; ++i) {
      blocks.push_back(MakeBlock(i));
      if (lines != nullptr) *lines += Line(i);
    }
    ASSERT_TRUE(db_->PutBatch(blocks).ok());
  }
  // Writes the value straight into the blocks bucket, past the block encoder, which is how a value
  // that is no block gets into the store.
  void PutRaw(uint64_t height, std::string_view value) {
    ASSERT_TRUE(
        db_->Update([&](core::BlockDB::WriteTxn& txn) -> util::Result<> {
             return txn.tx().Bucket(core::kBlocksBucket)->Put(core::HeightToKey(height), value);
           })
            .ok());
  }
  // A server whose export route gives this database with `height`.
  std::unique_ptr<TestServer> Serve(uint64_t height) {
    ServerOptions o = testing::FastOptions();
    // The height is only reported, in the file name, the header and the log; it does not bound the
    // walk. The blocks exported are those in the database.
    o.chain_export = [this, height] { return ExportChain{true, db_, height}; };
    return std::make_unique<TestServer>(std::move(o));
  }

  // Declared before db_, so the fixture drops its database reference before the directory goes
  // away.
  testsupport::TempDir dir_{"chain-export-route"};
  std::shared_ptr<core::BlockDB> db_;
};

TEST_F(ChainExportRouteTest, StreamsEveryStoredBlockWithDownloadHeaders) {
  struct Case {
    std::string name;
    std::function<void(ChainExportRouteTest&, std::string* want)> fill;
    uint64_t height;
    std::string log;  // the start of the log line
    int log_level;
  };
  const Case cases[] = {
      {"2500 blocks", [](ChainExportRouteTest& t, std::string* want) { t.Store(0, 2500, want); },
       2500, "Chain-Export abgeschlossen: 2500 Blocks (Tip #2500)", logging::kInfo},
      {"heights 10..19 missing",
       [](ChainExportRouteTest& t, std::string* want) {
         t.Store(0, 10, want);
         t.Store(20, 40, want);
       },
       40, "Chain-Export abgeschlossen: 30 Blocks (Tip #40)", logging::kInfo},
      {"a stored value that is no block ends the file early",
       [](ChainExportRouteTest& t, std::string* want) {
         t.Store(0, 5, want);
         t.PutRaw(5, "kein block");
         // Blocks 6 to 8 lie behind the broken value and are left out of `want`: the walk has to
         // stop at 5, not skip it.
         t.Store(6, 9);
       },
       9, "Chain-Export fehlgeschlagen nach 5 Blocks: block deserialisieren fehlgeschlagen: ",
       logging::kError},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The cases share one database. Without this, blocks 10 to 19 of the first case would fill the
    // gap the second one needs.
    ASSERT_TRUE(db_->DeleteFrom(0).ok());
    std::string want;
    c.fill(*this, &want);
    auto server = Serve(c.height);
    ASSERT_TRUE(server->listen.ok());
    const Reply r = server->Get("/api/chain/export", kKey);
    // The broken value also gives 200: the status is set before the walk starts, so a later
    // failure shows only in the shorter file and the log.
    ASSERT_EQ(r.status, 200);
    const std::string h = std::to_string(c.height);
    EXPECT_EQ(r.Header("Content-Type"), "application/gzip");
    EXPECT_EQ(r.Header("Content-Disposition"),
              "attachment; filename=chain_export_" + h + ".jsonl.gz");
    EXPECT_EQ(r.Header("X-Chain-Height"), h);
    EXPECT_EQ(r.Header("X-Chain-Export-Format"), "jsonl");
    const auto got = core::testing::Gunzip(r.body);
    EXPECT_TRUE(got.complete) << "the gzip stream was not closed";
    EXPECT_EQ(got.data, want);
    // The log line is written before the end of the body is sent.
    EXPECT_TRUE(Logged(c.log_level, c.log)) << c.log;
  }
}

TEST_F(ChainExportRouteTest, RefusalsAreJsonErrors) {
  struct Case {
    std::string name;
    std::string method;
    testing::Headers headers;
    ExportChain chain;
    int status;
    std::string error;
  };
  // The POST case has no database either, yet expects 405, because the method is checked before
  // the provider is asked. The 401 is not an answer of the export handler, and its empty `error`
  // leaves the body unchecked.
  const Case cases[] = {
      {"POST", "POST", kKey, {true, nullptr, 1}, 405, R"({"error":"GET erforderlich"})"},
      {"no chain",
       "GET",
       kKey,
       {false, nullptr, 0},
       503,
       R"({"error":"Keine Blockchain verfuegbar"})"},
      {"no database",
       "GET",
       kKey,
       {true, nullptr, 3},
       503,
       R"({"error":"Keine BlockDB verfuegbar"})"},
      {"no session", "GET", {}, {true, nullptr, 3}, 401, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ServerOptions o = testing::FastOptions();
    o.chain_export = [chain = c.chain] { return chain; };
    TestServer server(std::move(o));
    const Reply r = testing::Fetch(server.port(), c.method, "/api/chain/export", c.headers);
    EXPECT_EQ(r.status, c.status);
    if (!c.error.empty()) {
      EXPECT_EQ(r.body, c.error + "\n");
      EXPECT_THAT(r.Header("Content-Type"), HasSubstr("application/json"));
    }
  }
  // Each refusal gave the slot back.
  Store(0, 3);
  // The slot outlives the servers of the cases above, so if one of them had kept it, this request
  // would get 429.
  auto server = Serve(3);
  EXPECT_EQ(server->Get("/api/chain/export", kKey).status, 200);
}

TEST_F(ChainExportRouteTest, SecondExportIsRefusedWhileOneRuns) {
  std::string want;
  Store(0, 50, &want);
  std::promise<void> entered;
  std::promise<void> go;
  std::shared_future<void> go_future = go.get_future().share();
  std::atomic<int> calls{0};
  ServerOptions o = testing::FastOptions();
  o.chain_export = [&] {
    // The first export stops here, holding the slot.
    if (calls.fetch_add(1) == 0) {
      // A promise can be set only once, so just the first provider call may come here. The refused
      // request does not reach the provider, and the third one finds the counter at 1 and passes
      // through.
      entered.set_value();
      go_future.wait();
    }
    return ExportChain{true, db_, 50};
  };
  // The provider uses the locals above by reference, so the server is declared after them and
  // destroyed before them.
  TestServer server(std::move(o));
  auto first =
      std::async(std::launch::async, [&] { return server.Get("/api/chain/export", kKey); });
  // Once the provider has been entered, the first request holds the slot. Without this wait the
  // second request could arrive first and be the one accepted.
  entered.get_future().wait();

  const Reply second = server.Get("/api/chain/export", kKey);
  EXPECT_EQ(second.status, 429);
  EXPECT_EQ(second.body, R"({"error":"Ein Chain-Export laeuft bereits — bitte warten"})"
                         "\n");

  go.set_value();
  const Reply r = first.get();
  ASSERT_EQ(r.status, 200);
  EXPECT_EQ(core::testing::Gunzip(r.body).data, want);
  // Right after the first download ended, a new one is accepted.
  const Reply third = server.Get("/api/chain/export", kKey);
  EXPECT_EQ(third.status, 200);
  EXPECT_EQ(core::testing::Gunzip(third.body).data, want);
}

TEST_F(ChainExportRouteTest, AbandonedDownloadStopsTheWalkAndFreesTheSlot) {
  // Random hex barely compresses, so the file is far larger than what the socket buffers and
  // the hand-over queue hold: the walk is still running when the client goes away.
  std::mt19937_64 rng(7);
  std::vector<core::Block> blocks;
  for (uint64_t i = 0; i < 3000; ++i) {
    core::Block b = MakeBlock(i);
    b.state_hash.resize(4096);
    // 3000 blocks of 4096 digits are about 12.3 million characters. A random hex digit carries
    // four bits, so compression can at best halve them, to about 6 MB. The fixed seed repeats the
    // same data on each run.
    for (char& ch : b.state_hash) ch = "0123456789abcdef"[rng() % 16];
    blocks.push_back(std::move(b));
  }
  ASSERT_TRUE(db_->PutBatch(blocks).ok());
  auto server = Serve(3000);

  // A plain socket, because this client must leave in the middle of the body instead of reading
  // the whole reply.
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(server->port()));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  const std::string req = std::string("GET /api/chain/export HTTP/1.1\r\nHost: x\r\nX-API-Key: ") +
                          kTestAPIKey + "\r\n\r\n";
  ASSERT_EQ(::send(fd, req.data(), req.size(), 0), static_cast<ssize_t>(req.size()));
  char buf[4096];
  ASSERT_GT(::recv(fd, buf, sizeof buf, 0), 0);  // the headers are out: the export runs
  ::close(fd);

  // The server notices the closed connection at its next write; until then the slot is taken.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  int status = 0;
  while (std::chrono::steady_clock::now() < deadline) {
    status = server->Get("/api/chain/export", kKey).status;
    // Only 429 means the old export still holds the slot; any other status ends the wait and is
    // judged below. The request that gets through is itself a full export.
    if (status != 429) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  EXPECT_EQ(status, 200);
  // The second text ties the record to the lost client, since the broken-value case logs an error
  // with the same prefix.
  EXPECT_TRUE(Logged(logging::kError, "Chain-Export fehlgeschlagen nach ", "download abgebrochen"));
}

}  // namespace
}  // namespace zovuduv::api
