/*
 * Checks the chain-view HTTP routes through a running test server, comparing status codes and
 * bodies, often down to the closing newline. A fixture test seeds chains with Local, starts the
 * server with Server and then sends requests through Get or Post, which need that server to exist.
 * The manager's round history is replaced by canned events, so a test sees both the limit a route
 * passes down and the fields it lets out. What the handlers record for a test is kept under a
 * mutex, because the test body reads it from its own thread.
 */
#include "api/chain_view_routes.h"

#include <gtest/gtest.h>

#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <boost/json/object.hpp>

#include "api/test_client.h"
#include "api/test_server.h"
#include "node/manager/chain_manager_test_support.h"
#include "util/json.h"

namespace zovuduv::api {
namespace {

namespace json = boost::json;
using testing::kKey;
using testing::Reply;
using testing::TestServer;

// A round history that hands out canned events and notes the limit it was asked for.
class CannedRounds : public node::Observability {
 public:
  // Walks the events backwards, so the newest comes first, and stops at `limit` rows or at the end
  // of the history. With 30 events and a limit of 3 it returns the last three; a limit of 0 or
  // less returns none, which is why the route has to replace such values before calling.
  std::vector<json::object> GetRecentRoundMetricsForAPI(int limit) const override {
    std::lock_guard l(mu_);
    asked.push_back(limit);
    std::vector<json::object> out;
    for (auto it = events.rbegin(); it != events.rend() && static_cast<int>(out.size()) < limit;
         ++it) {
      out.push_back(*it);
    }
    return out;
  }
  // The keys are deliberately out of order: the metrics-overview test expects "a" before "b",
  // which shows that the route sorts them.
  json::object GetConsensusMetricsOverview() override { return {{"b", 2}, {"a", 1}}; }

  std::vector<json::object> events;  // oldest first; set before the server starts
  // Mutable, like the mutex, because the const query method above writes to it. Tests read the
  // last entry under the same lock.
  mutable std::vector<int> asked;
  mutable std::mutex mu_;
};

// A body that doesn't parse fails the test without stopping it and yields an empty object, so a
// later `at` on a missing key throws instead of reading garbage.
json::object ParseView(const std::string& body) {
  auto o = util::json::ParseObject(body);
  EXPECT_TRUE(o.ok()) << body;
  return o.ok() ? *o : json::object{};
}

// Members of this class are destroyed before those of the base, and `server_` is declared last, so
// the server goes down first, while the round history, the clock and the manager it points to
// still exist.
class ChainViewRoutesTest : public node::testing::ChainManagerTest {
 protected:
  ChainViewRoutesTest() {
    node::ManagerOptions o;
    o.clock = &clock_;
    o.node_options = NodeTemplate();
    o.services = rec_->AsServices(rec_);
    // Must follow the assignment of the whole services struct, which would otherwise overwrite the
    // canned history with the recorder's own entry.
    o.services.observability = rounds_;
    o.peer_registry_push.client = std::make_shared<httpclient::FakeClient>();
    mgr_ = std::make_unique<node::Manager>(std::move(o));
    mgr_->set_data_dir(tmp_.path());
  }
  // Starts a server for the current test and keeps it in `server_`. The defaults give a full node
  // with a manager; light mode without a proxy and a server without a manager are separate cases
  // below. The manager is passed as a plain pointer, so nodes added to it later are visible to a
  // server already running.
  TestServer& Server(bool light = false, LightProxyGET proxy = {}, bool with_manager = true) {
    ServerOptions o = testing::FastOptions();
    if (with_manager) o.node_manager = &mgr();
    o.clock = &clock_;
    o.light_mode = light;
    o.light_proxy_get = std::move(proxy);
    server_ = std::make_unique<TestServer>(std::move(o));
    EXPECT_TRUE(server_->listen.ok());
    return *server_;
  }
  Reply Get(const std::string& target) { return server_->Get(target, kKey); }
  Reply Post(const std::string& target) {
    return testing::Fetch(server_->port(), "POST", target, kKey);
  }

