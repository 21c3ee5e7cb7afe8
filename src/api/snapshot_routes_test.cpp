/*
 * Tests the snapshot share on its own with hand-made makers, then the snapshot routes through a
 * real HTTP server over real chains. The share tests hold a maker open on a promise, so the
 * overlap of requests is certain and not a matter of timing. The route tests set up a node on the
 * fixture's manager, start the server, and compare status, headers and unpacked gzip bodies with
 * what the chain itself reports. Some tests also read the log lines to learn how a download ended.
 * The last test stalls clients on purpose to hold copy slots and moves a fake clock past the wait
 * for one.
 */
#include "api/snapshot_routes.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <boost/json/object.hpp>
#include <boost/json/parse.hpp>
#include <chrono>
#include <filesystem>
#include <future>
#include <memory>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "api/test_client.h"
#include "api/test_json.h"
#include "api/test_server.h"
#include "core/blockdb/blockdb.h"
#include "core/chainexport/test_gunzip.h"
#include "core/snapshot/snapshot_store.h"
#include "network/test_support.h"
#include "node/manager/chain_manager_test_support.h"
#include "pagestore/bucket.h"
#include "pagestore/tx.h"
#include "util/format.h"

namespace zovuduv::api {
namespace {

namespace json = boost::json;
using ::testing::HasSubstr;
using testing::kKey;
using testing::Obj;
using testing::Reply;
using ::testing::StartsWith;
using testing::TestServer;

// ---- The share itself

SharedSnapshotPtr Made(uint64_t height) {
  // The hash, size and gzip body keep their defaults, because the share tests compare only
  // pointers and heights.
  auto s = std::make_shared<SharedSnapshot>();
  s->height = height;
  return s;
}

// Holds one make open until the other four requests are counted as waiting, so the test really
// covers the waiting path and not just the kept snapshot.
TEST(SnapshotShareTest, ConcurrentRequestsForOneTipShareOneMake) {
  SnapshotShare share;
  // The share's own address stands in for a chain. A Tip holds it as a plain pointer and only
  // compares it, so a stable address is enough.
  const SnapshotShare::Tip tip{&share, 7, "h7"};
  std::atomic<int> makes{0};
  std::promise<void> go;
  // Stays ready once the promise is set, so a maker run that started later would return at once
  // and show up in `makes` instead of hanging.
  std::shared_future<void> released = go.get_future().share();
  auto maker = [&]() -> util::Result<SharedSnapshotPtr> {
    // Counted before blocking, so the test can see that a make has begun while it is still held
    // open.
    ++makes;
    released.wait();
    return Made(7);
  };
  constexpr int kRequests = 5;
  std::vector<std::future<util::Result<SharedSnapshotPtr>>> got;
  for (int i = 0; i < kRequests; ++i) {
    // The async policy gives each request its own thread. A deferred call would not start before
    // get(), and the expected number of waiters would never be reached.
    got.push_back(std::async(std::launch::async, [&] { return share.Get(tip, maker); }));
  }
  // One makes, the others wait for it.
  ASSERT_TRUE(network::testing::Eventually(
      [&] { return makes.load() == 1 && share.waiting() == kRequests - 1; }));
  // Released only after the other four requests wait. A request arriving later would be served
  // from the kept snapshot and prove nothing about waiting.
  go.set_value();
  std::vector<SharedSnapshotPtr> ptrs;
  for (auto& f : got) {
    util::Result<SharedSnapshotPtr> r = f.get();
    ASSERT_TRUE(r.ok());
    ptrs.push_back(*r);
  }
  // Compares pointers, not heights: equal heights could also come from separate makes.
  for (const SharedSnapshotPtr& p : ptrs) EXPECT_EQ(p, ptrs.front());
  EXPECT_EQ(makes.load(), 1);
  // Later requests for the same tip take the kept one; a new tip makes a new one.
  EXPECT_EQ(*share.Get(tip, maker), ptrs.front());
  EXPECT_EQ(makes.load(), 1);
  // Differs from the first tip in height and hash, so the kept snapshot for height 7 does not
  // match it.
  const SnapshotShare::Tip next{&share, 8, "h8"};
  EXPECT_EQ((*share.Get(next,
                        [&] {
                          ++makes;
                          return util::Result<SharedSnapshotPtr>(Made(8));
                        }))
                ->height,
            8u);
  EXPECT_EQ(makes.load(), 2);
}

// Lets a make fail while a second request waits for it: both get the one error from a single run,
// and the request after them runs a maker again.
TEST(SnapshotShareTest, RefusalReachesTheWaitersButIsNotKept) {
  SnapshotShare share;
  const SnapshotShare::Tip tip{&share, 3, "h3"};
  std::atomic<int> makes{0};
  std::promise<void> go;
  std::shared_future<void> released = go.get_future().share();
  auto refuse = [&]() -> util::Result<SharedSnapshotPtr> {
    ++makes;
    released.wait();
    return util::Error("passt nicht");
  };
  // Which of the two threads makes and which waits is left open. Either order gives one make and
  // one waiter.
  auto first = std::async(std::launch::async, [&] { return share.Get(tip, refuse); });
  auto second = std::async(std::launch::async, [&] { return share.Get(tip, refuse); });
  ASSERT_TRUE(
      network::testing::Eventually([&] { return makes.load() == 1 && share.waiting() == 1; }));
  go.set_value();
  for (auto* f : {&first, &second}) {
    util::Result<SharedSnapshotPtr> r = f->get();
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().message(), "passt nicht");
  }
  EXPECT_EQ(makes.load(), 1);
  // The next request tries again, and its success is kept.
  util::Result<SharedSnapshotPtr> again = share.Get(tip, [&] {
    // Goes on with the same counter, so a total of 2 shows that this maker ran and the earlier
    // refusal was not handed out again.
    ++makes;
    return util::Result<SharedSnapshotPtr>(Made(3));
  });
  ASSERT_TRUE(again.ok());
  EXPECT_EQ(makes.load(), 2);
}

// ---- The routes over a real server and real chains

class SnapshotRoutesTest : public node::testing::ChainManagerTest {
 protected:
  // `make`: the verified-snapshot maker of the routes (unset: the chain's).
  TestServer& Server(
      std::function<util::Result<core::StateSnapshot>(const core::Blockchain&)> make = {},
      bool fake_clock = false) {
    // Starts a server on the fixture's manager and keeps it in `server_`. Call it before Get or
    // Stall, which use `server_` without checking it.
    ServerOptions o = testing::FastOptions();
    o.node_manager = &mgr();
    // Well above the 10 s wait for a copy slot, so a download that is stalled on purpose is not
    // ended by the write timeout before the test is done with it.
    o.write_timeout = std::chrono::seconds(60);
    if (fake_clock) o.clock = &clock_;
    std::function<void(api::Server&)> setup;
    if (make) {
      // `make` is captured by value because the routes keep using it after Server() has returned.
      // Without a maker, `setup` stays empty and no routes are added here.
      setup = [this, make](api::Server& s) {
        for (Route& r : SnapshotRoutes({&mgr(), &clock_, make})) s.Handle(std::move(r));
      };
    }
    server_ = std::make_unique<TestServer>(std::move(o), setup);
    EXPECT_TRUE(server_->listen.ok());
    return *server_;
  }
  Reply Get(const std::string& target) { return server_->Get(target); }

