#include "api/ledger_routes.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include <boost/json/object.hpp>
#include <boost/json/value.hpp>

#include "api/wallet_send_test_support.h"
#include "config/emission.h"
#include "core/name_service/name_service.h"
#include "core/token/token.h"
#include "util/format.h"

namespace zovuduv::api {
namespace {

namespace json = boost::json;
using testing::ErrorOf;
using testing::Fetch;
using testing::kJsonKey;
using testing::kKey;
using testing::kSendPassword;
using testing::Obj;
using testing::Reply;
using testing::TestServer;

constexpr uint64_t kZide = config::kZiviPerZide;

std::string UpperOf(std::string s) {
  for (char& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return s;
}

// The name and token routes over the send fixture's two nodes. Blocks are made by the fixture's
// maker at the fake clock's time, so transactions the server stamps now fit their replay window.
class LedgerRoutesTest : public testing::WalletSendTest {
 protected:
  // POSTs `path` for node `node` with the master password and `fields`.
  Reply Build(const std::string& path, const std::string& node, const std::string& fields) {
    return Post(path, SendBody(R"("node":")" + node + "\"" + (fields.empty() ? "" : ",") + fields));
  }
  // A later request before a block reads the same nonce from the chain: a second on, its hash
  // differs.
  void Tick() { clock_.Advance(std::chrono::seconds(1)); }

  // A transaction of `kind` signed by `w`, stamped now, with the sender's next nonce on the maker's
  // chain plus `offset` (several of one sender in a block).
  core::Transaction Signed(const core::Wallet& w, std::string_view kind, std::string data,
                           uint64_t fee, uint64_t offset = 0, std::string to = "",
                           uint64_t amount = 0) {
    core::Transaction tx = core::NewTransaction(kind, w.address(), std::move(to), amount, fee);
    tx.timestamp = clock_.UnixSeconds();
    tx.nonce = maker_.chain().GetNextNonce(w.address()) + offset;
    tx.data = std::move(data);
    tx.hash = tx.CalculateHash();
    EXPECT_TRUE(w.SignTransaction(&tx).ok());
    return tx;
  }
  core::Transaction Fund(const std::string& to, uint64_t zivi, uint64_t offset = 0) {
    return Signed(Miner(), core::kTxTransfer, "", config::CalculateFee(zivi, maker_.Height()),
                  offset, to, zivi);
  }
  static const core::Wallet& Miner() { return node::testing::TestBlockMaker::MinerWallet(); }

  // Early blocks pay about 1 ZIDE each to alpha: `n` more of them before any other block.
  void Earn(int n) {
    const std::vector<core::Block> run = maker_.Extend(n);
    Feed(alpha_, run);
    Feed(bravo_, run);
  }

  // The next block with `txs`, at the clock's time (3 s after the tip at the earliest), fed to
  // both nodes; returns its index.
  uint64_t Mine(std::vector<core::Transaction> txs) {
    const int64_t at = std::max(maker_.Tip().timestamp + 3, clock_.UnixSeconds());
    const core::Block b = maker_.NextEdited([&](core::Block& block) {
      block.timestamp = at;
      core::Transaction cb;
      cb.type = std::string(core::kTxCoinbase);
      cb.to = Miner().address();
      cb.amount = config::CalculateBlockReward(block.index);
      cb.timestamp = at;
      cb.nonce = block.index;
      cb.hash = cb.CalculateHash();
      block.transactions.push_back(std::move(cb));
      for (core::Transaction& tx : txs) block.transactions.push_back(std::move(tx));
    });
    Feed(alpha_, {b});
    Feed(bravo_, {b});
    // The node's block handling clears its pool; the chain alone does not.
    alpha_->chain()->Pool().RemoveTransactions(b.transactions);
    bravo_->chain()->Pool().RemoveTransactions(b.transactions);
    EXPECT_EQ(alpha_->chain()->GetHeight(), b.index + 1);
    return b.index;
  }
  // Mines what alpha's pool holds.
  uint64_t MinePool() { return Mine(alpha_->chain()->Pool().Pending()); }

  std::optional<core::Transaction> PooledOf(const Reply& r) {
    return Pooled(alpha_, std::string(Obj(r.body).at("tx_hash").as_string()));
  }
  size_t PoolSizes() const {
    return alpha_->chain()->Pool().Count() + bravo_->chain()->Pool().Count();
  }
  // A node "charlie" whose wallet file is sealed under a key nobody gives it: its wallet stays
  // locked.
  node::NodePtr LockedNode() {
    const std::vector<uint8_t> key(32, 7);
    EXPECT_TRUE(
        core::testing::TestWallet(2)
            .SaveToFileEncrypted(tmp_.File("charlie"), key, "00112233445566778899aabbccddeeff")
            .ok());
    auto n = mgr().CreateNode(Cfg("charlie"));
    EXPECT_TRUE(n.ok()) << n.error().message();
    if (!n.ok()) return nullptr;
    EXPECT_TRUE((*n)->IsWalletLocked());
    return *n;
  }
};

std::string TextOf(const json::object& o, std::string_view key) {
  const json::value* v = o.if_contains(key);
  return v != nullptr && v->is_string() ? std::string(v->get_string()) : std::string();
}

// ---- Names

TEST_F(LedgerRoutesTest, RegisterNormalisesTheNameAndSignsItsPayload) {
  Earn(30);
  const Reply r = Build("/api/name/register", "alpha", R"("name":" Alice.ZIDE ")");
  ASSERT_EQ(r.status, 200) << r.body;
  const json::object o = Obj(r.body);
  EXPECT_EQ(TextOf(o, "name"), "zide.alice");
  EXPECT_EQ(TextOf(o, "owner"), Alpha());
  EXPECT_EQ(o.at("fee_zide").to_number<double>(), 25);
  EXPECT_EQ(TextOf(o, "status"), "pending");
  const std::optional<core::Transaction> tx = PooledOf(r);
  ASSERT_TRUE(tx);
  EXPECT_EQ(tx->type, core::kTxNameRegister);
  EXPECT_EQ(tx->data, R"({"name":"alice"})");
  EXPECT_EQ(tx->from, Alpha());
  EXPECT_EQ(tx->to, "");
  EXPECT_EQ(tx->amount, 0u);
  EXPECT_EQ(tx->fee, 25 * kZide);
  EXPECT_EQ(tx->nonce, alpha_->chain()->GetNextNonce(Alpha()));
  EXPECT_TRUE(tx->Verify().ok());
  // The manager put it into the other local pool too, and broadcast it once.
  EXPECT_TRUE(InPool(bravo_, tx->hash));
  ASSERT_TRUE(network::testing::Eventually([&] { return Broadcasts() == 1; }));

  // Applied by a block, the name is alpha's.
  MinePool();
  const Reply info = Get("/api/name/info?name=alice");
  ASSERT_EQ(info.status, 200) << info.body;
  EXPECT_EQ(TextOf(Obj(info.body), "owner"), Alpha());
}

TEST_F(LedgerRoutesTest, RegisterFeeFollowsTheNameLengthAndTheBalanceMustCoverIt) {
  Earn(200);
  ASSERT_GT(Balance(Alpha()), 100 * kZide);
  const struct {
    std::string name;
    double fee_zide;
  } kCases[] = {{"abc", 100}, {"abcdefg", 25}, {"abcdefgh", 10}, {std::string(32, 'q'), 10}};
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    Tick();
    const Reply r = Build("/api/name/register", "alpha", R"("name":")" + c.name + "\"");
    ASSERT_EQ(r.status, 200) << r.body;
    EXPECT_EQ(Obj(r.body).at("fee_zide").to_number<double>(), c.fee_zide);
    const std::optional<core::Transaction> tx = PooledOf(r);
    ASSERT_TRUE(tx);
    EXPECT_EQ(tx->fee, static_cast<uint64_t>(c.fee_zide) * kZide);
  }

