/*
 * Sends real HTTP requests to a test server and checks status, German error text and JSON fields
 * of the /api/spv routes, then tests the digit parser without a server. The fixture builds the
 * light nodes, the manager and the server in that order. A test that needs a chain first starts
 * "alpha" through Local; one that skips this step sees a manager without a chain. The block kept
 * in block5_ supplies the transaction hashes and the Merkle root that the answers are compared
 * with.
 */
#include "api/spv_routes.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include <boost/json/array.hpp>
#include <boost/json/object.hpp>

#include "api/test_client.h"
#include "api/test_json.h"
#include "api/test_server.h"
#include "core/merkle/merkle.h"
#include "core/wallet/test_wallets.h"
#include "httpclient/fake_client.h"
#include "node/light/light_node.h"
#include "node/manager/chain_manager_test_support.h"

namespace zovuduv::api::testing {
namespace {

namespace json = boost::json;

// A real server over a manager with light nodes; its one full node "alpha" holds the maker's
// 120 blocks, block 5 with four transactions.
class SPVRoutesTest : public node::testing::ChainManagerTest {
 protected:
  // The light nodes and the manager need each other: the light nodes go into the manager's options
  // first, and Attach hands them the manager once it exists. The server comes last because its
  // options take the finished manager's pointer.
  void SetUp() override {
    auto lights = node::MakeLightNodes();
    node::ManagerOptions o;
    o.clock = &clock_;
    o.node_options = NodeTemplate();
    o.services = rec_->AsServices(rec_);
    o.services.light_nodes = lights;
    o.peer_registry_push.client = std::make_shared<httpclient::FakeClient>();
    mgr_ = std::make_unique<node::Manager>(std::move(o));
    mgr_->set_data_dir(tmp_.path());
    lights->Attach(mgr_.get());
    while (maker_.Height() < 5) maker_.Next();
    std::vector<core::Transaction> txs;
    // The passes give amounts 100, 101 and 102 and last arguments 0, 1 and 2, so no two transfers
    // are alike.
    for (uint64_t i = 0; i < 3; ++i) {
      txs.push_back(maker_.Transfer(node::testing::TestBlockMaker::MinerWallet(),
                                    core::testing::TestWallet(1).address(), 100 + i, 1, i));
    }
    block5_ = maker_.Next(std::move(txs));
    ServerOptions so = FastOptions();
    so.node_manager = mgr_.get();
    so.clock = &clock_;
    server_ = std::make_unique<TestServer>(std::move(so));
    // A fatal failure in SetUp makes GoogleTest skip the test body, so no test sends requests to a
    // server that does not listen.
    ASSERT_TRUE(server_->listen.ok());
  }
  // The server goes first: its handlers hold the plain manager pointer, so no request may still
  // run while the nodes are stopped.
  void TearDown() override {
    server_.reset();
    mgr_->StopAll();
  }
  Reply Get(const std::string& target) { return Fetch(server_->port(), "GET", target, kJsonKey); }
  Reply Post(const std::string& path, const std::string& body) {
    return Fetch(server_->port(), "POST", path, kJsonKey, body);
  }
  // Collects the "index" of the answered headers in their order. A missing key or a wrong type
  // throws in at(), as_array() or to_number(), which fails the test instead of passing for an
  // empty list.
  static std::vector<uint64_t> Indexes(const json::object& o) {
    std::vector<uint64_t> out;
    for (const json::value& h : o.at("headers").as_array()) {
      out.push_back(h.as_object().at("index").to_number<uint64_t>());
    }
    return out;
  }

