/*
 * Tests the metrics endpoint over real HTTP against a manager of three nodes, and its access
 * decision on requests built by hand. The fixture joins manager, observability service and nodes;
 * a test then starts a server, records rounds through the manager and reads the figures back from
 * a scrape. The server must go before the manager, because its endpoint takes its round hook off
 * the manager on the way out. Where whole scrapes are compared, the process figures are dropped
 * first.
 */
#include "api/metrics_route.h"

#include <gtest/gtest.h>
#include <sys/wait.h>

#include <atomic>
#include <cstdio>
#include <fstream>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "api/session.h"
#include "api/test_client.h"
#include "api/test_server.h"
#include "config/env.h"
#include "core/chainexport/test_gunzip.h"
#include "node/manager/chain_manager_test_support.h"
#include "node/manager/operational_kinds.h"
#include "node/ops/observability_service.h"

namespace zovuduv::api {
namespace {

using testing::Client;
using testing::Fetch;
using testing::Headers;
using testing::kKey;
using testing::Reply;
using testing::TestServer;

// Spelled out rather than built from kRoundsCounterHelp, so a change to the help text that
// scrapers see makes the test fail.
constexpr char kRoundsHelp[] =
    "# HELP zovuduv_consensus_rounds_total Monotonic count of completed consensus rounds by "
    "result label.\n# TYPE zovuduv_consensus_rounds_total counter\n";

// The lines of a scrape without the process figures, which move between two scrapes.
std::string WithoutProcessLines(const std::string& text) {
  std::istringstream in(text);
  std::string line, out;
  while (std::getline(in, line)) {
    // Searches the whole line, not just its start, so the HELP and TYPE lines of a process family
    // go together with its samples.
    if (line.find("process_") == std::string::npos) out += line + "\n";
  }
  return out;
}

// A manager of three nodes over one chain, with the round history of the running program.
class MetricsRouteTest : public node::testing::ChainManagerTest {
 protected:
  // The manager and the observability service refer to each other: the service goes into the
  // manager's options before the manager is built, and is attached to the finished manager before
  // the first node is created.
  MetricsRouteTest() {
    node::ObservabilityOptions o;
    o.clock = &clock_;
    obs_ = node::MakeObservability(std::move(o));
    node::ManagerOptions m;
    m.clock = &clock_;
    m.node_options = NodeTemplate();
    m.services = rec_->AsServices(rec_);
    m.services.observability = obs_;
    m.peer_registry_push.client = std::make_shared<httpclient::FakeClient>();
    mgr_ = std::make_unique<node::Manager>(std::move(m));
    mgr_->set_data_dir(tmp_.path());
    obs_->Attach(mgr_.get());
    for (const char* name : {"n1", "n2", "n3"}) {
      // The second character of the name gives the index: "n1", "n2" and "n3" become 0, 1 and 2.
      EXPECT_NE(Local(name, 12, static_cast<size_t>(name[1] - '1')), nullptr);
    }
  }
  // The server holds a plain pointer to the manager, so it goes first; the nodes are stopped while
  // the manager still exists.
  ~MetricsRouteTest() override {
    server_.reset();
    mgr_->StopAll();
  }

  // tweak runs last and can therefore override what was set before it, the bind address and the
  // manager included. A failed ASSERT leaves just this helper, so the calling test runs on after a
  // failed listen.
  void StartServer(const std::string& bind = "127.0.0.1",
                   std::function<void(ServerOptions&)> tweak = {}) {
    ServerOptions o = testing::FastOptions();
    o.bind_address = bind;
    o.node_manager = mgr_.get();
    if (tweak) tweak(o);
    server_ = std::make_unique<TestServer>(std::move(o));
    ASSERT_TRUE(server_->listen.ok()) << server_->listen.error().message();
  }
  // Goes in through the manager instead of calling the endpoint, so one call feeds both the
  // manager's round history and the hook that raises the endpoint's counter.
  void Round(const std::string& result) {
    node::RoundResult r;
    r.height = 13;
    r.result = result;
    mgr_->RecordRoundMetricFromResult(r);
  }
  Reply Scrape(const Headers& h = {}) { return Fetch(server_->port(), "GET", "/metrics", h); }

