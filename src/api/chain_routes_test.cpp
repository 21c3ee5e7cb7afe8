/*
 * Exercises the chain's read routes from the bottom up: the slot counter alone, then the explorer
 * page as a pure function of a block window, then the HTTP routes over real nodes in a local
 * server. The route fixture hands the server its own fake clock, slots, epoch cache and refusal
 * flag, so a test can move time or change state while requests run and then look at what they left
 * behind. Expected bulk and epoch answers are built from the bytes in the block database, which
 * makes the comparisons exact. Waits on other threads poll for a condition before the fake clock
 * is moved.
 */
#include "api/chain_routes.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <boost/json/array.hpp>
#include <boost/json/object.hpp>
#include <boost/json/parse.hpp>
#include <boost/json/value.hpp>
#include <future>
#include <memory>
#include <stop_token>
#include <string>
#include <thread>
#include <vector>

#include "api/test_client.h"
#include "api/test_json.h"
#include "api/test_made_blocks.h"
#include "api/test_server.h"
#include "core/blockdb/blockdb.h"
#include "core/chainexport/test_gunzip.h"
#include "node/manager/chain_manager_test_support.h"
#include "util/format.h"

namespace zovuduv::api {
namespace {

namespace json = boost::json;
using namespace std::chrono_literals;
using testing::Fetch;
using testing::ParseJson;
using testing::Reply;
using testing::TestServer;

// A body that is not a JSON array gives an empty list, just as `[]` does, so a test that must tell
// the two apart compares the body itself.
std::vector<uint64_t> Indices(const std::string& body) {
  std::vector<uint64_t> out;
  const json::value v = ParseJson(body);
  if (!v.is_array()) return out;
  for (const json::value& b : v.get_array()) out.push_back(b.at("index").to_number<uint64_t>());
  return out;
}

// Half-open like the other helpers here: `to` is left out, so Range(510, 560) is 510 to 559, the
// newest 50 of 560 blocks.
std::vector<uint64_t> Range(uint64_t from, uint64_t to) {
  std::vector<uint64_t> out;
  for (uint64_t i = from; i < to; ++i) out.push_back(i);
  return out;
}

// A block for the store only (never validated by the routes that serve stored blocks).
core::Block StoredBlock(uint64_t index) {
  core::Block b;
  b.index = index;
  // Heights are 30 s apart, so a stored block's time follows from its index alone: block 10 lies
  // 300 s after block 0.
  b.timestamp = 1'700'000'000 + static_cast<int64_t>(index) * 30;
  b.hash = util::Format("h%06d", index);
  // Every seventh name holds characters that some JSON writers escape. A route that encoded blocks
  // again with other escaping, instead of splicing the stored bytes, would then fail the byte
  // comparison.
  b.miner_name = index % 7 == 0 ? "<a&b>" : "miner";
  b.transactions_null = false;
  return b;
}

// ---- Bulk slots

class BulkSlotsTest : public ::testing::Test {
 protected:
  // Declared ahead of `slots_`, which takes its address: members are built in this order and
  // destroyed in reverse.
  util::FakeClock clock_;
  // Three slots and at most two waiters.
  BulkSlots slots_{3, 2, &clock_};
};

// Time here is the fake clock's, so the 10-s limit passes only when the test advances it; the
// short real waits just give the other thread a chance to run.
TEST_F(BulkSlotsTest, FourthWaitsUntilAReleaseOrTheLimit) {
  std::vector<std::shared_ptr<BulkSlots::Hold>> held;
  for (int i = 0; i < 3; ++i) {
    auto a = slots_.Acquire(10s, nullptr);
    ASSERT_EQ(a.outcome, BulkSlots::Outcome::kAcquired);
    // The hold is the slot: it stays taken for as long as a copy of this pointer lives.
    held.push_back(a.hold);
  }
  EXPECT_EQ(slots_.available(), 0);

  // A release hands the slot to the waiter.
  auto waiter = std::async(std::launch::async, [&] { return slots_.Acquire(10s, nullptr); });
  // The release must come after the waiter has queued up. Otherwise the call could find a free
  // slot at once and the handover would go untested.
  ASSERT_TRUE(network::testing::Eventually([&] { return slots_.waiting() == 1; }));
  // Frees one slot, yet the count below is 0 again because the waiter has taken it.
  held.pop_back();
  auto got = waiter.get();
  EXPECT_EQ(got.outcome, BulkSlots::Outcome::kAcquired);
  EXPECT_EQ(slots_.available(), 0);

  // Without one the limit ends the wait, and no slot is taken.
  auto late = std::async(std::launch::async, [&] { return slots_.Acquire(10s, nullptr); });
  ASSERT_TRUE(network::testing::Eventually([&] { return slots_.waiting() == 1; }));
  clock_.Advance(9s);
  // After 9 of the 10 seconds the waiter must still be blocked; the next second reaches the limit
  // exactly.
  EXPECT_EQ(late.wait_for(50ms), std::future_status::timeout);
  clock_.Advance(1s);
  EXPECT_EQ(late.get().outcome, BulkSlots::Outcome::kTimedOut);
  EXPECT_EQ(slots_.available(), 0);

  // Two holds are left in the list and the third is the former waiter's, so both releases are
  // needed to get back to 3.
  held.clear();
  got.hold.reset();
  EXPECT_EQ(slots_.available(), 3);
}

TEST_F(BulkSlotsTest, GoneClientStopsWaitingAndTheWaitersAreBounded) {
  std::vector<std::shared_ptr<BulkSlots::Hold>> held;
  for (int i = 0; i < 3; ++i) held.push_back(slots_.Acquire(10s, nullptr).hold);
  // Atomic because the waiting thread reads it through its callback while this thread sets it.
  std::atomic<bool> gone{false};
  auto a = std::async(std::launch::async,
                      [&] { return slots_.Acquire(10s, [&] { return gone.load(); }); });
  auto b = std::async(std::launch::async, [&] { return slots_.Acquire(10s, nullptr); });
  // Both places in the queue must be filled before the third waiter tries. The fake clock stands
  // still during that call, so its return alone shows that it did not wait, although it reports
  // the same outcome as an expired limit.
  ASSERT_TRUE(network::testing::Eventually([&] { return slots_.waiting() == 2; }));
  // A third waiter is refused at once rather than holding one more handler thread.
  EXPECT_EQ(slots_.Acquire(10s, nullptr).outcome, BulkSlots::Outcome::kTimedOut);

  gone = true;
  // The gone client is seen at its next look, well before the limit.
  for (int i = 0; i < 8 && a.wait_for(20ms) != std::future_status::ready; ++i) {
    // One poll interval per turn, followed by a real wait of up to 20 ms for the thread to notice.
    // The turns together must stay below 10 s of fake time, or `b` would run into its own limit
    // and not get the slot released below.
    clock_.Advance(BulkSlots::kGonePoll);
  }
  ASSERT_EQ(a.wait_for(1s), std::future_status::ready);
  EXPECT_EQ(a.get().outcome, BulkSlots::Outcome::kClientGone);
  held.pop_back();
  // The other waiter kept its place when the first one left, and it receives the released slot.
  EXPECT_EQ(b.get().outcome, BulkSlots::Outcome::kAcquired);
}

// ---- Explorer page

ExplorerQuery Query(const std::string& q) {
  // The request is given views into this string, so it has to live until the parameters have been
  // parsed.
  const std::string target = "/api/blockchain/blocks?" + q;
  // 23 is the length of "/api/blockchain/blocks" (22) plus the question mark, which leaves just
  // the query.
  Request req("GET", target, "/api/blockchain/blocks", std::string_view(target).substr(23), {},
              "127.0.0.1");
  return ParseExplorerQuery(req);
}

// Blocks `first`.. with the given gaps between consecutive ones.
std::vector<core::Block> Window(uint64_t first, const std::vector<int64_t>& gaps) {
  // n gaps make n + 1 blocks, with gaps[i] lying before block first + i + 1. Window(7, {12}) is
  // blocks 7 and 8, 12 s apart.
  std::vector<core::Block> out;
  int64_t t = 1'700'000'000;
  out.push_back(StoredBlock(first));
  out.back().timestamp = t;
  for (size_t i = 0; i < gaps.size(); ++i) {
    t += gaps[i];
    out.push_back(StoredBlock(first + i + 1));
    out.back().timestamp = t;
  }
  return out;
}

TEST(ExplorerPageTest, ParametersFallBackAndAreLimited) {
  struct Case {
    std::string query;
    int64_t window, per_page, page;
    double min_interval;
  };
  // Zero, negative and unreadable values take the default rather than the nearest limit, and a
  // number with trailing text counts as unreadable. Infinity and NaN also fall back to 0. A window
  // above 500 is cut to 500, while a page size of 500 passes unchanged, since the cap on rows
  // belongs to the page builder.
  const Case cases[] = {
      {"", 500, 50, 1, 0},
      {"window=0&per_page=-3&page=x&min_interval_sec=-5", 500, 50, 1, 0},
      {"window=900&per_page=500&page=7&min_interval_sec=40.5", 500, 500, 7, 40.5},
      {"window=20&min_interval_sec=inf", 20, 50, 1, 0},
      {"min_interval_sec=nan", 500, 50, 1, 0},
      {"min_interval_sec=12abc", 500, 50, 1, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.query);
    const ExplorerQuery q = Query(c.query);
    EXPECT_EQ(q.window, c.window);
    EXPECT_EQ(q.per_page, c.per_page);
    EXPECT_EQ(q.page, c.page);
    EXPECT_EQ(q.min_interval_sec, c.min_interval);
  }
}

TEST(ExplorerPageTest, GapFilterListsOnlyTheBlockAfterTheGap) {
  // 30 s apart, one 75-s gap before block 106.
  std::vector<core::Block> window = Window(100, {30, 30, 30, 30, 30, 75, 30, 30});
  // Block 103 gets attestations but is filtered out by its 30-s interval. The one row that remains
  // must not pick up a count from it.
  window[3].block_attestations = {"a", "b"};
  ExplorerQuery q;
  q.min_interval_sec = 40;
  const json::object page = ParseJson(BuildExplorerPage(window, q)).as_object();
  ASSERT_EQ(page.at("blocks").as_array().size(), 1u);
  const json::object& row = page.at("blocks").as_array()[0].as_object();
  // The 75 s are gaps[5], so they precede block 100 + 5 + 1 = 106, and the gap belongs to the
  // later block.
  EXPECT_EQ(row.at("index").to_number<uint64_t>(), 106u);
  EXPECT_EQ(row.at("interval_since_prev_sec").to_number<int64_t>(), 75);
  EXPECT_FALSE(row.contains("attestation_count"));
  EXPECT_EQ(page.at("matching").to_number<int64_t>(), 1);
  EXPECT_EQ(page.at("total_pages").to_number<int64_t>(), 1);
  // The window total and the statistics cover all nine blocks, 100 to 108; the filter narrows only
  // the rows, `matching` and the page count.
  EXPECT_EQ(page.at("total_in_window").to_number<int64_t>(), 9);
  EXPECT_EQ(page.at("stats").at("height").to_number<uint64_t>(), 108u);
  // 285 s over 8 intervals = 35.625 -> 35.6
  EXPECT_DOUBLE_EQ(page.at("stats").at("avg_block_time_sec").as_double(), 35.6);
}

// Each attested block takes its count from a different source: block 1 from its own list, block 2
// from the quorum count, and block 3 from the list its successor carries.
TEST(ExplorerPageTest, RowsCarryIntervalAndAttestationCounts) {
  std::vector<core::Block> window = Window(0, {30, 30, 30, 30});
  window[1].block_attestations = {"a", "b", "c"};  // own attestations first
  window[2].quorum_received = 4;                   // then the quorum count
  window[4].prev_block_attestations = {"x", "y"};  // block 3's from its successor
  const json::object page = ParseJson(BuildExplorerPage(window, {})).as_object();
  const json::array& rows = page.at("blocks").as_array();
  ASSERT_EQ(rows.size(), 5u);
  // Newest first.
  struct Want {
    uint64_t index;
    std::optional<int64_t> interval;
    std::optional<int64_t> attestations;
  };
  // Block 4 has no successor in the window and nothing of its own, so its count is absent rather
  // than 0. Block 0 has neither value.
  const Want want[] = {{4, 30, std::nullopt}, {3, 30, 2}, {2, 30, 4}, {1, 30, 3}, {0, {}, {}}};
  for (size_t i = 0; i < rows.size(); ++i) {
    SCOPED_TRACE(i);
    const json::object& row = rows[i].as_object();
    EXPECT_EQ(row.at("index").to_number<uint64_t>(), want[i].index);
    // The block's own fields stay at the top level, ahead of the added ones.
    EXPECT_EQ(row.begin()->key(), "index");
    // An absent value must mean an absent key, not null or 0, so both directions are checked.
    if (want[i].interval) {
      EXPECT_EQ(row.at("interval_since_prev_sec").to_number<int64_t>(), *want[i].interval);
    } else {
      EXPECT_FALSE(row.contains("interval_since_prev_sec"));
    }
    if (want[i].attestations) {
      EXPECT_EQ(row.at("attestation_count").to_number<int64_t>(), *want[i].attestations);
    } else {
      EXPECT_FALSE(row.contains("attestation_count"));
    }
  }
  // The window's oldest block has no predecessor in the window: no interval.
  const json::object later = ParseJson(BuildExplorerPage(Window(7, {12}), {})).as_object();
  EXPECT_FALSE(later.at("blocks").as_array()[1].as_object().contains("interval_since_prev_sec"));
  EXPECT_EQ(later.at("blocks").as_array()[0].at("interval_since_prev_sec").to_number<int64_t>(),
            12);
}

// The cap applies to the rows and the page arithmetic, not to the echoed `per_page`.
TEST(ExplorerPageTest, PagingIsLimitedTo200ButEchoesTheAskedSize) {
  const std::vector<core::Block> window = Window(0, std::vector<int64_t>(449, 30));  // 450 blocks
  struct Case {
    int64_t per_page, page;
    size_t rows;
    uint64_t first_index;
    int64_t effective_page, total_pages;
  };
  // With 500 asked and 200 used, 450 blocks make 3 pages; page 3 skips 400 and starts at 449 - 400
  // = 49 with 50 rows left. Page 9 is pulled back to the last page, 3. With 50 per page there are
  // 9 pages, and page 2 starts at 449 - 50 = 399.
  const Case cases[] = {
      {500, 1, 200, 449, 1, 3},
      {500, 3, 50, 49, 3, 3},
      {500, 9, 50, 49, 3, 3},
      {50, 2, 50, 399, 2, 9},
  };
  for (const Case& c : cases) {
    // Packs both inputs into one number for the failure message: size 500, page 3 shows as 50003.
    SCOPED_TRACE(c.per_page * 100 + c.page);
    ExplorerQuery q;
    q.per_page = c.per_page;
    q.page = c.page;
    const json::object page = ParseJson(BuildExplorerPage(window, q)).as_object();
    const json::array& rows = page.at("blocks").as_array();
    ASSERT_EQ(rows.size(), c.rows);
    EXPECT_EQ(rows[0].at("index").to_number<uint64_t>(), c.first_index);
    EXPECT_EQ(page.at("per_page").to_number<int64_t>(), c.per_page);
    EXPECT_EQ(page.at("page").to_number<int64_t>(), c.effective_page);
    EXPECT_EQ(page.at("total_pages").to_number<int64_t>(), c.total_pages);
  }
}

// Without blocks there is still one page, and the average and height are 0. The whole text is
// compared, which also pins the order of the keys and the whole-number form of the zeros.
TEST(ExplorerPageTest, EmptyWindow) {
  EXPECT_EQ(BuildExplorerPage({}, {}),
            R"({"blocks":[],"matching":0,"min_interval_sec":0,"page":1,"per_page":50,)"
            R"("stats":{"avg_block_time_sec":0,"height":0,"tx_in_window":0},)"
            R"("total_in_window":0,"total_pages":1,"window":500})");
}

// ---- Routes over real nodes

class ChainRoutesTest : public testing::MadeChainTest {
 protected:
  // A server over the manager, with `slots` as the bulk slots.
  // `write_timeout` zero: the fast options' short one.
  std::unique_ptr<TestServer> Serve(std::shared_ptr<BulkSlots> slots = nullptr,
                                    std::chrono::nanoseconds write_timeout = {}) {
    if (slots == nullptr) slots = std::make_shared<BulkSlots>(3, 4, &clock_);
    // Kept so that tests can watch the same slots the routes use.
    slots_ = slots;
    ServerOptions o = testing::FastOptions();
    if (write_timeout.count() != 0) o.write_timeout = write_timeout;
    o.node_manager = &mgr();
    ChainRouteDeps deps;
    deps.manager = &mgr();
    // The slot wait runs on the fixture's clock, so a test can let 10 s pass without sleeping.
    deps.clock = &clock_;
    deps.bulk_slots = slots;
    deps.epoch_cache = epoch_cache_;
    // Captures the fixture, so the server must be gone before the fixture is; the tests hold it in
    // a local variable. The flag is atomic because handler threads read it while a test sets it.
    deps.seed_must_refuse_bulk = [this] { return refuse_bulk_.load(); };
    auto server = std::make_unique<TestServer>(std::move(o), [deps](Server& s) {
      for (Route& r : ChainRoutes(deps)) s.Handle(std::move(r));
    });
    // An EXPECT because an ASSERT cannot be used in a function that returns a value.
    EXPECT_TRUE(server->listen.ok());
    return server;
  }
  // Stores blocks [from, to) straight into the node's database, beside its chain.
  void Store(const node::NodePtr& n, uint64_t from, uint64_t to) {
    // The chain object is not told of these blocks, so the store can reach far beyond the chain's
    // own height, or hold another block at a height the chain already has.
    std::vector<core::Block> blocks;
    for (uint64_t i = from; i < to; ++i) blocks.push_back(StoredBlock(i));
    ASSERT_TRUE(n->chain()->GetBlockDB()->PutBatch(blocks).ok());
  }
  // The stored JSON of the blocks [from, to) as one list.
  std::string StoredList(const node::NodePtr& n, uint64_t from, uint64_t to) {
    // The database call includes its last height, hence `to - 1`; `to` must therefore be above 0.
    // Heights that are not stored are skipped without a trace in the list.
    std::string out = "[";
    EXPECT_TRUE(n->chain()
                    ->GetBlockDB()
                    ->ForEachEncoded(from, to - 1,
                                     [&](uint64_t, std::string_view j) {
                                       // Only the opening bracket is there before the first block,
                                       // so a longer string means a comma is due.
                                       if (out.size() > 1) out.push_back(',');
                                       out.append(j);
                                       return true;
                                     })
                    .ok());
    return out + "]";
  }