  // bravo holds 1 zivi less than a 3-character name costs.
  Mine({Fund(Bravo(), 100 * kZide - 1)});
  ASSERT_EQ(Balance(Bravo()), 100 * kZide - 1);
  const size_t pooled = PoolSizes();
  const Reply short_by_one = Build("/api/name/register", "bravo", R"("name":"xyz")");
  EXPECT_EQ(short_by_one.status, 400);
  EXPECT_EQ(ErrorOf(short_by_one),
            "ungenuegend Guthaben (benoetigt: 10000000000 ZIVI = 100.00 ZIDE fuer "
            "3-Zeichen-Name)");
  // The same balance pays a 4-character name.
  const Reply four = Build("/api/name/register", "bravo", R"("name":"wxyz")");
  EXPECT_EQ(four.status, 200) << four.body;
  EXPECT_EQ(PoolSizes(), pooled + 2);
}

TEST_F(LedgerRoutesTest, RegisterRefusesTakenNamesSecondNamesAndRuleViolations) {
  Earn(100);
  // Taken names and rules are checked before the balance: bravo needs no coins.
  Mine({Signed(Miner(), core::kTxNameRegister, R"({"name":"bob"})", 100 * kZide)});
  const struct {
    std::string node;
    std::string name;
    int status;
    std::string error;
  } kCases[] = {
      {"bravo", "BOB", 409, "Name 'zide.bob' ist bereits vergeben"},
      {"alpha", "carol", 409, "Adresse hat bereits den Namen 'zide.bob'"},
      {"bravo", "ab", 400, "name zu kurz (min 3 Zeichen)"},
      {"bravo", std::string(33, 'a'), 400, "name zu lang (max 32 Zeichen)"},
      {"bravo", "-abc", 400,
       "name darf nur a-z, 0-9 und Bindestriche enthalten (nicht am Anfang/Ende)"},
      {"bravo", "zide.admin", 400, "name 'admin' ist reserviert"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    const Reply r = Build("/api/name/register", c.node, R"("name":")" + c.name + "\"");
    EXPECT_EQ(r.status, c.status) << r.body;
    EXPECT_EQ(ErrorOf(r), c.error);
  }
  EXPECT_EQ(PoolSizes(), 0u);
}