  std::shared_ptr<CannedRounds> rounds_ = std::make_shared<CannedRounds>();
  std::unique_ptr<TestServer> server_;
};

// The whole string must be one decimal integer with at most one sign. Unlike C's atoi, a leading
// blank, trailing letters or an empty string give no value instead of a partial number or 0, and
// the 20-digit case exceeds the int64 maximum of about 9.22e18.
TEST(ParseQueryIntTest, TakesWhatAtoiTakes) {
  struct Case {
    std::string in;
    std::optional<int64_t> want;
  };
  const std::vector<Case> cases = {{"12", 12},
                                   {"-3", -3},
                                   {"+7", 7},
                                   {"", std::nullopt},
                                   {"abc", std::nullopt},
                                   {"12x", std::nullopt},
                                   {"+-1", std::nullopt},
                                   {"99999999999999999999", std::nullopt},
                                   {" 1", std::nullopt}};
  for (const Case& c : cases) EXPECT_EQ(internal::ParseQueryInt(c.in), c.want) << c.in;
}

TEST_F(ChainViewRoutesTest, PublicDiagnosticsBoundsTheLimitAndKeepsTheListedKeys) {
  // Heights run from 0 to 29 in order of age, so the newest row must show 29. The events are
  // filled in before the server starts because this loop takes no lock.
  for (int i = 0; i < 30; ++i) {
    json::object ev;
    for (const char* k : {"height", "round", "result", "prep_ms", "ts", "ts_unix_ms",
                          "round_start_unix_ms", "catch_up", "timeline_lines"}) {
      ev[k] = i;
    }
    ev["attestation_quorum_required"] = 7;
    rounds_->events.push_back(std::move(ev));
  }
  Server();
  struct Case {
    std::string query;
    int asked;
  };
  // Two different rules meet here: a value above the maximum is cut to 500, while zero, negative
  // and unreadable values fall back to the default of 200.
  const std::vector<Case> cases = {{"", 200},          {"?limit=1000", 500}, {"?limit=0", 200},
                                   {"?limit=-5", 200}, {"?limit=abc", 200},  {"?limit=30", 30},
                                   {"?limit=3", 3}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.query);
    const Reply r = Get("/api/consensus/public-diagnostics" + c.query);
    ASSERT_EQ(r.status, 200);
    {
      std::lock_guard l(rounds_->mu_);
      EXPECT_EQ(rounds_->asked.back(), c.asked);
    }
    const json::object answer = ParseView(r.body);
    const json::array& rows = answer.at("recent_rounds").as_array();
    // Only 30 events exist, so limits of 200 and 500 still give 30 rows, while a limit of 3 gives
    // 3.
    ASSERT_EQ(rows.size(), std::min<size_t>(30, c.asked));
    EXPECT_EQ(rows.front().at("height"), 29);  // newest first
    for (const json::value& row : rows) {
      const json::object& o = row.as_object();
      // Each row has the same 29 keys whatever the event held. Fields the event lacks, such as
      // `leader`, appear as null, and keys outside the list are dropped. The 7 stored under
      // `attestation_quorum_required` comes out under two other names.
      EXPECT_EQ(o.size(), 29u);
      EXPECT_EQ(o.at("committee_quorum"), 7);
      EXPECT_EQ(o.at("quorum_required"), 7);
      EXPECT_TRUE(o.at("leader").is_null());
      for (const char* gone : {"ts", "ts_unix_ms", "round_start_unix_ms", "catch_up",
                               "timeline_lines", "attestation_quorum_required"}) {
        EXPECT_FALSE(o.contains(gone)) << gone;
      }
    }
  }
}

TEST_F(ChainViewRoutesTest, MetricsRoutesAnswerTheManagersViewsAndRefuseBadHeights) {
  Server();
  // No events were added, and the answer must then be an empty array, not null.
  EXPECT_EQ(Get("/api/consensus/public-diagnostics").body, "{\"recent_rounds\":[]}\n");
  EXPECT_EQ(Get("/api/consensus/metrics-overview").body, "{\"a\":1,\"b\":2}\n");
  struct Case {
    std::string query;
    int status;
    std::string body;
  };
  // A missing and an empty height share one message; a height that is present but malformed,
  // negative or too large for int64 gets another. A well-formed height with nothing recorded is no
  // error: 77 answers 200 with `found` false.
  const std::vector<Case> cases = {
      {"", 400, R"({"error":"Parameter 'height' erforderlich"})"},
      {"?height=", 400, R"({"error":"Parameter 'height' erforderlich"})"},
      {"?height=12x", 400, R"({"error":"Ungueltiger height-Parameter"})"},
      {"?height=-1", 400, R"({"error":"Ungueltiger height-Parameter"})"},
      {"?height=99999999999999999999", 400, R"({"error":"Ungueltiger height-Parameter"})"},
      {"?height=77", 200, R"({"block_height":77,"found":false})"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.query);
    const Reply r = Get("/api/consensus/block-summary" + c.query);
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.body, c.body + "\n");
  }
}