  std::shared_ptr<node::ObservabilityService> obs_;
  std::unique_ptr<TestServer> server_;
};

TEST_F(MetricsRouteTest, LoopbackScrapesGetEveryFamilyAndTheRoundCounter) {
  for (const char* bind : {"127.0.0.1", "::1"}) {
    SCOPED_TRACE(bind);
    StartServer(bind);
    Client c(bind, server_->port());
    ASSERT_TRUE(c.connected());
    Reply r = c.Send("GET", "/metrics");
    ASSERT_EQ(r.status, 200);
    EXPECT_EQ(r.Header("Content-Type"), "text/plain; version=0.0.4; charset=utf-8");
    EXPECT_FALSE(r.HasHeader("Content-Encoding"));
    // The leading newline pins the sample to the start of a line, so the same words inside a HELP
    // line cannot match.
    EXPECT_NE(r.body.find("\nzovuduv_build_info{version=\"0.30.22\"} 1\n"), std::string::npos);
    EXPECT_NE(r.body.find("# TYPE process_resident_memory_bytes gauge\n"), std::string::npos);
    EXPECT_NE(r.body.find("\nzovuduv_mining_nodes 0\n"), std::string::npos);
    // No round ran: the family is absent, HELP and TYPE included.
    EXPECT_EQ(r.body.find("zovuduv_consensus_rounds_total"), std::string::npos);
    EXPECT_EQ(r.body.find("zovuduv_round_result_window_count"), std::string::npos);
    // Needed before the next StartServer: the assignment there builds the new server first and
    // destroys the old one afterwards, and the old endpoint would then clear the hook that the new
    // one had just installed.
    server_.reset();
  }

  StartServer();
  // The empty result is recorded first but expected after MINED in the text, so the output does
  // not follow the order of recording. One empty round and three MINED rounds make the 4 of the
  // trend total below.
  Round("");
  for (int i = 0; i < 3; ++i) Round("MINED");
  const Reply r = Scrape();
  ASSERT_EQ(r.status, 200);
  EXPECT_NE(r.body.find(std::string(kRoundsHelp) +
                        "zovuduv_consensus_rounds_total{result=\"MINED\"} 3\n"
                        "zovuduv_consensus_rounds_total{result=\"unknown\"} 1\n"),
            std::string::npos)
      << r.body;
  // This figure comes from the manager's round history, not from the endpoint's counter; both have
  // to arrive at 3 for the same rounds.
  EXPECT_NE(r.body.find("zovuduv_round_result_window_count{result=\"MINED\"} 3\n"),
            std::string::npos);
  EXPECT_NE(r.body.find("\nzovuduv_round_trend_total_rounds 4\n"), std::string::npos);
  // Families in name order: the process family before the node's own.
  EXPECT_LT(r.body.find("# HELP process_"), r.body.find("# HELP zovuduv_"));
  EXPECT_LT(r.body.find("# HELP zovuduv_active_validators"),
            r.body.find("# HELP zovuduv_build_info"));

  // A server that goes leaves no hook behind on the manager.
  server_.reset();
  Round("MINED");
}

TEST_F(MetricsRouteTest, LightModeServerSendsOnlyBuildInfoAndLightMode) {
  StartServer("127.0.0.1", [](ServerOptions& o) { o.light_mode = true; });
  Round("MINED");
  const Reply r = Scrape();
  ASSERT_EQ(r.status, 200);
  std::vector<std::string> own;
  std::istringstream in(r.body);
  for (std::string line; std::getline(in, line);) {
    // A backward search from position 0 can match at the start of the line alone. That leaves out
    // HELP and TYPE lines, which begin with '#', and the process samples.
    if (line.rfind("zovuduv_", 0) == 0) own.push_back(line);
  }
  // The per-round counter is the endpoint's, not the collector's: it still counts.
  EXPECT_EQ(own, (std::vector<std::string>{"zovuduv_build_info{version=\"0.30.22\"} 1",
                                           "zovuduv_consensus_rounds_total{result=\"MINED\"} 1",
                                           "zovuduv_light_mode 1"}));
}

TEST_F(MetricsRouteTest, GzipWhenAcceptEncodingNamesIt) {
  StartServer();
  Round("MINED");
  // The cases cover a weight after the name, blanks around an element, and "x-gzip", which
  // contains the word but is a different coding.
  const struct {
    const char* accept;
    bool gzip;
  } kCases[] = {
      {"gzip", true},       {"deflate, gzip;q=0.5", true},
      {" br ,gzip ", true}, {"", false},
      {"deflate", false},   {"x-gzip", false},
  };
  // No round is recorded after this scrape, so once the process figures are left out, the later
  // ones must give the same text, packed or not.
  const std::string plain = WithoutProcessLines(Scrape().body);
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.accept);
    const Reply r = Scrape({{"Accept-Encoding", c.accept}});
    ASSERT_EQ(r.status, 200);
    EXPECT_EQ(r.Header("Content-Type"), "text/plain; version=0.0.4; charset=utf-8");
    if (c.gzip) {
      EXPECT_EQ(r.Header("Content-Encoding"), "gzip");
      const core::testing::Gunzipped g = core::testing::Gunzip(r.body);
      EXPECT_TRUE(g.complete);
      EXPECT_EQ(WithoutProcessLines(g.data), plain);
    } else {
      EXPECT_FALSE(r.HasHeader("Content-Encoding"));
      EXPECT_EQ(WithoutProcessLines(r.body), plain);
    }
  }
}