TEST_F(LedgerRoutesTest, TransferChecksOwnerTargetAndTheFee) {
  Earn(85);
  const std::string carol = core::testing::TestWallet(2).address();
  const std::string dave = core::testing::TestWallet(3).address();
  // alpha owns "alice"; bravo owns "bobby" and keeps 1 zivi less than the transfer fee; carol
  // owns "carol".
  Mine({Fund(Bravo(), 25 * kZide + core::kNameTransferFeeZivi - 1), Fund(carol, 30 * kZide, 1),
        Signed(Miner(), core::kTxNameRegister, R"({"name":"alice"})", 25 * kZide, 2)});
  Mine({Signed(core::testing::TestWallet(1), core::kTxNameRegister, R"({"name":"bobby"})",
               25 * kZide),
        Signed(core::testing::TestWallet(2), core::kTxNameRegister, R"({"name":"carol"})",
               25 * kZide)});
  ASSERT_EQ(Balance(Bravo()), core::kNameTransferFeeZivi - 1);

  const struct {
    std::string node;
    std::string name;
    std::string to;
    int status;
    std::string error;
  } kCases[] = {
      {"alpha", "alice", carol, 409, "Ziel-Adresse hat bereits den Namen 'zide.carol'"},
      {"alpha", "alice", Alpha(), 409, "Ziel-Adresse hat bereits den Namen 'zide.alice'"},
      {"bravo", "alice", dave, 403, "Nur der Besitzer kann den Namen uebertragen"},
      {"alpha", "x", dave, 404, "Name 'zide.x' ist nicht registriert"},
      {"bravo", "bobby", dave, 400, "ungenuegend Guthaben fuer Transfer-Fee"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.node + " " + c.name);
    const Reply r =
        Build("/api/name/transfer", c.node, R"("name":")" + c.name + R"(","to":")" + c.to + "\"");
    EXPECT_EQ(r.status, c.status) << r.body;
    EXPECT_EQ(ErrorOf(r), c.error);
  }
  EXPECT_EQ(PoolSizes(), 0u);

  // One zivi more and bravo's balance is exactly the fee: the transfer passes.
  Mine({Fund(Bravo(), 1)});
  ASSERT_EQ(Balance(Bravo()), core::kNameTransferFeeZivi);
  const Reply bobby = Build("/api/name/transfer", "bravo",
                            R"("name":"Zide.Bobby","to":" )" + UpperOf(dave) + " \"");
  ASSERT_EQ(bobby.status, 200) << bobby.body;
  const json::object o = Obj(bobby.body);
  EXPECT_EQ(TextOf(o, "name"), "zide.bobby");
  EXPECT_EQ(TextOf(o, "from"), Bravo());
  EXPECT_EQ(TextOf(o, "to"), dave);
  EXPECT_EQ(o.at("fee_zide").to_number<double>(), 0.1);
  const std::optional<core::Transaction> tx =
      Pooled(bravo_, std::string(o.at("tx_hash").as_string()));
  ASSERT_TRUE(tx);
  EXPECT_EQ(tx->type, core::kTxNameTransfer);
  EXPECT_EQ(tx->data, R"({"name":"bobby","to":")" + dave + R"("})");
  EXPECT_EQ(tx->fee, 10'000'000u);

  // Applied, the name moves.
  Mine({*tx});
  EXPECT_EQ(TextOf(Obj(Get("/api/name/resolve?name=bobby").body), "address"), dave);
}

