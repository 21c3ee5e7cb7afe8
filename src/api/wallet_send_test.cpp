/*
 * Checks the wallet send from its pure helpers up to whole requests. The first three tests call
 * ZideToZivi, NormalizeZovuduvRecipient and BuildTransfer directly; those on WalletSendTest post
 * to a running server and then look into the pools of its two nodes. In that fixture alpha holds
 * coins, bravo holds none and the chain stands at height 4, which fixes the expected fees. The
 * fixture's clock_ is also the server's clock, so timestamps and hashes follow the test. Two tests
 * build their own service or server: one to capture live feed frames, one to run without nodes.
 */
#include "api/wallet_send.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <memory>
#include <string>
#include <vector>

#include <boost/json/object.hpp>
#include <boost/json/value.hpp>

#include "api/wallet_send_test_support.h"
#include "util/format.h"

namespace zovuduv::api {
namespace {

namespace json = boost::json;
using network::testing::Eventually;
using testing::ErrorOf;
using testing::Fetch;
using testing::kJsonKey;
using testing::kSendPassword;
using testing::Obj;
using testing::Reply;
using testing::WalletSendTest;

// The conversion cuts off the fraction and does not round. 0.29 has no exact double, and 0.29 *
// 1e8 comes out just below 29000000, so the result is 28999999. In the same way 1e-9 is a tenth of
// a zivi, truncates to 0 and is refused as nothing to send.
TEST(ZideToZiviTest, TruncatesTowardZeroAndRefusesWhatHasNoZiviValue) {
  const struct {
    double zide;
    uint64_t zivi;  // 0: refused
  } kCases[] = {
      {0.29, 28'999'999},
      {0.57, 56'999'999},
      {0.1, 10'000'000},
      {1.5, 150'000'000},
      {1e-8, 1},
      {1e8, 10'000'000'000'000'000},
      // Refused: no defined unsigned value, nothing to send, or more than can ever exist.
      {-1, 0},
      {0, 0},
      {1e-9, 0},
      {1e300, 0},
      {3e8, 0},
      {std::numeric_limits<double>::quiet_NaN(), 0},
      {std::numeric_limits<double>::infinity(), 0},
      {-std::numeric_limits<double>::infinity(), 0},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.zide);
    util::Result<uint64_t> r = ZideToZivi(c.zide);
    // Zero can mark a refusal in the table because an amount of 0 zivi is itself refused, so no
    // accepted row needs it.
    if (c.zivi == 0) {
      ASSERT_FALSE(r.ok());
      EXPECT_EQ(r.error().message(), kInvalidAmount);
    } else {
      // ASSERT and not EXPECT: the next line reads the value, which exists only on success.
      ASSERT_TRUE(r.ok());
      EXPECT_EQ(*r, c.zivi);
    }
  }
}

// Rows with an address are accepted and must come back trimmed and in lower case, whatever the
// case of the input or of the URI scheme. The refused rows also pin the wording: an error inside a
// URI carries the "zovuduv-URI: " prefix, one in a bare address does not. Of two amounts the first
// counts, so amount=2&amount=3 gives 2. A blank amount is no error, while a broken escape such as
// %zz or 1%2, or a semicolon in the query, refuses the whole URI.
TEST(NormalizeZovuduvRecipientTest, AddressesAndPaymentURIs) {
  const std::string lower = "zide" + std::string(40, 'a');
  const std::string upper = "ZIDE" + std::string(40, 'A');
  const struct {
    std::string text;
    std::string address;  // empty: an error
    double amount;        // 0: none
    std::string error;
  } kCases[] = {
      {"  " + upper + " ", lower, 0, ""},
      {"ZOVUDUV://" + upper + "?amount=1.5&label=x", lower, 1.5, ""},
      {"zovuduv:" + lower + "?amount=1.5", lower, 1.5, ""},
      {"zovuduv: " + lower + " ", lower, 0, ""},
      {"zovuduv:" + lower + "?", lower, 0, ""},
      {"zovuduv:" + lower + "?amount=0", lower, 0, ""},
      {"zovuduv:" + lower + "?amount=%20&x=1", lower, 0, ""},
      {"zovuduv:" + lower + "?label=a+b&amount=2&amount=3", lower, 2, ""},
      {"", "", 0, "Empfaenger fehlt"},
      {"zide123", "", 0, "ungueltige Zovuduv-Adresse"},
      {"zide" + std::string(40, 'g'), "", 0, "ungueltige Zovuduv-Adresse"},
      {"zovuduv:zide12", "", 0, "zovuduv-URI: ungueltige Zovuduv-Adresse"},
      {"zovuduv:" + lower + "?amount=-1", "", 0, "zovuduv-URI: ungueltiger amount"},
      {"zovuduv:" + lower + "?amount=abc", "", 0, "zovuduv-URI: ungueltiger amount"},
      {"zovuduv:" + lower + "?amount=%zz", "", 0, "zovuduv-URI: ungueltige Query"},
      {"zovuduv:" + lower + "?amount=1%2", "", 0, "zovuduv-URI: ungueltige Query"},
      {"zovuduv:" + lower + "?amount=1;label=x", "", 0, "zovuduv-URI: ungueltige Query"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.text);
    util::Result<ZovuduvRecipient> r = NormalizeZovuduvRecipient(c.text);
    // An empty expected address selects the error branch; continue then skips the checks below,
    // which would read a missing value.
    if (c.address.empty()) {
      ASSERT_FALSE(r.ok());
      EXPECT_EQ(r.error().message(), c.error);
      continue;
    }
    ASSERT_TRUE(r.ok()) << r.error().message();
    EXPECT_EQ(r->address, c.address);
    // value_or(0) makes an absent amount and an amount of 0 look alike, so the amount=0 row passes
    // with either result.
    EXPECT_EQ(r->amount.value_or(0), c.amount);
  }
}

// Sender, recipient, amount, fee, timestamp and nonce are passed in as constants and no clock is
// read, so the hash is reproducible.
TEST(BuildTransferTest, HashCoversTheFieldsAndTheNonce) {
  const core::Transaction tx =
      BuildTransfer("zide" + std::string(40, 'a'), "zide" + std::string(40, 'b'), 150'000'000,
                    100'000, 1'700'000'000, 3);
  EXPECT_EQ(tx.type, "transfer");
  EXPECT_EQ(tx.nonce, 3u);
  EXPECT_TRUE(tx.data.empty());
  // A fixed value: a change to the hashed fields, their order or their encoding breaks this line.
  // Such a change would also give transactions a hash that differs from the one other nodes
  // compute.
  EXPECT_EQ(tx.hash, "2d74c63041048bd554dad7989c1b55311d9071acf96cd2efec7dfbb72c398d22");
}

// Follows one send of 1 ZIDE from the reply to the pools. The amount becomes 100000000 zivi and
// the fee 100000 zivi, which the reply shows as 0.001 ZIDE.
TEST_F(WalletSendTest, AcceptedSendIsSignedPooledEverywhereAndBroadcastOnce) {
  // Read before the post, so the expected nonce comes from the chain as the handler will find it.
  const uint64_t nonce = alpha_->chain()->GetNextNonce(Alpha());
  const Reply r = Post(
      "/api/wallet/send",
      SendBody(R"("from_type":"node","from_id":"alpha","to":")" + Bravo() + R"(","amount":1)"));
  ASSERT_EQ(r.status, 200) << r.body;
  const json::object o = Obj(r.body);
  EXPECT_TRUE(o.at("success").as_bool());
  EXPECT_EQ(o.at("from").as_string(), Alpha());
  EXPECT_DOUBLE_EQ(o.at("fee").to_number<double>(), 0.001);
  const std::string hash(o.at("tx_hash").as_string());
  // The hash in the reply is the key to the pooled transaction; the checks below compare that
  // stored transaction, not the reply's own words.
  const std::optional<core::Transaction> tx = Pooled(alpha_, hash);
  ASSERT_TRUE(tx);
  EXPECT_EQ(tx->type, "transfer");
  EXPECT_EQ(tx->to, Bravo());
  EXPECT_EQ(tx->amount, 100'000'000u);
  EXPECT_EQ(tx->fee, 100'000u);
  EXPECT_EQ(tx->nonce, nonce);
  EXPECT_EQ(tx->timestamp, clock_.UnixSeconds());
  EXPECT_TRUE(tx->Verify().ok());
  // Checked without waiting: the transaction has to be in the other node's pool by the time the
  // reply is back.
  EXPECT_TRUE(InPool(bravo_, hash));
  // The broadcast may finish after the reply, so this polls. Broadcasts() counts log lines, and
  // exactly one is wanted although two nodes hold the transaction.
  ASSERT_TRUE(Eventually([&] { return Broadcasts() == 1; }));
  EXPECT_EQ(OpCount("wallet_send_ok"), 1);
}

// Without from_type and from_id, node_name alone selects the sending node. The amount 0.00001 ZIDE
// is 1000 zivi; with the fee of 100000 the debit is 101000 zivi, hence the 0.00101000 in the
// message.
TEST_F(WalletSendTest, NodeNameAloneNamesTheSender) {
  const Reply r = Post("/api/wallet/send", SendBody(R"("node_name":"bravo","to":")" + Alpha() +
                                                    R"(","amount":0.00001)"));
  // bravo holds nothing: the sender is bravo, so its balance refuses the send.
  EXPECT_EQ(r.status, 400);
  EXPECT_TRUE(
      ErrorOf(r).starts_with("Nicht genug Guthaben: Brutto 0.00101000 ZIDE (0.00001000 + "
                             "0.00100000 Fee), Guthaben: 0.00000000 ZIDE"))
      << r.body;
}

// Every refusal in its order, with its status and text; none leaves anything in a pool.
TEST_F(WalletSendTest, RefusalsKeepThePoolsEmpty) {
  const std::string to = R"("to":")" + Bravo() + "\"";
  const std::string from = R"("from_type":"node","from_id":"alpha",)";
  // Stays valid for the last row's message, because none of the refused sends before it may change
  // the balance.
  const uint64_t balance = Balance(Alpha());
  // The fee depends on the amount, so for 1000 ZIDE it is taken from the fee rule at the fixture's
  // height 4 and then turned into ZIDE for the message.
  const double kFee1000 =
      static_cast<double>(config::CalculateFee(1000 * config::kZiviPerZide, 4)) / 1e8;
  // The first body is written by hand because SendBody puts in the right password. The bad URI
  // rows also send amount 0, which would be refused on its own; getting the URI error instead
  // shows that the recipient is parsed before the amount is judged. In the gross row, 0.001 ZIDE
  // is 100000 zivi, exactly the minimum fee, so nothing would be left to transfer. The sender type
  // is case-sensitive: "Node" counts as none given.
  const struct {
    std::string body;
    int status;
    std::string error;  // a prefix
  } kCases[] = {
      {std::string(R"({"password":"falsch",)") + from + to + R"(,"amount":1})", 401,
       "Falsches Passwort"},
      {SendBody(from + R"("to":"x.zide","amount":1)"), 400, "Name 'x.zide' nicht gefunden"},
      {SendBody(from + R"("to":"zide12","amount":1)"), 400, "ungueltige Zovuduv-Adresse"},
      {SendBody(from + R"("to":"","amount":1)"), 400, "Empfaenger fehlt"},
      {SendBody(from + R"("to":"zovuduv:)" + Bravo() + R"(?amount=-1","amount":0)"), 400,
       "zovuduv-URI: ungueltiger amount"},
      {SendBody(from + R"("to":"zovuduv:)" + Bravo() + R"(?amount=%zz","amount":0)"), 400,
       "zovuduv-URI: ungueltige Query"},
      {SendBody(from + R"("to":"zovuduv:)" + Bravo() + R"(?a=1;b=2","amount":0)"), 400,
       "zovuduv-URI: ungueltige Query"},
      {SendBody(to + R"(,"amount":1)"), 400, "from_type oder node_name erforderlich"},
      {SendBody(R"("from_type":"Node","from_id":"alpha",)" + to + R"(,"amount":1)"), 400,
       "from_type oder node_name erforderlich"},
      {SendBody(R"("from_type":"node","from_id":"zulu",)" + to + R"(,"amount":1)"), 404,
       "node 'zulu' nicht gefunden"},
      {SendBody(R"("from_type":"wallet","from_id":")" + Bravo() + "\"," + to + R"(,"amount":1)"),
       400, "Wallet-Schluessel nicht verfuegbar"},
      // Attacks on the amount: no unsigned value, or a free transfer.
      {SendBody(from + to + R"(,"amount":-1)"), 400, "Ungueltiger Betrag"},
      {SendBody(from + to + R"(,"amount":0)"), 400, "Ungueltiger Betrag"},
      {SendBody(from + to + R"(,"amount":1e300)"), 400, "Ungueltiger Betrag"},
      {SendBody(from + to + R"(,"amount":-1,"amount_is_gross":true)"), 400, "Ungueltiger Betrag"},
      {SendBody(from + to + R"(,"amount":1,"custom_fee":-1)"), 400, "Ungueltiger Betrag"},
      {SendBody(from + to + R"(,"amount":1,"custom_fee":1e300)"), 400, "Ungueltiger Betrag"},
      {SendBody(from + to + R"(,"amount":1,"custom_fee":0.0001)"), 400,
       "Custom-Fee (0.000100 ZIDE) ist unter dem Minimum (0.001000 ZIDE)"},
      {SendBody(from + to + R"(,"amount":1,"custom_fee":0.01,"amount_is_gross":true)"), 400,
       "Bei Brutto-Betrag (amount_is_gross) ist keine Custom-Fee erlaubt"},
      {SendBody(from + to + R"(,"amount":0.001,"amount_is_gross":true)"), 400,
       "Brutto-Betrag zu niedrig fuer Mindest-Fee oder kein Guthaben"},
      // More than the balance: a transfer that can never apply.
      {SendBody(from + to + R"(,"amount":1000)"), 400,
       util::Format("Nicht genug Guthaben: Brutto %.8f ZIDE (1000.00000000 + %.8f Fee), "
                    "Guthaben: %.8f ZIDE",
                    1000 + kFee1000, kFee1000, static_cast<double>(balance) / 1e8)},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.body);
    const Reply r = Post("/api/wallet/send", c.body);
    EXPECT_EQ(r.status, c.status) << r.body;
    // Compares a prefix only, so text that follows the tabled error does not matter here.
    EXPECT_TRUE(ErrorOf(r).starts_with(c.error)) << r.body;
  }
  // Checked once after the loop: a single row that slipped through would leave its transaction in
  // a pool and show up here.
  EXPECT_EQ(alpha_->chain()->Pool().Count(), 0u);
  EXPECT_EQ(bravo_->chain()->Pool().Count(), 0u);
  EXPECT_EQ(OpCount("wallet_send_ok"), 0);
}

