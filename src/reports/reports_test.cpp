/*
 * Checks the readiness reports in three layers, from pure functions up to HTTP. The first tests
 * hand the document builders small JSON texts or filled-in figures and compare the result, often
 * as encoded text, so that field order counts too. The probe tests then run the discovery requests
 * against scripted loopback servers and ports that refuse. The last group starts a real server
 * over a node manager: a test creates its nodes, calls Server() to build the reports and register
 * the routes, and then sends requests through Call(), which needs that server to be running.
 */
#include "reports/reports.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <memory>
#include <string>
#include <vector>

#include <boost/json.hpp>

#include "api/test_server.h"
#include "httpclient/test_server.h"
#include "node/manager/manager_test_support.h"
#include "util/file.h"
#include "util/json.h"

namespace zovuduv::reports {
namespace {

namespace json = boost::json;
using api::testing::kKey;
using api::testing::Reply;
using ::testing::EndsWith;
using ::testing::HasSubstr;

// A text that does not parse marks the test as failed but does not stop it. The caller then gets
// an empty object, and its next at() on a missing key throws, which ends the test there.
json::object Obj(const std::string& text) {
  auto o = util::json::ParseObject(text);
  EXPECT_TRUE(o.ok()) << text;
  return o.ok() ? *o : json::object{};
}

json::object Parse(std::string_view text) { return Obj(std::string(text)); }

// Keeps the order of the issues list, so a comparison with the expected codes also checks the
// order in which the issues were raised.
std::vector<std::string> Codes(const json::object& report) {
  std::vector<std::string> out;
  for (const json::value& i : report.at("issues").as_array()) {
    out.emplace_back(i.as_object().at("code").as_string());
  }
  return out;
}

// ---- Competitiveness of one node

TEST(CompetitivenessNodeReportTest, StateIssuesAndPriorityFollowTheInputs) {
  struct Case {
    const char* name;
    const char* info;
    const char* state;
    int64_t priority;
    std::vector<std::string> codes;
  };
  // Most rows sit in pairs on the two sides of a limit: pool score 69 and 70, stuck for 119 s and
  // 120 s, penalty 8 and 9. A score of 69.9 must count as 69 and stay degraded, where rounding
  // would make it competitive. Career score 30 lets weak health raise issues, while 29 keeps even
  // a health of 0 silent. A degraded node can still have priority 0, because the low score by
  // itself raises no issue.
  const Case cases[] = {
      {"peer node is an observer with its issues",
       R"({"name":"p","pool_score":80,"peer_count":0})",
       "observer",
       90,
       {"no_peers"}},
      {"validator without peers",
       R"({"name":"v","is_mining":true,"pool_score":80,"peer_count":0})",
       "not_competitive",
       90,
       {"no_peers"}},
      {"pool score 69",
       R"({"name":"v","is_mining":true,"pool_score":69,"peer_count":5})",
       "degraded",
       0,
       {}},
      {"pool score 70",
       R"({"name":"v","is_mining":true,"pool_score":70,"peer_count":5})",
       "competitive",
       0,
       {}},
      {"fractions are cut off",
       R"({"name":"v","is_mining":true,"pool_score":69.9,"peer_count":5})",
       "degraded",
       0,
       {}},
      {"stuck 119 s, count 2",
       R"({"name":"v","is_mining":true,"pool_score":80,"peer_count":5,
           "sync_progress":{"stuck_count":2,"stuck_duration_seconds":119}})",
       "competitive",
       0,
       {}},
      {"stuck 120 s",
       R"({"name":"v","is_mining":true,"pool_score":80,"peer_count":5,
           "sync_progress":{"stuck_count":0,"stuck_duration_seconds":120}})",
       "not_competitive",
       95,
       {"sync_stuck"}},
      {"penalty 8",
       R"({"name":"v","is_mining":true,"pool_score":80,"peer_count":5,
           "pool_score_breakdown":{"discipline_penalty":8}})",
       "competitive",
       0,
       {}},
      {"penalty 9",
       R"({"name":"v","is_mining":true,"pool_score":80,"peer_count":5,
           "pool_score_breakdown":{"discipline_penalty":9}})",
       "degraded",
       60,
       {"elevated_penalty"}},
      {"penalty 36",
       R"({"name":"v","is_mining":true,"pool_score":80,"peer_count":5,
           "pool_score_breakdown":{"discipline_penalty":36}})",
       "recovering",
       85,
       {"high_penalty"}},
      {"low peers and weak health with career",
       R"({"name":"v","is_active_validator":true,"pool_score":80,"peer_count":2,
           "pool_score_breakdown":{"career_score":30,"recent_health":60,
             "recent_attestation_health":40}})",
       "recovering",
       80,
       {"low_peers", "recent_health_degraded", "attestation_health_low"}},
      {"weak health without career raises nothing",
       R"({"name":"v","is_mining":true,"pool_score":80,"peer_count":5,
           "pool_score_breakdown":{"career_score":29,"recent_health":0,
             "recent_attestation_health":0}})",
       "competitive",
       0,
       {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The second argument says whether consensus is blocked. False keeps the consensus_blocked
    // issue out, so the expected codes come from the node's own figures.
    const json::object r = BuildCompetitivenessNodeReport(Parse(c.info), false);
    EXPECT_EQ(r.at("state").as_string(), c.state);
    EXPECT_EQ(r.at("priority").to_number<int64_t>(), c.priority);
    EXPECT_EQ(Codes(r), c.codes);
  }
}