TEST_F(LedgerRoutesTest, NameReads) {
  Earn(60);
  const uint64_t block =
      Mine({Signed(Miner(), core::kTxNameRegister, R"({"name":"alice"})", 25 * kZide)});
  const std::string register_tx = alpha_->chain()->GetBlockSafe(block)->transactions.back().hash;
  const struct {
    std::string target;
    int status;
    std::string body;  // the whole answer, or the error text
  } kCases[] = {
      {"/api/name/resolve?name=ZIDE.Alice", 200,
       R"({"address":")" + Alpha() + R"(","name":"zide.alice"})"},
      {"/api/name/resolve?name=x", 404, "Name 'zide.x' nicht gefunden"},
      {"/api/name/resolve", 400, "Parameter 'name' erforderlich"},
      {"/api/name/reverse?address=" + Bravo(), 200,
       R"({"address":")" + Bravo() + R"(","name":null})"},
      {"/api/name/reverse?address=" + Alpha(), 200,
       R"({"address":")" + Alpha() + R"(","name":"zide.alice"})"},
      // No normalisation of the address.
      {"/api/name/reverse?address=" + UpperOf(Alpha()), 200,
       R"({"address":")" + UpperOf(Alpha()) + R"(","name":null})"},
      {"/api/name/reverse", 400, "Parameter 'address' erforderlich"},
      {"/api/name/available?name=ab", 200,
       R"({"available":false,"fee_zide":100,"name":"zide.ab",)"
       R"x("validation_error":"name zu kurz (min 3 Zeichen)"})x"},
      {"/api/name/available?name=alice.zide", 200,
       R"({"available":false,"fee_zide":25,"name":"zide.alice","validation_error":""})"},
      {"/api/name/available?name=fresh-name", 200,
       R"({"available":true,"fee_zide":10,"name":"zide.fresh-name","validation_error":""})"},
      {"/api/name/available?name=", 400, "Parameter 'name' erforderlich"},
      {"/api/name/info?name=x", 404, "Name 'zide.x' nicht registriert"},
      {"/api/name/info", 400, "Parameter 'name' erforderlich"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.target);
    const Reply r = Get(c.target);
    EXPECT_EQ(r.status, c.status) << r.body;
    if (c.status == 200) {
      EXPECT_EQ(r.body, c.body + "\n");
    } else {
      EXPECT_EQ(ErrorOf(r), c.body);
    }
  }

  const Reply info = Get("/api/name/info?name=Alice");
  ASSERT_EQ(info.status, 200) << info.body;
  const json::object i = Obj(info.body);
  EXPECT_EQ(i.size(), 6u);
  EXPECT_EQ(TextOf(i, "name"), "zide.alice");
  EXPECT_EQ(TextOf(i, "owner"), Alpha());
  EXPECT_EQ(i.at("register_block").to_number<uint64_t>(), block);
  EXPECT_EQ(TextOf(i, "register_tx"), register_tx);
  EXPECT_EQ(i.at("balance_zivi").to_number<uint64_t>(), Balance(Alpha()));
  EXPECT_DOUBLE_EQ(i.at("balance_zide").to_number<double>(),
                   static_cast<double>(Balance(Alpha())) / 1e8);

  // The list, sorted by name.
  Mine({Fund(Bravo(), 30 * kZide)});
  Mine({Signed(core::testing::TestWallet(1), core::kTxNameRegister, R"({"name":"aaron"})",
               25 * kZide)});
  const Reply list = Get("/api/name/list");
  ASSERT_EQ(list.status, 200);
  EXPECT_EQ(list.body, R"({"names":[{"name":"zide.aaron","owner":")" + Bravo() +
                           R"(","register_block":)" + std::to_string(block + 2) +
                           R"(},{"name":"zide.alice","owner":")" + Alpha() +
                           R"(","register_block":)" + std::to_string(block) + "}],\"total\":2}\n");
}

// ---- The recipe's refusals

TEST_F(LedgerRoutesTest, RecipeRefusesInOrder) {
  Earn(60);
  // alpha owns "alice"; bravo has the coins for a name of its own.
  Mine({Fund(Bravo(), 30 * kZide),
        Signed(Miner(), core::kTxNameRegister, R"({"name":"alice"})", 25 * kZide, 1)});
  ASSERT_NE(LockedNode(), nullptr);
  const std::string to = core::testing::TestWallet(3).address();
  const struct Route {
    std::string path;
    std::string fields;
    std::string node;  // whose request passes
    std::string locked;
    std::string refused;
  } kRoutes[] = {
      {"/api/name/register", R"("name":"bobby")", "bravo", "Wallet nicht entsperrt",
       "TX wurde abgelehnt (doppelt oder ungueltig)"},
      {"/api/name/transfer", R"("name":"alice","to":")" + to + R"(")", "alpha",
       "Wallet nicht entsperrt", "TX wurde abgelehnt"},
      {"/api/token/create", R"("name":"Gold","symbol":"GLD","total_supply":5)", "alpha",
       "wallet nicht entsperrt", "TX wurde abgelehnt (doppelt oder ungueltig)"},
      {"/api/token/transfer", R"("token_id":"t","to":")" + to + R"(","amount":1)", "alpha",
       "wallet nicht entsperrt", "TX wurde abgelehnt"},
      {"/api/token/burn", R"("token_id":"t","amount":1)", "alpha", "wallet nicht entsperrt",
       "TX wurde abgelehnt"},
  };
  for (const Route& route : kRoutes) {
    SCOPED_TRACE(route.path);
    const Reply get = Get(route.path);
    EXPECT_EQ(get.status, 405);
    EXPECT_EQ(get.body, "POST erforderlich\n");
    const size_t pooled = PoolSizes();
    const struct {
      std::string body;
      int status;
      std::string error;
    } kCases[] = {
        {"{", 400, "ungueltige Anfrage"},
        {"", 400, "ungueltige Anfrage"},
        {"[]", 400, "ungueltige Anfrage"},
        {R"({"node":1,"password":")" + std::string(kSendPassword) + "\"}", 400,
         "ungueltige Anfrage"},
        // The password before the node.
        {R"({"node":"x","password":"falsch",)" + route.fields + "}", 401, "Falsches Passwort"},
        {SendBody(R"("node":"x",)" + route.fields), 404, "node 'x' nicht gefunden"},
        {R"({"node":"charlie","password":"falsch",)" + route.fields + "}", 401,
         "Falsches Passwort"},
        {SendBody(R"("node":"charlie",)" + route.fields), 403, route.locked},
    };
    for (const auto& c : kCases) {
      SCOPED_TRACE(c.body);
      const Reply r = Post(route.path, c.body);
      EXPECT_EQ(r.status, c.status) << r.body;
      EXPECT_EQ(ErrorOf(r), c.error);
    }
    EXPECT_EQ(PoolSizes(), pooled);
    // The same transaction again in the same second: the pool refuses the repeat.
    const Reply first = Build(route.path, route.node, route.fields);
    ASSERT_EQ(first.status, 200) << first.body;
    const Reply again = Build(route.path, route.node, route.fields);
    EXPECT_EQ(again.status, 400);
    EXPECT_EQ(ErrorOf(again), route.refused);
    Tick();
  }
  // Within the grace after a right password, an empty one passes.
  const Reply graced = Post("/api/token/burn", R"({"node":"alpha","token_id":"t","amount":2})");
  EXPECT_EQ(graced.status, 200) << graced.body;
}