TEST_F(MetricsRouteTest, DisableSwitchTakesOnlyExactlyOne) {
  // The value is compared as a whole: neither "true" nor a "1" with a blank before it switches the
  // endpoint off.
  const struct {
    const char* value;
    bool disabled;
  } kCases[] = {{"1", true}, {"", false}, {"0", false}, {" 1", false}, {"true", false}};
  for (const auto& c : kCases) {
    SCOPED_TRACE(std::string("value '") + c.value + "'");
    // The lookup answers for this one name and reports others as unset, so the environment of the
    // machine running the test does not reach the settings.
    config::ScopedEnvSettings env(config::ReadEnvSettings([&](const char* name) {
      return std::string_view(name) == "ZOVUDUV_PROMETHEUS_DISABLE"
                 ? std::optional<std::string>(c.value)
                 : std::optional<std::string>();
    }));
    // A hook set before the server starts stays when the endpoint is off.
    auto earlier = std::make_shared<std::atomic<int>>(0);
    // With the endpoint on, its constructor replaces this hook and the count stays 0; with the
    // endpoint off, the round below arrives here and the count becomes 1.
    mgr_->SetRoundPrometheusRecorder([earlier](const std::string&) { ++*earlier; });
    // Lines from earlier cases are counted too: when the last case begins, three enabled servers
    // have already logged theirs. Hence the check on the difference.
    const int lines_before = CountLogs("Prometheus: GET http://localhost:");
    StartServer();
    Round("MINED");
    EXPECT_EQ(CountLogs("Prometheus: GET http://localhost:") - lines_before, c.disabled ? 0 : 1);
    EXPECT_EQ(*earlier, c.disabled ? 1 : 0);

    const Reply with_key = Scrape(kKey);
    const Reply without = Scrape({{"Host", "127.0.0.1"}});
    if (c.disabled) {
      // The key takes the request past the gate, so the 404 shows that the route does not exist,
      // not that access was refused.
      EXPECT_EQ(with_key.status, 404);
      EXPECT_EQ(with_key.body, "404 page not found\n");
      // The gate sends a client without a session to the login.
      EXPECT_EQ(without.status / 100, 3);
      EXPECT_NE(without.Header("Location").find("/login"), std::string::npos);
    } else {
      EXPECT_EQ(with_key.status, 200);
      EXPECT_EQ(without.status, 200);
      EXPECT_NE(with_key.body.find("zovuduv_consensus_rounds_total{result=\"MINED\"} 1\n"),
                std::string::npos);
    }
    server_.reset();
    // In the disabled case the test's own hook is still on the manager at this point; in the
    // others the departing server has already cleared its own.
    mgr_->SetRoundPrometheusRecorder(nullptr);
  }
}

