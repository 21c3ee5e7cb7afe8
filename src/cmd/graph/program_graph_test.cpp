// The program's wiring: every hook that the graph of an ordinary start leaves unset waits for a
// subsystem named in one table, and no hook in that table is set already.
#include "cmd/graph/program_graph.h"

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <map>
#include <memory>
#include <set>
#include <string>

#include "api/light_wallets.h"
#include "api/routes.h"
#include "api/test_client.h"
#include "core/blockchain/blockchain.h"
#include "core/fastsync/fast_sync.h"
#include "core/security/kdf.h"
#include "core/update/test_proposals.h"
#include "core/wallet/test_wallets.h"
#include "httpclient/fake_client.h"
#include "lightclient/remote_client.h"
#include "node/instance/wallet_backup.h"
#include "node/manager/manager_test_support.h"
#include "reports/documents.h"
#include "util/file.h"
#include "util/hex.h"

namespace zovuduv::cmd {
namespace {

// The hooks the running program still leaves unset, each with the subsystem that is to fill it.
// A change that wires one of them takes it out of this table.
const std::map<std::string, std::string>& WaitingHooks() {
  static const auto* const kWaiting = new std::map<std::string, std::string>{};
  return *kWaiting;
}

// The graph of an ordinary start on the fixture's temporary data folder; its nodes' hosts are
// on the in-memory network, so nothing binds a port of the machine.
class ProgramGraphTest : public node::testing::ManagerTest {
 protected:
  std::unique_ptr<ProgramGraph> BuildGraph(std::string founder_hex = {}, std::string api_key = {},
                                           std::shared_ptr<lightclient::RemoteClient> remote = {}) {
    ProgramGraphOptions o;
    o.remote = std::move(remote);
    if (!founder_hex.empty()) o.founder_pubkey_hex = std::move(founder_hex);
    o.data_dir = tmp_.path();
    o.api_port = 0;
    o.env = [api_key](const char* name) {
      return std::string_view(name) == "ZOVUDUV_API_KEY" && !api_key.empty()
                 ? std::optional<std::string>(api_key)
                 : std::optional<std::string>();
    };
    o.clock = &clock_;
    o.node_options = NodeTemplate();
    return ProgramGraph::Build(std::move(o));
  }