  core::Block block5_;
  std::unique_ptr<TestServer> server_;
};

// Both ends are included, so Range(118, 119) gives {118, 119}; a `from` above `to` gives an empty
// list.
std::vector<uint64_t> Range(uint64_t from, uint64_t to) {
  std::vector<uint64_t> out;
  for (uint64_t i = from; i <= to; ++i) out.push_back(i);
  return out;
}

TEST_F(SPVRoutesTest, WithoutAChainHeaderAndProofRoutesAnswer503) {
  // The proof target carries both parameters so that it gets past the parameter check and reaches
  // the search for a chain.
  for (const std::string target : {"/api/spv/headers", "/api/spv/merkle-proof?block=1&tx=aa"}) {
    const Reply r = Get(target);
    EXPECT_EQ(r.status, 503) << target;
    EXPECT_EQ(ErrorOf(r), "keine Blockchain verfuegbar");
  }
  // Without parameters the proof route refuses before it looks for a chain.
  EXPECT_EQ(Get("/api/spv/merkle-proof?block=1").status, 400);
}

TEST_F(SPVRoutesTest, HeadersAndProofsOfTheHighestChain) {
  // 120 blocks have the indexes 0 to 119, which is why 119 is the last header below and 120 is the
  // first index that does not exist.
  ASSERT_NE(Local("alpha", 120), nullptr);
  struct Case {
    std::string query;
    uint64_t from;
    // The `to` that the answer reports, not the one asked for: "to=5000" comes back as 119.
    uint64_t to;
    std::vector<uint64_t> want;
  };
  // A missing `to` means the tip. Text without leading digits and a number that overflows both
  // start at 0, while "7x" starts at 7. A reversed range echoes its bounds with no headers, and a
  // start past the tip reports `to` as 0.
  const Case cases[] = {
      {"", 0, 119, Range(0, 119)},
      {"?from=5&to=3", 5, 3, {}},
      {"?from=abc", 0, 119, Range(0, 119)},
      {"?from=100", 100, 119, Range(100, 119)},
      {"?from=7x&to=9", 7, 9, {7, 8, 9}},
      {"?from=118&to=5000", 118, 119, {118, 119}},
      {"?from=120", 120, 0, {}},
      {"?from=99999999999999999999999", 0, 119, Range(0, 119)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.query);
    const Reply r = Get("/api/spv/headers" + c.query);
    ASSERT_EQ(r.status, 200) << r.body;
    const json::object o = Obj(r.body);
    EXPECT_EQ(Indexes(o), c.want);
    EXPECT_EQ(o.at("count").to_number<uint64_t>(), c.want.size());
    EXPECT_EQ(o.at("from").to_number<uint64_t>(), c.from);
    EXPECT_EQ(o.at("to").to_number<uint64_t>(), c.to);
  }
  // Searches the raw text, which pins the exact form of the empty list in the body.
  EXPECT_NE(Get("/api/spv/headers?from=5&to=3").body.find(R"("headers":[])"), std::string::npos);

  const std::string tx = block5_.transactions[2].hash;
  struct ProofCase {
    std::string query;
    int status;
    std::string error;
  };
  // Block 6 exists but does not hold the transaction, while block 120 is one past the tip; both
  // give 404, and the error text tells them apart.
  const ProofCase proof_cases[] = {
      {"", 400, "Parameter 'block' und 'tx' erforderlich"},
      {"?block=5", 400, "Parameter 'block' und 'tx' erforderlich"},
      {"?tx=" + tx, 400, "Parameter 'block' und 'tx' erforderlich"},
      {"?block=6&tx=" + tx, 404, "TX " + tx + " nicht in Block #6 gefunden"},
      {"?block=120&tx=" + tx, 404, "block #120 nicht gefunden"},
  };
  for (const ProofCase& c : proof_cases) {
    SCOPED_TRACE(c.query);
    const Reply r = Get("/api/spv/merkle-proof" + c.query);
    EXPECT_EQ(r.status, c.status) << r.body;
    EXPECT_EQ(ErrorOf(r), c.error);
  }
  const Reply r = Get("/api/spv/merkle-proof?block=5&tx=" + tx);
  ASSERT_EQ(r.status, 200) << r.body;
  const json::object o = Obj(r.body);
  EXPECT_EQ(o.at("block_index").to_number<uint64_t>(), 5u);
  EXPECT_EQ(o.at("tx_hash").as_string(), tx);
  EXPECT_EQ(o.at("merkle_root").as_string(), block5_.merkle_root);
  // Four transactions halve twice on the way to the root, 4 to 2 to 1, and a proof has one sibling
  // for each level, hence 2.
  EXPECT_EQ(o.at("proof_size").to_number<uint64_t>(), 2u);
  EXPECT_EQ(o.at("proof").as_array().size(), 2u);
  EXPECT_TRUE(o.at("verified").as_bool());
}

TEST_F(SPVRoutesTest, VerifyTxFoldsTheHexTexts) {
  // The root for leaf "aa" with sibling "bb" on its right; `left` is the root with "bb" on its
  // left. Both are fixed texts, not computed here, so a change in how the fold joins or orders its
  // inputs fails the test.
  const std::string right = "486b34250bd4400c0aa90516fce9a9c0633a922eb40d0828cf299bc4e825acf4";
  const std::string left = "6010b9173c14b8c6aeedb265520d90e24f2321d2561557dcc59f07799f61324a";
  struct Case {
    std::string body;
    int status;
    std::string error;  // 200: "true" or "false" as the check's result
  };
  // With an empty proof the leaf itself has to equal the root: "aa" against "aa" is valid. A
  // missing proof counts as empty, so "aa" against "ab" is a plain false and not an error. An
  // empty tx_hash is refused like a missing field. No node is started, so the check works without
  // a chain.
  const Case cases[] = {
      {R"({"tx_hash":"aa","merkle_root":")" + right +
           R"(","proof":[{"hash":"bb","direction":"R"}]})",
       200, "true"},
      {R"({"tx_hash":"aa","merkle_root":")" + left +
           R"(","proof":[{"hash":"bb","direction":"L"}]})",
       200, "true"},
      {R"({"tx_hash":"aa","merkle_root":")" + right +
           R"(","proof":[{"hash":"bb","direction":"L"}]})",
       200, "false"},
      {R"({"tx_hash":"aa","merkle_root":"aa","proof":[]})", 200, "true"},
      {R"({"tx_hash":"aa","merkle_root":"ab"})", 200, "false"},
      {R"({"tx_hash":"","merkle_root":"ab"})", 400, "tx_hash und merkle_root erforderlich"},
      {R"({"tx_hash":"aa"})", 400, "tx_hash und merkle_root erforderlich"},
      {R"({"tx_hash":)", 400, "ungueltige Anfrage"},
      {R"({"tx_hash":"aa","merkle_root":"aa","proof":7})", 400, "ungueltige Anfrage"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.body);
    const Reply r = Post("/api/spv/verify-tx", c.body);
    ASSERT_EQ(r.status, c.status) << r.body;
    // A refused request has an error text but no "valid" to read, so the pass ends here.
    if (c.status != 200) {
      EXPECT_EQ(ErrorOf(r), c.error);
      continue;
    }
    EXPECT_EQ(Obj(r.body).at("valid").as_bool(), c.error == "true");
  }
  const Reply get = Get("/api/spv/verify-tx");
  EXPECT_EQ(get.status, 405);
  EXPECT_NE(get.body.find("POST erforderlich"), std::string::npos);
}

