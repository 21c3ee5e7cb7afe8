/*
 * Checks the credit score routes and the cache behind them, first as plain units and then through
 * HTTP requests to a running server. The parallel cache tests hold computations open on a shared
 * future, so the overlap they look for exists before anything is released. The route tests share a
 * fixture that builds a small chain with two named nodes. They overwrite scores and balances under
 * the chain's writer lock, then compare replies with a directly computed breakdown or with exact
 * JSON text.
 */
#include "api/credit_routes.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cctype>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include <boost/json/array.hpp>
#include <boost/json/object.hpp>

#include "api/test_chain_driver.h"
#include "api/wallet_send_test_support.h"
#include "core/blockchain/blockchain.h"
#include "core/ledger/credit_ops.h"
#include "util/format.h"

namespace zovuduv::api::credit_test {
namespace {

namespace json = boost::json;
using testing::ErrorOf;
using testing::Fetch;
using testing::kJsonKey;
using testing::Obj;
using testing::Reply;

// Ledger balances are counted in zivi, so 30 * kZide is thirty whole zide and kZide / 2 is half of
// one.
constexpr uint64_t kZide = config::kZiviPerZide;

// The cast to unsigned char is needed because std::toupper is undefined for negative char values.
std::string UpperOf(std::string s) {
  for (char& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return s;
}
// Pads to 40 hex digits, so Addr(7) is "zide", 36 zeros and 1007. Different numbers give different
// addresses.
std::string Addr(int i) { return util::Format("zide%040x", i + 0x1000); }
// A missing key and a value that is not a string both give "", so expecting "" does not prove that
// the key is present.
std::string TextOf(const json::object& o, std::string_view key) {
  const json::value* v = o.if_contains(key);
  return v != nullptr && v->is_string() ? std::string(v->get_string()) : std::string();
}
// Returns -1 for a missing or non-numeric value, so a test that expects 0 still fails when the key
// is absent.
int64_t IntOf(const json::object& o, std::string_view key) {
  const json::value* v = o.if_contains(key);
  return v != nullptr && v->is_number() ? v->to_number<int64_t>() : -1;
}

// The table holds the lowest level of each band, and for 90 and 15 also the level just below (89
// and 14), so a boundary that moves by one there shows up on both sides.
TEST(CreditLevelTest, BandsGiveLabelAndColour) {
  struct Case {
    int64_t level;
    std::string_view label;
    std::string_view colour;
  };
  const Case cases[] = {
      {100, "Legendary", "#f59e0b"}, {90, "Legendary", "#f59e0b"}, {89, "Elite", "#8b5cf6"},
      {75, "Elite", "#8b5cf6"},      {60, "Trusted", "#3b82f6"},   {45, "Established", "#10b981"},
      {30, "Active", "#6ee7b7"},     {15, "Newcomer", "#94a3b8"},  {14, "Unknown", "#475569"},
      {0, "Unknown", "#475569"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.level);
    EXPECT_EQ(core::CreditLevelLabel(c.level), c.label);
    EXPECT_EQ(CreditLevelColor(c.level), c.colour);
  }
}

// Fifty callers ask for one key while its computation is held open. One of them computes, the
// other 49 must be counted by waiting(), and all of them get the same result.
TEST(CreditBreakdownCacheTest, ParallelRequestsForOneKeyRunOneComputation) {
  CreditBreakdownCache cache;
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  std::atomic<int> runs{0};
  // Runs on whichever caller's thread gets to compute. The counter is atomic because several
  // threads would increment it if the sharing broke.
  auto compute = [&] {
    ++runs;
    released.wait();
    core::CreditScoreBreakdown b;
    b.address = "a";
    b.raw_score = 77;
    return b;
  };
  constexpr int kCallers = 50;
  std::vector<std::future<core::CreditScoreBreakdown>> answers;
  for (int i = 0; i < kCallers; ++i) {
    // std::launch::async is required: a deferred call would not start before get(), and the loop
    // below would wait for callers that never arrive.
    answers.push_back(std::async(std::launch::async, [&] { return cache.Get("a|5|h", compute); }));
  }
  // Everyone but the computing caller waits on its result.
  while (cache.waiting() < kCallers - 1) std::this_thread::yield();
  // Released only once 49 callers are waiting. An earlier release would let late callers find the
  // finished entry, and the test would no longer show that a running computation is shared.
  release.set_value();
  for (auto& a : answers) EXPECT_EQ(a.get().raw_score, 77u);
  EXPECT_EQ(runs.load(), 1);
  EXPECT_EQ(cache.computations(), 1u);
  // Cached: no further computation.
  EXPECT_EQ(cache.Get("a|5|h", compute).raw_score, 77u);
  EXPECT_EQ(cache.computations(), 1u);
}

// Uses six different keys, so sharing by key cannot lower the count and the limit on parallel
// walks is what holds the others back.
TEST(CreditBreakdownCacheTest, AtMostTwoComputationsRunAtOnce) {
  CreditBreakdownCache cache;
  std::atomic<int> running{0};
  std::atomic<int> most{0};
  std::atomic<int> started{0};
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  auto compute = [&] {
    const int now = ++running;
    int seen = most.load();
    // Raises `most` to `now` without a lock. A failed exchange reloads `seen`, and the loop ends
    // when this thread has stored its value or another has stored one at least as high.
    while (now > seen && !most.compare_exchange_weak(seen, now)) {
    }
    // Incremented after `running` and `most`, so a reader that sees two starts also sees both
    // computations counted there.
    ++started;
    released.wait();
    --running;
    return core::CreditScoreBreakdown{};
  };
  std::vector<std::future<void>> calls;
  for (int i = 0; i < 6; ++i) {
    // `i` is captured by value because the loop variable changes while the started threads still
    // read their key.
    calls.push_back(
        std::async(std::launch::async, [&, i] { cache.Get("key" + std::to_string(i), compute); }));
  }
  while (started.load() < 2) std::this_thread::yield();
  // Nothing can have finished yet, since both computations wait for the release, so the count is
  // exactly two here. A third one that slipped in later would show in `most`.
  EXPECT_EQ(running.load(), 2);
  release.set_value();
  for (auto& c : calls) c.get();
  // Checked after all six calls returned, so it also covers the four computations that ran after
  // the release.
  EXPECT_EQ(most.load(), 2);
  EXPECT_EQ(cache.computations(), 6u);
}

// With room for two, adding "c" pushes out "a". Asking for "c" and "b" again then leaves the count
// at 3, and asking for "a" raises it to 4.
TEST(CreditBreakdownCacheTest, TheOldestEntryLeavesWhenFull) {
  CreditBreakdownCache cache(2);
  int runs = 0;
  auto compute = [&] {
    ++runs;
    return core::CreditScoreBreakdown{};
  };
  cache.Get("a", compute);
  cache.Get("b", compute);
  cache.Get("c", compute);
  EXPECT_EQ(cache.size(), 2u);
  cache.Get("c", compute);
  cache.Get("b", compute);
  EXPECT_EQ(runs, 3);
  cache.Get("a", compute);
  EXPECT_EQ(runs, 4);
}

// alpha (the miner's wallet) is "alice"; bravo is "bobby".
class CreditRoutesTest : public testing::WalletSendTest {
 protected:
  // The base class is set up first because the chain and the server come from it. A fatal
  // assertion in here makes GoogleTest skip the test body, so no test runs on a half-built chain.
  void SetUp() override {
    WalletSendTest::SetUp();
    chain_.Earn(100);
    chain_.Mine({chain_.Fund(Bravo(), 30 * kZide)});
    for (const auto& [node, name] : {std::pair{"alpha", "alice"}, std::pair{"bravo", "bobby"}}) {
      // SendBody gets the members without outer braces; for the first node that text is
      // "node":"alpha","name":"alice".
      const Reply r = Post("/api/name/register", SendBody(R"("node":")" + std::string(node) +
                                                          R"(","name":")" + name + "\""));
      ASSERT_EQ(r.status, 200) << r.body;
    }
    // Comes after both registrations have been accepted, so that the tests can look both names up
    // on the chain.
    chain_.MinePool(alpha_);
  }
  // Sets the cached scores and balances of both nodes' chains.
  void SetCache(const std::vector<std::pair<std::string, core::CreditScoreEntry>>& scores,
                const std::vector<std::pair<std::string, uint64_t>>& balances = {}) {
    // Both ledgers get the same values, so a reply does not depend on which of the two chains a
    // route reads.
    for (const node::NodePtr& n : {alpha_, bravo_}) {
      core::Blockchain& c = *n->chain();
      // The server's threads may read the ledger at the same time, so changing it needs the writer
      // lock.
      util::WriterLock l(&c.mu());
      core::LedgerState& s = c.LedgerLocked();
      // Scores are replaced as a whole, but balances are only overwritten for the addresses given.
      // Other addresses keep what the chain gave them, which is why tests can still use
      // Balance(Alpha()).
      s.credit_scores.clear();
      for (const auto& [a, e] : scores) s.credit_scores[a] = e;
      for (const auto& [a, zivi] : balances) s.balances[a] = zivi;
    }
  }
  // The reference answer from alpha's chain, computed under its reader lock. Comparing with it
  // shows that a reply agrees with the core computation, not that the scoring formula itself is
  // right.
  core::CreditScoreBreakdown Direct(const std::string& address) {
    const core::Blockchain& c = *alpha_->chain();
    util::ReaderLock l(&c.mu());
    return core::ComputeCreditScoreBreakdown(c.LedgerLocked(), c, address);
  }
  // Without the API key: the credit routes are public.
  Reply Public(const std::string& target) { return Fetch(server_->port(), "GET", target); }

  // The base class members exist before this one is constructed, so their addresses can be taken
  // here. mgr() is called at construction, before SetUp.
  testing::RouteChainDriver chain_{&maker_, &clock_, &mgr()};
};

TEST_F(CreditRoutesTest, ScoreResolvesAddressesAndNames) {
  // A well-formed address that the chain has never seen. It must be answered with 200 and zero
  // factors, not with 404.
  const std::string stranger = Addr(7);
  struct Case {
    std::string query;
    int status;
    std::string address;  // on 200
    std::string error;    // otherwise
  };
  // UpperOf also changes the prefix to "ZIDE", yet the reply must carry the lower-case address.
  // "%20" decodes to a space: around a name it is trimmed, and alone it counts as a missing
  // parameter (400). Text that is neither an address nor a known name gives 404.
  const Case cases[] = {
      {"?address=" + UpperOf(Alpha()), 200, Alpha(), ""},
      {"?address=alice", 200, Alpha(), ""},
      {"?address=zide.alice", 200, Alpha(), ""},
      {"?address=%20zide.bobby%20", 200, Bravo(), ""},
      {"?address=" + stranger, 200, stranger, ""},
      {"?address=zide.nobody", 404, "", "Adresse oder zide.-Name nicht gefunden"},
      {"?address=zide123", 404, "", "Adresse oder zide.-Name nicht gefunden"},
      {"", 400, "", "address parameter required"},
      {"?address=%20", 400, "", "address parameter required"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.query);
    const Reply r = Public("/api/credit/score" + c.query);
    ASSERT_EQ(r.status, c.status) << r.body;
    if (c.status != 200) {
      EXPECT_EQ(ErrorOf(r), c.error);
      continue;
    }
    const json::object o = Obj(r.body);
    EXPECT_EQ(TextOf(o, "address"), c.address);
    const core::CreditScoreBreakdown want = Direct(c.address);
    EXPECT_EQ(IntOf(o, "raw_score"), static_cast<int64_t>(want.raw_score));
    EXPECT_EQ(IntOf(o, "level"), want.level);
    EXPECT_EQ(TextOf(o, "level_label"), want.level_label);
    EXPECT_EQ(TextOf(o, "level_color"), CreditLevelColor(want.level));
    const json::object f = o.at("factors").as_object();
    // Pins the number of factors, so adding or dropping one in the reply needs a change here too.
    EXPECT_EQ(f.size(), 18u);
    EXPECT_EQ(IntOf(f, "tx_sent"), static_cast<int64_t>(want.tx_sent));
    EXPECT_EQ(IntOf(f, "blocks_mined"), static_cast<int64_t>(want.blocks_mined));
    EXPECT_EQ(IntOf(f, "balance_zivi"), static_cast<int64_t>(want.balance_zivi));
    // The name may be absent or empty, but the zero counts must be present, because IntOf would
    // give -1 for a missing key.
    if (c.address == stranger) {
      EXPECT_EQ(TextOf(o, "name"), "");
      EXPECT_EQ(IntOf(f, "tx_sent"), 0);
      EXPECT_EQ(IntOf(f, "age_days"), 0);
      EXPECT_EQ(f.at("has_name").as_bool(), false);
    }
  }
  // Asked by name, so the reply joins the name lookup with the factors. Alpha is the miner's
  // wallet, hence its mined blocks.
  const json::object alice = Obj(Public("/api/credit/score?address=alice").body);
  EXPECT_EQ(TextOf(alice, "name"), "alice");
  EXPECT_GT(alice.at("factors").as_object().at("blocks_mined").to_number<int64_t>(), 0);
  EXPECT_TRUE(alice.at("factors").as_object().at("has_name").as_bool());
}

TEST_F(CreditRoutesTest, StaleCountersGiveTheScanAnswerToParallelRequests) {
  // Taken before the counters are marked stale, so the replies below must reach the same score
  // without relying on them.
  const core::CreditScoreBreakdown want = Direct(Alpha());
  for (const node::NodePtr& n : {alpha_, bravo_}) {
    // The lock ends with each loop pass. Holding it during the requests would block the handlers
    // that need to read the chain.
    util::WriterLock l(&n->chain()->mu());
    core::MarkCreditCountersStale(n->chain()->LedgerLocked());
  }
  std::vector<std::future<Reply>> replies;
  for (int i = 0; i < 50; ++i) {
    replies.push_back(std::async(std::launch::async,
                                 [&] { return Public("/api/credit/score?address=" + Alpha()); }));
  }
  for (auto& f : replies) {
    const Reply r = f.get();
    ASSERT_EQ(r.status, 200) << r.body;
    EXPECT_EQ(IntOf(Obj(r.body), "raw_score"), static_cast<int64_t>(want.raw_score));
  }
  // A new block is a new tip: the answer follows it.
  chain_.Mine({});
  const Reply after = Public("/api/credit/score?address=" + Alpha());
  // The expected score is computed again, because `want` belongs to the tip before the new block.
  EXPECT_EQ(IntOf(Obj(after.body), "raw_score"), static_cast<int64_t>(Direct(Alpha()).raw_score));
}

TEST_F(CreditRoutesTest, LeaderboardRowsAndLimits) {
  const std::string half = Addr(1);
  std::vector<std::pair<std::string, core::CreditScoreEntry>> scores = {{Alpha(), {9'500, 95}},
                                                                        {half, {9'000, 80}}};
  // 118 fillers with raw scores 0 to 117 join the two leaders, which makes 120 addresses. All
  // fillers stay far below 9000, so the first two ranks are fixed.
  for (int i = 0; i < 118; ++i) scores.push_back({Addr(100 + i), {static_cast<uint64_t>(i), 1}});
  SetCache(scores, {{half, kZide / 2}});
  alpha_->set_display_name("Alfa");

  struct Case {
    std::string limit;
    size_t rows;
  };
  // A limit outside 1 to 100 falls back to 20 and is not clamped, so 101 gives 20 rows. Text,
  // negative numbers and a number too large to hold do the same. Leading zeros are accepted
  // ("0100" is 100), and "%2B3" decodes to "+3", which gives 3.
  const Case cases[] = {{"", 20},
                        {"?limit=0", 20},
                        {"?limit=101", 20},
                        {"?limit=x", 20},
                        {"?limit=-5", 20},
                        {"?limit=5", 5},
                        {"?limit=100", 100},
                        {"?limit=0100", 100},
                        {"?limit=%2B3", 3},
                        {"?limit=99999999999999999999999", 20}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.limit);
    const Reply r = Public("/api/credit/leaderboard" + c.limit);
    ASSERT_EQ(r.status, 200) << r.body;
    const json::object o = Obj(r.body);
    // The total counts all scored addresses, whatever the limit.
    EXPECT_EQ(IntOf(o, "total_addresses"), 120);
    EXPECT_EQ(o.at("leaderboard").as_array().size(), c.rows);
  }
  const json::array rows =
      Obj(Public("/api/credit/leaderboard?limit=2").body).at("leaderboard").as_array();
  ASSERT_EQ(rows.size(), 2u);
  // Comparing the serialized text also pins the order of the keys and the two decimals of the
  // balance.
  EXPECT_EQ(
      json::serialize(rows[0]),
      util::Format("{\"rank\":1,\"address\":\"%s\",\"name\":\"alice\",\"node_name\":\"alpha\","
                   "\"display_name\":\"Alfa\",\"level\":95,\"level_label\":\"Legendary\","
                   "\"level_color\":\"#f59e0b\",\"raw_score\":9500,\"balance_zide\":\"%.2f\"}",
                   Alpha(), static_cast<double>(Balance(Alpha())) / kZide));
  // An address without a name or a node leaves out those keys instead of sending empty strings.
  // Its half zide is shown as "< 1".
  EXPECT_EQ(json::serialize(rows[1]),
            "{\"rank\":2,\"address\":\"" + half +
                "\",\"level\":80,\"level_label\":\"Elite\",\"level_color\":\"#8b5cf6\","
                "\"raw_score\":9000,\"balance_zide\":\"< 1\"}");

  // Clears the scores but leaves the balances. Balances alone must not put an address on the
  // board.
  SetCache({});
  EXPECT_EQ(Public("/api/credit/leaderboard").body, "{\"leaderboard\":[],\"total_addresses\":0}\n");
}

TEST_F(CreditRoutesTest, MyListsEachLocalAddressOnce) {
  SetCache({{Alpha(), {4'000, 47}}}, {{Bravo(), kZide / 2}});
  const Reply created = Post("/api/wallet/create", R"({"name":"konto"})");
  ASSERT_EQ(created.status, 200) << created.body;
  const std::string konto = TextOf(Obj(created.body).at("wallet").as_object(), "address");
  // A standalone wallet holding a node's key is not listed again.
  ::setenv(kStressSwitch.data(), "1", 1);
  // The environment switch is set for this one request and removed before the status is asserted,
  // so a failed assertion cannot leave it set for later tests.
  const Reply imported =
      Post("/api/wallet/import-standalone",
           SendBody(R"("name":"zweit","private_key":")" +
                    node::testing::TestBlockMaker::MinerWallet().private_key() + "\""));
  ::unsetenv(kStressSwitch.data());
  ASSERT_EQ(imported.status, 200) << imported.body;

  const Reply r = Public("/api/credit/my");
  ASSERT_EQ(r.status, 200) << r.body;
  const json::array rows = Obj(r.body).at("wallets").as_array();
  // Alpha, bravo and "konto". The imported "zweit" holds the miner's key, which is alpha's, so it
  // adds no row.
  ASSERT_EQ(rows.size(), 3u) << r.body;
  EXPECT_EQ(json::serialize(rows[0]),
            util::Format("{\"node_name\":\"alpha\",\"address\":\"%s\",\"name\":\"alice\","
                         "\"level\":47,\"level_label\":\"Established\",\"level_color\":\"#10b981\","
                         "\"raw_score\":4000,\"balance_zide\":\"%.2f\"}",
                         Alpha(), static_cast<double>(Balance(Alpha())) / kZide));
  // Bravo has no score entry, which gives level 0 and raw score 0. Half a zide reads "0.50" here,
  // while the leaderboard shows "< 1" for the same amount.
  EXPECT_EQ(json::serialize(rows[1]),
            "{\"node_name\":\"bravo\",\"address\":\"" + Bravo() +
                "\",\"name\":\"bobby\",\"level\":0,\"level_label\":\"Unknown\","
                "\"level_color\":\"#475569\",\"raw_score\":0,\"balance_zide\":\"0.50\"}");
  // For a standalone wallet, node_name carries the name of the wallet.
  EXPECT_EQ(TextOf(rows[2].as_object(), "node_name"), "konto");
  EXPECT_EQ(TextOf(rows[2].as_object(), "address"), konto);

  // Two nodes with one address: one row, under the first node's name.
  const Reply moved =
      Post("/api/wallet/import",
           SendBody(R"("node_name":"bravo","private_key":")" +
                    node::testing::TestBlockMaker::MinerWallet().private_key() + "\""));
  ASSERT_EQ(moved.status, 200) << moved.body;
  // Confirms that both nodes now share one address; without that, the row count below would prove
  // nothing.
  ASSERT_EQ(bravo_->address(), Alpha());
  const json::array after = Obj(Public("/api/credit/my").body).at("wallets").as_array();
  ASSERT_EQ(after.size(), 2u);
  EXPECT_EQ(TextOf(after[0].as_object(), "node_name"), "alpha");
  EXPECT_EQ(TextOf(after[1].as_object(), "node_name"), "konto");
}

TEST_F(CreditRoutesTest, OverviewMethodsAndMissingChain) {
  SetCache({{Alpha(), {9'500, 95}}, {Bravo(), {100, 1}}});
  const Reply ov = Public("/api/credit/overview");
  ASSERT_EQ(ov.status, 200) << ov.body;
  const json::object o = Obj(ov.body);
  EXPECT_EQ(IntOf(o, "total_addresses"), 2);
  EXPECT_EQ(IntOf(o, "max_level"), 95);
  // The mean of the two raw scores: (9500 + 100) / 2 = 4800.
  EXPECT_EQ(IntOf(o, "avg_raw_score"), 4800);
  // All seven labels must be present although the two addresses fill only two bands, so a reader
  // of the reply need not handle missing ones.
  const json::object dist = o.at("distribution").as_object();
  EXPECT_EQ(dist.size(), 7u);
  for (std::string_view label : core::kCreditLevelLabels) EXPECT_TRUE(dist.contains(label));

  for (const char* path :
       {"/api/credit/score", "/api/credit/leaderboard", "/api/credit/overview", "/api/credit/my"}) {
    SCOPED_TRACE(path);
    // Sent with the API key, so the 405 comes from the method and not from missing access.
    const Reply post = Fetch(server_->port(), "POST", path, kJsonKey, "{}");
    EXPECT_EQ(post.status, 405);
    EXPECT_EQ(post.body, "method not allowed\n");
  }

  // A process without nodes.
  StartServer(nullptr);
  // The score path carries an address, so a missing parameter cannot be what decides the status.
  for (const char* path : {"/api/credit/score?address=alice", "/api/credit/leaderboard",
                           "/api/credit/overview", "/api/credit/my"}) {
    SCOPED_TRACE(path);
    const Reply r = Public(path);
    EXPECT_EQ(r.status, 503);
    EXPECT_EQ(ErrorOf(r), "Keine Blockchain verfuegbar");
  }
}

}  // namespace
}  // namespace zovuduv::api::credit_test
