/*
 * Drives the switch routes over HTTP against two nodes, alpha and bravo, and checks both the
 * answers and the transactions that reach the pools. SetUp prepares money, registered names and
 * one standalone wallet. The tests then post bodies, take tx_hash from the answer and look the
 * transaction up in alpha's pool. A simulated clock sets the transaction times and the tests mine
 * blocks themselves, so a transaction reaches the ledger only when a test mines it. The countdown
 * numbers are also checked directly on ComputeTotmannInfo, without mining a year of blocks.
 */
#include "api/totmann_routes.h"

#include <gtest/gtest.h>

#include <cctype>
#include <optional>
#include <string>
#include <vector>

#include <boost/json/object.hpp>

#include "api/test_chain_driver.h"
#include "api/wallet_send_test_support.h"
#include "core/blockchain/blockchain.h"
#include "core/totmann/totmann.h"
#include "util/format.h"

namespace zovuduv::api::totmann_test {
namespace {

namespace json = boost::json;
using namespace std::chrono_literals;
using testing::ErrorOf;
using testing::Fetch;
using testing::kJsonKey;
using testing::kSendPassword;
using testing::Obj;
using testing::Reply;

constexpr uint64_t kZide = config::kZiviPerZide;

std::string UpperOf(std::string s) {
  // The cast matters because std::toupper is undefined for negative values, which a plain char can
  // hold.
  for (char& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return s;
}
// A missing key and a value that is no string both give an empty text, so a wrong answer fails the
// comparison instead of throwing.
std::string TextOf(const json::object& o, std::string_view key) {
  const json::value* v = o.if_contains(key);
  return v != nullptr && v->is_string() ? std::string(v->get_string()) : std::string();
}

// alpha (the miner's wallet) is "alice", bravo "bobby"; "konto" is a standalone wallet with a
// little money, its key file encrypted behind the master password.
class TotmannRoutesTest : public testing::WalletSendTest {
 protected:
  // The order matters: alpha earns first so that it can fund the others, konto must exist before
  // its address can be funded, and bravo has its money on chain before it registers a name.
  void SetUp() override {
    WalletSendTest::SetUp();
    chain_.Earn(100);
    const Reply created = Post("/api/wallet/create", R"({"name":"konto"})");
    ASSERT_EQ(created.status, 200) << created.body;
    // The address is known only from the create answer, so it is kept for the tests that compare
    // the sender.
    konto_ = TextOf(Obj(created.body).at("wallet").as_object(), "address");
    chain_.Mine({chain_.Fund(Bravo(), 30 * kZide), chain_.Fund(konto_, kZide, 1)});
    for (const auto& [node, name] : {std::pair{"alpha", "alice"}, std::pair{"bravo", "bobby"}}) {
      const Reply r = Post("/api/name/register", SendBody(R"("node":")" + std::string(node) +
                                                          R"(","name":")" + name + "\""));
      ASSERT_EQ(r.status, 200) << r.body;
    }
    // The registrations wait in the pool until this block. Names are resolved from the ledger, so
    // without it "zide.alice" and "zide.bobby" would not be found.
    chain_.MinePool(alpha_);
    Tick();
  }
  // Two transactions of one kind from one sender in one second share a hash.
  void Tick() { clock_.Advance(1s); }
  Reply Configure(const std::string& fields) {
    return Post("/api/wallet/totmann/configure", SendBody(fields));
  }
  // Reads tx_hash from the answer and looks in alpha's pool, whichever node signed. Call it before
  // MinePool, which takes the pending transactions into a block.
  std::optional<core::Transaction> PooledOf(const Reply& r) {
    return Pooled(alpha_, TextOf(Obj(r.body), "tx_hash"));
  }

  // Built together with the fixture, before SetUp runs, from the base fixture's key maker, clock
  // and manager; it keeps no chain state of its own that a test must reset.
  testing::RouteChainDriver chain_{&maker_, &clock_, &mgr()};
  std::string konto_;
};

// Shows which text ends up in the payload. Names, URIs and upper-case addresses are replaced by
// the plain address when the switch is enabled; a disabled switch keeps the trimmed input.
TEST_F(TotmannRoutesTest, ConfigureStoresTheResolvedBeneficiary) {
  struct Case {
    std::string name;
    std::string fields;
    std::string from;
    std::string data;
  };
  // Combines three things the resolver must strip or fold: the scheme, upper-case letters and a
  // query.
  const std::string uri = "zovuduv:" + UpperOf(Bravo()) + "?amount=2";
  const Case cases[] = {
      {"name", R"("node_name":"alpha","beneficiary":"zide.bobby","enabled":true)", Alpha(),
       R"({"beneficiary":")" + Bravo() + R"(","enabled":true})"},
      {"payment uri", R"("node_name":"alpha","beneficiary":")" + uri + R"(","enabled":true)",
       Alpha(), R"({"beneficiary":")" + Bravo() + R"(","enabled":true})"},
      {"upper-case address",
       R"("node_name":"bravo","beneficiary":")" + UpperOf(Alpha()) + R"(","enabled":true)", Bravo(),
       R"({"beneficiary":")" + Alpha() + R"(","enabled":true})"},
      {"disabled without beneficiary", R"("node_name":"alpha","enabled":false)", Alpha(),
       R"({"beneficiary":"","enabled":false})"},
      {"disabled keeps an unresolvable text",
       R"("node_name":"alpha","beneficiary":" zide.nobody ","enabled":false)", Alpha(),
       R"({"beneficiary":"zide.nobody","enabled":false})"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Needed between the first two cases: "zide.bobby" and the URI resolve to the same address, so
    // both give the same payload from alpha. In the same second the second one would be refused as
    // a duplicate.
    Tick();
    const Reply r = Configure(c.fields);
    ASSERT_EQ(r.status, 200) << r.body;
    EXPECT_TRUE(Obj(r.body).at("success").as_bool());
    const std::optional<core::Transaction> tx = PooledOf(r);
    ASSERT_TRUE(tx);
    EXPECT_EQ(tx->type, core::kTxTotmannConfigure);
    EXPECT_EQ(tx->from, c.from);
    // The beneficiary stands only in the payload; a configure transaction has no recipient and
    // moves no amount.
    EXPECT_EQ(tx->to, "");
    EXPECT_EQ(tx->amount, 0u);
    EXPECT_EQ(tx->fee, 100'000u);
    // Compared as exact text, so the order of the keys and the absence of spaces are part of what
    // is tested.
    EXPECT_EQ(tx->data, c.data);
    EXPECT_TRUE(tx->Verify().ok());
    // The transaction must also have spread to the other node, not just sit where it was
    // submitted.
    EXPECT_TRUE(InPool(bravo_, tx->hash));
  }
  // Five cases ran, but the upper-case one is signed by bravo, which leaves four lines with
  // alpha's shortened address.
  EXPECT_EQ(CountLogs("TotmannConfigure von " + Alpha().substr(0, 16) + "..."), 4);
}

// Each case breaks one thing and leaves the earlier checks satisfied, so the expected text also
// fixes the order in which the checks run.
TEST_F(TotmannRoutesTest, RefusalsAndTheirTexts) {
  // Written out by hand so that a case can leave the password out or send a wrong one.
  const std::string pw = std::string(R"("password":")") + kSendPassword + "\"";
  struct Case {
    std::string name;
    std::string path;
    std::string body;
    int status;
    std::string error;
  };
  const std::string configure = "/api/wallet/totmann/configure";
  const std::string claim = "/api/wallet/totmann/claim";
  // The two malformed bodies carry no password and still answer 400, so the body is judged before
  // the password. The wrong password answers 401 although the body is otherwise acceptable. The
  // own-address cases use an upper-case address and the name "alice.zide", so the comparison has
  // to happen after resolving.
  const Case cases[] = {
      {"bad json", configure, "{\"node_name\":", 400, "Ungueltiger JSON-Body"},
      {"wrong type", configure, R"({"node_name":"alpha","enabled":"ja"})", 400,
       "Ungueltiger JSON-Body"},
      {"wrong password", configure, R"({"node_name":"alpha","password":"falsch"})", 401,
       "Falsches Passwort"},
      {"no node name", configure, "{" + pw + R"(,"node_name":"  "})", 400,
       "node_name erforderlich"},
      {"unknown signer", configure, "{" + pw + R"(,"node_name":"x"})", 400,
       "Node oder Wallet \"x\" nicht gefunden"},
      {"no beneficiary", configure, "{" + pw + R"(,"node_name":"alpha","enabled":true})", 400,
       "Empfaenger fehlt"},
      {"unknown name", configure,
       "{" + pw + R"(,"node_name":"alpha","enabled":true,"beneficiary":"zide.nobody"})", 400,
       "Name 'zide.nobody' nicht gefunden"},
      {"bad address", configure,
       "{" + pw + R"(,"node_name":"alpha","enabled":true,"beneficiary":"zide12"})", 400,
       "ungueltige Zovuduv-Adresse"},
      {"own address", configure,
       "{" + pw + R"(,"node_name":"alpha","enabled":true,"beneficiary":")" + UpperOf(Alpha()) +
           "\"}",
       400, "Beguenstigter darf nicht die eigene Adresse sein"},
      {"own name", configure,
       "{" + pw + R"(,"node_name":"alpha","enabled":true,"beneficiary":"alice.zide"})", 400,
       "Beguenstigter darf nicht die eigene Adresse sein"},
      {"claim without owner", claim, "{" + pw + R"(,"node_name":"bravo"})", 400,
       "Empfaenger fehlt"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Reply r = Post(c.path, c.body);
    EXPECT_EQ(r.status, c.status) << r.body;
    EXPECT_EQ(ErrorOf(r), c.error);
  }
  // A refused request must leave nothing behind, so alpha's pool is still empty after all the
  // cases.
  EXPECT_TRUE(alpha_->chain()->Pool().Pending().empty());

  // Locking comes last because the wallets stay locked for the rest of the test. The body sent
  // afterwards would be valid with open wallets, so the 403 can only come from the lock.
  ASSERT_EQ(server_->server->wallet_lock().Lock().status, 200);
  const Reply locked = Configure(R"("node_name":"alpha","enabled":false)");
  EXPECT_EQ(locked.status, 403);
  EXPECT_EQ(ErrorOf(locked), "Wallets gesperrt — bitte zuerst entsperren");
}

// Neither transaction depends on a configured switch here: the test looks at what the routes build
// and at the pool's answer, not at a payout.
TEST_F(TotmannRoutesTest, HeartbeatAndClaimTransactions) {
  const Reply hb = Post("/api/wallet/totmann/heartbeat", SendBody(R"("node_name":"bravo")"));
  ASSERT_EQ(hb.status, 200) << hb.body;
  std::optional<core::Transaction> tx = PooledOf(hb);
  ASSERT_TRUE(tx);
  EXPECT_EQ(tx->type, core::kTxTotmannHeartbeat);
  EXPECT_EQ(tx->from, Bravo());
  // Bravo's heartbeat must be free, in contrast to the claim's fee below.
  EXPECT_EQ(tx->fee, 0u);
  EXPECT_EQ(tx->data, "{}");

  const std::string claim = SendBody(R"("node_name":"bravo","owner_address":"zide.alice")");
  // The owner is given by name and must appear in the transaction as alpha's address, while the
  // claimant bravo is the sender.
  const Reply c = Post("/api/wallet/totmann/claim", claim);
  ASSERT_EQ(c.status, 200) << c.body;
  tx = PooledOf(c);
  ASSERT_TRUE(tx);
  EXPECT_EQ(tx->type, core::kTxTotmannClaim);
  EXPECT_EQ(tx->from, Bravo());
  EXPECT_EQ(tx->to, Alpha());
  EXPECT_EQ(tx->fee, 100'000u);
  // A claim has no payload; the owner travels as the recipient.
  EXPECT_EQ(tx->data, "");
  // The same claim in the same second is the same transaction: the pool refuses it.
  const Reply again = Post("/api/wallet/totmann/claim", claim);
  EXPECT_EQ(again.status, 400);
  EXPECT_EQ(ErrorOf(again),
            "Transaktion abgelehnt (Frist nicht erreicht, kein Totmann, oder Duplikat)");
}

// Follows konto through configure, heartbeat and view, one block each for the two transactions,
// and then gives a second wallet the name of a node.
TEST_F(TotmannRoutesTest, StandaloneWalletsSignAndNodesWinOnASharedName) {
  // An encrypted standalone wallet signs with the unlocked wallets' key.
  const Reply conf = Configure(R"("node_name":"konto","beneficiary":"zide.alice","enabled":true)");
  ASSERT_EQ(conf.status, 200) << conf.body;
  std::optional<core::Transaction> tx = PooledOf(conf);
  ASSERT_TRUE(tx);
  // The sender must be the wallet's own address, even though a node's chain and pool carry the
  // transaction.
  EXPECT_EQ(tx->from, konto_);
  EXPECT_TRUE(tx->Verify().ok());
  EXPECT_TRUE(InPool(bravo_, tx->hash));
  EXPECT_EQ(tx->data, R"({"beneficiary":")" + Alpha() + R"(","enabled":true})");
  // Puts the configure transaction in a block of its own, so that the heartbeat lands exactly one
  // block later and the two block numbers in the view differ.
  chain_.MinePool(alpha_);
  Tick();
  const Reply hb = Post("/api/wallet/totmann/heartbeat", SendBody(R"("node_name":"konto")"));
  ASSERT_EQ(hb.status, 200) << hb.body;
  tx = PooledOf(hb);
  ASSERT_TRUE(tx);
  EXPECT_EQ(tx->from, konto_);
  chain_.MinePool(alpha_);

  // The switch is on chain now.
  const Reply view = Get("/api/wallet/totmann?address=%20" + UpperOf(konto_));
  ASSERT_EQ(view.status, 200) << view.body;
  // The height counts blocks from number 0, so the newest block has the number height - 1.
  const uint64_t tip = alpha_->chain()->GetHeight() - 1;
  const json::object o = Obj(view.body);
  EXPECT_TRUE(o.at("enabled").as_bool());
  EXPECT_EQ(TextOf(o, "beneficiary"), Alpha());
  // The configure block is the one before the tip and the heartbeat block is the tip itself. A
  // heartbeat therefore moves last_ping_block but leaves armed_block alone.
  EXPECT_EQ(o.at("armed_block").to_number<uint64_t>(), tip - 1);
  EXPECT_EQ(o.at("last_ping_block").to_number<uint64_t>(), tip);
  EXPECT_EQ(o.at("tip_block").to_number<uint64_t>(), tip);
  // Counted from the arming, not from the heartbeat: (tip - 1) + kTotmannArmBlocks - tip leaves
  // kTotmannArmBlocks - 1.
  EXPECT_EQ(o.at("blocks_to_earliest_claim").to_number<uint64_t>(), core::kTotmannArmBlocks - 1);

  // A wallet named like a node: the node signs.
  ASSERT_EQ(Post("/api/wallet/create", R"({"name":"alpha"})").status, 200);
  const Reply shared = Post("/api/wallet/totmann/heartbeat", SendBody(R"("node_name":"alpha")"));
  ASSERT_EQ(shared.status, 200) << shared.body;
  tx = PooledOf(shared);
  ASSERT_TRUE(tx);
  // The sender tells the two apart: it is the node's address, not that of the wallet just created
  // under the same name.
  EXPECT_EQ(tx->from, Alpha());
}

TEST_F(TotmannRoutesTest, ViewOfAnAddressWithoutSwitch) {
  const Reply r = Get("/api/wallet/totmann?address=" + Bravo());
  ASSERT_EQ(r.status, 200) << r.body;
  // The whole body is fixed, including key order and the final newline. Without a switch the
  // counts are zero and there is no beneficiary key, but the tip and the three constant periods
  // are still reported.
  EXPECT_EQ(r.body, util::Format("{\"enabled\":false,\"armed_block\":0,\"last_ping_block\":0,"
                                 "\"tip_block\":%d,\"blocks_to_earliest_claim\":0,"
                                 "\"blocks_to_deadline\":0,\"in_warning_window\":false,"
                                 "\"claim_possible_now\":false,\"inactivity_blocks\":1051200,"
                                 "\"arm_blocks\":1051200,\"warn_blocks\":86400}\n",
                                 alpha_->chain()->GetHeight() - 1));
  // %20 decodes to one space, which is trimmed away and so counts as no address.
  const Reply missing = Get("/api/wallet/totmann?address=%20");
  EXPECT_EQ(missing.status, 400);
  EXPECT_EQ(ErrorOf(missing), "address Parameter fehlt");
  // The path exists only for GET. The method is refused with a plain text line, not with the JSON
  // error of the handlers.
  const Reply post = Post("/api/wallet/totmann", "{}");
  EXPECT_EQ(post.status, 405);
  EXPECT_EQ(post.body, "GET erforderlich\n");

  // The counts the view reads, at the tips a year of blocks away.
  struct Case {
    uint64_t armed;
    uint64_t pinged;
    uint64_t tip;
    uint64_t to_earliest;
    uint64_t to_deadline;
    bool warning;
    bool claim;
  };
  // The deadline is pinged + 1'051'200. In the first row that is 1'151'200, and 1'151'200 -
  // 1'064'800 leaves 86'400, the largest distance that still warns. One block earlier 86'401 are
  // left and there is no warning. In the last row both periods run out at 1'051'207: the claim is
  // open and the warning is over.
  const Case cases[] = {
      {0, 100'000, 1'064'800, 0, 86'400, true, false},
      {0, 100'000, 1'064'799, 0, 86'401, false, false},
      {7, 7, 7 + 1'051'200, 0, 0, false, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.tip);
    const core::TotmannState s{Alpha(), c.armed, c.pinged};
    // The function takes the height, not the tip, hence the + 1; tip_block must come back as
    // c.tip.
    const core::TotmannInfo info = core::ComputeTotmannInfo(&s, c.tip + 1);
    EXPECT_EQ(info.tip_block, c.tip);
    EXPECT_EQ(info.blocks_to_earliest_claim, c.to_earliest);
    EXPECT_EQ(info.blocks_to_deadline, c.to_deadline);
    EXPECT_EQ(info.in_warning_window, c.warning);
    EXPECT_EQ(info.claim_possible_now, c.claim);
  }
}

// Checks what is refused around the handlers: a missing session, a foreign origin, a wrong method,
// light mode and a server without nodes.
TEST_F(TotmannRoutesTest, SessionOriginLightModeAndNoNodes) {
  const std::string cookie = "zovuduv_session=" + server_->token;
  const std::string body = SendBody(R"("node_name":"alpha")");
  for (const char* path : {"/api/wallet/totmann/configure", "/api/wallet/totmann/heartbeat",
                           "/api/wallet/totmann/claim"}) {
    SCOPED_TRACE(path);
    // The body holds the correct password, so the 401 shows that the password does not replace the
    // session.
    const Reply anonymous =
        Fetch(server_->port(), "POST", path, {{"Content-Type", "application/json"}}, body);
    EXPECT_EQ(anonymous.status, 401);
    // The cookie is valid, so only the foreign Origin can be the reason for the refusal.
    const Reply foreign = Fetch(server_->port(), "POST", path,
                                {{"Content-Type", "application/json"},
                                 {"Cookie", cookie},
                                 {"Origin", "http://evil.example"}},
                                body);
    EXPECT_EQ(foreign.status, 403);
    EXPECT_EQ(TextOf(Obj(foreign.body), "code"), "origin_forbidden");
    const Reply get = Get(path);
    EXPECT_EQ(get.status, 405);
    EXPECT_EQ(get.body, "POST erforderlich\n");
  }
  EXPECT_EQ(Fetch(server_->port(), "GET", "/api/wallet/totmann?address=" + Alpha()).status, 401);
  // None of the refused posts may have built a transaction on the way.
  EXPECT_TRUE(alpha_->chain()->Pool().Pending().empty());

  // Light mode answers after the method test.
  {
    // A second server runs beside the fixture's own and shares its manager, so the nodes exist and
    // the 501 comes from light mode alone.
    ServerOptions o = testing::FastOptions();
    o.node_manager = &mgr();
    o.clock = &clock_;
    o.light_mode = true;
    testing::TestServer light(std::move(o));
    ASSERT_TRUE(light.listen.ok());
    for (const char* path : {"/api/wallet/totmann?address=x", "/api/wallet/totmann/configure"}) {
      SCOPED_TRACE(path);
      // Decides which method is the wrong one for each path: POST for the view, GET for configure.
      const bool view = std::string_view(path).starts_with("/api/wallet/totmann?");
      const Reply wrong = Fetch(light.port(), view ? "POST" : "GET", path, kJsonKey, "");
      EXPECT_EQ(wrong.status, 405);
      const Reply r = Fetch(light.port(), view ? "GET" : "POST", path, kJsonKey, "{}");
      EXPECT_EQ(r.status, 501);
      EXPECT_EQ(ErrorOf(r), "Light-Modus: Totmann nicht verfuegbar");
    }
  }

  // Starts the server again without a manager, so it must stay at the end; the requests above need
  // the nodes.
  StartServer(nullptr);
  const Reply view = Get("/api/wallet/totmann?address=" + Alpha());
  EXPECT_EQ(view.status, 503);
  EXPECT_EQ(ErrorOf(view), "Keine Nodes verfuegbar");
}

}  // namespace
}  // namespace zovuduv::api::totmann_test