  // Adds `bytes` of random letters and digits (barely compressible) to the chain's database,
  // in a bucket of their own.
  static void Fill(core::Blockchain& chain, size_t bytes, bool random = true) {
    // Writes one value per transaction, so 24 MiB becomes 24 commits of 1 MiB each.
    std::shared_ptr<core::BlockDB> db = chain.GetBlockDB();
    ASSERT_NE(db, nullptr);
    // The fixed seed gives the same bytes, and so the same compressed size, on every run.
    std::mt19937_64 rng(11);
    constexpr size_t kValue = 1 << 20;
    static constexpr char kAlnum[] =
        "0123456789abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ";
    for (size_t done = 0, i = 0; done < bytes; done += kValue, ++i) {
      // The last value takes only what is left: for 2.5 MiB the values are 1 MiB, 1 MiB and 0.5
      // MiB.
      std::string value(std::min(kValue, bytes - done), 'x');
      if (random) {
        // 62 is the count of letters and digits. The array has one element more, the terminating
        // zero, which the remainder never picks.
        for (char& ch : value) ch = kAlnum[rng() % 62];
      }
      ASSERT_TRUE(db->Update([&](core::BlockDB::WriteTxn& txn) -> util::Result<> {
                      ZV_ASSIGN_OR_RETURN(pagestore::Bucket * b,
                                          txn.tx().CreateBucketIfNotExists("filler"));
                      return b->Put(util::Format("%08d", i), value);
                    }).ok());
    }
  }