  std::shared_ptr<BulkSlots> slots_;
  // A new cache for each test, so no kept answer carries over from one to the next.
  std::shared_ptr<EpochCache> epoch_cache_ = std::make_shared<EpochCache>();
  std::atomic<bool> refuse_bulk_{false};
};

// The chain has 3 blocks while the store goes up to height 5199, so these answers show that the
// bulk form follows the store and not the chain's height.
TEST_F(ChainRoutesTest, BulkFormServesStoredBlocksWithinTheLimits) {
  node::NodePtr n = Local("a", 3);
  ASSERT_NE(n, nullptr);
  Store(n, 3, 5200);
  // Both ends are included: the five heights 5160 to 5164 go.
  ASSERT_TRUE(n->chain()->GetBlockDB()->DeleteRange(5160, 5164).ok());
  auto server = Serve();
  struct Case {
    std::string query;
    uint64_t from, to;  // the stored range asked for
    size_t count;
  };
  // The limit spans heights, not blocks found: from 5158 with limit 4 covers 5158 to 5161, of
  // which two are stored, and the blocks after the gap do not fill up the list. From 5150 there
  // are 50 heights less 5 missing, so 45. The largest 64-bit `from` must not wrap around: adding
  // 5000 would otherwise end near height 4998.
  const Case cases[] = {
      {"from=0&limit=0", 0, 100, 100},
      {"from=0", 0, 100, 100},
      {"from=0&limit=-7", 0, 100, 100},
      {"from=0&limit=abc", 0, 100, 100},
      {"from=100&limit=99999", 100, 5100, 5000},
      // Heights that are not stored are missing from the list.
      {"from=5158&limit=4", 5158, 5162, 2},
      {"from=5150&limit=5000", 5150, 5200, 45},
      {"from=9000", 0, 0, 0},
      {"from=18446744073709551615&limit=5000", 0, 0, 0},
      // The other forms' parameters are ignored with `from`.
      {"from=10&limit=3&detail=1&slim=1&ascending=true", 10, 13, 3},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.query);
    const Reply r = server->Get("/api/blockchain/blocks?" + c.query);
    ASSERT_EQ(r.status, 200);
    EXPECT_EQ(r.Header("Content-Type"), "application/json");
    const std::vector<uint64_t> got = Indices(r.body);
    EXPECT_EQ(got.size(), c.count);
    // The stored values spliced as they are: the bytes of the canonical list.
    if (c.count > 0) {
      std::string want = StoredList(n, c.from, c.to);
      // Checks the expectation itself, so that a helper returning too little cannot make the byte
      // comparison pass.
      ASSERT_EQ(Indices(want).size(), c.count);
      EXPECT_EQ(r.body, want + "\n");
    } else {
      EXPECT_EQ(r.body, "[]\n");
    }
  }
  // Every streamed answer gave its slot back.
  EXPECT_TRUE(network::testing::Eventually([&] { return slots_->available() == 3; }));
}

TEST_F(ChainRoutesTest, BulkRefusalsReleaseTheirSlot) {
  node::NodePtr n = Local("a", 3);
  ASSERT_NE(n, nullptr);
  auto server = Serve();
  // Only plain decimal digits count as a height: a sign, a fraction or a hex prefix is refused
  // rather than read in part.
  for (const char* from : {"abc", "-1", "1.5", "+3", "0x10"}) {
    SCOPED_TRACE(from);
    const Reply r = server->Get(std::string("/api/blockchain/blocks?from=") + from);
    EXPECT_EQ(r.status, 400);
    EXPECT_EQ(r.body, R"({"error":"Ungueltiger from-Parameter"})"
                      "\n");
    // Checked without polling: a refusal must have given its slot back by the time the client has
    // its reply.
    EXPECT_EQ(slots_->available(), 3);
  }
  // Set while the server is already running, so the routes have to ask the callback on each
  // request and not once at registration.
  refuse_bulk_ = true;
  const Reply refused = server->Get("/api/blockchain/blocks?from=0");
  EXPECT_EQ(refused.status, 503);
  EXPECT_EQ(ParseJson(refused.body).at("error").as_string(),
            "Seed-Chain unvollständig (Lücke oder nicht ab Genesis) — Bulk-Historie temporär "
            "deaktiviert. Siehe /api/chain/health.");
  const Reply epoch = server->Get("/api/blockchain/epoch?epoch=0");
  EXPECT_EQ(epoch.status, 503);
  EXPECT_EQ(ParseJson(epoch.body).at("error").as_string(),
            "Seed-Chain unvollständig — Epoch-Snapshots temporär deaktiviert");
  // The recent form never needs bulk history.
  EXPECT_EQ(server->Get("/api/blockchain/blocks").status, 200);
  EXPECT_EQ(slots_->available(), 3);
}

// A raw connection that reads only as much of an answer as the test asks for.
class SlowReader {
 public:
  // Does not throw or assert; a failed connect, or a request sent only in part, shows up in
  // connected(), which the test checks before reading.
  SlowReader(int port, const std::string& target) {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<uint16_t>(port));
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    connected_ = ::connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
    // Asking the server to close the connection is what lets Read(0) find an end; with keep-alive
    // it would wait for more.
    const std::string req =
        "GET " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n";
    connected_ =
        connected_ && ::send(fd_, req.data(), req.size(), 0) == static_cast<ssize_t>(req.size());
  }
  ~SlowReader() { Close(); }
  bool connected() const { return connected_; }
  // Reads up to `n` bytes (all until the end for 0); returns how many came.
  size_t Read(size_t n) {
    char buf[65536];
    size_t got = 0;
    while (n == 0 || got < n) {
      // Never asks for more than is still wanted, so the rest stays in the socket buffers and the
      // server's writes back up.
      const size_t want = n == 0 ? sizeof buf : std::min(sizeof buf, n - got);
      const ssize_t r = ::recv(fd_, buf, want, 0);
      // End of stream and error both stop the loop, and the caller sees only a smaller count.
      // Header bytes are counted like body bytes.
      if (r <= 0) break;
      got += static_cast<size_t>(r);
    }
    return got;
  }
  void Close() {
    if (fd_ >= 0) ::close(fd_);
    // Makes a second call harmless, which matters because the destructor closes again after an
    // explicit Close().
    fd_ = -1;
  }

