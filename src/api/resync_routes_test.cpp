/*
 * Tests the resync in two layers. A table checks PlanResync and ResyncModeText with plain numbers;
 * the fixture tests post to a server whose manager holds local chains and compare replies, chain
 * heights, log lines, the operation count and the recorded catch-up calls. In a fixture test
 * Server() has to run before Post, because it creates the server that Post talks to.
 */
#include "api/resync_routes.h"

#include <gtest/gtest.h>

#include <boost/json/object.hpp>
#include <boost/json/parse.hpp>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "api/test_client.h"
#include "api/test_server.h"
#include "core/snapshot/snapshot_store.h"
#include "node/manager/chain_manager_test_support.h"
#include "util/file.h"
#include "util/format.h"

namespace zovuduv::api {
namespace {

namespace json = boost::json;
using testing::kKey;
using testing::Reply;
using testing::TestServer;

// The safe height is an input here and not worked out: the "1000 back" case simply passes 4000. In
// safe mode the cases turn on whether that input lies below the tip's index, height - 1.
TEST(ResyncPlanTest, TargetFollowsTheModeAndTheChain) {
  constexpr auto kCut = ResyncStep::kCut;
  constexpr auto kSkip = ResyncStep::kSkip;
  constexpr auto kInvalid = ResyncStep::kInvalidTarget;
  struct Case {
    std::string name;
    ResyncMode mode;
    uint64_t height;
    uint64_t safe;
    std::optional<uint64_t> requested;
    ResyncStep::Kind kind;
    uint64_t target;
  };
  const std::vector<Case> cases = {
      {"full keeps blocks 0 and 1", ResyncMode::kFull, 5000, 0, {}, kCut, 1},
      {"target below the height", ResyncMode::kTarget, 5000, 0, 4000, kCut, 4000},
      {"target at the height", ResyncMode::kTarget, 5000, 0, 5000, kInvalid, 0},
      {"target 0", ResyncMode::kTarget, 5000, 0, 0, kInvalid, 0},
      {"target that is no number", ResyncMode::kTarget, 5000, 0, std::nullopt, kInvalid, 0},
      {"safe at the snapshot", ResyncMode::kSafe, 5000, 4980, {}, kCut, 4980},
      {"safe with the snapshot at the tip goes 100 back",
       ResyncMode::kSafe,
       5000,
       4999,
       {},
       kCut,
       4900},
      {"safe without snapshot goes 1000 back", ResyncMode::kSafe, 5000, 4000, {}, kCut, 4000},
      {"safe on a short chain without snapshot", ResyncMode::kSafe, 800, 1, {}, kCut, 1},
      {"safe below 100 with the snapshot at the tip", ResyncMode::kSafe, 50, 49, {}, kSkip, 0},
      {"safe 100 back reaching 0 keeps block 1", ResyncMode::kSafe, 100, 99, {}, kCut, 1},
      {"a chain of height 1 is left alone", ResyncMode::kFull, 1, 1, {}, kSkip, 0},
      {"a chain of height 1 never refuses a target", ResyncMode::kTarget, 1, 1, std::nullopt, kSkip,
       0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const ResyncStep step = PlanResync(c.mode, c.height, c.safe, c.requested);
    EXPECT_EQ(step.kind, c.kind);
    // The target has a meaning only for a cut, so it is left unchecked for the other kinds.
    if (c.kind == kCut) {
      EXPECT_EQ(step.target, c.target);
    }
  }
  EXPECT_EQ(ResyncModeText(ResyncMode::kSafe, 0), "sicher");
  EXPECT_EQ(ResyncModeText(ResyncMode::kFull, 1), "vollstaendig");
  EXPECT_EQ(ResyncModeText(ResyncMode::kTarget, 4000), "auf #4000");
}

class ResyncRoutesTest : public node::testing::ChainManagerTest {
 protected:
  // Builds a new server on each call and replaces the one before, so the tests call it once and
  // use server_ from then on.
  TestServer& Server() {
    ServerOptions o = testing::FastOptions();
    o.node_manager = &mgr();
    server_ = std::make_unique<TestServer>(std::move(o));
    EXPECT_TRUE(server_->listen.ok());
    return *server_;
  }
  // Sends the key with each request, and needs Server() to have run, since server_ is null before
  // that.
  Reply Post(const std::string& target, const std::string& body = "") {
    return testing::Fetch(server_->port(), "POST", target, kKey, body);
  }
  // Text that does not parse fails the test here. A result that is no object becomes an empty one,
  // so the caller still has something to index.
  static json::object Obj(const std::string& text) {
    boost::system::error_code ec;
    json::value v = json::parse(text, ec);
    EXPECT_FALSE(ec) << text;
    return v.is_object() ? v.get_object() : json::object{};
  }
  uint64_t HeightOf(const std::string& name) {
    return mgr().GetNode(name).value()->chain()->GetHeight();
  }

  std::unique_ptr<TestServer> server_;
};

// The third case packs two precedence rules together: "force=1" in the query is not "true", so the
// body decides, and there force beats the height of 5.
TEST_F(ResyncRoutesTest, TargetAndFullModeCutEveryChainAndStartTheCatchUp) {
  ASSERT_NE(Local("alpha", 40, 0), nullptr);
  ASSERT_NE(Local("bravo", 30, 1), nullptr);
  Server();
  struct Case {
    std::string target;
    std::string body;
    // One more than the target, because the target is the index of the newest block kept and the
    // height counts from block 0: cutting to #20 leaves 21 blocks.
    uint64_t height_after;
    std::string mode;
    uint64_t note;
  };
  // Each case cuts below the one before, so both chains are cut each time.
  const std::vector<Case> cases = {
      {"/api/chain/resync?height=20", "", 21, "auf #20", 20},
      {"/api/chain/resync", R"({"height":10})", 11, "auf #10", 10},
      {"/api/chain/resync?force=1", R"({"force":true,"height":5})", 2, "vollstaendig", 1},
  };
  int catch_ups = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.target + " " + c.body);
    const Reply r = Post(c.target, c.body);
    ASSERT_EQ(r.status, 200) << r.body;
    // Compared byte for byte. The keys come out in alphabetical order, not in the order in which
    // the handler lists them.
    EXPECT_EQ(r.body, util::Format(R"({"message":"2 Nodes zurueckgesetzt [%s] (Zielhoehe: #%d))"
                                   R"( — Resync von Peers laeuft","mode":"%s",)"
                                   R"("nodes_truncated":2,"success":true})"
                                   "\n",
                                   c.mode, c.note, c.mode));
    EXPECT_EQ(HeightOf("alpha"), c.height_after);
    EXPECT_EQ(HeightOf("bravo"), c.height_after);
    // The catch-up runs in a task and may not have started when the reply arrives, hence the wait.
    // The running total rises by one per request, although each request cuts two chains.
    EXPECT_TRUE(rec_->WaitFor("HttpFastSyncIfNeeded", ++catch_ups));
    EXPECT_EQ(OpCount("user_chain_resync"), catch_ups);
  }
  // The first number is the block count before the cut and the second the newest index kept. In
  // the same way "#11" for bravo below is the height left by the cut to #10.
  EXPECT_EQ(CountLinesOf("alpha",
                         "RESYNC [auf #20]: Chain von #40 auf #20 zurueckgesetzt "
                         "(via Dashboard)"),
            1);
  EXPECT_EQ(CountLinesOf("bravo",
                         "RESYNC [vollstaendig]: Chain von #11 auf #1 zurueckgesetzt "
                         "(via Dashboard)"),
            1);
}

// A target one chain cannot take leaves every chain as it was, also those listed before it.
TEST_F(ResyncRoutesTest, RefusedTargetCutsNoChain) {
  // The heights are chosen so that a target of 20 fits alpha (40) but not bravo (10). A handler
  // that cut while it was still checking could shorten alpha before it refused. The target 40 is
  // too high for both, and 0, "abc" and -5 are no valid targets for a chain of either height.
  ASSERT_NE(Local("alpha", 40, 0), nullptr);
  ASSERT_NE(Local("bravo", 10, 1), nullptr);
  Server();
  const std::vector<std::string> refused = {
      "/api/chain/resync?height=20", "/api/chain/resync?height=40", "/api/chain/resync?height=0",
      "/api/chain/resync?height=abc", "/api/chain/resync?height=-5"};
  for (const std::string& target : refused) {
    SCOPED_TRACE(target);
    const Reply r = Post(target);
    EXPECT_EQ(r.status, 400);
    EXPECT_EQ(r.body, R"({"error":"Ungueltige Zielhoehe"})"
                      "\n");
    EXPECT_EQ(HeightOf("alpha"), 40u);
    EXPECT_EQ(HeightOf("bravo"), 10u);
  }
  // A refusal returns before the metric and the task, so neither leaves a trace.
  EXPECT_EQ(OpCount("user_chain_resync"), 0);
  EXPECT_EQ(rec_->Count("HttpFastSyncIfNeeded"), 0);
}

// Safe mode goes back to the stored snapshot, unless it is the tip's block: then 100 back,
// which a chain below 100 cannot go, so it is left alone.
TEST_F(ResyncRoutesTest, SafeModeGoesBackToTheStoredSnapshot) {
  node::NodePtr n = Local("alpha", 30, 0);
  ASSERT_NE(n, nullptr);
  Server();
  util::Result<core::StateSnapshot> snap = n->chain()->LoadSnapshot();
  ASSERT_TRUE(snap.ok()) << snap.error().message();
  const uint64_t s = snap->height;
  // These two checks secure the premise of the first post: the snapshot lies above block 1 and
  // below the tip's index, so safe mode cuts to it and does not use the 100-block fallback.
  ASSERT_GT(s, 1u);
  ASSERT_LT(s + 1, n->chain()->GetHeight());

  // A body that is no JSON is not an error; it leaves the default safe mode.
  Reply r = Post("/api/chain/resync", "kein json");
  ASSERT_EQ(r.status, 200);
  EXPECT_EQ(Obj(r.body)["mode"].as_string(), "sicher");
  EXPECT_EQ(Obj(r.body)["nodes_truncated"], 1);
  // Block s becomes the tip, so s + 1 blocks remain and the safe height now equals height - 1. The
  // second post depends on this state.
  EXPECT_EQ(n->chain()->GetHeight(), s + 1);
  EXPECT_TRUE(rec_->WaitFor("HttpFastSyncIfNeeded", 1));

  // Now the snapshot is the tip's block.
  r = Post("/api/chain/resync");
  ASSERT_EQ(r.status, 200);
  // Nothing was cut, so the message has no target note, but success is still true.
  EXPECT_EQ(r.body, R"({"message":"0 Nodes zurueckgesetzt [sicher] — Resync von Peers laeuft",)"
                    R"("mode":"sicher","nodes_truncated":0,"success":true})"
                    "\n");
  EXPECT_EQ(n->chain()->GetHeight(), s + 1);
  // Still 1, from the first post: a request that cuts nothing is not recorded.
  EXPECT_EQ(OpCount("user_chain_resync"), 1);
}

// Starts without nodes and adds one later under the same server, which works because the handler
// asks the manager for its nodes on each request. The GET cases get 405 and not 503, so the method
// is checked before the nodes.
TEST_F(ResyncRoutesTest, NothingToCutAndRefusals) {
  Server();
  struct Case {
    std::string method;
    std::string target;
    int status;
    std::string body;
  };
  const std::vector<Case> without_nodes = {
      {"POST", "/api/chain/resync", 503, R"({"error":"Keine Nodes verfuegbar"})"},
      {"GET", "/api/chain/resync", 405, R"({"error":"POST erforderlich"})"},
      {"GET", "/api/chain/emergency-reset", 405, R"({"error":"POST erforderlich"})"},
  };
  for (const Case& c : without_nodes) {
    SCOPED_TRACE(c.method + " " + c.target);
    const Reply r = testing::Fetch(server_->port(), c.method, c.target, kKey);
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.body, c.body + "\n");
  }
  // A chain of height 1 is never cut, whatever the mode.
  ASSERT_NE(Local("alpha", 1, 0), nullptr);
  // Even "height=abc" is answered with 200, since a chain of height 1 is skipped before its target
  // is looked at. The mode reads "sicher" for the forced request too, because no chain was tall
  // enough to set another text.
  for (const std::string target :
       {"/api/chain/resync", "/api/chain/resync?force=true", "/api/chain/resync?height=abc"}) {
    SCOPED_TRACE(target);
    const Reply r = Post(target);
    ASSERT_EQ(r.status, 200);
    EXPECT_EQ(Obj(r.body)["nodes_truncated"], 0);
    EXPECT_EQ(Obj(r.body)["mode"].as_string(), "sicher");
    EXPECT_EQ(Obj(r.body)["success"], true);
  }
  EXPECT_EQ(OpCount("user_chain_resync"), 0);
}