  // Grows the chain's database to exactly `target` bytes (page size times pages in use).
  static void GrowTo(core::Blockchain& chain, int64_t target) {
    // Works in steps: measure, write one value, measure again. It returns only on an exact match,
    // so callers can rely on the size to the byte.
    std::shared_ptr<core::BlockDB> db = chain.GetBlockDB();
    ASSERT_NE(db, nullptr);
    constexpr int64_t kPage = 4096;
    for (int i = 0;; ++i) {
      const int64_t size = db->ConsistentSize();
      // Adding values cannot bring a size past the target back down, so the test stops here
      // instead of looping without end.
      ASSERT_LE(size, target) << "overshot";
      if (size == target) return;
      // With 1000 pages to go, three rounds of 256 + 1 pages leave 743, 486 and then 229. As 229
      // is not above 300, n becomes 228, and 228 + 1 pages land exactly on the target. The limit
      // of 300 keeps a full round from overshooting: 301 - 257 still leaves 44.
      const int64_t pages = (target - size) / kPage;
      // A value of n pages (less its header) takes n pages and the commit one more.
      const int64_t n = pages > 300 ? 256 : pages - 1;
      // The 200 bytes taken off leave room for the header, so n = 256 gives 1048376 bytes. With a
      // single page to go n is 0, and a short value of 3000 bytes is written instead.
      const size_t len = n > 0 ? static_cast<size_t>(n * kPage - 200) : 3000;
      ASSERT_TRUE(db->Update([&](core::BlockDB::WriteTxn& txn) -> util::Result<> {
                      ZV_ASSIGN_OR_RETURN(pagestore::Bucket * b,
                                          txn.tx().CreateBucketIfNotExists("grow"));
                      return b->Put(util::Format("%08d", i), std::string(len, 'g'));
                    }).ok());
    }
  }