// The access decision, on requests that name their peer address themselves.
TEST(MetricsAccessTest, LoopbackPeerOrDashboardCredentials) {
  testsupport::TempDir dir("metrics-access");
  // The session record has to lie in the directory before Load reads it below.
  const std::string token = testing::MakeSessionRecord(dir.path());
  Sessions sessions(dir.path(), testing::kTestAPIKey);
  ASSERT_TRUE(sessions.Load().ok());
  MetricsEndpointDeps deps;
  deps.sessions = &sessions;
  MetricsEndpoint endpoint(std::move(deps));

  // The request keeps views of its header texts: they live here.
  const std::string cookie = std::string(kSessionCookie) + "=" + token;
  const std::string bearer = "Bearer " + token;
  // The forwarded cases claim loopback in a header while the peer is another address, and the
  // rebound case is the reverse: a loopback peer with a foreign Host. The wrong key differs from
  // the right one in its last letter alone, so a comparison of length or prefix would not be
  // enough.
  const struct {
    const char* name;
    const char* peer;
    std::vector<HeaderField> headers;
    int status;
  } kCases[] = {
      {"loopback v4", "127.0.0.1", {{"Host", "127.0.0.1:8080"}}, 200},
      {"loopback v4 net", "127.3.2.1", {{"Host", "localhost:8080"}}, 200},
      {"loopback v6", "::1", {{"Host", "[::1]:8080"}}, 200},
      {"loopback under a rebound name", "127.0.0.1", {{"Host", "rebound.example:8080"}}, 403},
      {"loopback without a Host", "127.0.0.1", {}, 403},
      {"other address", "10.0.0.2", {}, 403},
      {"forwarded for loopback", "10.0.0.2", {{"X-Forwarded-For", "127.0.0.1"}}, 403},
      {"real ip loopback", "10.0.0.2", {{"X-Real-IP", "::1"}}, 403},
      {"api key", "10.0.0.2", {{"X-API-Key", testing::kTestAPIKey}}, 200},
      {"wrong api key", "10.0.0.2", {{"X-API-Key", "test-api-kez"}}, 403},
      {"api key as bearer", "192.0.2.7", {{"Authorization", "Bearer test-api-key"}}, 200},
      {"session bearer", "2001:db8::5", {{"Authorization", bearer}}, 200},
      {"session cookie", "10.0.0.2", {{"Cookie", cookie}}, 200},
      {"forged cookie", "10.0.0.2", {{"Cookie", "zovuduv_session=abc"}}, 403},
      {"no address", "", {}, 403},
      {"text, not an address", "localhost", {}, 403},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    const Request req("GET", "/metrics", "/metrics", "", c.headers, c.peer);
    Response res;
    endpoint.Serve(req, res);
    EXPECT_EQ(res.status(), c.status);
    if (c.status == 403) {
      // Serve passes "Forbidden" without a line end; PlainError adds the newline.
      EXPECT_EQ(res.body(), "Forbidden\n");
      EXPECT_EQ(res.GetHeader("Content-Type"), kContentTypePlain);
    } else {
      // Without a manager only the process figures are there.
      EXPECT_NE(res.body().find("# TYPE process_cpu_seconds_total counter\n"), std::string::npos);
      // The round counter is registered here as well, but as no round was recorded its family is
      // left out of the text.
      EXPECT_EQ(res.body().find("zovuduv_"), std::string::npos);
    }
  }
}