 private:
  int fd_ = -1;
  bool connected_ = false;
};

TEST_F(ChainRoutesTest, SlotIsHeldUntilTheAnswerIsWrittenOrTheClientIsLost) {
  node::NodePtr n = Local("a", 1);
  ASSERT_NE(n, nullptr);
  // About 40 MB of answer: far more than the socket buffers hold.
  std::vector<core::Block> big;
  // Height 1 stays free for a block accepted while the download stalls.
  for (uint64_t i = 2; i < 5001; ++i) {
    big.push_back(StoredBlock(i));
    // The long name is what gives the answer its size, about 8 KB a block.
    big.back().miner_name = std::string(8000, 'm');
  }
  ASSERT_TRUE(n->chain()->GetBlockDB()->PutBatch(big).ok());
  // The stalled client must stay a stalled client however slow the machine is: with the short
  // write limit a slow block acceptance meanwhile lets the server drop it and free the slot.
  auto server = Serve(nullptr, 60s);
  const std::string target = "/api/blockchain/blocks?from=0&limit=5000";
  // The block at height 1 is added only in the second pass; it could not be accepted as new twice.
  for (const bool read_to_end : {true, false}) {
    SCOPED_TRACE(read_to_end ? "read to the end" : "client lost mid-answer");
    SlowReader reader(server->port(), target);
    ASSERT_TRUE(reader.connected());
    ASSERT_EQ(reader.Read(4096), 4096u);
    // The answer cannot be done: the client has read a fraction of it.
    EXPECT_EQ(slots_->available(), 2);
    if (read_to_end) {
      // Heights 0 to 4999 hold 4998 of the big blocks, whose names alone are 39,984,000 bytes; the
      // other fields of each block bring the total above 40 million.
      EXPECT_GT(reader.Read(0), size_t{40'000'000});
    } else {
      // A stalled download holds neither the chain's lock nor a transaction: blocks are
      // still accepted meanwhile.
      auto added =
          std::async(std::launch::async, [&] { return n->chain()->AddBlock(testing::Made(1)); });
      // The limit is real time here, not the fake clock's, as acceptance must go through while the
      // download is still stalled.
      ASSERT_EQ(added.wait_for(std::chrono::seconds(10)), std::future_status::ready);
      const util::Result<> r = added.get();
      EXPECT_TRUE(r.ok()) << r.error().message();
      // Still 2: the slot was not given up during the acceptance, so the block really went in
      // beside a live download.
      EXPECT_EQ(slots_->available(), 2);
      reader.Close();
    }
    // Polled because the server drops the slot on its own thread, possibly after the client has
    // read the last byte or closed.
    EXPECT_TRUE(network::testing::Eventually([&] { return slots_->available() == 3; }));
  }
}

