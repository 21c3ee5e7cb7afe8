/*
 * Checks the light protocol from both ends: the full node's prepare and submit routes over HTTP,
 * the light wallet service that signs against them, and the light-mode server with its read proxy.
 * LightProtocolTest runs on the fixture's two nodes, alpha and bravo, and reads their pools to see
 * what was admitted. LightServerTest starts a server without nodes, mostly over a scripted HTTP
 * client that stands for the remotes. Expected fees come from the config functions at the height
 * in question, so the tests follow the fee rule instead of fixing its numbers.
 */
#include "api/light_routes.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "api/test_ws_client.h"
#include "api/wallet_send_test_support.h"
#include "config/emission.h"
#include "core/wallet/test_wallets.h"
#include "httpclient/fake_client.h"
#include "httpclient/test_server.h"
#include "lightclient/remote_client.h"
#include "node/instance/test_block_maker.h"
#include "testsupport/temp_dir.h"

namespace zovuduv::api {
namespace {

using testing::ErrorOf;
using testing::Obj;
using testing::Reply;
using testing::WalletSendTest;

// The test sender with funds: the miner's wallet of the test block maker.
const core::Wallet& Miner() { return node::testing::TestBlockMaker::MinerWallet(); }

// Adds signing, submitting and a light-mode wallet service to the wallet send fixture. The nodes,
// clock and server come from the base class.
class LightProtocolTest : public WalletSendTest {
 protected:
  uint64_t Height() const { return alpha_->chain()->GetHeight(); }
  // A transfer signed by `from` at the fixture's clock with `from`'s next nonce.
  core::Transaction Signed(const core::Wallet& from, const std::string& to, uint64_t amount,
                           uint64_t fee, int64_t time_shift = 0) {
    // The nonce is read from alpha's chain at this moment. Transfers signed one after the other
    // can therefore carry the same nonce, and a test that wants a second one in the pool must
    // raise it and sign again.
    core::Transaction tx =
        BuildTransfer(from.address(), to, amount, fee, clock_.UnixSeconds() + time_shift,
                      alpha_->chain()->GetNextNonce(from.address()));
    EXPECT_TRUE(from.SignTransaction(&tx).ok());
    return tx;
  }
  Reply Submit(const core::Transaction& tx) {
    return Post("/api/light/tx-submit", lightclient::EncodeSignedTransfer(tx));
  }
  // A remote client whose one base is the full node of the fixture.
  std::unique_ptr<lightclient::RemoteClient> RemoteToFullNode() {
    // The client talks to the fixture's server over a real loopback connection. The base ends in a
    // slash on purpose; such a base must work too.
    auto r = lightclient::NewRemoteClientFromBases(
        {"http://127.0.0.1:" + std::to_string(server_->port()) + "/"});
    EXPECT_TRUE(r.ok());
    return r.ok() ? std::move(*r) : nullptr;
  }
  // A light-mode send service (no manager, no chain) holding `wallet` as a standalone wallet.
  std::shared_ptr<WalletService> LightService(lightclient::RemoteClient* remote,
                                              const core::Wallet& wallet, std::string dir) {
    // Shares the server's wallet lock and the fixture's clock but passes no manager. `dir` is a
    // subdirectory of the server's directory, so each test that names its own keeps its wallets
    // and history apart.
    WalletSendDeps d{&server_->server->wallet_lock(), nullptr, server_->dir.File(dir), &clock_, {}};
    d.light_mode = true;
    d.remote = remote;
    auto svc = std::make_shared<WalletService>(std::move(d));
    const WalletsReply added = svc->wallets().Add(
        "light", wallet,
        [](const core::Wallet& w, const std::string& f) { return w.SaveToFile(f); }, false);
    EXPECT_EQ(added.status, 200) << added.error;
    return svc;
  }
  // The amount is a json::value so that callers can pass whole numbers as well as doubles, as a
  // dashboard frame may hold either.
  static json::object SendFrame(std::string from_type, std::string from_id, std::string to,
                                json::value amount, bool gross = false) {
    json::object o;
    o["from_type"] = std::move(from_type);
    o["from_id"] = std::move(from_id);
    o["to"] = std::move(to);
    o["amount"] = std::move(amount);
    o["password"] = testing::kSendPassword;
    o["amount_is_gross"] = gross;
    return o;
  }
  // The frames are counted right after the call returns, so the reply must have been delivered by
  // then. Success and failure alike must give exactly one frame.
  static json::object SendOne(WalletService& svc, const json::object& frame) {
    std::vector<std::string> frames;
    svc.SendTransactionWS(frame, [&](const std::string& f) { frames.push_back(f); });
    EXPECT_EQ(frames.size(), 1u);
    return frames.empty() ? json::object() : Obj(frames.front());
  }
};

// Runs a table of queries through the prepare route and compares each answer with values computed
// here from the same chain. The table relies on the chain not growing during the test: height and
// balance are read once at the start.
TEST_F(LightProtocolTest, PrepareAnswersBalanceNonceAndTheFeeRule) {
  const uint64_t h = Height();
  const uint64_t balance = Balance(Alpha());
  const std::string stranger = core::testing::TestWallet(7).address();
  struct Case {
    std::string query;
    int status;
    std::string error;
    uint64_t fee = 0;
    uint64_t net = 0;
  };
  // The gross cases ask for 1000 ZIDE, more than alpha holds, so the expected split is that of the
  // whole balance.
  const config::NetAndFee all = config::NetAndFeeFromGrossDebit(balance, h);
  // Rows that leave out fee or net expect 0. "abc" is no number and is priced as 0, while NaN and
  // inf parse as doubles and are refused. 1e300 is finite but beyond the supply.
  const Case cases[] = {
      {"amount=1", 400, "Parameter 'address' und 'amount' erforderlich"},
      {"address=" + Alpha(), 400, "Parameter 'address' und 'amount' erforderlich"},
      {"address=" + Alpha() + "&amount=", 400, "Parameter 'address' und 'amount' erforderlich"},
      {"address=" + Alpha() + "&amount=abc", 200, "", 0},
      {"address=" + Alpha() + "&amount=1", 200, "", config::CalculateFee(100'000'000, h)},
      {"address=" + Alpha() + "&amount=-1", 400, "Ungueltiger Betrag"},
      {"address=" + Alpha() + "&amount=NaN", 400, "Ungueltiger Betrag"},
      {"address=" + Alpha() + "&amount=inf", 400, "Ungueltiger Betrag"},
      {"address=" + Alpha() + "&amount=1e300", 400, "Ungueltiger Betrag"},
      // A gross amount above the balance debits the balance.
      {"address=" + Alpha() + "&amount=1000&gross=1", 200, "", all.fee, all.net},
      {"address=" + Alpha() + "&amount=1000&gross=true", 200, "", all.fee, all.net},
      // Nothing to split: no net amount in the answer.
      {"address=" + stranger + "&amount=5&gross=1", 200, "", 0, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.query);
    const Reply r = Get("/api/light/tx-prepare?" + c.query);
    EXPECT_EQ(r.status, c.status) << r.body;
    // A refusal carries no result to decode; its text is all there is to compare.
    if (c.status != 200) {
      EXPECT_EQ(ErrorOf(r), c.error);
      continue;
    }
    auto p = lightclient::DecodeTxPrepareResult(r.body);
    ASSERT_TRUE(p.ok()) << r.body;
    EXPECT_EQ(p->fee_zivi, c.fee);
    EXPECT_EQ(p->net_amount_zivi, c.net);
    // A net amount of zero must be left out of the JSON altogether. Decoding alone would not show
    // this, since an absent field also reads as 0.
    EXPECT_EQ(r.body.find("net_amount_zivi") != std::string::npos, c.net != 0);
    EXPECT_EQ(p->chain_height, h);
    // The query tells whose values to expect: alpha's, or those of the stranger, who holds
    // nothing.
    const bool alpha = c.query.find(Alpha()) != std::string::npos;
    EXPECT_EQ(p->balance_zivi, alpha ? balance : 0);
    EXPECT_EQ(p->nonce, alpha_->chain()->GetNextNonce(alpha ? Alpha() : stranger));
  }
  // Guards the gross rows: with a net of 0 they would pass without showing a split.
  ASSERT_GT(all.net, 0u);
  // Net and fee together must not debit more than the sender has.
  EXPECT_LE(all.net + all.fee, balance);
}

// Sends transfers that each break one check of the submit route, then the intact one. The error
// texts show which check refused, and so also fix the order of the checks.
TEST_F(LightProtocolTest, SubmitAdmitsOnlyIntactCoveredTransfers) {
  const core::Wallet& poor = core::testing::TestWallet(7);
  const uint64_t fee = config::CalculateFee(100'000'000, Height());
  // Built first and submitted last. The broken copies are made from it, so they differ from a
  // valid transfer only in the field they change.
  const core::Transaction good = Signed(Miner(), Bravo(), 100'000'000, fee);

  core::Transaction other_nonce = good;
  other_nonce.nonce += 1;  // the body's hash still covers the old nonce
  core::Transaction coinbase = good;
  // The hash is left as it was and no longer fits either, yet the expected text is the type's
  // refusal, because the type is tested first.
  coinbase.type = "coinbase";
  core::Transaction tampered = good;
  tampered.amount += 1;
  tampered.hash = tampered.CalculateHash();  // the hash fits, the signature does not
  // 4000 seconds before the fixture's clock, and otherwise valid: hash, signature and balance
  // pass, so the refusal comes from the pool.
  core::Transaction stale = Signed(Miner(), Bravo(), 5'000'000, fee, -4000);
  // UINT64_MAX + 1 wraps to 0 in 64 bits. Without the overflow test the miner's balance would seem
  // to cover it; the expected message shows UINT64_MAX as the need.
  core::Transaction huge = Signed(Miner(), Bravo(), UINT64_MAX, 1);

  struct Case {
    std::string name;
    std::string body;
    std::string error;
  };
  // The first two bodies fail while fields are read: an array is no object, and -1 does not fit an
  // unsigned amount.
  const Case cases[] = {
      {"no object", "[1]", "Ungueltiger Request-Body"},
      {"negative amount", R"({"type":"transfer","amount":-1})", "Ungueltiger Request-Body"},
      {"coinbase", lightclient::EncodeSignedTransfer(coinbase),
       "TX abgelehnt (ungueltig oder Duplikat)"},
      {"other nonce", lightclient::EncodeSignedTransfer(other_nonce),
       "TX-Hash stimmt nicht ueberein"},
      {"bad signature", lightclient::EncodeSignedTransfer(tampered),
       "TX-Verifizierung fehlgeschlagen: TX " + tampered.hash.substr(0, 16) +
           ": ungueltige Dilithium-Signatur"},
      {"poor sender", lightclient::EncodeSignedTransfer(Signed(poor, Bravo(), 100'000'000, fee)),
       "Ungenuegend Guthaben: hat 0, braucht " + std::to_string(100'000'000 + fee) + " ZIVI"},
      {"sum beyond 64 bits", lightclient::EncodeSignedTransfer(huge),
       "Ungenuegend Guthaben: hat " + std::to_string(Balance(Miner().address())) + ", braucht " +
           std::to_string(UINT64_MAX) + " ZIVI"},
      {"outside the replay window", lightclient::EncodeSignedTransfer(stale),
       "TX abgelehnt (ungueltig oder Duplikat)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Reply r = Post("/api/light/tx-submit", c.body);
    EXPECT_EQ(r.status, 400) << r.body;
    EXPECT_EQ(ErrorOf(r), c.error);
  }
  // The refused transfer must not have stayed in the pool despite the 400.
  EXPECT_FALSE(InPool(alpha_, stale.hash));

  // Bodies are bounded before they are decoded.
  const Reply huge_body = Post("/api/light/tx-submit",
                               R"({"type":"transfer","to":")" + std::string(65 << 10, 'a') + "\"}");
  // The recipient alone has 65 * 1024 = 66560 characters, above the limit of 65536. The body also
  // lacks most fields, so a 400 here would mean that it had been decoded.
  EXPECT_EQ(huge_body.status, 413);

  const Reply get = Get("/api/light/tx-submit");
  EXPECT_EQ(get.status, 405);
  EXPECT_NE(get.body.find("POST erforderlich"), std::string::npos);
  // The answer to a wrong method is plain text, not the usual JSON error object.
  EXPECT_EQ(get.body.find('{'), std::string::npos);

  // Read before the submission so that the check below counts only what this transfer adds.
  const int broadcasts = Broadcasts();
  const Reply ok = Submit(good);
  ASSERT_EQ(ok.status, 200) << ok.body;
  const json::object o = Obj(ok.body);
  EXPECT_EQ(o.at("tx_hash").as_string(), good.hash);
  EXPECT_EQ(o.at("message").as_string(),
            "TX akzeptiert: 1.00000000 ZIDE an " + Bravo().substr(0, 16));
  EXPECT_TRUE(InPool(alpha_, good.hash));
  EXPECT_TRUE(InPool(bravo_, good.hash));  // distributed to every local node
  EXPECT_EQ(CountLogs("TX von LightClient akzeptiert: " + Miner().address().substr(0, 16) + " → " +
                      Bravo().substr(0, 16) + ", 100000000 ZIVI"),
            1);
  // Polled because the broadcast need not have happened when the HTTP answer arrives. The expected
  // count is one more, although two local nodes hold the transfer.
  EXPECT_TRUE(network::testing::Eventually([&] { return Broadcasts() == broadcasts + 1; }));

  // The very same transfer again passes hash, signature and balance, so only the pool can refuse
  // it as a duplicate.
  const Reply again = Submit(good);
  EXPECT_EQ(again.status, 400);
  EXPECT_EQ(ErrorOf(again), "TX abgelehnt (ungueltig oder Duplikat)");

  // A recipient shorter than 16 characters is shown whole; the pool still decides on it.
  core::Transaction short_to = Signed(Miner(), "zide12", 1'000, fee, 0);
  // The accepted transfer already occupies the nonce that Signed read from the chain. Raising it
  // invalidates hash and signature, so both are made anew.
  short_to.nonce += 1;
  short_to.hash = short_to.CalculateHash();
  ASSERT_TRUE(Miner().SignTransaction(&short_to).ok());
  const Reply shortr = Submit(short_to);
  ASSERT_EQ(shortr.status, 200) << shortr.body;
  // 1000 zivi / 10^8 = 0.00001 ZIDE, shown with eight decimals.
  EXPECT_EQ(Obj(shortr.body).at("message").as_string(), "TX akzeptiert: 0.00001000 ZIDE an zide12");
  EXPECT_EQ(CountLogs("TX von LightClient akzeptiert: " + Miner().address().substr(0, 16) +
                      " → zide12, 1000 ZIVI"),
            1);
}

// Runs against a server without a node. Both requests are otherwise well formed, so the missing
// chain is the only reason left to refuse them.
TEST(LightProtocolNoChainTest, BothRoutesNeedALocalChain) {
  core::testing::ScopedFastKdf fast;
  testing::TestServer s(testing::FastOptions());
  ASSERT_TRUE(s.listen.ok());
  const Reply prep =
      testing::Fetch(s.port(), "GET", "/api/light/tx-prepare?address=zide1&amount=1");
  EXPECT_EQ(prep.status, 503);
  EXPECT_EQ(ErrorOf(prep), "Keine Blockchain verfuegbar");
  // The signature must be genuine: Submit checks hash and signature before it looks for a chain,
  // and a bad one would give 400 instead of 503. Balance and timestamp do not matter, as those
  // checks are not reached.
  core::Transaction tx = BuildTransfer(Miner().address(), "zide2", 1, 1, 1, 0);
  ASSERT_TRUE(Miner().SignTransaction(&tx).ok());
  const Reply sub = testing::Fetch(s.port(), "POST", "/api/light/tx-submit", testing::kJsonKey,
                                   lightclient::EncodeSignedTransfer(tx));
  EXPECT_EQ(sub.status, 503);
  EXPECT_EQ(ErrorOf(sub), "Keine Blockchain verfuegbar");
}

// Prepare on the full node, sign in the light process, submit to the full node: the transfer
// reaches the full node's pools and the light history.
TEST_F(LightProtocolTest, LightSendThroughARealFullNode) {
  std::unique_ptr<lightclient::RemoteClient> remote = RemoteToFullNode();
  ASSERT_NE(remote, nullptr);
  // The service has no chain of its own, so nonce, height and balance must come through `remote`,
  // and the signed transfer goes back the same way.
  std::shared_ptr<WalletService> svc = LightService(remote.get(), Miner(), "light-a");
  // The frame below sends 2 ZIDE, which is 200000000 zivi, as a net amount; the fee is added on
  // top.
  const uint64_t fee = config::CalculateFee(200'000'000, Height());

  const json::object sent = SendOne(*svc, SendFrame("wallet", Miner().address(), Bravo(), 2));
  ASSERT_EQ(sent.at("type").as_string(), "transaction_sent") << json::serialize(sent);
  const std::string hash(sent.at("tx_hash").as_string());
  EXPECT_TRUE(InPool(alpha_, hash));
  // The transfer was submitted once; bravo has it because the full node distributes what its pool
  // admits.
  EXPECT_TRUE(InPool(bravo_, hash));
  std::optional<core::Transaction> pooled = Pooled(alpha_, hash);
  ASSERT_TRUE(pooled.has_value());
  EXPECT_EQ(pooled->amount, 200'000'000u);
  EXPECT_EQ(pooled->fee, fee);
  // Submit rebuilds the transaction without a payload, so the pooled one must have none.
  EXPECT_TRUE(pooled->data.empty());
  const double fee_zide = static_cast<double>(fee) / 1e8;
  // Gross in the message is net plus fee, here 2 + fee_zide, and the suffix marks the way through
  // the remote.
  EXPECT_EQ(
      sent.at("message").as_string(),
      util::Format("2.00000000 ZIDE Netto an %s (Fee: %.8f ZIDE, Brutto %.8f) [via Remote-Node]",
                   Bravo().substr(0, 16), fee_zide, 2 + fee_zide));

  // Failures: the sender kind, an unknown wallet, a bad amount.
  struct Case {
    json::object frame;
    std::string error;
    std::string from;
  };
  const std::string unknown = core::testing::TestWallet(8).address();
  // Each row fails for a different sender or amount, and the last column is the sender that the
  // history must record, even for the node kind that light mode refuses.
  const Case cases[] = {
      {SendFrame("node", "alpha", Bravo(), 1),
       "Im Light-Mode koennen nur Wallets als Absender verwendet werden", "alpha"},
      {SendFrame("wallet", unknown, Bravo(), 1),
       "Wallet-Schluessel nicht verfuegbar (kann nicht signieren)", unknown},
      {SendFrame("wallet", Miner().address(), Bravo(), 0), "Ungueltiger Betrag", Miner().address()},
      {SendFrame("wallet", Miner().address(), Bravo(), -3), "Ungueltiger Betrag",
       Miner().address()},
      {SendFrame("wallet", Miner().address(), Bravo(), 1e300), "Ungueltiger Betrag",
       Miner().address()},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.error);
    const json::object f = SendOne(*svc, c.frame);
    EXPECT_EQ(f.at("type").as_string(), "error");
    EXPECT_EQ(f.at("message").as_string(), c.error);
  }
  // A limit of 0 returns the whole history here: one success and five failures, six entries.
  const std::vector<LocalTxHistoryEntry> h = svc->history().Get(0, "", nullptr);
  ASSERT_EQ(h.size(), 1u + std::size(cases));
  // The newest entry comes first, so the successful send, made before the failures, is at the
  // back.
  EXPECT_EQ(h.back().status, "pending");
  EXPECT_EQ(h.back().tx_hash, hash);
  EXPECT_EQ(h.back().mode, "light");
  for (size_t i = 0; i < std::size(cases); ++i) {
    // Turns the order round: with five cases, case 0 is at index 4 and case 4 at index 0.
    const LocalTxHistoryEntry& e = h[std::size(cases) - 1 - i];
    EXPECT_EQ(e.status, "failed");
    EXPECT_EQ(e.mode, "light");
    EXPECT_EQ(e.error, cases[i].error);
    EXPECT_EQ(e.from, cases[i].from);
  }
}

// A remote is outside input: what it names is checked before anything is signed.
TEST_F(LightProtocolTest, LightSendChecksTheRemote) {
  // Scripted answers replace the full node here, so the remote can claim numbers that a real node
  // would not give.
  auto http = std::make_shared<httpclient::FakeClient>();
  auto remote = lightclient::NewRemoteClientFromBases({"http://r1", "http://r2"}, http);
  ASSERT_TRUE(remote.ok());
  std::shared_ptr<WalletService> svc = LightService(remote->get(), Miner(), "light-b");
  const std::string from = Miner().address();
  // Just a height for the remote to report. The expected fees are computed at it too, so it need
  // not match the fixture's chain.
  const uint64_t h = 40;
  // Both bases get the same answer, because the client may turn to either one. The amount is part
  // of the URL and must be written exactly as the client formats it.
  auto prepare = [&](bool gross, const std::string& amount, lightclient::TxPrepareResult p) {
    for (const char* b : {"http://r1", "http://r2"}) {
      http->Reply(std::string(b) + "/api/light/tx-prepare?address=" + from + "&amount=" + amount +
                      (gross ? "&gross=1" : ""),
                  200, lightclient::EncodeTxPrepareResult(p));
    }
  };
  const uint64_t fee1 = config::CalculateFee(100'000'000, h);
  // The honest answer from which the bad ones are copied: 50000000000 zivi are 500 ZIDE, plenty
  // for a transfer of 1 ZIDE plus fee.
  lightclient::TxPrepareResult rich{.balance_zivi = 50'000'000'000,
                                    .balance_zide = 500,
                                    .nonce = 3,
                                    .chain_height = h,
                                    .fee_zivi = fee1,
                                    .fee_zide = fee1 / 1e8};
  struct Case {
    std::string name;
    bool gross;
    double amount;
    std::string amount_text;
    lightclient::TxPrepareResult answer;
    std::string error;
  };
  lightclient::TxPrepareResult greedy = rich;
  // 10 ZIDE in fees for sending 1. The balance of 500 would cover it, so only the comparison with
  // the fee rule can refuse it.
  greedy.fee_zivi = 1'000'000'000;
  lightclient::TxPrepareResult short_balance = rich;
  // Exactly 1 ZIDE: enough for the amount but not for the fee on top.
  short_balance.balance_zivi = 100'000'000;
  lightclient::TxPrepareResult no_net = rich;
  // A balance of 0.001 ZIDE with no fee and no net amount: the remote found nothing to split.
  no_net.balance_zivi = 100'000;
  no_net.fee_zivi = 0;
  lightclient::TxPrepareResult wrong_net = rich;
  const config::NetAndFee split = config::NetAndFeeFromGrossDebit(100'000'000, h);
  wrong_net.fee_zivi = split.fee;
  // The fee is right and only the net is one zivi too high. The expected message therefore names
  // the same fee twice.
  wrong_net.net_amount_zivi = split.net + 1;
  const Case cases[] = {
      {"a fee of 10^9 zivi", false, 1, "1.00000000", greedy,
       util::Format("Remote-Fee weicht von der Gebuehrenregel ab (1000000000 statt %d ZIVI)",
                    fee1)},
      {"a gross net beyond the split", true, 1, "1.00000000", wrong_net,
       util::Format("Remote-Fee weicht von der Gebuehrenregel ab (%d statt %d ZIVI)", split.fee,
                    split.fee)},
      {"nothing to split", true, 1, "1.00000000", no_net,
       "Brutto-Betrag zu niedrig oder kein Guthaben (Remote)"},
      {"balance short", false, 1, "1.00000000", short_balance,
       util::Format("Nicht genug Guthaben: Brutto %.8f ZIDE (1.00000000 + %.8f Fee), Guthaben: "
                    "1.00000000 ZIDE",
                    1 + fee1 / 1e8, fee1 / 1e8)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Scripted anew for each case, since several cases ask for the same URL with different
    // answers.
    prepare(c.gross, c.amount_text, c.answer);
    const json::object f = SendOne(*svc, SendFrame("wallet", from, Bravo(), c.amount, c.gross));
    EXPECT_EQ(f.at("message").as_string(), c.error);
    // A limit of 1 gives the newest entry, the one this send has just written.
    const std::vector<LocalTxHistoryEntry> hist = svc->history().Get(1, "", nullptr);
    ASSERT_EQ(hist.size(), 1u);
    EXPECT_EQ(hist[0].status, "failed");
    EXPECT_EQ(hist[0].mode, "light");
  }
  // Preparing is a GET and submitting a POST, so a POST in the list would mean that a transfer had
  // left despite the failed check.
  for (const httpclient::Request& r : http->requests()) {
    EXPECT_EQ(r.method, "GET") << "nothing was signed and submitted: " << r.url;
  }

  // Every remote refuses the signed transfer: the last base's refusal.
  prepare(false, "1.00000000", rich);
  http->Reply("http://r1/api/light/tx-submit", 400, R"({"error":"eins"})");
  http->Reply("http://r2/api/light/tx-submit", 400, R"({"error":"zwei"})");
  const json::object refused = SendOne(*svc, SendFrame("wallet", from, Bravo(), 1));
  const std::string msg(refused.at("message").as_string());
  // Either base may be tried last, so either refusal is accepted as the reported one.
  EXPECT_TRUE(msg == R"(TX-Submit fehlgeschlagen: TX abgelehnt (400): {"error":"eins"})" ||
              msg == R"(TX-Submit fehlgeschlagen: TX abgelehnt (400): {"error":"zwei"})")
      << msg;
  // Two submissions in total: a refusal by one base leads on to the other, and there is no further
  // round.
  EXPECT_EQ(
      http->Count("http://r1/api/light/tx-submit") + http->Count("http://r2/api/light/tx-submit"),
      2);
  // The signed body carries the remote's nonce and a signature that verifies here.
  for (const httpclient::Request& r : http->requests()) {
    if (r.method != "POST") continue;
    auto body = util::json::ParseObject(r.body);
    ASSERT_TRUE(body.ok());
    // 3 is the nonce from the scripted answer. The chain of the fixture is not asked, and the fee
    // is the one computed here.
    EXPECT_EQ(body->at("nonce").to_number<uint64_t>(), 3u);
    EXPECT_EQ(body->at("fee").to_number<uint64_t>(), fee1);
  }
}

// The light server: wallet list from the remote, system status, and the read proxy.
class LightServerTest : public ::testing::Test {
 protected:
  // Starts the server in light mode without adding a node. `remote` may be null for tests whose
  // routes need none; otherwise the test must keep it alive while the server runs.
  void Start(lightclient::RemoteClient* remote) {
    ServerOptions o = testing::FastOptions();
    o.light_mode = true;
    o.remote = remote;
    server_ = std::make_unique<testing::TestServer>(std::move(o), [&](Server&) {});
    ASSERT_TRUE(server_->listen.ok());
  }
  Reply Fetch(const std::string& method, const std::string& target,
              testing::Headers headers = testing::kJsonKey, std::string body = {}) {
    return testing::Fetch(server_->port(), method, target, headers, body);
  }
  // Declared before the server so that it is destroyed after it and the setting holds for the
  // server's whole life.
  core::testing::ScopedFastKdf fast_;
  testsupport::TempDir server_dir_;
  std::unique_ptr<testing::TestServer> server_;
};

// Follows a light server's answers as its remotes respond, report a fault, stay silent or leave
// the version out.
TEST_F(LightServerTest, StatusAndProxyAnswerFromTheRemote) {
  auto http = std::make_shared<httpclient::FakeClient>();
  auto remote = lightclient::NewRemoteClientFromBases({"http://r1/", "http://r2"}, http);
  ASSERT_TRUE(remote.ok());
  Start(remote->get());
  // The two versions differ so that the answer shows which base was used.
  http->Reply("http://r1/api/version", 200, R"({"version":"7.1"})");
  http->Reply("http://r2/api/version", 200, R"({"version":"7.2"})");
  const Reply status = Fetch("GET", "/api/system/status");
  ASSERT_EQ(status.status, 200);
  json::object s = Obj(status.body);
  EXPECT_EQ(s.at("light_mode").as_bool(), true);
  EXPECT_EQ(s.at("max_nodes").to_number<int>(), 0);
  EXPECT_EQ(s.at("remote_node").as_string(), "http://r1");
  EXPECT_EQ(json::serialize(s.at("remote_nodes")), R"(["http://r1","http://r2"])");
  EXPECT_EQ(s.at("remote_version").as_string(), "7.1");
  EXPECT_FALSE(s.contains("consensus"));

  // Only r2 has an answer for this target, so it must be reached whichever base is tried first.
  // Its 500 and its body then come through unchanged, not as a 502.
  http->Reply("http://r2/api/explorer/tx?hash=ab", 500, R"({"error":"kaputt"})");
  const Reply fault = Fetch("GET", "/api/explorer/tx?hash=ab");
  EXPECT_EQ(fault.status, 500);
  EXPECT_EQ(fault.body, R"({"error":"kaputt"})");
  // Neither base has an answer scripted for this target, so the proxy reports the failure itself
  // with 502.
  const Reply down = Fetch("GET", "/api/wallet/fee?amount=1");
  EXPECT_EQ(down.status, 502);
  EXPECT_TRUE(
      ErrorOf(down).starts_with("Remote-Node nicht erreichbar: Proxy-Request fehlgeschlagen: "))
      << down.body;
  // The remote's version failing leaves it out.
  http->Reply("http://r1/api/version", 200, "{}");
  http->Reply("http://r2/api/version", 200, "{}");
  // Both bases now answer 200 but name no version. The status must still be served, just without
  // that field.
  EXPECT_FALSE(Obj(Fetch("GET", "/api/system/status").body).contains("remote_version"));
}

// Through the real HTTP client: a POST goes out as a GET with no header of the request, the
// query cannot leave the route, and an answer beyond 32 MiB never reaches the caller.
TEST_F(LightServerTest, ProxyForwardsAPlainGetOnly) {
  // One byte over the limit, the smallest answer that must be refused.
  const std::string big(lightclient::kMaxProxyAnswerBytes + 1, 'x');
  httpclient::testing::ScriptServer fake([&](int fd, const std::string& request) {
    // The script goes by the request line: the blocks route gets the oversized body, anything else
    // the small one.
    const bool large = request.starts_with("GET /api/explorer/blocks");
    const std::string body = large ? big : R"({"balance_zivi":5})";
    httpclient::testing::SendAll(fd,
                                 "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\n"
                                 "Content-Length: " +
                                     std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" +
                                     body);
  });
  auto remote = lightclient::NewRemoteClientFromBases({fake.url("")});
  ASSERT_TRUE(remote.ok());
  Start(remote->get());
  testing::Headers h = testing::kJsonKey;
  // A session cookie and a header of the caller's own; both are looked for in the forwarded
  // request below.
  h.push_back({"Cookie", "zovuduv_session=geheim"});
  h.push_back({"X-Extra", "1"});
  // The query holds a raw '#', which would begin a fragment if it were copied into the target as
  // it is.
  const Reply r = Fetch("POST", "/api/wallet/balance?name=a%20b#x", h, "{}");
  EXPECT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(r.body, R"({"balance_zivi":5})");
  const Reply large = Fetch("GET", "/api/explorer/blocks");
  EXPECT_EQ(large.status, 502);
  EXPECT_EQ(ErrorOf(large), "Remote-Node nicht erreichbar: Antwort zu gross");

  const std::vector<std::string> seen = fake.requests();
  // One forwarded request per call: the oversized answer is not asked for a second time.
  ASSERT_EQ(seen.size(), 2u);
  // The query is decoded and escaped again: "a%20b" stays as it was and '#' becomes %23, so it
  // remains part of the name's value.
  EXPECT_TRUE(seen[0].starts_with("GET /api/wallet/balance?name=a%20b%23x HTTP/1.1\r\n"))
      << seen[0];
  // X-API-Key is what the caller shows to the light server, and "{}" is the body of its POST.
  // Neither may travel on to the remote.
  for (const char* leaked : {"Cookie", "X-Extra", "X-API-Key", "Authorization", "{}"}) {
    EXPECT_EQ(seen[0].find(leaked), std::string::npos) << leaked;
  }
}

// The first frame on the websocket must carry the light-mode fields. The fake client has no
// replies at all, so the frame cannot depend on a remote that answers.
TEST_F(LightServerTest, FeedTellsTheDashboardItRunsInLightMode) {
  auto remote = lightclient::NewRemoteClientFromBases({"http://r1/", "http://r2"},
                                                      std::make_shared<httpclient::FakeClient>());
  ASSERT_TRUE(remote.ok());
  Start(remote->get());
  testing::WsClient ws(server_->port(), testing::WsOptions{testing::kJsonKey});
  ASSERT_TRUE(ws.ok());
  const std::optional<std::string> initial = ws.NextOfType("initial_data");
  ASSERT_TRUE(initial.has_value());
  const json::object data = Obj(*initial);
  const json::object& system = data.at("system").as_object();
  EXPECT_EQ(system.at("light_mode").as_bool(), true);
  EXPECT_EQ(system.at("max_nodes").to_number<int>(), 0);
  EXPECT_EQ(system.at("node_count").to_number<int>(), 0);
  EXPECT_EQ(system.at("remote_node").as_string(), "http://r1");
  EXPECT_EQ(json::serialize(system.at("remote_nodes")), R"(["http://r1","http://r2"])");
  // With no nodes the list may be null or an empty array; both are accepted.
  EXPECT_TRUE(data.at("nodes").is_null() || data.at("nodes").as_array().empty());
}

// A light node has no chain of its own to measure: the vitals say so, with status 200.
TEST_F(LightServerTest, VitalsAnswerTheLightForm) {
  // No remote is needed, since the vitals route answers for itself.
  Start(nullptr);
  const Reply r = Fetch("GET", "/api/system/vitals");
  EXPECT_EQ(r.status, 200);
  // The explanation stands in the usual error field although the status is 200, so a caller cannot
  // go by the status alone.
  EXPECT_EQ(ErrorOf(r), "vitals nicht verfuegbar im Light-Mode") << r.body;
}

// Changes that need a local chain or a node are refused in light mode before anything else.
TEST_F(LightServerTest, WalletChangesOfAFullNodeAreRefused) {
  ::setenv("ZOVUDUV_ALLOW_STRESS_WALLET_API", "1", 1);
  // The environment variable is set before the server starts and removed at the end of the test.
  // With no remote either, the refusals can only come from the light server.
  Start(nullptr);
  // The wording differs between the delete route and the two standalone routes, so each row names
  // its own text.
  const struct {
    const char* path;
    const char* error;
  } cases[] = {
      {"/api/wallet/delete", "Im Light-Modus nicht verfuegbar"},
      {"/api/wallet/import-standalone", "Nicht im Light-Mode verfuegbar"},
      {"/api/wallet/remove-standalone", "Nicht im Light-Mode verfuegbar"},
  };
  for (const auto& c : cases) {
    // One body with both a name and an address serves the three routes, so a missing field is not
    // what gets refused.
    const Reply r = Fetch("POST", c.path, testing::kJsonKey, R"({"name":"a","address":"b"})");
    EXPECT_EQ(r.status, 400) << c.path;
    EXPECT_EQ(ErrorOf(r), c.error) << c.path;
  }
  ::unsetenv("ZOVUDUV_ALLOW_STRESS_WALLET_API");
}

// Lists two stored wallets, one known to the remote and one not, by calling the handler directly
// without a server.
TEST_F(LightServerTest, WalletListReadsRemoteBalances) {
  auto http = std::make_shared<httpclient::FakeClient>();
  auto remote = lightclient::NewRemoteClientFromBases({"http://r1"}, http);
  ASSERT_TRUE(remote.ok());
  const core::Wallet& known = core::testing::TestWallet(3);
  const core::Wallet& unknown = core::testing::TestWallet(4);
  {
    // Writes the wallet files in a scope of its own, so this object is gone before the service
    // opens the same directory.
    Wallets w(server_dir_.path());
    auto write = [](const core::Wallet& wallet, const std::string& f) {
      return wallet.SaveToFile(f);
    };
    ASSERT_EQ(w.Add("eins", known, write, false).status, 200);
    ASSERT_EQ(w.Add("zwei", unknown, write, false).status, 200);
  }
  // Only the first wallet has a scripted answer, 250000000 zivi or 2.5 ZIDE. The other lookup
  // fails, and that wallet must still be listed, with balance 0.
  http->Reply("http://r1/api/explorer/address?addr=" + known.address(), 200,
              R"({"info":{"balance_zivi":250000000,"balance_zide":2.5}})");
  // The list needs neither lock, manager nor clock here, so they are null; directory, mode and
  // remote are enough.
  WalletSendDeps d{nullptr, nullptr, server_dir_.path(), nullptr, {}};
  d.light_mode = true;
  d.remote = remote->get();
  WalletService svc(std::move(d));
  Request req("GET", "/api/wallet/list", "/api/wallet/list", "", {}, "127.0.0.1");
  Response res;
  svc.HandleList(req, res);
  // Compares the exact bytes: keys in alphabetical order, wallets as "eins" then "zwei", and a
  // newline at the end.
  EXPECT_EQ(
      res.body(),
      R"({"count":2,"wallets":[{"address":")" + known.address() +
          R"(","balance_zide":2.5,"balance_zivi":250000000,"name":"eins","type":"standalone"},)"
          R"({"address":")" +
          unknown.address() +
          R"(","balance_zide":0,"balance_zivi":0,"name":"zwei","type":"standalone"}]})"
          "\n");
}

}  // namespace
}  // namespace zovuduv::api