TEST_F(SPVRoutesTest, LightNodesAreCreatedInspectedAndAsked) {
  ASSERT_NE(Local("alpha", 120), nullptr);
  // Asked before the first create, so the list has to be present and empty.
  const Reply none = Get("/api/spv/light-nodes");
  ASSERT_EQ(none.status, 200);
  EXPECT_NE(none.body.find(R"("light_nodes":[])"), std::string::npos) << none.body;
  EXPECT_EQ(Obj(none.body).at("count").to_number<int>(), 0);

  const Reply made = Post("/api/spv/light-node/create", R"({"name":"x"})");
  ASSERT_EQ(made.status, 200) << made.body;
  const json::object s = Obj(made.body);
  EXPECT_EQ(s.at("name").as_string(), "x");
  EXPECT_EQ(s.at("role").as_string(), "light-client");
  EXPECT_EQ(s.at("mode").as_string(), "light-client");
  EXPECT_EQ(s.at("header_height").to_number<uint64_t>(), 0u);
  EXPECT_EQ(s.at("peer_count").to_number<int>(), 0);
  // The first header pass may be under way, or already done, as the node is created.
  const int64_t last_sync = s.at("last_sync").to_number<int64_t>();
  EXPECT_TRUE(last_sync == node::kNeverSyncedUnix || last_sync > 0) << last_sync;
  EXPECT_TRUE(s.at("syncing").is_bool());

  struct Case {
    std::string method, target, body;
    int status;
    std::string error;
  };
  // These cases build on the create above: "x" is taken by now, and "y" does not exist. In the raw
  // string, a\\b is JSON for a single backslash, so both kinds of path separator are tried.
  const Case cases[] = {
      {"POST", "/api/spv/light-node/create", R"({"name":"x"})", 400,
       "light-node x existiert bereits"},
      {"POST", "/api/spv/light-node/create", R"({"name":"../x"})", 400, "Ungueltiger Node-Name"},
      {"POST", "/api/spv/light-node/create", R"({"name":"a/b"})", 400, "Ungueltiger Node-Name"},
      {"POST", "/api/spv/light-node/create", R"({"name":"a\\b"})", 400, "Ungueltiger Node-Name"},
      {"POST", "/api/spv/light-node/create", R"({"name":".."})", 400, "Ungueltiger Node-Name"},
      {"GET", "/api/spv/light-node/status", "", 400, "Parameter 'name' erforderlich"},
      {"GET", "/api/spv/light-node/status?name=y", "", 404, "Light-Node nicht gefunden"},
      {"POST", "/api/spv/light-node/verify", R"({"name":"y","block_index":5,"tx_hash":"aa"})", 404,
       "Light-Node nicht gefunden"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.method + " " + c.target + " " + c.body);
    const Reply r = Fetch(server_->port(), c.method, c.target, kJsonKey, c.body);
    EXPECT_EQ(r.status, c.status) << r.body;
    EXPECT_EQ(ErrorOf(r), c.error);
  }
  for (const std::string target : {"/api/spv/light-node/create", "/api/spv/light-node/verify"}) {
    const Reply r = Get(target);
    EXPECT_EQ(r.status, 405) << target;
    EXPECT_NE(r.body.find("POST erforderlich"), std::string::npos);
  }
  // A refused name must leave nothing on disk, neither an "x" beside the data directory nor a
  // "light_.." inside it.
  EXPECT_FALSE(std::filesystem::exists(std::filesystem::path(tmp_.path()).parent_path() / "x"));
  EXPECT_FALSE(std::filesystem::exists(tmp_.File("light_..")));

  // Without a name the node gets one.
  const Reply unnamed = Post("/api/spv/light-node/create", "{}");
  ASSERT_EQ(unnamed.status, 200) << unnamed.body;
  const std::string generated(Obj(unnamed.body).at("name").as_string());
  // rfind with position 0 can match at the start only, so this tests for the prefix.
  EXPECT_EQ(generated.rfind("light-", 0), 0u) << generated;

  const Reply status = Get("/api/spv/light-node/status?name=x");
  ASSERT_EQ(status.status, 200);
  EXPECT_EQ(Obj(status.body).at("name").as_string(), "x");

  // The light node takes proofs from alpha's chain but holds no headers yet: a failed check is
  // an answer.
  const std::string tx = block5_.transactions[1].hash;
  const Reply verify = Post("/api/spv/light-node/verify",
                            R"({"name":"x","block_index":5,"tx_hash":")" + tx + R"("})");
  ASSERT_EQ(verify.status, 200) << verify.body;
  const json::object v = Obj(verify.body);
  EXPECT_FALSE(v.at("valid").as_bool());
  EXPECT_EQ(v.at("error").as_string(), "block #5 nicht in header-kette");
  EXPECT_EQ(v.at("block_index").to_number<uint64_t>(), 5u);
  EXPECT_EQ(v.at("tx_hash").as_string(), tx);

  const Reply all = Get("/api/spv/light-nodes");
  ASSERT_EQ(all.status, 200);
  // "x" and the node with the generated name; the refused creates added none.
  EXPECT_EQ(Obj(all.body).at("count").to_number<int>(), 2);
  EXPECT_EQ(Obj(all.body).at("light_nodes").as_array().size(), 2u);
}

TEST(LeadingDigitsTest, ReadsTheDigitsInFront) {
  struct Case {
    std::string text;
    uint64_t want;
  };
  // A sign or a space in front is not skipped and gives 0. The largest 64-bit value is still read
  // in full, and one more gives 0 instead of wrapping or stopping at the maximum.
  const Case cases[] = {{"", 0},
                        {"abc", 0},
                        {"12", 12},
                        {"12abc", 12},
                        {"-3", 0},
                        {" 4", 0},
                        {"007", 7},
                        {"18446744073709551615", UINT64_MAX},
                        {"18446744073709551616", 0}};
  for (const Case& c : cases) EXPECT_EQ(LeadingDigits(c.text), c.want) << c.text;
}

}  // namespace
}  // namespace zovuduv::api::testing