TEST_F(ChainViewRoutesTest, LightModeAnswersComeBeforeTheParameterChecks) {
  std::vector<std::string> forwarded;
  std::mutex mu;
  Server(true, [&](const Request& req, Response& res) {
    std::lock_guard l(mu);
    forwarded.push_back(std::string(req.target()));
    JsonError(res, "Transaktion nicht gefunden", 404);
  });
  const std::string light = R"({"error":"Metriken nicht verfuegbar im Light-Mode"})"
                            "\n";
  // The height is missing here, which gives 400 on a full node. Light mode answers 200 with its
  // own error body, so its check must run before the parameter is read.
  EXPECT_EQ(Get("/api/consensus/block-summary").body, light);
  EXPECT_EQ(Get("/api/consensus/block-summary").status, 200);
  EXPECT_EQ(Get("/api/consensus/metrics-overview").body, light);
  EXPECT_EQ(Get("/api/consensus/public-diagnostics").body, "{\"recent_rounds\":[]}\n");
  const Reply burn = Get("/api/metrics/burn-history?limit=0");
  EXPECT_EQ(burn.status, 200);
  EXPECT_EQ(burn.body, R"({"error":"Nicht verfuegbar im Light-Mode"})"
                       "\n");
  // The escaped blank has to reach the proxy as %20, since the target is passed on as received,
  // query string included. The proxy's 404 must come through unchanged.
  const Reply tx = Get("/api/explorer/tx?hash=ab%20");
  EXPECT_EQ(tx.status, 404);
  EXPECT_EQ(tx.body, R"({"error":"Transaktion nicht gefunden"})"
                     "\n");
  std::lock_guard l(mu);
  // Exactly one entry proves that the metrics requests above never went to the proxy.
  EXPECT_EQ(forwarded, std::vector<std::string>{"/api/explorer/tx?hash=ab%20"});
}

TEST_F(ChainViewRoutesTest, LightModeWithoutRemoteBasesIs502) {
  // The default proxy is an empty function, so the explorer routes must notice that there is
  // nothing to call and answer 502.
  Server(true);
  for (const char* path :
       {"/api/explorer/search?q=1", "/api/explorer/tx?hash=a", "/api/explorer/address?addr=a",
        "/api/explorer/mempool", "/api/explorer/blocks"}) {
    const Reply r = Get(path);
    EXPECT_EQ(r.status, 502) << path;
    EXPECT_EQ(r.body, R"({"error":"Remote-Node nicht erreichbar: keine Remote-Bases"})"
                      "\n");
  }
}