TEST_F(ResyncRoutesTest, EmergencyResetAnswersTheManagersRebuild) {
  node::NodePtr a = Local("alpha", 5, 0);
  node::NodePtr b = Local("bravo", 3, 1);
  ASSERT_NE(a, nullptr);
  ASSERT_NE(b, nullptr);
  Server();
  const std::string snapshot =
      a->chain()->SnapshotDir() + "/" + std::string(core::kSnapshotFileName);
  // Puts a file in place for alpha only, which accounts for the single deleted snapshot in the
  // reply. Its contents do not matter to the test, only that it is gone afterwards.
  ASSERT_TRUE(util::WriteFileAtomic(snapshot, "{}").ok());

  const Reply r = Post("/api/chain/emergency-reset");
  ASSERT_EQ(r.status, 200);
  // The heights follow the order in which the nodes were added, alpha with 5 and bravo with 3.
  EXPECT_EQ(r.body, R"({"heights":[5,3],"message":"State-Rebuild abgeschlossen: 1 Snapshots )"
                    R"(geloescht, 2 Nodes neu aufgebaut","nodes_rebuilt":2,)"
                    R"("snapshots_deleted":1,"success":true})"
                    "\n");
  EXPECT_FALSE(util::FileExists(snapshot));
  // The rebuild renews the state from the stored blocks and, unlike a resync, shortens no chain.
  EXPECT_EQ(a->chain()->GetHeight(), 5u);
}

}  // namespace
}  // namespace zovuduv::api