TEST_F(LedgerRoutesTest, NumbersDecodeAsExactUnsignedIntegers) {
  const struct {
    std::string fields;
    bool ok;
  } kCases[] = {
      {R"("amount":18446744073709551615)", true},
      {R"("amount":18446744073709551616)", false},
      {R"("amount":-1)", false},
      {R"("amount":1.5)", false},
      {R"("amount":1e3)", false},
      {R"("amount":"5")", false},
      {R"("amount":null)", true},
      {R"("token_id":7)", false},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.fields);
    Tick();
    const Reply r = Build("/api/token/burn", "alpha", c.fields);
    EXPECT_EQ(r.status, c.ok ? 200 : 400) << r.body;
    if (!c.ok) {
      EXPECT_EQ(ErrorOf(r), "ungueltige Anfrage");
    }
  }
  const struct {
    std::string fields;
    bool ok;
  } kCreate[] = {
      {R"("decimals":255)", true},       {R"("decimals":256)", false},
      {R"("decimals":-1)", false},       {R"("max_supply":2.5)", false},
      {R"("total_supply":true)", false}, {R"("mintable":1)", false},
  };
  for (const auto& c : kCreate) {
    SCOPED_TRACE(c.fields);
    Tick();
    const Reply r =
        Build("/api/token/create", "alpha", R"("name":"Gold","symbol":"G",)" + c.fields);
    EXPECT_EQ(r.status, c.ok ? 200 : 400) << r.body;
  }
}

// ---- Tokens

TEST_F(LedgerRoutesTest, TokenBuildersSignTheirPayloads) {
  const Reply create = Build("/api/token/create", "alpha",
                             R"("name":"Gold","symbol":"abc","decimals":2,"total_supply":1000,)"
                             R"("max_supply":5000,"mintable":true,"burnable":false)");
  ASSERT_EQ(create.status, 200) << create.body;
  const json::object c = Obj(create.body);
  EXPECT_EQ(TextOf(c, "symbol"), "abc");
  EXPECT_EQ(c.at("fee_zide").to_number<double>(), 10);
  EXPECT_EQ(TextOf(c, "status"), "pending");
  EXPECT_EQ(TextOf(c, "message"), "Token 'Gold' (abc) wird erstellt — wartet auf Mining");
  const std::optional<core::Transaction> created = PooledOf(create);
  ASSERT_TRUE(created);
  EXPECT_EQ(created->type, core::kTxTokenCreate);
  EXPECT_EQ(created->fee, 1'000'000'000u);
  EXPECT_EQ(created->data, R"({"name":"Gold","symbol":"abc","decimals":2,"total_supply":1000,)"
                           R"("max_supply":5000,"mintable":true,"burnable":false})");
  EXPECT_TRUE(created->Verify().ok());

  const std::string to = core::testing::TestWallet(3).address();
  const std::string from = core::testing::TestWallet(4).address();
  const std::string big = "18446744073709551615";
  const struct {
    std::string path;
    std::string fields;
    std::string_view kind;
    std::string data;
    std::string answer;  // the answer without tx_hash
  } kCases[] = {
      // More than alpha holds: the ledger decides when a block carries it.
      {"/api/token/transfer", R"("token_id":"t1","to":")" + UpperOf(to) + R"(","amount":)" + big,
       core::kTxTokenTransfer, R"({"token_id":"t1","to":")" + to + R"(","amount":)" + big + "}",
       R"({"amount":)" + big + R"(,"status":"pending","to":")" + to + R"(","token_id":"t1"})"},
      {"/api/token/mint", R"("token_id":"t1","to":")" + to + R"(","amount":7)", core::kTxTokenMint,
       R"({"token_id":"t1","to":")" + to + R"(","amount":7})",
       R"({"amount":7,"status":"pending","to":")" + to + R"(","token_id":"t1"})"},
      {"/api/token/burn", R"("token_id":"t1","amount":3)", core::kTxTokenBurn,
       R"({"token_id":"t1","amount":3})", R"({"amount":3,"status":"pending","token_id":"t1"})"},
      {"/api/token/approve", R"("token_id":"t1","spender":")" + to + R"(","amount":9)",
       core::kTxTokenApprove, R"({"token_id":"t1","spender":")" + to + R"(","amount":9})",
       R"({"amount":9,"spender":")" + to + R"(","status":"pending","token_id":"t1"})"},
      {"/api/token/transfer-from",
       R"("token_id":"t1","from":")" + from + R"(","to":")" + to + R"(","amount":4)",
       core::kTxTokenTransferFrom,
       R"({"token_id":"t1","from":")" + from + R"(","to":")" + to + R"(","amount":4})",
       R"({"amount":4,"from":")" + from + R"(","status":"pending","to":")" + to +
           R"(","token_id":"t1"})"},
  };
  for (const auto& k : kCases) {
    SCOPED_TRACE(k.path);
    const Reply r = Build(k.path, "alpha", k.fields);
    ASSERT_EQ(r.status, 200) << r.body;
    json::object o = Obj(r.body);
    const std::optional<core::Transaction> tx = PooledOf(r);
    ASSERT_TRUE(tx);
    o.erase("tx_hash");
    EXPECT_EQ(*util::json::Marshal(o), k.answer);
    EXPECT_EQ(tx->type, k.kind);
    EXPECT_EQ(tx->fee, 100'000u);
    EXPECT_EQ(tx->data, k.data);
    EXPECT_EQ(tx->from, Alpha());
    EXPECT_TRUE(tx->Verify().ok());
    EXPECT_TRUE(InPool(bravo_, tx->hash));
  }
}

