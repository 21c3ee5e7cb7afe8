/*
 * Runs the network routes over real HTTP and checks status codes, exact reply bodies and what the
 * manager holds afterwards. Serve fills the dependencies a test leaves out with the fixture's
 * manager, its clock and a fake HTTP client, then starts a server on them. Handlers read the
 * manager at request time, so nodes may be created before or after Serve, but a replaced manager
 * must be in place first because Serve stores its address. Requests the seed routes send to other
 * nodes end in the fake client, whose counts show how often they were really sent.
 */
#include "api/network_routes.h"

#include <gtest/gtest.h>

#include <boost/json/object.hpp>
#include <boost/json/parse.hpp>
#include <boost/json/value.hpp>
#include <atomic>
#include <future>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "api/test_client.h"
#include "api/test_json.h"
#include "api/test_made_blocks.h"
#include "api/test_server.h"
#include "httpclient/fake_client.h"
#include "network/node_host.h"
#include "network/peer_tables.h"
#include "node/instance/node.h"
#include "util/format.h"
#include "util/json.h"
#include "util/time_text.h"

namespace zovuduv::api {
namespace {

namespace json = boost::json;
using testing::ErrorOf;
using testing::Fetch;
using testing::kKey;
using testing::ParseJson;
using testing::Reply;
using testing::TestServer;

TEST(NetworkAddressTest, PrivateAddresses) {
  for (const char* ip : {"10.0.0.1", "172.200.1.1", "172.16.0.1", "192.168.1.1", "127.0.0.1"}) {
    EXPECT_TRUE(IsPrivateIP(ip)) << ip;
  }
  for (const char* ip : {"192.169.0.1", "11.0.0.1", "1.2.3.4", "::1", "fe80::1", "fd00::1", ""}) {
    EXPECT_FALSE(IsPrivateIP(ip)) << ip;
  }
}

TEST(NetworkAddressTest, IPOfAMultiaddress) {
  const struct {
    const char* multiaddr;
    const char* ip;
  } cases[] = {
      {"/ip4/1.2.3.4/tcp/4001/p2p/12D3KooWabc", "1.2.3.4"},
      {"/ip4/10.0.0.7/tcp/4001", "10.0.0.7"},
      {"/ip6/::1/tcp/4001", ""},
      {"/dns4/seed/tcp/4001", ""},
      {"/ip4", ""},
      {"", ""},
      {"/p2p/abc/p2p-circuit/ip4/5.6.7.8/tcp/1", "5.6.7.8"},
  };
  for (const auto& c : cases) EXPECT_EQ(ExtractIPFromMultiaddr(c.multiaddr), c.ip) << c.multiaddr;
}

class NetworkRoutesTest : public testing::MadeChainTest {
 protected:
  // A server whose network routes take `deps` (the fixture's manager unless set).
  TestServer& Serve(NetworkRouteDeps deps = {}) {
    // A null client or clock would fall back to the real ones, so a test could reach the network
    // or depend on real time.
    if (deps.manager == nullptr) deps.manager = &mgr();
    if (deps.clock == nullptr) deps.clock = &clock_;
    if (deps.client == nullptr) deps.client = &http_;
    // With one seed host configured, the seeds route has no reason to ask other nodes. A test of
    // the remote path must pass a function that returns an empty list, since an unset function is
    // replaced here.
    if (!deps.seed_hosts) deps.seed_hosts = [] { return std::vector<std::string>{"1.2.3.4"}; };
    ServerOptions o = testing::FastOptions();
    o.node_manager = &mgr();
    // Captures a copy of deps, so the routes do not refer to this function's parameter after it
    // returns.
    server_ = std::make_unique<TestServer>(std::move(o), [deps](Server& s) {
      for (Route& r : NetworkRoutes(deps)) s.Handle(std::move(r));
    });
    // EXPECT rather than ASSERT: gtest's ASSERT macros return void and cannot be used in a
    // function that returns a reference.
    EXPECT_TRUE(server_->listen.ok());
    // The reference holds until the next call of Serve, which replaces the server.
    return *server_;
  }
  // Uses server_ directly, so Serve must have run first.
  Reply Post(const std::string& path, const std::string& body) {
    return Fetch(server_->port(), "POST", path, kKey, body);
  }
  // Joins the addresses without JSON escaping, so they must hold no quotes or backslashes. The
  // body has no role, which lets a test see the default one. For the addresses a and b it ends in
  // "addrs":["a","b"]}.
  static std::string Addrs(const std::vector<std::string>& addrs) {
    std::string out = R"({"node_name":"far","addrs":[)";
    for (size_t i = 0; i < addrs.size(); ++i) {
      if (i > 0) out += ",";
      out += "\"" + addrs[i] + "\"";
    }
    return out + "]}";
  }
  // An address at the loopback IP the test's own requests come from, so register-peer takes it as
  // the caller's. Different ports make different registry entries.
  static std::string Own(int port) {
    return util::Format("/ip4/127.0.0.1/tcp/%d/p2p/12D3KooWpeer", port);
  }

