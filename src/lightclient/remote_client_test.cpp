/*
 * Runs the remote client's operations against a fake HTTP client that holds a prepared reply per
 * URL and records each request. A test builds a Remote over a few bases, registers replies, calls
 * an operation and compares both its result and the recorded requests. The request log and the
 * client's round-robin counter live as long as the Remote, so the order of calls within one
 * matters, and the balance and version cases build a new one each time. The list, encoding and
 * route checks look at plain results without any request.
 */
#include "lightclient/remote_client.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "httpclient/fake_client.h"

namespace zovuduv::lightclient {
namespace {

using httpclient::FakeClient;

// Ties a client to its fake and keeps a handle on the fake, so that a test can add replies after
// construction and read the log later. The constructor uses EXPECT because gtest's ASSERT macros
// cannot return from a constructor; on failure `client` stays null.
struct Remote {
  std::shared_ptr<FakeClient> http = std::make_shared<FakeClient>();
  std::unique_ptr<RemoteClient> client;
  explicit Remote(std::vector<std::string> bases) {
    auto c = NewRemoteClientFromBases(bases, http);
    EXPECT_TRUE(c.ok());
    if (c.ok()) client = std::move(*c);
  }
  // The bases asked, in order.
  std::vector<std::string> Asked() const {
    std::vector<std::string> out;
    for (const httpclient::Request& r : http->requests()) {
      out.push_back(r.url.substr(0, r.url.find("/api/")));
    }
    return out;
  }
};

TEST(RemoteClientTest, BaseList) {
  struct Case {
    std::vector<std::string> in;
    std::vector<std::string> bases;
  };
  const Case cases[] = {
      // Slashes go before blanks: "http://a/ " keeps its slash and counts on its own.
      {{"http://a/ ", "http://a"}, {"http://a/", "http://a"}},
      {{"http://a///"}, {"http://a"}},
      {{" http://b ", "http://a", "http://b", "", "http://a/"}, {"http://b", "http://a"}},
  };
  for (const Case& c : cases) {
    auto r = NewRemoteClientFromBases(c.in, std::make_shared<FakeClient>());
    ASSERT_TRUE(r.ok()) << c.in.front();
    EXPECT_EQ((*r)->bases(), c.bases);
    EXPECT_EQ((*r)->PrimaryBase(), c.bases.front());
  }
  // Three ways to end with nothing: no entries, entries of blanks only, and an entry that consists
  // of slashes only. The first element names its type because the element type of the braced list
  // is deduced from it alone.
  for (const std::vector<std::string>& none :
       {std::vector<std::string>{}, {"", "  ", "\t"}, {"///"}}) {
    auto r = NewRemoteClientFromBases(none, std::make_shared<FakeClient>());
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().message(), "keine Remote-Bases");
  }
}

TEST(RemoteClientTest, RoundRobinWithFailOver) {
  Remote three({"http://a", "http://b", "http://c"});
  for (const char* b : {"http://a", "http://b", "http://c"}) {
    three.http->Reply(std::string(b) + "/api/version", 200, R"({"version":"1.2"})");
  }
  // Each call succeeds on the base it starts at, so the log shows the bare starting positions of
  // three operations: a, b, c.
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(three.client->Ping().ok());
  EXPECT_EQ(three.Asked(), (std::vector<std::string>{"http://a", "http://b", "http://c"}));

  // Base a is down (unknown to the fake: a connection error): the first operation succeeds on
  // b, and the next one still starts at b, the next position of the counter.
  Remote down({"http://a", "http://b", "http://c"});
  // b and c name different versions, so the text returned tells which base answered. A second
  // result of "1.3" would mean that the fail-over had moved the counter as well.
  down.http->Reply("http://b/api/version", 200, R"({"version":"1.2"})");
  down.http->Reply("http://c/api/version", 200, R"({"version":"1.3"})");
  auto first = down.client->GetVersion();
  ASSERT_TRUE(first.ok());
  EXPECT_EQ(*first, "1.2");
  auto second = down.client->GetVersion();
  ASSERT_TRUE(second.ok());
  EXPECT_EQ(*second, "1.2");
  EXPECT_EQ(down.Asked(), (std::vector<std::string>{"http://a", "http://b", "http://b"}));

  // All down: one pass, the last attempt's error.
  Remote dead({"http://x", "http://y"});
  auto ping = dead.client->Ping();
  ASSERT_FALSE(ping.ok());
  EXPECT_TRUE(ping.error().message().starts_with("Remote-Node nicht erreichbar: "))
      << ping.error().message();
  // Two bases and two requests: each was tried once, with no second pass.
  EXPECT_EQ(dead.http->requests().size(), 2u);
}

TEST(RemoteClientTest, AnswersAreCheckedBeforeUse) {
  struct Case {
    std::string name;
    int status;
    std::string body;
    std::string error;  // empty: success
    uint64_t zivi = 0;
  };
  // The last body is one byte above the cap, 65537 bytes, so it is the size that fails it.
  // Expected errors are searched for as substrings, since a cause stands behind the operation's
  // own prefix.
  const Case balance_cases[] = {
      {"known", 200, R"({"info":{"balance_zivi":250000000,"balance_zide":2.5}})", "", 250000000},
      {"unknown address", 404, "not found", "", 0},
      {"server fault", 500, "{}", "Remote-Node antwortet mit Status 500"},
      {"negative balance", 200, R"({"info":{"balance_zivi":-5}})", "json: cannot unmarshal"},
      {"no json", 200, "<html>", "json"},
      {"too large", 200, std::string(kMaxAnswerBytes + 1, ' '), "Balance-Abfrage fehlgeschlagen: "},
  };
  // Both bases hold the same reply, so the request count shows how it was judged: one request
  // means accepted at once, two mean that the first base counted as failed. The 404 belongs to the
  // accepted ones.
  for (const Case& c : balance_cases) {
    SCOPED_TRACE(c.name);
    Remote r({"http://a", "http://b"});
    for (const char* b : {"http://a", "http://b"}) {
      r.http->Reply(std::string(b) + "/api/explorer/address?addr=zide01", c.status, c.body);
    }
    auto got = r.client->GetAddressBalance("zide01");
    if (c.error.empty()) {
      ASSERT_TRUE(got.ok()) << got.error().message();
      EXPECT_EQ(got->zivi, c.zivi);
      EXPECT_EQ(r.http->requests().size(), 1u);
    } else {
      ASSERT_FALSE(got.ok());
      EXPECT_NE(got.error().message().find(c.error), std::string::npos) << got.error().message();
      EXPECT_EQ(r.http->requests().size(), 2u) << "a failed attempt tries the next base";
    }
  }

  const Case version_cases[] = {
      {"empty", 200, R"({"version":""})", "leere Version"},
      {"missing", 200, "{}", "leere Version"},
      {"not an object", 200, "[1]", "json"},
      {"status ignored", 503, R"({"version":"9.9"})", ""},
  };
  // With a single base the error checked is that of the only attempt. The 503 case succeeds
  // because the body decodes and names a version.
  for (const Case& c : version_cases) {
    SCOPED_TRACE(c.name);
    Remote r({"http://a"});
    r.http->Reply("http://a/api/version", c.status, c.body);
    auto got = r.client->GetVersion();
    if (c.error.empty()) {
      ASSERT_TRUE(got.ok());
      EXPECT_EQ(*got, "9.9");
    } else {
      ASSERT_FALSE(got.ok());
      EXPECT_NE(got.error().message().find(c.error), std::string::npos) << got.error().message();
    }
  }
}

TEST(RemoteClientTest, PrepareEscapesTheAddressAndDecodesTheAnswer) {
  Remote r({"http://a"});
  // The numbers fit together: 1.5 zide are 150'000'000 zivi, and less the fee of 100'000 this
  // leaves 149'900'000 net.
  TxPrepareResult want{.balance_zivi = 500'000'000,
                       .balance_zide = 5,
                       .nonce = 7,
                       .chain_height = 42,
                       .fee_zivi = 100'000,
                       .fee_zide = 0.001,
                       .net_amount_zivi = 149'900'000};
  // The reply is found only if the client builds exactly this URL, so a good result also proves
  // the escaping: "&", "=" and "#" in the address become %26, %3D and %23 and cannot add a
  // parameter or end the query. The amount carries eight decimals.
  r.http->Reply("http://a/api/light/tx-prepare?address=zide%26x%3D1%23&amount=1.50000000&gross=1",
                200, EncodeTxPrepareResult(want));
  auto got = r.client->PrepareTx("zide&x=1#", true, 1.5);
  ASSERT_TRUE(got.ok()) << got.error().message();
  EXPECT_EQ(*got, want);

  // The net amount is left out when 0 and reads back as 0.
  want.net_amount_zivi = 0;
  EXPECT_EQ(EncodeTxPrepareResult(want).find("net_amount_zivi"), std::string::npos);
  EXPECT_EQ(*DecodeTxPrepareResult(EncodeTxPrepareResult(want)), want);

  // The smallest amount that eight decimals can show; with gross false the URL has no gross
  // parameter.
  r.http->Reply("http://a/api/light/tx-prepare?address=zide1&amount=0.00000001", 400,
                "{\"error\":\"Ungueltiger Betrag\"}\n");
  auto refused = r.client->PrepareTx("zide1", false, 0.00000001);
  ASSERT_FALSE(refused.ok());
  // The newline that ends the answer body does not appear in the message.
  EXPECT_EQ(refused.error().message(),
            R"(TX-Prepare Fehler (400): {"error":"Ungueltiger Betrag"})");
  // Status 200 is not enough: a fraction in the unsigned fee field makes the decoding fail, and
  // with it the whole call.
  r.http->Reply("http://a/api/light/tx-prepare?address=zide1&amount=2.00000000", 200,
                R"({"fee_zivi":1.5})");
  EXPECT_FALSE(r.client->PrepareTx("zide1", false, 2).ok());
}

TEST(RemoteClientTest, SubmitSendsTheSameSortedBodyToEveryBase) {
  // The negative timestamp must keep its sign, and `data` is filled only to show that it stays out
  // of the body.
  core::Transaction tx;
  tx.type = "transfer";
  tx.from = "zidefrom";
  tx.to = "zideto";
  tx.amount = 5;
  tx.fee = 1;
  tx.timestamp = -3;
  tx.nonce = 2;
  tx.signature = "ab";
  tx.public_key = "cd";
  tx.data = "never sent";
  tx.hash = "ff";
  const std::string body =
      R"({"amount":5,"fee":1,"from":"zidefrom","hash":"ff","nonce":2,"public_key":"cd",)"
      R"("signature":"ab","timestamp":-3,"to":"zideto","type":"transfer"})";
  EXPECT_EQ(EncodeSignedTransfer(tx), body);

  Remote r({"http://a", "http://b"});
  // The two refusals differ in text, so the message shows whose error is returned: that of b, the
  // last base tried.
  r.http->Reply("http://a/api/light/tx-submit", 400, R"({"error":"a sagt nein"})");
  r.http->Reply("http://b/api/light/tx-submit", 400, R"({"error":"b sagt nein"})");
  auto refused = r.client->SubmitSignedTx(tx);
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().message(), R"(TX abgelehnt (400): {"error":"b sagt nein"})");
  ASSERT_EQ(r.http->requests().size(), 2u);
  for (const httpclient::Request& q : r.http->requests()) {
    EXPECT_EQ(q.method, "POST");
    EXPECT_EQ(q.body, body);
  }
  // This reply takes the place of a's refusal. The second operation starts at b, which still
  // answers 400, and then reaches a, which accepts.
  r.http->Reply("http://a/api/light/tx-submit", 200, "{}");
  EXPECT_TRUE(r.client->SubmitSignedTx(tx).ok());  // the counter moved on: a, then accepted
}