TEST_F(ChainRoutesTest, FourthBulkRequestGets503AfterTenSeconds) {
  ASSERT_NE(Local("a", 3), nullptr);
  auto slots = std::make_shared<BulkSlots>(3, 4, &clock_);
  auto server = Serve(slots);
  std::vector<std::shared_ptr<BulkSlots::Hold>> held;
  // A limit of 0 is enough, since a free slot is taken without waiting.
  for (int i = 0; i < 3; ++i) held.push_back(slots->Acquire(0s, nullptr).hold);
  ASSERT_EQ(slots->available(), 0);

  struct Case {
    std::string target;
    std::string busy;
  };
  const Case cases[] = {
      {"/api/blockchain/blocks?from=0", "Server ausgelastet — bitte kurz warten"},
      {"/api/blockchain/epoch?epoch=0", "Server ausgelastet"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.target);
    auto fourth = std::async(std::launch::async, [&] { return server->Get(c.target); });
    // Advancing the clock before the request has queued would use up time its limit does not
    // count, and the last step below would then fall short of 10 s.
    ASSERT_TRUE(network::testing::Eventually([&] { return slots->waiting() == 1; }));
    // Nothing resets the clock between the two cases; each request's limit runs from its own
    // start, so 9 s and 1 s fit both.
    clock_.Advance(9s);
    EXPECT_EQ(fourth.wait_for(100ms), std::future_status::timeout);
    clock_.Advance(1s);
    const Reply r = fourth.get();
    EXPECT_EQ(r.status, 503);
    EXPECT_EQ(ParseJson(r.body).at("error").as_string(), c.busy);
  }
  // A freed slot serves the next one without waiting.
  held.pop_back();
  // The clock is not moved here, so the request can finish only if it finds the slot free.
  EXPECT_EQ(server->Get("/api/blockchain/blocks?from=0").status, 200);
}

