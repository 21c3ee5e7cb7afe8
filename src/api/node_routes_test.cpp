/*
 * Tests the node routes over real HTTP requests against a test server that shares its node manager
 * with the test. Requests go in through Post, Get or CreateVia, and the outcome is checked twice:
 * in the reply, and directly in the manager, the data folder or the log. This shows that a refused
 * request also changed nothing. ReducedNodeView alone is tested as a plain function. The exact
 * German error texts are part of what is checked, so rewording one in the routes or the manager
 * breaks tests here.
 */
#include "api/node_routes.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <boost/json/array.hpp>
#include <boost/json/object.hpp>
#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>
#include <boost/json/value.hpp>
#include <filesystem>
#include <future>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "api/test_client.h"
#include "api/test_json.h"
#include "api/test_server.h"
#include "core/wallet/wallet.h"
#include "node/manager/manager_test_support.h"
#include "testsupport/temp_dir.h"

namespace zovuduv::api {
namespace {

namespace fs = std::filesystem;
namespace json = boost::json;
using testing::ErrorOf;
using testing::Fetch;
using testing::Headers;
using testing::kKey;
using testing::Obj;
using testing::Reply;
using testing::TestServer;

// Written out again instead of shared with the code under test, so that adding or dropping a
// public key there fails until it is changed here on purpose.
const std::set<std::string> kReducedKeys = {"name",
                                            "role",
                                            "version",
                                            "chain_height",
                                            "is_mining",
                                            "is_active_validator",
                                            "is_premium_validator",
                                            "is_paused",
                                            "sync_progress",
                                            "display_name",
                                            "pool_score"};

// The info carries three public keys and three private ones. Comparing the whole key set catches
// both a private key that gets through and a public one that is dropped instead of sent as null.
TEST(ReducedNodeViewTest, KeepsExactlyThePublicKeysAndNullsMissingOnes) {
  json::object info;
  info["name"] = "a";
  info["role"] = "peer";
  info["chain_height"] = 12;
  info["address"] = "zide00";
  info["balance_zivi"] = 5;
  info["p2p_id"] = "12D3";
  const json::object v = ReducedNodeView(info);
  std::set<std::string> keys;
  for (const auto& kv : v) keys.emplace(kv.key());
  EXPECT_EQ(keys, kReducedKeys);
  EXPECT_EQ(v.at("name").as_string(), "a");
  EXPECT_EQ(v.at("chain_height").to_number<int64_t>(), 12);
  for (const char* k : {"version", "pool_score", "display_name", "sync_progress", "is_paused"}) {
    EXPECT_TRUE(v.at(k).is_null()) << k;
  }
}

// Runs a server over the base fixture's manager. The server gets only a plain pointer to it; as a
// member of the derived class, `server_` is destroyed before the members of the base.
class NodeRoutesTest : public node::testing::ManagerTest {
 protected:
  void SetUp() override {
    loader_ = node::OpenChainOnly(&clock_);
    ServerOptions o = testing::FastOptions();
    // The routes and the test work on the same manager, so a test can set up nodes directly and
    // look at the effect of a request without asking the server.
    o.node_manager = &mgr();
    server_ = std::make_unique<TestServer>(std::move(o));
    ASSERT_TRUE(server_->listen.ok());
  }
  // The default headers carry the test's credentials; a test that wants a caller without a session
  // passes `{}`.
  Reply Post(const std::string& path, const std::string& body, const Headers& h = kKey) {
    return Fetch(server_->port(), "POST", path, h, body);
  }
  Reply Get(const std::string& path, const Headers& h = kKey) { return server_->Get(path, h); }
  // Creates `name` through the route over the test wallet `wallet`.
  Reply CreateVia(const std::string& name, const std::string& extra = "", size_t wallet = 0) {
    PlaceWallet(name, wallet);
    // `extra` is pasted in raw after the name, so it must start with a comma: "one" with
    // `,"p2p_port":9999` sends {"node_name":"one","p2p_port":9999}.
    return Post("/api/nodes/create", R"({"node_name":")" + name + "\"" + extra + "}");
  }
  // Reads the port the manager settled on. The node must exist, since the result is unwrapped
  // unchecked.
  int Port(const std::string& name) { return mgr().GetNode(name).value()->config().p2p_port; }
  int APIPort(const std::string& name) { return mgr().GetNode(name).value()->config().api_port; }