TEST_F(ChainViewRoutesTest, SearchRecognisesHeightsHashesAndAddresses) {
  // A chain of 100 blocks has indices 0 to 99, which makes 99 the last height found below and 100
  // the first one missing.
  ASSERT_NE(Local("a", 100), nullptr);
  Server();
  const core::Block& b7 = maker_.blocks()[7];
  const std::string tx_hash = b7.transactions.front().hash;
  const std::string addr = node::testing::TestBlockMaker::MinerWallet().address();
  struct Case {
    std::string q;
    std::string type;    // empty: nothing found
    int64_t block = -1;  // the block index found
  };
  // Blanks around the query are trimmed and leading zeros are accepted in "00042", but the
  // eleven-digit "00000000042" is not taken as a height, although its value is also 42. Block and
  // transaction hashes and addresses are told apart by what the chain contains.
  const std::vector<Case> cases = {
      {"42", "block", 42}, {"00042", "block", 42}, {"%2042%20", "block", 42}, {"99", "block", 99},
      {"100", ""},         {"00000000042", ""},    {b7.hash, "block", 7},     {tx_hash, "tx"},
      {addr, "address"},   {"nichts", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.q);
    const Reply r = Get("/api/explorer/search?q=" + c.q);
    ASSERT_EQ(r.status, 200) << r.body;
    const json::object o = ParseView(r.body);
    EXPECT_EQ(o.at("found").as_bool(), !c.type.empty());
    // A miss has just two keys, so the loop must skip the checks below, where `at` would throw on
    // the absent ones. A hit has `block`, `tx` and `address`, with the two that don't apply set to
    // null.
    if (c.type.empty()) {
      EXPECT_EQ(o.size(), 2u);
      continue;
    }
    EXPECT_EQ(o.at("type").as_string(), c.type);
    EXPECT_EQ(o.at("block").is_null(), c.type != "block");
    EXPECT_EQ(o.at("tx").is_null(), c.type != "tx");
    EXPECT_EQ(o.at("address").is_null(), c.type != "address");
    if (c.block >= 0) {
      EXPECT_EQ(o.at("block").at("index"), c.block);
    }
  }
  // A query made only of blanks is empty after trimming and counts as missing.
  EXPECT_EQ(Get("/api/explorer/search?q=%20%20").body, R"({"error":"Query-Parameter 'q' fehlt"})"
                                                       "\n");
  EXPECT_EQ(Get("/api/explorer/search?q=%20%20").status, 400);

  const Reply tx = Get("/api/explorer/tx?hash=" + tx_hash);
  EXPECT_EQ(tx.status, 200);
  EXPECT_EQ(ParseView(tx.body).at("block_index"), 7);
  EXPECT_EQ(Get("/api/explorer/tx?hash=ff").status, 404);
  EXPECT_EQ(Get("/api/explorer/tx").body, R"({"error":"Query-Parameter 'hash' fehlt"})"
                                          "\n");
  const Reply a = Get("/api/explorer/address?addr=" + addr);
  EXPECT_EQ(a.status, 200);
  const json::object ao = ParseView(a.body);
  EXPECT_EQ(ao.at("info").at("address").as_string(), addr);
  EXPECT_EQ(ao.at("history").as_array().front().at("block_index"), 99);  // newest first
  const Reply none = Get("/api/explorer/address?addr=zvnobody");
  EXPECT_EQ(none.status, 404);
  EXPECT_EQ(none.body, R"({"error":"Adresse nicht gefunden"})"
                       "\n");
  EXPECT_EQ(Get("/api/explorer/address").status, 400);
}

TEST_F(ChainViewRoutesTest, BlockListPagesAndClampsItsParameters) {
  ASSERT_NE(Local("a", 25), nullptr);
  Server();
  struct Case {
    std::string query;
    int64_t page, limit;
    std::vector<int64_t> heights;  // empty: null
    int64_t pages;
  };
  // With 25 blocks and a limit of 10, page 3 skips 20 and holds indices 4 to 0, and the page count
  // rounds up to 3. Page 4 is past the end: its number is echoed but the block list is null. A
  // limit of 501 falls back to 25 instead of being cut to 500, and a huge page number is cut to
  // 2^40.
  const std::vector<Case> cases = {
      {"?page=3&limit=10", 3, 10, {4, 3, 2, 1, 0}, 3},
      {"?page=4&limit=10", 4, 10, {}, 3},
      {"?page=1&limit=3", 1, 3, {24, 23, 22}, 9},
      {"?page=-2&limit=abc", 1, 25, {}, 1},  // filled below: all 25
      {"?limit=0", 1, 25, {}, 1},
      {"?limit=501", 1, 25, {}, 1},
      {"?page=99999999999999&limit=500", 1LL << 40, 500, {}, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.query);
    const Reply r = Get("/api/explorer/blocks" + c.query);
    ASSERT_EQ(r.status, 200);
    const json::object o = ParseView(r.body);
    EXPECT_EQ(o.at("page"), c.page);
    EXPECT_EQ(o.at("limit"), c.limit);
    EXPECT_EQ(o.at("total"), 25);
    EXPECT_EQ(o.at("total_pages"), c.pages);
    std::vector<int64_t> heights;
    if (!o.at("blocks").is_null()) {
      for (const json::value& b : o.at("blocks").as_array()) {
        heights.push_back(b.at("index").to_number<int64_t>());
      }
    }
    // Must come before the test for an empty list: the cases with limit 25 leave `heights` empty
    // too, yet they expect the whole chain on one page, from 24 down.
    if (c.limit == 25) {
      ASSERT_EQ(heights.size(), 25u);
      EXPECT_EQ(heights.front(), 24);
    } else if (c.heights.empty()) {
      EXPECT_TRUE(o.at("blocks").is_null());
    } else {
      EXPECT_EQ(heights, c.heights);
    }
  }
}