TEST_F(ChainRoutesTest, ClientThatLeavesStopsWaitingForASlot) {
  ASSERT_NE(Local("a", 3), nullptr);
  auto slots = std::make_shared<BulkSlots>(3, 4, &clock_);
  auto server = Serve(slots);
  std::vector<std::shared_ptr<BulkSlots::Hold>> held;
  for (int i = 0; i < 3; ++i) held.push_back(slots->Acquire(0s, nullptr).hold);
  {
    testing::Client c("127.0.0.1", server->port());
    // No reply is read. The scope ends once the request is queued, which closes the connection
    // under a waiting handler.
    ASSERT_TRUE(c.WriteRaw("GET /api/blockchain/blocks?from=0 HTTP/1.1\r\nHost: x\r\n\r\n"));
    ASSERT_TRUE(network::testing::Eventually([&] { return slots->waiting() == 1; }));
  }  // the client closes its connection
  // Well within the 10-s limit the request stops waiting.
  for (int i = 0; i < 20 && slots->waiting() > 0; ++i) {
    // The handler looks at its connection once per poll interval of fake time; the real sleep lets
    // it run between steps.
    clock_.Advance(BulkSlots::kGonePoll);
    std::this_thread::sleep_for(20ms);
  }
  EXPECT_EQ(slots->waiting(), 0);
  // The abandoned request must neither have taken a slot nor returned one that it never had.
  EXPECT_EQ(slots->available(), 0);
  held.clear();
  EXPECT_EQ(slots->available(), 3);
}