TEST(CompetitivenessNodeReportTest, EligibilityZerosAndNextAction) {
  const json::object none = BuildCompetitivenessNodeReport(
      Parse(R"({"name":"v","is_mining":true,"pool_score":69,"peer_count":5})"), false);
  // The input says nothing about eligibility, and the report must still carry both flags as false;
  // at() would throw if a key were left out.
  EXPECT_FALSE(none.at("leader_eligible").as_bool());
  EXPECT_FALSE(none.at("attester_eligible").as_bool());
  // None of these figures is in the input. They must appear as 0 and not be dropped, so a reader
  // of the document can rely on the keys being there.
  for (const char* k : {"career_score", "recent_health", "attestation_health", "block_health",
                        "discipline_penalty", "blocks_mined", "attestations", "alive_txs"}) {
    EXPECT_EQ(none.at(k).to_number<int64_t>(), 0) << k;
  }
  EXPECT_TRUE(none.at("sync_progress").as_object().empty());
  // With a score of 69 this node is degraded, yet no issue was raised, and the next action follows
  // the issues and not the state.
  EXPECT_EQ(none.at("next_action").as_string(),
            "Keine Aktion notwendig; Node ist konkurrenzfaehig.");

  const json::object lonely = BuildCompetitivenessNodeReport(
      Parse(R"({"name":"v","is_mining":true,"pool_score":80,"peer_count":0})"), false);
  EXPECT_EQ(lonely.at("next_action").as_string(),
            "Peer-Verbindungen pruefen und Reconnect ausloesen.");
  // Comparing the encoded array fixes the order of the actions as well: reconnecting is offered
  // before the restart.
  EXPECT_EQ(util::json::Marshal(lonely.at("recommended_actions")).value(),
            R"(["reconnect_peers","restart_node"])");

  // Consensus blocked comes first and decides the next action.
  const json::object blocked = BuildCompetitivenessNodeReport(
      Parse(R"({"name":"v","is_mining":true,"pool_score":80,"peer_count":0})"), true);
  EXPECT_EQ(Codes(blocked), (std::vector<std::string>{"consensus_blocked", "no_peers"}));
  EXPECT_EQ(blocked.at("next_action").as_string(),
            "Sync laufen lassen und danach PoR/Committee-Health erneut pruefen.");
}

TEST(CompetitivenessStatusTest, SummaryOrderAndOverallState) {
  // No nodes at all is a valid input and counts as healthy. The last argument is the time that
  // comes back as updated_unix.
  const json::object empty = BuildCompetitivenessStatus({}, {}, false, 1700000000);
  EXPECT_EQ(empty.at("state").as_string(), "healthy");
  EXPECT_TRUE(empty.at("nodes").as_array().empty());
  // The five states are listed even when their count is 0, so the summary has the same shape for
  // an empty process and a busy one.
  EXPECT_EQ(Encode(empty.at("summary")),
            R"({"competitive":0,"degraded":0,"not_competitive":0,"observer":0,"recovering":0})");
  EXPECT_EQ(empty.at("actions").as_array().size(), 5u);
  EXPECT_EQ(empty.at("updated_unix").to_number<int64_t>(), 1700000000);

  // Equal priorities come out by name whatever the list order; the worst node decides.
  const std::vector<json::object> infos = {
      Parse(R"({"name":"c","is_mining":true,"pool_score":80,"peer_count":5})"),
      Parse(R"({"name":"a","is_mining":true,"pool_score":69,"peer_count":5})"),
      Parse(R"({"name":"b","is_mining":true,"pool_score":80,"peer_count":0})"),
  };
  // Node b has no peers and so priority 90, while a and c raise no issue and have 0. Higher
  // priority goes first, then the name, which turns the input order c, a, b into b, a, c. One node
  // that is not competitive makes the whole document degraded, even though c is competitive.
  const json::object doc = BuildCompetitivenessStatus(infos, {}, false, 0);
  std::vector<std::string> order;
  for (const json::value& n : doc.at("nodes").as_array()) {
    order.emplace_back(n.as_object().at("name").as_string());
  }
  EXPECT_EQ(order, (std::vector<std::string>{"b", "a", "c"}));
  EXPECT_EQ(doc.at("state").as_string(), "degraded");
  EXPECT_EQ(doc.at("summary").as_object().at("not_competitive").to_number<int64_t>(), 1);
  // Keys are written sorted.
  const std::string text = Encode(doc);
  EXPECT_LT(text.find("\"actions\""), text.find("\"chain_sync\""));
  EXPECT_LT(text.find("\"summary\""), text.find("\"updated_unix\""));
}

// ---- P2P and discovery documents