// promtool, the format's own checker, over a real scrape that carries every family. Six names
// that scrapers and dashboards rely on trip its naming lint and are kept; nothing else may be
// reported, and a parse error (exit code 1) fails.
TEST_F(MetricsRouteTest, PromtoolAcceptsTheScrape) {
  StartServer("127.0.0.1", [](ServerOptions& o) {
    // Supplies a backup status, which the scrape turns into the backup families; the 3 audit lines
    // come back in the sample checked below.
    o.metrics_backup_status = [] {
      return boost::json::object{{"enabled", true},
                                 {"last_verify_conclusive", true},
                                 {"last_verify_ok", true},
                                 {"verify_stale", false},
                                 {"seconds_since_successful_verify", 12.5},
                                 {"integrity_audit_lines_total", 3}};
    };
  });
  // A counter without samples does not appear in a scrape at all, so rounds and an operational
  // event are recorded first to give promtool those families to read.
  Round("MINED");
  Round("NO_PEERS");
  mgr_->RecordOperationalMetric(node::kOpWalletSendOk);
  const Reply r = Scrape({{"Accept-Encoding", "gzip"}});
  ASSERT_EQ(r.status, 200);
  const std::string text = core::testing::Gunzip(r.body).data;
  // Checks the unpacked text before the outside tool sees it, so a broken or incomplete scrape is
  // not mistaken for a naming finding.
  ASSERT_NE(text.find("zovuduv_backup_integrity_audit_lines_total 3\n"), std::string::npos);

  const std::string in = tmp_.File("scrape.txt");
  const std::string out = tmp_.File("promtool.out");
  // The unnamed stream is destroyed at the end of this statement, which flushes and closes the
  // file before promtool opens it.
  std::ofstream(in) << text;
  const int rc =
      std::system(("promtool check metrics < '" + in + "' > '" + out + "' 2>&1").c_str());
  // std::system returns a wait status, not an exit code, so it has to be taken apart with these
  // macros. The 127 tested below is what the shell returns when it cannot find the command.
  ASSERT_TRUE(WIFEXITED(rc));
  std::ifstream got_in(out);
  const std::string got((std::istreambuf_iterator<char>(got_in)), std::istreambuf_iterator<char>());
  ASSERT_NE(WEXITSTATUS(rc), 127) << "promtool is missing (scripts/setup installs prometheus)";
  // promtool exits with 3 when the text parses but its lint has findings. The kept names cause
  // some, so 0 would be as wrong here as 1.
  EXPECT_EQ(WEXITSTATUS(rc), 3) << got;
  std::vector<std::string> findings;
  std::istringstream lines(got);
  for (std::string line; std::getline(lines, line);) {
    if (!line.empty()) findings.push_back(line);
  }
  // Compared as a whole and in order: a new finding fails the test, and so does one that has gone
  // away.
  EXPECT_EQ(findings,
            (std::vector<std::string>{
                "zovuduv_network_remote_ping_rtt_avg_ms metric names should not contain "
                "abbreviated units",
                "zovuduv_network_remote_propagation_latency_avg_ms metric names should not "
                "contain abbreviated units",
                "zovuduv_network_seeds_offline_count non-histogram and non-summary metrics should "
                "not have \"_count\" suffix",
                "zovuduv_operational_events_30m_total non-counter metrics should not have "
                "\"_total\" suffix",
                "zovuduv_remote_peer_connections_sum non-histogram and non-summary metrics should "
                "not have \"_sum\" suffix",
                "zovuduv_round_result_window_count non-histogram and non-summary metrics should "
                "not have \"_count\" suffix"}));
}

// Scrapers in parallel with recorded rounds and ring events: every scrape is whole, and the
// counter ends at the number of rounds.
TEST_F(MetricsRouteTest, ParallelScrapesWhileRoundsAreRecorded) {
  StartServer();
  constexpr int kScrapers = 10;
  constexpr int kScrapes = 50;
  constexpr int kRounds = 400;
  std::atomic<int> bad{0};
  std::atomic<bool> done{false};
  std::thread recorder([&] {
    for (int i = 0; i < kRounds; ++i) {
      // i % 4 == 0 holds for 0, 4, ..., 396, which is 100 of the 400 rounds. These count as
      // "unknown" and leave 300 for MINED, the two numbers checked at the end.
      Round(i % 4 == 0 ? "" : "MINED");
      mgr_->RecordOperationalMetric(node::kOpWalletSendOk);
    }
    done = true;
  });
  std::vector<std::thread> scrapers;
  for (int t = 0; t < kScrapers; ++t) {
    scrapers.emplace_back([&] {
      // One connection per thread carries all 50 requests, so ten connections make 500 scrapes
      // while the recorder runs.
      Client c("127.0.0.1", server_->port());
      for (int i = 0; i < kScrapes; ++i) {
        const Reply r = c.Send("GET", "/metrics");
        // The order of the tests matters: back() on an empty string is undefined, and an empty
        // body has already been caught by the failed search before it.
        if (r.status != 200 || r.body.find("\nzovuduv_build_info{") == std::string::npos ||
            r.body.back() != '\n') {
          ++bad;
        }
      }
    });
  }
  // Both joins come before the last scrape, so no round is still on its way when the totals are
  // read.
  recorder.join();
  for (auto& t : scrapers) t.join();
  EXPECT_TRUE(done);
  EXPECT_EQ(bad, 0);
  const Reply r = Scrape();
  EXPECT_NE(r.body.find("zovuduv_consensus_rounds_total{result=\"MINED\"} 300\n"),
            std::string::npos);
  EXPECT_NE(r.body.find("zovuduv_consensus_rounds_total{result=\"unknown\"} 100\n"),
            std::string::npos);
}

}  // namespace
}  // namespace zovuduv::api