TEST_F(ChainRoutesTest, EpochIsServedOnlyWhenFinished) {
  node::NodePtr n = Local("a", 999);
  ASSERT_NE(n, nullptr);
  auto server = Serve();
  const Reply early = server->Get("/api/blockchain/epoch?epoch=0");
  EXPECT_EQ(early.status, 404);
  // The two numbers differ in kind: the first is the chain's height, a block count, so the tip is
  // block 998; the second is the index of the epoch's last block. Epoch 0 is finished once the
  // height reaches 1000.
  EXPECT_EQ(ParseJson(early.body).at("error").as_string(),
            "Epoch 0 noch nicht abgeschlossen (Chain bei #999, Epoch endet bei #999)");

  testing::ExtendTo(*n->chain(), 1000);
  ASSERT_EQ(n->chain()->GetHeight(), 1000u);
  const Reply r = server->Get("/api/blockchain/epoch?epoch=0");
  ASSERT_EQ(r.status, 200);
  EXPECT_EQ(r.Header("Content-Type"), "application/json");
  EXPECT_EQ(r.Header("Content-Encoding"), "gzip");
  EXPECT_EQ(r.Header("X-Epoch"), "0");
  EXPECT_EQ(r.Header("X-Epoch-Size"), "1000");
  EXPECT_EQ(r.Header("Cache-Control"), "public, max-age=86400, immutable");
  const auto plain = core::testing::Gunzip(r.body);
  EXPECT_TRUE(plain.complete);
  // The comparison is made on the unpacked text, so it holds for whatever bytes the compressor
  // chooses.
  EXPECT_EQ(plain.data, StoredList(n, 0, 1000) + "\n");
  EXPECT_EQ(Indices(plain.data), Range(0, 1000));
  EXPECT_TRUE(network::testing::Eventually([&] { return slots_->available() == 3; }));

  // A finished epoch whose blocks are gone from the store.
  ASSERT_TRUE(n->chain()->GetBlockDB()->DeleteRange(0, 999).ok());
  // The chain's height still says the epoch is finished, but the store is empty. The answer is
  // then a 404 and not a compressed empty list, which caches could keep for a day.
  const Reply none = server->Get("/api/blockchain/epoch?epoch=0");
  EXPECT_EQ(none.status, 404);
  EXPECT_EQ(ParseJson(none.body).at("error").as_string(), "Keine Blocks fuer Epoch 0");
}

// A kept answer is served only for exactly the blocks it was made from: a replaced last block
// or a missing block gets the answer of what is stored now (an emptied store: above).
TEST_F(ChainRoutesTest, EpochAnswerIsKeptOnlyForTheStoredBlocks) {
  node::NodePtr n = Local("a", 1001);
  ASSERT_NE(n, nullptr);
  auto server = Serve();
  // The size header has to state the number of blocks really in the answer, not the nominal 1000.
  const auto fetch = [&](uint64_t size) {
    const Reply r = server->Get("/api/blockchain/epoch?epoch=0");
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.Header("X-Epoch-Size"), std::to_string(size));
    const auto plain = core::testing::Gunzip(r.body);
    EXPECT_TRUE(plain.complete);
    return plain.data;
  };
  const std::string first = fetch(1000);
  EXPECT_EQ(first, StoredList(n, 0, 1000) + "\n");
  // The answer is kept only after it has been compressed to the end, possibly just after the
  // client has it. Without this wait the next fetch might miss the cache and test nothing new.
  ASSERT_TRUE(network::testing::Eventually([&] { return epoch_cache_->bytes() > 0; }));
  EXPECT_EQ(fetch(1000), first);

  Store(n, 999, 1000);  // another block at the epoch's end
  const std::string replaced = fetch(1000);
  EXPECT_NE(replaced, first);
  EXPECT_EQ(replaced, StoredList(n, 0, 1000) + "\n");
  // Asked a second time so that the answer kept for the replaced block is checked as well.
  EXPECT_EQ(fetch(1000), replaced);

  // First and last are the same, so exactly one height goes. The epoch is still served, with 999
  // blocks, and not from the answer kept for 1000.
  ASSERT_TRUE(n->chain()->GetBlockDB()->DeleteRange(500, 500).ok());
  const std::string gap = fetch(999);
  EXPECT_EQ(gap, StoredList(n, 0, 1000) + "\n");
  EXPECT_EQ(Indices(gap).size(), 999u);
}