TEST(P2PStatusTest, HostlessNodeAndNameOrder) {
  // The second entry keeps its diagnostics unset, which stands for a node without a host. It also
  // has the lower name, so it must move ahead of the first entry.
  std::vector<P2PNodeEntry> nodes(2);
  nodes[0].name = "z";
  nodes[0].diagnostics = Parse(R"({"connected_peers":3})");
  nodes[1].name = "a";
  const json::object d = BuildP2PStatus(nodes, true);
  const json::array& list = d.at("nodes").as_array();
  ASSERT_EQ(list.size(), 2u);
  // Index 0 is node a. Unset diagnostics become an explicit available:false, so the node stays in
  // the list and is not left out.
  EXPECT_EQ(Encode(list[0].as_object().at("p2p")), R"({"available":false})");
  EXPECT_EQ(list[1].as_object().at("node_name").as_string(), "z");
  // The flag passed as the second argument comes out unchanged as the mining guard.
  EXPECT_TRUE(d.at("guards").as_object().at("consensus_guard_blocks_mining").as_bool());
  EXPECT_EQ(d.at("message_responsibilities").as_array().size(), 9u);
}

// The sources are found by position, so these tests depend on their fixed order: 1 is the
// discovery bases, 2 the configured bootstrap peers, 3 the seed-list address. The index must be
// inside the list, because [] on a JSON array does not check it.
std::string SourceStatus(const json::object& doc, size_t i) {
  return std::string(doc.at("sources").as_array()[i].as_object().at("status").as_string());
}

TEST(DiscoveryStatusTest, DecisionTableAndRetry) {
  const json::object none = BuildDiscoveryStatus({}, {});
  EXPECT_EQ(none.at("state").as_string(), "offline_degraded");
  EXPECT_EQ(none.at("next_retry_seconds").to_number<int64_t>(), 5);
  // Index 3 is skipped here because a seed list without an address is reported as missing, which
  // is a different status from a source that was looked at and held nothing.
  for (size_t i : {0u, 1u, 2u, 4u, 5u, 6u}) EXPECT_EQ(SourceStatus(none, i), "empty") << i;
  EXPECT_EQ(SourceStatus(none, 3), "missing");
  // Records keep their field order and leave empty texts out.
  EXPECT_EQ(
      Encode(none.at("sources").as_array()[2]),
      R"({"name":"configured_bootstrap_peers","available":false,"count":0,"status":"empty"})");

  struct Case {
    int64_t connected;
    int64_t retry;
  };
  // Together with the empty case above this walks the retry steps: no connected peer gives 5 s, 1
  // to 5 peers give 15 s, and 6 give 60 s. The values 5 and 6 pin the edge of the last step.
  for (const Case c : {Case{1, 15}, Case{5, 15}, Case{6, 60}}) {
    DiscoveryFigures f;
    f.connected = c.connected;
    f.seed_bases = {"http://a"};
    f.discovery_bases = 1;  // every seed down
    const json::object d = BuildDiscoveryStatus(f, {});
    EXPECT_EQ(d.at("next_retry_seconds").to_number<int64_t>(), c.retry) << c.connected;
    // Connected peers decide the state before the seeds are considered, so the node counts as
    // connected although its only discovery base is unreachable.
    EXPECT_EQ(d.at("state").as_string(), "connected");
    EXPECT_EQ(SourceStatus(d, 1), "unreachable");
  }

  // No peer is connected and no base is reachable here, so the known addresses alone have to move
  // the state from offline_degraded to trying_known_peers.
  DiscoveryFigures k;
  k.known_nodes = 4;
  k.candidates = 2;
  k.peerstore_addrs = 3;
  k.persisted = 1;
  EXPECT_EQ(
      KnownPeerDetail(k),
      "known_nodes=4,connectable_candidates=2,peerstore_addrs=3,persisted_known_peer_addrs=1");
  EXPECT_EQ(BuildDiscoveryStatus(k, {}).at("state").as_string(), "trying_known_peers");
}

// ---- Discovery probes against loopback servers

using httpclient::testing::ScriptServer;

// Content-Length is taken from the body, so the client can tell a complete answer from a cut one.
// Connection: close tells it not to reuse the connection for a further request.
std::string Http(int status, const std::string& reason, const std::string& body) {
  return "HTTP/1.1 " + std::to_string(status) + " " + reason +
         "\r\nContent-Type: application/json\r\nContent-Length: " + std::to_string(body.size()) +
         "\r\nConnection: close\r\n\r\n" + body;
}

// A loopback port nothing listens on: bound, never listening, so a connect is refused.
class RefusingPort {
 public:
  // The port in the address stays 0, which lets the kernel choose a free one; getsockname then
  // reads back which port it was. The number is converted from network byte order before it goes
  // into the URL.
  RefusingPort() {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    socklen_t len = sizeof a;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
  }
  // The open socket is what reserves the port. Once it is closed another process may take the
  // number and answer, so the object has to live until the probes are done.
  ~RefusingPort() { ::close(fd_); }
  std::string base() const { return "http://127.0.0.1:" + std::to_string(port_); }

 private:
  int fd_ = -1;
  int port_ = 0;
};

// Empty deps are enough because the two probe calls take their addresses as arguments. With no
// client given, the reports make a real one, so the requests go over loopback sockets.
class DiscoveryProbeTest : public ::testing::Test {
 protected:
  Reports reports_{ReportDeps{}};
};