TEST(RemoteClientTest, ProxyTargetsStayOnTheirRoute) {
  struct Case {
    std::string path;
    std::string query;
    std::string want;  // empty: refused
  };
  // A valid escape such as %2F passes unchanged, while the "%" of "%zz" and "%4" becomes %25. CR
  // and LF are escaped so that a query cannot start a new header line. An empty query adds no "?".
  // The refused paths show that the whole path must equal a listed route; containing one or
  // starting with one is not enough.
  const Case cases[] = {
      {"/api/explorer/tx", "hash=ab%2Fcd&x=1", "/api/explorer/tx?hash=ab%2Fcd&x=1"},
      {"/api/wallet/balance", "", "/api/wallet/balance"},
      {"/api/wallet/fee", "amount=1 2#frag", "/api/wallet/fee?amount=1%202%23frag"},
      {"/api/explorer/search", "q=%zz%4", "/api/explorer/search?q=%25zz%254"},
      {"/api/explorer/search", "q=\r\nHost: evil", "/api/explorer/search?q=%0D%0AHost:%20evil"},
      {"/api/explorer/search", "q=\xc3\xa4", "/api/explorer/search?q=%C3%A4"},
      {"/api/wallet/send", "", ""},
      {"//evil.example/api/explorer/tx", "", ""},
      {"/api/explorer/tx/../../x", "", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path + "?" + c.query);
    auto t = ProxyTarget(c.path, c.query);
    if (c.want.empty()) {
      EXPECT_FALSE(t.ok());
    } else {
      ASSERT_TRUE(t.ok());
      EXPECT_EQ(*t, c.want);
    }
  }

  Remote r({"http://a", "http://b"});
  r.http->Reply("http://a/api/explorer/tx?hash=1", 500, "remote body");
  auto answer = r.client->ProxyGet("/api/explorer/tx?hash=1");
  ASSERT_TRUE(answer.ok());
  EXPECT_EQ(answer->status, 500);
  EXPECT_EQ(answer->body, "remote body");
  EXPECT_EQ(r.http->requests().size(), 1u) << "a status is an answer, not a failed base";
  // No reply is registered for this URL, so both bases fail in transport, the kind of failure that
  // ProxyGet does pass on as an error.
  auto down = r.client->ProxyGet("/api/explorer/blocks");
  ASSERT_FALSE(down.ok());
  EXPECT_TRUE(down.error().message().starts_with("Proxy-Request fehlgeschlagen: "));
}

}  // namespace
}  // namespace zovuduv::lightclient