// An answer whose epoch changed in the store while it was being read is not kept: it may
// hold blocks of two chains.
TEST_F(ChainRoutesTest, EpochAnswerReadAcrossAChangeIsNotKept) {
  node::NodePtr n = Local("a", 1001);
  ASSERT_NE(n, nullptr);
  StoredBlockRange range;
  // `keep` stays unset because `n` holds the node, and with it the chain, for the whole test.
  range.chain = n->chain();
  range.db = n->chain()->GetBlockDB();
  range.from = 0;
  range.last = kEpochBlocks - 1;
  // The cache takes part only when this equals kEpochBlocks; a smaller number would bypass it.
  range.max_blocks = kEpochBlocks;
  // Reads the body as the server would: each call fills a piece and tells whether more follow. The
  // piece that comes with `false` still belongs to the answer, so it is appended before the loop
  // ends.
  const auto drain = [](const Response& res) {
    std::string all, chunk;
    for (bool more = true; more;) {
      util::Result<bool> r = res.body_source()(&chunk);
      EXPECT_TRUE(r.ok());
      more = r.ok() && *r;
      all += chunk;
    }
    return all;
  };
  Response first;
  // Setting the body reads no finished answer yet; the blocks are compressed as the source is
  // drained, which leaves room for the change below.
  ASSERT_TRUE(SetEpochListBody(first, range, 0, epoch_cache_.get()));
  Store(n, 999, 1000);  // the epoch's last block is replaced before the answer is read
  EXPECT_TRUE(core::testing::Gunzip(drain(first)).complete);
  EXPECT_EQ(epoch_cache_->bytes(), 0u);

  // Read through without a change, it is kept, and the next answer shares its bytes.
  Response second;
  ASSERT_TRUE(SetEpochListBody(second, range, 0, epoch_cache_.get()));
  const std::string list = StoredList(n, 0, 1000) + "\n";
  EXPECT_EQ(core::testing::Gunzip(drain(second)).data, list);
  EXPECT_GT(epoch_cache_->bytes(), 0u);
  Response third;
  ASSERT_TRUE(SetEpochListBody(third, range, 0, epoch_cache_.get()));
  // An answer from the cache has no source to drain, only the shared bytes; the server writes the
  // one or the other.
  EXPECT_FALSE(third.body_source());
  ASSERT_NE(third.shared_body(), nullptr);
  EXPECT_EQ(core::testing::Gunzip(*third.shared_body()).data, list);
}

TEST_F(ChainRoutesTest, EpochParameterErrors) {
  auto server = Serve();
  struct Case {
    std::string query;
    int status;
    std::string error;
  };
  // No node exists here, yet malformed values get 400, so the parameter is judged before a node is
  // looked for. The largest 64-bit number is refused as well, since its first height, epoch times
  // 1000, would not fit in 64 bits. Only the well-formed epoch 3 gets as far as the 503.
  const Case cases[] = {
      {"", 400, "epoch-Parameter fehlt"},
      {"?epoch=", 400, "epoch-Parameter fehlt"},
      {"?epoch=x", 400, "Ungueltiger epoch-Parameter"},
      {"?epoch=-1", 400, "Ungueltiger epoch-Parameter"},
      {"?epoch=18446744073709551615", 400, "Ungueltiger epoch-Parameter"},
      {"?epoch=3", 503, "Kein Node verfuegbar"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.query);
    const Reply r = server->Get("/api/blockchain/epoch" + c.query);
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(ParseJson(r.body).at("error").as_string(), c.error);
  }
  EXPECT_EQ(slots_->available(), 3);
}

TEST_F(ChainRoutesTest, RecentFormsAndTheHighestNode) {
  auto server = Serve();
  // Without a node the list forms answer 200 with an empty list, unlike the epoch and single-block
  // routes, which answer 503.
  EXPECT_EQ(server->Get("/api/blockchain/blocks").body, "[]\n");
  EXPECT_EQ(server->Get("/api/blockchain/blocks?from=0").body, "[]\n");
  node::NodePtr low = Local("low", 30, 1);
  node::NodePtr high = Local("high", 560, 2);
  ASSERT_NE(low, nullptr);
  ASSERT_NE(high, nullptr);
  struct Case {
    std::string query;
    std::vector<uint64_t> want;
  };
  // Without a name the node with more blocks is chosen. The default is 50, also for limit 0, so
  // heights 510 to 559; 9999 is cut to 500, so 60 to 559. The order is ascending, and a name
  // selects the chain for the recent and the bulk form alike.
  const Case cases[] = {
      {"", Range(510, 560)},
      {"?limit=0", Range(510, 560)},
      {"?limit=3", Range(557, 560)},
      {"?limit=9999", Range(60, 560)},
      {"?name=low&limit=5", Range(25, 30)},
      {"?name=low&from=28", {28, 29}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.query);
    const Reply r = server->Get("/api/blockchain/blocks" + c.query);
    ASSERT_EQ(r.status, 200);
    EXPECT_EQ(Indices(r.body), c.want);
  }
  const Reply unknown = server->Get("/api/blockchain/blocks?name=nosuch");
  EXPECT_EQ(unknown.status, 404);
  EXPECT_EQ(ParseJson(unknown.body).at("error").as_string(), "node 'nosuch' nicht gefunden");

  const Reply slim = server->Get("/api/blockchain/blocks?limit=2&slim=1");
  const core::Block& tip = testing::Made(559);
  // Compared as text, because the order of the fields and the absence of all others are part of
  // the slim form. Block 558 lies 30 s before the tip.
  EXPECT_EQ(slim.body, util::Format(R"([{"index":558,"timestamp":%d,"miner_name":"maker"},)"
                                    R"({"index":559,"timestamp":%d,"miner_name":"maker"}])"
                                    "\n",
                                    tip.timestamp - 30, tip.timestamp));
  const json::object page =
      ParseJson(server->Get("/api/blockchain/blocks?detail=1&window=20&per_page=5").body)
          .as_object();
  EXPECT_EQ(page.at("total_in_window").to_number<int64_t>(), 20);
  // The explorer page lists the newest block first, the reverse of the recent form.
  EXPECT_EQ(page.at("blocks").as_array()[0].at("index").to_number<uint64_t>(), 559u);
}

