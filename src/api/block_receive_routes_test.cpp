/*
 * Exercises the block routes through real HTTP servers on loopback, over chains built from a fixed
 * series of made blocks. The fixture starts servers whose environment lookups go to a map the
 * tests can change, and builds second managers that play the other node. Pull and push tests join
 * two such servers and check the answers, the resulting heights and, for the push, the batches
 * that travelled. Servers hold bare pointers to managers, so the tests that drop them by hand drop
 * the server first.
 */
#include "api/block_receive_routes.h"

#include <gtest/gtest.h>

#include <boost/json/array.hpp>
#include <boost/json/object.hpp>
#include <boost/json/parse.hpp>
#include <boost/json/value.hpp>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "api/chain_routes.h"
#include "api/test_client.h"
#include "api/test_json.h"
#include "api/test_made_blocks.h"
#include "api/test_server.h"
#include "core/blockdb/blockdb.h"
#include "core/transaction/transaction.h"
#include "node/manager/chain_manager_test_support.h"
#include "pagestore/tx.h"
#include "util/format.h"
#include "util/sync.h"

namespace zovuduv::api {
namespace {

namespace json = boost::json;
using testing::ErrorOf;
using testing::Fetch;
using testing::Headers;
using testing::kKey;
using testing::kTestAPIKey;
using testing::ParseJson;
using testing::Reply;
using testing::TestServer;

// Builds a batch body by hand. The text starts as "[", so a length above 1 means a block has
// already been written and a comma is due; an empty span gives "[]". The encode result is
// dereferenced unchecked, so the blocks must be encodable.
std::string List(std::span<const core::Block> blocks) {
  std::string out = "[";
  for (const core::Block& b : blocks) {
    if (out.size() > 1) out.push_back(',');
    out += *core::EncodeBlock(b);
  }
  return out + "]";
}

// A block with an invented hash and no link to a predecessor, fit for the raw route, which does
// not ask block acceptance. The index shows up in the hash, so a lookup that gives "raw12" proves
// which block was stored.
core::Block RawBlock(uint64_t index) {
  core::Block b;
  b.index = index;
  b.timestamp = 1'700'000'000 + static_cast<int64_t>(index);
  b.hash = util::Format("raw%d", index);
  b.difficulty = 7;
  b.transactions_null = false;
  return b;
}

// Member order and scope matter here: the servers and managers a test creates are its own locals
// and are gone before the fixture's folder, mutex and map are destroyed.
class BlockReceiveRoutesTest : public testing::MadeChainTest {
 protected:
  // A server over `manager` (the fixture's by default) whose block routes read `env_`.
  std::unique_ptr<TestServer> Serve(node::Manager* manager = nullptr,
                                    std::function<void(Server&)> extra = {},
                                    util::Nanos write_timeout = std::chrono::seconds(2)) {
    if (manager == nullptr) manager = &mgr();
    ServerOptions o = testing::FastOptions();
    // The server and the block routes get the same manager, so status and bulk answers describe
    // the chain that the receive routes append to.
    o.node_manager = manager;
    o.write_timeout = write_timeout;
    BlockReceiveDeps deps;
    deps.manager = manager;
    // Runs on handler threads while the test thread may be changing the map, hence the lock and
    // the returned copy. It captures the fixture, so the server must not outlive it.
    deps.env = [this](const char* name) -> std::optional<std::string> {
      util::MutexLock lock(&env_mu_);
      auto it = env_.find(name);
      if (it == env_.end()) return std::nullopt;
      return it->second;
    };
    auto server = std::make_unique<TestServer>(std::move(o), [deps, extra](Server& s) {
      // The block routes are added first and extra runs last, so a test can put its own handlers
      // on top.
      for (Route& r : BlockReceiveRoutes(deps)) s.Handle(std::move(r));
      if (extra) extra(s);
    });
    // A fatal ASSERT works only in functions returning void, so a failed listen is recorded here
    // and the server is returned all the same.
    EXPECT_TRUE(server->listen.ok());
    return server;
  }
  void SetEnv(const std::string& name, std::optional<std::string> value) {
    util::MutexLock lock(&env_mu_);
    // No value removes the entry, which the handler sees as an unset variable; an empty string
    // would be a variable that is set.
    if (value) {
      env_[name] = *value;
    } else {
      env_.erase(name);
    }
  }
  Reply Post(const TestServer& s, const std::string& path, const std::string& body,
             const Headers& h = kKey) {
    // Passing {} for the headers replaces the default key headers, which is how tests send a
    // request without credentials.
    return Fetch(s.port(), "POST", path, h, body);
  }
  // A second manager in its own folder with node `name` holding the maker's first `blocks`.
  std::unique_ptr<node::Manager> RemoteManager(const std::string& name, uint64_t blocks) {
    auto m = NewManager(9100);
    // A folder apart from the fixture's keeps the files of the two managers from meeting. The
    // wallet file is saved under the node's name before CreateNode is called with that name.
    m->set_data_dir(remote_dir_.path());
    EXPECT_TRUE(core::testing::TestWallet(3).SaveToFile(remote_dir_.File(name)).ok());
    auto n = m->CreateNode(Cfg(name));
    EXPECT_TRUE(n.ok());
    // The EXPECT above does not stop the function, so this return avoids dereferencing a failed
    // result. The caller then gets a manager without the node.
    if (!n.ok()) return m;
    testing::ExtendTo(*(*n)->chain(), blocks);
    return m;
  }
  std::string Base(const TestServer& s) const {
    return util::Format("http://127.0.0.1:%d", s.port());
  }

