/*
 * Tests the pause and validator-state routes over HTTP against nodes made by the base fixture's
 * chain manager. A test creates its nodes, calls Server and then sends requests; ledger and
 * validator state are written straight into the chain under its writer lock to set up cases that
 * would otherwise need many blocks. Answers are compared byte for byte, so member order, escaping
 * and the closing newline are part of what is checked.
 */
#include "api/validator_routes.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "api/test_client.h"
#include "api/test_server.h"
#include "core/transaction/transaction.h"
#include "node/manager/chain_manager_test_support.h"
#include "util/format.h"

namespace zovuduv::api {
namespace {

using testing::Headers;
using testing::kKey;
using testing::Reply;
using testing::TestServer;

class ValidatorRoutesTest : public node::testing::ChainManagerTest {
 protected:
  // Call it before Post, which uses server_ unchecked. Without a manager the option stays at its
  // default, which the routes see as null.
  TestServer& Server(bool with_manager = true) {
    ServerOptions o = testing::FastOptions();
    if (with_manager) o.node_manager = &mgr();
    server_ = std::make_unique<TestServer>(std::move(o));
    EXPECT_TRUE(server_->listen.ok());
    return *server_;
  }
  Reply Post(const std::string& body, const Headers& headers = kKey) {
    return testing::Fetch(server_->port(), "POST", "/api/validator/pause", headers, body);
  }
  // Filters by type, so other transactions in the pool do not disturb the counts.
  std::vector<core::Transaction> Pauses(const node::Node& n) {
    std::vector<core::Transaction> out;
    for (core::Transaction& tx : n.chain()->Pool().Pending()) {
      if (tx.type == core::kTxValidatorPause) out.push_back(std::move(tx));
    }
    return out;
  }

  // Belongs to the derived class, so it is destroyed before the base fixture's manager that its
  // handlers use.
  std::unique_ptr<TestServer> server_;
};

TEST_F(ValidatorRoutesTest, PauseRoutePoolsTheTransactionOrAnswersTheError) {
  node::NodePtr v = Create("v1", "validator", 1);
  ASSERT_NE(v, nullptr);
  ASSERT_NE(Local("cand", 1, 2), nullptr);
  // Gives "cand" a role that may not pause, so its case below fails on the role and not on an
  // unknown name.
  ASSERT_TRUE(mgr().ForceSetNodeRole("cand", "candidate").ok());
  Server();
  // A chain that does not know the validator yet could take no block with its pause.
  const Reply young = Post(R"({"name":"v1"})");
  EXPECT_EQ(young.status, 400);
  EXPECT_EQ(young.body,
            "{\"error\":\"Validator v1 ist der Chain noch nicht bekannt (kein Block, keine "
            "Registrierung, kein Alive-Eintrag) \u2014 Pause nicht gesendet\"}\n");
  // The refusal must come before anything enters the pool.
  EXPECT_TRUE(Pauses(*v).empty());
  {
    // Known by a liveness record and paused, so both actions can land.
    util::WriterLock l(&v->chain()->mu());
    core::LedgerState& ledger = v->chain()->LedgerLocked();
    ledger.validator_alive_blocks[v->address()] = {1, "v1", ""};
    ledger.validator_pause_start["v1"] = 1;
    ledger.validator_pause_end["v1"] = 100;
  }
  struct Case {
    std::string body;
    int status;
    std::string answer;
    std::string data;  // the pooled payload when accepted
  };
  // Without a duration the payload carries 10 blocks; a clear drops the 5 that was sent. 1000 is
  // over the limit of 720, and -1 does not fit an unsigned number, so the body as a whole is
  // refused.
  const std::vector<Case> cases = {
      {R"({"name":"v1"})", 200,
       R"({"success":true,"message":"validator_pause-TX in den Pool eingestellt","name":"v1","action":"start"})",
       R"({"node_name":"v1","action":"start","duration_blocks":10,"reason":"api"})"},
      {R"({"name":"v1","action":"clear","duration_blocks":5})", 200,
       R"({"success":true,"message":"validator_pause-TX in den Pool eingestellt","name":"v1","action":"clear"})",
       R"({"node_name":"v1","action":"clear"})"},
      {R"({"name":"v1","duration_blocks":1000})", 400,
       R"j({"error":"duration_blocks \u003e max (720)"})j", ""},
      {R"({"name":"v1","action":"stop"})", 400, R"({"error":"action muss start oder clear sein"})",
       ""},
      {R"({"name":"cand"})", 400, R"({"error":"Node cand ist kein Mining-Validator"})", ""},
      {R"({"name":"ghost"})", 400, R"({"error":"node 'ghost' nicht gefunden"})", ""},
      {R"({"action":"start"})", 400, R"({"error":"name erforderlich"})", ""},
      {R"({"name":"v1","duration_blocks":-1})", 400, R"({"error":"Ungueltiger JSON-Body"})", ""},
      {"nicht json", 400, R"({"error":"Ungueltiger JSON-Body"})", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.body);
    // Empties the pool so that each case sees only its own transaction.
    v->chain()->Pool().RemoveTransactions(v->chain()->Pool().Pending());
    // Moves the time on between cases, so two pauses with the same content are not created at the
    // same instant.
    clock_.Advance(std::chrono::seconds(1));
    const Reply r = Post(c.body);
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.body, c.answer + "\n");
    const std::vector<core::Transaction> pooled = Pauses(*v);
    // An empty payload marks a refused case, which must leave the pool empty.
    if (c.data.empty()) {
      EXPECT_TRUE(pooled.empty());
    } else {
      // Stops the test here if the pool is empty, since front() would then be undefined.
      ASSERT_EQ(pooled.size(), 1u);
      EXPECT_EQ(pooled.front().data, c.data);
    }
  }
  const Reply get = testing::Fetch(server_->port(), "GET", "/api/validator/pause", kKey);
  EXPECT_EQ(get.status, 405);
  EXPECT_EQ(get.body, "POST erforderlich\n");