TEST_F(DiscoveryProbeTest, BasesAnswerRefuseOrMiss) {
  ScriptServer up(httpclient::testing::Answer(Http(200, "OK", R"({"height":3})")));
  ScriptServer missing(httpclient::testing::Answer(Http(404, "Not Found", "{}")));
  RefusingPort refused;
  const std::string up_base = up.url("");
  // The list mixes the input forms a setting may hold. The spaces and the trailing slash around
  // the first base must be removed before the path is added, and the blank last entry must be
  // skipped without a line in the detail.
  const Reports::BaseProbe p =
      reports_.CheckHTTPSeedBases({" " + up_base + "/ ", refused.base(), missing.url(""), "  "});
  EXPECT_EQ(p.reachable, 1);
  // The probes run at the same time, but the detail keeps the order of the list. A refused
  // connection reads err, while an answer with a wrong status names that status and is not counted
  // as reachable.
  EXPECT_EQ(p.detail,
            up_base + "=ok," + refused.base() + "=err," + missing.url("") + "=http_404 Not Found");
  // Exactly one request per base, and its path shows that the slash was cut: a base kept as given
  // would have led to a double slash.
  ASSERT_EQ(up.requests().size(), 1u);
  EXPECT_THAT(up.requests()[0], ::testing::StartsWith("GET /api/network/height "));

  DiscoveryFigures f;
  f.discovery_bases = 2;
  f.reachable = 1;
  f.bases_detail = "x=ok,y=err";
  const json::object d = BuildDiscoveryStatus(f, {});
  const json::object& src = d.at("sources").as_array()[1].as_object();
  // The count is the number of configured bases and not of reachable ones. With 1 of 2 answering,
  // the source is available but partial.
  EXPECT_EQ(src.at("count").to_number<int64_t>(), 2);
  EXPECT_TRUE(src.at("available").as_bool());
  EXPECT_EQ(src.at("status").as_string(), "partial");
  EXPECT_EQ(d.at("state").as_string(), "trying_seed_http");
}