TEST_F(ChainRoutesTest, SingleBlockByHeightOrHash) {
  auto server = Serve();
  EXPECT_EQ(server->Get("/api/blockchain/block?height=1").status, 503);
  node::NodePtr a = Local("a", 12);
  ASSERT_NE(a, nullptr);
  const std::string hash3 = testing::Made(3).hash;
  struct Case {
    std::string query;
    int status;
    std::string error;  // empty: a block
    uint64_t index = 0;
  };
  // Twelve blocks end at height 11, so 12 is the first one missing. With `height` an unknown name
  // is ignored, because the preferred chain answers; with `hash` the same name gives a 404.
  const Case cases[] = {
      {"height=5", 200, "", 5},
      {"height=5&name=nosuch", 200, "", 5},
      {"height=12", 404, "Block auf Hoehe 12 nicht gefunden"},
      {"height=abc", 400, "Ungueltiger height-Parameter"},
      {"height=-1", 400, "Ungueltiger height-Parameter"},
      {"hash=" + hash3, 200, "", 3},
      {"hash=" + hash3 + "&name=a", 200, "", 3},
      {"hash=" + hash3 + "&name=nosuch", 404, "node 'nosuch' nicht gefunden"},
      {"hash=ffff", 404, "Block nicht gefunden"},
      {"", 400, "Parameter 'hash' oder 'height' erforderlich"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.query);
    const Reply r = server->Get("/api/blockchain/block?" + c.query);
    EXPECT_EQ(r.status, c.status);
    if (c.error.empty()) {
      // A single block is answered as its canonical encoding plus a newline, so the whole body can
      // be compared.
      EXPECT_EQ(r.body, *core::EncodeBlock(testing::Made(c.index)) + "\n");
    } else {
      EXPECT_EQ(ParseJson(r.body).at("error").as_string(), c.error);
    }
  }
}

TEST_F(ChainRoutesTest, InfoStatsAndHealth) {
  auto server = Serve();
  EXPECT_EQ(server->Get("/api/chain/stats").status, 503);
  EXPECT_EQ(ParseJson(server->Get("/api/chain/stats").body).at("error").as_string(),
            "Keine Nodes verfuegbar");
  // Health still answers without a node, with an empty object in place of the storage details,
  // whereas the statistics give a 503.
  EXPECT_EQ(server->Get("/api/chain/health").body, R"({"chain_storage_quick":{}})"
                                                   "\n");
  node::NodePtr a = Local("a", 8);
  ASSERT_NE(a, nullptr);

  const Reply info = server->Get("/api/blockchain/info?name=a");
  ASSERT_EQ(info.status, 200);
  // The height counts blocks: 8 blocks put the last hash at block 7.
  EXPECT_EQ(ParseJson(info.body).at("height").to_number<uint64_t>(), 8u);
  EXPECT_EQ(ParseJson(info.body).at("last_hash").as_string(), testing::Made(7).hash);
  // This route has no preferred node to fall back on: a missing, an empty and an unknown name all
  // end in 404.
  for (const char* q : {"", "?name=", "?name=zz"}) {
    SCOPED_TRACE(q);
    EXPECT_EQ(server->Get(std::string("/api/blockchain/info") + q).status, 404);
  }

  const Reply stats = server->Get("/api/chain/stats");
  ASSERT_EQ(stats.status, 200);
  EXPECT_EQ(ParseJson(stats.body).at("height").to_number<uint64_t>(), 8u);

  const json::value health = ParseJson(server->Get("/api/chain/health").body);
  const json::object& quick = health.at("chain_storage_quick").as_object();
  EXPECT_TRUE(quick.at("available").as_bool());
  EXPECT_EQ(quick.at("block_count").to_number<uint64_t>(), 8u);
  EXPECT_TRUE(quick.at("matches_tip").as_bool());
}

}  // namespace
}  // namespace zovuduv::api

namespace zovuduv::api {
namespace {

// The server's own chain routes read the manager's chain-health report and refusal rule.
TEST_F(ChainRoutesTest, ServerRoutesCarryTheManagersChainHealth) {
  // Built without the fixture's Serve(), so the routes here are the ones the server sets up itself
  // from the manager.
  ServerOptions o = testing::FastOptions();
  o.node_manager = &mgr();
  TestServer server(std::move(o));
  ASSERT_TRUE(server.listen.ok());
  // The node is added after the server has started, so the routes must look at the manager on each
  // request.
  ASSERT_NE(Local("a", 8), nullptr);
  const json::object health = ParseJson(server.Get("/api/chain/health").body).as_object();
  for (const char* key : {"seed_host", "chain_storage_quick", "tip_attestation_quorum_ok",
                          "tip_attestation_status"}) {
    EXPECT_TRUE(health.contains(key)) << key;
  }
  // Every key of the fork status has to show up in the report. The keys are taken from the manager
  // at run time, so a new one is covered without a change here.
  for (const auto& [key, value] : mgr().GetForkStatus()) EXPECT_TRUE(health.contains(key)) << key;
  EXPECT_EQ(health.at("chain_storage_quick").at("block_count").to_number<uint64_t>(), 8u);
  // Off a seed position nothing is refused.
  EXPECT_EQ(server.Get("/api/blockchain/blocks?from=0&limit=2").status, 200);
}

}  // namespace
}  // namespace zovuduv::api