TEST_F(LedgerRoutesTest, TokenReads) {
  Earn(12);
  const std::string carol = core::testing::TestWallet(2).address();
  // Empty lists before any token.
  EXPECT_EQ(Get("/api/token/list").body, R"({"count":0,"standard":"DOD-1","tokens":[]})"
                                         "\n");
  EXPECT_EQ(Get("/api/token/portfolio?address=" + carol).body, R"({"address":")" + carol +
                                                                   R"(","count":0,"tokens":[]})"
                                                                   "\n");

  ASSERT_EQ(Build("/api/token/create", "alpha",
                  R"("name":"Gold","symbol":"abc","total_supply":1000,"mintable":true)")
                .status,
            200);
  const uint64_t block = MinePool();
  const int64_t at = alpha_->chain()->GetBlockSafe(block)->timestamp;
  const std::string id = core::GenerateTokenID(Alpha(), "abc", at);
  Tick();
  ASSERT_EQ(Build("/api/token/transfer", "alpha",
                  R"("token_id":")" + id + R"(","to":")" + carol + R"(","amount":250)")
                .status,
            200);
  Tick();
  ASSERT_EQ(Build("/api/token/approve", "alpha",
                  R"("token_id":")" + id + R"(","spender":")" + carol + R"(","amount":40)")
                .status,
            200);
  MinePool();

  const Reply info = Get("/api/token/info?symbol=ABC");
  ASSERT_EQ(info.status, 200) << info.body;
  const json::object i = Obj(info.body);
  EXPECT_EQ(i.at("holder_count").to_number<int>(), 2);
  EXPECT_EQ(TextOf(i, "standard"), "DOD-1");
  const json::object& token = i.at("token").as_object();
  EXPECT_EQ(TextOf(token, "token_id"), id);
  EXPECT_EQ(TextOf(token, "symbol"), "ABC");
  EXPECT_EQ(TextOf(token, "creator"), Alpha());
  // The contract keeps its field order.
  EXPECT_NE(info.body.find(R"("token":{"token_id":")" + id + R"(","standard":"DOD-1","name")"),
            std::string::npos);
  EXPECT_EQ(Get("/api/token/info?symbol=abc").status, 200);
  EXPECT_EQ(Get("/api/token/info?id=" + id + "&symbol=zzz").status, 200);

  const Reply holders = Get("/api/token/holders?id=" + id);
  EXPECT_EQ(holders.body, R"({"holder_count":2,"holders":[{"address":")" + Alpha() +
                              R"(","balance":750,"percent":75},{"address":")" + carol +
                              R"(","balance":250,"percent":25}],"symbol":"ABC","token_id":")" + id +
                              "\"}\n");
  EXPECT_EQ(Get("/api/token/balance?id=" + id + "&address=" + carol).body,
            R"({"address":")" + carol +
                R"(","balance":250,"decimals":0,"symbol":"ABC",)"
                R"("token_id":")" +
                id + "\"}\n");
  EXPECT_EQ(Obj(Get("/api/token/balance?id=" + id + "&address=" + Bravo()).body)
                .at("balance")
                .to_number<uint64_t>(),
            0u);
  EXPECT_EQ(Get("/api/token/allowance?id=" + id + "&owner=" + Alpha() + "&spender=" + carol).body,
            R"({"allowance":40,"owner":")" + Alpha() + R"(","spender":")" + carol +
                R"(","token_id":")" + id + "\"}\n");
  EXPECT_EQ(Obj(Get("/api/token/allowance?id=nope&owner=a&spender=b").body)
                .at("allowance")
                .to_number<uint64_t>(),
            0u);
  const json::object portfolio = Obj(Get("/api/token/portfolio?address=" + carol).body);
  EXPECT_EQ(portfolio.at("count").to_number<int>(), 1);
  EXPECT_EQ(*util::json::MarshalOrdered(portfolio.at("tokens")),
            R"([{"token_id":")" + id +
                R"(","symbol":"ABC","name":"Gold","balance":250,)"
                R"("decimals":0}])");
  const json::object list = Obj(Get("/api/token/list").body);
  EXPECT_EQ(list.at("count").to_number<int>(), 1);
  EXPECT_EQ(TextOf(list.at("tokens").as_array().at(0).as_object(), "token_id"), id);

  const struct {
    std::string target;
    int status;
    std::string error;
  } kRefused[] = {
      {"/api/token/info?symbol=XYZ", 404, "token nicht gefunden"},
      // The id decides even when the symbol would match.
      {"/api/token/info?id=nope&symbol=ABC", 404, "token nicht gefunden"},
      {"/api/token/info", 400, "parameter 'id' oder 'symbol' erforderlich"},
      {"/api/token/balance?id=" + id, 400, "parameter 'id' und 'address' erforderlich"},
      {"/api/token/balance?id=nope&address=" + carol, 404, "token nicht gefunden"},
      {"/api/token/holders", 400, "parameter 'id' erforderlich"},
      {"/api/token/holders?id=nope", 404, "token nicht gefunden"},
      {"/api/token/allowance?id=x&owner=y", 400,
       "parameter 'id', 'owner' und 'spender' erforderlich"},
      {"/api/token/portfolio", 400, "parameter 'address' erforderlich"},
  };
  for (const auto& c : kRefused) {
    SCOPED_TRACE(c.target);
    const Reply r = Get(c.target);
    EXPECT_EQ(r.status, c.status) << r.body;
    EXPECT_EQ(ErrorOf(r), c.error);
  }
}