  // A download whose client reads the headers and then nothing more.
  struct StalledDownload {
    // -1 means no socket was opened, and the destructor then closes nothing.
    int fd = -1;
    // May also hold the first bytes of the body, since a recv does not stop at the end of the
    // headers.
    std::string head;
    // Destroying the object is how a test drops the connection while the server is still sending.
    ~StalledDownload() {
      if (fd >= 0) ::close(fd);
    }
  };
  // Uses a bare socket because the client has to stop reading in the middle of a reply. The
  // connection stays open for as long as the returned object lives.
  std::unique_ptr<StalledDownload> Stall(const std::string& target) {
    auto d = std::make_unique<StalledDownload>();
    d->fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(server_->port()));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // A small receive window, so the server soon has to wait for this client.
    const int small = 4096;
    ::setsockopt(d->fd, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
    // The receive buffer is set before this call because TCP settles the window scale during the
    // handshake.
    EXPECT_EQ(::connect(d->fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    const std::string req = "GET " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
    EXPECT_EQ(::send(d->fd, req.data(), req.size(), 0), static_cast<ssize_t>(req.size()));
    char buf[1024];
    while (d->head.find("\r\n\r\n") == std::string::npos) {
      const ssize_t n = ::recv(d->fd, buf, sizeof buf, 0);
      // On an error or an early close `head` stays incomplete, and the caller's check of the
      // status line then fails.
      if (n <= 0) break;
      d->head.append(buf, static_cast<size_t>(n));
    }
    return d;
  }

  // As a member of the derived fixture, it is destroyed before the base fixture's members, such as
  // the clock that its routes may point to.
  std::unique_ptr<TestServer> server_;
};

// No node is created, so the allowed methods end in 503. The first four cases get 405 all the
// same, which shows that the method is checked before the chain is looked up.
TEST_F(SnapshotRoutesTest, RefusalsAreJsonErrors) {
  Server();
  struct Case {
    std::string method;
    std::string target;
    int status;
    std::string error;
  };
  const std::vector<Case> cases = {
      {"POST", "/api/snapshot/info", 405, "GET erforderlich"},
      {"POST", "/api/snapshot/state", 405, "GET erforderlich"},
      {"POST", "/api/snapshot/blocks", 405, "GET erforderlich"},
      {"GET", "/api/snapshot/rebuild", 405, "POST erforderlich"},
      {"GET", "/api/snapshot/info", 503, "Keine Blockchain verfuegbar"},
      {"GET", "/api/snapshot/state", 503, "Keine Blockchain verfuegbar"},
      {"GET", "/api/snapshot/blocks", 503, "Keine Blockchain verfuegbar"},
      {"POST", "/api/snapshot/rebuild", 503, "Keine Blockchain verfuegbar"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.method + " " + c.target);
    // The key goes with every case, so the rebuild cases get past the session check and reach the
    // errors expected here.
    const Reply r = testing::Fetch(server_->port(), c.method, c.target, kKey);
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.body, R"({"error":")" + c.error + "\"}\n");
    EXPECT_THAT(r.Header("Content-Type"), HasSubstr("application/json"));
  }
  // The rebuild changes the node's state: it needs a session.
  EXPECT_EQ(testing::Fetch(server_->port(), "POST", "/api/snapshot/rebuild", {}).status, 401);
}

// Without a stored snapshot there is nothing to describe, but a fresh one is still served;
// the rebuild stores one, which the info then describes.
TEST_F(SnapshotRoutesTest, StateServesAFreshSnapshotAndRebuildStoresOne) {
  node::NodePtr short_chain = Local("alpha", 3, 0);
  node::NodePtr n = Local("bravo", 10, 1);  // the greatest height is chosen
  ASSERT_NE(n, nullptr);
  ASSERT_NE(short_chain, nullptr);
  core::Blockchain& chain = *n->chain();
  // Precondition for the 404 below: the new chain has no stored snapshot yet.
  ASSERT_FALSE(chain.LoadSnapshot().ok());
  Server();
  // No block is added in this test, so this one copy of the tip holds for every reply that
  // follows.
  const core::Block tip = *chain.GetLastBlock();

  Reply r = Get("/api/snapshot/info");
  EXPECT_EQ(r.status, 404);
  EXPECT_EQ(r.body, R"({"error":"Kein Snapshot verfuegbar"})"
                    "\n");

  r = Get("/api/snapshot/state");
  ASSERT_EQ(r.status, 200);
  EXPECT_EQ(r.Header("Content-Type"), "application/gzip");
  EXPECT_EQ(r.Header("Content-Disposition"), "attachment; filename=state_snapshot.json.gz");
  // The gzip file is the content itself. With a Content-Encoding header, HTTP clients could unpack
  // it on arrival, and the saved file would no longer match its .gz name.
  EXPECT_FALSE(r.HasHeader("Content-Encoding"));
  EXPECT_EQ(r.Header("X-Snapshot-Height"), std::to_string(tip.index));
  EXPECT_EQ(r.Header("X-Snapshot-StateHash"), tip.state_hash);
  EXPECT_EQ(tip.state_hash.size(), 64u);
  const auto unpacked = core::testing::Gunzip(r.body);
  ASSERT_TRUE(unpacked.complete);
  util::Result<core::StateSnapshot> sent = core::ParseStateSnapshot(unpacked.data);
  ASSERT_TRUE(sent.ok()) << sent.error().message();
  EXPECT_EQ(sent->height, tip.index);
  EXPECT_EQ(sent->block_hash, tip.hash);
  EXPECT_EQ(sent->state_hash, tip.state_hash);
  // The log line shortens the state hash to 16 of its 64 characters and gives the size of the JSON
  // before compression, not of the gzip file.
  EXPECT_EQ(CountLinesOf(
                "API", util::Format("Verifizierter Snapshot gesendet: Height=%d "
                                    "StateHash=%s (%d Bytes)",
                                    tip.index, tip.state_hash.substr(0, 16), unpacked.data.size())),
            1);

  r = testing::Fetch(server_->port(), "POST", "/api/snapshot/rebuild", kKey);
  ASSERT_EQ(r.status, 200);
  // `state_hash` and `block_state_hash` are both expected to equal the tip's hash, which is what
  // `hash_match` reports.
  EXPECT_EQ(r.body, util::Format(R"({"block_hash":"%s","block_state_hash":"%s",)"
                                 R"("hash_match":true,"height":%d,"state_hash":"%s",)"
                                 R"("status":"ok"})"
                                 "\n",
                                 tip.hash, tip.state_hash, tip.index, tip.state_hash));
  // Reads back what the rebuild stored. The same call failed at the start of the test.
  util::Result<core::StateSnapshot> stored = chain.LoadSnapshot();
  ASSERT_TRUE(stored.ok());
  EXPECT_EQ(stored->height, tip.index);

  r = Get("/api/snapshot/info");
  ASSERT_EQ(r.status, 200);
  json::object info = Obj(r.body);
  const std::string file = chain.SnapshotDir() + "/" + std::string(core::kSnapshotFileName);
  EXPECT_EQ(info["available"], true);
  EXPECT_EQ(info["height"].to_number<uint64_t>(), tip.index);
  EXPECT_EQ(info["block_hash"].as_string(), tip.hash);
  // The two heights count differently: `height` is the index of the snapshot's block, while
  // `chain_height` is GetHeight(), which is one more than the tip's index.
  EXPECT_EQ(info["chain_height"].to_number<uint64_t>(), chain.GetHeight());
  // The reported size is that of the stored file on disk, not of the JSON inside it.
  EXPECT_EQ(info["snapshot_size"].to_number<int64_t>(),
            static_cast<int64_t>(std::filesystem::file_size(file)));
  EXPECT_EQ(info["blocks_db_size"].to_number<int64_t>(), chain.ConsistentBlockDBSize());
  EXPECT_GT(info["blocks_db_size"].to_number<int64_t>(), 0);
  EXPECT_EQ(info["snapshot_version"].to_number<int64_t>(), core::kSnapshotVersion);
  EXPECT_EQ(info["state_hash"].as_string(), tip.state_hash);
  EXPECT_EQ(info["created_at"].as_string(), util::FormatRFC3339Nano(stored->created_at));
}

// A node whose live state disagrees with its own tip does not spread it; once the state is
// right again, the snapshot is served (the refusal was not kept).
TEST_F(SnapshotRoutesTest, StateRefusesADivergentTip) {
  node::NodePtr n = Local("alpha", 5, 0);
  ASSERT_NE(n, nullptr);
  core::Blockchain& chain = *n->chain();
  Server();
  const std::string stranger = "zide" + std::string(40, '7');
  {
    // The balance goes straight into the live ledger without a block, so the state no longer fits
    // the tip's recorded hash. The scope releases the write lock before the request, whose handler
    // reads the same chain on another thread.
    util::WriterLock lock(&chain.mu());
    chain.LedgerLocked().balances[stranger] = 123;
  }
  Reply r = Get("/api/snapshot/state");
  EXPECT_EQ(r.status, 500);
  // Only the start of the message is compared. GetHeight() - 1 is the tip's index, which the
  // message names as the height.
  EXPECT_THAT(Obj(r.body)["error"].as_string().c_str(),
              StartsWith(util::Format("Snapshot erstellen fehlgeschlagen: snapshot bei Height "
                                      "%d nicht verifiziert:",
                                      chain.GetHeight() - 1)));
  {
    util::WriterLock lock(&chain.mu());
    // Erasing restores the ledger exactly, whereas a balance of 0 would leave an extra entry
    // behind.
    chain.LedgerLocked().balances.erase(stranger);
  }
  // Height and block hash are the same as in the refused request, so a refusal kept for this tip
  // would come back here.
  r = Get("/api/snapshot/state");
  EXPECT_EQ(r.status, 200);
}

// Many downloads of one tip copy the state once; a new block makes the next one.
TEST_F(SnapshotRoutesTest, StateIsMadeOncePerTip) {
  node::NodePtr n = Local("alpha", 5, 0);
  ASSERT_NE(n, nullptr);
  std::atomic<int> makes{0};
  // Wraps the chain's own maker, so the replies are real snapshots and only the count is added.
  Server([&](const core::Blockchain& chain) {
    ++makes;
    return chain.CreateVerifiedSnapshot();
  });
  std::vector<std::future<Reply>> replies;
  for (int i = 0; i < 6; ++i) {
    // The six requests need not overlap. One that comes late takes the kept snapshot, so the count
    // is 1 in either case.
    replies.push_back(std::async(std::launch::async, [&] { return Get("/api/snapshot/state"); }));
  }
  std::string body;
  for (auto& f : replies) {
    const Reply r = f.get();
    ASSERT_EQ(r.status, 200);
    if (body.empty()) body = r.body;
    EXPECT_EQ(r.body, body);
  }
  EXPECT_EQ(makes.load(), 1);

  // The new block changes the tip's height and hash, so the kept snapshot no longer matches.
  ASSERT_TRUE(n->chain()->AddBlock(maker_.Next()).ok());
  for (int i = 0; i < 3; ++i) {
    const Reply r = Get("/api/snapshot/state");
    ASSERT_EQ(r.status, 200);
    EXPECT_EQ(r.Header("X-Snapshot-Height"), std::to_string(maker_.Tip().index));
  }
  // One make for each of the two tips: the three requests after the new block share the second.
  EXPECT_EQ(makes.load(), 2);
}

// The announced size is the copy's own, and the download unpacks to exactly the database.
TEST_F(SnapshotRoutesTest, BlocksSendsTheWholeDatabaseWithItsSize) {
  node::NodePtr n = Local("alpha", 5, 0);
  ASSERT_NE(n, nullptr);
  core::Blockchain& chain = *n->chain();
  // 64 MiB is 67108864 bytes, or 16384 pages of 4096 bytes.
  GrowTo(chain, int64_t{64} << 20);
  Server();
  const int64_t size = chain.ConsistentBlockDBSize();
  ASSERT_EQ(size, 67108864);
  std::string direct;
  // The reference copy. No block is added between it and the download, so the two must agree byte
  // for byte.
  ASSERT_TRUE(chain
                  .ConsistentBlockDBWriteTo([&](std::span<const uint8_t> b) -> util::Result<> {
                    direct.append(reinterpret_cast<const char*>(b.data()), b.size());
                    return util::Ok();
                  })
                  .ok());

  const Reply r = Get("/api/snapshot/blocks");
  ASSERT_EQ(r.status, 200);
  EXPECT_EQ(r.Header("Content-Type"), "application/gzip");
  EXPECT_EQ(r.Header("Content-Disposition"), "attachment; filename=blocks.db.gz");
  EXPECT_FALSE(r.HasHeader("Content-Encoding"));
  EXPECT_EQ(r.Header("X-Uncompressed-Size"), std::to_string(size));
  const auto unpacked = core::testing::Gunzip(r.body);
  EXPECT_TRUE(unpacked.complete);
  EXPECT_EQ(unpacked.data.size(), static_cast<size_t>(size));
  // Compared inside EXPECT_TRUE so that a mismatch does not print two strings of 64 MiB.
  EXPECT_TRUE(unpacked.data == direct);
  EXPECT_EQ(CountLinesOf("API", util::Format("BlockDB konsistent gesendet (%d Bytes)", size)), 1);
}

TEST_F(SnapshotRoutesTest, BlocksWithoutADatabase) {
  // Has to be set before Create, which loads the chain through it. The chain gets a null database
  // and only the genesis block, so the route finds a chain and answers 404, not the 503 for a
  // missing one.
  loader_ = [this](const node::ChainRequest& r) -> util::Result<std::unique_ptr<core::Blockchain>> {
    core::BlockchainOptions co;
    co.clock = &clock_;
    auto chain = core::Blockchain::WithSharedDB(r.node_dir, nullptr, "", false, std::move(co));
    ZV_RETURN_IF_ERROR(chain->InitBlockchainV2(core::CreateGenesisBlock()));
    return chain;
  };
  ASSERT_NE(Create("alpha"), nullptr);
  Server();
  const Reply r = Get("/api/snapshot/blocks");
  EXPECT_EQ(r.status, 404);
  EXPECT_EQ(r.body, R"({"error":"Keine BlockDB verfuegbar"})"
                    "\n");
}

// A client that stops reading keeps its copy open, but block acceptance goes on; two such
// copies take both slots, so a third download waits its 10 s and is refused, and a slot that
// comes free is taken again.
TEST_F(SnapshotRoutesTest, StalledCopiesHoldNoChainLockAndAtMostTwoRun) {
  node::NodePtr n = Local("alpha", 5, 0);
  ASSERT_NE(n, nullptr);
  // Random letters and digits carry about 6 bits per byte, so gzip still leaves around 18 MiB.
  // That is far more than the small receive window takes, and the server is left waiting in the
  // middle of its copy.
  Fill(*n->chain(), size_t{24} << 20);
  Server({}, /*fake_clock=*/true);

  std::unique_ptr<StalledDownload> first = Stall("/api/snapshot/blocks");
  ASSERT_THAT(first->head, StartsWith("HTTP/1.1 200"));
  // Runs on its own thread, so an AddBlock blocked by the open copy shows up as a wait that times
  // out.
  auto added = std::async(std::launch::async, [&] { return n->chain()->AddBlock(maker_.Next()); });
  ASSERT_EQ(added.wait_for(std::chrono::seconds(20)), std::future_status::ready);
  ASSERT_TRUE(added.get().ok());
  std::unique_ptr<StalledDownload> second = Stall("/api/snapshot/blocks");
  ASSERT_THAT(second->head, StartsWith("HTTP/1.1 200"));

  auto third = std::async(std::launch::async, [&] { return Get("/api/snapshot/blocks"); });
  // Moves the fake clock until the reply is there, so the 10 s wait need not pass in real time.
  // The wait of 0 s only polls.
  ASSERT_TRUE(AdvanceUntil(
      [&] { return third.wait_for(std::chrono::seconds(0)) == std::future_status::ready; }));
  const Reply refused = third.get();
  EXPECT_EQ(refused.status, 503);
  EXPECT_EQ(refused.body, R"({"error":"Server ausgelastet — bitte kurz warten"})"
                          "\n");

  // The closed connection ends its copy at the next write, which gives the slot back.
  first.reset();
  // The failure line in the log tells that the first copy has ended, which happens only when the
  // server next tries to write.
  ASSERT_TRUE(network::testing::Eventually(
      [&] { return CountLogs("BlockDB konsistent senden fehlgeschlagen nach ") == 1; }));
  // `second` still holds its slot, so this download can only run in the one `first` gave back.
  auto fourth = std::async(std::launch::async, [&] { return Get("/api/snapshot/blocks"); });
  ASSERT_EQ(fourth.wait_for(std::chrono::seconds(30)), std::future_status::ready);
  const Reply served = fourth.get();
  EXPECT_EQ(served.status, 200);
  EXPECT_TRUE(core::testing::Gunzip(served.body).complete);
}

}  // namespace
}  // namespace zovuduv::api