  // A node folder a process that ran before left behind, for RestoreNodes.
  void WriteNodeFolder(const std::string& name) {
    const core::Wallet& w = core::testing::TestWallet(0);
    ASSERT_TRUE(w.SaveToFile(tmp_.File(name)).ok());
    node::NodeMetadata meta;
    meta.name = name;
    meta.role = "peer";
    meta.address = w.address();
    ASSERT_TRUE(node::SaveNodeMetadata(tmp_.File(name), meta).ok());
  }
};

// A graph given remote bases serves in light mode: the status names the remote and the read
// routes answer from it.
TEST_F(ProgramGraphTest, ARemoteClientMakesALightServer) {
  const std::string key(64, 'k');
  auto http = std::make_shared<httpclient::FakeClient>();
  http->Reply("http://full:8080/api/version", 200, R"({"version":"3.0"})");
  http->Reply("http://full:8080/api/explorer/mempool", 200, R"({"count":4})");
  auto remote = lightclient::NewRemoteClientFromBases({"http://full:8080/"}, http);
  ASSERT_TRUE(remote.ok());
  std::unique_ptr<ProgramGraph> graph = BuildGraph({}, key, std::move(*remote));
  ASSERT_TRUE(graph->server().Listen().ok());
  std::future<util::Result<>> serving =
      std::async(std::launch::async, [&] { return graph->server().Serve(); });
  const api::testing::Headers auth{{"Authorization", "Bearer " + key}};
  const api::testing::Reply status =
      api::testing::Fetch(graph->server().port(), "GET", "/api/system/status", auth);
  const api::testing::Reply mempool =
      api::testing::Fetch(graph->server().port(), "GET", "/api/explorer/mempool", auth);
  graph->server().GracefulShutdown();
  EXPECT_FALSE(serving.get().ok());
  EXPECT_NE(status.body.find(R"("light_mode":true)"), std::string::npos) << status.body;
  EXPECT_NE(status.body.find(R"("remote_node":"http://full:8080")"), std::string::npos);
  EXPECT_NE(status.body.find(R"("remote_version":"3.0")"), std::string::npos);
  EXPECT_EQ(mempool.status, 200);
  EXPECT_EQ(mempool.body, R"({"count":4})");
  // It keeps no node of its own.
  config::Config cfg;
  cfg.data_dir = tmp_.path();
  const util::Result<node::NodePtr> made = graph->manager().CreateNode(std::move(cfg));
  ASSERT_FALSE(made.ok());
  EXPECT_EQ(made.error().message(), "Im Light-Modus nicht verfuegbar");
  EXPECT_TRUE(graph->manager().GetAllNodes().empty());
  graph->manager().StopAll();
}

// Every route of the table is answered by a full node and by a light node, which is the same
// server over a manager without nodes; only the CPU profile and the trace are not built, and a
// light node has no dead-man switch. The pages the reports point operators to exist.
TEST_F(ProgramGraphTest, EveryRouteIsAnsweredOnFullAndLightNodes) {
  const std::string key(64, 'k');
  const api::testing::Headers auth{{"Authorization", "Bearer " + key}};
  const std::set<std::string_view> not_built = {"/debug/pprof/profile", "/debug/pprof/trace"};
  // A light node keeps no dead-man switch of its own: those routes say so with 501.
  const std::set<std::string_view> not_on_light = {
      "/api/wallet/totmann", "/api/wallet/totmann/configure", "/api/wallet/totmann/heartbeat",
      "/api/wallet/totmann/claim"};
  // Without a platform the program file itself would be sent.
  const std::map<std::string_view, std::string> query = {
      {"/api/update/serve-binary", "?platform=none"}};
  for (const bool light : {false, true}) {
    SCOPED_TRACE(light ? "light" : "full");
    std::shared_ptr<lightclient::RemoteClient> remote;
    if (light) {
      auto http = std::make_shared<httpclient::FakeClient>();
      http->Reply("http://full:8080/api/version", 200, R"({"version":"3.0"})");
      auto made = lightclient::NewRemoteClientFromBases({"http://full:8080/"}, http);
      ASSERT_TRUE(made.ok());
      remote = std::move(*made);
    }
    std::unique_ptr<ProgramGraph> graph = BuildGraph({}, key, remote);
    ASSERT_TRUE(graph->server().Listen().ok());
    std::future<util::Result<>> serving =
        std::async(std::launch::async, [&] { return graph->server().Serve(); });
    const int port = graph->server().port();
    for (const api::RouteEntry& r : api::RouteTable()) {
      if (not_built.contains(r.path)) continue;
      const bool get = r.methods != api::Methods::kPost;
      const auto q = query.find(r.path);
      const api::testing::Reply reply = api::testing::Fetch(
          port, get ? "GET" : "POST", std::string(r.path) + (q != query.end() ? q->second : ""),
          auth, get ? std::string() : std::string("{}"));
      if (light && not_on_light.contains(r.path)) {
        EXPECT_EQ(reply.body, "{\"error\":\"Light-Modus: Totmann nicht verfuegbar\"}\n") << r.path;
        continue;
      }
      EXPECT_NE(reply.status, 501) << r.path << ": " << reply.body;
      EXPECT_NE(reply.status, 0) << r.path;
    }
    if (!light) {
      for (const boost::json::value& path : reports::DebugEndpoints()) {
        const std::string p(path.as_string());
        EXPECT_NE(api::testing::Fetch(port, "GET", p, auth).status, 404) << p;
      }
    }
    graph->server().GracefulShutdown();
    EXPECT_FALSE(serving.get().ok());
    graph->manager().StopAll();
  }
}

TEST_F(ProgramGraphTest, EveryUnsetHookWaitsForANamedSubsystem) {
  WriteNodeFolder("node-1");
  std::unique_ptr<ProgramGraph> graph = BuildGraph();
  // The start restores the nodes of the earlier run, which wires their hooks.
  ASSERT_EQ(graph->manager().RestoreNodes(tmp_.path()), 1);

  std::set<std::string> listed;
  for (const node::HookState& h : graph->WiredHooks()) {
    EXPECT_TRUE(listed.insert(h.name).second) << h.name << " is listed twice";
    const bool waiting = WaitingHooks().contains(h.name);
    if (h.set) {
      EXPECT_FALSE(waiting) << h.name << " is set now: take it out of the waiting hooks";
    } else {
      EXPECT_TRUE(waiting) << h.name << " is unset and no subsystem is named for it";
    }
  }
  for (const auto& [name, subsystem] : WaitingHooks()) {
    EXPECT_TRUE(listed.contains(name)) << name << " (" << subsystem << ") is no hook of the graph";
  }
  graph->manager().StopAll();
}

// The rounds the manager records reach the trend route and the vitals through the
// observability service the graph hands to the manager.
TEST_F(ProgramGraphTest, RoundTrendRouteAndVitalsReadTheManagersHistory) {
  const std::string key(64, 'k');
  std::unique_ptr<ProgramGraph> graph = BuildGraph({}, key);
  for (uint64_t h = 1; h <= 3; ++h) {
    node::RoundResult r;
    r.height = h;
    r.result = h == 3 ? "NO_PEERS" : "MINED";
    graph->manager().RecordRoundMetricFromResult(r);
  }
  EXPECT_EQ(graph->vitals_sources().round_metric_history(), 3);

  ASSERT_TRUE(graph->server().Listen().ok());
  std::future<util::Result<>> serving =
      std::async(std::launch::async, [&] { return graph->server().Serve(); });
  const api::testing::Reply r = api::testing::Fetch(
      graph->server().port(), "GET", "/api/mining/trend", {{"Authorization", "Bearer " + key}});
  const api::testing::Reply vitals = api::testing::Fetch(
      graph->server().port(), "GET", "/api/system/vitals", {{"Authorization", "Bearer " + key}});
  const api::testing::Reply rounds =
      api::testing::Fetch(graph->server().port(), "GET", "/api/consensus/public-diagnostics");
  const api::testing::Reply block =
      api::testing::Fetch(graph->server().port(), "GET", "/api/consensus/block-summary?height=2");
  graph->server().GracefulShutdown();
  serving.wait();
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(r.body.rfind(R"({"window_minutes":30,"total_rounds":3,"successful_rounds":2,)"
                         R"("no_peers_rounds":1,)",
                         0),
            0u)
      << r.body;
  ASSERT_EQ(vitals.status, 200) << vitals.body;
  EXPECT_NE(vitals.body.find(R"("round_metric_history":3)"), std::string::npos) << vitals.body;
  ASSERT_EQ(rounds.status, 200) << rounds.body;
  EXPECT_EQ(rounds.body.find(R"({"recent_rounds":[{)"), 0u) << rounds.body;
  EXPECT_NE(rounds.body.find(R"("result":"NO_PEERS")"), std::string::npos) << rounds.body;
  ASSERT_EQ(block.status, 200) << block.body;
  EXPECT_NE(block.body.find(R"("block_height":2)"), std::string::npos) << block.body;
  graph->manager().StopAll();
}

// A chain that owns its block database and finds no data asks the seeds through the graph's
// fast sync while the graph lives, and no longer once it is gone.
TEST_F(ProgramGraphTest, ChainStoreFastSyncGoesToTheSeedsWhileTheGraphLives) {
  auto client = std::make_shared<httpclient::FakeClient>();
  const std::string info = "http://198.18.0.7:8080/api/snapshot/info";
  client->Reply(info, 404, "{}");
  core::FastSyncOptions f;
  f.client = client;
  f.clock = &clock_;
  f.seed_bases = [] { return std::vector<std::string>{"http://198.18.0.7:8080"}; };
  {
    ProgramGraphOptions o;
    o.data_dir = tmp_.path();
    o.api_port = 0;
    o.env = [](const char*) { return std::optional<std::string>(); };
    o.clock = &clock_;
    o.node_options = NodeTemplate();
    o.fast_sync = std::make_shared<core::FastSync>(std::move(f));
    std::unique_ptr<ProgramGraph> graph = ProgramGraph::Build(std::move(o));
    EXPECT_FALSE(core::FastSyncFromSeeds(tmp_.File("fresh")));
    EXPECT_EQ(client->Count(info), 1);
    graph->manager().StopAll();
  }
  EXPECT_FALSE(core::FastSyncFromSeeds(tmp_.File("fresh")));
  EXPECT_EQ(client->Count(info), 1);
}

// The readiness reports answer on the graph's server instead of the placeholder 501.
TEST_F(ProgramGraphTest, ServesTheReadinessReports) {
  ProgramGraphOptions o;
  o.data_dir = tmp_.path();
  o.api_port = 0;
  o.env = [](const char* name) {
    return std::string_view(name) == "ZOVUDUV_API_KEY" ? std::optional<std::string>("graph-key")
                                                       : std::nullopt;
  };
  o.clock = &clock_;
  o.node_options = NodeTemplate();
  std::unique_ptr<ProgramGraph> graph = ProgramGraph::Build(std::move(o));
  ASSERT_TRUE(graph->server().Listen().ok());
  std::future<util::Result<>> serving =
      std::async(std::launch::async, [&] { return graph->server().Serve(); });
  const api::testing::Headers key = {{"X-API-Key", "graph-key"}};
  for (const char* path : {"/api/vnext/simulation-status", "/api/vnext/competitiveness-status",
                           "/api/vnext/node-status"}) {
    const api::testing::Reply r = api::testing::Fetch(graph->server().port(), "GET", path, key);
    EXPECT_EQ(r.status, 200) << path << ": " << r.body;
  }
  graph->server().GracefulShutdown();
  (void)serving.get();
  graph->manager().StopAll();
}

// The start reads the light wallets a process before kept: a send with the wallet's token
// gets as far as the missing chain (an unknown wallet would be refused as unauthenticated).
TEST_F(ProgramGraphTest, StartLoadsTheLightWallets) {
  const std::string token(32, 'k');
  util::Result<core::Wallet> w = core::NewWallet();
  ASSERT_TRUE(w.ok());
  util::Result<std::string> salt = core::GenerateSalt();
  ASSERT_TRUE(salt.ok());
  util::Result<core::EncryptionKey> key = core::DeriveEncryptionKey(token, *salt);
  ASSERT_TRUE(key.ok());
  ASSERT_TRUE(w->SaveToFileEncrypted(tmp_.File("light-wallets/w"), key->bytes(), *salt).ok());
  ASSERT_TRUE(util::WriteFileAtomic(tmp_.File("light-wallets.json"),
                                    R"([{"name":"w","address":")" + w->address() +
                                        R"(","token_hash":")" + api::HashLightWalletToken(token) +
                                        "\"}]")
                  .ok());
  std::unique_ptr<ProgramGraph> graph = BuildGraph();
  ASSERT_TRUE(graph->server().Listen().ok());
  std::future<util::Result<>> serving =
      std::async(std::launch::async, [&] { return graph->server().Serve(); });
  auto sent = std::async(std::launch::async, [&] {
    return api::testing::Fetch(graph->server().port(), "POST", "/api/light/wallet-send",
                               {{"Content-Type", "application/json"}},
                               R"({"wallet_token":")" + token + R"(","from":")" + w->address() +
                                   R"(","to":"zide)" + std::string(40, 'b') + R"(","amount":1})");
  });
  // A refused token would be held back on the fake clock.
  while (sent.wait_for(std::chrono::milliseconds(1)) != std::future_status::ready) {
    if (graph->server().held_answers() > 0) clock_.Advance(std::chrono::seconds(1));
  }
  const api::testing::Reply r = sent.get();
  EXPECT_EQ(r.status, 503) << r.body;
  EXPECT_EQ(r.body, "{\"error\":\"Keine Blockchain verfuegbar\"}\n");
  graph->server().GracefulShutdown();
  (void)serving.get();
  graph->manager().StopAll();
}

// The start loads the stored update proposal through the update state the graph built: one of
// a newer version is kept and offered to peers, one the running program is newer than is
// dismissed and its file deleted, and one another founder key signed is refused.
TEST_F(ProgramGraphTest, StartLoadsOrDismissesTheStoredUpdateProposal) {
  const std::string test_key = util::HexEncode(core::testing::TestFounderKey().raw());
  struct Case {
    std::string version;
    std::string founder;
    bool kept;
  } cases[] = {{"0.99.0", test_key, true},
               {"0.1.0", test_key, false},
               {"0.99.0", std::string(config::kBuiltInFounderPublicKeyHex), false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.version + " " + c.founder.substr(0, 8));
    WriteNodeFolder("node-1");
    const std::string file = tmp_.File("update_proposal.json");
    ASSERT_TRUE(
        util::WriteFileAtomic(file, core::testing::SignedProposal(c.version).ToJson(2)).ok());
    std::unique_ptr<ProgramGraph> graph = BuildGraph(c.founder);
    ASSERT_EQ(graph->manager().RestoreNodes(tmp_.path()), 1);
    const node::NodePtr n = graph->manager().GetAllNodes().at(0);
    const auto [version, json] = n->callbacks().get_active_update_proposal();
    EXPECT_EQ(version, c.kept ? c.version : "");
    EXPECT_EQ(util::FileExists(file), c.kept);
    graph->manager().StopAll();
    ::unlink(file.c_str());
  }
}

}  // namespace
}  // namespace zovuduv::cmd