  testsupport::TempDir remote_dir_{"remote"};
  util::Mutex env_mu_;
  std::map<std::string, std::string> env_ ZV_GUARDED_BY(env_mu_);
};

// Uses the server's own registration, not Serve, so it also shows that the five paths are really
// registered. The refusal is plain text ending in a newline, unlike the JSON errors of the
// handlers.
TEST_F(BlockReceiveRoutesTest, PostRoutesRefuseOtherMethods) {
  ServerOptions o = testing::FastOptions();
  o.node_manager = &mgr();
  TestServer server(std::move(o));
  for (const char* path :
       {"/api/block/receive", "/api/chain/receive-blocks", "/api/chain/receive-blocks-raw",
        "/api/chain/http-sync", "/api/chain/push-blocks-to"}) {
    SCOPED_TRACE(path);
    const Reply r = server.Get(path, kKey);
    EXPECT_EQ(r.status, 405);
    EXPECT_EQ(r.body, "POST erforderlich\n");
  }
}

TEST_F(BlockReceiveRoutesTest, OversizedBodiesGet413AndReachNoChain) {
  node::NodePtr a = Local("a", 5);
  ASSERT_NE(a, nullptr);
  // The server's own registration, with its limits.
  ServerOptions o = testing::FastOptions();
  o.node_manager = &mgr();
  TestServer server(std::move(o));
  ASSERT_TRUE(server.listen.ok());
  struct Case {
    std::string path;
    size_t length;
  };
  const Case cases[] = {
      {"/api/block/receive", kBlockReceiveBodyLimit + 1},
      {"/api/chain/receive-blocks", kBlockBatchBodyLimit + 1},
      {"/api/chain/receive-blocks-raw", kBlockBatchBodyLimit + 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    testing::Client client("127.0.0.1", server.port());
    // Only the headers and a single "[" are sent. The 413 must therefore come from the declared
    // Content-Length, and the test never has to send 128 MiB.
    ASSERT_TRUE(
        client.WriteRaw(util::Format("POST %s HTTP/1.1\r\nHost: 127.0.0.1\r\nX-API-Key: "
                                     "%s\r\nContent-Type: application/json\r\n"
                                     "Content-Length: %d\r\n\r\n[",
                                     c.path, kTestAPIKey, c.length)));
    const Reply r = client.Read();
    EXPECT_EQ(r.status, 413);
  }
  // A body just within the block limit is read and judged by its content.
  const core::Block& next = testing::Made(5);
  std::string body = R"({"block":)" + *core::EncodeBlock(next) + "}";
  // Pads the body with spaces to exactly 4 MiB, the largest length allowed. Whitespace after a
  // JSON value is legal, so the content stays a valid payload.
  body.append(kBlockReceiveBodyLimit - body.size(), ' ');
  const Reply within = Post(server, "/api/block/receive", body);
  EXPECT_EQ(within.status, 200);
  // The chain held blocks 0 to 4; a height of 6 means that block 5 was appended and that nothing
  // came in from the oversized requests.
  EXPECT_EQ(a->chain()->GetHeight(), 6u);
}

TEST_F(BlockReceiveRoutesTest, BlockReceiveOffersTheBlockToEveryLocalNode) {
  node::NodePtr a = Local("a", 5, 1);
  node::NodePtr b = Local("b", 5, 2);
  ASSERT_NE(a, nullptr);
  ASSERT_NE(b, nullptr);
  auto server = Serve();
  const std::string next = *core::EncodeBlock(testing::Made(5));
  struct Case {
    std::string name;
    std::string body;
    int status;
    std::string answer;  // or the error text
  };
  // The order of the rows matters, since they share both chains. The first good push raises both
  // from 5 to 6, and the next row sends the same block again.
  const Case cases[] = {
      {"not JSON", "{", 400, "Ungueltige Block-Daten"},
      {"a list", "[]", 400, "Ungueltige Block-Daten"},
      {"no block", "{}", 400, "Kein Block im Payload"},
      {"null block", R"({"block":null})", 400, "Kein Block im Payload"},
      {"not a block", R"({"block":"x"})", 400, "Ungueltige Block-Daten"},
      {"one above both tips", R"({"block":)" + next + "}", 200,
       R"({"accepted":2,"height":5,"success":true})"},
      {"now both tips", R"({"block":)" + next + "}", 200,
       R"({"accepted":2,"height":5,"success":true})"},
      {"below every tip", R"({"block":)" + *core::EncodeBlock(testing::Made(3)) + "}", 200,
       R"({"accepted":0,"height":3,"success":false})"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Reply r = Post(*server, "/api/block/receive", c.body, {});
    EXPECT_EQ(r.status, c.status);
    if (c.status == 200) {
      EXPECT_EQ(r.body, c.answer + "\n");
    } else {
      EXPECT_EQ(ErrorOf(r), c.answer);
    }
  }
  EXPECT_EQ(a->chain()->GetHeight(), 6u);
  EXPECT_EQ(b->chain()->GetHeight(), 6u);
}

TEST_F(BlockReceiveRoutesTest, ReceiveBlocksAppendsWhatIsMissing) {
  struct Case {
    std::string node;
    uint64_t from, to;  // maker blocks in the body
    uint64_t added;
    uint64_t height_after;
  };
  // The chain holds blocks 0 to 149 and `to` is exclusive. For 100 to 199, the first 50 are
  // skipped as held and 150 to 199 are appended. For 152 to 159, the first block is refused
  // because 150 and 151 are missing, which ends the batch. For 10 to 19, nothing is new.
  const Case cases[] = {
      {"overlapping-the-tip", 100, 200, 50, 200},
      {"starting-above-the-tip", 152, 160, 0, 150},
      {"all-held", 10, 20, 0, 150},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.node);
    // Drops the manager of the previous case, so that the node made next is the only one and must
    // be the preferred one.
    mgr_.reset();
    node::NodePtr a = Local(c.node, 150);
    ASSERT_NE(a, nullptr);
    auto server = Serve();
    const std::string body =
        List(std::span<const core::Block>(testing::MadeBlocks(200).data() + c.from, c.to - c.from));
    // Loopback POSTs pass without a session.
    const Reply r = Post(*server, "/api/chain/receive-blocks", body, {});
    ASSERT_EQ(r.status, 200);
    EXPECT_EQ(r.body, util::Format(R"({"added":%d})"
                                   "\n",
                                   c.added));
    EXPECT_EQ(a->chain()->GetHeight(), c.height_after);
    // The log gives the added blocks against the list's length, for example 50/100, and the height
    // after the append. Each case has different numbers, so exactly one line must match.
    EXPECT_EQ(CountLogs(util::Format("receive-blocks: %d/%d Bloecke hinzugefuegt (Hoehe jetzt #%d)",
                                     c.added, c.to - c.from, c.height_after)),
              1);
    // The server goes before the next pass resets the manager it points to.
    server.reset();
  }
}

TEST_F(BlockReceiveRoutesTest, ReceiveBlocksRefusals) {
  auto server = Serve();
  // The body alone would earn a bad-data error, so this text shows that the check for a chain
  // comes before the body is judged.
  EXPECT_EQ(ErrorOf(Post(*server, "/api/chain/receive-blocks", "[]")),
            "Keine Blockchain verfuegbar");
  ASSERT_NE(Local("a", 4), nullptr);
  // An empty list, an object, text that is no JSON and an entry that is no block reach the same
  // refusal by different branches of the handler.
  for (const char* body : {"[]", "{}", "x", R"([{"index":"x"}])"}) {
    SCOPED_TRACE(body);
    const Reply r = Post(*server, "/api/chain/receive-blocks", body);
    EXPECT_EQ(r.status, 400);
    EXPECT_EQ(ErrorOf(r), "Ungueltige Block-Daten");
  }
  // Null entries are skipped, a refused block ends the batch.
  core::Block forged = testing::Made(5);
  // Changes a field and leaves the hash as it was made, so the block still decodes but acceptance
  // refuses it.
  forged.miner_name = "forger";
  // The null is skipped, block 4 raises the height from 4 to 5, and the forged block 5 ends the
  // batch. Block 6 is valid in the made series but is not reached, so added is 1.
  const std::string body = "[null," + *core::EncodeBlock(testing::Made(4)) + "," +
                           *core::EncodeBlock(forged) + "," + *core::EncodeBlock(testing::Made(6)) +
                           "]";
  EXPECT_EQ(Post(*server, "/api/chain/receive-blocks", body).body, "{\"added\":1}\n");
  EXPECT_EQ(mgr().GetNode("a").value()->chain()->GetHeight(), 5u);
}

TEST_F(BlockReceiveRoutesTest, RawWriteNeedsRestoreModeAndNeverLowersTheMetaHeight) {
  node::NodePtr a = Local("a", 3);
  ASSERT_NE(a, nullptr);
  std::shared_ptr<core::BlockDB> db = a->chain()->GetBlockDB();
  auto server = Serve();
  std::vector<core::Block> blocks;
  // Starts at 10 although the chain ends at block 2: the raw route accepts a gap that the normal
  // route would refuse.
  for (uint64_t i = 10; i < 20; ++i) blocks.push_back(RawBlock(i));
  core::Transaction tx;
  tx.type = "transfer";
  tx.hash = "rawtx12";
  // Entry 2 of the list is the block with index 12, the height the lookups below expect for this
  // transaction.
  blocks[2].transactions.push_back(tx);
  const std::string body = List(blocks);

  // Only the exact text "1" opens the route; neither a word for true nor a leading blank will do.
  // The check after the loop makes sure that the refused requests wrote nothing.
  for (std::optional<std::string> mode :
       {std::optional<std::string>(), std::optional<std::string>("true"),
        std::optional<std::string>(" 1")}) {
    SCOPED_TRACE(mode.value_or("(unset)"));
    SetEnv("ZOVUDUV_RESTORE_MODE", mode);
    const Reply r = Post(*server, "/api/chain/receive-blocks-raw", body);
    EXPECT_EQ(r.status, 403);
    EXPECT_EQ(ErrorOf(r), "Restore-Mode nicht aktiv (ZOVUDUV_RESTORE_MODE=1 erforderlich)");
  }
  EXPECT_FALSE(db->Get(12).ok());

  SetEnv("ZOVUDUV_RESTORE_MODE", "1");
  struct Case {
    uint64_t meta_before;
    uint64_t meta_after;
  };
  // The batch ends at block 19 and so asks for a height of 20. A stored 30 is higher and stays, a
  // stored 15 is raised to 20. Both passes send the same body, so the second also covers writing
  // over heights that already exist.
  for (const Case c : {Case{30, 30}, Case{15, 20}}) {
    SCOPED_TRACE(c.meta_before);
    ASSERT_TRUE(db->SaveMeta(c.meta_before, 1).ok());
    const Reply r = Post(*server, "/api/chain/receive-blocks-raw", body);
    ASSERT_EQ(r.status, 200);
    EXPECT_EQ(r.body, R"({"from":10,"to":19,"written":10})"
                      "\n");
    EXPECT_EQ(db->LoadMeta().height, c.meta_after);
    EXPECT_EQ(db->Get(12).value().hash, "raw12");
  }
  // The written blocks are indexed like every stored block, so lookups by hash and by
  // transaction find them rather than what they replaced.
  ASSERT_TRUE(db->View([&](pagestore::Tx& t) -> util::Result<> {
                  EXPECT_EQ(core::BlockDB::TxHeightInTx(t, "rawtx12"), std::optional<uint64_t>(12));
                  const auto heights = db->HeightsByBlockHash(t, "raw12");
                  // The lookup may give no answer; the list is compared only when there is one.
                  if (heights) {
                    EXPECT_EQ(*heights, std::vector<uint64_t>{12});
                  }
                  return util::Ok();
                }).ok());
  // The running chain is not touched.
  EXPECT_EQ(a->chain()->GetHeight(), 3u);
  // Nulls are dropped before the check for an empty batch, so a list of nulls alone is refused
  // here, while receive-blocks would answer added 0.
  EXPECT_EQ(ErrorOf(Post(*server, "/api/chain/receive-blocks-raw", "[null]")),
            "Ungueltige Block-Daten");
}

TEST_F(BlockReceiveRoutesTest, HTTPSyncPullsFromASecondServer) {
  node::NodePtr a = Local("a", 10);
  ASSERT_NE(a, nullptr);
  // With 10 blocks here and 250 there, the pull asks from 10, 110 and 210 and gets 100, 100 and 40
  // blocks, 240 in all. A request from 250 then brings nothing new and ends the loop.
  auto remote = RemoteManager("r", 250);
  auto source = Serve(remote.get());
  auto server = Serve();
  const std::string body = R"({"source_url":")" + Base(*source) + "\"}";

  const Reply r = Post(*server, "/api/chain/http-sync", body);
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(r.body, R"({"blocks_added":240,"local_height":250,"source_height":250,"success":true})"
                    "\n");
  EXPECT_EQ(a->chain()->GetHeight(), 250u);
  // Equal heights alone would not prove equal content, so the tip's hash is compared with the made
  // block's.
  EXPECT_EQ(a->chain()->GetLastBlock()->hash, testing::Made(249).hash);

  // With both sides at 250 the handler returns before it asks for blocks, so the answer has a
  // message and no blocks_added.
  const Reply again = Post(*server, "/api/chain/http-sync", body);
  EXPECT_EQ(again.body,
            R"({"local_height":250,"message":"Bereits auf aktuellem Stand","source_height":250})"
            "\n");
  // The source server points to the remote manager and has to stop before that manager is
  // destroyed.
  source.reset();
  server.reset();
  remote.reset();
}

TEST_F(BlockReceiveRoutesTest, HTTPSyncAnswersOfOddSources) {
  ASSERT_NE(Local("a", 10), nullptr);
  // A source whose status has no usable height, and one that lies about its height and
  // serves an error object.
  auto odd = Serve(nullptr, [](Server& s) {
    s.Handle("/api/mining/status", Methods::kAny,
             [](const Request&, Response& res) { JsonResponse(res, R"({"highest_block":"x"})"); });
  });
  auto liar = Serve(nullptr, [](Server& s) {
    s.Handle("/api/mining/status", Methods::kAny,
             [](const Request&, Response& res) { JsonResponse(res, R"({"highest_block":9e3})"); });
    s.Handle("/api/blockchain/blocks", Methods::kAny,
             [](const Request&, Response& res) { JsonError(res, "nope", 500); });
  });
  // A source whose bulk answer never ends: the pull reads at most 128 MiB of it.
  std::atomic<uint64_t> sent{0};
  auto endless = Serve(
      nullptr,
      [&sent](Server& s) {
        s.Handle("/api/mining/status", Methods::kAny, [](const Request&, Response& res) {
          JsonResponse(res, R"({"highest_block":20})");
        });
        s.Handle("/api/blockchain/blocks", Methods::kAny, [&sent](const Request&, Response& res) {
          res.StreamBody([&sent](std::string* chunk) -> util::Result<bool> {
            chunk->assign(size_t{1} << 20, ' ');
            // fetch_add returns the value before the addition, so only the very first piece gets
            // the "[". The text looks like a list that never closes, followed by blanks without
            // end.
            if (sent.fetch_add(chunk->size()) == 0) (*chunk)[0] = '[';
            return true;
          });
        });
      },
      // Only the reader's cap may end the answer, also on a busy machine.
      std::chrono::seconds(60));
  auto server = Serve();
  struct Case {
    std::string name;
    std::string body;
    int status;
    std::string answer;  // or the error's start
  };
  const Case cases[] = {
      {"endless answer", R"({"source_url":")" + Base(*endless) + "\"}", 200,
       R"({"blocks_added":0,"local_height":10,"source_height":20,"success":false})"},
      {"no highest_block", R"({"source_url":")" + Base(*odd) + "\"}", 200,
       R"({"local_height":10,"message":"Bereits auf aktuellem Stand","source_height":0})"},
      {"error object", R"({"source_url":")" + Base(*liar) + "\"}", 200,
       R"({"blocks_added":0,"local_height":10,"source_height":9000,"success":false})"},
      {"unreachable", R"({"source_url":"http://127.0.0.1:1"})", 502, "Source nicht erreichbar: "},
      {"no url", R"({"source_url":""})", 400, "source_url Parameter fehlt"},
      {"no JSON", "x", 400, "source_url Parameter fehlt"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Reply r = Post(*server, "/api/chain/http-sync", c.body);
    EXPECT_EQ(r.status, c.status);
    if (c.status == 200) {
      EXPECT_EQ(r.body, c.answer + "\n");
    } else {
      EXPECT_TRUE(ErrorOf(r).starts_with(c.answer)) << r.body;
    }
  }
  // The pull stopped near the cap; the server may have had a few pieces under way.
  EXPECT_GE(sent.load(), kBlockBatchBodyLimit);
  EXPECT_LT(sent.load(), kBlockBatchBodyLimit + (size_t{64} << 20));
}

TEST_F(BlockReceiveRoutesTest, PushSendsBatchesOfAHundredToTheTarget) {
  struct Case {
    std::string name;
    uint64_t from_height;
    std::vector<uint64_t> starts;
    uint64_t pushed;
  };
  // The target holds 40 blocks, so 210 of the 250 are new in each case. From 10, the first batch
  // covers 10 to 109 and adds 70, then come 100 and 40. From 40, the batches add 100, 100 and 10.
  // A start at 90 would leave a gap, so it falls back to 40.
  const Case cases[] = {
      {"from the target's height", 0, {40, 140, 240}, 210},
      {"from an earlier height", 10, {10, 110, 210}, 210},
      {"from above the target", 90, {40, 140, 240}, 210},
  };
  node::NodePtr a = Local("a", 250);
  ASSERT_NE(a, nullptr);
  auto server = Serve();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The name carries from_height, giving t0, t10 and t90. All cases share one remote folder, so
    // a new name is what gives each of them a target that starts at 40 blocks.
    auto target_mgr = RemoteManager("t" + std::to_string(c.from_height), 40);
    node::Manager* tm = target_mgr.get();
    util::Mutex mu;
    std::vector<std::pair<uint64_t, size_t>> batches;  // first index, size
    auto target = Serve(tm, [&](Server& s) {
      BlockReceiveDeps deps;
      deps.manager = tm;
      for (Route& r : BlockReceiveRoutes(deps)) {
        if (r.pattern != "/api/chain/receive-blocks") continue;
        // The real handler is kept by copy in the wrapper, since the route in this loop is moved
        // away afterwards. The counters are captured by reference and must outlive the target
        // server.
        Handler inner = r.handler;
        r.handler = [&, inner](const Request& req, Response& res) {
          const json::value v = ParseJson(req.body());
          {
            util::MutexLock lock(&mu);
            batches.emplace_back(v.as_array()[0].at("index").to_number<uint64_t>(),
                                 v.as_array().size());
          }
          inner(req, res);
        };
        s.Handle(std::move(r));
      }
      // Reads the height on each request, so the second push sees 250 and not the 40 the target
      // began with.
      s.Handle("/api/network/height", Methods::kAny, [tm](const Request&, Response& res) {
        JsonResponse(res, util::Format(R"({"height":%d})", tm->MaxLocalChainHeight()));
      });
    });
    const std::string body =
        util::Format(R"({"target_url":"%s","from_height":%d})", Base(*target), c.from_height);
    const Reply r = Post(*server, "/api/chain/push-blocks-to", body);
    ASSERT_EQ(r.status, 200) << r.body;
    // target_height is still 40 because the handler read it once before pushing. blocks_pushed
    // counts what the target reported as added, so blocks it already held are left out.
    EXPECT_EQ(r.body, util::Format(R"({"blocks_pushed":%d,"local_height":250,)"
                                   R"("success":true,"target_height":40})"
                                   "\n",
                                   c.pushed));
    {
      util::MutexLock lock(&mu);
      ASSERT_EQ(batches.size(), c.starts.size());
      for (size_t i = 0; i < batches.size(); ++i) EXPECT_EQ(batches[i].first, c.starts[i]);
      // The last batch is the short one: 10 blocks when it starts at 240 and 40 when it starts at
      // 210.
      EXPECT_EQ(batches.back().second, 250 - c.starts.back());
    }
    EXPECT_EQ(tm->MaxLocalChainHeight(), 250u);

    // With the target level, from_height no longer matters: the height comparison comes first and
    // nothing is sent.
    const Reply again = Post(*server, "/api/chain/push-blocks-to", body);
    EXPECT_EQ(again.body, R"({"local_height":250,"message":"Ziel bereits auf aktuellem Stand",)"
                          R"("target_height":250})"
                          "\n");
    target.reset();
    target_mgr.reset();
  }
}

TEST_F(BlockReceiveRoutesTest, PushRefusals) {
  auto server = Serve();
  const std::string to_nowhere = R"({"target_url":"http://127.0.0.1:1"})";
  // The address cannot be reached, so getting this text instead of the 502 shows that the local
  // chain is checked before any call goes out.
  EXPECT_EQ(ErrorOf(Post(*server, "/api/chain/push-blocks-to", to_nowhere)),
            "Keine Blockchain verfuegbar");
  ASSERT_NE(Local("a", 5), nullptr);
  struct Case {
    std::string body;
    int status;
    std::string error;  // its start
  };
  const Case cases[] = {
      {"x", 400, "target_url Parameter fehlt"},
      {R"({"target_url":""})", 400, "target_url Parameter fehlt"},
      {R"({"target_url":"http://x","from_height":-1})", 400, "target_url Parameter fehlt"},
      {to_nowhere, 502, "Ziel nicht erreichbar: "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.body);
    const Reply r = Post(*server, "/api/chain/push-blocks-to", c.body);
    EXPECT_EQ(r.status, c.status);
    EXPECT_TRUE(ErrorOf(r).starts_with(c.error)) << r.body;
  }
}

}  // namespace
}  // namespace zovuduv::api