  std::unique_ptr<TestServer> server_;
};

TEST_F(NodeRoutesTest, PostRoutesRefuseOtherMethods) {
  for (const char* path : {"/api/nodes/create", "/api/nodes/remove", "/api/nodes/set-display-name",
                           "/api/nodes/restore-from-backup", "/api/roles/set"}) {
    SCOPED_TRACE(path);
    // Sent with credentials, so that the 405 comes from the method rule and is not hidden by a
    // 401.
    const Reply r = Get(path);
    EXPECT_EQ(r.status, 405);
    EXPECT_EQ(r.body, "POST erforderlich\n");
    EXPECT_EQ(r.Header("Content-Type"), "text/plain; charset=utf-8");
  }
  EXPECT_EQ(mgr().NodeCount(), 0);
}

TEST_F(NodeRoutesTest, SessionRoutesNeedASession) {
  // The node exists, so the remove, rename and role requests below have a real target and would
  // leave a trace if they got through.
  ASSERT_NE(Create("a"), nullptr);
  const struct {
    const char* method;
    const char* path;
    const char* body;
  } cases[] = {
      {"POST", "/api/nodes/create", R"({"node_name":"x"})"},
      {"POST", "/api/nodes/remove", R"({"name":"a"})"},
      {"POST", "/api/nodes/set-display-name", R"({"name":"a","display_name":"z"})"},
      {"POST", "/api/nodes/restore-from-backup", R"({"nodes":["a"]})"},
      {"POST", "/api/roles/set", R"({"name":"a","role":"candidate"})"},
      // Below the public /api/nodes prefix: the routes check the session themselves.
      {"GET", "/api/nodes/info?name=a", ""},
      {"GET", "/api/nodes/backup", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    // Empty headers mean no session. The POST handlers hold no session check of their own, so
    // their 401 has to come from ahead of the handler, while info and backup give it themselves.
    const Reply r = Fetch(server_->port(), c.method, c.path, {}, c.body);
    EXPECT_EQ(r.status, 401);
    EXPECT_EQ(Obj(r.body).at("code").as_string(), "auth_required");
  }
  // "x" was not created, "a" was not removed, and its role and display name are as before.
  EXPECT_EQ(mgr().NodeCount(), 1);
  EXPECT_EQ(mgr().GetNode("a").value()->role(), "peer");
  EXPECT_EQ(mgr().GetNode("a").value()->display_name(), "");
}

TEST_F(NodeRoutesTest, ListIsReducedWithoutASessionAndFullWithOne) {
  ASSERT_NE(Create("a"), nullptr);
  // The second node runs on another test wallet, so the two have different addresses.
  ASSERT_NE(Create("b", "peer", 1), nullptr);
  const Reply open = Get("/api/nodes", {});
  ASSERT_EQ(open.status, 200);
  const json::object o = Obj(open.body);
  EXPECT_EQ(o.at("max").to_number<int64_t>(), 3);
  EXPECT_EQ(o.at("count").to_number<int64_t>(), 2);
  ASSERT_EQ(o.at("nodes").as_array().size(), 2u);
  for (const json::value& n : o.at("nodes").as_array()) {
    std::set<std::string> keys;
    for (const auto& kv : n.as_object()) keys.emplace(kv.key());
    EXPECT_EQ(keys, kReducedKeys);
  }
  // Searches the raw text, so the address would be found under whatever key or nesting it
  // appeared.
  EXPECT_EQ(open.body.find(mgr().GetNode("a").value()->address()), std::string::npos);

  const json::object full = Obj(Get("/api/nodes").body);
  EXPECT_EQ(full.at("max").to_number<int64_t>(), 3);
  ASSERT_EQ(full.at("nodes").as_array().size(), 2u);
  // Expects "a", the node created first, at the head of the list.
  const json::object& first = full.at("nodes").as_array()[0].as_object();
  EXPECT_EQ(first.at("address").as_string(), mgr().GetNode("a").value()->address());
  EXPECT_TRUE(first.contains("pool_score"));
  // The full view must hold more than the public keys; otherwise both callers would be getting the
  // same list.
  EXPECT_GT(first.size(), kReducedKeys.size());
}

TEST_F(NodeRoutesTest, CreateAllocatesPortsUpwardsAndIgnoresTheBodysPorts) {
  Reply r = CreateVia("one", R"(,"p2p_port":9999,"api_port":9998)");
  ASSERT_EQ(r.status, 200) << r.body;
  json::object o = Obj(r.body);
  EXPECT_TRUE(o.at("success").as_bool());
  EXPECT_EQ(o.at("node").as_object().at("name").as_string(), "one");
  // The 9999 and 9998 of the body are dropped by NodeConfigFromClient, and the manager hands out
  // its first pair.
  EXPECT_EQ(Port("one"), 4001);
  EXPECT_EQ(APIPort("one"), 8080);

  ASSERT_EQ(CreateVia("two", "", 1).status, 200);
  EXPECT_EQ(Port("two"), 4002);
  EXPECT_EQ(APIPort("two"), 8081);
  ASSERT_EQ(Post("/api/nodes/remove", R"({"name":"two"})").status, 200);
  // The offset only moves up: the freed port is not taken again.
  ASSERT_EQ(CreateVia("three", "", 2).status, 200);
  // "one" took 4001 and 8080, "two" took 4002 and 8081 and was removed, so "three" gets 4003 and
  // 8082 although the second pair is free.
  EXPECT_EQ(Port("three"), 4003);
  EXPECT_EQ(APIPort("three"), 8082);
}

// The dashboard's first installation: the master password is set up, the wallets are open,
// and the nodes it creates get wallets sealed under that password. A create that cannot seal
// its wallet leaves the data folder as it was.
TEST_F(NodeRoutesTest, CreateAfterSetUpSealsTheWalletWithTheUnlockedKey) {
  const std::string data = server_->dir.path();
  // Must come before the first create: the node folders then land in the server's data folder,
  // where the wallets are loaded from below.
  mgr().set_data_dir(data);
  WalletLock& lock = server_->server->wallet_lock();
  ASSERT_EQ(lock.Setup("master-pw-1").status, 200);
  // Taken while the wallets are open and kept for the comparison below.
  const auto held = lock.KeyForWalletFiles();
  ASSERT_TRUE(held);
  for (const char* name : {"eins", "zwei"}) {
    SCOPED_TRACE(name);
    // No wallet is placed beforehand, so the create has to make and seal one itself.
    const Reply r = Post("/api/nodes/create", std::string(R"({"node_name":")") + name + "\"}");
    ASSERT_EQ(r.status, 200) << r.body;
    auto stored = core::LoadWalletFromFile(data + "/" + name);
    ASSERT_TRUE(stored.ok());
    // The stored wallet must be locked on disk, open with the held key and have the address of the
    // running node. Together these show that it was sealed under this key and is the one in use.
    EXPECT_TRUE(stored->IsLocked());
    EXPECT_TRUE(stored->DecryptPrivateKey(held->key.bytes()).ok());
    EXPECT_EQ(stored->address(), mgr().GetNode(name).value()->address());
  }

  // Collects path names, not contents, which is enough to notice a folder or file left behind.
  auto listing = [&] {
    std::set<std::string> names;
    for (const auto& e : fs::recursive_directory_iterator(data)) names.insert(e.path().string());
    return names;
  };
  // From here KeyForNewNode returns nullopt, so the create reaches the manager without a key and
  // is refused there.
  ASSERT_EQ(lock.Lock().status, 200);
  const std::set<std::string> before = listing();
  const Reply refused = Post("/api/nodes/create", R"({"node_name":"drei"})");
  EXPECT_EQ(refused.status, 400);
  EXPECT_THAT(ErrorOf(refused), ::testing::HasSubstr("kein wallet-schluessel verfuegbar"));
  EXPECT_EQ(listing(), before);
  EXPECT_FALSE(mgr().GetNode("drei").ok());
}

TEST_F(NodeRoutesTest, CreateRolesAndGeneratedNames) {
  const struct {
    const char* body;
    const char* want_role;
  } cases[] = {
      {R"({"role":"observer"})", "peer"},
      {"", "peer"},
      // A value of the wrong kind keeps its default; the other keys still count.
      {R"({"role":"candidate","node_name":5})", "candidate"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body);
    // The empty body is a valid request too: it creates a node from the defaults.
    const Reply r = Post("/api/nodes/create", c.body);
    ASSERT_EQ(r.status, 200) << r.body;
    const json::object body = Obj(r.body);
    const json::object& node = body.at("node").as_object();
    const std::string name(node.at("name").as_string());
    // In each case the configured name stays empty, in the last because the number 5 does not read
    // as one, so the manager makes up a name of seven characters.
    EXPECT_EQ(name.size(), 7u) << name;  // generated
    EXPECT_EQ(mgr().GetNode(name).value()->role(), c.want_role);
    EXPECT_TRUE(fs::is_directory(tmp_.File(name)));
    // Removed so that the next case starts without running nodes.
    EXPECT_TRUE(mgr().RemoveNode(name).ok());
  }
}

TEST_F(NodeRoutesTest, CreateRefusesAFourthNode) {
  for (int i = 0; i < 3; ++i) {
    // `i` serves as both the name suffix and the wallet index, so each node has a wallet of its
    // own.
    ASSERT_EQ(CreateVia("n" + std::to_string(i), "", i).status, 200);
  }
  // The name is valid and free and the wallet unused, which leaves the limit as the only reason to
  // refuse.
  const Reply r = CreateVia("n3", "", 3);
  EXPECT_EQ(r.status, 400);
  EXPECT_EQ(ErrorOf(r), "maximum von 3 Nodes pro Computer erreicht");
  EXPECT_EQ(mgr().NodeCount(), 3);
}

TEST_F(NodeRoutesTest, TwoCreatesAtOnceWithTwoRunningGiveOneNode) {
  ASSERT_NE(Create("a"), nullptr);
  ASSERT_NE(Create("b", "peer", 1), nullptr);
  // Both wallets are in place before the threads start, so only the two requests run against each
  // other.
  PlaceWallet("x", 2);
  PlaceWallet("y", 3);
  // The launch policy is needed: without it the call could be put off until `get()`, and the
  // creates would run one after the other.
  auto first = std::async(std::launch::async,
                          [&] { return Post("/api/nodes/create", R"({"node_name":"x"})"); });
  auto second = std::async(std::launch::async,
                           [&] { return Post("/api/nodes/create", R"({"node_name":"y"})"); });
  const Reply r1 = first.get();
  const Reply r2 = second.get();
  // The comparisons add up as 0 or 1, so the sum is 1 only if exactly one create succeeded. Which
  // one is left open, as either may come first.
  EXPECT_EQ((r1.status == 200) + (r2.status == 200), 1) << r1.body << r2.body;
  const Reply& refused = r1.status == 200 ? r2 : r1;
  EXPECT_EQ(refused.status, 400);
  EXPECT_EQ(ErrorOf(refused), "maximum von 3 Nodes pro Computer erreicht");
  EXPECT_EQ(mgr().NodeCount(), 3);
}

TEST_F(NodeRoutesTest, CreateTakesNoPathFromTheRequest) {
  const fs::path data(tmp_.path());
  // Each name is paired with the path it would lead to if it were used unchecked. For ".." and "."
  // that path is a folder which exists anyway, so it is left empty and not tested.
  const struct {
    const char* name;
    fs::path must_not_exist;
  } cases[] = {
      {"../zv-escaped-node", data.parent_path() / "zv-escaped-node"},
      {"..", {}},
      {".", {}},
      {"a/b", data / "a"},
      {"a\\b", data / "a\\b"},
      {"/zv-escaped-node", "/zv-escaped-node"},
      {"  ", data / "  "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Built and serialized as JSON, so that the backslash in one of the names is escaped properly.
    json::object body;
    body["node_name"] = c.name;
    const Reply r = Post("/api/nodes/create", json::serialize(body));
    EXPECT_EQ(r.status, 400);
    EXPECT_EQ(ErrorOf(r), "Ungueltiger Node-Name");
    if (!c.must_not_exist.empty()) {
      EXPECT_FALSE(fs::exists(c.must_not_exist));
    }
  }
  EXPECT_EQ(mgr().NodeCount(), 0);
  // Tested before PlaceWallet below writes into this folder. Not even an empty node folder may be
  // left by the refused names.
  EXPECT_TRUE(fs::is_empty(data));

  // A folder named in the body is ignored: the node lives in the manager's data folder.
  testsupport::TempDir elsewhere{"elsewhere"};
  json::object body;
  body["node_name"] = "home";
  body["data_dir"] = elsewhere.path();
  PlaceWallet("home", 0);
  ASSERT_EQ(Post("/api/nodes/create", json::serialize(body)).status, 200);
  // NodeConfigFromClient clears `data_dir` after reading the body, so the path comes from the
  // manager's folder and the name.
  EXPECT_EQ(mgr().GetNode("home").value()->node_dir(), (data / "home").string());
  EXPECT_TRUE(fs::is_empty(elsewhere.path()));
}

TEST_F(NodeRoutesTest, CreateRefusesTheNameOfARunningNode) {
  ASSERT_NE(Create("a"), nullptr);
  // The name passes validation, so the refusal comes from the route's own lookup ahead of
  // CreateNode.
  const Reply r = Post("/api/nodes/create", R"({"node_name":"a"})");
  EXPECT_EQ(r.status, 400);
  EXPECT_EQ(ErrorOf(r), "Node a laeuft bereits");
  EXPECT_EQ(mgr().NodeCount(), 1);
}

TEST_F(NodeRoutesTest, RemoveRefusesANodeWithCoinsAndKeepsItsFolder) {
  node::NodePtr n = Create("rich");
  ASSERT_NE(n, nullptr);
  {
    // The ledger is changed under the chain's writer lock. The block ends before the request is
    // sent, so that a handler on another thread does not find the lock held.
    util::WriterLock l(&n->chain()->mu());
    n->chain()->LedgerLocked().balances[n->address()] = 50'000'000;  // 0.5 ZIDE
  }
  Reply r = Post("/api/nodes/remove", R"({"name":"rich"})");
  EXPECT_EQ(r.status, 400);
  // One ZIDE is 100,000,000 units, so the balance of 50,000,000 is printed as 0.50000000.
  EXPECT_EQ(ErrorOf(r), "node 'rich' hat noch 0.50000000 ZIDE auf der Wallet (" + n->address() +
                            "). Bitte zuerst alle Coins transferieren");
  EXPECT_EQ(mgr().NodeCount(), 1);
  {
    util::WriterLock l(&n->chain()->mu());
    n->chain()->LedgerLocked().balances[n->address()] = 0;
  }
  // The same request goes through once the balance is zero, which ties the refusal to the coins
  // alone.
  r = Post("/api/nodes/remove", R"({"name":"rich"})");
  EXPECT_EQ(r.status, 200);
  EXPECT_TRUE(Obj(r.body).at("success").as_bool());
  EXPECT_EQ(mgr().NodeCount(), 0);
  // Removing a node stops it being managed but leaves its folder and wallet on disk.
  EXPECT_TRUE(fs::exists(tmp_.File("rich/wallet.json")));

  for (const char* body : {R"({"name":"ghost"})", "{broken", ""}) {
    SCOPED_TRACE(body);
    r = Post("/api/nodes/remove", body);
    EXPECT_EQ(r.status, 400);
    // Works out the name the error should quote. "{broken" starts with a brace but has no name and
    // expects the bad-request text. The empty body is let through as a request with an empty name,
    // and "ghost" is looked up and not found.
    const std::string name = std::string(body).find("ghost") != std::string::npos ? "ghost" : "";
    EXPECT_EQ(ErrorOf(r), body[0] == '{' && name.empty() ? "Ungueltiger Request"
                                                         : "node '" + name + "' nicht gefunden");
  }
}

TEST_F(NodeRoutesTest, InfoAndDisplayName) {
  ASSERT_NE(Create("a"), nullptr);
  Reply r = Post("/api/nodes/set-display-name", R"({"name":"a","display_name":"Keller"})");
  ASSERT_EQ(r.status, 200) << r.body;
  // The new display name must show in the node's info with the very next request.
  r = Get("/api/nodes/info?name=a");
  ASSERT_EQ(r.status, 200);
  json::object o = Obj(r.body);
  EXPECT_EQ(o.at("name").as_string(), "a");
  EXPECT_EQ(o.at("display_name").as_string(), "Keller");
  EXPECT_EQ(o.at("address").as_string(), mgr().GetNode("a").value()->address());

  r = Get("/api/nodes/info?name=zz");
  // The same text comes with 404 from info and with 400 from the rename route below.
  EXPECT_EQ(r.status, 404);
  EXPECT_EQ(ErrorOf(r), "node 'zz' nicht gefunden");
  // A missing query parameter is looked up as an empty name.
  r = Get("/api/nodes/info");
  EXPECT_EQ(r.status, 404);
  EXPECT_EQ(ErrorOf(r), "node '' nicht gefunden");
  r = Post("/api/nodes/set-display-name", R"({"name":"zz","display_name":"x"})");
  EXPECT_EQ(r.status, 400);
  EXPECT_EQ(ErrorOf(r), "node 'zz' nicht gefunden");
}

TEST_F(NodeRoutesTest, RoleChangesFollowTheLadderUnlessForced) {
  ASSERT_NE(Create("a"), nullptr);
  Reply r = Post("/api/roles/set", R"({"name":"a","role":"validator"})");
  EXPECT_EQ(r.status, 400);
  EXPECT_EQ(ErrorOf(r),
            "ungueltige Rollen-Aenderung: peer → validator nicht erlaubt. Node muss zuerst "
            "Candidate werden (peer → candidate → validator)");
  // The refusal must leave the role alone, and must not log a forced change either.
  EXPECT_EQ(mgr().GetNode("a").value()->role(), "peer");
  EXPECT_EQ(CountLogs("FORCE: Node a"), 0);

  r = Post("/api/roles/set", R"({"name":"a","role":"validator","force":true})");
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_TRUE(Obj(r.body).at("success").as_bool());
  EXPECT_EQ(mgr().GetNode("a").value()->role(), "validator");
  // A forced change skips the ladder but has to leave exactly one log line with the old and new
  // role.
  EXPECT_EQ(CountLogs("FORCE: Node a Rolle geaendert: peer → validator (ohne Promotion-Check)"), 1);

  r = Post("/api/roles/set", R"({"name":"zz","role":"candidate"})");
  EXPECT_EQ(r.status, 400);
  EXPECT_EQ(ErrorOf(r), "node 'zz' nicht gefunden");
}

TEST_F(NodeRoutesTest, BackupListAndRestoreWithoutANodeBackup) {
  // Having no backup is not an error: the list is empty and `available` is false.
  const json::object list = Obj(Get("/api/nodes/backup").body);
  EXPECT_TRUE(list.at("nodes").as_array().empty());
  EXPECT_EQ(list.at("count").to_number<int64_t>(), 0);
  EXPECT_FALSE(list.at("available").as_bool());

  // The first four bodies give no usable list of names and fail before the manager is asked. The
  // last two reach it, and in the last one the error names the second entry.
  const struct {
    const char* body;
    const char* want;
  } cases[] = {
      {R"({"nodes":[]})", "Feld 'nodes' (Array von Node-Namen) erforderlich"},
      {"{}", "Feld 'nodes' (Array von Node-Namen) erforderlich"},
      {"not json", "Feld 'nodes' (Array von Node-Namen) erforderlich"},
      {R"({"nodes":"x"})", "Feld 'nodes' (Array von Node-Namen) erforderlich"},
      {R"({"nodes":["x"]})", "backup fuer x nicht gefunden"},
      {R"({"nodes":["x","../y"]})", "backup fuer ../y nicht gefunden"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body);
    const Reply r = Post("/api/nodes/restore-from-backup", c.body);
    EXPECT_EQ(r.status, 400);
    EXPECT_EQ(ErrorOf(r), c.want);
  }
  // None of the failed restores may have started a node.
  EXPECT_EQ(mgr().NodeCount(), 0);
}

}  // namespace
}  // namespace zovuduv::api