// A supply of 0 counts as 1, and equal balances go by address. No block makes such a token,
// so the state is set directly (both chains, as either may be read).
TEST_F(LedgerRoutesTest, HoldersOfATokenWithoutSupply) {
  core::TokenManagerState state;
  core::TokenContract t;
  t.token_id = "t0";
  t.standard = "DOD-1";
  t.name = "Zero";
  t.symbol = "ZRO";
  state.tokens["t0"] = t;
  state.balances["t0"] = {{"zideb", 3}, {"zidea", 3}, {"zidec", 5}, {"zided", 0}};
  for (const node::NodePtr& n : {alpha_, bravo_}) {
    util::WriterLock l(&n->chain()->mu());
    n->chain()->TokensLocked().ImportState(state);
  }
  const Reply r = Get("/api/token/holders?id=t0");
  EXPECT_EQ(r.body,
            R"({"holder_count":3,"holders":[{"address":"zidec","balance":5,"percent":500},)"
            R"({"address":"zidea","balance":3,"percent":300},)"
            R"({"address":"zideb","balance":3,"percent":300}],"symbol":"ZRO","token_id":"t0"})"
            "\n");
}

TEST(LedgerRoutesNoChainTest, ReadsAnswer503) {
  TestServer s;
  ASSERT_TRUE(s.listen.ok());
  const struct {
    const char* target;
    int status;
    const char* error;
  } kCases[] = {
      // Names check their parameter first, tokens the chain first.
      {"/api/name/resolve", 400, "Parameter 'name' erforderlich"},
      {"/api/name/resolve?name=a", 503, "keine Blockchain verfuegbar"},
      {"/api/name/reverse?address=a", 503, "keine Blockchain verfuegbar"},
      {"/api/name/available?name=a", 503, "keine Blockchain verfuegbar"},
      {"/api/name/info?name=a", 503, "keine Blockchain verfuegbar"},
      {"/api/name/list", 503, "keine Blockchain verfuegbar"},
      {"/api/token/info", 503, "keine Blockchain verfuegbar"},
      {"/api/token/balance", 503, "keine Blockchain verfuegbar"},
      {"/api/token/holders", 503, "keine Blockchain verfuegbar"},
      {"/api/token/list", 503, "keine Blockchain verfuegbar"},
      {"/api/token/allowance", 503, "keine Blockchain verfuegbar"},
      {"/api/token/portfolio", 503, "keine Blockchain verfuegbar"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.target);
    const Reply r = s.Get(c.target, kKey);
    EXPECT_EQ(r.status, c.status) << r.body;
    EXPECT_EQ(ErrorOf(r), c.error);
  }
}

// ---- Attacks

// The signature covers the payload: a relay that rewrites a token recipient or a name gets a
// transaction no pool takes, local or remote.
TEST_F(LedgerRoutesTest, RewrittenPayloadsFailTheSignature) {
  Earn(25);
  const std::string to = core::testing::TestWallet(3).address();
  const std::string thief = core::testing::TestWallet(4).address();
  const Reply transfer =
      Build("/api/token/transfer", "alpha", R"("token_id":"t1","to":")" + to + R"(","amount":5)");
  ASSERT_EQ(transfer.status, 200);
  Tick();
  const Reply name = Build("/api/name/register", "alpha", R"("name":"alice")");
  ASSERT_EQ(name.status, 200);
  struct Rewrite {
    std::optional<core::Transaction> signed_tx;
    std::string data;
  } rewrites[] = {
      {PooledOf(transfer), R"({"token_id":"t1","to":")" + thief + R"(","amount":5})"},
      {PooledOf(name), R"({"name":"bob"})"},
  };
  for (Rewrite& w : rewrites) {
    ASSERT_TRUE(w.signed_tx);
    SCOPED_TRACE(w.signed_tx->type);
    core::Transaction forged = *w.signed_tx;
    forged.data = w.data;
    // The hash does not cover the payload; the signature does.
    EXPECT_EQ(forged.CalculateHash(), forged.hash);
    EXPECT_FALSE(forged.Verify().ok());
    // A pool of another node (the maker's), which has not seen the original: the forged one is
    // refused, the original taken.
    EXPECT_FALSE(maker_.chain().Pool().AddTransaction(forged));
    EXPECT_TRUE(maker_.chain().Pool().AddTransaction(*w.signed_tx));
    // The local pools keep the original.
    const std::optional<core::Transaction> kept = Pooled(bravo_, forged.hash);
    ASSERT_TRUE(kept);
    EXPECT_EQ(kept->data, w.signed_tx->data);
  }
}

