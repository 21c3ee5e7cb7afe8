/*
 * Drives the wallet administration routes over HTTP against a test server with two nodes, alpha
 * and bravo, and checks both the replies and what is left on disk, in the nodes and in their
 * pools. The fixture adds helpers that create wallets and pay them, and the tests then rename,
 * delete, export, import and list them. Blocks come from one shared block maker and go to both
 * nodes, so the two chains stay equal and nonces follow the maker's chain. Where a case needs a
 * remote client, a failing disk or a changed environment, the test builds its own WalletService on
 * the running server's lock, node manager and data directory and calls the handler directly. Error
 * texts are compared literally, so changing a German message in a route breaks these tests.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include <boost/json/array.hpp>
#include <boost/json/object.hpp>

#include "api/wallet_send.h"
#include "api/wallet_send_test_support.h"
#include "core/token/token.h"
#include "core/transaction/transaction.h"
#include "util/file.h"

namespace zovuduv::api {
namespace {

namespace fs = std::filesystem;
namespace json = boost::json;
using testing::ErrorOf;
using testing::Fetch;
using testing::kJsonKey;
using testing::kSendPassword;
using testing::Obj;
using testing::Reply;
using testing::WalletSendTest;

// The server, both nodes, the block maker and the clock come from the base fixture. Standalone
// wallets live under the server's data directory, while the nodes' own wallets live under tmp_; a
// path built from the wrong one finds nothing.
class WalletAdminTest : public WalletSendTest {
 protected:
  std::string Data(const std::string& name) const { return server_->dir.File(name); }
  // Creates a standalone wallet through the route; returns its entry.
  json::object CreateWallet(const std::string& name = "") {
    // An empty name sends an empty body, which leaves the naming to the route. Other names are
    // pasted in unescaped, so they must not contain quotes or backslashes.
    const Reply r = Post("/api/wallet/create", name.empty() ? "" : R"({"name":")" + name + "\"}");
    EXPECT_EQ(r.status, 200) << r.body;
    const json::object o = Obj(r.body);
    // A refused creation gives an empty object, so callers reading it through Field see empty
    // strings and fail on a comparison instead of on an exception from at().
    return o.contains("wallet") ? o.at("wallet").as_object() : json::object{};
  }
  // A block that pays `zivi` from the maker's coinbase wallet to each address, on both nodes.
  void Pay(const std::vector<std::pair<std::string, uint64_t>>& payments) {
    std::vector<core::Transaction> txs;
    // All payments in one block come from the same wallet, so each transfer gets its own offset
    // (0, 1, 2, ...) to keep their nonces apart.
    uint64_t offset = 0;
    for (const auto& [to, zivi] : payments) {
      txs.push_back(maker_.Transfer(node::testing::TestBlockMaker::MinerWallet(), to, zivi, 100'000,
                                    offset++));
    }
    // Next moves the maker's chain on, so it is called once and the same block is fed to both
    // nodes; one call per node would give them different chains.
    const core::Block b = maker_.Next(std::move(txs));
    Feed(alpha_, {b});
    Feed(bravo_, {b});
  }
  // A missing key yields an empty string, while a key that holds something other than a string
  // still throws.
  std::string Field(const json::object& o, const char* key) {
    return o.contains(key) ? std::string(o.at(key).as_string()) : std::string();
  }
};

TEST_F(WalletAdminTest, CreateListAndSendFromAStandaloneWallet) {
  const json::object w1 = CreateWallet();
  const json::object w2 = CreateWallet();
  EXPECT_EQ(Field(w1, "name"), "Wallet-1");
  EXPECT_EQ(Field(w2, "name"), "Wallet-2");
  // Behind a master password the key file is encrypted, and private.
  const std::string file = Data("wallets/Wallet-1/wallet.json");
  // The loader takes the wallet's directory, whereas the stat call below needs the path of the
  // JSON file inside it.
  auto stored = core::LoadWalletFromFile(Data("wallets/Wallet-1"));
  ASSERT_TRUE(stored.ok());
  EXPECT_TRUE(stored->IsLocked());
  struct stat st {};
  ASSERT_EQ(::stat(file.c_str(), &st), 0);
  // The mask drops the file type bits from st_mode, leaving only the permissions: read and write
  // for the owner, nothing for group and others.
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  const std::string a1 = Field(w1, "address");
  Pay({{a1, 100'000'000}});
  const Reply list = Get("/api/wallet/list");
  ASSERT_EQ(list.status, 200);
  const json::object lo = Obj(list.body);
  // Two nodes plus the two wallets created above. Nodes are listed first, so index 0 is alpha and
  // index 2 is the first standalone wallet.
  EXPECT_EQ(lo.at("count").to_number<int>(), 4);
  const json::array& views = lo.at("wallets").as_array();
  EXPECT_EQ(views[0].at("type").as_string(), "node");
  EXPECT_EQ(views[0].at("name").as_string(), "Node alpha");
  EXPECT_EQ(views[2].at("name").as_string(), "Wallet-1");
  EXPECT_EQ(views[2].at("balance_zivi").to_number<uint64_t>(), 100'000'000u);

  // The sender is named by its address in from_id. The wallet holds 100,000,000 zivi, which is 1
  // ZIDE, so sending 0.5 leaves enough to cover the fee.
  const Reply sent =
      Post("/api/wallet/send", SendBody(R"("from_type":"wallet","from_id":")" + a1 + R"(","to":")" +
                                        Bravo() + R"(","amount":0.5)"));
  ASSERT_EQ(sent.status, 200) << sent.body;
  EXPECT_EQ(Obj(sent.body).at("from").as_string(), a1);
  // The transaction is fetched from bravo's pool by the returned hash, so the checks below apply
  // to what actually reached a node and not just to what the reply claims.
  std::optional<core::Transaction> tx =
      Pooled(bravo_, std::string(Obj(sent.body).at("tx_hash").as_string()));
  ASSERT_TRUE(tx);
  EXPECT_TRUE(tx->Verify().ok());
  EXPECT_EQ(tx->from, a1);

  // Locked again: a new wallet is refused, and so is a send.
  ASSERT_EQ(server_->server->wallet_lock().Lock().status, 200);
  const Reply locked = Post("/api/wallet/create", "{}");
  EXPECT_EQ(locked.status, 403);
  EXPECT_EQ(ErrorOf(locked), "Wallets gesperrt — bitte zuerst entsperren");
}

// Bodies that do not parse, that repeat a key or that come as another type are refused before
// any handler acts on them; nothing is created and nothing is sent.
TEST_F(WalletAdminTest, WriteRoutesRefuseBodiesTheyCannotRead) {
  // The brackets balance, so this is well-formed JSON whose only oddity is 10,000 levels of
  // nesting. It has to end in an ordinary 400, not in exhausted stack space.
  const std::string deep = std::string(10'000, '[') + std::string(10'000, ']');
  const std::string to =
      R"("from_type":"node","from_id":"alpha","to":")" + Bravo() + R"(","amount":0.5)";
  const std::string send_ok = SendBody(to);
  // The wrong password comes first and the right one last. A parser that kept the first would lead
  // to a password error and one that kept the last would send the money; the expected 400 rules
  // out both.
  const std::string twice =
      std::string(R"({"password":"falsch","password":")") + kSendPassword + R"(",)" + to + "}";
  struct Case {
    const char* path;
    std::string body;
    std::string type;
    int status;
    std::string error;
  };
  const std::string json = "application/json";
  const std::string bad_type = "Content-Type muss application/json sein";
  // The wording of a 400 depends on the route: export and import report their missing parameters
  // even when the body is broken JSON. The form-encoded body is not JSON either, yet it expects
  // 415, so the content type is judged before the body is parsed.
  const Case cases[] = {
      {"/api/wallet/create", deep, json, 400, "Ungueltiger Request"},
      {"/api/wallet/create", "{\"name\":\"a\xff\"}", json, 400, "Ungueltiger Request"},
      {"/api/wallet/create", "{\"name\":", json, 400, "Ungueltiger Request"},
      {"/api/wallet/create", R"({"name":"a","name":"b"})", json, 400, "Ungueltiger Request"},
      {"/api/wallet/create", R"({"name":"a"})", "text/plain", 415, bad_type},
      {"/api/wallet/send", twice, json, 400, "Ungueltiger Request"},
      {"/api/wallet/send", send_ok, "text/plain;charset=UTF-8", 415, bad_type},
      {"/api/wallet/send", "password=x&to=y", "application/x-www-form-urlencoded", 415, bad_type},
      {"/api/wallet/send", send_ok, "", 415, bad_type},
      {"/api/wallet/rename", "nicht json", json, 400, "Ungueltiger Request"},
      {"/api/wallet/export", "{", json, 400, "name Parameter fehlt"},
      {"/api/wallet/import", "{", json, 400, "node_name und private_key Parameter erforderlich"},
      {"/api/registry/set-candidate", "kaputt", json, 400, "Ungueltige Anfrage"},
  };
  // Taken before the loop, so the later comparison does not depend on how many nodes and wallets
  // the fixture starts with.
  const size_t wallets = Obj(Get("/api/wallet/list").body).at("count").to_number<size_t>();
  for (const Case& c : cases) {
    // The body is cut to 40 characters because the nested one is 20,000 long and would swamp the
    // failure output.
    SCOPED_TRACE(std::string(c.path) + " " + c.body.substr(0, 40) + " " + c.type);
    // Fetch is used here so that each case can set its own Content-Type, including an empty one.
    const Reply r = Fetch(server_->port(), "POST", c.path,
                          {{"X-API-Key", testing::kTestAPIKey}, {"Content-Type", c.type}}, c.body);
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(ErrorOf(r), c.error);
  }
  EXPECT_EQ(Obj(Get("/api/wallet/list").body).at("count").to_number<size_t>(), wallets);
  // The send bodies name alpha as the sender, so a payment that slipped through would wait in
  // alpha's pool.
  EXPECT_TRUE(alpha_->chain()->Pool().Pending().empty());
  // The honest forms still pass: a JSON type with parameters, and no body at all.
  const Reply sent = Fetch(
      server_->port(), "POST", "/api/wallet/send",
      {{"X-API-Key", testing::kTestAPIKey}, {"Content-Type", "Application/JSON; charset=utf-8"}},
      send_ok);
  // This is the same send_ok body that was refused above under other content types, which proves
  // that the header alone caused those refusals.
  EXPECT_EQ(sent.status, 200) << sent.body;
  EXPECT_EQ(Post("/api/wallet/create", "").status, 200);
}

TEST_F(WalletAdminTest, RenameAndDelete) {
  const json::object w = CreateWallet("konto");
  const std::string address = Field(w, "address");
  // A wallet's name becomes a directory name under wallets/, so a parent reference or a slash
  // would point outside its own folder.
  for (const char* bad : {"..", "a/b"}) {
    const Reply r =
        Post("/api/wallet/rename", R"({"address":")" + address + R"(","new_name":")" + bad + "\"}");
    EXPECT_EQ(r.status, 400);
    EXPECT_EQ(ErrorOf(r), kWalletNameRule);
  }
  // The blanks around the new name are trimmed: both the message and the directory checked below
  // use "sparen" without them.
  const Reply ok =
      Post("/api/wallet/rename", R"({"address":")" + address + R"(","new_name":" sparen "})");
  ASSERT_EQ(ok.status, 200) << ok.body;
  EXPECT_EQ(Obj(ok.body).at("message").as_string(), "Wallet umbenannt: konto → sparen");
  EXPECT_TRUE(fs::exists(Data("wallets/sparen/wallet.json")));
  EXPECT_FALSE(fs::exists(Data("wallets/konto")));
  // The same route also accepts a node's address. Here it changes the display name of the running
  // node, and the reply's type tells the two cases apart.
  const Reply node =
      Post("/api/wallet/rename", R"({"address":")" + Alpha() + R"(","new_name":"Werkstatt"})");
  ASSERT_EQ(node.status, 200) << node.body;
  EXPECT_EQ(Obj(node.body).at("type").as_string(), "node");
  EXPECT_EQ(alpha_->display_name(), "Werkstatt");
  EXPECT_EQ(Post("/api/wallet/rename", "nicht json").status, 400);
  EXPECT_EQ(ErrorOf(Post("/api/wallet/rename", "{}")), "address Parameter fehlt");

  // One zivi left blocks the deletion.
  Pay({{address, 1}});
  // The capitalised type is deliberate. The reply complains about the balance and not about the
  // type, so the comparison ignores case.
  const std::string del =
      R"({"address":")" + address + R"(","type":"Standalone","password":")" + kSendPassword + "\"}";
  const Reply rich = Post("/api/wallet/delete", del);
  EXPECT_EQ(rich.status, 400);
  // 1 zivi is the smallest unit, 0.00000001 ZIDE, and the message must show it instead of rounding
  // it to 0.
  EXPECT_EQ(ErrorOf(rich), "Guthaben muss 0 ZIDE sein (aktuell 0.00000001 ZIDE)");
  // The refusals below need a wallet without funds; otherwise the balance check could hide the
  // error that each case is after.
  const json::object empty = CreateWallet("leer");
  const std::string gone = Field(empty, "address");
  // The first two cases carry no password and still get their own messages, so address and type
  // are checked before it. The last has the right password but looks for a standalone address
  // among the nodes, which gives 404.
  const struct {
    std::string body;
    int status;
    std::string error;
  } kCases[] = {
      {R"({"address":"","type":"node"})", 400, "address erforderlich"},
      {R"({"address":")" + gone + R"(","type":"x"})", 400, "type muss node oder standalone sein"},
      {R"({"address":")" + gone + R"(","type":"standalone","password":"falsch"})", 401,
       "Falsches Passwort"},
      {R"({"address":")" + gone + R"(","type":"node","password":")" + kSendPassword + "\"}", 404,
       "Kein Node mit dieser Wallet-Adresse"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.body);
    const Reply r = Post("/api/wallet/delete", c.body);
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(ErrorOf(r), c.error);
  }
  const Reply removed = Post(
      "/api/wallet/delete",
      R"({"address":")" + gone + R"(","type":"standalone","password":")" + kSendPassword + "\"}");
  ASSERT_EQ(removed.status, 200) << removed.body;
  EXPECT_EQ(Obj(removed.body).at("name").as_string(), "leer");
  EXPECT_FALSE(fs::exists(Data("wallets/leer")));
  // Deleting again must give 404: the wallet is gone from the service's own records as well as
  // from the disk.
  EXPECT_EQ(Post("/api/wallet/delete", R"({"address":")" + gone +
                                           R"(","type":"standalone","password":")" + kSendPassword +
                                           "\"}")
                .status,
            404);
}

// A token transaction from `from`, signed, with its next nonce on the maker's chain.
core::Transaction TokenTx(const node::testing::TestBlockMaker& maker, const core::Wallet& from,
                          std::string_view kind, std::string data) {
  // Starts as a transfer of 0 zivi to an empty recipient, which supplies sender and nonce; the
  // type and data that make it a token transaction are filled in afterwards.
  core::Transaction tx = maker.Transfer(from, "", 0, 1000);
  tx.type = std::string(kind);
  tx.data = std::move(data);
  // Type and data have changed since Transfer built the transaction, so the hash is computed anew,
  // and signing comes last so that it works on the final contents.
  tx.hash = tx.CalculateHash();
  EXPECT_TRUE(from.SignTransaction(&tx).ok());
  return tx;
}

TEST_F(WalletAdminTest, DeleteRefusesAWalletThatStillHoldsTokens) {
  const core::Wallet& miner = node::testing::TestBlockMaker::MinerWallet();
  const std::string held = Field(CreateWallet("token-konto"), "address");
  const std::string plain = Field(CreateWallet("leer"), "address");
  // Creation and transfer need separate blocks: the token's id depends on the timestamp of the
  // block that creates it, and the second transaction takes its nonce from the chain after this
  // block.
  const core::Block created = maker_.Next({TokenTx(
      maker_, miner, core::kTxTokenCreate,
      core::TokenCreateData{.name = "Zovu Coin", .symbol = "ZOV", .total_supply = 1000}.ToJSON())});
  // Computed from the creator's address, the symbol and the block's timestamp, the same inputs the
  // nodes see, so the transfer below names the token they registered.
  const std::string token = core::GenerateTokenID(miner.address(), "ZOV", created.timestamp);
  const core::Block given = maker_.Next(
      {TokenTx(maker_, miner, core::kTxTokenTransfer,
               core::TokenTransferData{.token_id = token, .to = held, .amount = 5}.ToJSON())});
  Feed(alpha_, {created, given});
  Feed(bravo_, {created, given});
  // The wallet must hold no ZIDE, or the refusal below could come from the ordinary balance check.
  // It holds 5 token units only.
  ASSERT_EQ(Balance(held), 0u);

  const auto del = [&](const std::string& address) {
    return Post("/api/wallet/delete", R"({"address":")" + address +
                                          R"(","type":"standalone","password":")" + kSendPassword +
                                          R"("})");
  };
  const Reply refused = del(held);
  EXPECT_EQ(refused.status, 400);
  EXPECT_EQ(ErrorOf(refused),
            "Wallet hat noch DOD-Token-Guthaben — bitte zuerst transferieren oder verbrennen");
  // A refused deletion leaves everything in place: the key file still exists and the wallet is
  // still listed.
  EXPECT_TRUE(fs::exists(Data("wallets/token-konto/wallet.json")));
  EXPECT_NE(Get("/api/wallet/list").body.find(held), std::string::npos);
  // The same chain state lets a wallet without tokens go.
  const Reply removed = del(plain);
  ASSERT_EQ(removed.status, 200) << removed.body;
  EXPECT_EQ(Obj(removed.body).at("name").as_string(), "leer");
}

TEST_F(WalletAdminTest, ExportNeedsThePasswordAndALocalOrTLSClient) {
  const json::object w = CreateWallet("konto");
  // Checking the password here starts the grace period. The empty password is refused all the
  // same, so export asks for the password itself and does not lean on a recent unlock.
  ASSERT_TRUE(server_->server->wallet_lock().VerifyWalletPassword(kSendPassword));  // grace runs
  const Reply empty = Post("/api/wallet/export", R"({"name":"konto","password":""})");
  EXPECT_EQ(empty.status, 401);
  EXPECT_EQ(ErrorOf(empty), "Falsches Passwort");

  // One route serves both kinds by name, and wallet_kind says which one was found.
  const struct {
    std::string name;
    std::string kind;
    std::string address;
  } kCases[] = {
      {"konto", "standalone", Field(w, "address")},
      {"alpha", "node", Alpha()},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    const Reply r = Post("/api/wallet/export",
                         R"({"name":")" + c.name + R"(","password":")" + kSendPassword + "\"}");
    ASSERT_EQ(r.status, 200) << r.body;
    const json::object o = Obj(r.body);
    EXPECT_EQ(o.at("wallet_kind").as_string(), c.kind);
    EXPECT_EQ(o.at("address").as_string(), c.address);
    // Importing the exported key must lead back to the same address; this proves that the key is
    // usable and belongs to the named wallet.
    auto again = core::ImportWallet(std::string(o.at("private_key").as_string()));
    ASSERT_TRUE(again.ok());
    EXPECT_EQ(again->address(), c.address);
  }
  EXPECT_EQ(ErrorOf(Post("/api/wallet/export",
                         R"({"name":"zulu","password":")" + std::string(kSendPassword) + "\"}")),
            "Wallet/Node nicht gefunden: zulu");

  // A remote client over plain HTTP never gets a key.
  WalletService svc(
      WalletSendDeps{&server_->server->wallet_lock(), &mgr(), server_->dir.path(), &clock_, {}});
  // The remote cases reuse one body with a valid name and password, so the connection is all that
  // can decide the outcome.
  const std::string body = R"({"name":"alpha","password":")" + std::string(kSendPassword) + "\"}";
  for (bool tls : {false, true}) {
    // The handler is called directly because requests to the test server arrive from the local
    // machine; a hand-built request can carry a remote client address and switch TLS on or off.
    Request req("POST", "/api/wallet/export", "/api/wallet/export", "", {}, "10.0.0.2");
    req.set_tls(tls);
    req.set_body(body);
    Response res;
    svc.HandleExport(req, res);
    EXPECT_EQ(res.status(), tls ? 200 : 403) << res.body();
    if (!tls) {
      EXPECT_EQ(ErrorOf(Reply{res.status(), {}, res.body()}),
                "Schluessel-Export nur lokal oder ueber HTTPS");
      EXPECT_EQ(res.body().find("private_key"), std::string::npos);
    }
  }
}

TEST_F(WalletAdminTest, StressRoutesNeedTheirSwitch) {
  ::unsetenv(kStressSwitch.data());
  // With the variable removed from the process environment, the server's own routes answer 403
  // whatever the machine running the tests has set.
  for (const char* path : {"/api/wallet/import-standalone", "/api/wallet/remove-standalone"}) {
    const Reply r = Post(path, "{}");
    EXPECT_EQ(r.status, 403);
    EXPECT_EQ(ErrorOf(r), "Deaktiviert — ZOVUDUV_ALLOW_STRESS_WALLET_API=1 setzen");
  }
  const json::object w = CreateWallet("konto");
  // This second service shares the server's lock, nodes and data directory. Its last dependency
  // replaces the environment lookup and returns "1" for whatever name is asked, so the switch is
  // on without touching the real environment.
  WalletService svc(WalletSendDeps{&server_->server->wallet_lock(), &mgr(), server_->dir.path(),
                                   &clock_,
                                   [](const char*) { return std::optional<std::string>("1"); }});
  // Taking a member pointer lets one helper drive both the import and the remove handler, each
  // time as a local client.
  auto call = [&](void (WalletService::*fn)(const Request&, Response&), const std::string& body) {
    Request req("POST", "/", "/", "", {}, "127.0.0.1");
    req.set_body(body);
    Response res;
    (svc.*fn)(req, res);
    return Reply{res.status(), {}, res.body()};
  };
  // A bare fragment without braces or commas, so every caller has to add the separators around it.
  const std::string pw = std::string(R"("password":")") + kSendPassword + "\"";
  const std::string key0 = core::testing::TestWallet(0).private_key();
  const std::string key5 = core::testing::TestWallet(5).private_key();
  // The address check comes after the name checks.
  EXPECT_EQ(ErrorOf(call(&WalletService::HandleImportStandalone,
                         R"({"name":"konto","private_key":")" + key5 + "\"," + pw + "}")),
            kWalletNameTaken);
  // The wallet was created through the server, yet this service finds it by name, which shows that
  // both work on the same stored wallets.
  const std::string taken_key = [&] {
    auto e = svc.wallets().FindByName("konto");
    return e ? e->address : std::string();
  }();
  ASSERT_FALSE(taken_key.empty());
  const Reply imported = call(&WalletService::HandleImportStandalone,
                              R"({"name":"st","private_key":")" + key0 + "\"," + pw + "}");
  ASSERT_EQ(imported.status, 200) << imported.body;
  // The name is new but the key is not: duplicates are recognised by the address derived from the
  // key, hence 409.
  const Reply again = call(&WalletService::HandleImportStandalone,
                           R"({"name":"st2","private_key":")" + key0 + "\"," + pw + "}");
  EXPECT_EQ(again.status, 409);
  EXPECT_EQ(ErrorOf(again), "Adresse bereits als eigenstaendiges Wallet registriert");
  // The name is missing here too, so the message shows that the key is the one reported.
  EXPECT_EQ(ErrorOf(call(&WalletService::HandleImportStandalone, "{" + pw + "}")),
            "private_key erforderlich");
  const Reply removed = call(&WalletService::HandleRemoveStandalone, R"({"name":"st",)" + pw + "}");
  ASSERT_EQ(removed.status, 200) << removed.body;
  EXPECT_EQ(call(&WalletService::HandleRemoveStandalone, R"({"name":"st",)" + pw + "}").status,
            404);
  // The name is checked before any lookup by path; ".." gives its own error and not the 404 of an
  // unknown wallet.
  EXPECT_EQ(ErrorOf(call(&WalletService::HandleRemoveStandalone, R"({"name":"..",)" + pw + "}")),
            "Ungueltiger name");
  (void)w;
}

TEST_F(WalletAdminTest, HistoryLimitsAndPending) {
  const Reply r = Get("/api/wallet/history?address=" + Alpha() + "&limit=10000&offset=-3");
  ASSERT_EQ(r.status, 200) << r.body;
  const json::object o = Obj(r.body);
  // Out-of-range values are pulled to the nearest bound instead of refused: a limit of 10000
  // becomes 5000 and an offset of -3 becomes 0.
  EXPECT_EQ(o.at("limit").to_number<int>(), 5000);
  EXPECT_EQ(o.at("offset").to_number<int>(), 0);
  EXPECT_EQ(o.at("tx_count").to_number<int>(), 3);  // the three coinbases
  EXPECT_FALSE(o.at("has_more").as_bool());
  // A limit that is not a number falls back to the default of 50, without an error.
  EXPECT_EQ(Obj(Get("/api/wallet/history?address=" + Alpha() + "&limit=x").body)
                .at("limit")
                .to_number<int>(),
            50);
  EXPECT_EQ(ErrorOf(Get("/api/wallet/history")), "address Parameter fehlt");

  // This send names the node through node_name, a second accepted form next to from_type and
  // from_id.
  ASSERT_EQ(Post("/api/wallet/send",
                 SendBody(R"("node_name":"alpha","to":")" + Bravo() + R"(","amount":1)"))
                .status,
            200);
  const json::object p = Obj(Get("/api/wallet/pending").body);
  EXPECT_EQ(p.at("count").to_number<int>(), 1);
  EXPECT_EQ(p.at("pending").as_array()[0].at("amount_zivi").to_number<uint64_t>(), 100'000'000u);
  // The gross figure lies 0.001 above the amount of 1, while amount_zivi holds the bare amount,
  // 100,000,000 zivi.
  EXPECT_DOUBLE_EQ(p.at("pending").as_array()[0].at("brutto_zide").to_number<double>(), 1.001);
}

TEST_F(WalletAdminTest, LocalTxHistoryRouteAnswersTenNewest) {
  // Twelve entries stored before the first read; the route reads the file once.
  std::string file = "[";
  // Even entries come from alpha and odd ones from bravo, six each, with timestamps 1000 to 1011.
  // The recipient is a third address, so filtering by bravo can match the sender only.
  for (int i = 0; i < 12; ++i) {
    if (i > 0) file += ",";
    file += EncodeLocalTxHistoryEntry(LocalTxHistoryEntry{.status = "failed",
                                                          .from = i % 2 == 0 ? Alpha() : Bravo(),
                                                          .to = "zide" + std::string(40, '0'),
                                                          .mode = "full",
                                                          .error = "x",
                                                          .created_at = 1000 + i,
                                                          .updated_at = 1000 + i});
  }
  file += "]";
  ASSERT_TRUE(util::WriteFileAtomic(Data(std::string(kLocalTxHistoryFile)), file).ok());
  // Asking for 50 still gives 10, newest first, so the first entry is the one with i = 11 and
  // timestamp 1011.
  const json::object all = Obj(Get("/api/wallet/local-tx-history?limit=50").body);
  EXPECT_EQ(all.at("count").to_number<int>(), 10);
  EXPECT_EQ(all.at("limit").to_number<int>(), 10);
  EXPECT_EQ(all.at("transactions").as_array()[0].at("created_at").to_number<int>(), 1011);
  std::string upper = Bravo();
  // The cast to unsigned char is required because toupper is undefined for negative values, which
  // a plain char can have.
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  const json::object mine = Obj(Get("/api/wallet/local-tx-history?address=" + upper).body);
  // The filter ignores case and runs before the cap of ten. Had the list been cut first, entries 0
  // and 1 would be gone and only five of bravo's (3, 5, 7, 9, 11) would remain.
  EXPECT_EQ(mine.at("count").to_number<int>(), 6);
  // This is the beginning of the recipient address stored above, so zero hits shows that addresses
  // must match in full.
  const json::object none = Obj(Get("/api/wallet/local-tx-history?address=zide0").body);
  EXPECT_EQ(none.at("count").to_number<int>(), 0);
  EXPECT_TRUE(none.at("transactions").as_array().empty());
}

TEST_F(WalletAdminTest, BalanceAndBootstrapCandidate) {
  const json::object b = Obj(Get("/api/wallet/balance?name=alpha").body);
  EXPECT_EQ(b.at("address").as_string(), Alpha());
  EXPECT_EQ(b.at("balance_zivi").to_number<uint64_t>(), Balance(Alpha()));
  const Reply missing = Get("/api/wallet/balance?name=zulu");
  EXPECT_EQ(missing.status, 404);
  EXPECT_EQ(ErrorOf(missing), "node 'zulu' nicht gefunden");

  // Archive mode is switched on directly, so the check at the end can only succeed if the route
  // itself turns it off.
  alpha_->chain()->SetArchiveMode(true);
  const Reply on = Post("/api/registry/set-candidate", R"({"node_name":"alpha","candidate":true})");
  ASSERT_EQ(on.status, 200) << on.body;
  EXPECT_EQ(Obj(on.body).at("message").as_string(), "Bootstrap-Candidate aktiviert fuer alpha");
  EXPECT_TRUE(alpha_->promotion_fields().bootstrap_candidate);
  // The start of the candidacy is recorded as a chain height, not as a time, and goes back to 0
  // when it is switched off.
  EXPECT_EQ(alpha_->promotion_fields().bootstrap_candidate_since, alpha_->chain()->GetHeight());
  // Enabling must ask for the full chain exactly once; the recorder keeps the call together with
  // its node and reason.
  EXPECT_EQ(rec_->Count("PrepareFullChainForPremiumCandidate:alpha:premium-switch"), 1);
  const Reply off =
      Post("/api/registry/set-candidate", R"({"node_name":"alpha","candidate":false})");
  ASSERT_EQ(off.status, 200) << off.body;
  EXPECT_FALSE(alpha_->promotion_fields().bootstrap_candidate);
  EXPECT_EQ(alpha_->promotion_fields().bootstrap_candidate_since, 0u);
  EXPECT_FALSE(alpha_->chain()->ArchiveMode());
  EXPECT_EQ(Post("/api/registry/set-candidate", "kaputt").status, 400);
  // The candidate flag is left out as well, yet the unknown node decides the answer.
  EXPECT_EQ(Post("/api/registry/set-candidate", R"({"node_name":"zulu"})").status, 404);
}

// The old key is backed up before the new one is written; a failed write keeps the old key in
// memory and on disk.
TEST_F(WalletAdminTest, ImportIntoANodeBacksUpTheOldKeyFirst) {
  const std::string pw = std::string(R"("password":")") + kSendPassword + "\"";
  const std::string key = core::testing::TestWallet(7).private_key();
  const std::string fresh = core::testing::TestWallet(7).address();
  // These cases run before the key changes. The wrong password comes with a valid key and still
  // gives 401, and the unknown node is reported as 404 only with a valid key and password.
  const struct {
    std::string body;
    int status;
    std::string error;  // a prefix
  } kCases[] = {
      {"kaputt", 400, "node_name und private_key Parameter erforderlich"},
      {R"({"node_name":"alpha",)" + pw + "}", 400,
       "node_name und private_key Parameter erforderlich"},
      {R"({"node_name":"alpha","password":"falsch","private_key":")" + key + "\"}", 401,
       "Falsches Passwort"},
      {R"({"node_name":"alpha","private_key":"zz",)" + pw + "}", 400, "Ungueltiger Private Key: "},
      {R"({"node_name":"zulu","private_key":")" + key + "\"," + pw + "}", 404,
       "Node nicht gefunden: zulu"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.body);
    const Reply r = Post("/api/wallet/import", c.body);
    EXPECT_EQ(r.status, c.status);
    // Prefixes are compared because the invalid-key message goes on with a detail from the key
    // parser.
    EXPECT_TRUE(ErrorOf(r).starts_with(c.error)) << r.body;
  }
  const std::string old = Alpha();
  // Reads the node's wallet from disk afresh each time. A failed load gives an empty string, which
  // matches no address and so fails the comparison.
  auto on_disk = [&] {
    auto w = core::LoadWalletFromFile(tmp_.File("alpha"));
    return w.ok() ? w->address() : std::string();
  };
  // Backups of alpha holding the key of `address`.
  auto backed_up = [&](const std::string& address) {
    int n = 0;
    std::error_code ec;
    // The error code overload gives an empty range when the backup directory does not exist yet,
    // so the count is 0 instead of an exception.
    for (const auto& d : fs::directory_iterator(tmp_.File("wallet_backups"), ec)) {
      auto w = core::LoadWalletFromFile(d.path().string() + "/alpha");
      // The comparison adds 1 or 0, and ok() is tested first because a failed load has no wallet
      // to ask for an address.
      n += w.ok() && w->address() == address;
    }
    return n;
  };
  const std::string body = R"({"node_name":"alpha","private_key":")" + key + "\"," + pw + "}";

  WalletSendDeps deps{&server_->server->wallet_lock(), &mgr(), server_->dir.path(), &clock_, {}};
  // Only the write of the node's wallet is replaced by a failure. The backup does not go through
  // this hook, so it can succeed while the write fails.
  deps.write_node_wallet = [](const core::Wallet&, const std::string&) -> util::Result<> {
    return util::Error("platte voll");
  };
  WalletService failing(deps);
  Request req("POST", "/api/wallet/import", "/api/wallet/import", "", {}, "127.0.0.1");
  req.set_body(body);
  Response res;
  failing.HandleImport(req, res);
  EXPECT_EQ(res.status(), 500);
  EXPECT_EQ(ErrorOf(Reply{res.status(), {}, res.body()}),
            "Wallet-Datei speichern fehlgeschlagen: platte voll");
  EXPECT_EQ(alpha_->address(), old);
  // The node's own address and the wallet it signs with are checked separately, since an import
  // has to switch both together or neither.
  EXPECT_EQ(alpha_->WithWallet([](const core::Wallet& w) { return w.address(); }), old);
  EXPECT_EQ(on_disk(), old);
  // The backup already exists although the import failed, which proves that it is made before the
  // write.
  EXPECT_EQ(backed_up(old), 1);

  const Reply ok = Post("/api/wallet/import", body);
  ASSERT_EQ(ok.status, 200) << ok.body;
  const json::object o = Obj(ok.body);
  EXPECT_EQ(o.at("old_address").as_string(), old);
  EXPECT_EQ(o.at("new_address").as_string(), fresh);
  EXPECT_EQ(alpha_->address(), fresh);
  EXPECT_EQ(alpha_->WithWallet([](const core::Wallet& w) { return w.address(); }), fresh);
  EXPECT_EQ(on_disk(), fresh);
  // The failed attempt and this one both started from the old key, and still only one backup holds
  // it.
  EXPECT_EQ(backed_up(old), 1);
  // A second import within the same second keeps both earlier keys.
  const std::string key8 = core::testing::TestWallet(8).private_key();
  ASSERT_EQ(Post("/api/wallet/import",
                 R"({"node_name":"alpha","private_key":")" + key8 + "\"," + pw + "}")
                .status,
            200);
  EXPECT_EQ(backed_up(old), 1);
  EXPECT_EQ(backed_up(fresh), 1);
  // The log line shows just the first 16 characters of each address. A count of one also shows
  // that the failed attempt did not report success.
  EXPECT_EQ(CountLogs("Wallet importiert fuer Node alpha: " + old.substr(0, 16) + " → " +
                      fresh.substr(0, 16)),
            1);
}

// Uses a bare server without the wallet fixture, so no node is registered. The view must still
// answer 200 with its fixed maximum of 40 and an empty list.
TEST(WalletRegistryTest, WithoutNodesTheViewIsEmpty) {
  testing::TestServer s;
  ASSERT_TRUE(s.listen.ok());
  const Reply r = Fetch(s.port(), "GET", "/api/registry/peers");
  ASSERT_EQ(r.status, 200) << r.body;
  const json::object o = Obj(r.body);
  EXPECT_EQ(o.at("active_count").to_number<int>(), 0);
  EXPECT_EQ(o.at("max_size").to_number<int>(), 40);
  EXPECT_TRUE(o.at("entries").as_array().empty());
  EXPECT_FALSE(o.contains("total_count"));
  const Reply get = Fetch(s.port(), "GET", "/api/registry/set-candidate", kJsonKey);
  // A GET on this write route is refused by method. The body is plain text ending in a newline,
  // not a JSON error, so it is compared directly.
  EXPECT_EQ(get.status, 405);
  EXPECT_EQ(get.body, "Method not allowed\n");
}

}  // namespace
}  // namespace zovuduv::api