TEST_F(ChainViewRoutesTest, MempoolWithAnEmptyPoolAndRoutesWithoutChains) {
  Server();
  // Without a chain the explorer routes answer 503 in JSON, whereas the two routes checked next
  // use plain text. The peer report status keeps 200 and puts the error in its body, and the phase
  // status needs no chain at all.
  for (const char* path :
       {"/api/explorer/search?q=1", "/api/explorer/tx?hash=a", "/api/explorer/address?addr=a",
        "/api/explorer/mempool", "/api/explorer/blocks"}) {
    const Reply r = Get(path);
    EXPECT_EQ(r.status, 503) << path;
    EXPECT_EQ(r.body, R"({"error":"Keine Blockchain verfuegbar"})"
                      "\n");
  }
  const Reply bodrr = Get("/api/bodrr/status");
  EXPECT_EQ(bodrr.status, 503);
  EXPECT_EQ(bodrr.body, "keine Nodes verfuegbar\n");
  EXPECT_EQ(Get("/api/metrics/burn-history").body, "keine Nodes verfuegbar\n");
  const Reply reports = Get("/api/peer-reports/status");
  EXPECT_EQ(reports.status, 200);
  EXPECT_EQ(reports.body, R"({"error":"keine Blockchain verfuegbar"})"
                          "\n");
  const Reply phase = Get("/api/phase/status");
  EXPECT_EQ(phase.status, 200);
  EXPECT_TRUE(ParseView(phase.body).contains("current"));
  EXPECT_TRUE(ParseView(phase.body).at("all_phases").is_array());

  // The node joins while the server is running, so the next request must look up the chain afresh
  // and not reuse the earlier failure.
  ASSERT_NE(Local("a", 5), nullptr);
  const Reply pool = Get("/api/explorer/mempool");
  ASSERT_EQ(pool.status, 200);
  const json::object o = ParseView(pool.body);
  EXPECT_TRUE(o.at("pending_txs").is_null());
  EXPECT_EQ(o.at("mempool").at("size"), 0);
  const json::object& fee = o.at("fee_estimation").as_object();
  EXPECT_EQ(fee.at("medium_multiplier").to_number<double>(), 1.5);
  EXPECT_EQ(fee.at("high_multiplier").to_number<double>(), 3.0);
  // The expected fee is computed with the config helpers, so it follows a changed fee schedule.
  EXPECT_EQ(fee.at("low_fee_1zide").to_number<double>(),
            config::ZiviToZide(config::CalculateFee(100'000'000, 5)));
  EXPECT_EQ(ParseView(Get("/api/peer-reports/status").body).at("total_reports"), 0);
}

TEST_F(ChainViewRoutesTest, RewardPoolAndBurnsReadTheHighestChain) {
  node::NodePtr low = Local("a", 90);
  node::NodePtr mid = Local("b", 120);
  node::NodePtr same = Local("c", 120);
  ASSERT_TRUE(low && mid && same);
  // Two chains tie at 120, so the test checks the height of the chosen node and leaves open which
  // one wins. The height is the number of blocks, one more than the top index.
  node::NodePtr chosen = internal::HighestChainNode(&mgr());
  ASSERT_NE(chosen, nullptr);
  EXPECT_EQ(chosen->chain()->GetHeight(), 120u);
  Server();
  const Reply bodrr = Get("/api/bodrr/status");
  EXPECT_EQ(bodrr.status, 200);
  EXPECT_TRUE(ParseView(bodrr.body).contains("pool_zivi"));
  struct Case {
    std::string query;
    int64_t page, size;
  };
  // Limits outside 1 to 500 fall back to 50, and 500 itself is still accepted. A negative page
  // becomes 1.
  for (const Case& c : std::vector<Case>{{"", 1, 50},
                                         {"?limit=0", 1, 50},
                                         {"?limit=501", 1, 50},
                                         {"?page=-2&limit=7", 1, 7},
                                         {"?page=2&limit=500", 2, 500}}) {
    SCOPED_TRACE(c.query);
    const Reply r = Get("/api/metrics/burn-history" + c.query);
    ASSERT_EQ(r.status, 200);
    const json::object o = ParseView(r.body);
    EXPECT_EQ(o.at("page"), c.page);
    EXPECT_EQ(o.at("page_size"), c.size);
  }
}