  // A script on the node's own machine pauses without a session.
  v->chain()->Pool().RemoveTransactions(v->chain()->Pool().Pending());
  clock_.Advance(std::chrono::seconds(1));
  // Empty headers carry no credentials; the request passes because it comes from loopback.
  EXPECT_EQ(Post(R"({"name":"v1"})", {}).status, 200);
  EXPECT_EQ(Pauses(*v).size(), 1u);
}

TEST_F(ValidatorRoutesTest, WithoutManagerBothRoutesAnswer503) {
  Server(false);
  // The pause route names the missing manager, while the state route treats it as an empty list of
  // nodes, hence the two texts.
  EXPECT_EQ(Post(R"({"name":"v1"})").body, R"({"error":"Manager nicht verfuegbar"})"
                                           "\n");
  const Reply s = testing::Fetch(server_->port(), "GET", "/api/vnext/validator-state", kKey);
  EXPECT_EQ(s.status, 503);
  EXPECT_EQ(s.body, R"({"error":"Keine Nodes verfuegbar"})"
                    "\n");
}

// "bravo" is higher (6 against 3) and listed second, so the route has to compare heights and not
// take the first node.
TEST_F(ValidatorRoutesTest, StateRouteShowsTheHighestChainsRecord) {
  node::NodePtr low = Local("alpha", 3, 1);
  node::NodePtr high = Local("bravo", 6, 2);
  ASSERT_TRUE(low && high);
  Server();
  {
    util::WriterLock l(&high->chain()->mu());
    core::ValidatorState st;
    // Differs from the chain's height of 6 on purpose, to show that current_height and
    // state_height come from different sources.
    st.height = 5;
    st.epoch_start = 0;
    core::ValidatorRecord b{.name = "b",
                            .committee_weight = 7,
                            .is_active = true,
                            .last_alive_height = 4,
                            .window_blocks = 2,
                            .window_alive = 1,
                            .discipline_score = 50,
                            .attest_miss_streak = 0,
                            .epoch_committee_slots = 3,
                            .epoch_attestations = 2};
    // Inserted after "b" and inactive, so the expected answer proves both the sorting by name and
    // the separate active count.
    core::ValidatorRecord a = b;
    a.name = "a";
    a.is_active = false;
    a.committee_weight = 0;
    st.validators["b"] = b;
    st.validators["a"] = a;
    // The genesis block's producer, as the replay from block 0 records it: no validator.
    core::ValidatorRecord g = b;
    // Active like "b", yet the answer must show two validators and one active: the record is left
    // out of the rows and both counts.
    g.name = "genesis";
    st.validators["genesis"] = g;
    high->chain()->ValidatorStateLocked() = st;
  }
  // Taken from the stored state, which includes the genesis record, so the hash covers more than
  // the rows show.
  const std::string hash = high->chain()->GetValidatorState()->Hash();
  const Reply r = testing::Fetch(server_->port(), "GET", "/api/vnext/validator-state", kKey);
  EXPECT_EQ(r.status, 200);
  // All records are copies of "b", so only weight and activity vary between rows.
  const std::string row =
      R"("committee_weight":%d,"is_active":%s,"last_alive_height":4,"window_blocks":2,)"
      R"("window_alive":1,"discipline_score":50,"attest_miss_streak":0,)"
      R"("epoch_committee_slots":3,"epoch_attestations":2})";
  EXPECT_EQ(r.body, R"({"active":true,"upgrade_height":0,"current_height":6,"state_height":5,)"
                    R"("epoch_start":0,"state_hash":")" +
                        hash + R"(","validator_count":2,"active_count":1,"validators":[)" +
                        R"({"name":"a",)" + util::Format(row, 0, "false") + R"(,{"name":"b",)" +
                        util::Format(row, 7, "true") + "]}\n");

  {
    util::WriterLock l(&high->chain()->mu());
    // Removes the state while the chain stays, which leads to the answer with a null state.
    high->chain()->ValidatorStateLocked().reset();
  }
  const Reply none = testing::Fetch(server_->port(), "GET", "/api/vnext/validator-state", kKey);
  EXPECT_EQ(none.body, R"({"state":null,"active":true,"upgrade_height":0,"current_height":6,)"
                       R"("validator_count":0,"state_hash":""})"
                       "\n");
}

TEST_F(ValidatorRoutesTest, AFirstNodeWithoutChainIsNoActiveNode) {
  // "alpha" gets no chain; "bravo" a real one.
  node::ChainLoader real = loader_;
  loader_ = [real](const node::ChainRequest& r) -> util::Result<std::unique_ptr<core::Blockchain>> {
    // A successful result holding a null pointer, so the node is created but has no chain.
    if (r.node_dir.ends_with("/alpha")) return std::unique_ptr<core::Blockchain>();
    return real(r);
  };
  // "alpha" must come first in the manager's list; it is created first and also sorts first.
  ASSERT_NE(Create("alpha", "peer", 1), nullptr);
  ASSERT_NE(Local("bravo", 3, 2), nullptr);
  // Checks the setup: with a chain here, the 503 below would prove nothing.
  ASSERT_EQ(mgr().GetNode("alpha").value()->chain(), nullptr);
  Server();
  const Reply r = testing::Fetch(server_->port(), "GET", "/api/vnext/validator-state", kKey);
  EXPECT_EQ(r.status, 503);
  EXPECT_EQ(r.body, R"({"error":"Kein aktiver Node"})"
                    "\n");
}

}  // namespace
}  // namespace zovuduv::api