// The 405 body is plain text, so it is compared whole and not through ErrorOf. The locked request
// carries a wrong password and an empty recipient on purpose: the 403 shows that the lock is
// tested before either of them.
TEST_F(WalletSendTest, LockedWalletsAndOtherMethodsAreRefusedFirst) {
  const Reply get = Get("/api/wallet/send");
  EXPECT_EQ(get.status, 405);
  EXPECT_EQ(get.body, "POST erforderlich\n");
  ASSERT_EQ(server_->server->wallet_lock().Lock().status, 200);
  const Reply r = Post("/api/wallet/send", R"({"password":"falsch","to":""})");
  EXPECT_EQ(r.status, 403);
  EXPECT_EQ(ErrorOf(r), "Wallets gesperrt — bitte zuerst entsperren");
}

TEST_F(WalletSendTest, RecipientURIAmountAndRequestAmount) {
  std::string upper = Bravo();
  // The cast to unsigned char is needed because std::toupper is undefined for negative values
  // other than EOF.
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  {
    // The name registry belongs to the ledger, so it is changed under the chain's writer lock; the
    // braces release the lock before the first post needs the chain.
    util::WriterLock l(&alpha_->chain()->mu());
    ASSERT_TRUE(
        alpha_->chain()->LedgerLocked().name_reg.Register("bravo-shop", Bravo(), 2, "h").ok());
  }
  // Shows which amount wins. A request amount of 0 lets the URI's 1.5 through, giving 150000000
  // zivi; a URI amount of 0 leaves the request's 0.29; when both are set, the request's 0.57 beats
  // the URI's 1.5. The first row covers a registered name with blanks and capitals.
  const struct {
    std::string to;
    double amount;
    uint64_t zivi;
  } kCases[] = {
      {" Bravo-Shop.zide ", 0.1, 10'000'000},
      {"ZOVUDUV://" + upper + "?amount=1.5&label=x", 0, 150'000'000},
      {"zovuduv:" + Bravo() + "?amount=0", 0.29, 28'999'999},
      {"zovuduv:" + Bravo() + "?amount=1.5", 0.57, 56'999'999},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.to);
    const Reply r =
        Post("/api/wallet/send", SendBody(R"("node_name":"alpha","to":")" + c.to +
                                          R"(","amount":)" + util::Format("%v", c.amount)));
    ASSERT_EQ(r.status, 200) << r.body;
    const std::optional<core::Transaction> tx =
        Pooled(alpha_, std::string(Obj(r.body).at("tx_hash").as_string()));
    ASSERT_TRUE(tx);
    EXPECT_EQ(tx->to, Bravo());
    EXPECT_EQ(tx->amount, c.zivi);
    // A later send before a block reads the same nonce from the chain: advance the clock so
    // the hashes differ.
    clock_.Advance(std::chrono::seconds(1));
  }
}