TEST_F(ChainViewRoutesTest, MaintenanceRoutesKeepTheirMethods) {
  ASSERT_NE(Local("a", 3), nullptr);
  Server();
  const Reply get = Get("/api/node/maintenance");
  EXPECT_EQ(get.status, 405);
  EXPECT_EQ(get.body, "POST erforderlich\n");
  EXPECT_EQ(Get("/api/node/resume").body, "POST erforderlich\n");
  const Reply post = Post("/api/node/maintenance-status");
  EXPECT_EQ(post.status, 405);
  EXPECT_EQ(post.body, "GET erforderlich\n");

  // Still "running" after the refused GET above, which shows that the wrong method changes
  // nothing. From here the order matters: the POST pauses the manager and the resume brings it
  // back.
  EXPECT_EQ(Get("/api/node/maintenance-status").body,
            R"({"can_pause":true,"in_maintenance":false,"state":"running"})"
            "\n");
  const Reply enter = Post("/api/node/maintenance");
  ASSERT_EQ(enter.status, 200);
  const json::object o = ParseView(enter.body);
  EXPECT_EQ(o.at("success"), true);
  EXPECT_EQ(o.at("state"), "paused");
  EXPECT_EQ(o.at("results").at("nodes_processed"), 0);
  EXPECT_EQ(o.at("results").at("on_chain_confirmed"), false);
  EXPECT_EQ(o.at("message"), "Wartungsmodus aktiviert. Computer kann jetzt ausgeschaltet werden.");
  const Reply resume = Post("/api/node/resume");
  ASSERT_EQ(resume.status, 200);
  EXPECT_EQ(ParseView(resume.body).at("state"), "running");
}

TEST_F(ChainViewRoutesTest, WithoutManagerTheManagerRoutesAnswer503) {
  Server(false, {}, /*with_manager=*/false);
  // The height is valid here, so the 503 can only come from the missing manager and not from a
  // parameter check.
  for (const char* path : {"/api/node/maintenance-status", "/api/consensus/metrics-overview",
                           "/api/consensus/block-summary?height=3"}) {
    const Reply r = Get(path);
    EXPECT_EQ(r.status, 503) << path;
    EXPECT_EQ(r.body, R"({"error":"Manager nicht verfuegbar"})"
                      "\n");
  }
  EXPECT_EQ(Post("/api/node/maintenance").status, 503);
  EXPECT_EQ(Get("/api/phase/status").status, 200);
}

TEST_F(ChainViewRoutesTest, NodeListAndPollRecordEachNewHeightOnce) {
  node::NodePtr a = Local("a", 5);
  ASSERT_NE(a, nullptr);
  Server();
  const std::string path = server_->dir.path() + "/pos_history/pos_snapshots.jsonl";
  // Both the node list and the dashboard poll take a snapshot when they see a new height. Three
  // requests at height 5 must therefore leave one line in the history file, not three.
  EXPECT_EQ(Get("/api/nodes").status, 200);
  EXPECT_EQ(Get("/api/dashboard/poll").status, 200);
  EXPECT_EQ(Get("/api/nodes").status, 200);
  const json::object history = ParseView(Get("/api/nodes/pos-history").body);
  ASSERT_EQ(history.at("count"), 1);
  EXPECT_EQ(history.at("path").as_string(), path);
  const json::object& line = history.at("entries").as_array().front().as_object();
  EXPECT_EQ(line.at("height"), 5);
  EXPECT_EQ(line.at("nodes").as_array().front().at("name"), "a");
}

}  // namespace
}  // namespace zovuduv::api