  // Declared before server_ and so destroyed after it: members go in reverse order, and the routes
  // hold a pointer to this client.
  httpclient::FakeClient http_;
  std::unique_ptr<TestServer> server_;
};

// The server starts before any node exists, so the same route is seen empty and then filled. Node
// a is created last yet listed first, which shows the sorting, and the plain peer c stays out.
TEST_F(NetworkRoutesTest, ValidatorsAreTheSortedLocalMiningNodes) {
  TestServer& s = Serve();
  Reply r = s.Get("/api/v2/validators");
  ASSERT_EQ(r.status, 200);
  // No validators gives an empty array, not null.
  EXPECT_EQ(r.body, "[]\n");
  ASSERT_NE(Create("b", "validator", 0), nullptr);
  ASSERT_NE(Create("c", "peer", 1), nullptr);
  ASSERT_NE(Create("a", "peer", 2), nullptr);
  // Node a was created as a peer, so its place in the list shows that the present role counts and
  // that premium validators are included.
  ASSERT_TRUE(mgr().ForceSetNodeRole("a", "validator-premium").ok());
  r = s.Get("/api/v2/validators");
  EXPECT_EQ(r.body, "[\"a\",\"b\"]\n");
}

// The height is 0 without nodes and 5 once n1 and n2 exist, so the higher of 3 and 5 is reported,
// not their sum or the first node's value.
TEST_F(NetworkRoutesTest, HeightAndPremiumCount) {
  TestServer& s = Serve();
  EXPECT_EQ(ParseJson(s.Get("/api/network/height").body).at("height").as_int64(), 0);
  ASSERT_NE(Local("n1", 3), nullptr);
  ASSERT_NE(Local("n2", 5, 1), nullptr);
  EXPECT_EQ(ParseJson(s.Get("/api/network/height").body).at("height").as_int64(), 5);
  const json::value pv = ParseJson(s.Get("/api/network/pv-count").body);
  EXPECT_EQ(pv.at("premium_validator_count").as_int64(), 0);
  EXPECT_EQ(pv.at("max_bootstrap").as_int64(), 3);
  EXPECT_EQ(pv.at("max_total").as_int64(), 50);
}

TEST_F(NetworkRoutesTest, RegisterPeerRefusals) {
  TestServer& s = Serve();
  // The wrong method is answered in plain text, while the refused bodies below get a JSON error.
  const Reply get = s.Get("/api/network/register-peer", kKey);
  EXPECT_EQ(get.status, 405);
  EXPECT_EQ(get.body, "Method Not Allowed\n");
  std::vector<std::string> many;
  // 21 is one more than kRegisterPeerMaxAddrs. The addresses are distinct and the caller's own, so
  // their number is the one reason to refuse them.
  for (int i = 0; i < 21; ++i) many.push_back(Own(5000 + i));
  // A field of the wrong type is reported like unparsable text, while a missing list is treated
  // like an empty one and fails the range check.
  const struct {
    std::string body;
    const char* error;
  } cases[] = {
      {"nope", "Invalid JSON"},
      {R"({"addrs":"x"})", "Invalid JSON"},
      {R"({"addrs":[],"node_name":"far"})", "addrs muss 1-20 Eintraege enthalten"},
      {R"({"node_name":"far"})", "addrs muss 1-20 Eintraege enthalten"},
      {Addrs(many), "addrs muss 1-20 Eintraege enthalten"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body.substr(0, 60));
    const Reply r = Post("/api/network/register-peer", c.body);
    EXPECT_EQ(r.status, 400);
    EXPECT_EQ(ErrorOf(r), c.error);
  }
  // An oversized request is refused whole: not even its first 20 addresses are stored.
  EXPECT_EQ(mgr().peer_registry().size(), 0u);
}

// A rejected address is not a failed request: the reply is still 200 with ok true, and the
// registered count alone tells the caller that nothing was stored.
TEST_F(NetworkRoutesTest, RegisterPeerStoresOnlyTheCallersOwnAddresses) {
  TestServer& s = Serve();
  (void)s;
  const struct {
    const char* addr;
    int registered;
  } cases[] = {
      {"/dns4/seed.example/tcp/4001/p2p/12D3KooWpeer", 0},
      {"/ip4/127.0.0.1/tcp/4001", 0},                    // no peer identity
      {"/ip4/1.2.3.4/tcp/4001/p2p/12D3KooWpeer", 0},     // another machine
      {"/ip4/127.0.0.10/tcp/4001/p2p/12D3KooWpeer", 0},  // a prefix of the caller is not it
      {"/ip6/::1/tcp/4001/p2p/12D3KooWpeer", 0},
      {"/ip4/127.0.0.1/tcp/4001/p2p/12D3KooWpeer", 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.addr);
    const Reply r = Post("/api/network/register-peer", Addrs({c.addr}));
    ASSERT_EQ(r.status, 200) << r.body;
    const json::value v = ParseJson(r.body);
    EXPECT_EQ(v.at("registered").as_int64(), c.registered);
    EXPECT_TRUE(v.at("ok").as_bool());
  }
  // Of the six addresses sent, just the last one may be held.
  const std::vector<node::RegisteredPeerEntry> held = mgr().GetRegisteredPeers();
  ASSERT_EQ(held.size(), 1u);
  EXPECT_EQ(held[0].node_name, "far");
  EXPECT_EQ(held[0].role, "peer");  // an empty role registers as a peer
}

// Sends 45 distinct addresses in three requests of 15. Each request stays below the limit of 20,
// so what stops the count is the registry's cap per IP.
TEST_F(NetworkRoutesTest, OneCallerCannotGrowTheRegistryWithoutEnd) {
  Serve();
  int total = 0;
  for (int round = 0; round < 3; ++round) {
    std::vector<std::string> addrs;
    // Rounds use ports 6000-6014, 6015-6029 and 6030-6044, so no address repeats and a refresh
    // cannot inflate the total.
    for (int i = 0; i < 15; ++i) addrs.push_back(Own(6000 + round * 15 + i));
    const Reply r = Post("/api/network/register-peer", Addrs(addrs));
    ASSERT_EQ(r.status, 200);
    total += static_cast<int>(ParseJson(r.body).at("registered").as_int64());
  }
  EXPECT_EQ(total, static_cast<int>(node::kPeerRegistryMaxPerIP));
  EXPECT_EQ(mgr().peer_registry().size(), node::kPeerRegistryMaxPerIP);
  // A held address is still refreshed.
  const Reply again = Post("/api/network/register-peer", Addrs({Own(6000)}));
  // The registered count includes refreshed entries, so a node that registers again at a full
  // registry still sees success.
  EXPECT_EQ(ParseJson(again.body).at("registered").as_int64(), 1);
}

// An address can reach the list from the manager's own seed peers and from the registry. The test
// puts one address into both and expects it once.
TEST_F(NetworkRoutesTest, SeedPeersListEachAddressOnce) {
  ASSERT_NE(Create("a", "validator", 0), nullptr);
  TestServer& s = Serve();
  const std::vector<json::object> offered = mgr().GetSeedPeers();
  std::set<std::string> expected;
  for (const json::object& o : offered) expected.insert(std::string(o.at("multiaddr").as_string()));
  // The first offered address is used below, so an empty list must end the test here.
  ASSERT_FALSE(offered.empty());
  {
    ASSERT_TRUE(mgr().RegisterExternalPeer(std::string(offered[0].at("multiaddr").as_string()),
                                           "dup", "peer"));
  }
  ASSERT_TRUE(mgr().RegisterExternalPeer(Own(7000), "far", "validator"));
  expected.insert(Own(7000));
  const json::value v = ParseJson(s.Get("/api/network/seed-peers").body);
  // A multiset keeps repeats. Comparing sets checks which addresses are listed, and comparing
  // sizes then catches one listed twice.
  std::multiset<std::string> listed;
  for (const json::value& p : v.at("peers").as_array()) {
    listed.insert(std::string(p.at("multiaddr").as_string()));
  }
  EXPECT_EQ(std::set<std::string>(listed.begin(), listed.end()), expected);
  EXPECT_EQ(listed.size(), expected.size());
  EXPECT_EQ(v.at("count").as_int64(), static_cast<int64_t>(expected.size()));
  EXPECT_FALSE(v.at("seed_healthy").as_bool());
}

TEST_F(NetworkRoutesTest, SeedsFromTheSettings) {
  NetworkRouteDeps deps;
  deps.seed_hosts = [] { return std::vector<std::string>{" 1.2.3.4", "1.2.3.4", "", "  "}; };
  TestServer& s = Serve(deps);
  const Reply r = s.Get("/api/network/seeds");
  ASSERT_EQ(r.status, 200);
  EXPECT_EQ(
      r.body,
      R"({"count":1,"seeds":[{"host":"1.2.3.4","is_seed":true,"last_check":"nie","online":false}]})"
      "\n");
  // Configured hosts are enough for an answer, so no other node may be asked.
  EXPECT_TRUE(http_.requests().empty());
}

// What the observability service reports; the route hands it on unchanged.
class FixedHealth final : public node::Observability {
 public:
  json::object GetNetworkConsensusHealth() override {
    ++calls;
    json::object o;
    o["status"] = "noisy";
    return o;
  }
  // Atomic because the route calls from a handler thread while the test reads the count on its
  // own.
  std::atomic<int> calls{0};
};

TEST_F(NetworkRoutesTest, SeedsAndConsensusHealthReadTheManager) {
  config::ScopedEnvSettings env{config::EnvSettings{.seed_hosts = {"1.2.3.4", "5.6.7.8"}}};
  auto seeds = std::make_shared<httpclient::FakeClient>();
  seeds->Reply("http://1.2.3.4:8080/api/version", 200, "{}");
  auto health = std::make_shared<FixedHealth>();
  node::ManagerOptions o;
  // Sharing the fixture's clock makes the time texts in the reply predictable.
  o.clock = &clock_;
  o.node_options = NodeTemplate();
  o.services = rec_->AsServices(rec_);
  o.services.observability = health;
  o.slot_consensus.seed_http = seeds;
  // Must come before Serve, which takes the address of the current manager.
  mgr_ = std::make_unique<node::Manager>(std::move(o));
  mgr_->CheckSeedHealth();

  NetworkRouteDeps deps;
  deps.seed_hosts = [] { return std::vector<std::string>{"1.2.3.4", "5.6.7.8", "9.9.9.9"}; };
  TestServer& s = Serve(deps);
  // The first eight characters keep hours, minutes and seconds and drop the fraction, as 12:34:56
  // from 12:34:56.789.
  const std::string at =
      util::FormatLocal(clock_.Now(), util::LocalLayout::kTimeMillis).substr(0, 8);
  EXPECT_EQ(s.Get("/api/network/seeds").body,
            util::Format(R"({"count":3,"seeds":[)"
                         R"({"host":"1.2.3.4","is_seed":true,"last_check":"%s","online":true},)"
                         R"({"consecutive_fails":1,"host":"5.6.7.8","is_seed":true,)"
                         R"("last_check":"%s","offline_since":"%s","online":false},)"
                         R"({"host":"9.9.9.9","is_seed":true,"last_check":"nie","online":false}]})"
                         "\n",
                         at, at, at));
  EXPECT_EQ(s.Get("/api/network/consensus-health").body, R"({"status":"noisy"})" "\n");
  EXPECT_EQ(health->calls.load(), 1);
}

TEST_F(NetworkRoutesTest, SeedsAskTheNetworkAtMostOncePerMinute) {
  const std::string list = "https://seeds.example/list";
  const std::string remote = "http://5.6.7.8:8080/api/network/seeds";
  http_.Reply(list, 200, R"({"peers":[{"multiaddr":"/ip4/5.6.7.8/tcp/4001/p2p/12D3KooWx"}]})");
  http_.Reply(remote, 200,
              R"({"seeds":[{"host":"9.9.9.9","display_name":"nine"},{"host":""}],"count":2})");
  NetworkRouteDeps deps;
  deps.seed_hosts = [] { return std::vector<std::string>{}; };
  deps.seed_list_url = list;
  TestServer& s = Serve(deps);
  std::vector<std::future<Reply>> replies;
  for (int i = 0; i < 4; ++i) {
    replies.push_back(std::async(std::launch::async, [&] { return s.Get("/api/network/seeds"); }));
  }
  // Collects the four replies before the clock moves, so they all belong to the same cache period
  // and must share one fetch.
  for (auto& f : replies) {
    const Reply r = f.get();
    ASSERT_EQ(r.status, 200);
    EXPECT_EQ(
        r.body,
        R"({"count":1,"seeds":[{"display_name":"nine","host":"9.9.9.9","is_seed":true,"last_check":"nie","online":false}]})"
        "\n");
  }
  EXPECT_EQ(http_.Count(list), 1);
  EXPECT_EQ(http_.Count(remote), 1);
  // 59 seconds after the fetch the stored answer still serves. The 2 seconds added below make 61,
  // past the limit of 60, and cause the second fetch.
  clock_.Advance(kRemoteSeedsCacheTime - std::chrono::seconds(1));
  ASSERT_EQ(s.Get("/api/network/seeds").status, 200);
  EXPECT_EQ(http_.Count(list), 1);
  clock_.Advance(std::chrono::seconds(2));
  ASSERT_EQ(s.Get("/api/network/seeds").status, 200);
  EXPECT_EQ(http_.Count(list), 2);
}

TEST_F(NetworkRoutesTest, ViewsWithoutNodes) {
  TestServer& s = Serve();
  EXPECT_EQ(
      s.Get("/api/network/validator-mesh").body,
      R"({"connected":0,"mesh_interval_ms":0,"status":"no_p2p_host","total":0,"validators":[]})"
      "\n");
  EXPECT_EQ(s.Get("/api/network/consensus-health").body, "{}\n");
  // A missing name is looked up as an empty one and gives 404 too. The mesh and sync-status routes
  // refuse a name they do not know, yet answer in general form when none is given.
  const struct {
    const char* target;
    const char* error;
  } unknown[] = {
      {"/api/network/peers?name=ghost", "node 'ghost' nicht gefunden"},
      {"/api/network/peers", "node '' nicht gefunden"},
      {"/api/network/validator-mesh?name=ghost", "node 'ghost' nicht gefunden"},
      {"/api/network/sync-status?node=ghost", "node 'ghost' nicht gefunden"},
  };
  for (const auto& c : unknown) {
    const Reply r = s.Get(c.target, kKey);
    EXPECT_EQ(r.status, 404) << c.target;
    EXPECT_EQ(ErrorOf(r), c.error) << c.target;
  }
  const Reply connect = Post("/api/network/connect", R"({"node_name":"ghost"})");
  EXPECT_EQ(connect.status, 404);
  const json::value sync = ParseJson(s.Get("/api/network/sync-status", kKey).body);
  EXPECT_FALSE(sync.at("any_syncing").as_bool());
  // Serve leaves chain_sync_status unset, so this is the route's fallback object.
  EXPECT_FALSE(sync.at("chain_sync").at("active").as_bool());
}

TEST_F(NetworkRoutesTest, ViewsOfALocalNode) {
  ASSERT_NE(Create("a", "validator", 0), nullptr);
  TestServer& s = Serve();
  const json::value mesh = ParseJson(s.Get("/api/network/validator-mesh").body);
  EXPECT_EQ(mesh.at("node").as_string(), "a");
  // The leader snapshot carries the local nodes beside the engine's keys.
  const json::value snap = ParseJson(s.Get("/api/consensus/snapshot").body);
  EXPECT_EQ(snap.at("local_node_count").as_int64(), 1);
  EXPECT_EQ(snap.at("local_nodes").at(0).at("name").as_string(), "a");
  EXPECT_TRUE(snap.as_object().contains("pool_sorted"));
  // The status key appeared in the mesh reply without nodes; its absence tells a real mesh view
  // from that one.
  EXPECT_FALSE(mesh.as_object().contains("status"));
  const Reply peers = s.Get("/api/network/peers?name=a", kKey);
  EXPECT_EQ(peers.status, 200);
  EXPECT_TRUE(ParseJson(peers.body).is_array());
  // The list serves the record's own form unchanged.
  network::PeerInfo far;
  far.node_name = "far";
  far.addrs = {"/ip4/1.2.3.4/tcp/4001"};
  util::Result<node::NodePtr> found = mgr().GetNode("a");
  ASSERT_TRUE(found.ok());
  const node::NodePtr& a = *found;
  // The peer is put straight into the host's tables below, so the list can be tested without a
  // second node.
  ASSERT_NE(a->host(), nullptr);
  a->host()->tables().AddPeer(far);
  std::string want;
  util::json::Writer w(&want);
  // Writes the record as the tables return it, not the local copy, so whatever the tables may set
  // on adding is part of the expected text.
  network::WritePeerInfo(&w, a->host()->tables().GetConnectedPeers().at(0));
  EXPECT_EQ(s.Get("/api/network/peers?name=a", kKey).body, "[" + want + "]\n");
  const Reply connect =
      Post("/api/network/connect", R"({"node_name":"a","peer_addr":"/ip4/10.9.9.9/tcp/1"})");
  EXPECT_EQ(connect.status, 200);
  EXPECT_TRUE(ParseJson(connect.body).at("success").as_bool());
  // This route words its refusal of GET differently from register-peer, and clients see that text.
  EXPECT_EQ(Fetch(s.port(), "GET", "/api/network/connect", kKey).body, "POST erforderlich\n");
}

}  // namespace
}  // namespace zovuduv::api