// A gross amount names the total debit, fee included. Asking for 100000 ZIDE when the balance is
// lower is not refused: the debit is cut to the balance and then split into net and fee.
TEST_F(WalletSendTest, GrossAboveTheBalanceDebitsTheWholeBalance) {
  const uint64_t balance = Balance(Alpha());
  // The balance must be well above the 100000 zivi minimum fee, otherwise the split would leave no
  // net amount and the send would be refused.
  ASSERT_GT(balance, 200'000u);
  const Reply r = Post("/api/wallet/send", SendBody(R"("node_name":"alpha","to":")" + Bravo() +
                                                    R"(","amount":100000,"amount_is_gross":true)"));
  ASSERT_EQ(r.status, 200) << r.body;
  const std::optional<core::Transaction> tx =
      Pooled(alpha_, std::string(Obj(r.body).at("tx_hash").as_string()));
  ASSERT_TRUE(tx);
  const config::NetAndFee split = config::NetAndFeeFromGrossDebit(balance, 4);
  EXPECT_EQ(tx->amount, split.net);
  EXPECT_EQ(tx->fee, split.fee);
  EXPECT_LE(tx->amount + tx->fee, balance);
}

// Each row lists only the reply fields it cares about. With gross=1 the fee comes out of the
// amount: 100000000 zivi becomes 99900000 net and 100000 fee. 0.00100001 ZIDE is 100001 zivi and
// leaves a net of 1, while 0.001 leaves nothing, so net and fee are both 0, still with status 200.
// gross=yes is not taken as true and is answered as a net amount.
TEST_F(WalletSendTest, FeePreviewNetAndGross) {
  const struct {
    std::string query;
    std::vector<std::pair<std::string, double>> want;
  } kCases[] = {
      {"amount=1", {{"fee_zivi", 100'000}, {"amount_zide", 1}, {"brutto_zide", 1.001}}},
      {"amount=11", {{"fee_zivi", 200'000}}},
      {"amount=1&gross=yes", {{"fee_zivi", 100'000}, {"amount_zide", 1}}},
      {"amount=1&gross=1", {{"net_zivi", 99'900'000}, {"fee_zivi", 100'000}, {"gross_zivi", 1e8}}},
      {"amount=0.00100001&gross=true", {{"net_zivi", 1}, {"fee_zivi", 100'000}}},
      {"amount=0.001&gross=true", {{"net_zivi", 0}, {"fee_zivi", 0}}},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.query);
    const Reply r = Get("/api/wallet/fee?" + c.query);
    ASSERT_EQ(r.status, 200) << r.body;
    const json::object o = Obj(r.body);
    EXPECT_EQ(o.at("chain_height").to_number<uint64_t>(), 4u);
    for (const auto& [key, value] : c.want) {
      // Stops the test before at() would throw on a missing key.
      ASSERT_TRUE(o.contains(key)) << key;
      EXPECT_DOUBLE_EQ(o.at(key).to_number<double>(), value) << key;
    }
  }
  // A balance below the gross debit caps it.
  const uint64_t balance = Balance(Alpha());
  const Reply capped = Get("/api/wallet/fee?amount=100000&gross=1&address=" + Alpha());
  ASSERT_EQ(capped.status, 200);
  EXPECT_EQ(Obj(capped.body).at("gross_zivi").to_number<uint64_t>(), balance);

  // An empty amount counts as missing, not as invalid. The last row decodes to "1 ": the trailing
  // blank is not trimmed but makes the number invalid.
  const struct {
    const char* query;
    const char* error;
  } kBad[] = {
      {"", "amount Parameter fehlt"},        {"amount=", "amount Parameter fehlt"},
      {"amount=abc", "Ungueltiger Betrag"},  {"amount=0", "Ungueltiger Betrag"},
      {"amount=-1", "Ungueltiger Betrag"},   {"amount=NaN", "Ungueltiger Betrag"},
      {"amount=inf", "Ungueltiger Betrag"},  {"amount=1e300", "Ungueltiger Betrag"},
      {"amount=1%20", "Ungueltiger Betrag"},
  };
  for (const auto& c : kBad) {
    SCOPED_TRACE(c.query);
    const Reply r = Get(std::string("/api/wallet/fee?") + c.query);
    EXPECT_EQ(r.status, 400);
    EXPECT_EQ(ErrorOf(r), c.error);
  }
}

// The live feed's send: the answer frame, and every attempt but a locked one in the history.
TEST_F(WalletSendTest, WebSocketSendAnswersAFrameAndRecordsTheAttempt) {
  // A service of its own, so its history starts empty and goes to a separate folder; it shares the
  // server's lock, nodes and clock, so the password check and the pools are the same ones.
  std::shared_ptr<WalletService> svc = std::make_shared<WalletService>(WalletSendDeps{
      &server_->server->wallet_lock(), &mgr(), server_->dir.File("ws"), &clock_, {}});
  std::vector<std::string> frames;
  auto sink = [&](const std::string& f) { frames.push_back(f); };
  json::object ok;
  ok["node_name"] = "alpha";
  ok["to"] = Bravo();
  ok["amount"] = 1;
  ok["password"] = kSendPassword;
  svc->SendTransactionWS(ok, sink);
  // Copies of the good request with one cause of refusal each: bravo has no coins, and "konto" is
  // no known sender type.
  json::object poor = ok;
  poor["node_name"] = "bravo";
  poor["to"] = Alpha();
  svc->SendTransactionWS(poor, sink);
  json::object other = ok;
  other["from_type"] = "konto";
  svc->SendTransactionWS(other, sink);
  // One frame for each attempt, in call order; this must hold before the frames are indexed below.
  ASSERT_EQ(frames.size(), 3u);

  const json::object sent = Obj(frames[0]);
  EXPECT_EQ(sent.at("type").as_string(), "transaction_sent");
  EXPECT_DOUBLE_EQ(sent.at("amount").to_number<double>(), 1);
  EXPECT_DOUBLE_EQ(sent.at("brutto").to_number<double>(), 1.001);
  EXPECT_EQ(sent.at("message").as_string(), "1.00000000 ZIDE Netto an " + Bravo().substr(0, 16) +
                                                " (Fee: 0.00100000 ZIDE, Brutto 1.00100000)");
  EXPECT_TRUE(InPool(bravo_, std::string(sent.at("tx_hash").as_string())));
  EXPECT_EQ(Obj(frames[1]).at("type").as_string(), "error");
  EXPECT_TRUE(std::string(Obj(frames[1]).at("message").as_string())
                  .starts_with("Nicht genug Guthaben: Brutto 1.00100000 ZIDE"));
  EXPECT_EQ(Obj(frames[2]).at("message").as_string(), "Ungueltiger Absender-Typ");
  // The live feed leaves no operational event.
  EXPECT_EQ(OpCount("wallet_send_ok"), 0);

  // The history is newest first: h[2] is the accepted send, h[1] the one without funds, h[0] the
  // one with the unknown sender type.
  const std::vector<LocalTxHistoryEntry> h = svc->history().Get(0, "", nullptr);
  ASSERT_EQ(h.size(), 3u);
  EXPECT_EQ(h[2].status, "pending");
  EXPECT_EQ(h[2].tx_hash, std::string(sent.at("tx_hash").as_string()));
  EXPECT_EQ(h[2].mode, "full");
  EXPECT_EQ(h[1].status, "failed");
  EXPECT_EQ(h[1].from, Bravo());  // the sender was known
  EXPECT_EQ(h[1].to, Alpha());
  EXPECT_EQ(h[0].from, "");  // refused before the sender was known
  EXPECT_EQ(h[0].error, "Ungueltiger Absender-Typ");

  // Locking comes last, since the three attempts above need open wallets. The same request that
  // succeeded first now gets only an error frame.
  ASSERT_EQ(server_->server->wallet_lock().Lock().status, 200);
  svc->SendTransactionWS(ok, sink);
  ASSERT_EQ(frames.size(), 4u);
  EXPECT_EQ(Obj(frames[3]).at("message").as_string(), "Wallets gesperrt — bitte zuerst entsperren");
  EXPECT_EQ(svc->history().Get(0, "", nullptr).size(), 3u);
}

// The options name no node manager. The password is still set up so that the request passes the
// lock and password checks and reaches the missing nodes; the fee preview needs no node and falls
// back to height 0.
TEST(WalletSendNoNodesTest, SendAnswers503AndFeeUsesHeightZero) {
  // Declared first so that it is in force when Setup runs and is destroyed after the server.
  core::testing::ScopedFastKdf fast;
  ServerOptions o = testing::FastOptions();
  testing::TestServer s(std::move(o));
  ASSERT_TRUE(s.listen.ok());
  ASSERT_EQ(s.server->wallet_lock().Setup(kSendPassword).status, 200);
  const Reply r =
      Fetch(s.port(), "POST", "/api/wallet/send", kJsonKey,
            std::string(R"({"password":")") + kSendPassword + R"(","node_name":"a","to":"zide)" +
                std::string(40, 'a') + R"(","amount":1})");
  EXPECT_EQ(r.status, 503);
  EXPECT_EQ(ErrorOf(r), "Keine Nodes verfuegbar");
  const Reply fee = Fetch(s.port(), "GET", "/api/wallet/fee?amount=1", kJsonKey);
  ASSERT_EQ(fee.status, 200);
  EXPECT_EQ(Obj(fee.body).at("chain_height").to_number<uint64_t>(), 0u);
}

}  // namespace
}  // namespace zovuduv::api