TEST_F(DiscoveryProbeTest, RegistryAnswers) {
  // An error_part of ? stands for an error whose wording is not fixed, as the JSON parser chooses
  // it. Other texts that are not empty must match the error exactly.
  struct Case {
    const char* name;
    std::string answer;
    int64_t peers;
    const char* error_part;  // empty: no error
  };
  // The peers are counted as array entries without looking into them: the first answer has one
  // filled multiaddr, one empty and one object without the key, and still gives 3. An empty list
  // is a good answer with 0 peers, not an error.
  const Case cases[] = {
      {"three peers",
       Http(200, "OK", R"({"peers":[{"multiaddr":"/ip4/1.2.3.4/tcp/1"},{"multiaddr":""},{}]})"), 3,
       ""},
      {"invalid JSON", Http(200, "OK", "{nope"), 0, "?"},
      {"no peers", Http(200, "OK", R"({"peers":[]})"), 0, ""},
      {"server error", Http(503, "Service Unavailable", "{}"), 0, "503 Service Unavailable"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ScriptServer registry(httpclient::testing::Answer(c.answer));
    const Reports::RegistryProbe r = reports_.CheckHomepageSeedRegistry(registry.url("/seeds"));
    EXPECT_EQ(r.peers, c.peers);
    if (std::string(c.error_part).empty()) {
      EXPECT_EQ(r.error, "");
    } else if (std::string(c.error_part) != "?") {
      EXPECT_EQ(r.error, c.error_part);
    } else {
      EXPECT_NE(r.error, "");
    }
  }
  // No address: nothing asked.
  EXPECT_EQ(reports_.CheckHomepageSeedRegistry("  ").error, "");
}

TEST_F(DiscoveryProbeTest, EndlessRegistryBodyIsCutOff) {
  // The answer has no Content-Length, so its body ends only when the connection closes, and this
  // server does not close it by itself.
  ScriptServer endless([](int fd, const std::string&) {
    if (!httpclient::testing::SendAll(fd,
                                      "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\n"
                                      "Connection: close\r\n\r\n{\"peers\":[")) {
      return;
    }
    // Spaces are legal JSON between tokens, so the parser could not reject the body for its
    // content. With 64 KiB a piece, 16 pieces together with the opening bytes already pass the 1
    // MiB limit.
    const std::string piece(64 * 1024, ' ');
    // Sending fails once the client has hung up, and that is the only way out of this loop. A
    // client that kept reading would keep the server thread here.
    while (httpclient::testing::SendAll(fd, piece)) {
    }
  });
  const Reports::RegistryProbe r = reports_.CheckHomepageSeedRegistry(endless.url("/seeds"));
  EXPECT_EQ(r.peers, 0);
  EXPECT_NE(r.error, "");

  // Feeds the real probe error into the builder. With no peers, known nodes or bases in the
  // figures, the failed seed list is what decides the state.
  DiscoveryFigures f;
  f.registry_address = endless.url("/seeds");
  f.registry_error = r.error;
  const json::object d = BuildDiscoveryStatus(f, {});
  const json::object& src = d.at("sources").as_array()[3].as_object();
  EXPECT_EQ(src.at("status").as_string(), "unreachable");
  EXPECT_EQ(src.at("error").as_string(), r.error);
  EXPECT_EQ(d.at("state").as_string(), "homepage_registry_unusable");
}

TEST_F(DiscoveryProbeTest, WholeDocumentFromTheProbes) {
  ScriptServer up(httpclient::testing::Answer(Http(200, "OK", R"({"height":3})")));
  RefusingPort refused;
  ScriptServer registry(httpclient::testing::Answer(
      Http(200, "OK", R"({"peers":[{"multiaddr":"a"},{"multiaddr":"b"},{"multiaddr":"c"}]})")));
  ReportDeps d;
  // An unset function would read the process settings. Setting it to an empty list keeps the
  // environment of the test run out of the document.
  d.discovery.seed_bases = [] { return std::vector<std::string>{}; };
  // The lambda refers to the local servers, which is sound because they outlive the Reports object
  // that calls it below.
  d.discovery.discovery_bases = [&] {
    return std::vector<std::string>{up.url(""), refused.base()};
  };
  d.discovery.bootstrap_peers = [] { return std::vector<std::string>{}; };
  // The spaces around the address must be gone both from the request and from the detail that is
  // checked below.
  d.discovery.seed_list_address = [&] { return " " + registry.url("/seeds") + " "; };
  // The Reports object lives only for this statement. The returned document owns its values, so it
  // can be read afterwards.
  const json::object doc = Reports(std::move(d)).DiscoveryStatus();
  const json::array& sources = doc.at("sources").as_array();
  const json::object& bases = sources[1].as_object();
  EXPECT_EQ(bases.at("count").to_number<int64_t>(), 2);
  EXPECT_EQ(bases.at("status").as_string(), "partial");
  EXPECT_EQ(bases.at("detail").as_string(), up.url("") + "=ok," + refused.base() + "=err");
  const json::object& reg = sources[3].as_object();
  EXPECT_EQ(reg.at("status").as_string(), "available");
  EXPECT_EQ(reg.at("count").to_number<int64_t>(), 3);
  EXPECT_EQ(reg.at("detail").as_string(), registry.url("/seeds"));
  EXPECT_EQ(doc.at("reachable_http_seeds").to_number<int64_t>(), 1);
  EXPECT_EQ(doc.at("state").as_string(), "trying_seed_http");
  EXPECT_EQ(registry.requests().size(), 1u);
}

// ---- Reliability, simulation, snapshot and sync documents

TEST(ReliabilityStatusTest, OnlyLiveEntriesDiffer) {
  // Without figures the strike entries are present as null, which a reader can tell apart from an
  // empty set of strikes.
  const json::object a = BuildReliabilityStatus({}, {});
  StrikeFigures s;
  s.counts = Parse(R"({"v1":2})");
  s.heights = Parse(R"({"v1":[5,9]})");
  json::object b = BuildReliabilityStatus(s, Parse(R"({"state":"READY"})"));
  EXPECT_TRUE(a.at("on_chain_strikes").is_null());
  EXPECT_TRUE(a.at("on_chain_strike_blocks").is_null());
  EXPECT_EQ(Encode(b.at("on_chain_strike_blocks")), R"({"v1":[5,9]})");
  json::object a2 = a;
  // Once the three entries that follow the inputs are removed, the rest must be identical, which
  // shows that it is fixed content.
  for (const char* k : {"on_chain_strikes", "on_chain_strike_blocks", "node_state"}) {
    a2.erase(k);
    b.erase(k);
  }
  EXPECT_EQ(Encode(a2), Encode(b));
  // The document takes no input, so two builds must give the same text.
  EXPECT_EQ(Encode(SimulationStatus()), Encode(SimulationStatus()));
  EXPECT_EQ(SimulationScenarios().size(), 14u);
}

TEST(SnapshotMetadataTest, AnchorAndHashMatch) {
  core::StateSnapshot s;
  s.height = 7;
  s.state_hash = "aa";
  core::Block anchor;
  // The snapshot above is given no block hash, so the block_hash in the answer has to come from
  // the anchor; without an anchor it is an empty text.
  anchor.hash = "h7";
  struct Case {
    const char* name;
    bool with_anchor;
    const char* block_state;
    const char* block_state_hash;
    bool match;
  };
  // A mismatch is reported only when both hashes are known and differ, as with aa and bb. A
  // missing anchor or an anchor without a state hash leaves nothing to compare and counts as a
  // match.
  const Case cases[] = {
      {"no anchor", false, "", "", true},
      {"anchor with equal hash", true, "aa", "aa", true},
      {"anchor with other hash", true, "bb", "bb", false},
      {"anchor without hash", true, "", "", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    anchor.state_hash = c.block_state;
    const json::object d =
        BuildSnapshotMetadata(s, c.with_anchor ? std::optional(anchor) : std::nullopt, 10);
    EXPECT_EQ(d.at("block_state_hash").as_string(), c.block_state_hash);
    EXPECT_EQ(d.at("state_hash_match").as_bool(), c.match);
    EXPECT_EQ(d.at("block_hash").as_string(), c.with_anchor ? "h7" : "");
  }
}

TEST(SyncStatusTest, StateGateAndCheckpoints) {
  struct Case {
    const char* name;
    const char* tip;
    const char* chain_sync;
    const char* node_state;
    const char* state;
    const char* five;
    const char* gate;
  };
  // The node state SYNCING outranks a synced tip: the checkpoints are ok, but the state stays
  // syncing and the gate blocked. An unsynced tip is not_ready until chain sync is active, which
  // turns the checkpoints from pending to running. The last row shows that HALTED does not keep a
  // synced tip from being ready.
  const Case cases[] = {
      {"syncing with a synced tip", R"({"tip_synced":true,"state_divergence_count":2})", "{}",
       "SYNCING", "syncing", "ok", "blocked"},
      {"not synced, nothing started", R"({"tip_synced":false,"state_divergence_count":2})", "{}",
       "READY", "not_ready", "pending", "pending"},
      {"not synced with the overlay", R"({"tip_synced":false,"state_divergence_count":2})",
       R"({"active":true})", "READY", "syncing", "running", "blocked"},
      {"synced and ready", R"({"tip_synced":true})", "{}", "HALTED", "ready", "ok", "ok"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    json::object ns;
    ns["state"] = c.node_state;
    const json::object d = BuildSyncStatus(Parse(c.tip), Parse(c.chain_sync), ns, false);
    EXPECT_EQ(d.at("state").as_string(), c.state);
    const json::array& cps = d.at("verification").as_object().at("checkpoints").as_array();
    ASSERT_EQ(cps.size(), 6u);
    // The first five checkpoints share one status that follows the tip. The sixth is the gate for
    // consensus and can differ from them, as in the first case.
    for (size_t i = 0; i < 5; ++i) {
      EXPECT_EQ(cps[i].as_object().at("status").as_string(), c.five) << i;
    }
    EXPECT_EQ(cps[5].as_object().at("status").as_string(), c.gate);
    // An unknown speed is null and not 0, so it cannot be mistaken for a stalled sync.
    EXPECT_TRUE(d.at("speed").as_object().at("http_blocks_per_sec").is_null());
  }
  json::object ns;
  ns["state"] = "SYNCING";
  const json::object d = BuildSyncStatus(Parse(R"({"tip_synced":true})"),
                                         Parse(R"({"http_blocks_per_sec":4.5})"), ns, true);
  EXPECT_EQ(d.at("next_action").as_string(),
            "Warte bis Snapshot/Tail/HTTP-Sync vollstaendig verifiziert ist; Consensus bleibt "
            "blockiert.");
  EXPECT_EQ(d.at("speed").as_object().at("http_blocks_per_sec").as_double(), 4.5);
  EXPECT_FALSE(d.at("verification").as_object().at("node_state_allows_consensus").as_bool());
  // The tip record keeps its field order.
  const json::object rec = Parse(R"({"tip_synced":true,"a":1})");
  EXPECT_EQ(Encode(BuildSyncStatus(rec, {}, ns, false).at("tip_progress")),
            R"({"tip_synced":true,"a":1})");
}

// ---- The routes on a real server over a manager with nodes on the in-memory network

class ReportRoutesTest : public node::testing::ManagerTest {
 protected:
  // Must run before Call(), as server_ is null until then. The clock and the manager belong to the
  // base fixture, and the reports only borrow them; server_ and reports_ are members of the
  // derived class and are destroyed first.
  api::testing::TestServer& Server(bool with_manager = true) {
    ReportDeps d;
    d.manager = with_manager ? &mgr() : nullptr;
    d.clock = &clock_;
    d.discovery.seed_bases = [] { return std::vector<std::string>{}; };
    d.discovery.discovery_bases = [] { return std::vector<std::string>{}; };
    d.discovery.bootstrap_peers = [] { return std::vector<std::string>{}; };
    reports_ = std::make_shared<const Reports>(std::move(d));
    api::ServerOptions o = api::testing::FastOptions();
    o.node_manager = with_manager ? &mgr() : nullptr;
    // A local copy lets the lambda hold the shared pointer itself and not the fixture, so the
    // routes keep the reports alive.
    auto r = reports_;
    server_ = std::make_unique<api::testing::TestServer>(
        std::move(o), [r](api::Server& s) { RegisterReportRoutes(&s, r); });
    EXPECT_TRUE(server_->listen.ok());
    return *server_;
  }
  // Sends the API key with each request. A request with a body uses the header set for JSON
  // instead of the plain one.
  Reply Call(const std::string& method, const std::string& path, const std::string& body = "") {
    return api::testing::Fetch(server_->port(), method, path,
                               body.empty() ? kKey : api::testing::kJsonKey, body);
  }
  std::shared_ptr<const Reports> reports_;
  std::unique_ptr<api::testing::TestServer> server_;
};

TEST_F(ReportRoutesTest, CompetitivenessActions) {
  ASSERT_NE(Create("a", "validator", 0), nullptr);
  ASSERT_NE(Create("b", "validator", 1), nullptr);
  Server();
  struct Case {
    const char* body;
    int status;
    const char* error;
  };
  // The two unautomated actions are known but refused, even though the status document itself
  // recommends restart_node for a node without peers. A body that is valid JSON but no object is
  // refused before its fields matter, and an unknown node gives 404 and not 400.
  const Case cases[] = {
      {R"({"node_name":"a","action":"restart_node"})", 400, "Aktion ist noch nicht automatisiert"},
      {R"({"node_name":"a","action":"fresh_sync"})", 400, "Aktion ist noch nicht automatisiert"},
      {R"({"node_name":"a"})", 400, "node_name und action erforderlich"},
      {"[1]", 400, "Ungueltige Anfrage"},
      {R"({"node_name":"x","action":"reconnect_peers"})", 404, "node 'x' nicht gefunden"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.body);
    const Reply r = Call("POST", "/api/vnext/competitiveness-action", c.body);
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(Obj(r.body).at("error").as_string(), c.error);
  }
  const Reply get = Call("GET", "/api/vnext/competitiveness-action");
  EXPECT_EQ(get.status, 405);
  EXPECT_THAT(get.body, HasSubstr("POST erforderlich"));

  const Reply rec = Call("POST", "/api/vnext/competitiveness-action",
                         R"({"node_name":"a","action":"reconnect_peers"})");
  ASSERT_EQ(rec.status, 200) << rec.body;
  const json::object o = Obj(rec.body);
  EXPECT_TRUE(o.at("success").as_bool());
  // The number of planned connections depends on the peers known at that moment, and 0 is a valid
  // result of a successful reconnect.
  EXPECT_GE(o.at("planned").to_number<int64_t>(), 0);
  const Reply ws = Call("POST", "/api/vnext/competitiveness-action",
                        R"({"node_name":"a","action":"wallet_status"})");
  ASSERT_EQ(ws.status, 200);
  // Only the type is checked, so the test holds whether the wallet is locked or not.
  EXPECT_TRUE(Obj(ws.body).at("wallet_unlocked").is_bool());

  const json::object status = Obj(Call("GET", "/api/vnext/competitiveness-status").body);
  EXPECT_EQ(status.at("nodes").as_array().size(), 2u);
}

TEST_F(ReportRoutesTest, ConsensusAndP2PFollowTheNodeState) {
  ASSERT_NE(Create("a", "validator", 0), nullptr);
  Server();
  // Takes the method as a parameter because this route must answer GET and POST alike.
  auto guard = [&](const std::string& method) {
    const Reply r = Call(method, "/api/vnext/p2p-status");
    EXPECT_EQ(r.status, 200);
    return Obj(r.body).at("guards").as_object().at("consensus_guard_blocks_mining").as_bool();
  };
  ASSERT_TRUE(mgr().state().SetNodeState("SYNCING", "test", ""));
  EXPECT_TRUE(guard("GET"));
  // Read while the node state is still SYNCING, to be compared with the document read after the
  // change to READY.
  json::object syncing = Obj(Call("POST", "/api/vnext/consensus-status").body);
  ASSERT_TRUE(mgr().state().SetNodeState("READY", "test", ""));
  EXPECT_FALSE(guard("POST"));
  json::object ready = Obj(Call("GET", "/api/vnext/consensus-status").body);
  // These entries follow the live state. What is left has to be the same before and after the
  // change.
  for (const char* k : {"current_consensus_info", "leader_snapshot", "node_state"}) {
    syncing.erase(k);
    ready.erase(k);
  }
  EXPECT_EQ(Encode(syncing), Encode(ready));
  const json::object p2p = Obj(Call("GET", "/api/vnext/p2p-status").body);
  const json::array& nodes = p2p.at("nodes").as_array();
  ASSERT_EQ(nodes.size(), 1u);
  // A node with a host shows real diagnostics, in contrast to the available:false of an entry
  // without one.
  EXPECT_TRUE(nodes[0].as_object().at("p2p").as_object().contains("connected_peers"));
}

TEST_F(ReportRoutesTest, NodeAndClusterEmbedTheOtherReports) {
  ASSERT_NE(Create("a", "validator", 0), nullptr);
  Server();
  const Reply get = Call("GET", "/api/vnext/node-status");
  const Reply post = Call("POST", "/api/vnext/node-status");
  ASSERT_EQ(get.status, 200);
  EXPECT_EQ(get.body, post.body);
  const json::object node = Obj(get.body);
  EXPECT_EQ(node.at("state").as_string(), "available");
  // The count and the last code are checked together, so an insertion or a loss anywhere in the
  // list is noticed.
  EXPECT_EQ(node.at("reason_codes").as_array().size(), 15u);
  EXPECT_EQ(node.at("reason_codes").as_array()[14].as_string(), "version_below_min_protocol");
  EXPECT_EQ(node.at("debug_endpoints").as_array()[2].as_string(), "/api/debug/tasks");

  // PUT is answered like GET here: this route does not limit the method, unlike the finalized tip
  // and the snapshot metadata.
  const json::object cluster = Obj(Call("PUT", "/api/vnext/cluster-status").body);
  EXPECT_EQ(cluster.at("state").as_string(), "available");
  struct Embedded {
    const char* key;
    const char* path;
  };
  for (const Embedded e :
       {Embedded{"discovery", "/api/vnext/discovery-status"},
        Embedded{"sync", "/api/vnext/sync-status"}, Embedded{"p2p", "/api/vnext/p2p-status"},
        Embedded{"consensus", "/api/vnext/consensus-status"},
        Embedded{"reliability", "/api/vnext/reliability-status"}}) {
    // Each part of the cluster document must equal what its own route answers. Parsing and
    // encoding both sides the same way leaves only differences in content and order.
    EXPECT_EQ(Encode(cluster.at(e.key)), Encode(Obj(Call("GET", e.path).body))) << e.key;
  }
  EXPECT_EQ(Encode(cluster.at("sync")), Encode(node.at("sync")));
  EXPECT_EQ(Call("GET", "/api/vnext/simulation-status").body,
            Call("POST", "/api/vnext/simulation-status").body);
}

TEST_F(ReportRoutesTest, FinalizedTipAndSnapshotErrors) {
  Server(/*with_manager=*/true);
  struct Case {
    const char* method;
    const char* path;
    int status;
    const char* error;
  };
  // No node was created, so the manager has no chain to offer. The POST rows still give 405 and
  // not 503, which shows that the method is checked before the chain is looked for.
  const Case cases[] = {
      {"POST", "/api/vnext/finalized-tip", 405, "GET erforderlich"},
      {"POST", "/api/vnext/snapshot-metadata", 405, "GET erforderlich"},
      {"GET", "/api/vnext/finalized-tip", 503, "Keine Blockchain verfuegbar"},
      {"GET", "/api/vnext/snapshot-metadata", 503, "Keine Blockchain verfuegbar"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.method) + " " + c.path);
    const Reply r = Call(c.method, c.path);
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(Obj(r.body).at("error").as_string(), c.error);
  }
}

TEST_F(ReportRoutesTest, FinalizedTipOfAChainWithoutSnapshot) {
  // Has to be set before Create, so that the node made next is opened with a loaded chain.
  loader_ = node::OpenAndLoadChain(&clock_);
  ASSERT_NE(Create("a", "validator", 0), nullptr);
  Server();
  const Reply tip = Call("GET", "/api/vnext/finalized-tip");
  ASSERT_EQ(tip.status, 200) << tip.body;
  const json::object t = Obj(tip.body);
  EXPECT_TRUE(t.at("available").as_bool());
  EXPECT_EQ(t.at("height").to_number<uint64_t>(), 0u);
  EXPECT_EQ(t.at("finality_model").as_string(), "vnext_checkpoint_tip");
  const Reply snap = Call("GET", "/api/vnext/snapshot-metadata");
  // A chain without a snapshot is 404, while no chain at all is 503, so a caller can tell the two
  // apart.
  EXPECT_EQ(snap.status, 404);
  EXPECT_EQ(Obj(snap.body).at("error").as_string(), "Kein Snapshot verfuegbar");
}

TEST_F(ReportRoutesTest, SnapshotMetadataOfTheTipSnapshot) {
  loader_ = node::OpenAndLoadChain(&clock_);
  const node::NodePtr n = Create("a", "validator", 0);
  ASSERT_NE(n, nullptr);
  util::Result<core::StateSnapshot> snap = n->chain()->CreateSnapshotSafe();
  ASSERT_TRUE(snap.ok()) << snap.error().message();
  snap->block_hash.clear();  // the answer then names the anchor block's hash
  util::Result<std::string> text = snap->ToJSON();
  ASSERT_TRUE(text.ok());
  // Puts the snapshot where the route looks for it, in the snapshot directory of the node's own
  // chain. This must happen before the request, as the route answers 404 when it finds none.
  ASSERT_TRUE(
      util::WriteFileAtomic(n->chain()->SnapshotDir() + "/state_snapshot.json", *text, 0600).ok());
  Server();
  const Reply r = Call("GET", "/api/vnext/snapshot-metadata");
  ASSERT_EQ(r.status, 200) << r.body;
  const json::object d = Obj(r.body);
  // The snapshot was taken at the tip, so the last block is the anchor whose height, hash and
  // state hash the answer has to carry.
  const std::optional<core::Block> tip = n->chain()->GetLastBlock();
  ASSERT_TRUE(tip.has_value());
  EXPECT_EQ(d.at("height").to_number<uint64_t>(), tip->index);
  EXPECT_EQ(d.at("block_hash").as_string(), tip->hash);
  EXPECT_EQ(d.at("block_state_hash").as_string(), tip->state_hash);
  EXPECT_EQ(d.at("snapshot_state_hash").as_string(), snap->state_hash);
  // Spells out the same rule as the table test above: an empty hash on either side counts as a
  // match, otherwise the two must be equal. This keeps the test valid whether or not the tip block
  // carries a state hash.
  EXPECT_EQ(d.at("state_hash_match").as_bool(), tip->state_hash.empty() ||
                                                    snap->state_hash.empty() ||
                                                    tip->state_hash == snap->state_hash);
  EXPECT_EQ(d.at("snapshot_version").to_number<int64_t>(), 1);
  EXPECT_GT(d.at("blocks_db_size").to_number<int64_t>(), 0);
}

}  // namespace
}  // namespace zovuduv::reports