TEST_F(LedgerRoutesTest, RecipientsMustBeAddresses) {
  Earn(25);
  const std::string ok = core::testing::TestWallet(3).address();
  const std::string short_hex = "zide" + std::string(39, 'a');
  Mine({Signed(Miner(), core::kTxNameRegister, R"({"name":"alice"})", 25 * kZide)});
  const struct {
    std::string path;
    std::string fields;
    std::string error;
  } kCases[] = {
      {"/api/name/transfer", R"("name":"alice","to":"")", "Ziel-Adresse fehlt"},
      {"/api/name/transfer", R"("name":"alice","to":"zide123")", "Ungueltige Adresse in 'to'"},
      {"/api/name/transfer", R"("name":"alice","to":")" + short_hex + "\"",
       "Ungueltige Adresse in 'to'"},
      {"/api/token/transfer", R"("token_id":"t","amount":1,"to":"zide123")",
       "Ungueltige Adresse in 'to'"},
      {"/api/token/transfer", R"("token_id":"t","amount":1,"to":"")", "Ungueltige Adresse in 'to'"},
      {"/api/token/transfer", R"("token_id":"t","amount":1,"to":")" + short_hex + "\"",
       "Ungueltige Adresse in 'to'"},
      {"/api/token/mint", R"("token_id":"t","amount":1,"to":"zide123")",
       "Ungueltige Adresse in 'to'"},
      {"/api/token/approve", R"("token_id":"t","amount":1,"spender":")" + short_hex + "\"",
       "Ungueltige Adresse in 'spender'"},
      {"/api/token/approve", R"("token_id":"t","amount":1)", "Ungueltige Adresse in 'spender'"},
      {"/api/token/transfer-from",
       R"("token_id":"t","amount":1,"from":"zide123","to":")" + ok + "\"",
       "Ungueltige Adresse in 'from'"},
      {"/api/token/transfer-from", R"("token_id":"t","amount":1,"from":")" + ok + R"(","to":"")",
       "Ungueltige Adresse in 'to'"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.path + " " + c.fields);
    const Reply r = Build(c.path, "alpha", c.fields);
    EXPECT_EQ(r.status, 400) << r.body;
    EXPECT_EQ(ErrorOf(r), c.error);
  }
  EXPECT_EQ(PoolSizes(), 0u);
}

TEST_F(LedgerRoutesTest, BuildingRoutesNeedASessionAndTheirOwnOrigin) {
  const std::string cookie = "zovuduv_session=" + server_->token;
  const char* kPaths[] = {"/api/name/register",  "/api/name/transfer",      "/api/token/create",
                          "/api/token/transfer", "/api/token/mint",         "/api/token/burn",
                          "/api/token/approve",  "/api/token/transfer-from"};
  const std::string body = SendBody(R"("node":"alpha","name":"alice","token_id":"t","amount":1)");
  for (const char* path : kPaths) {
    SCOPED_TRACE(path);
    const Reply anonymous =
        Fetch(server_->port(), "POST", path, {{"Content-Type", "application/json"}}, body);
    EXPECT_EQ(anonymous.status, 401);
    EXPECT_EQ(TextOf(Obj(anonymous.body), "code"), "auth_required");
    const Reply foreign = Fetch(server_->port(), "POST", path,
                                {{"Content-Type", "application/json"},
                                 {"Cookie", cookie},
                                 {"Origin", "http://evil.example"}},
                                body);
    EXPECT_EQ(foreign.status, 403);
    EXPECT_EQ(TextOf(Obj(foreign.body), "code"), "origin_forbidden");
  }
  EXPECT_EQ(PoolSizes(), 0u);
  // The name reads are not public; the token reads are.
  EXPECT_EQ(Fetch(server_->port(), "GET", "/api/name/list").status, 401);
  EXPECT_EQ(Fetch(server_->port(), "GET", "/api/token/list").status, 200);
  // Bodies above 64 KiB are refused before the handler.
  const Reply big = Build("/api/token/burn", "alpha",
                          R"("token_id":")" + std::string(70 << 10, 'a') + R"(","amount":1)");
  EXPECT_EQ(big.status, 413);
  EXPECT_EQ(PoolSizes(), 0u);
}

}  // namespace
}  // namespace zovuduv::api
